#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datamodel/JsonParser.h"
#include "datamodel/Map.h"
#include "datamodel/RawValue.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// Parses into a fresh map; the map's JSON text on success, "<status>" otherwise.
std::string Parse(std::string_view text) {
    Map map;
    const Status status = map.FromJson(text);
    if (status != Status::Success) return "<" + std::to_string(static_cast<int32_t>(status)) + ">";
    return map.ToJsonString();
}

// The one member "a" of a parsed document.
const Base* Member(const Map& map) {
    return map.Find("a");
}

// `depth` containers nested in one another: objects holding the next under "a", every second
// one an array holding the next as its element when `arrays` is set.
std::string Nested(size_t depth, bool arrays) {
    std::string open;
    std::string close;
    for (size_t level = 1; level <= depth; ++level) {
        if (arrays && level % 2 == 0) {
            open += "[";
            close = "]" + close;
        } else {
            open += level == depth ? "{" : "{\"a\":";
            close = "}" + close;
        }
    }
    return open + close;
}

TEST(JsonParserTest, AcceptsObjectsAndKeepsStructure) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"{}", "{}"},
        {" \t\r\n{ \"b\" : 1 ,\n \"a\" : [ true , false , null ] , \"c\" : { } }\r\n",
         R"({"a":[true,false,null],"b":1,"c":{}})"},
        {R"({"a":1}garbage, even ][ unbalanced)", R"({"a":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"b":1,"a":2,"b":3,"a":{"x":4},"c":5})", R"({"a":{"x":4},"b":3,"c":5})"},
        {R"({"a":1,"b":[1],"a":2,"b":[2]})", R"({"a":2,"b":[1,2]})"},
        {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
        {R"({"a":[1],"a":[2,3]})", R"({"a":[1,2,3]})"},
        {R"({"a":"x","a":[]})", R"({"a":[]})"},
        {R"({"a":[1],"a":[]})", R"({"a":[1]})"},
        {R"({"a":[{"b":[{}]},{"c":"d"}]})", R"({"a":[{"b":[{}]},{"c":"d"}]})"},
        {R"({"k":"v","n":{"m":{"o":[1,-2,"s"]}}})", R"({"k":"v","n":{"m":{"o":[1,-2,"s"]}}})"},
        {R"({"":""})", R"({"":""})"},
        // The text ends at its first NUL byte.
        {std::string("{\"a\":1}\0\xff\xfe", 10), R"({"a":1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(c.text), c.json) << c.text;
    }
}

