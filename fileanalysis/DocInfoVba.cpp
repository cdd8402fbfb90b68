// The VBA project of a DocInfo: the "dir" stream's decompression and records, every
// module's source, its normalised digests and the document's macro hash.
//
// The dir stream is read record by record with one bounds-checked cursor. Fixed-size
// fields that differ from what the format expects are read over silently (real projects
// carry many such variations); a required id that differs ends the parse, and any field
// that would run past the stream ends it with -32 (OutOfRange).
//
// Decompression is bounded twice: within one call by the 4 MiB limits of the copy tokens
// and uncompressed chunks, and per document by kMaxDecodedBytes over the dir stream and all
// modules together, so a document cannot make the agent produce more than that however many
// modules it declares.
#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "foundation/Hash.h"
#include "foundation/Logging.h"
#include "platform/ByteReader.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "DocInfo";

// One call's copy tokens and uncompressed chunks stay below this output position.
constexpr size_t kMaxCopyPosition = 0x400000;
constexpr size_t kChunkBytes = 4096;
// Module streams read per document: a project may name the same large stream in every
// one of its (up to 65,535) module records, so the reads are bounded as well as the
// decoding. A module met after this many bytes is skipped.
constexpr uint64_t kMaxModuleStreamBytes = 0x4000000;
constexpr int32_t kMacintosh = 2;

std::string NameText(const Unicode& name) {
    return name.GetUtf8(true);
}

bool IsBlank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsControlOrHigh(uint8_t c) {
    return c < 0x20 || c == 0x7F || c >= 0x80;
}

char LowerAscii(uint8_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// A comment starts at a "'" not preceded by a backslash, or at "Rem" / "REM" followed by a
// space or a line end.
bool IsCommentStart(const uint8_t* s, size_t n, size_t p) {
    if (s[p] == '\'') return p == 0 || s[p - 1] != '\\';
    if (s[p] != 'R' || p + 3 >= n) return false;
    const bool rem = (s[p + 1] == 'e' && s[p + 2] == 'm') || (s[p + 1] == 'E' && s[p + 2] == 'M');
    return rem && (s[p + 3] == ' ' || s[p + 3] == '\r' || s[p + 3] == '\n');
}

// The position after the line end that closes the comment at p; line continuations (a
// blank, an underscore and a line end) carry the comment on to the next line.
size_t SkipComment(const uint8_t* s, size_t n, size_t p) {
    size_t q = p;
    while (q < n) {
        if (s[q] != '\r' && s[q] != '\n') {
            ++q;
            continue;
        }
        const bool continued = q >= 2 && s[q - 1] == '_' && (s[q - 2] == ' ' || s[q - 2] == '\t');
        q += (s[q] == '\r' && q + 1 < n && s[q + 1] == '\n') ? 2 : 1;
        if (!continued) return q;
    }
    return n;
}

// Matches `word` (lower case) at q without regard to case and moves q past it.
bool MatchWord(const uint8_t* s, size_t n, size_t* q, std::string_view word) {
    if (n - *q < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (LowerAscii(s[*q + i]) != word[i]) return false;
    }
    *q += word.size();
    return true;
}

bool SkipSpacesOrTabs(const uint8_t* s, size_t n, size_t* q) {
    const size_t start = *q;
    while (*q < n && (s[*q] == ' ' || s[*q] == '\t')) ++*q;
    return *q > start;
}

// The line "Attribute VB_Base ..." at p: where the text after it resumes (past its line end
// and every CR or LF that follows), or 0 when p does not start such a line.
size_t BaseAttributeLineEnd(const uint8_t* s, size_t n, size_t p) {
    size_t q = p;
    if (!MatchWord(s, n, &q, "attribute") || !SkipSpacesOrTabs(s, n, &q) || !MatchWord(s, n, &q, "vb_base") ||
        !SkipSpacesOrTabs(s, n, &q)) {
        return 0;
    }
    while (q < n && s[q] != '\r' && s[q] != '\n') ++q;
    while (q < n && (s[q] == '\r' || s[q] == '\n')) ++q;
    return q;
}

}  // namespace

