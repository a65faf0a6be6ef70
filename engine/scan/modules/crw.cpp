// Canon CRW raw images (the CIFF heap format): found by the "HEAPCCDR"
// header; the end is searched for: the last four bytes of the root heap
// give its directory's offset, so a position is the end when the directory
// it points to fits exactly before it and its sub-heaps check out. The
// sensor size names the file.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

using modkit::read_at;

namespace {

constexpr uint32_t kCrwId = fourcc("crw ");
constexpr int64_t kDefaultMaxSize = 0x6400000;
constexpr int32_t kDefaultMinDim = 256;
// A step is two bytes, so 327680 steps make 655360 bytes. Ends closer to the start than this are
// not looked for.
constexpr int64_t kSkippedSteps = 327680;  // 640 KiB read before testing
// With the two byte-order bytes read before the first step, 2 * 25165823 + 2 comes to exactly 48
// MiB.
constexpr int64_t kMaxSteps = 0x17FFFFF;   // 48 MiB
// How many bytes past the first accepted end the search goes on for a second one.
constexpr int64_t kAfterFirst = 0x3000;
// Heaps nest a few levels deep in real files; the budget of directory
// entries stops a heap that lists one sub-heap over and over.
constexpr int kMaxHeapDepth = 8;
// Shared by all heaps checked for one candidate and refilled for the next.
constexpr int32_t kEntryBudget = 65536;
constexpr int32_t kChunk = 65536;

// Cleared before and after each measure.
struct CrwState {
    bool big;
    int64_t start;
    // The end on trial, as an offset on the medium. No heap may reach past it.
    int64_t candidate;
    int64_t first_end;
    // Set once a first end has passed; first_end is meaningful only from then on.
    bool accepted;
    uint32_t width;
    uint32_t height;
    int32_t budget;
};

// The FileModule comes first because cm_of casts between the two. The medium is kept here so that
// the recursive heap check can reach it.
struct CrwModule {
    FileModule fm;
    Folder* folder;
    Media* md;
    CrwState st;
};

CrwModule* cm_of(FileModule* m)
{
    return reinterpret_cast<CrwModule*>(m);
}

// The file type's path (category, stem, extension); its preferences live
// on the node of the whole path.
constexpr const char* kTypePath = "Images/CRW/R.crw";

const char* crw_dir()
{
    static char dir[256];
    return modkit::localised(dir, "Images/CRW");
}

// The score in the low half is 13 only when the "HEAPCCDR" name and the byte-order prefix both
// fit. The prefix is the order mark followed by the header length 26 in that same order, and 26 is
// where end_candidate takes the root heap to begin.
uint32_t crw_check_header(const uint8_t* d, int64_t len)
{
    if (len < 14 || memcmp(d + 6, "HEAPCCDR", 8) != 0)
        return score_word(13, 0);
    if (memcmp(d, "MM\0\0\0\x1A", 6) == 0 || memcmp(d, "II\x1A\0\0\0", 6) == 0)
        return score_word(13, 13);
    return score_word(13, 0);
}

void crw_first_bytes(int position, uint8_t mask[256])
{
    memset(mask, 0, 256);
    switch (position) {
    case 0:
    case 1:
        mask['I'] = mask['M'] = 1;
        break;
    // The header length's 0x1A is at position 2 in little-endian files and at 5 in big-endian
    // ones, the other being zero.
    case 2:
    case 5:
        mask[0x00] = mask[0x1A] = 1;
        break;
    case 3:
    case 4:
        mask[0x00] = 1;
        break;
    case 6:
        mask['H'] = 1;
        break;
    default:
        mask['E'] = 1;
        break;
    }
}

int crw_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr || !m->enabled)
        return 0;
    const uint32_t word = crw_check_header(data, len);
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    modkit::write_start_span(m, cbr, md, word, 0);
    return 1;
}

