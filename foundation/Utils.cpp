#include "foundation/Utils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logging.h"
#include "foundation/Strings.h"
#include "foundation/SystemStatus.h"
#include "platform/FileAttributes.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ThreadId.h"

namespace gardelin::Utils {

namespace {

constexpr char kLogSource[] = "Utils";

// The classic locale's byte lower-case mapping: only the 26 capital Latin letters change.
// Built at compile time, so it is ready before any static initialiser can use it.
constexpr std::array<unsigned char, 256> MakeLowerTable() {
    std::array<unsigned char, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        table[i] = static_cast<unsigned char>((i >= 'A' && i <= 'Z') ? i + ('a' - 'A') : i);
    }
    return table;
}
constexpr std::array<unsigned char, 256> kLowerTable = MakeLowerTable();

size_t LastSeparator(const std::u16string& path) {
    return Utils::LastPathSeparator(path);
}

// Stores the calling thread's last platform error as the system status and yields
// `status`, for the caller to log with it.
Status KeepLastError(Status status) {
    SystemStatus::Set(Platform::GetLastError());
    return status;
}

// Resolves "." and ".." and repeated separators of an absolute path, without touching the
// file system. ".." at the root stays at the root.
std::string NormaliseAbsolute(const std::string& path) {
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const auto& part : parts) {
        result += '/';
        result += part;
    }
    if (result.empty()) return "/";
    if (path.back() == '/') result += '/';
    return result;
}

// The Unicode forms: strict UTF-16 in, a UTF-16 Unicode text out. A text that does not
// convert arrives as an empty path (-2 (InvalidParameter)); the getter has logged why.
template <typename WideFunction>
Status ThroughWide(const Unicode& path, Unicode* out, WideFunction function) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::u16string result;
    const Status status = function(path.GetWide(false), &result);
    if (status != Status::Success) return status;
    *out = Unicode(result);
    return Status::Success;
}

}  // namespace

// ---- Paths ---------------------------------------------------------------------------------

