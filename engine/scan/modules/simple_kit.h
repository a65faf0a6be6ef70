#pragma once
// What the simple modules (ARRI, AU, DPX, RAF, X3F) share: the byte masks
// of a signature, the header read and the end cut to the limit.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/scan/modules/still_kit.h"

namespace simplekit {

constexpr uint32_t kHit = 0x400040;
constexpr uint32_t kMiss = 0x400000;

// Only the signature's byte at positions below its length (up to 8).
inline void signature_mask(int position, uint8_t mask[256], const char* const* choices, int length)
{
    if (position >= length)
        return;
    memset(mask, 0, 256);
    for (const char* c = choices[position]; *c; ++c)
        mask[static_cast<uint8_t>(*c)] = 1;
}

// The header of n bytes at the module's start; 0 or 2.
inline int read_header(FileModule* m, Media* md, uint8_t* header, int32_t n)
{
    return modkit::read_at(md, m->start, header, n);
}

// Ends the file at min(end, limit) and raises the fence there.
inline int finish(FileModule* m, FileSystem* cbr, int64_t end, int64_t limit)
{
    m->end = std::min(end, limit);
    cbr_set_skip_to(cbr_of(cbr), m->end);
    return 0;
}

}  // namespace simplekit
