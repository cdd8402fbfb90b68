// Raw-value records: how a Map keeps text that is not well-formed UTF-8.
//
// The Map string setters and appends (Map.h) check every string: well-formed (strict) UTF-8
// is stored unchanged; any other text is stored in an escaped, displayable form (each byte
// that does not begin a strict sequence written as "\x" and two lower-case hex digits, by
// Strings::EscapeInvalidUtf8), and its raw bytes are kept beside it in a record under the key
// followed by "_raw_value":
//   {"encoding": "UTF8" | "UTF16LE" | "UTF16BE" | "UTF32LE" | "UTF32BE",
//    "value": base64 of the raw bytes,
//    "raw_value_for_index": index of the escaped element (appends only)}
// A set stores one record (a Map) under the side key; an append appends one record per
// escaped element to a Vector under the side key. Map::GetRawValue gives the raw text back.
// The helpers below are defined in RawValue.cpp, the Map side in MapStrings.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin::RawValue {

inline constexpr char kSideKeySuffix[] = "_raw_value";
inline constexpr char kEncodingKey[] = "encoding";
inline constexpr char kValueKey[] = "value";
inline constexpr char kIndexKey[] = "raw_value_for_index";

// The side key of a key.
std::string SideKey(std::string_view key);

// True when all bytes are well-formed strict UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF). Logs nothing.
bool IsValidUtf8(const char* bytes, size_t length) noexcept;

}  // namespace gardelin::RawValue
