#include "driver/ImageLoadNotify.h"

#include <algorithm>
#include <iterator>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

constexpr char kRegistrationName[] = "image-load-notify";

// The libraries whose mapping into a user process is worth a record: scripting engines,
// management instrumentation, cryptography, remote desktop and libraries known to be
// planted for side-loading.
constexpr std::u16string_view kWatchedImages[] = {
    u"System.Management.Automation.dll",
    u"System.Management.Automation.ni.dll",
    u"jscript.dll",
    u"jscript9.dll",
    u"chakra.dll",
    u"vbscript.dll",
    u"scrobj.dll",
    u"scrrun.dll",
    u"wlbsctrl.dll",
    u"wbemcomn.dll",
    u"WptsExtensions.dll",
    u"Tsmsisrv.dll",
    u"TSVIPSrv.dll",
    u"Msfte.dll",
    u"wow64log.dll",
    u"WindowsCoreDeviceInfo.dll",
    u"Ualapi.dll",
    u"wlanhlp.dll",
    u"phoneinfo.dll",
    u"EdgeGdi.dll",
    u"cdpsgshims.dll",
    u"windowsperformancerecordercontrol.dll",
    u"diagtrack_win.dll",
    u"Taskschd.dll",
    u"wmiutils.dll",
    u"vaultcli.dll",
    u"bcrypt.dll",
    u"psapi.dll",
    u"msxml3.dll",
    u"7z.dll",
    u"pgpcrypt.dll",
    u"pgpencrypt.dll",
    u"wbemdisp.dll",
    u"wbemprox.dll",
    u"wbemsvc.dll",
    u"fastprox.dll",
    u"mstscax.dll",
};
static_assert(std::size(kWatchedImages) == 37);

char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return FoldAscii(x) == FoldAscii(y);
           });
}

}  // namespace

ImageLoadNotify::ImageLoadNotify(kernel::Kernel& kernel) : kernel_(kernel) {}

ImageLoadNotify::~ImageLoadNotify() {
    Stop();
}

int32_t ImageLoadNotify::Start() {
    std::lock_guard lock(lock_);
    if (registered_) return NtStatus::STATUS_ALREADY_REGISTERED;
    watchedNames_.clear();
    const int32_t status = kernel_.Register(kernel::Call::RegisterImageNotify, kRegistrationName);
    if (!NtStatus::IsSuccess(status)) return status;
    for (std::u16string_view name : kWatchedImages) {
        // A name that cannot be copied is left out; the others still count.
        if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) continue;
        watchedNames_.emplace_back(name);
    }
    registered_ = true;
    return NtStatus::STATUS_SUCCESS;
}

void ImageLoadNotify::Stop() {
    std::lock_guard lock(lock_);
    if (registered_) (void)kernel_.Unregister(kRegistrationName, kernel::Call::RegisterImageNotify);
    registered_ = false;
    watchedNames_.clear();
    watchedNames_.shrink_to_fit();
}

bool ImageLoadNotify::IsRegistered() const {
    std::lock_guard lock(lock_);
    return registered_;
}

bool ImageLoadNotify::qvIsWatchedImage(std::u16string_view name) const {
    std::lock_guard lock(lock_);
    return std::any_of(watchedNames_.begin(), watchedNames_.end(),
                       [&](const std::u16string& watched) { return EqualIgnoringCase(watched, name); });
}

size_t ImageLoadNotify::WatchedCount() const {
    std::lock_guard lock(lock_);
    return watchedNames_.size();
}

}  // namespace gardelin::driver
