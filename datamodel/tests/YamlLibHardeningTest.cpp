// The YAML reader against hostile and broken policies: expansion budgeted by what the document
// holds, allocation failure as a status, error positions that point at the fault, and files
// read only through the policy file's checks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "datamodel/Map.h"
#include "datamodel/YamlLib.h"
#include "foundation/Buffer.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// Lets the address space grow by at most `headroom` bytes beyond what it is now.
void LimitAddressSpace(size_t headroom) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit value{limit, limit};
    if (::setrlimit(RLIMIT_AS, &value) != 0) ::_exit(100);
}

// Runs the body in a child process under the memory limit: the child's exit code, or 128 +
// the signal that ended it.
int RunUnderMemoryLimit(size_t headroom, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        LimitAddressSpace(headroom);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each level refers to the one before ten times: nine levels are 10^9 copies of the first.
std::string AliasBomb() {
    std::string text = "l0: &l0 \"xxxxxxxx\"\n";
    for (int level = 1; level <= 9; ++level) {
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i == 0 ? "*l" : ", *l") + std::to_string(level - 1);
        text += "]\n";
    }
    return text;
}

// The budget follows what the document holds, not the input's size: one that grew with the
// input, comments included, would let 15 MiB of comment around a small alias bomb expand to
// about half a gigabyte of JSON text, and running out of memory on the way would abort the
// process. The bomb is refused at the budget's floor, well within a memory limit far below
// what a size-grown budget would allow.
TEST(YamlLibBudgetTest, ACommentPaddedAliasBombIsRefusedWithinAMemoryLimit) {
    const std::string comment = "# " + std::string(998, 'c') + "\n";
    std::string padded;
    padded.reserve(15u << 20);
    while (padded.size() + comment.size() < (15u << 20) - 4096) padded += comment;
    padded += AliasBomb();
    const Buffer yaml{std::string_view(padded)};

    const int exitCode = RunUnderMemoryLimit(160u << 20, [&yaml] {
        LogCapture capture;
        std::string json;
        const Status status = YamlLib::ParseToJson(yaml, &json);
        if (!capture.Contains("Yaml document expands beyond")) return 99;
        return json.size() <= 2 * YamlLib::kBudgetFloor ? -static_cast<int32_t>(status) : 98;
    });
    EXPECT_EQ(exitCode, 4);
}

// An allocation failure inside libyaml or in the conversion is "Out of memory": neither is
// reported as a syntax error nor aborts the process. The child is a fresh run of
// this test program whose sanitizer lets a failed allocation return null as the C library's
// does.
TEST(YamlLibMemoryTest, AllocationFailureIsOutOfMemoryNotAnAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* previous = std::getenv("ASAN_OPTIONS");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    EXPECT_EXIT(
        {
            // One plain scalar of 48 MiB: the scanner's buffer for it cannot grow that far.
            Buffer yaml;
            if (yaml.Resize(48u << 20) != Status::Success) ::_exit(101);
            std::memset(yaml.Data(), 'x', yaml.Size());
            std::memcpy(yaml.Data(), "a: ", 3);
            LimitAddressSpace(24u << 20);
            Map target;
            ::_exit(-static_cast<int32_t>(YamlLib::LoadBuffer(yaml, target)));
        },
        ::testing::ExitedWithCode(6), "");
    if (previous != nullptr) {
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
}

// libyaml's reader errors (bad UTF-8, control characters) carry a byte offset but no mark,
// and were all reported at "line 1, column 1".
TEST(YamlLibErrorTest, SyntaxErrorsNameTheirLineAndColumn) {
    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {"a: 1\nb: \xff\n", "Yaml syntax error (invalid leading UTF-8 octet) at line 2, column 4"},
        {"a: 1\nkey: \xc3\xa9\x01\n",
         "Yaml syntax error (control characters are not allowed) at line 2, column 7"},
        {"a: 1\n\tb: 2\n",
         "Yaml syntax error (found a tab character that violates indentation) at line 2, column 1"},
        {"a: 1\nb: [x\n", "Yaml syntax error (did not find expected ',' or ']') at line 3, column 1"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        Map target;
        EXPECT_EQ(YamlLib::LoadBuffer(Buffer(std::string_view(c.yaml)), target), Status::InvalidState);
        EXPECT_TRUE(capture.Contains(c.message)) << c.message;
    }
}

// LoadFile read any file it was given: a policy reached through a link or writable by others
// was loaded by the logging and policy plugins even when the start-up had refused it.
TEST(YamlLibFileTest, LoadFileReadsOnlyAPolicyFileThatPassesItsChecks) {
    testing::TempDirectory directory;
    ::chmod(directory.Path().c_str(), 0755);
    const std::string real = directory / "real.yaml";
    const std::string link = directory / "link.yaml";
    const std::string writable = directory / "writable.yaml";
    testing::WriteFile(real, "inputs:\n- id: x\n", {.mode = 0600});
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    testing::WriteFile(writable, "inputs:\n- id: x\n", {.mode = 0666});
    ::chmod(writable.c_str(), 0666);
    for (const std::string& path : {link, writable}) {
        Map target;
        EXPECT_EQ(YamlLib::LoadFile(Unicode(path), target), Status::InvalidConfiguration) << path;
        EXPECT_TRUE(target.IsEmpty());
        Buffer json;
        EXPECT_EQ(YamlLib::FileToJson(Unicode(path), &json), Status::InvalidConfiguration) << path;
    }
    Map target;
    EXPECT_EQ(YamlLib::LoadFile(Unicode(real), target), Status::Success);
}

}  // namespace
}  // namespace gardelin
