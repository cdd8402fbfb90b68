// The MessagePack form of the value tree: the bytes each class packs to, the reader's
// mapping of msgpack-c objects to values, its refusals of hostile input, and round trips.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>

#include "datamodel/Map.h"
#include "datamodel/MapMsgpack.h"
#include "datamodel/Vector.h"
#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// The packed bytes of a one-entry map {"k": value}, without the map and key header.
std::string PackedValue(SharedHandle<Base> value) {
    Map map;
    EXPECT_EQ(map.SetValue("k", std::move(value)), Status::Success);
    std::string out;
    EXPECT_EQ(map.ToMsgpack(&out), Status::Success);
    const std::string prefix = Bytes({0x81, 0xa1, 'k'});
    EXPECT_EQ(out.substr(0, 3), prefix);
    return out.substr(3);
}

SharedHandle<Base> VectorOf(size_t count) {
    SharedHandle<Base> vector = Vector::Create();
    auto* raw = static_cast<Vector*>(vector.Get());
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(raw->AppendU64(i), Status::Success);
    return vector;
}

TEST(MapMsgpackWrite, EveryClassPacksToItsSmallestForm) {
    struct Case {
        const char* name;
        SharedHandle<Base> value;
        std::string bytes;
    };
    const Case cases[] = {
        {"null", Null::Create(), Bytes({0xc0})},
        {"true", Bool::Create(true), Bytes({0xc3})},
        {"false", Bool::Create(false), Bytes({0xc2})},
        {"u64 0", U64::Create(0), Bytes({0x00})},
        {"u64 127", U64::Create(127), Bytes({0x7f})},
        {"u64 128", U64::Create(128), Bytes({0xcc, 0x80})},
        {"u64 255", U64::Create(255), Bytes({0xcc, 0xff})},
        {"u64 256", U64::Create(256), Bytes({0xcd, 0x01, 0x00})},
        {"u64 65536", U64::Create(65536), Bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
        {"u64 2^32", U64::Create(1ull << 32), Bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
        {"u64 max", U64::Create(UINT64_MAX), Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"s64 200", S64::Create(200), Bytes({0xcc, 0xc8})},
        {"s64 -1", S64::Create(-1), Bytes({0xff})},
        {"s64 -32", S64::Create(-32), Bytes({0xe0})},
        {"s64 -33", S64::Create(-33), Bytes({0xd0, 0xdf})},
        {"s64 -129", S64::Create(-129), Bytes({0xd1, 0xff, 0x7f})},
        {"s64 -32769", S64::Create(-32769), Bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
        {"s64 min", S64::Create(INT64_MIN), Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"double 1.0", Double::Create(1.0), Bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})},
        {"empty string", String::CreateCopy(""), Bytes({0xa0})},
        {"string 31", String::CreateCopy(std::string(31, 'x')), Bytes({0xbf}) + std::string(31, 'x')},
        {"string 32", String::CreateCopy(std::string(32, 'x')), Bytes({0xd9, 0x20}) + std::string(32, 'x')},
        {"string 256", String::CreateCopy(std::string(256, 'x')),
         Bytes({0xda, 0x01, 0x00}) + std::string(256, 'x')},
        {"string 65536", String::CreateCopy(std::string(65536, 'x')),
         Bytes({0xdb, 0x00, 0x01, 0x00, 0x00}) + std::string(65536, 'x')},
        {"empty vector", Vector::Create(), Bytes({0x90})},
        {"vector 15", VectorOf(15), Bytes({0x9f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})},
        {"empty map", Map::Create(), Bytes({0x80})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(PackedValue(c.value)), Hex(c.bytes)) << c.name;
    }
    const std::string sixteen = PackedValue(VectorOf(16));
    EXPECT_EQ(Hex(sixteen.substr(0, 3)), "dc 00 10");
    EXPECT_EQ(sixteen.size(), 3u + 16u);
}

TEST(MapMsgpackWrite, MapsPackEntriesInKeyOrderWithTheirHeader) {
    Map empty;
    std::string out;
    ASSERT_EQ(empty.ToMsgpack(&out), Status::Success);
    EXPECT_EQ(Hex(out), "80");

    Map map;
    ASSERT_EQ(map.SetU64("b", 2), Status::Success);
    ASSERT_EQ(map.SetU64("B", 3), Status::Success);
    ASSERT_EQ(map.SetU64("a", 1), Status::Success);
    ASSERT_EQ(map.ToMsgpack(&out), Status::Success);
    EXPECT_EQ(Hex(out), Hex(Bytes({0x83, 0xa1, 'B', 3, 0xa1, 'a', 1, 0xa1, 'b', 2})));

    Map wide;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(wide.SetNull(std::string(1, static_cast<char>('a' + i))), Status::Success);
    ASSERT_EQ(wide.ToMsgpack(&out), Status::Success);
    EXPECT_EQ(Hex(out.substr(0, 5)), "de 00 10 a1 61");
}

TEST(MapMsgpackWrite, StringReferenceIsWrittenInPlace) {
    static const char kText[] = "borrowed";
    SharedHandle<Base> value = String::CreateFromRef(StringRef(kText, sizeof(kText) - 1));
    Map map;
    ASSERT_EQ(map.SetValue("k", value), Status::Success);
    std::string out;
    ASSERT_EQ(map.ToMsgpack(&out), Status::Success);
    EXPECT_EQ(out, Bytes({0x81, 0xa1, 'k', 0xa8}) + "borrowed");
    EXPECT_TRUE(static_cast<String*>(value.Get())->HoldsReference());
}

// A packer whose write callback accepts `budget` bytes and then fails.
struct FailingSink {
    size_t budget;
    std::string bytes;
    static int Write(void* data, const char* buf, size_t len) {
        auto* self = static_cast<FailingSink*>(data);
        if (len > self->budget) return -1;
        self->budget -= len;
        self->bytes.append(buf, len);
        return 0;
    }
};

TEST(MapMsgpackWrite, FailingWriteCallbackIsAnExternalFailure) {
    Map map;
    ASSERT_EQ(map.SetU64("a", 1), Status::Success);
    Map inner;
    ASSERT_EQ(inner.SetString("deep", std::string(40, 'z')), Status::Success);
    ASSERT_EQ(map.SetMap("m", inner), Status::Success);
    ASSERT_EQ(map.AppendDouble("v", 0.5), Status::Success);

    std::string full;
    ASSERT_EQ(map.ToMsgpack(&full), Status::Success);
    // Failing at every byte boundary, the failure comes up from wherever it happened.
    for (size_t budget = 0; budget < full.size(); ++budget) {
        FailingSink sink{budget, {}};
        msgpack_packer packer;
        msgpack_packer_init(&packer, &sink, &FailingSink::Write);
        LogCapture log;
        EXPECT_EQ(map.WriteMsgpack(&packer), Status::ExternalFailure) << budget;
        EXPECT_EQ(log.Count("Function returned error status (Failure in an external software component)"),
                  1u);
        EXPECT_EQ(full.compare(0, sink.bytes.size(), sink.bytes), 0);
    }
    EXPECT_EQ(map.WriteMsgpack(nullptr), Status::UnexpectedFailure);
    EXPECT_EQ(map.ToMsgpack(nullptr), Status::InvalidParameter);
}

// ---- Reading ----------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string input;
    const char* json;  // the map read into an empty target
};

