// The JSON writer. Every document the agent sends or stores goes through here, so the walk
// avoids temporaries: text is scanned for bytes that need escaping sixteen at a time and
// appended in runs straight into the output, numbers are formatted with std::to_chars (never
// the locale), and values are dispatched on their type tag.
#include "datamodel/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "datamodel/Map.h"
#include "datamodel/MapMsgpack.h"
#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackCursor.h"
#include "datamodel/RawValue.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Logging.h"
#include "foundation/Unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gardelin {
namespace {

constexpr char kLogSource[] = "Json";
constexpr char kMap[] = "Map";

// For each byte: 0 when it is written as it is, else the character after the backslash
// ('u' for the four-digit form).
struct EscapeTable {
    char escape[256] = {};
    constexpr EscapeTable() {
        for (int byte = 0; byte < 0x20; ++byte) escape[byte] = 'u';
        escape[0x08] = 'b';
        escape[0x09] = 't';
        escape[0x0A] = 'n';
        escape[0x0C] = 'f';
        escape[0x0D] = 'r';
        escape[0x22] = '"';
        escape[0x5C] = '\\';
    }
};
constexpr EscapeTable kEscapes;

constexpr char kHexDigits[] = "0123456789abcdef";

#if defined(__SSE2__)
// One bit per byte of the 16 that needs escaping.
inline unsigned EscapeMaskOf(__m128i bytes) noexcept {
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Unsigned "byte <= 0x1F": the maximum with 0x1F is 0x1F exactly then.
    const __m128i isControl = _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control);
    const __m128i special =
        _mm_or_si128(isControl, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// The same for the 16 bytes at `block`.
inline unsigned EscapeMask(const char* block) noexcept {
    return EscapeMaskOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)));
}

// Whether any of the `length` bytes at `text` needs escaping, reading whole 16-byte blocks:
// up to 15 bytes past the end are read (and ignored), so they must be readable memory.
inline bool HasEscapeInBlocks(const char* text, size_t length) noexcept {
    for (size_t i = 0; i < length; i += 16) {
        unsigned mask = EscapeMask(text + i);
        if (length - i < 16) mask &= (1u << (length - i)) - 1;
        if (mask != 0) return true;
    }
    return false;
}
#endif

// The offset of the first byte at or after `from` that needs escaping, or `length`.
inline size_t FindEscape(const char* text, size_t from, size_t length) noexcept {
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= length; i += 16) {
        const unsigned mask = EscapeMask(text + i);
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < length; ++i) {
        if (kEscapes.escape[static_cast<unsigned char>(text[i])] != 0) return i;
    }
    return length;
}

