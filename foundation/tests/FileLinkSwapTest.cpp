// Path operations racing a directory that another user keeps swapping for a symbolic link.
//
// What the tests catch: were only the last component of a path opened without following
// links, and every step of an operation to look the path up again, a directory inside the
// tree replaced by a link to a protected directory between those steps would make copies,
// new files, opens and tree deletions act outside the tree as root
// (attacker content written into the protected directory, a root-only file copied out, the
// wrong tree deleted) within a few hundred tries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/testing/Wait.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/Descriptor.h"
#include "platform/PathResolution.h"

namespace gardelin {
namespace {

using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

constexpr int kTries = 300;
constexpr char kSecret[] = "root-only secret";

// Every file below `root` with its content ("<dir>" for directories), links not followed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string path = it->path().string();
        entries[path] = it->is_directory(ignored) ? "<dir>" : ReadFile(path);
    }
    return entries;
}

// tree/a is a real directory; tree/swap is a link to the protected directory. A thread
// exchanges the two names atomically for as long as it runs, so tree/a is at any moment
// either the directory or the link.
class LinkSwapTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        Platform::ForceComponentWalk(GetParam());
        ASSERT_EQ(::mkdir(Path("outside").c_str(), 0700), 0);
        WriteFile(Path("outside/source"), kSecret, {.mode = 0600});
        ASSERT_EQ(::mkdir(Path("outside/sub").c_str(), 0700), 0);
        WriteFile(Path("outside/sub/kept"), "kept", {.mode = 0600});
        ASSERT_EQ(::mkdir(Path("tree").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(Path("tree/a").c_str(), 0755), 0);
        WriteFile(Path("tree/a/source"), "public");
        ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/swap").c_str()), 0);
        real_.Reset(::open(Path("tree/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(real_.Get(), 0);
        before_ = Snapshot(Path("outside"));
    }

    void TearDown() override {
        StopSwapping();
        real_.Reset();
        Platform::ForceComponentWalk(false);
    }

    std::string Path(const std::string& name) const { return dir_ / name; }

    void StartSwapping() {
        swapper_ = std::thread([this] {
            const std::string a = Path("tree/a");
            const std::string swap = Path("tree/swap");
            while (!stop_.load()) {
                ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
                ++swaps_;
            }
        });
    }

    void StopSwapping() {
        stop_ = true;
        if (swapper_.joinable()) swapper_.join();
    }

    TempDirectory dir_;
    Platform::Descriptor real_;  // the real directory, whatever name it has at the moment
    std::map<std::string, std::string> before_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> swaps_{0};
    std::thread swapper_;
};

TEST_P(LinkSwapTest, NoOperationEverLandsOutsideItsTree) {
    const std::string base = Path("tree/a/");
    const Buffer payload(std::string_view("attacker content"));
    struct Case {
        const char* name;
        std::function<void(int)> run;
    };
    const Case cases[] = {
        {"copy",
         [&](int) { (void)File::Copy(Unicode(base + "source"), Unicode(base + "destination"), true); }},
        {"write new file",
         [&](int i) { (void)File::WriteNewFile(Unicode(base + "new-" + std::to_string(i)), payload); }},
        {"create and write",
         [&](int) {
             File file;
             if (file.Create(Unicode(base + "created"), FileAccess::Write) == Status::Success) {
                 (void)file.Write("x", 1, true);
             }
         }},
        {"delete tree",
         [&](int) {
             ::mkdirat(real_.Get(), "sub", 0755);
             Platform::Descriptor fd(::openat(real_.Get(), "sub/kept", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
             fd.Reset();
             (void)File::DeleteTree(Unicode(base + "sub"));
         }},
        {"delete file", [&](int) { (void)File::Delete(Unicode(base + "source")); }},
    };

    StartSwapping();
    ASSERT_TRUE(testing::Eventually([&] { return swaps_.load() > 10; }));
    const auto started = std::chrono::steady_clock::now();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        for (int i = 0; i < kTries; ++i) {
            item.run(i);
            // A root-only file copied into the tree would be read out of it.
            Platform::Descriptor copied(::openat(real_.Get(), "destination", O_RDONLY | O_CLOEXEC));
            if (copied.Get() >= 0) {
                char text[64] = {};
                const ssize_t got = ::read(copied.Get(), text, sizeof(text) - 1);
                copied.Reset();
                ASSERT_NE(std::string(text, got > 0 ? static_cast<size_t>(got) : 0), kSecret) << "try " << i;
            }
            ASSERT_EQ(Snapshot(Path("outside")), before_) << "try " << i;
        }
    }
    StopSwapping();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(ReadFile(Path("outside/source")), kSecret);
    EXPECT_EQ(ReadFile(Path("outside/sub/kept")), "kept");
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinkSwapTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ComponentWalk") : std::string("Openat2");
                         });

}  // namespace
}  // namespace gardelin
