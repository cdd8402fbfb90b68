// PeInfo: the resource tree and the version strings.
#include <bit>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fileanalysis/PeInfo.h"
#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "foundation/WinApi.h"
#include "platform/ByteReader.h"
#include "platform/LastError.h"
#include "platform/VersionResource.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "PeInfo";
constexpr char kVersionDll[] = "Version.dll";
constexpr uint32_t kHighBit = 0x80000000u;

// The version keys read for each translation, in this order.
constexpr const char* kVersionKeys[] = {
    "CompanyName",     "InternalName", "ProductName", "LegalCopyright",   "ProductVersion", "FileDescription",
    "LegalTrademarks", "PrivateBuild", "FileVersion", "OriginalFilename", "SpecialBuild",
};

// One directory of the walk whose entries are being read: where its entries go once
// complete, and the entry (of its parent) that owns it.
struct Frame {
    uint64_t directory = 0;
    uint32_t count = 0;
    uint32_t next = 0;
    uint32_t depth = 0;
    SharedHandle<PeResourceEntry> owner;  // null for the root
};

}  // namespace

Status PeInfo::ReadResources(const Image& image) {
    if (sections.empty()) return GLOG_FAIL(Status::InvalidState);
    const ByteReader reader(image.data, image.length);
    const uint64_t entry = image.optionalOffset + (image.pe64 ? 112 : 96) + 2 * 8;
    uint32_t directoryRva = 0;
    if (!reader.PeekAt(entry, &directoryRva) || OutOfRange(image.length, entry, 8))
        return GLOG_FAIL(Status::InvalidValue);
    if (directoryRva == 0) return Status::Success;
    uint64_t root = 0;
    Status status = RvaToOffset(directoryRva, &root);
    if (status != Status::Success) return status;
    if (image.pe64 && root >= image.length) return GLOG_FAIL(Status::InvalidState);
    std::unordered_set<uint64_t> visited;
    visited.insert(root);
    uint32_t revisits = 0;
    status = WalkResourceDirectory(image, root, &visited, &revisits);
    // A crafted image can point hundreds of entries back at walked directories: one line
    // names the file at the first, this one counts the others.
    if (revisits > 1) {
        GLOG(Logging::Error, "%u more resource directory recursions in [%s] not followed", revisits - 1,
             Strings::ForLog(path_.Wide(true)).c_str());
    }
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

// Depth-first over an explicit stack, so that nesting costs heap, not call stack. An entry is
// appended to its parent once its own subtree is complete; a failure anywhere ends the whole
// walk, dropping the entries still being built (those appended before stay).
Status PeInfo::WalkResourceDirectory(const Image& image, uint64_t root, std::unordered_set<uint64_t>* visited,
                                     uint32_t* revisits) {
    const ByteReader reader(image.data, image.length);
    uint32_t entries = 0;

    auto open = [&](uint64_t directory, uint32_t depth, SharedHandle<PeResourceEntry> owner,
                    Frame* frame) -> Status {
        if (root >= image.length || directory >= image.length || OutOfRange(image.length, directory, 16))
            return GLOG_FAIL(Status::InvalidValue);
        uint16_t named = 0;
        uint16_t ids = 0;
        reader.PeekAt(directory + 12, &named);
        reader.PeekAt(directory + 14, &ids);
        frame->directory = directory;
        frame->count = uint32_t{named} + ids;
        frame->next = 0;
        frame->depth = depth;
        frame->owner = std::move(owner);
        return Status::Success;
    };

    std::vector<Frame> stack(1);
    Status status = open(root, 0, nullptr, &stack.back());
    if (status != Status::Success) return status;

    while (!stack.empty()) {
        Frame& frame = stack.back();
        std::vector<SharedHandle<PeResourceEntry>>& output = frame.owner ? frame.owner->children : resources;
        if (frame.next >= frame.count) {
            // This directory is complete: its owner joins its own parent's output.
            SharedHandle<PeResourceEntry> done = std::move(frame.owner);
            stack.pop_back();
            if (done)
                (stack.back().owner ? stack.back().owner->children : resources).push_back(std::move(done));
            continue;
        }
        const uint64_t at = frame.directory + 16 + uint64_t{frame.next} * 8;
        ++frame.next;
        if (OutOfRange(image.length, at, 8)) return GLOG_FAIL(Status::InvalidValue);
        if (++entries > kMaxResourceEntries) {
            GLOG(Logging::Error, "resource entries beyond %u are not read", kMaxResourceEntries);
            return GLOG_FAIL(Status::TooBig);
        }
        uint32_t name = 0;
        uint32_t offsetToData = 0;
        reader.PeekAt(at, &name);
        reader.PeekAt(at + 4, &offsetToData);

        // The entry, the shared handle's count block and the slot in its parent's children.
        constexpr uint64_t kEntryCost = sizeof(PeResourceEntry) + 32 + sizeof(SharedHandle<PeResourceEntry>);
        if (!Spend(kEntryCost)) return budgetStatus_;
        SharedHandle<PeResourceEntry> item = MakeShared<PeResourceEntry>();
        if (!item) return GLOG_FAIL(Status::OutOfMemory);
        if (name & kHighBit) {
            const uint64_t text = root + (name & ~kHighBit);
            uint16_t length = 0;
            if (!reader.PeekAt(text, &length) || OutOfRange(image.length, text + 2, uint64_t{length} * 2)) {
                GLOG(Logging::Error, "invalid resource directory name (outside the bounds of the program)");
                continue;
            }
            if (!Spend(uint64_t{length} * sizeof(char16_t))) return budgetStatus_;
            item->named = true;
            std::span<const uint8_t> units;
            reader.SpanAt(text + 2, size_t{length} * 2, &units);  // in bounds: checked above
            item->name.resize(length);
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(item->name.data(), units.data(), units.size());
            } else {
                for (uint16_t i = 0; i < length; ++i)
                    item->name[i] = static_cast<char16_t>(units[2 * i] | (units[2 * i + 1] << 8));
            }
        } else {
            item->id = name;
        }

        if (offsetToData & kHighBit) {
            const uint64_t child = root + (offsetToData & ~kHighBit);
            if (visited->count(child) != 0) {
                if (++*revisits == 1) {
                    const std::string file = Strings::ForLog(path_.Wide(true));
                    if (image.pe64)
                        GLOG(Logging::Error, "found a resource directory recursion! bailing [%s]", file.c_str());
                    else
                        GLOG(Logging::Error, "found recursion in the resource directory! not recursing [%s]",
                             file.c_str());
                }
                output.push_back(std::move(item));
                continue;
            }
            if (frame.depth + 1 >= kMaxResourceDepth) {
                GLOG(Logging::Error, "resource directory nested deeper than %u levels, not walking it",
                     kMaxResourceDepth);
                output.push_back(std::move(item));
                continue;
            }
            visited->insert(child);
            item->kind = PeResourceEntry::Directory;
            Frame next;
            const uint32_t depth = frame.depth + 1;
            status = open(child, depth, item, &next);  // `frame` is invalid after the push below
            if (status != Status::Success) return status;
            stack.push_back(std::move(next));
            continue;
        }

        const uint64_t dataEntry = root + offsetToData;
        if (OutOfRange(image.length, dataEntry, 16)) return GLOG_FAIL(Status::InvalidValue);
        uint32_t dataRva = 0;
        uint32_t dataSize = 0;
        reader.PeekAt(dataEntry, &dataRva);
        reader.PeekAt(dataEntry + 4, &dataSize);
        item->kind = PeResourceEntry::Data;
        item->size = dataSize;
        uint64_t data = 0;
        status = RvaToOffset(dataRva, &data);
        if (status != Status::Success) return status;
        if (OutOfRange(image.length, data, dataSize)) return GLOG_FAIL(Status::InvalidValue);
        item->entropy = BudgetedEntropy(image.data, data, data + dataSize);
        output.push_back(std::move(item));
    }
    return Status::Success;
}

