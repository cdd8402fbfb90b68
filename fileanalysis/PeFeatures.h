// PeFeatures: the malware model's feature vector of a PE image, and the text of the
// model's YARA rules.
//
// The vector has 3,433 f32 members that the model's decision trees address by position:
// the byte histogram of the whole image (0-255), then 3,177 values from a Features parse
// of the image (PeInfo, option 4): header fields, sections, version strings, export and
// import names, file size, overlay, resources, the entry-point histogram, the Rich header,
// the debug path, the .NET block (DotNetInfo) and the hits of the model's own YARA rules.
// Names and strings enter through feature hashing (32-bit FNV-1a, a sign from the hash of
// "sign_" + text) into fixed bucket ranges, so the length never changes. Positions, bucket
// sizes, the hash and the text formats are the contract with model artifacts trained
// elsewhere: change none of them without a new model.
//
// PeInfo::GetFeaturesFromBuffer and PeInfo::GetFeaturesFromPath are defined with these
// functions. A vector is one zeroed Memory::Alloc block handed to the caller, who frees it
// with Memory::Free.
//
// The rule builders make the text of the n-gram rules (from the model's list of base64
// byte strings, numbered from 0) and of the suspicious-string rules (numbered from 256);
// the model installs them as the rule set "gardelinpe-v4", and the parser's model scan
// turns a hit of rule n into n-gram slot n or bad-string slot n - 256.
//
// Threads: the functions keep no state; a PeInfo is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileanalysis/PeInfo.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"

namespace gardelin {

// Section names with a group of their own in the section block (row j: group j + 1).
namespace PeKnownSectionNames {
inline constexpr size_t kCount = 38;
extern const char* const kNames[kCount];
}  // namespace PeKnownSectionNames

// DLL names (lower-case) with a member of their own in the import block (row k: member k).
namespace PeKnownDlls {
inline constexpr size_t kCount = 256;
extern const char* const kNames[kCount];
}  // namespace PeKnownDlls

// The suspicious strings of the string rules, as standard base64.
namespace PeBadStrings {
inline constexpr size_t kCount = 27;
extern const char* const kBase64[kCount];
// The last string rule's text, searched for literally.
inline constexpr const char* kAddressPattern = "[13][a-km-zA-HJ-NP-Z1-9]{25,34}";
}  // namespace PeBadStrings

namespace PeFeatures {

inline constexpr uint32_t kFeatureCount = 3433;
// Members filled from the parsed record (everything after the byte histogram).
inline constexpr uint32_t kParsedCount = 3177;

// First vector index of each block.
inline constexpr uint32_t kHeader = 256;
inline constexpr uint32_t kSections = 266;
inline constexpr uint32_t kVersionStrings = 548;
inline constexpr uint32_t kExports = 804;
inline constexpr uint32_t kImports = 1060;
inline constexpr uint32_t kFileSize = 2508;
inline constexpr uint32_t kOverlay = 2509;
inline constexpr uint32_t kResources = 2514;
inline constexpr uint32_t kEntryPoint = 2770;
inline constexpr uint32_t kRich = 3026;
inline constexpr uint32_t kDebug = 3090;
inline constexpr uint32_t kDotNet = 3094;
inline constexpr uint32_t kNgrams = 3147;
inline constexpr uint32_t kBadStrings = 3403;

// Block sizes where a function takes one block.
inline constexpr uint32_t kSectionCount = 282;
inline constexpr uint32_t kImportCount = 1448;
inline constexpr uint32_t kDebugCount = 4;

// The most n-gram rules one text may make (numbers above 255 are refused).
inline constexpr uint32_t kMaxNgramNumber = 255;

// 32-bit FNV-1a of the text's bytes.
uint32_t FeatureHash(std::string_view text);
// +1 when FeatureHash("sign_" + text) is odd, else -1.
float FeatureSign(std::string_view text);
// Adds the text to the 2^bits buckets starting at values[0].
void AddToBuckets(float* values, uint32_t bits, std::string_view text);
// Letter-case entropy of a upper-case letters among b letters: 0 when a or b is 0 or
// a == b, else the binary entropy of p = a / b.
float CaseEntropy(uint64_t a, uint64_t b);
// The first section in table order with virtual address <= rva <= virtual address + raw
// size; null when none.
const PeSection* FindSectionForRva(const PeInfo& info, uint64_t rva);

// The vector of the image (data, length), parsed into *info with option 4. -6 (OutOfMemory) no
// memory; -37 (UnexpectedFailure) the object has no path (the parse reads signature and
// version data from the file); -2 (InvalidParameter) null or empty data; the histogram's or
// the parse's failure. On success *out owns a vector of *count = 3,433 members.
Status ComputeFeatures(const uint8_t* data, uint32_t length, float** out, uint32_t* count, PeInfo* info);
// Reads the file (at most 1 GiB), hands it to the process-wide file cache, stores the path
// in *info and runs ComputeFeatures over it.
Status ComputeFeaturesFromFile(const Unicode& path, float** out, uint32_t* count, PeInfo* info);
// Fills values[0, count) (the vector from member 256) from the parsed record, block by
// block; a block that does not fit in count, or a section, import or debug block that
// cannot run, stops the extraction (-32 (OutOfRange) or the block's status) and leaves the
// rest 0. Sets the record's UPX flag when it has both "UPX0" and "UPX1" sections.
Status ExtractFeatures(PeInfo* info, float* values, uint32_t count);
// The blocks with their own entry points (values point at the block's first member).
Status AddSectionFeatures(PeInfo* info, float* values, uint32_t count);
Status AddImportFeatures(const PeInfo& info, float* values, uint32_t count);
Status AddResourceFeatures(const PeInfo& info, float* values, uint32_t count);
Status AddDebugFeatures(const PeInfo& info, float* values, uint32_t count);

// One "rule NgramRule_<n> { ... } " per line of base64 byte strings, numbered from
// `first`. -3 (InvalidInput) empty text or a number above 255; -36 (InvalidFormat) a text
// without a line feed; a base64 failure. On any failure *out is empty.
Status BuildNgramRules(const std::string& text, uint32_t first, std::string* out);
// The 28 "rule BadString_<n> { ... } " texts numbered from `first`. On failure *out is empty.
Status BuildBadStringRules(int32_t first, std::string* out);

}  // namespace PeFeatures

}  // namespace gardelin