// The dir stream's record readers. Their failures are reported under their own source
// name, so a broken project is told apart from a broken compound file in the log.
namespace dirrecords {
namespace {
constexpr char kLogSource[] = "DocRecords";

constexpr uint16_t kProjectCompatVersion = 0x004A;
constexpr uint16_t kReferenceRegistered = 0x000D;
constexpr uint16_t kReferenceProject = 0x000E;
constexpr uint16_t kProjectModules = 0x000F;
constexpr uint16_t kReferenceName = 0x0016;
constexpr uint16_t kReferenceNameUnicodeReserved = 0x003E;
constexpr uint16_t kReferenceControl = 0x002F;
constexpr uint16_t kReferenceOriginal = 0x0033;
constexpr uint16_t kModuleNameUnicode = 0x0047;
constexpr uint16_t kModuleStreamName = 0x001A;
constexpr uint16_t kModuleDocString = 0x001C;
constexpr uint16_t kModuleOffset = 0x0031;
constexpr uint16_t kModuleHelpContext = 0x001E;
constexpr uint16_t kModuleCookie = 0x002C;
constexpr uint16_t kModuleTypeProcedural = 0x0021;
constexpr uint16_t kModuleTypeDocument = 0x0022;
constexpr uint16_t kModuleReadOnly = 0x0025;
constexpr uint16_t kModulePrivate = 0x0028;
constexpr uint16_t kModuleTerminator = 0x002B;

// A u32 size and that many bytes.
bool SkipSized(ByteReader& r) {
    uint32_t size = 0;
    return r.ReadU32(&size) && r.Skip(size);
}

// id, size and a u32 value (10 bytes); the id and size are only read over.
Status ReadU32Record(ByteReader& r, uint32_t* value) {
    uint16_t id = 0;
    uint32_t size = 0;
    if (!r.ReadU16(&id) || !r.ReadU32(&size) || !r.ReadU32(value)) return GLOG_FAIL(Status::OutOfRange);
    return Status::Success;
}

// id, a sized text, a reserved u16 and a second sized text (PROJECTDOCSTRING,
// PROJECTHELPFILEPATH, PROJECTCONSTANTS).
Status SkipTwoTextRecord(ByteReader& r) {
    uint16_t id = 0;
    uint16_t reserved = 0;
    if (!r.ReadU16(&id) || !SkipSized(r) || !r.ReadU16(&reserved) || !SkipSized(r)) {
        return GLOG_FAIL(Status::OutOfRange);
    }
    return Status::Success;
}

// The header records before the references, in their fixed order.
Status ReadProjectInformation(ByteReader& r, int32_t* systemKind) {
    uint32_t value = 0;
    Status status = ReadU32Record(r, &value);  // PROJECTSYSKIND
    if (status != Status::Success) return status;
    *systemKind = static_cast<int32_t>(value);
    // PROJECTCOMPATVERSION (id, size, version: 10 bytes) is optional; current Office writes
    // it here. Taken for PROJECTLCID it would put every following reader out of step.
    uint16_t next = 0;
    if (r.PeekAt(r.Offset(), &next) && next == kProjectCompatVersion) {
        status = ReadU32Record(r, &value);
        if (status != Status::Success) return status;
    }
    for (int i = 0; i < 2; ++i) {  // PROJECTLCID, PROJECTLCIDINVOKE
        status = ReadU32Record(r, &value);
        if (status != Status::Success) return status;
    }
    uint16_t id = 0;
    uint32_t size = 0;
    uint16_t codePage = 0;
    if (!r.ReadU16(&id) || !r.ReadU32(&size) || !r.ReadU16(&codePage)) {  // PROJECTCODEPAGE
        return GLOG_FAIL(Status::OutOfRange);
    }
    if (!r.ReadU16(&id) || !SkipSized(r)) return GLOG_FAIL(Status::OutOfRange);  // PROJECTNAME
    status = SkipTwoTextRecord(r);  // PROJECTDOCSTRING
    if (status != Status::Success) return status;
    status = SkipTwoTextRecord(r);  // PROJECTHELPFILEPATH
    if (status != Status::Success) return status;
    for (int i = 0; i < 2; ++i) {  // PROJECTHELPCONTEXT, PROJECTLIBFLAGS
        status = ReadU32Record(r, &value);
        if (status != Status::Success) return status;
    }
    uint32_t reserved = 0;
    uint32_t major = 0;
    uint16_t minor = 0;
    if (!r.ReadU16(&id) || !r.ReadU32(&reserved) || !r.ReadU32(&major) || !r.ReadU16(&minor)) {  // PROJECTVERSION
        return GLOG_FAIL(Status::OutOfRange);
    }
    return SkipTwoTextRecord(r);  // PROJECTCONSTANTS
}

// REFERENCENAME after its id. On a Macintosh project the UTF-16 part may be missing: the
// u16 read after the name is then the next record's id, handed back in *nextId.
Status ReadReferenceName(ByteReader& r, int32_t systemKind, bool* haveNextId, uint16_t* nextId) {
    *haveNextId = false;
    uint16_t reserved = 0;
    if (!SkipSized(r) || !r.ReadU16(&reserved)) return GLOG_FAIL(Status::OutOfRange);
    if (systemKind != kMacintosh || reserved == kReferenceNameUnicodeReserved) {
        if (!SkipSized(r)) return GLOG_FAIL(Status::OutOfRange);
        return Status::Success;
    }
    *haveNextId = true;
    *nextId = reserved;
    return Status::Success;
}

// REFERENCECONTROL after its id.
Status ReadReferenceControl(ByteReader& r, int32_t systemKind) {
    uint32_t size = 0;
    uint32_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint16_t next = 0;
    if (!r.ReadU32(&size) || !SkipSized(r) || !r.ReadU32(&reserved1) || !r.ReadU16(&reserved2) ||
        !r.ReadU16(&next)) {
        return GLOG_FAIL(Status::OutOfRange);
    }
    if (next == kReferenceName) {
        bool nameTookReserved = false;
        uint16_t ignored = 0;
        const Status status = ReadReferenceName(r, systemKind, &nameTookReserved, &ignored);
        if (status != Status::Success) return status;
        // Without its UTF-16 part the name reader has already read the reserved field.
        uint16_t reserved3 = 0;
        if (!nameTookReserved && !r.ReadU16(&reserved3)) return GLOG_FAIL(Status::OutOfRange);
    }
    // Extended size, extended libid, then reserved u32, reserved u16, GUID and cookie.
    if (!r.ReadU32(&size) || !SkipSized(r) || !r.Skip(26)) return GLOG_FAIL(Status::OutOfRange);
    return Status::Success;
}

// The reference records, up to and including PROJECTMODULES' id.
Status ReadReferences(ByteReader& r, int32_t systemKind) {
    bool haveId = false;
    uint16_t id = 0;
    for (;;) {
        if (!haveId && !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
        haveId = false;
        uint32_t u32 = 0;
        uint16_t u16 = 0;
        switch (id) {
        case kReferenceRegistered:
            if (!r.ReadU32(&u32) || !SkipSized(r) || !r.ReadU32(&u32) || !r.ReadU16(&u16)) {
                return GLOG_FAIL(Status::OutOfRange);
            }
            break;
        case kReferenceProject:
            if (!r.ReadU32(&u32) || !SkipSized(r) || !SkipSized(r) || !r.ReadU32(&u32) || !r.ReadU16(&u16)) {
                return GLOG_FAIL(Status::OutOfRange);
            }
            break;
        case kReferenceName: {
            const Status status = ReadReferenceName(r, systemKind, &haveId, &id);
            if (status != Status::Success) return status;
            break;
        }
        case kReferenceControl: {
            const Status status = ReadReferenceControl(r, systemKind);
            if (status != Status::Success) return status;
            break;
        }
        case kReferenceOriginal:
            if (!SkipSized(r)) return GLOG_FAIL(Status::OutOfRange);
            break;
        case kProjectModules:
            return Status::Success;
        default:
            // Unknown: step over its two bytes and read on until a known id.
            break;
        }
    }
}

// One module record; *module receives its stream name and text offset.
Status ReadModule(ByteReader& r, NamedStream* module) {
    uint16_t id = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    if (!r.ReadU16(&id) || !SkipSized(r)) return GLOG_FAIL(Status::OutOfRange);  // MODULENAME
    if (!r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id == kModuleNameUnicode) {
        if (!SkipSized(r) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    }
    if (id != kModuleStreamName) return GLOG_FAIL(Status::InvalidFile);
    uint32_t nameSize = 0;
    std::span<const uint8_t> name;
    if (!SkipSized(r) || !r.ReadU16(&u16) || !r.ReadU32(&nameSize) || !r.ReadSpan(nameSize, &name)) {
        return GLOG_FAIL(Status::OutOfRange);
    }
    module->name = Unicode(name.data(), name.size(), UnicodeEncoding::Utf16LE);
    if (!r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleDocString) return GLOG_FAIL(Status::InvalidFile);
    if (!SkipSized(r) || !r.ReadU16(&u16) || !SkipSized(r) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleOffset) return GLOG_FAIL(Status::InvalidFile);
    if (!r.ReadU32(&u32) || !r.ReadU32(&module->textOffset) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleHelpContext) return GLOG_FAIL(Status::InvalidFile);
    if (!r.ReadU32(&u32) || !r.ReadU32(&u32) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleCookie) return GLOG_FAIL(Status::InvalidFile);
    if (!r.ReadU32(&u32) || !r.ReadU16(&u16) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleTypeProcedural && id != kModuleTypeDocument) return GLOG_FAIL(Status::InvalidFile);
    if (!r.ReadU32(&u32) || !r.ReadU16(&id)) return GLOG_FAIL(Status::OutOfRange);
    if (id == kModuleReadOnly && (!r.ReadU32(&u32) || !r.ReadU16(&id))) return GLOG_FAIL(Status::OutOfRange);
    if (id == kModulePrivate && (!r.ReadU32(&u32) || !r.ReadU16(&id))) return GLOG_FAIL(Status::OutOfRange);
    if (id != kModuleTerminator) return GLOG_FAIL(Status::InvalidFile);
    if (!r.ReadU32(&u32)) return GLOG_FAIL(Status::OutOfRange);
    return Status::Success;
}

}  // namespace
}  // namespace dirrecords

Status DocInfo::ReadDirStream() {
    const DirectoryEntry* dir = nullptr;
    for (const auto& entry : directory_) {
        if (entry->Name() == u"dir") {
            dir = entry.Get();
            break;
        }
    }
    if (dir == nullptr) return GLOG_FAIL(Status::InvalidFile);
    Buffer compressed;
    const Status status = ReadStream(*dir, &compressed);
    if (status != Status::Success) return status;
    return Decompress(compressed, &dirStream_);
}

Status DocInfo::Decompress(const Buffer& input, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint8_t* in = input.Data();
    const size_t n = input.Size();
    if (n <= 1 || in[0] != 0x01) return GLOG_FAIL(Status::InvalidFile);

    // Whatever this call produces counts against the document's budget, success or not.
    const uint64_t budget = decodedBytes_ < kMaxDecodedBytes ? kMaxDecodedBytes - decodedBytes_ : 0;
    std::vector<uint8_t> output;
    struct Charge {
        uint64_t* total;
        const std::vector<uint8_t>& produced;
        ~Charge() { *total += produced.size(); }
    } charge{&decodedBytes_, output};
    try {
        output.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n) * 4, budget)));
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }

    try {
        size_t pos = 1;
        while (pos < n) {
            if (n - pos < 2) return GLOG_FAIL(Status::InvalidFile);
            const uint16_t header = byteorder::LoadLittle<uint16_t>(in + pos);
            const size_t chunkEnd = std::min(pos + (header & 0x0FFF) + 3, n);
            pos += 2;
            if (pos >= n) return GLOG_FAIL(Status::InvalidFile);

            if ((header & 0x8000) == 0) {
                // An uncompressed chunk: 4096 raw bytes, or what is left of the input.
                if (output.size() > kMaxCopyPosition) return GLOG_FAIL(Status::InvalidFile);
                const size_t count = std::min(kChunkBytes, n - pos);
                if (output.size() + count > budget) return GLOG_FAIL(Status::InvalidFile);
                output.insert(output.end(), in + pos, in + pos + count);
                pos += count;
                continue;
            }

            const size_t chunkStart = output.size();
            while (pos < chunkEnd) {
                const uint8_t flags = in[pos++];
                for (int bit = 0; bit < 8 && pos < chunkEnd; ++bit) {
                    if ((flags & (1U << bit)) == 0) {
                        if (output.size() >= budget) return GLOG_FAIL(Status::InvalidFile);
                        output.push_back(in[pos++]);
                        continue;
                    }
                    if (n - pos < 2) return GLOG_FAIL(Status::InvalidFile);
                    const uint16_t token = byteorder::LoadLittle<uint16_t>(in + pos);
                    pos += 2;
                    // The split between offset and length widens with the bytes this chunk
                    // has produced; a chunk that has produced nothing yet uses the smallest.
                    const size_t produced = output.size() - chunkStart;
                    const unsigned bitCount =
                        produced == 0 ? 4U : std::max(4U, static_cast<unsigned>(std::bit_width(produced - 1)));
                    if (bitCount > 16) return GLOG_FAIL(Status::UnexpectedFailure);
                    const uint16_t lengthMask = static_cast<uint16_t>(0xFFFF >> bitCount);
                    const size_t length = static_cast<size_t>(token & lengthMask) + 3;
                    const size_t offset = (static_cast<size_t>(token & ~lengthMask & 0xFFFF) >> (16 - bitCount)) + 1;
                    if (offset > output.size()) return GLOG_FAIL(Status::UnexpectedFailure);
                    size_t source = output.size() - offset;
                    for (size_t i = 0; i < length; ++i, ++source) {
                        if (source >= kMaxCopyPosition || output.size() >= kMaxCopyPosition) {
                            return GLOG_FAIL(Status::InvalidFile);
                        }
                        if (output.size() >= budget) return GLOG_FAIL(Status::InvalidFile);
                        // Byte by byte: the source may overlap what this token writes.
                        output.push_back(output[source]);
                    }
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    // An empty vector may hold no storage at all; Assign wants a source even for no bytes.
    static constexpr uint8_t kNothing = 0;
    return out->Assign(output.empty() ? &kNothing : output.data(), output.size());
}

Status DocInfo::ParseDirStream() {
    ByteReader reader(dirStream_.Bytes());
    Status status = dirrecords::ReadProjectInformation(reader, &features_.systemKind);
    if (status != Status::Success) return status;
    uint32_t offset = static_cast<uint32_t>(reader.Offset());
    status = ReadProjectReferences(&offset);
    if (status != Status::Success) return status;
    reader.Seek(offset);

    constexpr char kLogSource[] = "DocRecords";
    // PROJECTMODULES after its id, with PROJECTCOOKIE.
    uint32_t size = 0;
    uint16_t count = 0;
    uint16_t cookieId = 0;
    uint16_t cookie = 0;
    if (!reader.ReadU32(&size) || !reader.ReadU16(&count) || !reader.ReadU16(&cookieId) || !reader.ReadU32(&size) ||
        !reader.ReadU16(&cookie)) {
        return GLOG_FAIL(Status::OutOfRange);
    }
    for (uint32_t i = 0; i < count; ++i) {
        SharedHandle<NamedStream> module = MakeShared<NamedStream>();
        if (!module) return GLOG_FAIL(Status::OutOfMemory);
        status = dirrecords::ReadModule(reader, module.Get());
        if (status != Status::Success) return status;
        modules_.push_back(module);
    }
    return Status::Success;
}

Status DocInfo::ReadProjectReferences(uint32_t* offset) {
    ByteReader reader(dirStream_.Bytes());
    if (offset == nullptr || !reader.Seek(*offset)) {
        constexpr char kLogSource[] = "DocRecords";
        return GLOG_FAIL(Status::OutOfRange);
    }
    const Status status = dirrecords::ReadReferences(reader, features_.systemKind);
    if (status != Status::Success) return status;
    *offset = static_cast<uint32_t>(reader.Offset());
    return Status::Success;
}

Status DocInfo::ReadModuleStreams() {
    // The first directory entry of each name: the one a module's stream name selects.
    std::unordered_map<std::u16string, const DirectoryEntry*> byName;
    for (const auto& entry : directory_) byName.emplace(std::u16string(entry->Name()), entry.Get());

    uint64_t streamBytes = 0;
    for (const auto& module : modules_) {
        std::u16string wanted = module->name.GetUtf16LE(true);
        wanted.resize(std::u16string_view(wanted.c_str()).size());
        const auto found = byName.find(wanted);
        if (found == byName.end()) return GLOG_FAIL(Status::InvalidFile);
        const std::string name = NameText(module->name);
        if (streamBytes >= kMaxModuleStreamBytes) {
            GLOG(Logging::Debug, "Skipping document module stream %s", name.c_str());
            continue;
        }

        Buffer stream;
        Status status = ReadStream(*found->second, &stream);
        if (status != Status::Success) return status;
        streamBytes += stream.Size();
        if (module->textOffset >= stream.Size()) {
            GLOG(Logging::Debug, "Document module stream %s has reported text offset %u and stream size %zu",
                 name.c_str(), module->textOffset, stream.Size());
            GLOG(Logging::Debug, "Skipping document module stream %s", name.c_str());
            continue;
        }

        const Buffer compressed(stream.Data() + module->textOffset, stream.Size() - module->textOffset);
        Buffer source;
        if (Decompress(compressed, &source) != Status::Success) {
            GLOG(Logging::Debug, "Decompression of document module stream %s failed; skipping this stream",
                 name.c_str());
            continue;
        }
        module->data = MakeShared<Buffer>(source);
        if (!module->data) return GLOG_FAIL(Status::OutOfMemory);

        Buffer normalised;
        FileHashes hashes;
        if (NormaliseSource(source, &normalised) != Status::Success ||
            Hash::HashBuffer(normalised.Data(), normalised.Size(), &hashes, true, true, true) != Status::Success) {
            GLOG(Logging::Trace, "Failed to hash document module stream %s; skipping this stream", name.c_str());
            continue;
        }
        module->hashes = hashes;
        // The scan blanks what it counts: it works on this scratch copy, never on the
        // module's own source.
        char* text = reinterpret_cast<char*>(source.Data());
        ScanSource(text, static_cast<uint32_t>(source.Size()));
        CountKeywords(text);
    }
    return Status::Success;
}

Status DocInfo::NormaliseSource(const Buffer& source, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const uint8_t* s = source.Data();
    const size_t n = source.Size();
    std::string text;
    try {
        text.reserve(n);
        size_t p = 0;
        while (p < n) {
            if (IsCommentStart(s, n, p)) {
                p = SkipComment(s, n, p);
                continue;
            }
            if (p == 0 || IsBlank(s[p - 1])) {
                const size_t resume = BaseAttributeLineEnd(s, n, p);
                if (resume != 0) {
                    p = resume;
                    continue;
                }
            }
            const uint8_t c = s[p++];
            if (IsBlank(c)) {
                while (p < n && (IsBlank(s[p]) || IsControlOrHigh(s[p]))) ++p;
                text.push_back(' ');
            } else if (!IsControlOrHigh(c)) {
                text.push_back(LowerAscii(c));
            }
        }
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return out->Assign(text.data(), text.size());
}

Status DocInfo::ComputeMacroHash() {
    std::vector<std::string> md5s;
    std::vector<std::string> sha1s;
    std::vector<std::string> sha256s;
    for (const auto& module : modules_) {
        const FileHashes& h = module->hashes;
        if (h.md5.empty() || h.sha1.empty() || h.sha256.empty()) continue;
        md5s.push_back(h.md5);
        sha1s.push_back(h.sha1);
        sha256s.push_back(h.sha256);
    }
    // Sorted, so the hash names the set of modules whatever their order in the project.
    const auto joined = [](std::vector<std::string>& texts) {
        std::sort(texts.begin(), texts.end());
        std::string all;
        for (const auto& text : texts) all += text;
        return all;
    };
    const std::string md5Text = joined(md5s);
    const std::string sha1Text = joined(sha1s);
    const std::string sha256Text = joined(sha256s);
    FileHashes result;
    Status status = Hash::HashBuffer(md5Text.data(), md5Text.size(), &result, true, false, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = Hash::HashBuffer(sha1Text.data(), sha1Text.size(), &result, false, true, false);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = Hash::HashBuffer(sha256Text.data(), sha256Text.size(), &result, false, false, true);
    if (status != Status::Success) return GLOG_FAIL(status);
    macroHash_ = result;
    return Status::Success;
}

}  // namespace gardelin
