// The quick look at bulk answers: it may say "all created" only where the full parse would
// have read the same, and it must say so for the answers stores really send.
#include "outputs/BulkAnswerScan.h"

#include <gtest/gtest.h>

#include <string>

#include "datamodel/Map.h"

namespace gardelin {
namespace {

using BulkAnswerScan::Verdict;

// What the consumer decided before the scan existed: every document created exactly when the
// whole answer parses and its "errors" reads false.
bool ParseSaysAllCreated(const std::string& answer) {
    Map parsed;
    bool errors = true;
    return parsed.FromJson(answer) == Status::Success && parsed.GetBool("errors", &errors) == Status::Success &&
           !errors;
}

std::string Items(size_t count) {
    std::string items;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) items += ",";
        items += "{\"create\":{\"_index\":\"logs-gardelin.events.process-default\",\"_id\":\"" + std::to_string(i) +
                 "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":2,\"successful\":1,\"failed\":0},"
                 "\"_seq_no\":" + std::to_string(i) + ",\"_primary_term\":1,\"status\":201}}";
    }
    return items;
}

// Objects nested `levels` deep around a number.
std::string Nested(size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(levels, '}');
}

TEST(BulkAnswerScanTest, SaysAllCreatedOnlyWhereTheParseReadsErrorsFalse) {
    struct Case {
        const char* name;
        std::string answer;
        Verdict verdict;
    };
    const Case cases[] = {
        // The answers stores send when every document was created.
        {"compact", "{\"took\":3,\"errors\":false,\"items\":[" + Items(3) + "]}", Verdict::AllCreated},
        {"blanks everywhere", " \r\n{ \"took\" : 3 ,\t\"errors\" :false , \"items\" : [ ] } \n", Verdict::AllCreated},
        {"errors last", "{\"items\":[" + Items(2) + "],\"errors\":false}", Verdict::AllCreated},
        {"simple escapes and null", "{\"errors\":false,\"x\":\"a\\\"b\\\\c\\/d\\n\",\"y\":null,\"z\":true}",
         Verdict::AllCreated},
        {"repeated key without an array", "{\"errors\":false,\"took\":1,\"took\":2}", Verdict::AllCreated},
        // Answers that need the parse: what it decides is not "all created" ...
        {"errors true", "{\"errors\":true,\"items\":[" + Items(1) + "]}", Verdict::NeedsParse},
        {"errors missing", "{\"took\":1,\"items\":[]}", Verdict::NeedsParse},
        {"errors a string", "{\"errors\":\"false\"}", Verdict::NeedsParse},
        {"errors repeated, true last", "{\"errors\":false,\"errors\":true}", Verdict::NeedsParse},
        {"errors nested only", "{\"took\":{\"errors\":false}}", Verdict::NeedsParse},
        {"truncated", "{\"errors\":false,\"items\":[{\"create\":{", Verdict::NeedsParse},
        {"top level array", "[{\"errors\":false}]", Verdict::NeedsParse},
        {"trailing comma", "{\"errors\":false,}", Verdict::NeedsParse},
        {"array in array", "{\"errors\":false,\"items\":[[1]]}", Verdict::NeedsParse},
        {"array under a repeated key", "{\"errors\":false,\"items\":1,\"items\":[1]}", Verdict::NeedsParse},
        {"mangled literal", "{\"errors\":fals}", Verdict::NeedsParse},
        {"leading zero", "{\"errors\":false,\"took\":01}", Verdict::NeedsParse},
        {"empty", "", Verdict::NeedsParse},
        {"control character in a string", "{\"errors\":false,\"x\":\"a\tb\"}", Verdict::NeedsParse},
        {"unknown escape", "{\"errors\":false,\"x\":\"\\q\"}", Verdict::NeedsParse},
        // ... or is, through forms the scan does not take; the parse then decides as before.
        {"fraction", "{\"took\":1.5,\"errors\":false}", Verdict::NeedsParse},
        {"negative", "{\"took\":-1,\"errors\":false}", Verdict::NeedsParse},
        {"unicode escape", "{\"errors\":false,\"x\":\"\\u00e9\"}", Verdict::NeedsParse},
        {"escaped key", "{\"err\\/ors\":true,\"errors\":false}", Verdict::NeedsParse},
        {"non-ASCII text", "{\"errors\":false,\"x\":\"caf\xc3\xa9\"}", Verdict::NeedsParse},
        {"text after the object", "{\"errors\":false} trailing", Verdict::NeedsParse},
        {"deeper than the scan goes", "{\"errors\":false,\"x\":" + Nested(BulkAnswerScan::kMaxDepth) + "}",
         Verdict::NeedsParse},
        {"NUL after the object", std::string("{\"errors\":false}\0x", 18), Verdict::NeedsParse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BulkAnswerScan::Scan(c.answer), c.verdict);
        if (c.verdict == Verdict::AllCreated) {
            EXPECT_TRUE(ParseSaysAllCreated(c.answer));
        }
    }
    EXPECT_EQ(BulkAnswerScan::Scan("{\"errors\":false,\"x\":" + Nested(BulkAnswerScan::kMaxDepth - 1) + "}"),
              Verdict::AllCreated);
    // A large answer of the usual kind is taken whole.
    EXPECT_EQ(BulkAnswerScan::Scan("{\"took\":30,\"errors\":false,\"items\":[" + Items(500) + "]}"),
              Verdict::AllCreated);
}

TEST(BulkAnswerScanTest, ArraysUnderKeysBeyondTheRememberedOnesAreLeftToTheParse) {
    std::string answer = "{\"errors\":false";
    for (size_t i = 0; i < BulkAnswerScan::kRememberedKeys; ++i) answer += ",\"k" + std::to_string(i) + "\":1";
    const std::string withArray = answer + ",\"k0\":[1]}";
    // The repeated key past the remembered ones is not compared: the scan leaves it.
    EXPECT_EQ(BulkAnswerScan::Scan(withArray), Verdict::NeedsParse);
    EXPECT_FALSE(ParseSaysAllCreated(withArray));
    EXPECT_EQ(BulkAnswerScan::Scan(answer + "}"), Verdict::AllCreated);
}

}  // namespace
}  // namespace gardelin
