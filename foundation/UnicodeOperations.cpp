// The position and content operations of Unicode: seeking with the character cursor,
// insertion, erasure, search, affix tests, lower-casing, environment expansion, formatting.
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Unicode";

bool IsBigEndian(UnicodeEncoding encoding) {
    return encoding == UnicodeEncoding::Utf16BE || encoding == UnicodeEncoding::Utf32BE;
}

// The value of the code unit at `index`, read in the encoding's byte order.
uint32_t UnitAt(UnicodeEncoding encoding, const std::string& bytes, size_t index) {
    const size_t size = UnicodeC::UnitSize(encoding);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + index * size;
    uint32_t value = 0;
    if (IsBigEndian(encoding)) {
        for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    } else {
        for (size_t i = size; i > 0; --i) value = (value << 8) | p[i - 1];
    }
    return value;
}

void StoreUnitAt(UnicodeEncoding encoding, std::string* bytes, size_t index, uint32_t value) {
    const size_t size = UnicodeC::UnitSize(encoding);
    char* p = bytes->data() + index * size;
    for (size_t i = 0; i < size; ++i) {
        const size_t shift = IsBigEndian(encoding) ? 8 * (size - 1 - i) : 8 * i;
        p[i] = static_cast<char>(static_cast<uint8_t>(value >> shift));
    }
}

uint32_t FoldUnit(uint32_t unit) {
    return unit >= 'A' && unit <= 'Z' ? unit + 32 : unit;
}

// The code units before the first zero unit.
size_t ZeroTerminatedUnits(UnicodeEncoding encoding, const std::string& bytes) {
    const size_t units = bytes.size() / UnicodeC::UnitSize(encoding);
    for (size_t i = 0; i < units; ++i) {
        if (UnitAt(encoding, bytes, i) == 0) return i;
    }
    return units;
}

// Whether `count` units of a at offsetA equal those of b at offsetB (both in one encoding).
bool UnitsEqual(UnicodeEncoding encoding, const std::string& a, size_t offsetA, const std::string& b,
                size_t offsetB, size_t count, bool ignoreCase) {
    if (!ignoreCase) {
        const size_t size = UnicodeC::UnitSize(encoding);
        return std::memcmp(a.data() + offsetA * size, b.data() + offsetB * size, count * size) == 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (FoldUnit(UnitAt(encoding, a, offsetA + i)) != FoldUnit(UnitAt(encoding, b, offsetB + i)))
            return false;
    }
    return true;
}

// The unit index of the first match of needle in haystack, both up to their first zero
// unit; -1 when absent.
int64_t SearchUnits(UnicodeEncoding encoding, const std::string& haystack, const std::string& needle,
                    bool ignoreCase) {
    const size_t n = ZeroTerminatedUnits(encoding, haystack);
    const size_t m = ZeroTerminatedUnits(encoding, needle);
    if (m == 0) return 0;
    if (m > n) return -1;
    if (!ignoreCase && encoding == UnicodeEncoding::Utf8) {
        const size_t found = std::string_view(haystack.data(), n).find(std::string_view(needle.data(), m));
        return found == std::string_view::npos ? -1 : static_cast<int64_t>(found);
    }
    for (size_t i = 0; i + m <= n; ++i) {
        if (UnitsEqual(encoding, haystack, i, needle, 0, m, ignoreCase)) return static_cast<int64_t>(i);
    }
    return -1;
}

}  // namespace

void Unicode::LogWalkReport(const WalkReport& report) {
    if (report.nonLinear) GLOG(Logging::Warning, "Non-linear value access (performance risk)");
    // Once per walk, however many units failed: hostile text must not flood the log.
    if (report.decodeErrors > 0) GLOG(Logging::Warning, "Error encountered in Unicode string");
}

// ---- Seeking ------------------------------------------------------------------------------