// Appends to a std::string through a raw cursor: the string is grown geometrically ahead of
// the cursor and cut back to what was written when the writer goes away, so each piece of
// output costs a bounds test and a copy instead of a library call.
class Output {
public:
    explicit Output(std::string& text) : text_(text), start_(text.size()) {
        cursor_ = text_.data() + start_;
        limit_ = cursor_;
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { text_.resize(static_cast<size_t>(cursor_ - text_.data())); }

    // Drops what this writer wrote (after a failure).
    void Discard() noexcept { cursor_ = text_.data() + start_; }

    // Room for n more bytes at the cursor.
    [[gnu::always_inline]] char* Reserve(size_t n) {
        if (static_cast<size_t>(limit_ - cursor_) < n) Grow(n);
        return cursor_;
    }
    void Advance(size_t n) noexcept { cursor_ += n; }

    void Put(char c) {
        Reserve(1);
        *cursor_++ = c;
    }
    void Put(const char* bytes, size_t n) {
        Reserve(n);
        if (n != 0) std::memcpy(cursor_, bytes, n);
        cursor_ += n;
    }
    template <size_t N>
    void PutLiteral(const char (&literal)[N]) {
        Put(literal, N - 1);
    }

private:
    // Makes the string's size reach at least used + n. Within the capacity it grows by a
    // block at a time (resize zero-fills what it adds, so small appends to a large string
    // must not fill all of its spare capacity); beyond it, the capacity doubles, from at
    // least kFirstRoom (a fresh string would otherwise pass through every small size, one
    // reallocation and copy each, on its way to a document's kilobyte).
    [[gnu::noinline]] void Grow(size_t n) {
        constexpr size_t kBlock = 4096;
        constexpr size_t kFirstRoom = 256;
        const size_t used = static_cast<size_t>(cursor_ - text_.data());
        const size_t capacity = text_.capacity();
        size_t size;
        if (used + n <= capacity) {
            size = used + (n > kBlock ? n : kBlock);
            if (size > capacity) size = capacity;
        } else {
            size = capacity * 2 > used + n ? capacity * 2 : used + n;
            if (size < kFirstRoom) size = kFirstRoom;
        }
        text_.resize(size);  // may throw; the cursor's offset is kept either way
        cursor_ = text_.data() + used;
        limit_ = text_.data() + text_.size();
    }

    std::string& text_;
    size_t start_;
    char* cursor_;
    char* limit_;
};

// Texts below this length are checked after they are copied (AppendQuotedText).
constexpr size_t kShortText = 4096;

// Map::ToJson writes into strings with less room than this through its scratch text, which
// keeps up to kScratchKeep bytes of room between documents.
constexpr size_t kScratchRoom = 4096;
constexpr size_t kScratchKeep = size_t{256} << 10;

#if defined(__SSE2__)
// Copies a text of fewer than kShortText bytes to `target`, which has room for 15 bytes more,
// and tells whether none of its bytes needs escaping. Most keys and values of a document are a
// few bytes to a few dozen: up to 32 they are moved in two overlapping fixed-size pieces
// (a couple of loads and stores, where a library call would cost more than the copy) and
// checked in the registers that carry them, since reading back bytes just stored in smaller
// pieces waits until the stores complete. Nothing is read outside the source.
[[gnu::always_inline]] inline bool CopyClean(char* target, const char* text, size_t length) noexcept {
    if (length > 32) {
        std::memcpy(target, text, length);
        return !HasEscapeInBlocks(target, length);
    }
    if (length >= 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), head);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + length - 16), tail);
        return (EscapeMaskOf(head) | EscapeMaskOf(tail)) == 0;
    }
    // Up to 15 bytes: the pieces are gathered into one register, every byte of the text in
    // one of its `valid` lanes.
    __m128i bytes;
    unsigned valid = 0;
    if (length >= 8) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + length - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(target + length - 8), last);
        bytes = _mm_unpacklo_epi64(first, last);
        valid = 0xFFFF;
    } else if (length >= 4) {
        uint32_t first = 0;
        uint32_t last = 0;
        std::memcpy(&first, text, 4);
        std::memcpy(&last, text + length - 4, 4);
        std::memcpy(target, &first, 4);
        std::memcpy(target + length - 4, &last, 4);
        bytes = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(first)),
                                   _mm_cvtsi32_si128(static_cast<int>(last)));
        valid = 0xFF;
    } else if (length != 0) {
        const auto first = static_cast<unsigned char>(text[0]);
        const auto middle = static_cast<unsigned char>(text[length >> 1]);
        const auto last = static_cast<unsigned char>(text[length - 1]);
        target[0] = static_cast<char>(first);
        target[length >> 1] = static_cast<char>(middle);
        target[length - 1] = static_cast<char>(last);
        bytes = _mm_cvtsi32_si128(static_cast<int>(first | middle << 8 | last << 16));
        valid = 0x7;
    } else {
        return true;
    }
    return (EscapeMaskOf(bytes) & valid) == 0;
}
#endif

