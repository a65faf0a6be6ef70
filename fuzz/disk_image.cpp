// A disk-image file as the driver opens one: the factory picks the reader
// (UDIF with its property-list resource fork, Disk Copy 4.2, the own chunked
// format, a VMDK sparse extent), then every sector is read, the checksum
// checked and the sectors read again through the byte stream the file
// layer serves scans from, with reads that straddle sectors. An image a
// reader accepted is then opened as the driver does: registered with the
// file layer and taken as a medium (its partition map, signature and
// file-system probe read through the decoded sectors).
//
// An input holding the line "#%extent%" is a split VMDK: the bytes before
// it are the descriptor (disk.vmdk), the bytes after it the extent file
// extent.vmdk beside it, opened by path as the driver does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/media/disk_image.h"
#include "engine/media/image_file_backend.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "fuzz/support/fuzz_support.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/console_log.h"

namespace OV = orvane;

namespace {

const char kMarker[] = "\n#%extent%\n";

// Enough to pass every chunk of a seed image, small enough to keep an input
// that claims a huge disk fast.
constexpr uint64_t kMaxSectors = 16384;
constexpr uint64_t kMaxBytes = 16u << 20;

void read_all(const std::shared_ptr<OV::DiskImage>& image)
{
    const uint32_t sector = image->sectorSize();
    const uint64_t count = image->sectorCount();
    image->imageSize();
    if (sector == 0 || sector > (1u << 20))
        return;
    std::vector<uint8_t> buffer(sector);
    const uint64_t n = std::min<uint64_t>(count, std::min<uint64_t>(kMaxSectors, kMaxBytes / sector));
    for (uint64_t s = 0; s < n; ++s)
        image->readSector(s, buffer.data(), buffer.size());
    // The last sectors and one past the end, wherever the image says it ends.
    for (uint64_t s = count > 2 ? count - 2 : 0; s <= count; ++s)
        image->readSector(s, buffer.data(), buffer.size());
    if (count <= n)
        image->verify();

    std::shared_ptr<OV::ByteStreamDiskImage> stream;
    try {
        stream = OV::makeByteStreamDiskImage(image);
    } catch (...) {
        return;
    }
    if (!stream || !stream->isOpen())
        return;
    uint8_t bytes[1500];
    const uint64_t length = stream->length();
    for (uint64_t at : {uint64_t{0}, uint64_t{sector - 1}, length > 700 ? length - 700 : 0, length})
        stream->readAt(at, bytes, sizeof bytes);
}

void open_as_medium(const std::string& path)
{
    fuzz::engine_init();
    if (vf_add_disk_image(path.c_str()) != 0)
        return;
    if (Media* md = media_from_image_path(path.c_str())) {
        (void)md;
        media_free_all();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    const uint8_t* end = data + size;
    const uint8_t* marker = std::search(data, end, kMarker, kMarker + sizeof kMarker - 1);
    std::shared_ptr<OV::DiskImage> image;
    if (marker != end) {
        const uint8_t* extent = marker + sizeof kMarker - 1;
        fuzz::write_input("extent.vmdk", extent, static_cast<size_t>(end - extent));
        const std::string path = fuzz::write_input("disk.vmdk", data, static_cast<size_t>(marker - data) + 1);
        image = OV::DiskImage::fromPath(OV::u8string(path));
        if (image) {
            read_all(image);
            image.reset();
            open_as_medium(path);
        }
        return 0;
    }
    OV::Buffer buffer;
    buffer.append(data, size);
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Read);
    image = OV::DiskImage::fromStream(stream);
    if (image) {
        read_all(image);
        image.reset();
        open_as_medium(fuzz::write_input("disk.img", data, size));
    }
    return 0;
}
