// The image-load notify routine (PsSetLoadImageNotifyRoutine): one slot for the driver's
// routine, and the raise that the simulation (or a feed from the real machine) calls for
// every image mapped into a process or loaded into the kernel.
//
// Registration goes through the kernel's generic registrations, so fault injection
// (Call::RegisterImageNotify) and the journal ("register image-load-notify") see it like
// every other monitor's.
//
// Threads: safe from any thread; the routine runs on the raising thread, and Remove waits
// for the calls in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/RoutineSlot.h"

namespace gardelin::driver::kernel {

// The journal name of the registration.
inline constexpr char kImageNotifyName[] = "image-load-notify";

// One image mapping as the notify routine is given it.
struct ImageLoad {
    // The full image name; nullopt when the kernel passes none.
    std::optional<std::u16string> fullImageName;
    // The process the image is mapped into; 0 for an image loaded into the kernel.
    uint32_t processId = 0;
    // Whether the image information carries its extended part (the file object).
    bool extendedInfo = true;
    // The file object's normalized name (a name query without an instance); empty when
    // there is no file object with a device, or the query fails.
    std::u16string fileObjectName;
};

using ImageNotifyRoutine = std::function<void(const ImageLoad& load)>;

class ImageNotify {
public:
    explicit ImageNotify(Kernel& kernel);
    ~ImageNotify();  // removes a routine still registered
    ImageNotify(const ImageNotify&) = delete;
    ImageNotify& operator=(const ImageNotify&) = delete;

    // PsSetLoadImageNotifyRoutine: the injected failure, or STATUS_INVALID_PARAMETER for an
    // empty routine or a second registration.
    int32_t Register(ImageNotifyRoutine routine);
    // PsRemoveLoadImageNotifyRoutine: waits until no call is running.
    // STATUS_INVALID_PARAMETER when nothing is registered.
    int32_t Remove();
    bool IsRegistered() const;

    // Calls the registered routine, if any, on this thread.
    void RaiseImageLoad(const ImageLoad& load);

private:
    Kernel& kernel_;
    RoutineSlot<ImageNotifyRoutine> routine_;
};

}  // namespace gardelin::driver::kernel
