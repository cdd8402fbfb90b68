#include "platform/HostFacts.h"

#include <cerrno>

#include "platform/Paths.h"
#include "platform/SmallFile.h"

namespace gardelin::Platform {

namespace {

// Both files are a few hundred bytes; anything far larger is not what we are looking for.
constexpr size_t kMaxFactFile = 64 * 1024;

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A value as the shell would read it: quotes removed, escapes in double quotes applied.
bool Unquote(std::string_view raw, std::string* value) {
    value->clear();
    if (raw.empty()) return true;
    const char quote = raw.front();
    if (quote != '"' && quote != '\'') {
        value->assign(raw);
        return true;
    }
    if (raw.size() < 2 || raw.back() != quote) return false;
    raw = raw.substr(1, raw.size() - 2);
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                c = next;
                ++i;
            }
        }
        value->push_back(c);
    }
    return true;
}

}  // namespace

bool MachineGuidFromMachineId(std::string_view text, std::string* guid) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() != 32) return false;
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsHex(text[i])) return false;
        if (i == 8 || i == 12 || i == 16 || i == 20) result.push_back('-');
        const char c = text[i];
        result.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c);
    }
    *guid = std::move(result);
    return true;
}

bool ReadMachineGuid(std::string* guid) {
    std::string text;
    return ReadSmallFile(UnderRoot("/etc/machine-id"), kMaxFactFile, &text) && MachineGuidFromMachineId(text, guid);
}

MachineId ProbeMachineId() {
    std::string text;
    errno = 0;
    if (!ReadSmallFile(UnderRoot("/etc/machine-id"), kMaxFactFile, &text)) {
        // errno stays 0 for a file too large for the fact, which is no identifier either.
        const int error = errno;
        return error == ENOENT || error == ENOTDIR || error == 0 ? MachineId::kNone : MachineId::kUnreadable;
    }
    std::string guid;
    return MachineGuidFromMachineId(text, &guid) ? MachineId::kPresent : MachineId::kNone;
}

OsRelease ParseOsRelease(std::string_view text) {
    OsRelease release;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        std::string value;
        if (!Unquote(Trim(line.substr(equals + 1)), &value)) continue;
        if (key == "NAME") {
            release.name = std::move(value);
        } else if (key == "PRETTY_NAME") {
            release.prettyName = std::move(value);
        } else if (key == "VERSION") {
            release.version = std::move(value);
        } else if (key == "VERSION_ID") {
            release.versionId = std::move(value);
        } else if (key == "BUILD_ID") {
            release.buildId = std::move(value);
        }
    }
    return release;
}

bool ReadOsRelease(OsRelease* out) {
    std::string text;
    if (!ReadSmallFile(UnderRoot("/etc/os-release"), kMaxFactFile, &text) &&
        !ReadSmallFile(UnderRoot("/usr/lib/os-release"), kMaxFactFile, &text)) {
        return false;
    }
    *out = ParseOsRelease(text);
    return true;
}

}  // namespace gardelin::Platform
