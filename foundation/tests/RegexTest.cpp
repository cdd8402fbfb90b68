#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Regex.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

struct MatchCase {
    const char* name;
    const char* pattern;
    uint32_t flags;
    std::string subject;
    int32_t status;
    std::vector<std::string> captures;  // whole match first
};

class RegexMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexMatch, GivesTheExpectedCaptures) {
    const MatchCase& c = GetParam();
    Regex regex;
    ASSERT_EQ(regex.Compile(c.pattern, c.flags), Status::Success);
    std::vector<std::string> strings;
    EXPECT_EQ(regex.MatchSubstrings(c.subject.data(), c.subject.size(), 10, &strings), c.status);
    EXPECT_EQ(strings, c.captures);
}

const std::string kHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nETag: \"abc123\"\r\nX-A: b\r\n";

INSTANTIATE_TEST_SUITE_P(
    Regex, RegexMatch,
    ::testing::Values(
        MatchCase{"Etag", "etag:\\s*\"([a-z0-9]+)\"", 1, kHeaders, 0, {"ETag: \"abc123\"", "abc123"}},
        MatchCase{"EtagCaseSensitive", "etag:\\s*\"([a-z0-9]+)\"", 0, kHeaders, -7, {}},
        MatchCase{"Unanchored", "b", 0, "ab", 0, {"b"}}, MatchCase{"Anchored", "b", 8, "ab", -7, {}},
        MatchCase{"AnchoredAtStart", "a", 8, "ab", 0, {"a"}},
        MatchCase{"HighFlagsIgnored", "B", 16 | 32 | 0x80000000u, "b", -7, {}},
        MatchCase{"HighFlagsKeepCaseless", "B", 17, "b", 0, {"b"}},
        MatchCase{"CaselessAscii", "hello", 1, "say HeLLo", 0, {"HeLLo"}},
        MatchCase{"CaselessFoldsAsciiOnly", "\xe9", 1, "\xc9", -7, {}},
        MatchCase{"DotIsOneByte", "^.$", 0, "\xc3\xa9", -7, {}},
        MatchCase{"TwoDotsTwoBytes", "^..$", 0, "\xc3\xa9", 0, {"\xc3\xa9"}},
        MatchCase{"DotStopsAtLineFeed", "a.b", 0, "a\nb", -7, {}},
        MatchCase{"DotAll", "a.b", 4, "a\nb", 0, {"a\nb"}},
        MatchCase{"CaselessDotAll", "<A.*?>", 5, "x<a\nb>y", 0, {"<a\nb>"}},
        MatchCase{"NotMultiline", "^b$", 0, "a\nb\nc", -7, {}},
        MatchCase{"Multiline", "^b$", 2, "a\nb\nc", 0, {"b"}},
        MatchCase{"GroupNotTakingPart", "(a)|(b)", 0, "b", 0, {"b", "", "b"}},
        MatchCase{"TrailingGroupsNotCounted", "(a)?b(c)?", 0, "b", 0, {"b"}},
        MatchCase{"SeveralGroups",
                  "(\\w+)@(\\w+)\\.com",
                  0,
                  "mail bob@example.com now",
                  0,
                  {"bob@example.com", "bob", "example"}},
        MatchCase{"EmbeddedZeroByte", "b", 0, std::string("a\0b", 3), 0, {"b"}},
        // An empty expression in a downloaded exception list matched every document and
        // silently suppressed alerts: the empty pattern compiles to nothing matchable.
        MatchCase{"EmptyPatternIsNotCompiled", "", 0, "xyz", -4, {}},
        MatchCase{"EmptyPatternEmptySubject", "", 0, "", -4, {}},
        MatchCase{"EmptyGroupMatchesEverything", "()", 0, "xyz", 0, {"", ""}},
        MatchCase{"EmptySubjectNoMatch", "a", 0, "", -7, {}},
        MatchCase{"BackslashPath",
                  "^c:\\\\windows\\\\.*\\.exe$",
                  1,
                  "C:\\Windows\\System32\\cmd.exe",
                  0,
                  {"C:\\Windows\\System32\\cmd.exe"}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(Regex, CompileRefusals) {
    const struct {
        const char* pattern;
        int32_t status;
    } cases[] = {
        {"(", -3},
        {"a)", -3},
        {"[a-", -3},
        {"a{2,1}", -3},
        {"(*UTF8)a", -3},  // no UTF mode
        {"(*UTF)a", -3},
        {"(*UCP)\\w", -3},  // no Unicode properties either
        {"(*CRLF)(*UCP)\\w", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
        Regex regex;
        ASSERT_EQ(regex.Compile("ok", 0), Status::Success);
        EXPECT_EQ(regex.Compile(c.pattern, 0), c.status);
        EXPECT_FALSE(regex.IsCompiled());
        EXPECT_TRUE(regex.Pattern().empty());
    }
    // A null pattern is refused before anything is dropped.
    Regex regex;
    ASSERT_EQ(regex.Compile("ok", 0), Status::Success);
    EXPECT_EQ(regex.Compile(nullptr, 0), Status::InvalidParameter);
    EXPECT_EQ(regex.Pattern(), "ok");
    // Start items that do not touch the character model stay available.
    EXPECT_EQ(regex.Compile("(*CRLF)^b$", 2), Status::Success);
}

TEST(Regex, FailedCompileLeavesObjectUncompiled) {
    Regex regex;
    ASSERT_EQ(regex.Compile("abc", 0), Status::Success);
    EXPECT_EQ(regex.Compile("(", 0), Status::InvalidInput);
    int vector[30];
    size_t count = 0;
    EXPECT_EQ(regex.Exec("abc", 3, 10, vector, 30, &count), Status::InvalidState);
    std::vector<std::string> strings;
    EXPECT_EQ(regex.MatchSubstrings("abc", 3, 10, &strings), Status::InvalidState);

    Regex fresh;
    EXPECT_EQ(fresh.Exec("abc", 3, 10, vector, 30, &count), Status::InvalidState);
    fresh.Reset();
    EXPECT_EQ(fresh.Exec("abc", 3, 10, vector, 30, &count), Status::InvalidState);
}

TEST(Regex, ExecParametersAndOffsets) {
    Regex regex;
    ASSERT_EQ(regex.Compile("(b+)(x)?", 0), Status::Success);
    int vector[30];
    size_t count = 0;
    EXPECT_EQ(regex.Exec(nullptr, 3, 10, vector, 30, &count), Status::InvalidParameter);
    EXPECT_EQ(regex.Exec("abb", 3, 10, nullptr, 30, &count), Status::InvalidParameter);
    EXPECT_EQ(regex.Exec("abb", 3, 0, vector, 30, &count), Status::InvalidParameter);
    EXPECT_EQ(regex.Exec("abb", 3, 10, vector, 30, nullptr), Status::InvalidParameter);

    ASSERT_EQ(regex.Exec("abbc", 4, 10, vector, 30, &count), Status::Success);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(vector[0], 1);
    EXPECT_EQ(vector[1], 3);
    EXPECT_EQ(vector[2], 1);
    EXPECT_EQ(vector[3], 3);

    // The length bounds the subject: bytes beyond it are never read.
    EXPECT_EQ(regex.Exec("abbc", 1, 10, vector, 30, &count), Status::NotFound);

    // A subject longer than PCRE can address is refused before PCRE sees it.
    EXPECT_EQ(regex.Exec("abb", size_t{1} << 31, 10, vector, 30, &count), Status::TooBig);
}

TEST(Regex, TooManyResults) {
    Regex regex;
    ASSERT_EQ(regex.Compile("(a)", 0), Status::Success);
    {
        // n = 1 gives a vector of 3 ints: no room for the group, PCRE answers 0.
        LogCapture capture;
        std::vector<std::string> strings{"keep"};
        EXPECT_EQ(regex.MatchSubstrings("xa", 2, 1, &strings), Status::TooBig);
        EXPECT_EQ(strings, std::vector<std::string>{"keep"});
        EXPECT_EQ(capture.Count("Too many results (0) for[(a)] against:"), 1u);
        for (const auto& line : capture.Lines()) {
            if (line.text.find("Too many results") != std::string::npos) {
                EXPECT_EQ(line.level, Logging::Debug);
                // The subject is never printed: the line ends with the colon.
                EXPECT_EQ(line.text.substr(line.text.size() - 8), "against:");
            }
        }
    }
    {
        // Room in the vector, but more results than the caller asked for.
        LogCapture capture;
        int vector[30];
        size_t count = 0;
        EXPECT_EQ(regex.Exec("xa", 2, 1, vector, 30, &count), Status::TooBig);
        EXPECT_EQ(capture.Count("Too many results (2) for[(a)] against:"), 1u);
    }
}

TEST(Regex, NoMatchIsNotLoggedByExecButByMatchSubstrings) {
    Regex regex;
    ASSERT_EQ(regex.Compile("z", 0), Status::Success);
    int vector[30];
    size_t count = 0;
    {
        LogCapture capture;
        EXPECT_EQ(regex.Exec("abc", 3, 10, vector, 30, &count), Status::NotFound);
        EXPECT_TRUE(capture.Lines().empty());
    }
    {
        LogCapture capture;
        std::vector<std::string> strings{"a", "b"};
        EXPECT_EQ(regex.MatchSubstrings("abc", 3, 10, &strings), Status::NotFound);
        EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(capture.Contains("Regex:"));
        EXPECT_TRUE(capture.Contains("(Not found)"));
    }
}

TEST(Regex, AppendsAfterExistingStrings) {
    Regex regex;
    ASSERT_EQ(regex.Compile("(\\d+)-(\\d+)", 0), Status::Success);
    std::vector<std::string> strings{"first"};
    ASSERT_EQ(regex.MatchSubstrings("r 10-20", 7, 3, &strings), Status::Success);
    EXPECT_EQ(strings, (std::vector<std::string>{"first", "10-20", "10", "20"}));
}

// A pattern with nested quantifiers backtracks exponentially on a subject that almost
// matches; the step budget must end it with a clear error, and quickly.
TEST(Regex, CatastrophicBacktrackingEndsWithError) {
    const char* patterns[] = {"(a+)+$", "(a|aa)+$", "(.*a){12}$"};
    const std::string subject = std::string(64, 'a') + "b";
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        Regex regex;
        ASSERT_EQ(regex.Compile(pattern, 0), Status::Success);
        LogCapture capture;
        std::vector<std::string> strings;
        const auto start = std::chrono::steady_clock::now();
        const Status status = regex.MatchSubstrings(subject.data(), subject.size(), 10, &strings);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(status == Status::Timeout || status == Status::RecursionLimit) << status.value;
        EXPECT_LT(elapsed, std::chrono::seconds(2));
        EXPECT_TRUE(strings.empty());
        EXPECT_TRUE(capture.Contains("stopped with PCRE error"));
    }
}

// Each iteration of a repeated group nests one matcher frame on the stack: a long
// subject must hit the depth limit rather than the end of the stack.
TEST(Regex, DeepRecursionEndsWithError) {
    Regex regex;
    ASSERT_EQ(regex.Compile("(a|b)*c", 0), Status::Success);
    const std::string subject(200000, 'a');
    LogCapture capture;
    int vector[30];
    size_t count = 0;
    EXPECT_EQ(regex.Exec(subject.data(), subject.size(), 10, vector, 30, &count), Status::RecursionLimit);
    EXPECT_TRUE(capture.Contains("stopped with PCRE error -21"));

    // The same pattern still matches subjects within the depth budget.
    const std::string shorter = std::string(1000, 'a') + "c";
    EXPECT_EQ(regex.Exec(shorter.data(), shorter.size(), 10, vector, 30, &count), Status::Success);
}

TEST(Regex, OneCompiledPatternMatchedFromSeveralThreads) {
    Regex regex;
    ASSERT_EQ(regex.Compile("^(\\w+)\\.(exe|dll)$", 1), Status::Success);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string name = "file" + std::to_string(i) + (i % 2 ? ".EXE" : ".txt");
                std::vector<std::string> strings;
                const Status status = regex.MatchSubstrings(name.data(), name.size(), 3, &strings);
                const bool ok = i % 2 ? status == Status::Success && strings.size() == 3 &&
                                            strings[1] == "file" + std::to_string(i)
                                      : status == Status::NotFound;
                failures[t] += !ok;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Regex, MoveTransfersTheCompiledPattern) {
    Regex a;
    ASSERT_EQ(a.Compile("x+", 0), Status::Success);
    Regex b(std::move(a));
    EXPECT_FALSE(a.IsCompiled());
    EXPECT_TRUE(b.IsCompiled());
    EXPECT_EQ(b.Pattern(), "x+");
    Regex c;
    ASSERT_EQ(c.Compile("y", 0), Status::Success);
    c = std::move(b);
    std::vector<std::string> strings;
    EXPECT_EQ(c.MatchSubstrings("axxb", 4, 1, &strings), Status::Success);
    EXPECT_EQ(strings, std::vector<std::string>{"xx"});
}

}  // namespace
}  // namespace gardelin