Status PeInfo::ReadVersionStrings(const Unicode& path, std::vector<PeVersionString>* out) {
    if (path.IsEmpty() || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const SharedHandle<WinApi> api = WinApi::Instance();
    if (!api) return GLOG_FAIL(Status::OutOfMemory);
    Platform::GetFileVersionInfoSizeExWFunction getSize = nullptr;
    Platform::GetFileVersionInfoExWFunction getInfo = nullptr;
    Platform::VerQueryValueWFunction query = nullptr;
    Status status = api->GetFunction(kVersionDll, "GetFileVersionInfoSizeExW", &getSize);
    if (status == Status::Success) status = api->GetFunction(kVersionDll, "GetFileVersionInfoExW", &getInfo);
    if (status == Status::Success) status = api->GetFunction(kVersionDll, "VerQueryValueW", &query);
    if (status != Status::Success) return GLOG_FAIL(status);

    const std::u16string wide = path.Wide(true);
    uint32_t handle = 0;
    const uint32_t size = getSize(0, wide.c_str(), &handle);
    if (size == 0) {
        const Platform::ErrorCode code = Platform::GetLastError();
        if (code == Platform::kErrorResourceTypeNotFound) return Status::Success;  // no version resource
        SystemStatus::Set(code);
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    std::vector<uint8_t> block(size, 0);
    if (!getInfo(0, wide.c_str(), 0, size, block.data())) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    void* translations = nullptr;
    uint32_t translationsLength = 0;
    if (!query(block.data(), u"\\VarFileInfo\\Translation", &translations, &translationsLength)) {
        SystemStatus::Set(Platform::GetLastError());
        return GLOG_FAIL_SYSTEM(Status::ExternalFailure);
    }
    const ByteReader pairs(translations, translationsLength);
    for (uint32_t i = 0; i < translationsLength / 4; ++i) {
        uint16_t language = 0;
        uint16_t codePage = 0;
        pairs.PeekAt(i * 4, &language);
        pairs.PeekAt(i * 4 + 2, &codePage);
        for (const char* key : kVersionKeys) {
            char subBlock[1024];
            std::snprintf(subBlock, sizeof(subBlock), "\\StringFileInfo\\%04x%04x\\%s", language, codePage,
                          key);
            std::u16string query16(subBlock, subBlock + std::strlen(subBlock));
            void* value = nullptr;
            uint32_t length = 0;
            if (!query(block.data(), query16.c_str(), &value, &length)) continue;
            // A table may repeat one translation many times over, each finding the same
            // long values again.
            if (!Spend(sizeof(PeVersionString) + (std::strlen(key) + length) * sizeof(char16_t)))
                return budgetStatus_;
            PeVersionString entry;
            entry.language = language;
            entry.codePage = codePage;
            entry.key.assign(key, key + std::strlen(key));
            const ByteReader text(value, size_t{length} * 2);
            for (uint32_t c = 0; c < length; ++c) {
                char16_t unit = 0;
                if (!text.PeekAt(size_t{c} * 2, &unit) || unit == 0) break;
                entry.value.push_back(unit);
            }
            out->push_back(std::move(entry));
        }
    }
    return Status::Success;
}

}  // namespace gardelin
