// PeInfo: the parsed record of a PE image (PE32 or PE32+), held in memory or read from disk.
//
// One parse fills header fields, the section table, imports grouped by DLL with their
// import-hash entries, and the .NET markers (Basic); a Full parse adds data directories,
// export names, resources, CodeView debug entries, the overlay, the Authenticode result and
// the version strings; a Features parse adds the entry-point histogram, the Rich header and
// the hits of the malware model's YARA rules.
//
// Hostile images are the normal case. The parser never maps or runs the image: every read
// goes through a bounds-checked ByteReader over the buffer it was given, and a malformed
// part is logged and skipped, or ends that part of the parse; only a buffer that is no PE
// image at all, one without sections, and a failed model scan (no rules, a time-out, a rule
// number outside the slots) fail a parse.
// Nothing an image says can make the parser loop or allocate without bound: the resource
// walk is iterative and at most 16 directories deep, and import descriptors, thunks per DLL
// and export names are each capped at 65,536. Those caps bound counts, not what each entry
// copies (one 4 KiB name may stand behind every thunk, one 32 KiB path behind every debug
// entry, one 65,535-unit name behind every resource entry), so every parse also has one
// budget over what it keeps and how long its walks take: the bytes of names, paths,
// import-hash entries, debug and resource entries may reach kParseBytesFixed plus the
// image's length, and the walks may run kParseMilliseconds. Beyond either the parse ends
// with -10 (TooBig, bytes) or -17 (Timeout, time), keeping what it had read; a failed
// allocation ends it with -6 (OutOfMemory), never the process.
//
// A PeInfo has no lock: one thread parses it, its owner serialises every other use. The
// YARA engine and the routine table it reaches are shared services with their own locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "fileanalysis/Authenticode.h"
#include "fileanalysis/DotNetInfo.h"
#include "fileanalysis/FileInfo.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"

namespace gardelin {

// How deep a parse goes; only the bits of 2 and 4 are tested, so 0 or 1 is Basic.
namespace PeParseOptions {
inline constexpr int32_t Basic = 1;
inline constexpr int32_t Full = 2;
inline constexpr int32_t Features = 4;
}  // namespace PeParseOptions

namespace PeArchitecture {
inline constexpr int32_t None = 0;
inline constexpr int32_t X86 = 1;    // Machine 0x14C, PE32 layout
inline constexpr int32_t Ia64 = 2;   // Machine 0x200, PE32+ layout
inline constexpr int32_t Amd64 = 3;  // Machine 0x8664, PE32+ layout
}  // namespace PeArchitecture

// One section header as parsed.
struct PeSection {
    std::string name;  // up to the first zero byte, at most 8 characters
    uint64_t virtualAddress = 0;
    uint64_t virtualSize = 0;
    uint64_t pointerToRawData = 0;
    uint64_t sizeOfRawData = 0;
    float entropy = 0;  // bits per byte of the raw bytes; 0 when they could not be read
    uint32_t characteristics = 0;
};

struct PeDataDirectory {
    uint64_t virtualAddress = 0;
    uint64_t size = 0;
};

struct PeExport {
    std::string name;  // at most 64 characters
    uint16_t ordinal = 0;
};

// A CodeView entry of the debug directory.
struct PeDebugEntry {
    uint32_t age = 0;
    std::string pdbPath;
};

struct PeVersionString {
    uint16_t language = 0;
    uint16_t codePage = 0;
    std::u16string key;
    std::u16string value;
};

// One entry of the resource tree; a parent's children vector owns its children.
struct PeResourceEntry {
    enum Kind : int32_t { NotWalked = 0, Directory = 1, Data = 2 };

