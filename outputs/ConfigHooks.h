// The document output's and the metadata thread's part in the policy apply: installs
// BrindlebaseComms::SendDocument and Metadata::SendOffSchedule as the policy hooks
// (config/PolicyHooks.h). The run function calls it before the policy plugin is loaded.
#pragma once

namespace gardelin::Outputs {

void InstallConfigHooks();

}  // namespace gardelin::Outputs
