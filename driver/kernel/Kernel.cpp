#include "driver/kernel/Kernel.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Registry.h"

namespace gardelin::driver::kernel {

namespace {

// System time of the Unix epoch: 100-ns units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochAsSystemTime = 116444736000000000ull;

uint64_t ClockIn100ns(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 10000000ull + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The HKEY_LOCAL_MACHINE sub-key of a kernel key path ("\Registry\Machine\<rest>"), or
// false for any other hive (the emulated registry keeps only the machine's for the driver).
bool MachineSubKey(std::string_view keyPath, std::string_view* rest) {
    constexpr std::string_view kMachine = "\\Registry\\Machine";
    if (keyPath.size() < kMachine.size() || !EqualsIgnoringAsciiCase(keyPath.substr(0, kMachine.size()), kMachine)) {
        return false;
    }
    std::string_view tail = keyPath.substr(kMachine.size());
    if (tail.empty()) {
        *rest = tail;
        return true;
    }
    if (tail.front() != '\\') return false;  // "\Registry\MachineX" is another name
    *rest = tail.substr(1);
    return true;
}

int32_t RegistryStatus(uint32_t code) {
    // 2 and 3 are the emulation's "no such key or value" (file and path not found).
    if (code == 2 || code == 3) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    return NtStatus::STATUS_UNSUCCESSFUL;
}

}  // namespace

Kernel::Kernel(KernelOptions options) : options_(std::move(options)) {}

Kernel::~Kernel() = default;

// --- Fault injection and the journal -------------------------------------------------

void Kernel::Fail(Call call, int32_t status, uint32_t count, uint32_t skip) {
    std::lock_guard<std::mutex> held(lock_);
    if (count == 0) {
        failures_.erase(call);
        return;
    }
    failures_[call] = Failure{status, count, skip};
}

void Kernel::ClearFailures() {
    std::lock_guard<std::mutex> held(lock_);
    failures_.clear();
}

int32_t Kernel::Check(Call call) {
    std::lock_guard<std::mutex> held(lock_);
    auto it = failures_.find(call);
    if (it == failures_.end()) return 0;
    Failure& failure = it->second;
    if (failure.skip > 0) {
        --failure.skip;
        return 0;
    }
    const int32_t status = failure.status;
    if (--failure.count == 0) failures_.erase(it);
    return status;
}

void Kernel::Journal(std::string entry) {
    std::lock_guard<std::mutex> order(journalOrder_);
    {
        std::lock_guard<std::mutex> held(lock_);
        journal_.push_back(entry);
    }
    if (options_.journalOutput) options_.journalOutput(entry);
}

std::vector<std::string> Kernel::JournalEntries() const {
    std::lock_guard<std::mutex> held(lock_);
    return journal_;
}

void Kernel::ClearJournal() {
    std::lock_guard<std::mutex> held(lock_);
    journal_.clear();
}

// --- Clock, random, hashing, debugger ----------------------------------------------

uint64_t Kernel::SystemTime() const {
    return ClockIn100ns(CLOCK_REALTIME) + kUnixEpochAsSystemTime;
}

uint64_t Kernel::TickCount() const {
    return ClockIn100ns(CLOCK_MONOTONIC);
}

void Kernel::Random(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // getrandom missing (a very old kernel or a seccomp filter): OpenSSL's generator,
        // seeded from the system, is the only other source good enough for the handshake.
        if (RAND_bytes(out.data() + done, static_cast<int>(out.size() - done)) == 1) return;
        // No source of random bytes: a predictable handshake value would let any process
        // pass for the agent, so stopping is the only safe answer.
        std::abort();
    }
}

int32_t Kernel::Sha256(std::span<const uint8_t> data, std::span<uint8_t, 32> digest) {
    if (const int32_t injected = Check(Call::Hash); injected != 0) return injected;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return NtStatus::STATUS_CRYPTO_SYSTEM_INVALID;
    }
    return NtStatus::STATUS_SUCCESS;
}

