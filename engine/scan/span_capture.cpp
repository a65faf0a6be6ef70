/*
 * Sets up the reconstruction file system with its folder tree, offers blocks to the modules by
 * their leading bytes, appends spans to a file and searches the recorded ones. cbr_init comes
 * first, because the folder name, the tree and the module registration that cbr_fs_setup looks up
 * are made there. In a scan, cbr_build_masks must precede cbr_match_block: it fills the tables
 * that matching reads and opens the stream that cbr_write_span appends to until cbr_scan_end
 * closes it. Scan state lives in the CbrFileSystem, while the tree and its three remembered
 * folders are shared by the whole process.
 */
#include "engine/scan/span_capture.h"

#include <cstdio>
#include <cstring>

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/reconstruction.h"
#include "engine/scan/registry.h"

namespace {

// Holds the translated name, cut to 127 bytes. It must be filled before define_prefs and
// cbr_load_prefs, which build preference paths from it.
char g_folder_name[128];
FolderTree* g_tree = nullptr;
Folder* g_images = nullptr;
Folder* g_audio = nullptr;
Folder* g_movies = nullptr;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int kDefaultMaxDirEntries = 10000;

// The path contains the translated category name, so the node that is found depends on the
// language in use.
PropNode* category_node(const char* english)
{
    char name[FOLDER_NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", tr_cstr(english));
    fm_path_register(name, 0, 1);
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "%s/%s", "File Modules", name);
    return prop_node(path, PROP_SCOPE_MODULE);
}

// The size is 64-bit because the 10 GiB for movies, 10,737,418,240 bytes, does not fit in 32 bits.
void define_category(const char* english, bool min_dim, int64_t max_size, uint32_t size_flags)
{
    PropNode* node = category_node(english);
    prop_define_int(node, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT);
    if (min_dim)
        prop_define_int(node, &prop_descs[PD_MIN_IMAGE_DIM], 64, 0);
    prop_define_int(node, &prop_descs[PD_MAX_FILE_SIZE], max_size, size_flags);
}

void define_prefs()
{
    PropNode* top = prop_node("File Modules", PROP_SCOPE_MODULE);
    prop_define_int(top, &prop_descs[PD_ENABLED], 1, PROP_DEF_MARK);
    prop_define_int(top, &prop_descs[PD_MAX_FILE_SIZE], 100 * kMiB, PROP_DEF_MARK);
    category_node("Text");
    define_category("Movies", true, 10 * kGiB, 0);
    define_category("Misc", false, kGiB, PROP_DEF_INHERIT);
    define_category("Mail", false, kGiB, PROP_DEF_INHERIT);
    define_category("Images", true, kGiB, PROP_DEF_INHERIT);
    define_category("Documents", false, kGiB, PROP_DEF_INHERIT);
    define_category("Audio", false, kGiB, PROP_DEF_INHERIT);
    prop_define_int(prop_node("Scanning", PROP_SCOPE_GENERAL), &prop_descs[PD_MAX_DIR_ENTRIES], kDefaultMaxDirEntries,
                    PROP_DEF_MARK);
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "Scanning/%s", g_folder_name);
    prop_define_int(prop_node(path, PROP_SCOPE_GENERAL), &prop_descs[PD_MAX_DIR_ENTRIES], kDefaultMaxDirEntries,
                    PROP_DEF_INHERIT);
}

Folder* category(const char* english)
{
    return folder_child(g_tree ? g_tree->root : nullptr, tr_cstr(english), 1);
}

}  // namespace

void cbr_init()
{
    // A set g_tree marks the set-up as done. If tree_new failed it stays null, and a later call
    // runs everything again.
    if (g_tree)
        return;
    fm_sources_init();
    snprintf(g_folder_name, sizeof g_folder_name, "%s", tr_cstr("Reconstructed Files"));
    g_tree = tree_new();
    if (g_tree) {
        g_tree->write_folder = cbr_write_folder_row;
        g_tree->write_file = cbr_db_write_node;
    }
    for (const char* c : {"Archives", "Images", "Audio", "Movies", "Text", "Documents", "Mail", "Misc"})
        category(c);
    g_images = category("Images");
    g_audio = category("Audio");
    g_movies = category("Movies");

    FileModule* m = fil_module_get(fourcc("cbr "), sizeof(FileModule));
    if (m) {
        m->fs_setup = cbr_fs_setup;
        m->scan_finish = cbr_gap_stats;
        // The registered size must be that of the whole CbrFileSystem: cbr_of casts a FileSystem
        // pointer to it, which works only because fs is its first member and the fields behind it
        // have room.
        fil_module_set_fs_type(m, FS_TYPE_RECONSTRUCTION, sizeof(CbrFileSystem));
    }
    define_prefs();
    notification_add_observer("PrefsChanged", fil_modules_prefs_changed, nullptr);
}

