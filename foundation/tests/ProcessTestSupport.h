// A real process for the process-query tests: /bin/sleep started without a shell, ended
// and reaped by the test (or at the latest by the destructor).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace gardelin::testing {

class SleepingChild {
public:
    explicit SleepingChild(const char* seconds = "30") {
        std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>(seconds), nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Ready once the new image sleeps: the exec has then mapped everything.
        for (int attempt = 0; attempt < 2000 && pid_ > 0; ++attempt) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            if (text.find("(sleep) S") != std::string::npos) break;
            usleep(1000);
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
