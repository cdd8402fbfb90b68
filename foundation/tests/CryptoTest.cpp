#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Buffer.h"
#include "foundation/Crypto.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"
#include "platform/DataProtection.h"
#include "platform/Paths.h"

namespace gardelin {
namespace {

using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Buffer ToBuffer(const std::vector<uint8_t>& bytes) {
    return Buffer(bytes.data(), bytes.size());
}

std::vector<uint8_t> ToVector(const Buffer& buffer) {
    return {buffer.Data(), buffer.Data() + buffer.Size()};
}

// ---- AES-256-CBC ---------------------------------------------------------------------------

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt) and F.2.6 (CBC-AES256.Decrypt).
const std::vector<uint8_t> kNistKey =
    FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<uint8_t> kNistIv = FromHex("000102030405060708090a0b0c0d0e0f");
const std::vector<uint8_t> kNistPlain = FromHex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> kNistCipher = FromHex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// Raw AES-256-CBC through EVP with or without OpenSSL's own padding: an independent
// reference for the padding block and a way to make cipher texts with any last block.
std::vector<uint8_t> ReferenceEncrypt(const std::vector<uint8_t>& plain, bool opensslPadding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kNistKey.data(), kNistIv.data()), 1);
    EVP_CIPHER_CTX_set_padding(ctx, opensslPadding ? 1 : 0);
    std::vector<uint8_t> out(plain.size() + 16);
    int length = 0;
    int tail = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + length, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

TEST(CryptoAes, NistVectorsWithPkcs7Padding) {
    Buffer cipher;
    ASSERT_EQ(Crypto::Aes256CbcEncrypt(kNistKey.data(), kNistIv.data(), ToBuffer(kNistPlain), &cipher), 0);
    // Four blocks of the standard's cipher text, then one whole block of padding, exactly
    // as OpenSSL's own PKCS#7 padding makes it.
    ASSERT_EQ(cipher.Size(), 80u);
    const std::vector<uint8_t> produced = ToVector(cipher);
    EXPECT_EQ(std::vector<uint8_t>(produced.begin(), produced.begin() + 64), kNistCipher);
    EXPECT_EQ(produced, ReferenceEncrypt(kNistPlain, true));

    Buffer plain;
    ASSERT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), cipher, &plain), 0);
    EXPECT_EQ(ToVector(plain), kNistPlain);
    EXPECT_TRUE(plain.WipeOnDestroy());

    // F.2.6 alone: the standard's cipher text decrypts to a last byte (0x10) whose block
    // is not padding, so it is refused and the output left alone.
    Buffer untouched("keep");
    EXPECT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), ToBuffer(kNistCipher), &untouched),
              -95);
    EXPECT_EQ(untouched.View(), "keep");
}

TEST(CryptoAes, RoundTripsEveryPaddingLength) {
    for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        Buffer cipher;
        ASSERT_EQ(Crypto::Aes256CbcEncrypt(kNistKey.data(), kNistIv.data(), ToBuffer(data), &cipher), 0);
        EXPECT_EQ(cipher.Size(), (length / 16 + 1) * 16) << length;
        EXPECT_EQ(ToVector(cipher), ReferenceEncrypt(data, true)) << length;
        Buffer plain;
        ASSERT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), cipher, &plain), 0) << length;
        EXPECT_EQ(ToVector(plain), data) << length;
    }
}

TEST(CryptoAes, RefusesInvalidPadding) {
    struct Case {
        std::vector<uint8_t> lastBytes;
        int32_t status;
        size_t kept;  // plain-text bytes left of the 32 on success
    } cases[] = {
        {{0x11}, -95, 0},
        {{4, 4, 4, 3}, -95, 0},
        {{0x00}, -95, 0},  // a last byte of 0 is never valid padding
        {{0xFF}, -95, 0},
        {{9, 0x10}, -95, 0},
        {{1}, 0, 31},
        {{4, 4, 4, 4}, 0, 28},
        {std::vector<uint8_t>(16, 16), 0, 16},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> plain(32, 0xAB);
        std::copy(c.lastBytes.begin(), c.lastBytes.end(),
                  plain.end() - static_cast<ptrdiff_t>(c.lastBytes.size()));
        const Buffer cipher = ToBuffer(ReferenceEncrypt(plain, false));
        Buffer out("unchanged");
        EXPECT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), cipher, &out), c.status)
            << static_cast<int>(c.lastBytes.back());
        if (c.status == 0) {
            EXPECT_EQ(ToVector(out),
                      std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(c.kept)));
        } else {
            EXPECT_EQ(out.View(), "unchanged");
        }
    }
}