Status GetFullPathName(const std::u16string& path, std::u16string* out) {
    if (out == nullptr || path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    // Paths are file names: the bytes they stand for, escapes included (Strings.h).
    std::string narrow;
    Status status = Strings::WideToFileName(path, &narrow);
    if (status != Status::Success) return GLOG_FAIL(status);

    if (narrow.front() != '/') {
        std::string cwd;
        if (!Platform::GetCurrentDirectory(&cwd)) {
            GLOG(Logging::Error, "GetFullPathName failed with error %d",
                 static_cast<int>(Platform::GetLastError().Value()));
            return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
        }
        narrow = cwd + "/" + narrow;
    }
    *out = Strings::FileNameToWide(NormaliseAbsolute(narrow));
    return Status::Success;
}

Status GetFullPathName(const Unicode& path, Unicode* out) {
    return ThroughWide(path, out,
                       [](const std::u16string& p, std::u16string* o) { return GetFullPathName(p, o); });
}

bool IsWindowsFormPath(std::u16string_view path) {
    if (!path.empty() && path[0] == u'\\') return true;
    const auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return path.size() >= 2 && letter(path[0]) && path[1] == u':';
}

size_t LastPathSeparator(std::u16string_view path) {
    // On Linux "\\" is an ordinary character of a name: splitting every path on it would cut
    // `/t/q"uo\\nte\\x.bin` down to "x.bin".
    const bool windows = IsWindowsFormPath(path);
    for (size_t i = path.size(); i > 0; --i) {
        if (path[i - 1] == u'/' || (windows && path[i - 1] == u'\\')) return i - 1;
    }
    return std::u16string_view::npos;
}

Status GetDirectoryName(const std::u16string& path, std::u16string* out) {
    if (out == nullptr || path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const size_t separator = LastSeparator(path);
    if (separator == std::u16string::npos) {
        out->clear();
    } else if (separator == 0 && path[0] == u'/') {
        *out = u"/";  // the root, not an empty text
    } else {
        *out = path.substr(0, separator);
        if (IsWindowsFormPath(path)) std::replace(out->begin(), out->end(), u'/', u'\\');
    }
    return Status::Success;
}

Status GetDirectoryName(const Unicode& path, Unicode* out) {
    return ThroughWide(path, out,
                       [](const std::u16string& p, std::u16string* o) { return GetDirectoryName(p, o); });
}

Status GetFileName(const std::u16string& path, std::u16string* out) {
    if (out == nullptr || path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    const size_t separator = LastSeparator(path);
    *out = separator == std::u16string::npos ? path : path.substr(separator + 1);
    return Status::Success;
}

Status GetFileName(const Unicode& path, Unicode* out) {
    return ThroughWide(path, out,
                       [](const std::u16string& p, std::u16string* o) { return GetFileName(p, o); });
}

namespace {

// GetFileExtension's work on a path that is not empty.
Status ExtensionOf(const std::u16string& path, std::u16string* out) {
    std::u16string name;
    const Status status = GetFileName(path, &name);
    if (status != Status::Success) return status;
    const size_t colon = name.find(u':');
    if (colon != std::u16string::npos) name.resize(colon);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return Status::Success;
    out->assign(name, dot + 1);
    Strings::ToLowerAsciiInPlace(out);
    return Status::Success;
}

}  // namespace

Status GetFileExtension(const std::u16string& path, std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    if (path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    return ExtensionOf(path, out);
}

Status GetFileExtension(const Unicode& path, Unicode* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    *out = Unicode(std::u16string());
    if (path.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);

    std::u16string extension;
    const Status status = ExtensionOf(path.GetWide(false), &extension);
    if (status != Status::Success || extension.empty()) return status;
    *out = Unicode(extension);
    return Status::Success;
}

Status GetLongPathName(const std::u16string& path, std::u16string* out) {
    if (out == nullptr || path.empty()) return GLOG_FAIL(Status::InvalidParameter);
    // "\\?\" only lifts Windows' length limit; the file system sees the path behind it.
    static constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
    std::u16string_view fsPath(path);
    if (fsPath.substr(0, kLongPrefix.size()) == kLongPrefix) fsPath.remove_prefix(kLongPrefix.size());

    std::string narrow;
    const Status status = Strings::WideToFileName(fsPath, &narrow);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (Platform::GetFileAttributes(narrow) == Platform::kInvalidFileAttributes) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::InvalidParameter));
    }
    *out = path;
    return Status::Success;
}

Status JoinPath(const std::u16string& a, const std::u16string& b, std::u16string* out) {
    if (out == nullptr || a.empty() || b.empty()) return GLOG_FAIL(Status::InvalidParameter);
    std::u16string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined += a;
    // A directory given with its separator ("/", "state/") gets no second one.
    if (a.back() != u'/') joined += u'/';
    joined += b;
    *out = std::move(joined);
    return Status::Success;
}

Status JoinPath(const Unicode& a, const Unicode& b, Unicode* out) {
    if (out == nullptr || a.IsEmpty() || b.IsEmpty()) return GLOG_FAIL(Status::InvalidParameter);
    const std::string first = a.GetUtf8(false);
    const std::string second = b.GetUtf8(false);
    if (first.empty() || second.empty()) return GLOG_FAIL(Status::InvalidParameter);
    Unicode joined;
    const char* separator = first.back() == '/' ? "" : "/";
    const Status status = joined.Format("%s%s%s", first.c_str(), separator, second.c_str());
    if (status != Status::Success) return GLOG_FAIL(status);
    *out = std::move(joined);
    return Status::Success;
}

Status GetModulePath(std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string path;
    if (!Platform::GetExecutablePath(&path)) return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    const Status status = Strings::Utf8ToWide(path, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

Status GetModulePath(Unicode* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::u16string path;
    const Status status = GetModulePath(&path);
    if (status != Status::Success) return status;
    *out = Unicode(path);
    return Status::Success;
}

Status GetTempDirectory(std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    static constexpr char16_t kTempVariable[] = u"%TEMP%";
    std::u16string expanded;
    const Status status = Strings::ExpandEnvironment(std::u16string(kTempVariable), &expanded);
    if (status != Status::Success) return GLOG_FAIL(status);
    if (!expanded.empty() && expanded != kTempVariable) {
        *out = std::move(expanded);
        return Status::Success;
    }
    // No TEMP in the environment (the usual case for a Linux service): the agent's own
    // directory rather than a shared one.
    const Status converted = Strings::Utf8ToWide(Platform::AgentTempDir(), out);
    if (converted != Status::Success) return GLOG_FAIL(converted);
    return Status::Success;
}

Status GetTempDirectory(Unicode* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::u16string path;
    const Status status = GetTempDirectory(&path);
    if (status != Status::Success) return status;
    *out = Unicode(path);
    return Status::Success;
}

Status MakeTempFilePath(Unicode* out, const std::string& prefix) {
    if (out == nullptr || prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos) {
        return GLOG_FAIL(Status::InvalidParameter);
    }
    std::string path;
    if (!Platform::CreateUniqueFile(Platform::AgentTempDir(), prefix.empty() ? "fn" : prefix, &path)) {
        return GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
    }
    *out = Unicode(path);
    return Status::Success;
}

// ---- Path tests ----------------------------------------------------------------------------

namespace {

// The attributes of a wide path, or kInvalidFileAttributes; an empty path is logged.
uint32_t AttributesOf(const std::u16string& path) {
    if (path.empty()) {
        GLOG_STATUS(Status::InvalidParameter);
        return Platform::kInvalidFileAttributes;
    }
    std::string narrow;
    if (const Status status = Strings::WideToFileName(path, &narrow); status != Status::Success) {
        GLOG_STATUS(status);
        return Platform::kInvalidFileAttributes;
    }
    return Platform::GetFileAttributes(narrow);
}

// IsDirectory (wantDirectory) or IsFile.
bool IsKind(const std::u16string& path, bool wantDirectory) {
    if (path.empty()) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    const uint32_t attributes = AttributesOf(path);
    if (attributes == Platform::kInvalidFileAttributes) {
        (void)GLOG_FAIL_SYSTEM(KeepLastError(Status::ExternalFailure));
        return false;
    }
    const bool isDirectory = (attributes & Platform::kFileAttributeDirectory) != 0;
    return isDirectory == wantDirectory;
}

}  // namespace

bool PathExists(const char16_t* path) {
    if (path == nullptr) {
        GLOG_STATUS(Status::InvalidParameter);
        return false;
    }
    return PathExists(std::u16string(path));
}

bool PathExists(const std::u16string& path) {
    return AttributesOf(path) != Platform::kInvalidFileAttributes;
}

bool PathExists(const Unicode& path) {
    return PathExists(path.GetWide(false));
}

bool IsDirectory(const std::u16string& path) {
    return IsKind(path, true);
}

bool IsDirectory(const Unicode& path) {
    return IsKind(path.GetWide(false), true);
}

bool IsFile(const std::u16string& path) {
    return IsKind(path, false);
}

bool IsFile(const Unicode& path) {
    return IsKind(path.GetWide(false), false);
}

// ---- System facts --------------------------------------------------------------------------

Unicode GetOsArchitecture() {
    return Unicode(Platform::IsOs64Bit() ? u"x64" : u"x86");
}

bool Is64BitOs() {
    const std::u16string architecture = GetOsArchitecture().GetWide(false);
    return EqualsIgnoreCase(architecture, u"x64") || EqualsIgnoreCase(architecture, u"sparcv9");
}

bool Is32BitOs() {
    return !Is64BitOs();
}

bool IsUserAdmin() {
    return Platform::IsElevated();
}

uint32_t GetCurrentProcessId() {
    return Platform::CurrentProcessId();
}

// ---- Text ----------------------------------------------------------------------------------

Status GuidToString(const Guid& guid, char** out) {
    if (out == nullptr || *out != nullptr) return GLOG_FAIL(Status::InvalidParameter);
    char* text = Strings::FormatAlloc(
        "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(guid.data1),
        static_cast<unsigned>(guid.data2), static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1],
        guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    if (text == nullptr) return GLOG_FAIL(Status::ImproperFormatString);
    *out = text;
    return Status::Success;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return Strings::EqualsNoCase(a, b);
}

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
    return Strings::EqualsNoCase(a, b);
}

Status ToLower(const std::string& text, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    std::string result;
    try {
        result.reserve(text.size());
    } catch (const std::bad_alloc&) {
        return GLOG_FAIL(Status::OutOfMemory);
    } catch (...) {
        return GLOG_FAIL(Status::UnknownException);
    }
    for (char c : text) result.push_back(static_cast<char>(kLowerTable[static_cast<unsigned char>(c)]));
    *out = std::move(result);
    return Status::Success;
}

Status ToLowerWide(const std::u16string& text, std::u16string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    try {
        std::u16string result(text);
        Strings::ToLowerAsciiInPlace(&result);
        *out = std::move(result);
        return Status::Success;
    } catch (...) {
        try {
            *out = text;
        } catch (...) {
            // Nothing more can be done without memory; the status says what happened.
        }
        return GLOG_FAIL(Status::UnexpectedFailure);
    }
}

Status WideToUtf8(const std::u16string& text, std::string* out) {
    const Status status = Strings::WideToUtf8(text, out);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

// ---- Time ----------------------------------------------------------------------------------

void SleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SleepSeconds(uint32_t seconds) {
    // Counted in 64 bits: seconds x 1,000 must not wrap into a short sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(seconds) * 1000));
}

}  // namespace gardelin::Utils
