#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/FilterLib.h"
#include "config/FilterList.h"
#include "config/tests/ConfigTestSupport.h"
#include "datamodel/Map.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

Map Parse(const std::string& json) {
    return testing::ParseJson(json);
}

// A list of one simple filter with the given entries (a JSON array text).
std::string OneFilter(const std::string& entries) {
    return R"({"entries":[{"type":"simple","entries":)" + entries + "}]}";
}

// A list of simple filters, each given by its entries.
std::string Filters(const std::vector<std::string>& filters) {
    std::string text = R"({"entries":[)";
    for (size_t index = 0; index < filters.size(); ++index) {
        if (index > 0) text += ",";
        text += R"({"type":"simple","entries":)" + filters[index] + "}";
    }
    return text + "]}";
}

std::string Exact(const std::string& field, const std::string& type, const std::string& value) {
    return R"({"field":")" + field + R"(","type":")" + type + R"(","operator":"included","value":)" + value +
           "}";
}

struct MatchCase {
    const char* name;
    std::string list;
    const char* document;
    bool expected;
};

class FilterListMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FilterListMatchTest, Matches) {
    const MatchCase& item = GetParam();
    FilterList list;
    ASSERT_EQ(list.Load(Parse(item.list)), Status::Success);
    EXPECT_EQ(list.Matches(Parse(item.document)), item.expected) << item.list << "\n" << item.document;
}

const std::string kNestedTwo = OneFilter(R"([{"field":"modules","type":"nested","entries":[
    {"field":"name","type":"exact_caseless","value":"a.dll"},
    {"field":"signer.name","type":"exact","value":"Corp"}]}])");
const std::string kNestedOne = OneFilter(R"([{"field":"modules","type":"nested","entries":[
    {"field":"signer.name","type":"exact","value":"Corp"}]}])");

