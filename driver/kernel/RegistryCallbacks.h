// The registry callback (CmRegisterCallbackEx): one registration at an altitude, the
// callback version, and the raise that the simulation (or a feed from the real machine)
// calls for every registry operation.
//
// Registration goes through the kernel's generic registrations, so fault injection
// (Call::RegisterRegistryCallback, one call per altitude tried;
// Call::UnregisterRegistryCallback for the removal the kernel can refuse) and the journal
// ("register registry-callback") see it like every other monitor's. An altitude that
// another driver holds (ReserveAltitude) answers STATUS_FLT_INSTANCE_ALTITUDE_COLLISION.
//
// Threads: safe from any thread; the callback runs on the raising thread, and a successful
// removal waits for the calls in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/RoutineSlot.h"

namespace gardelin::driver::kernel {

// The journal name of the registration.
inline constexpr char kRegistryCallbackName[] = "registry-callback";

// Registry notify classes (REG_NOTIFY_CLASS) the simulation raises.
enum class RegistryNotifyClass : uint32_t {
    PreDeleteKey = 0,
    PreSetValueKey = 1,
    PreDeleteValueKey = 2,
    PreSetInformationKey = 3,
    PreRenameKey = 4,
    PreQueryValueKey = 8,
    PostDeleteKey = 15,
    PostSetValueKey = 16,
    PostDeleteValueKey = 17,
    PostRenameKey = 19,
    PreCreateKeyEx = 26,
    PreLoadKey = 32,
    PreSetKeySecurity = 38,
    PreRestoreKey = 41,
    PreReplaceKey = 45,
};

// Value types.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

// One registry operation as the callback is given it: the notify class, and the fields
// of its argument that the driver reads. Every handled class has the key object first;
// here the key stands as its full name.
struct RegistryOperation {
    uint32_t notifyClass = 0;  // a RegistryNotifyClass value, or any other
    // Whether the class's argument structure is passed at all.
    bool argument = true;
    // The key's full name in kernel form ("\REGISTRY\MACHINE\SOFTWARE\..."); empty when
    // the name cannot be had.
    std::u16string keyName;
    // Set-value: the value's name, type and data.
    std::u16string valueName;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Post classes: the status of the operation.
    int32_t status = 0;
    // The calling process and whether the call came from kernel mode (previous mode).
    uint32_t processId = 0;
    bool kernelMode = false;
};

// The callback: its status refuses a pre-operation when it is a failure.
using RegistryRoutine = std::function<int32_t(uint32_t notifyClass, const RegistryOperation* argument)>;

class RegistryCallbacks {
public:
    explicit RegistryCallbacks(Kernel& kernel);
    // Removes a callback still registered, refused or not: the routine must not outlive
    // the object it calls into.
    ~RegistryCallbacks();
    RegistryCallbacks(const RegistryCallbacks&) = delete;
    RegistryCallbacks& operator=(const RegistryCallbacks&) = delete;

    // CmGetCallbackVersion (KernelOptions::registryCallbackMajor/Minor).
    void Version(uint32_t* major, uint32_t* minor) const;
    // Marks an altitude as taken by another driver.
    void ReserveAltitude(std::string altitude);

    // CmRegisterCallbackEx: STATUS_FLT_INSTANCE_ALTITUDE_COLLISION for a reserved
    // altitude, the injected failure, STATUS_INVALID_PARAMETER for an empty altitude or
    // routine or a second registration.
    int32_t Register(std::string_view altitude, RegistryRoutine routine);
    // CmUnRegisterCallback: the injected failure keeps the callback registered and
    // callable; STATUS_INVALID_PARAMETER when nothing is registered.
    int32_t Unregister();
    bool IsRegistered() const;
    // The altitude of the registration; empty when none.
    std::string Altitude() const;

    // Calls the callback, if any, on this thread: its status, or STATUS_SUCCESS when no
    // callback is registered.
    int32_t RaiseRegistryOperation(const RegistryOperation& operation);

private:
    Kernel& kernel_;
    mutable std::mutex lock_;
    std::vector<std::string> reservedAltitudes_;
    std::string altitude_;
    RoutineSlot<RegistryRoutine> routine_;
};

}  // namespace gardelin::driver::kernel
