/*
 * Wraps the medium, the current span and the preference store, so that a format module holds
 * mainly its own format's logic. A start test calls fm_record_start to write a span for the block
 * in hand; fm_begin_measure then turns the current span into a measured one and leaves the medium
 * at its start for the module's own walk. fm_load_common_prefs supplies the starts counter that
 * fm_zero_starts and fm_report_starts work on, and without a counter both do nothing.
 */
#include "engine/scan/modules/module_kit.h"

#include <cstdio>
#include <cstring>

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

Media* fm_medium(const FileModule* m)
{
    return m && m->scx ? m->scx->media : nullptr;
}

int64_t fm_visible_bytes(const FileModule* m, int64_t len)
{
    Media* md = fm_medium(m);
    // The block loop walks the window only for a start test that asks.
    media_whole_window(md);
    if (md && md->rd && md->window_len > len)
        return md->window_len;
    return len;
}

int fm_read(Media* md, void* buffer, int32_t n)
{
    // Asking for nothing succeeds without touching the medium, so a computed length of zero or
    // less is not an error.
    if (n <= 0)
        return 0;
    const int32_t r = media_read(md, buffer, n);
    if (r < 0)
        return r;
    return r == n ? 0 : FM_SHORT_READ;
}

int fm_read_at(Media* md, int64_t pos, void* buffer, int32_t n)
{
    if (int r = media_seek(md, pos))
        return r;
    return fm_read(md, buffer, n);
}

int32_t fm_read_upto(Media* md, int64_t pos, void* buffer, int32_t n)
{
    const int64_t left = media_size(md) - pos;
    // At or past the medium's end the answer is 0 and no seek is tried. With 100 bytes left and n
    // at 256, the read below is cut to 100.
    if (left <= 0 || n <= 0)
        return 0;
    if (left < n)
        n = static_cast<int32_t>(left);
    if (int r = media_seek(md, pos))
        return r;
    return media_read(md, buffer, n);
}

void fm_record_start(FileModule* m, CbrFileSystem* cbr, Media* md, uint32_t type_index, uint32_t word)
{
    Span& s = cbr->span;
    s = Span{};
    s.flags = SPAN_START;
    // Start and end are equal here because the length is not known before the measure.
    s.start = s.end = media_data_pos(md);
    s.module = m->id;
    s.type_index = static_cast<uint16_t>(type_index);
    s.score = static_cast<int16_t>(word & 0xFFFF);
    s.possible = static_cast<uint16_t>(word >> 16);
    cbr_write_span(cbr);
    fm_count(m->starts);
}

int fm_begin_measure(FileModule* m, CbrFileSystem* cbr, Media* md, uint32_t type_index)
{
    if (int r = media_seek(md, cbr->span.start))
        return r;
    // The span's other fields keep what they held, unlike in fm_record_start, which wipes the span
    // first.
    Span& s = cbr->span;
    s.start = media_tell(md);
    s.end = 0;
    s.module = m->id;
    s.type_index = static_cast<uint16_t>(type_index);
    s.flags = SPAN_START | SPAN_MEASURED;
    return 0;
}

int64_t fm_size_limit(Media* md, int64_t start, int64_t max_size)
{
    const int64_t end = media_size(md);
    // With start 1000 and max_size 500, a medium of 1200 bytes gives 1200 and one of 2000 bytes
    // gives 1500. A negative max_size also means no limit.
    if (max_size > 0 && start + max_size < end)
        return start + max_size;
    return end;
}

const char* fm_localised(char (&buffer)[256], const char* path)
{
    snprintf(buffer, sizeof buffer, "%s", tr_path(path));
    return buffer;
}

void fm_name_pref_node(PropNode* node, const char* format_name)
{
    if (!node || !format_name || node->display_name)
        return;
    char text[128];
    snprintf(text, sizeof text, "Built-in %s module", format_name);
    prop_node_set_display_name(node, text);
}

PropNode* fm_load_common_prefs(FileModule* m, const char* type_path, const char* format_name, int64_t default_max_size,
                               uint32_t size_flags, const char* starts_name, Folder* category, const char* folder_name,
                               Folder** folder)
{
    PropNode* node = fil_module_prop_node(type_path);
    fm_name_pref_node(node, format_name);
    m->enabled = prop_define_int(node, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT) != 0;
    m->max_file_size = prop_define_int(node, &prop_descs[PD_MAX_FILE_SIZE], default_max_size, size_flags);
    if (starts_name) {
        void* storage = nullptr;
        find_add_display_var(starts_name, 6, cbr_folder_name(), "%lu", &storage);
        m->starts = static_cast<uint32_t*>(storage);
    }
    if (folder && category)
        *folder = folder_child(category, tr_cstr(folder_name), 1);
    return node;
}

void fm_zero_starts(FileModule* m)
{
    if (m && m->starts)
        *m->starts = 0;
}

namespace {

struct CountRecord {
    FileModule* module;
    uint32_t index;
    uint32_t count;
};

struct CategoryEntry {
    char path[256];
    int32_t disabled;
};

}  // namespace

void fm_report_starts(FileModule* m, DArray* out)
{
    if (!out || !m || !m->starts || *m->starts == 0)
        return;
    CountRecord rec{m, 0, *m->starts};
    // The element size has to be set before the append, so that the array takes whole records of
    // this type.
    out->elem_size = sizeof rec;
    darray_append(out, &rec, 1);
}

void fm_add_patterns(DArray* out, std::initializer_list<const char*> patterns)
{
    if (!out)
        return;
    for (const char* p : patterns) {
        // Entries have a fixed width: short patterns are filled up with zeros, long ones cut. The
        // array's element size is not set here, so it must match FM_PATTERN_BYTES already.
        char entry[FM_PATTERN_BYTES] = {};
        snprintf(entry, sizeof entry, "%s", p);
        darray_append(out, entry, 1);
    }
}

int fm_classify_entry(const char* path, int disabled, DArray* out)
{
    CategoryEntry e{};
    snprintf(e.path, sizeof e.path, "%s", path);
    e.disabled = disabled;
    if (out) {
        out->elem_size = sizeof e;
        darray_append(out, &e, 1);
    }
    // The answer is 1 even without an output array, so a match can be reported without collecting
    // it.
    return 1;
}