Status Unicode::SeekLocked(size_t position, PositionUnit unit, uint32_t* codePoint, size_t* byteOffset,
                           bool* noCharacter, WalkReport* report) const {
    const size_t unitSize = encoding_ == UnicodeEncoding::Unset ? 1 : UnicodeC::UnitSize(encoding_);
    const size_t length = bytes_.size() / unitSize;
    if (position > length) return Status::OutOfRange;

    if (unit == PositionUnit::Character) {
        if (encoding_ == UnicodeEncoding::Unset) {
            // Only position 0 gets here (the length is 0): the end, with no character.
            *codePoint = 0;
            *byteOffset = 0;
            *noCharacter = true;
            return Status::Success;
        }
        size_t offset = 0;
        size_t index = 0;
        if (cursor_.valid && cursor_.byteOffset <= bytes_.size()) {
            if (position < cursor_.index) {
                report->nonLinear = true;
            } else {
                offset = cursor_.byteOffset;
                index = cursor_.index;
            }
        }
        const uint8_t* base = reinterpret_cast<const uint8_t*>(bytes_.data());
        const uint8_t* p = base + offset;
        size_t remaining = bytes_.size() - offset;
        while (index < position) {
            if (remaining == 0) return Status::OutOfRange;
            uint32_t skipped = 0;
            bool error = false;
            (void)UnicodeC::DecodeNext(encoding_, &p, &remaining, &skipped, &error);
            if (error) ++report->decodeErrors;
            ++index;
        }
        offset = static_cast<size_t>(p - base);
        cursor_ = Cursor{true, offset, position};
        uint32_t value = 0;
        bool error = false;
        const size_t left = remaining;
        (void)UnicodeC::DecodeNext(encoding_, &p, &remaining, &value, &error);
        if (error && left > 0) ++report->decodeErrors;
        *codePoint = value;
        *byteOffset = offset;
        *noCharacter = error;
        return Status::Success;
    }
    if (unit == PositionUnit::CodeUnit) {
        if (encoding_ == UnicodeEncoding::Unset) return Status::UnexpectedFailure;
        *byteOffset = position * unitSize;
        *noCharacter = position == length;
        *codePoint = position == length ? 0 : UnitAt(encoding_, bytes_, position);
        return Status::Success;
    }
    return Status::UnexpectedFailure;
}

Status Unicode::Seek(size_t position, PositionUnit unit, uint32_t* codePoint, size_t* unitOffset,
                     bool* noCharacter) const {
    if (codePoint == nullptr || unitOffset == nullptr || noCharacter == nullptr) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    WalkReport report;
    size_t byteOffset = 0;
    size_t unitSize = 1;
    Status status;
    {
        MutexGuard guard(lock_);
        status = SeekLocked(position, unit, codePoint, &byteOffset, noCharacter, &report);
        if (encoding_ != UnicodeEncoding::Unset) unitSize = UnicodeC::UnitSize(encoding_);
    }
    LogWalkReport(report);
    if (status != Status::Success) return GLOG_FAIL(status);
    *unitOffset = byteOffset / unitSize;
    return Status::Success;
}

uint32_t Unicode::CodePointAt(size_t position, PositionUnit unit) const {
    uint32_t codePoint = 0;
    size_t offset = 0;
    bool noCharacter = false;
    const Status status = Seek(position, unit, &codePoint, &offset, &noCharacter);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return 0;
    }
    if (noCharacter) {
        GLOG_STATUS(Status::UnicodeConversionFailed);
        return 0;
    }
    return codePoint;
}

// ---- Changing the text --------------------------------------------------------------------

Status Unicode::InsertLocked(size_t position, bool atEnd, UnicodeEncoding insertedEncoding,
                             std::string* inserted, PositionUnit unit) {
    // An unset text adopts the encoding of the first text inserted into it, and goes back to
    // unset when that insertion fails.
    const bool wasUnset = encoding_ == UnicodeEncoding::Unset;
    if (wasUnset && insertedEncoding != UnicodeEncoding::Unset) {
        bytes_.clear();
        cursor_ = Cursor{};
        encoding_ = insertedEncoding;
    }
    auto fail = [&](Status status) {
        if (wasUnset) {
            encoding_ = UnicodeEncoding::Unset;
            bytes_.clear();
            cursor_ = Cursor{};
        }
        return GLOG_FAIL(status);
    };
    std::string converted;
    if (insertedEncoding != UnicodeEncoding::Unset && insertedEncoding != encoding_) {
        const Status status = ConvertBytes(insertedEncoding, *inserted, encoding_, false, &converted);
        if (status != Status::Success) return fail(status);
        inserted = &converted;
    }
    if (atEnd) {
        position = bytes_.size() / (encoding_ == UnicodeEncoding::Unset ? 1 : UnicodeC::UnitSize(encoding_));
        unit = PositionUnit::CodeUnit;
    }
    if (position == 0 && inserted->empty()) return Status::Success;
    uint32_t codePoint = 0;
    size_t byteOffset = 0;
    bool noCharacter = false;
    WalkReport report;
    const Status status = SeekLocked(position, unit, &codePoint, &byteOffset, &noCharacter, &report);
    LogWalkReport(report);
    if (status != Status::Success) return fail(status);
    if (insertedEncoding == UnicodeEncoding::Unset || inserted->empty()) return Status::Success;
    try {
        bytes_.insert(byteOffset, *inserted);
    } catch (const std::bad_alloc&) {
        return fail(Status::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Status::TooBig);
    }
    cursor_ = Cursor{};
    return Status::Success;
}

Status Unicode::Insert(size_t position, const Unicode& text, PositionUnit unit) {
    // The inserted text is copied before this text's lock is taken: no thread ever holds two
    // text locks while waiting (the inserted text may be this one).
    UnicodeEncoding insertedEncoding;
    std::string inserted;
    text.TakeSnapshot(&insertedEncoding, &inserted);
    MutexGuard guard(lock_);
    return InsertLocked(position, false, insertedEncoding, &inserted, unit);
}

