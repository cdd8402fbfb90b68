// Bounds-checked little-endian reading and writing over byte spans: the one way every
// binary format of the agent (service pipe frames, registry store files, protected data
// blobs, pending file operations, driver records, the document log, PE images, compound
// files, .NET metadata, MessagePack) is taken apart and put together. Texts in outside bytes
// are read by bound too (CStringAt, TextAt, ReadCString): a zero byte is looked for only
// inside the window the caller allows and the span holds.
//
// It lives at the bottom of the library stack so that every layer, the platform's own
// stores included, reads through it. Header-only, no allocation on the reading side.
//
// ByteReader: a cursor over a span it does not own; the span must outlive the reader.
// Every read checks the bytes remaining first. A read that does not fit fails, leaves its
// out-value untouched and the cursor where it was, and marks the reader failed: every
// later read fails too, so a parser may read a whole header and test Ok() once.
// Offsets and lengths are size_t and every sum is checked, so a hostile length can
// never wrap past the end.
//
// ByteWriter: appends to a std::vector it does not own (growing it), or fills a fixed
// span (failing, sticky, when the next value would not fit). Put* patches bytes already
// written, for lengths known only at the end.
//
// Neither is thread-safe: one reader or writer per thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace gardelin {

namespace byteorder {

// The integer an enum is stored as; the type itself for an integer.
template <typename T, bool = std::is_enum_v<T>>
struct RawOf {
    using type = T;
};
template <typename T>
struct RawOf<T, true> {
    using type = std::underlying_type_t<T>;
};

template <typename T>
constexpr T FromLittle(T value) noexcept {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            swapped = static_cast<T>((swapped << 8) | ((value >> (8 * i)) & 0xFF));
        }
        return swapped;
    } else {
        return value;
    }
}

template <typename T>
constexpr T ToLittle(T value) noexcept {
    return FromLittle(value);
}

// The little-endian integer at `data` (which must hold sizeof(T) bytes).
template <typename T>
T LoadLittle(const void* data) noexcept {
    T value;
    std::memcpy(&value, data, sizeof(T));
    return FromLittle(value);
}

template <typename T>
void StoreLittle(void* data, T value) noexcept {
    value = ToLittle(value);
    std::memcpy(data, &value, sizeof(T));
}

}  // namespace byteorder

class ByteReader {
public:
    ByteReader() noexcept = default;
    ByteReader(const void* data, size_t size) noexcept
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    explicit ByteReader(std::span<const uint8_t> bytes) noexcept : ByteReader(bytes.data(), bytes.size()) {}
    explicit ByteReader(std::string_view bytes) noexcept : ByteReader(bytes.data(), bytes.size()) {}

    size_t Size() const noexcept { return size_; }
    size_t Offset() const noexcept { return offset_; }
    size_t Remaining() const noexcept { return size_ - offset_; }
    bool AtEnd() const noexcept { return offset_ == size_; }
    // False once any read, skip or seek did not fit.
    bool Ok() const noexcept { return ok_; }
    const uint8_t* Data() const noexcept { return data_; }

    // True when `count` more bytes remain (never marks the reader failed).
    bool Has(size_t count) const noexcept { return ok_ && count <= size_ - offset_; }

    bool Seek(size_t offset) noexcept {
        if (!ok_ || offset > size_) return Failed();
        offset_ = offset;
        return true;
    }

    bool Skip(size_t count) noexcept {
        if (!Has(count)) return Failed();
        offset_ += count;
        return true;
    }

    // Skips to the next multiple of `alignment` (a power of two) from the span's start.
    bool Align(size_t alignment) noexcept {
        if (alignment == 0) return Failed();
        const size_t over = offset_ % alignment;
        return over == 0 || Skip(alignment - over);
    }