TEST(CryptoAes, RefusesBadArguments) {
    Buffer out;
    const Buffer fifteen(std::string(15, 'x'));
    EXPECT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), fifteen, &out), -3);
    EXPECT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), kNistIv.data(), Buffer(), &out), -2);
    EXPECT_EQ(Crypto::Aes256CbcDecrypt(nullptr, kNistIv.data(), ToBuffer(kNistCipher), &out), -2);
    EXPECT_EQ(Crypto::Aes256CbcDecrypt(kNistKey.data(), nullptr, ToBuffer(kNistCipher), &out), -2);
    EXPECT_EQ(Crypto::Aes256CbcEncrypt(nullptr, kNistIv.data(), fifteen, &out), -2);
    EXPECT_EQ(Crypto::Aes256CbcEncrypt(kNistKey.data(), nullptr, fifteen, &out), -2);
    EXPECT_EQ(Crypto::Aes256CbcEncrypt(kNistKey.data(), kNistIv.data(), fifteen, nullptr), -2);
}

// ---- Random bytes, RC4, XOR ------------------------------------------------------------------

TEST(CryptoRandom, FillsAndRefusesNull) {
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    EXPECT_EQ(Crypto::RandomBytes(a, sizeof(a)), 0);
    EXPECT_EQ(Crypto::RandomBytes(b, sizeof(b)), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(Crypto::RandomBytes(a, 0), 0);
    EXPECT_EQ(Crypto::RandomBytes(nullptr, 4), -2);
}

TEST(CryptoRc4, Rfc6229KeyStreams) {
    struct Case {
        std::string key;
        size_t offset;
        std::string stream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> key = FromHex(c.key);
        // Over zeros the output is the key stream itself; encrypted in place.
        std::vector<uint8_t> data(c.offset + 16, 0);
        ASSERT_EQ(Crypto::Rc4(key.data(), key.size(), data.data(), data.data(), data.size()), 0);
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(c.offset), data.end()),
                  FromHex(c.stream))
            << c.key << " @" << c.offset;
    }
}

TEST(CryptoRc4, RestoresAndRefusesBadKeys) {
    const std::string text = "The same key twice restores the data";
    std::vector<uint8_t> key(256);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> once(text.size());
    std::vector<uint8_t> twice(text.size());
    const auto* input = reinterpret_cast<const uint8_t*>(text.data());
    ASSERT_EQ(Crypto::Rc4(key.data(), key.size(), input, once.data(), text.size()), 0);
    EXPECT_NE(std::memcmp(once.data(), input, text.size()), 0);
    ASSERT_EQ(Crypto::Rc4(key.data(), key.size(), once.data(), twice.data(), text.size()), 0);
    EXPECT_EQ(std::string(twice.begin(), twice.end()), text);

    std::vector<uint8_t> longKey(257, 1);
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(Crypto::Rc4(longKey.data(), longKey.size(), input, out, 4), -2);
    EXPECT_EQ(Crypto::Rc4(key.data(), 0, input, out, 4), -2);
    EXPECT_EQ(Crypto::Rc4(nullptr, 5, input, out, 4), -2);
    EXPECT_EQ(Crypto::Rc4(key.data(), 5, nullptr, out, 4), -2);
    EXPECT_EQ(Crypto::Rc4(key.data(), 5, input, nullptr, 4), -2);
    EXPECT_EQ(Crypto::Rc4(key.data(), 5, input, out, 0), 0);
    EXPECT_EQ(out[0], 9);
}

TEST(CryptoXor, RepeatsTheKey) {
    uint8_t bytes[7] = {0, 0, 0, 0, 0, 0, 0xFF};
    ASSERT_EQ(Crypto::XorBytes("abc", bytes, sizeof(bytes)), 0);
    const uint8_t expected[7] = {'a', 'b', 'c', 'a', 'b', 'c', static_cast<uint8_t>('a' ^ 0xFF)};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);

    Buffer buffer("scramble me");
    ASSERT_EQ(Crypto::XorBuffer("k3y", &buffer), 0);
    EXPECT_NE(buffer.View(), "scramble me");
    ASSERT_EQ(Crypto::XorBuffer("k3y", &buffer), 0);
    EXPECT_EQ(buffer.View(), "scramble me");

    EXPECT_EQ(Crypto::XorBytes("", bytes, sizeof(bytes)), -2);
    EXPECT_EQ(Crypto::XorBytes("abc", nullptr, 3), -2);
    EXPECT_EQ(Crypto::XorBuffer("", &buffer), -2);
    EXPECT_EQ(Crypto::XorBuffer("abc", nullptr), -2);
}

