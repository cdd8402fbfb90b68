// PeInfo: the import table with its import-hash entries, the export names and the CodeView
// entries of the debug directory.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "fileanalysis/PeInfo.h"
#include "fileanalysis/PeOrdinalNames.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "platform/ByteReader.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "PeInfo";

constexpr size_t kNameLimit = 64;
constexpr size_t kDescriptorSize = 20;
// A PE32+ DLL name must have this many bytes in the buffer from its start.
constexpr size_t kDllNameWindow64 = 1024;

// The module part of a hash entry: the DLL name without a ".dll", ".sys" or ".ocx"
// extension (compared without regard to case).
std::string ModuleName(const std::string& dll) {
    const size_t dot = dll.rfind('.');
    if (dot == std::string::npos) return dll;
    std::string extension = dll.substr(dot);
    Strings::ToLowerAsciiInPlace(&extension);
    if (extension == ".dll" || extension == ".sys" || extension == ".ocx") return dll.substr(0, dot);
    return dll;
}

std::string Lower(std::string text) {
    Strings::ToLowerAsciiInPlace(&text);
    return text;
}

const char* FindOrdinal(const PeOrdinalName* table, size_t count, uint16_t ordinal) {
    const PeOrdinalName* end = table + count;
    const PeOrdinalName* it = std::lower_bound(
        table, end, ordinal, [](const PeOrdinalName& row, uint16_t value) { return row.ordinal < value; });
    return it != end && it->ordinal == ordinal ? it->name : nullptr;
}

}  // namespace

std::string PeInfo::ResolveOrdinalName(const std::string& dll, uint16_t ordinal) {
    const std::string lower = Lower(dll);
    const char* name = nullptr;
    if (lower == "ws2_32.dll" || lower == "wsock32.dll") {
        name = FindOrdinal(PeOrdinalNames::kWinsock, PeOrdinalNames::kWinsockCount, ordinal);
    } else if (lower == "oleaut32.dll") {
        name = FindOrdinal(PeOrdinalNames::kOleAut32, PeOrdinalNames::kOleAut32Count, ordinal);
    }
    if (name != nullptr) return name;
    return "ord" + std::to_string(ordinal);
}

