// PNG: found by its eight-byte signature, measured by walking the chunks to
// IEND with every chunk's CRC checked, named after its pixel size.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int64_t kDefaultMaxSize = 20971520;
constexpr int32_t kDefaultMinDim = 64;
constexpr int32_t kPieceMax = 65536;

void png_first_bytes(int position, uint8_t mask[256])
{
    memset(mask, 0, 256);
    mask[kSignature[position]] = 1;
}

uint32_t png_start_test(FileModule*, const uint8_t* data, int64_t len)
{
    if (len > 7 && memcmp(data, kSignature, 8) == 0)
        return score_word(64, 64);
    return score_word(64, 0);
}

// 0 when all n bytes came, the medium's error, or 2 for a short read.
int read_exact(Media* md, void* buffer, int32_t n)
{
    int32_t r = media_read(md, buffer, n);
    if (r < 0)
        return r;
    return r == n ? 0 : 2;
}

// Adds a chunk's data to the CRC, first up to the medium's next block
// boundary, then a block at a time.
bool crc_chunk_data(Media* md, uint32_t length, uLong* crc)
{
    // Read block piece by block piece, but summed a buffer at a time: the
    // checksum runs several times faster over long stretches.
    static thread_local uint8_t pieces[kPieceMax];
    const int32_t block = std::clamp(media_block_size(md), 1, kPieceMax);
    int64_t left = length;
    int32_t held = 0;
    while (left > 0) {
        int64_t room = block - media_tell(md) % block;
        auto n = static_cast<int32_t>(std::min(left, room));
        if (held + n > kPieceMax) {
            *crc = crc32(*crc, pieces, static_cast<uInt>(held));
            held = 0;
        }
        if (media_read(md, pieces + held, n) != n)
            return false;
        held += n;
        left -= n;
    }
    *crc = crc32(*crc, pieces, static_cast<uInt>(held));
    return true;
}

int png_measure(FileModule* m, Media* md, FileSystem* cbr, Span* span)
{
    uint8_t head[13];
    if (int r = read_exact(md, head, 8))
        return r;
    if (memcmp(head, kSignature, 8) != 0)
        return 2;
    FileType* type = fil_module_file_type(m, 0);
    const int64_t max = file_type_max_size(type);
    for (;;) {
        if (int r = read_exact(md, head, 8))
            return r;
        const uint32_t length = read_u32_be(head);
        uint8_t name[4];
        memcpy(name, head + 4, 4);
        uLong crc = crc32(0, name, 4);
        bool last = false;
        if (memcmp(name, "IHDR", 4) == 0) {
            if (length != 13 || read_exact(md, head, 13) != 0)
                return 2;
            crc = crc32(crc, head, 13);
            span->data[0] = read_u32_be(head);
            span->data[1] = read_u32_be(head + 4);
        } else if (memcmp(name, "IEND", 4) == 0) {
            span->flags |= SPAN_COMPLETE;
            last = true;
        } else {
            // A size limit of 0 sets none.
            if (static_cast<int32_t>(length) < 0 || (max != 0 && length > max))
                return 2;
            if (!crc_chunk_data(md, length, &crc))
                return 2;
        }
        uint8_t stored[4];
        if (int r = read_exact(md, stored, 4))
            return r;
        if (read_u32_be(stored) != static_cast<uint32_t>(crc))
            return 2;
        m->end = media_tell(md);
        cbr_set_skip_to(cbr_of(cbr), m->end);
        if (last)
            break;
    }
    const int32_t min = file_type_min_image_dim(type);
    return static_cast<int32_t>(span->data[0]) >= min && static_cast<int32_t>(span->data[1]) >= min ? 0 : 2;
}

int png_name(FileModule*, FileType*, FileSystem*, Span* span, char* buf, int size, const char* stem,
             const char* number, const char* ext)
{
    snprintf(buf, static_cast<size_t>(size), "%s%ux%u-%s.%s", stem, span->data[0], span->data[1], number,
             ext ? ext : "png");
    return 0;
}

}  // namespace

void png_module_register()
{
    static const FileModuleOps ops = {png_first_bytes, png_start_test, png_measure, png_name};
    FileModule* m = fil_module_new(fourcc("png "), sizeof(FileModule), &ops);
    if (!m)
        return;
    FileType* t = fil_module_add_file_type(m, 0, "Images/PNG/P.png", kDefaultMaxSize);
    if (t)
        file_type_set_min_image_dim(t, kDefaultMinDim);
}
