// DocInfo: the file information of documents that may carry VBA macros (file types 4, 5
// and 6), and the 949-value feature vector the macro model scores them by.
//
// A document reaches the agent in one of four wrappings (the document kind):
//   1 an Office Open XML package (a zip archive holding a part "vbaProject.bin"),
//   2 a compound file itself (.doc, .xls and the like),
//   3 an MHTML "single file web page" carrying a base64 ActiveMime part,
//   4 a Word 2003 XML document carrying the same blob in a <w:binData> element.
// Parse unwraps the container down to one compound file (DocInfoContainers.cpp), reads its
// sector tables, directory and mini stream (DocInfoCompoundFile.cpp), decodes the VBA
// project's dir stream and every module's source (DocInfoVba.cpp), and counts the lexical
// features of each source and the names of the directory (DocInfoFeatures.cpp).
//
// Everything in a document is hostile: every read is range-checked, every chain is
// checked for loops, and the sizes that a document controls are capped, so a malformed
// document ends its parse with a status, never with a crash or an unbounded loop or
// allocation. A failed parse produces no features.
//
// Ownership: the object holds the document's bytes (the caller's buffer, the selected
// vbaProject.bin part, the inflated ActiveMime blob, a zero-padded copy, or a private view
// of the file) until a successful parse releases them; afterwards only the results remain.
// Copies share the content, the directory entries and the module records (SharedHandle).
// Feature arrays handed out are allocated with Memory::Alloc and freed by the caller with
// Memory::Free.
//
// Threads: no lock; one thread at a time (the file object's lock or one scoring task).
// The static container tests (IsMhtml, IsOfficeVba, IsWord2003Xml) keep no state and may
// run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "fileanalysis/FileInfo.h"
#include "foundation/Buffer.h"
#include "foundation/File.h"
#include "foundation/Hash.h"
#include "foundation/SharedHandle.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

class ArgumentEndIndex;

// One module of a VBA project: its stream name, decoded source and the digests of the
// normalised source.
struct NamedStream {
    // The module's stream name (MODULESTREAMNAME's UTF-16 part).
    Unicode name;
    // The decompressed source; empty until the module is decoded.
    SharedHandle<Buffer> data;
    // MD5, SHA-1 and SHA-256 of the normalised source; empty until hashed.
    FileHashes hashes;
    // MODULEOFFSET's TextOffset: where the compressed source begins in the stream.
    uint32_t textOffset = 0;
};

class DocInfo : public FileInfo {
public:
    // Document kinds.
    static constexpr int32_t kKindUnknown = 0;
    static constexpr int32_t kKindOpenXml = 1;
    static constexpr int32_t kKindCompoundFile = 2;
    static constexpr int32_t kKindMhtml = 3;
    static constexpr int32_t kKindWord2003Xml = 4;

    // Compound-file constants.
    static constexpr uint32_t kFreeSect = 0xFFFFFFFF;
    static constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
    static constexpr uint32_t kHeaderSize = 512;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kMiniSectorSize = 64;
    static constexpr uint32_t kMiniStreamCutoff = 4096;
    static constexpr uint32_t kDirectoryEntrySize = 128;
    static constexpr uint32_t kMaxFatSectors = 1024;
    static constexpr uint32_t kMaxDirectoryEntries = 4096;

    // Largest content a DocInfo takes from a buffer or maps from a path (50 MiB).
    static constexpr uint32_t kMaxContentSize = 0x3200000;
    // Largest declared size of a vbaProject.bin part that is extracted (100 MiB).
    static constexpr uint32_t kMaxProjectPartSize = 0x6400000;
    // Bytes decoded per document, the dir stream and every module together (64 MiB).
    static constexpr uint64_t kMaxDecodedBytes = 0x4000000;
    // ActiveMime inflation: candidates tried by the brute-force search, and the largest
    // inflated output (50 MiB).
    static constexpr uint32_t kMaxZlibCandidates = 64;
    static constexpr uint32_t kMaxInflatedSize = 0x3200000;
    // The object-creation argument scan gives up after this many bytes.
    static constexpr uint32_t kMaxObjectArgumentScan = 4096;

