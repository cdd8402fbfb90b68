#include "foundation/Unicode.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Unicode";

bool IsTag(UnicodeEncoding encoding) {
    return encoding == UnicodeEncoding::Unset || UnicodeC::IsKnownEncoding(encoding);
}

// Takes the locks of two texts in address order, so that two threads comparing the same
// pair in opposite directions cannot deadlock. The same lock twice is fine: it is re-entrant.
class PairGuard {
public:
    PairGuard(Mutex& a, Mutex& b) : first_(&a < &b ? a : b), second_(&a < &b ? b : a) {
        first_.Lock();
        second_.Lock();
    }
    ~PairGuard() {
        second_.Unlock();
        first_.Unlock();
    }
    PairGuard(const PairGuard&) = delete;
    PairGuard& operator=(const PairGuard&) = delete;

private:
    Mutex& first_;
    Mutex& second_;
};

// Walks a text as a sequence of comparison keys: each character's scalar value, or, for a
// unit that does not decode, the raw unit tagged with its encoding family above 2^32. Distinct
// byte strings of one family never give the same key sequence, and keys of valid text agree
// across encodings.
class KeyReader {
public:
    KeyReader(UnicodeEncoding encoding, const std::string& bytes)
        : encoding_(encoding),
          data_(reinterpret_cast<const uint8_t*>(bytes.data())),
          remaining_(bytes.size()) {}

    bool Next(uint64_t* key) {
        if (remaining_ == 0) return false;
        if (encoding_ == UnicodeEncoding::Utf8 && *data_ < 0x80) {
            *key = *data_;
            ++data_;
            --remaining_;
            return true;
        }
        const uint8_t* start = data_;
        uint32_t codePoint = 0;
        bool error = false;
        (void)UnicodeC::DecodeNext(encoding_, &data_, &remaining_, &codePoint, &error);
        if (!error) {
            *key = codePoint;
            return true;
        }
        uint64_t family = 1;
        uint32_t raw = 0;
        switch (encoding_) {
            case UnicodeEncoding::Utf16LE:
                family = 2;
                raw = start[0] | (start[1] << 8);
                break;
            case UnicodeEncoding::Utf16BE:
                family = 2;
                raw = (start[0] << 8) | start[1];
                break;
            case UnicodeEncoding::Utf32LE:
                family = 3;
                raw = start[0] | (start[1] << 8) | (start[2] << 16) | (uint32_t{start[3]} << 24);
                break;
            case UnicodeEncoding::Utf32BE:
                family = 3;
                raw = (uint32_t{start[0]} << 24) | (start[1] << 16) | (start[2] << 8) | start[3];
                break;
            default: raw = start[0]; break;
        }
        *key = (family << 32) | raw;
        return true;
    }

private:
    UnicodeEncoding encoding_;
    const uint8_t* data_;
    size_t remaining_;
};

uint64_t FoldKey(uint64_t key) {
    return key >= 'A' && key <= 'Z' ? key + 32 : key;
}

int CompareKeys(UnicodeEncoding encodingA, const std::string& a, UnicodeEncoding encodingB,
                const std::string& b, bool ignoreCase) {
    if (encodingA == encodingB && a == b) return 0;
    // The shorter text in characters is smaller; between texts of one length the first
    // differing character decides.
    KeyReader readerA(encodingA, a);
    KeyReader readerB(encodingB, b);
    int firstDifference = 0;
    for (;;) {
        uint64_t keyA = 0;
        uint64_t keyB = 0;
        const bool hasA = readerA.Next(&keyA);
        const bool hasB = readerB.Next(&keyB);
        if (!hasA || !hasB) return hasA ? 1 : hasB ? -1 : firstDifference;
        if (firstDifference != 0) continue;
        if (ignoreCase) {
            keyA = FoldKey(keyA);
            keyB = FoldKey(keyB);
        }
        if (keyA != keyB) firstDifference = keyA < keyB ? -1 : 1;
    }
}

