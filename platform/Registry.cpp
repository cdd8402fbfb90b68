#include "platform/Registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/HostFacts.h"
#include "platform/LastError.h"
#include "platform/RegistryStore.h"

namespace gardelin::Platform::Registry {

namespace {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericAll = 0x10000000u;

// What a handle stands for: a hive and the names below it, as the caller spelled them.
struct KeyObject {
    Key hive = 0;
    std::vector<std::string> names;
    uint32_t access = 0;
};

std::mutex g_handleLock;
std::unordered_map<Key, KeyObject> g_handles;
Key g_nextHandle = 0x1000;
std::atomic<DeleteKeyHook> g_deleteHook{nullptr};

// ---- Keys that stand for Linux facts --------------------------------------------------

struct FactKey {
    std::vector<std::string> path;
    std::vector<std::string> values;
};

const std::vector<FactKey>& FactKeys() {
    static const std::vector<FactKey> keys = {
        {{"SOFTWARE", "Microsoft", "Cryptography"}, {"MachineGuid"}},
        {{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"},
         {"ProductName", "CurrentVersion", "CurrentBuild", "CurrentBuildNumber"}},
    };
    return keys;
}

bool SameName(std::string_view a, std::string_view b) {
    return RegistryStore::Fold(a) == RegistryStore::Fold(b);
}

// True when the first names of `path` are `names`.
bool HasPrefix(const std::vector<std::string>& path, const std::vector<std::string>& names) {
    if (names.size() > path.size()) return false;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!SameName(path[i], names[i])) return false;
    }
    return true;
}

// The fact key a key is, if any.
const FactKey* AsFactKey(const KeyObject& key) {
    if (key.hive != kLocalMachine) return nullptr;
    for (const FactKey& fact : FactKeys()) {
        if (fact.path.size() == key.names.size() && HasPrefix(fact.path, key.names)) return &fact;
    }
    return nullptr;
}

// Hives, fact keys and the keys above fact keys exist whatever is on disk.
bool AlwaysExists(const KeyObject& key) {
    if (key.names.empty()) return true;
    if (key.hive != kLocalMachine) return false;
    return std::any_of(FactKeys().begin(), FactKeys().end(),
                       [&](const FactKey& fact) { return HasPrefix(fact.path, key.names); });
}

std::vector<std::string> FixedChildren(const KeyObject& key) {
    std::vector<std::string> children;
    if (key.hive != kLocalMachine) return children;
    for (const FactKey& fact : FactKeys()) {
        if (fact.path.size() > key.names.size() && HasPrefix(fact.path, key.names)) {
            children.push_back(fact.path[key.names.size()]);
        }
    }
    return children;
}

bool IsFactName(const FactKey* fact, std::string_view name) {
    return fact != nullptr && std::any_of(fact->values.begin(), fact->values.end(),
                                          [&](const std::string& value) { return SameName(value, name); });
}

bool ReadFact(std::string_view name, std::string* text) {
    if (SameName(name, "MachineGuid")) return ReadMachineGuid(text);
    OsRelease release;
    const bool haveRelease = ReadOsRelease(&release);
    if (SameName(name, "ProductName")) {
        // os-release(5): without a file or a name, the system is plain "Linux".
        *text = !release.prettyName.empty() ? release.prettyName
                : !release.name.empty()     ? release.name
                                            : std::string("Linux");
        return true;
    }
    if (!haveRelease) return false;
    if (SameName(name, "CurrentVersion")) {
        *text = release.versionId;
    } else {
        *text = !release.buildId.empty() ? release.buildId : release.versionId;
    }
    return !text->empty();
}

// UTF-8 to UTF-16LE with a terminating zero unit, as Windows stores REG_SZ; a byte that
// does not start a valid sequence becomes U+FFFD.
std::vector<uint8_t> ToRegistryString(std::string_view text) {
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t unit) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    };
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = lead < 0x80         ? 1
                        : (lead >> 5) == 6  ? 2
                        : (lead >> 4) == 14 ? 3
                        : (lead >> 3) == 30 ? 4
                                            : 0;
        uint32_t point = length == 1   ? lead
                         : length == 2 ? (lead & 0x1fu)
                         : length == 3 ? (lead & 0x0fu)
                                       : (lead & 0x07u);
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            valid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3fu);
        }
        static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (point < kMinimum[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))) {
            valid = false;
        }
        if (!valid) {
            put(0xfffd);
            ++i;
            continue;
        }
        if (point >= 0x10000) {
            put(0xd800 + ((point - 0x10000) >> 10));
            put(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            put(point);
        }
        i += length;
    }
    put(0);
    return out;
}

