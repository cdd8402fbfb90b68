#include <gtest/gtest.h>

#include <string>

#include "foundation/HttpResultLog.h"
#include "foundation/testing/LogCapture.h"

namespace gardelin {
namespace {

using testing::LogCapture;

struct Expected {
    int32_t curlResult;
    int32_t httpCode;
    const char* errorText;
    // Each expected line: its level and its text after the "Http:NNN " prefix.
    std::vector<std::pair<Logging::LogLevel, std::string>> lines;
};

std::string Message(const std::string& line) {
    return line.substr(line.find(' ') + 1);
}

TEST(HttpResultLogTest, WritesTransportLineThenStatusLine) {
    const Expected cases[] = {
        {0, 200, " ", {{Logging::Debug, "CURL error 0: No error"}, {Logging::Debug, "HTTP code 200: OK"}}},
        {0,
         226,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Debug, "HTTP code 226: IM Used"}}},
        {0,
         404,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Error, "HTTP code 404: Not Found"}}},
        {0,
         509,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"},
          {Logging::Error, "HTTP code 509: Badwitdth Limit Exceeded"}}},
        {0,
         599,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"},
          {Logging::Error, "HTTP code 599: Network Connect Timeout Error"}}},
        // Codes outside the table: errors from 400 to 599, anything else for information.
        {0,
         425,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Error, "HTTP unknown error: 425"}}},
        {0,
         512,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Error, "HTTP unknown error: 512"}}},
        {0,
         299,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Debug, "HTTP unknown code: 299"}}},
        {0,
         600,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Debug, "HTTP unknown code: 600"}}},
        {0,
         -1,
         nullptr,
         {{Logging::Debug, "CURL error 0: No error"}, {Logging::Debug, "HTTP unknown code: -1"}}},
        // No response: the transport line alone.
        {28,
         0,
         "Operation timed out after 100 milliseconds",
         {{Logging::Error,
           "CURL error 28: Timeout was reached [Operation timed out after 100 milliseconds]"}}},
        {7, 0, nullptr, {{Logging::Error, "CURL error 7: Couldn't connect to server"}}},
        // Regression: libcurl quotes a proxy string it cannot use whole, and the line showed
        // its password.
        {5,
         0,
         "Unsupported proxy syntax in 'http://user:pass-SECRET@proxy:99999'",
         {{Logging::Error,
           "CURL error 5: Couldn't resolve proxy name [Unsupported proxy syntax in "
           "'http://<redacted>@proxy:99999']"}}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.httpCode);
        LogCapture capture;
        Http::LogTransferResult(expected.curlResult, expected.httpCode, "body", 4, expected.errorText);
        const auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), expected.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, expected.lines[i].first);
            EXPECT_EQ(lines[i].text.rfind("Http:", 0), 0u) << lines[i].text;
            EXPECT_EQ(Message(lines[i].text), expected.lines[i].second);
        }
    }
}

// A transfer the agent aborted itself (its stop, a request's abort signal) is no failure.
TEST(HttpResultLogTest, ACanceledTransferIsToldAtNoticeLevel) {
    LogCapture capture;
    Http::LogTransferResult(42, 0, nullptr, 0, "Callback aborted", true);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logging::Notice);
    EXPECT_EQ(Message(lines[0].text), "CURL error 42: Operation was aborted by an application callback [Callback aborted]");
}

TEST(HttpResultLogTest, ReasonPhrasesCoverTheTableOnly) {
    EXPECT_STREQ(Http::ReasonPhrase(100), "Continue");
    EXPECT_STREQ(Http::ReasonPhrase(420), "Enhance Your Calm (twitter)");
    EXPECT_STREQ(Http::ReasonPhrase(498), "Token expired/invalid");
    for (int32_t code : {0, 99, 103, 209, 309, 425, 427, 430, 432, 600}) {
        EXPECT_EQ(Http::ReasonPhrase(code), nullptr) << code;
    }
}

}  // namespace
}  // namespace gardelin
