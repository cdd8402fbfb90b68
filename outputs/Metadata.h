// Metadata: the metadata documents' thread as the policy apply and the run function use it.
#pragma once

namespace gardelin::Metadata {

// Logs "Sending off-schedule metadata message" and wakes the metadata thread so that a
// metadata document goes out now rather than at its period.
void SendOffSchedule();

}  // namespace gardelin::Metadata