int cbr_fs_setup(FileSystem* fs)
{
    if (!fs)
        return -1;
    CbrFileSystem* cbr = cbr_of(fs);
    fs->module = fil_module_find(fourcc("cbr "));
    snprintf(fs->name, sizeof fs->name, "%s", "CBR");
    // The long name is cut to its field; the folder name may be longer.
    memcpy(fs->long_name, g_folder_name, sizeof fs->long_name - 1);
    fs->long_name[sizeof fs->long_name - 1] = '\0';
    fs_attach(fs);
    if (g_tree)
        g_tree->fs = fs;
    cbr_load_prefs(cbr);
    // Must follow cbr_load_prefs, which puts the configured limit into the file system; before it,
    // the tree would get an outdated value.
    if (g_tree)
        g_tree->max_dir_entries = static_cast<int32_t>(fs->max_dir_entries);
    if (int r = cbr_set_operations(fs); r != 0)
        return r;
    fs->id_root = 1;
    fs->biggest_id = 1;
    cbr->bn0 = -1;
    return 0;
}

// With a null cbr the preference nodes are still looked up and defined; only the copying into the
// file system is skipped.
void cbr_load_prefs(CbrFileSystem* cbr)
{
    prop_node("File Modules", PROP_SCOPE_GENERAL);
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "Scanning/%s", g_folder_name);
    int64_t entries = prop_define_int(prop_node(path, PROP_SCOPE_GENERAL), &prop_descs[PD_MAX_DIR_ENTRIES],
                                      kDefaultMaxDirEntries, PROP_DEF_INHERIT);
    if (cbr) {
        // A setting of 0 or less falls back to 10000, since the cast to unsigned would turn -1
        // into an enormous limit.
        cbr->fs.max_dir_entries = static_cast<uint64_t>(entries > 0 ? entries : kDefaultMaxDirEntries);
        int off = fm_builtin_enabled() ? 0 : 1;
        cbr->builtin_off[0] = cbr->builtin_off[1] = off;
    }
    snprintf(path, sizeof path, "Recovery/%s", g_folder_name);
    prop_node(path, PROP_SCOPE_GENERAL);
}

void cbr_scan_begin(CbrFileSystem* cbr)
{
    prefs_batch_begin();
    cbr_load_prefs(cbr);
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (m->scan_begin)
            m->scan_begin(m);
    prefs_batch_end();
}

// Asks every module, for each of the eight leading positions, which byte values it accepts, and
// keeps the answers as one bit per module. The bit number is the list position, so the module list
// must not change while the outer loop walks it eight times.
int cbr_build_masks(CbrFileSystem* cbr)
{
    if (!cbr)
        return -4;
    // The loop below only ever sets bits, so those of an earlier scan have to be cleared first.
    memset(cbr->preselect_array, 0, sizeof cbr->preselect_array);
    memset(cbr->mask_modules, 0, sizeof cbr->mask_modules);
    uint8_t accept[256];
    for (int k = 0; k < CBR_MASK_BYTES; ++k) {
        int j = 0;
        for (FileModule* m = fil_module_list(); m; m = m->next, ++j) {
            if (j >= CBR_MAX_MODULES) {
                log_error("Too many FMs for implementation, maximum = 63");
                break;
            }
            cbr->mask_modules[j] = m;
            // Everything starts as accepted, so a module without first_bytes restricts nothing. A
            // module at list position 2 that accepts only 0x42 at k = 0 adds the value 4 to
            // preselect_array[0][0x42] and to no other entry of that table.
            memset(accept, 1, sizeof accept);
            if (m->first_bytes)
                m->first_bytes(k, accept);
            for (int v = 0; v < 256; ++v)
                if (accept[v])
                    cbr->preselect_array[k][v] |= uint64_t{1} << j;
        }
    }
    cbr->n_spans = 0;
    file_free(&cbr->span_out);
    cbr->span_out = tf_open(cbr->fs.dir, "spans", "wb", FILE_TYPE_STDIO);
    if (g_tree)
        tree_reset(g_tree);
    if (!cbr->span_out) {
        log_error("Can't open spans in %s", cbr->fs.dir ? tf_path(cbr->fs.dir) : "(no folder)");
        return -4;
    }
    return 0;
}