void Kernel::DebugPrint(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (options_.debugOutput) {
        options_.debugOutput(line);
        return;
    }
    // One write, so lines of different threads never interleave.
    std::string text(line);
    text.push_back('\n');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

// --- Settings -------------------------------------------------------------------

int32_t Kernel::ReadRegistryValue(std::string_view keyPath, std::string_view valueName, uint32_t* type,
                                  std::vector<uint8_t>* data) {
    if (type == nullptr || data == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    std::string_view subKey;
    if (!MachineSubKey(keyPath, &subKey)) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    namespace Registry = Platform::Registry;
    Registry::Key key = 0;
    if (const Platform::ErrorCode code = Registry::OpenKey(Registry::kLocalMachine, subKey, Registry::kKeyQueryValue, &key);
        code != 0) {
        return RegistryStatus(code.Value());
    }
    uint32_t valueType = 0;
    std::vector<uint8_t> bytes;
    const Platform::ErrorCode code = Registry::QueryValue(key, valueName, &valueType, &bytes);
    (void)Registry::CloseKey(key);
    if (code != 0) return RegistryStatus(code.Value());
    *type = valueType;
    *data = std::move(bytes);
    return NtStatus::STATUS_SUCCESS;
}

// --- Processes ------------------------------------------------------------------

std::vector<ProcessFacts> Kernel::ProcessSource() {
    if (options_.processList) return options_.processList();
    std::shared_lock<std::shared_mutex> held(sourceLock_);
    if (processSource_) return processSource_();
    return {};
}

int32_t Kernel::QueryProcessList(std::vector<ProcessFacts>* out) {
    if (out == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = Check(Call::QueryProcessList); injected != 0) return injected;
    *out = ProcessSource();
    return NtStatus::STATUS_SUCCESS;
}

std::optional<ProcessFacts> Kernel::LookupProcess(uint32_t processId, bool withStart) {
    if (!options_.processList) {
        std::shared_lock<std::shared_mutex> held(sourceLock_);
        if (processLookup_) return processLookup_(processId, withStart);
    }
    for (ProcessFacts& process : ProcessSource()) {
        if (process.processId == processId) return std::move(process);
    }
    return std::nullopt;
}

void Kernel::SetProcessSource(std::function<std::vector<ProcessFacts>()> source) {
    std::unique_lock<std::shared_mutex> held(sourceLock_);
    processSource_ = std::move(source);
}

void Kernel::SetProcessLookup(std::function<std::optional<ProcessFacts>(uint32_t processId, bool withStart)> lookup) {
    std::unique_lock<std::shared_mutex> held(sourceLock_);
    processLookup_ = std::move(lookup);
}

// --- Registrations --------------------------------------------------------------

template <typename Routine>
void Kernel::WaitForCalls(std::unique_lock<std::mutex>& held, const std::shared_ptr<Registered<Routine>>& entry) {
    callsDone_.wait(held, [&] { return entry->inFlight == 0; });
}

template <typename Routine>
void Kernel::EndCall(const std::shared_ptr<Registered<Routine>>& entry) {
    std::lock_guard<std::mutex> held(lock_);
    if (--entry->inFlight == 0) callsDone_.notify_all();
}

int32_t Kernel::SetProcessNotify(ProcessNotifyRoutine routine) {
    if (!routine) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = Check(Call::RegisterProcessNotify); injected != 0) return injected;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (processNotify_) return NtStatus::STATUS_INVALID_PARAMETER;
        processNotify_ = std::make_shared<Registered<ProcessNotifyRoutine>>();
        processNotify_->routine = std::move(routine);
    }
    Journal("register process-notify");
    return NtStatus::STATUS_SUCCESS;
}

int32_t Kernel::RemoveProcessNotify() {
    {
        std::unique_lock<std::mutex> held(lock_);
        if (!processNotify_) return NtStatus::STATUS_INVALID_PARAMETER;
        // No new call reaches the routine from here on; the ones running finish first.
        std::shared_ptr<Registered<ProcessNotifyRoutine>> removed = std::move(processNotify_);
        processNotify_.reset();
        WaitForCalls(held, removed);
    }
    Journal("remove process-notify");
    return NtStatus::STATUS_SUCCESS;
}

int32_t Kernel::RegisterObjectCallbacks(std::string_view altitude, ObjectPreOperation callback,
                                        uint64_t* registration) {
    if (altitude.empty() || !callback || registration == nullptr) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = Check(Call::RegisterObjectCallbacks); injected != 0) return injected;
    {
        std::lock_guard<std::mutex> held(lock_);
        const bool reserved =
            std::find(reservedAltitudes_.begin(), reservedAltitudes_.end(), altitude) != reservedAltitudes_.end();
        const bool taken = std::any_of(objectCallbacks_.begin(), objectCallbacks_.end(),
                                       [&](const auto& entry) { return entry.second.altitude == altitude; });
        if (reserved || taken) return NtStatus::STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
        ObjectRegistration entry;
        entry.altitude = std::string(altitude);
        entry.callback = std::make_shared<Registered<ObjectPreOperation>>();
        entry.callback->routine = std::move(callback);
        *registration = nextRegistration_++;
        objectCallbacks_.emplace(*registration, std::move(entry));
    }
    Journal("register object-callbacks@" + std::string(altitude));
    return NtStatus::STATUS_SUCCESS;
}

