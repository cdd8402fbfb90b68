#include "foundation/SystemInformation.h"

#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/MachineIdentity.h"
#include "foundation/RegistryLib.h"
#include "foundation/Strings.h"
#include "foundation/Wmi.h"
#include "platform/Clock.h"

namespace gardelin::System {
namespace {

constexpr char kLogSource[] = "System";

constexpr char kCurrentVersionKey[] = "Software\\Microsoft\\Windows NT\\CurrentVersion";
constexpr uint8_t kProductTypeWorkstation = 1;
constexpr int64_t kTicksPerSecond = 10000000;

bool ReadNumber(std::string_view* text, uint32_t* value) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *value, 10);
    if (ec != std::errc()) return false;
    text->remove_prefix(static_cast<size_t>(end - text->data()));
    return true;
}

}  // namespace

Status IsServer(bool* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *out = false;
    return Status::Success;
}

bool ParseKernelRelease(std::string_view release, uint32_t* major, uint32_t* minor, uint32_t* build) {
    uint32_t numbers[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        if (!ReadNumber(&release, &numbers[i])) {
            if (i == 0) return false;
            break;
        }
        if (release.empty() || release.front() != '.') break;
        release.remove_prefix(1);
    }
    *major = numbers[0];
    *minor = numbers[1];
    *build = numbers[2];
    return true;
}

Status GetOsVersion(OsVersion* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    utsname names{};
    if (::uname(&names) != 0) {
        const int err = errno;
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, err);
    }
    OsVersion version;
    if (!ParseKernelRelease(names.release, &version.major, &version.minor, &version.build)) {
        return GLOG_FAIL_ERRNO(Status::ExternalFailure, EINVAL);
    }
    const Status status = IsServer(&version.isServer);
    if (status != Status::Success) return GLOG_FAIL(status);
    version.productType = kProductTypeWorkstation;
    try {
        if (RegistryLib::GetStringA(RegistryLib::kLocalMachine, kCurrentVersionKey, "ProductName",
                                    &version.productName) != Status::Success) {
            version.productName.clear();
        }
        if (RegistryLib::GetStringA(RegistryLib::kLocalMachine, kCurrentVersionKey, "ReleaseId",
                                    &version.releaseId) != Status::Success) {
            version.releaseId.clear();
        }
        version.updateBuildRevisionRead =
            RegistryLib::GetDword(RegistryLib::kLocalMachine,
                                  u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"UBR",
                                  &version.updateBuildRevision) == Status::Success;
        if (!version.updateBuildRevisionRead) version.updateBuildRevision = 0;
        *out = std::move(version);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

Status GetUptimeSeconds(uint64_t* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *out = Platform::TickCount64() / 1000;
    return Status::Success;
}

Status GetSmbiosUuid(std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<WmiClient> client = WmiClient::Create();
    if (!client) return GLOG_FAIL(Status::OutOfMemory);
    Status status = client->Connect(u"ROOT\\CIMV2");
    if (status != Status::Success) return GLOG_FAIL(status);
    std::vector<SharedHandle<WmiObject>> objects;
    status = client->Query(u"SELECT UUID FROM Win32_ComputerSystemProduct", &objects);
    if (status != Status::Success) return GLOG_FAIL(status);
    for (const SharedHandle<WmiObject>& object : objects) {
        for (const SharedHandle<WmiValue>& value : object->values) {
            if (value->name != u"UUID") continue;
            // A property without a value would print "<null>": that is no identifier.
            if (value->kind != WmiValueKind::String) return GLOG_FAIL(Status::NotFound);
            const std::string text = value->ToString();
            if (text.empty()) return GLOG_FAIL(Status::NotFound);
            GLOG(Logging::Debug, "Found SMBIOS UUID: %s", text.c_str());
            *out = text;
            return Status::Success;
        }
    }
    return GLOG_FAIL(Status::NotFound);
}

Status GenerateSystemUuid(Unicode* out, bool useSmbios) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string machineGuid;
    Status status = SystemLib::GetMachineGuid(&machineGuid);
    if (status != Status::Success) return GLOG_FAIL(status);
    std::string smbios;
    if (useSmbios) {
        // A machine without an SMBIOS UUID goes without it; one whose UUID could not be read
        // just now must not get another identity (key records are sealed with it).
        status = GetSmbiosUuid(&smbios);
        if (status == Status::ExternalFailure || status == Status::OutOfMemory) return GLOG_FAIL(status);
        if (status != Status::Success) smbios.clear();
    }

    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha256);
    if (!hash) return GLOG_FAIL(Status::ExternalFailure);
    std::string digest;
    if ((!smbios.empty() && hash->Update(smbios.data(), smbios.size()) != Status::Success) ||
        hash->Update(machineGuid.data(), machineGuid.size()) != Status::Success ||
        hash->FinishHex(&digest) != Status::Success) {
        return GLOG_FAIL(Status::ExternalFailure);
    }
    if (digest.size() <= 31) return GLOG_FAIL(Status::UnexpectedFailure);
    std::string text;
    status = Strings::Format(&text, "%.*s-%.*s-%.*s-%.*s-%.*s", 8, digest.c_str(), 4, digest.c_str() + 8, 4,
                             digest.c_str() + 12, 4, digest.c_str() + 16, 12, digest.c_str() + 20);
    if (status != Status::Success) return GLOG_FAIL(Status::UnexpectedFailure);
    GLOG(Logging::Info, "Generated system UUID %s", text.c_str());
    *out = Unicode(text);
    return Status::Success;
}

void FileTimeToTimespec(uint64_t fileTime, TimeSpec* out) {
    if (out == nullptr) return;
    if (fileTime >= WinTime::kUnixEpochFileTime) {
        const uint64_t since = fileTime - WinTime::kUnixEpochFileTime;
        out->seconds = static_cast<int64_t>(since / kTicksPerSecond);
        out->nanoseconds = static_cast<int32_t>((since % kTicksPerSecond) * 100);
        return;
    }
    // Before 1970: negative seconds, the nanoseconds counting forward from them.
    const uint64_t before = WinTime::kUnixEpochFileTime - fileTime;
    int64_t seconds = -static_cast<int64_t>(before / kTicksPerSecond);
    int64_t remainder = static_cast<int64_t>(before % kTicksPerSecond);
    if (remainder != 0) {
        seconds -= 1;
        remainder = kTicksPerSecond - remainder;
    }
    out->seconds = seconds;
    out->nanoseconds = static_cast<int32_t>(remainder * 100);
}

void TicksToTimespec(uint64_t ticks, TimeSpec* out) {
    if (out == nullptr) return;
    out->seconds = static_cast<int64_t>(ticks / kTicksPerSecond);
    out->nanoseconds = static_cast<int32_t>((ticks % kTicksPerSecond) * 100);
}

}  // namespace gardelin::System
