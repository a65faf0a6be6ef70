// Fujifilm RAF raw files: "FUJIFILM", an embedded JPEG preview that must
// be whole, and the raw data behind it, which runs to the next strong span
// or the limit.

#include "engine/scan/modules/modules.h"
#include "engine/scan/modules/simple_kit.h"

namespace {

uint32_t raf_start_test(FileModule*, const uint8_t* d, int64_t len)
{
    return len >= 8 && memcmp(d, "FUJIFILM", 8) == 0 ? simplekit::kHit : simplekit::kMiss;
}

void raf_first_bytes(int position, uint8_t mask[256])
{
    static const char* const choices[] = {"F", "U", "J", "I", "F", "I", "L", "M"};
    simplekit::signature_mask(position, mask, choices, 8);
}

int raf_measure(FileModule* m, Media* md, FileSystem* cbr, Span*)
{
    // The preview is a JPEG start of its own, a strong span inside the
    // file: only a span after the preview may bound the file.
    int64_t limit = media_size(md);
    if (FileType* t = fil_module_file_type(m, 0)) {
        const int64_t max = file_type_max_size(t);
        if (max != 0 && m->start + max < limit)
            limit = m->start + max;
    }
    uint8_t h[512];
    if (simplekit::read_header(m, md, h, 512) != 0 || memcmp(h, "FUJIFILM", 8) != 0)
        return 2;
    const int64_t offset = read_u32_be(h + 84);
    const int64_t length = read_u32_be(h + 88);
    if (offset == 0 || length == 0)
        return 2;
    uint8_t soi[4];
    uint8_t eoi[2];
    if (modkit::read_at(md, m->start + offset, soi, 4) != 0 || soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF ||
        (soi[3] != 0xE0 && soi[3] != 0xE1))
        return 2;
    if (length < 2 || modkit::read_at(md, m->start + offset + length - 2, eoi, 2) != 0 || eoi[0] != 0xFF ||
        eoi[1] != 0xD9)
        return 2;
    const int64_t end = m->start + offset + length;
    cbr_set_skip_to(cbr_of(cbr), end);
    fil_module_clip_to_next_span(cbr, end, SCORE_STRONG, &limit);
    return simplekit::finish(m, cbr, limit, limit);
}

}  // namespace

void raf_module_register()
{
    static const FileModuleOps ops = {raf_first_bytes, raf_start_test, raf_measure, nullptr};
    if (FileModule* m = fil_module_new(fourcc("RAF "), sizeof(FileModule), &ops))
        fil_module_add_file_type(m, 0, "Images/RAF/R.raf", 104857600);
}
