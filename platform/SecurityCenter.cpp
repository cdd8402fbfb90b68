#include "platform/SecurityCenter.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/WideText.h"

namespace gardelin::Platform::SecurityCenter {
namespace {

constexpr char kStateSubKey[] = "State";
constexpr char kStoppedValue[] = "Stopped";
constexpr char kStartValue[] = "Start";
constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kInstallationTypeValue[] = "InstallationType";
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;

std::atomic<UptimeSource> g_uptimeSource{nullptr};

// Closes a key handle when it goes.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_ != 0) (void)Registry::CloseKey(key_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    Registry::Key* Out() { return &key_; }
    Registry::Key Get() const { return key_; }

private:
    Registry::Key key_ = 0;
};

std::string StateKeyPath() { return std::string(kServiceKey) + "\\" + kStateSubKey; }

bool ReadDword(Registry::Key key, std::string_view name, uint32_t* value) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (Registry::QueryValue(key, name, &type, &data) != 0 || type != Registry::kTypeDword || data.size() != 4) {
        return false;
    }
    *value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
}

ErrorCode WriteDword(Registry::Key key, std::string_view name, uint32_t value) {
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Registry::SetValue(key, name, Registry::kTypeDword, data, sizeof(data));
}

// REG_SZ data: UTF-16LE with its terminating zero unit.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::u16string Utf16FromBytes(const std::vector<uint8_t>& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

bool ReadString(Registry::Key key, std::string_view name, std::u16string* value) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (Registry::QueryValue(key, name, &type, &data) != 0 || type != Registry::kTypeSz) return false;
    *value = Utf16FromBytes(data);
    return true;
}

