#include "driver/RegistryWatch.h"

#include <algorithm>
#include <limits>

#include "driver/wire/ControlDevice.h"
#include "driver/wire/KernelMessage.h"
#include "driver/wire/Layout.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

using kernel::RegistryNotifyClass;

// Each altitude already taken by another driver moves the callback to the next one.
constexpr const char* kAltitudes[] = {"360000", "360100", "360200"};

constexpr uint32_t Class(RegistryNotifyClass notifyClass) {
    return static_cast<uint32_t>(notifyClass);
}

bool EqualUpcased(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return RegistryUpcase(x) == RegistryUpcase(y);
           });
}

// Compares every byte whatever the first difference, so the time taken does not tell how
// much of a guess was right.
bool EqualConstantTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

char16_t RegistryUpcase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // Latin-1 small letters à..þ (but not the division sign) and ÿ.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
}

bool RegistryNameMatches(std::u16string_view expression, std::u16string_view name) {
    // Greedy with one backtrack point (the last '*'): linear in practice, never worse than
    // the product of the lengths.
    size_t e = 0;
    size_t n = 0;
    size_t starE = std::u16string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (e < expression.size() && expression[e] == u'*') {
            starE = e++;
            starN = n;
        } else if (e < expression.size() && (expression[e] == u'?' || expression[e] == RegistryUpcase(name[n]))) {
            ++e;
            ++n;
        } else if (starE != std::u16string_view::npos) {
            e = starE + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (e < expression.size() && expression[e] == u'*') ++e;
    return e == expression.size();
}

RegistryWatch::RegistryWatch(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                             Messaging& messaging)
    : kernel_(kernel), settings_(settings), processes_(processes), messaging_(messaging), callbacks_(kernel) {}

RegistryWatch::~RegistryWatch() {
    // The callback itself goes with callbacks_, which is destroyed first.
    std::unique_lock lock(pathsLock_);
    releaseValue_.fill(0);
}

int32_t RegistryWatch::qvInitRegistryCallback() {
    uint32_t major = 0;
    uint32_t minor = 0;
    callbacks_.Version(&major, &minor);
    if (major != 1 && minor != 1) return NtStatus::STATUS_UNSUCCESSFUL;
    std::lock_guard state(stateLock_);
    if (registered_) return NtStatus::STATUS_ALREADY_REGISTERED;
    // The extended key-name routines exist from Windows 8 on and were looked up up to 10;
    // key names come from the kernel's name here either way.
    const kernel::KernelOptions& options = kernel_.Options();
    extendedKeyNames_.store((options.majorVersion == 6 && (options.minorVersion == 2 || options.minorVersion == 3)) ||
                            options.majorVersion == 10);
    {
        std::unique_lock lock(pathsLock_);
        paths_.clear();
        releaseValue_.fill(0);
        guardArmed_ = false;
        setUp_.store(true);
    }
    const int32_t status = qvRegisterRegistryCallback();
    if (!NtStatus::IsSuccess(status)) {
        // Without the callback the watched paths would guard nothing: the list goes, and
        // the watched-registry control code answers that it is not supported.
        std::unique_lock lock(pathsLock_);
        setUp_.store(false);
        extendedKeyNames_.store(false);
        return status;
    }
    registered_ = true;
    return NtStatus::STATUS_SUCCESS;
}

int32_t RegistryWatch::qvRegisterRegistryCallback() {
    dispatch_.fill(nullptr);
    for (RegistryNotifyClass pre : {RegistryNotifyClass::PreDeleteKey, RegistryNotifyClass::PreSetValueKey,
                                    RegistryNotifyClass::PreDeleteValueKey, RegistryNotifyClass::PreRenameKey,
                                    RegistryNotifyClass::PreLoadKey, RegistryNotifyClass::PreSetKeySecurity,
                                    RegistryNotifyClass::PreRestoreKey, RegistryNotifyClass::PreReplaceKey}) {
        dispatch_[Class(pre)] = &RegistryWatch::qvRegistryPreOperation;
    }
    dispatch_[Class(RegistryNotifyClass::PostSetValueKey)] = &RegistryWatch::qvRegistryPostSetValue;

    int32_t status = NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
    for (const char* altitude : kAltitudes) {
        status = callbacks_.Register(altitude, [this](uint32_t notifyClass, const kernel::RegistryOperation* argument) {
            return qvRegistryCallback(notifyClass, argument);
        });
        if (status != NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION) break;
    }
    return status;
}

int32_t RegistryWatch::Unregister() {
    std::lock_guard state(stateLock_);
    if (registered_) {
        // Still registered after a failure: the callback can run and read the list, so
        // nothing is freed.
        if (const int32_t status = callbacks_.Unregister(); !NtStatus::IsSuccess(status)) return status;
        registered_ = false;
    }
    std::unique_lock lock(pathsLock_);
    paths_.clear();
    paths_.shrink_to_fit();
    releaseValue_.fill(0);
    guardArmed_ = false;
    setUp_.store(false);
    extendedKeyNames_.store(false);
    return NtStatus::STATUS_SUCCESS;
}

bool RegistryWatch::IsSetUp() const {
    return setUp_.load();
}

int32_t RegistryWatch::AddWatchedPath(std::u16string path, bool wildcard) {
    if (path.empty()) return NtStatus::STATUS_INVALID_PARAMETER;
    // The request's decoder already stops at 255 characters; a longer path from any other
    // caller is cut the same way rather than kept whole.
    if (path.size() > watch::kMaxPathChars) path.resize(watch::kMaxPathChars);
    // The match compares the upper-cased key name with the expression as stored, so an
    // expression given in lower case would never match.
    if (wildcard) std::transform(path.begin(), path.end(), path.begin(), RegistryUpcase);
    if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
    }
    std::unique_lock lock(pathsLock_);
    if (!setUp_.load()) return NtStatus::STATUS_NOT_SUPPORTED;
    paths_.push_back(WatchedRegistryPath{std::move(path), wildcard});
    return NtStatus::STATUS_SUCCESS;
}