    // Feature vector geometry.
    static constexpr uint32_t kKeywordCount = 922;
    static constexpr uint32_t kOperatorCount = 9;
    static constexpr uint32_t kFeatureCount = 949;
    static constexpr uint32_t kKeywordFeatureBase = 27;
    static constexpr uint32_t kOperatorFeatureBase = 18;

    // A 128-byte directory entry as the compound file lays it out. The name is always a
    // zero-terminated string of at most 31 units (the 32nd unit is forced to zero).
    struct DirectoryEntry {
        std::array<char16_t, 32> name{};
        uint16_t nameLength = 0;
        uint8_t objectType = 0;
        uint8_t colour = 0;
        uint32_t leftSibling = 0;
        uint32_t rightSibling = 0;
        uint32_t child = 0;
        std::array<uint8_t, 16> clsid{};
        uint32_t stateBits = 0;
        uint64_t creationTime = 0;
        uint64_t modificationTime = 0;
        uint32_t startingSector = 0;
        uint32_t streamSizeLow = 0;
        uint32_t streamSizeHigh = 0;

        // The name up to its first zero unit.
        std::u16string_view Name() const {
            size_t units = 0;
            while (units < name.size() && name[units] != 0) ++units;
            return {name.data(), units};
        }
    };

    // The counters of the feature vector; all zero at construction, only ever added to.
    struct FeatureRecord {
        int32_t documentKind = 0;
        int32_t systemKind = 0;
        uint32_t namesVba = 0;
        uint32_t namesMacro = 0;
        uint32_t namesSrp = 0;
        uint32_t namesOther = 0;
        // "-", "*", "/", "\", "&", "+", "=", "(", ":" in that order.
        std::array<uint32_t, kOperatorCount> operators{};
        std::array<uint32_t, kKeywordCount> keywords{};
        uint32_t unpaddedSize = 0;
        uint32_t containerSize = 0;
        uint32_t comments = 0;
        uint32_t stringLiterals = 0;
        uint32_t stringLiteralBytes = 0;
        uint32_t longestStringLiteral = 0;
        uint32_t greatestIndentation = 0;
        uint32_t lineContinuations = 0;
        uint32_t notEqualOperators = 0;
        uint32_t lines = 0;
        uint32_t longLines = 0;
        uint32_t greatestObjectCreationScore = 0;
        float averageStringLiteralLength = 0.0F;
    };

    // A private view of a mapped file, unmapped by its last holder.
    struct MappedFile {
        MappedView view;
        MappedFile() = default;
        MappedFile(const MappedFile&) = delete;
        MappedFile& operator=(const MappedFile&) = delete;
        ~MappedFile() { view.Unmap(); }
    };

    // Empty: file type 0, no data, kind 0.
    DocInfo();
    // Takes the content when it holds at most kMaxContentSize bytes (and only then stores
    // the kind); larger content leaves the object without data.
    explicit DocInfo(const SharedHandle<Buffer>& content, int32_t kind = kKindUnknown);
    // Stores the path and the kind; the file is read when parsed.
    explicit DocInfo(const Unicode& path, int32_t kind = kKindUnknown);
    DocInfo(const DocInfo&) = default;
    DocInfo& operator=(const DocInfo&) = default;
    ~DocInfo() override = default;

    // ---- FileInfo operations ------------------------------------------------------------

    // The document's own size: the size field minus the zero padding added to complete
    // the last sector.
    uint32_t GetSize() override;
    // -2 (InvalidParameter) for an absent or already set out pointer or an absent count;
    // otherwise takes the buffer as content, parses and builds the vector.
    Status GetFeaturesFromBuffer(const SharedHandle<Buffer>& content, float** features, uint32_t* count) override;
    // -2 (InvalidParameter) as above; otherwise stores the path, parses and builds the vector.
    Status GetFeaturesFromPath(const Unicode& path, float** features, uint32_t* count) override;
    // Logs every decoded module (at debug level: the sources are the document's own text),
    // the macro hash and the feature values ("%.0f," each). -2 (InvalidParameter) for an
    // absent array.
    Status LogFeatures(const float* features, uint32_t count) override;

    // ---- Record -------------------------------------------------------------------------

