#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LastError.h"
#include "platform/Spawn.h"

namespace gardelin::Platform {
namespace {

using Args = std::vector<std::string>;

TEST(SpawnCommandLineTest, SplitsAsTheWindowsRuntime) {
    struct Case {
        const char* line;
        Args expected;
    };
    const Case cases[] = {
        {R"("C:\Program Files\Corvane\agent.exe" version)",
         {R"(C:\Program Files\Corvane\agent.exe)", "version"}},
        // Backslashes in the program name are never escapes, even before a quote.
        {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
        {R"(C:\Program Files\agent.exe run)", {R"(C:\Program)", R"(Files\agent.exe)", "run"}},
        {"prog  a\t b ", {"prog", "a", "b"}},
        {R"(prog "a b" c)", {"prog", "a b", "c"}},
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},
        {R"(prog "" x)", {"prog", "", "x"}},
        {R"(prog "a""b")", {"prog", R"(a"b)"}},
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.expected) << c.line;
}

TEST(SpawnCommandLineTest, ResolvesProgramsWithoutTheWorkingDirectory) {
    std::string path;
    ASSERT_TRUE(ResolveProgram("true", &path));
    EXPECT_EQ(path.front(), '/');
    EXPECT_FALSE(ResolveProgram("/nonexistent/program", &path));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(ResolveProgram("/etc", &path));  // not a file
    EXPECT_FALSE(ResolveProgram("", &path));
}

TEST(SpawnCommandLineTest, SpawnReportsTheExitAndRefusesMissingPrograms) {
    SpawnOptions options;
    options.argv = {"false"};
    SpawnedProcess process;
    ASSERT_TRUE(Spawn(options, &process));
    int status = 0;
    ASSERT_EQ(::waitpid(process.Pid(), &status, 0), process.Pid());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    options.argv = {"/nonexistent/program"};
    EXPECT_FALSE(Spawn(options, &process));
    options.argv.clear();
    EXPECT_FALSE(Spawn(options, &process));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(SpawnCommandLineTest, AGatedChildNeverRunsWhenAbandoned) {
    SpawnOptions options;
    options.argv = {"true"};
    options.suspended = true;
    pid_t pid = -1;
    {
        SpawnedProcess process;
        ASSERT_TRUE(Spawn(options, &process));
        EXPECT_TRUE(process.IsSuspended());
        pid = process.Pid();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 127);  // left at the gate, not the program's 0
}

}  // namespace
}  // namespace gardelin::Platform
