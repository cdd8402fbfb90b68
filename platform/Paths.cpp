#include "platform/Paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace gardelin::Platform {

namespace {

std::mutex g_lock;
std::string g_override;

std::string Normalise(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

std::string Root() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_override.empty()) return g_override == "/" ? std::string() : g_override;
    }
    const char* env = std::getenv("CORVANE_ROOT");
    return env ? Normalise(env) : std::string();
}

bool IsPrivateRoot() {
    const std::string root = Root();
    return !root.empty() && root != "/";
}

void SetRoot(const std::string& root) {
    std::string normalised = Normalise(root);
    if (!root.empty() && normalised.empty()) normalised.assign(1, '/');
    std::lock_guard<std::mutex> guard(g_lock);
    g_override.swap(normalised);
}

std::string UnderRoot(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') return Root() + "/" + absolutePath;
    return Root() + absolutePath;
}

std::string InstallDir() { return UnderRoot("/opt/Corvane/Gardelin"); }

std::string SocketDir() { return UnderRoot("/run/corvane-gardelin"); }

std::string StateDir() { return UnderRoot("/var/lib/corvane-gardelin"); }

std::string AgentTempDir() {
    std::string dir = StateDir() + "/tmp";
    // A directory that cannot be made fails the caller's own create in it, which reports
    // that failure with its own error; the path is the answer either way.
    (void)MakeDirectories(dir, 0700);
    return dir;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirectories(path.substr(0, slash), mode)) return false;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace gardelin::Platform
