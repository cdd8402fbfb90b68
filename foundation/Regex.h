// The agent's one wrapper over PCRE's 8-bit interface: compile a pattern once, match it
// against byte strings many times.
//
// Patterns and subjects are plain bytes: there is no UTF mode (a pattern that asks for it
// with "(*UTF8)" or "(*UCP)" is refused), a dot matches one byte and caseless matching
// folds the ASCII letters A-Z only.
//
// Patterns come from downloaded lists, so every match runs under PCRE's step and depth
// limits: a pattern that backtracks catastrophically ends with
// -17 (Timeout, step budget spent) or -126 (RecursionLimit, depth limit reached) and a log
// line instead of spinning or exhausting the stack.
//
// Lifetime and threads: the object owns PCRE's compiled pattern and study data and frees
// them in Reset and in its destructor. A compiled Regex is only read by Exec and
// MatchSubstrings, so any number of threads may match with one object at once; Compile,
// Reset, moves and destruction must not overlap with matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Status.h"

struct real_pcre;
struct pcre_extra;

namespace gardelin {

class Regex {
public:
    // Flag bits of Compile; other bits are ignored.
    static constexpr uint32_t kCaseless = 1;   // ASCII letters only
    static constexpr uint32_t kMultiline = 2;  // ^ and $ at every line
    static constexpr uint32_t kDotAll = 4;     // a dot also matches a line feed
    static constexpr uint32_t kAnchored = 8;   // the match must start at the subject's start

    // The work one match may do: calls of PCRE's matcher per start position, and its
    // nesting depth. PCRE's frames take about 500 bytes of stack each, so the depth limit
    // keeps a match within about 2 MiB of the calling thread's stack.
    static constexpr unsigned long kMatchLimit = 1000000;
    static constexpr unsigned long kMatchLimitRecursion = 4000;

    Regex() = default;
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;

    // Compiles a zero-terminated pattern, dropping any previous one. -2 (InvalidParameter)
    // null pattern; -3 (InvalidInput) a pattern PCRE cannot compile or study; -6 (OutOfMemory)
    // out of memory; -221 (UnknownException) any other exception. A failure leaves the object
    // uncompiled. The empty pattern is accepted but leaves the object uncompiled: matching it
    // gives -4 (InvalidState), so an empty expression that arrives in a downloaded list
    // matches nothing rather than every subject.
    Status Compile(const char* pattern, uint32_t flags);

    // Matches the subject from offset 0. On success the count receives the number of
    // results (the whole match plus the groups up to the highest one that took part)
    // and vector[2i], vector[2i + 1] hold their offsets (-1 for a group that did not take
    // part); PCRE uses the last third of the vector as work space.
    // -2 (InvalidParameter) null subject, vector or count, or n equal to 0; -4 (InvalidState)
    // nothing compiled (also after compiling the empty pattern); -7 (NotFound) no match
    // (not logged); -10 (TooBig) more results than n or than the vector has room for, or a
    // subject longer than PCRE can address; -17 (Timeout) / -126 (RecursionLimit) the match
    // limits were reached; -6 (OutOfMemory) / -5 (ExternalFailure) other PCRE failures.
    Status Exec(const char* subject, size_t length, size_t n, int* vector, size_t size, size_t* count) const;

    // Appends to strings the whole match, then each group in order (the empty string for
    // a group that did not take part). Statuses as Exec; the strings already present stay
    // in front, and on failure the strings appended so far remain.
    Status MatchSubstrings(const char* subject, size_t length, size_t n,
                           std::vector<std::string>* strings) const;

    // Releases the compiled pattern and the study data; the object is uncompiled.
    void Reset() noexcept;

    // False for a new or reset object, after a failed compilation and after compiling the
    // empty pattern.
    bool IsCompiled() const noexcept { return code_ != nullptr && !pattern_.empty(); }
    const std::string& Pattern() const noexcept { return pattern_; }

private:
    real_pcre* code_ = nullptr;
    pcre_extra* study_ = nullptr;
    // The study data (when there is any) plus the match limits, handed to every match.
    pcre_extra* limits_ = nullptr;
    std::string pattern_;
};

}  // namespace gardelin
