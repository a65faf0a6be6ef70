/*
 * Turns a byte string into a 32-bit hash: hashlittle starts three words from the length and
 * initval, adds the key in 12-byte blocks with mix after each, adds the last 1 to 12 bytes, and
 * returns what final_mix leaves in the third word.
 */
#include "engine/runtime/lookup3.h"

namespace {

// k must lie between 1 and 31; 0 would shift right by 32, which is undefined.
inline uint32_t rot(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

// Built from single bytes, low byte first, so the value does not depend on the machine's byte
// order: 01 02 00 00 gives 0x0201.
inline uint32_t le32(const uint8_t* k)
{
    return static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 | static_cast<uint32_t>(k[2]) << 16 |
           static_cast<uint32_t>(k[3]) << 24;
}

}  // namespace

// The byte-at-a-time form: the reference's word-at-a-time paths give the
// same values on little-endian machines, and this one needs no alignment.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval)
{
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;

    // Strictly more than 12, so the switch gets the last block even when it is full: 24 bytes make
    // one round and leave 12, 25 make two and leave 1.
    while (length > 12) {
        a += le32(k);
        b += le32(k + 4);
        c += le32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }

    switch (length) {
    case 12: c += static_cast<uint32_t>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<uint32_t>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // Reached for an empty key alone, as the loop leaves at least one byte of a longer one.
    case 0: return c;
    }
    final_mix(a, b, c);
    return c;
}
