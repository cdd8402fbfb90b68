// Fixed little-endian layouts of the driver link: fields at absolute offsets, described
// once and checked at compile time.
//
// Every block that crosses between the driver and the agent (control requests, the
// connection context, commands, event records, replies) has a layout fixed by the
// Windows driver it mirrors: u32 and u64 fields, UTF-16 strings and raw bytes at given
// offsets, gaps zero. A layout is written down here as a list of `Field`s; a
// static_assert over that list proves that no two fields overlap and that all of them fit
// in the block, so a mistyped offset breaks the build instead of the agent.
//
// FieldReader and FieldWriter go through platform/ByteReader.h for every access: a field
// that does not fit the span marks them failed (sticky), and the caller tests Ok() once
// after reading or writing the whole block. Neither allocates except for the strings a
// reader returns. Encoder and Decoder walk a record's list of (field, value) pairs in
// either direction, so one list serves both. Not thread-safe: one per block and thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/ByteReader.h"

namespace gardelin::driver::layout {

// `size` bytes at `offset` of a block.
struct Field {
    uint32_t offset = 0;
    uint32_t size = 0;

    constexpr uint32_t End() const noexcept {
        return offset + size;
    }
};

// A scalar field: its width is its type's.
template <typename T>
struct Scalar {
    static_assert(std::is_integral_v<T>);
    uint32_t offset = 0;

    constexpr Field AsField() const noexcept {
        return {offset, sizeof(T)};
    }
    constexpr uint32_t End() const noexcept {
        return offset + sizeof(T);
    }
};

using U16 = Scalar<uint16_t>;
using U32 = Scalar<uint32_t>;
using I32 = Scalar<int32_t>;
using U64 = Scalar<uint64_t>;

constexpr Field AsField(Field field) noexcept {
    return field;
}
template <typename T>
constexpr Field AsField(Scalar<T> field) noexcept {
    return field.AsField();
}

// True when the fields, listed by rising offset, neither overlap nor pass `blockSize`.
constexpr bool Ordered(std::initializer_list<Field> fields, uint32_t blockSize) noexcept {
    uint32_t end = 0;
    for (const Field& field : fields) {
        if (field.size == 0 || field.offset < end) return false;
        end = field.End();
    }
    return end <= blockSize;
}

// A UTF-16 region holds at most this many characters: the driver always leaves room for
// one zero character after what it copies.
constexpr size_t Utf16Capacity(Field region) noexcept {
    return region.size < 2 ? 0 : (region.size - 2) / 2;
}

class FieldReader {
public:
    explicit FieldReader(std::span<const uint8_t> block) noexcept : reader_(block) {}

    bool Ok() const noexcept {
        return reader_.Ok();
    }

    template <typename T>
    T Get(Scalar<T> field) noexcept {
        T value{};
        if (reader_.Seek(field.offset)) reader_.Read(&value);
        return value;
    }

    // The string in a region: up to its first zero character, at most the region's
    // capacity (a record whose terminator was overwritten is still read safely).
    std::u16string Utf16(Field region) {
        std::u16string text;
        if (!reader_.Seek(region.offset)) return text;
        ByteReader sub;
        if (!reader_.ReadSub(region.size, &sub)) return text;
        const size_t capacity = Utf16Capacity(region);
        // Measured first, so that the text is allocated once at its size.
        ByteReader measure = sub;
        size_t length = 0;
        uint16_t unit = 0;
        while (length < capacity && measure.ReadU16(&unit) && unit != 0) ++length;
        text.resize(length);
        for (size_t i = 0; i < length && sub.ReadU16(&unit); ++i) text[i] = static_cast<char16_t>(unit);
        return text;
    }

