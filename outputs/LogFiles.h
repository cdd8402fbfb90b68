// File chores of the document log: setting unreadable files aside and writing a small file
// so that a crash leaves either the old or the new version, never a torn one.
//
// Nothing the document log cannot read is ever deleted on that ground alone: a store
// written with a key that is no longer known, a store of a newer format, or a key record
// that no longer decrypts may still hold documents that were never delivered. Such files
// are moved into the directory "documents-aside" beside the stores (0700), under their own
// name, or with "_<n>" added when that is taken. Only the size limit of the document log
// removes them again, before any readable store (LogStorage::Prune).
//
// Threads: no state; the storage and the keys call these under their own locks.
#pragma once

#include <string>

#include "foundation/Buffer.h"
#include "foundation/Status.h"

namespace gardelin::LogFiles {

inline constexpr char kAsideDirectoryName[] = "documents-aside";

// The aside directory of a document log directory.
std::string AsideDirectory(const std::string& directory);

// Moves a file into the aside directory (made when missing); *movedTo (when given) gets
// its new path. The file stays where it is when the move fails:
// -5 (ExternalFailure, directory), the rename's failure.
Status MoveAside(const std::string& directory, const std::string& path, std::string* movedTo = nullptr);

// Writes `content` to `path` through "<path>.tmp" (created exclusively, 0600), synced,
// then renamed over `path` and the directory synced. A stale temporary file is removed
// first. The temporary file is removed on failure; `path` keeps its old content then.
Status WriteAtomically(const std::string& path, const Buffer& content);

// Failures that say nothing about a file's content: descriptors or memory ran out, the file
// was busy, a read failed. A file that failed so is kept and tried again, never taken for
// damaged or absent.
bool IsTransient(Status status);

// Makes a rename or creation in the directory durable. -5 (ExternalFailure) with the system
// status.
Status SyncDirectory(const std::string& directory);

// The agent's own machine identifier, for a machine that has none of its own (no
// /etc/machine-id, as in many containers): 32 lower-case hexadecimal digits drawn at random
// once and kept in the root-only file "agent-machine-id" of the agent's settings directory
// (Platform::StateDir), apart from the document log it helps to seal. -7 (NotFound) when there
// is none and `create` is false; -8 (InvalidValue) for a file that holds anything else (it is
// never replaced); a read's or a write's failure as it is.
Status AgentMachineId(bool create, std::string* out);

}  // namespace gardelin::LogFiles
