#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/StringC.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

constexpr const char* kStatusLine = "Function returned error status (";

TEST(StringCParseUint64, Table) {
    struct Case {
        std::string text;
        int32_t status;
        uint64_t value;
    } cases[] = {
        {"0", Status::Success, 0},
        {"7", Status::Success, 7},
        {"10", Status::Success, 10},
        {"18446744073709551615", Status::Success, UINT64_MAX},
        {"18446744073709551616", Status::Overflow, 0},
        {"18446744073709551620", Status::Overflow, 0},
        {"30000000000000000000", Status::Overflow, 0},
        {"184467440737095516150", Status::Overflow, 0},
        {"007", Status::InvalidInput, 0},
        {"00", Status::InvalidInput, 0},
        {"-1", Status::InvalidInput, 0},
        {"+1", Status::InvalidInput, 0},
        {" 1", Status::InvalidInput, 0},
        {"1 ", Status::InvalidInput, 0},
        {"1\n", Status::InvalidInput, 0},
        {"12a", Status::InvalidInput, 0},
        {"1.0", Status::InvalidInput, 0},
        {"0x10", Status::InvalidInput, 0},
        {std::string("1\0", 2), Status::InvalidInput, 0},
        {"\xD9\xA1", Status::InvalidInput, 0},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        uint64_t value = 42;
        EXPECT_EQ(StringC::ParseUint64(c.text.data(), c.text.size(), &value), c.status) << c.text;
        EXPECT_EQ(value, c.status == Status::Success ? c.value : 42u) << c.text;
    }
}

TEST(StringCParseUint64, LengthBoundsTheText) {
    uint64_t value = 0;
    EXPECT_EQ(StringC::ParseUint64("1234", 2, &value), Status::Success);
    EXPECT_EQ(value, 12u);
}

TEST(StringCParseUint64, LogsAllButNonDigits) {
    testing::LogCapture capture;
    uint64_t value = 0;
    EXPECT_EQ(StringC::ParseUint64("12a", 3, &value), Status::InvalidInput);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(StringC::ParseUint64("01", 2, &value), Status::InvalidInput);
    EXPECT_EQ(StringC::ParseUint64("99999999999999999999", 20, &value), Status::Overflow);
    EXPECT_EQ(StringC::ParseUint64("1", 0, &value), Status::InvalidParameter);
    EXPECT_EQ(StringC::ParseUint64(nullptr, 1, &value), Status::InvalidParameter);
    EXPECT_EQ(StringC::ParseUint64("1", 1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Invalid input)"), 1u);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Overflow detected)"), 1u);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Invalid parameter)"), 3u);
}

TEST(StringCParseNarrow, LimitsOfUint32AndUint16) {
    struct Case {
        std::string text;
        int32_t status32;
        int32_t status16;
    } cases[] = {
        {"0", Status::Success, Status::Success},
        {"65535", Status::Success, Status::Success},
        {"65536", Status::Success, Status::Overflow},
        {"4294967295", Status::Success, Status::Overflow},
        {"4294967296", Status::Overflow, Status::Overflow},
        {"18446744073709551616", Status::Overflow, Status::Overflow},
        {"042", Status::InvalidInput, Status::InvalidInput},
        {"-1", Status::InvalidInput, Status::InvalidInput},
        {"", Status::InvalidParameter, Status::InvalidParameter},
    };
    for (const auto& c : cases) {
        uint32_t value32 = 42;
        uint16_t value16 = 42;
        EXPECT_EQ(StringC::ParseUint32(c.text.data(), c.text.size(), &value32), c.status32) << c.text;
        EXPECT_EQ(StringC::ParseUint16(c.text.data(), c.text.size(), &value16), c.status16) << c.text;
        const uint64_t expected = c.status32 == Status::Success ? std::stoull(c.text) : 42;
        EXPECT_EQ(value32, expected) << c.text;
        EXPECT_EQ(value16, c.status16 == Status::Success ? expected : 42u) << c.text;
    }
}

TEST(StringCParseNarrow, Uint16LogsTheFailureItForwardsButUint32DoesNot) {
    testing::LogCapture capture;
    uint32_t value32 = 0;
    uint16_t value16 = 0;
    EXPECT_EQ(StringC::ParseUint32("x", 1, &value32), Status::InvalidInput);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(StringC::ParseUint16("x", 1, &value16), Status::InvalidInput);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Invalid input)"), 1u);
}

TEST(StringCParseJsonInt64, Table) {
    struct Case {
        std::string text;
        int32_t status;
        int64_t value;
    } cases[] = {
        {"0", Status::Success, 0},
        {"-0", Status::Success, 0},
        {"5", Status::Success, 5},
        {"-5", Status::Success, -5},
        {"9223372036854775807", Status::Success, INT64_MAX},
        {"-9223372036854775808", Status::Success, INT64_MIN},
        {"9223372036854775808", Status::Overflow, 0},
        {"-9223372036854775809", Status::Overflow, 0},
        {"18446744073709551615", Status::Overflow, 0},
        {"-18446744073709551616", Status::Overflow, 0},
        {"-", Status::InvalidInput, 0},
        {"-01", Status::InvalidInput, 0},
        {"-00", Status::InvalidInput, 0},
        {"01", Status::InvalidInput, 0},
        {"00", Status::InvalidInput, 0},
        {"--1", Status::InvalidInput, 0},
        {"-a", Status::InvalidInput, 0},
        {"+1", Status::InvalidInput, 0},
        {" 1", Status::InvalidInput, 0},
        {"1 ", Status::InvalidInput, 0},
        {"1.5", Status::InvalidInput, 0},
        {"1e3", Status::InvalidInput, 0},
        {"1-", Status::InvalidInput, 0},
        {"", Status::InvalidParameter, 0},
    };
    for (const auto& c : cases) {
        int64_t value = 42;
        EXPECT_EQ(StringC::ParseJsonInt64(c.text.data(), c.text.size(), &value), c.status) << c.text;
        EXPECT_EQ(value, c.status == Status::Success ? c.value : 42) << c.text;
    }
    int64_t value = 0;
    EXPECT_EQ(StringC::ParseJsonInt64(nullptr, 1, &value), Status::InvalidParameter);
    EXPECT_EQ(StringC::ParseJsonInt64("1", 1, nullptr), Status::InvalidParameter);
}