Status PeInfo::ReadImports(const Image& image) {
    importHashEntries.clear();
    const ByteReader reader(image.data, image.length);
    if (image.pe64 && OutOfRange(image.length, image.ntOffset, 264)) return GLOG_FAIL(Status::InvalidValue);
    const uint64_t entry = image.optionalOffset + (image.pe64 ? 112 : 96) + 8;
    uint32_t directoryRva = 0;
    uint32_t directorySize = 0;
    if (!reader.PeekAt(entry, &directoryRva) || !reader.PeekAt(entry + 4, &directorySize))
        return GLOG_FAIL(Status::InvalidValue);
    if (directorySize == 0) return Status::Success;

    uint64_t descriptor = directoryRva;
    if (image.mapped) {
        if (OutOfRange(image.length, descriptor, kDescriptorSize)) return GLOG_FAIL(Status::InvalidValue);
    } else {
        if (RawRvaToOffset(image, directoryRva, &descriptor) != Status::Success)
            return GLOG_FAIL(Status::InvalidValue);
    }

    uint32_t totalFunctions = 0;
    for (uint32_t index = 0; !OutOfRange(image.length, descriptor, kDescriptorSize);
         ++index, descriptor += kDescriptorSize) {
        if (index >= kMaxImportDescriptors) {
            GLOG(Logging::Error, "import descriptors beyond %u are not read", kMaxImportDescriptors);
            return Status::Success;
        }
        uint32_t originalFirstThunk = 0;
        uint32_t nameRva = 0;
        uint32_t firstThunk = 0;
        reader.PeekAt(descriptor, &originalFirstThunk);
        reader.PeekAt(descriptor + 12, &nameRva);
        reader.PeekAt(descriptor + 16, &firstThunk);
        if (nameRva == 0) return Status::Success;

        uint64_t nameOffset = nameRva;
        if (!image.mapped && RawRvaToOffset(image, nameRva, &nameOffset) != Status::Success)
            return GLOG_FAIL(Status::InvalidValue);
        std::string_view name;
        if (image.pe64) {
            if (OutOfRange(image.length, nameOffset, kDllNameWindow64))
                return GLOG_FAIL(Status::InvalidValue);
            if (!IsPrintableName(image, nameOffset, kNameLimit)) {
                GLOG(Logging::Error, "invalid import dll name (invalid ascii)");
                continue;
            }
            reader.TextAt(nameOffset, kNameLimit, &name);
        } else {
            if (!reader.CStringAt(nameOffset, kMaxNameScan, &name) || name.empty()) {
                GLOG(Logging::Error, "invalid import dll name (outside the bounds of the program)");
                return Status::Success;
            }
            if (!IsPrintableName(image, nameOffset, kNameLimit)) {
                GLOG(Logging::Error, "invalid import dll name (invalid ascii)");
                return Status::Success;
            }
        }
        // The DLL's entry in the imports map: its key and the node around it.
        if (!Spend(TextCost(name.size()) + sizeof(std::vector<std::string>) + 64)) return budgetStatus_;
        const std::string dll(name.substr(0, kNameLimit));
        const std::string module = ModuleName(dll);

        const uint32_t thunkRva = originalFirstThunk != 0 ? originalFirstThunk : firstThunk;
        if (image.mapped && originalFirstThunk == 0) return GLOG_FAIL(Status::InvalidFormat);
        uint64_t thunk = thunkRva;
        if (!image.mapped && RawRvaToOffset(image, thunkRva, &thunk) != Status::Success)
            return GLOG_FAIL(Status::InvalidValue);
        const size_t thunkSize = image.pe64 ? 8 : 4;
        if (OutOfRange(image.length, thunk, thunkSize)) return GLOG_FAIL(Status::InvalidValue);

        std::vector<std::string> functions;
        for (uint32_t count = 0; !OutOfRange(image.length, thunk, thunkSize); ++count, thunk += thunkSize) {
            uint64_t value = 0;
            bool byOrdinal = false;
            if (image.pe64) {
                reader.PeekAt(thunk, &value);
                byOrdinal = (value >> 63) != 0;
            } else {
                uint32_t value32 = 0;
                reader.PeekAt(thunk, &value32);
                value = value32;
                byOrdinal = (value32 >> 31) != 0;
            }
            if (value == 0) break;
            if (count >= kMaxThunksPerDll || totalFunctions >= kMaxImportedFunctions) {
                GLOG(Logging::Error, "import functions of [%s] beyond %u are not read", dll.c_str(), count);
                break;
            }
            std::string function;
            std::string hashName;
            if (byOrdinal) {
                function = ResolveOrdinalName(dll, static_cast<uint16_t>(value & 0xFFFF));
                hashName = function;
                if (!Spend(TextCost(function.size()) + TextCost(module.size() + 1 + hashName.size())))
                    return budgetStatus_;
            } else {
                uint64_t hintName = value;
                if (!image.mapped && RawRvaToOffset(image, value, &hintName) != Status::Success)
                    return GLOG_FAIL(Status::InvalidValue);
                if (OutOfRange(image.length, hintName, 4)) return GLOG_FAIL(Status::InvalidValue);
                std::string_view text;
                if (!reader.CStringAt(hintName + 2, kMaxNameScan, &text) || text.empty()) {
                    if (image.pe64)
                        GLOG(Logging::Error,
                             "invalid import function name (outside the bounds of the program)");
                    else
                        GLOG(Logging::Error,
                             "invalid import function name(outside the bounds of the program)");
                    break;
                }
                if (!IsPrintableName(image, hintName + 2, kNameLimit)) {
                    GLOG(Logging::Error, "invalid import function name (invalid ascii)");
                    break;
                }
                if (!Spend(TextCost(std::min(text.size(), kNameLimit)) + TextCost(module.size() + 1 + text.size())))
                    return budgetStatus_;
                function.assign(text.substr(0, kNameLimit));
                hashName.assign(text);  // at most the 4 KiB scan
            }
            functions.push_back(function);
            importHashEntries.push_back(Lower(module + "." + hashName));
            ++totalFunctions;
        }
        imports[dll] = std::move(functions);
    }
    return Status::Success;
}

