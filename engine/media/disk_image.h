#pragma once
// OV::DiskImage: a read-only disk-image file (UDIF, Disk Copy 4.2, VMDK or
// the own chunked format) seen as an array of equal sectors, and
// OV::ByteStreamDiskImage, which reads an image's sectors as a plain
// OV::ByteStream. Images are created by fromStream / fromPath and never
// written.

#include <cstdint>
#include <memory>

#include "utility/byte_stream.h"
#include "utility/u8string.h"

namespace orvane {

class DiskImage {
public:
    virtual ~DiskImage() = default;

    virtual uint32_t sectorSize() = 0;
    virtual uint64_t sectorCount() = 0;
    // Bytes of the image file(s) as the format accounts for them.
    virtual uint64_t imageSize() = 0;
    // True when the format's own checksum over all sectors matches; false
    // for a format without a checksum.
    virtual bool verify() = 0;
    // Fills buffer with one sector; length is the buffer's size in bytes.
    virtual bool readSector(uint64_t sector, void* buffer, uint64_t length) = 0;

    // The first reader (UDIF, Disk Copy 4.2, own format, one VMDK sparse
    // extent) that accepts the stream, which must be open for reading;
    // empty when none does.
    static std::shared_ptr<DiskImage> fromStream(const std::shared_ptr<ByteStream>& stream);
    // The image at a path, opened read-only; a VMDK is opened through its
    // path so that a descriptor can name the extent files beside it. Empty
    // when no reader accepts the file.
    static std::shared_ptr<DiskImage> fromPath(const u8string& path);
};

// An image's sectors as a read-only stream of sectorCount() x sectorSize()
// bytes. Positions and lengths handed to _seek/_read are whole sectors; the
// base class turns other reads into sector reads through its bounce buffer.
class ByteStreamDiskImage : public ByteStream {
public:
    explicit ByteStreamDiskImage(std::shared_ptr<DiskImage> image);
    ~ByteStreamDiskImage() override = default;

protected:
    uint64_t _length() override;
    uint32_t _blockSize() override;
    uint32_t _alignment() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;

private:
    bool validPosition(uint64_t position);

    std::shared_ptr<DiskImage> image_;
    uint32_t sectorSize_;
    uint64_t offset_ = 0;
};

// A stream over the image, already open for reading.
std::shared_ptr<ByteStreamDiskImage> makeByteStreamDiskImage(const std::shared_ptr<DiskImage>& image);

}  // namespace orvane
