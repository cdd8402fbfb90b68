#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "foundation/Memory.h"
#include "foundation/Strings.h"
#include "foundation/Utils.h"
#include "foundation/testing/Files.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

namespace fs = std::filesystem;

std::string Narrow(const std::u16string& text) {
    std::string out;
    EXPECT_EQ(Strings::WideToUtf8(text, &out), Status::Success);
    return out;
}

std::u16string Wide(const std::string& text) {
    std::u16string out;
    EXPECT_EQ(Strings::Utf8ToWide(text, &out), Status::Success);
    return out;
}

// A fresh directory, removed afterwards; also the root of system locations while it lives.
class UtilsFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.Path();
        Platform::SetRoot(dir_);
        if (const char* temp = std::getenv("TEMP")) savedTemp_ = temp;
    }
    void TearDown() override {
        if (savedTemp_) {
            ::setenv("TEMP", savedTemp_->c_str(), 1);
        } else {
            ::unsetenv("TEMP");
        }
        Platform::SetRoot("");
    }
    std::string Make(const std::string& name, bool directory) {
        const std::string path = dir_ + "/" + name;
        if (directory) {
            fs::create_directories(path);
        } else {
            testing::WriteFile(path, "x");
        }
        return path;
    }
    testing::TempDir temp_{"utils"};
    std::string dir_;
    std::optional<std::string> savedTemp_;
};

// ---- Path text -----------------------------------------------------------------------------

TEST(UtilsPath, DirectoryAndFileNameTable) {
    struct Case {
        const char* path;
        const char* directory;
        const char* name;
    } cases[] = {
        {"C:/a/b.txt", "C:\\a", "b.txt"},  // Windows form: the directory is written with "\\"
        {"C:\\a/b/c.txt", "C:\\a\\b", "c.txt"},
        {"\\\\srv/share/f", "\\\\srv\\share", "f"},
        {"C:\\a\\b.txt", "C:\\a", "b.txt"},  // Windows form: "\\" separates too
        {"b.txt", "", "b.txt"},
        {"C:\\a\\", "C:\\a", ""},
        {"/usr/bin/ls", "/usr/bin", "ls"},
        {"/ls", "/", "ls"},  // the root, not an empty text
        {"/", "/", ""},
        {"dir/", "dir", ""},
        {"\\a", "", "a"},
        {"C:", "", "C:"},
        // In a Linux path "\\" is a character of a name, never a separator: splitting on it
        // once turned the last name into "x.bin".
        {"a/b\\c", "a", "b\\c"},
        {"/tmp/q\"uo\nte\\x.bin", "/tmp", "q\"uo\nte\\x.bin"},
    };
    for (const auto& c : cases) {
        std::u16string directory = u"untouched";
        std::u16string name = u"untouched";
        ASSERT_EQ(Utils::GetDirectoryName(Wide(c.path), &directory), Status::Success) << c.path;
        ASSERT_EQ(Utils::GetFileName(Wide(c.path), &name), Status::Success) << c.path;
        EXPECT_EQ(Narrow(directory), c.directory) << c.path;
        EXPECT_EQ(Narrow(name), c.name) << c.path;

        Unicode uDirectory;
        Unicode uName;
        ASSERT_EQ(Utils::GetDirectoryName(Unicode(c.path), &uDirectory), Status::Success) << c.path;
        ASSERT_EQ(Utils::GetFileName(Unicode(c.path), &uName), Status::Success) << c.path;
        EXPECT_EQ(uDirectory.GetUtf8(false), c.directory) << c.path;
        EXPECT_EQ(uName.GetUtf8(false), c.name) << c.path;
    }
}

