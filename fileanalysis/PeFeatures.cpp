// The malware model's feature vector of a PE image: the byte histogram of the whole image,
// then the blocks taken from a Features parse, in the order the model's trees expect.
#include "fileanalysis/PeFeatures.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>
#include <set>

#include "fileanalysis/ByteHistogram.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/FileCache.h"
#include "foundation/HashC.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "PeInfo";

// Local end of each block within the parsed members (the vector from member 256).
constexpr uint32_t kHeaderEnd = 10;
constexpr uint32_t kSectionEnd = 292;
constexpr uint32_t kVersionEnd = 548;
constexpr uint32_t kExportEnd = 804;
constexpr uint32_t kImportEnd = 2252;
constexpr uint32_t kFileSizeEnd = 2253;
constexpr uint32_t kOverlayEnd = 2258;
constexpr uint32_t kResourceEnd = 2514;
constexpr uint32_t kEntryPointEnd = 2770;
constexpr uint32_t kRichEnd = 2834;
constexpr uint32_t kDebugEnd = 2838;
constexpr uint32_t kDotNetEnd = 2891;
constexpr uint32_t kNgramEnd = 3147;
constexpr uint32_t kBadStringEnd = 3177;

// Section block layout (local indexes).
constexpr uint32_t kGroupSize = 5;
constexpr uint32_t kOtherGroups = 195;
constexpr uint32_t kMaxOtherGroups = 10;
constexpr uint32_t kOtherNameBuckets = 245;
constexpr uint32_t kSectionTotal = 277;
constexpr uint32_t kRawSizeZero = 278;
constexpr uint32_t kEmptyName = 279;
constexpr uint32_t kNotPaged = 280;
constexpr uint32_t kEmptyWritableCode = 281;
constexpr uint32_t kMemNotPaged = 0x08000000;
constexpr uint32_t kMemExecuteReadWrite = 0xE0000000;

// Import block layout (local indexes).
constexpr uint32_t kUnlistedDllBuckets = 256;
constexpr uint32_t kListedFunctionBuckets = 288;
constexpr uint32_t kUnlistedFunctionBuckets = 1312;
constexpr uint32_t kImportSummary = 1440;

void WriteSectionGroup(float* group, size_t position, const PeSection& section) {
    group[0] = static_cast<float>(position);
    group[1] = static_cast<float>(section.virtualSize);
    group[2] = static_cast<float>(section.sizeOfRawData);
    group[3] = group[1] - group[2];
    group[4] = section.entropy;
}

int KnownSectionRow(const std::string& name) {
    for (size_t j = 0; j < PeKnownSectionNames::kCount; ++j) {
        if (name == PeKnownSectionNames::kNames[j]) return static_cast<int>(j);
    }
    return -1;
}

int KnownDllRow(const std::string& lowerName) {
    // The table is sorted bytewise: a binary search finds the row.
    size_t low = 0;
    size_t high = PeKnownDlls::kCount;
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const int order = std::strcmp(lowerName.c_str(), PeKnownDlls::kNames[middle]);
        if (order == 0) return static_cast<int>(middle);
        if (order < 0) high = middle;
        else low = middle + 1;
    }
    return -1;
}

std::string LowerAscii(std::string text) {
    Strings::ToLowerAsciiInPlace(&text);
    return text;
}

void AddResourceEntry(const PeResourceEntry& entry, uint32_t depth, float* values) {
    char text[64];
    if (depth == 0 || depth == 2) {
        std::snprintf(text, sizeof(text), depth == 0 ? "type_0x%x" : "lang_0x%x", entry.id);
        PeFeatures::AddToBuckets(values, 8, text);
    }
    if (entry.kind == PeResourceEntry::Directory) {
        // The parser caps the tree's depth; the walk keeps its own bound all the same.
        if (depth >= 64) return;
        for (const SharedHandle<PeResourceEntry>& child : entry.children) {
            if (child) AddResourceEntry(*child, depth + 1, values);
        }
    } else if (entry.kind == PeResourceEntry::Data) {
        std::snprintf(text, sizeof(text), "size_0x%" PRIx64, entry.size);
        PeFeatures::AddToBuckets(values, 8, text);
        std::snprintf(text, sizeof(text), "entropy_%6.6f", static_cast<double>(entry.entropy));
        PeFeatures::AddToBuckets(values, 8, text);
    }
}

}  // namespace

