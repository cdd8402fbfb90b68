// Recursive deletion of a registry key (log source "RegistryApi").
//
// Threads: no state of its own; any thread may call. Keys created under the tree while it is
// being deleted may survive, and the final delete then fails.
#pragma once

#include "foundation/RegistryLib.h"
#include "foundation/Status.h"

namespace gardelin::RegistryApi {

// Deletes the key at subKey below root with all its sub keys and values. 0 when the key is
// gone (or never existed); -2 (InvalidParameter) for a null root or sub key;
// -5 (ExternalFailure) when the key cannot be opened or deleted; a sub key's failure is
// returned as it is. A sub key that is reported deleted but is still there ends the deletion
// with -5 (ExternalFailure) rather than trying it again for ever.
Status DeleteKeyTree(RegistryKey root, const char16_t* subKey);

}  // namespace gardelin::RegistryApi
