#include "fileanalysis/PeInfo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/ByteHistogram.h"
#include "fileanalysis/YaraLib.h"
#include "foundation/File.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/StringC.h"
#include "foundation/Strings.h"
#include "foundation/WinApi.h"
#include "platform/ByteReader.h"
#include "platform/Clock.h"
#include "platform/PeImage.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "PeInfo";
constexpr char kNtdll[] = "ntdll.dll";

constexpr uint32_t kSignaturePe = 0x00004550;  // "PE\0\0"
constexpr uint32_t kMarkerRich = 0x68636952;   // "Rich"
constexpr uint32_t kMarkerDans = 0x536E6144;   // "DanS"
constexpr size_t kNtHeaders32 = 248;
constexpr size_t kNtHeaders64 = 264;
constexpr char kGeneratedSerializer[] = "Microsoft.Xml.Serialization.GeneratedAssembly";

// The last model scan that overran its time-out, for the whole process: a slow image makes
// the following minute of scans use the short budget, whichever record scans them.
std::atomic<uint64_t> g_lastSlowScan{0};

SharedHandle<PeResourceEntry> CopyResourceTree(const SharedHandle<PeResourceEntry>& root) {
    // Iterative deep copy: pairs of (source, copy) whose children are still to be copied.
    if (!root) return {};
    SharedHandle<PeResourceEntry> top = MakeShared<PeResourceEntry>(*root);
    if (!top) return {};
    std::vector<PeResourceEntry*> pending{top.Get()};
    while (!pending.empty()) {
        PeResourceEntry* entry = pending.back();
        pending.pop_back();
        for (SharedHandle<PeResourceEntry>& child : entry->children) {
            SharedHandle<PeResourceEntry> copy = child ? MakeShared<PeResourceEntry>(*child) : nullptr;
            child = copy;
            if (copy) pending.push_back(copy.Get());
        }
    }
    return top;
}

