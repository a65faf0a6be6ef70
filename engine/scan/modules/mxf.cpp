// MXF: found by the universal label of the first partition pack, measured
// by walking KLV items (16-byte key, BER length, value) while the keys
// belong to the known families; the file ends at the first other key.

#include <cstdio>
#include <cstring>

#include "engine/media/media.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// Recognises MXF data at a scanned position, measures its length and names the recovered file. The
// start test compares an eight-byte label and records a span; the measure step walks the item
// chain from that span's start and keeps its results in the module record, from which the span's
// end is taken. The span is written and counted only when the walk returns 0. Preferences supply
// the folder, the size limit and the start counter, so they are loaded at registration and again
// when a scan begins.
constexpr uint32_t kMxfId = fourcc("mxf ");
// 25 times 4 GiB, so 100 GiB; the value needs a 64-bit type.
constexpr int64_t kDefaultMaxSize = 0x1900000000;
// A key and its longest accepted length field take 16 + 1 + 15 = 32 bytes, so one window holds a
// whole item head.
constexpr int kWindow = 512;

// Prefixes of ten bytes; the other six bytes of a key are not compared. The first row begins with
// the eight bytes of kPartitionLabel, so a recorded start counts as an item only if 0x0D, 0x01
// follow.
const uint8_t kFamilies[][10] = {
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01, 0x03, 0x01},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01},
    {0x80, 0x53, 0x08, 0x00, 0x36, 0x21, 0x08, 0x04, 0xB3, 0xB3},
    {0x96, 0x13, 0xB3, 0x8A, 0x87, 0x34, 0x87, 0x46, 0xF1, 0x02},
    {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0E, 0x04},
};

// Looked for in the last 16 bytes before the point where the known keys stop.
const uint8_t kEndSignature[16] = {0x3F, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01,
                                   0x3F, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02};

const uint8_t kPartitionLabel[8] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};

// The FileModule must stay the first member because xm_of casts between the two types.
// Registration passes sizeof(MxfModule) so that the extra fields have room.
struct MxfModule {
    FileModule fm;
    Folder* folder;
    uint32_t starts_storage;  // "MXF starts" when no display variable holds it
    // Per measure.
    int64_t start;
    // An offset on the medium, not a length; it follows the walk and becomes the span's end on
    // success.
    int64_t end;
    int64_t items;
    // Bytes of the items passed since start, heads included. An item cut at the limit is not
    // added.
    int64_t walked;
};

MxfModule* xm_of(FileModule* m)
{
    return reinterpret_cast<MxfModule*>(m);
}

bool known_key(const uint8_t* k)
{
    for (const auto& f : kFamilies)
        if (memcmp(k, f, sizeof f) == 0)
            return true;
    return false;
}

bool partition_label(const uint8_t* d, int64_t len)
{
    return len >= 8 && memcmp(d, kPartitionLabel, 8) == 0;
}

void mxf_first_bytes(int position, uint8_t mask[256])
{
    // Only the first four positions are narrowed; for later ones the mask stays as the caller
    // passed it.
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[kPartitionLabel[position]] = 1;
}

int mxf_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 0;
    if (!m->enabled || !partition_label(data, len))
        return 0;
    fm_record_start(m, cbr, md, 0, score_word(64, 64));
    return 1;
}

// The BER length at b: 0 with the length and the count of length bytes
// after the first, 1 for a zero length (the last item), -1 for a form
// this walk cannot follow (indefinite, more than 15 bytes, or a value
// beyond 63 bits).
int ber_length(const uint8_t* b, uint64_t* length, int* extra)
{
    *extra = 0;
    *length = 0;
    if (b[0] == 0)
        return 1;
    // Short form: the byte itself is the length, up to 127.
    if (b[0] < 0x80) {
        *length = b[0];
        return 0;
    }
    // Long form: the first byte tells how many length bytes follow. 0x83 0x01 0x00 0x00 gives n =
    // 3 and a length of 65536, so that item's head is 17 + 3 = 20 bytes.
    const int n = b[0] - 0x80;
    if (n < 1 || n > 15)
        return -1;
    uint64_t v = 0;
    for (int i = 1; i <= n; ++i) {
        // Another eight bits fit only while v is below 2^55; beyond that the length would no
        // longer fit an int64_t.
        if (v >> 55)
            return -1;
        v = (v << 8) | b[i];
    }
    if (v >> 63)
        return -1;
    *length = v;
    *extra = n;
    return 0;
}

