#pragma once
// OV::DiskImageOrvane: reader of the system's own chunked image format, a
// medium cut into equal chunks stored zlib- or bzip2-compressed, plainly, or
// left out when all zero, with the chunk table at the end of the file.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/media/disk_image.h"

namespace orvane {

class DiskImageOrvane : public DiskImage {
public:
    // Throws std::invalid_argument "invalid disk image" when the stream does
    // not hold the format.
    explicit DiskImageOrvane(std::shared_ptr<ByteStream> stream);

    uint32_t sectorSize() override { return sectorSize_; }
    uint64_t sectorCount() override { return sectorCount_; }
    uint64_t imageSize() override { return imageSize_; }
    bool verify() override { return false; }
    // Fills length bytes (at least 512, within the sector's chunk) from the
    // start of the sector.
    bool readSector(uint64_t sector, void* buffer, uint64_t length) override;

private:
    struct Chunk {
        uint32_t entry;
        uint64_t offset;
    };

    bool readHeader();
    bool loadTable();
    bool loadChunk(uint32_t index);

    std::shared_ptr<ByteStream> stream_;
    uint32_t chunkSize_ = 0;
    uint32_t compression_ = 0;
    uint32_t sectorSize_ = 512;
    uint64_t sectorCount_ = 0;
    uint64_t imageSize_ = 0;
    uint32_t sectorsPerChunk_ = 0;
    std::vector<Chunk> chunks_;
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> decodeBuffer_;
    uint32_t cachedChunk_ = UINT32_MAX;
};

}  // namespace orvane