// ---- Files ---------------------------------------------------------------------------------

class CryptoFileTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetRoot(root_.Path()); }
    void TearDown() override { Platform::SetRoot(""); }

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDirectory root_;
    TempDirectory dir_;
};

TEST_F(CryptoFileTest, EncryptToFileRoundTripsIntoAPrivateNewFile) {
    const std::string path = dir_ / "documents-0.cfg";
    const Buffer plain("{\"aes_key\":\"...\"}");
    ASSERT_EQ(Crypto::EncryptToFile(kNistKey.data(), kNistIv.data(), plain, Unicode(path)), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    Buffer back;
    ASSERT_EQ(Crypto::DecryptFile(kNistKey.data(), kNistIv.data(), Unicode(path), &back), 0);
    EXPECT_EQ(back.View(), plain.View());

    // An existing file is refused and left as it was; so is a link planted under the name,
    // and its target is not created.
    const std::string before = ReadFile(path);
    EXPECT_EQ(Crypto::EncryptToFile(kNistKey.data(), kNistIv.data(), plain, Unicode(path)), -21);
    EXPECT_EQ(ReadFile(path), before);
    const std::string link = dir_ / "planted.cfg";
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), link.c_str()), 0);
    EXPECT_EQ(Crypto::EncryptToFile(kNistKey.data(), kNistIv.data(), plain, Unicode(link)), -21);
    EXPECT_FALSE(testing::Exists(dir_ / "target"));
}

TEST_F(CryptoFileTest, DecryptFileRefusesMissingAndDamagedFiles) {
    Buffer out;
    EXPECT_EQ(Crypto::DecryptFile(kNistKey.data(), kNistIv.data(), Unicode(dir_ / "absent"), &out), -7);
    WriteFile(dir_ / "short", std::string(15, 'x'));
    EXPECT_EQ(Crypto::DecryptFile(kNistKey.data(), kNistIv.data(), Unicode(dir_ / "short"), &out), -3);
    WriteFile(dir_ / "empty", "");
    EXPECT_EQ(Crypto::DecryptFile(kNistKey.data(), kNistIv.data(), Unicode(dir_ / "empty"), &out), -2);
}

TEST_F(CryptoFileTest, XorFileScramblesWholeFileAndRestores) {
    const std::string path = dir_ / "sample";
    WriteFile(path, std::string(7, '\0'), {.mode = 0640});
    ASSERT_EQ(Crypto::XorFile("xyz", Unicode(path)), 0);
    EXPECT_EQ(ReadFile(path), "xyzxyzx");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the permissions survive the replacement
    ASSERT_EQ(Crypto::XorFile("xyz", Unicode(path)), 0);
    EXPECT_EQ(ReadFile(path), std::string(7, '\0'));

    // Several chunks, a key length that does not divide the chunk size: the key position
    // follows the file offset across chunk boundaries.
    std::string big(2 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
    WriteFile(path, big);
    ASSERT_EQ(Crypto::XorFile("Quarant", Unicode(path)), 0);
    std::string expected = big;
    ASSERT_EQ(Crypto::XorBytes("Quarant", reinterpret_cast<uint8_t*>(expected.data()), expected.size()), 0);
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_EQ(Entries(), std::vector<std::string>{"sample"});  // no temporary left behind

    WriteFile(dir_ / "empty", "");
    EXPECT_EQ(Crypto::XorFile("abc", Unicode(dir_ / "empty")), 0);
    EXPECT_TRUE(testing::Exists(dir_ / "empty"));
    EXPECT_EQ(ReadFile(dir_ / "empty"), "");

    EXPECT_EQ(Crypto::XorFile("", Unicode(path)), -2);
    EXPECT_EQ(Crypto::XorFile("abc", Unicode(dir_ / "absent")), -2);
    ASSERT_EQ(::symlink(path.c_str(), (dir_ / "link").c_str()), 0);
    EXPECT_EQ(Crypto::XorFile("abc", Unicode(dir_ / "link")), -14);
}

// While alive, writes beyond `limit` bytes fail with EFBIG (SIGXFSZ ignored) in this process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        struct rlimit lowered = previous_;
        lowered.rlim_cur = limit;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousHandler_);
    }

