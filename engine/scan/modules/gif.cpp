// GIF (87a and 89a): found by its six-byte signature, measured by walking
// its blocks from the header to the trailer, named after the logical
// screen size.

#include <cstdio>
#include <cstring>

#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

using modkit::read_exact;

namespace {

// Hooks a GIF handler into the scan through the function pointers of a FileModule. The start test
// needs just the first six bytes and writes a first span; gif_measure goes back to that span's
// start, lets gif_parse walk the blocks and passes its result to gif_write_span, which settles the
// end and whether the span is written again. The walk is driven by st.next: a step that goes on
// leaves the next block byte there and the loop switches on it. The screen size travels in the
// span's data words, where gif_name_file picks it up.
constexpr uint32_t kGifId = fourcc("gif ");
constexpr int64_t kDefaultMaxSize = 0xA00000;
constexpr int32_t kDefaultMinDim = 256;

// Cleared before each measure and after each span write.
struct GifState {
    uint16_t screen_w;
    uint16_t screen_h;
    uint8_t packed;
    // Room for the largest table a GIF can declare, 256 colours of three bytes.
    uint8_t global_table[768];
    int32_t global_len;
    // The block byte to handle next: 0x21 for an extension, 0x2C for an image, 0x3B for the
    // trailer, 0x00 for a terminator still to be passed over.
    uint8_t next;
    uint16_t left, top, width, height;
    uint8_t image_packed;
    uint8_t local_table[768];
    int32_t local_len;
    uint8_t lzw_min;
};

struct GifModule {
    // Must stay the first member, because gm_of casts a FileModule pointer straight to the whole
    // record.
    FileModule fm;
    Folder* folder;
    Media* md;
    GifState st;
};

GifModule* gm_of(FileModule* m)
{
    return reinterpret_cast<GifModule*>(m);
}

// The file type's path (category, stem, extension); its preferences live
// on the node of the whole path.
constexpr const char* kTypePath = "Images/GIF/G.gif";

// Returns a static buffer that the next call fills again, so a caller must not keep the pointer as
// its own copy.
const char* gif_dir()
{
    static char dir[256];
    return modkit::localised(dir, "Images/GIF");
}

// The length is tested first, so shorter input is refused before a byte of it is read.
bool gif_header(const uint8_t* d, int64_t len)
{
    return len >= 6 && memcmp(d, "GIF8", 4) == 0 && (d[4] == '9' || d[4] == '7') && d[5] == 'a';
}

// Narrows the mask to the one byte allowed at positions 0 to 3. For later positions the mask is
// left as it came, so they add no condition.
void gif_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("GIF8"[position])] = 1;
}

// Returns 2 without a running medium or file system record, 0 for no match or a disabled module,
// and 1 once the start span is written.
int gif_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled || !gif_header(data, len))
        return 0;
    modkit::write_start_span(m, cbr, md, score_word(47, 47), 0);
    return 1;
}

int read_byte(Media* md, uint8_t* b)
{
    return read_exact(md, b, 1);
}

// Data sub-blocks up to their terminator; the byte after it is the next
// block byte.
int skip_sub_blocks(GifModule* g)
{
    // A size byte is at most 255, so this buffer holds the largest sub-block. The data is read
    // only to move past it.
    uint8_t buf[255];
    for (;;) {
        uint8_t size = 0;
        if (int r = read_byte(g->md, &size))
            return r;
        // The zero size is the terminator. Reading one byte more keeps the rule that st.next holds
        // an unhandled block byte when the loop in gif_parse comes round.
        if (size == 0)
            return read_byte(g->md, &g->st.next);
        if (int r = read_exact(g->md, buf, size))
            return r;
    }
}

