#include "outputs/LogKeys.h"

#include <cstring>

#include "datamodel/DocumentContext.h"
#include "datamodel/Map.h"
#include "foundation/Crypto.h"
#include "foundation/Hash.h"
#include "foundation/InstallLayout.h"
#include "foundation/Logging.h"
#include "foundation/SystemInformation.h"
#include "foundation/Utils.h"
#include "outputs/LogFiles.h"
#include "platform/HostFacts.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "LogKeys";

// Draws until neither the key nor the IV is all zero (which the cipher refuses).
constexpr int kRandomAttempts = 4;

bool Exists(const std::string& path) {
    return Utils::PathExists(Unicode(path));
}

}  // namespace

LogKeys::LogKeys(LogKeysOptions options) : options_(options) {}

void LogKeys::SetDirectory(const Unicode& directory) {
    directory_ = directory.GetUtf8(true);
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    systemPath_.clear();
    hostPath_.clear();
}

Status LogKeys::ResolvePaths() {
    if (!systemPath_.empty() && !hostPath_.empty()) return Status::Success;
    if (directory_.empty()) SetDirectory(InstallLib::GetStateDirectory());
    if (directory_.empty()) return GLOG_FAIL(Status::InvalidState);
    systemPath_ = directory_ + "/" + kSystemRecordName;
    hostPath_ = directory_ + "/" + kHostRecordName;
    return Status::Success;
}

Status LogKeys::DeriveKey(const std::string& text, uint8_t suffix, LogKeyRecord* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    FileHashes keyHash;
    FileHashes ivHash;
    std::string salted = text;
    salted.push_back(static_cast<char>(suffix));
    if (Hash::HashBuffer(text.data(), text.size(), &keyHash, false, false, true) != Status::Success ||
        Hash::HashBuffer(salted.data(), salted.size(), &ivHash, false, false, true) != Status::Success ||
        keyHash.sha256.size() < out->key.size() || ivHash.sha256.size() < out->iv.size()) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    std::memcpy(out->key.data(), keyHash.sha256.data(), out->key.size());
    std::memcpy(out->iv.data(), ivHash.sha256.data(), out->iv.size());
    out->uuid = text;
    return Status::Success;
}