TEST(JsonParserTest, NumbersTakeTheClassThatFitsThem) {
    struct Case {
        const char* text;
        ValueType type;
        const char* json;
    };
    const Case cases[] = {
        {"-5", ValueType::S64, "-5"},
        {"5", ValueType::U64, "5"},
        {"5.0", ValueType::Double, "5.0"},
        {"5e0", ValueType::Double, "5.0"},
        {"1E+2", ValueType::Double, "100.0"},
        {"-0", ValueType::U64, "0"},
        {"0", ValueType::U64, "0"},
        {"-0.0", ValueType::Double, "-0.0"},
        {"0.25", ValueType::Double, "0.25"},
        {"-.5", ValueType::Double, "-0.5"},
        {"1.e3", ValueType::Double, "1000.0"},
        {"0e-400", ValueType::Double, "0.0"},
        {"2.2250738585072014e-308", ValueType::Double, "2.2250738585072e-308"},
        {"1.7976931348623157e308", ValueType::Double, "1.79769313486232e+308"},
        {"18446744073709551615", ValueType::U64, "18446744073709551615"},
        {"9223372036854775808", ValueType::U64, "9223372036854775808"},
        {"-9223372036854775808", ValueType::S64, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        Map map;
        ASSERT_EQ(map.FromJson(std::string("{\"a\":") + c.text + "}"), Status::Success) << c.text;
        ASSERT_NE(Member(map), nullptr);
        EXPECT_EQ(Member(map)->Type(), c.type) << c.text;
        std::string json;
        ASSERT_EQ(Member(map)->WriteJson(&json), Status::Success);
        EXPECT_EQ(json, c.json) << c.text;
    }
    // The same classes inside arrays.
    EXPECT_EQ(Parse(R"({"a":[-5,5,5.0,-0]})"), R"({"a":[-5,5,5.0,0]})");
    Map map;
    ASSERT_EQ(map.FromJson(R"({"a":[-5,5,5.5]})"), Status::Success);
    Vector* vector = nullptr;
    ASSERT_EQ(map.GetVector("a", &vector), Status::Success);
    EXPECT_EQ(vector->Get(0)->Type(), ValueType::S64);
    EXPECT_EQ(vector->Get(1)->Type(), ValueType::U64);
    EXPECT_EQ(vector->Get(2)->Type(), ValueType::Double);
}

// Short decimals are converted without the library's general routine; every double must still
// be the one from_chars gives, bit for bit: at the edges of the short form (15 and 16 digits,
// scales of 10^22 and 10^23, with and without exponents, signs, zeros) and for many random ones.
TEST(JsonParserTest, DecimalsConvertExactly) {
    std::vector<std::string> texts = {
        "0.1", "0.3", "-0.0", "0.0", "1.e5", "-.5", "9.007199254740993", "123456789012345.6",
        "999999999999999.0", "9999999999999999.0", "0.000000000000000000001", "1e22", "1e23", "1e-22",
        "1e-23", "123456789012345e22", "123456789012345e-22", "4.35", "48612537.51", "0.0731",
        "2.5E+0010", "1.5e-0007", "7e0000022", "5e0000023", "0.1e1", "17.0e-1", "3.14159265358979",
    };
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string text = (next() & 1) ? "-" : "";
        const size_t integerDigits = 1 + next() % 8;
        const size_t fractionDigits = 1 + next() % 10;
        for (size_t d = 0; d < integerDigits; ++d) text += static_cast<char>('0' + next() % 10);
        if (integerDigits > 1 && text[text.size() - integerDigits] == '0') text[text.size() - integerDigits] = '1';
        text += '.';
        for (size_t d = 0; d < fractionDigits; ++d) text += static_cast<char>('0' + next() % 10);
        if (next() % 3 == 0) text += "e" + std::to_string(static_cast<int>(next() % 50) - 25);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        double expected = 0;
        const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), expected);
        ASSERT_EQ(result.ec, std::errc()) << text;
        JsonDeserializer tokenizer;
        ASSERT_EQ(tokenizer.Init(text, false), Status::Success) << text;
        JsonNumber number;
        ASSERT_EQ(tokenizer.ReadNumber(&number), Status::Success) << text;
        ASSERT_FALSE(number.is_integer) << text;
        ASSERT_EQ(number.AsU64(), std::bit_cast<uint64_t>(expected)) << text;
        EXPECT_EQ(tokenizer.Cursor(), text.size()) << text;
    }
}