// ---- Handles --------------------------------------------------------------------------

bool IsPredefined(Key key) {
    return !RegistryStore::HiveName(key).empty();
}

ErrorCode Resolve(Key key, KeyObject* out) {
    if (IsPredefined(key)) {
        out->hive = key;
        out->names.clear();
        out->access = kKeyAllAccess;
        return kErrorSuccess;
    }
    std::lock_guard<std::mutex> guard(g_handleLock);
    const auto found = g_handles.find(key);
    if (found == g_handles.end()) return kErrorInvalidHandle;
    *out = found->second;
    return kErrorSuccess;
}

Key AddHandle(KeyObject key) {
    std::lock_guard<std::mutex> guard(g_handleLock);
    Key handle;
    do {
        handle = g_nextHandle;
        g_nextHandle += 4;
    } while (handle == 0 || IsPredefined(handle) || g_handles.count(handle) != 0);
    g_handles.emplace(handle, std::move(key));
    return handle;
}

uint32_t EffectiveAccess(uint32_t access) {
    if ((access & (kMaximumAllowed | kGenericAll)) != 0) return kKeyAllAccess;
    if ((access & kGenericRead) != 0) access |= kKeyRead;
    if ((access & kGenericWrite) != 0) access |= kKeyWrite;
    return access;
}

// The key below `parent` at the sub-key path.
ErrorCode Extend(const KeyObject& parent, std::string_view subKey, KeyObject* out) {
    std::vector<std::string> names;
    if (const ErrorCode code = RegistryStore::SplitPath(subKey, &names); code != 0) return code;
    if (parent.names.size() + names.size() > kMaxDepth) return kErrorInvalidParameter;
    out->hive = parent.hive;
    out->names = parent.names;
    out->names.insert(out->names.end(), names.begin(), names.end());
    return kErrorSuccess;
}

// ---- Walking the tree -----------------------------------------------------------------

ErrorCode OpenKeyDirectory(Key hive, const std::vector<std::string>& names, size_t depth, Descriptor* out) {
    Descriptor fd;
    if (const ErrorCode code = RegistryStore::OpenHive(hive, false, &fd); code != 0) return code;
    for (size_t i = 0; i < depth; ++i) {
        Descriptor child;
        if (const ErrorCode code = RegistryStore::OpenChild(fd.Get(), names[i], &child); code != 0)
            return code;
        fd = std::move(child);
    }
    *out = std::move(fd);
    return kErrorSuccess;
}

ErrorCode OpenKeyDirectory(const KeyObject& key, Descriptor* out) {
    return OpenKeyDirectory(key.hive, key.names, key.names.size(), out);
}

// Creates what is missing of a key's path; the caller holds the writers' lock.
ErrorCode CreateKeyDirectory(const KeyObject& key, bool isVolatile, bool* created, Descriptor* out) {
    Descriptor fd;
    if (const ErrorCode code = RegistryStore::OpenHive(key.hive, true, &fd); code != 0) return code;
    *created = false;
    for (const std::string& name : key.names) {
        Descriptor child;
        const ErrorCode code = RegistryStore::CreateChild(fd.Get(), name, isVolatile, created, &child);
        if (code != 0) return code;
        fd = std::move(child);
    }
    *out = std::move(fd);
    return kErrorSuccess;
}

// The directory of an open key for a write: a key that always exists is made on disk on
// its first write; any other key that is gone was deleted under the handle.
ErrorCode KeyDirectoryForWrite(const KeyObject& key, Descriptor* out) {
    ErrorCode code = OpenKeyDirectory(key, out);
    if (code == kErrorFileNotFound) {
        if (!AlwaysExists(key)) return kErrorKeyDeleted;
        bool created = false;
        code = CreateKeyDirectory(key, false, &created, out);
    }
    return code;
}

// The directory of an open key for a read; `out` stays invalid for a key that exists
// without a directory.
ErrorCode KeyDirectoryForRead(const KeyObject& key, Descriptor* out) {
    const ErrorCode code = OpenKeyDirectory(key, out);
    if (code == 0) return kErrorSuccess;
    if ((code == kErrorFileNotFound || code == kErrorAccessDenied) && AlwaysExists(key)) return kErrorSuccess;
    return code == kErrorFileNotFound ? kErrorKeyDeleted : code;
}

