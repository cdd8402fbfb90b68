// The lexical scan of decoded macro sources, the keyword counts and the feature vector's
// layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileanalysis/DocInfo.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

// Scans one module source the way the VBA decoder does (scan, then keywords over the
// blanked copy) and returns the counters.
DocInfo::FeatureRecord Scan(const std::string& source) {
    DocInfo doc;
    std::string text = source;
    doc.ScanSource(text.data(), static_cast<uint32_t>(text.size()));
    doc.CountKeywords(text.data());
    doc.Summarise();
    return doc.Features();
}

uint32_t KeywordCount(const DocInfo::FeatureRecord& f, std::string_view word) {
    const auto keywords = DocInfo::Keywords();
    const auto it = std::find(keywords.begin(), keywords.end(), word);
    EXPECT_NE(it, keywords.end()) << word;
    return it == keywords.end() ? 0 : f.keywords[static_cast<size_t>(it - keywords.begin())];
}

TEST(DocInfoFeatures, KeywordTableIsSortedAndUnique) {
    const auto keywords = DocInfo::Keywords();
    ASSERT_EQ(keywords.size(), DocInfo::kKeywordCount);
    EXPECT_EQ(keywords.front(), "aa");
    EXPECT_EQ(keywords[194], "createobject");
    EXPECT_EQ(keywords.back(), "zoom");
    EXPECT_TRUE(std::adjacent_find(keywords.begin(), keywords.end(),
                                   [](std::string_view a, std::string_view b) { return a >= b; }) == keywords.end());
}

TEST(DocInfoFeatures, LinesAndLongLines) {
    struct Case {
        const char* name;
        std::string source;
        uint32_t lines;
        uint32_t longLines;
    };
    const Case cases[] = {
        {"three CRLF lines count the line after the last end", "a\r\nb\r\nc\r\n", 4, 0},
        {"lone CR and LF end lines too", "a\rb\nc", 3, 0},
        {"a 100-byte code line is long", std::string(100, 'a') + "\r\nb", 2, 1},
        {"a 99-byte code line is not", std::string(99, 'a') + "\r\nb", 2, 0},
        {"a 150-byte comment line is not long", "'" + std::string(149, 'c') + "\r\nb", 2, 0},
        {"a continuation adds a line", "a = 1 + _\r\n 2\r\n", 3, 0},
    };
    for (const Case& c : cases) {
        const auto f = Scan(c.source);
        EXPECT_EQ(f.lines, c.lines) << c.name;
        EXPECT_EQ(f.longLines, c.longLines) << c.name;
    }
}

TEST(DocInfoFeatures, CommentsLiteralsOperatorsAndIndentation) {
    const auto f = Scan(
        "Sub a()\r\n"
        "    x = \"a\"\"b\" & \"cd\"\r\n"
        "        ' a deeper comment is no indentation\r\n"
        "Rem another comment\r\n"
        "Remark = 1\r\n"
        "  If a <> b Then c = d - e * f / g \\ h + i: k(1)\r\n"
        "  y = z _\r\n"
        "    + 1\r\n");
    EXPECT_EQ(f.comments, 2U);
    EXPECT_EQ(f.stringLiterals, 2U);
    EXPECT_EQ(f.longestStringLiteral, 4U);  // a""b: the doubled quote counts as two bytes
    EXPECT_EQ(f.stringLiteralBytes, 6U);
    EXPECT_FLOAT_EQ(f.averageStringLiteralLength, 3.0F);
    EXPECT_EQ(f.greatestIndentation, 4U);
    EXPECT_EQ(f.notEqualOperators, 1U);
    EXPECT_EQ(f.lineContinuations, 1U);
    // "-", "*", "/", "\", "&", "+", "=", "(", ":"
    const std::array<uint32_t, DocInfo::kOperatorCount> operators = {1, 1, 1, 1, 1, 2, 4, 2, 1};
    EXPECT_EQ(f.operators, operators);
    // "Remark" is code, not a comment (two comments only).
    EXPECT_EQ(KeywordCount(f, "then"), 1U);
    EXPECT_EQ(KeywordCount(f, "comment"), 0U);
}

