#pragma once
// OV::DiskImageDC42: reader of Disk Copy 4.2 floppy images (an 84-byte
// big-endian header, the 512-byte sectors, then tag bytes), the one format
// with a checksum over its sectors.

#include <cstdint>
#include <memory>

#include "engine/media/disk_image.h"

namespace orvane {

class DiskImageDC42 : public DiskImage {
public:
    // Throws std::invalid_argument "invalid disk image" when the stream does
    // not hold the format.
    explicit DiskImageDC42(std::shared_ptr<ByteStream> stream);

    uint32_t sectorSize() override { return 512; }
    uint64_t sectorCount() override { return sectorCount_; }
    uint64_t imageSize() override { return imageSize_; }
    bool verify() override;
    bool readSector(uint64_t sector, void* buffer, uint64_t length) override;

private:
    std::shared_ptr<ByteStream> stream_;
    uint64_t sectorCount_ = 0;
    uint64_t imageSize_ = 0;
    uint32_t checksum_ = 0;
};

}  // namespace orvane
