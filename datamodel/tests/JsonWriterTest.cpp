#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "datamodel/JsonWriter.h"
#include "datamodel/Map.h"
#include "foundation/Buffer.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

std::string DoubleText(double value) {
    std::string out;
    Json::AppendDouble(&out, value);
    return out;
}

TEST(JsonWriterNumbers, DoubleRule) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {-3.0, "-3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100000000000000.0, "100000000000000.0"},
        {999999999999999.0, "999999999999999.0"},
        {-999999999999999.0, "-999999999999999.0"},
        {1e15, "1e+15"},
        {-1e15, "-1e+15"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.333333333333333"},
        {0.00000015, "1.5e-07"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456789012345678.0, "1.23456789012346e+17"},
        {1234.5, "1234.5"},
        {-2.5e-300, "-2.5e-300"},
        {std::numeric_limits<double>::max(), "1.79769313486232e+308"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841247e-324"},
        {123456789012345.6, "123456789012346"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DoubleText(c.value), c.text) << c.text;
    }
}

// The non-integral branch must agree with C's "%.15g" for any value.
TEST(JsonWriterNumbers, GeneralFormMatchesPrintf) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        if (!std::isfinite(value)) continue;
        if (value > -1e15 && value < 1e15 && value == std::trunc(value)) continue;
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%.15g", value);
        ASSERT_EQ(DoubleText(value), expected) << expected;
    }
}

