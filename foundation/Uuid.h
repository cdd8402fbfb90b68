// Uuid: new random identifiers in their 36-character text form, for task and message
// identifiers and the names of temporary files.
//
// The text is lower-case hexadecimal in the 8-4-4-4-12 layout of a version-4 (random)
// UUID. Its 122 random bits come from the kernel's cryptographic generator, so names made
// from it cannot be predicted by another process. Thread-safe.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::Uuid {

inline constexpr size_t kTextLength = 36;

// A new UUID text in `*out` (replaced). -2 (InvalidParameter) for a null out;
// -5 (ExternalFailure) when no random bytes can be had; both logged, `*out` untouched.
Status Generate(std::string* out);

}  // namespace gardelin::Uuid
