// A FAT volume as the quick scan reads it: boot sector, FAT check, the walk
// of every folder (deleted entries and long names included), the label and
// the byte extents of every file.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/media/fat_volume.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/console_log.h"

namespace OV = orvane;

namespace {

struct Walk {
    int depth = 0;
    int entries = 0;
};

bool visit(OV::FatVolume* volume, int flags, const OV::FatDirEntry* entry, const OV::FatDirEntry*, void* cookie)
{
    auto* walk = static_cast<Walk*>(cookie);
    // A hostile chain may name folders without end; the walk itself stops at
    // loops, the budget here only bounds the run.
    if (++walk->entries > 20000)
        return false;
    OV::FatVolume::longName(*entry);
    if (entry->kind == OV::FatDirEntry::File) {
        volume->extents(*entry);
    } else if (entry->kind == OV::FatDirEntry::Directory && walk->depth < 32) {
        walk->depth += 1;
        volume->parseDirectory(0, entry, visit, cookie, flags);
        walk->depth -= 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    OV::Buffer buffer;
    buffer.append(data, size);
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Read);
    OV::FatVolume volume(stream);
    if (!volume.validate())
        return 0;
    uint32_t next = 0;
    for (uint32_t c = 0; c < 8; ++c)
        volume.getNextCluster(c, volume.numberOfFats() > 1 ? 1 : 0, &next);
    volume.volumeLabel();
    Walk walk;
    volume.parseDirectory(0, nullptr, visit, &walk, OV::FatVolume::IncludeDeleted);
    return 0;
}
