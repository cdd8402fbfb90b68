#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/UnicodeC.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using Bytes = std::vector<uint8_t>;
using E = UnicodeEncoding;

constexpr E kAllEncodings[] = {E::Utf8, E::Utf16LE, E::Utf16BE, E::Utf32LE, E::Utf32BE};

Status Decode(E encoding, const uint8_t** data, size_t* remaining, uint32_t* codePoint) {
    switch (encoding) {
        case E::Utf8: return UnicodeC::DecodeUtf8(data, remaining, codePoint);
        case E::Utf16LE: return UnicodeC::DecodeUtf16LE(data, remaining, codePoint);
        case E::Utf16BE: return UnicodeC::DecodeUtf16BE(data, remaining, codePoint);
        case E::Utf32LE: return UnicodeC::DecodeUtf32LE(data, remaining, codePoint);
        default: return UnicodeC::DecodeUtf32BE(data, remaining, codePoint);
    }
}

Status Encode(E encoding, uint8_t** buffer, size_t* used, size_t* capacity, uint32_t codePoint, bool grow) {
    switch (encoding) {
        case E::Utf8: return UnicodeC::EncodeUtf8(buffer, used, capacity, codePoint, grow);
        case E::Utf16LE: return UnicodeC::EncodeUtf16LE(buffer, used, capacity, codePoint, grow);
        case E::Utf16BE: return UnicodeC::EncodeUtf16BE(buffer, used, capacity, codePoint, grow);
        case E::Utf32LE: return UnicodeC::EncodeUtf32LE(buffer, used, capacity, codePoint, grow);
        default: return UnicodeC::EncodeUtf32BE(buffer, used, capacity, codePoint, grow);
    }
}

// The expected encoded form of a list of scalar values, built by hand.
Bytes EncodeByHand(E encoding, const std::vector<uint32_t>& codePoints) {
    Bytes out;
    for (uint32_t cp : codePoints) {
        switch (encoding) {
            case E::Utf8:
                if (cp < 0x80) {
                    out.push_back(static_cast<uint8_t>(cp));
                } else if (cp < 0x800) {
                    out.insert(out.end(), {static_cast<uint8_t>(0xC0 | (cp >> 6)),
                                           static_cast<uint8_t>(0x80 | (cp & 0x3F))});
                } else if (cp < 0x10000) {
                    out.insert(out.end(), {static_cast<uint8_t>(0xE0 | (cp >> 12)),
                                           static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                                           static_cast<uint8_t>(0x80 | (cp & 0x3F))});
                } else {
                    out.insert(out.end(), {static_cast<uint8_t>(0xF0 | (cp >> 18)),
                                           static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)),
                                           static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                                           static_cast<uint8_t>(0x80 | (cp & 0x3F))});
                }
                break;
            case E::Utf16LE:
            case E::Utf16BE: {
                std::vector<uint16_t> units;
                if (cp < 0x10000) {
                    units.push_back(static_cast<uint16_t>(cp));
                } else {
                    units.push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                    units.push_back(static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
                }
                for (uint16_t u : units) {
                    if (encoding == E::Utf16LE) {
                        out.insert(out.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)});
                    } else {
                        out.insert(out.end(), {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)});
                    }
                }
                break;
            }
            default:
                for (int i = 0; i < 4; ++i) {
                    const int shift = encoding == E::Utf32LE ? 8 * i : 24 - 8 * i;
                    out.push_back(static_cast<uint8_t>(cp >> shift));
                }
                break;
        }
    }
    return out;
}

struct DecodeCase {
    E encoding;
    Bytes bytes;
    int32_t status;
    uint32_t codePoint;
    size_t consumed;
};

