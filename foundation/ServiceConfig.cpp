#include "foundation/ServiceConfig.h"

namespace gardelin {

ServiceConfig::ServiceConfig() = default;

ServiceConfig::~ServiceConfig() {
    password.SecureClear();
}

std::vector<std::string> ServiceConfig::DependencyNames() const {
    std::vector<std::string> names;
    const uint8_t* data = dependencies.Data();
    const size_t units = dependencies.Size() / 2;
    std::u16string name;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        if (unit != 0) {
            name.push_back(unit);
            continue;
        }
        if (name.empty()) break;
        names.push_back(Unicode(name).GetUtf8(true));
        name.clear();
    }
    // A last name without its terminator still counts.
    if (!name.empty()) names.push_back(Unicode(name).GetUtf8(true));
    return names;
}

}  // namespace gardelin
