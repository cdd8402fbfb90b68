// Helpers of the file-layer tests: a private temporary directory and other processes that
// open files (the small file helpers are foundation/testing/Files.h).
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

#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "platform/Descriptor.h"

namespace gardelin::testing {

// A fresh directory of the file-layer tests, removed with everything in it at the end.
class TempDirectory : public TempDir {
public:
    TempDirectory() : TempDir("files") {}
};

// Another process that opens a file for writing (which breaks read leases) and keeps it
// open until Finish; Finish waits for it and tells whether its open succeeded.
class WriterProcess {
public:
    explicit WriterProcess(const std::string& path) {
        Platform::Descriptor releaseRead;
        EXPECT_TRUE(Platform::OpenPipe(&releaseRead, &release_, O_CLOEXEC));
        Platform::Descriptor readyWrite;
        EXPECT_TRUE(Platform::OpenPipe(&ready_, &readyWrite, O_CLOEXEC));
        pid_ = ::fork();
        if (pid_ == 0) {
            release_.Reset();
            ready_.Reset();
            const int fd = ::open(path.c_str(), O_WRONLY);
            const char state = fd >= 0 ? 'y' : 'n';
            (void)::write(readyWrite.Get(), &state, 1);
            char wait;
            (void)::read(releaseRead.Get(), &wait, 1);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        releaseRead.Reset();
        readyWrite.Reset();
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
            pollfd ready{ready_.Get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (polled == 1) break;
            if (polled == 0 || errno != EINTR) return false;
        }
        char state = 0;
        return ::read(ready_.Get(), &state, 1) == 1 && state == 'y';
    }

    int Finish() {
        if (pid_ <= 0) return status_;
        // The child exits once its end of the release pipe reads end of file.
        release_.Reset();
        ready_.Reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    Platform::Descriptor release_;
    Platform::Descriptor ready_;
    int status_ = -1;
};

}  // namespace gardelin::testing
