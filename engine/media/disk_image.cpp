/*
 * Adapts a sector-addressed image to the byte-stream hooks of its base class. Seeks and reads
 * share one byte offset, which stays a multiple of the sector size because both check it and move
 * it by whole sectors. A null image yields a stream of length 0 that refuses every position.
 */
#include "engine/media/disk_image.h"

#include <utility>

#include "utility/console_log.h"

namespace orvane {

// sectorSize_ is read from image_ after the move, so image_ must stay declared before it.
ByteStreamDiskImage::ByteStreamDiskImage(std::shared_ptr<DiskImage> image)
    : image_(std::move(image)), sectorSize_(image_ ? image_->sectorSize() : 512)
{
    // Positions are divided by this size, so it must not be zero.
    if (sectorSize_ == 0)
        sectorSize_ = 512;
    open(Read);
}

uint64_t ByteStreamDiskImage::_length()
{
    // The readers refuse sector counts whose byte length would not fit.
    if (!image_ || sectorSize_ == 0 || image_->sectorCount() > static_cast<uint64_t>(INT64_MAX) / sectorSize_)
        return 0;
    return image_->sectorCount() * sectorSize_;
}

uint32_t ByteStreamDiskImage::_blockSize()
{
    return sectorSize_;
}

uint32_t ByteStreamDiskImage::_alignment()
{
    return sectorSize_;
}

bool ByteStreamDiskImage::validPosition(uint64_t position)
{
    if (position % sectorSize_ != 0) {
        log::print(2, "%s: Position is not sector aligned %llu", "dmgValidatePosition", position);
        return false;
    }
    uint64_t sector = position / sectorSize_;
    // The end of the image itself is a valid position.
    if (!image_ || sector > image_->sectorCount()) {
        log::print(2, "%s: Out of range sector %llu for position %llu", "dmgValidatePosition", sector, position);
        return false;
    }
    return true;
}

bool ByteStreamDiskImage::_seek(uint64_t position)
{
    if (!validPosition(position)) {
        log::print(6, "%s: Invalid seek position %llu", "_seek", position);
        return false;
    }
    offset_ = position;
    return true;
}

// Reads up to the image's end and returns the bytes delivered. With ten 512-byte sectors and
// offset 4608, a request for 1024 returns 512; the next returns 0.
int64_t ByteStreamDiskImage::_read(void* dst, size_t count)
{
    if (!validPosition(offset_)) {
        log::print(6, "%s: Invalid read position %llu", "_read", offset_);
        return -1;
    }
    if (count % sectorSize_ != 0) {
        log::print(6, "%s: Invalid read length %llu", "_read", static_cast<uint64_t>(count));
        return -1;
    }
    const uint64_t wanted = count / sectorSize_;
    if (wanted == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(dst);
    // image_ is not null here: validPosition() has already refused that case.
    const uint64_t total = image_->sectorCount();
    uint64_t sector = offset_ / sectorSize_;
    uint64_t done = 0;
    while (sector < total && done < wanted) {
        // A failing sector fails the whole read and leaves offset_ where it was, even if earlier
        // sectors were already copied to dst.
        if (!image_->readSector(sector, out + done * sectorSize_, sectorSize_))
            return -1;
        ++sector;
        ++done;
    }
    offset_ += done * sectorSize_;
    return static_cast<int64_t>(done * sectorSize_);
}

std::shared_ptr<ByteStreamDiskImage> makeByteStreamDiskImage(const std::shared_ptr<DiskImage>& image)
{
    return std::make_shared<ByteStreamDiskImage>(image);
}

}  // namespace orvane
