// A cgroup v2 directory of a test's own, made under the machine's cgroup v2 mount whichever
// layout the machine uses (/sys/fs/cgroup on a stock Debian 12, /sys/fs/cgroup/unified on a
// hybrid host), and removed when it goes: the tests that attach eBPF programs attach them
// here, and the driver's exec coverage is scoped to it (--exec-cgroup), never to a cgroup
// other people's processes are in. Its removal waits a while for its last process to leave.
//
// JoinCgroup moves the calling process into a cgroup with system calls only, so a child of
// a threaded test may call it between fork and exec.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "foundation/testing/Wait.h"
#include "platform/Volumes.h"

namespace gardelin::testing {

// `procs` is the cgroup's "cgroup.procs" file; true once the caller is in it.
inline bool JoinCgroup(const char* procs) {
    const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool joined = ::write(fd, "0", 1) == 1;
    ::close(fd);
    return joined;
}

class TestCgroup {
public:
    // "<cgroup v2 mount>/<name>-<pid>".
    explicit TestCgroup(const std::string& name) {
        std::string mount;
        if (Platform::FindCgroup2Mount(&mount) != 0) {
            error_ = "no cgroup v2 hierarchy is mounted";
            return;
        }
        path_ = mount + "/" + name + "-" + std::to_string(::getpid());
        procs_ = path_ + "/cgroup.procs";
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
        if (!made_) error_ = path_ + ": " + std::strerror(errno);
    }
    ~TestCgroup() {
        // Its last process may still be on its way out.
        if (made_) (void)Eventually([&] { return ::rmdir(path_.c_str()) == 0; }, std::chrono::seconds(10));
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    bool Ok() const { return made_; }
    // Why it could not be made.
    const std::string& Error() const { return error_; }
    const std::string& Path() const { return path_; }
    // For JoinCgroup in a child.
    const char* Procs() const { return procs_.c_str(); }

private:
    std::string path_;
    std::string procs_;
    std::string error_;
    bool made_ = false;
};

}  // namespace gardelin::testing