TEST(DocInfoFeatures, NoLiteralsGiveAZeroAverage) {
    const auto f = Scan("x = 1\r\n");
    EXPECT_EQ(f.stringLiterals, 0U);
    EXPECT_EQ(f.averageStringLiteralLength, 0.0F);
}

TEST(DocInfoFeatures, ObjectCreationScores) {
    struct Case {
        const char* name;
        std::string source;
        uint32_t score;
    };
    const Case cases[] = {
        {"quoted class name", "Set o = CreateObject(\"WScript.Shell\")\r\n", 1},
        {"call, ampersand and a quoted letter", "Set o = CreateObject(Chr(87) & \"a\")\r\n", 55},
        {"moniker with braces and four dashes", "Set o = GetObject new:{72C24DD5-D70A-438B-8A42-98424B88AFB8} x\r\n", 6},
        {"plus and ampersand", "CreateObject(a + b & \"c\")\r\n", 7 * 5},
        {"double-quoted argument after a space", "CreateObject \"Scripting.FileSystemObject\" x\r\n", 1},
        {"name followed by neither space nor parenthesis", "GetObjectx(\"a\")\r\n", 0},
        {"lower case is no call", "createobject(\"WScript.Shell\")\r\n", 0},
        {"argument closed within the scan limit", "CreateObject(" + std::string(4000, 'a') + ")\r\n", 3},
        {"argument not closed within the scan limit", "CreateObject(" + std::string(5000, 'a') + ")\r\n", 0},
        {"argument never closed", "CreateObject(abc", 0},
        {"parenthesis inside a string is not counted", "CreateObject(\"a)b\" & (c))\r\n", 55},
        {"double-quoted argument ends at a space after a quote", "CreateObject \"a b\" x\r\n", 1},
        {"escaped quote does not open a string", "CreateObject(\\\"a) \"\r\n", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scan(c.source).greatestObjectCreationScore, c.score) << c.name;
    }
}

// An unclosed call must not walk its argument up to the scan limit: a source made of calls
// would cost thousands of steps per byte (a 310 KB document would hold a scoring worker for
// half a minute). The ends are looked up in an index built once per block: the bytes indexed
// stay within twice the source, whatever the shape of the calls.
TEST(DocInfoFeatures, ObjectCreationScanIsLinear) {
    struct Case {
        const char* name;
        std::string unit;
        uint32_t score;
    };
    const Case cases[] = {
        {"unclosed parenthesised calls", "CreateObject(", 0},
        {"unclosed calls after a space", "GetObject (", 0},
        {"plain arguments opening a parenthesis", "CreateObject a(", 0},
        {"double-quoted arguments never followed by a space", "CreateObject \"(", 0},
        {"single-quoted arguments never followed by a space", "CreateObject '(", 0},
        {"closed calls", "CreateObject(x) ", 3},
    };
    for (const Case& c : cases) {
        std::string source;
        while (source.size() < 310 * 1024) source += c.unit;
        DocInfo doc;
        doc.ScanSource(source.data(), static_cast<uint32_t>(source.size()));
        EXPECT_EQ(doc.Features().greatestObjectCreationScore, c.score) << c.name;
        EXPECT_LE(doc.ArgumentBytesIndexed(), 2 * source.size()) << c.name;
    }
}

TEST(DocInfoFeatures, AttributeHeaderIsBlankedOnlyAtTheTop) {
    const auto top = Scan("Attribute VB_Name = \"Module1\"\r\nSub Foo()\r\nEnd Sub\r\n");
    EXPECT_EQ(KeywordCount(top, "attribute"), 0U);
    EXPECT_EQ(KeywordCount(top, "vb"), 0U);
    EXPECT_EQ(KeywordCount(top, "sub"), 2U);
    EXPECT_EQ(top.stringLiterals, 0U);

    const auto late = Scan("Sub Foo()\r\nAttribute VB_Name = \"Module1\"\r\nEnd Sub\r\n");
    EXPECT_EQ(KeywordCount(late, "attribute"), 1U);
    EXPECT_EQ(KeywordCount(late, "vb"), 1U);
    EXPECT_EQ(KeywordCount(late, "name"), 1U);
    EXPECT_EQ(late.stringLiterals, 1U);
}

