#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/File.h"
#include "foundation/Hash.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"
#include "foundation/tests/FileTestSupport.h"

namespace gardelin {
namespace {

using testing::LogCapture;

// Published test vectors (RFC 1321, FIPS 180 examples).
struct Vector {
    std::string input;
    const char* md5;
    const char* sha1;
    const char* sha256;
};
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string HexOf(HashType type, const std::string& input) {
    std::unique_ptr<Hash> hash = Hash::Create(type);
    EXPECT_NE(hash, nullptr);
    if (hash == nullptr) return "";
    EXPECT_EQ(hash->Update(input.data(), input.size()), Status::Success);
    std::string hex;
    EXPECT_EQ(hash->FinishHex(&hex), Status::Success);
    return hex;
}

TEST(Hash, KnownVectorsIncrementallyAndInOnePass) {
    for (const Vector& vector : kVectors) {
        EXPECT_EQ(HexOf(HashType::Md5, vector.input), vector.md5);
        EXPECT_EQ(HexOf(HashType::Sha1, vector.input), vector.sha1);
        EXPECT_EQ(HexOf(HashType::Sha256, vector.input), vector.sha256);

        FileHashes hashes;
        ASSERT_EQ(Hash::HashBuffer(vector.input.data(), vector.input.size(), &hashes, true, true, true),
                  Status::Success);
        EXPECT_EQ(hashes.md5, vector.md5);
        EXPECT_EQ(hashes.sha1, vector.sha1);
        EXPECT_EQ(hashes.sha256, vector.sha256);
    }
}

TEST(Hash, UpdatesInPiecesGiveTheSameDigest) {
    const std::string input = kVectors[3].input;
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha256);
    ASSERT_NE(hash, nullptr);
    for (size_t offset = 0, step = 1; offset < input.size(); offset += step, step = step * 3 + 1) {
        ASSERT_EQ(hash->Update(input.data() + offset, std::min(step, input.size() - offset)),
                  Status::Success);
    }
    std::string hex;
    ASSERT_EQ(hash->FinishHex(&hex), Status::Success);
    EXPECT_EQ(hex, kVectors[3].sha256);
}

TEST(Hash, FinishRulesAndRepeatedFinish) {
    std::unique_ptr<Hash> hash = Hash::Create(HashType::Sha1);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->Type(), HashType::Sha1);
    ASSERT_EQ(hash->Update("abc", 3), Status::Success);

    uint8_t* digest = nullptr;
    size_t length = 0;
    uint8_t stale = 0;
    uint8_t* taken = &stale;
    EXPECT_EQ(hash->Finish(nullptr, &length), Status::InvalidParameter);
    EXPECT_EQ(hash->Finish(&taken, &length), Status::InvalidParameter);
    EXPECT_EQ(hash->Finish(&digest, nullptr), Status::InvalidParameter);
    ASSERT_EQ(hash->Finish(&digest, &length), Status::Success);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(digest[0], 0xa9);
    EXPECT_EQ(digest[19], 0x9d);
    Memory::Free(digest);

    // Later calls give the same digest; the hash takes no more data.
    EXPECT_EQ(hash->Finish(nullptr, nullptr), Status::Success);
    std::string hex;
    ASSERT_EQ(hash->FinishHex(&hex), Status::Success);
    EXPECT_EQ(hex, kVectors[1].sha1);
    EXPECT_EQ(hash->Update("d", 1), Status::InvalidState);
    EXPECT_EQ(hash->Update(nullptr, 0), Status::InvalidParameter);
    EXPECT_EQ(hash->FinishHex(nullptr), Status::InvalidParameter);
}

TEST(Hash, CreateRefusesUnknownTypes) {
    LogCapture capture;
    EXPECT_EQ(Hash::Create(static_cast<HashType>(0)), nullptr);
    EXPECT_EQ(Hash::Create(static_cast<HashType>(4)), nullptr);
    EXPECT_TRUE(capture.Contains("Hash:"));
    EXPECT_EQ(Hash::DigestSize(HashType::Md5), 16u);
    EXPECT_EQ(Hash::DigestSize(HashType::Sha256), 32u);
}

TEST(Hash, HashBufferWritesOnlyWhatWasAskedFor) {
    FileHashes hashes;
    hashes.md5 = "kept";
    ASSERT_EQ(Hash::HashBuffer("abc", 3, &hashes, false, true, false), Status::Success);
    EXPECT_EQ(hashes.md5, "kept");
    EXPECT_EQ(hashes.sha1, kVectors[1].sha1);
    EXPECT_EQ(hashes.sha256, "");

    EXPECT_EQ(Hash::HashBuffer("abc", 3, &hashes, false, false, false), Status::InvalidParameter);
    EXPECT_EQ(Hash::HashBuffer(nullptr, 0, &hashes, true, true, true), Status::InvalidParameter);
    EXPECT_EQ(Hash::HashBuffer("abc", 3, nullptr, true, true, true), Status::InvalidParameter);
}

TEST(Hash, Md5UuidTextAndMd5Hex) {
    std::string text;
    ASSERT_EQ(Hash::Md5UuidText("abc", &text), Status::Success);
    EXPECT_EQ(text, "90015098-3cd2-4fb0-d696-3f7d28e17f72");
    ASSERT_EQ(Hash::Md5Hex("abc", &text), Status::Success);
    EXPECT_EQ(text, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hash::Md5UuidText("", &text), Status::InvalidParameter);
    EXPECT_EQ(Hash::Md5Hex("", &text), Status::InvalidParameter);
    EXPECT_EQ(Hash::Md5UuidText("abc", nullptr), Status::InvalidParameter);
}

