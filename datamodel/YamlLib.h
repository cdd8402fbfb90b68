// YamlLib: the YAML reader behind the policy. libyaml loads the text into its node tree; the
// tree is written out as JSON text by our own walk, scalars typed by their text on the way,
// and the JSON text is read into a Map by the JSON parser (Map::FromJson).
//
// The intermediate JSON text holds, for each loaded document that has a root node, the JSON of
// that root, one after the other without separator; Map::FromJson reads the first one only,
// and only when it is a mapping.
//
// Scalar typing (values only; keys are written as they are): "~", "null" (any case) and a plain
// empty scalar are null, a quoted or block empty scalar is the empty string, "true"/"false"
// (any case) are booleans, a text that NumberText accepts is that number, anything else a
// string. Quotes do not protect a text from typing ('12' is the number 12). Tags are not
// consulted.
//
// The policy is outside input, so the walk is bounded:
// - an alias is written again in full at each place that refers to it, but an alias that
//   refers to a node enclosing it is refused, and each document's JSON text may not grow
//   beyond JsonBudget(its content) bytes, where the content is what the loaded document holds
//   (each node once: its scalar text, one unit per item or pair), never its comments or
//   layout; so a few hundred bytes of aliases never become gigabytes, however much comment
//   surrounds them. The whole stream stays within JsonBudget(input size) as well;
// - collections nest at most kMaxDepth deep.
// Each of these refusals is -4 (InvalidState), logged, and ends the whole conversion. A file is
// read through PolicyFile::Read (its owner, mode and directory checked, at most kMaxFileSize
// bytes).
//
// The policy carries credentials and keys: nothing here logs its text, only its size.
//
// Failures are logged "Function returned error status (%s)" at trace level (source `YamlLib`)
// where they occur and passed up unchanged: -6 (OutOfMemory) an allocation failed anywhere (in
// libyaml, in the JSON text or in the Map), never an abort; -4 (InvalidState) a YAML syntax
// error (logged with its line and column) or a refused node; the PolicyFile statuses of
// LoadFile's read (-33 (InvalidConfiguration) a file that is refused, -10 (TooBig) beyond
// kMaxFileSize); and the JSON parser's statuses (-3 (InvalidInput) when the first document's
// root is not a mapping or there is no document). The target Map is touched only by a
// successful Map::FromJson.
//
// Threads: no shared state; each call has its own parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/PolicyFile.h"
#include "foundation/Status.h"

namespace gardelin {

class Buffer;
class Map;
class Unicode;

namespace YamlLib {

// Largest configuration file LoadFile reads (the policy file's cap).
inline constexpr uint32_t kMaxFileSize = PolicyFile::kMaxSize;
// Deepest nesting of sequences and mappings the walk accepts (the JSON parser's own limit).
inline constexpr uint32_t kMaxDepth = 256;
// The JSON text of a content of n units (or of an input of n bytes) may reach kBudgetFloor +
// kBudgetFactor * n bytes. Without aliases the text stays far below (each unit gives at most
// a few output bytes); only aliases written again and again can reach it.
inline constexpr size_t kBudgetFloor = 1024 * 1024;
inline constexpr size_t kBudgetFactor = 32;
size_t JsonBudget(size_t inputSize) noexcept;

// Reads the file through PolicyFile::Read (checked, at most kMaxFileSize bytes), converts it
// and fills the target.
Status LoadFile(const Unicode& path, Map& target);
// Converts the YAML text and fills the target.
Status LoadBuffer(const Buffer& yaml, Map& target);
// The JSON text of the file, into *out (replaced on success).
Status FileToJson(const Unicode& path, Buffer* out);
// The JSON text of the YAML text, into *out (replaced on success).
Status BufferToJson(const Buffer& yaml, Buffer* out);
// The libyaml loop: appends the JSON text of every document of the YAML text to *out
// (-2 (InvalidParameter) for a null out). A final zero byte of the buffer is not part of the
// text.
Status ParseToJson(const Buffer& yaml, std::string* out);

// Appends one scalar: a key as it is (quoted, with its colon), a value by the typing rules,
// followed by a comma when `comma` is set. `plain` tells a scalar written without quotes or
// block indicator.
void WriteScalar(std::string* out, std::string_view text, bool plain, bool key, bool comma);

// Whether the text is a number, and then its JSON number text in *out:
// - "0x" followed by hexadecimal digits, "0b" followed by binary digits: the value in decimal;
// - an optional sign, digits, at most one ".", at most one "e"/"E" with at most one sign after
//   it: with a point or an exponent the value read as a double and written with at most ten
//   decimals ("1.50" 1.5, "1e3" 1000, "1e-11" 0); else a leading "0" makes an octal number of
//   at most 7 characters ("0755" 493), and any other text is its own digits ("+5" 5).
// Only texts whose result is a valid JSON number the JSON parser keeps are numbers: integers
// must fit the signed 64-bit range (unsigned for plain non-negative decimals), so "0x",
// "08", "-01", "1e300" and hex beyond 2^63 - 1 are not numbers and stay strings.
bool NumberText(std::string_view text, std::string* out);

}  // namespace YamlLib
}  // namespace gardelin