    template <typename T>
    bool Read(T* value) noexcept {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
        using Raw = typename byteorder::RawOf<T>::type;
        if (!Has(sizeof(Raw))) return Failed();
        *value = static_cast<T>(byteorder::LoadLittle<Raw>(data_ + offset_));
        offset_ += sizeof(Raw);
        return true;
    }

    bool ReadU8(uint8_t* value) noexcept { return Read(value); }
    bool ReadU16(uint16_t* value) noexcept { return Read(value); }
    bool ReadU32(uint32_t* value) noexcept { return Read(value); }
    bool ReadU64(uint64_t* value) noexcept { return Read(value); }
    bool ReadI32(int32_t* value) noexcept { return Read(value); }
    bool ReadI64(int64_t* value) noexcept { return Read(value); }

    // Copies `count` bytes out.
    bool ReadBytes(void* out, size_t count) noexcept {
        if (!Has(count)) return Failed();
        if (count) std::memcpy(out, data_ + offset_, count);
        offset_ += count;
        return true;
    }

    // A view of the next `count` bytes (valid while the underlying span is).
    bool ReadSpan(size_t count, std::span<const uint8_t>* out) noexcept {
        if (!Has(count)) return Failed();
        *out = std::span<const uint8_t>(data_ + offset_, count);
        offset_ += count;
        return true;
    }

    // The next `count` bytes as a string (may allocate; the one throwing path is
    // std::bad_alloc, which the caller's library turns into its status).
    bool ReadString(size_t count, std::string* out) {
        if (!Has(count)) return Failed();
        out->assign(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return true;
    }

    // A reader over `count` bytes from the current offset, and this reader moved past
    // them.
    bool ReadSub(size_t count, ByteReader* out) noexcept {
        if (!Has(count)) return Failed();
        *out = ByteReader(data_ + offset_, count);
        offset_ += count;
        return true;
    }

    // Reads at an absolute offset without moving the cursor or touching Ok().
    template <typename T>
    bool PeekAt(size_t offset, T* value) const noexcept {
        static_assert(std::is_integral_v<T>);
        if (offset > size_ || sizeof(T) > size_ - offset) return false;
        *value = byteorder::LoadLittle<T>(data_ + offset);
        return true;
    }

    // A view of [offset, offset + count) of the whole span, checked without wrapping.
    bool SpanAt(size_t offset, size_t count, std::span<const uint8_t>* out) const noexcept {
        if (offset > size_ || count > size_ - offset) return false;
        *out = std::span<const uint8_t>(data_ + offset, count);
        return true;
    }

    // A reader over [offset, offset + count) of the whole span, its cursor at the start;
    // this reader's cursor and Ok() stay as they are.
    bool SubAt(size_t offset, size_t count, ByteReader* out) const noexcept {
        if (offset > size_ || count > size_ - offset) return false;
        *out = ByteReader(data_ + offset, count);
        return true;
    }

    // The zero-terminated text at `offset`, without its zero byte, which must lie among
    // the first `limit` bytes there and inside the span. Cursor and Ok() stay.
    bool CStringAt(size_t offset, size_t limit, std::string_view* out) const noexcept {
        if (offset > size_) return false;
        const size_t window = limit < size_ - offset ? limit : size_ - offset;
        const void* zero = window == 0 ? nullptr : std::memchr(data_ + offset, 0, window);
        if (zero == nullptr) return false;
        *out = std::string_view(reinterpret_cast<const char*>(data_ + offset),
                                static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data_ + offset)));
        return true;
    }

    // A fixed-width text field at `offset`: all `width` bytes must lie inside the span;
    // the text ends at the first zero byte or after `width` bytes. Cursor and Ok() stay.
    bool TextAt(size_t offset, size_t width, std::string_view* out) const noexcept {
        std::span<const uint8_t> field;
        if (!SpanAt(offset, width, &field)) return false;
        const void* zero = width == 0 ? nullptr : std::memchr(field.data(), 0, width);
        const size_t length =
            zero == nullptr ? width : static_cast<size_t>(static_cast<const uint8_t*>(zero) - field.data());
        *out = std::string_view(reinterpret_cast<const char*>(field.data()), length);
        return true;
    }

    // The zero-terminated text at the cursor, as CStringAt, and the cursor moved past its
    // zero byte; a text without its zero within `limit` bytes fails like any short read.
    bool ReadCString(size_t limit, std::string_view* out) noexcept {
        if (!ok_ || !CStringAt(offset_, limit, out)) return Failed();
        offset_ += out->size() + 1;
        return true;
    }