// The quoted, escaped text.
inline void AppendQuotedText(Output& out, const char* text, size_t length) {
#if defined(__SSE2__)
    if (length < kShortText) {
        // The common case, one run: the text is copied and checked in one go (CopyClean), so
        // that short texts (most keys and values) cost no byte-by-byte scan.
        char* target = out.Reserve(length + 2 + 15);
        target[0] = '"';
        if (CopyClean(target + 1, text, length)) {
            target[length + 1] = '"';
            out.Advance(length + 2);
            return;
        }
    }
#endif
    size_t special = FindEscape(text, 0, length);
    if (special == length) {
        // One run.
        char* target = out.Reserve(length + 2);
        target[0] = '"';
        if (length != 0) std::memcpy(target + 1, text, length);
        target[length + 1] = '"';
        out.Advance(length + 2);
        return;
    }
    out.Put('"');
    size_t start = 0;
    while (special < length) {
        const size_t run = special - start;
        char* target = out.Reserve(run + 6);
        if (run != 0) std::memcpy(target, text + start, run);
        target += run;
        const auto byte = static_cast<unsigned char>(text[special]);
        const char escape = kEscapes.escape[byte];
        target[0] = '\\';
        if (escape == 'u') {
            target[1] = 'u';
            target[2] = '0';
            target[3] = '0';
            target[4] = kHexDigits[byte >> 4];
            target[5] = kHexDigits[byte & 0xF];
            out.Advance(run + 6);
        } else {
            target[1] = escape;
            out.Advance(run + 2);
        }
        start = special + 1;
        special = FindEscape(text, start, length);
    }
    char* target = out.Reserve(length - start + 1);
    if (length != start) std::memcpy(target, text + start, length - start);
    target[length - start] = '"';
    out.Advance(length - start + 1);
}

// A member's key with its separators: the comma before it unless it is the first, and the
// colon after it, in the same reservation as the text when the key needs no escape.
inline void AppendMemberKey(Output& out, std::string_view key, bool first) {
#if defined(__SSE2__)
    const size_t length = key.size();
    if (length < kShortText) {
        char* const start = out.Reserve(length + 4 + 15);
        char* target = start;
        *target = ',';
        target += first ? 0 : 1;
        target[0] = '"';
        if (CopyClean(target + 1, key.data(), length)) {
            target[length + 1] = '"';
            target[length + 2] = ':';
            out.Advance(static_cast<size_t>(target - start) + length + 3);
            return;
        }
    }
#endif
    if (!first) out.Put(',');
    AppendQuotedText(out, key.data(), key.size());
    out.Put(':');
}

template <typename Integer>
inline void AppendInteger(Output& out, Integer value) {
    char* target = out.Reserve(24);
    out.Advance(static_cast<size_t>(std::to_chars(target, target + 24, value).ptr - target));
}

void AppendNumber(Output& out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no such numbers: a reader would refuse the whole document.
        GLOG(Logging::Warning, "Not-a-number or infinite value written as null");
        out.PutLiteral("null");
        return;
    }
    constexpr size_t kRoom = 40;
    char* text = out.Reserve(kRoom);
    char* end = text;
    if (value > -1e15 && value < 1e15 && value == std::trunc(value)) {
        // Integral and exactly representable as an int64: the digits and one decimal.
        if (std::signbit(value)) *end++ = '-';
        const auto magnitude = static_cast<int64_t>(std::fabs(value));
        end = std::to_chars(end, text + kRoom, magnitude).ptr;
        *end++ = '.';
        *end++ = '0';
    } else {
        // printf's "%.15g": 15 significant digits, trailing zeros dropped, exponent form
        // below 1e-4 and from 1e15 up.
        end = std::to_chars(text, text + kRoom, value, std::chars_format::general, 15).ptr;
    }
    out.Advance(static_cast<size_t>(end - text));
}

void WriteTo(const Base& value, Output& out);

void WriteMap(const Map& map, Output& out) {
    out.Put('{');
    const MapTable* table = map.Table();
    if (table) {
        bool first = true;
        (void)table->ForEach([&](std::string_view key, const SharedHandle<Base>& element) {
            AppendMemberKey(out, key, first);
            first = false;
            WriteTo(*element, out);
            return Status(Status::Success);
        });
    }
    out.Put('}');
}

void WriteVector(const Vector& vector, Output& out) {
    out.Put('[');
    bool first = true;
    for (const SharedHandle<Base>& element : vector.Elements()) {
        if (!first) out.Put(',');
        first = false;
        WriteTo(*element, out);
    }
    out.Put(']');
}