// The order Windows lists names in: compared as upper-case text, so that "_x" follows "B".
void SortNames(std::vector<std::string>* names) {
    auto upper = [](std::string name) {
        for (char& c : name) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return name;
    };
    std::sort(names->begin(), names->end(),
              [&upper](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
}

void AddMissing(std::vector<std::string>* names, const std::string& name) {
    const bool present = std::any_of(names->begin(), names->end(),
                                     [&](const std::string& known) { return SameName(known, name); });
    if (!present) names->push_back(name);
}

}  // namespace

std::string RootDir() {
    return RegistryStore::RootDir();
}

ErrorCode CreateKey(Key parent, std::string_view subKey, bool isVolatile, uint32_t access, Key* out,
                   bool* created) {
    if (out == nullptr) return kErrorInvalidParameter;
    KeyObject base;
    if (const ErrorCode code = Resolve(parent, &base); code != 0) return code;
    KeyObject key;
    if (const ErrorCode code = Extend(base, subKey, &key); code != 0) return code;
    key.access = EffectiveAccess(access);

    Descriptor fd;
    bool isNew = false;
    ErrorCode code = OpenKeyDirectory(key, &fd);
    if ((code == kErrorFileNotFound || code == kErrorAccessDenied) && AlwaysExists(key)) code = kErrorSuccess;
    if (code == kErrorFileNotFound) {
        if (!IsPredefined(parent) && (base.access & kKeyCreateSubKey) == 0) return kErrorAccessDenied;
        Descriptor parentFd;
        if (!AlwaysExists(base) && OpenKeyDirectory(base, &parentFd) == kErrorFileNotFound)
            return kErrorKeyDeleted;
        const RegistryStore::WriterLock lock;
        if ((code = lock.Code()) != 0) return code;
        code = CreateKeyDirectory(key, isVolatile, &isNew, &fd);
    }
    if (code != 0) return code;
    if (created != nullptr) *created = isNew;
    *out = AddHandle(std::move(key));
    return kErrorSuccess;
}

ErrorCode OpenKey(Key parent, std::string_view subKey, uint32_t access, Key* out) {
    if (out == nullptr) return kErrorInvalidParameter;
    KeyObject base;
    if (const ErrorCode code = Resolve(parent, &base); code != 0) return code;
    if (subKey.empty() && IsPredefined(parent)) {
        *out = parent;
        return kErrorSuccess;
    }
    KeyObject key;
    if (const ErrorCode code = Extend(base, subKey, &key); code != 0) return code;
    key.access = EffectiveAccess(access);
    Descriptor fd;
    ErrorCode code = OpenKeyDirectory(key, &fd);
    if ((code == kErrorFileNotFound || code == kErrorAccessDenied) && AlwaysExists(key)) code = kErrorSuccess;
    if (code != 0) return code;
    *out = AddHandle(std::move(key));
    return kErrorSuccess;
}

ErrorCode CloseKey(Key key) {
    if (IsPredefined(key)) return kErrorSuccess;
    std::lock_guard<std::mutex> guard(g_handleLock);
    return g_handles.erase(key) == 1 ? 0 : kErrorInvalidHandle;
}

ErrorCode SetValue(Key key, std::string_view name, uint32_t type, const void* data, uint32_t size) {
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    if ((target.access & kKeySetValue) == 0) return kErrorAccessDenied;
    if (const ErrorCode code = RegistryStore::CheckValueName(name); code != 0) return code;
    if (data == nullptr && size != 0) return kErrorInvalidParameter;
    if (IsFactName(AsFactKey(target), name)) return kErrorAccessDenied;

    RegistryStore::ValueRecord record;
    record.name.assign(name);
    record.type = type;
    if (size != 0)
        record.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);

    const RegistryStore::WriterLock lock;
    if (lock.Code() != 0) return lock.Code();
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForWrite(target, &fd); code != 0) return code;
    return RegistryStore::WriteValue(fd.Get(), record);
}

