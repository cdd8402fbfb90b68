// Scanning helpers shared by the JSON tokenizer's reading (JsonParser.cpp) and validation
// (JsonValidation.cpp). They work on the tokenizer's padded copy of the text.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/Status.h"
#include "foundation/Strings.h"

namespace gardelin::JsonScan {

// Zero bytes kept after the copy of the text: a 16-byte block read starting anywhere up to the
// end stays inside the allocation, and the first zero byte marks the end for every scan (the
// text itself holds none: it ends at its first NUL).
constexpr size_t kPadding = 16;

// The first double quote, backslash or zero byte from p on. Relies on the zero padding after
// the text: the scan always stops at the terminating zero.
inline const char* FindQuoteBackslashOrEnd(const char* p) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                         _mm_cmpeq_epi8(block, zero));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#else
    while (*p != '"' && *p != '\\' && *p != '\0') ++p;
    return p;
#endif
}

// Four hex digits at p (either case); false for anything else, the end included.
inline bool ReadHex4(const char* p, uint32_t* value) {
    for (int i = 0; i < 4; ++i) {
        if (p[i] == '\0') return false;
    }
    return Strings::ParseHex32(p, 4, value) == Status::Success;
}

}  // namespace gardelin::JsonScan
