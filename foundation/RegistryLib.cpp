#include "foundation/RegistryLib.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"

namespace gardelin::RegistryLib {

namespace {

constexpr char kLogSource[] = "RegistryLib";

namespace Reg = Platform::Registry;

bool IsNullKey(RegistryKey key) {
    return key == 0 || key == static_cast<RegistryKey>(-1);
}

// A UTF-16 name as the platform's UTF-8 name; null is "". False for text that is not
// UTF-16, which no key or value can be named.
bool NameFromWide(const char16_t* name, std::string* out) {
    out->clear();
    if (name == nullptr) return true;
    return Strings::WideToUtf8Raw(name, std::char_traits<char16_t>::length(name), out) == Status::Success;
}

std::string NameFromNarrow(const char* name) {
    return name != nullptr ? std::string(name) : std::string();
}

// UTF-16 units to UTF-8, every unit kept (zero units included); a lone surrogate becomes
// U+FFFD.
std::string UnitsToUtf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    auto put = [&out](uint32_t point) {
        if (point < 0x80) {
            out.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (point >> 6)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
        } else if (point < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (point >> 12)));
            out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (point >> 18)));
            out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            put(0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00u));
            ++i;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            put(0xfffd);
        } else {
            put(unit);
        }
    }
    return out;
}

// The value's data as RegGetValue hands it out (see the header).
void ShapeValue(uint32_t* type, std::vector<uint8_t>* data, bool narrow) {
    if (*type != Reg::kTypeSz && *type != Reg::kTypeExpandSz && *type != Reg::kTypeMultiSz) return;
    if (data->size() % 2 != 0) data->push_back(0);
    std::u16string units(data->size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>((*data)[2 * i] | ((*data)[2 * i + 1] << 8));
    }
    if (*type == Reg::kTypeExpandSz) {
        const std::u16string text(units.c_str());
        std::u16string expanded;
        if (!text.empty() && Strings::ExpandEnvironment(text, &expanded) == Status::Success)
            units = expanded;
        else
            units = text;
        units.push_back(u'\0');
        *type = Reg::kTypeSz;
    }
    if (*type == Reg::kTypeMultiSz) {
        while (units.size() < 2 || units[units.size() - 1] != 0 || units[units.size() - 2] != 0)
            units.push_back(0);
    } else if (units.empty() || units.back() != 0) {
        units.push_back(u'\0');
    }
    if (narrow) {
        const std::string text = UnitsToUtf8(units);
        data->assign(text.begin(), text.end());
        return;
    }
    data->resize(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) {
        (*data)[2 * i] = static_cast<uint8_t>(units[i]);
        (*data)[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
}

// RegGetValue with no type restriction; a Win32 code. A null buffer asks for the size.
Platform::ErrorCode ReadValue(RegistryKey key, const std::string& subKey, const std::string& valueName, bool narrow,
                   void* buffer, uint32_t* size) {
    RegistryKey sub = 0;
    Platform::ErrorCode code = Reg::OpenKey(key, subKey, Reg::kKeyQueryValue, &sub);
    if (code != 0) return code;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    code = Reg::QueryValue(sub, valueName, &type, &data);
    (void)Reg::CloseKey(sub);
    if (code != 0) return code;
    ShapeValue(&type, &data, narrow);
    if (data.size() > UINT32_MAX) return Platform::kErrorNotEnoughMemory;
    const auto needed = static_cast<uint32_t>(data.size());
    if (buffer != nullptr) {
        if (*size < needed) {
            *size = needed;
            return Platform::kErrorMoreData;
        }
        if (needed != 0) std::memcpy(buffer, data.data(), needed);
    }
    *size = needed;
    return Platform::kErrorSuccess;
}

// Opens the root again for one read, reads, closes: a Win32 code in *code, or the status of
// the root's open.
Status ReadThroughRoot(RegistryKey root, const std::string& subKey, const std::string& valueName, bool narrow,
                       void* buffer, uint32_t* size, Platform::ErrorCode* code) {
    RegistryKey handle = 0;
    const Status status = OpenKey(root, nullptr, &handle);
    if (status != Status::Success) return status;
    *code = ReadValue(handle, subKey, valueName, narrow, buffer, size);
    (void)Reg::CloseKey(handle);
    return Status::Success;
}

}  // namespace

Status CreateKey(RegistryKey parent, const char16_t* subKey, RegistryKey* outKey, bool* created,
                 bool isVolatile) {
    if (IsNullKey(parent) || subKey == nullptr || outKey == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::string name;
    bool isNew = false;
    const Platform::ErrorCode code = NameFromWide(subKey, &name)
                              ? Reg::CreateKey(parent, name, isVolatile, kFullAccess, outKey, &isNew)
                              : Platform::kErrorInvalidName;
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL(Status::RegistryOpenOrCreateFailed);
    }
    if (created != nullptr) *created = isNew;
    return Status::Success;
}

Status OpenKey(RegistryKey root, const char16_t* subKey, RegistryKey* outKey) {
    if (IsNullKey(root) || outKey == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string name;
    const Platform::ErrorCode code = NameFromWide(subKey, &name) ? Reg::OpenKey(root, name, kFullAccess, outKey)
                                                      : Platform::kErrorInvalidName;
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL(Status::RegistryOpenFailed);
    }
    return Status::Success;
}

Status CloseKey(RegistryKey key) {
    if (IsNullKey(key)) return GLOG_FAIL(Status::InvalidParameter);
    const Platform::ErrorCode code = Reg::CloseKey(key);
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL(Status::InvalidHandle);
    }
    return Status::Success;
}

