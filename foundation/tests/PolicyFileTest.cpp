// The policy file's checked read. The policy decides everything the agent does, so its owner
// and mode are checked: a policy written by an unprivileged user, reached through a link, or
// kept in a directory such a user can write is refused, never loaded and applied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/PolicyFile.h"
#include "foundation/Unicode.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/testing/TempDir.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

constexpr uid_t kOtherUid = 65534;
constexpr char kPolicy[] = "inputs:\n  - id: test\n";

class PolicyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(temp_.Path().c_str(), 0755);
        ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
    }

public:
    std::string Dir() const { return temp_ / "install"; }
    std::string Path() const { return Dir() + "/corvane-gardelin.yaml"; }

protected:
    testing::TempDir temp_{"policyfile"};
};

TEST_F(PolicyFileTest, RefusesWhatSomeoneElseCouldHaveWritten) {
    struct Case {
        const char* name;
        bool needsRoot;
        // Leaves something at Path() (and may change Dir()).
        std::function<void(PolicyFileTest&)> prepare;
        Status status;
        const char* reason;
    };
    const auto write = [](PolicyFileTest& t, mode_t mode) {
        testing::WriteFile(t.Path(), kPolicy, {.mode = mode});
        ::chmod(t.Path().c_str(), mode);
    };
    const Case cases[] = {
        {"a link to a good policy", false,
         [&](PolicyFileTest& t) {
             testing::WriteFile(t.Dir() + "/real.yaml", kPolicy, {.mode = 0600});
             ASSERT_EQ(::symlink((t.Dir() + "/real.yaml").c_str(), t.Path().c_str()), 0);
         },
         Status::InvalidConfiguration, "it is a symbolic link"},
        {"a dangling link", false,
         [](PolicyFileTest& t) { ASSERT_EQ(::symlink("/nonexistent", t.Path().c_str()), 0); },
         Status::InvalidConfiguration, "it is a symbolic link"},
        {"a directory", false, [](PolicyFileTest& t) { ASSERT_EQ(::mkdir(t.Path().c_str(), 0700), 0); },
         Status::InvalidType, "it is not a regular file"},
        // A FIFO would block a plain open until a writer came.
        {"a FIFO", false, [](PolicyFileTest& t) { ASSERT_EQ(::mkfifo(t.Path().c_str(), 0600), 0); },
         Status::InvalidType, "it is not a regular file"},
        {"owned by another user", true,
         [&](PolicyFileTest& t) {
             write(t, 0600);
             ASSERT_EQ(::chown(t.Path().c_str(), kOtherUid, kOtherUid), 0);
         },
         Status::InvalidConfiguration, "it is owned by another user (uid 65534)"},
        {"writable by group", false, [&](PolicyFileTest& t) { write(t, 0620); }, Status::InvalidConfiguration,
         "it is writable by group or others (mode 0620)"},
        {"writable by others", false, [&](PolicyFileTest& t) { write(t, 0602); },
         Status::InvalidConfiguration, "it is writable by group or others (mode 0602)"},
        {"in a directory writable by others", false,
         [&](PolicyFileTest& t) {
             write(t, 0600);
             ::chmod(t.Dir().c_str(), 0777);
         },
         Status::InvalidConfiguration, "it is in a directory writable by others"},
        // Others cannot replace our file in a sticky directory, but can plant the next one.
        {"in a sticky directory writable by others", false,
         [&](PolicyFileTest& t) {
             write(t, 0600);
             ::chmod(t.Dir().c_str(), 01777);
         },
         Status::InvalidConfiguration, "it is in a directory writable by others"},
        {"in a directory of another user", true,
         [&](PolicyFileTest& t) {
             write(t, 0600);
             ASSERT_EQ(::chown(t.Dir().c_str(), kOtherUid, kOtherUid), 0);
         },
         Status::InvalidConfiguration, "it is in a directory owned by another user"},
        {"beyond the size cap", false,
         [&](PolicyFileTest& t) {
             write(t, 0600);
             ASSERT_EQ(::truncate(t.Path().c_str(), PolicyFile::kMaxSize + 1), 0);  // sparse
         },
         Status::TooBig, "it is larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        std::filesystem::remove_all(Dir());
        ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
        c.prepare(*this);
        if (HasFatalFailure()) return;

        testing::LogCapture capture;
        Buffer out(std::string_view("untouched"));
        std::string reason;
        EXPECT_EQ(PolicyFile::Read(Path(), &out, &reason), c.status);
        EXPECT_EQ(out.View(), "untouched");
        const std::string expected = "Refusing policy file " + Path() + ": " + c.reason;
        EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;
        EXPECT_TRUE(capture.Contains(expected));
    }
}

TEST_F(PolicyFileTest, ReadsTheAgentsOwnFileAndWarnsOnceWhenOthersCanReadIt) {
    testing::WriteFile(Path(), kPolicy, {.mode = 0600});
    ::chmod(Path().c_str(), 0600);
    {
        testing::LogCapture capture;
        Buffer out;
        ASSERT_EQ(PolicyFile::Read(Unicode(Path()), &out), Status::Success);
        // The text and the zero byte that ends it.
        EXPECT_EQ(out.View(), std::string_view(kPolicy, sizeof(kPolicy)));
        EXPECT_FALSE(capture.Contains("readable by other users"));
    }
    // It may hold credentials: read, with one warning however often it is read.
    ::chmod(Path().c_str(), 0644);
    testing::LogCapture capture;
    for (int read = 0; read < 3; ++read) {
        Buffer out;
        ASSERT_EQ(PolicyFile::Read(Path(), &out), Status::Success);
        EXPECT_EQ(out.View(), std::string_view(kPolicy, sizeof(kPolicy)));
    }
    EXPECT_EQ(capture.Count("Policy file " + Path() + " is readable by other users (mode 0644)"), 1u);

    Buffer none;
    std::string reason;
    EXPECT_EQ(PolicyFile::Read(Dir() + "/missing.yaml", &none, &reason), Status::NotFound);
    EXPECT_NE(reason.find(Dir() + "/missing.yaml"), std::string::npos) << reason;
}

}  // namespace
}  // namespace gardelin
