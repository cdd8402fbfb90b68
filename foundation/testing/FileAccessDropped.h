// While a FileAccessDropped lives, the calling thread (capabilities are per thread) runs
// without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so even as root it cannot open a file
// whose mode denies it: a way to make the open of a perfectly valid file fail (EACCES) for
// the code under test, on this thread only. The capabilities stay permitted and come back
// when it goes. Needs()/Dropped() tell whether the drop took effect.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gardelin::testing {

class FileAccessDropped {
public:
    FileAccessDropped() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~FileAccessDropped() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    FileAccessDropped(const FileAccessDropped&) = delete;
    FileAccessDropped& operator=(const FileAccessDropped&) = delete;

    bool Dropped() const { return dropped_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

}  // namespace gardelin::testing
