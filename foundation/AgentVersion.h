// The program's version text. It sits at the bottom of the library stack because the
// installation layout names its rollback package after it and every document's agent group
// carries it; both must agree.
//
// It is defined once, in foundation/AgentVersion.cpp, as the project's version
// (GARDELIN_VERSION, CMakeLists.txt). A program built as another version defines it in an
// object of its own, which the linker takes before the library's: the upgrade tests build the
// agent so as the next version (host/CMakeLists.txt).
#pragma once

namespace gardelin::Kordex {

extern const char kAgentVersion[];

}  // namespace gardelin::Kordex