// Whether every unit decodes, without logging.
bool BytesAreValid(UnicodeEncoding encoding, const std::string& bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t remaining = bytes.size();
    while (remaining > 0) {
        uint32_t codePoint = 0;
        bool error = false;
        if (UnicodeC::DecodeNext(encoding, &p, &remaining, &codePoint, &error) != Status::Success || error) {
            return false;
        }
    }
    return true;
}

template <typename String>
String UnitsFromBytes(const std::string& bytes, size_t* length) {
    using Unit = typename String::value_type;
    String units(bytes.size() / sizeof(Unit), Unit{0});
    if (!units.empty()) std::memcpy(units.data(), bytes.data(), units.size() * sizeof(Unit));
    if (length) *length = units.size();
    return units;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

Unicode::Unicode() noexcept = default;

Unicode::Unicode(const char* text) {
    if (text == nullptr) return;
    encoding_ = UnicodeEncoding::Utf8;
    bytes_.assign(text);
}

Unicode::Unicode(const char16_t* text) {
    if (text == nullptr) return;
    encoding_ = UnicodeEncoding::Utf16LE;
    bytes_.assign(reinterpret_cast<const char*>(text), std::char_traits<char16_t>::length(text) * 2);
}

Unicode::Unicode(const std::string& text) : encoding_(UnicodeEncoding::Utf8), bytes_(text.c_str()) {}

Unicode::Unicode(const std::u16string& text) : Unicode(text.c_str()) {}

Unicode::Unicode(const Buffer& bytes, UnicodeEncoding encoding)
    : Unicode(bytes.Data(), bytes.Size(), encoding) {}

Unicode::Unicode(const void* data, size_t byteLength, UnicodeEncoding encoding) {
    if (!UnicodeC::IsKnownEncoding(encoding)) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    if (data == nullptr && byteLength != 0) {
        GLOG_STATUS(Status::InvalidParameter);
        return;
    }
    encoding_ = encoding;
    const size_t unit = UnicodeC::UnitSize(encoding);
    if (byteLength >= unit) bytes_.assign(static_cast<const char*>(data), byteLength - byteLength % unit);
}

Unicode::Unicode(const Unicode& other) {
    MutexGuard guard(other.lock_);
    encoding_ = other.encoding_;
    bytes_ = other.bytes_;
    cursor_ = other.cursor_;
}

Unicode::Unicode(Unicode&& other) noexcept {
    MutexGuard guard(other.lock_);
    encoding_ = other.encoding_;
    bytes_ = std::move(other.bytes_);
    cursor_ = other.cursor_;
    other.encoding_ = UnicodeEncoding::Unset;
    other.bytes_.clear();
    other.cursor_ = Cursor{};
}

Unicode& Unicode::operator=(const Unicode& other) {
    Assign(other);
    return *this;
}

Unicode& Unicode::operator=(Unicode&& other) noexcept {
    if (&other == this) return *this;
    UnicodeEncoding encoding;
    std::string bytes;
    Cursor cursor;
    {
        MutexGuard guard(other.lock_);
        encoding = other.encoding_;
        bytes = std::move(other.bytes_);
        cursor = other.cursor_;
        other.encoding_ = UnicodeEncoding::Unset;
        other.bytes_.clear();
        other.cursor_ = Cursor{};
    }
    MutexGuard guard(lock_);
    encoding_ = encoding;
    bytes_ = std::move(bytes);
    cursor_ = cursor;
    return *this;
}

Unicode::~Unicode() = default;

// ---- State --------------------------------------------------------------------------------

void Unicode::Assign(const Unicode& other) {
    if (&other == this) return;
    UnicodeEncoding encoding;
    std::string bytes;
    Cursor cursor;
    {
        MutexGuard guard(other.lock_);
        encoding = other.encoding_;
        bytes = other.bytes_;
        cursor = other.cursor_;
    }
    MutexGuard guard(lock_);
    encoding_ = encoding;
    bytes_.swap(bytes);
    cursor_ = cursor;
}

void Unicode::Clear() {
    MutexGuard guard(lock_);
    encoding_ = UnicodeEncoding::Unset;
    bytes_.clear();
    cursor_ = Cursor{};
}

void Unicode::SecureClear() {
    MutexGuard guard(lock_);
    // The whole allocation, not only the current length: an earlier, longer text may have
    // left bytes behind it.
    bytes_.resize(bytes_.capacity());
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    encoding_ = UnicodeEncoding::Unset;
    bytes_.clear();
    cursor_ = Cursor{};
}

void Unicode::SetEncodingIfUnset(UnicodeEncoding encoding) {
    if (!IsTag(encoding)) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    MutexGuard guard(lock_);
    if (encoding_ != UnicodeEncoding::Unset) return;
    bytes_.clear();
    cursor_ = Cursor{};
    encoding_ = encoding;
}

UnicodeEncoding Unicode::GetEncoding() const {
    MutexGuard guard(lock_);
    return encoding_;
}

const char* Unicode::EncodingName(UnicodeEncoding encoding) {
    switch (encoding) {
        case UnicodeEncoding::Unset: return "Unset";
        case UnicodeEncoding::Utf8: return "UTF8";
        case UnicodeEncoding::Utf16LE: return "UTF16LE";
        case UnicodeEncoding::Utf16BE: return "UTF16BE";
        case UnicodeEncoding::Utf32LE: return "UTF32LE";
        case UnicodeEncoding::Utf32BE: return "UTF32BE";
    }
    GLOG_STATUS(Status::UnexpectedFailure);
    return "Unset";
}

const char* Unicode::EncodingName() const {
    return EncodingName(GetEncoding());
}

size_t Unicode::UnitSize() const {
    const UnicodeEncoding encoding = GetEncoding();
    return encoding == UnicodeEncoding::Unset ? 1 : UnicodeC::UnitSize(encoding);
}

size_t Unicode::Length(bool countTerminator) const {
    MutexGuard guard(lock_);
    if (encoding_ == UnicodeEncoding::Unset) return 0;
    return bytes_.size() / UnicodeC::UnitSize(encoding_) + (countTerminator ? 1 : 0);
}

size_t Unicode::ByteLength(bool countTerminator) const {
    MutexGuard guard(lock_);
    if (encoding_ == UnicodeEncoding::Unset) return 0;
    return bytes_.size() + (countTerminator ? UnicodeC::UnitSize(encoding_) : 0);
}

bool Unicode::IsEmpty() const {
    MutexGuard guard(lock_);
    return bytes_.empty();
}

bool Unicode::IsValid() const {
    bool valid = true;
    {
        MutexGuard guard(lock_);
        if (!bytes_.empty()) valid = BytesAreValid(encoding_, bytes_);
    }
    if (!valid) GLOG_STATUS(Status::InvalidInput);
    return valid;
}

Status Unicode::GetRawData(uint8_t** data, size_t* byteLength) const {
    if (data == nullptr || byteLength == nullptr || *data != nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    // Four zero bytes after the text terminate it in every width.
    constexpr size_t kTerminator = 4;
    size_t size = 0;
    uint8_t* block = nullptr;
    {
        MutexGuard guard(lock_);
        size = bytes_.size();
        if (size <= SIZE_MAX - kTerminator) {
            block = static_cast<uint8_t*>(Memory::Alloc(size + kTerminator));
            if (block && size) std::memcpy(block, bytes_.data(), size);
        }
    }
    if (block == nullptr) {
        const Status status = size > SIZE_MAX - kTerminator ? Status::Overflow : Status::OutOfMemory;
        return GLOG_FAIL(status);
    }
    *data = block;
    *byteLength = size;
    return Status::Success;
}

Status Unicode::GetBytes(Buffer* out, UnicodeEncoding* encoding) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    UnicodeEncoding tag;
    std::string bytes;
    TakeSnapshot(&tag, &bytes);
    const Status status = out->Assign(bytes.data(), bytes.size());
    if (status != Status::Success) return GLOG_FAIL(status);
    if (encoding) *encoding = tag;
    return Status::Success;
}

void Unicode::TakeSnapshot(UnicodeEncoding* encoding, std::string* bytes) const {
    MutexGuard guard(lock_);
    *encoding = encoding_;
    *bytes = bytes_;
}

// ---- Comparison ---------------------------------------------------------------------------

int Unicode::Compare(const Unicode& other, CaseMode mode) const {
    int result = 0;
    bool unsetAgainstText = false;
    bool badMode = false;
    {
        PairGuard guard(lock_, other.lock_);
        if (bytes_.empty() && other.bytes_.empty()) return 0;
        if (encoding_ == UnicodeEncoding::Unset) {
            unsetAgainstText = true;
            result = -1;
        } else if (mode != CaseMode::IgnoreCase && mode != CaseMode::Exact) {
            badMode = true;
            result = -1;
        } else {
            result =
                CompareKeys(encoding_, bytes_, other.encoding_, other.bytes_, mode == CaseMode::IgnoreCase);
        }
    }
    if (unsetAgainstText) GLOG_STATUS(Status::InvalidState);
    if (badMode) GLOG_STATUS(Status::UnexpectedFailure);
    return result;
}

bool Unicode::Equals(const Unicode& other, CaseMode mode) const {
    return Compare(other, mode) == 0;
}

bool Unicode::operator==(const Unicode& other) const {
    return Compare(other, CaseMode::Exact) == 0;
}

bool Unicode::operator<(const Unicode& other) const {
    return Compare(other, CaseMode::Exact) < 0;
}

// ---- Conversion ---------------------------------------------------------------------------

Status Unicode::ConvertBytes(UnicodeEncoding from, const std::string& bytes, UnicodeEncoding to,
                             bool allowReplacement, std::string* out) {
    if (from == to) {
        *out = bytes;
        return Status::Success;
    }
    if (bytes.empty()) {
        out->clear();
        return Status::Success;
    }
    // The two forms in daily use go through the strict standard-string converters first; the
    // transcoder handles the other pairs and text those converters refuse.
    if (from == UnicodeEncoding::Utf8 && to == UnicodeEncoding::Utf16LE) {
        std::u16string wide;
        if (Strings::Utf8ToWideRaw(bytes.data(), bytes.size(), &wide) == Status::Success) {
            out->assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
            return Status::Success;
        }
    } else if (from == UnicodeEncoding::Utf16LE && to == UnicodeEncoding::Utf8) {
        std::u16string wide(bytes.size() / sizeof(char16_t), u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(char16_t));
        std::string narrow;
        if (Strings::WideToUtf8Raw(wide.data(), wide.size(), &narrow) == Status::Success) {
            *out = std::move(narrow);
            return Status::Success;
        }
    }
    uint8_t* converted = nullptr;
    size_t convertedLength = 0;
    bool corrupt = false;
    const Status status = UnicodeC::ConvertAll(from, bytes.data(), bytes.size(), to, &converted,
                                               &convertedLength, allowReplacement, &corrupt);
    if (status != Status::Success) return status;  // logged by the transcoder
    if (corrupt) GLOG(Logging::Warning, "Conversion had errors!");
    const size_t unit = UnicodeC::UnitSize(to);
    bool terminated = convertedLength >= unit && convertedLength % unit == 0;
    for (size_t i = 0; terminated && i < unit; ++i) terminated = converted[convertedLength - unit + i] == 0;
    if (!terminated) {
        Memory::Free(converted);
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    out->assign(reinterpret_cast<const char*>(converted), convertedLength - unit);
    Memory::Free(converted);
    return Status::Success;
}

Status Unicode::ConvertedCopy(UnicodeEncoding target, bool allowReplacement, std::string* out) const {
    UnicodeEncoding encoding;
    std::string bytes;
    {
        MutexGuard guard(lock_);
        encoding = encoding_;
        if (encoding == UnicodeEncoding::Unset || encoding == target) {
            *out = bytes_;
            return Status::Success;
        }
        bytes = bytes_;
    }
    // Converted without the lock: a conversion logs, and a sink may read this text.
    return ConvertBytes(encoding, bytes, target, allowReplacement, out);
}

std::string Unicode::GetUtf8(bool allowReplacement, size_t* length) const {
    if (length) *length = 0;
    std::string bytes;
    const Status status = ConvertedCopy(UnicodeEncoding::Utf8, allowReplacement, &bytes);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    if (length) *length = bytes.size();
    return bytes;
}

std::u16string Unicode::GetUtf16LE(bool allowReplacement, size_t* length) const {
    if (length) *length = 0;
    std::string bytes;
    const Status status = ConvertedCopy(UnicodeEncoding::Utf16LE, allowReplacement, &bytes);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return UnitsFromBytes<std::u16string>(bytes, length);
}

std::u16string Unicode::GetUtf16BE(bool allowReplacement, size_t* length) const {
    if (length) *length = 0;
    std::string bytes;
    const Status status = ConvertedCopy(UnicodeEncoding::Utf16BE, allowReplacement, &bytes);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return UnitsFromBytes<std::u16string>(bytes, length);
}

std::u32string Unicode::GetUtf32LE(bool allowReplacement, size_t* length) const {
    if (length) *length = 0;
    std::string bytes;
    const Status status = ConvertedCopy(UnicodeEncoding::Utf32LE, allowReplacement, &bytes);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return UnitsFromBytes<std::u32string>(bytes, length);
}

std::u32string Unicode::GetUtf32BE(bool allowReplacement, size_t* length) const {
    if (length) *length = 0;
    std::string bytes;
    const Status status = ConvertedCopy(UnicodeEncoding::Utf32BE, allowReplacement, &bytes);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return {};
    }
    return UnitsFromBytes<std::u32string>(bytes, length);
}

std::u16string Unicode::GetWide(bool allowReplacement, size_t* length) const {
    return GetUtf16LE(allowReplacement, length);
}

Status Unicode::ConvertTo(UnicodeEncoding target, bool allowReplacement) {
    if (!UnicodeC::IsKnownEncoding(target)) {
        GLOG(Logging::Error, "dest encoding %u", static_cast<unsigned>(target));
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    // Changing the text is the caller's exclusive use of it, so logging under the lock is
    // safe here.
    MutexGuard guard(lock_);
    if (target == encoding_) return Status::Success;
    if (encoding_ == UnicodeEncoding::Unset || bytes_.empty()) {
        bytes_.clear();
        cursor_ = Cursor{};
        encoding_ = target;
        return Status::Success;
    }
    std::string converted;
    const Status status = ConvertBytes(encoding_, bytes_, target, allowReplacement, &converted);
    if (status != Status::Success) return GLOG_FAIL(status);
    bytes_.swap(converted);
    encoding_ = target;
    cursor_ = Cursor{};
    return Status::Success;
}

Status Unicode::AsEncoding(UnicodeEncoding target, Unicode* out) const {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    if (!UnicodeC::IsKnownEncoding(target)) {
        GLOG(Logging::Error, "dest encoding %u", static_cast<unsigned>(target));
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    UnicodeEncoding encoding;
    std::string bytes;
    TakeSnapshot(&encoding, &bytes);
    // An unset text has nothing to convert: the copy is the empty text of the target.
    std::string converted;
    const Status status = ConvertBytes(encoding == UnicodeEncoding::Unset ? target : encoding, bytes, target,
                                       false, &converted);
    if (status != Status::Success) return GLOG_FAIL(status);
    encoding = target;
    MutexGuard guard(out->lock_);
    out->encoding_ = encoding;
    out->bytes_.swap(converted);
    out->cursor_ = Cursor{};
    return Status::Success;
}

Status Unicode::CopyToStdString(const Unicode& text, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string bytes;
    const Status status = text.ConvertedCopy(UnicodeEncoding::Utf8, false, &bytes);
    if (status != Status::Success) return GLOG_FAIL(status);
    out->assign(bytes.c_str());
    return Status::Success;
}

Unicode::Cursor Unicode::GetCursor() const {
    MutexGuard guard(lock_);
    return cursor_;
}

}  // namespace gardelin