ErrorCode QueryValue(Key key, std::string_view name, uint32_t* type, std::vector<uint8_t>* data) {
    if (type == nullptr || data == nullptr) return kErrorInvalidParameter;
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    if ((target.access & kKeyQueryValue) == 0) return kErrorAccessDenied;
    if (const ErrorCode code = RegistryStore::CheckValueName(name); code != 0) return code;
    if (IsFactName(AsFactKey(target), name)) {
        std::string text;
        if (!ReadFact(name, &text)) return kErrorFileNotFound;
        *type = kTypeSz;
        *data = ToRegistryString(text);
        return kErrorSuccess;
    }
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForRead(target, &fd); code != 0) return code;
    if (!fd.Valid()) return kErrorFileNotFound;
    RegistryStore::ValueRecord record;
    if (const ErrorCode code = RegistryStore::ReadValue(fd.Get(), name, &record); code != 0) return code;
    *type = record.type;
    *data = std::move(record.data);
    return kErrorSuccess;
}

ErrorCode DeleteValue(Key key, std::string_view name) {
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    if ((target.access & kKeySetValue) == 0) return kErrorAccessDenied;
    if (const ErrorCode code = RegistryStore::CheckValueName(name); code != 0) return code;
    if (IsFactName(AsFactKey(target), name)) return kErrorAccessDenied;
    const RegistryStore::WriterLock lock;
    if (lock.Code() != 0) return lock.Code();
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForRead(target, &fd); code != 0) return code;
    if (!fd.Valid()) return kErrorFileNotFound;
    return RegistryStore::RemoveValue(fd.Get(), name);
}

ErrorCode DeleteKey(Key parent, std::string_view subKey) {
    if (const DeleteKeyHook hook = g_deleteHook.load(std::memory_order_acquire); hook != nullptr) {
        ErrorCode result;
        if (hook(parent, subKey, &result)) return result;
    }
    KeyObject base;
    if (const ErrorCode code = Resolve(parent, &base); code != 0) return code;
    KeyObject key;
    if (const ErrorCode code = Extend(base, subKey, &key); code != 0) return code;
    if (AlwaysExists(key)) return kErrorAccessDenied;
    const RegistryStore::WriterLock lock;
    if (lock.Code() != 0) return lock.Code();
    Descriptor fd;
    if (const ErrorCode code = OpenKeyDirectory(key.hive, key.names, key.names.size() - 1, &fd); code != 0) {
        return code;
    }
    return RegistryStore::RemoveChild(fd.Get(), key.names.back());
}

ErrorCode EnumKey(Key key, uint32_t index, std::string* name) {
    if (name == nullptr) return kErrorInvalidParameter;
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    if ((target.access & kKeyEnumerateSubKeys) == 0) return kErrorAccessDenied;
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForRead(target, &fd); code != 0) return code;
    std::vector<std::string> names;
    if (fd.Valid()) {
        if (const ErrorCode code = RegistryStore::ListChildren(fd.Get(), &names); code != 0) return code;
    }
    for (const std::string& child : FixedChildren(target)) AddMissing(&names, child);
    SortNames(&names);
    if (index >= names.size()) return kErrorNoMoreItems;
    *name = names[index];
    return kErrorSuccess;
}

ErrorCode EnumValue(Key key, uint32_t index, std::string* name) {
    if (name == nullptr) return kErrorInvalidParameter;
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    if ((target.access & kKeyQueryValue) == 0) return kErrorAccessDenied;
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForRead(target, &fd); code != 0) return code;
    std::vector<std::string> names;
    if (fd.Valid()) {
        if (const ErrorCode code = RegistryStore::ListValues(fd.Get(), &names); code != 0) return code;
    }
    if (const FactKey* fact = AsFactKey(target)) {
        for (const std::string& value : fact->values) {
            std::string text;
            if (ReadFact(value, &text)) AddMissing(&names, value);
        }
    }
    SortNames(&names);
    if (index >= names.size()) return kErrorNoMoreItems;
    *name = names[index];
    return kErrorSuccess;
}

ErrorCode FlushKey(Key key) {
    KeyObject target;
    if (const ErrorCode code = Resolve(key, &target); code != 0) return code;
    Descriptor fd;
    if (const ErrorCode code = KeyDirectoryForRead(target, &fd); code != 0) return code;
    return fd.Valid() ? RegistryStore::SyncDirectory(fd.Get()) : kErrorSuccess;
}

void SetBootIdForTesting(const std::string& bootId) {
    RegistryStore::SetBootId(bootId);
}

void SetDeleteKeyHookForTesting(DeleteKeyHook hook) {
    g_deleteHook.store(hook, std::memory_order_release);
}

}  // namespace gardelin::Platform::Registry