TEST(UnicodeCDecode, TableAcrossEncodings) {
    const int32_t kBad = Status::InvalidInput;
    const DecodeCase cases[] = {
        // UTF-8: valid forms of every length.
        {E::Utf8, {0x41}, 0, 0x41, 1},
        {E::Utf8, {0x00, 0x41}, 0, 0, 1},
        {E::Utf8, {0xC3, 0xA9}, 0, 0xE9, 2},
        {E::Utf8, {0xE2, 0x82, 0xAC}, 0, 0x20AC, 3},
        {E::Utf8, {0xED, 0x9F, 0xBF}, 0, 0xD7FF, 3},
        {E::Utf8, {0xEE, 0x80, 0x80}, 0, 0xE000, 3},
        {E::Utf8, {0xF0, 0x9F, 0x98, 0x80}, 0, 0x1F600, 4},
        {E::Utf8, {0xF4, 0x8F, 0xBF, 0xBF}, 0, 0x10FFFF, 4},
        // UTF-8: malformed, truncated, overlong, surrogates, out of range, old long forms.
        {E::Utf8, {0xC3, 0x41}, kBad, 0, 0},
        {E::Utf8, {0xC3}, kBad, 0, 0},
        {E::Utf8, {0xE2, 0x82}, kBad, 0, 0},
        {E::Utf8, {0x80}, kBad, 0, 0},
        {E::Utf8, {0xBF, 0x41}, kBad, 0, 0},
        {E::Utf8, {0xC0, 0x80}, kBad, 0, 0},
        {E::Utf8, {0xC1, 0xBF}, kBad, 0, 0},
        {E::Utf8, {0xE0, 0x80, 0xAF}, kBad, 0, 0},
        {E::Utf8, {0xE0, 0x9F, 0xBF}, kBad, 0, 0},
        {E::Utf8, {0xF0, 0x8F, 0xBF, 0xBF}, kBad, 0, 0},
        {E::Utf8, {0xED, 0xA0, 0x80}, kBad, 0, 0},
        {E::Utf8, {0xED, 0xBF, 0xBF}, kBad, 0, 0},
        {E::Utf8, {0xF4, 0x90, 0x80, 0x80}, kBad, 0, 0},
        {E::Utf8, {0xF5, 0x80, 0x80, 0x80}, kBad, 0, 0},
        {E::Utf8, {0xF8, 0x88, 0x80, 0x80, 0x80}, kBad, 0, 0},
        {E::Utf8, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, kBad, 0, 0},
        {E::Utf8, {0xFE}, kBad, 0, 0},
        {E::Utf8, {0xFF}, kBad, 0, 0},
        // UTF-16.
        {E::Utf16LE, {0x41, 0x00}, 0, 0x41, 2},
        {E::Utf16LE, {0x3D, 0xD8, 0x00, 0xDE}, 0, 0x1F600, 4},
        {E::Utf16LE, {0xFF, 0xDB, 0xFF, 0xDF}, 0, 0x10FFFF, 4},
        {E::Utf16LE, {0x00, 0xDE}, kBad, 0, 0},
        {E::Utf16LE, {0x3D, 0xD8}, kBad, 0, 0},
        {E::Utf16LE, {0x3D, 0xD8, 0x41, 0x00}, kBad, 0, 0},
        {E::Utf16LE, {0x3D, 0xD8, 0x3D, 0xD8}, kBad, 0, 0},
        {E::Utf16LE, {0x41}, kBad, 0, 0},
        {E::Utf16BE, {0x00, 0x41}, 0, 0x41, 2},
        {E::Utf16BE, {0xD8, 0x3D, 0xDE, 0x00}, 0, 0x1F600, 4},
        {E::Utf16BE, {0xDE, 0x00}, kBad, 0, 0},
        // UTF-32: scalar values only.
        {E::Utf32LE, {0x00, 0xF6, 0x01, 0x00}, 0, 0x1F600, 4},
        {E::Utf32LE, {0xFF, 0xFF, 0x10, 0x00}, 0, 0x10FFFF, 4},
        {E::Utf32LE, {0x00, 0x00, 0x11, 0x00}, kBad, 0, 0},
        {E::Utf32LE, {0x00, 0xD8, 0x00, 0x00}, kBad, 0, 0},
        {E::Utf32LE, {0xFF, 0xFF, 0xFF, 0x7F}, kBad, 0, 0},
        {E::Utf32LE, {0x41, 0x00, 0x00}, kBad, 0, 0},
        {E::Utf32BE, {0x00, 0x01, 0xF6, 0x00}, 0, 0x1F600, 4},
        {E::Utf32BE, {0x00, 0x00, 0xDF, 0xFF}, kBad, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "encoding " << static_cast<int>(c.encoding) << " first byte 0x"
                                          << std::hex << int{c.bytes[0]} << " size " << c.bytes.size());
        const uint8_t* p = c.bytes.data();
        size_t remaining = c.bytes.size();
        uint32_t codePoint = 0xABCDEF;
        EXPECT_EQ(Decode(c.encoding, &p, &remaining, &codePoint), c.status);
        EXPECT_EQ(static_cast<size_t>(p - c.bytes.data()), c.consumed);
        EXPECT_EQ(remaining, c.bytes.size() - c.consumed);
        if (c.status == Status::Success) {
            EXPECT_EQ(codePoint, c.codePoint);
        }

        // The validator agrees with the decoder on the same bytes.
        if (c.consumed == c.bytes.size()) {
            EXPECT_EQ(UnicodeC::IsValid(c.encoding, c.bytes.data(), c.bytes.size()),
                      c.status == Status::Success);
        }
    }
}

