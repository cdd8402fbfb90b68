// The interpreters the exec feed expects next, by process: an exec it allowed names the file
// the same execve opens after its image (a script's interpreter, an ELF's loader), and that
// file's own exec event takes the exec's verdict if it comes within a few seconds.
//
// Many of these never come: a loader on a filesystem that is not marked opens without an
// event, and an exec that fails after its image was allowed never opens its interpreter.
// Their entries are dropped in the order they were made, a few at each new one, so that an
// exec costs the same whether a hundred or a hundred thousand are outstanding.
//
// Threads: none of its own; the caller holds one lock around every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace gardelin::driver::kernel {

class ExpectedInterpreters {
public:
    using Clock = std::chrono::steady_clock;
    // How long an exec's interpreter is expected after the exec was allowed.
    static constexpr Clock::duration kLifetime = std::chrono::seconds(5);

    // The interpreter as the exec names it. Its identity is looked up only when an exec event
    // may be it: most expected interpreters never raise one (a loader on a filesystem that is
    // not marked), and a file replaced meanwhile then fails the match and is asked about.
    struct File {
        std::string path;
        bool operator==(const File&) const = default;
    };

    // Expects `file` as the next exec of `processId` until `now` + kLifetime, in place of
    // whatever the process was expected to open before; drops the entries expired by `now`.
    void Expect(uint32_t processId, File file, Clock::time_point now);
    // The file expected of `processId`, when one is expected still at `now`. The entry is
    // taken either way: an expectation answers one exec event, matching or not.
    std::optional<File> Take(uint32_t processId, Clock::time_point now);

    // Entries held, live or not yet dropped.
    size_t Size() const { return entries_.size(); }
    // Expiries queued: one per Expect within the last kLifetime, taken ones included.
    size_t Queued() const { return expiries_.size(); }

private:
    struct Entry {
        File file;
        Clock::time_point until;
    };
    struct Expiry {
        uint32_t processId = 0;
        Clock::time_point until;
    };
    std::unordered_map<uint32_t, Entry> entries_;
    // In the order the entries were made, which is the order they expire in (the clock is
    // monotonic and the lifetime fixed).
    std::deque<Expiry> expiries_;
};

}  // namespace gardelin::driver::kernel
