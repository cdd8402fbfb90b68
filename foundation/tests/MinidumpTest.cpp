#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/Minidump.h"
#include "foundation/Unicode.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;
using gardelin::testing::ReadFile;
using testing::LogCapture;

uint32_t U32(const std::string& d, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

struct Parsed {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> (size, rva)
};

// Reads the header and directory back, checking every stream lies inside the file.
bool Parse(const std::string& data, Parsed* out) {
    if (data.size() < 32 || U32(data, 0) != 0x504D444D || (U32(data, 4) & 0xFFFF) != 0xA793) return false;
    const uint32_t count = U32(data, 8);
    const uint32_t directory = U32(data, 12);
    if (directory + 12ull * count > data.size()) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = directory + 12 * i;
        const uint32_t size = U32(data, e + 4);
        const uint32_t rva = U32(data, e + 8);
        if (static_cast<uint64_t>(rva) + size > data.size()) return false;
        out->streams[U32(data, e)] = {size, rva};
    }
    return true;
}

class MinidumpTest : public ::testing::Test {
protected:
    void TearDown() override { Processes::SetBuildIdentity({}); }
    testing::TempDir temp_{"minidump"};
    std::string dir_ = temp_.Path();
};

TEST_F(MinidumpTest, SelfDumpParsesBackWithTheBuildStream) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";  // fills its field
    Processes::SetBuildIdentity({1700000000, "8.13.0", "8.13.0", commit});
    const std::string path = dir_ + "/agent.dmp";
    std::ofstream(path) << "old contents that must go";
    ::chmod(path.c_str(), 0644);
    const MinidumpExceptionInformation exception{static_cast<uint32_t>(::gettid()), nullptr, false};
    ASSERT_EQ(
        Processes::WriteSelfMinidump(Unicode(path).GetUtf16LE(false), Processes::kDumpNormal, &exception),
        Status::Success);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string data = ReadFile(path);
    Parsed parsed;
    ASSERT_TRUE(Parse(data, &parsed));
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 0x10000u}) EXPECT_EQ(parsed.streams.count(type), 1u) << type;

    const auto [userSize, userRva] = parsed.streams[0x10000];
    ASSERT_EQ(userSize, 176u);
    uint64_t buildTime = 0;
    std::memcpy(&buildTime, data.data() + userRva, 8);
    EXPECT_EQ(buildTime, 1700000000u);
    EXPECT_EQ(std::string(data.data() + userRva + 8), "8.13.0");
    EXPECT_EQ(std::string(data.data() + userRva + 72), "8.13.0");
    EXPECT_EQ(std::string(data.data() + userRva + 136, 40), commit);

    // At least this thread and this program's image.
    const auto [threadSize, threadRva] = parsed.streams[3];
    EXPECT_GE(U32(data, threadRva), 1u);
    EXPECT_EQ(threadSize, 4 + 48 * U32(data, threadRva));
    const auto [moduleSize, moduleRva] = parsed.streams[4];
    EXPECT_GE(U32(data, moduleRva), 1u);
    EXPECT_EQ(moduleSize, 4 + 108 * U32(data, moduleRva));
    EXPECT_EQ(U32(data, parsed.streams[6].second), static_cast<uint32_t>(::gettid()));
    // The stack is captured.
    const uint32_t memoryRva = parsed.streams[5].second;
    ASSERT_GE(U32(data, memoryRva), 1u);
    const uint32_t dataSize = U32(data, memoryRva + 4 + 8);
    const uint32_t dataRva = U32(data, memoryRva + 4 + 12);
    EXPECT_GT(dataSize, 0u);
    EXPECT_LE(static_cast<uint64_t>(dataRva) + dataSize, data.size());
}

TEST_F(MinidumpTest, FullDumpOfAnotherProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait for the exec, so the dump is of the small program and not of our copy.
    testing::Eventually([&] {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
        return !ec && exe.filename() == "sleep";
    });
    const std::string path = dir_ + "/child.dmp";
    const Status status =
        Processes::WriteMinidump(static_cast<uint32_t>(child), Unicode(path).GetUtf16LE(false),
                                 Processes::kDumpFull, nullptr, nullptr);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(status, Status::Success);
    const std::string data = ReadFile(path);
    Parsed parsed;
    ASSERT_TRUE(Parse(data, &parsed));
    EXPECT_EQ(parsed.streams.count(0x10000), 0u);  // only self dumps carry the build stream
    EXPECT_EQ(parsed.streams.count(6), 0u);
    EXPECT_GE(U32(data, parsed.streams[5].second), 1u);
    uint64_t flags = 0;
    std::memcpy(&flags, data.data() + 24, 8);
    EXPECT_EQ(flags, 0x1126u);
}

TEST_F(MinidumpTest, BuildStreamCutsLongTexts) {
    uint8_t stream[176];
    Processes::FormatBuildStream({1, std::string(100, 'v'), "m", std::string(50, 'c')}, stream);
    EXPECT_EQ(stream[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream + 8), 64), std::string(64, 'v'));
    EXPECT_EQ(stream[72], 'm');
    EXPECT_EQ(stream[73], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream + 136), 40), std::string(40, 'c'));
}

TEST_F(MinidumpTest, RefusesBadKindsLinksAndMissingProcesses) {
    const std::u16string path = Unicode(dir_ + "/x.dmp").GetUtf16LE(false);
    EXPECT_EQ(Processes::WriteSelfMinidump(path, 2, nullptr), Status::InvalidParameter);
    EXPECT_FALSE(fs::exists(dir_ + "/x.dmp"));

    // A link planted at the dump's name is not followed.
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, dir_ + "/link.dmp");
    LogCapture log;
    EXPECT_EQ(Processes::WriteSelfMinidump(Unicode(dir_ + "/link.dmp").GetUtf16LE(false), 0, nullptr),
              Status::FileWriteFailed);
    EXPECT_TRUE(log.Contains("Failed to open dump file (GLE"));
    EXPECT_EQ(ReadFile(target), "keep");

    EXPECT_EQ(Processes::WriteMinidump(0x7FFFFFF0u, path, 0, nullptr, nullptr), Status::ExternalFailure);
}

}  // namespace
}  // namespace gardelin
