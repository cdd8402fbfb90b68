// BrindlebaseComms: the document output as the rest of the agent sees it. Every producer hands
// a finished document to SendDocument, which routes it to the document store by its
// "event.id" and "data_stream.dataset".
//
// Until the document output lands, SendDocument answers -106 "Not supported" (the document is
// not stored anywhere; callers that do not look at the result, such as the policy apply,
// carry on).
#pragma once

#include "datamodel/Map.h"
#include "foundation/Status.h"

namespace gardelin::BrindlebaseComms {

// -37 when the document lacks "event.id" or "data_stream.dataset"; else the output's status.
Status SendDocument(const Map& document);

}  // namespace gardelin::BrindlebaseComms
