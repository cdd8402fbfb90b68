#include "driver/kernel/ImageNotify.h"

#include <utility>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver::kernel {

ImageNotify::ImageNotify(Kernel& kernel) : kernel_(kernel) {}

ImageNotify::~ImageNotify() {
    (void)Remove();
}

int32_t ImageNotify::Register(ImageNotifyRoutine routine) {
    if (!routine || routine_.Installed()) return NtStatus::STATUS_INVALID_PARAMETER;
    const int32_t status = kernel_.Register(Call::RegisterImageNotify, kImageNotifyName);
    if (!NtStatus::IsSuccess(status)) return status;
    routine_.Install(std::move(routine));
    return NtStatus::STATUS_SUCCESS;
}

int32_t ImageNotify::Remove() {
    // Out of the slot first, so the registration is gone only once no call can be inside.
    if (!routine_.Remove()) return NtStatus::STATUS_INVALID_PARAMETER;
    return kernel_.Unregister(kImageNotifyName, Call::RegisterImageNotify);
}

bool ImageNotify::IsRegistered() const {
    return routine_.Installed();
}

void ImageNotify::RaiseImageLoad(const ImageLoad& load) {
    (void)routine_.Call(load);
}

}  // namespace gardelin::driver::kernel