TEST(UnicodeCDecode, MissingArguments) {
    const uint8_t byte = 0x41;
    const uint8_t* p = &byte;
    const uint8_t* null = nullptr;
    size_t remaining = 1;
    uint32_t codePoint = 0;
    EXPECT_EQ(UnicodeC::DecodeUtf8(nullptr, &remaining, &codePoint), Status::UnexpectedFailure);
    EXPECT_EQ(UnicodeC::DecodeUtf8(&p, nullptr, &codePoint), Status::UnexpectedFailure);
    EXPECT_EQ(UnicodeC::DecodeUtf16LE(&p, &remaining, nullptr), Status::UnexpectedFailure);
    EXPECT_EQ(UnicodeC::DecodeUtf32BE(&null, &remaining, &codePoint), Status::UnexpectedFailure);
}

TEST(UnicodeCEncode, RoundTripsEveryScalarBoundary) {
    const std::vector<uint32_t> values = {0,      0x7F,   0x80,   0x7FF,   0x800,   0xD7FF,
                                          0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (E encoding : kAllEncodings) {
        for (uint32_t value : values) {
            SCOPED_TRACE(::testing::Message()
                         << "encoding " << static_cast<int>(encoding) << " value " << value);
            uint8_t* buffer = nullptr;
            size_t used = 0;
            size_t capacity = 0;
            ASSERT_EQ(Encode(encoding, &buffer, &used, &capacity, value, true), Status::Success);
            EXPECT_EQ(capacity, UnicodeC::kInitialCapacity);
            EXPECT_EQ(Bytes(buffer, buffer + used), EncodeByHand(encoding, {value}));
            const uint8_t* p = buffer;
            size_t remaining = used;
            uint32_t decoded = 0;
            EXPECT_EQ(Decode(encoding, &p, &remaining, &decoded), Status::Success);
            EXPECT_EQ(decoded, value);
            EXPECT_EQ(remaining, 0u);
            Memory::Free(buffer);
        }
    }
}

TEST(UnicodeCEncode, RefusesWhatNoEncodingHolds) {
    struct Case {
        E encoding;
        uint32_t value;
        int32_t status;
        const char* message;
    } cases[] = {
        {E::Utf8, 0xD800, Status::ConversionFailure, "Impossible UTF8 codepoint (0xd800)"},
        {E::Utf8, 0x110000, Status::ConversionFailure, "Impossible UTF8 codepoint (0x110000)"},
        {E::Utf8, 0x7FFFFFFF, Status::ConversionFailure, "Impossible UTF8 codepoint (0x7fffffff)"},
        {E::Utf8, 0x80000000, Status::ConversionFailure, "Impossible UTF8 codepoint (0x80000000)"},
        {E::Utf16LE, 0xD800, Status::OutOfRange, "Impossible UTF16 codepoint (0xd800)"},
        {E::Utf16BE, 0xDFFF, Status::OutOfRange, "Impossible UTF16 codepoint (0xdfff)"},
        {E::Utf16LE, 0x110000, Status::OutOfRange, "Impossible UTF16 codepoint (0x110000)"},
        {E::Utf32LE, 0xDC00, Status::ConversionFailure, "Impossible UTF32 codepoint (0xdc00)"},
        {E::Utf32BE, 0x110000, Status::ConversionFailure, "Impossible UTF32 codepoint (0x110000)"},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        uint8_t* buffer = nullptr;
        size_t used = 0;
        size_t capacity = 0;
        EXPECT_EQ(Encode(c.encoding, &buffer, &used, &capacity, c.value, true), c.status) << c.message;
        EXPECT_EQ(capture.Count(c.message), 1u) << c.message;
        EXPECT_EQ(used, 0u);
        Memory::Free(buffer);
    }
}

TEST(UnicodeCEncode, UnitsAndByteOrder) {
    uint8_t* buffer = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    ASSERT_EQ(UnicodeC::EncodeUtf16BE(&buffer, &used, &capacity, 0x1F600, true), Status::Success);
    EXPECT_EQ(Bytes(buffer, buffer + used), (Bytes{0xD8, 0x3D, 0xDE, 0x00}));
    Memory::Free(buffer);
}

TEST(UnicodeCEncode, BufferRules) {
    // Growth doubles and keeps what was written.
    uint8_t* buffer = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(UnicodeC::EncodeUtf32LE(&buffer, &used, &capacity, 0x1000 + i, true), Status::Success);
    }
    EXPECT_EQ(used, 800u);
    EXPECT_EQ(capacity, 1024u);
    EXPECT_GE(Memory::SizeOf(buffer), capacity);
    for (uint32_t i = 0; i < 200; ++i) {
        EXPECT_EQ(buffer[4 * i] | (buffer[4 * i + 1] << 8), static_cast<int>(0x1000 + i));
    }

    // Without growth: exact fit is enough, one byte short is -3 (InvalidInput).
    size_t smallUsed = 0;
    size_t smallCapacity = 2;
    EXPECT_EQ(UnicodeC::EncodeUtf8(&buffer, &smallUsed, &smallCapacity, 0x20AC, false), Status::InvalidInput);
    smallCapacity = 3;
    EXPECT_EQ(UnicodeC::EncodeUtf8(&buffer, &smallUsed, &smallCapacity, 0x20AC, false), Status::Success);
    EXPECT_EQ(smallUsed, 3u);

    // Inconsistent counts.
    size_t oddUsed = 1;
    EXPECT_EQ(UnicodeC::EncodeUtf16LE(&buffer, &oddUsed, &capacity, 0x41, true), Status::UnexpectedFailure);
    size_t overUsed = capacity + 4;
    EXPECT_EQ(UnicodeC::EncodeUtf32LE(&buffer, &overUsed, &capacity, 0x41, true), Status::UnexpectedFailure);
    Memory::Free(buffer);

    uint8_t* none = nullptr;
    size_t zero = 0;
    size_t noCapacity = 0;
    EXPECT_EQ(UnicodeC::EncodeUtf8(&none, &zero, &noCapacity, 0x41, false), Status::InvalidInput);
    size_t claimed = 16;
    EXPECT_EQ(UnicodeC::EncodeUtf8(&none, &zero, &claimed, 0x41, true), Status::UnexpectedFailure);
    EXPECT_EQ(UnicodeC::EncodeUtf8(nullptr, &zero, &noCapacity, 0x41, true), Status::UnexpectedFailure);
    EXPECT_EQ(none, nullptr);
}

