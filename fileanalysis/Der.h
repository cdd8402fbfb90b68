// A bounded reader of DER (the ASN.1 encoding of signatures, certificates and catalogs), for
// the structures OpenSSL has no parser for: the signed content of a code signature, its
// program information, and the trust list of a catalog.
//
// DerReader walks the elements of one span through ByteReader; every length is checked
// against the bytes that remain, indefinite lengths and lengths above 32 bits are refused,
// and a failed read marks the reader failed (like ByteReader) so a parser may read a whole
// structure and test Ok() once. Only low tag numbers (one identifier byte) are accepted:
// every structure read here uses them.
//
// Header-only, no allocation; the span must outlive the reader and what it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ByteReader.h"

namespace gardelin::Der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

// A context-specific tag: [n] constructed (EXPLICIT or a constructed IMPLICIT) or primitive.
constexpr uint8_t ContextConstructed(uint8_t n) {
    return static_cast<uint8_t>(0xA0 | n);
}
constexpr uint8_t ContextPrimitive(uint8_t n) {
    return static_cast<uint8_t>(0x80 | n);
}

// One element: its identifier byte, its content, and its whole encoding.
struct Element {
    uint8_t tag = 0;
    std::span<const uint8_t> value;
    std::span<const uint8_t> encoded;
};

class DerReader {
public:
    DerReader() noexcept = default;
    explicit DerReader(std::span<const uint8_t> bytes) noexcept : reader_(bytes) {}

    bool Ok() const noexcept { return ok_ && reader_.Ok(); }
    bool AtEnd() const noexcept { return reader_.AtEnd(); }

    // The tag of the next element without reading it; 0 at the end or after a failure.
    uint8_t PeekTag() const noexcept {
        uint8_t tag = 0;
        if (!Ok() || !reader_.PeekAt(reader_.Offset(), &tag)) return 0;
        return tag;
    }

    // Reads the next element, whatever its tag.
    bool Next(Element* out) noexcept {
        if (!Ok()) return false;
        const size_t start = reader_.Offset();
        uint8_t tag = 0;
        uint8_t first = 0;
        if (!reader_.ReadU8(&tag) || !reader_.ReadU8(&first)) return Fail();
        // High tag numbers (0x1F) are never used by the structures read here.
        if ((tag & 0x1F) == 0x1F) return Fail();
        size_t length = first;
        if (first & 0x80) {
            const uint8_t count = first & 0x7F;
            // 0x80 is the indefinite form, which DER forbids; more than four bytes of
            // length never describe data that fits in a file read here.
            if (count == 0 || count > 4) return Fail();
            length = 0;
            for (uint8_t i = 0; i < count; ++i) {
                uint8_t byte = 0;
                if (!reader_.ReadU8(&byte)) return Fail();
                length = (length << 8) | byte;
            }
        }
        std::span<const uint8_t> value;
        if (!reader_.ReadSpan(length, &value)) return Fail();
        out->tag = tag;
        out->value = value;
        reader_.SpanAt(start, reader_.Offset() - start, &out->encoded);
        return true;
    }

    // Reads the next element, which must carry `tag`.
    bool Expect(uint8_t tag, Element* out) noexcept {
        if (PeekTag() != tag) return Fail();
        return Next(out);
    }

    // Reads the next element when it carries `tag`; false (and nothing read, the reader
    // still good) when it does not.
    bool Optional(uint8_t tag, Element* out) noexcept {
        if (PeekTag() != tag) return false;
        return Next(out);
    }

    // A reader over the content of the next element, which must carry `tag`.
    bool Enter(uint8_t tag, DerReader* out) noexcept {
        Element element;
        if (!Expect(tag, &element)) return false;
        *out = DerReader(element.value);
        return true;
    }

private:
    bool Fail() noexcept {
        ok_ = false;
        return false;
    }

    ByteReader reader_;
    bool ok_ = true;
};

// The encoded length of the DER element at the start of `bytes` (header and content), or
// 0 when it is not one complete element.
inline size_t ElementLength(std::span<const uint8_t> bytes) noexcept {
    DerReader reader(bytes);
    Element element;
    if (!reader.Next(&element)) return 0;
    return element.encoded.size();
}

}  // namespace gardelin::Der
