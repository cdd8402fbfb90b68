#include "foundation/Regex.h"

#include <pcre.h>

#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "Regex";

// The PCRE options each flag bit selects, in bit order.
constexpr struct {
    uint32_t flag;
    int option;
} kFlagOptions[] = {
    {Regex::kCaseless, PCRE_CASELESS},
    {Regex::kMultiline, PCRE_MULTILINE},
    {Regex::kDotAll, PCRE_DOTALL},
    {Regex::kAnchored, PCRE_ANCHORED},
};

// PCRE can only address this many bytes of subject and this many vector entries.
constexpr size_t kMaxPcreLength = static_cast<size_t>(INT_MAX);
constexpr size_t kMaxVectorSize = (static_cast<size_t>(INT_MAX) / 3) * 3;

// True when the items at the start of the pattern ("(*CRLF)", "(*UCP)", ...) switch on
// Unicode properties. PCRE_NEVER_UTF refuses "(*UTF8)" but nothing refuses "(*UCP)",
// which would make \w, \d and the POSIX classes match bytes above 127 as Latin-1 letters
// and digits.
bool AsksForUnicodeProperties(const char* pattern) {
    const char* cursor = pattern;
    while (cursor[0] == '(' && cursor[1] == '*') {
        const char* close = std::strchr(cursor + 2, ')');
        if (!close) return false;
        if (close - (cursor + 2) == 3 && std::memcmp(cursor + 2, "UCP", 3) == 0) return true;
        cursor = close + 1;
    }
    return false;
}

Status StatusOfPcreError(int error) {
    switch (error) {
        case PCRE_ERROR_MATCHLIMIT: return Status::Timeout;
        case PCRE_ERROR_RECURSIONLIMIT: return Status::RecursionLimit;
        case PCRE_ERROR_NOMEMORY: return Status::OutOfMemory;
        default: return Status::ExternalFailure;
    }
}

}  // namespace

Regex::~Regex() {
    Reset();
}

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      study_(std::exchange(other.study_, nullptr)),
      limits_(std::exchange(other.limits_, nullptr)),
      pattern_(std::move(other.pattern_)) {
    other.pattern_.clear();
}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        Reset();
        code_ = std::exchange(other.code_, nullptr);
        study_ = std::exchange(other.study_, nullptr);
        limits_ = std::exchange(other.limits_, nullptr);
        pattern_ = std::move(other.pattern_);
        other.pattern_.clear();
    }
    return *this;
}

void Regex::Reset() noexcept {
    if (study_) pcre_free_study(study_);
    study_ = nullptr;
    if (code_) pcre_free(code_);
    code_ = nullptr;
    delete limits_;
    limits_ = nullptr;
    pattern_.clear();
}

Status Regex::Compile(const char* pattern, uint32_t flags) {
    if (!pattern) return GLOG_FAIL(Status::InvalidParameter);
    Reset();

    // Without UTF support patterns and subjects stay plain bytes whatever the pattern asks.
    int options = PCRE_NEVER_UTF;
    for (const auto& entry : kFlagOptions) {
        if (flags & entry.flag) options |= entry.option;
    }
    if (AsksForUnicodeProperties(pattern)) return GLOG_FAIL(Status::InvalidInput);

    const char* error = nullptr;
    int errorOffset = 0;
    code_ = pcre_compile(pattern, options, &error, &errorOffset, nullptr);
    if (!code_) return GLOG_FAIL(Status::InvalidInput);

    error = nullptr;
    study_ = pcre_study(code_, 0, &error);
    if (!study_ && error) {
        Reset();
        return GLOG_FAIL(Status::InvalidInput);
    }

    Status status = Status::Success;
    try {
        limits_ = new pcre_extra();
        if (study_) *limits_ = *study_;
        limits_->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
        limits_->match_limit = kMatchLimit;
        limits_->match_limit_recursion = kMatchLimitRecursion;
        pattern_.assign(pattern);
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    } catch (...) {
        status = Status::UnknownException;
    }
    if (status != Status::Success) {
        Reset();
        return GLOG_FAIL(status);
    }
    return Status::Success;
}

Status Regex::Exec(const char* subject, size_t length, size_t n, int* vector, size_t size,
                   size_t* count) const {
    if (!subject || !vector || !count || n == 0) return GLOG_FAIL(Status::InvalidParameter);
    if (!IsCompiled()) return GLOG_FAIL(Status::InvalidState);
    if (length > kMaxPcreLength) return GLOG_FAIL(Status::TooBig);
    if (size > kMaxVectorSize) size = kMaxVectorSize;

    const int result =
        pcre_exec(code_, limits_, subject, static_cast<int>(length), 0, 0, vector, static_cast<int>(size));
    if (result == PCRE_ERROR_NOMATCH) return Status::NotFound;
    if (result < 0) {
        const Status status = StatusOfPcreError(result);
        GLOG(Logging::Warning, "Matching [%s] stopped with PCRE error %d", pattern_.c_str(), result);
        return GLOG_FAIL(status);
    }
    if (result == 0 || static_cast<size_t>(result) > n) {
        GLOG(Logging::Debug, "Too many results (%d) for[%s] against:", result, pattern_.c_str());
        return Status::TooBig;
    }
    *count = static_cast<size_t>(result);
    return Status::Success;
}

Status Regex::MatchSubstrings(const char* subject, size_t length, size_t n,
                              std::vector<std::string>* strings) const {
    if (!subject || !strings || n == 0) return GLOG_FAIL(Status::InvalidParameter);
    if (n > kMaxVectorSize / 3) return GLOG_FAIL(Status::TooBig);
    const size_t size = 3 * n;
    int* vector = static_cast<int*>(Memory::Alloc(size * sizeof(int)));
    if (!vector) return GLOG_FAIL(Status::OutOfMemory);

    size_t count = 0;
    Status status = Exec(subject, length, n, vector, size, &count);
    if (status != Status::Success) {
        Memory::Free(vector);
        return GLOG_FAIL(status);
    }

    try {
        for (size_t i = 0; i < count; ++i) {
            const int start = vector[2 * i];
            const int end = vector[2 * i + 1];
            // An unset group reports -1; "\K" inside a lookahead can even report an end
            // before the start. Neither names bytes of the subject.
            if (start < 0 || end < start || static_cast<size_t>(end) > length) {
                strings->emplace_back();
            } else {
                strings->emplace_back(subject + start, static_cast<size_t>(end - start));
            }
        }
    } catch (const std::bad_alloc&) {
        status = Status::OutOfMemory;
    } catch (...) {
        status = Status::UnknownException;
    }
    Memory::Free(vector);
    if (status != Status::Success) return GLOG_FAIL(status);
    return Status::Success;
}

}  // namespace gardelin
