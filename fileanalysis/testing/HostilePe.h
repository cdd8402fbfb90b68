// HostilePe: small PE images whose tables make every entry copy the same long text, the
// shapes that make a parse without a budget keep gigabytes for a few hundred KiB. Tests and
// the fuzz corpora use them; each image is a PE32 with a ".text" section and one ".host" section
// holding the table and the text.
#pragma once

#include <cstdint>
#include <vector>

namespace gardelin::testing {

// `entries` CodeView entries of the debug directory, all pointing at one RSDS record whose
// path is 32,767 characters long.
std::vector<uint8_t> PeDebugEntriesSharingOnePath(uint32_t entries);
// A resource root of `entries` named data entries, all named by one 65,535-unit string.
std::vector<uint8_t> PeResourceEntriesSharingOneName(uint16_t entries);
// One imported DLL whose `thunks` thunks all point at one 4,095-character function name.
std::vector<uint8_t> PeThunksSharingOneName(uint32_t thunks);

}  // namespace gardelin::testing