namespace PeFeatures {

uint32_t FeatureHash(std::string_view text) {
    uint32_t hash = 0x811C9DC5u;
    if (!text.empty()) (void)HashC::Fnv1a32(text.data(), text.size(), &hash);  // non-null input
    return hash;
}

float FeatureSign(std::string_view text) {
    std::string signed_("sign_");
    signed_.append(text);
    return (FeatureHash(signed_) & 1) ? 1.0f : -1.0f;
}

void AddToBuckets(float* values, uint32_t bits, std::string_view text) {
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    values[FeatureHash(text) & mask] += FeatureSign(text);
}

float CaseEntropy(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0 || a == b) return 0.0f;
    const double p = static_cast<double>(a) / static_cast<double>(b);
    return static_cast<float>(-(p * std::log2(p)) - (1.0 - p) * std::log2(1.0 - p));
}

const PeSection* FindSectionForRva(const PeInfo& info, uint64_t rva) {
    for (const PeSection& section : info.sections) {
        if (section.virtualAddress <= rva && rva <= section.virtualAddress + section.sizeOfRawData) return &section;
    }
    return nullptr;
}

Status AddSectionFeatures(PeInfo* info, float* values, uint32_t count) {
    if (info == nullptr || values == nullptr || count < kSectionCount) return GLOG_FAIL(Status::InvalidParameter);
    if (const PeSection* entry = FindSectionForRva(*info, info->entryPoint)) {
        WriteSectionGroup(values, static_cast<size_t>(entry - info->sections.data()) + 1, *entry);
    }
    bool seen[PeKnownSectionNames::kCount] = {};
    uint32_t otherGroups = 0;
    uint32_t rawSizeZero = 0;
    uint32_t emptyName = 0;
    uint32_t notPaged = 0;
    uint32_t emptyWritableCode = 0;
    bool upx0 = false;
    bool upx1 = false;
    size_t position = 0;
    for (const PeSection& section : info->sections) {
        ++position;
        if (section.sizeOfRawData == 0) {
            ++rawSizeZero;
            if ((section.characteristics & kMemExecuteReadWrite) == kMemExecuteReadWrite) ++emptyWritableCode;
        }
        if (section.characteristics & kMemNotPaged) ++notPaged;
        if (section.name.empty()) ++emptyName;
        if (section.name == "UPX0") upx0 = true;
        if (section.name == "UPX1") upx1 = true;
        const int row = KnownSectionRow(section.name);
        if (row >= 0 && !seen[row]) {
            seen[row] = true;
            WriteSectionGroup(values + kGroupSize * (static_cast<uint32_t>(row) + 1), position, section);
            continue;
        }
        if (otherGroups < kMaxOtherGroups) {
            WriteSectionGroup(values + kOtherGroups + kGroupSize * otherGroups, position, section);
            ++otherGroups;
        }
        AddToBuckets(values + kOtherNameBuckets, 5, section.name);
    }
    values[kSectionTotal] = static_cast<float>(info->sections.size());
    values[kRawSizeZero] = static_cast<float>(rawSizeZero);
    values[kEmptyName] = static_cast<float>(emptyName);
    values[kNotPaged] = static_cast<float>(notPaged);
    values[kEmptyWritableCode] = static_cast<float>(emptyWritableCode);
    if (upx0 && upx1) info->upxSections = true;
    return Status::Success;
}

