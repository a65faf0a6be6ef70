/*
 * Wraps 16 raw bytes as an identifier; random ones are built in a local array and pass through the
 * same checked constructor.
 */
#include "utility/uuid.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

#include "os/random.h"

namespace orvane {

UUID::UUID(const uint8_t* bytes, size_t size)
{
    if (size != 16 || !bytes)
        throw std::invalid_argument("invalid uuid array size");
    std::copy(bytes, bytes + 16, bytes_.begin());
}

bool UUID::isNil() const
{
    return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

UUID UUID::generate()
{
    uint8_t b[16];
    ssize_t n;
    do {
        n = getrandom(b, sizeof b, 0);
    } while (n < 0 && errno == EINTR);
    // A failed or short read discards what arrived and requests all 16 bytes again.
    if (n != static_cast<ssize_t>(sizeof b))
        os::random_bytes(b, sizeof b);
    // Only the top four bits change: 0xAB becomes 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(b, sizeof b);
}

}  // namespace orvane
