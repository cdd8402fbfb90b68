// The version this build carries. Nothing else belongs in this file: a program built as
// another version replaces exactly this definition (foundation/AgentVersion.h).
#include "foundation/AgentVersion.h"

#ifndef GARDELIN_VERSION
#error "GARDELIN_VERSION comes from the build: the project's version (CMakeLists.txt)"
#endif

namespace gardelin::Kordex {

const char kAgentVersion[] = GARDELIN_VERSION;

}  // namespace gardelin::Kordex