TEST(UtilsPath, EmptyPathsAreRefusedAndLogged) {
    testing::LogCapture capture;
    std::u16string out = u"keep";
    Unicode uOut("keep");
    EXPECT_EQ(Utils::GetDirectoryName(std::u16string(), &out), Status::InvalidParameter);
    EXPECT_EQ(Utils::GetFileName(std::u16string(), &out), Status::InvalidParameter);
    EXPECT_EQ(Utils::GetFullPathName(std::u16string(), &out), Status::InvalidParameter);
    EXPECT_EQ(Utils::GetLongPathName(std::u16string(), &out), Status::InvalidParameter);
    EXPECT_EQ(Utils::GetDirectoryName(Unicode(""), &uOut), Status::InvalidParameter);
    EXPECT_EQ(Utils::GetFileName(std::u16string(u"a"), nullptr), Status::InvalidParameter);
    EXPECT_EQ(out, u"keep");
    EXPECT_EQ(uOut.GetUtf8(false), "keep");
    EXPECT_EQ(capture.Count("Utils:"), 6u);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid parameter)"), 6u);
}

TEST(UtilsPath, FileExtensionTable) {
    struct Case {
        const char* path;
        const char* extension;
    } cases[] = {
        {"C:\\dir.d\\Archive.TAR.GZ", "gz"},
        {"C:\\dir.d\\file", ""},
        {"/x/dir.d\\file", "d\\file"},  // one Linux name: "\\" separates nothing
        {"report.docx:Zone.Identifier", "docx"},  // a stream name is no part of it
        {".profile", "profile"},
        {"a.b.c", "c"},
        {"/home/u/x.d/file", ""},
        {"/home/u/Photo.JPEG", "jpeg"},
        {"a.", ""},
        {"dir/", ""},
        {"n\xC3\xA4me.\xC3\x84Xt", "\xC3\x84xt"},  // only A-Z fold
    };
    for (const auto& c : cases) {
        Unicode out("stale");
        ASSERT_EQ(Utils::GetFileExtension(Unicode(c.path), &out), Status::Success) << c.path;
        EXPECT_EQ(out.GetUtf8(false), c.extension) << c.path;
        // The UTF-16 form gives the same extension.
        std::u16string wide = u"stale";
        ASSERT_EQ(Utils::GetFileExtension(Unicode(c.path).GetWide(false), &wide), Status::Success) << c.path;
        EXPECT_EQ(wide, Unicode(c.extension).GetWide(false)) << c.path;
    }
    Unicode out("stale");
    EXPECT_EQ(Utils::GetFileExtension(Unicode(""), &out), Status::InvalidParameter);
    EXPECT_TRUE(out.IsEmpty());  // emptied first
    std::u16string wide = u"stale";
    EXPECT_EQ(Utils::GetFileExtension(std::u16string(), &wide), Status::InvalidParameter);
    EXPECT_TRUE(wide.empty());
}

TEST(UtilsPath, FullPathNameResolvesLexically) {
    char cwdBuffer[PATH_MAX];
    ASSERT_NE(::getcwd(cwdBuffer, sizeof(cwdBuffer)), nullptr);
    const std::string cwd = cwdBuffer;
    const std::string parent = cwd == "/" ? "/" : fs::path(cwd).parent_path().string();
    struct Case {
        std::string path;
        std::string full;
    } cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/../x", "/x"},
        {"//a//b/", "/a/b/"},
        {"/", "/"},
        {"/a/b/..", "/a"},
        {"/no/such/dir/file", "/no/such/dir/file"},  // existence is not required
        {"x/y", (cwd == "/" ? "" : cwd) + "/x/y"},
        {".", cwd},
        {"..", parent},
    };
    for (const auto& c : cases) {
        std::u16string full;
        ASSERT_EQ(Utils::GetFullPathName(Wide(c.path), &full), Status::Success) << c.path;
        EXPECT_EQ(Narrow(full), c.full) << c.path;
        Unicode uFull;
        ASSERT_EQ(Utils::GetFullPathName(Unicode(c.path), &uFull), Status::Success) << c.path;
        EXPECT_EQ(uFull.GetUtf8(false), c.full) << c.path;
    }
}

