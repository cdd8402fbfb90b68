// DNS messages (RFC 1035) as they come off the wire: the header, the questions and the answer
// records, read by bound from outside bytes. The authority and additional sections are not
// read.
//
// Names are followed through compression pointers, each of which must point before the name
// that uses it (so a chain of pointers can never loop) and at most kMaxPointers of them per
// name; labels are at most 63 bytes and a name at most 255 bytes on the wire. A name's text
// has its labels joined by "." (the root alone is "."); a "." or "\" inside a label is escaped
// with "\" and a byte outside printable ASCII is written "\DDD" (three decimal digits).
//
// Answer data is given as text for the records that name something: A (dotted quad), AAAA
// (RFC 5952), and CNAME, DNAME, NS and PTR (the name); other types keep an empty text.
//
// A message that is cut, whose counts claim records that are not there, whose names loop,
// point forward or outside, or break the label rules, or whose record data does not fit its
// type, is refused with one line saying what was wrong; nothing of it is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gardelin::Platform::Dns {

inline constexpr size_t kMaxPointers = 32;
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeDname = 39;

struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
};

struct Record {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    std::string data;  // text of the data (see above); empty for other types
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    bool IsResponse() const { return (flags & 0x8000) != 0; }
    bool IsTruncated() const { return (flags & 0x0200) != 0; }
    uint8_t ResponseCode() const { return static_cast<uint8_t>(flags & 0x000F); }
    std::vector<Question> questions;
    std::vector<Record> answers;
};

// One message filling `bytes`: true, or false with *error set (and *out left empty).
bool Parse(std::span<const uint8_t> bytes, Message* out, std::string* error);

// The first message of a TCP stream's bytes: its two-byte length, then the message, which
// must be wholly inside `bytes`.
bool ParseStream(std::span<const uint8_t> bytes, Message* out, std::string* error);

}  // namespace gardelin::Platform::Dns
