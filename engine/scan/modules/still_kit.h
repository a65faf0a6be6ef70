#pragma once
// Small pieces the still-image modules repeat: exact reads, byte-order
// readers, the start span, the counter and category records, the preference
// block and the name patterns.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace modkit {

// 0 when all n bytes came, the medium's error, or 2 for a short read.
inline int read_exact(Media* md, void* buffer, int32_t n)
{
    if (n <= 0)
        return 0;
    const int32_t r = media_read(md, buffer, n);
    if (r < 0)
        return r;
    return r == n ? 0 : 2;
}

// Seeks, then reads exactly; any failure is 2.
inline int read_at(Media* md, int64_t at, void* buffer, int32_t n)
{
    if (at < 0 || media_seek(md, at) != 0)
        return 2;
    return read_exact(md, buffer, n) == 0 ? 0 : 2;
}

inline uint16_t u16(const uint8_t* p, bool big)
{
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline uint32_t u32(const uint8_t* p, bool big)
{
    return big ? (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                  static_cast<uint32_t>(p[2]) << 8 | p[3])
               : (static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                  static_cast<uint32_t>(p[1]) << 8 | p[0]);
}

inline uint64_t u64_be(const uint8_t* p)
{
    return static_cast<uint64_t>(u32(p, true)) << 32 | u32(p + 4, true);
}

inline Media* running_media(FileModule* m)
{
    return m && m->scx ? m->scx->media : nullptr;
}

// Records a start span at the block just read with the score word.
inline void write_start_span(FileModule* m, CbrFileSystem* cbr, Media* md, uint32_t word, uint16_t type_index)
{
    Span& s = cbr->span;
    s = Span{};
    s.flags = SPAN_START;
    s.start = s.end = media_data_pos(md);
    s.module = m->id;
    s.type_index = type_index;
    s.score = static_cast<int16_t>(word & 0xFFFF);
    s.possible = static_cast<uint16_t>(word >> 16);
    cbr_write_span(cbr);
    fm_count(m->starts);
}

// The span of a measure as it begins: start at the medium's position.
inline void prepare_span(CbrFileSystem* cbr, Media* md, uint32_t id)
{
    Span& s = cbr->span;
    s.start = media_tell(md);
    s.end = 0;
    s.module = id;
    s.type_index = 0;
    s.flags = SPAN_START | SPAN_MEASURED;
    s.hfs_type = s.hfs_creator = 0;
    memset(s.data, 0, sizeof s.data);
}

inline void zero_counter(FileModule* m)
{
    if (m->starts)
        *m->starts = 0;
}

struct CountRecord {
    FileModule* module;
    uint32_t index;
    uint32_t count;
};

inline void report_counts(FileModule* m, DArray* out)
{
    if (!out || !m->starts || *m->starts == 0)
        return;
    CountRecord rec{m, 0, *m->starts};
    out->elem_size = sizeof rec;
    darray_append(out, &rec, 1);
}

// One category entry for a classified block.
inline void add_category(FileModule* m, DArray* out, const char* dir)
{
    struct Entry {
        char path[256];
        int32_t disabled;
    } e{};
    snprintf(e.path, sizeof e.path, "%s", dir);
    e.disabled = m->enabled ? 0 : 1;
    if (out) {
        out->elem_size = sizeof e;
        darray_append(out, &e, 1);
    }
}

inline void add_patterns(DArray* out, std::initializer_list<const char*> patterns)
{
    for (const char* p : patterns) {
        char entry[FM_PATTERN_BYTES] = {};
        snprintf(entry, sizeof entry, "%s", p);
        darray_append(out, entry, 1);
    }
}

// The localised category path of a module, kept in a buffer of the caller.
inline const char* localised(char (&buffer)[256], const char* path)
{
    snprintf(buffer, sizeof buffer, "%s", tr_path(path));
    return buffer;
}

// The common preference block on the node of the type path (named after the
// format): enabled, max_file_size (inheriting a limit set further up) and,
// when min_dim is not negative, min_image_dim; the display counter; the
// folder under Images. Returns the node.
inline PropNode* load_common_prefs(FileModule* m, const char* type_path, const char* format_name, int64_t max_size,
                                   int32_t min_dim, const char* counter, const char* counter_format,
                                   const char* folder, Folder** folder_out)
{
    char path[256];
    PropNode* node = fm_load_common_prefs(m, localised(path, type_path), format_name, max_size, PROP_DEF_INHERIT,
                                          nullptr, cbr_images_folder(), folder, folder_out);
    if (min_dim >= 0) {
        const int64_t v = prop_define_int(node, &prop_descs[PD_MIN_IMAGE_DIM], min_dim, PROP_DEF_SPECIFIED);
        m->min_image_dim = static_cast<uint32_t>(v > 0 ? v : 0);
    }
    // The still-image counters keep their own print formats.
    void* storage = nullptr;
    find_add_display_var(counter, 6, cbr_folder_name(), counter_format, &storage);
    m->starts = static_cast<uint32_t*>(storage);
    return node;
}

// Files a name built around the folder's number into the folder.
inline int add_to_folder(Folder* folder, const char* name, Span* span, int64_t date)
{
    const int64_t when = date > 0 ? date : static_cast<int64_t>(time(nullptr));
    return folder_add_file_at(folder, name, span, &when);
}

}  // namespace modkit
