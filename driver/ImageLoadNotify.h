// The image-load monitor: its notify routine, and the list of watched DLL names.
//
// Every image loaded into the kernel (a driver) is reported, as process 4 with the kernel
// flag; in user processes only the mapping of a watched DLL (its final path component
// compared with the list ignoring case) is. Records are AsyncMsgImageLoad, sent while
// `imageLoadEvents` is on, never for the connected agent nor for a process the agent
// trusts for image loads (kProcessNoImageLoadReporting), and only for mappings whose
// image information names a file object.
//
// Threads: the notify routine runs on the mapping thread, for many processes at once; it
// reads the list under its lock held shared. The list changes only at start and stop,
// which the driver's main thread calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/DriverSettings.h"
#include "driver/Messaging.h"
#include "driver/ProcessTable.h"
#include "driver/kernel/ImageNotify.h"
#include "driver/kernel/Kernel.h"

namespace gardelin::driver {

// The process id and kernel flag an image loaded into the kernel is reported with.
inline constexpr uint32_t kSystemProcessId = 4;

class ImageLoadNotify {
public:
    ImageLoadNotify(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                    Messaging& messaging);
    ~ImageLoadNotify();
    ImageLoadNotify(const ImageLoadNotify&) = delete;
    ImageLoadNotify& operator=(const ImageLoadNotify&) = delete;

    // qvRegisterImageLoadNotify: register the notify routine (its failure is returned and
    // nothing is left), then load the watched names (a name that cannot be copied is left
    // out), then mark the list registered. STATUS_ALREADY_REGISTERED the second time.
    int32_t qvRegisterImageLoadNotify();
    int32_t Start() { return qvRegisterImageLoadNotify(); }
    // Unload: remove the routine (waiting for the calls in flight), free the list.
    void Stop();
    bool IsRegistered() const;

    // qvAddWatchedImage: STATUS_INSUFFICIENT_RESOURCES when the copy cannot be made,
    // STATUS_INVALID_PARAMETER for an empty name.
    int32_t qvAddWatchedImage(std::u16string_view name);
    // qvIsWatchedImage: a listed name equals this one, ignoring case (the names are ASCII).
    bool qvIsWatchedImage(std::u16string_view name) const;
    // qvClearWatchedImages.
    void qvClearWatchedImages();
    size_t WatchedCount() const;

    // The notify routine the kernel calls for each mapping.
    void qvImageLoadNotify(const kernel::ImageLoad& load);

    // The kernel's notify slot, where the simulation raises image loads.
    kernel::ImageNotify& Routines() { return routines_; }

private:
    kernel::Kernel& kernel_;
    DriverSettings& settings_;
    ProcessTable& processes_;
    Messaging& messaging_;
    // Start and stop against each other; never taken by the notify routine.
    std::mutex startLock_;
    mutable std::shared_mutex listLock_;
    std::vector<std::u16string> watchedNames_;
    std::atomic<bool> registered_{false};
    kernel::ImageNotify routines_;
};

}  // namespace gardelin::driver