// ---- Files ---------------------------------------------------------------------------------

class HashFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = temp_ / name;
        testing::WriteFile(path, content);
        return path;
    }
    testing::TempDirectory temp_;
    const std::string dir_ = temp_.Path();
};

TEST_F(HashFileTest, OnePassEqualsTheThreeDigestsTakenSeparately) {
    // Sizes around the 8 KiB chunk: a short last chunk, an exact multiple, an empty file.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{8192}, size_t{8193}, size_t{3 * 8192 + 77}, size_t{1 << 20}}) {
        std::string content(size, '\0');
        uint32_t seed = static_cast<uint32_t>(size);
        for (char& c : content) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        const std::string path = Write("data.bin", content);

        FileHashes together;
        ASSERT_EQ(Hash::HashFile(Unicode(path), &together, true, true, true, 0, false), Status::Success)
            << size;
        FileHashes md5;
        FileHashes sha1;
        FileHashes sha256;
        ASSERT_EQ(Hash::HashFile(Unicode(path), &md5, true, false, false, 0, false), Status::Success);
        ASSERT_EQ(Hash::HashFile(Unicode(path), &sha1, false, true, false, 0, false), Status::Success);
        ASSERT_EQ(Hash::HashFile(Unicode(path), &sha256, false, false, true, 0, false), Status::Success);
        EXPECT_EQ(together.md5, md5.md5);
        EXPECT_EQ(together.sha1, sha1.sha1);
        EXPECT_EQ(together.sha256, sha256.sha256);
        EXPECT_EQ(md5.sha1, "");
        // And the digests are those of the bytes.
        EXPECT_EQ(together.md5, HexOf(HashType::Md5, content));
        EXPECT_EQ(together.sha1, HexOf(HashType::Sha1, content));
        EXPECT_EQ(together.sha256, HexOf(HashType::Sha256, content));
    }
}

TEST_F(HashFileTest, OpenFileIsHashedFromItsStart) {
    const std::string path = Write("abc.txt", "abc");
    File file;
    ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);
    char skip[2];
    ASSERT_EQ(file.Read(skip, 2, true), 2);
    FileHashes hashes;
    ASSERT_EQ(Hash::HashOpenFile(file, &hashes, true, true, true, 0, false, false), Status::Success);
    EXPECT_EQ(hashes.sha256, kVectors[1].sha256);
}

TEST_F(HashFileTest, FilesOverOneGibibyteAreRefusedUnlessAllowed) {
    const std::string path = dir_ + "/big.bin";
    { std::ofstream(path, std::ios::binary).put('x'); }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(Hash::kMaxFileSize + 1)), 0);  // sparse
    LogCapture capture;
    FileHashes hashes;
    EXPECT_EQ(Hash::HashFile(Unicode(path), &hashes, true, false, false, 0, false), Status::TooBig);
    EXPECT_TRUE(capture.Contains("Will not hash file over 1GB"));
    EXPECT_EQ(hashes.md5, "");
}

TEST_F(HashFileTest, OnlyRegularFilesAreHashed) {
    File directory;
    ASSERT_EQ(directory.Attach(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), Status::Success);
    LogCapture capture;
    FileHashes hashes;
    EXPECT_EQ(Hash::HashOpenFile(directory, &hashes, true, true, true, 0, false, false), Status::InvalidFile);
    EXPECT_TRUE(capture.Contains("Cannot stat open file for hashing"));

    File device;
    ASSERT_EQ(device.Attach(::open("/dev/zero", O_RDONLY | O_CLOEXEC)), Status::Success);
    EXPECT_EQ(Hash::HashOpenFile(device, &hashes, true, false, false, 0, true, false), Status::InvalidFile);
}

TEST_F(HashFileTest, ArgumentsAndOpenFailures) {
    FileHashes hashes;
    const std::string path = Write("a.txt", "a");
    EXPECT_EQ(Hash::HashFile(Unicode(""), &hashes, true, true, true, 0, false), Status::InvalidParameter);
    EXPECT_EQ(Hash::HashFile(Unicode(path), &hashes, false, false, false, 0, false),
              Status::InvalidParameter);
    EXPECT_NE(Hash::HashFile(Unicode(dir_ + "/missing"), &hashes, true, true, true, 0, false),
              Status::Success);
    File closed;
    EXPECT_EQ(Hash::HashOpenFile(closed, &hashes, true, true, true, 0, false, false),
              Status::InvalidParameter);

    // A symbolic link is never followed by the file layer.
    const std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(Hash::HashFile(Unicode(link), &hashes, true, true, true, 0, false), Status::InvalidFile);
}

TEST_F(HashFileTest, AReaderThatMustHoldAnOplockStopsWithoutOne) {
    const std::string path = Write("a.txt", "abc");
    File file;
    ASSERT_EQ(file.Open(Unicode(path), FileAccess::Read), Status::Success);  // no oplock taken
    FileHashes hashes;
    EXPECT_EQ(Hash::HashOpenFile(file, &hashes, true, true, true, 0, false, true), Status::SharingViolation);
    EXPECT_EQ(hashes.sha256, "");
}

TEST_F(HashFileTest, ThrottleIsCappedAtFiftyMilliseconds) {
    // Four chunks: pauses after chunks 1 and 4 only, each capped at 50 ms.
    const std::string path = Write("four.bin", std::string(4 * Hash::kChunkSize, 'q'));
    FileHashes hashes;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Hash::HashFile(Unicode(path), &hashes, true, false, false, 10000, false), Status::Success);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(hashes.md5, HexOf(HashType::Md5, std::string(4 * Hash::kChunkSize, 'q')));
}

}  // namespace
}  // namespace gardelin
