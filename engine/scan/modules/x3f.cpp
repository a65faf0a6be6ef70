// Sigma X3F raw files: "FOVb" and a version; the file ends after the
// section directory ("SECd") whose last four bytes point back to it.

#include "engine/scan/modules/modules.h"
#include "engine/scan/modules/simple_kit.h"

namespace {

// Accepts a header on its magic and version alone; the measuring below runs the same test again
// before it searches for the directory.
uint32_t x3f_start_test(FileModule*, const uint8_t* d, int64_t len)
{
    if (len < 8 || memcmp(d, "FOVb", 4) != 0)
        return simplekit::kMiss;
    const uint32_t version = read_u32_le(d + 4);
    // The high half must be 1 or 2, and masking bit 0 lets the low half run from 0 to 5: 0x20005
    // gives 4 and hits, 0x20006 gives 6 and misses.
    return version >= 0x10000 && version <= 0x2FFFF && (version & 0xFFFE) < 5 ? simplekit::kHit : simplekit::kMiss;
}

void x3f_first_bytes(int position, uint8_t mask[256])
{
    static const char* const choices[] = {"F", "O", "V", "b"};
    simplekit::signature_mask(position, mask, choices, 4);
}

// Returns 2 when no directory passes the checks, so a file without its tail gets no end.
int x3f_measure(FileModule* m, Media* md, FileSystem* cbr, Span*)
{
    const int64_t limit = fil_module_measure_limit(m, md, cbr, 0);
    uint8_t h[512];
    if (simplekit::read_header(m, md, h, 512) != 0 || (x3f_start_test(m, h, 512) & 0xFFFF) == 0)
        return 2;
    static const uint8_t pattern[8] = {'S', 'E', 'C', 'd', 0x00, 0x00, 0x02, 0x00};
    for (int64_t from = m->start; from < limit;) {
        const int64_t p = media_byte_search(md, from, limit, pattern, 8);
        if (p < 0 || p >= limit)
            return 2;
        uint8_t d[12];
        if (modkit::read_at(md, p, d, 12) == 0 && read_u32_le(d + 4) == 0x20000) {
            const uint32_t n = read_u32_le(d + 8);
            uint8_t back[4];
            // The back pointer follows n 12-byte entries and counts from the file's start, not the
            // medium's. With n = 3 it sits at p + 48 and the file ends at p + 52.
            if (n >= 1 && n <= 10 && modkit::read_at(md, p + 12 + 12 * static_cast<int64_t>(n), back, 4) == 0 &&
                read_u32_le(back) == static_cast<uint64_t>(p - m->start))
                return simplekit::finish(m, cbr, p + 12 * static_cast<int64_t>(n) + 16, limit);
        }
        // A chance match is stepped over and the search goes on.
        from = p + 8;
    }
    return 2;
}

}  // namespace

void x3f_module_register()
{
    static const FileModuleOps ops = {x3f_first_bytes, x3f_start_test, x3f_measure, nullptr};
    if (FileModule* m = fil_module_new(fourcc("x3f "), sizeof(FileModule), &ops))
        fil_module_add_file_type(m, 0, "Images/X3F/M.x3f", 209715200);
}
