// AVI (RIFF AVI, with OpenDML "AVIX" extensions): found by its RIFF
// header, measured by following the top-level chunks to the end of the
// last RIFF, checking the stream chunks of each LIST on the way, and over
// the trailing marker some recorders append.

#include <cstdio>
#include <cstring>

#include "engine/media/bmatch8.h"
#include "engine/media/media.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr uint32_t kAviId = fourcc("avi ");
constexpr int64_t kDefaultMaxSize = 0x280000000;
// Sub-chunks of one LIST the check looks at; a real index list holds far
// fewer before the stream data is reached.
constexpr int32_t kMaxListItems = 1 << 20;

// The FileModule has to stay the first member: am_of casts the pointer the registry hands out
// straight to AviModule, and registration asks for sizeof(AviModule) to make room for the rest.
struct AviModule {
    FileModule fm;
    Folder* folder;
    // Per measure.
    int64_t total;
    // Size of the last index chunk with its 8-byte header, or -1 while none was seen; avi_parse
    // refuses a file that still has -1 at the end of a RIFF.
    int64_t idx1;
    // Start of the last LIST or idx1 chunk passed, or a later point once an AVIX header or the
    // trailing marker is found. It becomes the skip-to position, which is not the same as the
    // file's end.
    int64_t furthest;
    int64_t end;
};

AviModule* am_of(FileModule* m)
{
    return reinterpret_cast<AviModule*>(m);
}

// The RIFF size field leaves out the id and the field itself, hence the 8: a field of 1000 gives a
// total of 1008. The form type and the first chunk's id are compared in one go. A max_file_size of
// 0 means no limit, and *total is set even when the limit refuses the file.
bool riff_avi(const FileModule* m, const uint8_t* d, int64_t len, int64_t* total)
{
    if (len < 16 || memcmp(d, "RIFF", 4) != 0 || memcmp(d + 8, "AVI LIST", 8) != 0)
        return false;
    *total = static_cast<int64_t>(read_u32_le(d + 4)) + 8;
    return m->max_file_size == 0 || *total <= m->max_file_size;
}

void avi_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("RIFF"[position])] = 1;
}

int avi_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    int64_t total = 0;
    if (!m->enabled || !riff_avi(m, data, len, &total))
        return 0;
    fm_record_start(m, cbr, md, 0, score_word(96, 96));
    return 1;
}

// Every byte must lie between '0' and 'z'. An id that begins with two digits names a stream and
// must also end in one of the four tails, so "01wb" passes and "01xx" does not, while "JUNK"
// passes on the first rule alone.
bool chunk_id_ok(const uint8_t* id)
{
    for (int i = 0; i < 4; ++i)
        if (id[i] < '0' || id[i] > 'z')
            return false;
    if (id[0] >= '0' && id[0] <= '9' && id[1] >= '0' && id[1] <= '9') {
        const char* tails[] = {"db", "dc", "pc", "wb"};
        for (const char* t : tails)
            if (id[2] == t[0] && id[3] == t[1])
                return true;
        return false;
    }
    return true;
}

// Only logs: a bad list doesn't change what avi_parse returns. The walk starts after the LIST id,
// size and type (12 bytes) and is good when it lands exactly on the list's end; a bad id, a failed
// read or a chunk that runs past the end all leave pos elsewhere.
void avi_check_list(Media* md, int64_t chunk, int64_t size)
{
    int64_t pos = chunk + 12;
    const int64_t end = chunk + 8 + size;
    for (int32_t n = 0; pos < end && n < kMaxListItems; ++n) {
        uint8_t h[8];
        if (fm_read_at(md, pos, h, 8) != 0 || !chunk_id_ok(h))
            break;
        pos += 8 + static_cast<int64_t>(read_u32_le(h + 4));
    }
    if (pos != end)
        log_warning("Bad data in RIFF LIST %llx vs %llx", static_cast<unsigned long long>(pos),
                    static_cast<unsigned long long>(chunk));
}