TEST(JsonWriterNumbers, NonFiniteIsNullAndLogged) {
    LogCapture log;
    EXPECT_EQ(DoubleText(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(DoubleText(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(DoubleText(-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(log.Count("written as null"), 3u);
}

TEST(JsonWriterNumbers, IntegerExtremes) {
    Map map;
    (void)map.SetS64("min", INT64_MIN);
    (void)map.SetU64("max", UINT64_MAX);
    (void)map.SetU64("zero", 0);
    (void)map.SetS64("neg", -5);
    EXPECT_EQ(map.ToJsonString(),
              R"({"max":18446744073709551615,"min":-9223372036854775808,"neg":-5,"zero":0})");
}

TEST(JsonWriterText, EscapeTableAgreesWithTheStringUtilities) {
    // Every byte value, alone and inside text, against Strings::JsonEscape.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text = std::string("a") + static_cast<char>(byte) + "b";
        std::string expected;
        ASSERT_EQ(Strings::JsonEscape(text.data(), text.size(), &expected), Status::Success);
        std::string out;
        Json::AppendQuoted(&out, text);
        ASSERT_EQ(out, "\"" + expected + "\"") << byte;
    }
    // Long texts cross the sixteen-byte scanning blocks at every offset.
    std::mt19937 random(3);
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 70, 'x');
        for (char& c : text) {
            const unsigned pick = random() % 10;
            c = pick == 0   ? static_cast<char>(random() % 0x20)
                : pick == 1 ? '"'
                : pick == 2 ? '\\'
                            : static_cast<char>(random());
        }
        std::string expected;
        ASSERT_EQ(Strings::JsonEscape(text.data(), text.size(), &expected), Status::Success);
        std::string out = "prefix";
        Json::AppendString(&out, text);
        ASSERT_EQ(out, "prefix\"" + expected + "\"");
    }
}

TEST(JsonWriterText, EscapesInKeysAndValues) {
    Map map;
    (void)map.SetString("q\"k", "\x01/\x7F\xC3\xA9\x1F\b\f\n\r\t\\");
    EXPECT_EQ(map.ToJsonString(), "{\"q\\\"k\":\"\\u0001/\x7F\xC3\xA9\\u001f\\b\\f\\n\\r\\t\\\\\"}");
}

TEST(JsonWriterText, MembersOfEveryShortLengthInATree) {
    // Keys and values are copied in pieces whose size depends on their length, with the
    // separators around a key written in the same step: every length from 0 to 40, clean or
    // with an escape at its first, middle or last byte, each member after the first behind its
    // comma, inside a nested object as at the top.
    std::map<std::string, std::string> members;
    for (size_t length = 0; length <= 40; ++length) {
        for (int variant = 0; variant < 4; ++variant) {
            std::string text(length, static_cast<char>('a' + length % 26));
            if (variant > 0 && length > 0) {
                const size_t at = variant == 1 ? 0 : variant == 2 ? length / 2 : length - 1;
                text[at] = variant == 1 ? '"' : variant == 2 ? '\n' : '\x01';
            }
            members[std::to_string(variant) + text] = text + "|" + text;
        }
    }
    Map inner;
    for (const auto& [key, value] : members) ASSERT_EQ(inner.SetRawString(key, value), Status::Success);
    Map outer;
    ASSERT_EQ(outer.SetMap("", inner), Status::Success);
    ASSERT_EQ(outer.SetRawString("z", "end"), Status::Success);

    std::string expected = "{\"\":{";
    bool first = true;
    for (const auto& [key, value] : members) {
        std::string escapedKey;
        std::string escapedValue;
        ASSERT_EQ(Strings::JsonEscape(key.data(), key.size(), &escapedKey), Status::Success);
        ASSERT_EQ(Strings::JsonEscape(value.data(), value.size(), &escapedValue), Status::Success);
        if (!first) expected += ',';
        first = false;
        expected += "\"" + escapedKey + "\":\"" + escapedValue + "\"";
    }
    expected += "},\"z\":\"end\"}";
    EXPECT_EQ(outer.ToJsonString(), expected);
}

TEST(JsonWriterTree, DocumentExample) {
    Map map;
    (void)map.SetU64("count", 3);
    (void)map.SetS64("delta", -5);
    (void)map.AppendU64("list", 1);
    (void)map.AppendDouble("list", 2.0);
    (void)map.AppendBool("list", true);
    (void)map.AppendNull("list");
    (void)map.SetString("name", "Ann\tB");
    Map nested;
    (void)nested.SetString("k", "v");
    (void)map.SetMap("nested", nested);
    (void)map.SetDouble("ratio", 0.25);
    EXPECT_EQ(
        map.ToJsonString(),
        R"({"count":3,"delta":-5,"list":[1,2.0,true,null],"name":"Ann\tB","nested":{"k":"v"},"ratio":0.25})");
}

TEST(JsonWriterTree, EmptyContainersAndNesting) {
    Map map;
    EXPECT_EQ(map.ToJsonString(), "{}");
    Map inner;
    (void)map.SetMap("a", inner);
    EXPECT_EQ(map.ToJsonString(), R"({"a":{}})");
    (void)map.EnsureVector("b");
    EXPECT_EQ(map.ToJsonString(), R"({"a":{},"b":[]})");
    // A vector directly inside a vector is written, although the parser refuses it.
    auto outer = Vector::Create();
    auto innerVector = Vector::Create();
    (void)static_cast<Vector&>(*innerVector).AppendU64(1);
    (void)static_cast<Vector&>(*outer).AppendValue(innerVector);
    (void)static_cast<Vector&>(*outer).AppendValue(Vector::Create());
    (void)map.SetValue("c", outer);
    EXPECT_EQ(map.ToJsonString(), R"({"a":{},"b":[],"c":[[1],[]]})");
}

TEST(JsonWriterTree, OutputsAppendAndFailuresLeaveThemAlone) {
    Map map;
    (void)map.SetBool("t", true);
    std::string out = "x";
    EXPECT_EQ(map.WriteJson(&out), Status::Success);
    EXPECT_EQ(out, R"(x{"t":true})");
    EXPECT_EQ(map.ToJson(&out), Status::Success);  // replaces
    EXPECT_EQ(out, R"({"t":true})");
    EXPECT_EQ(map.WriteJson(nullptr), Status::UnexpectedFailure);
    Buffer buffer;
    EXPECT_EQ(map.ToJsonBuffer(&buffer), Status::Success);
    EXPECT_EQ(buffer.View(), R"({"t":true})");
    std::string scalar;
    EXPECT_EQ(S64::Create(-1)->WriteJson(&scalar), Status::Success);
    EXPECT_EQ(Null::Create()->WriteJson(&scalar), Status::Success);
    EXPECT_EQ(String::CreateCopy("s")->WriteJson(&scalar), Status::Success);
    EXPECT_EQ(scalar, R"(-1null"s")");
}

TEST(JsonWriterAppenders, HandBuiltText) {
    std::string out;
    Json::OpenObject(&out);
    Json::AppendKey(&out, "a\"");
    Json::OpenArray(&out);
    Json::AppendBool(&out, false);
    Json::AppendComma(&out);
    Json::AppendNull(&out);
    Json::AppendComma(&out);
    Json::AppendDouble(&out, 1.0);
    Json::CloseArray(&out);
    Json::AppendComma(&out);
    ASSERT_EQ(Json::AppendMember(&out, "u", Unicode(u"x\u00e9")), Status::Success);
    Json::AppendComma(&out);
    std::map<std::string, Unicode> members{{"b", Unicode("2")}, {"a", Unicode("1")}};
    ASSERT_EQ(Json::AppendStringMapMember(&out, "m", members), Status::Success);
    Json::CloseObject(&out);
    EXPECT_EQ(out, "{\"a\\\"\":[false,null,1.0],\"u\":\"x\xC3\xA9\",\"m\":{\"a\":\"1\",\"b\":\"2\"}}");

    // A text that does not convert appends nothing.
    const char16_t lone[] = {0xD800};
    std::string kept = "k";
    EXPECT_NE(Json::AppendUnicode(&kept, Unicode(lone, sizeof(lone), UnicodeEncoding::Utf16LE)),
              Status::Success);
    EXPECT_EQ(kept, "k");
    // Up to the first NUL.
    const char16_t withNul[] = {u'a', 0, u'b'};
    EXPECT_EQ(Json::AppendUnicode(&kept, Unicode(withNul, sizeof(withNul), UnicodeEncoding::Utf16LE)),
              Status::Success);
    EXPECT_EQ(kept, "k\"a\"");
}

}  // namespace
}  // namespace gardelin