TEST(MapMsgpackRead, ObjectTypesBecomeTheirValues) {
    const ReadCase cases[] = {
        {"nil, bools", Bytes({0x83, 0xa1, 'a', 0xc0, 0xa1, 'b', 0xc3, 0xa1, 'c', 0xc2}),
         R"({"a":null,"b":true,"c":false})"},
        {"integers", Bytes({0x84, 0xa1, 'a',  0x05, 0xa1, 'b',  0xd0, 0x05, 0xa1, 'c',  0xd0, 0xfb,
                            0xa1, 'd',  0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
         R"({"a":5,"b":5,"c":-5,"d":18446744073709551615})"},
        {"float32 and float64",
         Bytes({0x82, 0xa1, 'f', 0xca, 0x3f, 0xc0, 0, 0, 0xa1, 'g', 0xcb, 0x40, 0x04, 0, 0, 0, 0, 0, 0}),
         R"({"f":1.5,"g":2.5})"},
        {"str and str8", Bytes({0x82, 0xa1, 's', 0xa2, 'h', 'i', 0xa1, 't', 0xd9, 0x01, 'x'}),
         R"({"s":"hi","t":"x"})"},
        {"bin as base64", Bytes({0x82, 0xa1, 'b', 0xc4, 0x03, 'a', 0xff, 'b', 0xa1, 'e', 0xc4, 0x00}),
         R"({"b":"Yf9i","e":""})"},
        {"bin key", Bytes({0x81, 0xc4, 0x02, 'k', 'y', 0x01}), R"({"ky":1})"},
        {"nested map", Bytes({0x81, 0xa1, 'm', 0x81, 0xa1, 'n', 0x80}), R"({"m":{"n":{}}})"},
        {"arrays", Bytes({0x82, 0xa1, 'a', 0x97, 0xc0, 0xc3, 0x07, 0xff, 0xcb, 0x3f, 0xf0, 0,   0,
                          0,    0,    0,   0,    0xa1, 'x',  0x81, 0xa1, 'k',  0x02, 0xa1, 'e', 0x90}),
         R"({"a":[null,true,7,-1,1.0,"x",{"k":2}],"e":[]})"},
        {"bin in array", Bytes({0x81, 0xa1, 'a', 0x91, 0xc4, 0x01, 0x00}), R"({"a":["AA=="]})"},
        {"repeated key keeps the later value", Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}), R"({"a":2})"},
        {"repeated array key appends, as in JSON",
         Bytes({0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'a', 0x91, 0x02}), R"({"a":[1,2]})"},
        {"repeated array key with an empty array",
         Bytes({0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'a', 0x90}), R"({"a":[1]})"},
        {"non-string key skipped", Bytes({0x82, 0x01, 0x02, 0xa1, 'b', 0x03}), R"({"b":3})"},
        {"empty map", Bytes({0x80}), "{}"},
        {"map16", Bytes({0xde, 0x00, 0x01, 0xa0, 0xc0}), R"({"":null})"},
    };
    for (const ReadCase& c : cases) {
        Map map;
        EXPECT_EQ(map.FromMsgpack(c.input), Status::Success) << c.name;
        EXPECT_EQ(map.ToJsonString(), c.json) << c.name;
    }
}

