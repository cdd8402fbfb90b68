// Helpers of the file-layer tests: a private temporary directory, small file helpers and
// other processes that open files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/testing/TempDir.h"

namespace gardelin::testing {

// A fresh directory of the file-layer tests, removed with everything in it at the end.
class TempDirectory : public TempDir {
public:
    TempDirectory() : TempDir("files") {}
};

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

inline std::string ReadText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char block[4096];
    ssize_t got;
    while ((got = ::read(fd, block, sizeof(block))) > 0) text.append(block, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Another process that opens a file for writing (which breaks read leases) and keeps it
// open until Finish; Finish waits for it and tells whether its open succeeded.
class WriterProcess {
public:
    explicit WriterProcess(const std::string& path) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            ::close(ready[0]);
            const int fd = ::open(path.c_str(), O_WRONLY);
            const char state = fd >= 0 ? 'y' : 'n';
            (void)::write(ready[1], &state, 1);
            char wait;
            (void)::read(fds[0], &wait, 1);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        ::close(fds[0]);
        ::close(ready[1]);
        release_ = fds[1];
        ready_ = ready[0];
    }
    ~WriterProcess() { Finish(); }

    // Waits (up to the time) until the child's open has returned; true when it succeeded.
    bool WaitOpened(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        // The lease break signals this process, which interrupts the wait: wait again for
        // what is left of the time.
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{ready_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (polled == 1) break;
            if (polled == 0 || errno != EINTR) return false;
        }
        char state = 0;
        return ::read(ready_, &state, 1) == 1 && state == 'y';
    }

    int Finish() {
        if (pid_ <= 0) return status_;
        ::close(release_);
        ::close(ready_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int ready_ = -1;
    int status_ = -1;
};

}  // namespace gardelin::testing
