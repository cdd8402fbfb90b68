#include "driver/ControlDevice.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver {

namespace {

// The device keeps both names in buffers of 255 UTF-16 characters with a terminator.
constexpr size_t kMaxDeviceNameChars = 254;

bool IsNoProcess(uint32_t processId) {
    return processId == 0 || processId == 0xFFFFFFFFu;
}

}  // namespace

ControlDevice::ControlDevice(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes,
                             HandleProtection& protection, RegistryWatch& registry,
                             const HandshakeSecret& secret)
    : kernel_(kernel),
      settings_(settings),
      processes_(processes),
      protection_(protection),
      registry_(registry),
      secret_(secret),
      device_(kernel) {}

ControlDevice::~ControlDevice() {
    qvDeleteControlDevice();
    ClearHandshakeValues();
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

int32_t ControlDevice::qvCreateControlDevice(std::u16string_view deviceName, std::u16string_view linkName,
                                             const std::string& socketPath) {
    if (deviceName.size() > kMaxDeviceNameChars || linkName.size() > kMaxDeviceNameChars) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    if (created_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;

    kernel::DeviceCallbacks callbacks;
    callbacks.create = [this](uint32_t processId) { return qvDispatchCreate(processId); };
    callbacks.close = [this] { qvDispatchClose(); };
    callbacks.deviceControl = [this](uint32_t code, std::span<uint8_t> systemBuffer, uint32_t inputLength,
                                     uint32_t outputCapacity, uint32_t* information) {
        return qvDispatchDeviceControl(code, systemBuffer, inputLength, outputCapacity, information);
    };
    // An open that has not authenticated when its time is up is closed: the device has one
    // handle, and a root process that opens it and never completes the handshake would
    // otherwise keep the agent out for ever.
    callbacks.confirmWithinMs = kernel_.Options().handshakeDeadlineMs;
    callbacks.confirmed = [this] { return authenticated_.load(); };
    // The device object creates the device, then the link, and deletes the device again
    // when the link fails: a failed creation leaves nothing behind.
    const int32_t status = device_.Create(socketPath, std::move(callbacks));
    if (!NtStatus::IsSuccess(status)) return status;
    deviceName_.assign(deviceName);
    linkName_.assign(linkName);
    created_ = true;
    return NtStatus::STATUS_SUCCESS;
}

void ControlDevice::qvDeleteControlDevice() {
    // Deleting closes an open handle, which runs the close dispatch: no lock of ours may be
    // held here.
    if (!created_) return;
    device_.Delete();
    created_ = false;
    deviceName_.clear();
    linkName_.clear();
}

bool ControlDevice::Exists() const {
    return created_ && device_.Exists();
}

int32_t ControlDevice::qvDispatchCreate(uint32_t processId) {
    std::lock_guard lock(lock_);
    if (deviceOpen_.load()) return NtStatus::STATUS_ACCESS_DENIED;
    deviceOpen_.store(true);
    openerProcessId_.store(processId);
    return NtStatus::STATUS_SUCCESS;
}

void ControlDevice::qvDispatchClose() {
    std::lock_guard lock(lock_);
    // The agent is gone: every switch its session turned on goes off with it. The file
    // size limit, the open mode and the boot-sector check stay as they were, as do the
    // handle callbacks and the port.
    settings_.ClearSessionSwitches();
    settings_.SwitchesChanged();
    settings_.imageLoadEvents.store(0);
    settings_.networkEvents.store(0);
    settings_.networkIsolation.store(0);
    settings_.agentProcessId.store(0);
    authenticated_.store(false);
    deviceOpen_.store(false);
    openerProcessId_.store(0);
    // The random values belong to this handle only: a new handle starts a new handshake,
    // and nothing of the old one can be replayed on it.
    ClearHandshakeValues();
}

bool ControlDevice::IsAdmitted(uint32_t processId) const {
    std::lock_guard lock(lock_);
    return processId != 0 && authenticated_.load() && deviceOpen_.load() &&
           openerProcessId_.load() == processId;
}

int32_t ControlDevice::qvDispatchDeviceControl(uint32_t code, std::span<uint8_t> systemBuffer,
                                               uint32_t inputLength, uint32_t outputCapacity,
                                               uint32_t* information) {
    uint32_t ignored = 0;
    if (information == nullptr) information = &ignored;
    *information = 0;
    std::lock_guard lock(lock_);
    // With buffered I/O the system buffer holds the larger of the two lengths; lengths that
    // claim more than the buffer has are refused before anything reads them.
    if (inputLength > systemBuffer.size() || outputCapacity > systemBuffer.size()) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }

    if (!authenticated_.load()) {
        switch (static_cast<ControlCode>(code)) {
            case ControlCode::AuthenticateStart:
                return AuthenticateStart(systemBuffer, inputLength, outputCapacity, information);
            case ControlCode::AuthenticateComplete: return AuthenticateComplete(systemBuffer, inputLength);
            default: return NtStatus::STATUS_ACCESS_DENIED;
        }
    }
    switch (static_cast<ControlCode>(code)) {
        case ControlCode::ProtectProcesses:
            if (systemBuffer.empty() || inputLength < protect::kMinimumSize)
                return NtStatus::STATUS_INVALID_PARAMETER;
            return ProtectProcesses(systemBuffer.first(inputLength));
        case ControlCode::WatchRegistry:
            if (!registry_.IsSetUp()) return NtStatus::STATUS_NOT_SUPPORTED;
            if (systemBuffer.empty() || inputLength < watch::kRequestSize)
                return NtStatus::STATUS_INVALID_PARAMETER;
            return WatchRegistry(systemBuffer.first(inputLength));
        default: return NtStatus::STATUS_INVALID_PARAMETER;
    }
}

int32_t ControlDevice::AuthenticateStart(std::span<uint8_t> buffer, uint32_t inputLength,
                                         uint32_t outputCapacity, uint32_t* information) {
    if (buffer.size() < kHandshakeBlockSize || inputLength < kHandshakeBlockSize ||
        outputCapacity < kHandshakeBlockSize) {
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    // A new START voids whatever an earlier one left, so a failure below leaves nothing
    // half-made to complete against.
    ClearHandshakeValues();
    std::copy_n(buffer.begin(), kHandshakeValueSize, agentRandom_.begin());
    kernel_.Random(driverRandom_);

    HandshakeValue proof{};
    if (!NtStatus::IsSuccess(Proof(kHandshakeStepDriver, proof))) {
        ClearHandshakeValues();
        return NtStatus::STATUS_CRYPTO_SYSTEM_INVALID;
    }
    // Output: the driver's random value and its proof; byte 64 stays as the agent sent it.
    std::copy(driverRandom_.begin(), driverRandom_.end(), buffer.begin());
    std::copy(proof.begin(), proof.end(), buffer.begin() + kHandshakeValueSize);
    handshakeStarted_.store(true);
    *information = static_cast<uint32_t>(kHandshakeBlockSize);
    return NtStatus::STATUS_SUCCESS;
}

int32_t ControlDevice::AuthenticateComplete(std::span<uint8_t> buffer, uint32_t inputLength) {
    if (!handshakeStarted_.load()) return NtStatus::STATUS_ACCESS_DENIED;
    // Whatever this request turns out to be, the values of the START it answers are spent:
    // a guess that failed (or a malformed attempt) can never be followed by another guess
    // against the same driver random value.
    if (buffer.size() < kHandshakeBlockSize || inputLength < kHandshakeBlockSize) {
        ClearHandshakeValues();
        return NtStatus::STATUS_INVALID_PARAMETER;
    }
    HandshakeValue expected{};
    const int32_t hashed = Proof(kHandshakeStepAgent, expected);
    const bool equal = NtStatus::IsSuccess(hashed) &&
                       ProofsEqual(expected.data(), buffer.data() + kHandshakeValueSize, kHandshakeValueSize);
    ClearHandshakeValues();
    OPENSSL_cleanse(expected.data(), expected.size());
    if (!NtStatus::IsSuccess(hashed)) return NtStatus::STATUS_CRYPTO_SYSTEM_INVALID;
    if (!equal) return NtStatus::STATUS_ACCESS_DENIED;

    // The agent is genuine from here on, even when the callbacks cannot be registered: it
    // may still use the working codes, and simply no handle is cut.
    authenticated_.store(true);
    const int32_t status = protection_.qvRegisterCallbacks();
    if (NtStatus::IsSuccess(status)) protection_.SetActive(true);
    return status;
}

int32_t ControlDevice::ProtectProcesses(std::span<const uint8_t> input) {
    ProtectRequest request;
    const int32_t decoded = DecodeProtectRequest(input, &request);
    if (!NtStatus::IsSuccess(decoded)) return decoded;
    if (request.unprotectAll) {
        processes_.qvClearAllProtection();
        return NtStatus::STATUS_SUCCESS;
    }
    switch (request.operation) {
        case ProtectOperation::Protect:
        case ProtectOperation::ProtectAlso: {
            // The agent changes protection rarely; this is where a changed trace setting
            // takes effect without a restart.
            protection_.ReadTraceMode();
            std::vector<uint32_t> ids;
            ids.reserve(request.processIds.size());
            std::copy_if(request.processIds.begin(), request.processIds.end(), std::back_inserter(ids),
                         [](uint32_t id) { return !IsNoProcess(id); });
            processes_.qvProtectProcesses(ids);
            break;
        }
        case ProtectOperation::Unprotect: processes_.qvUnprotectProcesses(request.processIds); break;
        case ProtectOperation::ClearChangeFlag: protectionChange_.store(0); break;
        case ProtectOperation::SetChangeFlag: protectionChange_.store(1); break;
    }
    return NtStatus::STATUS_SUCCESS;
}

int32_t ControlDevice::WatchRegistry(std::span<const uint8_t> input) {
    WatchRegistryRequest request;
    const int32_t decoded = DecodeWatchRegistryRequest(input, &request);
    if (!NtStatus::IsSuccess(decoded)) return decoded;
    switch (request.operation) {
        case WatchRegistryOperation::AddPath:
            return registry_.AddWatchedPath(std::move(request.path), request.wildcard != 0);
        case WatchRegistryOperation::ClearPaths:
            registry_.ClearWatchedPaths();
            return NtStatus::STATUS_SUCCESS;
        case WatchRegistryOperation::SetReleaseValue:
            registry_.ArmGuard(std::span<const uint8_t, kReleaseValueSize>(request.releaseValue));
            OPENSSL_cleanse(request.releaseValue.data(), request.releaseValue.size());
            return NtStatus::STATUS_SUCCESS;
    }
    return NtStatus::STATUS_INVALID_PARAMETER;
}

int32_t ControlDevice::Proof(uint32_t step, std::span<uint8_t, 32> out) {
    // The hashed block holds the secret: it lives only for the hash and is wiped after.
    auto input = HandshakeProofInput(step, agentRandom_, driverRandom_, secret_);
    const int32_t status = kernel_.Sha256(input, out);
    OPENSSL_cleanse(input.data(), input.size());
    if (!NtStatus::IsSuccess(status)) {
        OPENSSL_cleanse(out.data(), out.size());
        return NtStatus::STATUS_CRYPTO_SYSTEM_INVALID;
    }
    return NtStatus::STATUS_SUCCESS;
}

void ControlDevice::ClearHandshakeValues() {
    OPENSSL_cleanse(agentRandom_.data(), agentRandom_.size());
    OPENSSL_cleanse(driverRandom_.data(), driverRandom_.size());
    handshakeStarted_.store(false);
}

}  // namespace gardelin::driver