private:
    struct rlimit previous_ {};
    sighandler_t previousHandler_;
};

TEST_F(CryptoFileTest, FailedWritesLeaveNoHalfDoneFile) {
    const std::string path = dir_ / "quarantined";
    std::string content(256 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    WriteFile(path, content);
    {
        // No file can grow past 64 KiB: the writes fail midway.
        FileSizeLimit limit(64 * 1024);
        EXPECT_EQ(Crypto::XorFile("key", Unicode(path)), -12);
        EXPECT_EQ(Crypto::EncryptToFile(kNistKey.data(), kNistIv.data(), Buffer(content),
                                        Unicode(dir_ / "keys.cfg")),
                  -12);
    }
    // The original is untouched, and neither the temporary copy nor a truncated key record
    // is left behind.
    EXPECT_TRUE(ReadFile(path) == content);
    EXPECT_EQ(Entries(), std::vector<std::string>{"quarantined"});
}

// ---- Data protection -------------------------------------------------------------------------

class CryptoProtectTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::SetRoot(root_.Path()); }
    void TearDown() override { Platform::SetRoot(""); }

    // The record inside a ProtectData blob (DpapiUnprotect undoes only the sealing).
    std::vector<uint8_t> RecordOf(const DataBlob& sealed) {
        DataBlob record;
        EXPECT_EQ(Crypto::DpapiUnprotect(&sealed, nullptr, &record), 0);
        std::vector<uint8_t> bytes(record.data, record.data + record.length);
        Crypto::FreeBlob(&record);
        return bytes;
    }

    TempDirectory root_;
};

TEST_F(CryptoProtectTest, ProtectDataCompressesOnlyWhenShorter) {
    uint8_t zeros[100] = {};
    uint8_t random[3];
    ASSERT_EQ(Crypto::RandomBytes(random, sizeof(random)), 0);
    struct Case {
        uint8_t* data;
        uint32_t length;
        bool compressed;
    } cases[] = {{zeros, 100, true}, {random, 3, false}};
    for (const Case& c : cases) {
        const DataBlob in{c.data, c.length};
        DataBlob sealed;
        ASSERT_EQ(Crypto::ProtectData(&in, nullptr, &sealed, false), 0);
        const std::vector<uint8_t> record = RecordOf(sealed);
        ASSERT_GE(record.size(), 4u);
        EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24, static_cast<int>(c.length));
        if (c.compressed) {
            EXPECT_LT(record.size(), 4u + c.length);
        } else {
            EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()),
                      std::vector<uint8_t>(c.data, c.data + c.length));
        }

        DataBlob out;
        ASSERT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, 0), 0);
        ASSERT_EQ(out.length, c.length);
        EXPECT_EQ(std::memcmp(out.data, c.data, c.length), 0);
        Crypto::FreeBlob(&out);
        ASSERT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, c.length), 0);
        Crypto::FreeBlob(&out);
        EXPECT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, c.length - 1), -10);
        EXPECT_EQ(out.data, nullptr);
        Crypto::FreeBlob(&sealed);
    }
}