INSTANTIATE_TEST_SUITE_P(
    FilterList, FilterListMatchTest,
    ::testing::Values(
        MatchCase{"ExactEqual", OneFilter("[" + Exact("a", "exact", R"("x")") + "]"), R"({"a":"x"})", true},
        MatchCase{"ExactOtherCase", OneFilter("[" + Exact("a", "exact", R"("x")") + "]"), R"({"a":"X"})",
                  false},
        MatchCase{"ExactPrefixOnly", OneFilter("[" + Exact("a", "exact", R"("x")") + "]"), R"({"a":"xy"})",
                  false},
        MatchCase{"ExactCased", OneFilter("[" + Exact("a", "exact_cased", R"("Hello")") + "]"),
                  R"({"a":"Hello"})", true},
        MatchCase{"ExactCasedOtherCase", OneFilter("[" + Exact("a", "exact_cased", R"("Hello")") + "]"),
                  R"({"a":"hello"})", false},
        MatchCase{"ExactCasedAny", OneFilter("[" + Exact("a", "exact_cased_any", R"("Hello")") + "]"),
                  R"({"a":"Hello"})", true},
        MatchCase{"ExactCaseless", OneFilter("[" + Exact("a", "exact_caseless", R"("HeLLo")") + "]"),
                  R"({"a":"hEllO"})", true},
        MatchCase{"ExactCaselessAny", OneFilter("[" + Exact("a", "exact_caseless_any", R"("HeLLo")") + "]"),
                  R"({"a":"HELLO"})", true},
        MatchCase{"ExactCaselessDiffers", OneFilter("[" + Exact("a", "exact_caseless", R"("HeLLo")") + "]"),
                  R"({"a":"hello!"})", false},
        MatchCase{"ValueArray", OneFilter("[" + Exact("a", "exact", R"(["x","y"])") + "]"), R"({"a":"y"})",
                  true},
        MatchCase{"EmptyValueArray", OneFilter("[" + Exact("a", "exact", "[]") + "]"), R"({"a":"y"})", false},
        MatchCase{"DocumentArraySecond", OneFilter("[" + Exact("a", "exact", R"("q")") + "]"),
                  R"({"a":["p","q"]})", true},
        MatchCase{"DocumentArrayCaseless", OneFilter("[" + Exact("a", "exact_caseless", R"("Q")") + "]"),
                  R"({"a":["p","q"]})", true},
        MatchCase{"DocumentNumber", OneFilter("[" + Exact("pid", "exact", R"("42")") + "]"), R"({"pid":42})",
                  true},
        MatchCase{"DocumentBool", OneFilter("[" + Exact("on", "exact", R"("true")") + "]"), R"({"on":true})",
                  true},
        MatchCase{"DocumentNull", OneFilter("[" + Exact("a", "exact", R"("null")") + "]"), R"({"a":null})",
                  false},
        MatchCase{"DocumentMapAtLeaf", OneFilter("[" + Exact("a", "exact", R"("x")") + "]"),
                  R"({"a":{"b":"x"}})", false},
        MatchCase{"DottedPath", OneFilter("[" + Exact("p.exe.name", "exact", R"("x")") + "]"),
                  R"({"p":{"exe":{"name":"x"}}})", true},
        MatchCase{"DottedPathMissing", OneFilter("[" + Exact("p.exe.name", "exact", R"("x")") + "]"),
                  R"({"p":{"exe":{}}})", false},
        MatchCase{"DottedPathThroughArray", OneFilter("[" + Exact("p.name", "exact", R"("x")") + "]"),
                  R"({"p":[{"name":"w"},"skip",{"name":"x"}]})", true},
        MatchCase{"AllEntriesMustMatch",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," + Exact("b", "exact", R"("y")") + "]"),
                  R"({"a":"x","b":"z"})", false},
        MatchCase{"AllEntriesMatch",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," + Exact("b", "exact", R"("y")") + "]"),
                  R"({"a":"x","b":"y"})", true},
        MatchCase{"SameFieldTwice",
                  OneFilter("[" + Exact("a", "exact", R"("1")") + "," + Exact("a", "exact", R"("2")") + "]"),
                  R"({"a":["2","1"]})", true},
        MatchCase{
            "SecondFilterMatches",
            Filters({"[" + Exact("a", "exact", R"("x")") + "]", "[" + Exact("a", "exact", R"("y")") + "]"}),
            R"({"a":"y"})", true},
        MatchCase{"MissingFieldOtherShapeTested",
                  Filters({"[" + Exact("gone", "exact", R"("x")") + "]",
                           "[" + Exact("a", "exact", R"("y")") + "]"}),
                  R"({"a":"y"})", true},
        MatchCase{"EventCategoryArray",
                  OneFilter("[" + Exact("process.name", "exact_caseless", R"("tool.exe")") + "," +
                            Exact("event.category", "exact", R"("file")") + "]"),
                  R"({"process":{"name":"TOOL.EXE"},"event":{"category":["process","file"]}})", true},
        MatchCase{"RegexCased",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_cased", R"("^C:\\\\Windows\\\\")") + "]"),
                  R"({"a":"x","path":"C:\\Windows\\cmd.exe"})", true},
        MatchCase{"RegexCasedOtherCase",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_cased_any", R"("^C:\\\\Windows\\\\")") + "]"),
                  R"({"a":"x","path":"c:\\windows\\cmd.exe"})", false},
        MatchCase{"RegexCaseless",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_caseless", R"(["^D:", "^c:\\\\windows\\\\"])") + "]"),
                  R"({"a":"x","path":"C:\\WINDOWS\\cmd.exe"})", true},
        MatchCase{"RegexOnArrayOfMaps",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("m.name", "regex_caseless_any", R"("evil")") + "]"),
                  R"({"a":"x","m":[{"name":"good"},{"name":"so EVIL"}]})", true},
        MatchCase{"RegexOnNumber",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("n", "regex_cased", R"("^4[0-9]$")") + "]"),
                  R"({"a":"x","n":[7,42]})", true},
        MatchCase{"RegexMissingField",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_cased", R"(".")") + "]"),
                  R"({"a":"x"})", false},
        // An empty expression matched every document carrying the field, so one such
        // exception-list entry silently suppressed every alert: it matches no value.
        MatchCase{"RegexEmptyMatchesNothing",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_cased", R"("")") + "]"),
                  R"({"a":"x","path":"C:\\Windows\\cmd.exe"})", false},
        MatchCase{"RegexEmptyBesideAnother",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_caseless", R"(["", "cmd"])") + "]"),
                  R"({"a":"x","path":""})", false},
        MatchCase{"RegexOtherValueStillMatches",
                  OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                            Exact("path", "regex_caseless", R"(["", "cmd"])") + "]"),
                  R"({"a":"x","path":"CMD.exe"})", true},
        MatchCase{"RegexOnly", OneFilter("[" + Exact("path", "regex_cased", R"(".")") + "]"),
                  R"({"path":"x"})", false},
        MatchCase{
            "NestedTwoSameElement", kNestedTwo,
            R"({"modules":[{"name":"b.dll","signer":{"name":"Corp"}},{"name":"A.DLL","signer":{"name":"Corp"}}]})",
            true},
        MatchCase{
            "NestedTwoSplitAcrossElements", kNestedTwo,
            R"({"modules":[{"name":"a.dll","signer":{"name":"Other"}},{"name":"b.dll","signer":{"name":"Corp"}}]})",
            false},
        MatchCase{"NestedTwoOnMap", kNestedTwo, R"({"modules":{"name":"a.dll","signer":{"name":"Corp"}}})",
                  true},
        MatchCase{"NestedOneAnyElement", kNestedOne,
                  R"({"modules":[{"name":"a.dll"},{"signer":{"name":"Corp"}}]})", true},
        MatchCase{"NestedOneNoElement", kNestedOne, R"({"modules":[{"signer":{"name":"Corp2"}},"x"]})",
                  false},
        MatchCase{"NestedWithOuterEntry",
                  OneFilter(R"([{"field":"p","type":"exact","operator":"included","value":"1"},
                      {"field":"m","type":"nested","operator":"ignored","entries":[
                      {"field":"k","type":"exact","value":["a","b"]},{"field":"v","type":"exact_cased","value":"c"}]}])"),
                  R"({"p":1,"m":[{"k":"a","v":"d"},{"k":"b","v":"c"}]})", true},
        MatchCase{"FieldAbIsNotAdotB", OneFilter("[" + Exact("ab", "exact", R"("x")") + "]"),
                  R"({"a":{"b":"x"}})", false},
        MatchCase{"FieldAdotBIsNotAb", OneFilter("[" + Exact("a.b", "exact", R"("x")") + "]"),
                  R"({"ab":"x"})", false}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

