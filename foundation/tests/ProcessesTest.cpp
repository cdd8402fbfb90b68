#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/Processes.h"
#include "foundation/Strings.h"
#include "foundation/Users.h"
#include "foundation/tests/ProcessTestSupport.h"
#include "platform/Clock.h"
#include "platform/Descriptor.h"

namespace gardelin {
namespace {

using testing::RealPath;
using testing::Wide;

TEST(ProcessesTest, QueriesOfARunningChild) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());

    std::u16string path;
    ASSERT_EQ(Processes::GetImagePath(pid, &path), Status::Success);
    EXPECT_EQ(path, Wide(RealPath("/bin/sleep")));

    uint32_t parent = 0;
    ASSERT_EQ(Processes::GetParentPid(pid, &parent), Status::Success);
    EXPECT_EQ(parent, static_cast<uint32_t>(getpid()));

    uint32_t signer = 7;
    ASSERT_EQ(Processes::GetProtectionSigner(pid, &signer), Status::Success);
    EXPECT_EQ(signer, 0u);

    std::u16string commandLine;
    ASSERT_EQ(ProcessUtils::GetCommandLine(pid, &commandLine), Status::Success);
    EXPECT_EQ(commandLine, u"/bin/sleep 30");

    // The text behind the arguments in the child's memory is its environment.
    ProcessHandle handle;
    ASSERT_TRUE(Platform::OpenProcess(pid, &handle));
    std::u16string tail;
    ASSERT_EQ(ProcessUtils::ReadRemoteCommandLine(&handle, &commandLine, nullptr, &tail), Status::Success);
    EXPECT_EQ(commandLine, u"/bin/sleep 30");
    if (environ != nullptr && environ[0] != nullptr) {
        EXPECT_NE(tail.find(u'='), std::u16string::npos);
    }
    uint8_t peb[472] = {};
    EXPECT_EQ(ProcessUtils::ReadRemotePeb(&handle, peb, nullptr), Status::NotSupported);
}

TEST(ProcessesTest, AnEndedProcessIsNotFoundThroughPidOrHandle) {
    testing::SleepingChild child;
    ASSERT_TRUE(child.Started());
    const uint32_t pid = static_cast<uint32_t>(child.Pid());
    ProcessHandle handle;
    ASSERT_TRUE(Platform::OpenProcess(pid, &handle));
    child.End();

    std::u16string text;
    uint32_t parent = 0;
    EXPECT_EQ(Processes::GetImagePath(pid, &text), Status::ExternalFailure);
    EXPECT_EQ(Processes::GetImagePathFromHandle(&handle, &text), Status::ExternalFailure);
    EXPECT_EQ(Processes::GetParentPidFromHandle(&handle, &parent), Status::ExternalFailure);
    EXPECT_EQ(ProcessUtils::ReadRemoteCommandLine(&handle, &text, nullptr, nullptr), Status::ExternalFailure);
    EXPECT_EQ(ProcessUtils::GetCommandLine(pid, &text), Status::ExternalFailure);
    EXPECT_EQ(Processes::GetImagePathFromHandle(nullptr, &text), Status::InvalidParameter);
}

TEST(ProcessesTest, ReadRemoteMemoryStopsOrFillsAtAnUnreadablePage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* area = static_cast<uint8_t*>(
        mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::fill_n(area, page, 0x5A);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    ProcessHandle self;
    ASSERT_TRUE(Platform::OpenProcess(static_cast<uint32_t>(getpid()), &self));
    const uint64_t address = reinterpret_cast<uintptr_t>(area);

    std::vector<uint8_t> bytes;
    ASSERT_EQ(Processes::ReadRemoteMemory(&self, address, &bytes, page * 2, false, 0), Status::Success);
    ASSERT_EQ(bytes.size(), page);
    EXPECT_EQ(bytes.front(), 0x5A);

    ASSERT_EQ(Processes::ReadRemoteMemory(&self, address, &bytes, page * 2, true, 0xCC), Status::Success);
    ASSERT_EQ(bytes.size(), page * 2);
    EXPECT_EQ(bytes[page - 1], 0x5A);
    EXPECT_EQ(bytes[page], 0xCC);
    EXPECT_EQ(bytes.back(), 0xCC);

    EXPECT_EQ(Processes::ReadRemoteMemory(nullptr, address, &bytes, 16, false, 0), Status::InvalidParameter);
    EXPECT_TRUE(bytes.empty());
    munmap(area, page * 2);
}

TEST(ProcessesTest, MappedFileNameOfAFileMapping) {
    const auto file = std::filesystem::temp_directory_path() / ("mapped-" + std::to_string(getpid()));
    std::ofstream(file) << std::string(4096, 'x');
    Platform::Descriptor fd(open(file.c_str(), O_RDONLY));
    ASSERT_GE(fd.Get(), 0);
    void* view = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd.Get(), 0);
    fd.Reset();
    ASSERT_NE(view, MAP_FAILED);
    ProcessHandle self;
    ASSERT_TRUE(Platform::OpenProcess(static_cast<uint32_t>(getpid()), &self));
    std::u16string path;
    EXPECT_EQ(Processes::GetMappedFileName(&self, reinterpret_cast<uintptr_t>(view) + 10, &path),
              Status::Success);
    EXPECT_EQ(path, Wide(file.string()));
    munmap(view, 4096);
    int onStack = 0;
    EXPECT_EQ(Processes::GetMappedFileName(&self, reinterpret_cast<uintptr_t>(&onStack), &path),
              Status::ExternalFailure);
    std::filesystem::remove(file);
}

