#include "driver/ImageLoadNotify.h"

#include <algorithm>
#include <iterator>

#include "driver/wire/KernelMessage.h"
#include "driver/wire/Layout.h"
#include "driver/wire/NtStatus.h"
#include "foundation/Strings.h"

namespace gardelin::driver {
namespace {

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

// The final path component: after the last backslash, or slash on this system.
std::u16string_view FinalComponent(std::u16string_view path) {
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

ImageLoadNotify::ImageLoadNotify(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                                 Messaging& messaging)
    : kernel_(kernel), settings_(settings), processes_(processes), messaging_(messaging), routines_(kernel) {}

ImageLoadNotify::~ImageLoadNotify() {
    Stop();
}

int32_t ImageLoadNotify::qvRegisterImageLoadNotify() {
    std::lock_guard start(startLock_);
    if (registered_.load()) return NtStatus::STATUS_ALREADY_REGISTERED;
    qvClearWatchedImages();
    const int32_t status =
        routines_.Register([this](const kernel::ImageLoad& load) { qvImageLoadNotify(load); });
    if (!NtStatus::IsSuccess(status)) return status;
    // Until the list is marked registered the routine reports nothing, so the names can
    // come in after it.
    for (std::u16string_view name : kWatchedImages) {
        if (!name.empty()) (void)qvAddWatchedImage(name);
    }
    registered_.store(true);
    return NtStatus::STATUS_SUCCESS;
}

void ImageLoadNotify::Stop() {
    std::lock_guard start(startLock_);
    registered_.store(false);
    // Removal waits for the calls in flight: after it nothing reads the list.
    if (routines_.IsRegistered()) (void)routines_.Remove();
    qvClearWatchedImages();
}

bool ImageLoadNotify::IsRegistered() const {
    return registered_.load();
}

int32_t ImageLoadNotify::qvAddWatchedImage(std::u16string_view name) {
    if (name.empty()) return NtStatus::STATUS_INVALID_PARAMETER;
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    std::unique_lock lock(listLock_);
    watchedNames_.emplace_back(name);
    return NtStatus::STATUS_SUCCESS;
}

bool ImageLoadNotify::qvIsWatchedImage(std::u16string_view name) const {
    std::shared_lock lock(listLock_);
    return std::any_of(watchedNames_.begin(), watchedNames_.end(),
                       [&](const std::u16string& watched) { return Strings::EqualsNoCase(watched, name); });
}

void ImageLoadNotify::qvClearWatchedImages() {
    std::unique_lock lock(listLock_);
    watchedNames_.clear();
    watchedNames_.shrink_to_fit();
}

size_t ImageLoadNotify::WatchedCount() const {
    std::shared_lock lock(listLock_);
    return watchedNames_.size();
}

void ImageLoadNotify::qvImageLoadNotify(const kernel::ImageLoad& load) {
    if (!load.fullImageName || load.fullImageName->empty()) return;
    const uint32_t agent = settings_.agentProcessId.load();
    if (agent != 0 && load.processId == agent) return;
    if (processes_.qvProcessHasFlag(load.processId, kProcessNoImageLoadReporting)) return;

    const std::u16string_view component = FinalComponent(*load.fullImageName);
    if (component.empty() || settings_.imageLoadEvents.load() == 0 || !registered_.load()) return;

    // Every driver is worth a record, whatever its name; in a process only a watched DLL.
    const bool kernelImage = load.processId == 0;
    if (!kernelImage && !qvIsWatchedImage(component)) return;
    if (!load.extendedInfo || load.fileObjectName.empty()) return;

    ImageLoadRecord record;
    record.time = kernel_.SystemTime();
    record.processId = kernelImage ? kSystemProcessId : load.processId;
    uint32_t session = 0;
    if (!NtStatus::IsSuccess(processes_.qvGetProcessSessionId(record.processId, &session))) session = 0;
    record.sessionId = session;
    record.kernelImage = kernelImage ? 1 : 0;
    // The record carries at most its path region; copying more would only be cut again.
    record.path = load.fileObjectName.substr(0, layout::Utf16Capacity(imageload::kPath));
    (void)messaging_.Report(record, settings_.imageLoadEvents.load() != 0);
}

}  // namespace gardelin::driver