void RegistryWatch::ClearWatchedPaths() {
    std::unique_lock lock(pathsLock_);
    paths_.clear();
}

bool RegistryWatch::IsWatchedPath(std::u16string_view keyName) const {
    std::shared_lock lock(pathsLock_);
    return std::any_of(paths_.begin(), paths_.end(), [&](const WatchedRegistryPath& entry) {
        return entry.wildcard ? RegistryNameMatches(entry.path, keyName) : EqualUpcased(entry.path, keyName);
    });
}

void RegistryWatch::ArmGuard(std::span<const uint8_t, 64> releaseValue) {
    std::unique_lock lock(pathsLock_);
    std::copy(releaseValue.begin(), releaseValue.end(), releaseValue_.begin());
    guardArmed_ = true;
}

std::vector<WatchedRegistryPath> RegistryWatch::WatchedPaths() const {
    std::shared_lock lock(pathsLock_);
    return paths_;
}

bool RegistryWatch::GuardArmed() const {
    std::shared_lock lock(pathsLock_);
    return guardArmed_;
}

int32_t RegistryWatch::qvRegistryCallback(uint32_t notifyClass, const kernel::RegistryOperation* argument) {
    const uint32_t agent = settings_.agentProcessId.load();
    if (agent == 0) return NtStatus::STATUS_SUCCESS;
    if (argument != nullptr && (argument->processId == agent || argument->kernelMode)) {
        return NtStatus::STATUS_SUCCESS;
    }
    if (notifyClass >= dispatch_.size() || dispatch_[notifyClass] == nullptr) return NtStatus::STATUS_SUCCESS;
    return (this->*dispatch_[notifyClass])(notifyClass, argument);
}

int32_t RegistryWatch::qvRegistryPreOperation(uint32_t notifyClass, const kernel::RegistryOperation* argument) {
    if (argument == nullptr || !GuardArmed()) return NtStatus::STATUS_SUCCESS;
    // A key whose name cannot be had is not known to be watched.
    if (argument->keyName.empty()) return NtStatus::STATUS_SUCCESS;
    if (!IsWatchedPath(argument->keyName) ||
        processes_.qvProcessHasFlag(argument->processId, kProcessNoRegistryReporting)) {
        return NtStatus::STATUS_SUCCESS;
    }
    if (notifyClass == Class(RegistryNotifyClass::PreSetValueKey)) TestReleaseCondition(*argument);
    return NtStatus::STATUS_ACCESS_DENIED;
}

void RegistryWatch::TestReleaseCondition(const kernel::RegistryOperation& setValue) {
    // The value name is compared exactly, letter case included.
    if (setValue.type != kernel::kRegBinary || setValue.data.size() != kReleaseValueBytes ||
        setValue.valueName != kReleaseValueName) {
        return;
    }
    std::unique_lock lock(pathsLock_);
    if (EqualConstantTime(setValue.data, releaseValue_)) paths_.clear();
}

int32_t RegistryWatch::qvRegistryPostSetValue(uint32_t, const kernel::RegistryOperation* argument) {
    if (settings_.registryEvents.load() == 0 || argument == nullptr || !NtStatus::IsSuccess(argument->status)) {
        return NtStatus::STATUS_SUCCESS;
    }
    if (processes_.qvProcessHasFlag(argument->processId, kProcessNoRegistryReporting)) {
        return NtStatus::STATUS_SUCCESS;
    }
    if (argument->keyName.empty()) return NtStatus::STATUS_SUCCESS;

    RegistryRecord record;
    record.time = kernel_.SystemTime();
    record.processId = argument->processId;
    // Key name, backslash, value name: built only as far as the record carries it, since
    // both names come from the caller and may be long.
    const size_t capacity = layout::Utf16Capacity(registry::kName);
    const size_t fullChars = argument->keyName.size() + 1 + argument->valueName.size();
    record.name.reserve(std::min(fullChars, capacity));
    record.name.append(argument->keyName, 0, std::min(argument->keyName.size(), capacity));
    if (record.name.size() < capacity) record.name.push_back(u'\\');
    record.name.append(argument->valueName, 0, std::min(argument->valueName.size(), capacity - record.name.size()));
    const size_t fullBytes = fullChars * sizeof(char16_t);
    record.nameLength = static_cast<uint32_t>(std::min<size_t>(fullBytes, std::numeric_limits<uint32_t>::max()));
    record.valueType = argument->type;
    const size_t copied = std::min<size_t>(argument->data.size(), kRegistryDataLimit);
    record.data.assign(argument->data.begin(), argument->data.begin() + static_cast<std::ptrdiff_t>(copied));
    (void)messaging_.Report(record, settings_.registryEvents.load() != 0);
    return NtStatus::STATUS_SUCCESS;
}

}  // namespace gardelin::driver
