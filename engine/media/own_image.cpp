#include "engine/media/own_image.h"

#include <bzlib.h>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

#include "engine/media/image_bytes.h"

namespace orvane {

using namespace image_bytes;

namespace {

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kTrailerSize = 12;
// Chunks are decoded whole into memory; a header asking for more than this
// is taken as damage rather than allocated.
constexpr uint32_t kMaxChunkSize = 16u << 20;

uint32_t kind_of(uint32_t entry) { return entry >> 28; }
uint32_t stored_length(uint32_t entry) { return entry & 0x0FFFFFFF; }

}  // namespace

DiskImageOrvane::DiskImageOrvane(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream))
{
    if (!stream_ || !readHeader() || !loadTable())
        throw std::invalid_argument("invalid disk image");
}

bool DiskImageOrvane::readHeader()
{
    uint8_t h[kHeaderSize];
    if (!read_exact(*stream_, 0, h, sizeof h))
        return false;
    if (std::memcmp(h, "ORVNDSK1", 8) != 0)
        return false;
    chunkSize_ = le32(h + 8);
    compression_ = h[12];
    if (chunkSize_ == 0 || compression_ > 1 || h[13] > 1 || h[14] != 0 || h[15] != 0)
        return false;
    sectorSize_ = h[13] == 0 ? 512 : 4096;
    if (chunkSize_ % sectorSize_ != 0 || chunkSize_ > kMaxChunkSize)
        return false;
    sectorsPerChunk_ = chunkSize_ / sectorSize_;
    return true;
}

bool DiskImageOrvane::loadTable()
{
    const uint64_t length = stream_->length();
    if (length < kHeaderSize + kTrailerSize)
        return false;
    uint8_t t[kTrailerSize];
    if (!read_exact(*stream_, length - kTrailerSize, t, sizeof t))
        return false;
    sectorCount_ = le64(t);
    const uint32_t count = le32(t + 8);
    if (sectorCount_ == 0 || count == 0)
        return false;
    // The table must fit between the header and the trailer, and the table
    // must cover every sector the trailer claims.
    const uint64_t tableBytes = uint64_t(count) * 4;
    if (tableBytes > length - kHeaderSize - kTrailerSize)
        return false;
    if (sectorCount_ > uint64_t(count) * sectorsPerChunk_)
        return false;
    const uint64_t tableStart = length - kTrailerSize - tableBytes;

    std::vector<uint8_t> raw(tableBytes);
    if (!read_exact(*stream_, tableStart, raw.data(), raw.size()))
        return false;
    chunks_.reserve(count);
    uint64_t offset = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = le32(raw.data() + uint64_t(i) * 4);
        if (kind_of(entry) > 2)
            return false;
        // A chunk is never larger than the buffer it is read into, and its
        // bytes lie between the header and the table.
        const uint32_t stored = stored_length(entry);
        if (stored > chunkSize_ || stored > tableStart - offset)
            return false;
        chunks_.push_back({entry, offset});
        offset += stored;
    }
    readBuffer_.assign(chunkSize_, 0);
    decodeBuffer_.assign(uint64_t(chunkSize_) * 2, 0);
    imageSize_ = length;
    return true;
}

bool DiskImageOrvane::loadChunk(uint32_t index)
{
    const Chunk& c = chunks_[index];
    const uint32_t kind = kind_of(c.entry);
    if (kind == 0)
        return true;
    const uint32_t stored = stored_length(c.entry);
    if (!read_exact(*stream_, c.offset, readBuffer_.data(), stored))
        return false;
    if (kind == 2) {
        // A short stored chunk reads as zeros past its end, never as the
        // bytes of the chunk read before it.
        std::memset(readBuffer_.data() + stored, 0, chunkSize_ - stored);
        return true;
    }
    size_t produced = 0;
    if (compression_ == 1) {
        unsigned int outLen = static_cast<unsigned int>(decodeBuffer_.size());
        int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(decodeBuffer_.data()), &outLen,
                                           reinterpret_cast<char*>(readBuffer_.data()), stored, 0, 0);
        if (r != BZ_OK)
            return false;
        produced = outLen;
    } else {
        uLongf outLen = static_cast<uLongf>(decodeBuffer_.size());
        int r = uncompress(decodeBuffer_.data(), &outLen, readBuffer_.data(), stored);
        if (r != Z_OK)
            return false;
        produced = outLen;
    }
    // Only the first chunk-size bytes are ever copied out; a short result
    // must not leave the previous chunk's bytes there.
    if (produced < chunkSize_)
        std::memset(decodeBuffer_.data() + produced, 0, chunkSize_ - produced);
    return true;
}

bool DiskImageOrvane::readSector(uint64_t sector, void* buffer, uint64_t length)
{
    if (!buffer || length < 512 || sector >= sectorCount_)
        return false;
    const uint64_t index = sector / sectorsPerChunk_;
    const uint64_t offset = (sector % sectorsPerChunk_) * sectorSize_;
    // The open guarantees a table entry for every sector; the length must
    // stay within the chunk.
    if (index >= chunks_.size() || length > chunkSize_ - offset)
        return false;
    if (index != cachedChunk_) {
        cachedChunk_ = UINT32_MAX;
        if (!loadChunk(static_cast<uint32_t>(index)))
            return false;
        cachedChunk_ = static_cast<uint32_t>(index);
    }
    const Chunk& c = chunks_[index];
    switch (kind_of(c.entry)) {
    case 0:
        std::memset(buffer, 0, length);
        break;
    case 1:
        std::memcpy(buffer, decodeBuffer_.data() + offset, length);
        break;
    default:
        std::memcpy(buffer, readBuffer_.data() + offset, length);
        break;
    }
    return true;
}

}  // namespace orvane
