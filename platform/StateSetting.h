// Small settings an installation keeps as root-only files in the state directory (the
// driver handshake secret, the QA credential digest): read only when the directory and the
// file are safe.
//
// The directory must pass the secure-directory check (platform/DirectoryCheck.h); the file
// is opened without following links and without blocking (a FIFO in its place cannot hold
// the caller), and must be a regular file owned by this process's user and closed to group
// and others. At most maxBytes + 1 bytes are read, so a caller can tell a longer file apart.
//
// Threads: no state.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

// 0 with the content; ENOENT (no refusal) when the directory or the file does not exist:
// the caller's built-in default applies; any other errno with *refusal "Refusing <what>
// <path>: <reason>".
Errno ReadStateSetting(const char* fileName, const char* what, size_t maxBytes, std::string* content,
                     std::string* refusal);

}  // namespace gardelin::Platform