struct RejectCase {
    const char* name;
    std::string filter;  // one filter object
    const char* message;
};

class FilterListRejectTest : public ::testing::TestWithParam<RejectCase> {};

// A rejected filter is logged with its own line and the generic one; the good filter after it
// still loads and matches.
TEST_P(FilterListRejectTest, RejectsFilterAlone) {
    const RejectCase& item = GetParam();
    const std::string good = R"({"type":"simple","entries":[)" + Exact("a", "exact", R"("x")") + "]}";
    FilterList list;
    LogCapture capture;
    ASSERT_EQ(list.Load(Parse(R"({"entries":[)" + item.filter + "," + good + "]}")), Status::Success);
    EXPECT_TRUE(capture.Contains(item.message)) << item.filter;
    EXPECT_TRUE(capture.Contains("Malformed filter list - error parsing filter [0]"));
    EXPECT_TRUE(capture.Contains("Loaded 1 of 2 entries"));
    EXPECT_TRUE(capture.Contains("Done loading filter list"));
    EXPECT_EQ(list.ShapeCount(), 1u);
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"x","b":"x","m":[{"f":"x"}]})")));
}

std::string Simple(const std::string& entries) {
    return R"({"type":"simple","entries":)" + entries + "}";
}

std::string LongPath() {
    std::string path = "a";
    for (int index = 0; index < 300; ++index) path += ".a";
    return path;
}

std::string ManyValues(const char* prefix, int count) {
    std::string values = "[";
    for (int index = 0; index < count; ++index) {
        if (index > 0) values += ",";
        values += "\"" + std::string(prefix) + std::to_string(index) + "\"";
    }
    return values + "]";
}