TEST(JsonParserTest, RefusedTextLeavesTheTargetAndItsViewsUntouched) {
    struct Case {
        std::string text;
        int32_t status;
    };
    const Case cases[] = {
        // Before any token.
        {"", Status::InvalidInput},
        {std::string("\0{}", 3), Status::InvalidInput},
        {"{\"a\":\"\xc3\"}", Status::InvalidInput},          // truncated UTF-8
        {"{\"a\":\"\xed\xa0\x80\"}", Status::InvalidInput},  // encoded surrogate
        {"{\"a\":\"\xc0\xaf\"}", Status::InvalidInput},      // overlong
        {"{\"a\":1}\xff", Status::InvalidInput},             // invalid bytes after the object still count
        {"[1]", Status::InvalidInput},
        {"  ", Status::InvalidInput},
        {"\"a\"", Status::InvalidInput},
        // Structure.
        {"{", Status::InvalidInput},
        {R"({"a":1)", Status::InvalidInput},
        {R"({"a" 1})", Status::InvalidInput},
        {R"({"a":1,})", Status::InvalidInput},
        {R"({,})", Status::InvalidInput},
        {R"({"a":1 "b":2})", Status::InvalidInput},
        {R"({1:2})", Status::InvalidInput},
        {R"({"a":[1,]})", Status::InvalidInput},
        {R"({"a":[1 2]})", Status::InvalidInput},
        {R"({"a":[[1]]})", Status::InvalidInput},
        {R"({"a":[+1]})", Status::InvalidInput},
        {R"({"a":[)", Status::InvalidInput},
        // A value that is no value at all is the walker's unexpected token.
        {R"({"a":})", Status::UnexpectedFailure},
        {R"({"a":,"b":1})", Status::UnexpectedFailure},
        {R"({"a":+1})", Status::UnexpectedFailure},
        // Literals.
        {R"({"a":tru})", Status::InvalidInput},
        {R"({"a":nul)", Status::InvalidInput},
        {R"({"a":falsy})", Status::InvalidInput},
        {R"({"a":truex})", Status::InvalidInput},
        // Numbers.
        {R"({"a":01})", Status::InvalidInput},
        {R"({"a":-01})", Status::InvalidInput},
        {R"({"a":0x10})", Status::InvalidInput},
        {R"({"a":-0x10})", Status::InvalidInput},
        {R"({"a":1.})", Status::InvalidInput},
        {R"({"a":-})", Status::InvalidInput},
        {R"({"a":-.})", Status::InvalidInput},
        {R"({"a":1e})", Status::InvalidInput},
        {R"({"a":1.5.3})", Status::InvalidInput},
        {R"({"a":18446744073709551616})", Status::InvalidInput},
        {R"({"a":-9223372036854775809})", Status::InvalidInput},
        {R"({"a":1e400})", Status::InvalidInput},
        {R"({"a":-1e400})", Status::InvalidInput},
        {R"({"a":1e-310})", Status::InvalidInput},
        {R"({"a":-1e-400})", Status::InvalidInput},
        // Strings.
        {R"({"a":"abc})", Status::InvalidInput},
        {R"({"a":"\u12"})", Status::InvalidInput},
        {R"({"a":"\uZZZZ"})", Status::InvalidInput},
        {R"({"a":"abc\)", Status::InvalidInput},
        {R"({"a\":1})", Status::InvalidInput},
        {std::string("{\"a\":\"x\0y\"}", 11), Status::InvalidInput},
        // An array under a key that holds another class.
        {R"({"a":1,"a":[2]})", Status::InvalidType},
        {R"({"a":1,"a":[tru]})", Status::InvalidInput},
        {R"({"x":1,"a":"s","y":2,"a":[1]})", Status::InvalidType},
    };
    for (const Case& c : cases) {
        Map target;
        ASSERT_EQ(target.SetU64("keep", 1), Status::Success);
        Map view;
        ASSERT_EQ(view.ShareFrom(target), Status::Success);
        EXPECT_EQ(static_cast<int32_t>(target.FromJson(c.text)), c.status) << c.text;
        EXPECT_EQ(view.ToJsonString(), R"({"keep":1})") << c.text;
    }
}

TEST(JsonParserTest, AcceptedTextReplacesTheContentForEveryView) {
    Map target;
    ASSERT_EQ(target.SetU64("old", 1), Status::Success);
    Map view;
    ASSERT_EQ(view.ShareFrom(target), Status::Success);
    ASSERT_EQ(target.FromJson(R"({"new":{"x":"y"}})"), Status::Success);
    EXPECT_EQ(view.ToJsonString(), R"({"new":{"x":"y"}})");
    EXPECT_TRUE(view.SharesStorageWith(target));

    // Nested objects come out as views that share the tree.
    Map nested;
    ASSERT_EQ(view.GetMap("new", &nested), Status::Success);
    ASSERT_EQ(nested.SetU64("z", 2), Status::Success);
    EXPECT_EQ(target.ToJsonString(), R"({"new":{"x":"y","z":2}})");

    // The same through the buffer and encoding entry points.
    Map other;
    ASSERT_EQ(other.FromJsonBuffer(Buffer(std::string_view(R"({"b":[1]})"))), Status::Success);
    EXPECT_EQ(other.ToJsonString(), R"({"b":[1]})");
    ASSERT_EQ(other.Deserialize(R"({"c":true})", ValueEncoding::Json), Status::Success);
    EXPECT_EQ(other.ToJsonString(), R"({"c":true})");
}