TEST(UtilsPath, JoinPath) {
    std::u16string out = u"keep";
    ASSERT_EQ(Utils::JoinPath(u"/opt/dir", u"file.txt", &out), Status::Success);
    EXPECT_EQ(out, u"/opt/dir/file.txt");
    // A directory that ends with its separator (the state directory, a volume root) got a
    // second one: "state//scoring-copies".
    ASSERT_EQ(Utils::JoinPath(u"/opt/state/", u"scoring-copies", &out), Status::Success);
    EXPECT_EQ(out, u"/opt/state/scoring-copies");
    ASSERT_EQ(Utils::JoinPath(u"/", u".quarantine", &out), Status::Success);
    EXPECT_EQ(out, u"/.quarantine");
    out = u"keep";
    EXPECT_EQ(Utils::JoinPath(u"/opt", u"", &out), Status::InvalidParameter);
    EXPECT_EQ(Utils::JoinPath(u"", u"x", &out), Status::InvalidParameter);
    EXPECT_EQ(out, u"keep");

    Unicode uOut("keep");
    ASSERT_EQ(Utils::JoinPath(Unicode("/var/q"), Unicode(u"n\u00e4me"), &uOut), Status::Success);
    EXPECT_EQ(uOut.GetUtf8(false), "/var/q/n\xC3\xA4me");
    ASSERT_EQ(Utils::JoinPath(Unicode("/var/state/"), Unicode("scoring-copies"), &uOut), Status::Success);
    EXPECT_EQ(uOut.GetUtf8(false), "/var/state/scoring-copies");
    uOut = Unicode("keep");
    EXPECT_EQ(Utils::JoinPath(Unicode("/var/q"), Unicode(""), &uOut), Status::InvalidParameter);
    EXPECT_EQ(Utils::JoinPath(Unicode("/var/q"), Unicode(), &uOut), Status::InvalidParameter);
    EXPECT_EQ(uOut.GetUtf8(false), "keep");
}

// ---- File system ---------------------------------------------------------------------------

TEST_F(UtilsFsTest, PathTests) {
    const std::string directory = Make("sub", true);
    const std::string file = Make("sub/file.txt", false);
    const std::string dirLink = dir_ + "/dirlink";
    const std::string dangling = dir_ + "/dangling";
    ASSERT_EQ(::symlink(directory.c_str(), dirLink.c_str()), 0);
    ASSERT_EQ(::symlink((dir_ + "/missing").c_str(), dangling.c_str()), 0);

    struct Case {
        std::string path;
        bool exists, isDirectory, isFile;
    } cases[] = {
        {directory, true, true, false},
        {file, true, false, true},
        {dirLink, true, true, false},
        {dangling, true, false, true},  // the link itself exists
        {dir_ + "/missing", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::PathExists(Wide(c.path)), c.exists) << c.path;
        EXPECT_EQ(Utils::PathExists(Wide(c.path).c_str()), c.exists) << c.path;
        EXPECT_EQ(Utils::PathExists(Unicode(c.path)), c.exists) << c.path;
        EXPECT_EQ(Utils::IsDirectory(Wide(c.path)), c.isDirectory) << c.path;
        EXPECT_EQ(Utils::IsDirectory(Unicode(c.path)), c.isDirectory) << c.path;
        EXPECT_EQ(Utils::IsFile(Wide(c.path)), c.isFile) << c.path;
        EXPECT_EQ(Utils::IsFile(Unicode(c.path)), c.isFile) << c.path;
    }

    testing::LogCapture capture;
    EXPECT_FALSE(Utils::PathExists(static_cast<const char16_t*>(nullptr)));
    EXPECT_FALSE(Utils::PathExists(std::u16string()));
    EXPECT_FALSE(Utils::IsDirectory(std::u16string()));
    EXPECT_FALSE(Utils::IsFile(Unicode("")));
    EXPECT_EQ(capture.Count("(Invalid parameter)"), 4u);
    capture.Clear();
    EXPECT_FALSE(Utils::PathExists(Wide(dir_ + "/missing")));  // a plain "no": not logged
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_FALSE(Utils::IsFile(Wide(dir_ + "/missing")));
    EXPECT_TRUE(capture.Contains("(Failure in an external software component) because of system status (2/"));
}

