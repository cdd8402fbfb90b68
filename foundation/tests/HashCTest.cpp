#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/HashC.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

std::string Range(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Reference values from an independent implementation of the published algorithm, itself
// checked against SMHasher's verification value for MurmurHash3_x64_128 (0x6384BA69).
// The lengths cover every path: empty, tail only, a tail longer than 8, exact blocks,
// and blocks with tails.
TEST(HashCMurmur3, MatchesReferenceValues) {
    struct Case {
        std::string bytes;
        uint64_t h1;
        uint64_t h2;
    } cases[] = {
        {"", 0, 0},
        {"a", 0x85555565f6597889ULL, 0xe6b53a48510e895aULL},
        {"abc", 0xb4963f3f3fad7867ULL, 0x3ba2744126ca2d52ULL},
        {"hello, world", 0x342fac623a5ebc8eULL, 0x4cdcbc079642414dULL},
        {"The quick brown fox jumps over the lazy dog", 0xe34bbc7bbc071b6cULL, 0x7a433ca9c49a9347ULL},
        {Range(15), 0x47231598fd4925e9ULL, 0xcd846dee88c67de9ULL},
        {Range(16), 0x444924b591903f30ULL, 0xab906456762fe845ULL},
        {Range(17), 0x5c76f40f9fe7c20eULL, 0xc15f026b9edaa824ULL},
        {Range(31), 0x053dd3e1a32cd094ULL, 0x9ee59aefb4005490ULL},
        {Range(32), 0xc66d9022b62f500fULL, 0x1c050a6e34c31151ULL},
        {Range(33), 0x7d41281bfaba4612ULL, 0x55ac8073a7d6a30bULL},
    };
    for (const auto& c : cases) {
        uint64_t h1 = 1;
        uint64_t h2 = 1;
        ASSERT_EQ(HashC::Murmur3_128(c.bytes.data(), c.bytes.size(), &h1, &h2), Status::Success);
        EXPECT_EQ(h1, c.h1) << "length " << c.bytes.size();
        EXPECT_EQ(h2, c.h2) << "length " << c.bytes.size();
    }
}

TEST(HashCMurmur3, UnalignedInputHashesAlike) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    std::vector<char> shifted(text.size() + 1);
    std::memcpy(shifted.data() + 1, text.data(), text.size());
    uint64_t h1 = 0;
    uint64_t h2 = 0;
    ASSERT_EQ(HashC::Murmur3_128(shifted.data() + 1, text.size(), &h1, &h2), Status::Success);
    EXPECT_EQ(h1, 0xe34bbc7bbc071b6cULL);
    EXPECT_EQ(h2, 0x7a433ca9c49a9347ULL);
}

TEST(HashCMurmur3, RefusesNullPointersWithALogLine) {
    testing::LogCapture capture;
    uint64_t h1 = 5;
    uint64_t h2 = 5;
    EXPECT_EQ(HashC::Murmur3_128(nullptr, 0, &h1, &h2), Status::InvalidParameter);
    EXPECT_EQ(HashC::Murmur3_128("a", 1, nullptr, &h2), Status::InvalidParameter);
    EXPECT_EQ(HashC::Murmur3_128("a", 1, &h1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(h1, 5u);
    EXPECT_EQ(h2, 5u);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid parameter)"), 3u);
}

// Published FNV-1a 32-bit test vectors.
TEST(HashCFnv1a32, MatchesPublishedValues) {
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0x811c9dc5u},
        {"a", 0xe40c292cu},
        {"foobar", 0xbf9cf968u},
    };
    for (const auto& c : cases) {
        uint32_t hash = 0;
        ASSERT_EQ(HashC::Fnv1a32(c.text, std::strlen(c.text), &hash), Status::Success);
        EXPECT_EQ(hash, c.hash) << c.text;
    }
    // Bytes are taken unsigned: 0xFF must not be sign-extended into the hash.
    const unsigned char high[] = {0xFF};
    uint32_t hash = 0;
    ASSERT_EQ(HashC::Fnv1a32(high, 1, &hash), Status::Success);
    EXPECT_EQ(hash, (0x811c9dc5u ^ 0xFFu) * 0x01000193u);
}

TEST(HashCFnv1a32, RefusesNullPointersWithoutLogging) {
    testing::LogCapture capture;
    uint32_t hash = 5;
    EXPECT_EQ(HashC::Fnv1a32(nullptr, 0, &hash), Status::InvalidParameter);
    EXPECT_EQ(HashC::Fnv1a32("a", 1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(hash, 5u);
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace gardelin
