#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/Version.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

TEST(Version, ParseTable) {
    struct Case {
        const char* text;
        uint32_t major, minor, patch;
        const char* suffix;
        bool logged;
    } cases[] = {
        {"5.4.1", 5, 4, 1, "", false},
        {"0.0.1", 0, 0, 1, "", false},
        {"1.2.3-rc1", 1, 2, 3, "rc1", false},
        {"7.0.0-rc-2", 7, 0, 0, "rc", false},  // later pieces are ignored
        {"10.0.19041", 10, 0, 19041, "", false},
        {"4294967295.0.0", 4294967295u, 0, 0, "", false},
        {"1.2.3--beta", 1, 2, 3, "beta", false},  // empty pieces are dropped
        {"-1.2.3", 1, 2, 3, "", false},
        {"1..2.3", 1, 2, 3, "", false},  // the dot split drops empty pieces too
        // Failures: the numbers stay 0; a suffix already read is kept.
        {"", 0, 0, 0, "", true},
        {"7.1", 0, 0, 0, "", true},
        {"1.2.3.4", 0, 0, 0, "", true},
        {"1.2.x", 0, 0, 0, "", true},
        {"1.2.x-beta", 0, 0, 0, "beta", true},
        {"5", 0, 0, 0, "", true},
        {"01.2.3", 0, 0, 0, "", true},  // strict numbers: no leading zero
        {"1.2.4294967296", 0, 0, 0, "", true},
        {" 1.2.3", 0, 0, 0, "", true},
        {"---", 0, 0, 0, "", true},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        const Version v = Version::Parse(c.text);
        EXPECT_EQ(v.Major(), c.major) << c.text;
        EXPECT_EQ(v.Minor(), c.minor) << c.text;
        EXPECT_EQ(v.Patch(), c.patch) << c.text;
        EXPECT_EQ(v.Suffix(), c.suffix) << c.text;
        EXPECT_EQ(capture.Contains("Version:"), c.logged) << c.text;
    }
}

TEST(Version, ToStringAndIsSet) {
    EXPECT_EQ(Version().ToString(), "0.0.0");
    EXPECT_FALSE(Version().IsSet());
    EXPECT_EQ(Version::Parse("1.2.3-rc1").ToString(), "1.2.3-rc1");
    EXPECT_EQ(Version::Parse("5.4.1").ToString(), "5.4.1");
    EXPECT_TRUE(Version::Parse("0.0.1").IsSet());
    EXPECT_TRUE(Version(0, 1, 0).IsSet());
    EXPECT_FALSE(Version::Parse("1.2.x-beta").IsSet());
    EXPECT_EQ(Version::Parse("1.2.x-beta").ToString(), "0.0.0-beta");
    // Numbers are read unsigned and printed signed.
    EXPECT_EQ(Version::Parse("4294967295.0.0").ToString(), "-1.0.0");
}

TEST(Version, CompareOrdersNumbersOnly) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.2.3", "1.2.3", 0},          {"1.2.3", "1.2.4", -1}, {"1.3.0", "1.2.9", 1},
        {"2.0.0", "10.0.0", -1},        {"10.0.0", "9.9.9", 1}, {"1.2.3-rc1", "1.2.3", 0},
        {"3000000000.0.0", "1.0.0", 1},  // unsigned order, though printed negative
        {"6.1.7601", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version::Parse(c.a).Compare(Version::Parse(c.b)), c.result) << c.a << " vs " << c.b;
        EXPECT_EQ(Version::Parse(c.b).Compare(Version::Parse(c.a)), -c.result) << c.b << " vs " << c.a;
    }
    EXPECT_FALSE(Version::Parse("1.2.3-rc1") == Version::Parse("1.2.3"));
    EXPECT_TRUE(Version::Parse("1.2.3-rc1") == Version(1, 2, 3, "rc1"));
}

}  // namespace
}  // namespace gardelin
