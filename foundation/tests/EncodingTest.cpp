#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/Encoding.h"
#include "foundation/Memory.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

// Owns a Memory::Alloc block handed out through an out-parameter.
template <typename T>
struct Owned {
    T* p = nullptr;
    ~Owned() { Memory::Free(p); }
};

std::string Encode(const std::string& bytes) {
    Owned<char> text;
    size_t length = 99;
    EXPECT_EQ(Encoding::Base64Encode(bytes.data(), bytes.size(), &text.p, &length), Status::Success);
    if (!text.p) return "<null>";
    EXPECT_EQ(std::strlen(text.p), length);  // terminated right after the text
    return std::string(text.p, length);
}

// RFC 4648, section 10, and the two characters that differ between alphabets.
TEST(EncodingBase64, Rfc4648VectorsBothWays) {
    struct Case {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
        {"\xFF\xFF\xFF", "////"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
        {"M", "TQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text) << c.text;
        // Appended, the same text follows what the string held, which stays.
        std::string appended = "held:";
        ASSERT_EQ(Encoding::Base64Append(c.bytes.data(), c.bytes.size(), &appended), Status::Success) << c.text;
        EXPECT_EQ(appended, std::string("held:") + c.text);

        Owned<uint8_t> bytes;
        size_t count = 99;
        ASSERT_EQ(Encoding::Base64Decode(c.text, std::strlen(c.text), &bytes.p, &count), Status::Success)
            << c.text;
        ASSERT_NE(bytes.p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.p), count), c.bytes) << c.text;
        EXPECT_EQ(bytes.p[count], 0) << c.text;  // zero byte behind the decoded bytes
    }
}

TEST(EncodingBase64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t length : {size_t{254}, size_t{255}, size_t{256}}) {
        const std::string input = all.substr(0, length);
        const std::string text = Encode(input);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        Owned<uint8_t> bytes;
        size_t count = 0;
        ASSERT_EQ(Encoding::Base64Decode(text.data(), text.size(), &bytes.p, &count), Status::Success);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.p), count), input);
    }
}

TEST(EncodingBase64, LeftoverBitsOfTheLastCharacterAreIgnored) {
    Owned<uint8_t> bytes;
    size_t count = 0;
    ASSERT_EQ(Encoding::Base64Decode("TR==", 4, &bytes.p, &count), Status::Success);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(bytes.p[0], 'M');
}

TEST(EncodingBase64, RefusesMalformedText) {
    struct Case {
        std::string text;
        int32_t status;
    } cases[] = {
        {"TQ=A", Status::InvalidInput},  // a character after a pad
        {"T===", Status::InvalidInput},  // pad earlier than the last two places
        {"====", Status::InvalidInput},
        {"TQ==TQ==", Status::InvalidInput},  // pads in a group that is not the last one
        {"=QAA", Status::InvalidInput},
        {"TQ\n=", Status::InvalidInput},  // line end inside
        {"Zm\r\nZm8=", Status::InvalidInput},
        {"Zm9 ", Status::InvalidInput},
        {"Zm-v", Status::InvalidInput},  // URL-safe alphabet is not accepted
        {"Zm_v", Status::InvalidInput},
        {std::string("Zm\0v", 4), Status::InvalidInput},
        {"Zm\xC3\xA9", Status::InvalidInput},
        {"Zm9vY", Status::InvalidParameter},  // not a multiple of 4
        {"Zm9vYg=", Status::InvalidParameter},
        {"Zm9v\n", Status::InvalidParameter},
    };
    for (const auto& c : cases) {
        testing::LogCapture capture;
        uint8_t* bytes = nullptr;
        size_t count = 7;
        EXPECT_EQ(Encoding::Base64Decode(c.text.data(), c.text.size(), &bytes, &count), c.status) << c.text;
        EXPECT_EQ(bytes, nullptr) << c.text;
        EXPECT_EQ(count, 7u) << c.text;
        EXPECT_EQ(capture.Count(std::string("Function returned error status (") + Status::ToString(c.status)),
                  1u)
            << c.text;
    }
}

TEST(EncodingBase64, ExtraZeroBytesFollowTheTerminator) {
    Owned<uint8_t> bytes;
    size_t count = 0;
    ASSERT_EQ(Encoding::Base64DecodeEx("Zm9v", 4, 2, &bytes.p, &count), Status::Success);
    ASSERT_EQ(count, 3u);
    ASSERT_GE(Memory::SizeOf(bytes.p), 6u);
    EXPECT_EQ(std::memcmp(bytes.p, "foo\0\0\0", 6), 0);

    Owned<uint8_t> empty;
    ASSERT_EQ(Encoding::Base64DecodeEx("", 0, 1, &empty.p, &count), Status::Success);
    EXPECT_EQ(count, 0u);
    ASSERT_GE(Memory::SizeOf(empty.p), 2u);
    EXPECT_EQ(empty.p[0] | empty.p[1], 0);
}

TEST(EncodingBase64, RefusesBadParametersWithoutTouchingOutputs) {
    testing::LogCapture capture;
    char* text = nullptr;
    size_t length = 5;
    EXPECT_EQ(Encoding::Base64Encode(nullptr, 0, &text, &length), Status::InvalidParameter);
    EXPECT_EQ(Encoding::Base64Encode("a", 1, nullptr, &length), Status::InvalidParameter);
    EXPECT_EQ(Encoding::Base64Encode("a", 1, &text, nullptr), Status::InvalidParameter);
    char existing = 'x';
    char* held = &existing;  // an out-parameter that is not null on entry is never overwritten
    EXPECT_EQ(Encoding::Base64Encode("a", 1, &held, &length), Status::InvalidParameter);
    EXPECT_EQ(held, &existing);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(length, 5u);

    uint8_t* bytes = nullptr;
    size_t count = 5;
    EXPECT_EQ(Encoding::Base64Decode(nullptr, 0, &bytes, &count), Status::InvalidParameter);
    EXPECT_EQ(Encoding::Base64Decode("TQ==", 4, nullptr, &count), Status::InvalidParameter);
    EXPECT_EQ(Encoding::Base64Decode("TQ==", 4, &bytes, nullptr), Status::InvalidParameter);
    uint8_t existingByte = 1;
    uint8_t* heldBytes = &existingByte;
    EXPECT_EQ(Encoding::Base64Decode("TQ==", 4, &heldBytes, &count), Status::InvalidParameter);
    EXPECT_EQ(heldBytes, &existingByte);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(capture.Count("Function returned error status (Invalid parameter)"), 8u);
}

TEST(EncodingBase64, SizesThatWouldWrapAreRefused) {
    // The input is never read: the size check comes first.
    const char byte = 0;
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(Encoding::Base64Encode(&byte, SIZE_MAX, &text, &length), Status::Overflow);
    // The smallest length whose text size no longer fits.
    EXPECT_EQ(Encoding::Base64Encode(&byte, SIZE_MAX / 4 * 3 + 1, &text, &length), Status::Overflow);
    EXPECT_EQ(text, nullptr);

    uint8_t* bytes = nullptr;
    size_t count = 0;
    EXPECT_EQ(Encoding::Base64DecodeEx("TQ==", 4, SIZE_MAX, &bytes, &count), Status::Overflow);
    EXPECT_EQ(Encoding::Base64DecodeEx("TQ==", 4, SIZE_MAX - 3, &bytes, &count), Status::Overflow);
    EXPECT_EQ(bytes, nullptr);
}

}  // namespace
}  // namespace gardelin