    // Stores the document kind and the matching file type (0 -> 0, 1 or 2 -> 4, 3 -> 5,
    // 4 -> 6); any other kind is logged -37 (UnexpectedFailure) and changes nothing.
    void SetKind(int32_t kind);
    int32_t GetKind() const { return features_.documentKind; }
    // Data present and size non-zero.
    bool HasData() const;
    // Makes the buffer the current content (no size limit here).
    void SetContent(const SharedHandle<Buffer>& content);
    // Unwraps, reads and decodes the document; on success releases the content.
    Status Parse();
    // The compound-file and VBA steps over the current data, in order.
    Status ParseCompoundFile();
    // Drops the current buffer and the mapped view and clears data; the size stays.
    void ReleaseContent();
    // Parse and BuildFeatureVector for an object built from a path or a buffer.
    // -2 (InvalidParameter) for an absent or already set out pointer or an absent count;
    // -37 (UnexpectedFailure) with neither path nor data.
    Status ComputeFeatures(float** features, uint32_t* count);

    // ---- Compound file ------------------------------------------------------------------

    Status ParseHeader();
    Status ReadDifat();
    Status ReadFat();
    Status ReadDirectory();
    Status ReadMiniStream();
    Status ReadMiniFat();
    // One 512-byte sector / one 64-byte mini sector, copied into out.
    Status ReadSector(uint32_t index, Buffer* out);
    Status ReadMiniSector(uint32_t index, Buffer* out);
    // The FAT (or miniFAT) entry at index; -37 (UnexpectedFailure) when index is not below the
    // table's length.
    Status NextSector(uint32_t index, bool mini, uint32_t* next);
    // Appends the sectors of the chain that starts at `start` to out.
    Status ReadChain(uint32_t start, bool mini, Buffer* out);
    // The stream of one directory entry.
    Status ReadStream(const DirectoryEntry& entry, Buffer* out);

    // ---- VBA project --------------------------------------------------------------------

    Status ReadDirStream();
    // The VBA decompression of a CompressedContainer.
    Status Decompress(const Buffer& input, Buffer* out);
    Status ParseDirStream();
    // The project references of the dir stream, from *offset up to PROJECTMODULES' id.
    Status ReadProjectReferences(uint32_t* offset);
    Status ReadModuleStreams();
    // Comments, the VB_Base attribute line, whitespace runs and letter case removed.
    static Status NormaliseSource(const Buffer& source, Buffer* out);
    Status ComputeMacroHash();

    // ---- Containers ---------------------------------------------------------------------

    // The MHTML test: "mime-version:", "this document is a single file web page",
    // "Content-Type" and "application/x-mso" appear in this order, without regard to case.
    // A linear search: the same answer as the ordered pattern, in one pass.
    static bool IsMhtml(const void* content, uint32_t length);
    // The Office test: a zip archive whose vbaProject.bin part (any folder, any case, at
    // most kMaxProjectPartSize declared) inflates, or a compound file holding the bytes
    // 0x00 "Attribut" 0x00.
    static bool IsOfficeVba(const void* content, uint32_t length);
    // The Word 2003 XML test: "<?xml" at the start, "<w:docSuppData" and "<w:binData"
    // anywhere.
    static bool IsWord2003Xml(const void* content, uint32_t length);
    // Inflates, of the zip entries named vbaProject.bin (last path part, any case) whose
    // declared size is at most kMaxProjectPartSize, only the one with the largest declared
    // size (the first of equals), reading no more than it declares.
    // -74 (DecompressFailed, not logged) when the content is no zip archive; -14 (InvalidFile)
    // when no entry qualifies or it fails to inflate.
    static Status ExtractProject(const void* content, size_t length, SharedHandle<Buffer>* out);
    // Makes the largest part (the first of equals) the current content. -2 (InvalidParameter)
    // for an empty list; -14 (InvalidFile) when no part is present.
    Status SelectProject(const std::vector<SharedHandle<Buffer>>& parts);
    // The compound file inside an MHTML (kind 3) or Word 2003 XML (kind 4) document: the
    // base64 text, decoded and inflated, copied into *out (a new Buffer when it held none).
    static Status ExtractContainer(const void* content, uint32_t length, SharedHandle<Buffer>* out, int32_t kind);
    // The base64 body of the first part whose header line names "application/x-mso".
    static Status ExtractMhtmlPart(const void* content, uint32_t length, Buffer* out);
    // The text of the <w:binData> element inside <w:docSuppData>, without white space.
    static Status ExtractWordXmlBinData(const void* content, uint32_t length, Buffer* out);
    // Finds and inflates the zlib stream of an ActiveMime blob. *out must be null; it
    // receives an array freed with Compression::Free.
    static Status InflateActiveMime(const uint8_t* blob, uint32_t length, uint8_t** out, uint32_t* outLength);

