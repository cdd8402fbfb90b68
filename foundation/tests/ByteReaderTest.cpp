// The byte reader and writer every binary format goes through: a read that does not fit
// must fail without moving, without touching its out-value and without ever letting a
// hostile length wrap past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteReader.h"

namespace gardelin {
namespace {

enum class Kind : uint16_t { Zero = 0, Big = 0xBEEF };

const std::vector<uint8_t> kCounting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

TEST(ByteReaderTest, ReadsLittleEndianUpToAnExactFit) {
    ByteReader reader(kCounting.data(), 15);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(reader.ReadU8(&u8));
    ASSERT_TRUE(reader.ReadU16(&u16));
    ASSERT_TRUE(reader.ReadU32(&u32));
    ASSERT_TRUE(reader.ReadU64(&u64));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0302);
    EXPECT_EQ(u32, 0x07060504u);
    EXPECT_EQ(u64, 0x0F0E0D0C0B0A0908ull);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(reader.Ok());

    const uint8_t signedBytes[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE};
    ByteReader negative(signedBytes, sizeof(signedBytes));
    int32_t i32 = 0;
    Kind kind = Kind::Zero;
    ASSERT_TRUE(negative.ReadI32(&i32));
    ASSERT_TRUE(negative.Read(&kind));
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(kind, Kind::Big);