Status AddImportFeatures(const PeInfo& info, float* values, uint32_t count) {
    if (values == nullptr || count < kImportCount) return GLOG_FAIL(Status::InvalidParameter);
    uint32_t listedEntries = 0;
    uint32_t unlistedEntries = 0;
    uint64_t listedUpper = 0;
    uint64_t listedLetters = 0;
    uint64_t unlistedUpper = 0;
    uint64_t unlistedLetters = 0;
    std::set<std::string> listedTexts;
    std::set<std::string> unlistedTexts;
    for (const auto& [dll, functions] : info.imports) {
        const uint64_t w = functions.size();
        uint64_t letters = 0;
        uint64_t upper = 0;
        for (char c : dll) {
            if (c == '.') break;
            if (c >= 'A' && c <= 'Z') {
                ++letters;
                ++upper;
            } else if (c >= 'a' && c <= 'z') {
                ++letters;
            }
        }
        const std::string lower = LowerAscii(dll);
        const int row = KnownDllRow(lower);
        if (row >= 0) {
            values[row] += static_cast<float>(w);
            ++listedEntries;
            listedUpper += upper * w;
            listedLetters += letters * w;
            for (const std::string& function : functions) {
                std::string text = lower + "!" + LowerAscii(function);
                AddToBuckets(values + kListedFunctionBuckets, 10, text);
                listedTexts.insert(std::move(text));
            }
        } else {
            AddToBuckets(values + kUnlistedDllBuckets, 5, dll);
            ++unlistedEntries;
            unlistedUpper += upper * w;
            unlistedLetters += letters * w;
            for (const std::string& function : functions) {
                std::string text = dll + "!" + function;
                AddToBuckets(values + kUnlistedFunctionBuckets, 7, text);
                unlistedTexts.insert(std::move(text));
            }
        }
    }
    float* summary = values + kImportSummary;
    summary[0] = static_cast<float>(listedEntries + unlistedEntries);
    summary[1] = static_cast<float>(listedTexts.size() + unlistedTexts.size());
    summary[2] = static_cast<float>(listedEntries);
    summary[3] = static_cast<float>(listedTexts.size());
    summary[4] = static_cast<float>(unlistedEntries);
    summary[5] = static_cast<float>(unlistedTexts.size());
    // The sums stay 64-bit: an image with many large import lists must not wrap them.
    summary[6] = CaseEntropy(listedUpper, listedLetters);
    summary[7] = CaseEntropy(unlistedUpper, unlistedLetters);
    return Status::Success;
}

Status AddResourceFeatures(const PeInfo& info, float* values, uint32_t count) {
    if (values == nullptr || count < kResourceEnd - kOverlayEnd) return GLOG_FAIL(Status::InvalidParameter);
    for (const SharedHandle<PeResourceEntry>& entry : info.resources) {
        if (entry) AddResourceEntry(*entry, 0, values);
    }
    return Status::Success;
}

Status AddDebugFeatures(const PeInfo& info, float* values, uint32_t count) {
    if (values == nullptr) return GLOG_FAIL(Status::InvalidInput);
    if (count < kDebugCount) return GLOG_FAIL(Status::OutOfRange);
    if (info.debugEntries.empty()) return Status::Success;
    const PeDebugEntry& entry = info.debugEntries.front();
    const std::string& path = entry.pdbPath;
    uint32_t separators = 0;
    for (char c : path) {
        if (c == '\\' || c == '/') ++separators;
    }
    uint32_t drive = 0;
    if (path.size() > 2 && path[1] == ':' && path[0] >= 'a' && path[0] <= 'z') {
        drive = static_cast<uint32_t>(path[0] - 'a') + 1;
    }
    values[0] = static_cast<float>(entry.age);
    values[1] = static_cast<float>(separators);
    values[2] = static_cast<float>(drive);
    values[3] = static_cast<float>(path.size());
    return Status::Success;
}