    // ---- Features -----------------------------------------------------------------------

    // Counts the directory's names (VBA, Macro, SRP, other).
    void CountStreamNames();
    // The lexical scan of one module's decoded source; blanks what it counts, in place.
    void ScanSource(char* text, uint32_t length);
    // Bytes the object-creation handler has indexed over every scan of this object: at
    // most twice the sources' length, however many calls they hold.
    uint64_t ArgumentBytesIndexed() const { return argumentBytesIndexed_; }
    // Counts the keyword-table words of a zero-terminated text (modified in place).
    void CountKeywords(char* text);
    // Name counts, sizes and the average literal length, after a successful parse.
    void Summarise();
    // A Memory::Alloc'd array of kFeatureCount floats. -2 (InvalidParameter) for absent
    // out-parameters, -6 (OutOfMemory) without memory.
    Status BuildFeatureVector(float** features, uint32_t* count) const;
    // The keyword table, sorted, kKeywordCount entries.
    static std::span<const std::string_view> Keywords();

    // ---- Results ------------------------------------------------------------------------

    const FeatureRecord& Features() const { return features_; }
    const std::vector<SharedHandle<NamedStream>>& Modules() const { return modules_; }
    const std::vector<SharedHandle<DirectoryEntry>>& Directory() const { return directory_; }
    const FileHashes& MacroHash() const { return macroHash_; }
    uint32_t SectorCount() const { return sectorCount_; }
    uint32_t Padding() const { return padding_; }
    const Buffer& DirStream() const { return dirStream_; }
    const Buffer& MiniStream() const { return miniStream_; }

private:
    // Parse without its guard against a failed allocation.
    Status ParseSteps();
    // The kind decision at the start of a parse when the kind is still unknown; on kind 1
    // *project receives the selected vbaProject.bin part.
    void DecideKind(const uint8_t* content, uint32_t length, SharedHandle<Buffer>* project);
    // The object-creation handler of the source scan; true when it accepted (and moved *p).
    bool ScanObjectCreation(char* text, uint32_t length, uint32_t* p, ArgumentEndIndex* ends);
    // The attribute-line handler of the source scan; true when it accepted.
    static bool ScanAttributeLine(char* text, uint32_t length, uint32_t* p);

    // The bytes being parsed (null when none); they live in the current buffer or the
    // mapped view.
    const uint8_t* data_ = nullptr;
    SharedHandle<MappedFile> mappedView_;
    SharedHandle<Buffer> currentBuffer_;

    // Compound-file geometry.
    uint32_t sectorSize_ = 0;
    uint32_t sectorCount_ = 0;
    uint32_t miniSectorSize_ = 0;
    uint32_t firstMiniFatSector_ = 0;
    uint32_t firstDirectorySector_ = 0;
    uint32_t firstDifatSector_ = 0;
    uint32_t miniStreamCutoff_ = 0;
    uint32_t padding_ = 0;
    uint32_t unpaddedSize_ = 0;

    std::vector<uint32_t> fatSectors_;
    std::vector<uint32_t> miniFat_;
    std::vector<uint32_t> fat_;
    std::set<uint32_t> visitedDifat_;
    std::vector<SharedHandle<DirectoryEntry>> directory_;

    Buffer dirStream_;
    Buffer miniStream_;

    FileHashes macroHash_;
    FeatureRecord features_;
    std::vector<SharedHandle<NamedStream>> modules_;

    // Bytes produced by Decompress for this document so far (capped at kMaxDecodedBytes).
    uint64_t decodedBytes_ = 0;
    uint64_t argumentBytesIndexed_ = 0;
};

}  // namespace gardelin
