// Minolta MRW raw images: found by the "MRM" header block, whose inner
// blocks are checked; the image data behind it is not parsed, so a file
// runs to the next strong span or the size limit.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

namespace {

// Recognises a file by eight bytes, a zero byte, the letters MRM and a nonzero big-endian length,
// and takes its end from what lies around it. The start test and the measure share mrw_header, so
// a start found in a block is checked again on the medium. Measuring then steps through the inner
// blocks by their lengths, and a failure on the way returns before the span is written. The
// preferences supply the folder that naming needs.
constexpr uint32_t kMrwId = fourcc("mrw ");
constexpr int64_t kDefaultMaxSize = 0x6400000;
const uint32_t kKnownTags[] = {0x00505244, 0x00545457, 0x00574247, 0x00524946, 0x00504144};

struct MrwModule {
    // Must stay the first member, since mm_of casts a FileModule pointer straight to the whole
    // struct.
    FileModule fm;
    Folder* folder;
};

MrwModule* mm_of(FileModule* m)
{
    return reinterpret_cast<MrwModule*>(m);
}

bool mrw_header(const uint8_t* d, int64_t len)
{
    // memcmp counts the leading zero byte as part of the mark, where a string compare would stop
    // at it.
    return len >= 8 && memcmp(d, "\0MRM", 4) == 0 && read_u32_be(d + 4) != 0;
}

void mrw_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    // Each of the first four positions admits one byte value, in step with the mark mrw_header
    // compares.
    mask[static_cast<uint8_t>("\0MRM"[position])] = 1;
}

int mrw_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr || !m->enabled || !mrw_header(data, len))
        return 0;
    modkit::write_start_span(m, cbr, md, score_word(64, 64), static_cast<uint16_t>(m->type_index));
    return 1;
}

int mrw_measure(FileModule* m)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kMrwId);
    const int64_t start = cbr->span.start;
    const int64_t limit = start + m->max_file_size;
    // Stays -1 when no strong span follows, which the tests below read as no neighbour.
    int64_t next = -1;
    if (Span* s = cbr_next_span(cbr, nullptr, start, limit, SCORE_STRONG, nullptr))
        next = s->start;
    uint8_t h[8];
    if (modkit::read_exact(md, h, 8) != 0 || !mrw_header(h, 8))
        return 2;
    // The length leaves out the eight bytes before it: a length of 0x100 puts the end at start +
    // 264.
    const int64_t header_end = start + read_u32_be(h + 4) + 8;
    if (header_end >= limit || (next >= 0 && header_end >= next))
        return 2;
    for (int64_t at = start + 8; at < header_end;) {
        if (modkit::read_at(md, at, h, 8) != 0)
            return 2;
        const uint32_t tag = read_u32_be(h);
        if (std::find(std::begin(kKnownTags), std::end(kKnownTags), tag) == std::end(kKnownTags)) {
            printf("Unknown MRW tag: 0x%08X\n", tag);
            return 2;
        }
        // A zero length still moves on by 8, so the walk cannot stall, and the 64-bit sum keeps a
        // large length from wrapping.
        at += static_cast<int64_t>(read_u32_be(h + 4)) + 8;
    }
    int64_t end;
    // A neighbour inside the limit ends the file; otherwise the nearer of the limit and the
    // medium's stop position does.
    if (next > start && next < limit)
        end = next;
    else
        end = std::min(limit, media_stop_pos(md));
    m->end = end;
    Span& s = cbr->span;
    s.end = end;
    cbr_write_span(cbr);
    fm_count(m->starts);
    return 0;
}

int mrw_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if (mrw_header(data, len)) {
        static char dir[256];
        modkit::add_category(m, out, modkit::localised(dir, "Images/MRW"));
    }
    return 1;
}

void mrw_load_prefs(FileModule* m)
{
    modkit::load_common_prefs(m, "Images/MRW/M.mrw", "MRW", kDefaultMaxSize, -1, "mrw_starts", "%u", "mrw",
                              &mm_of(m)->folder);
}

void mrw_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.mrw", "*.MRW"});
}

int mrw_name_file(FileModule* m, Span* span)
{
    MrwModule* w = mm_of(m);
    if (!w->folder)
        mrw_load_prefs(m);
    if (!w->folder || !span)
        return -1;
    char name[256];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(w->folder), "mrw");
    return folder_add_file(w->folder, name, span);
}

}  // namespace

void mrw_module_register()
{
    FileModule* m = fil_module_get(kMrwId, sizeof(MrwModule));
    if (!m)
        return;
    m->name_file = mrw_name_file;
    m->start_test = mrw_start_test;
    m->measure = mrw_measure;
    m->first_bytes = mrw_first_bytes;
    m->wildcards = mrw_wildcards;
    m->load_props = mrw_load_prefs;
    m->classify = mrw_classify;
    mrw_load_prefs(m);
}
