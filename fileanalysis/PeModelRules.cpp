// The text of the malware model's YARA rules: one hex-string rule per n-gram of the model,
// and one text rule per suspicious string. The rule numbers are the feature slots their
// hits fill (Features parse of PeInfo), so numbering is part of the model contract.
#include <string>
#include <vector>

#include "fileanalysis/PeFeatures.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/Strings.h"

namespace gardelin::PeFeatures {

namespace {

constexpr char kLogSource[] = "PeInfo";

// Decodes standard base64 into bytes (an empty text gives no bytes).
Status DecodeBase64(const std::string& text, std::string* bytes) {
    bytes->clear();
    if (text.empty()) return Status::Success;
    uint8_t* decoded = nullptr;
    size_t length = 0;
    const Status status = Encoding::Base64Decode(text.data(), text.size(), &decoded, &length);
    if (status != Status::Success) return status;
    bytes->assign(reinterpret_cast<const char*>(decoded), length);
    Memory::Free(decoded);
    return Status::Success;
}

}  // namespace

Status BuildNgramRules(const std::string& text, uint32_t first, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    if (text.empty()) return GLOG_FAIL(Status::InvalidInput);
    std::vector<std::string> lines;
    Status status = Strings::Split(text, '\n', &lines);
    if (status != Status::Success) return GLOG_FAIL(status);

    std::string rules;
    uint64_t number = first;
    for (const std::string& line : lines) {
        std::string compact;
        status = Strings::RemoveWhitespace(line, &compact);
        if (status != Status::Success) return GLOG_FAIL(status);
        // Rule numbers above 255 would land outside the n-gram slots.
        if (number > kMaxNgramNumber) return GLOG_FAIL(Status::InvalidInput);
        std::string bytes;
        status = DecodeBase64(compact, &bytes);
        if (status != Status::Success) return GLOG_FAIL(status);
        if (bytes.empty()) continue;
        std::string hex;
        status = Strings::ToHex(bytes.data(), bytes.size(), &hex);
        if (status != Status::Success) return GLOG_FAIL(status);
        std::string spaced;
        spaced.reserve(hex.size() / 2 * 3);
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            spaced.push_back(' ');
            spaced.append(hex, i, 2);
        }
        std::string rule;
        status = Strings::Format(&rule,
                                 "rule NgramRule_%d { strings : $hex_string = {%s } condition : $hex_string } ",
                                 static_cast<int>(number), spaced.c_str());
        if (status != Status::Success) return GLOG_FAIL(status);
        rules += rule;
        ++number;
    }
    *out = std::move(rules);
    return Status::Success;
}

Status BuildBadStringRules(int32_t first, std::string* out) {
    if (out == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    out->clear();
    std::string rules;
    std::string rule;
    for (size_t row = 0; row < PeBadStrings::kCount; ++row) {
        std::string bytes;
        Status status = DecodeBase64(PeBadStrings::kBase64[row], &bytes);
        if (status != Status::Success) return GLOG_FAIL(status);
        status = Strings::Format(
            &rule, "rule BadString_%lld { strings : $search_string = \"%s\" wide ascii condition : $search_string } ",
            static_cast<long long>(first) + static_cast<long long>(row), bytes.c_str());
        if (status != Status::Success) return GLOG_FAIL(status);
        rules += rule;
    }
    const Status status =
        Strings::Format(&rule, "rule BadString_%lld { strings : $search_string = \"%s\" condition : $search_string } ",
                        static_cast<long long>(first) + static_cast<long long>(PeBadStrings::kCount),
                        PeBadStrings::kAddressPattern);
    if (status != Status::Success) return GLOG_FAIL(status);
    rules += rule;
    *out = std::move(rules);
    return Status::Success;
}

}  // namespace gardelin::PeFeatures