Status PeInfo::ReadExports(const Image& image) {
    const ByteReader reader(image.data, image.length);
    const uint64_t entry = image.optionalOffset + (image.pe64 ? 112 : 96);
    uint32_t directoryRva = 0;
    uint32_t directorySize = 0;
    if (!reader.PeekAt(entry, &directoryRva) || !reader.PeekAt(entry + 4, &directorySize))
        return GLOG_FAIL(Status::InvalidValue);
    if (directorySize == 0) return Status::Success;
    uint64_t directory = 0;
    if (RawRvaToOffset(image, directoryRva, &directory) != Status::Success)
        return GLOG_FAIL(Status::InvalidValue);
    if (OutOfRange(image.length, directory, 40)) return GLOG_FAIL(Status::InvalidValue);
    uint32_t nameCount = 0;
    uint32_t namesRva = 0;
    reader.PeekAt(directory + 24, &nameCount);
    reader.PeekAt(directory + 32, &namesRva);
    uint64_t names = 0;
    if (RawRvaToOffset(image, namesRva, &names) != Status::Success) return GLOG_FAIL(Status::InvalidValue);

    for (uint32_t i = 0; i < nameCount; ++i) {
        if (i >= kMaxExportNames) {
            GLOG(Logging::Error, "export names beyond %u are not read", kMaxExportNames);
            break;
        }
        uint32_t nameRva = 0;
        if (!reader.PeekAt(names + uint64_t{i} * 4, &nameRva) || nameRva == 0) break;
        uint64_t name = 0;
        if (RawRvaToOffset(image, nameRva, &name) != Status::Success) return GLOG_FAIL(Status::InvalidValue);
        std::string_view text;
        if (!reader.CStringAt(name, kMaxNameScan, &text) || text.empty()) {
            GLOG(Logging::Error, "invalid export function (outside the bounds of the program)");
            break;
        }
        if (!IsPrintableName(image, name, kNameLimit)) {
            if (image.pe64)
                GLOG(Logging::Error, "invalid export function (invalid ascii)");
            else
                GLOG(Logging::Error, "invalid export function name (invalid ascii)");
            break;
        }
        if (!Spend(sizeof(PeExport) + std::min(text.size(), kNameLimit))) return budgetStatus_;
        PeExport exported;
        exported.name.assign(text.substr(0, kNameLimit));
        exports.push_back(std::move(exported));
    }
    return Status::Success;
}

Status PeInfo::ReadDebugDirectory(const Image& image) {
    const ByteReader reader(image.data, image.length);
    const uint64_t entry = image.optionalOffset + (image.pe64 ? 112 : 96) + 6 * 8;
    uint32_t directoryRva = 0;
    uint32_t directorySize = 0;
    if (!reader.PeekAt(entry, &directoryRva) || !reader.PeekAt(entry + 4, &directorySize))
        return GLOG_FAIL(Status::InvalidValue);
    if (directorySize == 0) return Status::Success;
    uint64_t table = directoryRva;
    if (!image.mapped && RawRvaToOffset(image, directoryRva, &table) != Status::Success)
        return GLOG_FAIL(Status::InvalidValue);

    const uint32_t count = directorySize / 28;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = table + uint64_t{i} * 28;
        if (OutOfRange(image.length, at, 28)) return GLOG_FAIL(Status::InvalidValue);
        uint32_t type = 0;
        uint32_t rawPointer = 0;
        reader.PeekAt(at + 12, &type);
        reader.PeekAt(at + 24, &rawPointer);
        if ((type & 2) == 0) continue;
        uint32_t signature = 0;
        if (!reader.PeekAt(rawPointer, &signature)) return GLOG_FAIL(Status::InvalidValue);
        uint64_t pathOffset = 0;
        uint64_t ageOffset = 0;
        bool lowerCase = false;
        if (signature == 0x3031424E) {  // "NB10"
            if (OutOfRange(image.length, rawPointer, 17)) return GLOG_FAIL(Status::InvalidValue);
            ageOffset = uint64_t{rawPointer} + 12;
            pathOffset = uint64_t{rawPointer} + 16;
            lowerCase = true;
        } else if (signature == 0x53445352) {  // "RSDS"
            if (OutOfRange(image.length, rawPointer, 25)) return GLOG_FAIL(Status::InvalidValue);
            ageOffset = uint64_t{rawPointer} + 20;
            pathOffset = uint64_t{rawPointer} + 24;
        } else {
            continue;
        }
        std::string_view path;
        if (!reader.CStringAt(pathOffset, kMaxPdbPathScan, &path) || path.empty()) continue;
        if (!Spend(sizeof(PeDebugEntry) + path.size())) return budgetStatus_;
        PeDebugEntry debug;
        reader.PeekAt(ageOffset, &debug.age);
        debug.pdbPath.assign(path);
        if (lowerCase) debug.pdbPath = Lower(std::move(debug.pdbPath));
        debugEntries.push_back(std::move(debug));
    }
    return Status::Success;
}

}  // namespace gardelin
