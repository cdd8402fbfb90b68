#include "driver/NetworkState.h"

#include "driver/wire/NtStatus.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

namespace {

constexpr char kNetworkCallouts[] = "network-callouts";
// Room the staging list starts with and grows by, in entries.
constexpr size_t kExclusionGrowth = 100;
constexpr size_t kExclusionEntrySize = 8;

}  // namespace

NetworkState::NetworkState(kernel::Kernel& kernel, DriverSettings& settings) : kernel_(kernel), settings_(settings) {}

NetworkState::~NetworkState() = default;

int32_t NetworkState::qvInitNetworkState() {
    if (kernel_.Check(kernel::Call::AllocateNetworkState) != NtStatus::STATUS_SUCCESS) {
        return NtStatus::STATUS_UNSUCCESSFUL;
    }
    std::lock_guard lock(listLock_);
    stagingList_.clear();
    activeList_.clear();
    staging_ = false;
    ready_ = true;
    return NtStatus::STATUS_SUCCESS;
}

void NetworkState::Teardown() {
    {
        std::lock_guard lock(networkLock_);
        ApplyLocked(0, 0);
    }
    std::lock_guard lock(listLock_);
    ready_ = false;
    staging_ = false;
    stagingList_ = {};
    activeList_ = {};
}

bool NetworkState::IsReady() const {
    std::lock_guard lock(listLock_);
    return ready_;
}

int32_t NetworkState::ApplySwitches(uint32_t networkEvents, uint32_t networkIsolation) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(networkEvents, networkIsolation);
}

int32_t NetworkState::SetNetworkEvents(uint32_t value) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(value, settings_.networkIsolation.load());
}

int32_t NetworkState::SetNetworkIsolation(uint32_t value) {
    std::lock_guard lock(networkLock_);
    return ApplyLocked(settings_.networkEvents.load(), value);
}

bool NetworkState::FilteringRunning() const {
    std::lock_guard lock(networkLock_);
    return running_;
}

// The switches are stored whatever the start answers: a failed start leaves filtering
// stopped with the switch on, and the next command or connect tries again.
int32_t NetworkState::ApplyLocked(uint32_t networkEvents, uint32_t networkIsolation) {
    settings_.networkEvents.store(networkEvents);
    settings_.networkIsolation.store(networkIsolation);
    const bool wanted = networkEvents != 0 || networkIsolation != 0;
    if (wanted && !running_) {
        const int32_t status = kernel_.Register(kernel::Call::StartNetworkFiltering, kNetworkCallouts);
        if (!NtStatus::IsSuccess(status)) return status;
        running_ = true;
    } else if (!wanted && running_) {
        kernel_.Unregister(kNetworkCallouts, kernel::Call::StartNetworkFiltering);
        running_ = false;
    }
    return NtStatus::STATUS_SUCCESS;
}

int32_t NetworkState::ExclusionListBegin() {
    std::lock_guard lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    stagingList_.clear();
    stagingList_.reserve(kExclusionGrowth);
    staging_ = true;
    return NtStatus::STATUS_SUCCESS;
}

int32_t NetworkState::ExclusionListCommit() {
    std::lock_guard lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    if (!staging_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;
    activeList_.swap(stagingList_);
    stagingList_.clear();
    staging_ = false;
    return NtStatus::STATUS_SUCCESS;
}

int32_t NetworkState::ExclusionListAdd(std::span<const uint8_t> entry) {
    std::lock_guard lock(listLock_);
    if (!ready_) return NtStatus::STATUS_INVALID_SERVER_STATE;
    if (!staging_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;
    if (entry.empty()) return NtStatus::STATUS_INVALID_PARAMETER_2;
    if (entry.size() < kExclusionEntrySize) return NtStatus::STATUS_INVALID_PARAMETER;
    ByteReader reader(entry);
    ExclusionEntry value;
    reader.ReadU32(&value.address);
    reader.ReadU32(&value.mask);
    if (!reader.Ok()) return NtStatus::STATUS_INVALID_PARAMETER;
    if (stagingList_.size() == stagingList_.capacity()) {
        // Growing the list is an allocation that can fail.
        if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
            return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
        }
        stagingList_.reserve(stagingList_.size() + kExclusionGrowth);
    }
    stagingList_.push_back(value);
    return NtStatus::STATUS_SUCCESS;
}

std::vector<ExclusionEntry> NetworkState::ActiveExclusions() const {
    std::lock_guard lock(listLock_);
    return activeList_;
}

}  // namespace gardelin::driver
