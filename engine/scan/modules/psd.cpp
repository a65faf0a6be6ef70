// Photoshop documents (PSD, and PSB for large documents): found by the
// header, measured by stepping over the colour-mode data, image resources
// and layer section to the image data, whose length follows from its
// compression. Compressed image data ends at the next strong span.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

using modkit::read_at;

namespace {

// Finds Photoshop documents by a strict header check and computes their length from the section
// lengths they store. The same check serves the start test, the measure step and classification.
// Measuring goes section by section, each offset depending on the length read before it, until
// image_data_end works out the last part from its compression. Any inconsistency on the way
// returns 2 before the span is written.
constexpr uint32_t kPsdId = fourcc("psd ");
// 4 GiB, one more than a 32-bit value can hold.
constexpr int64_t kDefaultMaxSize = 0x100000000LL;
constexpr uint32_t kType = 0x38425053;     // "8BPS"
constexpr uint32_t kCreator = 0x3842494D;  // "8BIM"
// Row counts read at a time; at up to four bytes each the stack buffer takes 20000 bytes.
constexpr int32_t kCountBatch = 5000;

// The FileModule comes first so that pm_of can cast between the two types.
struct PsdModule {
    FileModule fm;
    Folder* folder;
};

PsdModule* pm_of(FileModule* m)
{
    return reinterpret_cast<PsdModule*>(m);
}

const char* psd_dir()
{
    // Static because the path is handed back to the caller; a local buffer would be gone by then.
    static char dir[256];
    return modkit::localised(dir, "Images/PSD");
}

// Returns 0 for an acceptable header and 2 for anything else, including fewer than 26 bytes.
int psd_header_check(const uint8_t* d, int64_t len)
{
    if (len < 26 || read_u32_be(d) != kType)
        return 2;
    for (int i = 6; i < 12; ++i)
        if (d[i] != 0)
            return 2;
    const uint16_t version = read_u16_be(d + 4);
    const uint16_t channels = read_u16_be(d + 12);
    const uint32_t height = read_u32_be(d + 14);
    const uint32_t width = read_u32_be(d + 18);
    const uint16_t depth = read_u16_be(d + 22);
    const uint16_t mode = read_u16_be(d + 24);
    if (!channels || !height || !width || mode > 9)
        return 2;
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32)
        return 2;
    // An unknown version gets a limit of 0. Width and height are known to be non-zero here, so the
    // comparison below then refuses the header.
    const uint32_t most = version == 1 ? 30000 : version == 2 ? 300000 : 0;
    return width <= most && height <= most ? 0 : 2;
}

void psd_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("8BPS"[position])] = 1;
}

int psd_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr || !m->enabled || psd_header_check(data, len) != 0)
        return 0;
    modkit::write_start_span(m, cbr, md, score_word(42, 42), static_cast<uint16_t>(m->type_index));
    return 1;
}

// The image resources from `at` to `end`: "8BIM" blocks with a padded
// Pascal name and padded data.
int walk_resources(Media* md, int64_t at, int64_t end)
{
    // A block takes at least 12 bytes, so the position moves on with each pass.
    while (at < end) {
        uint8_t h[7];
        if (read_at(md, at, h, 7) != 0 || read_u32_be(h) != kCreator)
            return 2;
        // Length byte and name together, rounded up to an even size: an empty name takes 2 bytes,
        // three letters take 4 and four letters take 6.
        const int64_t name = (1 + h[6] + 1) & ~int64_t{1};
        uint8_t d[4];
        if (read_at(md, at + 6 + name, d, 4) != 0)
            return 2;
        // Widened to 64 bits before the rounding, so the largest length cannot wrap to 0. A block
        // with an empty name and 5 data bytes spans 4 + 2 + 2 + 4 + 6 = 18 bytes.
        const int64_t data = (static_cast<int64_t>(read_u32_be(d)) + 1) & ~int64_t{1};
        at += 4 + 2 + name + 4 + data;
    }
    // The blocks must fill the section exactly; overshooting its end means that the lengths
    // disagree.
    return at > end ? 2 : 0;
}

