#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <thread>

#include "foundation/File.h"
#include "foundation/FileSecurity.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/Wait.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class FileSecurityTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }
    TempDirectory dir_;
};

TEST_F(FileSecurityTest, ToNtDisposition) {
    const uint32_t table[][2] = {{1, 2}, {2, 0}, {3, 1}, {4, 3}, {5, 4}};
    for (const auto& row : table) {
        uint32_t nt = 99;
        EXPECT_EQ(File::ToNtDisposition(row[0], &nt), Status::Success);
        EXPECT_EQ(nt, row[1]);
    }
    uint32_t nt = 99;
    EXPECT_EQ(File::ToNtDisposition(0, &nt), Status::InvalidParameter);
    EXPECT_EQ(File::ToNtDisposition(6, &nt), Status::InvalidParameter);
    EXPECT_EQ(nt, 99u);
}

TEST_F(FileSecurityTest, NativeReadKeepsTheAccessTimeAndRefusesDirectories) {
    WriteFile(Path("f"), "content");
    const struct timespec old[2] = {{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("f").c_str(), old, 0), 0);
    FileHandle handle = kInvalidFileHandle;
    ASSERT_EQ(
        File::NtOpen(Unicode(Path("f")), FileRights::FileGenericRead, 7, NtDisposition::Open, 0, &handle),
        Status::Success);
    char buffer[16];
    EXPECT_EQ(::read(handle, buffer, sizeof(buffer)), 7);
    File::CloseHandleIfValid(&handle);
    struct stat st {};
    ASSERT_EQ(::stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

    EXPECT_EQ(
        File::NtOpen(Unicode(dir_.Path()), FileRights::FileGenericRead, 7, NtDisposition::Open, 0, &handle),
        Status::ExternalFailure);
    EXPECT_EQ(handle, kInvalidFileHandle);
    EXPECT_EQ(File::NtOpen(Unicode(Path("missing")), FileRights::FileGenericRead, 7, NtDisposition::Open, 0,
                           &handle),
              Status::ExternalFailure);
    // Overwriting needs write access.
    EXPECT_EQ(File::NtOpen(Unicode(Path("f")), FileRights::FileGenericRead, 7, NtDisposition::Overwrite, 0,
                           &handle),
              Status::ExternalFailure);
    EXPECT_EQ(ReadFile(Path("f")), "content");
    EXPECT_EQ(File::NtOpen(Unicode(Path("f")), FileRights::FileGenericRead, 7, 9, 0, &handle),
              Status::InvalidParameter);
    EXPECT_EQ(File::NtOpen(Unicode(""), FileRights::FileGenericRead, 7, NtDisposition::Open, 0, &handle),
              Status::InvalidParameter);
}

TEST_F(FileSecurityTest, NativeReadOfAFileTheCallerDoesNotOwnStillSucceeds) {
    // The access time can be kept only by the owner; anybody else still gets the file.
    FileHandle handle = kInvalidFileHandle;
    Status status = Status::UndefinedError;
    if (::geteuid() != 0) {
        status = File::NtOpen(Unicode("/etc/passwd"), FileRights::FileGenericRead, 7, NtDisposition::Open, 0,
                              &handle);
    } else {
        WriteFile(Path("root-owned"), "x", {.mode = 0644});
        ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
        // A thread whose file-system user is not root (and so lacks the owner override).
        std::thread([&] {
            ::setfsuid(65534);
            status = File::NtOpen(Unicode(Path("root-owned")), FileRights::FileGenericRead, 7,
                                  NtDisposition::Open, 0, &handle);
            ::setfsuid(0);
        }).join();
    }
    EXPECT_EQ(status, Status::Success);
    File::CloseHandleIfValid(&handle);
}

TEST_F(FileSecurityTest, WritingARunningProgramIsASharingViolation) {
    const std::string program = Path("program");
    {
        const std::string bytes = ReadFile("/bin/sleep");
        ASSERT_FALSE(bytes.empty());
        WriteFile(program, bytes, {.mode = 0755});
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), "program", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the program runs (its image is then write-protected).
    testing::Eventually([&] {
        const std::string exe = "/proc/" + std::to_string(child) + "/exe";
        char target[4096];
        const ssize_t got = ::readlink(exe.c_str(), target, sizeof(target));
        return got > 0 && std::string(target, static_cast<size_t>(got)) == program;
    });
    FileHandle handle = kInvalidFileHandle;
    EXPECT_EQ(
        File::NtOpen(Unicode(program), FileRights::FileGenericWrite, 7, NtDisposition::Open, 0, &handle),
        Status::SharingViolation);
    File file;
    EXPECT_EQ(file.Open(Unicode(program), FileAccess::Write), Status::SharingViolation);
    EXPECT_EQ(file.Open(Unicode(program), FileAccess::NativeWriteCompleteIfOplocked),
              Status::SharingViolation);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(FileSecurityTest, DescriptorsFromAccessLists) {
    SecurityAttributes attributes;
    ASSERT_EQ(File::BuildProtectedDirectorySecurity(&attributes, false), Status::Success);
    ASSERT_TRUE(attributes.descriptor.has_value());
    EXPECT_EQ(attributes.descriptor->owner, ::geteuid());
    EXPECT_EQ(attributes.descriptor->directoryMode, 0700u);
    EXPECT_EQ(attributes.descriptor->fileMode, 0600u);
    // A record that already holds a descriptor is left as it is.
    attributes.descriptor->directoryMode = 0711;
    EXPECT_EQ(File::BuildProtectedDirectorySecurity(&attributes, true), Status::InvalidParameter);
    EXPECT_EQ(attributes.descriptor->directoryMode, 0711u);

    SecurityAttributes readable;
    ASSERT_EQ(File::BuildProtectedDirectorySecurity(&readable, true), Status::Success);
    EXPECT_EQ(readable.descriptor->directoryMode, 0755u);
    EXPECT_EQ(readable.descriptor->fileMode, 0644u);

    const struct {
        const char16_t* sddl;
        int32_t status;
        uint32_t directoryMode;
    } cases[] = {
        {u"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;WD)", Status::Success, 0755},
        {u"D:(A;;GRGW;;;BA)(A;;GR;;;AU)", Status::Success, 0755},
        {u"D:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)", Status::Success, 0700},
        {u"D:P(D;;FA;;;WD)(A;;FA;;;SY)", Status::ExternalFailure, 0},  // deny entries are not guessed at
        {u"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", Status::ExternalFailure, 0},
        {u"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", Status::ExternalFailure, 0},
        {u"O:SY", Status::ExternalFailure, 0},  // no DACL would mean everyone, everything
        {u"D:(A;;FA;;;SY", Status::ExternalFailure, 0},
        {u"garbage", Status::ExternalFailure, 0},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(Unicode(item.sddl).GetUtf8(true));
        gardelin::testing::LogCapture capture;
        SecurityAttributes parsed;
        EXPECT_EQ(File::SecurityDescriptorFromString(item.sddl, &parsed), item.status);
        if (item.status == Status::Success) {
            EXPECT_EQ(parsed.descriptor->directoryMode, item.directoryMode);
        } else {
            EXPECT_FALSE(parsed.descriptor.has_value());
            EXPECT_TRUE(capture.Contains("ConvertStringSecurityDescriptorToSecurityDescriptor() failed: 87"));
        }
    }
    EXPECT_EQ(File::SecurityDescriptorFromString(nullptr, &attributes), Status::InvalidInput);
}

TEST_F(FileSecurityTest, ProtectDirectory) {
    ASSERT_EQ(::mkdir(Path("open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
    EXPECT_EQ(File::ProtectDirectory(Unicode(Path("open")), false), Status::Success);
    EXPECT_EQ(ModeOf(Path("open")), 0700u);
    EXPECT_EQ(File::ProtectDirectory(Unicode(Path("open")), true), Status::Success);
    EXPECT_EQ(ModeOf(Path("open")), 0755u);

    // Applied to a file, it gives the file its owner-only form.
    WriteFile(Path("state"), "s", {.mode = 0666});
    EXPECT_EQ(File::ProtectDirectory(Unicode(Path("state")), false), Status::Success);
    EXPECT_EQ(ModeOf(Path("state")), 0600u);

    // A link is refused and what it leads to is left alone.
    ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Path("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("link").c_str()), 0);
    gardelin::testing::LogCapture capture;
    EXPECT_EQ(File::ProtectDirectory(Unicode(Path("link")), false), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("SetSecurityInfo() failed: "));
    EXPECT_EQ(ModeOf(Path("elsewhere")), 0777u);

    EXPECT_EQ(File::ProtectDirectory(Unicode(""), false), Status::InvalidInput);
    EXPECT_EQ(File::ProtectDirectory(Unicode(Path("missing")), false), Status::ExternalFailure);
}

TEST_F(FileSecurityTest, CreateDirectoryWithSecurity) {
    SecurityAttributes protectedAttributes;
    ASSERT_EQ(File::BuildProtectedDirectorySecurity(&protectedAttributes, false), Status::Success);
    SecurityAttributes readable;
    ASSERT_EQ(File::BuildProtectedDirectorySecurity(&readable, true), Status::Success);

    const mode_t saved = ::umask(0);  // the descriptor holds whatever the umask
    EXPECT_EQ(File::CreateDirectoryWithSecurity(Unicode(Path("private")), &protectedAttributes),
              Status::Success);
    EXPECT_EQ(File::CreateDirectoryW(Unicode(Path("shared")).GetWide(false), &readable), Status::Success);
    EXPECT_EQ(File::CreateDirectory(Unicode(Path("default"))), Status::Success);
    ::umask(saved);
    EXPECT_EQ(ModeOf(Path("private")), 0700u);
    EXPECT_EQ(ModeOf(Path("shared")), 0755u);
    EXPECT_EQ(ModeOf(Path("default")), 0777u);

    // An existing directory is a failure and stays as it was.
    EXPECT_EQ(File::CreateDirectoryWithSecurity(Unicode(Path("default")), &protectedAttributes),
              Status::ExternalFailure);
    EXPECT_EQ(ModeOf(Path("default")), 0777u);
    EXPECT_EQ(File::CreateDirectoryW(u"", nullptr), Status::InvalidParameter);
}

TEST_F(FileSecurityTest, TrustLabelsAreNotSupported) {
    EXPECT_EQ(File::SetProcessTrustLabel(u"/opt/Corvane/Gardelin", kSecurityObjectFile, 0x1200A9, true),
              Status::NotSupported);
    EXPECT_EQ(File::SetProcessTrustLabel(u"/opt/Corvane/Gardelin", kSecurityObjectFile, 0, false),
              Status::NotSupported);
    EXPECT_EQ(File::SetProcessTrustLabel(nullptr, kSecurityObjectRegistryKey, 0x20019, true),
              Status::InvalidParameter);
}

}  // namespace
}  // namespace gardelin
