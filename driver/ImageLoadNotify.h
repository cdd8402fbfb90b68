// The image-load notify routine's registration and its list of watched DLL names.
//
// The records it sends come with the image-load monitor; here are the start and stop that
// the driver's start order and unload need.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

class ImageLoadNotify {
public:
    explicit ImageLoadNotify(kernel::Kernel& kernel);
    ~ImageLoadNotify();

    // Register the notify routine and load the watched DLL names; the registration's
    // failure.
    int32_t Start();
    // Remove the routine, free the list.
    void Stop();
    bool IsRegistered() const;
    // qvIsWatchedImage: the final path component is in the list, ignoring case (the names
    // are ASCII).
    bool qvIsWatchedImage(std::u16string_view name) const;
    size_t WatchedCount() const;

private:
    kernel::Kernel& kernel_;
    mutable std::mutex lock_;
    bool registered_ = false;
    std::vector<std::u16string> watchedNames_;
};

}  // namespace gardelin::driver