TEST_F(UtilsFsTest, LongPathNameKeepsExistingPaths) {
    const std::string tilde = Make("PROGRA~1", true);
    const std::string plain = Make("Program Files", true);
    struct Case {
        std::u16string path;
    } cases[] = {{Wide(plain)}, {Wide(tilde)}, {u"\\\\?\\" + Wide(plain)}};
    for (const auto& c : cases) {
        std::u16string out;
        ASSERT_EQ(Utils::GetLongPathName(c.path, &out), Status::Success) << Narrow(c.path);
        EXPECT_EQ(out, c.path);
    }
    testing::LogCapture capture;
    std::u16string out = u"keep";
    EXPECT_EQ(Utils::GetLongPathName(Wide(dir_ + "/NOSUCH~1"), &out), Status::InvalidParameter);
    EXPECT_EQ(out, u"keep");
    EXPECT_TRUE(capture.Contains("(Invalid parameter) because of system status (2/"));
}

TEST_F(UtilsFsTest, TempDirectoryFollowsTempOrFallsBackToTheAgentsOwn) {
    ::setenv("TEMP", "/var/tmp/custom", 1);
    std::u16string temp;
    ASSERT_EQ(Utils::GetTempDirectory(&temp), Status::Success);
    EXPECT_EQ(temp, u"/var/tmp/custom");
    Unicode uTemp;
    ASSERT_EQ(Utils::GetTempDirectory(&uTemp), Status::Success);
    EXPECT_EQ(uTemp.GetUtf8(false), "/var/tmp/custom");

    ::unsetenv("TEMP");
    ASSERT_EQ(Utils::GetTempDirectory(&temp), Status::Success);
    EXPECT_EQ(Narrow(temp), dir_ + "/var/lib/corvane-gardelin/tmp");
    struct stat st {};
    ASSERT_EQ(::stat(Narrow(temp).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UtilsFsTest, MakeTempFilePathCreatesPrivateUnpredictableFiles) {
    ::setenv("TEMP", "/tmp", 1);  // a shared TEMP is not used for these files
    const std::string agentTemp = Platform::AgentTempDir();
    std::set<std::string> seen;
    for (const char* prefix : {"", "", "scan"}) {
        Unicode out;
        ASSERT_EQ(Utils::MakeTempFilePath(&out, prefix), Status::Success);
        const std::string path = out.GetUtf8(false);
        const std::string expectedPrefix = *prefix ? prefix : "fn";
        EXPECT_EQ(fs::path(path).parent_path().string(), agentTemp);
        const std::string name = fs::path(path).filename().string();
        ASSERT_EQ(name.size(), expectedPrefix.size() + 6) << name;
        EXPECT_EQ(name.substr(0, expectedPrefix.size()), expectedPrefix);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(seen.insert(path).second) << "name reused: " << path;
    }

    testing::LogCapture capture;
    Unicode out("keep");
    EXPECT_EQ(Utils::MakeTempFilePath(&out, "../../etc/x"), Status::InvalidParameter);
    EXPECT_EQ(Utils::MakeTempFilePath(nullptr, ""), Status::InvalidParameter);
    EXPECT_EQ(out.GetUtf8(false), "keep");

    // A directory that others may write to is refused rather than raced for.
    ASSERT_EQ(::chmod(agentTemp.c_str(), 0777), 0);
    EXPECT_EQ(Utils::MakeTempFilePath(&out, ""), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("because of system status (5/"));
    EXPECT_EQ(out.GetUtf8(false), "keep");
}

TEST(UtilsSystem, ProcessAndSystemFacts) {
    std::u16string module;
    ASSERT_EQ(Utils::GetModulePath(&module), Status::Success);
    EXPECT_EQ(Narrow(module), fs::read_symlink("/proc/self/exe").string());
    Unicode uModule;
    ASSERT_EQ(Utils::GetModulePath(&uModule), Status::Success);
    EXPECT_EQ(uModule.GetWide(false), module);
    EXPECT_EQ(Utils::GetModulePath(static_cast<Unicode*>(nullptr)), Status::InvalidParameter);

    if constexpr (sizeof(void*) == 8) {
        EXPECT_EQ(Utils::GetOsArchitecture().GetUtf8(false), "x64");
    }
    EXPECT_EQ(Utils::Is64BitOs(), Utils::GetOsArchitecture().GetUtf8(false) == "x64");
    EXPECT_NE(Utils::Is64BitOs(), Utils::Is32BitOs());
    EXPECT_EQ(Utils::IsUserAdmin(), ::geteuid() == 0);
    EXPECT_EQ(Utils::GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
}

// ---- Text ----------------------------------------------------------------------------------

TEST(UtilsText, GuidToString) {
    const Guid guid{0x0012abcd, 0x9abc, 0x00f0, {0x01, 0x02, 0x03, 0x04, 0xa5, 0xb6, 0xc7, 0xd8}};
    char* text = nullptr;
    ASSERT_EQ(Utils::GuidToString(guid, &text), Status::Success);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0012abcd-9abc-00f0-01020304a5b6c7d8");
    EXPECT_EQ(std::string(text).size(), 35u);

    char* occupied = text;
    EXPECT_EQ(Utils::GuidToString(guid, &occupied), Status::InvalidParameter);
    EXPECT_EQ(occupied, text);  // nothing replaced, nothing leaked
    EXPECT_EQ(Utils::GuidToString(guid, nullptr), Status::InvalidParameter);
    Memory::Free(text);
}

TEST(UtilsText, ToLowerFoldsOnlyAsciiCapitals) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    std::string lower;
    ASSERT_EQ(Utils::ToLower(all, &lower), Status::Success);
    ASSERT_EQ(lower.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        const int expected = (i >= 'A' && i <= 'Z') ? i + 32 : i;
        EXPECT_EQ(static_cast<unsigned char>(lower[i]), expected) << i;
    }

    std::u16string wide;
    ASSERT_EQ(Utils::ToLowerWide(u"C:\\PROGRAM Files\\\u00c4\u0130X", &wide), Status::Success);
    EXPECT_EQ(wide, u"c:\\program files\\\u00c4\u0130x");
    EXPECT_EQ(Utils::ToLower("x", nullptr), Status::InvalidParameter);
}

TEST(UtilsText, EqualsIgnoreCase) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"svchost.EXE", "SvcHost.exe", true},
        {"", "", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"\xC3\x84", "\xC3\xA4", false},                              // only A-Z fold
        {std::string("abc\0x", 5), std::string("abc\0y", 5), false},  // every unit counts
        {std::string("abc\0x", 5), "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(Utils::EqualsIgnoreCase(Wide(c.a), Wide(c.b)), c.equal) << c.a << " / " << c.b;
    }
}

TEST(UtilsText, WideToUtf8AndAddOverflows) {
    std::string out;
    EXPECT_EQ(Utils::WideToUtf8(u"gr\u00fc\u00dfe", &out), Status::Success);
    EXPECT_EQ(out,
              "gr\xC3\xBC\xC3\x9F"
              "e");
    testing::LogCapture capture;
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(Utils::WideToUtf8(lone, &out), Status::ExternalFailure);
    EXPECT_TRUE(capture.Contains("Utils:"));

    static_assert(!Utils::AddOverflows(0, 0));
    static_assert(!Utils::AddOverflows(0xFFFFFFFEu, 1));
    static_assert(Utils::AddOverflows(0xFFFFFFFFu, 1));
    static_assert(Utils::AddOverflows(0x80000000u, 0x80000000u));
}

}  // namespace
}  // namespace gardelin
