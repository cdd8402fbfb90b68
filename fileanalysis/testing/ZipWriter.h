// ZipWriter: zip archives written by libzip, for tests of the readers of Office Open XML
// packages and of the content-type detection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gardelin::testing {

// An archive holding the entries in order (name, bytes), stored deflated.
std::vector<uint8_t> WriteZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries);

}  // namespace gardelin::testing