    bool named = false;
    std::u16string name;  // named entries only
    uint32_t id = 0;      // the raw Name field of an ID entry; 0 for named entries
    int32_t kind = NotWalked;
    std::vector<SharedHandle<PeResourceEntry>> children;  // kind Directory
    uint64_t size = 0;                                    // kind Data
    float entropy = 0;                                    // kind Data; 0 when not computed
};

class PeInfo : public FileInfo {
public:
    // Caps that keep a hostile image from making the parser loop or allocate without bound.
    static constexpr uint32_t kMaxImportDescriptors = 65536;
    static constexpr uint32_t kMaxThunksPerDll = 65536;
    static constexpr uint32_t kMaxExportNames = 65536;
    static constexpr uint32_t kMaxResourceDepth = 16;
    // Longest name the parser scans for its terminating zero byte.
    static constexpr size_t kMaxNameScan = 4096;
    static constexpr size_t kMaxPdbPathScan = 32768;
    // Largest file Load reads (-10 (TooBig) beyond).
    static constexpr uint64_t kMaxLoadSize = 0x40000000;
    // One parse's budget (see the top of this file). Real images keep a few dozen KiB; a
    // DLL of 50,000 exports would keep about 5 MiB.
    static constexpr uint64_t kParseBytesFixed = 16u << 20;
    static constexpr uint64_t kParseMilliseconds = 10000;
    // The model's YARA rule set and its time budgets (milliseconds).
    static constexpr const char* kModelRuleSet = "gardelinpe-v4";
    static constexpr uint32_t kModelScanBudget = 5000;
    static constexpr uint64_t kSlowScanWindow = 60000;

    PeInfo();
    PeInfo(const PeInfo& other);
    PeInfo& operator=(const PeInfo& other);
    ~PeInfo() override;

    // The malware model's feature vector (defined with the feature extractor).
    Status GetFeaturesFromBuffer(const SharedHandle<Buffer>& content, float** features,
                                 uint32_t* count) override;
    Status GetFeaturesFromPath(const Unicode& path, float** features, uint32_t* count) override;
    // PE feature vectors are not logged: returns 0.
    Status LogFeatures(const float* features, uint32_t count) override;

    // Parses (data, length) into *info with the given options. -2 (InvalidParameter) null data
    // or record; -14 (InvalidFile) for 3 bytes or fewer or data not starting with "MZ";
    // otherwise ParseImage's result. `mapped` says the buffer is laid out by a loader (import
    // and debug RVAs are used as offsets); every caller of the agent passes false.
    static Status ParseBuffer(const uint8_t* data, uint32_t length, PeInfo* info, int32_t options,
                              bool mapped);
    // Stores the options and the path in *info, then Load.
    static Status ParseFile(const std::u16string& path, PeInfo* info, int32_t options);
    // Reads the file at the stored path (at most 1 GiB: -10 (TooBig) beyond) and parses it
    // with the stored options. -2 (InvalidParameter) no path; -14 (InvalidFile) not a PE file;
    // the read's failure.
    Status Load();

    // The file at path starts with "MZ" and its e_lfanew leads to "PE\0\0", read with two
    // small reads (64 and 248 bytes). The open's failure (-151 (SharingViolation) for a
    // sharing violation) is returned; -12 (IoError) short reads; -14 (InvalidFile) signatures.
    static Status ProbePeFile(const std::u16string& path, bool oplockAware, bool* isPe);
    static bool IsPeFile(const std::u16string& path, bool oplockAware);
    // The in-memory test of file-type detection: at least 8 bytes, "MZ", e_lfanew inside the
    // buffer and "PE\0\0" there. Reads are bounds-checked; exceptionSeen stays false.
    static bool IsPeBuffer(const uint8_t* data, size_t length, bool* exceptionSeen);

    // MD5 of the entries joined by "," as lower-case hexadecimal.
    static Status ComputeImpHash(const std::vector<std::string>& entries, std::string* out);
    // MD5, SHA-1 and SHA-256 of the file at the stored path into the FileInfo hashes.
    Status ComputeHashes();

