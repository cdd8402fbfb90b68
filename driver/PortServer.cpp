#include "driver/PortServer.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"
#include "driver/wire/PortProtocol.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"

namespace gardelin::driver {

namespace {

constexpr char kLogSource[] = "PortServer";

// The settings a connect writes, so that a refused connect can put them back exactly.
struct ConnectSnapshot {
    uint32_t clientConnected, agentProcessId, processEvents, syncImageLoadCheck, fileWriteEvents, registryEvents,
        volumeEvents, networkEvents, networkIsolation, fileOpenMode, syncOfficeOpenCheck, maxFileSize, mbrWriteCheck,
        reservedA, reservedB, reservedC, reservedModeA, reservedModeB, reservedModeC;
};

ConnectSnapshot Save(const DriverSettings& s) {
    return {s.clientConnected.load(),  s.agentProcessId.load(),  s.processEvents.load(), s.syncImageLoadCheck.load(),
            s.fileWriteEvents.load(),  s.registryEvents.load(),  s.volumeEvents.load(),  s.networkEvents.load(),
            s.networkIsolation.load(), s.fileOpenMode.load(),    s.syncOfficeOpenCheck.load(),
            s.maxFileSize.load(),      s.mbrWriteCheck.load(),   s.reservedA.load(),     s.reservedB.load(),
            s.reservedC.load(),        s.reservedModeA.load(),   s.reservedModeB.load(), s.reservedModeC.load()};
}

// The network pair is restored through NetworkState, under its lock; everything else here.
// The client marks go first so that no monitor sends to the refused client meanwhile.
void RestoreExceptNetwork(DriverSettings& s, const ConnectSnapshot& v) {
    s.clientConnected.store(v.clientConnected);
    s.agentProcessId.store(v.agentProcessId);
    s.processEvents.store(v.processEvents);
    s.syncImageLoadCheck.store(v.syncImageLoadCheck);
    s.fileWriteEvents.store(v.fileWriteEvents);
    s.registryEvents.store(v.registryEvents);
    s.volumeEvents.store(v.volumeEvents);
    s.fileOpenMode.store(v.fileOpenMode);
    s.syncOfficeOpenCheck.store(v.syncOfficeOpenCheck);
    s.maxFileSize.store(v.maxFileSize);
    s.mbrWriteCheck.store(v.mbrWriteCheck);
    s.reservedA.store(v.reservedA);
    s.reservedB.store(v.reservedB);
    s.reservedC.store(v.reservedC);
    s.reservedModeA.store(v.reservedModeA);
    s.reservedModeB.store(v.reservedModeB);
    s.reservedModeC.store(v.reservedModeC);
}

uint32_t ClampMaxFileSize(uint32_t size) {
    return size >= 1 && size <= kMaxFileSizeLimit ? size : kMaxFileSizeLimit;
}

uint32_t PayloadU32(const KernelCommand& command) {
    uint32_t value = 0;
    ByteReader(command.payload).ReadU32(&value);
    return value;
}

}  // namespace

struct PortServer::CallbackGate {
    std::mutex lock;
    std::condition_variable idle;
    uint32_t inside = 0;
    bool closed = false;

