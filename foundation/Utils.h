// Small operating-system routines used everywhere: path arithmetic, existence and kind of
// a path, the program's own path, the temporary directory and private temporary files,
// the operating system's width, administrator rights, GUID text, ASCII case folding and
// sleeping.
//
// Paths:
// - The agent deals in native Linux paths. The text routines (GetDirectoryName,
//   GetFileName, GetFileExtension) split a Linux path at "/" only: "\" is an ordinary
//   character of a Linux name, so a name is what follows the last "/". A path in Windows
//   form (beginning with "\" or a drive letter and ":", as the driver's simulation and
//   Windows-form texts give them) also splits at "\". They never rewrite a Linux path's
//   separators: turning "\" into "/" would change which file a path names. In a Windows-form
//   path, where both separate alike, GetDirectoryName writes every "/" as "\". JoinPath
//   joins with the native "/".
// - "Wide" strings are UTF-16 (std::u16string); the Unicode forms convert to UTF-16
//   strictly, call the wide form and hand the result back as a UTF-16 Unicode text.
//   System calls get the UTF-8 form.
//
// Every routine that returns a Status logs its failure at trace level (source "Utils"),
// with the system status where a system call failed. Out-parameters are pointers; a
// missing one is -2 (InvalidParameter). The boolean tests never fail: they answer false. All
// routines are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Guid.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin::Utils {

// ---- Paths -------------------------------------------------------------------------------

// The absolute form of a path: relative paths are taken from the working directory, "."
// and ".." components and repeated "/" are resolved lexically (links are not followed, the
// path need not exist); a final "/" is kept. Empty path: -2 (InvalidParameter); no working
// directory: -5 (ExternalFailure).
Status GetFullPathName(const std::u16string& path, std::u16string* out);
Status GetFullPathName(const Unicode& path, Unicode* out);

// A path in Windows form: it begins with "\" or with a drive letter and ":".
bool IsWindowsFormPath(std::u16string_view path);
// The index of the last separator ("/", and "\" too in a Windows-form path); npos for none.
size_t LastPathSeparator(std::u16string_view path);

// The path cut before its last separator; a path without one gives an empty text, a path
// whose only separator is its leading "/" gives "/". In a Windows-form path every "/" of
// the result becomes "\" ("C:/a/b.txt" gives "C:\a"). Empty path: -2 (InvalidParameter).
Status GetDirectoryName(const std::u16string& path, std::u16string* out);
Status GetDirectoryName(const Unicode& path, Unicode* out);

// The text after the last separator (the whole path when there is none; empty when the
// path ends with one). Empty path: -2 (InvalidParameter).
Status GetFileName(const std::u16string& path, std::u16string* out);
Status GetFileName(const Unicode& path, Unicode* out);

// The lower-case extension without its dot of the file-name part cut at its first ":" (a
// stream name is no part of it): "Archive.TAR.GZ" gives "gz", ".profile" "profile",
// "report.docx:Zone.Identifier" "docx"; no dot gives an empty text and 0. *out is emptied
// first. Empty path: -2 (InvalidParameter).
Status GetFileExtension(const Unicode& path, Unicode* out);
// The same on UTF-16 text as it is, without the round trip through a Unicode.
Status GetFileExtension(const std::u16string& path, std::u16string* out);

// The path with short (8.3) names expanded. Linux names have no short forms, so an existing
// path comes back unchanged (a "\\?\" prefix included); a path that does not exist is
// -2 (InvalidParameter) with the system status, as the expansion of a missing path fails.
// Empty path: -2 (InvalidParameter).
Status GetLongPathName(const std::u16string& path, std::u16string* out);

// a + "/" + b, with one separator only when a already ends in "/". Either part empty:
// -2 (InvalidParameter) and *out untouched.
Status JoinPath(const std::u16string& a, const std::u16string& b, std::u16string* out);
Status JoinPath(const Unicode& a, const Unicode& b, Unicode* out);

// The running program's own file path. -5 (ExternalFailure) with the system status when it
// cannot be read.
Status GetModulePath(std::u16string* out);
Status GetModulePath(Unicode* out);

// The temporary directory: "%TEMP%" expanded over the environment when TEMP is set, else
// the agent's own temporary directory (Platform::AgentTempDir, created 0700).
Status GetTempDirectory(std::u16string* out);
Status GetTempDirectory(Unicode* out);

// A new empty file, mode 0600, in the agent's own temporary directory, named prefix (or
// "fn" when empty) followed by six random letters and digits; created atomically, so the
// name can be neither predicted nor taken over by another process. *out gets its path
// (UTF-8). A prefix holding "/": -2 (InvalidParameter); the directory unusable or the file not
// created: -5 (ExternalFailure) with the system status.
Status MakeTempFilePath(Unicode* out, const std::string& prefix);

// ---- Path tests ----------------------------------------------------------------------------

// True when the path exists (a dangling symbolic link included). A null or empty path is
// logged (-2 (InvalidParameter)) and false.
bool PathExists(const char16_t* path);
bool PathExists(const std::u16string& path);
bool PathExists(const Unicode& path);

// True when the path exists and is (IsDirectory) or is not (IsFile) a directory; a link
// counts as what it leads to. An empty path (-2 (InvalidParameter)) and a failing query
// (-5 (ExternalFailure), with the system status) are logged and false.
bool IsDirectory(const std::u16string& path);
bool IsDirectory(const Unicode& path);
bool IsFile(const std::u16string& path);
bool IsFile(const Unicode& path);

// ---- System facts --------------------------------------------------------------------------

// "x64" when the operating system is 64-bit, else "x86".
Unicode GetOsArchitecture();
// The architecture is "x64" or "sparcv9", ignoring case.
bool Is64BitOs();
bool Is32BitOs();
// The process has administrator rights (effective user id 0).
bool IsUserAdmin();
uint32_t GetCurrentProcessId();

// ---- Text ----------------------------------------------------------------------------------

// "%08x-%04x-%04x-%02x...%02x": the three fields with hyphens, then the eight final bytes
// as one run of 16 lower-case hex digits (35 characters). A new text from Memory::Alloc,
// freed by the caller with Memory::Free. Null out or *out not null: -2 (InvalidParameter).
Status GuidToString(const Guid& guid, char** out);

// Equal ignoring the case of A-Z (every unit compared, embedded zeros included).
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);

// Every byte mapped through the classic locale's lower-case table (A-Z only; bytes
// 0x80-0xFF unchanged) into *out. -6 (OutOfMemory) when the result cannot be reserved,
// -221 (UnknownException) for another exception.
Status ToLower(const std::string& text, std::string* out);

// Every unit lower-cased (A-Z only: the classic locale's wide mapping). On an exception the
// input is copied unchanged and -37 (UnexpectedFailure) is returned.
Status ToLowerWide(const std::u16string& text, std::u16string* out);

// Strings::WideToUtf8, its failure logged again here.
Status WideToUtf8(const std::u16string& text, std::string* out);

// True when a + b wraps around in 32 unsigned bits.
constexpr bool AddOverflows(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(a + b) < a;
}

// ---- Time ----------------------------------------------------------------------------------

void SleepMilliseconds(uint32_t milliseconds);
void SleepSeconds(uint32_t seconds);

}  // namespace gardelin::Utils
