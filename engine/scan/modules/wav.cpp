// WAV (RIFF WAVE): found by its RIFF header, measured by walking the chunks
// to the end of the RIFF; Pro Tools recordings are told apart by their
// broadcast-extension originator, and a region name names the file.

#include <cstdio>
#include <cstring>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr uint32_t kWavId = fourcc("wav ");
constexpr int64_t kDefaultMaxSize = 0x1F400000;

// Per-module state for WAV. The framework passes only a FileModule pointer and wm_of casts it
// back, so fm must stay the first member and registration must ask for sizeof(WavModule) bytes.
struct WavModule {
    FileModule fm;
    Folder* folder;
    // Per measure.
    int64_t start;
    // Bytes in the whole file: the RIFF size field plus the 8 bytes of tag and size that it leaves
    // out.
    int64_t total;
    uint32_t type;  // 0 plain WAVE, 1 Pro Tools
    // Where the region name is held in the name store; 0 means there is none.
    int32_t name_offset;
    int64_t end;
};

WavModule* wm_of(FileModule* m)
{
    return reinterpret_cast<WavModule*>(m);
}

// Shared by the start test, the parser and classification, so all three accept the same headers.
// total is written once the tags match, even if the size limit then rejects the file.
bool riff_wave(const FileModule* m, const uint8_t* d, int64_t len, int64_t* total)
{
    if (len < 12 || memcmp(d, "RIFF", 4) != 0 || memcmp(d + 8, "WAVE", 4) != 0)
        return false;
    *total = static_cast<int64_t>(read_u32_le(d + 4)) + 8;
    // A limit of 0 means no limit.
    return m->max_file_size == 0 || *total <= m->max_file_size;
}

// Narrows the search to the one byte allowed at each of the first four positions; the mask for
// later positions is left as it came.
void wav_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    mask[static_cast<uint8_t>("RIFF"[position])] = 1;
}

int wav_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    int64_t total = 0;
    if (!m->enabled || !riff_wave(m, data, len, &total))
        return 0;
    fm_record_start(m, cbr, md, 0, score_word(64, 64));
    return 1;
}

// The region name of a "regn" chunk: "/" becomes ":", ".wav" is added; a
// control character abandons it.
void wav_region_name(WavModule* w, CbrFileSystem* cbr, Media* md, int64_t chunk)
{
    // One length byte followed by up to 255 characters; name has room for those plus ".wav" and
    // its terminator.
    uint8_t b[257];
    if (fm_read_at(md, chunk + 68, b, sizeof b) != 0)
        return;
    char name[264];
    const int n = b[0];
    for (int i = 0; i < n; ++i) {
        const uint8_t c = b[1 + i];
        if (c < 32 || c == 127)
            return;
        name[i] = c == '/' ? ':' : static_cast<char>(c);
    }
    // Five bytes, so the terminating NUL is copied too.
    memcpy(name + n, ".wav", 5);
    if (n == 0)
        return;
    // Only a positive offset replaces name_offset, so with several usable "regn" chunks the last
    // one stored wins, and a failed one leaves the earlier name in place.
    const int32_t offset = cbr_store_name(cbr, name);
    if (offset > 0)
        w->name_offset = offset;
}

int wav_parse(WavModule* w, CbrFileSystem* cbr, Media* md)
{
    FileModule* m = &w->fm;
    w->start = media_tell(md);
    uint8_t head[128];
    if (int r = fm_read(md, head, 12))
        return r;
    if (!riff_wave(m, head, 12, &w->total))
        return 2;
    int64_t pos = w->start + 12;
    w->type = 0;
    w->name_offset = 0;
    const int64_t end = w->start + w->total;
    // Each pass moves at least 8 bytes on, so even zero-sized chunks cannot stall the walk.
    while (pos < end) {
        uint8_t h[8];
        if (int r = fm_read_at(md, pos, h, 8))
            return r;
        const int64_t size = read_u32_le(h + 4);
        if (memcmp(h, "bext", 4) == 0) {
            char originator[32];
            // 264 is the 8-byte chunk header plus the 256-byte description that precedes the
            // originator.
            if (int r = fm_read_at(md, pos + 264, originator, 32))
                return r;
            if (memcmp(originator, "Pro Tools", 9) == 0)
                w->type = 1;
        } else if (memcmp(h, "regn", 4) == 0) {
            wav_region_name(w, cbr, md, pos);
        }
        // The last term skips the pad byte that brings the next chunk to an even offset. With pos
        // 36 and size 7, 36 + 8 + 7 is 51 and the pad makes it 52.
        pos += 8 + size + ((pos + size) & 1);
    }
    // The chunks must end exactly where the RIFF size says. A last chunk that overshoots, or a
    // RIFF size too small to cover the 12-byte header, is refused here.
    if (pos != end)
        return 2;
    w->end = pos;
    cbr->span.flags |= SPAN_COMPLETE;
    cbr_set_skip_to(cbr, w->end);
    return 0;
}

