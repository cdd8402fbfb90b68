// The on-disk side of the registry emulation (see Registry.h for the layout): name
// encoding, value records, atomic writes, key directories and the writers' lock. Used by
// Registry.cpp only; exposed in a header so that its tests can reach the disk form.
//
// Every routine takes an open directory descriptor and a single name (never a path), so
// nothing below can leave the directory it was given. Codes are Win32 codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/ErrorCode.h"

namespace gardelin::Platform::RegistryStore {

// Longest stored name (after encoding), leaving room for the "k-"/"v-" prefix.
inline constexpr size_t kMaxEncodedName = 250;

// ASCII letters folded to lower case; every other byte unchanged.
std::string Fold(std::string_view name);

// The stored form of a name: folded, with '%', control bytes and DEL as %XX (upper-case
// hex). Injective on folded names, and never contains '/' or NUL.
std::string Encode(std::string_view name);

// 0 when the name may be a key name; 123 for "", ".", "..", "/" or NUL inside; 206 when
// its stored form is too long.
ErrorCode CheckKeyName(std::string_view name);

// The same for value names, where "" (the default value) is allowed.
ErrorCode CheckValueName(std::string_view name);

// Splits a "\"-separated sub-key path into checked names (one trailing "\" is allowed).
// 161 for an empty name inside the path.
ErrorCode SplitPath(std::string_view path, std::vector<std::string>* names);

// The directory of the hives, and a hive's directory name ("" for an unknown hive).
std::string RootDir();
std::string HiveName(uintptr_t hive);

// The boot identifier stamped into volatile keys.
std::string BootId();
void SetBootId(const std::string& bootId);

// Opens a hive directory; with create, makes the root and the hive first (0700).
ErrorCode OpenHive(uintptr_t hive, bool create, Descriptor* out);

// Opens the key directory of a sub key; 2 when it is missing or a volatile key of an
// earlier boot.
ErrorCode OpenChild(int dirFd, std::string_view name, Descriptor* out);

// True when the key directory carries a volatile mark (of any boot).
bool IsVolatile(int keyFd);

// Opens a sub key, creating it when missing (or stale). `created` tells which. A
// non-volatile key under a volatile one is 1021.
ErrorCode CreateChild(int dirFd, std::string_view name, bool isVolatile, bool* created, Descriptor* out);

// Removes a sub key with its values: 5 while it has live sub keys, 2 when missing.
ErrorCode RemoveChild(int dirFd, std::string_view name);

// The sub keys (values) of a key directory as spelled at creation, sorted by stored name.
// Damaged value records are left out.
ErrorCode ListChildren(int dirFd, std::vector<std::string>* names);
ErrorCode ListValues(int dirFd, std::vector<std::string>* names);

struct ValueRecord {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// Serialised record: "CGRV", version, type, name length, data length (u32 LE each), name,
// data, then the FNV-1a of everything before it (u32 LE). Parse checks every length and the
// checksum.
std::vector<uint8_t> EncodeRecord(const ValueRecord& record);
[[nodiscard]] bool DecodeRecord(const uint8_t* bytes, size_t length, ValueRecord* record);

// Reads a value record: 2 when missing, 13 when damaged or not the value asked for.
ErrorCode ReadValue(int dirFd, std::string_view name, ValueRecord* out);

// Writes a value record atomically (temporary file, fsync, rename); SyncDirectory makes
// the rename durable.
ErrorCode WriteValue(int dirFd, const ValueRecord& record);

// Removes a value: 2 when missing.
ErrorCode RemoveValue(int dirFd, std::string_view name);

// Flushes a directory.
ErrorCode SyncDirectory(int dirFd);

// The writers' lock: an exclusive flock on ${RootDir}/.lock, held while it lives. Creates
// the root when needed; Code() is 0 when the lock is held. The first lock a process takes
// on a root also clears the leftovers of writers killed in mid-change (".tmp-*" files and
// keys, ".del-*" keys) from every hive.
class WriterLock {
public:
    WriterLock();
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ErrorCode Code() const { return code_; }

private:
    Descriptor fd_;
    ErrorCode code_;
};

}  // namespace gardelin::Platform::RegistryStore
