// The JSON writer: the compact, deterministic text of a value tree, and the appenders with
// which other components build JSON text without a tree. Defined in JsonWriter.cpp.
//
// The text has no blanks or line ends, object members come in unsigned byte order of their
// keys, integers are plain decimal, and doubles follow one rule (AppendDouble). Every quoted
// text is escaped byte by byte: \b \t \n \f \r \" \\ for those bytes, \u00xx (lower-case hex)
// for the other bytes 0x00-0x1F, every other byte (the slash, 0x7F and 0x80-0xFF included)
// as it is. The output is UTF-8 as long as the tree's strings are (the Map setters keep them
// so).
//
// Every operation appends to a caller-owned string and never removes what is there. The
// appenders do not track commas or nesting: the caller places AppendComma between members.
//
// Threads: no state; writing a tree only reads it (a String's pending reference is written
// from the referenced bytes and stays in place).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/Status.h"

namespace gardelin {

class Base;
class Unicode;

namespace Json {

void OpenObject(std::string* out);
void CloseObject(std::string* out);
void OpenArray(std::string* out);
void CloseArray(std::string* out);
void AppendComma(std::string* out);
// The quoted, escaped text.
void AppendQuoted(std::string* out, std::string_view text);
void AppendString(std::string* out, std::string_view text);
// The quoted, escaped key and a colon.
void AppendKey(std::string* out, std::string_view key);
// The quoted, escaped UTF-8 form of the text up to its first NUL byte; a text that does not
// convert is the conversion's failure, with nothing appended.
Status AppendUnicode(std::string* out, const Unicode& text);
// AppendKey, then AppendUnicode of the value.
Status AppendMember(std::string* out, std::string_view key, const Unicode& value);
// AppendKey, then an object of every pair in key order.
Status AppendStringMapMember(std::string* out, std::string_view key,
                             const std::map<std::string, Unicode>& members);
void AppendBool(std::string* out, bool value);
void AppendNull(std::string* out);
void AppendU64(std::string* out, uint64_t value);
void AppendS64(std::string* out, int64_t value);
// Integral values below 10^15 in magnitude with one decimal ("2.0", "-0.0"); every other
// value with 15 significant digits in the shorter of fixed and exponent notation, trailing
// zeros removed ("0.25", "1e+15", "1.5e-07"). Not-a-number and infinities are not numbers
// in JSON: they are written as null and logged.
void AppendDouble(std::string* out, double value);

// Appends the JSON text of any value (the walk behind Base::WriteJson and Map::ToJson). A
// null output is -37 (UnexpectedFailure).
Status WriteValue(const Base& value, std::string* out);

}  // namespace Json
}  // namespace gardelin