Status Unicode::Append(const Unicode& text) {
    UnicodeEncoding insertedEncoding;
    std::string inserted;
    text.TakeSnapshot(&insertedEncoding, &inserted);
    MutexGuard guard(lock_);
    return InsertLocked(0, true, insertedEncoding, &inserted, PositionUnit::CodeUnit);
}

Status Unicode::EraseLocked(size_t position, size_t count, PositionUnit unit) {
    if (position == 0 && count == 0) return Status::Success;
    if (encoding_ == UnicodeEncoding::Unset) return GLOG_FAIL(Status::OutOfRange);
    const size_t unitSize = UnicodeC::UnitSize(encoding_);
    size_t first = 0;
    size_t last = 0;
    if (unit == PositionUnit::Character) {
        if (count > SIZE_MAX - position) return GLOG_FAIL(Status::OutOfRange);
        uint32_t codePoint = 0;
        bool noCharacter = false;
        WalkReport report;
        // The second seek goes on from the cursor the first one left.
        Status status = SeekLocked(position, unit, &codePoint, &first, &noCharacter, &report);
        if (status == Status::Success) {
            status = SeekLocked(position + count, unit, &codePoint, &last, &noCharacter, &report);
        }
        LogWalkReport(report);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (last < first) return GLOG_FAIL(Status::UnexpectedFailure);
    } else if (unit == PositionUnit::CodeUnit) {
        const size_t length = bytes_.size() / unitSize;
        if (position > length || count > length - position) return GLOG_FAIL(Status::OutOfRange);
        first = position * unitSize;
        last = (position + count) * unitSize;
    } else {
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
    bytes_.erase(first, last - first);
    cursor_ = Cursor{};
    return Status::Success;
}

Status Unicode::Erase(size_t position, size_t count, PositionUnit unit) {
    MutexGuard guard(lock_);
    return EraseLocked(position, count, unit);
}

Status Unicode::Replace(size_t position, size_t count, const Unicode& replacement, PositionUnit unit) {
    UnicodeEncoding insertedEncoding;
    std::string inserted;
    replacement.TakeSnapshot(&insertedEncoding, &inserted);
    MutexGuard guard(lock_);
    // The replacement is brought into this encoding first, so that a replacement that cannot
    // be converted leaves the text whole.
    if (encoding_ != UnicodeEncoding::Unset && insertedEncoding != UnicodeEncoding::Unset &&
        insertedEncoding != encoding_) {
        std::string converted;
        const Status status = ConvertBytes(insertedEncoding, inserted, encoding_, false, &converted);
        if (status != Status::Success) return GLOG_FAIL(status);
        inserted.swap(converted);
        insertedEncoding = encoding_;
    }
    Status status = EraseLocked(position, count, unit);
    if (status != Status::Success) return GLOG_FAIL(status);
    status = InsertLocked(position, false, insertedEncoding, &inserted, unit);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Unicode::Truncate(size_t position, PositionUnit unit) {
    MutexGuard guard(lock_);
    if (encoding_ == UnicodeEncoding::Unset && position == 0) return Status::Success;
    uint32_t codePoint = 0;
    size_t byteOffset = 0;
    bool noCharacter = false;
    WalkReport report;
    const Status status = SeekLocked(position, unit, &codePoint, &byteOffset, &noCharacter, &report);
    LogWalkReport(report);
    if (status != Status::Success) return GLOG_FAIL(status);
    bytes_.resize(byteOffset);
    // In character mode the seek left the cursor exactly at the new end.
    if (unit != PositionUnit::Character) cursor_ = Cursor{};
    return Status::Success;
}

// ---- Searching ----------------------------------------------------------------------------

int64_t Unicode::Find(const Unicode& needle, CaseMode mode, PositionUnit unit) const {
    UnicodeEncoding needleEncoding;
    std::string needleBytes;
    needle.TakeSnapshot(&needleEncoding, &needleBytes);
    if (needleBytes.empty()) return 0;
    UnicodeEncoding encoding;
    std::string bytes;
    TakeSnapshot(&encoding, &bytes);
    if (encoding == UnicodeEncoding::Unset) {
        GLOG_STATUS(Status::NotFound);
        return -1;
    }
    if (unit != PositionUnit::Character && unit != PositionUnit::CodeUnit) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return -1;
    }
    std::string converted;
    const Status status = ConvertBytes(needleEncoding, needleBytes, encoding, false, &converted);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return -1;
    }
    const int64_t match = SearchUnits(encoding, bytes, converted, mode != CaseMode::Exact);
    if (match < 0 || unit == PositionUnit::CodeUnit) return match;

    // Characters that start before the match.
    const size_t matchOffset = static_cast<size_t>(match) * UnicodeC::UnitSize(encoding);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* p = base;
    size_t remaining = bytes.size();
    int64_t characters = 0;
    WalkReport report;
    while (static_cast<size_t>(p - base) < matchOffset) {
        uint32_t codePoint = 0;
        bool error = false;
        (void)UnicodeC::DecodeNext(encoding, &p, &remaining, &codePoint, &error);
        if (error) ++report.decodeErrors;
        ++characters;
    }
    LogWalkReport(report);
    return characters;
}

