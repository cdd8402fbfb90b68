// A GUID in its Windows layout: one 32-bit field, two 16-bit fields and eight bytes. The
// numeric fields are host-order values; only their text form (Utils::GuidToString in the
// foundation) and callers that read or write them as bytes care about the order.
#pragma once

#include <cstdint>

namespace gardelin {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};

static_assert(sizeof(Guid) == 16);

}  // namespace gardelin
