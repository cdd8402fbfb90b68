// The service pipe's headers byte for byte: what older clients and services put on the wire
// (little-endian length and status), and what a short message still tells the server for
// its log line.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "host/ServiceCommsClient.h"

namespace gardelin {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ServiceCommsWireTest, HeadersHaveTheirFixedBytes) {
    using namespace std::string_literals;
    EXPECT_EQ(ServiceCommsLib::EncodeRequest(4, ""), "\x01\x00\x00\x04"s);
    EXPECT_EQ(ServiceCommsLib::EncodeRequest(3, "compress"), "\x01\x08\x00\x03"s + "compress");
    EXPECT_EQ(ServiceCommsLib::EncodeRequest(2, std::string(0x1234, 'x')).substr(0, 4), "\x01\x34\x12\x02"s);
    EXPECT_EQ(ServiceCommsLib::EncodeReply(Status::Success, ""), "\x01\x00\x00\x00\x00\x00\x00"s);
    // -106 (NotSupported) as a signed 32-bit value.
    EXPECT_EQ(ServiceCommsLib::EncodeReply(Status::NotSupported, "no"),
              "\x01\x02\x00\x96\xff\xff\xff"s + "no");
}

TEST(ServiceCommsWireTest, RequestHeaderKeepsWhatAShortMessageHolds) {
    using namespace std::string_literals;
    struct Case {
        std::string message;
        bool whole;
        uint8_t version;
        uint16_t length;
        uint8_t command;
    };
    const Case cases[] = {
        {""s, false, 0, 0, 0},
        {"\x01"s, false, 1, 0, 0},
        {"\x01\x05"s, false, 1, 0, 0},
        {"\x02\x05\x00"s, false, 2, 5, 0},
        {"\x01\x02\x01\x05"s, true, 1, 0x0102, 5},
        {ServiceCommsLib::EncodeRequest(4, "abc"), true, 1, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        ServiceCommsLib::RequestHeader header;
        EXPECT_EQ(ServiceCommsLib::DecodeRequestHeader(Bytes(c.message), &header), c.whole);
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.length, c.length);
        EXPECT_EQ(header.command, c.command);
    }
}

}  // namespace
}  // namespace gardelin
