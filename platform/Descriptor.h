// A file descriptor owned by one scope: closed when the owner goes out of scope or is reset.
// The close keeps errno as it was, so a caller may read the errno of a failed call after
// the descriptor it used has been closed. -1 stands for "none". This is the only place the
// agent closes a descriptor: every other owner holds one of these, and a descriptor handed
// to a library that closes it itself leaves through Release().
//
// Threads: one owner at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "platform/ErrorCode.h"

namespace gardelin::Platform {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int Release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes fd in its place.
    void Reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // Closes the held descriptor now and reports how that went: 0, or the errno of a
    // failed close (a write-back error a durable write must not miss). Holds none after.
    Errno Close() noexcept {
        const int fd = Release();
        if (fd < 0) return 0;
        const int saved = errno;
        const int error = ::close(fd) == 0 ? 0 : errno;
        errno = saved;
        return error;
    }

private:
    int fd_;
};

// pipe2(2) with both ends owned: false with errno when the pipe cannot be made (both
// left empty then).
[[nodiscard]] inline bool OpenPipe(Descriptor* readEnd, Descriptor* writeEnd, int flags) noexcept {
    int ends[2];
    if (::pipe2(ends, flags) != 0) return false;
    readEnd->Reset(ends[0]);
    writeEnd->Reset(ends[1]);
    return true;
}

}  // namespace gardelin::Platform
