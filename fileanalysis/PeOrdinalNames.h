// The functions that ws2_32.dll/wsock32.dll (one shared table) and oleaut32.dll export by
// ordinal: the import hash names an ordinal import of those DLLs by its function name.
// Generated once into PeOrdinalNames.cpp by fileanalysis/tools/make-pe-ordinal-names.py.
// Constant data, sorted by ordinal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gardelin {

struct PeOrdinalName {
    uint16_t ordinal;
    const char* name;
};

namespace PeOrdinalNames {
extern const PeOrdinalName kWinsock[];
extern const size_t kWinsockCount;
extern const PeOrdinalName kOleAut32[];
extern const size_t kOleAut32Count;
}  // namespace PeOrdinalNames

}  // namespace gardelin