TEST(MapMsgpackRead, IntegerKindsKeepTheirClass) {
    Map map;
    ASSERT_EQ(map.FromMsgpack(Bytes({0x82, 0xa1, 'p', 0xd0, 0x05, 0xa1, 'n', 0xd0, 0xfb})), Status::Success);
    ValueType type = ValueType::Base;
    ASSERT_TRUE(map.HasKey("p", &type));
    EXPECT_EQ(type, ValueType::U64);
    ASSERT_TRUE(map.HasKey("n", &type));
    EXPECT_EQ(type, ValueType::S64);
}

TEST(MapMsgpackRead, LogsSkippedKeysAndUnsupportedTypes) {
    LogCapture log;
    Map map;
    ASSERT_EQ(map.FromMsgpack(Bytes({0x82, 0x01, 0x02, 0xa1, 'b', 0x03})), Status::Success);
    EXPECT_TRUE(log.Contains("Deserializer:"));
    EXPECT_EQ(log.Count("Ignoring non-string key in message (type=2)"), 1u);

    log.Clear();
    EXPECT_EQ(map.FromMsgpack(Bytes({0x81, 0xa1, 'x', 0xd4, 0x01, 0x00})), Status::UnexpectedFailure);
    EXPECT_EQ(log.Count("Unsupported raw data type in message (9)"), 1u);
    log.Clear();
    EXPECT_EQ(map.FromMsgpack(Bytes({0x81, 0xa1, 'x', 0x91, 0x91, 0x01})), Status::UnexpectedFailure);
    EXPECT_EQ(log.Count("Unsupported raw data type in message (6)"), 1u);
}

