#include "foundation/HttpClientRedaction.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>

namespace gardelin::HttpLib {

namespace {

bool IsAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where the authority begins: after "scheme://" when the URL starts with a scheme (a letter,
// then letters, digits, '+', '-' or '.'), else at 0. Only the start counts: a "://" further
// on belongs to a path or a query (a URL handed on as a parameter).
size_t AuthorityStart(std::string_view url) {
    if (url.empty() || !IsAsciiAlpha(url[0])) return 0;
    size_t i = 1;
    while (i < url.size() && (IsAsciiAlpha(url[i]) || IsAsciiDigit(url[i]) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
        ++i;
    }
    return url.substr(i, 3) == "://" ? i + 3 : 0;
}

// The user information ends at the last '@' of the authority. A password may hold '/', '?'
// or '#' when it was not percent-encoded, so when the authority by those delimiters has no
// '@', any '@' before the query still counts, and then any '@' at all: wrongly hiding a
// part of a path or query is harmless, showing a password is not.
bool FindUserInformation(std::string_view url, size_t* start, size_t* length) {
    *start = AuthorityStart(url);
    const std::string_view rest = url.substr(*start);
    size_t end = rest.find_first_of("/?#");
    size_t at = rest.substr(0, end).rfind('@');
    if (at == std::string_view::npos) at = rest.substr(0, rest.find_first_of("?#")).rfind('@');
    if (at == std::string_view::npos) at = rest.rfind('@');
    if (at == std::string_view::npos) return false;
    *length = at;
    return true;
}

int HexValue(char c) {
    if (IsAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void Wipe(std::string* text) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text->clear();
}

bool EndsWord(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`';
}

}  // namespace

std::string RedactUrl(std::string_view url) {
    size_t start = 0;
    size_t length = 0;
    if (!FindUserInformation(url, &start, &length)) return std::string(url);
    std::string redacted(url.substr(0, start));
    redacted += kRedacted;
    redacted += url.substr(start + length);
    return redacted;
}

std::string_view UserInformation(std::string_view url) {
    size_t start = 0;
    size_t length = 0;
    if (!FindUserInformation(url, &start, &length)) return {};
    return url.substr(start, length);
}

LogRedactor::~LogRedactor() {
    for (std::string& secret : secrets_) Wipe(&secret);
}

void LogRedactor::AddSecret(std::string_view secret) {
    if (secret.empty()) return;
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
    const auto place = std::find_if(secrets_.begin(), secrets_.end(),
                                    [&](const std::string& held) { return held.size() < secret.size(); });
    secrets_.emplace(place, secret);
}

void LogRedactor::AddUrlCredentials(std::string_view url) {
    const std::string_view user = UserInformation(url);
    if (user.empty()) return;
    AddSecret(user);
    const size_t colon = user.find(':');
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : user.substr(colon + 1);
    AddSecret(password);
    // libcurl decodes the credentials before it uses them.
    for (std::string_view part : {user, password}) {
        std::string decoded = PercentDecoded(part);
        AddSecret(decoded);
        Wipe(&decoded);
    }
}

std::string LogRedactor::Redact(std::string_view text) const {
    std::string hidden;
    hidden.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto match = std::find_if(secrets_.begin(), secrets_.end(), [&](const std::string& secret) {
            return text.compare(i, secret.size(), secret) == 0;
        });
        if (match != secrets_.end()) {
            hidden += kRedacted;
            i += match->size();
        } else {
            hidden += text[i++];
        }
    }

    // Credentials of URLs this request never named (a redirect target, a proxy from
    // elsewhere) are hidden by their shape.
    std::string shown;
    shown.reserve(hidden.size());
    for (size_t i = 0; i < hidden.size();) {
        if (EndsWord(hidden[i])) {
            shown += hidden[i++];
            continue;
        }
        size_t end = i;
        while (end < hidden.size() && !EndsWord(hidden[end])) ++end;
        const std::string_view word = std::string_view(hidden).substr(i, end - i);
        if (word.find('@') != std::string_view::npos) {
            shown += RedactUrl(word);
        } else {
            shown += word;
        }
        i = end;
    }
    Wipe(&hidden);
    return shown;
}

std::string RedactErrorText(const char* errorText, const HttpRequestOptions& options,
                            std::string_view proxy) noexcept {
    try {
        if (errorText == nullptr) return {};
        LogRedactor redactor;
        if (options.url) redactor.AddUrlCredentials(*options.url);
        redactor.AddUrlCredentials(proxy);
        for (const auto* secret : {&options.password, &options.apiKey, &options.signature}) {
            if (*secret) redactor.AddSecret(**secret);
        }
        return redactor.Redact(errorText);
    } catch (const std::bad_alloc&) {
        return kRedacted;  // short enough to need no allocation
    }
}

}  // namespace gardelin::HttpLib