ErrorCode WriteString(Registry::Key key, std::string_view name, const std::u16string& value) {
    const std::vector<uint8_t> bytes = Utf16Bytes(value);
    return Registry::SetValue(key, name, Registry::kTypeSz, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool OwnExecutable(std::string* path) {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) return false;
    path->assign(buffer, static_cast<size_t>(length));
    return true;
}

// Whether the service runs: no stop mark in the volatile state key.
bool ServiceRunning(ErrorCode* error) {
    KeyHolder state;
    const ErrorCode opened = Registry::OpenKey(Registry::kLocalMachine, StateKeyPath(), Registry::kKeyRead, state.Out());
    *error = kErrorSuccess;
    if (opened == kErrorFileNotFound) return true;
    if (opened != 0) {
        *error = opened;
        return false;
    }
    uint32_t stopped = 0;
    return !(ReadDword(state.Get(), kStoppedValue, &stopped) && stopped != 0);
}

uint64_t ReadProcUptime() {
    Descriptor fd(::open("/proc/uptime", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return 0;
    char text[128];
    ssize_t got;
    do {
        got = ::read(fd.Get(), text, sizeof(text) - 1);
    } while (got < 0 && errno == EINTR);
    fd.Reset();
    if (got <= 0) return 0;
    uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text, text + got, seconds, 10);
    (void)end;
    return ec == std::errc() ? seconds : 0;
}

// The calling program's registration key, opened (or created) with the given access.
ErrorCode OpenProductKey(bool create, uint32_t access, KeyHolder* key, std::string* program) {
    if (!OwnExecutable(program)) return kErrorFileNotFound;
    const std::string path = std::string(kProductsKey) + "\\" + ProductKeyName(*program);
    if (create) return Registry::CreateKey(Registry::kLocalMachine, path, false, access, key->Out(), nullptr);
    return Registry::OpenKey(Registry::kLocalMachine, path, access, key->Out());
}

}  // namespace

ErrorCode QueryServiceState(uint32_t* state) {
    if (state == nullptr) return kErrorInvalidParameter;
    ErrorCode error;
    const bool running = ServiceRunning(&error);
    if (error != 0) return error;
    *state = running ? kServiceRunning : kServiceStopped;
    return kErrorSuccess;
}

ErrorCode StartService() {
    ErrorCode error;
    if (ServiceRunning(&error)) return kErrorServiceAlreadyRunning;
    if (error != 0) return error;
    KeyHolder service;
    if (Registry::OpenKey(Registry::kLocalMachine, kServiceKey, Registry::kKeyRead, service.Out()) == 0) {
        uint32_t start = 0;
        if (ReadDword(service.Get(), kStartValue, &start) && start == kStartDisabled) return kErrorServiceDisabled;
    }
    KeyHolder state;
    const ErrorCode opened =
        Registry::OpenKey(Registry::kLocalMachine, StateKeyPath(), Registry::kKeyAllAccess, state.Out());
    if (opened != 0) return opened;
    return WriteDword(state.Get(), kStoppedValue, 0);
}

ErrorCode StopService() {
    ErrorCode error;
    if (!ServiceRunning(&error)) return error != 0 ? error : kErrorServiceNotActive;
    KeyHolder service;
    ErrorCode code =
        Registry::CreateKey(Registry::kLocalMachine, kServiceKey, false, Registry::kKeyAllAccess, service.Out(), nullptr);
    if (code != 0) return code;
    KeyHolder state;
    code = Registry::CreateKey(service.Get(), kStateSubKey, true, Registry::kKeyAllAccess, state.Out(), nullptr);
    if (code != 0) return code;
    return WriteDword(state.Get(), kStoppedValue, 1);
}

ErrorCode SetServiceStartType(uint32_t startType) {
    KeyHolder service;
    const ErrorCode code =
        Registry::CreateKey(Registry::kLocalMachine, kServiceKey, false, Registry::kKeyAllAccess, service.Out(), nullptr);
    if (code != 0) return code;
    return WriteDword(service.Get(), kStartValue, startType);
}

bool IsServerEdition() {
    KeyHolder key;
    if (Registry::OpenKey(Registry::kLocalMachine, kCurrentVersionKey, Registry::kKeyRead, key.Out()) != 0) {
        return false;
    }
    std::u16string type;
    return ReadString(key.Get(), kInstallationTypeValue, &type) && type.rfind(u"Server", 0) == 0;
}

ErrorCode SetServerEdition(bool server) {
    KeyHolder key;
    const ErrorCode code =
        Registry::OpenKey(Registry::kLocalMachine, kCurrentVersionKey, Registry::kKeyAllAccess, key.Out());
    if (code != 0) return code;
    return WriteString(key.Get(), kInstallationTypeValue, server ? u"Server" : u"Client");
}

uint64_t UptimeSeconds() {
    const UptimeSource source = g_uptimeSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : ReadProcUptime();
}

void SetUptimeSourceForTesting(UptimeSource source) { g_uptimeSource.store(source, std::memory_order_release); }

std::string ProductKeyName(const std::string& executablePath) {
    // FNV-1a over the path: a registry name without separators, the same for the same program.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : executablePath) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(16, '0');
    for (int i = 15; i >= 0; --i) {
        name[static_cast<size_t>(i)] = kDigits[hash & 0xF];
        hash >>= 4;
    }
    return name;
}

int32_t Register(const std::u16string& remediationPath, const std::u16string& displayName, int32_t /*reserved1*/,
                 int32_t /*reserved2*/) {
    if (remediationPath.empty() || displayName.empty()) return kInvalidArgument;
    ErrorCode error;
    if (!ServiceRunning(&error)) return kServiceUnavailable;
    KeyHolder product;
    std::string program;
    if (OpenProductKey(true, Registry::kKeyAllAccess, &product, &program) != 0) return kFailure;
    if (WriteString(product.Get(), "DisplayName", displayName) != 0 ||
        WriteString(product.Get(), "RemediationPath", remediationPath) != 0 ||
        WriteString(product.Get(), "Program", Utf8ToUtf16Lossy(reinterpret_cast<const uint8_t*>(program.data()), program.size())) != 0 || WriteDword(product.Get(), "ProductState", 0) != 0 ||
        WriteDword(product.Get(), "UpToDate", 0) != 0 || Registry::FlushKey(product.Get()) != 0) {
        return kFailure;
    }
    return kOk;
}

int32_t Unregister() {
    ErrorCode error;
    if (!ServiceRunning(&error)) return kServiceUnavailable;
    std::string program;
    if (!OwnExecutable(&program)) return kFailure;
    const std::string path = std::string(kProductsKey) + "\\" + ProductKeyName(program);
    const ErrorCode code = Registry::DeleteKey(Registry::kLocalMachine, path);
    if (code == kErrorFileNotFound) return kNotRegistered;
    return code == 0 ? kOk : kFailure;
}

int32_t UpdateStatus(int32_t productState, int32_t upToDate) {
    ErrorCode error;
    if (!ServiceRunning(&error)) return kServiceUnavailable;
    KeyHolder product;
    std::string program;
    const ErrorCode opened = OpenProductKey(false, Registry::kKeyAllAccess, &product, &program);
    if (opened == kErrorFileNotFound) return kNotRegistered;
    if (opened != 0) return kFailure;
    if (WriteDword(product.Get(), "ProductState", static_cast<uint32_t>(productState)) != 0 ||
        WriteDword(product.Get(), "UpToDate", upToDate != 0 ? 1 : 0) != 0) {
        return kFailure;
    }
    return kOk;
}

bool ReadRegistration(const std::string& executablePath, Registration* out) {
    if (out == nullptr) return false;
    KeyHolder product;
    const std::string path = std::string(kProductsKey) + "\\" + ProductKeyName(executablePath);
    if (Registry::OpenKey(Registry::kLocalMachine, path, Registry::kKeyRead, product.Out()) != 0) return false;
    Registration registration;
    uint32_t upToDate = 0;
    if (!ReadString(product.Get(), "DisplayName", &registration.displayName) ||
        !ReadString(product.Get(), "RemediationPath", &registration.remediationPath) ||
        !ReadDword(product.Get(), "ProductState", &registration.productState) ||
        !ReadDword(product.Get(), "UpToDate", &upToDate)) {
        return false;
    }
    registration.upToDate = upToDate != 0;
    *out = std::move(registration);
    return true;
}

}  // namespace gardelin::Platform::SecurityCenter