void cbr_match_block(CbrFileSystem* cbr, const uint8_t* data, int64_t len)
{
    // The lookup below reads eight bytes, so a shorter block cannot be tested.
    if (!data || len < CBR_MASK_BYTES)
        return;
    // The blocks ahead were just written by the reader thread on another
    // core: fetching their first bytes now hides that wait. A prefetch never
    // faults, wherever it points.
    __builtin_prefetch(data + 8 * len);
    const uint64_t(*t)[256] = cbr->preselect_array;
    // A module's bit survives only if it accepts all eight bytes. When modules 0 and 2 do, bits is
    // 5: the loop takes j = 0 and leaves 4, then takes j = 2 and leaves 0, so candidates are tried
    // in list order.
    uint64_t bits = t[0][data[0]] & t[1][data[1]] & t[2][data[2]] & t[3][data[3]] & t[4][data[4]] & t[5][data[5]] &
                    t[6][data[6]] & t[7][data[7]];
    if (!bits)
        return;
    // Asked for only after the mask test, so that a block no module wants costs no more than the
    // table lookups.
    const int64_t pos = media_data_pos(cbr->fs.scan ? cbr->fs.scan->media : cbr->fs.media);
    while (bits) {
        const int j = __builtin_ctzll(bits);
        bits &= bits - 1;
        FileModule* m = cbr->mask_modules[j];
        if (!m || (cbr->builtin_off[0] && m->kind == 0))
            continue;
        // Every candidate gets a zeroed span and the block's own position, so that nothing left by
        // the previous candidate's start test shows up in its record.
        memset(&cbr->span, 0, sizeof cbr->span);
        m->start = m->end = pos;
        m->skip_to = cbr->fence;
        m->type_index = 0;
        fil_module_start_test(m, data, len);
    }
}

int cbr_scan_end(CbrFileSystem* cbr)
{
    // The modules finish while the span stream is still open, so a span written from one of these
    // calls still reaches the file.
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (m->scan_end)
            m->scan_end(m);
    int status = 0;
    if (cbr && cbr->span_out) {
        // The last spans may still sit in the stream's buffer: a failure to
        // write them out loses spans as surely as a short write.
        File* f = cbr->span_out;
        if (f->type == FILE_TYPE_STDIO && f->stream && fflush(f->stream) != 0) {
            add_error(593);
            log_error("Can't write span: %d", 0);
            status = -3;
        }
        file_free(&cbr->span_out);
    }
    return status;
}

void cbr_write_span(CbrFileSystem* cbr)
{
    // Without an open stream the current span is dropped and n_spans does not move.
    if (!cbr || !cbr->span_out)
        return;
    int32_t n = file_write(cbr->span_out, &cbr->span, sizeof(Span));
    if (n != static_cast<int32_t>(sizeof(Span))) {
        add_error(593);
        log_error("Can't write span: %d", n);
    }
    cbr->n_spans += 1;
}

namespace {

// The search of cbr_next_span over the spans recorded so far. *open: it ran
// out of them without an answer, which spans recorded later could give.
Span* search_recorded(CbrFileSystem* cbr, const FmPath* filter, int64_t after, int64_t limit, int16_t min_score,
                      int64_t* previous_start, bool* open)
{
    // Keeps a result read from the file. The pointer is good only until a later search on the same
    // thread finds another one there, whereas a result from the ring points into the ring itself.
    static thread_local Span scratch;
    *open = false;
    if (cbr->sc_r == cbr->sc_w && !cbr->trail)
        return nullptr;
    int64_t last = 0;
    // 1: s is the result; -1: the search ends without one; 0: go on.
    auto examine = [&](const Span& s) -> int {
        // Stopping here relies on spans arriving in ascending order of start; a limit of 0 means
        // no bound. With after = 1000, limit = 5000 and spans at 800, 3000 (listed in the filter)
        // and 6000, the first two are passed over, the third ends the search and previous_start
        // becomes 3000.
        if (limit != 0 && s.start > limit) {
            if (previous_start)
                *previous_start = last;
            return -1;
        }
        last = s.start;
        // The filter excludes: a span whose key is listed is passed over, although its start has
        // already been kept in last.
        if (filter && filter->keys) {
            const uint64_t key = fm_key(s.module, s.type_index);
            const auto* keys = reinterpret_cast<const uint64_t*>(filter->keys->data);
            for (int32_t i = 0; i < filter->keys->count; ++i)
                if (keys[i] == key)
                    return 0;
        }
        if (s.start > after && (min_score == 0 || s.score >= min_score))
            return 1;
        return 0;
    };
    // Only looks, leaving sc_r where it is. Equal indexes mean an empty ring; with sc_r = 1598 and
    // sc_w = 2 the entries visited are 1598, 1599, 0 and 1.
    for (int32_t i = cbr->sc_r; i != cbr->sc_w; i = (i + 1) % CBR_SPAN_RING) {
        int r = examine(cbr->span_cache[i]);
        if (r > 0)
            return &cbr->span_cache[i];
        if (r < 0)
            return nullptr;
    }
    if (cbr->span_in) {
        // The search reads ahead on the stream that later reads continue from, so each way out
        // seeks back to this position; otherwise the spans examined here would be lost to them.
        const int64_t pos = file_tell(cbr->span_in);
        Span s;
        Span* found = nullptr;
        // A short read, at the end of the file or inside an incomplete record, ends the loop.
        while (file_read(cbr->span_in, &s, sizeof s) == static_cast<int32_t>(sizeof s)) {
            int r = examine(s);
            if (r > 0) {
                scratch = s;
                found = &scratch;
                break;
            }
            if (r < 0) {
                file_seek(cbr->span_in, pos);
                return nullptr;
            }
        }
        file_seek(cbr->span_in, pos);
        if (found)
            return found;
    }
    if (previous_start)
        *previous_start = last;
    *open = true;
    return nullptr;
}

}  // namespace