TEST(UnicodeCDecodeNext, ResynchronisesOnTheNextUnit) {
    struct Step {
        uint32_t codePoint;
        bool error;
    };
    struct Case {
        E encoding;
        Bytes bytes;
        std::vector<Step> steps;
    } cases[] = {
        {E::Utf8, {0xC3, 0x41}, {{0xFFFD, true}, {0x41, false}, {0, true}}},
        {E::Utf8,
         {0xE2, 0x82, 0xAC, 0xF0, 0x9F},
         {{0x20AC, false}, {0xFFFD, true}, {0xFFFD, true}, {0, true}}},
        {E::Utf16LE,
         {0x00, 0xDC, 0x41, 0x00, 0x42},
         {{0xFFFD, true}, {0x41, false}, {0xFFFD, true}, {0, true}}},
        {E::Utf16BE, {0xD8, 0x3D, 0x00, 0x41}, {{0xFFFD, true}, {0x41, false}, {0, true}}},
        {E::Utf32BE,
         {0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x00},
         {{0xFFFD, true}, {0x41, false}, {0xFFFD, true}}},
    };
    for (const auto& c : cases) {
        const uint8_t* p = c.bytes.data();
        size_t remaining = c.bytes.size();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            uint32_t codePoint = 1;
            bool error = false;
            ASSERT_EQ(UnicodeC::DecodeNext(c.encoding, &p, &remaining, &codePoint, &error), Status::Success);
            EXPECT_EQ(codePoint, c.steps[i].codePoint) << "step " << i;
            EXPECT_EQ(error, c.steps[i].error) << "step " << i;
        }
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(p, c.bytes.data() + c.bytes.size());
    }

    const uint8_t byte = 0;
    const uint8_t* p = &byte;
    size_t remaining = 1;
    uint32_t codePoint = 0;
    bool error = false;
    EXPECT_EQ(UnicodeC::DecodeNext(static_cast<E>(9), &p, &remaining, &codePoint, &error),
              Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::DecodeNext(E::Utf8, &p, &remaining, &codePoint, nullptr), Status::UnexpectedFailure);
}

