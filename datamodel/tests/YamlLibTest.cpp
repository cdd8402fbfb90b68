#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// The map's JSON text after loading the YAML text, or "<status>" on failure.
std::string Load(std::string_view yaml) {
    Map map;
    const Status status = YamlLib::LoadBuffer(Buffer(yaml), map);
    if (status != Status::Success) return "<" + std::to_string(static_cast<int32_t>(status)) + ">";
    return map.ToJsonString();
}

// NumberText's JSON text, or "-" when the text is not a number.
std::string Number(std::string_view text) {
    std::string out;
    return YamlLib::NumberText(text, &out) ? out : "-";
}

TEST(YamlLibNumberTest, TypesNumbersAndKeepsWhatIsNoValidJsonNumberAsText) {
    const struct {
        const char* text;
        const char* json;
    } cases[] = {
        // clang-format off
        {"0x1F", "31"}, {"0X1F", "-"}, {"0xff", "255"}, {"0x", "-"}, {"0xG", "-"},
        {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"}, {"0x8000000000000000", "-"},
        {"0xFFFFFFFFFFFFFFFF", "-"}, {"0x00000000000000000001", "1"},
        {"0b101", "5"}, {"0b102", "-"}, {"0b", "-"},
        {"0755", "493"}, {"0", "0"}, {"00", "0"}, {"+0", "0"}, {"0777777", "262143"}, {"01234567", "-"},
        {"08", "-"}, {"09", "-"},
        // The seven characters of an octal number count its "+": an eighth made it octal.
        {"+012345", "5349"}, {"+0123456", "-"},
        {"+5", "5"}, {"-5", "-5"}, {"-0", "-0"}, {"-01", "-"}, {"-00", "-"}, {"-0755", "-"}, {"+-5", "-"},
        {"18446744073709551615", "18446744073709551615"}, {"18446744073709551616", "-"},
        {"-9223372036854775808", "-9223372036854775808"}, {"-9223372036854775809", "-"},
        {"1.0", "1"}, {"1.50", "1.5"}, {"-0.25", "-0.25"}, {"+1.5", "1.5"}, {".5", "0.5"},
        {"1e3", "1000"}, {"1E3", "1000"}, {"1e+3", "1000"}, {"2.5e-1", "0.25"},
        {"0.1234567891234", "0.1234567891"}, {"1e-11", "0"}, {"-1e-11", "-0"},
        {"1e19", "10000000000000000000"}, {"1e20", "-"}, {"-1e19", "-"}, {"1e300", "-"}, {"1e400", "-"},
        {"1.2.3", "-"}, {"2021-02-10", "-"}, {"1e5e3", "-"}, {"1e+-3", "-"}, {"1-e3", "-"}, {"12a", "-"},
        {"", "-"}, {"-", "-"}, {"+", "-"}, {".", "-"}, {"e", "-"}, {"1e", "-"}, {"-.", "-"}, {"e5", "-"},
        {" 1", "-"}, {"1 ", "-"}, {"inf", "-"}, {"nan", "-"},
        // clang-format on
    };
    for (const auto& c : cases) EXPECT_EQ(Number(c.text), c.json) << c.text;
}

TEST(YamlLibScalarTest, TypesValuesByTheirTextAndStyle) {
    EXPECT_EQ(Load("a: ~\nb: NULL\nc:\nd: ''\ne: \"\"\nf: Null\n"),
              R"({"a":null,"b":null,"c":null,"d":"","e":"","f":null})");
    EXPECT_EQ(Load("a: yes\nb: no\nc: on\nd: off\ne: True\nf: FALSE\n"),
              R"({"a":"yes","b":"no","c":"on","d":"off","e":true,"f":false})");
    // Quotes do not protect a text from typing.
    EXPECT_EQ(Load("a: '12'\nb: \"TRUE\"\nc: 'null'\nd: '~'\n"), R"({"a":12,"b":true,"c":null,"d":null})");
    EXPECT_EQ(Load("a: 0x1F\nb: 0755\nc: 1.0\nd: -0.25\ne: 2021-02-10\nf: 08\ng: 1e300\n"),
              R"({"a":31,"b":493,"c":1,"d":-0.25,"e":"2021-02-10","f":"08","g":"1e300"})");
    // An empty block scalar is an empty string, not null.
    EXPECT_EQ(Load("a: |\n\nb: x\n"), R"({"a":"","b":"x"})");
    // Keys are never typed.
    EXPECT_EQ(Load("123: a\ntrue: b\n~: c\n0x10: d\n"), R"({"0x10":"d","123":"a","true":"b","~":"c"})");
    // Escapes and non-ASCII text survive.
    EXPECT_EQ(Load("a: \"tab\\there \\\"q\\\" \\u00e9\\0end\"\n"),
              "{\"a\":\"tab\\there \\\"q\\\" \xc3\xa9\\u0000end\"}");
}

TEST(YamlLibScalarTest, WriteScalarAddsTheCommaToValuesOnly) {
    std::string out;
    YamlLib::WriteScalar(&out, "k", true, true, true);
    YamlLib::WriteScalar(&out, "", true, false, true);
    YamlLib::WriteScalar(&out, "", false, false, false);
    EXPECT_EQ(out, R"("k":null,"")");
}

TEST(YamlLibTreeTest, WritesCollectionsAliasesAndDocuments) {
    EXPECT_EQ(Load("inputs:\n  - id: 1\n    policy: {mode: prevent, list: [a, 2, ~]}\n  - id: 2\n"),
              R"({"inputs":[{"id":1,"policy":{"list":["a",2,null],"mode":"prevent"}},{"id":2}]})");
    EXPECT_EQ(Load("base: &x {a: 1, b: [c]}\none: *x\ntwo: *x\n"),
              R"({"base":{"a":1,"b":["c"]},"one":{"a":1,"b":["c"]},"two":{"a":1,"b":["c"]}})");
    EXPECT_EQ(Load("a: 1\n---\nb: 2\n"), R"({"a":1})");
    EXPECT_EQ(Load("{}"), "{}");
    // The first document's root must be a mapping; an empty stream has no document.
    EXPECT_EQ(Load("- a\n- b\n"), "<-3>");
    EXPECT_EQ(Load("just text"), "<-3>");
    EXPECT_EQ(Load(""), "<-3>");
    // A collection as a key has no JSON form.
    EXPECT_EQ(Load("? [a, b]\n: c\n"), "<-4>");
}

TEST(YamlLibTreeTest, TheJsonTextHoldsEveryDocumentInTurn) {
    std::string json;
    ASSERT_EQ(YamlLib::ParseToJson(Buffer(std::string_view("a: 1\n---\n- x\n---\n")), &json),
              Status::Success);
    EXPECT_EQ(json, R"({"a":1}["x"]null)");
    // A final zero byte is not part of the text.
    Buffer terminated(std::string_view("a: b\n"));
    const uint8_t zero = 0;
    ASSERT_EQ(terminated.Append(&zero, 1), Status::Success);
    Buffer out;
    ASSERT_EQ(YamlLib::BufferToJson(terminated, &out), Status::Success);
    EXPECT_EQ(out.View(), R"({"a":"b"})");
}

TEST(YamlLibTreeTest, ASyntaxErrorFailsAndLeavesTheTargetAlone) {
    LogCapture capture;
    Map map;
    ASSERT_EQ(map.SetU64("kept", 1), Status::Success);
    EXPECT_EQ(YamlLib::LoadBuffer(Buffer(std::string_view("a: [1, 2\nb: c\n")), map), Status::InvalidState);
    EXPECT_EQ(map.ToJsonString(), R"({"kept":1})");
    EXPECT_TRUE(capture.Contains("YamlLib:"));
    EXPECT_TRUE(
        capture.Contains("Function returned error status (Invalid or unpermitted state encountered)"));
    // An undefined alias is the parser's error too.
    EXPECT_EQ(Load("a: *nowhere\n"), "<-4>");
}

// `depth` mappings nested under the key "a", the innermost holding 1.
std::string NestedMappings(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{a: ";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(YamlLibLimitsTest, NestingIsLimited) {
    const std::string deepest = Load(NestedMappings(YamlLib::kMaxDepth));
    EXPECT_EQ(deepest.substr(0, 10), R"({"a":{"a":)");
    LogCapture capture;
    EXPECT_EQ(Load(NestedMappings(YamlLib::kMaxDepth + 1)), "<-4>");
    EXPECT_TRUE(capture.Contains("Yaml nesting deeper than 256 levels"));
    // Far deeper text is refused the same way, quickly (libyaml alone would take quadratic time).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(NestedMappings(100000)), "<-4>");
    EXPECT_EQ(Load(std::string(100000, '[')), "<-4>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Aliases can nest deeper than the text does: the walk counts the depth it writes.
    capture.Clear();
    EXPECT_EQ(
        Load("a: &x " + NestedMappings(200) + "\nb: " + NestedMappings(100).replace(100 * 4, 1, "*x") + "\n"),
        "<-4>");
    EXPECT_TRUE(capture.Contains("Yaml nesting deeper than 256 levels"));
}

TEST(YamlLibLimitsTest, AnAliasThatEnclosesItselfIsRefused) {
    LogCapture capture;
    EXPECT_EQ(Load("a: &x [1, *x]\n"), "<-4>");
    EXPECT_EQ(Load("a: &m {b: {c: *m}}\n"), "<-4>");
    EXPECT_EQ(Load("&r {k: *r}\n"), "<-4>");
    EXPECT_EQ(capture.Count("Yaml alias refers to a node that encloses it"), 3u);
    // Aliases of siblings and of earlier nodes are fine.
    EXPECT_EQ(Load("a: &x {v: 1}\nb: [*x, *x]\n"), R"({"a":{"v":1},"b":[{"v":1},{"v":1}]})");
}

// The classic bomb: each level refers to the one before `fanout` times.
std::string AliasBomb(int levels, int fanout, bool mappings) {
    std::string text = "l0: &l0 \"" + std::string(8, 'x') + "\"\n";
    for (int level = 1; level <= levels; ++level) {
        const std::string name = "l" + std::to_string(level);
        const std::string previous = "*l" + std::to_string(level - 1);
        text += name + ": &" + name + (mappings ? " {" : " [");
        for (int i = 0; i < fanout; ++i) {
            if (i != 0) text += ", ";
            text += mappings ? "k" + std::to_string(i) + ": " + previous : previous;
        }
        text += mappings ? "}\n" : "]\n";
    }
    return text;
}

TEST(YamlLibLimitsTest, AliasBombsStopAtTheBudget) {
    for (const bool mappings : {false, true}) {
        const std::string bomb = AliasBomb(9, 10, mappings);
        ASSERT_LT(bomb.size(), 2000u);
        LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        std::string json;
        EXPECT_EQ(YamlLib::ParseToJson(Buffer(bomb), &json), Status::InvalidState);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_LE(json.size(), YamlLib::JsonBudget(bomb.size()) + 64);
        EXPECT_TRUE(capture.Contains("Yaml document expands beyond"));
        EXPECT_EQ(Load(bomb), "<-4>");
    }
    // Moderate reuse of anchors stays well within the budget.
    EXPECT_EQ(Load(AliasBomb(2, 3, true)).substr(0, 12), R"({"l0":"xxxxx)");
    // A large scalar aliased many times: few nodes, many bytes.
    std::string big = "s: &s \"" + std::string(100000, 'y') + "\"\nl: [";
    for (int i = 0; i < 400; ++i) big += i == 0 ? "*s" : ", *s";
    big += "]\n";
    EXPECT_EQ(Load(big), "<-4>");
    EXPECT_EQ(YamlLib::JsonBudget(100), YamlLib::kBudgetFloor + 3200);
}

TEST(YamlLibLoggingTest, ThePolicyTextIsNeverLogged) {
    LogCapture capture;
    const std::string policy = "output:\n  password: hunter2-secret\n  key: [\n";
    EXPECT_EQ(Load(policy), "<-4>");
    EXPECT_EQ(Load("password: hunter2-secret\n"), R"({"password":"hunter2-secret"})");
    EXPECT_TRUE(capture.Contains("Parsing Yaml Buffer: 25 bytes"));
    for (const auto& line : capture.Lines())
        EXPECT_EQ(line.text.find("hunter2"), std::string::npos) << line.text;
}

TEST(YamlLibFileTest, LoadsAFileAndReportsFileFailures) {
    testing::TempDirectory directory;
    const std::string path = directory / "corvane-gardelin.yaml";
    testing::WriteFile(path, "inputs:\n- policy:\n    mode: detect\n");
    Map map;
    ASSERT_EQ(YamlLib::LoadFile(Unicode(path), map), Status::Success);
    std::string mode;
    EXPECT_EQ(Map::GetStringByPath(map, "inputs[0].policy.mode", &mode), Status::Success);
    EXPECT_EQ(mode, "detect");
    Buffer json;
    EXPECT_EQ(YamlLib::FileToJson(Unicode(path), &json), Status::Success);
    EXPECT_EQ(json.View(), R"({"inputs":[{"policy":{"mode":"detect"}}]})");

    Map untouched;
    EXPECT_NE(YamlLib::LoadFile(Unicode(directory / "missing.yaml"), untouched), Status::Success);
    EXPECT_TRUE(untouched.IsEmpty());
}

}  // namespace
}  // namespace gardelin