TEST_F(CryptoProtectTest, EntropyAndScopeAreBoundIn) {
    const std::string secret = "{\"quarantine_path\":\"/q/1\"}";
    const DataBlob in{reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data())),
                      static_cast<uint32_t>(secret.size())};
    uint8_t entropyBytes[] = {1, 2, 3, 4};
    uint8_t otherBytes[] = {1, 2, 3, 5};
    const DataBlob entropy{entropyBytes, sizeof(entropyBytes)};
    const DataBlob other{otherBytes, sizeof(otherBytes)};
    for (bool machine : {false, true}) {
        DataBlob sealed;
        ASSERT_EQ(Crypto::ProtectData(&in, &entropy, &sealed, machine), 0);
        // The secret does not appear in the sealed bytes.
        EXPECT_EQ(std::search(sealed.data, sealed.data + sealed.length, secret.begin(), secret.end()),
                  sealed.data + sealed.length);
        DataBlob out;
        EXPECT_EQ(Crypto::UnprotectData(&sealed, &other, &out, 0), -95);
        EXPECT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, 0), -95);
        sealed.data[sealed.length / 2] ^= 1;
        EXPECT_EQ(Crypto::UnprotectData(&sealed, &entropy, &out, 0), -95);
        sealed.data[sealed.length / 2] ^= 1;
        ASSERT_EQ(Crypto::UnprotectData(&sealed, &entropy, &out, 0), 0);
        EXPECT_EQ(std::string(out.data, out.data + out.length), secret);
        Crypto::FreeBlob(&out);
        Crypto::FreeBlob(&sealed);
    }
    EXPECT_TRUE(
        testing::Exists(Platform::DataProtectionKeyPath(Platform::DataProtectionScope::LocalMachine)));
    EXPECT_TRUE(testing::Exists(Platform::DataProtectionKeyPath(Platform::DataProtectionScope::CurrentUser)));
}

TEST_F(CryptoProtectTest, RefusesMalformedRecordsAndArguments) {
    DataBlob out;
    DataBlob sealed;
    uint8_t bytes[8] = {0xE8, 0x03, 0, 0, 'n', 'o', 't', 'z'};  // claims 1000 bytes, not zlib
    uint8_t overlong[8] = {2, 0, 0, 0, 'a', 'b', 'c', 'd'};     // claims 2, holds 4 raw bytes
    uint8_t claimsNone[6] = {0, 0, 0, 0, 'a', 'b'};             // claims 0, holds 2

    // Records made directly with DpapiProtect, so they pass the sealing but not the format.
    struct Case {
        uint8_t* data;
        uint32_t length;
        int32_t status;
    } cases[] = {{bytes, 0, -37}, {bytes, 2, -3},     {bytes, 3, -3},
                 {bytes, 8, -74}, {overlong, 8, -74}, {claimsNone, 6, -74}};
    for (const Case& c : cases) {
        const DataBlob record{c.data, c.length};
        ASSERT_EQ(Crypto::DpapiProtect(&record, nullptr, &sealed, false), 0);
        EXPECT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, 0), c.status) << c.length;
        EXPECT_EQ(out.data, nullptr);
        Crypto::FreeBlob(&sealed);
    }

    // An empty input is a valid record of length 0.
    const DataBlob empty{bytes, 0};
    ASSERT_EQ(Crypto::ProtectData(&empty, nullptr, &sealed, true), 0);
    ASSERT_EQ(Crypto::UnprotectData(&sealed, nullptr, &out, 0), 0);
    EXPECT_EQ(out.length, 0u);
    Crypto::FreeBlob(&sealed);

    const DataBlob in{bytes, sizeof(bytes)};
    const DataBlob nullData{nullptr, 4};
    EXPECT_EQ(Crypto::DpapiProtect(nullptr, nullptr, &sealed, false), -2);
    EXPECT_EQ(Crypto::DpapiProtect(&nullData, nullptr, &sealed, false), -2);
    EXPECT_EQ(Crypto::DpapiProtect(&in, nullptr, nullptr, false), -2);
    EXPECT_EQ(Crypto::DpapiProtect(&in, &nullData, &sealed, false), -2);
    EXPECT_EQ(Crypto::DpapiUnprotect(&in, &nullData, &sealed), -2);
    EXPECT_EQ(Crypto::DpapiUnprotect(&nullData, nullptr, &sealed), -2);
    EXPECT_EQ(Crypto::ProtectData(nullptr, nullptr, &sealed, false), -2);
    EXPECT_EQ(Crypto::ProtectData(&in, nullptr, nullptr, false), -2);
    EXPECT_EQ(Crypto::UnprotectData(&in, nullptr, nullptr, 0), -2);
    // Bytes that were never sealed here.
    EXPECT_EQ(Crypto::DpapiUnprotect(&in, nullptr, &out), -95);
}

// ---- RSA signatures ---------------------------------------------------------------------------

class CryptoRsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        otherKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        EVP_PKEY_free(otherKey_);
        key_ = otherKey_ = nullptr;
    }

    static std::string PublicPem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        return pem;
    }

    static Buffer Sign(EVP_PKEY* key, const std::string& data, const EVP_MD* md = EVP_sha256(),
                       bool pss = false) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* keyCtx = nullptr;
        EXPECT_EQ(EVP_DigestSignInit(ctx, &keyCtx, md, nullptr, key), 1);
        if (pss) {
            EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PSS_PADDING), 0);
        }
        size_t length = 0;
        EXPECT_EQ(
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const uint8_t*>(data.data()), data.size()),
            1);
        std::vector<uint8_t> signature(length);
        EXPECT_EQ(EVP_DigestSign(ctx, signature.data(), &length,
                                 reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        return Buffer(signature.data(), length);
    }

    static inline EVP_PKEY* key_ = nullptr;
    static inline EVP_PKEY* otherKey_ = nullptr;
    const std::string manifest_ = "{\"artifacts\":{\"global-exceptionlist\":{\"sha256\":\"00\"}}}";
};

TEST_F(CryptoRsaTest, VerifiesSha256Pkcs1Signatures) {
    const Buffer pem(PublicPem(key_));
    const Buffer signature = Sign(key_, manifest_);
    testing::LogCapture capture;
    EXPECT_EQ(Crypto::VerifyRsaSignature(pem, Buffer(manifest_), signature), 0);
    EXPECT_TRUE(capture.Contains("RSA signature verified"));

    // A key whose marker lines lost their blanks and line breaks on the way still reads.
    std::string squashed = PublicPem(key_);
    squashed.erase(
        std::remove_if(squashed.begin(), squashed.end(), [](char c) { return c == ' ' || c == '\n'; }),
        squashed.end());
    EXPECT_EQ(Crypto::VerifyRsaSignature(Buffer(squashed), Buffer(manifest_), signature), 0);
}

TEST_F(CryptoRsaTest, RefusesTamperedOrForeignSignatures) {
    const Buffer pem(PublicPem(key_));
    const Buffer signature = Sign(key_, manifest_);

    std::string tamperedData = manifest_;
    tamperedData[5] ^= 1;
    Buffer tamperedSignature = signature;
    tamperedSignature.Data()[10] ^= 1;
    struct Case {
        const char* what;
        Buffer data;
        Buffer signature;
    } cases[] = {
        {"tampered data", Buffer(tamperedData), signature},
        {"tampered signature", Buffer(manifest_), tamperedSignature},
        {"empty signature", Buffer(manifest_), Buffer()},
        {"other key", Buffer(manifest_), Sign(otherKey_, manifest_)},
        {"SHA-1 digest", Buffer(manifest_), Sign(key_, manifest_, EVP_sha1())},
        {"PSS padding", Buffer(manifest_), Sign(key_, manifest_, EVP_sha256(), true)},
    };
    for (const Case& c : cases) {
        testing::LogCapture capture;
        EXPECT_EQ(Crypto::VerifyRsaSignature(pem, c.data, c.signature), -219) << c.what;
        EXPECT_TRUE(capture.Contains("Failed to verify RSA signature")) << c.what;
        EXPECT_FALSE(capture.Contains("RSA signature verified")) << c.what;
    }
}

TEST_F(CryptoRsaTest, RefusesKeysThatAreNotRsaPublicKeys) {
    const Buffer signature = Sign(key_, manifest_);
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const std::string ecPem = PublicPem(ec);
    EVP_PKEY_free(ec);

    // The PKCS#1 form of the same RSA key is not the SubjectPublicKeyInfo form asked for.
    std::string pkcs1 = PublicPem(key_);
    pkcs1.replace(pkcs1.find("BEGIN PUBLIC KEY"), 16, "BEGIN RSA PUBLIC KEY");
    pkcs1.replace(pkcs1.find("END PUBLIC KEY"), 14, "END RSA PUBLIC KEY");

    std::string corrupt = PublicPem(key_);
    corrupt[40] = corrupt[40] == 'A' ? 'B' : 'A';
    corrupt[41] = '*';

    for (const std::string& pem : {ecPem, pkcs1, corrupt, std::string("not a key"), std::string(),
                                   std::string("-----BEGIN PUBLIC KEY-----")}) {
        testing::LogCapture capture;
        EXPECT_EQ(Crypto::VerifyRsaSignature(Buffer(pem), Buffer(manifest_), signature), -218) << pem;
        EXPECT_TRUE(capture.Contains("Failed to convert PEM to RSA format")) << pem;
    }
}

}  // namespace
}  // namespace gardelin
