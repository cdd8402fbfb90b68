#include "driver/Driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "driver/wire/Endpoints.h"
#include "driver/wire/NtStatus.h"

namespace gardelin::driver {
namespace {

// "STATUS_ACCESS_DENIED (0xC0000022)", or the bare value for one without a name.
std::string StatusText(int32_t status) {
    char value[16];
    std::snprintf(value, sizeof(value), "0x%08" PRIX32, static_cast<uint32_t>(status));
    const std::string_view name = NtStatus::Name(status);
    if (name.empty()) return value;
    return std::string(name) + " (" + value + ")";
}

}  // namespace

OsVersionFacts VersionFacts(uint32_t major, uint32_t minor) {
    OsVersionFacts facts;
    // "Above 6.1": Windows 8 brought the no-execute pool, and every later version has it.
    facts.nonPagedPoolNx = major > 6 || (major == 6 && minor >= 2);
    facts.windowsXp = major == 5;
    facts.windowsVista = major == 6 && minor == 0;
    facts.windows7 = major == 6 && minor == 1;
    facts.windows8 = major == 6 && (minor == 2 || minor == 3);
    facts.windows10 = major == 10;
    // The versions the driver was built against; a 10.x with x above 0 or anything past 10
    // is newer than it knows.
    facts.known = major < 10 || (major == 10 && minor == 0);
    return facts;
}

int32_t qvReadRegistryValue(kernel::Kernel& kernel, std::string_view keyPath, std::string_view valueName,
                            uint32_t expectedType, std::span<uint8_t> buffer) {
    if (keyPath.empty() || valueName.empty() || buffer.empty()) return NtStatus::STATUS_INVALID_PARAMETER;
    // The partial-information buffer the query fills comes from pool.
    if (const int32_t failed = kernel.Check(kernel::Call::AllocatePool); failed != NtStatus::STATUS_SUCCESS) {
        return NtStatus::IsSuccess(failed) ? NtStatus::STATUS_INSUFFICIENT_RESOURCES : failed;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const int32_t status = kernel.ReadRegistryValue(keyPath, valueName, &type, &data);
    if (!NtStatus::IsSuccess(status)) return status;
    // A value of another type or size is somebody else's value under our name: using part
    // of it, or reading past it, would configure the driver from garbage.
    if (type != expectedType || data.size() != buffer.size()) return NtStatus::STATUS_REGISTRY_IO_FAILED;
    std::memcpy(buffer.data(), data.data(), buffer.size());
    return NtStatus::STATUS_SUCCESS;
}

Driver::Driver(kernel::Kernel& kernel, const HandshakeSecret& secret)
    : kernel_(kernel),
      communicationPort_(kernel),
      messaging_(kernel, settings_, communicationPort_),
      processes_(kernel, settings_, messaging_),
      network_(kernel, settings_, messaging_, [this] { return controlDevice_.Exists(); }),
      registry_(kernel, settings_, processes_, messaging_),
      protection_(kernel, settings_, processes_),
      controlDevice_(kernel, settings_, processes_, protection_, registry_, secret),
      portServer_(kernel, settings_, version_, communicationPort_, network_, processes_,
                  [this](uint32_t processId) { return controlDevice_.IsAdmitted(processId); }),
      minifilter_(kernel, settings_, messaging_, portServer_, communicationPort_, processes_),
      imageLoads_(kernel, settings_, processes_, messaging_) {}

Driver::~Driver() {
    if (loaded_) qvDriverUnload();
}

void Driver::UndoRegistryCallback(const char* who) {
    // Also without a registration of this start: one that an earlier unload could not
    // remove is tried again, and the paths of a set-up without registration are freed.
    const bool wasSetUp = registrySetUp_;
    const int32_t status = registry_.Unregister();
    if (NtStatus::IsSuccess(status)) {
        registrySetUp_ = false;
        registryStuck_ = false;
        kernel_.DebugPrint(std::string(who) +
                           (wasSetUp ? ": registry callback removed" : ": no registry callback to remove"));
        return;
    }
    // The callback may still be called: what it reaches stays, and the owner is told.
    registryStuck_ = true;
    kernel_.DebugPrint(std::string(who) + ": registry callback could not be removed, " + StatusText(status) +
                       "; its state is kept");
}

int32_t Driver::DriverEntry() {
    if (loaded_) return NtStatus::STATUS_INVALID_STATE_TRANSITION;
    kernel_.DebugPrint("DriverEntry: starting");

    // 1. The version decides the pool type before anything is allocated.
    const kernel::KernelOptions& options = kernel_.Options();
    const OsVersionFacts facts = VersionFacts(options.majorVersion, options.minorVersion);
    version_ = OsVersionFacts{};
    version_.nonPagedPoolNx = facts.nonPagedPoolNx;
    kernel_.DebugPrint("DriverEntry: Windows " + std::to_string(options.majorVersion) + "." +
                       std::to_string(options.minorVersion) + ", " +
                       (facts.nonPagedPoolNx ? "no-execute pool" : "executable pool"));

    // 2 to 4. Names, locks, run-time routines and dispatch routines: state of the objects
    // below on this system, made with them; the lines keep the order readable in the log.
    registrySetUp_ = false;
    kernel_.DebugPrint("DriverEntry: device names kept, locks ready");
    kernel_.DebugPrint("DriverEntry: run-time routines looked up");
    kernel_.DebugPrint("DriverEntry: dispatch routines set");

    // 5. The control device.
    int32_t status = controlDevice_.qvCreateControlDevice(kControlDeviceKernelName, kControlDeviceLinkName,
                                                          ControlDevicePath());
    if (!NtStatus::IsSuccess(status)) {
        kernel_.DebugPrint("DriverEntry: control device not created, " + StatusText(status));
        return status;
    }
    kernel_.DebugPrint("DriverEntry: control device created");

    // 6. The remaining version facts.
    version_ = facts;
    kernel_.DebugPrint(std::string("DriverEntry: version facts set, ") + (facts.known ? "known" : "unknown") +
                       " version");

    // 7. Process notify and the table.
    status = processes_.qvRegisterProcessNotify();
    if (!NtStatus::IsSuccess(status)) {
        kernel_.DebugPrint("DriverEntry: process notify not registered, " + StatusText(status));
        UnwindFrom(Step::ProcessNotify);
        return status;
    }
    kernel_.DebugPrint("DriverEntry: process notify registered, process table built");

    // 8. Handle callbacks: prepared only; the first good handshake registers them.
    protection_.qvInitObjectCallbacks();
    kernel_.DebugPrint("DriverEntry: handle callbacks prepared");

    // 9. The registry callback is the one optional part.
    status = registry_.qvInitRegistryCallback();
    registrySetUp_ = NtStatus::IsSuccess(status);
    kernel_.DebugPrint(registrySetUp_ ? std::string("DriverEntry: registry callback registered")
                                      : "DriverEntry: registry callback unavailable, " + StatusText(status) +
                                            "; running without it");

    // 10. Minifilter, messaging, port, filtering.
    status = minifilter_.Start();
    if (!NtStatus::IsSuccess(status)) {
        kernel_.DebugPrint("DriverEntry: minifilter not started, " + StatusText(status));
        UnwindFrom(Step::Minifilter);
        return status;
    }
    kernel_.DebugPrint("DriverEntry: minifilter registered, port created, filtering started");

    // 11. Image-load notify.
    status = imageLoads_.Start();
    if (!NtStatus::IsSuccess(status)) {
        kernel_.DebugPrint("DriverEntry: image-load notify not registered, " + StatusText(status));
        UnwindFrom(Step::ImageLoads);
        return status;
    }
    kernel_.DebugPrint("DriverEntry: image-load notify registered");

    // 12. Network state; filtering itself waits for the agent's command.
    status = network_.qvInitNetworkState();
    if (!NtStatus::IsSuccess(status)) {
        kernel_.DebugPrint("DriverEntry: network state not prepared, " + StatusText(status));
        UnwindFrom(Step::Network);
        return status;
    }
    kernel_.DebugPrint("DriverEntry: network state prepared");

    loaded_ = true;
    kernel_.DebugPrint("DriverEntry: loaded");
    return NtStatus::STATUS_SUCCESS;
}

// Undoes, in reverse order, every step before `failed`.
void Driver::UnwindFrom(Step failed) {
    if (failed > Step::ImageLoads) {
        imageLoads_.Stop();
        kernel_.DebugPrint("DriverEntry: image-load notify removed");
    }
    if (failed > Step::Minifilter) {
        (void)minifilter_.Unload(true);
        kernel_.DebugPrint("DriverEntry: minifilter unloaded");
    }
    if (failed > Step::HandleCallbacks) {
        UndoRegistryCallback("DriverEntry");
        protection_.qvUnregisterCallbacks();
        kernel_.DebugPrint("DriverEntry: handle callbacks removed");
    }
    // Also when the registration itself failed: the table marks itself started first, and
    // a later load must find it stopped.
    processes_.qvUnregisterProcessNotify();
    kernel_.DebugPrint(failed > Step::ProcessNotify
                           ? "DriverEntry: process notify removed, process table freed"
                           : "DriverEntry: process table stopped");
    controlDevice_.qvDeleteControlDevice();
    kernel_.DebugPrint("DriverEntry: control device deleted");
}

void Driver::qvDriverUnload() {
    if (!loaded_) return;
    kernel_.DebugPrint("qvDriverUnload: unloading");

    // 1. Network first: filtering must not outlive the state it classifies against.
    network_.Teardown();
    kernel_.DebugPrint("qvDriverUnload: network torn down");

    // 2. The minifilter closes the port and waits for the records still being sent.
    if (minifilter_.IsRegistered() && !minifilter_.IsUnloading()) {
        (void)minifilter_.Unload(true);
        kernel_.DebugPrint("qvDriverUnload: minifilter unloaded, port closed");
    } else {
        kernel_.DebugPrint("qvDriverUnload: minifilter already gone");
    }

    // 3. Handle callbacks and the protected marks.
    protection_.qvUnregisterCallbacks();
    kernel_.DebugPrint("qvDriverUnload: handle callbacks removed, protected marks cleared");

    // 4. Image-load notify and its list.
    imageLoads_.Stop();
    kernel_.DebugPrint("qvDriverUnload: image-load notify removed");

    // 5. The registry callback. When it cannot be removed it may still be called, so its
    // paths, guard and everything it reads stay alive; the rest of unload goes on. The
    // callback's first test (an agent connected) can no longer pass: step 2 cleared the
    // agent and closed the port for good.
    UndoRegistryCallback("qvDriverUnload");

    // 6. The control device and its link.
    controlDevice_.qvDeleteControlDevice();
    kernel_.DebugPrint("qvDriverUnload: control device deleted");

    // 7. Process notify and the table.
    processes_.qvUnregisterProcessNotify();
    kernel_.DebugPrint("qvDriverUnload: process notify removed, process table freed");

    loaded_ = false;
    kernel_.DebugPrint(registryStuck_ ? "qvDriverUnload: done, registry callback still registered"
                                      : "qvDriverUnload: done");
}

}  // namespace gardelin::driver
