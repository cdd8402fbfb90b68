#include "foundation/Version.h"

#include <vector>

#include "foundation/Logging.h"
#include "foundation/Strings.h"

namespace gardelin {

namespace {
constexpr char kLogSource[] = "Version";
}

Version Version::Parse(const std::string& text) {
    Version version;
    if (text.empty()) {
        GLOG_STATUS(Status::InvalidInput);
        return version;
    }

    // A text without "-" has no suffix and is kept whole: no split, no failure to log.
    std::vector<std::string> pieces;
    if (text.find('-') == std::string::npos) {
        pieces.push_back(text);
    } else {
        const Status status = Strings::Split(text, '-', &pieces);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            return version;
        }
    }
    if (pieces.empty()) {  // nothing but hyphens
        GLOG_STATUS(Status::InvalidInput);
        return version;
    }
    if (pieces.size() >= 2) version.suffix_ = pieces[1];

    std::vector<std::string> numbers;
    const Status split = Strings::Split(pieces[0], '.', &numbers);
    if (split != Status::Success) {
        GLOG_STATUS(split);
        return version;
    }
    if (numbers.size() != 3) {
        GLOG_STATUS(Status::InvalidInput);
        return version;
    }

    uint32_t* const fields[] = {&version.major_, &version.minor_, &version.patch_};
    for (size_t i = 0; i < 3; ++i) {
        const Status status = Strings::ParseUint32(numbers[i].data(), numbers[i].size(), fields[i]);
        if (status != Status::Success) {
            GLOG_STATUS(status);
            version.major_ = 0;
            version.minor_ = 0;
            version.patch_ = 0;
            return version;
        }
    }
    return version;
}

std::string Version::ToString() const {
    std::string out;
    Status status;
    if (suffix_.empty()) {
        status = Strings::Format(&out, "%d.%d.%d", static_cast<int>(major_), static_cast<int>(minor_),
                                 static_cast<int>(patch_));
    } else {
        status = Strings::Format(&out, "%d.%d.%d-%s", static_cast<int>(major_), static_cast<int>(minor_),
                                 static_cast<int>(patch_), suffix_.c_str());
    }
    if (status != Status::Success) {
        GLOG_STATUS(status);
    }
    return out;
}

int Version::Compare(const Version& other) const {
    const uint32_t mine[] = {major_, minor_, patch_};
    const uint32_t theirs[] = {other.major_, other.minor_, other.patch_};
    for (size_t i = 0; i < 3; ++i) {
        if (mine[i] < theirs[i]) return -1;
        if (mine[i] > theirs[i]) return 1;
    }
    return 0;
}

}  // namespace gardelin
