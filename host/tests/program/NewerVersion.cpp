// The agent built as the next version, for the upgrade tests: this definition takes the place
// of the library's (foundation/AgentVersion.h), so every text the program shows and every
// file it names carries the newer version.
#include "foundation/AgentVersion.h"

#ifndef GARDELIN_NEWER_VERSION
#error "GARDELIN_NEWER_VERSION comes from the build (host/CMakeLists.txt)"
#endif

namespace gardelin::Kordex {

const char kAgentVersion[] = GARDELIN_NEWER_VERSION;

}  // namespace gardelin::Kordex
