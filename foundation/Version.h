// A three-part version number with an optional suffix: "5.4.1", "7.0.0-rc".
//
// A plain value type (no lock). Parse never fails outright: a text that is not a version
// is logged and leaves the numbers at 0, which callers detect with IsSet. The numbers are
// read as unsigned 32-bit values and printed as signed ones.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace gardelin {

class Version {
public:
    Version() = default;
    Version(uint32_t major, uint32_t minor, uint32_t patch, std::string suffix = {})
        : major_(major), minor_(minor), patch_(patch), suffix_(std::move(suffix)) {}

    // Reads "major.minor.patch" optionally followed by "-suffix". The text is cut at every
    // "-" (empty pieces dropped): the first piece holds the numbers, the second, when there
    // is one, is the suffix, later pieces are ignored; a text without "-" is all numbers.
    // Exactly three strict decimal numbers are required; otherwise the failure is logged
    // and the numbers are 0 (a suffix already read is kept).
    static Version Parse(const std::string& text);

    // "%d.%d.%d", or "%d.%d.%d-%s" with a non-empty suffix.
    std::string ToString() const;

    // True when any of the three numbers is not 0.
    bool IsSet() const { return major_ != 0 || minor_ != 0 || patch_ != 0; }

    // Orders by major, minor and patch as unsigned numbers: -1, 0 or 1. The suffix takes no
    // part (its ordering is not defined by the text form).
    int Compare(const Version& other) const;

    uint32_t Major() const { return major_; }
    uint32_t Minor() const { return minor_; }
    uint32_t Patch() const { return patch_; }
    const std::string& Suffix() const { return suffix_; }

    // Equal numbers and equal suffix.
    friend bool operator==(const Version&, const Version&) = default;

private:
    uint32_t major_ = 0;
    uint32_t minor_ = 0;
    uint32_t patch_ = 0;
    std::string suffix_;
};

}  // namespace gardelin