void Kernel::UnregisterObjectCallbacks(uint64_t registration) {
    std::string altitude;
    {
        std::unique_lock<std::mutex> held(lock_);
        auto it = objectCallbacks_.find(registration);
        if (it == objectCallbacks_.end()) return;
        ObjectRegistration removed = std::move(it->second);
        objectCallbacks_.erase(it);
        WaitForCalls(held, removed.callback);
        altitude = std::move(removed.altitude);
    }
    Journal("remove object-callbacks@" + altitude);
}

void Kernel::ReserveAltitude(std::string altitude) {
    std::lock_guard<std::mutex> held(lock_);
    reservedAltitudes_.push_back(std::move(altitude));
}

int32_t Kernel::Register(Call call, std::string_view name) {
    if (name.empty()) return NtStatus::STATUS_INVALID_PARAMETER;
    if (const int32_t injected = Check(call); injected != 0) return injected;
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = registrations_.find(name);
        if (it != registrations_.end() && it->second) return NtStatus::STATUS_INVALID_PARAMETER;
        registrations_[std::string(name)] = true;
    }
    Journal("register " + std::string(name));
    return NtStatus::STATUS_SUCCESS;
}

int32_t Kernel::Unregister(std::string_view name, Call call) {
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = registrations_.find(name);
        if (it == registrations_.end() || !it->second) return NtStatus::STATUS_INVALID_PARAMETER;
    }
    if (call == Call::UnregisterRegistryCallback) {
        if (const int32_t injected = Check(call); injected != 0) return injected;
    }
    {
        std::lock_guard<std::mutex> held(lock_);
        auto it = registrations_.find(name);
        if (it == registrations_.end() || !it->second) return NtStatus::STATUS_INVALID_PARAMETER;
        registrations_.erase(it);
    }
    Journal("remove " + std::string(name));
    return NtStatus::STATUS_SUCCESS;
}

bool Kernel::IsRegistered(std::string_view name) const {
    std::lock_guard<std::mutex> held(lock_);
    auto it = registrations_.find(name);
    return it != registrations_.end() && it->second;
}

// --- Raising callbacks ------------------------------------------------------------

int32_t Kernel::RaiseProcessCreation(const ProcessCreation& creation) {
    std::shared_ptr<Registered<ProcessNotifyRoutine>> entry;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (!processNotify_) return NtStatus::STATUS_SUCCESS;
        entry = processNotify_;
        ++entry->inFlight;
    }
    int32_t creationStatus = NtStatus::STATUS_SUCCESS;
    entry->routine(&creation, creation.process.processId, 0, &creationStatus);
    EndCall(entry);
    return creationStatus;
}

void Kernel::RaiseProcessExit(uint32_t processId, uint32_t exitingThreadId) {
    std::shared_ptr<Registered<ProcessNotifyRoutine>> entry;
    {
        std::lock_guard<std::mutex> held(lock_);
        if (!processNotify_) return;
        entry = processNotify_;
        ++entry->inFlight;
    }
    int32_t ignored = NtStatus::STATUS_SUCCESS;
    entry->routine(nullptr, processId, exitingThreadId, &ignored);
    EndCall(entry);
}

uint32_t Kernel::RaiseHandleRequest(HandleRequest request) {
    if (request.originalDesiredAccess == 0) request.originalDesiredAccess = request.desiredAccess;
    if (request.desiredAccess == 0) request.desiredAccess = request.originalDesiredAccess;
    std::vector<std::pair<std::string, std::shared_ptr<Registered<ObjectPreOperation>>>> callbacks;
    {
        std::lock_guard<std::mutex> held(lock_);
        for (auto& [id, entry] : objectCallbacks_) {
            ++entry.callback->inFlight;
            callbacks.emplace_back(entry.altitude, entry.callback);
        }
    }
    // Lower altitudes are called first, as the object manager orders them; altitudes are
    // decimal numbers.
    std::sort(callbacks.begin(), callbacks.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        return a.first < b.first;
    });
    for (auto& [altitude, entry] : callbacks) {
        const uint32_t before = request.desiredAccess;
        entry->routine(&request);
        // A pre-operation callback may only take rights away.
        request.desiredAccess &= before;
        EndCall(entry);
    }
    return request.desiredAccess & request.originalDesiredAccess;
}

}  // namespace gardelin::driver::kernel