Span* cbr_next_span(CbrFileSystem* cbr, const FmPath* filter, int64_t after, int64_t limit, int16_t min_score,
                    int64_t* previous_start)
{
    if (!cbr)
        return nullptr;
    // While the block loop still runs, a span it has not recorded yet may
    // be the answer: none is given until it cannot be.
    for (;;) {
        bool open = false;
        Span* s = search_recorded(cbr, filter, after, limit, min_score, previous_start, &open);
        // A span that was found, or a search ended by one beyond limit, stands whatever is
        // recorded later. Otherwise the whole search is repeated after each wait, as new spans can
        // change both the answer and previous_start.
        if (!open || cbr_trail_settled(cbr, limit))
            return s;
        if (!cbr_trail_wait(cbr))
            return nullptr;
    }
}

void cbr_set_skip_to(CbrFileSystem* cbr, int64_t end)
{
    // The fence only rises: at 5000, an end of 3000 changes nothing, so a short file inside a
    // longer one cannot pull it back.
    if (cbr && end > cbr->fence)
        cbr->fence = end;
}

// Appends the name with its terminator and returns the offset where it begins. In a file of 10
// bytes, "abc" takes 4 bytes and yields 10, and the next name yields 14.
int32_t cbr_store_name(CbrFileSystem* cbr, const char* name)
{
    if (!cbr || !cbr->names_file || !name)
        return -1;
    const int64_t end = file_size(cbr->names_file);
    // The offset is returned in 32 bits, hence the upper bound. The seek is needed because
    // cbr_read_name moves the same stream.
    if (end < 0 || end > INT32_MAX || file_seek(cbr->names_file, end) != 0)
        return -1;
    const int32_t n = static_cast<int32_t>(strlen(name)) + 1;
    if (file_write(cbr->names_file, name, n) != n)
        return -1;
    return static_cast<int32_t>(end);
}

int cbr_read_name(CbrFileSystem* cbr, int32_t offset, char* buf, int len)
{
    if (!buf || len <= 0)
        return -1;
    buf[0] = '\0';
    if (!cbr || !cbr->names_file || offset <= 0)
        return -1;
    if (file_seek(cbr->names_file, offset) != 0)
        return -1;
    int32_t n = file_read(cbr->names_file, buf, len);
    if (n <= 0) {
        buf[0] = '\0';
        return -1;
    }
    // The read may run on into the names that follow, but the stored terminator ends the string
    // before them. When the buffer is filled, its last byte is given up: with len = 8, at most 7
    // characters remain.
    buf[n < len ? n : len - 1] = '\0';
    return 0;
}

CbrFileSystem* cbr_current(const FileModule* m)
{
    return m && m->scx && m->scx->cbr ? cbr_of(m->scx->cbr) : nullptr;
}

const char* cbr_folder_name()
{
    return g_folder_name;
}

FolderTree* cbr_tree()
{
    return g_tree;
}

Folder* cbr_tree_root()
{
    return g_tree ? g_tree->root : nullptr;
}

Folder* cbr_images_folder()
{
    return g_images;
}

Folder* cbr_audio_folder()
{
    return g_audio;
}

Folder* cbr_movies_folder()
{
    return g_movies;
}