bool Unicode::AffixTest(const Unicode& affix, CaseMode mode, bool suffix) const {
    UnicodeEncoding affixEncoding;
    std::string affixBytes;
    affix.TakeSnapshot(&affixEncoding, &affixBytes);
    if (affixBytes.empty()) return true;
    UnicodeEncoding encoding;
    std::string bytes;
    TakeSnapshot(&encoding, &bytes);
    if (encoding == UnicodeEncoding::Unset) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    std::string converted;
    const Status status = ConvertBytes(affixEncoding, affixBytes, encoding, false, &converted);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return false;
    }
    const size_t unitSize = UnicodeC::UnitSize(encoding);
    const size_t textUnits = bytes.size() / unitSize;
    const size_t affixUnits = converted.size() / unitSize;
    if (affixUnits > textUnits) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    if (mode != CaseMode::IgnoreCase && mode != CaseMode::Exact) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return false;
    }
    // Offsets are in code units: a suffix is compared at the text's last affixUnits units.
    const size_t offset = suffix ? textUnits - affixUnits : 0;
    return UnitsEqual(encoding, bytes, offset, converted, 0, affixUnits, mode == CaseMode::IgnoreCase);
}

bool Unicode::StartsWith(const Unicode& prefix, CaseMode mode) const {
    return AffixTest(prefix, mode, false);
}

bool Unicode::EndsWith(const Unicode& suffix, CaseMode mode) const {
    return AffixTest(suffix, mode, true);
}

// ---- Case, environment, formatting ----------------------------------------------------------

void Unicode::ToLower() {
    MutexGuard guard(lock_);
    if (encoding_ == UnicodeEncoding::Unset) return;
    const size_t units = bytes_.size() / UnicodeC::UnitSize(encoding_);
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = UnitAt(encoding_, bytes_, i);
        if (unit >= 'A' && unit <= 'Z') StoreUnitAt(encoding_, &bytes_, i, unit + 32);
    }
    cursor_ = Cursor{};
}

void Unicode::ExpandEnvironmentVariables() {
    MutexGuard guard(lock_);
    if (encoding_ == UnicodeEncoding::Unset || bytes_.empty()) return;
    // The environment holds UTF-8; other encodings cross over strictly.
    std::string narrow;
    Status status = ConvertBytes(encoding_, bytes_, UnicodeEncoding::Utf8, false, &narrow);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    std::string expanded;
    status = Strings::ExpandEnvironment(narrow, &expanded);
    if (status != Status::Success) return;  // logged where it failed
    std::string result;
    status = ConvertBytes(UnicodeEncoding::Utf8, expanded, encoding_, false, &result);
    if (status != Status::Success) {
        GLOG_STATUS(status);
        return;
    }
    bytes_.swap(result);
    cursor_ = Cursor{};
}

Status Unicode::FormatV(const char* format, va_list args) {
    if (format == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    va_list copy;
    va_copy(copy, args);
    char* text = Strings::VFormatAlloc(format, copy);
    va_end(copy);
    if (text == nullptr) return GLOG_FAIL(Status::ImproperFormatString);
    Status status = Status::Success;
    try {
        std::string bytes(text);
        MutexGuard guard(lock_);
        encoding_ = UnicodeEncoding::Utf8;
        bytes_.swap(bytes);
        cursor_ = Cursor{};
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    }
    Memory::Free(text);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Unicode::FormatVW(const char* format, va_list args) {
    if (format == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    va_list copy;
    va_copy(copy, args);
    char16_t* text = Strings::VFormatAllocW(format, copy);
    va_end(copy);
    if (text == nullptr) return GLOG_FAIL(Status::ImproperFormatString);
    Status status = Status::Success;
    try {
        std::string bytes(reinterpret_cast<const char*>(text),
                          std::char_traits<char16_t>::length(text) * sizeof(char16_t));
        MutexGuard guard(lock_);
        encoding_ = UnicodeEncoding::Utf16LE;
        bytes_.swap(bytes);
        cursor_ = Cursor{};
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    }
    Memory::Free(text);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status Unicode::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Status status = FormatV(format, args);
    va_end(args);
    return status;
}

Status Unicode::FormatW(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const Status status = FormatVW(format, args);
    va_end(args);
    return status;
}

}  // namespace gardelin
