#include "driver/kernel/NotifySimulation.h"

#include <utility>

#include "driver/wire/NtStatus.h"
#include "foundation/Strings.h"

namespace gardelin::driver::kernel {
namespace {

std::u16string Folded(std::u16string text) {
    Strings::ToLowerAsciiInPlace(&text);
    return text;
}

// Whether `name` is `key` itself or a key below it.
bool AtOrBelow(const std::u16string& name, const std::u16string& key) {
    return name.size() >= key.size() && name.compare(0, key.size(), key) == 0 &&
           (name.size() == key.size() || name[key.size()] == u'\\');
}

}  // namespace

NotifySimulation::NotifySimulation(ImageNotify& images, RegistryCallbacks& registry)
    : images_(images), registry_(registry) {}

void NotifySimulation::InjectImageLoad(const ImageLoad& load) {
    images_.RaiseImageLoad(load);
}

void NotifySimulation::PutKey(const std::u16string& keyName) {
    std::lock_guard held(lock_);
    Key& key = keys_[Folded(keyName)];
    if (key.name.empty()) key.name = keyName;
}

bool NotifySimulation::KeyExists(const std::u16string& keyName) const {
    return StoredName(keyName).has_value();
}

std::optional<RegistryValue> NotifySimulation::Value(const std::u16string& keyName,
                                                     const std::u16string& valueName) const {
    std::lock_guard held(lock_);
    auto key = keys_.find(Folded(keyName));
    if (key == keys_.end()) return std::nullopt;
    auto value = key->second.values.find(Folded(valueName));
    if (value == key->second.values.end()) return std::nullopt;
    return value->second;
}

std::optional<std::u16string> NotifySimulation::StoredName(const std::u16string& keyName) const {
    std::lock_guard held(lock_);
    auto key = keys_.find(Folded(keyName));
    if (key == keys_.end()) return std::nullopt;
    return key->second.name;
}

RegistryOperation NotifySimulation::Operation(const RegistryCaller& caller, RegistryNotifyClass notifyClass,
                                              const std::u16string& storedName) const {
    RegistryOperation operation;
    operation.notifyClass = static_cast<uint32_t>(notifyClass);
    operation.keyName = storedName;
    operation.processId = caller.processId;
    operation.kernelMode = caller.kernelMode;
    return operation;
}

int32_t NotifySimulation::Post(RegistryOperation operation, RegistryNotifyClass postClass, int32_t status) {
    operation.notifyClass = static_cast<uint32_t>(postClass);
    operation.status = status;
    // A post-operation callback sees the outcome; it cannot undo it.
    (void)registry_.RaiseRegistryOperation(operation);
    return status;
}

int32_t NotifySimulation::InjectSetValue(const RegistryCaller& caller, const std::u16string& keyName,
                                         const std::u16string& valueName, uint32_t type,
                                         std::vector<uint8_t> data) {
    const auto stored = StoredName(keyName);
    if (!stored) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    RegistryOperation operation = Operation(caller, RegistryNotifyClass::PreSetValueKey, *stored);
    operation.valueName = valueName;
    operation.type = type;
    operation.data = std::move(data);
    const int32_t answer = registry_.RaiseRegistryOperation(operation);
    if (!NtStatus::IsSuccess(answer)) return answer;
    int32_t status = NtStatus::STATUS_SUCCESS;
    {
        std::lock_guard held(lock_);
        auto key = keys_.find(Folded(keyName));
        // Deleted while the callback ran.
        if (key == keys_.end()) {
            status = NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            key->second.values[Folded(valueName)] = RegistryValue{valueName, type, operation.data};
        }
    }
    return Post(std::move(operation), RegistryNotifyClass::PostSetValueKey, status);
}

int32_t NotifySimulation::InjectDeleteValue(const RegistryCaller& caller, const std::u16string& keyName,
                                            const std::u16string& valueName) {
    const auto stored = StoredName(keyName);
    if (!stored) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    RegistryOperation operation = Operation(caller, RegistryNotifyClass::PreDeleteValueKey, *stored);
    operation.valueName = valueName;
    const int32_t answer = registry_.RaiseRegistryOperation(operation);
    if (!NtStatus::IsSuccess(answer)) return answer;
    int32_t status = NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    {
        std::lock_guard held(lock_);
        auto key = keys_.find(Folded(keyName));
        if (key != keys_.end() && key->second.values.erase(Folded(valueName)) != 0) {
            status = NtStatus::STATUS_SUCCESS;
        }
    }
    return Post(std::move(operation), RegistryNotifyClass::PostDeleteValueKey, status);
}

int32_t NotifySimulation::InjectDeleteKey(const RegistryCaller& caller, const std::u16string& keyName) {
    const auto stored = StoredName(keyName);
    if (!stored) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    RegistryOperation operation = Operation(caller, RegistryNotifyClass::PreDeleteKey, *stored);
    const int32_t answer = registry_.RaiseRegistryOperation(operation);
    if (!NtStatus::IsSuccess(answer)) return answer;
    {
        std::lock_guard held(lock_);
        const std::u16string folded = Folded(keyName);
        std::erase_if(keys_, [&](const auto& entry) { return AtOrBelow(entry.first, folded); });
    }
    return Post(std::move(operation), RegistryNotifyClass::PostDeleteKey, NtStatus::STATUS_SUCCESS);
}

int32_t NotifySimulation::InjectRenameKey(const RegistryCaller& caller, const std::u16string& keyName,
                                          const std::u16string& newName) {
    // A new name is one component.
    if (newName.empty() || newName.find(u'\\') != std::u16string::npos) return NtStatus::STATUS_INVALID_PARAMETER;
    const auto stored = StoredName(keyName);
    if (!stored) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    const size_t cut = stored->rfind(u'\\');
    if (cut == std::u16string::npos) return NtStatus::STATUS_INVALID_PARAMETER;
    const std::u16string renamed = stored->substr(0, cut + 1) + newName;
    RegistryOperation operation = Operation(caller, RegistryNotifyClass::PreRenameKey, *stored);
    const int32_t answer = registry_.RaiseRegistryOperation(operation);
    if (!NtStatus::IsSuccess(answer)) return answer;
    int32_t status = NtStatus::STATUS_SUCCESS;
    {
        std::lock_guard held(lock_);
        const std::u16string from = Folded(*stored);
        const std::u16string to = Folded(renamed);
        if (keys_.count(to) != 0) {
            status = NtStatus::STATUS_OBJECT_NAME_COLLISION;
        } else {
            std::map<std::u16string, Key> moved;
            for (auto it = keys_.begin(); it != keys_.end();) {
                if (!AtOrBelow(it->first, from)) {
                    ++it;
                    continue;
                }
                Key key = std::move(it->second);
                key.name = renamed + key.name.substr(from.size());
                moved.emplace(to + it->first.substr(from.size()), std::move(key));
                it = keys_.erase(it);
            }
            keys_.merge(moved);
        }
    }
    return Post(std::move(operation), RegistryNotifyClass::PostRenameKey, status);
}

int32_t NotifySimulation::InjectKeyOperation(const RegistryCaller& caller, RegistryNotifyClass preClass,
                                             const std::u16string& keyName) {
    const auto stored = StoredName(keyName);
    if (!stored) return NtStatus::STATUS_OBJECT_NAME_NOT_FOUND;
    return registry_.RaiseRegistryOperation(Operation(caller, preClass, *stored));
}

}  // namespace gardelin::driver::kernel