// A heap at offset with length (relative to the file's start): its
// directory's entries, sub-heaps checked in turn. A sub-heap must lie
// strictly inside its parent, and nesting is bounded.
int crw_check_heap(CrwModule* c, int64_t offset, int64_t length, int depth)
{
    CrwState& s = c->st;
    if (offset < 0 || length < 4 || depth > kMaxHeapDepth)
        return 2;
    // offset is relative to the file, candidate to the medium, hence the added start.
    if (s.start + offset + length > s.candidate)
        return 2;
    uint8_t b[10];
    if (read_at(c->md, s.start + offset + length - 4, b, 4) != 0)
        return 2;
    // The directory's offset counts from its own heap. For the root at 26 with length 1000, the
    // last four bytes are read at 1022, and a value of 900 puts the directory at 926.
    const int64_t dir = offset + modkit::u32(b, s.big);
    if (read_at(c->md, s.start + dir, b, 2) != 0)
        return 2;
    const uint32_t count = modkit::u16(b, s.big);
    for (uint32_t i = 0; i < count; ++i) {
        if (--s.budget < 0)
            return 2;
        // A two-byte count, then ten bytes for each entry: tag, size and offset. Entry 3 is thus
        // read at dir + 32.
        if (read_at(c->md, s.start + dir + 2 + 10 * static_cast<int64_t>(i), b, 10) != 0)
            return 2;
        const uint16_t tag = modkit::u16(b, s.big);
        const int64_t size = modkit::u32(b + 2, s.big);
        const int64_t at = offset + modkit::u32(b + 6, s.big);
        // The tag's high byte tells a sub-heap from plain data. Since a sub-heap must be smaller
        // than its parent, a heap can't contain itself.
        if ((tag >> 8) == 0x28 || (tag >> 8) == 0x30) {
            if (at < offset || at + size > offset + length || size >= length)
                return 2;
            if (int r = crw_check_heap(c, at, size, depth + 1))
                return r;
        } else if (tag == 0x1031) {
            // The second and third 16-bit words are the sensor's width and height; a later entry
            // with this tag overwrites an earlier one.
            uint8_t d[6];
            if (read_at(c->md, s.start + at, d, 6) != 0)
                return 2;
            s.width = modkit::u16(d + 2, s.big);
            s.height = modkit::u16(d + 4, s.big);
        }
    }
    return 0;
}

// Whether pos ends the root heap, given the last four bytes before it.
bool end_candidate(CrwModule* c, int64_t pos, uint32_t window)
{
    CrwState& s = c->st;
    // The root directory starts at start + 26 + window, then come a 2-byte count, 10 bytes per
    // entry and the 4-byte offset, so what is left here is ten times the entry count. With start
    // 0, window 5000 and pos 5062, d is 30 and the count at 5026 must be 3. The bounds allow 2 to
    // 7 entries, and this arithmetic turns most positions down without touching the medium.
    const int64_t d = pos - (s.start + window + 32);
    if (d < 20 || d > 70 || d % 10 != 0)
        return false;
    const int64_t n = d / 10;
    // Must be set before the heap check, which measures every heap against it.
    s.candidate = pos;
    uint8_t b[2];
    if (read_at(c->md, s.start + 26 + window, b, 2) != 0 || modkit::u16(b, s.big) != n)
        return false;
    s.budget = kEntryBudget;
    return crw_check_heap(c, 26, pos - s.start - 26, 0) == 0;
}

int crw_find_end(CrwModule* c, CbrFileSystem* cbr, int64_t* end)
{
    CrwState& s = c->st;
    Media* md = c->md;
    // The medium must already stand at the file's start; crw_measure seeks there first.
    s.start = media_tell(md);
    cbr_set_skip_to(cbr, s.start);
    uint8_t order[2];
    if (int r = modkit::read_exact(md, order, 2))
        return r;
    if (order[0] == 'I' && order[1] == 'I')
        s.big = false;
    else if (order[0] == 'M' && order[1] == 'M')
        s.big = true;
    else
        return 2;
    std::vector<uint8_t> chunk(kChunk);
    // The window holds the four bytes before the position on trial. It begins with the order mark,
    // as those are the bytes just before pos.
    uint8_t last[4] = {0, 0, order[0], order[1]};
    int64_t pos = s.start + 2;
    for (int64_t step = 1; step <= kMaxSteps;) {
        // Never asks for more than the steps left, at two bytes each, so the read stops at the
        // search limit.
        const auto want = static_cast<int32_t>(std::min<int64_t>(kChunk, 2 * (kMaxSteps - step + 1)));
        if (int r = media_seek(md, pos))
            return r;
        const int32_t got = media_read(md, chunk.data(), want);
        if (got < 0)
            return got;
        if (got < 2)
            return 2;
        // An odd last byte can't make a step and is dropped.
        const int32_t usable = got & ~1;
        int64_t resume = -1;
        for (int32_t i = 0; i < usable; i += 2, ++step) {
            last[0] = last[2];
            last[1] = last[3];
            last[2] = chunk[i];
            last[3] = chunk[i + 1];
            const int64_t at = pos + i + 2;
            // Tested after the window has moved on, so its four bytes are right when testing
            // begins.
            if (step <= kSkippedSteps)
                continue;
            // No second end came within reach, so the first one stands.
            if (s.accepted && at - s.first_end > kAfterFirst) {
                *end = s.first_end;
                return 0;
            }
            if (!end_candidate(c, at, modkit::u32(last, s.big)))
                continue;
            // A second end close behind the first wins, as the first may belong to something
            // embedded in the file.
            if (s.accepted) {
                *end = at;
                cbr->fence = at;
                return 0;
            }
            s.accepted = true;
            s.first_end = at;
            cbr->span.flags |= SPAN_COMPLETE;
            cbr->fence = at;
            // The heap check moved the medium: go on reading after at.
            resume = at;
            // The break skips the loop's own increment, so this step is counted by hand.
            ++step;
            break;
        }
        pos = resume >= 0 ? resume : pos + usable;
        if (resume < 0 && got < want)
            return 2;  // the medium ended
    }
    return 2;
}

