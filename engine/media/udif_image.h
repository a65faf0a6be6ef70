#pragma once
// OV::DiskImageUDIF: reader of UDIF disk images. A "koly" trailer points to
// an XML property list whose resource-fork "blkx" block tables map runs of
// sectors to zero-filled, raw, zlib- or bzip2-compressed chunks of the file.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/media/disk_image.h"
#include "utility/buffer.h"

namespace orvane {

class DiskImageUDIF : public DiskImage {
public:
    // Throws std::invalid_argument "invalid disk image" when the stream does
    // not hold the format.
    explicit DiskImageUDIF(std::shared_ptr<ByteStream> stream);

    uint32_t sectorSize() override { return 512; }
    uint64_t sectorCount() override { return sectorCount_; }
    uint64_t imageSize() override { return imageSize_; }
    bool verify() override { return false; }
    bool readSector(uint64_t sector, void* buffer, uint64_t length) override;

    struct Chunk {
        uint32_t type;
        uint64_t first;   // relative to the table's first sector
        uint64_t count;
        uint64_t offset;  // relative to the table's data offset
        uint64_t length;  // bytes in the file
    };
    struct Table {
        uint64_t first;
        uint64_t count;
        uint64_t dataOffset;
        std::vector<Chunk> chunks;
    };

private:
    bool open();
    bool readUDIFSector_(uint64_t sector, void* buffer, uint64_t length);
    bool decodeChunk(const Table& table, const Chunk& chunk);

    std::shared_ptr<ByteStream> stream_;
    uint64_t sectorCount_ = 0;
    uint64_t imageSize_ = 0;
    std::vector<Table> tables_;
    Buffer chunkBuffer_;
    const Table* cachedTable_ = nullptr;
    const Chunk* cachedChunk_ = nullptr;
};

}  // namespace orvane