// Returns 0 only at the trailer, 2 for a structure that doesn't fit and otherwise the error of the
// failed read. What was found up to a failure stays in the span for gif_write_span.
int gif_parse(GifModule* g, CbrFileSystem* cbr)
{
    GifState& st = g->st;
    Media* md = g->md;
    uint8_t h[13];
    if (int r = read_exact(md, h, 13))
        return r;
    if (!gif_header(h, 13))
        return 2;
    st.screen_w = read_u16_le(h + 6);
    st.screen_h = read_u16_le(h + 8);
    // Stored before any block is walked, so that a file that breaks off later still has its size
    // for the minimum check and the name.
    cbr->span.data[0] = st.screen_w;
    cbr->span.data[1] = st.screen_h;
    st.packed = h[10];
    if (st.packed & 0x80) {
        // The low three bits give the table size as a power of two: 0 means 2 colours or 6 bytes,
        // 7 means 256 colours or 768 bytes, which just fills global_table.
        st.global_len = 3 * (1 << ((st.packed & 7) + 1));
        if (int r = read_exact(md, st.global_table, st.global_len))
            return r;
    }
    if (int r = read_byte(md, &st.next))
        return r;
    for (;;) {
        int r = 0;
        switch (st.next) {
        // Passes over a zero byte between blocks. The graphic control extension depends on this,
        // since its terminator is left in st.next.
        case 0x00:
            r = read_byte(md, &st.next);
            break;
        case 0x21: {
            uint8_t label = 0;
            uint8_t b[13];
            if ((r = read_byte(md, &label)))
                return r;
            if (label == 0x01) {
                if ((r = read_exact(md, b, 13)))
                    return r;
                // The first byte read is the block's own size, so 13 bytes are the size and 12 of
                // data. Sub-blocks of text follow.
                if (b[0] != 12)
                    return 2;
                r = skip_sub_blocks(g);
            } else if (label == 0xF9) {
                if ((r = read_exact(md, b, 5)))
                    return r;
                if (b[0] != 4)
                    return 2;
                // This extension has one fixed block and no sub-blocks, so the byte read here is
                // normally its terminator, which case 0x00 then skips.
                r = read_byte(md, &st.next);
            } else if (label == 0xFE) {
                r = skip_sub_blocks(g);
            } else if (label == 0xFF) {
                if ((r = read_exact(md, b, 12)))
                    return r;
                if (b[0] != 11)
                    return 2;
                r = skip_sub_blocks(g);
            } else {
                return 2;
            }
            break;
        }
        case 0x2C: {
            uint8_t d[9];
            if ((r = read_exact(md, d, 9)))
                return r;
            st.left = read_u16_le(d);
            st.top = read_u16_le(d + 2);
            st.width = read_u16_le(d + 4);
            st.height = read_u16_le(d + 6);
            st.image_packed = d[8];
            if (st.image_packed & 0x80) {
                st.local_len = 3 * (1 << ((st.image_packed & 7) + 1));
                if ((r = read_exact(md, st.local_table, st.local_len)))
                    return r;
            }
            // The image must lie within the logical screen. The 16-bit values are added as int, so
            // 65535 + 65535 does not wrap.
            if (st.left + st.width > st.screen_w || st.top + st.height > st.screen_h)
                return 2;
            if ((r = read_byte(md, &st.lzw_min)))
                return r;
            r = skip_sub_blocks(g);
            break;
        }
        case 0x3B:
            cbr->span.flags |= SPAN_COMPLETE;
            // The medium stands just behind the trailer, so the scan can go on from there.
            cbr_set_skip_to(cbr, media_tell(md));
            return 0;
        default:
            return 2;
        }
        if (r)
            return r;
    }
}

// A failed walk still yields a span if the size is large enough: it ends where the medium stopped
// and is marked truncated. Below the minimum in either direction nothing is written.
void gif_write_span(GifModule* g, CbrFileSystem* cbr, int r)
{
    Span& s = cbr->span;
    const uint32_t min = g->fm.min_image_dim;
    if ((s.flags & SPAN_MEASURED) && s.data[0] >= min && s.data[1] >= min) {
        s.end = media_tell(g->md);
        if (r != 0)
            s.flags |= SPAN_TRUNCATED;
        cbr_write_span(cbr);
        fm_count(g->fm.starts);
    }
    memset(&g->st, 0, sizeof g->st);
}

int gif_measure(FileModule* m)
{
    GifModule* g = gm_of(m);
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    // The state lives in the shared module record, so values of an earlier file must go before the
    // walk starts.
    memset(&g->st, 0, sizeof g->st);
    g->md = md;
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kGifId);
    const int r = gif_parse(g, cbr);
    gif_write_span(g, cbr, r);
    return r;
}

// Returns 1 whether or not the header matches; a match shows only in the entry added to out.
int gif_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if (gif_header(data, len))
        modkit::add_category(m, out, gif_dir());
    return 1;
}

void gif_load_prefs(FileModule* m)
{
    modkit::load_common_prefs(m, kTypePath, "GIF", kDefaultMaxSize, kDefaultMinDim, "GIF starts", "%lu", "GIF",
                              &gm_of(m)->folder);
}

void gif_scan_begin(FileModule* m)
{
    // Preferences are loaded before the counter is zeroed, so a changed setting takes effect with
    // the new scan.
    gif_load_prefs(m);
    modkit::zero_counter(m);
}

void gif_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.gif", "*.GIF"});
}

// Builds names such as G640x480-, the folder's number text and .gif. Without a folder or a span it
// returns -1 and adds nothing.
int gif_name_file(FileModule* m, Span* span)
{
    GifModule* g = gm_of(m);
    if (!g->folder || !span)
        return -1;
    char name[256];
    snprintf(name, sizeof name, "G%ux%u-%s.gif", span->data[0], span->data[1], folder_number_text(g->folder));
    return folder_add_file(g->folder, name, span);
}

}  // namespace

void gif_module_register()
{
    // The size asked for is that of GifModule, not FileModule, because the handlers use the fields
    // behind fm.
    FileModule* m = fil_module_get(kGifId, sizeof(GifModule));
    if (!m)
        return;
    m->name_file = gif_name_file;
    m->start_test = gif_start_test;
    m->classify = gif_classify;
    m->load_props = gif_load_prefs;
    m->measure = gif_measure;
    m->first_bytes = gif_first_bytes;
    m->reset = modkit::zero_counter;
    m->scan_begin = gif_scan_begin;
    m->report_counts = modkit::report_counts;
    m->wildcards = gif_wildcards;
    char path[256];
    fil_module_register_fm_path(m, modkit::localised(path, kTypePath), 0);
    gif_load_prefs(m);
}
