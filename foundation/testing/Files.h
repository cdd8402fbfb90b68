// Small file helpers of the tests: a file's whole content in, a content out, a line
// appended, a path that exists or not, the descriptors open. Every test uses these rather than its own.
//
// A read of a file that cannot be opened gives an empty content (a test that must tell
// "missing" from "empty" asks Exists as well). A write that fails fails the running test,
// naming the path, and leaves the test going.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Descriptor.h"

namespace gardelin::testing {

// Every field has its own initializer, so that a designated initializer may name only the
// fields it changes.
struct WriteOptions {
    // The file's mode, set exactly (whatever the umask and the file's earlier mode); when
    // absent a new file is made 0644 less the umask and an existing one keeps its mode.
    std::optional<mode_t> mode{};
    // Makes the missing directories above the file first.
    bool makeDirectories = false;
};

// The file's bytes; empty when it cannot be opened or read. Inline, as the readers need no
// test framework: ProgramRun reads its output with it in the benchmarks too.
inline std::string ReadFile(const std::string& path) {
    std::string content;
    const Platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return content;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(block, static_cast<size_t>(got));
    }
    return content;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    const std::string content = ReadFile(path);
    return std::vector<uint8_t>(content.begin(), content.end());
}

// The file's bytes with a tail of this run's own after them (this process, the time and a
// random number): a program a test blocks by its digest is made of these, so that no other
// run on the machine (another driver and agent whose block list names the shared fixture)
// refuses or ends the test's starts of it for the test.
std::string UniqueBytes(const std::string& path);

// Makes the file, or truncates it, with exactly the content.
void WriteFile(const std::string& path, std::string_view content, const WriteOptions& options = {});
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, const WriteOptions& options = {});

// Adds the content at the end of the file, making it when missing.
void AppendFile(const std::string& path, std::string_view content);

// True when something (a file, a directory, a link even a dangling one) is at the path.
inline bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The descriptors this process has open now (a test that must see one closed, or none
// left behind, compares two counts).
inline size_t OpenDescriptors() {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace gardelin::testing