    // `count` raw bytes from the start of a region (count at most the region's size).
    void Bytes(Field region, void* out, size_t count) noexcept {
        // A seek past every end marks the reader failed, as a read that does not fit would.
        if (count > region.size) {
            reader_.Seek(SIZE_MAX);
            return;
        }
        if (reader_.Seek(region.offset)) reader_.ReadBytes(out, count);
    }

private:
    ByteReader reader_;
};

// Writes into a block it zeroes first, so every byte not named stays 0.
class FieldWriter {
public:
    explicit FieldWriter(std::span<uint8_t> block) noexcept : block_(block) {
        ByteWriter(block_).WriteZeros(block_.size());
    }

    bool Ok() const noexcept {
        return ok_;
    }

    template <typename T, typename V>
    void Put(Scalar<T> field, V value) noexcept {
        static_assert(std::is_integral_v<V> || std::is_enum_v<V>);
        ByteWriter writer(Region(field.AsField()));
        ok_ = writer.Write(static_cast<T>(value)) && ok_;
    }

    // Copies at most the region's capacity in characters; the rest of the region stays
    // zero. Whether the text was cut is the caller's to record.
    void Utf16(Field region, std::u16string_view text) noexcept {
        ByteWriter writer(Region(region));
        const size_t count = std::min(text.size(), Utf16Capacity(region));
        for (size_t i = 0; i < count; ++i) writer.WriteU16(static_cast<uint16_t>(text[i]));
        ok_ = writer.Ok() && ok_;
    }

    // Copies at most the region's size.
    void Bytes(Field region, const void* data, size_t count) noexcept {
        ByteWriter writer(Region(region));
        ok_ = writer.WriteBytes(data, std::min<size_t>(count, region.size)) && ok_;
    }

private:
    // The region inside the block, or an empty span (which fails the write) when it does
    // not fit.
    std::span<uint8_t> Region(Field field) noexcept {
        if (field.offset > block_.size() || field.size > block_.size() - field.offset) {
            ok_ = false;
            return {};
        }
        return block_.subspan(field.offset, field.size);
    }

    std::span<uint8_t> block_;
    bool ok_ = true;
};

// Walks a record's Visit list writing (Encoder) or reading (Decoder).
class Encoder {
public:
    explicit Encoder(std::span<uint8_t> block) noexcept : writer_(block) {}
    bool Ok() const noexcept {
        return writer_.Ok();
    }

    template <typename T, typename V>
    void operator()(Scalar<T> field, const V& value) noexcept {
        writer_.Put(field, value);
    }
    void operator()(Field region, const std::u16string& text) noexcept {
        writer_.Utf16(region, text);
    }
    template <size_t N>
    void operator()(Field region, const std::array<uint8_t, N>& bytes) noexcept {
        static_assert(N > 0);
        writer_.Bytes(region, bytes.data(), bytes.size());
    }
    // Data with its copied-bytes count: at most the region is copied and counted.
    void operator()(U32 count, Field region, const std::vector<uint8_t>& data) noexcept {
        const size_t copied = data.size() < region.size ? data.size() : region.size;
        writer_.Put(count, static_cast<uint32_t>(copied));
        writer_.Bytes(region, data.data(), copied);
    }

private:
    FieldWriter writer_;
};

class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> block) noexcept : reader_(block) {}
    bool Ok() const noexcept {
        return reader_.Ok() && ok_;
    }

    template <typename T, typename V>
    void operator()(Scalar<T> field, V& value) noexcept {
        value = static_cast<V>(reader_.Get(field));
    }
    void operator()(Field region, std::u16string& text) {
        text = reader_.Utf16(region);
    }
    template <size_t N>
    void operator()(Field region, std::array<uint8_t, N>& bytes) noexcept {
        reader_.Bytes(region, bytes.data(), bytes.size());
    }
    // A count larger than its region is not a record of this driver: refused.
    void operator()(U32 count, Field region, std::vector<uint8_t>& data) {
        const uint32_t copied = reader_.Get(count);
        if (copied > region.size) {
            ok_ = false;
            return;
        }
        data.resize(copied);
        reader_.Bytes(region, data.data(), copied);
    }

private:
    FieldReader reader_;
    bool ok_ = true;
};

}  // namespace gardelin::driver::layout
