#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/Files.h"
#include "foundation/testing/TempDir.h"
#include "platform/DataProtection.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

namespace gardelin::Platform {
namespace {

using Bytes = std::vector<uint8_t>;
using gardelin::testing::ReadFile;

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class DataProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.Path();
        SetRoot(root_);
    }
    void TearDown() override {
        SetRoot("");
    }

    static bool Protect(const Bytes& data, const Bytes& entropy, DataProtectionScope scope, Bytes* blob) {
        blob->assign(data.size() + kProtectedBlobOverhead, 0);
        return ProtectData(data, entropy, scope, *blob);
    }
    static bool Unprotect(const Bytes& blob, const Bytes& entropy, Bytes* data) {
        data->assign(UnprotectedLength(blob.size()), 0xEE);
        return UnprotectData(blob, entropy, *data);
    }

    testing::TempDir temp_{"dpapi"};
    std::string root_;
    const Bytes secret_ = ToBytes("quarantine record {\"metadata_path\":\"/q/1.mdata\"}");
    const Bytes entropy_ = ToBytes("per-record entropy");
};

TEST_F(DataProtectionTest, RoundTripsInBothScopes) {
    for (DataProtectionScope scope : {DataProtectionScope::CurrentUser, DataProtectionScope::LocalMachine}) {
        for (const Bytes& data : {secret_, Bytes()}) {
            Bytes first;
            Bytes second;
            ASSERT_TRUE(Protect(data, entropy_, scope, &first));
            ASSERT_TRUE(Protect(data, entropy_, scope, &second));
            EXPECT_EQ(first[0], kProtectedBlobVersion);
            EXPECT_EQ(first[1], static_cast<uint8_t>(scope));
            // A fresh nonce every time: equal data never gives equal blobs.
            EXPECT_NE(first, second);
            Bytes back;
            ASSERT_TRUE(Unprotect(first, entropy_, &back));
            EXPECT_EQ(back, data);
            ASSERT_TRUE(Unprotect(second, entropy_, &back));
            EXPECT_EQ(back, data);
        }
    }
    // No entropy at all is entropy of its own.
    Bytes blob;
    Bytes back;
    ASSERT_TRUE(Protect(secret_, {}, DataProtectionScope::CurrentUser, &blob));
    ASSERT_TRUE(Unprotect(blob, {}, &back));
    EXPECT_EQ(back, secret_);
    EXPECT_FALSE(Unprotect(blob, entropy_, &back));
}

