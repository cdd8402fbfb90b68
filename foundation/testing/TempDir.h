// A temporary directory for one test: made 0700 under $TMPDIR (or /tmp; always /tmp when
// asked for a short path) when constructed, removed with everything below it when destroyed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace gardelin::testing {

class TempDir {
public:
    // `prefix` names the test in the directory's name ("gardelin-<prefix>-XXXXXX").
    explicit TempDir(const std::string& prefix = "test") {
        const char* base = std::getenv("TMPDIR");
        Make(base && *base ? base : "/tmp", prefix);
    }
    // Made under /tmp whatever $TMPDIR says: for a root that holds socket files, whose paths
    // must fit the 108 bytes of a socket address, which a long $TMPDIR leaves no room for.
    struct ShortPath {};
    TempDir(const std::string& prefix, ShortPath) { Make("/tmp", prefix); }
    ~TempDir() { Remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of `name` inside the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Removes the directory now (also done by the destructor); safe to call twice.
    void Remove() {
        if (path_.empty()) return;
        std::error_code ignored;
        // Directories a test made read-only (at any depth) must not stop the clean-up.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
            }
        }
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

private:
    void Make(const std::string& base, const std::string& prefix) {
        std::string pattern = base + "/gardelin-" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }

    std::string path_;
};

}  // namespace gardelin::testing