INSTANTIATE_TEST_SUITE_P(
    FilterList, FilterListRejectTest,
    ::testing::Values(
        RejectCase{"NotAMap", R"("text")", "error parsing filter [0]"},
        RejectCase{"NoType", R"({"entries":[]})", "error parsing type for filter [0]"},
        RejectCase{"NonSimple", R"({"type":"complex","entries":[]})",
                   "Malformed filter list - non-simple type for filter [0]: [complex]"},
        RejectCase{"NoEntries", R"({"type":"simple"})", "error parsing entry count for filter [0]"},
        RejectCase{"EntryNotMap",
                   Simple(R"([{"field":"a","type":"exact","operator":"included","value":"x"},1])"),
                   "error parsing filter [0] entry [1]"},
        RejectCase{"EntryNoType", Simple(R"([{"field":"a","operator":"included","value":"x"}])"),
                   "error parsing entry type for filter [0]"},
        RejectCase{"EntryNoField", Simple(R"([{"type":"exact","operator":"included","value":"x"}])"),
                   "error parsing entry field for filter [0]"},
        RejectCase{"UnknownType",
                   Simple(R"([{"field":"b","type":"Exact","operator":"included","value":"x"}])"),
                   "error parsing comparison type for filter [0]"},
        RejectCase{"NoOperator", Simple(R"([{"field":"b","type":"exact","value":"x"}])"),
                   "error parsing entry operator for filter [0]"},
        RejectCase{"OperatorExcluded",
                   Simple(R"([{"field":"b","type":"exact","operator":"excluded","value":"x"}])"),
                   "unsupported entry operator [excluded] for filter [0]"},
        RejectCase{"NoValue", Simple(R"([{"field":"b","type":"exact","operator":"included"}])"),
                   "Function returned error status (Invalid or unpermitted state encountered)"},
        RejectCase{"ValueMap", Simple(R"([{"field":"b","type":"exact","operator":"included","value":{}}])"),
                   "Function returned error status (Invalid or unpermitted state encountered)"},
        RejectCase{"RegexNoValue", Simple(R"([{"field":"b","type":"regex_cased","operator":"included"}])"),
                   "Function returned error status (Unexpected failure)"},
        RejectCase{"RegexBad", Simple("[" + Exact("b", "regex_cased", R"(["ok","("])") + "]"),
                   "Function returned error status (Invalid input)"},
        RejectCase{"RegexWithNul", Simple("[" + Exact("b", "regex_cased", R"("^a\u0000b")") + "]"),
                   "Function returned error status (Invalid input)"},
        RejectCase{"NestedNoEntries", Simple(R"([{"field":"m","type":"nested"}])"),
                   "error parsing nested entries for filter [0]"},
        RejectCase{"NestedEntryNotMap", Simple(R"([{"field":"m","type":"nested","entries":[{"field":"f",
                       "type":"exact","value":"x"},"x"]}])"),
                   "error parsing nested entry for filter [0] nested entry [1]"},
        RejectCase{"NestedNoType", Simple(R"([{"field":"m","type":"nested","entries":[{"field":"f"}]}])"),
                   "error parsing type for filter [0] nested entry [0]"},
        RejectCase{"NestedNoField", Simple(R"([{"field":"m","type":"nested","entries":[{"type":"exact"}]}])"),
                   "error parsing field for filter [0] nested entry [0]"},
        RejectCase{
            "NestedUnknownType",
            Simple(R"([{"field":"m","type":"nested","entries":[{"field":"f","type":"x","value":"x"}]}])"),
            "error parsing comparison type for filter [0] nested entry [0]"},
        RejectCase{"DoubleNesting",
                   Simple(R"([{"field":"m","type":"nested","entries":[{"field":"f","type":"nested"}]}])"),
                   "double nesting in filter [0] nested entry [0]"},
        RejectCase{"RegexInsideNested", Simple(R"([{"field":"m","type":"nested","entries":[
                       {"field":"f","type":"exact","value":"x"},{"field":"g","type":"regex_cased","value":"."}]}])"),
                   "Function returned error status (Invalid input)"},
        RejectCase{"PathTooDeep", Simple("[" + Exact(LongPath(), "exact", R"("x")") + "]"),
                   "error parsing entry field for filter [0]"},
        RejectCase{"TooManyKeys",
                   Simple("[" + Exact("a", "exact", ManyValues("a", 65)) + "," +
                          Exact("b", "exact", ManyValues("b", 64)) + "]"),
                   "Malformed filter list - too many value combinations for filter [0]"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST(FilterListLoadTest, NonSimpleLogsNotSupportedAndCounts) {
    FilterList list;
    LogCapture capture;
    Map document = Parse(R"({"entries":[{"type":"any","entries":[]},)" +
                         Simple("[" + Exact("a", "exact", R"("x")") + "]") + "]}");
    EXPECT_EQ(list.Load(document), Status::Success);
    EXPECT_TRUE(capture.Contains("Function returned error status (Not supported)"));
    EXPECT_TRUE(capture.Contains("Loaded 1 of 2 entries"));
    EXPECT_EQ(capture.Count("Loading filter list"), 1u);
}

TEST(FilterListLoadTest, EmptyListsMatchNothing) {
    const Map document = Parse(R"({"a":"x"})");
    FilterList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.Matches(document));

    EXPECT_EQ(list.Load(Parse(R"({"entries":[]})")), Status::Success);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.Matches(document));

    // A filter without entries has no value to look it up by: it must not match everything.
    EXPECT_EQ(list.Load(Parse(Filters({"[]"}))), Status::Success);
    EXPECT_FALSE(list.IsEmpty());
    EXPECT_FALSE(list.Matches(document));
    EXPECT_FALSE(list.Matches(Parse("{}")));
}