Status LogKeys::DeriveFromUuid(const std::string& text) {
    const Status status = DeriveKey(text, options_.ivSuffix, &record_);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::DeriveFromSystemUuid(LogKeyRecord* fileKey) const {
    Unicode uuid;
    Status status = System::GenerateSystemUuid(&uuid, true);
    if (status == Status::Success) status = DeriveKey(uuid.GetUtf8(true), options_.ivSuffix, fileKey);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::DeriveFromAgentMachineId(bool create, LogKeyRecord* fileKey) const {
    std::string id;
    Status status = LogFiles::AgentMachineId(create, &id);
    if (status == Status::NotFound) return status;
    if (status == Status::Success) status = DeriveKey(id, options_.ivSuffix, fileKey);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::ReadSystemRecord(Status* undecided) {
    LogKeyRecord fileKey;
    Status status = DeriveFromSystemUuid(&fileKey);
    // The machine's identity could not be read: the record was not tried with it.
    const bool tried = status == Status::Success;
    if (tried) status = ReadRecord(systemPath_, fileKey);
    if (status == Status::Success) return Status::Success;
    // A machine without an identity of its own has its system record sealed with the
    // agent's (and so has one whose identity could not be read when the record was written).
    LogKeyRecord agentKey;
    Status agentStatus = DeriveFromAgentMachineId(false, &agentKey);
    if (agentStatus == Status::Success) agentStatus = ReadRecord(systemPath_, agentKey);
    if (agentStatus == Status::Success) return Status::Success;
    if (!tried) {
        // Undecided only while the machine's identity could be read later: a machine that has
        // none (no /etc/machine-id) never opens the record with it, and then only the agent's
        // identifier could.
        if (Platform::ProbeMachineId() != Platform::MachineId::kNone) *undecided = Status::ExternalFailure;
        if (agentStatus != Status::NotFound && LogFiles::IsTransient(agentStatus)) *undecided = agentStatus;
    } else if (LogFiles::IsTransient(status)) {
        *undecided = status;
    } else if (agentStatus != Status::NotFound && LogFiles::IsTransient(agentStatus)) {
        *undecided = agentStatus;
    }
    return tried ? status : agentStatus;
}

Status LogKeys::MakeKey() {
    if (options_.deriveFromHostId) {
        const Status status = DeriveFromUuid(DocumentContext::GetHostId());
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    }
    LogKeyRecord fresh;
    for (int attempt = 0; attempt < kRandomAttempts && !fresh.IsSet(); ++attempt) {
        Status status = Crypto::RandomBytes(fresh.key.data(), fresh.key.size());
        if (status == Status::Success) status = Crypto::RandomBytes(fresh.iv.data(), fresh.iv.size());
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    if (!fresh.IsSet()) return GLOG_FAIL(Status::RandomFailure);
    record_ = fresh;
    return Status::Success;
}

Status LogKeys::Parse(const Buffer& plain) {
    Map map;
    Status status = map.FromJson(plain.View());
    if (status != Status::Success) return GLOG_FAIL(status);
    Buffer key;
    Buffer iv;
    key.SetWipeOnDestroy(true);
    iv.SetWipeOnDestroy(true);
    std::string uuid;
    status = map.GetBinary("aes_key", &key);
    if (status == Status::Success) status = map.GetBinary("aes_iv", &iv);
    if (status == Status::Success) status = map.GetString("uuid", &uuid);
    if (status != Status::Success) return GLOG_FAIL(status);
    // A short key or IV would leave zero bytes in the cipher's key: the record is unusable.
    if (key.Size() != record_.key.size() || iv.Size() != record_.iv.size())
        return GLOG_FAIL(Status::InvalidValue);
    std::memcpy(record_.key.data(), key.Data(), record_.key.size());
    std::memcpy(record_.iv.data(), iv.Data(), record_.iv.size());
    record_.uuid = uuid;
    return Status::Success;
}

Status LogKeys::Serialize(Buffer* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->SetWipeOnDestroy(true);
    Map map;
    Status status = map.SetBinaryBytes("aes_key", record_.key.data(), record_.key.size());
    if (status == Status::Success)
        status = map.SetBinaryBytes("aes_iv", record_.iv.data(), record_.iv.size());
    if (status == Status::Success) status = map.SetString("uuid", record_.uuid);
    if (status == Status::Success) status = map.SerializeToBuffer(out, ValueEncoding::Json);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::ReadRecord(const std::string& path, const LogKeyRecord& fileKey) {
    Buffer plain;
    Status status = Crypto::DecryptFile(fileKey.key.data(), fileKey.iv.data(), Unicode(path), &plain);
    plain.SetWipeOnDestroy(true);
    if (status == Status::Success) status = Parse(plain);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::WriteRecord(const std::string& path, const LogKeyRecord& fileKey, const Buffer& plain) const {
    Buffer cipher;
    Status status = Crypto::Aes256CbcEncrypt(fileKey.key.data(), fileKey.iv.data(), plain, &cipher);
    if (status == Status::Success) status = LogFiles::WriteAtomically(path, cipher);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status LogKeys::Load(bool patient) {
    Status status = ResolvePaths();
    if (status != Status::Success) return GLOG_FAIL(status);
    const bool systemExists = Exists(systemPath_);
    const bool hostExists = Exists(hostPath_);

    if (!systemExists && !hostExists) {
        // The first start: the records are written before the first store is made.
        status = MakeKey();
        if (status != Status::Success) return GLOG_FAIL(status);
        return Status::Success;
    }

    bool found = false;
    // A record that could not be tried just now (descriptors used up while the file key was
    // derived or the record read) proves nothing: the key is only given up when every
    // record was read and failed to decrypt.
    Status undecided = Status::Success;
    if (systemExists) found = ReadSystemRecord(&undecided) == Status::Success;
    // The host record is sealed with the host id, which arrives with the policy, after the
    // log has opened: until then the record cannot be tried at all.
    bool awaitingHostId = false;
    if (!found && hostExists) {
        const std::string hostId = DocumentContext::GetHostId();
        awaitingHostId = hostId.empty();
        if (!awaitingHostId) {
            LogKeyRecord fileKey;
            status = DeriveKey(hostId, options_.ivSuffix, &fileKey);
            if (status == Status::Success) status = ReadRecord(hostPath_, fileKey);
            found = status == Status::Success;
            if (!found && LogFiles::IsTransient(status) && undecided == Status::Success) undecided = status;
        }
    }
    if (!found && awaitingHostId) {
        // Not a sign the key is lost, however long it takes: the stores wait for it.
        GLOG(Logging::Notice, "Document log key record %s can be read once the host id is known", kHostRecordName);
        return Status::NotInitialized;
    }
    if (!found && undecided != Status::Success && patient) {
        GLOG(Logging::Warning, "Document log key records cannot be read now, keeping them to try again");
        return GLOG_FAIL(undecided);
    }

    Status result = Status::Success;
    if (!found) {
        // The records may still open with the machine's former identity: keep them.
        for (const std::string& path : {systemPath_, hostPath_}) {
            if (Exists(path) && (status = LogFiles::MoveAside(directory_, path)) != Status::Success)
                return GLOG_FAIL(status);
        }
        status = MakeKey();
        if (status != Status::Success) return GLOG_FAIL(status);
        result = GLOG_FAIL(Status::DocumentLogDecryptionFailed);
    }
    // The storage saves the key again before its first store exists; a record that cannot
    // be written now (no host id yet, no system UUID) must not keep the log from starting.
    status = Save();
    if (status != Status::Success) GLOG_STATUS(status);
    return result;
}

Status LogKeys::Save() {
    if (!IsSet()) return GLOG_FAIL(Status::InvalidState);
    Status status = ResolvePaths();
    if (status != Status::Success) return GLOG_FAIL(status);
    Buffer plain;
    status = Serialize(&plain);
    if (status != Status::Success) return GLOG_FAIL(status);

    // The system record is sealed with the machine's identity, or with the agent's own on a
    // machine that has none, so that it opens at the next start before any policy arrives.
    LogKeyRecord systemKey;
    Status systemStatus = DeriveFromSystemUuid(&systemKey);
    if (systemStatus != Status::Success) systemStatus = DeriveFromAgentMachineId(true, &systemKey);
    if (systemStatus == Status::Success) systemStatus = WriteRecord(systemPath_, systemKey, plain);

    Status hostStatus = Status::Success;
    const std::string hostId = DocumentContext::GetHostId();
    if (hostId.empty()) {
        GLOG(Logging::Debug, "No host id yet, %s not written", kHostRecordName);
    } else {
        LogKeyRecord hostKey;
        hostStatus = DeriveKey(hostId, options_.ivSuffix, &hostKey);
        if (hostStatus == Status::Success) hostStatus = WriteRecord(hostPath_, hostKey, plain);
    }
    // One readable record keeps the key: a machine without a system UUID still has the
    // host record once the host id is known.
    const bool hostWritten = !hostId.empty() && hostStatus == Status::Success;
    if (systemStatus == Status::Success || hostWritten) {
        if (hostStatus != Status::Success) GLOG_STATUS(hostStatus);
        if (systemStatus != Status::Success) GLOG_STATUS(systemStatus);
        return Status::Success;
    }
    if (hostStatus != Status::Success) return GLOG_FAIL(hostStatus);
    return GLOG_FAIL(systemStatus);
}

}  // namespace gardelin
