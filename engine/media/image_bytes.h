#pragma once
// Byte-order helpers and the exact positioned read that the disk-image
// readers share: image fields are read from byte arrays, never by casting.

#include <cstddef>
#include <cstdint>

#include "utility/byte_stream.h"

namespace orvane::image_bytes {

inline uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t be64(const uint8_t* p)
{
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

inline uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t le64(const uint8_t* p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

// True only when all count bytes at offset arrived.
inline bool read_exact(ByteStream& stream, uint64_t offset, void* dst, size_t count)
{
    if (count == 0)
        return true;
    auto* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    if (!stream.seek(offset))
        return false;
    while (done < count) {
        int64_t r = stream.read(out + done, count - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace orvane::image_bytes