TEST(DocInfoFeatures, KeywordsOnlyFromCode) {
    struct Case {
        const char* name;
        const char* source;
        uint32_t count;
    };
    const Case cases[] = {
        {"code", "Set s = WScript.Shell\r\n", 1},
        {"string literal", "s = \"WScript.Shell\"\r\n", 0},
        {"comment", "' WScript.Shell\r\n", 0},
        {"object-creation argument", "Set s = CreateObject(\"WScript.Shell\")\r\n", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeywordCount(Scan(c.source), "wscript.shell"), c.count) << c.name;
    }
}

TEST(DocInfoFeatures, HostileSourcesStayInBounds) {
    // Every handler at the very end of the text: nothing may read past it.
    const char* endings[] = {"\"", "'", "Rem", "Rem ", " _", " _\r", "<", "Attribute", "Attribute VB_",
                             "Attribute VB_Name", "Attribute VB_Name =", "Attribute VB_Name = \"x",
                             "GetObject", "GetObject ", "CreateObject(", "CreateObject \"", "\r", "\n"};
    for (const char* ending : endings) {
        for (const std::string prefix : {"", "x\r\n"}) {
            std::string text = prefix + ending;
            DocInfo doc;
            doc.ScanSource(text.data(), static_cast<uint32_t>(text.size()));
            doc.CountKeywords(text.data());
        }
    }
    DocInfo doc;
    doc.ScanSource(nullptr, 10);
    doc.CountKeywords(nullptr);
    EXPECT_EQ(doc.Features().lines, 0U);
}

TEST(DocInfoFeatures, VectorLayout) {
    DocInfo doc;
    doc.SetKind(DocInfo::kKindMhtml);
    std::string text = "x = \"ab\" - 1\r\nSet s = WScript.Shell\r\n";
    doc.ScanSource(text.data(), static_cast<uint32_t>(text.size()));
    doc.CountKeywords(text.data());
    doc.Summarise();

    float* vector = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(doc.BuildFeatureVector(&vector, &count), Status::Success);
    ASSERT_EQ(count, 949U);
    EXPECT_EQ(vector[0], 3.0F);
    EXPECT_EQ(vector[7], 2.0F);    // longest literal
    EXPECT_EQ(vector[9], 1.0F);    // literals
    EXPECT_EQ(vector[10], 2.0F);   // average literal length
    EXPECT_EQ(vector[14], 3.0F);   // lines
    EXPECT_EQ(vector[18], 1.0F);   // "-"
    EXPECT_EQ(vector[24], 2.0F);   // "="
    const auto keywords = DocInfo::Keywords();
    const auto shell = std::find(keywords.begin(), keywords.end(), "wscript.shell") - keywords.begin();
    const auto set = std::find(keywords.begin(), keywords.end(), "set") - keywords.begin();
    EXPECT_EQ(vector[27 + shell], 1.0F);
    EXPECT_EQ(vector[27 + set], 1.0F);
    float total = 0;
    for (uint32_t i = 27; i < count; ++i) total += vector[i];
    EXPECT_EQ(total, 2.0F);  // set and wscript.shell ("x" and "s" are no keywords)
    Memory::Free(vector);

    EXPECT_EQ(doc.BuildFeatureVector(nullptr, &count), Status::InvalidParameter);
}

TEST(DocInfoFeatures, LogFeaturesWritesTheValuesLast) {
    DocInfo doc;
    const float values[] = {1.0F, 0.0F, 4096.0F};
    testing::LogCapture capture;
    ASSERT_EQ(doc.LogFeatures(values, 3), Status::Success);
    const auto lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find("Features: 1,0,4096,"), std::string::npos) << lines.back().text;
    EXPECT_EQ(lines.back().level, Logging::Info);
    EXPECT_EQ(doc.LogFeatures(nullptr, 3), Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