TEST(JsonParserTest, DecodesEscapesIntoWellFormedUtf8) {
    struct Case {
        const char* text;  // the JSON string literal, quotes included
        std::string value;
    };
    const Case cases[] = {
        {R"("a\tb")", "a\tb"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\u0041\u20ac")", "A\xe2\x82\xac"},
        {R"("\u0000x")", std::string("\0x", 2)},
        // Surrogate pairs join; lone surrogates become U+FFFD.
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
        {R"("\ud83d")", "\xef\xbf\xbd"},
        {R"("\ud83dx")", "\xef\xbf\xbdx"},
        {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},
        {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        // An escape of an unknown character drops the backslash and the whole character.
        {R"("a\qb")", "ab"},
        {"\"a\\\xc3\xa9z\"", "az"},
        {"\"\\\xf0\x9f\x98\x80\"", ""},
        // Raw bytes pass unchanged, control bytes included.
        {"\"\xc3\xa9\t\x01\"", "\xc3\xa9\t\x01"},
    };
    for (const Case& c : cases) {
        Map map;
        // The same string as a value, as a key and as an array element.
        const std::string text =
            std::string("{\"a\":") + c.text + ",\"k" + (c.text + 1) + ":[" + c.text + "]}";
        ASSERT_EQ(map.FromJson(text), Status::Success) << text;
        std::string value;
        ASSERT_EQ(map.GetString("a", &value), Status::Success);
        EXPECT_EQ(value, c.value) << c.text;
        ASSERT_EQ(map.GetStringAt("k" + c.value, 0, &value), Status::Success) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(map.Size(), 2u) << "no raw-value record for " << c.text;
    }
}

TEST(JsonParserTest, StringsReferToTheParsersCopy) {
    Map map;
    {
        std::string text = R"({"plain":"abc","escaped":"a\nb","list":["x","y\"z"]})";
        ASSERT_EQ(map.FromJson(text), Status::Success);
        text.assign(text.size(), '#');  // the caller's text is not referred to
    }
    const auto* plain = static_cast<const String*>(map.Find("plain"));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->HoldsReference());
    EXPECT_EQ(plain->View(), "abc");
    // Escapes are decoded in the copy itself, so escaped strings refer to it too.
    const auto* escaped = static_cast<const String*>(map.Find("escaped"));
    EXPECT_TRUE(escaped->HoldsReference());
    EXPECT_EQ(escaped->View(), "a\nb");
    Vector* list = nullptr;
    ASSERT_EQ(map.GetVector("list", &list), Status::Success);
    EXPECT_EQ(static_cast<const String*>(list->Get(1))->View(), "y\"z");
    EXPECT_EQ(map.ToJsonString(), R"({"escaped":"a\nb","list":["x","y\"z"],"plain":"abc"})");
    EXPECT_EQ(plain->Reference().OwnerUseCount(), 4);

    // The copy lives exactly as long as the values that refer to it, wherever they go.
    Map other;
    ASSERT_EQ(other.FromJson(R"({"s":"t","n":{"m":[1,"u"]}})"), Status::Success);
    const StringRef keep = static_cast<const String*>(other.Find("s"))->Reference();
    SharedHandle<Base> element;
    Map nested;
    ASSERT_EQ(other.GetMap("n", &nested), Status::Success);
    ASSERT_EQ(nested.GetVector("m", &list), Status::Success);
    ASSERT_EQ(list->At(1, &element), Status::Success);
    EXPECT_EQ(keep.OwnerUseCount(), 3);
    (void)other.Clear();
    (void)nested.Clear();
    EXPECT_EQ(keep.OwnerUseCount(), 2);
    EXPECT_EQ(keep.View(), "t");
    std::string text;
    ASSERT_EQ(element->GetText(&text), Status::Success);
    EXPECT_EQ(text, "u");
}

