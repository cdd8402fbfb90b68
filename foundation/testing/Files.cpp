#include "foundation/testing/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace gardelin::testing {

std::string UniqueBytes(const std::string& path) {
    std::string bytes = ReadFile(path);
    EXPECT_FALSE(bytes.empty()) << "cannot read " << path;
    std::random_device random;
    bytes += "\n-- gardelin test run " + std::to_string(::getpid()) + " " +
             std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + " " +
             std::to_string(random()) + "\n";
    return bytes;
}

namespace {

std::string Reason() {
    return std::strerror(errno);
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

void Put(const std::string& path, std::string_view content, int flags, const WriteOptions& options) {
    if (options.makeDirectories) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        if (error) ADD_FAILURE() << "cannot make the directories of " << path << ": " << error.message();
    }
    Platform::Descriptor fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        ADD_FAILURE() << "cannot open " << path << " for writing: " << Reason();
        return;
    }
    if (!WriteAll(fd.Get(), content.data(), content.size())) {
        ADD_FAILURE() << "cannot write " << path << ": " << Reason();
        return;
    }
    if (options.mode && ::fchmod(fd.Get(), *options.mode) != 0) {
        ADD_FAILURE() << "cannot set the mode of " << path << ": " << Reason();
    }
    if (const Platform::Errno error = fd.Close(); error != 0)
        ADD_FAILURE() << "cannot close " << path << ": " << std::strerror(error.Value());
}

}  // namespace

void WriteFile(const std::string& path, std::string_view content, const WriteOptions& options) {
    Put(path, content, O_TRUNC, options);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, const WriteOptions& options) {
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

void AppendFile(const std::string& path, std::string_view content) {
    Put(path, content, O_APPEND, {});
}

}  // namespace gardelin::testing
