// Msgpack::ExtractFields: one pass over a MessagePack map that counts the fields an API
// event will keep and picks the values of a few chosen keys, without building a tree.
//
// The input is outside data (an event as the driver or a peer sent it). The walk is
// iterative, refuses nesting deeper than kMaxNestingDepth with -127 (MsgpackStateInvalid), and
// checks every declared length and element count against the bytes really left (-10 (TooBig)
// when they cannot fit) before acting on it, so a hostile header never drives an allocation or
// a long loop.
//
// Threading: no state is kept between calls; the sets and maps belong to the caller, who
// must not change them during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "foundation/Status.h"

namespace gardelin {
class Buffer;

namespace Msgpack {

// Ordered by unsigned byte value; string_view lookups need no copy.
using KeySet = std::set<std::string, std::less<>>;
using IntegerValues = std::map<std::string, int64_t, std::less<>>;
using StringValues = std::map<std::string, std::string, std::less<>>;

// The deepest nesting of maps and arrays accepted (the top-level map is level 1).
inline constexpr size_t kMaxNestingDepth = 256;

// Walks the map in `input`:
// - every entry whose key is not in `excludedKeys` and whose value is an integer, a string
//   or a flat array of integers or of strings is counted into `keptCount`;
// - an entry whose key is in `collectedKeys` (when given) has an integer value stored in
//   `integerValues` (signed kinds sign-extended, unsigned zero-extended, 64-bit kinds as
//   their bit pattern) and a string value in `stringValues`; the first value of a key wins;
// - values of any other kind are logged at level 7, not counted, and skipped whole.
// Returns 0 (an empty input leaves `keptCount` untouched); -2 (InvalidParameter) for a null
// `keptCount`; -127 (MsgpackStateInvalid) when the input is not a map, a key is not a string,
// an object cannot be read or the nesting is too deep; -10 (TooBig) when a declared length or
// count runs past the input; -37 (UnexpectedFailure) for an array that mixes integers and
// strings or holds anything else; -6 (OutOfMemory) when memory runs out.
Status ExtractFields(uint32_t* keptCount, const Buffer& input, const KeySet& excludedKeys,
                     const KeySet* collectedKeys, IntegerValues* integerValues, StringValues* stringValues);

// The same over raw bytes.
Status ExtractFields(uint32_t* keptCount, const void* data, size_t length, const KeySet& excludedKeys,
                     const KeySet* collectedKeys, IntegerValues* integerValues, StringValues* stringValues);

}  // namespace Msgpack
}  // namespace gardelin
