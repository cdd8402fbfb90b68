// A failure line must name the line where the failure was detected. A shared helper that
// logs for its callers makes every caller report the helper's line, and the log then
// cannot tell two failures of one file apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Regex.h"
#include "foundation/StringC.h"
#include "foundation/Strings.h"
#include "foundation/UnicodeC.h"
#include "foundation/SystemStatus.h"
#include "foundation/Utils.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

constexpr char kLogSource[] = "FailureSiteTest";
constexpr char kFailureText[] = "Function returned error status (";

using testing::CapturedLine;
using testing::LogCapture;

// The first failure line of the capture: its source, its line number and the text after
// "source:line ". False when there is none.
bool FirstFailure(const LogCapture& log, std::string* source, unsigned* line, std::string* text) {
    for (const CapturedLine& captured : log.Lines()) {
        if (captured.level != Logging::Trace) continue;
        const size_t colon = captured.text.find(':');
        const size_t space = captured.text.find(' ', colon);
        if (colon == std::string::npos || space == std::string::npos) continue;
        if (captured.text.compare(space + 1, sizeof(kFailureText) - 1, kFailureText) != 0) continue;
        *source = captured.text.substr(0, colon);
        *line = static_cast<unsigned>(std::strtoul(captured.text.c_str() + colon + 1, nullptr, 10));
        *text = captured.text.substr(space + 1);
        return true;
    }
    return false;
}

std::string FailureText(int32_t status) {
    return std::string(kFailureText) + Status::ToString(status) + ")";
}

TEST(FailureSiteTest, EachSiteLogsItsOwnSourceAndLine) {
    uint64_t value = 0;
    uint32_t small = 0;
    std::u16string wide;
    std::string narrow;
    uint8_t* decoded = nullptr;
    size_t decodedCount = 0;
    Regex regex;
    const char16_t loneSurrogate[] = {u'a', 0xD800, u'b'};
    const uint8_t badUtf8[] = {0xFF, 'a'};
    const uint8_t badUtf16[] = {0x00, 0xDC};
    uint32_t codePoint = 0;
    uint8_t* encoded = nullptr;
    size_t encodedUsed = 0;
    size_t encodedCapacity = 0;
    const auto decode = [&](auto decoder, const uint8_t* bytes, size_t length) {
        size_t remaining = length;
        return decoder(&bytes, &remaining, &codePoint);
    };

    struct Site {
        const char* name;
        const char* source;
        std::function<Status()> call;
        int32_t status;
        // Whether the line goes on with the system status stored for the failed call.
        bool withSystemStatus;
    } sites[] = {
        {"hex without text", "Strings", [&] { return Strings::ParseHex64(nullptr, 1, &value); },
         Status::InvalidParameter, false},
        {"hex with a non-digit", "Strings", [&] { return Strings::ParseHex64("1z", 2, &value); },
         Status::InvalidInput, false},
        // The two converters once shared one logging helper for text of no encoding.
        {"UTF-8 that is not", "Strings", [&] { return Strings::Utf8ToWideRaw("a\xff", 2, &wide); },
         Status::ExternalFailure, true},
        {"UTF-16 with a lone surrogate", "Strings",
         [&] { return Strings::WideToUtf8Raw(loneSurrogate, 3, &narrow); }, Status::ExternalFailure, true},
        {"decimal with a leading zero", "StringC", [&] { return StringC::ParseUint32("07", 2, &small); },
         Status::InvalidInput, false},
        {"base64 of a bad length", "Encoding",
         [&] { return Encoding::Base64Decode("abc", 3, &decoded, &decodedCount); }, Status::InvalidParameter,
         false},
        {"base64 outside the alphabet", "Encoding",
         [&] { return Encoding::Base64Decode("ab!=", 4, &decoded, &decodedCount); }, Status::InvalidInput,
         false},
        // The decoders and encoders of every encoding each log at a line of their own.
        {"UTF-8 decode of a bad byte", "UnicodeC", [&] { return decode(UnicodeC::DecodeUtf8, badUtf8, 2); },
         Status::InvalidInput, false},
        {"UTF-16LE decode of a lone low surrogate", "UnicodeC",
         [&] { return decode(UnicodeC::DecodeUtf16LE, badUtf16, 2); }, Status::InvalidInput, false},
        {"UTF-8 encode of a surrogate", "UnicodeC",
         [&] { return UnicodeC::EncodeUtf8(&encoded, &encodedUsed, &encodedCapacity, 0xD800, true); },
         Status::ConversionFailure, false},
        {"UTF-16LE encode beyond the last code point", "UnicodeC",
         [&] { return UnicodeC::EncodeUtf16LE(&encoded, &encodedUsed, &encodedCapacity, 0x110000, true); },
         Status::OutOfRange, false},
        {"regex without a pattern", "Regex", [&] { return regex.Compile(nullptr, 0); },
         Status::InvalidParameter, false},
        {"full path of nothing", "Utils", [&] { return Utils::GetFullPathName(std::u16string(), &wide); },
         Status::InvalidParameter, false},
        {"long path of a missing file", "Utils",
         [&] { return Utils::GetLongPathName(u"/nonexistent-gardelin/missing", &wide); },
         Status::InvalidParameter, true},
    };

    // source -> line -> site name, to find two sites of one file that log the same line.
    std::map<std::string, std::map<unsigned, std::string>> seen;
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        std::string source;
        unsigned line = 0;
        std::string text;
        {
            LogCapture log;
            ASSERT_EQ(site.call(), site.status);
            ASSERT_TRUE(FirstFailure(log, &source, &line, &text));
        }
        EXPECT_EQ(source, site.source);
        EXPECT_GT(line, 0u);
        if (site.withSystemStatus) {
            EXPECT_EQ(text.rfind(FailureText(site.status) + " because of system status (", 0), 0u) << text;
        } else {
            EXPECT_EQ(text, FailureText(site.status));
        }
        const auto [at, added] = seen[source].emplace(line, site.name);
        EXPECT_TRUE(added) << "logs the same line as \"" << at->second << "\"";
    }
    Memory::Free(decoded);
    Memory::Free(encoded);
}