Bytes WithTerminator(E encoding, Bytes bytes) {
    bytes.resize(bytes.size() + UnicodeC::UnitSize(encoding), 0);
    return bytes;
}

TEST(UnicodeCConvert, EveryPairOfEncodings) {
    // Characters of every encoded length, so that each pair meets surrogate pairs and
    // multi-byte sequences.
    const std::vector<uint32_t> text = {0x41, 0xE9, 0x7FF, 0x20AC, 0xFFFD, 0x1F600, 0x10FFFF, 0x7A};
    for (E source : kAllEncodings) {
        const Bytes input = EncodeByHand(source, text);
        for (E target : kAllEncodings) {
            SCOPED_TRACE(::testing::Message()
                         << static_cast<int>(source) << " -> " << static_cast<int>(target));
            uint8_t* out = nullptr;
            size_t length = 0;
            bool corrupt = true;
            ASSERT_EQ(
                UnicodeC::Convert(source, input.data(), input.size(), target, &out, &length, false, &corrupt),
                Status::Success);
            EXPECT_FALSE(corrupt);
            EXPECT_EQ(Bytes(out, out + length), WithTerminator(target, EncodeByHand(target, text)));
            Memory::Free(out);
        }
    }
}

TEST(UnicodeCConvert, CorruptInput) {
    struct Case {
        const char* name;
        E source;
        Bytes input;
        E target;
        Bytes replaced;  // output with replacement allowed, terminator included
    } cases[] = {
        {"odd UTF-16 byte", E::Utf16LE, {0x41, 0x00, 0x42}, E::Utf8, {0x41, 0xEF, 0xBF, 0xBD, 0x00}},
        {"UTF-32 above U+10FFFF", E::Utf32LE, {0x00, 0x00, 0x11, 0x00}, E::Utf16LE, {0xFD, 0xFF, 0x00, 0x00}},
        {"overlong slash", E::Utf8, {0xC0, 0xAF}, E::Utf16LE, {0xFD, 0xFF, 0xFD, 0xFF, 0x00, 0x00}},
        {"encoded surrogate", E::Utf8, {0xED, 0xA0, 0x80, 0x41}, E::Utf32BE, {0,    0,    0xFF, 0xFD, 0,
                                                                              0,    0xFF, 0xFD, 0,    0,
                                                                              0xFF, 0xFD, 0,    0,    0,
                                                                              0x41, 0,    0,    0,    0}},
        {"lone high surrogate",
         E::Utf16BE,
         {0xD8, 0x00, 0x00, 0x41},
         E::Utf8,
         {0xEF, 0xBF, 0xBD, 0x41, 0x00}},
        {"truncated sequence",
         E::Utf8,
         {0x41, 0xF0, 0x9F, 0x98},
         E::Utf8,
         {0x41, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0x00}},
        {"empty source", E::Utf8, {}, E::Utf16LE, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t dummy = 0;
        const uint8_t* input = c.input.empty() ? &dummy : c.input.data();
        uint8_t* out = nullptr;
        size_t length = 0;
        bool corrupt = false;
        ASSERT_EQ(UnicodeC::Convert(c.source, input, c.input.size(), c.target, &out, &length, true, &corrupt),
                  Status::Success);
        EXPECT_TRUE(corrupt);
        EXPECT_EQ(Bytes(out, out + length), c.replaced);
        Memory::Free(out);

        testing::LogCapture capture;
        out = nullptr;
        EXPECT_EQ(UnicodeC::Convert(c.source, input, c.input.size(), c.target, &out, &length, false, nullptr),
                  Status::ConversionFailure);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(capture.Contains("Converted a corrupt unicode string"));
        EXPECT_TRUE(capture.Contains("Function returned error status (Conversion failure)"));
    }
}

TEST(UnicodeCConvert, ZeroEndsConvertButNotConvertAll) {
    const Bytes input = {0x41, 0x00, 0x42};
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(
        UnicodeC::Convert(E::Utf8, input.data(), input.size(), E::Utf16LE, &out, &length, false, nullptr),
        Status::Success);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{0x41, 0x00, 0x00, 0x00}));
    Memory::Free(out);

    out = nullptr;
    bool corrupt = true;
    ASSERT_EQ(
        UnicodeC::ConvertAll(E::Utf8, input.data(), input.size(), E::Utf16LE, &out, &length, false, &corrupt),
        Status::Success);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}));
    Memory::Free(out);

    // The whole-length form takes an empty source as the empty text it is.
    out = nullptr;
    ASSERT_EQ(UnicodeC::ConvertAll(E::Utf32BE, input.data(), 0, E::Utf8, &out, &length, false, &corrupt),
              Status::Success);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(length, 1u);
    Memory::Free(out);
}

