#include <gtest/gtest.h>
#include <msgpack.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/Memory.h"
#include "foundation/WriteBuffer.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

class WriteBufferTest : public ::testing::Test {
protected:
    void TearDown() override { Memory::Free(buffer_.data); }

    int Write(const std::string& bytes) { return WriteDataCallback(&buffer_, bytes.data(), bytes.size()); }

    // The collected bytes, checked to be followed by a zero byte inside the capacity.
    std::string Collected() const {
        EXPECT_LT(buffer_.used, buffer_.capacity);
        EXPECT_LE(buffer_.capacity, Memory::SizeOf(buffer_.data));
        EXPECT_EQ(buffer_.data[buffer_.used], '\0');
        return std::string(buffer_.data, buffer_.used);
    }

    WriteBuffer buffer_;
};

TEST_F(WriteBufferTest, GrowsByAtLeast65535Bytes) {
    ASSERT_EQ(Write("0123456789"), 0);
    EXPECT_EQ(buffer_.capacity, 65535u);
    EXPECT_EQ(buffer_.used, 10u);

    const std::string big(70000, 'b');
    ASSERT_EQ(Write(big), 0);
    EXPECT_EQ(buffer_.capacity, 65535u + 70000u);
    EXPECT_EQ(Collected(), "0123456789" + big);
}

TEST_F(WriteBufferTest, ZeroByteStaysFreeAtEveryBoundary) {
    ASSERT_EQ(Write("ab"), 0);
    // One byte less than the room fits without growing and leaves the terminator.
    ASSERT_EQ(Write(std::string(65535 - 2 - 1, 'x')), 0);
    EXPECT_EQ(buffer_.capacity, 65535u);
    EXPECT_EQ(buffer_.used, 65534u);
    EXPECT_EQ(Collected().size(), 65534u);
    // Exactly the room left would consume the terminator: the buffer grows first.
    ASSERT_EQ(Write("y"), 0);
    EXPECT_EQ(buffer_.capacity, 2u * 65535u);
    EXPECT_EQ(Collected().back(), 'y');
}

TEST_F(WriteBufferTest, LargeFirstWriteIsStillTerminated) {
    const std::string big(70000, 'z');
    ASSERT_EQ(Write(big), 0);
    EXPECT_EQ(buffer_.capacity, 70001u);
    EXPECT_EQ(Collected(), big);
}

TEST_F(WriteBufferTest, EmptyWriteStartsTheBuffer) {
    ASSERT_EQ(Write(""), 0);
    EXPECT_EQ(buffer_.capacity, 65535u);
    EXPECT_EQ(Collected(), "");
}

TEST_F(WriteBufferTest, RefusesNullAndInconsistentBuffers) {
    testing::LogCapture capture;
    EXPECT_EQ(WriteDataCallback(nullptr, "a", 1), -1);
    EXPECT_EQ(WriteDataCallback(&buffer_, nullptr, 1), -1);

    WriteBuffer noData{nullptr, 0, 10};
    EXPECT_EQ(WriteDataCallback(&noData, "a", 1), -1);
    EXPECT_EQ(noData.data, nullptr);

    ASSERT_EQ(Write("abc"), 0);
    WriteBuffer overrun = buffer_;
    overrun.used = overrun.capacity + 1;
    EXPECT_EQ(WriteDataCallback(&overrun, "a", 1), -1);
    EXPECT_EQ(capture.Count("Function returned error status (Unexpected failure)"), 4u);
    EXPECT_EQ(Collected(), "abc");
}

TEST_F(WriteBufferTest, SizesThatWouldWrapAreRefusedAndTheBufferKept) {
    ASSERT_EQ(Write("abc"), 0);
    testing::LogCapture capture;
    const char byte = 'q';
    // The bytes are never read: the size check comes first.
    EXPECT_EQ(WriteDataCallback(&buffer_, &byte, SIZE_MAX), -1);

    // A capacity near the top of size_t (never allocated: growing is refused before).
    WriteBuffer nearTop{buffer_.data, SIZE_MAX - 5, SIZE_MAX - 5};
    EXPECT_EQ(WriteDataCallback(&nearTop, &byte, 10), -1);
    EXPECT_EQ(nearTop.capacity, SIZE_MAX - 5);
    EXPECT_EQ(nearTop.data, buffer_.data);
    EXPECT_EQ(capture.Count("Function returned error status (Overflow detected)"), 2u);
    EXPECT_EQ(Collected(), "abc");
}

// The callback is what msgpack-c's packer writes through.
TEST_F(WriteBufferTest, CollectsMsgpackPackerOutput) {
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer_, WriteDataCallback);
    ASSERT_EQ(msgpack_pack_map(&packer, 1), 0);
    ASSERT_EQ(msgpack_pack_str(&packer, 1), 0);
    ASSERT_EQ(msgpack_pack_str_body(&packer, "k", 1), 0);
    ASSERT_EQ(msgpack_pack_uint32(&packer, 300), 0);
    EXPECT_EQ(Collected(), std::string("\x81\xA1k\xCD\x01\x2C", 6));
}

}  // namespace
}  // namespace gardelin
