// Exception::MemoryDumpHandler: command 3 of the service pipe, a memory dump of the running
// agent on request (the `memorydump` command's server side).
//
// Memory dumps of the running agent come with the crash handler, which this build does not
// have yet: the request is answered -106 "Not supported" with an empty text.
//
// Threads: runs on a service-pipe dispatch thread.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::Exception {

Status MemoryDumpHandler(const std::string& payload, std::string& reply);

}  // namespace gardelin::Exception