int avi_parse(AviModule* a, CbrFileSystem* cbr, Media* md)
{
    FileModule* m = &a->fm;
    // The file's start is wherever the medium stands, so it must be positioned before the call.
    const int64_t start = media_tell(md);
    a->furthest = start;
    a->idx1 = -1;
    uint8_t head[16];
    if (int r = fm_read(md, head, 16))
        return r;
    if (!riff_avi(m, head, 16, &a->total))
        return 2;
    // Skips "RIFF", the size and the form type, which puts pos on the first LIST.
    int64_t pos = start + 12;
    // Each turn walks the chunks of one RIFF, then looks at what follows: another AVIX goes round
    // again, anything else ends the file.
    for (;;) {
        while (pos < start + a->total) {
            uint8_t h[8];
            if (int r = fm_read_at(md, pos, h, 8))
                return r;
            const int64_t size = read_u32_le(h + 4);
            if (memcmp(h, "idx1", 4) == 0) {
                a->furthest = pos;
                a->idx1 = size + 8;
            } else if (memcmp(h, "LIST", 4) == 0) {
                a->furthest = pos;
                avi_check_list(md, pos, size);
            }
            // The header's 8 bytes, the payload, then padding to an even offset: a chunk at 1000
            // with size 5 leads to 1013 and so to 1014.
            pos += 8 + size;
            pos += pos & 1;
        }
        // The last chunk must end exactly where the RIFF does. idx1 is not reset between RIFFs, so
        // an index in the first one also serves the AVIX parts that have none.
        if (pos != start + a->total || a->idx1 < 0)
            return 2;
        uint8_t t[1024];
        // From here on a failed seek or read is no error: the RIFFs so far are whole, and the file
        // simply ends at pos.
        if (media_seek(md, pos) != 0)
            break;
        if (fm_read(md, t, 16) != 0)
            break;
        if (memcmp(t, "RIFF", 4) == 0 && memcmp(t + 8, "AVIX", 4) == 0) {
            // pos stands at start + total here, so adding the new RIFF's full size makes the inner
            // loop's bound its end, and the 12 steps over its header.
            a->total += static_cast<int64_t>(read_u32_le(t + 4)) + 8;
            pos += 12;
            a->furthest = pos;
            continue;
        }
        // The first 16 bytes of t are already filled, so this reads the rest of the 1024. The
        // search starts at t + 16, which is why 16 is added back to the hit.
        const int32_t got = media_read(md, t + 16, 1008);
        if (got >= 17) {
            static const uint8_t kMarker[4] = {0x78, 0x56, 0x34, 0x12};
            if (Bmatch8* matcher = bmatch8_new()) {
                bmatch8_create(matcher, kMarker, nullptr, 4);
                const int64_t hit = bmatch8_search(matcher, t + 16, got);
                if (hit > 0) {
                    pos += 16 + hit;
                    a->furthest = pos;
                }
                bmatch8_free(&matcher);
            }
        }
        break;
    }
    a->end = pos;
    cbr->span.flags |= SPAN_COMPLETE;
    cbr_set_skip_to(cbr, a->furthest);
    return 0;
}

// The per-measure fields are reset first because the module object is used again for the next
// file. The span is written and the start counted only when avi_parse returns 0.
int avi_measure(FileModule* m)
{
    AviModule* a = am_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    a->total = a->furthest = a->end = 0;
    a->idx1 = -1;
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int r = avi_parse(a, cbr, md);
    if (r == 0) {
        cbr->span.end = a->end;
        cbr_write_span(cbr);
        fm_count(m->starts);
    }
    return r;
}

int avi_name_file(FileModule* m, Span* span)
{
    AviModule* a = am_of(m);
    if (!span || !a->folder)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(a->folder), "avi");
    return folder_add_file(a->folder, name, span);
}

// The file type's path (category, stem, extension); its preferences live on
// the node of the whole path.
constexpr const char* kTypePath = "Movies/AVI/M.avi";
// Filled by avi_load_prefs and read by avi_classify, so the preferences must be loaded before
// anything is classified; registration does that as its last step.
char g_dir[256];  // the category, for classification

void avi_load_prefs(FileModule* m)
{
    char path[256];
    fm_localised(g_dir, "Movies/AVI");
    fm_load_common_prefs(m, fm_localised(path, kTypePath), "AVI", kDefaultMaxSize, PROP_DEF_INHERIT, "AVI starts",
                         cbr_movies_folder(), "AVI", &am_of(m)->folder);
}

void avi_scan_begin(FileModule* m)
{
    avi_load_prefs(m);
    fm_zero_starts(m);
}

int avi_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    int64_t total = 0;
    if (!riff_avi(m, data, len, &total))
        return 0;
    return fm_classify_entry(g_dir, !m->enabled, out);
}

void avi_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.avi", "*.AVI"});
}

}  // namespace

void avi_module_register()
{
    FileModule* m = fil_module_get(kAviId, sizeof(AviModule));
    if (!m)
        return;
    m->name_file = avi_name_file;
    m->start_test = avi_start_test;
    m->classify = avi_classify;
    m->load_props = avi_load_prefs;
    m->measure = avi_measure;
    m->first_bytes = avi_first_bytes;
    m->reset = fm_zero_starts;
    m->scan_begin = avi_scan_begin;
    m->report_counts = fm_report_starts;
    m->wildcards = avi_wildcards;
    char path[256];
    fil_module_register_fm_path(m, fm_localised(path, kTypePath), 0);
    avi_load_prefs(m);
}