    bool Enter() {
        std::lock_guard guard(lock);
        if (closed) return false;
        ++inside;
        return true;
    }
    void Leave() {
        std::lock_guard guard(lock);
        if (--inside == 0) idle.notify_all();
    }
    void CloseAndWait() {
        std::unique_lock guard(lock);
        closed = true;
        idle.wait(guard, [this] { return inside == 0; });
    }
};

PortServer::PortServer(kernel::Kernel& kernel, DriverSettings& settings, const OsVersionFacts& version,
                       kernel::CommunicationPort& port, NetworkState& network, ProcessTable& processes,
                       std::function<bool(uint32_t processId)> admit)
    : kernel_(kernel),
      settings_(settings),
      version_(version),
      port_(port),
      network_(network),
      processes_(processes),
      admit_(std::move(admit)),
      gate_(std::make_shared<CallbackGate>()) {}

PortServer::~PortServer() {
    if (created_) {
        port_.Close();
        port_.CloseClient();
    }
    gate_->CloseAndWait();
}

int32_t PortServer::Create() {
    // Nothing of an earlier connection may carry over into the new port.
    ClearConnectionSettings();
    // Each routine passes the gate, so none reaches into this object once it is gone.
    auto gate = gate_;
    auto guarded = [gate](auto&& call, auto refused) {
        if (!gate->Enter()) return refused;
        struct Leave {
            CallbackGate& gate;
            ~Leave() { gate.Leave(); }
        } leave{*gate};
        return call();
    };
    kernel::PortCallbacks callbacks;
    callbacks.admit = [this, guarded](uint32_t processId) {
        // Without an admission rule nobody may connect: the port is the agent's alone.
        return guarded([&] { return admit_ && admit_(processId); }, false);
    };
    callbacks.connect = [this, guarded](std::span<const uint8_t> context, uint32_t processId) {
        return guarded([&] { return qvPortConnect(context, processId); }, NtStatus::STATUS_PORT_DISCONNECTED);
    };
    callbacks.disconnect = [this, guarded] {
        guarded(
            [&] {
                qvPortDisconnect();
                return true;
            },
            false);
    };
    callbacks.message = [this, guarded](std::span<uint8_t> input, uint32_t* returnedLength) {
        return guarded([&] { return qvPortMessage(input, returnedLength); }, NtStatus::STATUS_PORT_DISCONNECTED);
    };
    const int32_t status = port_.Create(PortPath(), CommandPortPath(), std::move(callbacks));
    if (!NtStatus::IsSuccess(status)) {
        GLOG(Logging::Error, "Communication port not created (0x%08X)", static_cast<uint32_t>(status));
        return status;
    }
    created_ = true;
    return status;
}

void PortServer::Close() {
    port_.Close();
}

int32_t PortServer::qvPortConnect(std::span<const uint8_t> context, uint32_t processId) {
    PortConnectionContext value;
    if (!DecodePortConnectionContext(context, &value)) return NtStatus::STATUS_INVALID_PARAMETER_3;

    const ConnectSnapshot before = Save(settings_);
    settings_.processEvents.store(value.processEvents);
    settings_.syncImageLoadCheck.store(value.syncImageLoadCheck);
    settings_.fileWriteEvents.store(value.fileWriteEvents);
    settings_.registryEvents.store(value.registryEvents);
    settings_.reservedA.store(value.reservedA);
    settings_.volumeEvents.store(value.volumeEvents);
    settings_.reservedB.store(value.reservedB);
    settings_.reservedC.store(value.reservedC);
    settings_.reservedModeB.store(value.reservedModeB);
    settings_.fileOpenMode.store(value.fileOpenMode);
    settings_.syncOfficeOpenCheck.store(value.syncOfficeOpenCheck);
    settings_.mbrWriteCheck.store(value.mbrWriteCheck);
    settings_.notifyCredit.Reset();
    settings_.clientConnected.store(1);
    settings_.agentProcessId.store(processId);
    settings_.reservedModeC.store(0);

    const int32_t status = network_.ApplySwitches(value.networkEvents, value.networkIsolation);
    if (!NtStatus::IsSuccess(status)) {
        // A refused connection leaves nothing behind: not the client, not its exemptions,
        // not the switches it asked for.
        RestoreExceptNetwork(settings_, before);
        network_.ApplySwitches(before.networkEvents, before.networkIsolation);
        settings_.SwitchesChanged();
        GLOG(Logging::Warning, "Connection of process %u refused: network filtering did not start (0x%08X)",
             processId, static_cast<uint32_t>(status));
        return status;
    }

    settings_.reservedModeA.store(version_.known ? value.reservedModeA : 0);
    settings_.maxFileSize.store(ClampMaxFileSize(value.maxFileSize));
    settings_.SwitchesChanged();
    GLOG(Logging::Info, "Agent process %u connected", processId);
    return NtStatus::STATUS_SUCCESS;
}

void PortServer::qvPortDisconnect() {
    port_.CloseClient();
    ClearConnectionSettings();
    GLOG(Logging::Info, "Agent disconnected");
}

void PortServer::ClearConnectionSettings() {
    settings_.clientConnected.store(0);
    // Credit granted by the agent ends with its connection.
    settings_.notifyCredit.Reset();
    // The agent's exemptions end with its connection.
    settings_.agentProcessId.store(0);
    settings_.ClearSessionSwitches();
    settings_.fileOpenMode.store(0);
    settings_.mbrWriteCheck.store(0);
    settings_.maxFileSize.store(kDefaultMaxFileSize);
    // imageLoadEvents and reservedFlag survive: only the control device's close ends them.
    network_.ApplySwitches(0, 0);
    settings_.SwitchesChanged();
}

int32_t PortServer::qvPortMessage(std::span<uint8_t> input, uint32_t* returnedLength) {
    // The driver never writes an output buffer.
    if (returnedLength != nullptr) *returnedLength = 0;

    KernelCommand command;
    if (input.empty() || !DecodeKernelCommand(input, &command)) return NtStatus::STATUS_INVALID_PARAMETER;
    const KernelCommandInfo* info = FindKernelCommand(command.code);
    if (info == nullptr) return NtStatus::STATUS_NOT_SUPPORTED;
    // A stated payload the message does not hold is refused whatever the command: no row
    // may read bytes the agent did not send.
    if (!command.PayloadComplete()) return NtStatus::STATUS_INVALID_PARAMETER;

    switch (info->payload) {
        case CommandPayload::None:
            if (command.payloadLength != 0) return NtStatus::STATUS_INVALID_PARAMETER;
            break;
        case CommandPayload::U32:
            // The word ends at 16, yet the message must be 20 bytes, as the agent sends it.
            if (command.payloadLength != kCommandU32PayloadSize || command.messageSize < 20) {
                return NtStatus::STATUS_INVALID_PARAMETER;
            }
            break;
        case CommandPayload::Entry:
            if (command.payloadLength < kCommandPairPayloadSize) return NtStatus::STATUS_INVALID_PARAMETER;
            break;
        case CommandPayload::Trust:
            if (command.payloadLength != kCommandTrustPayloadSize) return NtStatus::STATUS_INVALID_PARAMETER;
            break;
        case CommandPayload::Ignored: break;
    }
    return Execute(command, input);
}

int32_t PortServer::Execute(const KernelCommand& command, std::span<uint8_t> input) {
    using Code = KernelCommandCode;
    auto set = [](std::atomic<uint32_t>& setting, uint32_t value) {
        setting.store(value);
        return NtStatus::STATUS_SUCCESS;
    };
    DriverSettings& s = settings_;
    switch (static_cast<Code>(command.code)) {
        case Code::ProcessEventsOn: return set(s.processEvents, 1);
        case Code::ProcessEventsOff: return set(s.processEvents, 0);
        case Code::FileWriteEventsOn: return set(s.fileWriteEvents, 1);
        case Code::FileWriteEventsOff: return set(s.fileWriteEvents, 0);
        case Code::RegistryEventsOn: return set(s.registryEvents, 1);
        case Code::RegistryEventsOff: return set(s.registryEvents, 0);
        case Code::Reserved7: return set(s.reservedA, 1);
        case Code::Reserved8: return set(s.reservedA, 0);
        case Code::VolumeEventsOn: return set(s.volumeEvents, 1);
        case Code::VolumeEventsOff: return set(s.volumeEvents, 0);
        case Code::Reserved11:
            return version_.known ? set(s.reservedModeA, 2) : NtStatus::STATUS_NOT_SUPPORTED;
        case Code::Reserved12:
            return version_.known ? set(s.reservedModeA, 1) : NtStatus::STATUS_NOT_SUPPORTED;
        case Code::Reserved13: return set(s.reservedModeA, 0);
        case Code::Reserved14: return set(s.reservedB, 1);
        case Code::Reserved15: return set(s.reservedB, 0);
        case Code::Reserved18: return set(s.reservedModeB, 2);
        case Code::Reserved19: return set(s.reservedModeB, 1);
        case Code::Reserved20: return set(s.reservedModeB, 0);
        case Code::Reserved22: return set(s.reservedModeC, 2);
        case Code::Reserved23: return set(s.reservedModeC, 1);
        case Code::Reserved24: return set(s.reservedModeC, 0);
        case Code::SyncImageLoadCheckOn: return set(s.syncImageLoadCheck, 1);
        case Code::SyncImageLoadCheckOff: return set(s.syncImageLoadCheck, 0);
        case Code::ResetVerdictEpoch:
            s.SetVerdictEpoch(kernel_.TickCount());
            return NtStatus::STATUS_SUCCESS;
        case Code::SetMaxFileSize: {
            const uint32_t size = PayloadU32(command);
            if (size < 1 || size > kMaxFileSizeLimit) return NtStatus::STATUS_INVALID_PARAMETER;
            return set(s.maxFileSize, size);
        }
        case Code::Reserved34: return set(s.reservedC, 1);
        case Code::Reserved35: return set(s.reservedC, 0);
        case Code::ImageLoadEventsOn: return set(s.imageLoadEvents, 1);
        case Code::ImageLoadEventsOff: return set(s.imageLoadEvents, 0);
        case Code::Reserved42: return set(s.reservedFlag, 1);
        case Code::NetworkEventsOn: return network_.SetNetworkEvents(1);
        case Code::NetworkEventsOff:
            network_.SetNetworkEvents(0);
            return NtStatus::STATUS_SUCCESS;
        case Code::NetworkIsolationOn: return network_.SetNetworkIsolation(1);
        case Code::NetworkIsolationOff:
            network_.SetNetworkIsolation(0);
            return NtStatus::STATUS_SUCCESS;
        case Code::QueryNetworkIsolation: {
            // The answer goes over the agent's own payload word.
            const layout::Field word = command::kPayloadWord0.AsField();
            ByteWriter writer(input.subspan(word.offset, word.size));
            if (!writer.WriteU32(s.networkIsolation.load())) return NtStatus::STATUS_INVALID_PARAMETER;
            return NtStatus::STATUS_SUCCESS;
        }
        case Code::FileOpenEventsOff: return set(s.fileOpenMode, 0);
        case Code::FileOpenEventsReport: return set(s.fileOpenMode, 1);
        case Code::FileOpenEventsAsk: return set(s.fileOpenMode, 2);
        case Code::SyncOfficeOpenCheckOn: return set(s.syncOfficeOpenCheck, 1);
        case Code::SyncOfficeOpenCheckOff: return set(s.syncOfficeOpenCheck, 0);
        case Code::ExclusionListBegin: return network_.ExclusionListBegin();
        case Code::ExclusionListCommit: return network_.ExclusionListCommit();
        case Code::ExclusionListAdd:
            // The entry is copied into a pool block first; that allocation can fail.
            if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
                return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
            }
            return network_.ExclusionListAdd(command.payload);
        case Code::MbrWriteCheckOn: return set(s.mbrWriteCheck, 1);
        case Code::MbrWriteCheckOff: return set(s.mbrWriteCheck, 0);
        case Code::NotificationCredit:
            settings_.notifyCredit.Grant(PayloadU32(command));
            return NtStatus::STATUS_SUCCESS;
        case Code::SetProcessTrust: {
            if (kernel_.Check(kernel::Call::AllocatePool) != NtStatus::STATUS_SUCCESS) {
                return NtStatus::STATUS_INSUFFICIENT_RESOURCES;
            }
            ProcessTrustPayload trust;
            if (!DecodeProcessTrustPayload(command.payload, &trust)) return NtStatus::STATUS_INVALID_PARAMETER;
            // A process that is gone, or whose id now names another start, is simply not
            // marked: the agent learns nothing from the answer either way.
            processes_.qvSetProcessTrust(trust.processId, trust.creationTime,
                                         ProcessTableTrustBits(trust.trustFlags));
            return NtStatus::STATUS_SUCCESS;
        }
    }
    return NtStatus::STATUS_NOT_SUPPORTED;
}

}  // namespace gardelin::driver