    // The name imported under `ordinal` from `dll`: the known ordinal exports of
    // ws2_32.dll/wsock32.dll and oleaut32.dll, else "ord" and the number.
    static std::string ResolveOrdinalName(const std::string& dll, uint16_t ordinal);

    // The monotonic tick (milliseconds) of the last model scan that overran its time-out
    // (0: never); one value for the whole process.
    static uint64_t LastSlowScan();
    static void SetLastSlowScan(uint64_t tick);

    // Replaces the fixed part of the byte budget and the time budget of this object's
    // parses (tests reach the limits with small images this way).
    void SetParseBudget(uint64_t fixedBytes, uint64_t milliseconds) {
        budgetFixedBytes_ = fixedBytes;
        budgetMilliseconds_ = milliseconds;
    }
    // Bytes the last parse charged to its budget, and the budget it had.
    uint64_t ParseBytesSpent() const { return budgetSpent_; }
    uint64_t ParseBytesAllowed() const { return budgetAllowed_; }

    const FileHashes& Hashes() const { return hashes_; }
    FileHashes& MutableHashes() { return hashes_; }
    void SetSize(uint32_t size) { size_ = size; }

    // ---- The record ---------------------------------------------------------------------

    std::array<uint64_t, 256> entryPointHistogram{};  // byte counts of the 64 entry-point bytes
    std::array<uint32_t, 32> richValues{};            // decoded Rich header words
    uint32_t richCount = 0;
    bool fullyParsed = false;  // a Full or Features parse reached its end
    int32_t architecture = PeArchitecture::None;
    int32_t parseOptions = PeParseOptions::Full;
    bool isDll = false;
    bool hasClr = false;  // the CLR directory has a non-zero address and size
    DotNetInfo dotNet;
    bool generatedSerializer = false;  // metadata names the generated XML-serializer assembly
    bool upxSections = false;          // set by the feature extractor
    uint32_t timeStamp = 0;
    uint32_t entryPoint = 0;
    uint32_t imageSize = 0;
    // DLL name as stored (case kept, at most 64 characters) to its function names; a later
    // descriptor of the same DLL replaces the list of an earlier one.
    std::map<std::string, std::vector<std::string>> imports;
    // "module.function", lower-case, one per imported function in import order.
    std::vector<std::string> importHashEntries;
    std::vector<PeExport> exports;
    std::vector<PeSection> sections;
    std::vector<PeDataDirectory> dataDirectories;          // 16 once read
    std::vector<SharedHandle<PeResourceEntry>> resources;  // the root directory's entries
    std::vector<PeVersionString> versionStrings;
    uint16_t osVersionMajor = 0;
    uint16_t osVersionMinor = 0;
    uint16_t imageVersionMajor = 0;
    uint16_t imageVersionMinor = 0;
    uint16_t subsystemVersionMajor = 0;
    uint16_t subsystemVersionMinor = 0;
    uint16_t linkerVersionMajor = 0;
    uint16_t linkerVersionMinor = 0;
    uint16_t subsystem = 0;
    uint32_t machine = 0;
    std::vector<PeDebugEntry> debugEntries;
    std::string importHash;     // for callers that keep it in the record
    uint64_t endOfRawData = 0;  // raw end of the last section in table order
    SignerInfo signer;
    bool hasOverlay = false;
    int32_t overlayKind = 0;  // 1 every overlay byte below 0x80, 2 otherwise
    uint32_t overlaySize = 0;
    float overlayEntropy = 0;
    std::array<float, 30> badStringSlots{};  // model YARA hits 256..285
    std::array<float, 256> ngramSlots{};     // model YARA hits 0..255

private:
    // The image being parsed: its bytes and where its headers lie. Offsets count from the
    // buffer's start.
    struct Image {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        bool mapped = false;
        bool pe64 = false;
        size_t ntOffset = 0;        // "PE\0\0"
        size_t optionalOffset = 0;  // the optional header
        uint32_t sectionCount = 0;  // NumberOfSections (at most kMaxSections used)
        size_t sectionTableOffset = 0;
        // The raw section headers in bounds, read once for the raw translation (which runs
        // for every import and export name).
        struct RawSection {
            uint32_t virtualAddress;
            uint32_t sizeOfRawData;
            uint32_t pointerToRawData;
        };
        std::vector<RawSection> rawSections;
        uint32_t baseOfCode = 0;
    };
    static constexpr uint32_t kMaxSections = 2048;
    static constexpr uint32_t kMaxImportedFunctions = 262144;
    static constexpr uint32_t kMaxResourceEntries = 65536;

