// Picks the reader for a disk-image file. The order is fixed: UDIF, Disk
// Copy 4.2, the own chunked format, then a VMDK sparse extent; a reader that
// throws anything while it opens counts as a refusal and the next one tries.

#include <memory>

#include "engine/media/dc42_image.h"
#include "engine/media/disk_image.h"
#include "engine/media/own_image.h"
#include "engine/media/udif_image.h"
#include "engine/media/vmdk_image.h"

namespace orvane {

namespace {

template <typename Reader, typename Source>
std::shared_ptr<DiskImage> try_reader(const Source& source)
{
    try {
        return std::make_shared<Reader>(source);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<DiskImage> try_stream_readers(const std::shared_ptr<ByteStream>& stream)
{
    if (auto image = try_reader<DiskImageUDIF>(stream))
        return image;
    if (auto image = try_reader<DiskImageDC42>(stream))
        return image;
    return try_reader<DiskImageOrvane>(stream);
}

}  // namespace

std::shared_ptr<DiskImage> DiskImage::fromStream(const std::shared_ptr<ByteStream>& stream)
{
    if (!stream)
        return nullptr;
    if (auto image = try_stream_readers(stream))
        return image;
    return try_reader<DiskImageVMDK>(stream);
}

std::shared_ptr<DiskImage> DiskImage::fromPath(const u8string& path)
{
    {
        auto file = std::make_shared<ByteStreamFile>(path);
        if (file->open(ByteStream::Read)) {
            if (auto image = try_stream_readers(file))
                return image;
        }
    }
    // A VMDK opens through its path, so that a descriptor reaches the extent
    // files beside it.
    return try_reader<DiskImageVMDK>(path);
}

}  // namespace orvane
