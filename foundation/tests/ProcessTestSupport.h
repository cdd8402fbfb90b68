// Helpers of the process-query tests: a real process (/bin/sleep started without a shell,
// ended and reaped by the test or at the latest by the destructor) and path helpers.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Strings.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/Wait.h"

extern char** environ;

namespace gardelin::testing {

// UTF-8 test text as UTF-16 (the conversion must succeed).
inline std::u16string Wide(const std::string& text) {
    std::u16string wide;
    EXPECT_EQ(Strings::Utf8ToWide(text, &wide), Status::Success);
    return wide;
}

// The canonical absolute path (symbolic links resolved), or "" when it does not exist.
inline std::string RealPath(const char* path) {
    char resolved[PATH_MAX] = {};
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

class SleepingChild {
public:
    explicit SleepingChild(const char* seconds = "30") {
        std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>(seconds), nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Ready once the new image sleeps: the exec has then mapped everything.
        if (pid_ > 0) {
            gardelin::testing::Eventually([this] {
                const std::string text = gardelin::testing::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
                return text.find("(sleep) S") != std::string::npos;
            });
        }
    }
    ~SleepingChild() { End(); }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }

    // Kills and reaps the child: its pid no longer names a process.
    void End() {
        if (pid_ <= 0 || ended_) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
    }

private:
    pid_t pid_ = 0;
    bool ended_ = false;
};

}  // namespace gardelin::testing