TEST(MapMsgpackRead, RefusedInputLeavesTheTargetUnchanged) {
    const struct {
        const char* name;
        std::string input;
        Status status;
    } cases[] = {
        {"no bytes", "", Status::InvalidInput},
        {"root is an array", Bytes({0x91, 0x01}), Status::InvalidInput},
        {"root is a string", Bytes({0xa1, 'x'}), Status::InvalidInput},
        {"invalid marker", Bytes({0xc1}), Status::InvalidInput},
        {"invalid marker inside", Bytes({0x81, 0xa1, 'a', 0xc1}), Status::InvalidInput},
        {"truncated map", Bytes({0x82, 0xa1, 'a', 0x01}), Status::InvalidInput},
        {"truncated value", Bytes({0x81, 0xa1, 'a', 0xce, 0x00}), Status::InvalidInput},
        {"string past the end", Bytes({0x81, 0xa1, 'a', 0xd9, 0x10, 'x'}), Status::InvalidInput},
        {"trailing byte", Bytes({0x80, 0x00}), Status::InvalidInput},
        {"map32 count beyond the input", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa0, 0xc0}),
         Status::InvalidInput},
        {"array32 count beyond the input", Bytes({0x81, 0xa0, 0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}),
         Status::InvalidInput},
        {"ext value", Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'x', 0xc7, 0x01, 0x05, 0x00}),
         Status::UnexpectedFailure},
        {"array in array", Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'x', 0x91, 0x91, 0x01}),
         Status::UnexpectedFailure},
        {"ext in a nested map", Bytes({0x81, 0xa1, 'm', 0x81, 0xa1, 'x', 0xd4, 0x00, 0x00}),
         Status::UnexpectedFailure},
    };
    for (const auto& c : cases) {
        Map map;
        ASSERT_EQ(map.SetU64("kept", 1), Status::Success);
        ASSERT_EQ(map.SetString("a", "old"), Status::Success);
        EXPECT_EQ(map.FromMsgpack(c.input), c.status) << c.name;
        EXPECT_EQ(map.ToJsonString(), R"({"a":"old","kept":1})") << c.name;
    }
}

// n maps nested inside each other under the key "a", the innermost holding {"z": 1}.
std::string Nested(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += Bytes({0x81, 0xa1, 'a'});
    return out + Bytes({0x81, 0xa1, 'z', 0x01});
}

TEST(MapMsgpackRead, NestingBeyondTheLimitIsRefused) {
    Map map;
    // The root and its nested maps: kMaxMsgpackDepth non-empty levels are read.
    EXPECT_EQ(map.FromMsgpack(Nested(Deserializer::kMaxMsgpackDepth - 1)), Status::Success);
    EXPECT_EQ(map.FromMsgpack(Nested(Deserializer::kMaxMsgpackDepth)), Status::InvalidInput);
    EXPECT_EQ(map.FromMsgpack(Nested(5000)), Status::InvalidInput);
    // Arrays count as levels too.
    std::string arrays = Bytes({0x81, 0xa1, 'a'});
    for (int i = 0; i < 40; ++i) arrays += Bytes({0x91});
    arrays += Bytes({0x01});
    EXPECT_EQ(map.FromMsgpack(arrays), Status::InvalidInput);
}