Status ExtractFeatures(PeInfo* info, float* values, uint32_t count) {
    if (info == nullptr || values == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const auto fits = [count](uint32_t end) { return count >= end; };

    if (!fits(kHeaderEnd)) return GLOG_FAIL(Status::OutOfRange);
    const uint32_t header[10] = {info->osVersionMajor,        info->osVersionMinor,       info->linkerVersionMajor,
                                 info->linkerVersionMinor,    info->subsystemVersionMajor, info->subsystemVersionMinor,
                                 info->imageVersionMajor,     info->imageVersionMinor,    info->machine,
                                 info->timeStamp};
    for (uint32_t i = 0; i < kHeaderEnd; ++i) values[i] = static_cast<float>(header[i]);

    if (!fits(kSectionEnd)) return GLOG_FAIL(Status::OutOfRange);
    Status status = AddSectionFeatures(info, values + kHeaderEnd, kSectionEnd - kHeaderEnd);
    if (status != Status::Success) return GLOG_FAIL(status);

    if (!fits(kVersionEnd)) return GLOG_FAIL(Status::OutOfRange);
    float* versions = values + kSectionEnd;
    for (const PeVersionString& version : info->versionStrings) {
        const uint8_t language[2] = {static_cast<uint8_t>(version.language & 0xFF),
                                     static_cast<uint8_t>(version.language >> 8)};
        const uint8_t codePage[2] = {static_cast<uint8_t>(version.codePage & 0xFF),
                                     static_cast<uint8_t>(version.codePage >> 8)};
        AddToBuckets(versions, 8, std::string_view(reinterpret_cast<const char*>(language), 2));
        AddToBuckets(versions, 8, std::string_view(reinterpret_cast<const char*>(codePage), 2));
        std::string key;
        std::string value;
        (void)Strings::WideToUtf8(version.key, &key);  // unconvertible text hashes as empty
        (void)Strings::WideToUtf8(version.value, &value);
        AddToBuckets(versions, 8, key);
        AddToBuckets(versions, 8, value);
    }

    if (!fits(kExportEnd)) return GLOG_FAIL(Status::OutOfRange);
    for (const PeExport& exported : info->exports) AddToBuckets(values + kVersionEnd, 8, exported.name);

    if (!fits(kImportEnd)) return GLOG_FAIL(Status::OutOfRange);
    status = AddImportFeatures(*info, values + kExportEnd, kImportEnd - kExportEnd);
    if (status != Status::Success) return GLOG_FAIL(status);

    if (!fits(kFileSizeEnd)) return GLOG_FAIL(Status::OutOfRange);
    const float fileSize = static_cast<float>(info->GetSize());
    values[kImportEnd] = fileSize;

    if (!fits(kOverlayEnd)) return GLOG_FAIL(Status::OutOfRange);
    if (info->hasOverlay) {
        float* overlay = values + kFileSizeEnd;
        overlay[0] = 1.0f;
        overlay[1] = static_cast<float>(info->overlayKind);
        overlay[2] = static_cast<float>(info->overlaySize);
        overlay[3] = info->overlayEntropy;
        overlay[4] = overlay[2] / fileSize;
    }

    if (!fits(kResourceEnd)) return GLOG_FAIL(Status::OutOfRange);
    (void)AddResourceFeatures(*info, values + kOverlayEnd, kResourceEnd - kOverlayEnd);  // else stays 0

    if (!fits(kEntryPointEnd)) return GLOG_FAIL(Status::OutOfRange);
    for (uint32_t i = 0; i < 256; ++i) values[kResourceEnd + i] = static_cast<float>(info->entryPointHistogram[i]);

    if (!fits(kRichEnd)) return GLOG_FAIL(Status::OutOfRange);
    const uint32_t richCount = info->richCount < info->richValues.size() ? info->richCount
                                                                         : static_cast<uint32_t>(info->richValues.size());
    for (uint32_t i = 0; i < richCount; ++i) {
        const uint32_t x = info->richValues[i];
        values[kEntryPointEnd + (x & 63)] += (x & 1) ? 1.0f : -1.0f;
    }

    if (!fits(kDebugEnd)) return GLOG_FAIL(Status::OutOfRange);
    status = AddDebugFeatures(*info, values + kRichEnd, kDebugEnd - kRichEnd);
    if (status != Status::Success) return GLOG_FAIL(status);

    if (!fits(kDotNetEnd)) return GLOG_FAIL(Status::OutOfRange);
    // A native image has no .NET block: its members stay 0.
    (void)info->dotNet.GetFeatures(values + kDebugEnd);

    if (!fits(kNgramEnd)) return GLOG_FAIL(Status::OutOfRange);
    for (uint32_t i = 0; i < 256; ++i) values[kDotNetEnd + i] = info->ngramSlots[i];

    if (!fits(kBadStringEnd)) return GLOG_FAIL(Status::OutOfRange);
    for (uint32_t i = 0; i < 30; ++i) values[kNgramEnd + i] = info->badStringSlots[i];
    return Status::Success;
}

Status ComputeFeatures(const uint8_t* data, uint32_t length, float** out, uint32_t* count, PeInfo* info) {
    if (out == nullptr || count == nullptr || info == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    auto* vector = static_cast<float*>(Memory::Alloc(sizeof(float) * kFeatureCount));
    auto* histogram = static_cast<uint64_t*>(Memory::Alloc(sizeof(uint64_t) * ByteHistogram::kBinCount));
    const auto fail = [&](Status status) {
        Memory::Free(vector);
        Memory::Free(histogram);
        return status;
    };
    if (vector == nullptr || histogram == nullptr) return fail(GLOG_FAIL(Status::OutOfMemory));
    // The parse reads the signature and the version resource from the file itself.
    if (!info->HasPath()) return fail(GLOG_FAIL(Status::UnexpectedFailure));
    uint32_t bins = ByteHistogram::kBinCount;
    Status status = ByteHistogram::Compute(data, length, &histogram, &bins);
    if (status != Status::Success) return fail(GLOG_FAIL(status));
    for (uint32_t i = 0; i < ByteHistogram::kBinCount; ++i) vector[i] = static_cast<float>(histogram[i]);

    status = PeInfo::ParseBuffer(data, length, info, PeParseOptions::Features, false);
    if (status != Status::Success) return fail(GLOG_FAIL(status));
    // A block that cannot be filled leaves its members 0; the vector is still whole.
    try {
        (void)ExtractFeatures(info, vector + kHeader, kParsedCount);
    } catch (const std::bad_alloc&) {
        return fail(GLOG_FAIL(Status::OutOfMemory));
    }

    Memory::Free(histogram);
    *out = vector;
    *count = kFeatureCount;
    return Status::Success;
}

Status ComputeFeaturesFromFile(const Unicode& path, float** out, uint32_t* count, PeInfo* info) {
    if (info == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    SharedHandle<Buffer> content = MakeShared<Buffer>();
    if (!content) return GLOG_FAIL(Status::OutOfMemory);
    Status status = File::ReadFile(path, content.Get(), false, static_cast<uint32_t>(PeInfo::kMaxLoadSize));
    if (status != Status::Success) return GLOG_FAIL(status);
    (void)FileCache::AddFile(path, content);  // uncached, the file is read again next time
    GLOG(Logging::Info, "Set file into file cache %s", path.GetUtf8(true).c_str());
    info->SetPath(path);
    status = ComputeFeatures(content->Data(),
                             static_cast<uint32_t>(content->Size()), out, count, info);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace PeFeatures

Status PeInfo::GetFeaturesFromBuffer(const SharedHandle<Buffer>& content, float** features, uint32_t* count) {
    if (!content) return GLOG_FAIL(Status::UnexpectedFailure);
    // Lengths are 32-bit from here on: a larger buffer is refused, never cut short.
    if (content->Size() > UINT32_MAX) return GLOG_FAIL(Status::TooBig);
    const Status status = PeFeatures::ComputeFeatures(content->Data(),
                                                      static_cast<uint32_t>(content->Size()), features, count, this);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status PeInfo::GetFeaturesFromPath(const Unicode& path, float** features, uint32_t* count) {
    const Status status = PeFeatures::ComputeFeaturesFromFile(path, features, count, this);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
