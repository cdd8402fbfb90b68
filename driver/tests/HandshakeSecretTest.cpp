// The handshake secret's file: used only when nobody but root can have read or replaced it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "driver/testing/RunningDriver.h"
#include "driver/wire/Endpoints.h"
#include "driver/wire/HandshakeSecret.h"
#include "foundation/testing/Files.h"
#include "platform/Paths.h"

namespace gardelin::driver {
namespace {

class HandshakeSecretTest : public ::testing::Test {
protected:
    void MakeStateDir(unsigned mode = 0700) {
        ASSERT_TRUE(Platform::MakeDirectories(Platform::StateDir(), 0700));
        ASSERT_EQ(::chmod(Platform::StateDir().c_str(), mode), 0);
    }

    void WriteSecret(const std::vector<uint8_t>& bytes, unsigned mode = 0600) {
        MakeStateDir();
        gardelin::testing::WriteFile(HandshakeSecretPath(), bytes, {.mode = mode});
    }

    static std::vector<uint8_t> Bytes(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
        return bytes;
    }

    testing::TestRoot root_{"handshake-secret"};
};

TEST_F(HandshakeSecretTest, BuiltInDefaultWithoutAFileAndTheFileWhenItIsSound) {
    HandshakeSecret withoutDirectory{};
    std::string refusal;
    ASSERT_EQ(LoadHandshakeSecret(&withoutDirectory, &refusal), 0);
    EXPECT_TRUE(refusal.empty());
    EXPECT_NE(withoutDirectory, HandshakeSecret{});

    MakeStateDir();
    HandshakeSecret withoutFile{};
    ASSERT_EQ(LoadHandshakeSecret(&withoutFile, &refusal), 0);
    EXPECT_EQ(withoutFile, withoutDirectory);

    const std::vector<uint8_t> bytes = Bytes(32);
    WriteSecret(bytes);
    HandshakeSecret fromFile{};
    ASSERT_EQ(LoadHandshakeSecret(&fromFile, &refusal), 0);
    EXPECT_TRUE(std::equal(fromFile.begin(), fromFile.end(), bytes.begin(), bytes.end()));
}

TEST_F(HandshakeSecretTest, AFileOthersCouldReadOrReplaceIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned mode;
        int error;
    };
    const Case cases[] = {
        {"readable by others", Bytes(32), 0644, EACCES},
        {"readable by group", Bytes(32), 0640, EACCES},
        {"short", Bytes(31), 0600, EINVAL},
        {"long", Bytes(33), 0600, EINVAL},
        {"empty", Bytes(0), 0600, EINVAL},
    };
    for (const Case& c : cases) {
        WriteSecret(c.bytes, c.mode);
        HandshakeSecret secret{};
        std::string refusal;
        EXPECT_EQ(LoadHandshakeSecret(&secret, &refusal), c.error) << c.name;
        EXPECT_NE(refusal.find(HandshakeSecretPath()), std::string::npos) << c.name << ": " << refusal;
        EXPECT_EQ(secret, HandshakeSecret{}) << c.name;  // no secret at all, not the default
    }
}

TEST_F(HandshakeSecretTest, LinksOtherOwnersAndAnOpenDirectoryAreRefused) {
    WriteSecret(Bytes(32));
    const std::string real = Platform::StateDir() + "/real.secret";
    ASSERT_EQ(::rename(HandshakeSecretPath().c_str(), real.c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), HandshakeSecretPath().c_str()), 0);
    HandshakeSecret secret{};
    std::string refusal;
    EXPECT_EQ(LoadHandshakeSecret(&secret, &refusal), ELOOP);
    EXPECT_NE(refusal.find("symbolic link"), std::string::npos) << refusal;

    ASSERT_EQ(::unlink(HandshakeSecretPath().c_str()), 0);
    ASSERT_EQ(::rename(real.c_str(), HandshakeSecretPath().c_str()), 0);
    ASSERT_EQ(::chown(HandshakeSecretPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(LoadHandshakeSecret(&secret, &refusal), EPERM);

    ASSERT_EQ(::chown(HandshakeSecretPath().c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(LoadHandshakeSecret(&secret, &refusal), 0);
    // Whoever may write into the directory could swap the file: refused as well.
    ASSERT_EQ(::chmod(Platform::StateDir().c_str(), 0777), 0);
    EXPECT_EQ(LoadHandshakeSecret(&secret, &refusal), EACCES);
    EXPECT_FALSE(refusal.empty());
}

TEST(HandshakeProofs, CompareWholeDigests) {
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(ProofsEqual(a, b, sizeof(a)));
    b[31] = 1;
    EXPECT_FALSE(ProofsEqual(a, b, sizeof(a)));
    b[31] = 0;
    b[0] = 0x80;
    EXPECT_FALSE(ProofsEqual(a, b, sizeof(a)));
    EXPECT_FALSE(ProofsEqual(a, nullptr, sizeof(a)));
}

}  // namespace
}  // namespace gardelin::driver