TEST(FailureSiteTest, MacrosLogTheCallersLineAndYieldTheStatus) {
    // Each row runs its macro on the line it records, so the expected line is exact.
    struct Row {
        const char* name;
        std::function<std::pair<unsigned, Status>()> run;
        int32_t status;
        // The system status part expected after the status text; empty for GLOG_FAIL.
        std::string system;
    } rows[] = {
        {"GLOG_FAIL", [] { return std::pair<unsigned, Status>(__LINE__, GLOG_FAIL(Status::NotFound)); },
         Status::NotFound, ""},
        {"GLOG_FAIL with a status of no row",
         [] { return std::pair<unsigned, Status>(__LINE__, GLOG_FAIL(Status(-12345))); }, -12345, ""},
        {"GLOG_FAIL_SYSTEM",
         [] {
             SystemStatus::Set(5);
             return std::pair<unsigned, Status>(__LINE__, GLOG_FAIL_SYSTEM(Status::ExternalFailure));
         },
         Status::ExternalFailure, std::string("5/") + SystemStatus::ToString(5)},
        {"GLOG_FAIL_ERRNO",
         [] {
             SystemStatus::Set(5);  // replaced by errno's code before the line is written
             return std::pair<unsigned, Status>(__LINE__, GLOG_FAIL_ERRNO(Status::OpenFileFailed, ENOENT));
         },
         Status::OpenFileFailed, std::string("2/") + SystemStatus::ToString(2)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const auto [line, status] = row.run();
        EXPECT_EQ(status, row.status);
        std::string expected =
            std::string(kLogSource) + ":" + std::to_string(line) + " " + FailureText(row.status);
        if (!row.system.empty()) expected += " because of system status (" + row.system + ")";
        const std::vector<CapturedLine> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logging::Trace);
        EXPECT_EQ(lines[0].text, expected);
    }
    // GLOG_FAIL_ERRNO leaves errno's code stored for the thread.
    int found = 0;
    EXPECT_EQ(SystemStatus::Get(&found), 2);
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace gardelin