    // A null span has no bytes whatever size it claims.
    EXPECT_EQ(ByteReader(nullptr, 8).Size(), 0u);
}

// Every read needs `size` bytes: over exactly that many it succeeds and ends the span;
// over one byte fewer it fails where it stands, leaves its out-value alone and marks the
// reader failed.
TEST(ByteReaderTest, OneByteShortFailsInPlaceWithTheOutValueUntouched) {
    struct Case {
        const char* name;
        size_t size;
        // Reads into an out-value preset to a sentinel and tells through `untouched`
        // whether the sentinel survived.
        std::function<bool(ByteReader*, bool* untouched)> read;
    } cases[] = {
        {"u8", 1,
         [](ByteReader* r, bool* untouched) {
             uint8_t v = 0xAA;
             const bool ok = r->ReadU8(&v);
             *untouched = v == 0xAA;
             return ok;
         }},
        {"u16", 2,
         [](ByteReader* r, bool* untouched) {
             uint16_t v = 0xAAAA;
             const bool ok = r->ReadU16(&v);
             *untouched = v == 0xAAAA;
             return ok;
         }},
        {"u32", 4,
         [](ByteReader* r, bool* untouched) {
             uint32_t v = 0xAAAAAAAA;
             const bool ok = r->ReadU32(&v);
             *untouched = v == 0xAAAAAAAA;
             return ok;
         }},
        {"i64", 8,
         [](ByteReader* r, bool* untouched) {
             int64_t v = 77;
             const bool ok = r->ReadI64(&v);
             *untouched = v == 77;
             return ok;
         }},
        {"bytes", 5,
         [](ByteReader* r, bool* untouched) {
             uint8_t v[5] = {9, 9, 9, 9, 9};
             const bool ok = r->ReadBytes(v, 5);
             *untouched = v[0] == 9 && v[4] == 9;
             return ok;
         }},
        {"span", 6,
         [](ByteReader* r, bool* untouched) {
             std::span<const uint8_t> v;
             const bool ok = r->ReadSpan(6, &v);
             *untouched = v.data() == nullptr;
             return ok;
         }},
        {"string", 3,
         [](ByteReader* r, bool* untouched) {
             std::string v = "keep";
             const bool ok = r->ReadString(3, &v);
             *untouched = v == "keep";
             return ok;
         }},
        {"sub-reader", 7,
         [](ByteReader* r, bool* untouched) {
             ByteReader v;
             const bool ok = r->ReadSub(7, &v);
             *untouched = v.Data() == nullptr;
             return ok;
         }},
        {"skip", 9,
         [](ByteReader* r, bool* untouched) {
             *untouched = true;
             return r->Skip(9);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool untouched = false;
        ByteReader exact(kCounting.data(), c.size);
        EXPECT_TRUE(c.read(&exact, &untouched));
        EXPECT_TRUE(exact.AtEnd());
        EXPECT_TRUE(exact.Ok());

        ByteReader shortReader(kCounting.data(), c.size - 1);
        EXPECT_FALSE(c.read(&shortReader, &untouched));
        EXPECT_TRUE(untouched);
        EXPECT_EQ(shortReader.Offset(), 0u);
        EXPECT_FALSE(shortReader.Ok());
    }
}

TEST(ByteReaderTest, HugeLengthsNeverWrapPastTheEnd) {
    // From offset 4 of 16 bytes, offset + count wraps to a small number for each of these.
    struct Case {
        const char* name;
        std::function<bool(ByteReader*)> read;
        bool marksFailed;  // the absolute forms never mark the reader failed
    } cases[] = {
        {"has", [](ByteReader* r) { return r->Has(SIZE_MAX); }, false},
        {"peek",
         [](ByteReader* r) {
             uint32_t v = 0;
             return r->PeekAt(SIZE_MAX - 1, &v);
         },
         false},
        {"span at, count",
         [](ByteReader* r) {
             std::span<const uint8_t> v;
             return r->SpanAt(8, SIZE_MAX - 4, &v);
         },
         false},
        {"span at, offset",
         [](ByteReader* r) {
             std::span<const uint8_t> v;
             return r->SpanAt(SIZE_MAX, 2, &v);
         },
         false},
        {"bytes",
         [](ByteReader* r) {
             uint8_t v[1];
             return r->ReadBytes(v, SIZE_MAX - 2);
         },
         true},
        {"span",
         [](ByteReader* r) {
             std::span<const uint8_t> v;
             return r->ReadSpan(SIZE_MAX, &v);
         },
         true},
        {"string",
         [](ByteReader* r) {
             std::string v;
             return r->ReadString(SIZE_MAX - 3, &v);
         },
         true},
        {"sub-reader",
         [](ByteReader* r) {
             ByteReader v;
             return r->ReadSub(SIZE_MAX, &v);
         },
         true},
        {"skip", [](ByteReader* r) { return r->Skip(SIZE_MAX - 3); }, true},
        {"seek", [](ByteReader* r) { return r->Seek(SIZE_MAX); }, true},
        {"align", [](ByteReader* r) { return r->Align(size_t{1} << (sizeof(size_t) * 8 - 1)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(kCounting.data(), kCounting.size());
        ASSERT_TRUE(reader.Skip(4));
        EXPECT_FALSE(c.read(&reader));
        EXPECT_EQ(reader.Offset(), 4u);
        EXPECT_EQ(reader.Ok(), !c.marksFailed);
    }
}

TEST(ByteReaderTest, FailureIsSticky) {
    ByteReader reader(kCounting.data(), 4);
    uint64_t wide = 0;
    EXPECT_FALSE(reader.ReadU64(&wide));
    // Everything that moves the cursor fails from now on, even what would fit.
    uint8_t byte = 0;
    EXPECT_FALSE(reader.Has(1));
    EXPECT_FALSE(reader.ReadU8(&byte));
    EXPECT_FALSE(reader.Skip(0));
    EXPECT_FALSE(reader.Seek(0));
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(reader.Offset(), 0u);
    EXPECT_FALSE(reader.Ok());
}

TEST(ByteReaderTest, MovesBySeekSkipAndAlign) {
    struct Case {
        const char* name;
        size_t size;
        size_t start;
        std::function<bool(ByteReader*)> move;
        bool ok;
        size_t offset;  // where the cursor stands afterwards
    } cases[] = {
        {"seek to the end", 6, 0, [](ByteReader* r) { return r->Seek(6); }, true, 6},
        {"seek past the end", 6, 2, [](ByteReader* r) { return r->Seek(7); }, false, 2},
        {"seek back", 6, 5, [](ByteReader* r) { return r->Seek(1); }, true, 1},
        {"skip to the end", 6, 2, [](ByteReader* r) { return r->Skip(4); }, true, 6},
        {"skip past the end", 6, 2, [](ByteReader* r) { return r->Skip(5); }, false, 2},
        {"align up", 8, 1, [](ByteReader* r) { return r->Align(4); }, true, 4},
        {"already aligned", 8, 4, [](ByteReader* r) { return r->Align(4); }, true, 4},
        {"align to the very end", 8, 5, [](ByteReader* r) { return r->Align(8); }, true, 8},
        {"padding past the end", 6, 5, [](ByteReader* r) { return r->Align(4); }, false, 5},
        {"alignment zero", 8, 1, [](ByteReader* r) { return r->Align(0); }, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader reader(kCounting.data(), c.size);
        ASSERT_TRUE(reader.Seek(c.start));
        EXPECT_EQ(c.move(&reader), c.ok);
        EXPECT_EQ(reader.Ok(), c.ok);
        EXPECT_EQ(reader.Offset(), c.offset);
    }
}

TEST(ByteReaderTest, SubReadersAndAbsoluteReadsStayInTheirBounds) {
    ByteReader reader(kCounting.data(), kCounting.size());
    ASSERT_TRUE(reader.Skip(2));
    ByteReader sub;
    ASSERT_TRUE(reader.ReadSub(4, &sub));
    EXPECT_EQ(reader.Offset(), 6u);
    // The sub-reader counts from its own start and cannot see the parent's later bytes.
    uint32_t inside = 0;
    uint8_t beyond = 0;
    EXPECT_EQ(sub.Size(), 4u);
    EXPECT_TRUE(sub.ReadU32(&inside));
    EXPECT_EQ(inside, 0x06050403u);
    EXPECT_FALSE(sub.ReadU8(&beyond));
    EXPECT_TRUE(reader.Ok());

    // PeekAt and SpanAt read the whole span by absolute offset and leave the cursor be.
    uint16_t peeked = 0;
    std::span<const uint8_t> span;
    EXPECT_TRUE(reader.PeekAt(0, &peeked));
    EXPECT_EQ(peeked, 0x0201);
    EXPECT_TRUE(reader.PeekAt(14, &peeked));
    EXPECT_EQ(peeked, 0x100F);
    EXPECT_FALSE(reader.PeekAt(15, &peeked));
    EXPECT_EQ(peeked, 0x100F);
    ASSERT_TRUE(reader.SpanAt(12, 4, &span));
    EXPECT_EQ(span.size(), 4u);
    EXPECT_EQ(span[0], 0x0D);
    EXPECT_TRUE(reader.SpanAt(16, 0, &span));
    EXPECT_FALSE(reader.SpanAt(13, 4, &span));
    EXPECT_EQ(reader.Offset(), 6u);
    EXPECT_TRUE(reader.Ok());
}

// Texts are read by bound, never by trusting a zero byte to come: a zero outside the
// window or past the span's end is as good as none, and a hostile offset or width cannot
// wrap past the end. None of them moves the parent's cursor or fails it.
TEST(ByteReaderTest, TextsAndSubReadersAtAnOffsetStayInTheirBounds) {
    // "ab\0" then "cdef" with no zero to the end.
    const uint8_t bytes[] = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    ByteReader reader(bytes, sizeof(bytes));
    ASSERT_TRUE(reader.Skip(1));
    enum class Op { CString, Text, Sub };
    struct Case {
        const char* name;
        Op op;
        size_t offset;
        size_t bound;  // CString: scan limit; Text and Sub: width
        bool ok;
        std::string want;  // Sub: all of its bytes
    } cases[] = {
        {"cstring", Op::CString, 0, 16, true, "ab"},
        {"cstring zero is the last byte of the window", Op::CString, 0, 3, true, "ab"},
        {"cstring zero just outside the window", Op::CString, 0, 2, false, ""},
        {"cstring empty text", Op::CString, 2, 1, true, ""},
        {"cstring runs to the end without a zero", Op::CString, 3, 64, false, ""},
        {"cstring at the end", Op::CString, 7, 64, false, ""},
        {"cstring past the end", Op::CString, 8, 64, false, ""},
        {"cstring huge offset", Op::CString, SIZE_MAX, 64, false, ""},
        {"cstring zero limit", Op::CString, 0, 0, false, ""},
        {"text stops at the zero", Op::Text, 0, 4, true, "ab"},
        {"text fills its width", Op::Text, 3, 4, true, "cdef"},
        {"text shorter than its width", Op::Text, 3, 2, true, "cd"},
        {"text width past the end", Op::Text, 4, 4, false, ""},
        {"text huge width", Op::Text, 1, SIZE_MAX, false, ""},
        {"text empty at the end", Op::Text, 7, 0, true, ""},
        {"sub", Op::Sub, 3, 4, true, "cdef"},
        {"sub starts at the zero", Op::Sub, 1, 3, true, std::string("b\0c", 3)},
        {"sub empty at the end", Op::Sub, 7, 0, true, ""},
        {"sub one byte long", Op::Sub, 4, 4, false, ""},
        {"sub huge count", Op::Sub, 1, SIZE_MAX, false, ""},
        {"sub huge offset", Op::Sub, SIZE_MAX, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = "untouched";
        bool ok = false;
        if (c.op == Op::Sub) {
            ByteReader sub(bytes, 1);
            ok = reader.SubAt(c.offset, c.bound, &sub);
            // The sub-reader starts at its own beginning and ends where its count does.
            if (ok) {
                EXPECT_EQ(sub.Offset(), 0u);
                EXPECT_TRUE(sub.ReadString(sub.Size(), &got));
                uint8_t beyond = 0;
                EXPECT_FALSE(sub.ReadU8(&beyond));
            }
        } else {
            std::string_view text;
            ok = c.op == Op::CString ? reader.CStringAt(c.offset, c.bound, &text)
                                     : reader.TextAt(c.offset, c.bound, &text);
            if (ok) got = std::string(text);
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(got, c.ok ? c.want : "untouched");
    }
    EXPECT_EQ(reader.Offset(), 1u);
    EXPECT_TRUE(reader.Ok());

    // At the cursor: the text and its zero are consumed; a text whose zero lies beyond
    // the limit fails like any short read, in place and sticky.
    ByteReader cursor(bytes, sizeof(bytes));
    std::string_view text;
    ASSERT_TRUE(cursor.ReadCString(8, &text));
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(cursor.Offset(), 3u);
    EXPECT_FALSE(cursor.ReadCString(64, &text));
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(cursor.Offset(), 3u);
    EXPECT_FALSE(cursor.Ok());
    EXPECT_FALSE(cursor.ReadCString(8, &text));
}

TEST(ByteWriterTest, AppendsToAVectorAndPatchesWhatItWrote) {
    std::vector<uint8_t> out = {0xEE};  // earlier content is kept and not counted
    ByteWriter writer(&out);
    EXPECT_TRUE(writer.WriteU32(0));  // a length patched below
    EXPECT_TRUE(writer.WriteU16(0x0201));
    EXPECT_TRUE(writer.Write(Kind::Big));
    EXPECT_TRUE(writer.WriteI32(-2));
    EXPECT_TRUE(writer.WriteString("ab"));
    EXPECT_TRUE(writer.WriteZeros(3));
    EXPECT_EQ(writer.Size(), 17u);
    EXPECT_TRUE(writer.PutAt<uint32_t>(0, static_cast<uint32_t>(writer.Size())));
    EXPECT_EQ(out, (std::vector<uint8_t>{0xEE, 0x11, 0, 0, 0, 0x01, 0x02, 0xEF, 0xBE, 0xFE, 0xFF, 0xFF, 0xFF,
                                         'a', 'b', 0, 0, 0}));

    // Patching past what was written fails, and the writer stays failed.
    EXPECT_FALSE(writer.PutAt<uint16_t>(16, 1));
    EXPECT_FALSE(writer.Ok());
    EXPECT_FALSE(writer.WriteU8(1));
    EXPECT_EQ(out.size(), 18u);

    // What was written reads back the same.
    ByteReader reader(out.data() + 1, out.size() - 1);
    uint32_t length = 0;
    uint16_t unit = 0;
    Kind kind = Kind::Zero;
    int32_t negative = 0;
    ASSERT_TRUE(reader.ReadU32(&length) && reader.ReadU16(&unit) && reader.Read(&kind) &&
                reader.ReadI32(&negative));
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(unit, 0x0201);
    EXPECT_EQ(kind, Kind::Big);
    EXPECT_EQ(negative, -2);
}

TEST(ByteWriterTest, AFixedSpanRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::function<bool(ByteWriter*)> write;
    } overflows[] = {
        {"u32 with three bytes left", [](ByteWriter* w) { return w->WriteU32(0x11223344); }},
        {"zeros", [](ByteWriter* w) { return w->WriteZeros(4); }},
        {"bytes", [](ByteWriter* w) { return w->WriteBytes("wxyz", 4); }},
    };
    for (const Case& c : overflows) {
        SCOPED_TRACE(c.name);
        uint8_t bytes[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
        ByteWriter writer(bytes, 7);
        ASSERT_TRUE(writer.WriteU32(0x04030201));
        EXPECT_FALSE(c.write(&writer));
        // Nothing of the refused value is written, and the writer stays failed.
        EXPECT_EQ(writer.Size(), 4u);
        EXPECT_FALSE(writer.WriteU8(0));
        EXPECT_FALSE(writer.Ok());
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8),
                  (std::vector<uint8_t>{1, 2, 3, 4, 0x55, 0x55, 0x55, 0x55}));
    }

    // An exact fill succeeds, and PutAt patches inside it.
    uint8_t exact[6] = {};
    ByteWriter writer(std::span<uint8_t>(exact, sizeof(exact)));
    EXPECT_TRUE(writer.WriteU16(0xFFFF));
    EXPECT_TRUE(writer.WriteU32(0));
    EXPECT_TRUE(writer.PutAt<uint32_t>(2, 0xA1B2C3D4));
    EXPECT_TRUE(writer.Ok());
    EXPECT_EQ(std::vector<uint8_t>(exact, exact + 6),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1}));
}

}  // namespace
}  // namespace gardelin
