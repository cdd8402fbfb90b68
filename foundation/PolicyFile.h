// PolicyFile: the one read of the policy file (log source "PolicyFile"), used by every part
// of the agent that loads the policy from disk: the run function at start, the logging and
// policy plugins, and every apply of the policy on disk.
//
// The policy decides everything the agent does (protection mode, TLS checks, where the
// documents go, which credentials are sent), so a policy that someone other than the agent's
// own user could have written is no policy at all. The file is opened once, without following
// a link in its last component, and judged on the descriptor that is then read (so it cannot
// be swapped between the check and the read):
//   - it must be a regular file, not a symbolic link;
//   - it must be owned by the effective user (root for the agent);
//   - it must not be writable by group or others;
//   - its directory must be owned by root or the effective user and not be writable by
//     group or others (whoever can write there can replace the file);
//   - it must not be larger than kMaxSize.
// A file that others may read is read, with a warning: it may hold credentials.
//
// Every failure is logged at error level with the path and its reason, for instance
//   "Refusing policy file /opt/Corvane/Gardelin/corvane-gardelin.yaml: it is a symbolic link"
// and the reason is also handed to the caller. Statuses: -33 (InvalidConfiguration) a refusal
// of the file's kind, owner or mode or of its directory; -9 (InvalidType) not a regular file;
// -10 (TooBig) larger than kMaxSize; -2 (InvalidParameter) an empty path; other File statuses
// when it cannot be opened or read.
//
// Threads: may be called on any thread; no state but the last warning given (to say it once
// per file and mode rather than at every read).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"

namespace gardelin {

class Buffer;
class Unicode;

namespace PolicyFile {

// The largest policy file read: 16 MiB. Real policies are a few kilobytes; the cap keeps a
// hostile or corrupt file from costing the agent more than a bounded parse (the YAML reader
// budgets its expansion by the document's content, which this bounds too).
inline constexpr uint32_t kMaxSize = 16u * 1024u * 1024u;

// Checks the file (above) and reads it whole into *out, followed by a zero byte that is no
// part of the text (Buffer::IsNulTerminated). *out is replaced only on success. *reason (when given) receives
// the text of the failure that was logged.
Status Read(const Unicode& path, Buffer* out, std::string* reason = nullptr);
Status Read(const std::string& path, Buffer* out, std::string* reason = nullptr);

}  // namespace PolicyFile
}  // namespace gardelin
