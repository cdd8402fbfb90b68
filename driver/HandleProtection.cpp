#include "driver/HandleProtection.h"

#include <cstdio>
#include <string>
#include <vector>

#include "driver/wire/NtStatus.h"

namespace gardelin::driver {

namespace {

constexpr char kTraceModeKey[] = "\\Registry\\Machine\\Software\\Corvane";
constexpr char kTraceModeValue[] = "ProcessHardeningTraceMode";
constexpr uint32_t kRegDword = 4;

// Tried in this order: another driver may already sit at an altitude, and two callback
// registrations at one altitude are refused.
constexpr const char* kAltitudes[] = {"1000", "10100", "10200"};
constexpr const char* kCollisionLines[] = {
    "qvRegisterCallbacks:Status Filter Instance Altitude Collision 1.\n",
    "qvRegisterCallbacks:Status Filter Instance Altitude Collision 2.\n",
};

// The trace line prints names as the debugger prints a counted UTF-16 string; here that
// is UTF-8. Units that do not decode (a lone surrogate) become U+FFFD so that a hostile
// image name cannot break the line.
std::string Utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The kind word ("PROCESS" or "THREAD") is the only difference between the two lines.
constexpr char kDenyFormat[] =
    "GARDELIN DENY %s: Requested %08x Granted %08x SourcePID: %u SourceName: '%s' TargetPID: %u TargetName: "
    "'%s'\n";

}  // namespace

HandleProtection::HandleProtection(kernel::Kernel& kernel, DriverSettings& settings, ProcessTable& processes)
    : kernel_(kernel), settings_(settings), processes_(processes) {}

HandleProtection::~HandleProtection() {
    // The kernel holds a callback into this object: it must never outlive it, whatever
    // the unload path did.
    std::lock_guard lock(unregisterLock_);
    if (registered_.exchange(false)) kernel_.UnregisterObjectCallbacks(registration_);
}

void HandleProtection::qvInitObjectCallbacks() {
    // The object manager's callback version is fixed for the kernel's lifetime; the
    // registration reads it from there when it registers.
    prepared_.store(true);
    ReadTraceMode();
    traceRead_.store(true);
}

void HandleProtection::ReadTraceMode() {
    // Anything but a REG_DWORD of exactly four bytes counts as absent: tracing stays off
    // rather than reading a mistyped value as some other number.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    uint32_t mode = 0;
    if (NtStatus::IsSuccess(kernel_.ReadRegistryValue(kTraceModeKey, kTraceModeValue, &type, &data)) &&
        type == kRegDword && data.size() == sizeof(uint32_t)) {
        mode = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
               static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    }
    traceMode_.store(mode);
}

bool HandleProtection::IsRegistered() const {
    return registered_.load();
}

int32_t HandleProtection::qvRegisterCallbacks() {
    std::lock_guard lock(registerLock_);
    // A later handshake on a new handle asks again; the first registration stands.
    if (registered_.load()) return NtStatus::STATUS_SUCCESS;

    // The operation registrations are a pool allocation the object manager copies.
    if (kernel_.Check(kernel::Call::AllocatePool) != 0) return NtStatus::STATUS_INSUFFICIENT_RESOURCES;

    int32_t status = NtStatus::STATUS_UNSUCCESSFUL;
    uint64_t registration = 0;
    for (size_t i = 0; i < std::size(kAltitudes); ++i) {
        if (i > 0) kernel_.DebugPrint(kCollisionLines[i - 1]);
        status = kernel_.RegisterObjectCallbacks(
            kAltitudes[i], [this](kernel::HandleRequest* request) { qvHandlePreOperation(request); },
            &registration);
        if (status != NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION) break;
    }
    if (NtStatus::IsSuccess(status)) {
        registration_ = registration;
        registered_.store(true);
    }
    return status;
}

void HandleProtection::qvUnregisterCallbacks() {
    std::lock_guard lock(unregisterLock_);
    // Unregistered whether or not the start step ran: a registration must never outlive
    // the object its callback points into.
    if (registered_.exchange(false)) kernel_.UnregisterObjectCallbacks(registration_);
    if (!prepared_.load()) return;
    if (traceRead_.load()) {
        processes_.qvClearAllProtection();
        active_.store(false);
    }
    prepared_.store(false);
}

void HandleProtection::qvHandlePreOperation(kernel::HandleRequest* request) {
    if (request == nullptr || request->kernelHandle) return;
    // A thread attached to another process's address space acts for that process, not as
    // the caller it appears to be. An unset attachment (0) means not attached.
    if (request->callerAttachedProcessId != 0 && request->callerAttachedProcessId != request->callerProcessId)
        return;
    const uint32_t agent = settings_.agentProcessId.load();
    if (agent != 0 && request->callerProcessId == agent) return;
    if (request->objectType != kernel::ObjectType::Process &&
        request->objectType != kernel::ObjectType::Thread)
        return;
    if (!active_.load()) return;

    const bool isProcess = request->objectType == kernel::ObjectType::Process;
    // A process may always reach itself and its own threads.
    if (request->targetProcessId == request->callerProcessId) return;
    if (request->operation != kernel::HandleOperation::Create &&
        request->operation != kernel::HandleOperation::Duplicate) {
        return;
    }

    const uint32_t allowed = isProcess ? kProtectedProcessAccess : kProtectedThreadAccess;
    const uint32_t requested = request->desiredAccess;
    if ((requested & ~allowed) == 0) return;
    if (!processes_.qvProcessHasFlag(request->targetProcessId, kProcessProtected)) return;
    const uint32_t granted = requested & allowed;
    request->desiredAccess = granted;

    if ((traceMode_.load() & 1) == 0) return;
    auto nameOf = [this](uint32_t processId) {
        uint32_t parent = 0;
        uint32_t session = 0;
        std::u16string name;
        if (!NtStatus::IsSuccess(processes_.qvGetProcessParent(processId, &parent, &session, &name))) {
            return std::string("(null)");
        }
        return Utf8(name);
    };
    const std::string sourceName = nameOf(request->callerProcessId);
    const std::string targetName = nameOf(request->targetProcessId);
    const char* kind = isProcess ? "PROCESS" : "THREAD";
    char probe[1];
    const int length =
        std::snprintf(probe, 0, kDenyFormat, kind, requested, granted, request->callerProcessId,
                      sourceName.c_str(), request->targetProcessId, targetName.c_str());
    if (length <= 0) return;
    std::string line(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(line.data(), line.size(), kDenyFormat, kind, requested, granted, request->callerProcessId,
                  sourceName.c_str(), request->targetProcessId, targetName.c_str());
    line.resize(static_cast<size_t>(length));
    kernel_.DebugPrint(line);
}

}  // namespace gardelin::driver