TEST(JsonParserTest, LargeDocumentsReadBackEqual) {
    // Thousands of members, written out of key order, well past the first block of the
    // parser's arena.
    Map source;
    std::string text = "{";
    for (int i = 0; i < 1500; ++i) {
        const std::string key = "artifact-" + std::to_string((i * 7919) % 1500);
        Map entry;
        ASSERT_EQ(entry.SetU64("size", static_cast<uint64_t>(i) * 1000003), Status::Success);
        ASSERT_EQ(entry.SetRawString("url", "/downloads/" + key + ".zip\t"), Status::Success);
        ASSERT_EQ(entry.SetDouble("ratio", i / 7.0), Status::Success);
        ASSERT_EQ(entry.AppendS64("list", -i), Status::Success);
        ASSERT_EQ(source.SetMap(key, entry), Status::Success);
        std::string member;
        ASSERT_EQ(source.Find(key)->WriteJson(&member), Status::Success);
        text += (i ? ",\"" : "\"") + key + "\":" + member;
    }
    text += "}";
    Map parsed;
    ASSERT_EQ(parsed.FromJson(text), Status::Success);
    EXPECT_EQ(parsed.Size(), 1500u);
    EXPECT_EQ(parsed.ToJsonString(), source.ToJsonString());

    // Repeated keys in a large object out of order: the last value wins.
    text = "{";
    for (int i = 99; i >= 0; --i) text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
    text.back() = '}';
    ASSERT_EQ(parsed.FromJson(text), Status::Success);
    ASSERT_EQ(parsed.Size(), 40u);
    uint64_t value = 0;
    ASSERT_EQ(parsed.GetU64("k5", &value), Status::Success);
    EXPECT_EQ(value, 5u);
    ASSERT_EQ(parsed.GetU64("k39", &value), Status::Success);
    EXPECT_EQ(value, 39u);
}

TEST(JsonParserTest, ValuesMayBeReleasedOnAnyThread) {
    for (int round = 0; round < 20; ++round) {
        auto map = std::make_unique<Map>();
        ASSERT_EQ(map->FromJson(R"({"a":[{"b":"c"},1,"d\n"],"e":{"f":"g"}})"), Status::Success);
        Vector* list = nullptr;
        ASSERT_EQ(map->GetVector("a", &list), Status::Success);
        SharedHandle<Base> first;
        SharedHandle<Base> last;
        ASSERT_EQ(list->At(0, &first), Status::Success);
        ASSERT_EQ(list->At(2, &last), Status::Success);
        std::thread other([owned = std::move(map), value = std::move(first)]() mutable {
            owned.reset();
            value.Reset();
        });
        std::string text;
        EXPECT_EQ(last->GetText(&text), Status::Success);
        EXPECT_EQ(text, "d\n");
        last.Reset();
        other.join();
    }
}

TEST(JsonParserTest, EveryTruncationOfADocumentIsRefused) {
    const std::string document =
        R"({"a":{"b":[1,-2,3.5e1,"s\u00e9\n",{"c":null}],"d":true,"e":false},"f":"g\"h","i":-0.25})";
    Map full;
    ASSERT_EQ(full.FromJson(document), Status::Success);
    for (size_t length = 0; length < document.size(); ++length) {
        Map map;
        EXPECT_NE(map.FromJson(std::string_view(document).substr(0, length)), Status::Success) << length;
        EXPECT_EQ(map.Size(), 0u);
    }
}

