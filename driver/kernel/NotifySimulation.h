// The simulation's image loads and registry: plays image mappings and registry operations
// to the driver's image-load notify routine and registry callback, and keeps a small
// model of registry keys and their values that the operations change when the driver lets
// them.
//
// A registry operation runs like the configuration manager's: the key must exist (else
// STATUS_OBJECT_NAME_NOT_FOUND and no callback), the pre-operation callback may refuse it
// (its status is returned and the model is unchanged), then the model changes and the
// post-operation callback sees the operation's status. Keys are full kernel-form names
// ("\REGISTRY\MACHINE\SOFTWARE\Corvane"), found ignoring ASCII case; the callback is given
// the name as the key was created, as a key object's name is.
//
// Threads: safe from any thread; callbacks run on the injecting thread without the
// model's lock held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/kernel/ImageNotify.h"
#include "driver/kernel/RegistryCallbacks.h"

namespace gardelin::driver::kernel {

// Who performs a registry operation.
struct RegistryCaller {
    uint32_t processId = 0;
    bool kernelMode = false;
};

struct RegistryValue {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class NotifySimulation {
public:
    NotifySimulation(ImageNotify& images, RegistryCallbacks& registry);
    NotifySimulation(const NotifySimulation&) = delete;
    NotifySimulation& operator=(const NotifySimulation&) = delete;

    // Maps an image into a process (or loads it into the kernel): runs the notify routine.
    void InjectImageLoad(const ImageLoad& load);

    // --- The registry model ---
    // A key present before the operations (creating it is not an operation the driver
    // watches).
    void PutKey(const std::u16string& keyName);
    bool KeyExists(const std::u16string& keyName) const;
    std::optional<RegistryValue> Value(const std::u16string& keyName, const std::u16string& valueName) const;

    // --- Registry operations: the final status ---
    int32_t InjectSetValue(const RegistryCaller& caller, const std::u16string& keyName,
                           const std::u16string& valueName, uint32_t type, std::vector<uint8_t> data);
    int32_t InjectDeleteValue(const RegistryCaller& caller, const std::u16string& keyName,
                              const std::u16string& valueName);
    // Deletes the key and the keys below it.
    int32_t InjectDeleteKey(const RegistryCaller& caller, const std::u16string& keyName);
    // Gives the key (and the keys below it) a new final name component.
    int32_t InjectRenameKey(const RegistryCaller& caller, const std::u16string& keyName,
                            const std::u16string& newName);
    // An operation on a key that the model does not follow (load, restore, replace,
    // set security, ...): only the callback's answer counts.
    int32_t InjectKeyOperation(const RegistryCaller& caller, RegistryNotifyClass preClass,
                               const std::u16string& keyName);

private:
    struct Key {
        std::u16string name;  // as created
        std::map<std::u16string, RegistryValue> values;  // by upper-cased value name
    };
    // The stored name of an existing key, or nullopt.
    std::optional<std::u16string> StoredName(const std::u16string& keyName) const;
    RegistryOperation Operation(const RegistryCaller& caller, RegistryNotifyClass notifyClass,
                                const std::u16string& storedName) const;
    // Runs the post-operation callback with the status and returns the status.
    int32_t Post(RegistryOperation operation, RegistryNotifyClass postClass, int32_t status);

    ImageNotify& images_;
    RegistryCallbacks& registry_;
    mutable std::mutex lock_;
    std::map<std::u16string, Key> keys_;  // by upper-cased key name
};

}  // namespace gardelin::driver::kernel