TEST(FilterListLoadTest, LoadReplacesAndFailedLoadEmpties) {
    FilterList list;
    ASSERT_EQ(list.Load(Parse(OneFilter("[" + Exact("a", "exact", R"("x")") + "]"))), Status::Success);
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"x"})")));
    ASSERT_EQ(list.Load(Parse(OneFilter("[" + Exact("a", "exact", R"("y")") + "]"))), Status::Success);
    EXPECT_FALSE(list.Matches(Parse(R"({"a":"x"})")));
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"y"})")));

    LogCapture capture;
    EXPECT_NE(list.Load(Parse(R"({"entries":{"not":"an array"}})")), Status::Success);
    EXPECT_TRUE(capture.Contains("Malformed filter list - failed to get filter entry count"));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.Matches(Parse(R"({"a":"y"})")));

    (void)list.Load(Parse(OneFilter("[" + Exact("a", "exact", R"("y")") + "]")));
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.Matches(Parse(R"({"a":"y"})")));
}

// Shapes are distinct exactly when the compared fields or the match types differ.
TEST(FilterListShapeTest, ShapesAreUnambiguous) {
    FilterList list;
    ASSERT_EQ(list.Load(Parse(Filters({
                  "[" + Exact("ab", "exact", R"("x")") + "]",
                  "[" + Exact("a.b", "exact", R"("x")") + "]",
                  "[" + Exact("a", "exact", R"("x")") + "]",
                  "[" + Exact("a", "exact_cased", R"("x")") + "]",
                  "[" + Exact("a", "exact", R"("y")") + "]",  // same shape as the third
                  "[" + Exact("a", "exact", R"("x")") + "," + Exact("b", "exact", R"("x")") + "]",
              }))),
              Status::Success);
    EXPECT_EQ(list.ShapeCount(), 5u);
    // Each filter is read with its own fields: neither of "ab" and "a.b" hides the other.
    EXPECT_TRUE(list.Matches(Parse(R"({"ab":"x"})")));
    EXPECT_TRUE(list.Matches(Parse(R"({"a":{"b":"x"}})")));
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"y"})")));
    EXPECT_FALSE(list.Matches(Parse(R"({"b":"x"})")));

    using namespace FilterLib;
    auto leaf = [](FilterMatchType type) {
        SharedHandle<Node> node = MakeShared<Node>();
        node->matchType = type;
        node->hasExactLeaf = true;
        return node;
    };
    auto chain = [&](const std::string& field, FilterMatchType type) {
        NamedNode named;
        EXPECT_EQ(BuildChain(SplitPath(field), leaf(type), &named), Status::Success);
        return named;
    };
    EXPECT_NE(ShapeText({chain("ab", FilterMatchType::Exact)}),
              ShapeText({chain("a.b", FilterMatchType::Exact)}));
    EXPECT_NE(ShapeText({chain("a1", FilterMatchType::Exact)}),
              ShapeText({chain("a", FilterMatchType::Exact)}));
    EXPECT_NE(ShapeText({chain("a", FilterMatchType::Exact), chain("b", FilterMatchType::Exact)}),
              ShapeText({chain("ab", FilterMatchType::Exact)}));
    EXPECT_EQ(ShapeText({chain("a.b", FilterMatchType::ExactCaseless)}),
              ShapeText({chain("a.b", FilterMatchType::ExactCaseless)}));

    // A 0xFF byte inside a value cannot pose as a component delimiter.
    std::string plain;
    AppendValue(&plain, "x");
    AppendComponent(&plain, "b");
    AppendValue(&plain, "y");
    std::string forged;
    AppendValue(&forged, std::string("x\xFF\xFF"
                                     "b\xFF\xFF"
                                     "y"));
    EXPECT_NE(plain, forged);
}

