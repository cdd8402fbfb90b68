#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "datamodel/MsgpackC.h"
#include "datamodel/MsgpackReadBuffer.h"
#include "datamodel/tests/MsgpackTestSupport.h"

namespace gardelin {
namespace {

using testing::B;
using testing::Bytes;
using testing::BytesReader;
using testing::Concat;
using testing::VectorWriter;
namespace M = MsgpackC;

struct IntegerCase {
    int64_t value;
    bool asUnsigned;  // written with WriteUinteger (value holds the bit pattern)
    Bytes encoded;
    uint8_t type;
};

// Every boundary of every integer form, both directions.
TEST(MsgpackCIntegers, ShortestFormAtEveryBoundaryAndBack) {
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const IntegerCase cases[] = {
        {0, false, B({0x00}), M::PositiveFixnum},
        {127, false, B({0x7f}), M::PositiveFixnum},
        {128, false, B({0xcc, 0x80}), M::Uint8},
        {255, false, B({0xcc, 0xff}), M::Uint8},
        {256, false, B({0xcd, 0x01, 0x00}), M::Uint16},
        {65535, false, B({0xcd, 0xff, 0xff}), M::Uint16},
        {65536, false, B({0xce, 0x00, 0x01, 0x00, 0x00}), M::Uint32},
        {0xffffffffLL, false, B({0xce, 0xff, 0xff, 0xff, 0xff}), M::Uint32},
        {0x100000000LL, false, B({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}), M::Uint64},
        {-1, true, B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), M::Uint64},
        {-1, false, B({0xff}), M::NegativeFixnum},
        {-32, false, B({0xe0}), M::NegativeFixnum},
        {-33, false, B({0xd0, 0xdf}), M::Int8},
        {-128, false, B({0xd0, 0x80}), M::Int8},
        {-129, false, B({0xd1, 0xff, 0x7f}), M::Int16},
        {-32768, false, B({0xd1, 0x80, 0x00}), M::Int16},
        {-32769, false, B({0xd2, 0xff, 0xff, 0x7f, 0xff}), M::Int32},
        {-2147483648LL, false, B({0xd2, 0x80, 0x00, 0x00, 0x00}), M::Int32},
        {-2147483649LL, false, B({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}), M::Int64},
        {min64, false, B({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), M::Int64},
        {std::numeric_limits<int64_t>::max(), false,
         B({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), M::Uint64},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(c.value);
        VectorWriter writer;
        const bool ok = c.asUnsigned ? M::WriteUinteger(&writer.context, static_cast<uint64_t>(c.value))
                                     : M::WriteInteger(&writer.context, c.value);
        ASSERT_TRUE(ok);
        EXPECT_EQ(writer.bytes, c.encoded);

        BytesReader reader(c.encoded);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        EXPECT_EQ(object.type, c.type);
        int64_t value = 0;
        ASSERT_TRUE(M::IntegerValue(object, &value));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(reader.buffer.Remaining(), 0u);
    }
}

struct LengthCase {
    size_t length;
    Bytes header;
    uint8_t type;
};

Bytes Payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
    return b;
}

TEST(MsgpackCStrings, HeaderFormAtEveryBoundaryAndPayloadLeftToCaller) {
    const LengthCase cases[] = {
        {0, B({0xa0}), M::FixStr},
        {31, B({0xbf}), M::FixStr},
        {32, B({0xd9, 0x20}), M::Str8},
        {255, B({0xd9, 0xff}), M::Str8},
        {256, B({0xda, 0x01, 0x00}), M::Str16},
        {65535, B({0xda, 0xff, 0xff}), M::Str16},
        {65536, B({0xdb, 0x00, 0x01, 0x00, 0x00}), M::Str32},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes payload = Payload(c.length);
        VectorWriter writer;
        ASSERT_TRUE(M::WriteStr(&writer.context, payload.data(), payload.size()));
        EXPECT_EQ(writer.bytes, Concat({c.header, payload}));

        BytesReader reader(writer.bytes);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        EXPECT_EQ(object.type, c.type);
        EXPECT_TRUE(M::IsString(object));
        EXPECT_EQ(object.as.size, c.length);
        // The reader stops at the payload: it is the caller's to read.
        EXPECT_EQ(reader.buffer.Remaining(), c.length);
        std::string_view text;
        ASSERT_TRUE(reader.buffer.Take(object.as.size, &text));
        EXPECT_EQ(text, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    }
}

TEST(MsgpackCBinaries, HeaderFormAtEveryBoundary) {
    const LengthCase cases[] = {
        {0, B({0xc4, 0x00}), M::Bin8},
        {255, B({0xc4, 0xff}), M::Bin8},
        {256, B({0xc5, 0x01, 0x00}), M::Bin16},
        {65536, B({0xc6, 0x00, 0x01, 0x00, 0x00}), M::Bin32},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes payload = Payload(c.length);
        VectorWriter writer;
        ASSERT_TRUE(M::WriteBin(&writer.context, payload.data(), payload.size()));
        EXPECT_EQ(writer.bytes, Concat({c.header, payload}));
        BytesReader reader(writer.bytes);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        EXPECT_EQ(object.type, c.type);
        EXPECT_EQ(object.as.size, c.length);
    }
}

TEST(MsgpackCContainers, ArrayAndMapHeadersAtEveryBoundary) {
    struct Case {
        bool map;
        size_t count;
        Bytes header;
        uint8_t type;
    };
    const Case cases[] = {
        {false, 0, B({0x90}), M::FixArray},
        {false, 15, B({0x9f}), M::FixArray},
        {false, 16, B({0xdc, 0x00, 0x10}), M::Array16},
        {false, 65535, B({0xdc, 0xff, 0xff}), M::Array16},
        {false, 65536, B({0xdd, 0x00, 0x01, 0x00, 0x00}), M::Array32},
        {false, 0xffffffff, B({0xdd, 0xff, 0xff, 0xff, 0xff}), M::Array32},
        {true, 0, B({0x80}), M::FixMap},
        {true, 15, B({0x8f}), M::FixMap},
        {true, 16, B({0xde, 0x00, 0x10}), M::Map16},
        {true, 65536, B({0xdf, 0x00, 0x01, 0x00, 0x00}), M::Map32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        VectorWriter writer;
        ASSERT_TRUE(c.map ? M::WriteMap(&writer.context, c.count) : M::WriteArray(&writer.context, c.count));
        EXPECT_EQ(writer.bytes, c.header);
        BytesReader reader(c.header);
        M::Object object;
        ASSERT_TRUE(M::ReadObject(&reader.context, &object));
        EXPECT_EQ(object.type, c.type);
        EXPECT_EQ(object.as.size, c.count);
        EXPECT_EQ(c.map, M::IsMap(object));
        EXPECT_EQ(!c.map, M::IsArray(object));
    }
}

TEST(MsgpackCScalars, NilBooleansAndFloatingPoint) {
    VectorWriter writer;
    ASSERT_TRUE(M::WriteNil(&writer.context));
    ASSERT_TRUE(M::WriteTrue(&writer.context));
    ASSERT_TRUE(M::WriteFalse(&writer.context));
    ASSERT_TRUE(M::WriteDouble(&writer.context, 1.5));
    ASSERT_TRUE(M::WriteDouble(&writer.context, -0.0));
    ASSERT_TRUE(M::WriteDouble(&writer.context, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(writer.bytes,
              Concat({B({0xc0, 0xc3, 0xc2}), B({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}),
                      B({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}), B({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0})}));

    // Single floats are read only (the writer has no single form).
    Bytes input = writer.bytes;
    input.insert(input.end(), {0xca, 0x3f, 0xc0, 0x00, 0x00});
    BytesReader reader(input);
    M::Object o;
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::Nil);
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::Boolean);
    EXPECT_TRUE(o.as.boolean);
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::Boolean);
    EXPECT_FALSE(o.as.boolean);
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::Double);
    EXPECT_EQ(o.as.dbl, 1.5);
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_TRUE(o.as.dbl == 0.0 && std::signbit(o.as.dbl));
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_TRUE(std::isinf(o.as.dbl));
    ASSERT_TRUE(M::ReadObject(&reader.context, &o));
    EXPECT_EQ(o.type, M::Float);
    EXPECT_EQ(o.as.flt, 1.5f);
    EXPECT_FALSE(M::IntegerValue(o, nullptr));
}

TEST(MsgpackCExtensions, EveryExtensionHeaderGivesTypeAndSize) {
    struct Case {
        Bytes header;
        uint8_t type;
        int8_t extType;
        uint32_t size;
    };
    const Case cases[] = {
        {B({0xd4, 0x01}), M::FixExt1, 1, 1},
        {B({0xd5, 0xff}), M::FixExt2, -1, 2},
        {B({0xd6, 0x7f}), M::FixExt4, 127, 4},
        {B({0xd7, 0x80}), M::FixExt8, -128, 8},
        {B({0xd8, 0x05}), M::FixExt16, 5, 16},
        {B({0xc7, 0x03, 0x02}), M::Ext8, 2, 3},
        {B({0xc8, 0x01, 0x00, 0xfe}), M::Ext16, -2, 256},
        {B({0xc9, 0xff, 0xff, 0xff, 0xff, 0x09}), M::Ext32, 9, 0xffffffff},
    };
    for (const Case& c : cases) {
        BytesReader reader(c.header);
        M::Object o;
        ASSERT_TRUE(M::ReadObject(&reader.context, &o));
        EXPECT_EQ(o.type, c.type);
        EXPECT_TRUE(M::IsExt(o));
        EXPECT_EQ(o.as.ext.type, c.extType);
        EXPECT_EQ(o.as.ext.size, c.size);
    }
}

// A nested document written with the writer reads back object by object in order.
TEST(MsgpackCStream, NestedDocumentReadsBackInOrder) {
    VectorWriter w;
    M::Context* c = &w.context;
    ASSERT_TRUE(M::WriteMap(c, 2) && M::WriteStr(c, "list", 4) && M::WriteArray(c, 3) &&
                M::WriteInteger(c, -5) && M::WriteStr(c, "x", 1) && M::WriteNil(c) &&
                M::WriteStr(c, "inner", 5) && M::WriteMap(c, 1) && M::WriteStr(c, "ok", 2) &&
                M::WriteTrue(c));

    BytesReader r(w.bytes);
    M::Object o;
    auto next = [&]() {
        EXPECT_TRUE(M::ReadObject(&r.context, &o));
        return o.type;
    };
    auto text = [&]() {
        std::string_view s;
        EXPECT_TRUE(r.buffer.Take(o.as.size, &s));
        return std::string(s);
    };
    EXPECT_EQ(next(), M::FixMap);
    EXPECT_EQ(o.as.size, 2u);
    EXPECT_EQ(next(), M::FixStr);
    EXPECT_EQ(text(), "list");
    EXPECT_EQ(next(), M::FixArray);
    EXPECT_EQ(o.as.size, 3u);
    EXPECT_EQ(next(), M::NegativeFixnum);
    EXPECT_EQ(o.as.s8, -5);
    EXPECT_EQ(next(), M::FixStr);
    EXPECT_EQ(text(), "x");
    EXPECT_EQ(next(), M::Nil);
    EXPECT_EQ(next(), M::FixStr);
    EXPECT_EQ(text(), "inner");
    EXPECT_EQ(next(), M::FixMap);
    EXPECT_EQ(next(), M::FixStr);
    EXPECT_EQ(text(), "ok");
    EXPECT_EQ(next(), M::Boolean);
    EXPECT_EQ(r.buffer.Remaining(), 0u);
    EXPECT_FALSE(M::ReadObject(&r.context, &o));
    EXPECT_EQ(r.context.error, M::TypeMarkerReading);
}

TEST(MsgpackCReadErrors, EachTruncationHasItsErrorCode) {
    struct Case {
        Bytes input;
        uint8_t error;
    };
    const Case cases[] = {
        {B({}), M::TypeMarkerReading},
        {B({0xc1}), M::InvalidType},
        {B({0xce, 0x00, 0x00}), M::DataReading},  // inside a uint32 value
        {B({0xc5, 0x00}), M::LengthReading},      // inside a bin16 length
        {B({0xc7, 0x05}), M::ExtTypeReading},     // ext8 after its size
        {B({0xc9, 0x00, 0x00}), M::LengthReading},
        {B({0xd8}), M::ExtTypeReading},
        {B({0xdb, 0x00}), M::DataReading},
        {B({0xdf}), M::DataReading},
        {B({0xcb, 1, 2, 3, 4, 5, 6, 7}), M::DataReading},
    };
    for (const Case& c : cases) {
        BytesReader reader(c.input);
        M::Object o;
        EXPECT_FALSE(M::ReadObject(&reader.context, &o));
        EXPECT_EQ(reader.context.error, c.error);
    }
}

// Every marker byte, cut at every point of its header, fails cleanly or reads fully.
TEST(MsgpackCReadErrors, EveryMarkerTruncatedAtEveryLengthNeverOverreads) {
    for (int marker = 0; marker <= 0xff; ++marker) {
        Bytes full = B({marker, 1, 2, 3, 4, 5, 6, 7, 8});
        for (size_t cut = 1; cut <= full.size(); ++cut) {
            BytesReader reader(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)));
            M::Object o;
            if (M::ReadObject(&reader.context, &o)) {
                EXPECT_NE(marker, 0xc1);
            } else {
                EXPECT_NE(reader.context.error, M::NoError);
            }
        }
    }
}

