// KernelFile: the file a driver record is about, and the paths the agent takes from records.
//
// A record carries its paths in fixed regions (1,023 UTF-16 characters for an image or file
// name) and says with a cut flag when one was longer. A cut path names no file, or worse
// another one (a prefix of a long path may well exist), so the agent never opens it. For a
// question about an exec or an open the driver hands the very file beside the record (a
// descriptor received with the frame): that descriptor is what the agent reads, and its link
// in /proc/self/fd gives the full path for documents and log lines. Where no descriptor came
// and the path was cut, documents show the cut path followed by kCutMark, never the cut
// path as if it were whole.
//
// Threads: stateless, callable from any thread. A descriptor passed in stays the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gardelin::KernelFile {

// Follows a path the driver cut at its record's region: "…(cut)".
inline constexpr std::u16string_view kCutMark = u"\u2026(cut)";

// The path of an open descriptor (readlink of /proc/self/fd/<file>): false when there is no
// descriptor, the link cannot be read, or it is no path of a file (a pipe, a socket). A file
// deleted since it was opened loses the kernel's " (deleted)" suffix.
bool PathOf(int file, std::u16string* path);

// The path a document shows for a record's path: the handed file's own path when there is
// one; else the record's text, followed by kCutMark when the record says it was cut.
std::u16string DocumentPath(std::u16string_view recordPath, bool cut, int file);

// Whether a path ends in kCutMark (made by DocumentPath): such a path names no file to open.
bool IsMarkedCut(std::u16string_view path);

}  // namespace gardelin::KernelFile
