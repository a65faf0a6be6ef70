// AIFF and AIFF-C: found by the FORM header, measured by walking the
// chunks until one that cannot be a chunk; sound data and the common chunk
// must both be there.

#include <cstring>

#include "engine/media/media.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// 200 MiB.
constexpr int64_t kDefaultMaxSize = 0xC800000;

// The big-endian size at offset 4 counts what follows the first eight bytes, so 12 is the least
// that holds the form type and one chunk header.
bool aiff_header(const uint8_t* d, int64_t len)
{
    return len >= 12 && memcmp(d, "FORM", 4) == 0 && read_u32_be(d + 4) >= 12 &&
           (memcmp(d + 8, "AIFF", 4) == 0 || memcmp(d + 8, "AIFC", 4) == 0);
}

// Positions past the signature leave the mask as the caller set it.
void aiff_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("FORM"[position])] = 1;
}

uint32_t aiff_start_test(FileModule*, const uint8_t* data, int64_t len)
{
    return score_word(64, aiff_header(data, len) ? 64 : 0);
}

// Control characters and DEL disqualify an id; bytes from 128 up are accepted.
bool bad_id(const uint8_t* id)
{
    for (int i = 0; i < 4; ++i)
        if (id[i] < 32 || id[i] == 127)
            return true;
    return false;
}

// The FORM size is not used for the length: the end is wherever the chunk walk stops, at a bad id
// or exactly at the limit. A result of 2 rejects the candidate.
int aiff_measure(FileModule* m, Media* md, FileSystem* fs, Span* span)
{
    const int64_t start = span->start;
    const int64_t limit = fil_module_measure_limit(m, md, fs, 0);
    uint8_t head[12];
    if (fm_read_at(md, start, head, 12) != 0 || !aiff_header(head, 12))
        return 2;
    int64_t pos = start + 12;
    if (pos >= limit)
        return 2;
    int counted = 0;
    while (pos < limit) {
        uint8_t h[8];
        if (fm_read_at(md, pos, h, 8) != 0)
            return 2;
        if (memcmp(h, "SSND", 4) == 0 || memcmp(h, "COMM", 4) == 0) {
            ++counted;
        } else if (bad_id(h)) {
            // Zero bytes after the last chunk are an ordinary end, so only other bad ids are
            // logged.
            if (read_u32_be(h) != 0)
                log_warning("AIFF: Bad chunk ID: 0x%02X%02X%02X%02X", h[0], h[1], h[2], h[3]);
            break;
        }
        const uint32_t size = read_u32_be(h + 4);
        // Widened to 64 bits so that a size near 4 GiB cannot wrap. A COMM chunk of 18 bytes at
        // offset 12 puts the next header at 38.
        pos += 8 + static_cast<int64_t>(size);
        if (pos > limit)
            return 2;
        // Odd-sized chunks are normally padded to an even length, but some files omit the pad. A
        // nonzero byte is therefore taken as the start of the next id.
        if (size & 1) {
            uint8_t pad = 0;
            if (pos < limit && fm_read_at(md, pos, &pad, 1) == 0 && pad == 0)
                pos += 1;
        }
    }
    if (counted < 2)
        return 2;
    m->end = pos;
    cbr_set_skip_to(cbr_of(fs), pos);
    return 0;
}

}  // namespace

void aiff_module_register()
{
    static const FileModuleOps ops = {aiff_first_bytes, aiff_start_test, aiff_measure, nullptr};
    FileModule* m = fil_module_new(fourcc("AIFF"), sizeof(FileModule), &ops);
    if (!m)
        return;
    fil_module_add_file_type(m, 0, "Audio/AIFF/A.aiff", kDefaultMaxSize);
    // Static because the module keeps the pointer after this function returns; the null entry ends
    // the list.
    static const char* const kNamedExtensions[] = {"aiff", "aif", "aifc", nullptr};
    m->name_extensions = kNamedExtensions;
}
