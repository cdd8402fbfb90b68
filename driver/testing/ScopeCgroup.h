// A cgroup v2 of a test's own, for the kernel programs a test loads on the whole machine: the
// test scopes them to this cgroup (the driver's --exec-cgroup), so that they act on the
// processes the test puts there and on nobody else's. Removed at the end, once its processes
// are gone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/testing/Wait.h"

namespace gardelin::driver::testing {

class ScopeCgroup {
public:
    explicit ScopeCgroup(const char* name)
        : path_(Root() + "/gardelin-" + name + "-" + std::to_string(::getpid())) {
        ok_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~ScopeCgroup() {
        // Its last process may still be on its way out.
        if (ok_)
            (void)gardelin::testing::Eventually([&] { return ::rmdir(path_.c_str()) == 0; },
                                                std::chrono::seconds(10));
    }
    ScopeCgroup(const ScopeCgroup&) = delete;
    ScopeCgroup& operator=(const ScopeCgroup&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Path() const { return path_; }
    std::string Procs() const { return path_ + "/cgroup.procs"; }

private:
    // The cgroup v2 hierarchy: beside the v1 ones, or the only one.
    static std::string Root() {
        return ::access("/sys/fs/cgroup/unified/cgroup.procs", F_OK) == 0 ? "/sys/fs/cgroup/unified"
                                                                          : "/sys/fs/cgroup";
    }
    std::string path_;
    bool ok_ = false;
};

}  // namespace gardelin::driver::testing