TEST(UnicodeCConvert, LongTextGrowsTheBuffer) {
    std::vector<uint32_t> text;
    for (uint32_t i = 0; i < 5000; ++i) text.push_back(0x10000 + i * 37);
    const Bytes input = EncodeByHand(E::Utf8, text);
    uint8_t* out = nullptr;
    size_t length = 0;
    ASSERT_EQ(
        UnicodeC::Convert(E::Utf8, input.data(), input.size(), E::Utf16BE, &out, &length, false, nullptr),
        Status::Success);
    EXPECT_EQ(Bytes(out, out + length), WithTerminator(E::Utf16BE, EncodeByHand(E::Utf16BE, text)));
    Memory::Free(out);
}

TEST(UnicodeCConvert, ArgumentRules) {
    const uint8_t byte = 0x41;
    uint8_t* out = nullptr;
    size_t length = 0;
    EXPECT_EQ(UnicodeC::Convert(E::Utf8, nullptr, 1, E::Utf16LE, &out, &length, true, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::Convert(E::Utf8, &byte, 1, E::Utf16LE, nullptr, &length, true, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::Convert(E::Unset, &byte, 1, E::Utf16LE, &out, &length, true, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::Convert(E::Utf8, &byte, 1, static_cast<E>(6), &out, &length, true, nullptr),
              Status::InvalidParameter);
    uint8_t held = 0;
    uint8_t* notNull = &held;
    EXPECT_EQ(UnicodeC::Convert(E::Utf8, &byte, 1, E::Utf16LE, &notNull, &length, true, nullptr),
              Status::InvalidParameter);
    EXPECT_EQ(notNull, &held);
}

TEST(UnicodeCEncodeCodePoint, CallersBuffer) {
    uint8_t buffer[7] = {};
    size_t length = sizeof(buffer);
    EXPECT_EQ(UnicodeC::EncodeCodePoint(E::Utf8, 0x20AC, buffer, &length), Status::Success);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0xE2, 0x82, 0xAC}));

    // A value the encoding cannot hold: U+FFFD in its place, with its length, and
    // -41 (ConversionFailure).
    length = sizeof(buffer);
    EXPECT_EQ(UnicodeC::EncodeCodePoint(E::Utf16LE, 0xD800, buffer, &length), Status::ConversionFailure);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xFD, 0xFF}));

    // Too small for the value and for U+FFFD.
    length = 2;
    EXPECT_EQ(UnicodeC::EncodeCodePoint(E::Utf8, 0x20AC, buffer, &length), Status::InvalidInput);
    EXPECT_EQ(length, 0u);

    length = sizeof(buffer);
    EXPECT_EQ(UnicodeC::EncodeCodePoint(E::Utf8, 0x41, nullptr, &length), Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::EncodeCodePoint(E::Unset, 0x41, buffer, &length), Status::InvalidParameter);
}

