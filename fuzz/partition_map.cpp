// A medium's partition map and signature as the media layer takes them when
// a card or image is opened: MBR with its extended chains, GPT and APM into
// the medium's table, the partition children with their file-system probe,
// the checksum samples and a similarity against itself; then the GPT and
// MBR readers the disk imager uses, over the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/media_signature.h"
#include "engine/media/partition_map.h"
#include "fuzz/support/fuzz_support.h"
#include "utility/buffer.h"
#include "utility/byte_stream.h"

namespace OV = orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::engine_init();
    const std::string path = fuzz::write_input("disk.img", data, size);
    if (Media* md = media_from_device_path(path.c_str())) {
        media_similarity(md, md, nullptr);
        media_free_all();
    }

    OV::Buffer buffer;
    buffer.append(data, size);
    auto stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Read);
    OV::GptPartitionMap gpt(stream);
    gpt.partitions();
    OV::MbrPartitionMap fitted(stream, true);
    OV::MbrPartitionMap loose(stream, false);
    OV::hasProtectiveMbr(stream);
    return 0;
}
