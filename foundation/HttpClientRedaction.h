// Credentials kept out of the HTTP client's log lines.
//
// Every text the client logs is shown through these routines: URLs (the request's and each
// proxy's) through RedactUrl, and libcurl's error text through a LogRedactor, because
// libcurl quotes what it could not use word for word ("Unsupported proxy syntax in
// 'http://user:password@...'"). Hiding too much is harmless; showing a password is not, so
// every rule here errs towards hiding.
//
// Threads: no shared state; a LogRedactor belongs to one request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/HttpRequestOptions.h"

namespace gardelin::HttpLib {

// What stands in a log line for a hidden credential.
inline constexpr char kRedacted[] = "<redacted>";

// A URL fit for a log line: any user name and password in it replaced by "<redacted>". A
// scheme counts only at the very start ("http://"); a URL without one is read as starting
// with its authority, whatever "://" its query holds.
std::string RedactUrl(std::string_view url);

// The span of a URL that RedactUrl hides ("user:password" of "http://user:password@host"),
// empty when there is none.
std::string_view UserInformation(std::string_view url);

// Holds the secrets of one request and hides them in any text: each secret wherever it
// occurs, then the user information of every word that looks like a URL with credentials
// (a word runs between blanks and quotes). The held copies are wiped when it goes.
class LogRedactor {
public:
    LogRedactor() = default;
    ~LogRedactor();
    LogRedactor(const LogRedactor&) = delete;
    LogRedactor& operator=(const LogRedactor&) = delete;

    // An empty secret is ignored. May throw std::bad_alloc.
    void AddSecret(std::string_view secret);
    // The user information of the URL, its password part, and both percent-decoded.
    void AddUrlCredentials(std::string_view url);

    // May throw std::bad_alloc.
    std::string Redact(std::string_view text) const;

private:
    std::vector<std::string> secrets_;  // longest first, so no shorter one splits a longer
};

// libcurl's error text of one attempt, fit for a log line: the credentials of the request's
// URL and of the proxy it went through (empty when direct), its password, API key and
// signature, and any URL credentials by their shape are hidden. Never throws: without memory
// the whole text is hidden.
std::string RedactErrorText(const char* errorText, const HttpRequestOptions& options,
                            std::string_view proxy) noexcept;

}  // namespace gardelin::HttpLib