TEST(UnicodeCValidation, WholeRangeIsExamined) {
    struct Case {
        E encoding;
        Bytes bytes;
        bool valid;
    } cases[] = {
        {E::Utf8, {}, true},
        {E::Utf16LE, {}, true},
        {E::Utf32BE, {}, true},
        {E::Utf8, {0x41, 0x00, 0xC3, 0xA9}, true},
        {E::Utf8, {0x41, 0x00, 0xC3}, false},
        {E::Utf16LE, {0x41, 0x00, 0x00, 0x00, 0x00, 0xDC}, false},  // invalid after a zero unit
        {E::Utf16LE, {0x41, 0x00, 0x42}, false},                    // partial trailing unit
        {E::Utf32LE, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00}, false},
        {E::Utf32BE, {0x00, 0x00, 0x00, 0x41, 0x00, 0x10, 0xFF, 0xFF}, true},
    };
    for (const auto& c : cases) {
        const uint8_t dummy = 0;
        const uint8_t* data = c.bytes.empty() ? &dummy : c.bytes.data();
        EXPECT_EQ(UnicodeC::IsValid(c.encoding, data, c.bytes.size()), c.valid)
            << static_cast<int>(c.encoding) << " size " << c.bytes.size();
    }
    EXPECT_FALSE(UnicodeC::IsValid(E::Utf8, nullptr, 0));
    EXPECT_FALSE(UnicodeC::IsValid(static_cast<E>(0), "a", 1));
    EXPECT_EQ(UnicodeC::CheckUtf8(nullptr, 0), Status::InvalidParameter);
    EXPECT_EQ(UnicodeC::CheckUtf8("\xC3\xA9", 2), Status::Success);
    EXPECT_EQ(UnicodeC::CheckUtf8("\xC3\xA9", 1), Status::InvalidInput);
}

// Every routine of the library that judges UTF-8 gives the same verdict on the same bytes:
// the validator, the strict transcoder, the standard-string converter and the escaper.
TEST(UnicodeCValidation, OneAnswerForTheSameBytes) {
    const uint8_t alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFE, 0xFF};
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        const size_t size = random() % 7;
        std::string bytes;
        for (size_t i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>(alphabet[random() % sizeof(alphabet)]));
        const bool valid = UnicodeC::CheckUtf8(bytes.data(), bytes.size()) == Status::Success;

        uint8_t* out = nullptr;
        const bool converts = UnicodeC::ConvertAll(E::Utf8, bytes.data(), bytes.size(), E::Utf32LE, &out,
                                                   nullptr, false, nullptr) == Status::Success;
        Memory::Free(out);
        std::u16string wide;
        const bool standard = Strings::Utf8ToWideRaw(bytes.data(), bytes.size(), &wide) == Status::Success;
        std::string escapedText;
        bool escaped = false;
        ASSERT_EQ(Strings::EscapeInvalidUtf8(bytes.data(), bytes.size(), &escapedText, &escaped),
                  Status::Success);

        ASSERT_EQ(converts, valid) << ::testing::PrintToString(bytes);
        ASSERT_EQ(standard, valid) << ::testing::PrintToString(bytes);
        ASSERT_EQ(!escaped, valid) << ::testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace gardelin