// The end of the image data behind the compression field at p; 2 when it
// is no known compression or cannot be read.
int image_data_end(FileModule* m, Media* md, CbrFileSystem* cbr, const uint8_t* head, int64_t s, int64_t p,
                   int64_t* end, bool* zip)
{
    uint8_t c[2];
    if (read_at(md, p, c, 2) != 0)
        return 2;
    const uint16_t compression = read_u16_be(c);
    const bool v2 = read_u16_be(head + 4) == 2;
    const int64_t channels = read_u16_be(head + 12);
    const int64_t height = read_u32_be(head + 14);
    const int64_t width = read_u32_be(head + 18);
    const int64_t depth = read_u16_be(head + 22);
    const int64_t limit = s + m->max_file_size;
    *zip = false;
    // The length of ZIP data is not known here, so the end is an estimate: the next strong span
    // inside the limit, or the limit. The zip flag tells the caller so.
    if (compression == 2 || compression == 3) {
        *zip = true;
        Span* next = cbr_next_span(cbr, nullptr, s, limit, SCORE_STRONG, nullptr);
        *end = next && next->start > s && next->start < limit ? next->start : limit;
        return 0;
    }
    // Run-length data opens with one byte count per row and channel, two bytes wide in version 1
    // and four in version 2. Three channels of 100 rows in version 1 give 300 counts in 600 bytes;
    // the image ends after these plus the sum of the counts.
    if (compression == 1) {
        const int64_t rows = height * channels;
        const int size = v2 ? 4 : 2;
        // The counts alone must fit below the size limit.
        if (p + 2 + rows * size > limit)
            return 2;
        int64_t sum = 0;
        uint8_t batch[kCountBatch * 4];
        for (int64_t done = 0; done < rows;) {
            const auto n = static_cast<int32_t>(std::min<int64_t>(kCountBatch, rows - done));
            if (read_at(md, p + 2 + done * size, batch, n * size) != 0)
                return 2;
            for (int32_t i = 0; i < n; ++i)
                sum += v2 ? read_u32_be(batch + 4 * i) : read_u16_be(batch + 2 * i);
            done += n;
        }
        *end = p + 2 + rows * size + sum;
        return 0;
    }
    if (compression == 0) {
        *end = p + 2 + width * height * (depth / 8 * channels);
        return 0;
    }
    return 2;
}

int psd_measure(FileModule* m)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    m->end = 0;
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kPsdId);
    const int64_t s = m->start;
    uint8_t head[512];
    if (read_at(md, s, head, 512) != 0 || psd_header_check(head, 512) != 0)
        return 2;
    // Each section starts with its own length. The colour-mode length is at 26 and its data at 30,
    // so the resource length follows at 30 + c and the resources at 34 + c. With 768 bytes of
    // colour data these are 798 and 802.
    const int64_t c = read_u32_be(head + 26);
    uint8_t b[8];
    if (read_at(md, s + c + 30, b, 4) != 0)
        return 2;
    const int64_t r = read_u32_be(b);
    const int64_t e = s + c + 34 + r;
    if (r != 0 && walk_resources(md, s + c + 34, e) != 0)
        return 2;
    // Version 2 widens the length of the layer section from four bytes to eight.
    const bool v2 = read_u16_be(head + 4) == 2;
    if (read_at(md, e, b, v2 ? 8 : 4) != 0)
        return 2;
    const uint64_t layers = v2 ? modkit::u64_be(b) : read_u32_be(b);
    // An eight-byte length can hold any value; this bound keeps the sum below from overflowing.
    if (layers > static_cast<uint64_t>(INT64_MAX / 2))
        return 2;
    const int64_t p = e + (v2 ? 8 : 4) + static_cast<int64_t>(layers);
    int64_t end = 0;
    bool zip = false;
    if (image_data_end(m, md, cbr, head, s, p, &end, &zip) != 0)
        return 2;
    // A ZIP end already lies within the limit, so only a computed end can exceed it, and such a
    // document is refused.
    if (!zip && end > s + m->max_file_size)
        return 2;
    // A document cut off by the medium's end is kept up to that end.
    Span& span = cbr->span;
    const int64_t medium_end = media_size(md);
    // A ZIP end was only an estimate, so shortening it here does not mark the span as truncated.
    if (end > medium_end) {
        end = medium_end;
        if (!zip)
            span.flags |= SPAN_TRUNCATED;
    }
    m->end = end;
    cbr_set_skip_to(cbr, end);
    span.end = end;
    span.type_index = static_cast<uint16_t>(m->type_index);
    span.hfs_type = kType;
    span.hfs_creator = kCreator;
    cbr_write_span(cbr);
    fm_count(m->starts);
    return 0;
}

int psd_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    m->end = 0;
    if (psd_header_check(data, len) == 0)
        modkit::add_category(m, out, psd_dir());
    // The result is 1 whether or not a category was added.
    return 1;
}

void psd_load_prefs(FileModule* m)
{
    modkit::load_common_prefs(m, "Images/PSD/PSD.PSD", "PSD", kDefaultMaxSize, -1, "psd_starts", "%u", "PSD",
                              &pm_of(m)->folder);
}

void psd_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.psd", "*.PSD"});
}

int psd_name_file(FileModule* m, Span* span)
{
    PsdModule* p = pm_of(m);
    // The preferences fill in the folder, so they are loaded now if that has not happened yet.
    if (!p->folder)
        psd_load_prefs(m);
    if (!p->folder || !span)
        return -1;
    char name[256];
    snprintf(name, sizeof name, "%s%s.%s", "P", folder_number_text(p->folder), "psd");
    return folder_add_file(p->folder, name, span);
}

}  // namespace

void psd_module_register()
{
    FileModule* m = fil_module_get(kPsdId, sizeof(PsdModule));
    if (!m)
        return;
    m->name_file = psd_name_file;
    m->start_test = psd_start_test;
    m->measure = psd_measure;
    m->wildcards = psd_wildcards;
    m->load_props = psd_load_prefs;
    m->classify = psd_classify;
    m->first_bytes = psd_first_bytes;
    psd_load_prefs(m);
}
