// Helpers of the file-layer tests: a private temporary directory, small file helpers and
// other processes that open files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace gardelin::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/gardelin-files-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/nonexistent";
    }
    ~TempDirectory() {
        std::error_code ignored;
        // Make everything removable again (tests take write permission away).
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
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
        const auto deadline = std::chrono::steady_clock::now() + within;
        ::fcntl(ready_, F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            char state = 0;
            if (::read(ready_, &state, 1) == 1) return state == 'y';
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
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