TEST(FilterListShapeTest, DocumentKeysAreCapped) {
    // 100 x 100 combinations: more than the cap, so the shape does not match even though the
    // values are there; other shapes are still tested.
    std::string as = "[", bs = "[";
    for (int index = 0; index < 100; ++index) {
        as += std::string(index ? "," : "") + "\"a" + std::to_string(index) + "\"";
        bs += std::string(index ? "," : "") + "\"b" + std::to_string(index) + "\"";
    }
    as += "]";
    bs += "]";
    const std::string document = R"({"a":)" + as + R"(,"b":)" + bs + R"(,"c":"z"})";

    FilterList list;
    ASSERT_EQ(list.Load(Parse(OneFilter("[" + Exact("a", "exact", R"("a1")") + "," +
                                        Exact("b", "exact", R"("b99")") + "]"))),
              Status::Success);
    LogCapture capture;
    EXPECT_FALSE(list.Matches(Parse(document)));
    EXPECT_FALSE(list.Matches(Parse(document)));
    EXPECT_EQ(capture.Count("value combinations for a filter shape"), 1u);

    ASSERT_EQ(list.Load(Parse(
                  Filters({"[" + Exact("a", "exact", R"("a1")") + "," + Exact("b", "exact", R"("b99")") + "]",
                           "[" + Exact("c", "exact", R"("z")") + "]"}))),
              Status::Success);
    EXPECT_TRUE(list.Matches(Parse(document)));

    // 64 x 64 is exactly the cap: accepted on both sides.
    as = "[";
    bs = "[";
    for (int index = 0; index < 64; ++index) {
        as += std::string(index ? "," : "") + "\"a" + std::to_string(index) + "\"";
        bs += std::string(index ? "," : "") + "\"b" + std::to_string(index) + "\"";
    }
    as += "]";
    bs += "]";
    ASSERT_EQ(
        list.Load(Parse(OneFilter("[" + Exact("a", "exact", as) + "," + Exact("b", "exact", bs) + "]"))),
        Status::Success);
    EXPECT_FALSE(list.IsEmpty());
    EXPECT_TRUE(list.Matches(Parse(R"({"a":)" + as + R"(,"b":)" + bs + "}")));
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"a63","b":"b0"})")));
}

// A pattern that backtracks catastrophically ends under the match limits, without a match.
TEST(FilterListRegexTest, CatastrophicPatternEnds) {
    FilterList list;
    ASSERT_EQ(list.Load(Parse(OneFilter("[" + Exact("a", "exact", R"("x")") + "," +
                                        Exact("s", "regex_cased", R"("^(a+)+$")") + "]"))),
              Status::Success);
    const std::string subject(40, 'a');
    LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(list.Matches(Parse(R"({"a":"x","s":")" + subject + R"(b"})")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(capture.Contains("Matching [^(a+)+$] stopped with PCRE error"));
    EXPECT_TRUE(list.Matches(Parse(R"({"a":"x","s":")" + subject + R"("})")));
}

TEST(FilterListCaseTest, LowerCaseCacheIsReused) {
    FilterList list;
    ASSERT_EQ(list.Load(Parse(OneFilter("[" + Exact("a", "exact_caseless", R"("CacheProbe")") + "]"))),
              Status::Success);
    const Map document = Parse(R"({"a":"CACHEPROBE-document"})");
    list.Matches(document);
    const uint64_t hits = FilterLib::LowerCaseCacheHits();
    list.Matches(document);
    EXPECT_GT(FilterLib::LowerCaseCacheHits(), hits);

    std::string lower;
    EXPECT_EQ(FilterLib::ToLowerCached("MiXeD\xC3\x84", &lower), Status::Success);
    EXPECT_EQ(lower, "mixed\xC3\x84");
}

TEST(FilterListCaseTest, ParseMatchType) {
    EXPECT_EQ(FilterLib::ParseMatchType("exact"), FilterMatchType::Exact);
    EXPECT_EQ(FilterLib::ParseMatchType("exact_cased_any"), FilterMatchType::ExactCased);
    EXPECT_EQ(FilterLib::ParseMatchType("exact_caseless_any"), FilterMatchType::ExactCaseless);
    EXPECT_EQ(FilterLib::ParseMatchType("regex_cased_any"), FilterMatchType::RegexCased);
    EXPECT_EQ(FilterLib::ParseMatchType("regex_caseless"), FilterMatchType::RegexCaseless);
    EXPECT_EQ(FilterLib::ParseMatchType("nested"), FilterMatchType::Nested);
    EXPECT_EQ(FilterLib::ParseMatchType("EXACT"), FilterMatchType::Unknown);
    EXPECT_EQ(FilterLib::ParseMatchType("exact_any"), FilterMatchType::Unknown);
    EXPECT_EQ(FilterLib::ParseMatchType(""), FilterMatchType::Unknown);
}

}  // namespace
}  // namespace gardelin