TEST(StringCParseJsonDouble, Table) {
    const std::string big(400, '9');                              // far beyond the largest double
    const std::string tiny = "0." + std::string(400, '0') + "1";  // far below the smallest
    const std::string maxDouble =                                 // DBL_MAX written out in full
        "17976931348623157" + std::string(292, '0');
    struct Case {
        std::string text;
        int32_t status;
        double value;
    } cases[] = {
        {"0", Status::Success, 0.0},
        {"0.5", Status::Success, 0.5},
        {"-0.5", Status::Success, -0.5},
        {".5", Status::Success, 0.5},
        {"-.25", Status::Success, -0.25},
        {"5.", Status::Success, 5.0},
        {"0.", Status::Success, 0.0},
        {"0.1", Status::Success, 0.1},
        {"123.456", Status::Success, 123.456},
        {"12345678901234567890", Status::Success, 12345678901234567890.0},
        {"9007199254740993", Status::Success, 9007199254740992.0},  // rounds to nearest even
        {maxDouble, Status::Success, std::numeric_limits<double>::max()},
        {"1e5", Status::InvalidInput, 0},
        {"1E5", Status::InvalidInput, 0},
        {"1.2.3", Status::InvalidInput, 0},
        {"01.5", Status::InvalidInput, 0},
        {"00", Status::InvalidInput, 0},
        {"-05", Status::InvalidInput, 0},
        {"-00.5", Status::InvalidInput, 0},
        {"1/2", Status::InvalidInput, 0},
        {"-", Status::InvalidInput, 0},
        {"--1", Status::InvalidInput, 0},
        {"1-", Status::InvalidInput, 0},
        {"+1", Status::InvalidInput, 0},
        {" 1", Status::InvalidInput, 0},
        {"1 ", Status::InvalidInput, 0},
        {"1,5", Status::InvalidInput, 0},
        {"inf", Status::InvalidInput, 0},
        {"nan", Status::InvalidInput, 0},
        {"0x1p3", Status::InvalidInput, 0},
        {".", Status::ExternalFailure, 0},
        {"-.", Status::ExternalFailure, 0},
        {big, Status::Overflow, 0},
        {"-" + big, Status::Overflow, 0},
        {big + ".5", Status::Overflow, 0},
        {tiny, Status::Success, 0.0},
        {"", Status::InvalidParameter, 0},
    };
    for (const auto& c : cases) {
        double value = 42;
        EXPECT_EQ(StringC::ParseJsonDouble(c.text.data(), c.text.size(), &value), c.status) << c.text;
        EXPECT_EQ(value, c.status == Status::Success ? c.value : 42.0) << c.text;
    }
}

TEST(StringCParseJsonDouble, NegativeZeroKeepsItsSign) {
    double value = 1;
    ASSERT_EQ(StringC::ParseJsonDouble("-0", 2, &value), Status::Success);
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
    const std::string tiny = "-0." + std::string(400, '0') + "1";
    ASSERT_EQ(StringC::ParseJsonDouble(tiny.data(), tiny.size(), &value), Status::Success);
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
}

TEST(StringCParseJsonDouble, LengthBoundsTheText) {
    double value = 0;
    ASSERT_EQ(StringC::ParseJsonDouble("1.25e7", 4, &value), Status::Success);
    EXPECT_EQ(value, 1.25);
}

TEST(StringCParseJsonDouble, TracesTheTextAndEveryDot) {
    testing::LogCapture capture;
    double value = 0;
    EXPECT_EQ(StringC::ParseJsonDouble("1.5xyz", 3, &value), Status::Success);
    EXPECT_EQ(capture.Count("StringC:"), 2u);
    EXPECT_TRUE(capture.Contains("Trying to parse 1.5"));
    EXPECT_FALSE(capture.Contains("xyz"));
    EXPECT_EQ(capture.Count("Found a dot!"), 1u);
    for (const auto& line : capture.Lines()) EXPECT_EQ(line.level, Logging::Trace);

    capture.Clear();
    EXPECT_EQ(StringC::ParseJsonDouble("1.2.3", 5, &value), Status::InvalidInput);
    EXPECT_EQ(capture.Count("Found a dot!"), 2u);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Invalid input)"), 1u);

    capture.Clear();
    EXPECT_EQ(StringC::ParseJsonDouble(nullptr, 3, &value), Status::InvalidParameter);
    EXPECT_EQ(StringC::ParseJsonDouble("1", 1, nullptr), Status::InvalidParameter);
    EXPECT_EQ(capture.Count(std::string(kStatusLine) + "Invalid parameter)"), 2u);
}

}  // namespace
}  // namespace gardelin