// Arrays read replaced the target's arrays, where the JSON reader appends to them: a map read
// in two parts lost the first part's elements.
TEST(MapMsgpackRead, ExistingKeysStayAndArraysAppendToTheTargetsArrays) {
    Map map;
    ASSERT_EQ(map.SetU64("x", 9), Status::Success);
    ASSERT_EQ(map.AppendU64("list", 1), Status::Success);
    ASSERT_EQ(map.AppendStringCopy("names", "a\xff"), Status::Success);
    ASSERT_EQ(map.SetString("text", "t"), Status::Success);
    // {"list": [2], "names": ["b\xff"], "text": [], "y": 1}
    ASSERT_EQ(map.FromMsgpack(Bytes({0x84, 0xa4, 'l', 'i', 's', 't', 0x91, 0x02, 0xa5, 'n', 'a', 'm', 'e', 's',
                                     0x91, 0xa2, 'b', 0xff, 0xa4, 't', 'e', 'x', 't', 0x90, 0xa1, 'y', 0x01})),
              Status::Success);
    EXPECT_EQ(map.ToJsonString(),
              R"({"list":[1,2],"names":["a\\xff","b\\xff"],"names_raw_value":[)"
              R"({"encoding":"UTF8","raw_value_for_index":0,"value":"Yf8="},)"
              R"({"encoding":"UTF8","raw_value_for_index":1,"value":"Yv8="}],"text":[],"x":9,"y":1})");

    // An array under a key that holds another class is refused as the Map append refuses it,
    // and the target stays as it was.
    Map text;
    ASSERT_EQ(text.SetString("text", "t"), Status::Success);
    ASSERT_EQ(text.AppendU64("list", 1), Status::Success);
    EXPECT_EQ(text.FromMsgpack(Bytes({0x82, 0xa4, 'l', 'i', 's', 't', 0x91, 0x02, 0xa4, 't', 'e', 'x', 't', 0x91,
                                      0x03})),
              Status::InvalidType);
    EXPECT_EQ(text.ToJsonString(), R"({"list":[1],"text":"t"})");
}

TEST(MapMsgpackRead, InvalidUtf8GetsRawValueRecords) {
    Map map;
    // {"k": "a\xffb", "v": ["ok", "a\xffb"]}
    ASSERT_EQ(map.FromMsgpack(Bytes({0x82, 0xa1, 'k', 0xa3, 'a', 0xff, 'b', 0xa1, 'v', 0x92, 0xa2, 'o', 'k',
                                     0xa3, 'a', 0xff, 'b'})),
              Status::Success);
    EXPECT_EQ(map.ToJsonString(),
              R"({"k":"a\\xffb","k_raw_value":{"encoding":"UTF8","value":"Yf9i"},"v":["ok","a\\xffb"],)"
              R"("v_raw_value":[{"encoding":"UTF8","raw_value_for_index":1,"value":"Yf9i"}]})");
}