Status SetValue(RegistryKey key, const char16_t* valueName, const void* data, uint32_t size, uint32_t type) {
    if (IsNullKey(key) || (data != nullptr && size == 0) || (data == nullptr && size != 0)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::string name;
    const Platform::ErrorCode code = NameFromWide(valueName, &name) ? Reg::SetValue(key, name, type, data, size)
                                                         : Platform::kErrorInvalidName;
    if (code != 0) {
        SystemStatus::Set(code);
        return GLOG_FAIL(Status::RegistrySetValueFailed);
    }
    return Status::Success;
}

Status GetValueSize(RegistryKey root, const char16_t* subKey, const char16_t* valueName, uint32_t* size) {
    if (size == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (*size != 0) {
        *size = 0;
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (IsNullKey(root)) return GLOG_FAIL(Status::InvalidParameter);
    std::string sub;
    std::string name;
    Platform::ErrorCode code = Platform::kErrorInvalidName;
    if (NameFromWide(subKey, &sub) && NameFromWide(valueName, &name)) {
        const Status status = ReadThroughRoot(root, sub, name, false, nullptr, size, &code);
        if (status != Status::Success) {
            *size = 0;
            return status;
        }
    }
    if (code == 0) return Status::Success;
    *size = 0;
    const Status status =
        code == Platform::kErrorPathNotFound ? Status::InvalidFile : Status::RegistryValueSizeFailed;
    return GLOG_FAIL(status);
}

Status GetValueSizeA(RegistryKey root, const char* subKey, const char* valueName, uint32_t* size) {
    if (size == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (*size != 0) {
        *size = 0;
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (IsNullKey(root)) return GLOG_FAIL(Status::InvalidParameter);
    Platform::ErrorCode code;
    const Status status =
        ReadThroughRoot(root, NameFromNarrow(subKey), NameFromNarrow(valueName), true, nullptr, size, &code);
    if (status != Status::Success) {
        *size = 0;
        return status;
    }
    if (code == 0) return Status::Success;
    *size = 0;
    if (code == Platform::kErrorPathNotFound) return GLOG_FAIL(Status::InvalidFile);
    SystemStatus::Set(code);
    return Status::RegistryValueSizeFailed;
}

Status GetValue(RegistryKey root, const char16_t* subKey, const char16_t* valueName, void* buffer,
                uint32_t* size) {
    if (buffer == nullptr || size == nullptr || IsNullKey(root)) return GLOG_FAIL(Status::InvalidParameter);
    std::string sub;
    std::string name;
    Platform::ErrorCode code = Platform::kErrorInvalidName;
    if (NameFromWide(subKey, &sub) && NameFromWide(valueName, &name)) {
        const Status status = ReadThroughRoot(root, sub, name, false, buffer, size, &code);
        if (status != Status::Success) return status;
    }
    if (code == 0) return Status::Success;
    if (code == Platform::kErrorFileNotFound || code == Platform::kErrorPathNotFound)
        return Status::InvalidFile;
    SystemStatus::Set(code);
    return GLOG_FAIL(Status::RegistryGetValueFailed);
}

Status GetValueA(RegistryKey root, const char* subKey, const char* valueName, void* buffer, uint32_t* size) {
    if (valueName == nullptr || buffer == nullptr || size == nullptr || IsNullKey(root)) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    Platform::ErrorCode code;
    const Status status = ReadThroughRoot(root, NameFromNarrow(subKey), valueName, true, buffer, size, &code);
    if (status != Status::Success) return status;
    if (code == 0) return Status::Success;
    if (code == Platform::kErrorPathNotFound) return GLOG_FAIL(Status::InvalidFile);
    SystemStatus::Set(code);
    return Status::RegistryGetValueFailed;
}

Status GetDword(RegistryKey root, const char16_t* subKey, const char16_t* valueName, uint32_t* value) {
    if (valueName == nullptr || value == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t size = sizeof(uint32_t);
    return GetValue(root, subKey, valueName, value, &size);
}

Status ReadStringAlloc(RegistryKey root, const char16_t* subKey, const char16_t* valueName, char16_t** out,
                       uint32_t* outSize) {
    if (valueName == nullptr || out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t size = 0;
    Status status = GetValueSize(root, subKey, valueName, &size);
    if (status != Status::Success) return status;
    auto* text = static_cast<char16_t*>(Memory::Alloc(static_cast<size_t>(size) + sizeof(char16_t)));
    if (text == nullptr) return Status::OutOfMemory;
    *out = text;
    status = GetValue(root, subKey, valueName, text, &size);
    if (outSize != nullptr) *outSize = status == Status::Success ? size : 0;
    return status;
}

Status ReadStringAllocA(RegistryKey root, const char* subKey, const char* valueName, char** out,
                        uint32_t* outSize) {
    if (valueName == nullptr || out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t size = 0;
    Status status = GetValueSizeA(root, subKey, valueName, &size);
    if (status != Status::Success) return status;
    auto* text = static_cast<char*>(Memory::Alloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) return Status::OutOfMemory;
    *out = text;
    status = GetValueA(root, subKey, valueName, text, &size);
    if (outSize != nullptr) *outSize = status == Status::Success ? size : 0;
    return status;
}

Status GetString(RegistryKey root, const char16_t* subKey, const char16_t* valueName, std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    char16_t* text = nullptr;
    uint32_t size = 0;
    const Status status = ReadStringAlloc(root, subKey, valueName, &text, &size);
    if (status != Status::Success) {
        Memory::Free(text);
        return GLOG_FAIL(status);
    }
    const std::u16string_view units(text, size / sizeof(char16_t));
    out->assign(units.substr(0, units.find(u'\0')));
    Memory::Free(text);
    return Status::Success;
}

Status GetStringA(RegistryKey root, const char* subKey, const char* valueName, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    char* text = nullptr;
    uint32_t size = 0;
    const Status status = ReadStringAllocA(root, subKey, valueName, &text, &size);
    if (status != Status::Success) {
        Memory::Free(text);
        return GLOG_FAIL(status);
    }
    const std::string_view bytes(text, size);
    out->assign(bytes.substr(0, bytes.find('\0')));
    Memory::Free(text);
    return Status::Success;
}

}  // namespace gardelin::RegistryLib
