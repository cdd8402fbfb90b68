// The MessagePack form of the value tree: the reader behind Map::FromMsgpack.
//
// The writer is Base::WriteMsgpack and Map::ToMsgpack (Value.h, Map.h): every integer in its
// smallest form, doubles as float64, strings as str, no float32, bin or ext ever. The reader
// unpacks one object with msgpack-c and walks it into a Map through the Map setters, so
// strings get the UTF-8 check and raw-value records of the setters.
//
// The input is outside data. Before msgpack-c sees it, a pass over the headers checks every
// declared length and element count against the bytes that remain and the nesting against
// kMaxMsgpackDepth, so msgpack-c never allocates for elements that are not there. A refused
// input leaves the target map unchanged: the walk fills a fresh map that is merged into the
// target only when the whole input was read. Failures are logged at trace level under the
// source `Deserializer`.
//
// Threads: the functions keep no state; the target map needs its owner's exclusive access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Status.h"

// msgpack-c's unpacked object; only pointers to it pass here.
struct msgpack_object;

namespace gardelin {

class Map;

namespace Deserializer {

// The deepest nesting of non-empty maps and arrays the reader accepts (msgpack-c's own
// unpacker stops there too).
inline constexpr size_t kMaxMsgpackDepth = 32;

// Reads one MessagePack map that fills `bytes` exactly into `target`. Keys already in the
// target stay unless the input replaces them; a key whose value is an array gets a new
// Vector holding just that array. -3 (InvalidInput) for anything but one complete, well-formed
// map (no bytes, truncated, malformed, trailing bytes, nesting too deep, counts or lengths
// beyond the input); -37 (UnexpectedFailure) for a value of a type the tree has no class for
// (ext, or an array inside an array); -2 (InvalidParameter) for a null target;
// -6 (OutOfMemory) when memory runs out. The target is unchanged on every failure.
Status MsgpackToMap(std::string_view bytes, Map* target);

// Walks an unpacked map object into `target` (merged as MsgpackToMap does): keys of type
// str or bin are taken as their bytes, other keys are skipped with an error line;
// -37 (UnexpectedFailure) for a missing object, one that is not a map, or an unsupported value
// type.
Status MsgpackObjectToValue(const msgpack_object* object, Map* target);

// The JSON text of the MessagePack map that fills `bytes`, replacing `out`: byte for byte
// what MsgpackToMap into an empty Map followed by Map::ToJson gives, and that path's failure
// when it refuses the bytes (`out` is then empty). A map in the form Map::ToMsgpack writes
// (str keys in the tree's key order, each once, UTF-8 texts, no bin, ext or array in an
// array, moderate nesting) is written straight from the bytes, without building the tree;
// anything else goes through the tree. -2 (InvalidParameter) for a null output. Defined in
// JsonWriter.cpp, beside the writer whose text it reproduces.
Status MsgpackToJson(std::string_view bytes, std::string* out);

}  // namespace Deserializer
}  // namespace gardelin