void WriteTo(const Base& value, Output& out) {
    switch (value.Type()) {
        case ValueType::Null: out.PutLiteral("null"); break;
        case ValueType::Bool:
            if (static_cast<const Bool&>(value).Value()) {
                out.PutLiteral("true");
            } else {
                out.PutLiteral("false");
            }
            break;
        case ValueType::U64: AppendInteger(out, static_cast<const U64&>(value).Value()); break;
        case ValueType::S64: AppendInteger(out, static_cast<const S64&>(value).Value()); break;
        case ValueType::Double: AppendNumber(out, static_cast<const Double&>(value).Value()); break;
        case ValueType::String: {
            const std::string_view text = static_cast<const String&>(value).View();
            AppendQuotedText(out, text.data(), text.size());
            break;
        }
        case ValueType::Vector: WriteVector(static_cast<const Vector&>(value), out); break;
        case ValueType::Map: WriteMap(static_cast<const Map&>(value), out); break;
        case ValueType::Base:
            // No finished value has this tag.
            out.PutLiteral("null");
            break;
    }
}

// Writes the JSON text of a MessagePack map straight from its bytes, for maps in the form
// the tree's own writer gives them (Deserializer::MsgpackToJson): keys are str, valid UTF-8,
// not empty and strictly in the tree's key order (so each occurs once and the text lists them
// as the tree would), texts are valid UTF-8, doubles finite, and there is no bin, no ext, no
// array directly in an array and no nesting beyond kMaxDepth. For such a map the text is the
// tree's; on anything else the walk gives up (false) and the caller lets the tree decide.
// Every read goes through the bounds-checked cursor.
class PlainMsgpackWalk {
public:
    PlainMsgpackWalk(std::string_view bytes, Output& out) : cursor_(bytes), out_(out) { cursor_.Attach(&context_); }

    bool Document() {
        MsgpackC::Object object;
        return Next(&object) && IsMap(object) && WriteMap(object.as.size, 1) && cursor_.Remaining() == 0;
    }

private:
    static constexpr size_t kMaxDepth = 16;

    bool Next(MsgpackC::Object* object) { return MsgpackC::ReadObject(&context_, object); }

    static bool IsMap(const MsgpackC::Object& object) {
        return object.type == MsgpackC::FixMap || object.type == MsgpackC::Map16 || object.type == MsgpackC::Map32;
    }

    bool Text(const MsgpackC::Object& object, std::string_view* text) {
        return MsgpackC::IsString(object) && cursor_.Take(object.as.size, text) &&
               RawValue::IsValidUtf8(text->data(), text->size());
    }

    bool Number(double value) {
        if (!std::isfinite(value)) return false;
        AppendNumber(out_, value);
        return true;
    }

    bool WriteMap(uint32_t count, size_t depth) {
        if (depth > kMaxDepth) return false;
        out_.Put('{');
        std::string_view previous;
        for (uint32_t i = 0; i < count; ++i) {
            MsgpackC::Object key;
            std::string_view text;
            if (!Next(&key) || !Text(key, &text) || text.empty()) return false;
            if (i != 0 && !KeyLess(previous, text)) return false;
            AppendMemberKey(out_, text, i == 0);
            previous = text;
            MsgpackC::Object value;
            if (!Next(&value) || !WriteValue(value, depth, false)) return false;
        }
        out_.Put('}');
        return true;
    }

    bool WriteArray(uint32_t count, size_t depth) {
        if (depth > kMaxDepth) return false;
        out_.Put('[');
        for (uint32_t i = 0; i < count; ++i) {
            if (i != 0) out_.Put(',');
            MsgpackC::Object element;
            if (!Next(&element) || !WriteValue(element, depth, true)) return false;
        }
        out_.Put(']');
        return true;
    }