TEST(MsgpackCErrorText, CodesHaveTheirTextsAndZeroHasNone) {
    M::Context context;
    M::Init(&context, nullptr, nullptr, nullptr);
    EXPECT_STREQ(M::ErrorText(&context), "");
    context.error = 13;
    EXPECT_STREQ(M::ErrorText(&context), "Invalid type");
    context.error = 1;
    EXPECT_STREQ(M::ErrorText(&context), "Specified string data length is too long (> 0xFFFFFFFF)");
    context.error = 15;
    EXPECT_STREQ(M::ErrorText(&context), "Error writing size");
    context.error = 16;
    EXPECT_STREQ(M::ErrorText(&context), "");
    context.error = 255;
    EXPECT_STREQ(M::ErrorText(&context), "");
    EXPECT_STREQ(M::ErrorText(nullptr), "");
}

TEST(MsgpackCWriteErrors, FailedWritesLeaveTheirErrorCodes) {
    struct Case {
        const char* name;
        size_t limit;
        bool (*write)(M::Context*);
        uint8_t error;
    };
    static const char kLong[40] = {};
    const Case cases[] = {
        {"fixnum", 0, [](M::Context* c) { return M::WriteUinteger(c, 5); }, M::FixedValueWriting},
        {"negative fixnum", 0, [](M::Context* c) { return M::WriteInteger(c, -3); }, M::FixedValueWriting},
        {"fixarray", 0, [](M::Context* c) { return M::WriteArray(c, 3); }, M::FixedValueWriting},
        {"fixstr", 0, [](M::Context* c) { return M::WriteStr(c, "ab", 2); }, M::FixedValueWriting},
        {"nil", 0, [](M::Context* c) { return M::WriteNil(c); }, M::TypeMarkerWriting},
        {"uint16 marker", 0, [](M::Context* c) { return M::WriteUinteger(c, 300); }, M::TypeMarkerWriting},
        {"array16 count", 1, [](M::Context* c) { return M::WriteArray(c, 300); }, M::LengthWriting},
        {"str8 length", 1, [](M::Context* c) { return M::WriteStr(c, kLong, sizeof(kLong)); },
         M::LengthWriting},
        {"str8 data", 2, [](M::Context* c) { return M::WriteStr(c, kLong, sizeof(kLong)); }, M::DataWriting},
        {"fixstr data", 1, [](M::Context* c) { return M::WriteStr(c, "ab", 2); }, M::DataWriting},
        {"uint16 value", 1, [](M::Context* c) { return M::WriteUinteger(c, 300); }, M::DataWriting},
        {"double value", 1, [](M::Context* c) { return M::WriteDouble(c, 2.0); }, M::DataWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorWriter full(c.limit);
        EXPECT_FALSE(c.write(&full.context));
        EXPECT_EQ(full.context.error, c.error);
        // A write that comes up short is a failure too, never success.
        VectorWriter shortWrites(c.limit + 1, true);
        if (c.error == M::DataWriting) {
            EXPECT_FALSE(c.write(&shortWrites.context));
            EXPECT_EQ(shortWrites.context.error, c.error);
        }
    }
}

TEST(MsgpackCWriteErrors, OutOfRangeInputsAreRefusedBeforeWriting) {
    VectorWriter w;
    EXPECT_FALSE(M::WritePositiveFixnum(&w.context, 128));
    EXPECT_EQ(w.context.error, M::InputValueTooLarge);
    EXPECT_FALSE(M::WriteNegativeFixnum(&w.context, -33));
    EXPECT_FALSE(M::WriteNegativeFixnum(&w.context, 0));
    EXPECT_FALSE(M::WriteFixArray(&w.context, 16));
    EXPECT_FALSE(M::WriteFixMap(&w.context, 16));
    EXPECT_FALSE(M::WriteFixStr(&w.context, "x", 32));
    EXPECT_EQ(w.context.error, M::InputValueTooLarge);

    const size_t huge = size_t{0xffffffff} + 1;
    EXPECT_FALSE(M::WriteArray(&w.context, huge));
    EXPECT_EQ(w.context.error, M::ArrayLengthTooLong);
    EXPECT_FALSE(M::WriteMap(&w.context, huge));
    EXPECT_EQ(w.context.error, M::MapLengthTooLong);
    EXPECT_FALSE(M::WriteStr(&w.context, "x", huge));
    EXPECT_EQ(w.context.error, M::StrDataLengthTooLong);
    EXPECT_FALSE(M::WriteBin(&w.context, "x", huge));
    EXPECT_EQ(w.context.error, M::BinDataLengthTooLong);
    // A payload announced without its bytes.
    EXPECT_FALSE(M::WriteStr(&w.context, nullptr, 3));
    EXPECT_EQ(w.context.error, M::DataWriting);
    EXPECT_TRUE(w.bytes.size() == 1 && w.bytes[0] == 0xa3);

    // Nothing to call: refused, not crashed.
    M::Context none;
    M::Init(&none, nullptr, nullptr, nullptr);
    EXPECT_FALSE(M::WriteNil(&none));
    M::Object o;
    EXPECT_FALSE(M::ReadObject(&none, &o));
    EXPECT_EQ(none.error, M::TypeMarkerReading);
    EXPECT_FALSE(M::ReadObject(nullptr, &o));
    EXPECT_FALSE(M::WriteInteger(nullptr, 1));
}

}  // namespace
}  // namespace gardelin
