// The program's version text. It sits at the bottom of the library stack because the
// installation layout names its rollback package after it and every document's agent group
// carries it; both must agree.
#pragma once

namespace gardelin::Kordex {

#ifndef GARDELIN_VERSION
#error "GARDELIN_VERSION comes from the build: the project's version (CMakeLists.txt)"
#endif
inline constexpr char kAgentVersion[] = GARDELIN_VERSION;

}  // namespace gardelin::Kordex