    bool WriteValue(const MsgpackC::Object& value, size_t depth, bool inArray) {
        switch (value.type) {
            case MsgpackC::Nil: out_.PutLiteral("null"); return true;
            case MsgpackC::Boolean:
                if (value.as.boolean) {
                    out_.PutLiteral("true");
                } else {
                    out_.PutLiteral("false");
                }
                return true;
            case MsgpackC::PositiveFixnum:
            case MsgpackC::Uint8: AppendInteger(out_, uint64_t{value.as.u8}); return true;
            case MsgpackC::Uint16: AppendInteger(out_, uint64_t{value.as.u16}); return true;
            case MsgpackC::Uint32: AppendInteger(out_, uint64_t{value.as.u32}); return true;
            case MsgpackC::Uint64: AppendInteger(out_, value.as.u64); return true;
            // A signed form holding a value of 0 or more is read as a U64: the same digits.
            case MsgpackC::NegativeFixnum:
            case MsgpackC::Int8: AppendInteger(out_, int64_t{value.as.s8}); return true;
            case MsgpackC::Int16: AppendInteger(out_, int64_t{value.as.s16}); return true;
            case MsgpackC::Int32: AppendInteger(out_, int64_t{value.as.s32}); return true;
            case MsgpackC::Int64: AppendInteger(out_, value.as.s64); return true;
            // Both widths are read as a double.
            case MsgpackC::Float: return Number(static_cast<double>(value.as.flt));
            case MsgpackC::Double: return Number(value.as.dbl);
            case MsgpackC::FixStr:
            case MsgpackC::Str8:
            case MsgpackC::Str16:
            case MsgpackC::Str32: {
                std::string_view text;
                if (!Text(value, &text)) return false;
                AppendQuotedText(out_, text.data(), text.size());
                return true;
            }
            case MsgpackC::FixMap:
            case MsgpackC::Map16:
            case MsgpackC::Map32: return WriteMap(value.as.size, depth + 1);
            case MsgpackC::FixArray:
            case MsgpackC::Array16:
            case MsgpackC::Array32: return !inArray && WriteArray(value.as.size, depth + 1);
            default: return false;  // bin, ext
        }
    }

    MsgpackCursor cursor_;
    MsgpackC::Context context_;
    Output& out_;
};

// Writes a fresh text into `out` (cleared first) with `write` (a function of the target
// string giving a Status). A string with room for a document is written in place, so a
// caller that clears and reuses its string keeps its capacity and allocates nothing; a
// smaller one (a fresh string) gets the text written in this thread's scratch text, whose
// room stays from one document to the next, and copied in one allocation of its size, where
// growing it would reallocate and copy it several times on the way to a document's kilobyte.
// On failure `out` is empty.
template <typename Write>
Status WriteFresh(std::string* out, Write&& write) {
    thread_local std::string scratch;
    out->clear();
    const bool inPlace = out->capacity() >= kScratchRoom;
    std::string& target = inPlace ? *out : scratch;
    target.clear();
    Status status = write(target);
    if (status != Status::Success) {
        out->clear();
    } else if (!inPlace) {
        try {
            out->assign(scratch);
        } catch (const std::bad_alloc&) {
            out->clear();
            scratch = std::string();
            status = VALUE_FAIL(kMap, Status::OutOfMemory);
        }
    }
    // A very large document's room is not kept.
    if (scratch.capacity() > kScratchKeep) scratch = std::string();
    return status;
}

// Runs one appender's step on a string; without memory the string is left as it was
// (-6 (OutOfMemory) logged), since the appenders report no status.
template <typename Step>
void Append(std::string* text, Step&& step) {
    Output out(*text);
    try {
        step(out);
    } catch (const std::bad_alloc&) {
        out.Discard();
        GLOG_STATUS(Status::OutOfMemory);
    }
}

}  // namespace

