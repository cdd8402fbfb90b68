#include "foundation/Status.h"

namespace gardelin {

const char* Status::ToString(int32_t status) noexcept {
    switch (status) {
#define GARDELIN_STATUS_CASE(value, name, text) \
    case value:                                 \
        return text;
        GARDELIN_STATUS_TABLE(GARDELIN_STATUS_CASE)
#undef GARDELIN_STATUS_CASE
        default:
            return "Unknown error";
    }
}

}  // namespace gardelin