private:
    bool Failed() noexcept {
        ok_ = false;
        return false;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t offset_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    // Appends to *out (which it grows); the writer's offsets count from out's size at
    // construction.
    explicit ByteWriter(std::vector<uint8_t>* out) noexcept : vector_(out), base_(out ? out->size() : 0) {}
    // Fills a fixed span from its start.
    explicit ByteWriter(std::span<uint8_t> out) noexcept : fixed_(out) {}
    ByteWriter(void* out, size_t size) noexcept : fixed_(static_cast<uint8_t*>(out), out ? size : 0) {}

    // Bytes written so far.
    size_t Size() const noexcept { return vector_ ? vector_->size() - base_ : used_; }
    // False once a write did not fit (fixed span) or memory ran out (vector).
    bool Ok() const noexcept { return ok_; }

    template <typename T>
    bool Write(T value) noexcept {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
        using Raw = typename byteorder::RawOf<T>::type;
        uint8_t bytes[sizeof(Raw)];
        byteorder::StoreLittle<Raw>(bytes, static_cast<Raw>(value));
        return WriteBytes(bytes, sizeof(bytes));
    }

    bool WriteU8(uint8_t value) noexcept { return Write(value); }
    bool WriteU16(uint16_t value) noexcept { return Write(value); }
    bool WriteU32(uint32_t value) noexcept { return Write(value); }
    bool WriteU64(uint64_t value) noexcept { return Write(value); }
    bool WriteI32(int32_t value) noexcept { return Write(value); }
    bool WriteI64(int64_t value) noexcept { return Write(value); }

    bool WriteBytes(const void* data, size_t count) noexcept {
        if (!ok_) return false;
        if (count == 0) return true;
        if (vector_) {
            try {
                const auto* bytes = static_cast<const uint8_t*>(data);
                vector_->insert(vector_->end(), bytes, bytes + count);
            } catch (...) {
                return Failed();
            }
            return true;
        }
        if (count > fixed_.size() - used_) return Failed();
        std::memcpy(fixed_.data() + used_, data, count);
        used_ += count;
        return true;
    }

    bool WriteString(std::string_view text) noexcept { return WriteBytes(text.data(), text.size()); }

    // `count` zero bytes.
    bool WriteZeros(size_t count) noexcept {
        static constexpr uint8_t kZeros[64] = {};
        while (count > 0) {
            const size_t chunk = count < sizeof(kZeros) ? count : sizeof(kZeros);
            if (!WriteBytes(kZeros, chunk)) return false;
            count -= chunk;
        }
        return true;
    }

    // Overwrites a value already written at `offset` (counted like Size()).
    template <typename T>
    bool PutAt(size_t offset, T value) noexcept {
        static_assert(std::is_integral_v<T>);
        if (!ok_ || offset > Size() || sizeof(T) > Size() - offset) return Failed();
        uint8_t* at = vector_ ? vector_->data() + base_ + offset : fixed_.data() + offset;
        byteorder::StoreLittle<T>(at, value);
        return true;
    }

private:
    bool Failed() noexcept {
        ok_ = false;
        return false;
    }

    std::vector<uint8_t>* vector_ = nullptr;
    size_t base_ = 0;
    std::span<uint8_t> fixed_;
    size_t used_ = 0;
    bool ok_ = true;
};

}  // namespace gardelin