int mxf_parse(MxfModule* x, CbrFileSystem* cbr, Media* md)
{
    FileModule* m = &x->fm;
    Span& span = cbr->span;
    x->start = x->end = span.start;
    const int64_t start = x->start;
    const int64_t limit = fm_size_limit(md, start, m->max_file_size);
    uint8_t buf[kWindow] = {};
    const int32_t got = fm_read_upto(md, start, buf, kWindow);
    if (got < 0)
        return got;
    if (got < 17)
        return FM_SHORT_READ;
    x->items = 0;
    x->walked = 0;
    // Each pass moves on by at least the 17 bytes of key and length.
    for (;;) {
        // An unknown key ends the chain. Below the limit that end is accepted in two cases: the
        // end signature stands right before it, which makes the span complete, or more than two
        // items were walked, which does not. Otherwise the span is marked truncated, and the check
        // after the loop refuses it if it has fewer than three items.
        if (!known_key(buf)) {
            if (start + x->walked < limit) {
                uint8_t tail[kWindow] = {};
                if (x->walked >= 16 && fm_read_upto(md, start + x->walked - 16, tail, 16) == 16 &&
                    memcmp(tail, kEndSignature, 16) == 0) {
                    x->end = start + x->walked;
                    span.flags |= SPAN_COMPLETE;
                    cbr_set_skip_to(cbr, x->end);
                    break;
                }
                if (x->items > 2) {
                    x->end = start + x->walked;
                    cbr_set_skip_to(cbr, x->end);
                    break;
                }
            }
            span.flags |= SPAN_TRUNCATED;
            break;
        }
        uint64_t length = 0;
        int extra = 0;
        const int form = ber_length(buf + 16, &length, &extra);
        if (form < 0) {
            span.flags |= SPAN_TRUNCATED;
            break;
        }
        // A zero length still counts as an item of 17 bytes; the loop stops after stepping over
        // it.
        const bool last = form == 1;
        if (last)
            span.flags |= SPAN_TRUNCATED;
        const int64_t item = start + x->walked;
        const int64_t head = 17 + extra;
        cbr_set_skip_to(cbr, item + head);
        ++x->items;
        // An item that reaches the limit is cut there. With 1000 bytes allowed, an item at 900
        // with a 20-byte head passes with at most 79 bytes of value.
        if (length >= static_cast<uint64_t>(limit - item - head)) {
            span.flags |= SPAN_TRUNCATED;
            x->end = limit;
            break;
        }
        const int64_t next = item + head + static_cast<int64_t>(length);
        // A read near the end may fill only part of the window; without the clearing, ber_length
        // could pick up length bytes of the previous item.
        memset(buf, 0, sizeof buf);
        const int32_t n = fm_read_upto(md, next, buf, kWindow);
        x->walked += head + static_cast<int64_t>(length);
        x->end = start + x->walked;
        // This also catches a read error, which is negative. The items walked so far still stand.
        if (n < 17) {
            span.flags |= SPAN_TRUNCATED;
            break;
        }
        if (last)
            break;
    }
    if (x->items < 3 && !(span.flags & SPAN_COMPLETE))
        return 2;
    return 0;
}

int mxf_measure(FileModule* m)
{
    MxfModule* x = xm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int r = mxf_parse(x, cbr, md);
    if (r == 0) {
        cbr->span.end = x->end;
        cbr_write_span(cbr);
        fm_count(m->starts);
    }
    return r;
}

int mxf_name_file(FileModule* m, Span* span)
{
    MxfModule* x = xm_of(m);
    if (!span || !x->folder)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(x->folder), "mxf");
    return folder_add_file(x->folder, name, span);
}

char g_dir[256];

void mxf_load_prefs(FileModule* m)
{
    PropNode* node = fm_load_common_prefs(m, fm_localised(g_dir, "Movies/MXF/M.mxf"), "MXF", kDefaultMaxSize,
                                          PROP_DEF_INHERIT, "MXF starts", cbr_movies_folder(), "MXF", &xm_of(m)->folder);
    // Gives the counter a place inside the module, so that the code that zeroes and counts starts
    // has a target.
    if (!m->starts)
        m->starts = &xm_of(m)->starts_storage;
    m->min_duration = static_cast<uint32_t>(prop_define_int(node, &prop_descs[PD_MIN_DURATION], 1, PROP_DEF_SPECIFIED));
}

void mxf_scan_begin(FileModule* m)
{
    // The load comes first because it may set m->starts, which the next call clears.
    mxf_load_prefs(m);
    fm_zero_starts(m);
}

int mxf_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if (!partition_label(data, len))
        return 0;
    char dir[256];
    return fm_classify_entry(fm_localised(dir, "Movies/MXF"), !m->enabled, out);
}

void mxf_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.mxf", "*.MXF"});
}

}  // namespace

void mxf_module_register()
{
    FileModule* m = fil_module_get(kMxfId, sizeof(MxfModule));
    if (!m)
        return;
    m->name_file = mxf_name_file;
    m->start_test = mxf_start_test;
    m->classify = mxf_classify;
    m->load_props = mxf_load_prefs;
    m->measure = mxf_measure;
    m->first_bytes = mxf_first_bytes;
    m->reset = fm_zero_starts;
    m->scan_begin = mxf_scan_begin;
    m->report_counts = fm_report_starts;
    m->wildcards = mxf_wildcards;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, "Movies/MXF/M.mxf"), 0);
    mxf_load_prefs(m);
}
