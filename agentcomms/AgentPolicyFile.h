// AgentPolicyFile: how a policy received from the management agent reaches the configuration
// file.
//
// A policy is checked before anything is written: it must parse as a policy (a YAML mapping
// of at most PolicyFile::kMaxSize bytes); one that does not is neither written nor applied.
// A save writes the text to a new file beside the configuration file (mode 0600, owned by the
// agent's user, flushed to disk) and renames it over the configuration file, so that the
// file is never seen half written; the previous configuration is kept beside it as
// "<file>.previous". The configuration file must exist: a missing one fails the save, as it
// did when the file was opened for writing in place.
//
// Threads: no state; the check-in thread saves.
#pragma once

#include <string>

#include "foundation/Status.h"

namespace gardelin::AgentPolicyFile {

inline constexpr char kPreviousSuffix[] = ".previous";

// 0 when the text parses as a policy; -33 "Invalid configuration" otherwise.
Status Check(const std::string& text);

// One save attempt. -14 (InvalidFile) when the configuration file is missing or is not a
// regular file, -52 (FileWriteFailed) when the text cannot be written whole,
// -5 (ExternalFailure) when the new file cannot be made or put in place; each logged.
Status Save(const std::string& path, const std::string& text);

}  // namespace gardelin::AgentPolicyFile
