// The registry, kept in files under the agent's state directory.
//
// Layout: ${StateDir}/registry/<hive>/k-<name>/.../v-<name>. Every key is a directory
// (0700) and every value a file (0600) holding one record: the value's name as it was
// written, its type and its data, with a checksum. Key and value names match without
// regard to ASCII case: on disk they are stored folded to lower case, with '%' and control
// bytes written as %XX, so that any name maps to exactly one file name; the spelling given
// at creation is kept inside the key's ".name" record and the value record. Names that
// could reach outside the tree are refused (123): "", "." and ".." as key names, and any
// name with "/" or a NUL byte; a name whose stored form would exceed the file-name limit is
// refused with 206. Sub-key paths use "\" between names; an empty name inside a path (a
// leading or doubled "\") is 161. Paths are walked one directory at a time without ever
// following a symbolic link.
//
// Writes are atomic: a value is written to a temporary file in its key's directory,
// flushed and renamed over the old one, so readers and a crash see the old record or the
// new one, never part of one; leftover temporary files (".tmp-*") are never read. As on
// Windows, a change is certain to survive a crash only once FlushKey has returned. A key is
// created the same way (made under a temporary name with its ".name" record, then renamed
// into place), and deleted by renaming it out of the way before its files are removed.
// Writers of all processes take one lock file (flock) so that "delete only when it has no
// sub keys" and "create under an existing parent" hold across processes; readers take no
// lock. The first writer of each process clears, under that lock, the temporary files and
// half-made or half-removed keys that a writer killed in mid-change left behind.
//
// Volatile keys record the boot they were made in; after a reboot they count as absent.
// A non-volatile key cannot be created under a volatile one (1021).
//
// Facts that Linux keeps itself are served read-only where Windows keeps them, read afresh
// on each query from files under Platform::UnderRoot (so tests supply their own):
//   HKLM\SOFTWARE\Microsoft\Cryptography  MachineGuid   /etc/machine-id as a lower-case
//                                                        GUID text
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion
//                 ProductName (PRETTY_NAME), CurrentVersion (VERSION_ID), CurrentBuild and
//                 CurrentBuildNumber (BUILD_ID, else VERSION_ID) from /etc/os-release
//                 (else /usr/lib/os-release)
// These keys and their parents exist even when nothing is stored under them; their facts
// cannot be written or deleted (5), nor can the keys themselves be deleted (5). Other
// values may be stored beside the facts.
//
// Strings are stored as Windows stores them: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ data
// are the caller's bytes (UTF-16LE by convention), unchanged; facts are served as UTF-16LE
// with a terminating zero unit. Names are UTF-8.
//
// Every routine returns a Win32 code (0 on success) and is safe to call from any thread;
// open keys live in a process-wide handle table with its own lock. Handles name a key by
// its path: a handle whose key was deleted answers 1018 until it is closed.
#pragma once

#include "platform/LastError.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gardelin::Platform::Registry {

// An open key or one of the predefined hive keys (HKEY).
using Key = uintptr_t;

inline constexpr Key kClassesRoot = 0x80000000u;
inline constexpr Key kCurrentUser = 0x80000001u;
inline constexpr Key kLocalMachine = 0x80000002u;
inline constexpr Key kUsers = 0x80000003u;
inline constexpr Key kCurrentConfig = 0x80000005u;

// Value types, in Windows numbering.
inline constexpr uint32_t kTypeNone = 0;
inline constexpr uint32_t kTypeSz = 1;
inline constexpr uint32_t kTypeExpandSz = 2;
inline constexpr uint32_t kTypeBinary = 3;
inline constexpr uint32_t kTypeDword = 4;
inline constexpr uint32_t kTypeDwordBigEndian = 5;
inline constexpr uint32_t kTypeLink = 6;
inline constexpr uint32_t kTypeMultiSz = 7;
inline constexpr uint32_t kTypeQword = 11;

// Access rights of a key handle.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;

// Registry failures in Win32 numbering (texts in LastError).
using Platform::kErrorBadPathname;
using Platform::kErrorChildMustBeVolatile;
using Platform::kErrorKeyDeleted;
using Platform::kErrorNoMoreItems;

// Deepest key path accepted (as Windows: 512 levels below a hive).
inline constexpr size_t kMaxDepth = 512;

// The directory that holds the hives: ${StateDir}/registry.
std::string RootDir();

// Opens (creates when missing) the key at subKey below parent and hands out a new handle
// with the given access. `created` (optional) tells whether the last key was new; keys
// that stand for Linux facts count as existing. An empty subKey opens parent again.
ErrorCode CreateKey(Key parent, std::string_view subKey, bool isVolatile, uint32_t access, Key* out,
                   bool* created);

// Opens an existing key: 2 when it (or a key on its path) does not exist. An empty subKey
// opens parent again; for a predefined key the same value is handed out.
ErrorCode OpenKey(Key parent, std::string_view subKey, uint32_t access, Key* out);

// Closes a handle; closing a predefined key does nothing. 6 for an unknown handle.
ErrorCode CloseKey(Key key);

// Writes a value (an empty name is the key's default value); needs kKeySetValue.
ErrorCode SetValue(Key key, std::string_view name, uint32_t type, const void* data, uint32_t size);

// Reads a value's type and data as stored; needs kKeyQueryValue. 2 when it does not
// exist, 13 when its record is damaged.
ErrorCode QueryValue(Key key, std::string_view name, uint32_t* type, std::vector<uint8_t>* data);

// Deletes a value; needs kKeySetValue. 2 when it does not exist.
ErrorCode DeleteValue(Key key, std::string_view name);

// Deletes the key at subKey below parent with its values; 5 while it has sub keys (or
// stands for Linux facts), 2 when it does not exist. An empty subKey deletes parent's own
// key (never a hive: 5).
ErrorCode DeleteKey(Key parent, std::string_view subKey);

// The name of the sub key (value) at a 0-based index, as spelled at creation; names sort
// as upper-case text (ASCII letters folded), as Windows lists sub keys. A default value
// that has been set is listed with the empty name (first). 259 past the last one. Need
// kKeyEnumerateSubKeys (kKeyQueryValue).
ErrorCode EnumKey(Key key, uint32_t index, std::string* name);
ErrorCode EnumValue(Key key, uint32_t index, std::string* name);

// Flushes the key's directory to disk.
ErrorCode FlushKey(Key key);

// Test hooks. The boot identifier marks volatile keys (default: the kernel's boot_id). The
// delete hook, when set, is asked first by DeleteKey and answers in its place by returning
// true with a code in *result (tests of callers that must cope with a misbehaving delete).
void SetBootIdForTesting(const std::string& bootId);
using DeleteKeyHook = bool (*)(Key parent, std::string_view subKey, ErrorCode* result);
void SetDeleteKeyHookForTesting(DeleteKeyHook hook);

}  // namespace gardelin::Platform::Registry
