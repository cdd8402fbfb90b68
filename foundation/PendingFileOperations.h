// Pending file operations: the renames and deletions scheduled for the next boot in the
// registry value "PendingFileRenameOperations" (REG_MULTI_SZ under HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager"): UTF-16 strings taken in pairs
// (source with its "\??\" prefix, destination; an empty destination deletes), the whole
// ended by an empty string. Log source "PendingFileOperations".
//
// The agent must not lose its own files to such an operation (an earlier uninstall may have
// scheduled them): CancelFor removes every operation whose source is a given path. Other
// programs' operations are left as they were, in their order.
//
// Threads: Parse and Serialize keep no state. Edits of the value (CancelFor) are serialised
// by one process-wide lock; the registry key is opened anew for every call.
#pragma once

#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

struct PendingFileOperation {
    Unicode source;       // as stored, "\??\" prefix included
    Unicode destination;  // empty: delete the source
    bool sourceIsDirectory = false;
};

using PendingFileOperationList = std::vector<SharedHandle<PendingFileOperation>>;

namespace PendingFileOperations {

// Splits the value's bytes (UTF-16LE units; an odd last byte is ignored) into operations,
// appended in order; a source without a destination at the end is dropped. The directory
// flag is taken from the file system now. The list must be empty (-2 (InvalidParameter)).
// -6 (OutOfMemory) without memory.
Status Parse(PendingFileOperationList* out, const Buffer& value);

// The value's bytes for a list: every file operation, then every directory operation (each
// in list order), each source and destination NUL-terminated UTF-16LE, then one empty
// string. Operations with an empty source are left out. Null out: -2 (InvalidParameter).
Status Serialize(Buffer* out, const PendingFileOperationList& list);

// Finds (and, unless reportOnly, removes) every operation whose source equals the path
// ignoring case; the path gets the "\??\" prefix when it lacks it. Only a removal rewrites
// the value, and then with the remaining operations in their stored order; report-only mode
// writes nothing. -15 (NotPermitted) when the key cannot be opened, -14 (InvalidFile) when the
// value does not exist, -182 (RegistryGetValueFailed) when it cannot be read (larger than
// 16,384 bytes included). *found (optional) tells whether an operation matched.
Status RemoveOperationsFor(const Unicode& path, bool* found, bool reportOnly);

// RemoveOperationsFor of the path's full form, removing, under the process-wide lock; the
// status is dropped (the callee logs).
void CancelFor(const Unicode& path);

}  // namespace PendingFileOperations
}  // namespace gardelin
