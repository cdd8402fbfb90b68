#include "foundation/HttpResultLog.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>

#include "foundation/HttpClientRedaction.h"
#include "foundation/Logging.h"

namespace gardelin::Http {

namespace {

constexpr char kLogSource[] = "Http";

struct Reason {
    int32_t code;
    const char* phrase;
};

// Sorted by code for the binary search. The phrases are part of the log format and are
// kept as operators know them, spelling included.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I am a teapot"},
    {419, "Authentication Timeout"},
    {420, "Enhance Your Calm (twitter)"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Resource Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {440, "Login Timeout"},
    {444, "No Response"},
    {449, "Retry With"},
    {450, "Blocked by Windows Parental Controls"},
    {451, "Unavailable for Legal Reasons"},
    {494, "Request Header Too Large"},
    {495, "Cert Error"},
    {496, "No Cert"},
    {497, "HTTP to HTTPS"},
    {498, "Token expired/invalid"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Badwitdth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {598, "Network Read Timeout Error"},
    {599, "Network Connect Timeout Error"},
};

static_assert(std::size(kReasons) == 76);

}  // namespace

const char* ReasonPhrase(int32_t httpCode) noexcept {
    const auto* end = std::end(kReasons);
    const auto* found =
        std::lower_bound(std::begin(kReasons), end, httpCode,
                         [](const Reason& reason, int32_t code) { return reason.code < code; });
    return found != end && found->code == httpCode ? found->phrase : nullptr;
}

void LogTransferResult(int32_t curlResult, int32_t httpCode, const void* /*body*/, size_t /*bodyLength*/,
                       const char* errorText, bool canceled) noexcept {
    const char* curlText = curl_easy_strerror(static_cast<CURLcode>(curlResult));
    const Logging::LogLevel failed = canceled ? Logging::Notice : Logging::Error;
    if (curlResult == 0) {
        GLOG(Logging::Debug, "CURL error %d: %s", curlResult, curlText);
    } else if (errorText != nullptr) {
        // libcurl quotes URLs it could not use whole: whatever credentials they carry stay out
        // of the line (the client has already hidden the secrets it knows of).
        std::string shown;
        try {
            shown = HttpLib::LogRedactor().Redact(errorText);
        } catch (const std::bad_alloc&) {
            shown = HttpLib::kRedacted;
        }
        GLOG(failed, "CURL error %d: %s [%s]", curlResult, curlText, shown.c_str());
    } else {
        GLOG(failed, "CURL error %d: %s", curlResult, curlText);
    }

    if (httpCode == 0) return;
    if (const char* phrase = ReasonPhrase(httpCode)) {
        GLOG(httpCode < 400 ? Logging::Debug : Logging::Error, "HTTP code %d: %s", httpCode, phrase);
    } else if (httpCode >= 400 && httpCode <= 599) {
        GLOG(Logging::Error, "HTTP unknown error: %ld", static_cast<long>(httpCode));
    } else {
        GLOG(Logging::Debug, "HTTP unknown code: %ld", static_cast<long>(httpCode));
    }
}

}  // namespace gardelin::Http
