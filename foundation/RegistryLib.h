// Checked wrappers of the registry calls (log source "RegistryLib").
//
// Each wrapper checks its arguments, makes one registry call through the platform layer
// (platform/Registry.h) and turns the call's Win32 code into a status; the code itself is
// kept in the thread's system-status slot where the caller's log line needs it. Every key
// the wrappers open or create is opened with full access in the 64-bit view (0xF013F).
//
// "Root" is an open key or a predefined key (kLocalMachine, ...); a null or -1 root is
// -2 (InvalidParameter) everywhere. Wide forms take UTF-16 names, narrow (A) forms UTF-8 ones;
// a sub key of null means the root itself and a value name of null the key's default value
// (the narrow value read refuses it).
//
// Reads behave as RegGetValue with no type restriction: string values (REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ) are handed out terminated (one, or for REG_MULTI_SZ two,
// zero units added when the stored data lacks them), REG_EXPAND_SZ values are expanded from
// the environment, and the narrow forms hand strings out in UTF-8 (units that are not valid
// UTF-16 become U+FFFD). A buffer too small for the value is Win32 error 234. Sizes are in
// bytes.
//
// Texts handed out by the *Alloc reads come from Memory::Alloc, carry a terminator after
// the value, and are freed by the caller with Memory::Free (on failure too, once handed
// out). Every handle a wrapper opens is closed before it returns.
//
// Threads: no state of its own; any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Status.h"
#include "platform/Registry.h"

namespace gardelin {

using RegistryKey = Platform::Registry::Key;

namespace RegistryLib {

inline constexpr RegistryKey kClassesRoot = Platform::Registry::kClassesRoot;
inline constexpr RegistryKey kCurrentUser = Platform::Registry::kCurrentUser;
inline constexpr RegistryKey kLocalMachine = Platform::Registry::kLocalMachine;
inline constexpr RegistryKey kUsers = Platform::Registry::kUsers;

// KEY_ALL_ACCESS | KEY_WOW64_64KEY.
inline constexpr uint32_t kFullAccess = 0xF013F;

// RegCreateKeyExW. -2 (InvalidParameter) for a null parent, a null sub key or a missing out
// key; -48 (RegistryOpenOrCreateFailed) when the call fails (system status kept). `created`
// (optional) is true when the key is new.
Status CreateKey(RegistryKey parent, const char16_t* subKey, RegistryKey* outKey, bool* created,
                 bool isVolatile);

// RegOpenKeyExW. -2 (InvalidParameter) for a null root or a missing out key;
// -53 (RegistryOpenFailed) when the call fails.
Status OpenKey(RegistryKey root, const char16_t* subKey, RegistryKey* outKey);

// Closes a key opened by these wrappers; predefined keys need no closing.
// -2 (InvalidParameter) for a null key; -202 (InvalidHandle) for a key that is not open.
Status CloseKey(RegistryKey key);

// RegSetValueExW. -2 (InvalidParameter) for data with a size of 0 and for a size without data
// (no data with size 0 writes an empty value); -49 (RegistrySetValueFailed) when the call
// fails (system status kept).
Status SetValue(RegistryKey key, const char16_t* valueName, const void* data, uint32_t size, uint32_t type);

// The size of a value in bytes. *size must be 0 on entry (-2 (InvalidParameter) otherwise, and
// set to 0). Wide form: a missing key or value or another failure
// -183 (RegistryValueSizeFailed), error 3 -14 (InvalidFile), all logged. Narrow form:
// -183 (RegistryValueSizeFailed) unlogged with the system status kept; error 3
// -14 (InvalidFile) logged. A failure sets *size to 0.
Status GetValueSize(RegistryKey root, const char16_t* subKey, const char16_t* valueName, uint32_t* size);
Status GetValueSizeA(RegistryKey root, const char* subKey, const char* valueName, uint32_t* size);

// Reads a value into a buffer of *size bytes; *size becomes the bytes written (or needed,
// with error 234). Wide form: a missing key or value -14 (InvalidFile, unlogged); another
// failure -182 (RegistryGetValueFailed) logged with the system status kept. Narrow form: the
// value name is required; a missing value or another failure -182 (RegistryGetValueFailed)
// unlogged with the system status kept; error 3 -14 (InvalidFile) logged.
Status GetValue(RegistryKey root, const char16_t* subKey, const char16_t* valueName, void* buffer,
                uint32_t* size);
Status GetValueA(RegistryKey root, const char* subKey, const char* valueName, void* buffer, uint32_t* size);

// Reads a 4-byte value as GetValue does (a larger value is -182 (RegistryGetValueFailed)).
// Value name required.
Status GetDword(RegistryKey root, const char16_t* subKey, const char16_t* valueName, uint32_t* value);

// Reads a value into a new zero-filled text of its size plus one terminator. *out must hold
// null (-2 (InvalidParameter)); the value name is required. The text is handed out before it
// is read.
Status ReadStringAlloc(RegistryKey root, const char16_t* subKey, const char16_t* valueName, char16_t** out,
                       uint32_t* outSize);
Status ReadStringAllocA(RegistryKey root, const char* subKey, const char* valueName, char** out,
                        uint32_t* outSize);

// A string value up to its first terminator; failures logged and returned.
Status GetString(RegistryKey root, const char16_t* subKey, const char16_t* valueName, std::u16string* out);
Status GetStringA(RegistryKey root, const char* subKey, const char* valueName, std::string* out);

}  // namespace RegistryLib
}  // namespace gardelin