TEST(JsonParserTest, NestingIsLimited) {
    for (bool arrays : {false, true}) {
        EXPECT_EQ(Map().FromJson(Nested(JsonDeserializer::kMaxDepth, arrays)), Status::Success) << arrays;
        EXPECT_EQ(Map().FromJson(Nested(JsonDeserializer::kMaxDepth + 1, arrays)), Status::InvalidInput)
            << arrays;
    }
    // Far deeper than any stack would take if the walkers recursed without a limit.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "{\"a\":[";
    EXPECT_EQ(Map().FromJson(deep), Status::InvalidInput);
    JsonDeserializer tokenizer;
    EXPECT_EQ(tokenizer.Init(std::string(200000, '['), true), Status::InvalidInput);
    EXPECT_EQ(tokenizer.Init(Nested(JsonDeserializer::kMaxDepth, true), true), Status::Success);
    EXPECT_EQ(tokenizer.Init(Nested(JsonDeserializer::kMaxDepth + 1, true), true), Status::InvalidInput);
}

TEST(JsonParserTest, TokenizerReadsSingleTokens) {
    JsonDeserializer tokenizer;
    EXPECT_FALSE(tokenizer.HasText());
    char c = 0;
    EXPECT_EQ(tokenizer.ReadChar(&c), Status::UnexpectedFailure);
    EXPECT_EQ(tokenizer.Init(std::string_view(""), false), Status::InvalidInput);
    EXPECT_EQ(tokenizer.Init(std::string_view("\0x", 2), false), Status::InvalidInput);
    EXPECT_FALSE(tokenizer.HasText());

    ASSERT_EQ(tokenizer.Init(std::string_view(R"( "k\u0041" : -12 true,null 2.5 @)"), false),
              Status::Success);
    std::string text;
    StringRef ref;
    ASSERT_EQ(tokenizer.ReadString(&text, &ref), Status::Success);
    EXPECT_EQ(text, "kA");
    EXPECT_FALSE(ref.HasData());
    EXPECT_EQ(tokenizer.Peek(), JsonTokenKind::Colon);
    tokenizer.Advance();
    JsonNumber number;
    ASSERT_EQ(tokenizer.ReadNumber(&number), Status::Success);
    EXPECT_TRUE(number.is_integer);
    EXPECT_TRUE(number.is_negative);
    EXPECT_EQ(number.AsS64(), -12);
    EXPECT_EQ(tokenizer.ReadNull(), Status::UnexpectedFailure);  // at true
    bool flag = false;
    ASSERT_EQ(tokenizer.ReadBool(&flag), Status::Success);
    EXPECT_TRUE(flag);
    EXPECT_EQ(tokenizer.ReadBool(&flag), Status::UnexpectedFailure);  // at the comma
    ASSERT_EQ(tokenizer.ReadChar(&c), Status::Success);
    EXPECT_EQ(c, ',');
    ASSERT_EQ(tokenizer.ReadNull(), Status::Success);
    ASSERT_EQ(tokenizer.ReadNumber(&number), Status::Success);
    EXPECT_FALSE(number.is_integer);
    EXPECT_EQ(number.AsDouble(), 2.5);
    {
        LogCapture log;
        EXPECT_EQ(tokenizer.Peek(), JsonTokenKind::Invalid);
        EXPECT_TRUE(log.Contains("JsonDeserializer:"));
        EXPECT_TRUE(log.Contains("Function returned error status (Invalid input)"));
    }
    tokenizer.Advance();
    EXPECT_EQ(tokenizer.Peek(), JsonTokenKind::End);
    EXPECT_EQ(tokenizer.ReadChar(&c), Status::InvalidInput);
    tokenizer.Advance();  // never past the end
    EXPECT_EQ(tokenizer.Cursor(), tokenizer.Length());

    // Literals are read byte by byte; the mismatching byte is consumed.
    ASSERT_EQ(tokenizer.Init(std::string_view("trux"), false), Status::Success);
    EXPECT_EQ(tokenizer.ReadBool(&flag), Status::InvalidInput);
    EXPECT_EQ(tokenizer.Cursor(), 4u);
    EXPECT_EQ(tokenizer.ExpectLiteral("", 0), Status::UnexpectedFailure);
    ASSERT_EQ(tokenizer.Init(std::string_view("nu"), false), Status::Success);
    EXPECT_EQ(tokenizer.ReadNull(), Status::InvalidInput);

    // A string read without a reference output is copied; with one it refers to the copy.
    ASSERT_EQ(tokenizer.Init(std::string_view(R"("abc" "def")"), false), Status::Success);
    ASSERT_EQ(tokenizer.ReadString(&text, nullptr), Status::Success);
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(tokenizer.ReadString(&text, &ref), Status::Success);
    EXPECT_TRUE(text.empty());
    tokenizer.Reset();
    EXPECT_EQ(ref.View(), "def");

    // A UTF-16 text is read through its UTF-8 form; invalid text is refused.
    ASSERT_EQ(tokenizer.Init(Unicode(u"{\"\u00e9\":1}"), false), Status::Success);
    EXPECT_EQ(tokenizer.Peek(), JsonTokenKind::ObjectStart);
    const char16_t lone[] = {u'{', 0xD800, u'}', 0};
    EXPECT_EQ(tokenizer.Init(Unicode(lone), false), Status::InvalidInput);
    EXPECT_FALSE(tokenizer.HasText());
}