// The Authenticode step of a Full parse: the signer information of the file at the path
// (the parse does not check its result; a file that does not exist leaves it untouched).
void GetSignerInfoOf(const Unicode& path, SignerInfo* signer) {
    (void)Authenticode::GetSignerInfo(path.Wide(true), signer);
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

PeInfo::PeInfo() : FileInfo(FileType::Pe) {}

PeInfo::PeInfo(const PeInfo& other) : FileInfo(FileType::Pe) {
    CopyFrom(other);
}

PeInfo& PeInfo::operator=(const PeInfo& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

PeInfo::~PeInfo() = default;

void PeInfo::CopyFrom(const PeInfo& other) {
    size_ = other.size_;
    path_ = other.path_;
    hashes_ = other.hashes_;
    entryPointHistogram = other.entryPointHistogram;
    richValues = other.richValues;
    richCount = other.richCount;
    fullyParsed = other.fullyParsed;
    architecture = other.architecture;
    parseOptions = other.parseOptions;
    isDll = other.isDll;
    hasClr = other.hasClr;
    dotNet = other.dotNet;
    generatedSerializer = other.generatedSerializer;
    upxSections = other.upxSections;
    timeStamp = other.timeStamp;
    entryPoint = other.entryPoint;
    imageSize = other.imageSize;
    imports = other.imports;
    importHashEntries = other.importHashEntries;
    exports = other.exports;
    sections = other.sections;
    dataDirectories = other.dataDirectories;
    resources.clear();
    resources.reserve(other.resources.size());
    for (const SharedHandle<PeResourceEntry>& entry : other.resources)
        resources.push_back(CopyResourceTree(entry));
    versionStrings = other.versionStrings;
    osVersionMajor = other.osVersionMajor;
    osVersionMinor = other.osVersionMinor;
    imageVersionMajor = other.imageVersionMajor;
    imageVersionMinor = other.imageVersionMinor;
    subsystemVersionMajor = other.subsystemVersionMajor;
    subsystemVersionMinor = other.subsystemVersionMinor;
    linkerVersionMajor = other.linkerVersionMajor;
    linkerVersionMinor = other.linkerVersionMinor;
    subsystem = other.subsystem;
    machine = other.machine;
    debugEntries = other.debugEntries;
    importHash = other.importHash;
    endOfRawData = other.endOfRawData;
    signer = other.signer;
    hasOverlay = other.hasOverlay;
    overlayKind = other.overlayKind;
    overlaySize = other.overlaySize;
    overlayEntropy = other.overlayEntropy;
    badStringSlots = other.badStringSlots;
    ngramSlots = other.ngramSlots;
}

Status PeInfo::LogFeatures(const float* /*features*/, uint32_t /*count*/) {
    return Status::Success;
}

uint64_t PeInfo::LastSlowScan() {
    return g_lastSlowScan.load(std::memory_order_relaxed);
}

void PeInfo::SetLastSlowScan(uint64_t tick) {
    g_lastSlowScan.store(tick, std::memory_order_relaxed);
}

// ---- Entry points ---------------------------------------------------------------------------

Status PeInfo::ParseBuffer(const uint8_t* data, uint32_t length, PeInfo* info, int32_t options, bool mapped) {
    if (info == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    info->parseOptions = options;
    Status status = Status::Success;
    if (data == nullptr) {
        status = Status::InvalidParameter;
    } else if (length <= 3 || data[0] != 'M' || data[1] != 'Z') {
        status = Status::InvalidFile;
    } else {
        return info->ParseImage(data, length, mapped);
    }
    GLOG_STATUS(status);
    return status;
}

Status PeInfo::ParseFile(const std::u16string& path, PeInfo* info, int32_t options) {
    if (info == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    info->parseOptions = options;
    info->SetPath(Unicode(path));
    return info->Load();
}

Status PeInfo::Load() {
    if (!HasPath()) return GLOG_FAIL(Status::InvalidParameter);
    const std::u16string path = path_.Wide(true);
    if (!IsPeFile(path, false)) return GLOG_FAIL(Status::InvalidFile);
    uint8_t* bytes = nullptr;
    size_t length = 0;
    // ReadAllRaw refuses files over 1 GiB with -10 (TooBig), so the length fits the parser's
    // u32.
    Status status = File::ReadAllRaw(path, &bytes, &length);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    std::unique_ptr<uint8_t, void (*)(void*)> owned(bytes, &Memory::Free);
    if (length > kMaxLoadSize) {
        status = Status::TooBig;
    } else if (length < 2 || bytes[0] != 'M' || bytes[1] != 'Z') {
        status = Status::InvalidFile;
    } else {
        return ParseImage(bytes, static_cast<uint32_t>(length), false);
    }
    GLOG_STATUS(status);
    return status;
}

Status PeInfo::ProbePeFile(const std::u16string& path, bool oplockAware, bool* isPe) {
    if (isPe == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *isPe = false;
    File file;
    Status status = file.Open(Unicode(path), oplockAware ? FileAccess::ReadRequireOplock : FileAccess::Read,
                              false, FileShare::All);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    uint8_t dos[64];
    if (file.Read(dos, sizeof(dos), true) != static_cast<int32_t>(sizeof(dos))) {
        GLOG_STATUS(Status::IoError);
        return Status::IoError;
    }
    if (dos[0] != 'M' || dos[1] != 'Z') return GLOG_FAIL(Status::InvalidFile);
    const int32_t lfanew = byteorder::LoadLittle<int32_t>(dos + 0x3C);
    status = file.Seek(static_cast<int64_t>(lfanew), FileSeek::Begin);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    uint8_t nt[kNtHeaders32];
    if (file.Read(nt, sizeof(nt), true) != static_cast<int32_t>(sizeof(nt))) {
        GLOG_STATUS(Status::IoError);
        return Status::IoError;
    }
    if (byteorder::LoadLittle<uint32_t>(nt) != kSignaturePe) {
        GLOG_STATUS(Status::InvalidFile);
        return Status::InvalidFile;
    }
    *isPe = true;
    return Status::Success;
}

bool PeInfo::IsPeFile(const std::u16string& path, bool oplockAware) {
    bool isPe = false;
    const Status status = ProbePeFile(path, oplockAware, &isPe);
    if (status != Status::Success) GLOG_STATUS(status);
    return isPe;
}

bool PeInfo::IsPeBuffer(const uint8_t* data, size_t length, bool* exceptionSeen) {
    if (exceptionSeen) *exceptionSeen = false;
    if (data == nullptr || length == 0) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    if (length < 8) {
        GLOG_STATUS(Status::InvalidFile);
        return false;
    }
    const ByteReader reader(data, length);
    uint32_t lfanew = 0;
    uint32_t signature = 0;
    if (data[0] != 'M' || data[1] != 'Z' || !reader.PeekAt(0x3C, &lfanew)) return false;
    if (!reader.PeekAt(lfanew, &signature)) {
        GLOG_STATUS(Status::InvalidValue);
        return false;
    }
    return signature == kSignaturePe;
}

Status PeInfo::ComputeImpHash(const std::vector<std::string>& entries, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Md5);
    if (!hash) return GLOG_FAIL(Status::ExternalFailure);
    for (size_t i = 0; i < entries.size(); ++i) {
        Status status = Status::Success;
        if (i > 0) status = hash->Update(",", 1);
        if (status == Status::Success && !entries[i].empty())
            status = hash->Update(entries[i].data(), entries[i].size());
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return status;
        }
    }
    const Status status = hash->FinishHex(out);
    if (status != Status::Success) GLOG_STATUS(status);
    return status;
}

Status PeInfo::ComputeHashes() {
    FileHashes computed;
    const Status status = Hash::HashFile(path_, &computed, true, true, true, 0, false);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    hashes_ = computed;
    return Status::Success;
}

// ---- Tests and translations -----------------------------------------------------------------

bool PeInfo::OutOfRange(uint64_t bufferLength, uint64_t start, uint64_t length) {
    return start > bufferLength || length > bufferLength - start;
}

bool PeInfo::IsPrintableName(const Image& image, uint64_t offset, size_t limit) {
    // A name ends at its zero byte within `limit` bytes, or fills all of them.
    const ByteReader reader(image.data, image.length);
    std::string_view name;
    if (!reader.CStringAt(offset, limit, &name) && !reader.TextAt(offset, limit, &name)) return false;
    uint8_t first = 0;
    if (!reader.PeekAt(offset, &first) || first == 0) return false;
    // The "C" locale's isprint: the ASCII graphic characters and the space.
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

Status PeInfo::RvaToOffset(uint64_t rva, uint64_t* offset) const {
    if (sections.empty()) return GLOG_FAIL(Status::InvalidParameter);
    for (const PeSection& section : sections) {
        if (section.virtualAddress <= rva && rva <= section.virtualAddress + section.sizeOfRawData) {
            *offset = section.pointerToRawData + (rva - section.virtualAddress);
            return Status::Success;
        }
    }
    *offset = 0;
    GLOG_STATUS(Status::InvalidState);
    return Status::InvalidState;
}

Status PeInfo::RawRvaToOffset(const Image& image, uint64_t rva, uint64_t* offset) {
    if ((rva >> 32) == 0) {
        for (const Image::RawSection& section : image.rawSections) {
            if (section.virtualAddress <= rva && rva < uint64_t{section.virtualAddress} + section.sizeOfRawData) {
                *offset = section.pointerToRawData + (rva - section.virtualAddress);
                return Status::Success;
            }
        }
    }
    // No section holds it: as the loader's convention for code-relative addresses, the RVA
    // less BaseOfCode (wrapping); the caller's bounds test decides what that is worth.
    *offset = image.pe64 ? rva - image.baseOfCode
                         : static_cast<uint32_t>(static_cast<uint32_t>(rva) - image.baseOfCode);
    return Status::Success;
}

float PeInfo::BudgetedEntropy(const uint8_t* data, uint64_t start, uint64_t end) {
    if (end <= start) return 0;
    const uint64_t count = end - start;
    if (count > entropyBudget_) return 0;
    entropyBudget_ -= count;
    double entropy = 0;
    if (SlidingEntropy::Compute(data, static_cast<uint32_t>(start), static_cast<uint32_t>(end), &entropy) !=
        Status::Success)
        return 0;
    return static_cast<float>(entropy);
}

bool PeInfo::Spend(uint64_t bytes) {
    if (budgetStatus_ != Status::Success) return false;
    // The clock is read at the first charge and every 64th after it.
    if ((budgetCharges_++ & 63) == 0 && Platform::TickCount64() >= budgetDeadline_) {
        GLOG(Logging::Error, "parse of [%s] ran out of its %llu ms, ending it",
             Strings::ForLog(path_.Wide(true)).c_str(), static_cast<unsigned long long>(budgetMilliseconds_));
        budgetStatus_ = Status::Timeout;
        return false;
    }
    if (bytes > budgetAllowed_ - budgetSpent_) {
        GLOG(Logging::Error, "parse of [%s] would keep more than %llu bytes, ending it",
             Strings::ForLog(path_.Wide(true)).c_str(), static_cast<unsigned long long>(budgetAllowed_));
        budgetStatus_ = Status::TooBig;
        return false;
    }
    budgetSpent_ += bytes;
    return true;
}

// ---- The parse ------------------------------------------------------------------------------

Status PeInfo::ParseImage(const uint8_t* data, uint32_t length, bool mapped) {
    // Everything a parse keeps is charged to its budget first, so memory runs out only when
    // the process is short of it already: that ends this parse, not the agent.
    try {
        return ParseSteps(data, length, mapped);
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
}

Status PeInfo::ParseSteps(const uint8_t* data, uint32_t length, bool mapped) {
    size_ = length;
    if (data == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // Sections and resources may count each byte of the image for entropy a few times over
    // (legitimate images count each once); overlapping hostile tables get 0 beyond that.
    entropyBudget_ = uint64_t{length} * 4 + (16u << 20);
    budgetAllowed_ = budgetFixedBytes_ + length;
    budgetSpent_ = 0;
    budgetCharges_ = 0;
    budgetStatus_ = Status::Success;
    budgetDeadline_ = Platform::TickCount64() + budgetMilliseconds_;

    Platform::RtlImageNtHeaderFunction locate = nullptr;
    Status status = WinApi::Instance()->GetFunction(kNtdll, "RtlImageNtHeader", &locate);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return status;
    }
    const auto* nt = static_cast<const uint8_t*>(locate(data, length));
    if (nt == nullptr) return GLOG_FAIL(Status::InvalidState);

    Image image;
    image.data = data;
    image.length = length;
    image.mapped = mapped;
    image.ntOffset = static_cast<size_t>(nt - data);
    image.optionalOffset = image.ntOffset + 24;
    if (OutOfRange(length, image.ntOffset, kNtHeaders32)) return GLOG_FAIL(Status::InvalidValue);
    const ByteReader reader(data, length);
    uint32_t signature = 0;
    reader.PeekAt(image.ntOffset, &signature);
    if (signature != kSignaturePe) return GLOG_FAIL(Status::InvalidFile);

    uint16_t machineWord = 0;
    uint16_t sectionCount = 0;
    uint16_t optionalSize = 0;
    uint16_t characteristics = 0;
    reader.PeekAt(image.ntOffset + 4, &machineWord);
    reader.PeekAt(image.ntOffset + 6, &sectionCount);
    reader.PeekAt(image.ntOffset + 8, &timeStamp);
    reader.PeekAt(image.ntOffset + 20, &optionalSize);
    reader.PeekAt(image.ntOffset + 22, &characteristics);
    isDll = (characteristics & 0x2000) != 0;
    machine = machineWord;
    switch (machine) {
        case 0x14C: architecture = PeArchitecture::X86; break;
        case 0x200:
            architecture = PeArchitecture::Ia64;
            image.pe64 = true;
            break;
        case 0x8664:
            architecture = PeArchitecture::Amd64;
            image.pe64 = true;
            break;
        default:
            // Other machines are recorded by their COFF fields only.
            return Status::Success;
    }
    image.sectionCount = sectionCount;
    image.sectionTableOffset = image.optionalOffset + optionalSize;
    reader.PeekAt(image.optionalOffset + 20, &image.baseOfCode);
    for (uint32_t i = 0; i < std::min(image.sectionCount, kMaxSections); ++i) {
        const uint64_t header = image.sectionTableOffset + uint64_t{i} * 40;
        Image::RawSection raw{};
        if (!reader.PeekAt(header + 12, &raw.virtualAddress) || !reader.PeekAt(header + 16, &raw.sizeOfRawData) ||
            !reader.PeekAt(header + 20, &raw.pointerToRawData))
            break;
        image.rawSections.push_back(raw);
    }

    // Each step logs its own failure and the parse goes on, unless the budget is spent.
    const bool full = (parseOptions & (PeParseOptions::Full | PeParseOptions::Features)) != 0;
    const auto step = [&](Status result) {
        if (result != Status::Success) GLOG_STATUS(result);
        return budgetStatus_ == Status::Success;
    };
    if (!step(ReadHeaders(image)) || !step(ReadImports(image))) return GLOG_FAIL(budgetStatus_);
    if (full && (!step(ReadDataDirectories(image)) || !step(ReadExports(image)) ||
                 !step(ReadResources(image)) || !step(ReadDebugDirectory(image))))
        return GLOG_FAIL(budgetStatus_);

    status = CheckClr(image);
    if (status == Status::Success && hasClr) {
        if ((status = CheckXmlSerializer(image)) != Status::Success) GLOG_STATUS(status);
    }
    if (hasClr) {
        if ((status = dotNet.Parse(data, length)) != Status::Success) GLOG_STATUS(status);
    }

    if (sections.empty()) return GLOG_FAIL(Status::InvalidFile);
    endOfRawData = sections.back().pointerToRawData + sections.back().sizeOfRawData;

    if (full) {
        if ((status = FindOverlay(data, length)) != Status::Success) GLOG_STATUS(status);
    }
    if (parseOptions & PeParseOptions::Features) {
        (void)ReadEntryPointHistogram(image);  // a feature that cannot be read stays 0
        (void)ReadRichHeader(data, length);
        status = ScanModelRules(data, length);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return status;
        }
    }
    if (full) {
        GetSignerInfoOf(path_, &signer);
        if ((status = ReadVersionStrings(path_, &versionStrings)) != Status::Success) GLOG_STATUS(status);
        if (budgetStatus_ != Status::Success) return GLOG_FAIL(budgetStatus_);
        fullyParsed = true;
    }
    return Status::Success;
}

Status PeInfo::ReadHeaders(const Image& image) {
    const size_t need = image.pe64 ? kNtHeaders64 : kNtHeaders32;
    if (OutOfRange(image.length, image.ntOffset, need)) return GLOG_FAIL(Status::InvalidValue);
    const ByteReader reader(image.data, image.length);
    const size_t opt = image.optionalOffset;
    uint8_t linkerMajor = 0;
    uint8_t linkerMinor = 0;
    reader.PeekAt(opt + 2, &linkerMajor);
    reader.PeekAt(opt + 3, &linkerMinor);
    linkerVersionMajor = linkerMajor;
    linkerVersionMinor = linkerMinor;
    reader.PeekAt(opt + 16, &entryPoint);
    reader.PeekAt(opt + 40, &osVersionMajor);
    reader.PeekAt(opt + 42, &osVersionMinor);
    reader.PeekAt(opt + 44, &imageVersionMajor);
    reader.PeekAt(opt + 46, &imageVersionMinor);
    reader.PeekAt(opt + 48, &subsystemVersionMajor);
    reader.PeekAt(opt + 50, &subsystemVersionMinor);
    reader.PeekAt(opt + 56, &imageSize);
    reader.PeekAt(opt + 68, &subsystem);
    if (OutOfRange(image.length, image.sectionTableOffset, 40)) return GLOG_FAIL(Status::InvalidValue);
    return ReadSectionTable(image);
}

Status PeInfo::ReadSectionTable(const Image& image) {
    const ByteReader reader(image.data, image.length);
    const uint32_t count = std::min(image.sectionCount, kMaxSections);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t header = image.sectionTableOffset + uint64_t{i} * 40;
        if (OutOfRange(image.length, header, 40)) return GLOG_FAIL(Status::InvalidValue);
        PeSection section;
        std::string_view name;
        reader.TextAt(header, 8, &name);
        if (!Spend(sizeof(PeSection))) return budgetStatus_;
        section.name.assign(name);
        uint32_t value = 0;
        reader.PeekAt(header + 8, &value);
        section.virtualSize = value;
        reader.PeekAt(header + 12, &value);
        section.virtualAddress = value;
        reader.PeekAt(header + 16, &value);
        section.sizeOfRawData = value;
        reader.PeekAt(header + 20, &value);
        section.pointerToRawData = value;
        reader.PeekAt(header + 36, &section.characteristics);
        if (section.pointerToRawData < image.length) {
            const uint64_t end =
                std::min<uint64_t>(section.pointerToRawData + section.sizeOfRawData, image.length);
            section.entropy = BudgetedEntropy(image.data, section.pointerToRawData, end);
        }
        sections.push_back(std::move(section));
    }
    return Status::Success;
}

Status PeInfo::ReadDataDirectories(const Image& image) {
    const uint64_t at = image.optionalOffset + (image.pe64 ? 112 : 96);
    if (OutOfRange(image.length, at, 16 * 8)) return GLOG_FAIL(Status::InvalidValue);
    const ByteReader reader(image.data, image.length);
    dataDirectories.clear();
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t address = 0;
        uint32_t size = 0;
        reader.PeekAt(at + i * 8, &address);
        reader.PeekAt(at + i * 8 + 4, &size);
        dataDirectories.push_back({address, size});
    }
    return Status::Success;
}

Status PeInfo::CheckClr(const Image& image) {
    if (image.data == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (OutOfRange(image.length, image.ntOffset, image.pe64 ? kNtHeaders64 : kNtHeaders32))
        return GLOG_FAIL(Status::InvalidValue);
    const ByteReader reader(image.data, image.length);
    const uint64_t at = image.optionalOffset + (image.pe64 ? 112 : 96) + 14 * 8;
    uint32_t address = 0;
    uint32_t size = 0;
    reader.PeekAt(at, &address);
    reader.PeekAt(at + 4, &size);
    hasClr = address != 0 && size != 0;
    return Status::Success;
}

Status PeInfo::CheckXmlSerializer(const Image& image) {
    if (!isDll || image.length % 512 != 0) return Status::Success;
    if (sections.empty()) return GLOG_FAIL(Status::InvalidState);
    const ByteReader reader(image.data, image.length);
    const uint64_t at = image.optionalOffset + (image.pe64 ? 112 : 96) + 14 * 8;
    uint32_t clrRva = 0;
    uint32_t clrSize = 0;
    reader.PeekAt(at, &clrRva);
    reader.PeekAt(at + 4, &clrSize);
    uint64_t header = 0;
    Status status = RvaToOffset(clrRva, &header);
    if (status != Status::Success) return status;
    if (header >= image.length) return GLOG_FAIL(Status::InvalidState);
    uint32_t metadataRva = 0;
    uint32_t metadataSize = 0;
    if (OutOfRange(image.length, header, clrSize) || !reader.PeekAt(header + 8, &metadataRva) ||
        !reader.PeekAt(header + 12, &metadataSize))
        return GLOG_FAIL(Status::InvalidValue);
    uint64_t metadata = 0;
    if ((status = RvaToOffset(metadataRva, &metadata)) != Status::Success) return status;
    if (metadata >= image.length) return GLOG_FAIL(Status::InvalidState);
    std::span<const uint8_t> metadataBytes;
    if (!reader.SpanAt(metadata, metadataSize, &metadataBytes)) return GLOG_FAIL(Status::InvalidValue);
    if (Strings::MemFind(metadataBytes.data(), metadataBytes.size(), kGeneratedSerializer,
                         sizeof(kGeneratedSerializer) - 1))
        generatedSerializer = true;
    return Status::Success;
}

Status PeInfo::FindOverlay(const uint8_t* data, uint32_t length) {
    // The largest end of a section's raw data or of a data directory (addresses as they
    // are: the certificate directory's is a file offset) that lies below the file size.
    uint64_t end = 0;
    for (const PeSection& section : sections) {
        const uint64_t rawEnd = section.pointerToRawData + section.sizeOfRawData;
        if (rawEnd < length && rawEnd > end) end = rawEnd;
    }
    for (const PeDataDirectory& directory : dataDirectories) {
        const uint64_t directoryEnd = directory.virtualAddress + directory.size;
        if (directoryEnd < length && directoryEnd > end) end = directoryEnd;
    }
    if (length <= end) return Status::Success;
    hasOverlay = true;
    overlaySize = static_cast<uint32_t>(length - end);
    double entropy = 0;
    if (SlidingEntropy::Compute(data, static_cast<uint32_t>(end), length, &entropy) == Status::Success)
        overlayEntropy = static_cast<float>(entropy);
    std::span<const uint8_t> overlay;
    if (!ByteReader(data, length).SpanAt(end, overlaySize, &overlay)) return GLOG_FAIL(Status::InvalidValue);
    overlayKind = std::any_of(overlay.begin(), overlay.end(), [](uint8_t c) { return c >= 0x80; }) ? 2 : 1;
    return Status::Success;
}

Status PeInfo::ReadEntryPointHistogram(const Image& image) {
    if (machine != 0x14C && machine != 0x200 && machine != 0x8664) return Status::Success;
    uint64_t offset = 0;
    Status status = RvaToOffset(entryPoint, &offset);
    if (status != Status::Success) return status;
    std::span<const uint8_t> entryBytes;
    if (!ByteReader(image.data, image.length).SpanAt(offset, 64, &entryBytes))
        return GLOG_FAIL(Status::InvalidValue);
    uint64_t* histogram = nullptr;
    uint32_t bins = 0;
    status = ByteHistogram::Compute(entryBytes.data(), 64, &histogram, &bins);
    if (status != Status::Success) return status;
    std::unique_ptr<uint64_t, void (*)(void*)> owned(histogram, &Memory::Free);
    if (bins != entryPointHistogram.size()) return GLOG_FAIL(Status::OutOfRange);
    std::copy(histogram, histogram + bins, entryPointHistogram.begin());
    return Status::Success;
}

Status PeInfo::ReadRichHeader(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 384) return GLOG_FAIL(Status::InvalidParameter);
    // Every index below stays under 96, inside the 384 bytes checked above.
    const ByteReader reader(data, length);
    auto dword = [&reader](size_t index) {
        uint32_t value = 0;
        (void)reader.PeekAt(index * 4, &value);
        return value;
    };
    // "Rich" within the first 64 dwords, the key after it, and "DanS" (xor the key) before.
    size_t start = 0;
    uint32_t key = 0;
    bool found = false;
    for (size_t k = 0; k < 64 && !found; ++k) {
        if (dword(k) != kMarkerRich) continue;
        key = dword(k + 1);
        for (size_t j = k; j-- > 0;) {
            if ((dword(j) ^ key) == kMarkerDans) {
                start = j;
                found = true;
                break;
            }
        }
    }
    if (!found) return GLOG_FAIL(Status::InvalidState);
    if (dword(start + 1) != key || dword(start + 2) != key || dword(start + 3) != key) {
        GLOG(Logging::Error, "Rich signature failed for file [%s]",
             Strings::ForLog(path_.Wide(true)).c_str());
        return GLOG_FAIL(Status::InvalidState);
    }
    for (size_t i = 4; i < 32; i += 2) {
        const uint32_t value = dword(start + i);
        if (value == kMarkerRich) {
            if (dword(start + i + 1) == key) return Status::Success;
            return GLOG_FAIL(Status::InvalidState);
        }
        if (richCount + 2 > richValues.size()) return GLOG_FAIL(Status::InvalidState);
        richValues[richCount++] = value ^ key;
        richValues[richCount++] = dword(start + i + 1) ^ key;
    }
    return Status::Success;
}

Status PeInfo::ScanModelRules(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return GLOG_FAIL(Status::InvalidParameter);
    YaraLib* yara = YaraLib::Get();
    if (yara == nullptr || !yara->IsReady()) return GLOG_FAIL(Status::InvalidState);

    const uint64_t now = Platform::TickCount64();
    const uint64_t lastSlow = LastSlowScan();
    const uint32_t shortBudget = yara->GetDefaultTimeout();
    const uint32_t budget =
        (lastSlow != 0 && now - lastSlow < kSlowScanWindow) ? shortBudget : kModelScanBudget;
    std::vector<SharedHandle<YaraHit>> hits;
    uint64_t elapsed = 0;
    const Status scan = yara->ScanBufferTimed(data, length, kModelRuleSet, budget, true, &hits, &elapsed);
    if ((elapsed > shortBudget || scan == Status::Timeout) && budget != shortBudget)
        SetLastSlowScan(Platform::TickCount64());
    if (scan == Status::Timeout) return GLOG_FAIL(scan);

    for (const SharedHandle<YaraHit>& hit : hits) {
        if (!hit || hit->matches.empty() || !hit->matches.front()) continue;
        const std::string& id = hit->ruleIdentifier;
        const size_t underscore = id.find('_');
        const std::string digits = underscore == std::string::npos ? id : id.substr(underscore + 1);
        uint32_t number = 0;
        const Status status = StringC::ParseUint32(digits.c_str(), digits.size(), &number);
        if (status != Status::Success) return GLOG_FAIL(status);
        const float value = static_cast<float>(1 + hit->matches.front()->offset);
        if (number < ngramSlots.size()) {
            ngramSlots[number] = value;
        } else if (number - ngramSlots.size() < badStringSlots.size()) {
            badStringSlots[number - ngramSlots.size()] = value;
        } else {
            return GLOG_FAIL(Status::OutOfRange);
        }
    }
    return Status::Success;
}

}  // namespace gardelin