namespace Json {

void OpenObject(std::string* out) {
    out->push_back('{');
}
void CloseObject(std::string* out) {
    out->push_back('}');
}
void OpenArray(std::string* out) {
    out->push_back('[');
}
void CloseArray(std::string* out) {
    out->push_back(']');
}
void AppendComma(std::string* out) {
    out->push_back(',');
}

void AppendQuoted(std::string* out, std::string_view text) {
    Append(out, [&](Output& o) { AppendQuotedText(o, text.data(), text.size()); });
}

void AppendString(std::string* out, std::string_view text) {
    AppendQuoted(out, text);
}

void AppendKey(std::string* out, std::string_view key) {
    Append(out, [&](Output& o) {
        AppendQuotedText(o, key.data(), key.size());
        o.Put(':');
    });
}

Status AppendUnicode(std::string* out, const Unicode& text) {
    std::string utf8;
    const Status status = Unicode::CopyToStdString(text, &utf8);
    if (status != Status::Success) return GLOG_FAIL(status);
    AppendQuoted(out, utf8);
    return Status::Success;
}

Status AppendMember(std::string* out, std::string_view key, const Unicode& value) {
    std::string utf8;
    const Status status = Unicode::CopyToStdString(value, &utf8);
    if (status != Status::Success) return GLOG_FAIL(status);
    AppendKey(out, key);
    AppendQuoted(out, utf8);
    return Status::Success;
}

Status AppendStringMapMember(std::string* out, std::string_view key,
                             const std::map<std::string, Unicode>& members) {
    // Built aside so that a member that does not convert leaves the output as it was.
    std::string text;
    AppendKey(&text, key);
    text.push_back('{');
    bool first = true;
    for (const auto& [name, value] : members) {
        if (!first) text.push_back(',');
        first = false;
        const Status status = AppendMember(&text, name, value);
        if (status != Status::Success) return status;
    }
    text.push_back('}');
    out->append(text);
    return Status::Success;
}

void AppendBool(std::string* out, bool value) {
    out->append(value ? "true" : "false");
}
void AppendNull(std::string* out) {
    out->append("null", 4);
}
void AppendU64(std::string* out, uint64_t value) {
    Append(out, [&](Output& o) { AppendInteger(o, value); });
}
void AppendS64(std::string* out, int64_t value) {
    Append(out, [&](Output& o) { AppendInteger(o, value); });
}
void AppendDouble(std::string* out, double value) {
    Append(out, [&](Output& o) { AppendNumber(o, value); });
}

Status WriteValue(const Base& value, std::string* out) {
    if (!out) return GLOG_FAIL(Status::UnexpectedFailure);
    const size_t before = out->size();
    try {
        Output writer(*out);
        try {
            WriteTo(value, writer);
        } catch (const std::bad_alloc&) {
            writer.Discard();
            throw;
        }
    } catch (const std::bad_alloc&) {
        out->resize(before);
        return GLOG_FAIL(Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace Json

// ---- Map's JSON entry points ------------------------------------------------------------------

Status Map::WriteJson(std::string* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::UnexpectedFailure);
    const Status status = Json::WriteValue(*this, out);
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

Status Map::ToJson(std::string* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    // Nothing to keep on failure.
    if (out->empty()) return WriteFresh(out, [this](std::string& target) { return WriteJson(&target); });
    std::string text;
    const Status status = WriteJson(&text);
    if (status != Status::Success) return status;
    *out = std::move(text);
    return Status::Success;
}

Status Deserializer::MsgpackToJson(std::string_view bytes, std::string* out) {
    if (!out) return GLOG_FAIL(Status::InvalidParameter);
    return WriteFresh(out, [bytes](std::string& target) -> Status {
        try {
            Output writer(target);
            if (PlainMsgpackWalk(bytes, writer).Document()) return Status::Success;
            writer.Discard();
        } catch (const std::bad_alloc&) {
            target.clear();
            return GLOG_FAIL(Status::OutOfMemory);
        }
        // Not in the plain form: the tree reads it (and refuses what it refuses).
        Map document;
        const Status status = MsgpackToMap(bytes, &document);
        if (status != Status::Success) return status;
        return document.WriteJson(&target);
    });
}

Status Map::ToJsonBuffer(Buffer* out) const {
    if (!out) return VALUE_FAIL(kMap, Status::InvalidParameter);
    std::string text;
    Status status = WriteJson(&text);
    if (status != Status::Success) return status;
    status = out->Assign(text.data(), text.size());
    if (status != Status::Success) return VALUE_FAIL(kMap, status);
    return Status::Success;
}

std::string Map::ToJsonString() const {
    std::string text;
    if (WriteJson(&text) != Status::Success) return {};
    return text;
}

}  // namespace gardelin
