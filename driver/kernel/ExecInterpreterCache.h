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
    };

    LruCache<Version, Known, VersionHash> known_;
    std::atomic<uint64_t> reads_{0};
};

}  // namespace gardelin::driver::kernel
