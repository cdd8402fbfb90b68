// Fills this process's descriptor table for a test: the soft limit of open descriptors is
// lowered and descriptors are taken until the kernel refuses with EMFILE, so that every open
// of any thread fails as it does on a machine that ran out. Everything is given back when
// the object goes. Exhausted() is false when the table could not be filled.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace gardelin::testing {

class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(rlim_t limit = 128) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        struct rlimit lowered = previous_;
        if (limit < lowered.rlim_cur) lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
        error_ = errno;
    }
    ~DescriptorsExhausted() {
        for (const int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &previous_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool Exhausted() const { return error_ == EMFILE; }

private:
    struct rlimit previous_ {};
    std::vector<int> held_;
    int error_ = 0;
};

}  // namespace gardelin::testing