TEST(ProcessesTest, SplitCommandLineFollowsTheSystemRules) {
    struct Case {
        const char16_t* line;
        std::vector<std::u16string> arguments;
    };
    const Case cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" -v", {u"C:\\Program Files\\x.exe", u"-v"}},
        {u"C:\\dir\\prog.exe \"a b\"  c", {u"C:\\dir\\prog.exe", u"a b", u"c"}},
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},      // 3 backslashes + quote: one backslash, a quote
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},  // 2 backslashes + quote: one backslash, end of quotes
        {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},    // backslashes not before a quote stay
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},        // "" inside quotes is a quote
        {u"\"C:\\a\\\" b", {u"C:\\a\\", u"b"}},    // the program name takes no escapes
        {u"p \"\"", {u"p", u""}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> arguments{u"old"};
        ASSERT_EQ(ProcessUtils::SplitCommandLine(Unicode(c.line), &arguments), Status::Success);
        EXPECT_EQ(arguments, c.arguments) << Unicode(c.line).GetUtf8(true);
        if (arguments.size() > 1) {
            // What Join writes, Split reads back (the program name aside, which has no escapes).
            std::vector<std::u16string> round;
            std::vector<std::u16string> tail(arguments.begin() + 1, arguments.end());
            tail.insert(tail.begin(), u"prog");
            ASSERT_EQ(ProcessUtils::SplitCommandLine(Unicode(ProcessUtils::JoinCommandLine(tail)), &round),
                      Status::Success);
            EXPECT_EQ(round, tail);
        }
    }
    std::vector<std::u16string> self;
    ASSERT_EQ(ProcessUtils::SplitCommandLine(Unicode(u""), &self), Status::Success);
    ASSERT_EQ(self.size(), 1u);
    EXPECT_FALSE(self[0].empty());
}

TEST(ProcessesTest, PrivilegesAreCapabilities) {
    EXPECT_EQ(ProcessUtils::EnablePrivilege(u"SeNoSuchPrivilege"), Status::ExternalFailure);
    EXPECT_EQ(ProcessUtils::EnableThreadPrivilege(u"SeDebugPrivilege"), Status::ExternalFailure);
    EXPECT_EQ(ProcessUtils::SetThreadErrorMode(3), Status::Success);
    EXPECT_EQ(ProcessUtils::GetThreadErrorMode(), 3u);

    // In a child that gave up CAP_SYS_PTRACE, the debug privilege is refused every time.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &header, data);
        data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
        data[0].effective &= ~(1u << CAP_SYS_PTRACE);
        data[0].inheritable &= ~(1u << CAP_SYS_PTRACE);
        if (syscall(SYS_capset, &header, data) != 0) _exit(2);
        const bool refused = ProcessUtils::EnablePrivilege(u"SeDebugPrivilege") == Status::NotPermitted &&
                             ProcessUtils::EnablePrivilege(u"SeDebugPrivilege") == Status::NotPermitted;
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessesTest, AccountsOfUidsWithACacheOfAMinute) {
    // An account's id is its uid as decimal text, root's included: never a Windows SID.
    EXPECT_EQ(Users::IdForUid(0), u"0");
    EXPECT_EQ(Users::IdForUid(4294967295u), u"4294967295");
    uint32_t uid = 1;
    EXPECT_TRUE(Users::UidForId(u"1000", &uid));
    EXPECT_EQ(uid, 1000u);
    EXPECT_TRUE(Users::UidForId(u"0", &uid));
    EXPECT_EQ(uid, 0u);
    for (const char16_t* id : {u"", u"01", u"-1", u"1 ", u"4294967296", u"S-1-5-18", u"S-1-22-1-1000"})
        EXPECT_FALSE(Users::UidForId(id, &uid)) << Unicode(id).GetUtf8(true);

    static int64_t now = 1'000'000'000'000;
    Platform::SetMonotonicClock([] { return now; });
    std::u16string user, domain;
    uint64_t hits0 = 0, misses0 = 0, hits1 = 0, misses1 = 0;
    Users::AccountCacheStatistics(&hits0, &misses0);
    // An id no other test looks up: the first look-up is a miss, the second a hit.
    ASSERT_EQ(Users::LookupAccount(u"1", &user, &domain), Status::Success);
    EXPECT_EQ(user, u"daemon");
    EXPECT_FALSE(domain.empty());
    ASSERT_EQ(Users::LookupAccount(u"1", &user, &domain), Status::Success);
    Users::AccountCacheStatistics(&hits1, &misses1);
    EXPECT_EQ(hits1, hits0 + 1);
    EXPECT_EQ(misses1, misses0 + 1);
    now += 60'001'000'000;  // past the minute: looked up again
    ASSERT_EQ(Users::LookupAccount(u"0", &user, &domain), Status::Success);
    EXPECT_EQ(user, u"root");
    Platform::SetMonotonicClock(nullptr);

    EXPECT_EQ(Users::LookupAccount(u"not an id", &user, &domain), Status::ExternalFailure);
    EXPECT_EQ(Users::LookupAccount(u"S-1-5-18", &user, &domain), Status::ExternalFailure);
    EXPECT_EQ(Users::LookupAccount(u"4294967280", &user, &domain), Status::ExternalFailure);
}

}  // namespace
}  // namespace gardelin
