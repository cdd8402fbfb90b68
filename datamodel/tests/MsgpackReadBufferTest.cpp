#include <gtest/gtest.h>

#include "datamodel/MsgpackReadBuffer.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

namespace M = MsgpackC;

TEST(MsgpackReadBuffer, ReadSkipAndCurrentStayInBounds) {
    testing::LogCapture log;
    MsgpackReadBuffer buffer;
    EXPECT_EQ(buffer.Current(), nullptr);
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(buffer.Assign(bytes, sizeof(bytes)));
    ASSERT_NE(buffer.Current(), nullptr);
    EXPECT_EQ(*buffer.Current(), 1);
    EXPECT_FALSE(buffer.Skip(6));
    EXPECT_EQ(buffer.Position(), 0u);
    EXPECT_TRUE(buffer.Skip(2));
    EXPECT_EQ(*buffer.Current(), 3);

    M::Context context;
    M::Init(&context, &buffer, &MsgpackReadBuffer::Read, nullptr);
    uint8_t out[4] = {};
    EXPECT_FALSE(MsgpackReadBuffer::Read(&context, out, 4));  // fewer left: quiet
    EXPECT_FALSE(log.Contains("Function returned error status"));
    EXPECT_EQ(buffer.Position(), 2u);
    EXPECT_TRUE(MsgpackReadBuffer::Read(&context, out, 3));
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(buffer.Current(), nullptr);
    EXPECT_FALSE(MsgpackReadBuffer::Read(&context, out, 1));  // nothing left: logged
    EXPECT_TRUE(log.Contains("LuaStub:"));
    EXPECT_TRUE(log.Contains("Function returned error status (Unexpected failure)"));
    EXPECT_FALSE(MsgpackReadBuffer::Read(nullptr, out, 1));
    EXPECT_FALSE(MsgpackReadBuffer::Read(&context, nullptr, 1));

    // Reassigning rewinds; null or empty input leaves the buffer empty.
    ASSERT_TRUE(buffer.Assign(bytes, 2));
    EXPECT_EQ(buffer.Position(), 0u);
    EXPECT_EQ(buffer.Size(), 2u);
    ASSERT_TRUE(buffer.Assign(nullptr, 5));
    EXPECT_EQ(buffer.Size(), 0u);
    ASSERT_TRUE(buffer.Assign(bytes, 0));
    EXPECT_EQ(buffer.Current(), nullptr);
}

}  // namespace
}  // namespace gardelin