int wav_measure(FileModule* m)
{
    WavModule* w = wm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return -1;
    // The module is reused from one file to the next, so results of the previous measure are
    // cleared first.
    w->start = w->total = w->end = 0;
    w->type = 0;
    w->name_offset = 0;
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int r = wav_parse(w, cbr, md);
    if (r == 0) {
        Span& s = cbr->span;
        s.end = w->end;
        // Type and name offset are copied into the span because wav_name_file reads them from
        // there, not from the module.
        s.type_index = static_cast<uint16_t>(w->type);
        s.hfs_type = fourcc("WAVE");
        s.hfs_creator = w->type == 1 ? fourcc("PTul") : fourcc("hook");
        if (w->name_offset > 0)
            s.data[0] = static_cast<uint32_t>(w->name_offset);
        cbr_write_span(cbr);
        fm_count(m->starts);
    }
    return r;
}

int wav_name_file(FileModule* m, Span* span)
{
    WavModule* w = wm_of(m);
    if (!span || !w->folder)
        return -1;
    char name[256] = {};
    // Falls back to a numbered name, starting "ProTools" or "Wave", when no region name was stored
    // or it cannot be read back or is empty.
    if (!(span->data[0] != 0 &&
          cbr_read_name(cbr_current(m), static_cast<int32_t>(span->data[0]), name, 64 + 4) == 0 && name[0]))
        snprintf(name, sizeof name, "%s%s.wav", span->type_index == 1 ? "ProTools" : "Wave",
                 folder_number_text(w->folder));
    return folder_add_file(w->folder, name, span);
}

char g_dir[256];  // the category, for classification

void wav_load_prefs(FileModule* m)
{
    char path[256];
    // Filled here for wav_classify, which reads g_dir on every match.
    fm_localised(g_dir, "Audio/WAV");
    fm_load_common_prefs(m, fm_localised(path, "Audio/WAV/File.wav"), "WAV", kDefaultMaxSize, 0, "WAV starts",
                         cbr_audio_folder(), "WAV", &wm_of(m)->folder);
}

void wav_scan_begin(FileModule* m)
{
    wav_load_prefs(m);
    fm_zero_starts(m);
}

int wav_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    int64_t total = 0;
    if (!riff_wave(m, data, len, &total))
        return 0;
    return fm_classify_entry(g_dir, !m->enabled, out);
}

void wav_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.wav", "*.WAV"});
}

}  // namespace

void wav_module_register()
{
    FileModule* m = fil_module_get(kWavId, sizeof(WavModule));
    if (!m)
        return;
    m->name_file = wav_name_file;
    m->start_test = wav_start_test;
    m->classify = wav_classify;
    // The same loader runs at registration, at each scan begin and through this hook, so changed
    // preferences are picked up before a scan.
    m->load_props = wav_load_prefs;
    m->measure = wav_measure;
    m->first_bytes = wav_first_bytes;
    m->reset = fm_zero_starts;
    m->scan_begin = wav_scan_begin;
    m->report_counts = fm_report_starts;
    m->wildcards = wav_wildcards;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, "Audio/WAV"), 0);
    // Reuses the path that the call above wrote into dir, so the order of these two matters.
    fil_module_register_fm_path(m, dir, 1);
    // Without this, g_dir would still be empty if a file were classified before the first scan.
    wav_load_prefs(m);
}
