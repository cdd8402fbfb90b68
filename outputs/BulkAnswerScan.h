// BulkAnswerScan: a quick look at a bulk answer of the document store, for the one answer
// that needs nothing from it but "every document was created".
//
// A bulk answer of 500 items is tens of kilobytes; building its tree (Map::FromJson) only to
// read the top-level "errors" false was most of the bulk consumer's work. The scan walks the
// text once, without building anything or allocating, and says AllCreated only when both are
// certain:
// - Map::FromJson takes the text whole: the scan accepts a strict subset of what it takes
//   (plain ASCII; a top-level object followed by blanks only; simple escapes, none in keys;
//   non-negative integers of at most 18 digits; no array directly inside an array, none under
//   a key its object already holds; at most kMaxDepth levels);
// - the top-level member "errors" appears once and is the literal false.
// Anything else (errors true, a missing or repeated "errors", text the scan does not take) is
// NeedsParse: the caller then parses the answer as it always did, which judges it, logs a
// malformed answer and walks the items. So the scan never changes a decision, it only saves
// the tree where the answer is the common all-created one.
//
// Bounds: reads only inside the text; recursion at most kMaxDepth deep; remembers at most
// kRememberedKeys keys per object (an array member after more keys than that is NeedsParse).
// Linear in the text's length.
#pragma once

#include <cstddef>
#include <string_view>

namespace gardelin::BulkAnswerScan {

enum class Verdict {
    AllCreated,
    NeedsParse,
};

inline constexpr size_t kMaxDepth = 32;
inline constexpr size_t kRememberedKeys = 32;

Verdict Scan(std::string_view answer);

}  // namespace gardelin::BulkAnswerScan