// A key with bytes that are no UTF-8 reached the JSON text as it was, making the document
// invalid UTF-8; it is escaped as a string value is.
TEST(MapMsgpackRead, InvalidUtf8KeysAreEscaped) {
    Map map;
    // {"k\xff": 1, bin "\xc3(": {"\xfe": "v"}}
    ASSERT_EQ(map.FromMsgpack(Bytes({0x82, 0xa2, 'k', 0xff, 0x01, 0xc4, 0x02, 0xc3, '(', 0x81, 0xa1, 0xfe, 0xa1,
                                     'v'})),
              Status::Success);
    EXPECT_EQ(map.ToJsonString(), R"({"\\xc3(":{"\\xfe":"v"},"k\\xff":1})");
}

TEST(MapMsgpackRoundTrip, PackedTreeReadsBackEqual) {
    Map map;
    ASSERT_EQ(map.SetNull("null"), Status::Success);
    ASSERT_EQ(map.SetBool("yes", true), Status::Success);
    ASSERT_EQ(map.SetU64("big", UINT64_MAX), Status::Success);
    ASSERT_EQ(map.SetS64("neg", INT64_MIN), Status::Success);
    ASSERT_EQ(map.SetS64("pos", 42), Status::Success);
    ASSERT_EQ(map.SetDouble("pi", 3.14159), Status::Success);
    ASSERT_EQ(map.SetString("long", std::string(70000, 'q')), Status::Success);
    ASSERT_EQ(map.SetString("", "empty key"), Status::Success);
    ASSERT_EQ(map.SetString(std::string("nul\0key", 7), "x"), Status::Success);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(map.AppendS64("list", -i), Status::Success);
    Map element;
    ASSERT_EQ(element.SetString("in", "array"), Status::Success);
    ASSERT_EQ(map.AppendMap("list2", element), Status::Success);
    Map nested;
    Map deeper;
    ASSERT_EQ(deeper.SetDouble("nan", std::nan("")), Status::Success);
    ASSERT_EQ(nested.SetMap("deeper", deeper), Status::Success);
    ASSERT_EQ(map.SetMap("nested", nested), Status::Success);

    std::string packed;
    ASSERT_EQ(map.ToMsgpack(&packed), Status::Success);
    Map back;
    ASSERT_EQ(back.FromMsgpack(packed), Status::Success);
    EXPECT_EQ(map.Compare(back), 0);
    EXPECT_EQ(back.Compare(map), 0);
    ValueType type = ValueType::Base;
    ASSERT_TRUE(back.HasKey("pos", &type));
    EXPECT_EQ(type, ValueType::U64);  // a non-negative S64 comes back unsigned

    std::string again;
    ASSERT_EQ(back.ToMsgpack(&again), Status::Success);
    EXPECT_EQ(again, packed);
}

// A thread packs every document through the buffer it keeps: what one document left there
// (a larger one, or one whose room was too big to keep) never shows in the next.
TEST(MapMsgpackWrite, DocumentsPackedInTurnGiveOnlyTheirOwnBytes) {
    const std::string small = Bytes({0x81, 0xa1, 'k', 0x01});
    for (const size_t length : {size_t{100}, size_t{70000}, size_t{300000}}) {
        Map large;
        ASSERT_EQ(large.SetString("k", std::string(length, 'q')), Status::Success);
        std::string packed;
        ASSERT_EQ(large.ToMsgpack(&packed), Status::Success);
        EXPECT_EQ(packed.size(), length + 8 - (length < 256 ? 3 : length < 65536 ? 2 : 0)) << length;
        Map one;
        ASSERT_EQ(one.SetU64("k", 1), Status::Success);
        ASSERT_EQ(one.ToMsgpack(&packed), Status::Success);
        EXPECT_EQ(Hex(packed), Hex(small)) << length;
    }
}

// The direct JSON text of stored MessagePack must be the tree's text, whatever the bytes: the
// plain form this agent writes, every irregular form (which the tree reads its own way) and
// every refusal (same status, no text).
TEST(MapMsgpackToJson, GivesTheTreesTextAndStatusForAnyInput) {
    Map document;
    ASSERT_EQ(document.FromJson(R"({"event":{"id":"AAAAAAAAAAAAAAAAAAAAAAAA","kind":"event","seq":18446744073709551615},)"
                                R"("process":{"args":["/bin/true","-x","quote \" and \\ and \u0001 and é"],"pid":4242,)"
                                R"("exit":-1,"load":0.25,"whole":2.0,"big":1e300,"parent":{"pid":1,"name":"init"}},)"
                                R"("@timestamp":"2026-12-16T06:00:00.000Z","empty":{},"none":[],"flags":[true,false,null],)"
                                R"("maps":[{"b":1,"a":2},{}]})"),
              Status::Success);
    std::string packed;
    ASSERT_EQ(document.ToMsgpack(&packed), Status::Success);

    const struct {
        const char* name;
        std::string input;
    } cases[] = {
        {"a document as the agent packs it", packed},
        {"empty map", Bytes({0x80})},
        {"float32, signed forms of positive values, wide headers",
         Bytes({0xde, 0x00, 0x03, 0xa1, 'a', 0xca, 0x3f, 0xc0, 0, 0, 0xa1, 'b', 0xd1, 0x00, 0x05, 0xa1, 'c', 0xdc, 0x00,
                0x01, 0xd2, 0xff, 0xff, 0xff, 0xfe})},
        {"keys out of order", Bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02})},
        {"repeated key", Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02})},
        {"repeated array key", Bytes({0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'a', 0x91, 0x02})},
        {"empty key", Bytes({0x81, 0xa0, 0xc0})},
        {"bin key and bin value", Bytes({0x82, 0xc4, 0x01, 'a', 0x01, 0xa1, 'b', 0xc4, 0x02, 0x00, 0xff})},
        {"integer key", Bytes({0x82, 0x01, 0x02, 0xa1, 'b', 0x03})},
        {"invalid UTF-8 value", Bytes({0x81, 0xa1, 'a', 0xa2, 0xc3, 0x28})},
        {"invalid UTF-8 key", Bytes({0x81, 0xa2, 0xff, 'k', 0x01})},
        {"invalid UTF-8 in an array", Bytes({0x81, 0xa1, 'a', 0x92, 0xa1, 'x', 0xa1, 0xff})},
        {"not-a-number", Bytes({0x81, 0xa1, 'n', 0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0})},
        {"nesting the direct walk leaves to the tree", Nested(20)},
        {"array in an array", Bytes({0x81, 0xa1, 'a', 0x91, 0x91, 0x01})},
        {"ext value", Bytes({0x81, 0xa1, 'a', 0xd4, 0x01, 0x02})},
        {"trailing byte", Bytes({0x80, 0x00})},
        {"truncated text", Bytes({0x81, 0xa1, 'a', 0xa5, 'x'})},
        {"count beyond the bytes", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'a'})},
        {"root not a map", Bytes({0x91, 0x01})},
        {"nesting beyond the limit", Nested(Deserializer::kMaxMsgpackDepth)},
        {"no bytes", ""},
    };
    for (const auto& c : cases) {
        Map tree;
        std::string expected;
        const Status treeStatus = tree.FromMsgpack(c.input);
        if (treeStatus == Status::Success) {
            ASSERT_EQ(tree.ToJson(&expected), Status::Success) << c.name;
        }
        std::string json = "left over";
        EXPECT_EQ(Deserializer::MsgpackToJson(c.input, &json), treeStatus) << c.name;
        EXPECT_EQ(json, expected) << c.name;
    }
    std::string json;
    ASSERT_EQ(Deserializer::MsgpackToJson(packed, &json), Status::Success);
    EXPECT_EQ(json, document.ToJsonString());
    EXPECT_EQ(Deserializer::MsgpackToJson(packed, nullptr), Status::InvalidParameter);
}