TEST_F(DataProtectionTest, RefusesWrongEntropyAndEveryTamperedByte) {
    Bytes blob;
    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &blob));
    Bytes out;
    Bytes wrong = entropy_;
    wrong.back() ^= 1;
    EXPECT_FALSE(Unprotect(blob, wrong, &out));
    EXPECT_EQ(GetLastError(), kErrorInvalidData);
    EXPECT_EQ(out, Bytes(out.size(), 0));  // nothing of the plain text is handed out
    EXPECT_FALSE(Unprotect(blob, {}, &out));

    // Version, scope, nonce, cipher text and tag: a change anywhere is refused.
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes tampered = blob;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(Unprotect(tampered, entropy_, &out)) << i;
        EXPECT_EQ(out, Bytes(out.size(), 0)) << i;
    }
    // Cut short, or with a byte added.
    Bytes shorter(blob.begin(), blob.end() - 1);
    EXPECT_FALSE(Unprotect(shorter, entropy_, &out));
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_FALSE(Unprotect(longer, entropy_, &out));
    EXPECT_FALSE(Unprotect(Bytes(kProtectedBlobOverhead - 1, 1), entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorInvalidData);

    // The output must be exactly the size the blob holds.
    Bytes small(secret_.size() - 1);
    EXPECT_FALSE(UnprotectData(blob, entropy_, small));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    Bytes tooSmall(secret_.size() + kProtectedBlobOverhead - 1);
    EXPECT_FALSE(ProtectData(secret_, entropy_, DataProtectionScope::CurrentUser, tooSmall));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST_F(DataProtectionTest, KeysArePrivateCreatedOnceAndPerScope) {
    Bytes blob;
    Bytes out;
    // Without a key nothing can be opened, and opening makes no key.
    Bytes forged(secret_.size() + kProtectedBlobOverhead, 0);
    forged[0] = kProtectedBlobVersion;
    EXPECT_FALSE(Unprotect(forged, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(DataProtectionKeyDirectory()));

    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &blob));
    const std::string machineKey = DataProtectionKeyPath(DataProtectionScope::LocalMachine);
    const std::string userKey = DataProtectionKeyPath(DataProtectionScope::CurrentUser);
    EXPECT_EQ(machineKey, StateDir() + "/dataprotection/machine.key");
    EXPECT_EQ(userKey, StateDir() + "/dataprotection/user-" + std::to_string(::geteuid()) + ".key");
    EXPECT_FALSE(std::filesystem::exists(userKey));  // each scope makes its own key when first used

    struct stat st {};
    ASSERT_EQ(::stat(machineKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kDataProtectionKeySize));
    EXPECT_EQ(st.st_uid, ::geteuid());
    struct stat dir {};
    ASSERT_EQ(::stat(DataProtectionKeyDirectory().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);

    // Later calls use the same key file: same inode, same bytes, blobs still open.
    const std::string keyBytes = ReadFile(machineKey);
    Bytes again;
    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &again));
    struct stat later {};
    ASSERT_EQ(::stat(machineKey.c_str(), &later), 0);
    EXPECT_EQ(later.st_ino, st.st_ino);
    EXPECT_EQ(ReadFile(machineKey), keyBytes);
    ASSERT_TRUE(Unprotect(blob, entropy_, &out));

    // The user key is another key: a machine blob relabelled as a user blob fails.
    Bytes userBlob;
    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::CurrentUser, &userBlob));
    EXPECT_NE(ReadFile(userKey), keyBytes);
    Bytes relabelled = blob;
    relabelled[1] = static_cast<uint8_t>(DataProtectionScope::CurrentUser);
    EXPECT_FALSE(Unprotect(relabelled, entropy_, &out));

    // Only the directory's own files remain: the temporary key files are gone.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DataProtectionKeyDirectory())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<Bytes> blobs(kThreads);
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(
            [&, i] { ok[i] = Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &blobs[i]); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(ok[i]) << i;
        Bytes out;
        EXPECT_TRUE(Unprotect(blobs[i], entropy_, &out)) << i;
        EXPECT_EQ(out, secret_);
    }
}

TEST_F(DataProtectionTest, RefusesKeyFilesOthersCouldReadOrReplace) {
    Bytes blob;
    Bytes out;
    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &blob));
    const std::string key = DataProtectionKeyPath(DataProtectionScope::LocalMachine);
    const std::string keyBytes = ReadFile(key);

    // Readable by others: refused, and neither repaired nor replaced.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &out));
    EXPECT_EQ(ReadFile(key), keyBytes);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_TRUE(Unprotect(blob, entropy_, &out));

    // A link in place of the key file.
    const std::string saved = key + ".saved";
    ASSERT_EQ(::rename(key.c_str(), saved.c_str()), 0);
    ASSERT_EQ(::symlink(saved.c_str(), key.c_str()), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    ASSERT_EQ(::unlink(key.c_str()), 0);

    // A key of the wrong length.
    { std::ofstream(key, std::ios::binary) << keyBytes.substr(0, 16); }
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);

    // A key directory others may write into.
    ASSERT_EQ(::rename(saved.c_str(), key.c_str()), 0);
    ASSERT_EQ(::chmod(DataProtectionKeyDirectory().c_str(), 0777), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    ASSERT_EQ(::chmod(DataProtectionKeyDirectory().c_str(), 0700), 0);
    EXPECT_TRUE(Unprotect(blob, entropy_, &out));
}

// Regression: only the key directory itself was judged. A state directory above it that
// others could write to, or a link in its place, let them swap the whole key directory.
TEST_F(DataProtectionTest, RefusesALevelAboveTheKeyDirectoryOthersCouldReplace) {
    Bytes blob;
    Bytes out;
    ASSERT_TRUE(Protect(secret_, entropy_, DataProtectionScope::LocalMachine, &blob));
    const std::string state = StateDir();
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);

    const std::string moved = state + ".moved";
    ASSERT_EQ(::rename(state.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), state.c_str()), 0);
    EXPECT_FALSE(Unprotect(blob, entropy_, &out));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    EXPECT_FALSE(Protect(secret_, entropy_, DataProtectionScope::CurrentUser, &out));
    ASSERT_EQ(::unlink(state.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), state.c_str()), 0);
    EXPECT_TRUE(Unprotect(blob, entropy_, &out));
}

}  // namespace
}  // namespace gardelin::Platform
