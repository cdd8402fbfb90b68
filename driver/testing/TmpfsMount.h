// A tmpfs mounted on a temporary directory for the tests of the driver's Linux feeds, which
// mark only a filesystem they made themselves; unmounted when it goes (also after a failed
// test). Mounted() is false where mounting is refused, and the tests then skip.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "foundation/testing/TempDir.h"

namespace gardelin::driver::testing {

class TmpfsMount {
public:
    explicit TmpfsMount(const char* name = "feedmount") : directory_(name) {
        mounted_ = ::mount("none", directory_.Path().c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(directory_.Path().c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return mounted_; }
    // The path as the kernel spells it back (the temporary directory may sit behind a link).
    std::string Path() const { return std::filesystem::canonical(directory_.Path()).string(); }

private:
    gardelin::testing::TempDir directory_;
    bool mounted_ = false;
};

}  // namespace gardelin::driver::testing
