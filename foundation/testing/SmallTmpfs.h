// A tmpfs of a given size mounted on a temporary directory, unmounted when it goes: a
// filesystem a test can fill up without touching the machine's. Mounted() is false where
// mounting is refused, and the tests then skip.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/testing/TempDir.h"

namespace gardelin::testing {

class SmallTmpfs {
public:
    // `size` as mount(8) takes it ("512k", "1m").
    explicit SmallTmpfs(const std::string& size, const std::string& name = "smallfs") : directory_(name) {
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("none", directory_.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(directory_.Path().c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Path() const { return directory_.Path(); }

    // Takes free bytes with the file "filler" until at most `leave` bytes are left (all of
    // them when 0); Free gives them back.
    void Fill(uintmax_t leave = 0) {
        std::ofstream filler(Path() + "/filler", std::ios::binary | std::ios::app);
        const std::string chunk(4096, 'f');
        while (std::filesystem::space(Path()).available > leave &&
               filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
            filler.flush();
        }
    }
    void Free() { std::filesystem::remove(Path() + "/filler"); }

private:
    TempDir directory_;
    bool mounted_ = false;
};

}  // namespace gardelin::testing