// Each thread reads its documents through one kept zone: a document whose tables outgrow
// the zone's first chunk, a refused one and small ones after them must each read exactly as
// on their own, on two threads at once.
TEST(MapMsgpackRoundTrip, DocumentsReadInTurnDoNotDisturbEachOther) {
    Map large;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(large.SetString("key" + std::to_string(i), std::string(static_cast<size_t>(i % 40), 'v')),
                  Status::Success);
    }
    for (int i = 0; i < 500; ++i) ASSERT_EQ(large.AppendU64("list", static_cast<uint64_t>(i)), Status::Success);
    Map small;
    ASSERT_EQ(small.SetString("only", "one"), Status::Success);
    std::string largeBytes;
    std::string smallBytes;
    ASSERT_EQ(large.ToMsgpack(&largeBytes), Status::Success);
    ASSERT_EQ(small.ToMsgpack(&smallBytes), Status::Success);
    const std::string refused = Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'x', 0xc7, 0x01, 0x05, 0x00});

    auto readAll = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (const std::string* bytes : std::initializer_list<const std::string*>{&smallBytes, &largeBytes, &refused, &smallBytes}) {
                Map back;
                const Status status = back.FromMsgpack(*bytes);
                if (bytes == &refused) {
                    EXPECT_EQ(status, Status::UnexpectedFailure);
                    EXPECT_EQ(back.Size(), 0u);
                    continue;
                }
                ASSERT_EQ(status, Status::Success);
                EXPECT_EQ(back.Compare(bytes == &largeBytes ? large : small), 0);
            }
        }
    };
    std::thread other(readAll, 20);
    readAll(20);
    other.join();
}

TEST(MapMsgpackRoundTrip, SerializeDispatchesToTheMessagePackForm) {
    Map map;
    ASSERT_EQ(map.SetU64("a", 1), Status::Success);
    std::string bytes;
    ASSERT_EQ(map.Serialize(&bytes, ValueEncoding::Msgpack), Status::Success);
    EXPECT_EQ(Hex(bytes), "81 a1 61 01");
    Map back;
    ASSERT_EQ(back.Deserialize(bytes, ValueEncoding::Msgpack), Status::Success);
    EXPECT_EQ(back.Compare(map), 0);
}

}  // namespace
}  // namespace gardelin
