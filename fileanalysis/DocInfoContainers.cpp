// The document containers: deciding a document's kind and unwrapping it down to the
// compound file that holds its VBA project.
//
// - Office Open XML packages are zip archives; of their parts named vbaProject.bin only
//   the one with the largest declared size is inflated, and never beyond what it declares.
// - MHTML pages and Word 2003 XML documents carry an ActiveMime blob in base64; the blob
//   holds a zlib stream at an offset its header announces (or at 50 or 554), or, failing
//   those, at one of the first kMaxZlibCandidates positions that start a valid zlib
//   header. Every inflation is bounded: ten times its input, kMaxInflatedSize at most.
//
// The MHTML test is an ordered, case-insensitive search for four texts, linear in the
// size of the content: a backtracking expression over the same texts can take time
// without bound on a large hostile file.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "foundation/Buffer.h"
#include "foundation/Compression.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "DocInfo";

constexpr char kProjectPartName[] = "vbaProject.bin";
// The zlib status for an output buffer that is too small.
constexpr int kZlibBufferError = -5;
// Room of the second inflation attempt after the first ran out of room (10 MiB).
constexpr size_t kRetryRoom = 0xA00000;

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The position of the first case-insensitive occurrence of needle at or after from, or npos.
size_t FindCaseless(std::string_view haystack, std::string_view needle, size_t from) {
    if (needle.empty() || haystack.size() < needle.size()) return std::string_view::npos;
    const char first = AsciiLower(needle[0]);
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (AsciiLower(haystack[i]) != first) continue;
        size_t k = 1;
        while (k < needle.size() && AsciiLower(haystack[i + k]) == AsciiLower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A zlib stream starts with CMF 0x78 (deflate, 32 KiB window) and a check byte that makes
// CMF * 256 + FLG a multiple of 31.
bool StartsZlibStream(const uint8_t* blob, uint32_t length, uint32_t offset) {
    if (offset >= length || length - offset < 2 || blob[offset] != 'x') return false;
    return ((static_cast<uint32_t>(blob[offset]) << 8) | blob[offset + 1]) % 31 == 0;
}

// One inflation of the bytes from offset to the end with room for ten times their count
// (at most kMaxInflatedSize), once more with kRetryRoom when the first room was smaller and
// ran out.
Status InflateFrom(const uint8_t* blob, uint32_t length, uint32_t offset, uint8_t** out, size_t* outLength) {
    const size_t count = length - offset;
    const size_t room = std::min<size_t>(count * 10, DocInfo::kMaxInflatedSize);
    int libraryStatus = 0;
    Status status = Compression::Uncompress(blob + offset, count, room, out, outLength, &libraryStatus);
    if (status != Status::Success && libraryStatus == kZlibBufferError && room < kRetryRoom) {
        GLOG(Logging::Debug, "Decompression failed due to buffer size; attempting decompression with larger buffer");
        status = Compression::Uncompress(blob + offset, count, kRetryRoom, out, outLength);
    }
    return status;
}

}  // namespace

bool DocInfo::IsMhtml(const void* content, uint32_t length) {
    if (content == nullptr || length == 0) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    const std::string_view text(static_cast<const char*>(content), length);
    size_t position = 0;
    for (std::string_view needle : {std::string_view("mime-version:"),
                                    std::string_view("this document is a single file web page"),
                                    std::string_view("Content-Type"), std::string_view("application/x-mso")}) {
        const size_t found = FindCaseless(text, needle, position);
        if (found == std::string_view::npos) return false;
        position = found + needle.size();
    }
    return true;
}

bool DocInfo::IsOfficeVba(const void* content, uint32_t length) {
    if (content == nullptr || length < 14) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    SharedHandle<Buffer> project;
    if (ExtractProject(content, length, &project) == Status::Success) return true;
    const std::string_view text(static_cast<const char*>(content), length);
    static constexpr char kSignature[] = {'\xD0', '\xCF', '\x11', '\xE0'};
    if (std::memcmp(text.data(), kSignature, sizeof(kSignature)) != 0) return false;
    return text.find(std::string_view("\0Attribut\0", 10)) != std::string_view::npos;
}

bool DocInfo::IsWord2003Xml(const void* content, uint32_t length) {
    if (content == nullptr || length < 5) return false;
    const std::string_view text(static_cast<const char*>(content), length);
    return text.starts_with("<?xml") && text.find("<w:docSuppData") != std::string_view::npos &&
           text.find("<w:binData") != std::string_view::npos;
}

Status DocInfo::ExtractProject(const void* content, size_t length, SharedHandle<Buffer>* out) {
    if (content == nullptr || length == 0 || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    // Only the part with the largest declared size is inflated, never beyond that size.
    return Compression::ExtractLargestFromZipMemory(content, length, Unicode(kProjectPartName), out,
                                                    kMaxProjectPartSize, Unicode::CaseMode::IgnoreCase);
}

Status DocInfo::SelectProject(const std::vector<SharedHandle<Buffer>>& parts) {
    if (parts.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const SharedHandle<Buffer>* kept = nullptr;
    for (const auto& part : parts) {
        if (part.IsEmpty()) continue;
        if (kept == nullptr || part->Size() > (*kept)->Size()) kept = &part;
    }
    if (kept == nullptr) return GLOG_FAIL(Status::InvalidFile);
    SetContent(*kept);
    return Status::Success;
}

Status DocInfo::ExtractMhtmlPart(const void* content, uint32_t length, Buffer* out) {
    if (content == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string_view text(static_cast<const char*>(content), length);
    // The text ends at its first zero byte.
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);

    enum class Stage { Header, PartHeaders, Body };
    Stage stage = Stage::Header;
    bool bodyStarted = false;
    Buffer body;
    size_t position = 0;
    while (position < text.size()) {
        const size_t newline = text.find('\n', position);
        const size_t lineEnd = newline == std::string_view::npos ? text.size() : newline;
        const std::string_view line = text.substr(position, lineEnd - position);
        position = newline == std::string_view::npos ? text.size() : newline + 1;
        const bool blank = line.empty() || line == "\r";

        if (stage == Stage::Header) {
            if (line.find("Content-Type") != std::string_view::npos &&
                line.find("application/x-mso") != std::string_view::npos) {
                stage = Stage::PartHeaders;
            }
            continue;
        }
        if (stage == Stage::PartHeaders) {
            if (blank) stage = Stage::Body;
            continue;
        }
        if (blank) {
            if (bodyStarted) break;
            continue;
        }
        bodyStarted = true;
        size_t runStart = 0;
        for (size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || IsWhiteSpace(line[i])) {
                if (i > runStart) {
                    const Status status = body.Append(line.data() + runStart, i - runStart);
                    if (status != Status::Success) return GLOG_FAIL(status);
                }
                runStart = i + 1;
            }
        }
    }
    if (stage != Stage::Body) return GLOG_FAIL(Status::NotFound);
    *out = std::move(body);
    return Status::Success;
}

Status DocInfo::ExtractWordXmlBinData(const void* content, uint32_t length, Buffer* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Buffer empty;
    *out = std::move(empty);
    if (content == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    const std::string_view text(static_cast<const char*>(content), length);
    const size_t supp = text.find("<w:docSuppData");
    if (supp == std::string_view::npos) return GLOG_FAIL(Status::InvalidParameter);
    const size_t bin = text.find("<w:binData", supp);
    if (bin == std::string_view::npos) return GLOG_FAIL(Status::InvalidParameter);
    const size_t close = text.find('>', bin);
    if (close == std::string_view::npos) return GLOG_FAIL(Status::InvalidParameter);
    const size_t end = text.find('<', close + 1);
    if (end == std::string_view::npos) return GLOG_FAIL(Status::NotFound);
    Buffer value;
    const Status reserved = value.ReserveCapacity(end - close - 1);
    if (reserved != Status::Success) return GLOG_FAIL(reserved);
    for (size_t i = close + 1; i < end; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const Status status = value.Append(&c, 1);
        if (status != Status::Success) return GLOG_FAIL(status);
    }
    *out = std::move(value);
    return Status::Success;
}

Status DocInfo::InflateActiveMime(const uint8_t* blob, uint32_t length, uint8_t** out, uint32_t* outLength) {
    if (blob == nullptr || out == nullptr || *out != nullptr || outLength == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    uint8_t* inflated = nullptr;
    size_t inflatedLength = 0;

    // The offset the blob's header announces, then the two customary ones. A candidate
    // must start a valid zlib header; one that fails to inflate ends the search.
    bool candidate = false;
    uint32_t offset = 0;
    if (length > 32) {
        const uint32_t announced = static_cast<uint32_t>(blob[0x1E]) | (static_cast<uint32_t>(blob[0x1F]) << 8);
        offset = (announced + 46) % 65536;
        GLOG(Logging::Trace, "Document zlib is offset %u bytes from header", offset);
        candidate = StartsZlibStream(blob, length, offset);
    }
    if (!candidate && length > 50 && StartsZlibStream(blob, length, 50)) {
        candidate = true;
        offset = 50;
    }
    if (!candidate && length > 554 && StartsZlibStream(blob, length, 554)) {
        candidate = true;
        offset = 554;
    }

    Status status = Status::InvalidFile;
    if (candidate) {
        GLOG(Logging::Trace, "Document zlib is offset %u bytes within MHTML file", offset);
        status = InflateFrom(blob, length, offset, &inflated, &inflatedLength);
        if (status != Status::Success) return GLOG_FAIL(status);
    } else {
        GLOG(Logging::Debug, "Attempting to find document zlib blob by brute force");
        uint32_t tried = 0;
        for (uint32_t position = 0; position < length && tried < kMaxZlibCandidates; ++position) {
            if (!StartsZlibStream(blob, length, position)) continue;
            ++tried;
            GLOG(Logging::Trace, "Found an occurrence of %d; attempting to decompress from this offset", 'x');
            status = InflateFrom(blob, length, position, &inflated, &inflatedLength);
            if (status == Status::Success) break;
        }
        if (status != Status::Success) return GLOG_FAIL(Status::InvalidFile);
    }
    GLOG(Logging::Trace, "Actual document zlib decompressed size is %zu bytes", inflatedLength);
    *out = inflated;
    *outLength = static_cast<uint32_t>(inflatedLength);
    return Status::Success;
}

Status DocInfo::ExtractContainer(const void* content, uint32_t length, SharedHandle<Buffer>* out, int32_t kind) {
    if (content == nullptr || out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    Buffer text;
    Status status = Status::Success;
    if (kind == kKindMhtml) {
        status = ExtractMhtmlPart(content, length, &text);
    } else if (kind == kKindWord2003Xml) {
        status = ExtractWordXmlBinData(content, length, &text);
    } else {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    if (status != Status::Success) return GLOG_FAIL(status);

    uint8_t* decoded = nullptr;
    size_t decodedCount = 0;
    status = Encoding::Base64DecodeEx(text.CharData(), text.Size(), 1, &decoded, &decodedCount);
    if (status != Status::Success) return GLOG_FAIL(status);
    uint8_t* inflated = nullptr;
    uint32_t inflatedLength = 0;
    status = InflateActiveMime(decoded, static_cast<uint32_t>(decodedCount), &inflated, &inflatedLength);
    Memory::Free(decoded);
    if (status != Status::Success) return GLOG_FAIL(status);

    if (out->IsEmpty()) {
        *out = MakeShared<Buffer>();
        if (out->IsEmpty()) {
            Compression::Free(inflated);
            return GLOG_FAIL(Status::OutOfMemory);
        }
    }
    status = (*out)->Assign(inflated, inflatedLength);
    Compression::Free(inflated);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

void DocInfo::DecideKind(const uint8_t* content, uint32_t length, SharedHandle<Buffer>* project) {
    SharedHandle<Buffer> part;
    if (ExtractProject(content, length, &part) == Status::Success) {
        *project = std::move(part);
        SetKind(kKindOpenXml);
    } else if (IsMhtml(content, length)) {
        SetKind(kKindMhtml);
    } else if (IsWord2003Xml(content, length)) {
        SetKind(kKindWord2003Xml);
    } else {
        SetKind(kKindCompoundFile);
    }
}

}  // namespace gardelin
