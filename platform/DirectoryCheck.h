// DirectoryCheck: the one test a directory of the agent passes before the agent uses it.
//
// Whoever can replace a directory the agent uses, or write into it, can put their own file
// where the agent reads or writes one: a link in place of `state` sends the log records
// wherever it points, a file planted in a writable log directory receives every record, a
// socket planted beside ours answers the agent's own commands. So the agent's directories
// (the installation tree, `state`, `state/log`, the socket directory, the registry and the
// data-protection directories) are walked from "/" down, one level at a time, each level
// opened relative to the one above it without following links, and every level must be:
//   - a directory, not a link;
//   - the directory asked for: owned by the effective user and writable by nobody else
//     (no group or other write bit);
//   - a level above it: owned by root or the effective user, and not writable by group or
//     others unless it carries the sticky bit (as /tmp does: others may add their own
//     entries there but cannot rename or remove ours, and the level below is judged on its
//     own).
// A relative path is walked from the working directory, which is not judged.
//
// A refusal names the directory and the reason, for instance
//   "Refusing directory /opt/Corvane/Gardelin/state: it is a symbolic link"
// and is handed to the reporter that the agent's logging installs (this layer cannot log
// itself) as well as to the caller.
//
// Threads: every function may be called on any thread; the reporter is read atomically.
#pragma once

#include <string>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

// Opens the directory after checking every level of its path (above). With create, levels
// that do not exist are made 0700 on the way (and then judged like the others). 0 with *fd
// an O_DIRECTORY descriptor (close-on-exec) of the directory; otherwise the errno of the
// refusal: ELOOP a link, ENOTDIR not a directory, EPERM owned by another user, EACCES
// writable by group or others, EINVAL an empty path or a ".." level, or the system's errno
// (ENOENT for a missing level without create). *message (when given) receives the refusal
// text, which the reporter has received too; ENOENT without create is not reported (a
// directory that does not exist yet is no danger).
Errno OpenSecureDirectory(const std::string& path, bool create, int* fd, std::string* message = nullptr);

// OpenSecureDirectory without keeping the descriptor.
Errno CheckSecureDirectory(const std::string& path, bool create, std::string* message = nullptr);

// Receives every refusal's text. Installed by the agent's logging at start; null (the
// default) drops the texts.
using DirectoryRefusalReporter = void (*)(const char* message);
void SetDirectoryRefusalReporter(DirectoryRefusalReporter reporter);

}  // namespace gardelin::Platform
