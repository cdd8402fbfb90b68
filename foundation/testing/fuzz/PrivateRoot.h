// For fuzz targets whose code under test touches system locations: the whole process runs
// under a private root in /tmp (removed at exit), with no log sinks.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/Logging.h"
#include "platform/Paths.h"

namespace gardelin::testing {

// Makes /tmp/<prefix>-XXXXXX the root once per process; aborts when it cannot be made.
inline void EnterPrivateFuzzRoot(const char* prefix) {
    static std::string* path = nullptr;
    if (path != nullptr) return;
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path = new std::string(made);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*path, ignored);
    });
    Platform::SetRoot(*path);
    Logging::RemoveAllSinks();
}

}  // namespace gardelin::testing
