// The root of every system location the agent touches.
//
// All locations derive from CORVANE_ROOT (default "/"), so tests and `make run` work in
// a private tree and never touch the machine's own. The root is read from the
// environment on first use; tests may switch it with SetRoot before the code under test
// runs. Returned paths never end with a slash.
#pragma once

#include <string>

namespace gardelin::Platform {

// The root ("" stands for "/", so joined paths stay "/opt/...").
std::string Root();

// True when the root is a private tree rather than the machine's own "/".
bool IsPrivateRoot();

// Replaces the root for this process (tests); an empty text restores the environment's.
void SetRoot(const std::string& root);

// ${root}/opt/Corvane/Gardelin: the installation tree.
std::string InstallDir();

// ${root}/run/corvane-gardelin: root-owned 0700 directory of the agent's sockets.
std::string SocketDir();

// ${root}/var/lib/corvane-gardelin: emulated registry and service records.
std::string StateDir();

// ${root}/var/lib/corvane-gardelin/tmp: the agent's own temporary directory. Created
// (0700) on first use; never a shared directory such as /tmp.
std::string AgentTempDir();

// Joins a root-relative absolute path ("/etc/machine-id") onto the root.
std::string UnderRoot(const std::string& absolutePath);

// Creates a directory and its parents with the given mode; true when it exists afterwards.
[[nodiscard]] bool MakeDirectories(const std::string& path, unsigned mode);

}  // namespace gardelin::Platform