int crw_measure(FileModule* m)
{
    CrwModule* c = cm_of(m);
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    // Zero width and height stand for "not found", so values from the previous file must not
    // remain.
    memset(&c->st, 0, sizeof c->st);
    c->md = md;
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kCrwId);
    int64_t end = 0;
    const int r = crw_find_end(c, cbr, &end);
    Span& s = cbr->span;
    const uint32_t min = m->min_image_dim;
    auto dim_ok = [min](uint32_t v) { return v == 0 || v >= min; };
    // The complete flag is set at the first accepted end, so a span is written even if the search
    // then fails, for example because the medium ends. In that case the first end is used and the
    // span marked truncated. A dimension of 0 passes, as the file may lack the sensor entry.
    if ((s.flags & SPAN_COMPLETE) && dim_ok(c->st.width) && dim_ok(c->st.height)) {
        if (r != 0) {
            s.end = c->st.first_end;
            s.flags |= SPAN_TRUNCATED;
        } else {
            s.end = end;
            cbr->n_strong_fils += 1;
        }
        // Carried in the span because crw_name_file runs on the span alone, and the state is
        // cleared below.
        s.data[0] = c->st.width;
        s.data[1] = c->st.height;
        cbr_write_span(cbr);
        fm_count(m->starts);
    }
    memset(&c->st, 0, sizeof c->st);
    return r;
}

int crw_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    // The category is added only on a match, but the return value is 1 either way.
    if (static_cast<int16_t>(crw_check_header(data, len) & 0xFFFF) > 0)
        modkit::add_category(m, out, crw_dir());
    return 1;
}

void crw_load_prefs(FileModule* m)
{
    modkit::load_common_prefs(m, kTypePath, "CRW", kDefaultMaxSize, kDefaultMinDim, "CRW starts", "%lu", "CRW",
                              &cm_of(m)->folder);
}

void crw_scan_begin(FileModule* m)
{
    crw_load_prefs(m);
    modkit::zero_counter(m);
}

void crw_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.crw", "*.CRW"});
}

int crw_name_file(FileModule* m, Span* span)
{
    CrwModule* c = cm_of(m);
    if (!c->folder || !span)
        return -1;
    char name[256];
    // A 3072 by 2048 image becomes "R3072x2048-" followed by the folder's number.
    snprintf(name, sizeof name, "R%ux%u-%s.crw", span->data[0], span->data[1], folder_number_text(c->folder));
    return folder_add_file(c->folder, name, span);
}

}  // namespace

void crw_module_register()
{
    FileModule* m = fil_module_get(kCrwId, sizeof(CrwModule));
    if (!m)
        return;
    m->name_file = crw_name_file;
    m->start_test = crw_start_test;
    m->classify = crw_classify;
    m->load_props = crw_load_prefs;
    m->measure = crw_measure;
    m->first_bytes = crw_first_bytes;
    m->reset = modkit::zero_counter;
    m->scan_begin = crw_scan_begin;
    m->report_counts = modkit::report_counts;
    m->wildcards = crw_wildcards;
    char path[256];
    fil_module_register_fm_path(m, modkit::localised(path, kTypePath), 0);
    crw_load_prefs(m);
}
