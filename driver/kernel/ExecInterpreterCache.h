// The interpreter of each program file the exec feed has allowed, remembered per file version
// so that an exec storm of the same few programs reads each program's header once instead of
// once per exec (ReadExecInterpreter: a 4 KB read and a parse; a version costs one fstat of
// the descriptor the feed already holds).
//
// A version is what tells one content of a file from another without reading it: device,
// inode, size, modification and change time. A file replaced at its path is another inode
// (or other times); a file rewritten in place moves its change time, which nothing can set
// back. Times move in clock ticks, though, so a rewrite within the tick of the change time
// just read could leave the version as it was: what is read from a file whose change time is
// less than kSettledSeconds old is used for the exec at hand and not kept.
//
// Beside it, the version's clean verdict as an interpreter: the tick at which the agent last
// called the file clean when it ran in another exec's place, so that an exec storm of scripts
// (or of programs whose loader lies on a watched filesystem) asks about /bin/sh once, not once
// per exec. A version changed too recently to be kept has no verdict kept either.
//
// Threads: any; one lock around the table.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <string>

#include "foundation/LruCache.h"

namespace gardelin::driver::kernel {

class ExecInterpreterCache {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr int64_t kSettledSeconds = 2;

    struct Version {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        int64_t changedSeconds = 0;
        int64_t changedNanoseconds = 0;
        bool operator==(const Version&) const = default;
    };
    static Version VersionOf(const struct stat& facts);

    explicit ExecInterpreterCache(size_t capacity = kCapacity);
    ExecInterpreterCache(const ExecInterpreterCache&) = delete;
    ExecInterpreterCache& operator=(const ExecInterpreterCache&) = delete;

    // As ReadExecInterpreter for the open file `fd` whose fstat is `facts` (taken by the
    // caller before this call): remembered for its version or read now.
    bool Interpreter(int fd, const struct stat& facts, std::string* interpreter);

    // Whether the version of `facts` was called clean at or after `epoch` (a tick count).
    bool IsClean(const struct stat& facts, uint64_t epoch);
    // Remembers the clean verdict asked for at tick `askedAt` on the version of `facts`, when
    // that version is remembered (Interpreter was called for it and kept it).
    void SetClean(const struct stat& facts, uint64_t askedAt);

    // Versions remembered, and headers read since construction.
    size_t Size() const;
    uint64_t Reads() const;

private:
    struct VersionHash {
        size_t operator()(const Version& version) const noexcept;
    };
    // What a version's header named: an interpreter, or none (found false).
    struct Known {
        bool found = false;
        std::string interpreter;
        std::atomic<uint64_t> cleanSince{0};  // 0: no clean verdict
    };

    LruCache<Version, Known, VersionHash> known_;
    std::atomic<uint64_t> reads_{0};
};

}  // namespace gardelin::driver::kernel