    void CopyFrom(const PeInfo& other);
    // Entropy of data[start, end) as f32, or 0 once the parse has spent its entropy budget
    // (overlapping sections or resources could otherwise make one small file cost
    // gigabytes of counting).
    float BudgetedEntropy(const uint8_t* data, uint64_t start, uint64_t end);
    // ParseImage turns a failed allocation into -6 (OutOfMemory); ParseSteps is the parse
    // itself.
    Status ParseImage(const uint8_t* data, uint32_t length, bool mapped);
    Status ParseSteps(const uint8_t* data, uint32_t length, bool mapped);
    // Charges `bytes` to the parse's budget: false once the bytes or the time are spent
    // (BudgetStatus then says which, -10 (TooBig) or -17 (Timeout), and stays so for the rest
    // of the parse).
    bool Spend(uint64_t bytes);
    Status BudgetStatus() const { return budgetStatus_; }
    // What keeping a text of `length` bytes costs the budget.
    static uint64_t TextCost(size_t length) { return sizeof(std::string) + length; }

    // Range and name tests (PeInfo.cpp).
    static bool OutOfRange(uint64_t bufferLength, uint64_t start, uint64_t length);
    static bool IsPrintableName(const Image& image, uint64_t offset, size_t limit);

    // Headers, sections and translations (PeInfo.cpp).
    Status ReadHeaders(const Image& image);
    Status ReadSectionTable(const Image& image);
    Status RvaToOffset(uint64_t rva, uint64_t* offset) const;
    static Status RawRvaToOffset(const Image& image, uint64_t rva, uint64_t* offset);
    Status ReadDataDirectories(const Image& image);
    Status CheckClr(const Image& image);
    Status CheckXmlSerializer(const Image& image);
    Status FindOverlay(const uint8_t* data, uint32_t length);
    Status ReadEntryPointHistogram(const Image& image);
    Status ReadRichHeader(const uint8_t* data, uint32_t length);
    Status ScanModelRules(const uint8_t* data, uint32_t length);

    // Imports, exports and the debug directory (PeImports.cpp).
    Status ReadImports(const Image& image);
    Status ReadExports(const Image& image);
    Status ReadDebugDirectory(const Image& image);

    // Resources and version strings (PeResources.cpp).
    Status ReadResources(const Image& image);
    // Counts in *revisits the subdirectory entries that lead back to a directory already
    // walked; the first is logged with the file's path, the caller logs the rest as one line.
    Status WalkResourceDirectory(const Image& image, uint64_t root, std::unordered_set<uint64_t>* visited,
                                 uint32_t* revisits);
    Status ReadVersionStrings(const Unicode& path, std::vector<PeVersionString>* out);

    uint64_t entropyBudget_ = 0;  // bytes the current parse may still count for entropy
    // The parse budget: its settings, and the current parse's allowance, spending, deadline
    // and state.
    uint64_t budgetFixedBytes_ = kParseBytesFixed;
    uint64_t budgetMilliseconds_ = kParseMilliseconds;
    uint64_t budgetAllowed_ = 0;
    uint64_t budgetSpent_ = 0;
    uint64_t budgetDeadline_ = 0;
    uint32_t budgetCharges_ = 0;
    Status budgetStatus_ = Status::Success;
};

}  // namespace gardelin
