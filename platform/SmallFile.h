// Reads a small text file (a /proc entry, /etc/machine-id, os-release) whole, bounded.
//
// The file is opened without blocking, so a FIFO planted at the path cannot hang the
// reader. False when it cannot be opened or read, or when it holds more than limit bytes
// (a file far larger than expected is not the one being looked for). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace gardelin::Platform {

[[nodiscard]] bool ReadSmallFile(const std::string& path, size_t limit, std::string* out);

}  // namespace gardelin::Platform