TEST(JsonParserTest, ValidationChecksTheWholeText) {
    struct Case {
        const char* text;
        int32_t status;
    };
    const Case cases[] = {
        {R"({"a":[1,[2,{}],"\u00e9\/"],"b":null} )", Status::Success},
        {R"([1,2])", Status::Success},
        {R"("s")", Status::Success},
        {R"(-1.5e3)", Status::Success},
        {R"({"a":1} x)", Status::InvalidInput},
        {R"({"a":1}{})", Status::InvalidInput},
        {R"([1,])", Status::InvalidInput},
        {R"([1,,2])", Status::InvalidInput},
        {R"([1 2])", Status::InvalidInput},
        {R"({"a"})", Status::InvalidInput},
        {R"({"a":1,})", Status::InvalidInput},
        {R"({a:1})", Status::InvalidInput},
        {R"("\q")", Status::InvalidInput},
        {R"("\u12x4")", Status::InvalidInput},
        {R"("abc)", Status::InvalidInput},
        {R"(01)", Status::InvalidInput},
        {R"(tru)", Status::InvalidInput},
    };
    for (const Case& c : cases) {
        JsonDeserializer tokenizer;
        EXPECT_EQ(static_cast<int32_t>(tokenizer.Init(std::string_view(c.text), true)), c.status) << c.text;
        if (c.status == Status::Success) {
            EXPECT_EQ(tokenizer.Cursor(), 0u) << c.text;
        } else {
            EXPECT_FALSE(tokenizer.HasText()) << c.text;
        }
    }
    LogCapture log;
    JsonDeserializer tokenizer;
    EXPECT_EQ(tokenizer.Init(std::string_view(R"({"a":"\x"})"), true), Status::InvalidInput);
    EXPECT_TRUE(log.Contains("Invalid escape sequence"));
    // Without validation the tree builder drops the unknown escape.
    EXPECT_EQ(Parse(R"({"a":"\x"})"), R"({"a":""})");
}

TEST(JsonParserTest, RefusalsAreLoggedFromTheTokenizerUpToTheMap) {
    struct Case {
        const char* text;
        const char* line;  // besides the chain of failure lines
    };
    const Case cases[] = {
        {R"({"a":18446744073709551616})", "Full precision assumption violated."},
        {R"({"a":-9223372036854775809})", "Full precision assumption violated."},
        {R"({"a":1e-310})", "Number is too large or too negative or too small(1e-310)"},
        {R"({"a":"\u12"})", nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(Map().FromJson(c.text), Status::InvalidInput) << c.text;
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.text;
        }
        EXPECT_TRUE(log.Contains("JsonDeserializer:")) << c.text;
        EXPECT_TRUE(log.Contains("Deserializer:")) << c.text;
        EXPECT_TRUE(log.Contains("Map:")) << c.text;
    }
    // A number too long for a double is a plain range error.
    LogCapture log;
    EXPECT_EQ(Map().FromJson("{\"a\":1" + std::string(400, '0') + "}"), Status::InvalidInput);
    EXPECT_FALSE(log.Contains("Full precision"));
}

}  // namespace
}  // namespace gardelin
