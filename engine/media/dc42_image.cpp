/*
 * Accepts a floppy image by its header alone, then serves its sectors by offset arithmetic on the
 * shared stream. The constructor fixes the sector count, file size and expected checksum, which
 * later calls rely on. The checksum is compared only when verify() is called, and that reads every
 * sector through readSector().
 */
#include "engine/media/dc42_image.h"

#include <stdexcept>

#include "engine/media/image_bytes.h"
#include "utility/console_log.h"

namespace orvane {

using namespace image_bytes;

namespace {
constexpr uint64_t kHeaderSize = 84;
}

DiskImageDC42::DiskImageDC42(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream))
{
    uint8_t h[kHeaderSize];
    if (!stream_ || !read_exact(*stream_, 0, h, sizeof h))
        throw std::invalid_argument("invalid disk image");
    const uint32_t dataSize = be32(h + 64);
    const uint32_t tagSize = be32(h + 68);
    const uint32_t checksum = be32(h + 72);
    bool ok = h[0] <= 63 && be16(h + 82) == 0x0100 && dataSize != 0 && checksum != 0;
    if (ok) {
        // The four accepted sizes give 800, 1440, 1600 or 2880 sectors.
        if (dataSize > 819199)
            ok = dataSize == 819200 || dataSize == 1474560;
        else
            ok = dataSize == 409600 || dataSize == 737280;
    }
    ok = ok && (tagSize == 0 || tagSize == 19200 || tagSize == 9600);
    if (!ok)
        throw std::invalid_argument("invalid disk image");
    sectorCount_ = dataSize / 512;
    // An 819200-byte disk with 19200 tag bytes counts as 838484 bytes.
    imageSize_ = uint64_t(dataSize) + tagSize + kHeaderSize;
    checksum_ = checksum;
}

bool DiskImageDC42::readSector(uint64_t sector, void* buffer, uint64_t length)
{
    if (!buffer || length != 512) {
        log::print(7, "%s: Invalid input (sector=%llu)", "readSector", sector);
        return false;
    }
    // This bound also keeps reads out of the tag bytes behind the last sector.
    if (sector >= sectorCount_) {
        log::print(7, "%s: Invalid sector %llu (numSectors=%llu)", "readSector", sector, sectorCount_);
        return false;
    }
    if (!read_exact(*stream_, kHeaderSize + sector * 512, buffer, 512)) {
        log::print(7, "Can't seek to sector offset");
        return false;
    }
    return true;
}

// A failed read gives false just as a mismatch does; the log tells them apart.
bool DiskImageDC42::verify()
{
    uint32_t sum = 0;
    uint8_t s[512];
    for (uint64_t sector = 0; sector < sectorCount_; ++sector) {
        if (!readSector(sector, s, sizeof s)) {
            log::print(7, "%s: Can't read sector %llu", "verify", sector);
            return false;
        }
        for (size_t i = 0; i < sizeof s; i += 2) {
            sum += be16(s + i);
            // Rotating right after each addition makes the sum depend on word order: a first word
            // of 1 leaves 0x80000000.
            sum = sum >> 1 | sum << 31;
        }
    }
    return sum == checksum_;
}

}  // namespace orvane
