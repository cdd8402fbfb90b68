// Small helpers shared by the configuration readers (the section readers, the manifest
// settings, the TLS options); not an interface.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Strings.h"

namespace gardelin::SectionReaderSupport {

// The Windows policy key of the malware mode and the root key of the ransomware diagnostic
// mode (present only when the diagnostic settings artifact was merged into the policy).
inline constexpr char kMalwareModeKey[] = "malware.mode";
inline constexpr char kRansomwareModeKey[] = "diagnostic.windows.ransomware.mode";

// "detect" or "prevent", ignoring case: the mode turns protection on.
inline bool IsProtectingMode(std::string_view mode) {
    return Strings::EqualsNoCase(mode, "detect") || Strings::EqualsNoCase(mode, "prevent");
}

// The two spellings of a flag in the configuration summaries.
inline const char* YesNo(bool value) {
    return value ? "yes" : "no";
}
inline const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace gardelin::SectionReaderSupport
