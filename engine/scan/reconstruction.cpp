#include "engine/scan/reconstruction.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/merge_sort.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/recovery.h"
#include "engine/scan/registry.h"
#include "engine/scan/selection.h"
#include "engine/scan/span_capture.h"
#include "os/memory_budget.h"

namespace {

constexpr const char* kNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes (name TEXT,id INTEGER PRIMARY KEY,pid INTEGER,is_dir INTEGER DEFAULT "
    "0,num_children INTEGER DEFAULT NULL,start INTEGER,size INTEGER,date_created INTEGER,flags INTEGER,hfs_type "
    "INTEGER,hfs_creator INTEGER);";
constexpr const char* kFolderInsert =
    "INSERT INTO nodes (name,id,pid,date_created,is_dir,num_children) VALUES (?,?,?,?,1,0);";
constexpr const char* kFileInsert =
    "INSERT INTO nodes (name, id, pid, flags, start, size, date_created, hfs_type, hfs_creator) VALUES "
    "(?,?,?,?,?,?,?,?,?);";
constexpr const char* kInfoQuery =
    "SELECT name,pid,is_dir,num_children,start,size,date_created,flags,hfs_type,hfs_creator FROM nodes WHERE id = ? "
    "LIMIT 1;";

constexpr int kSpanBytes = static_cast<int>(sizeof(Span));
constexpr int kFolderRowName = 37;  // bytes of a numbered folder's name in its row
constexpr int32_t kSortBuffer = 2 * 1024 * 1024;
constexpr int32_t kFmRecord = 264;
constexpr int32_t kFmRecordsMax = 10000;

// Everything a reconstruction leaves beside its catalog; a new catalog must
// not meet the caches of an old one.
const char* const kCatalogFiles[] = {"cat.db", "db-cache", "children_cache", "sel-state"};

bool is_cbr(const FileSystem* fs)
{
    return fs && fs->fs_type == FS_TYPE_RECONSTRUCTION;
}

CatDb* cat_of(FileSystem* fs)
{
    CbrCatalog* c = cbr_catalog(fs);
    return c && c->db.state ? &c->db : nullptr;
}

FileSystem* tree_fs(const Folder* folder)
{
    return folder && folder->tree ? folder->tree->fs : nullptr;
}

// The catalog of fs when it is open for writing; rows go nowhere else.
CbrCatalog* writing_catalog(FileSystem* fs, const char* op)
{
    CbrCatalog* c = is_cbr(fs) ? cbr_catalog(fs) : nullptr;
    if (!c || !c->db.state || c->db.state->mode != CATDB_WRITE || !c->db.db) {
        log_error("%s: catalog not open for writing", op);
        return nullptr;
    }
    return c;
}

int prepare(CbrCatalog* c, sqlite3_stmt** slot, const char* sql, const char* op)
{
    if (*slot)
        return 0;
    int rc = sqlite3_prepare_v2(c->db.db, sql, -1, slot, nullptr);
    if (rc != SQLITE_OK) {
        *slot = nullptr;
        return catdb_log_error(&c->db, op, __LINE__, rc);
    }
    return 0;
}

// Steps a bound INSERT and makes the statement ready for the next row.
int step_insert(CbrCatalog* c, sqlite3_stmt* s, int bind_rc, const char* op)
{
    int result = 0;
    int rc = bind_rc;
    if (rc != SQLITE_OK)
        result = catdb_log_error(&c->db, op, 1, rc);
    else if ((rc = sqlite3_step(s)) != SQLITE_DONE)
        result = catdb_write_error(&c->db, op, 2, rc);
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        result = catdb_log_error(&c->db, op, 3, rc);
    sqlite3_clear_bindings(s);
    return result;
}

int bind_clean_name(sqlite3_stmt* s, int column, const char* name)
{
    char clean[CATDB_NAME_MAX + 1];
    size_t n = catdb_clean_name(name, name ? strlen(name) : 0, clean, sizeof clean);
    return sqlite3_bind_text(s, column, clean, static_cast<int>(n), SQLITE_TRANSIENT);
}

// An empty root name stays empty: it is the catalog's own root row.
int bind_folder_name(sqlite3_stmt* s, int column, const char* name)
{
    if (!name || !*name)
        return sqlite3_bind_text(s, column, "", 0, SQLITE_STATIC);
    return bind_clean_name(s, column, name);
}

int64_t now_seconds()
{
    return static_cast<int64_t>(time(nullptr));
}

void close_names(CbrFileSystem* cbr)
{
    file_free(&cbr->names_file);
}

void fourcc_text(uint32_t id, char out[5])
{
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(id >> (24 - 8 * i));
        out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[4] = 0;
}

// Flushes and closes a File written through stdio; false when its last
// bytes could not be written.
bool close_written(File** f)
{
    bool ok = true;
    if (*f && (*f)->type == FILE_TYPE_STDIO && (*f)->stream && fflush((*f)->stream) != 0) {
        file_note_write_failure(errno);
        ok = false;
    }
    file_free(f);
    return ok;
}

Media* trail_medium(CbrFileSystem* cbr, Media* md);
bool trail_quitting(const CbrFileSystem* cbr);

void modules_parse_done(int aborted)
{
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (m->parse_done)
            m->parse_done(m, aborted);
}

// ---- phase 1: measuring -------------------------------------------------------------

void clear_parse_state(CbrFileSystem* cbr)
{
    cbr->_clear = 0;
    cbr->n_strong_fils = 0;
    cbr->fence = 0;
    memset(cbr->start_bin, 0, sizeof cbr->start_bin);
    cbr->bn0 = -1;
    memset(cbr->span_cache, 0, sizeof cbr->span_cache);
    cbr->sc_r = cbr->sc_w = 0;
    cbr->i_span = 0;
}

// Reads the next recorded span into the ring; false at the end of "spans".
bool refill(CbrFileSystem* cbr)
{
    if (file_read(cbr->span_in, &cbr->span_cache[cbr->sc_w], kSpanBytes) != kSpanBytes)
        return false;
    cbr->sc_w = (cbr->sc_w + 1) % CBR_SPAN_RING;
    return true;
}

void count_start(CbrFileSystem* cbr, int64_t start)
{
    const int64_t block = start / 512;
    cbr->start_bin[block % 64] += 1;
    if (cbr->bn0 != -1 && block - cbr->bn0 > 0) {
        const int64_t gap = block - cbr->bn0;
        // A failed write is logged by the file layer and sets the sticky
        // flag, which ends the measuring.
        if (cbr->gaps_file)
            file_write(cbr->gaps_file, &gap, sizeof gap);
    }
    cbr->bn0 = block;
}

// Measures one span taken from the ring.
void measure_span(CbrFileSystem* cbr, const Span& s, bool shown)
{
    if (s.start < cbr->fence)
        return;  // inside a file already accepted
    cbr->span = s;
    if (shown)
        progress_set_type(static_cast<int32_t>(s.module));
    FileModule* m = fil_module_find(s.module);
    if (!m)
        return;
    m->type_index = s.type_index;
    m->start = m->end = m->skip_to = s.start;
    const int64_t written = cbr->n_spans;
    // A file-system module reads through its file system's medium: beside
    // the block loop that is the measuring side's own handle on it.
    Media* own = m->kind != 0 && m->fs ? trail_medium(cbr, m->fs->media) : nullptr;
    if (trail_quitting(cbr))
        return;
    if (own)
        std::swap(m->fs->media, own);
    const int r = fil_module_measure(m);
    if (own)
        std::swap(m->fs->media, own);
    // A file that was kept ends where the next may start: spans inside it
    // are never measured, whether or not its module raised the fence.
    if (r == 0 && cbr->n_spans > written)
        cbr_set_skip_to(cbr, cbr->span.end);
    if (r == 0 && m->kind == 0)
        count_start(cbr, s.start);
}

// The end of phase 1 when an input or output file could not be opened.
int32_t parse_abort(CbrFileSystem* cbr)
{
    TfDir* dir = cbr->fs.dir;
    file_free(&cbr->gaps_file);
    close_names(cbr);
    modules_parse_done(1);
    file_free(&cbr->span_in);
    const bool have_new = cbr->span_out != nullptr;
    close_written(&cbr->span_out);
    if (have_new) {
        tf_unlink(dir, "spans");
        tf_rename(dir, "spans1", "spans");
    }
    log_info("Parsing CBR spans aborted");
    progress_next_phase();
    return -1;
}

// Ends the measuring, on either road: its files closed, the measured spans
// put in place of the recorded ones and counted. -3 when the measured spans
// could not all be written.
int32_t end_measuring(CbrFileSystem* cbr, bool failed, bool* build_catalog)
{
    FileSystem* fs = &cbr->fs;
    if (!close_written(&cbr->gaps_file))
        log_error("%s: Can't write %s", "cbr_parse_spans", "gaps");
    close_names(cbr);
    modules_parse_done(0);

    file_free(&cbr->span_in);
    if (!close_written(&cbr->span_out)) {
        // The measured spans are what the catalog is built from: losing
        // their tail loses found files.
        add_error(423);
        failed = true;
    }
    tf_unlink(fs->dir, "spans");
    tf_rename(fs->dir, "spans1", "spans");
    const int64_t kept = tf_file_size(fs->dir, "spans");
    cbr->n_spans = kept > 0 ? kept / kSpanBytes : 0;
    log_info("Done parsing CBR spans, %lld spans", static_cast<long long>(cbr->n_spans));
    progress_next_phase();
    if (failed && !file_write_failed())
        return -3;
    *build_catalog = !progress_aborted() && !file_write_failed();
    return 0;
}

// Phase 1: 0 when it ran (the status tells whether the catalog is built),
// or a negative status.
int32_t measure_spans(CbrFileSystem* cbr, bool* build_catalog)
{
    FileSystem* fs = &cbr->fs;
    *build_catalog = false;
    log_info("Parsing %lld spans", static_cast<long long>(cbr->n_spans));
    cbr->n_spans = 0;
    clear_parse_state(cbr);

    file_free(&cbr->span_in);
    file_free(&cbr->span_out);
    cbr->span_in = tf_open(fs->dir, "spans", "rb", FILE_TYPE_STDIO);
    if (!cbr->span_in)
        return parse_abort(cbr);
    const int64_t size = file_size(cbr->span_in);
    const int64_t count = size > 0 ? size / kSpanBytes : 0;
    if (count == 0) {
        file_free(&cbr->span_in);
        log_info("No CBR spans to process");
        // The catalog is still built (its root alone) and reads the names.
        File* names = tf_open(fs->dir, "cbrnames", "wb", FILE_TYPE_FD);
        const bool named = names && file_write(names, "xx", 3) == 3;
        file_free(&names);
        if (!named)
            return parse_abort(cbr);
        *build_catalog = !progress_aborted() && !file_write_failed();
        return 0;
    }
    cbr->span_out = tf_open(fs->dir, "spans1", "wb", FILE_TYPE_STDIO);
    if (!cbr->span_out)
        return parse_abort(cbr);
    progress_push(0, count);
    progress_set_status(tr_cstr("Reconstructed $p of $P files (phase $e of $E)."));
    progress_set_message(tr_cstr("Current module: $t"));

    int64_t read = 0;
    while (read < count && read < CBR_SPAN_RING - 1 && refill(cbr))
        ++read;

    cbr->gaps_file = tf_open(fs->dir, "gaps", "wb", FILE_TYPE_STDIO);
    // Names are written and read back while files are measured: unbuffered.
    cbr->names_file = tf_open(fs->dir, "cbrnames", "w+b", FILE_TYPE_FD);
    if (!cbr->gaps_file || !cbr->names_file) {
        progress_pop();
        return parse_abort(cbr);
    }
    if (file_write(cbr->names_file, "xx", 3) != 3) {
        progress_pop();
        return parse_abort(cbr);
    }
    cbr->n_strong_fils = 0;
    for (FileModule* m = fil_module_list(); m; m = m->next)
        fil_module_reset(m);
    file_write_failed_clear();
    // Spans are measured in recording order, so the reads go through the
    // medium from its start to its end: a larger read-ahead serves them
    // when the pass's bytes have left the page cache.
    media_advise_sequential(cbr->fs.scan ? cbr->fs.scan->media : cbr->fs.media);

    bool failed = false;
    for (int64_t j = 0; j < count; ++j) {
        if (progress_aborted())
            break;
        progress_set_pos(j);
        if (cbr->sc_r == cbr->sc_w)
            break;
        const Span s = cbr->span_cache[cbr->sc_r];
        cbr->sc_r = (cbr->sc_r + 1) % CBR_SPAN_RING;
        measure_span(cbr, s, true);
        if (file_write_failed()) {
            add_error(423);
            failed = true;
            break;
        }
        if (read < count) {
            if (!refill(cbr))
                break;
            ++read;
        }
    }

    progress_pop();
    return end_measuring(cbr, failed, build_catalog);
}

// ---- measuring beside the block loop ------------------------------------------------

}  // namespace

// What the measuring may still read behind its span's start or the pass
// (a span recorded a little behind the pass); and how much is dropped at once.
constexpr int64_t kKeepBehind = 4 * 1024 * 1024;
constexpr int64_t kForgetStep = 8 * 1024 * 1024;

// mutex guards measure_turn and finished; the fields the block loop sets
// (pass_done, quit, pass_pos, forgotten) are written only in its turn and
// the measuring side's (measure_low, status, build) only in its own, so the
// hand-over under mutex orders them.
struct CbrTrail {
    std::mutex mutex;
    std::condition_variable turn_changed;
    bool measure_turn = false;  // the measuring side runs; the block loop waits
    bool pass_done = false;
    bool quit = false;
    bool finished = false;  // the measuring thread has ended
    int64_t pass_pos = 0;   // every span that starts below it is recorded
    CbrFileSystem* real = nullptr;
    CbrFileSystem* side = nullptr;  // the measuring side's copy of the file system
    ScanContext side_scx{};
    Media* side_media = nullptr;
    FileModule* modules = nullptr;  // the measuring side's module records
    // The display counters of the side that does not run.
    uint64_t counters[DISPLAY_VAR_LIMIT] = {};
    int32_t status = 0;
    bool build = false;
    std::thread thread;
    // A medium larger than memory: the pages both sides are done with are
    // dropped as the pass goes on. Left to the system they would be kept
    // first (they were read twice) and the pages the measuring still needs,
    // read once by the pass, dropped instead, to be read from the medium
    // again.
    bool forget_behind = false;
    int64_t forgotten = 0;    // dropped below here
    int64_t measure_low = 0;  // the measuring reads nothing below here but the margin
};

namespace {

// The two sides take turns: each hands the turn over and waits until it
// comes back (the block loop also stops waiting once the measuring has
// ended). Each side keeps its own display counts: the one that gives up the
// turn swaps them.
void measure_hand_back(CbrTrail* t)
{
    std::unique_lock<std::mutex> lock(t->mutex);
    display_vars_exchange(cbr_folder_name(), t->counters);
    t->measure_turn = false;
    t->turn_changed.notify_all();
    t->turn_changed.wait(lock, [&] { return t->measure_turn; });
}

void pass_hand_over(CbrTrail* t)
{
    std::unique_lock<std::mutex> lock(t->mutex);
    if (t->finished)
        return;
    display_vars_exchange(cbr_folder_name(), t->counters);
    t->measure_turn = true;
    t->turn_changed.notify_all();
    t->turn_changed.wait(lock, [&] { return !t->measure_turn || t->finished; });
}

int64_t recorded_spans(CbrFileSystem* cbr)
{
    const int64_t size = tf_file_size(cbr->fs.dir, "spans");
    return size > 0 ? size / kSpanBytes : 0;
}

// A read that met the end of "spans" leaves the stream at its end: the next
// one must see what was appended since.
bool refill_growing(CbrFileSystem* cbr)
{
    if (refill(cbr))
        return true;
    const int64_t at = file_tell(cbr->span_in);
    if (at >= 0)
        file_seek(cbr->span_in, at - at % kSpanBytes);
    return false;
}

int32_t ring_count(const CbrFileSystem* cbr)
{
    return (cbr->sc_w - cbr->sc_r + CBR_SPAN_RING) % CBR_SPAN_RING;
}

// Measures on the measuring side while the block loop records: the same
// decisions in the same order as measure_spans, each span as soon as the
// block loop has recorded it, each question about later spans answered once
// the block loop has recorded what settles it. The progress frame of the
// measuring is shown only once the block loop has ended.
int32_t trail_measure(CbrFileSystem* cbr, CbrTrail* t, bool* build_catalog)
{
    FileSystem* fs = &cbr->fs;
    *build_catalog = false;
    while (!t->pass_done && recorded_spans(cbr) == 0)
        if (!cbr_trail_wait(cbr))
            return 1;
    if (t->quit)
        return 1;
    if (recorded_spans(cbr) == 0)
        return measure_spans(cbr, build_catalog);  // the block loop has ended
    log_info("Parsing spans while the scan runs");
    cbr->n_spans = 0;
    clear_parse_state(cbr);
    file_free(&cbr->span_in);
    file_free(&cbr->span_out);
    cbr->span_in = tf_open(fs->dir, "spans", "rb", FILE_TYPE_STDIO);
    cbr->span_out = tf_open(fs->dir, "spans1", "wb", FILE_TYPE_STDIO);
    cbr->gaps_file = tf_open(fs->dir, "gaps", "wb", FILE_TYPE_STDIO);
    cbr->names_file = tf_open(fs->dir, "cbrnames", "w+b", FILE_TYPE_FD);
    bool setup = cbr->span_in && cbr->span_out && cbr->gaps_file && cbr->names_file &&
                 file_write(cbr->names_file, "xx", 3) == 3;
    cbr->n_strong_fils = 0;
    for (FileModule* m = fil_module_list(); m; m = m->next)
        fil_module_reset(m);
    media_advise_sequential(t->side_media);

    bool failed = false;
    bool shown = false;
    int64_t j = 0;
    while (setup && !t->quit) {
        if (progress_aborted())
            break;
        while (ring_count(cbr) < CBR_SPAN_RING - 1 && refill_growing(cbr)) {
        }
        if (t->pass_done && !shown) {
            shown = true;
            progress_push(0, recorded_spans(cbr));
            progress_set_status(tr_cstr("Reconstructed $p of $P files (phase $e of $E)."));
            progress_set_message(tr_cstr("Current module: $t"));
        }
        if (cbr->sc_r == cbr->sc_w) {
            if (t->pass_done)
                break;
            // Every span recorded is measured: those to come start about
            // where the pass is.
            t->measure_low = t->pass_pos;
            if (!cbr_trail_wait(cbr))
                break;
            continue;
        }
        if (shown)
            progress_set_pos(j);
        const Span s = cbr->span_cache[cbr->sc_r];
        cbr->sc_r = (cbr->sc_r + 1) % CBR_SPAN_RING;
        t->measure_low = s.start;
        measure_span(cbr, s, shown);
        ++j;
        if (file_write_failed()) {
            add_error(423);
            failed = true;
            break;
        }
    }
    // What ends the measuring before the block loop has ended (an abort, a
    // failed write) ends the scan too: the tail below renames the spans the
    // block loop still writes, so it waits for the block loop's end, or to
    // be told to quit.
    while (!t->pass_done && !t->quit && cbr_trail_wait(cbr)) {
    }
    if (t->quit || !setup) {
        // Nothing of it is kept: the scan ends without measuring, or the
        // spans are measured after the block loop as before.
        file_free(&cbr->gaps_file);
        close_names(cbr);
        file_free(&cbr->span_in);
        close_written(&cbr->span_out);
        for (const char* name : {"spans1", "gaps", "cbrnames"})
            if (tf_file_exists(fs->dir, name) == 0)
                tf_unlink(fs->dir, name);
        if (!t->quit)
            return measure_spans(cbr, build_catalog);
        return 1;
    }
    if (!shown)
        progress_push(0, 0);
    progress_pop();
    return end_measuring(cbr, failed, build_catalog);
}

void trail_main(CbrTrail* t)
{
    fil_modules_use(t->modules);
    {
        std::unique_lock<std::mutex> lock(t->mutex);
        t->turn_changed.wait(lock, [&] { return t->measure_turn; });
    }
    t->status = trail_measure(t->side, t, &t->build);
    fil_modules_use(nullptr);
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!t->pass_done)
        display_vars_exchange(cbr_folder_name(), t->counters);
    t->finished = true;
    t->measure_turn = false;
    t->turn_changed.notify_all();
}

// Ends the measuring thread and hands its state to the file system and the
// registry's module records, as if it had run after the block loop.
void trail_end(CbrFileSystem* cbr, bool keep)
{
    CbrTrail* t = cbr->trail;
    if (t->thread.joinable())
        t->thread.join();
    fil_modules_clone_end(t->modules);
    t->modules = nullptr;
    if (keep) {
        // Everything after the file system's common part is the measuring's.
        constexpr size_t from = offsetof(CbrFileSystem, builtin_off);
        memcpy(reinterpret_cast<uint8_t*>(cbr) + from, reinterpret_cast<const uint8_t*>(t->side) + from,
               offsetof(CbrFileSystem, trail) - from);
    }
    free(t->side);
    media_free_reader(t->side_media);
    t->side_media->file = nullptr;
    delete t->side_media;
    cbr->trail = nullptr;
    delete t;
}

// ---- phase 2: the catalog -------------------------------------------------------------

void remove_old_catalog(FileSystem* fs)
{
    for (const char* name : kCatalogFiles)
        if (tf_file_exists(fs->dir, name) == 0)
            tf_unlink(fs->dir, name);
}

// 0, or the failed commit of the catalog (catdb_close).
int close_all(CbrFileSystem* cbr)
{
    file_free(&cbr->span_in);
    return cbr_close_catalog(&cbr->fs);
}

// Names and files every measured span; 0, or the status that ends the
// reconstruction.
int32_t build_catalog(CbrFileSystem* cbr)
{
    FileSystem* fs = &cbr->fs;
    CatDb* cat = cat_of(fs);
    progress_push(0, cbr->n_spans);
    progress_set_message(tr_cstr("Created $p of $P nodes"));
    log_info("Creating CBR catalog tree");
    close_all(cbr);
    if (!cat) {
        progress_pop();
        log_info("CBR create cat nodes aborted");
        return -40;
    }
    remove_old_catalog(fs);
    // A fresh catalog numbers from the root again, and every folder gets
    // its row in it.
    fs->biggest_id = static_cast<uint64_t>(fs->id_root);
    FolderTree* tree = cbr_tree();
    if (tree) {
        tree_reset(tree);
        tree->max_dir_entries = static_cast<int32_t>(fs->max_dir_entries);
        tree->fs = fs;
    }

    auto abort_tail = [&](int32_t status) {
        progress_pop();
        close_all(cbr);
        log_info("CBR create cat nodes aborted");
        return status;
    };

    int r = catdb_open_write(cat);
    if (r != 0)
        return abort_tail(r);
    cbr->names_file = tf_open(fs->dir, "cbrnames", "rb", FILE_TYPE_FD);
    if (!cbr->names_file)
        return abort_tail(-1);
    fs->cat_mode = 1;
    cbr->span_in = tf_open(fs->dir, "spans", "rb", FILE_TYPE_STDIO);
    if (!cbr->span_in) {
        // Without the measured spans nothing found can be listed: the scan
        // must not end as a success with an empty catalog.
        add_error(171);
        return abort_tail(-1);
    }
    for (int64_t i = 0; i < cbr->n_spans; ++i) {
        progress_set_pos(i);
        if (progress_aborted()) {
            add_error(173);
            return abort_tail(0);
        }
        Span s;
        if (file_read(cbr->span_in, &s, kSpanBytes) != kSpanBytes)
            break;
        if (!(s.flags & SPAN_START))
            continue;
        if (FileModule* m = fil_module_find(s.module)) {
            cbr->span = s;
            // A file the catalog could not take ends the catalog: listing
            // the others as the whole result would hide it.
            if (int filed = fil_module_name_file(m, &s); filed == -3 || filed == -40)
                return abort_tail(filed);
        } else {
            char id[5];
            fourcc_text(s.module, id);
            log_error("No FM with fm_id %s", id);
        }
    }
    progress_pop();
    if (int closed = close_all(cbr); closed != 0) {
        log_info("CBR create cat nodes aborted");
        return closed;
    }
    log_info("CBR create cat nodes complete");
    return 0;
}

// ---- gaps ------------------------------------------------------------------------------

int compare_i64(void*, const void* a, const void* b)
{
    int64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x > y ? 1 : (x < y ? -1 : 0);
}

void add_gap_pair(CbrGapTable* table, int64_t value, int64_t count)
{
    auto& pairs = table->pairs;
    auto at = pairs.begin();
    while (at != pairs.end() && at->second >= count)
        ++at;
    pairs.insert(at, {value, count});
}

// ---- archive ---------------------------------------------------------------------------

int32_t archive_fm_list(Archive* a)
{
    int r = archive_start_block(a, "fmlist", 1);
    if (r == 0)
        r = archive_put_int(a, "n", 0);
    if (r == 0)
        r = archive_put_int(a, "size", kFmRecord);
    int e = archive_end_block(a, "fmlist");
    if (r == 0)
        r = e;
    if (r != 0)
        log_error("%s: archive error for %d", "cbr_archive_fm_list", r);
    return r;
}

int32_t unarchive_fm_list(Archive* a)
{
    int r = archive_start_block(a, "fmlist", 0);
    if (r != 0) {
        log_error("%s: archive error for %d", "cbr_unarchive_fm_list", r);
        return r;
    }
    int32_t n = 0, size = 0;
    int32_t result = 0;
    if ((r = archive_get_int(a, "n", &n)) || (r = archive_get_int(a, "size", &size))) {
        log_error("%s: archive error for %d", "cbr_unarchive_fm_list", r);
        result = r;
    } else if (n < 0 || n > kFmRecordsMax || size != kFmRecord) {
        result = -1;
    } else if (n > 0) {
        if ((r = archive_get_bytes(a, "data")) != 0) {
            log_error("%s: archive error for %d", "cbr_unarchive_fm_list", r);
            result = r;
        } else if (!a->scratch || a->scratch->count != n * kFmRecord) {
            result = -1;
        } else {
            // Module ids of an earlier program session: reported, not used.
            for (int32_t i = 0; i < n; ++i) {
                const uint8_t* rec = a->scratch->data + static_cast<size_t>(i) * kFmRecord;
                char path[257];
                memcpy(path, rec, 256);
                path[256] = 0;
                uint32_t id;
                uint16_t subtype;
                memcpy(&id, rec + 256, 4);
                memcpy(&subtype, rec + 260, 2);
                char text[5];
                fourcc_text(id, text);
                log_error("Archived FM path %s (fm_id=%s subtype=%x) does not exist in the current program session",
                          path, text, subtype);
            }
        }
    }
    archive_end_block(a, "fmlist");
    return result;
}

}  // namespace

// ---- set-up and life ----------------------------------------------------------------------

CbrCatalog* cbr_catalog(FileSystem* fs)
{
    return is_cbr(fs) ? cbr_of(fs)->catalog : nullptr;
}

int cbr_set_operations(FileSystem* fs)
{
    if (!fs)
        return -12;
    CbrFileSystem* cbr = cbr_of(fs);
    fs->destroy = cbr_fs_destroy;
    fs->post_scan = cbr_parse_spans;
    fs->recover_selected = cbr_recover_selected;
    fs->recover_node = cbr_recover_node;
    fs->select_nodes = cbr_select_nodes;
    fs->root_child_count = cbr_root_child_count;
    fs->node_info = cbr_db_node_info;
    fs->children = cbr_children;
    fs->extents = cbr_node_extents;
    fs->close_catalog = [](FileSystem* f) { cbr_close_catalog(f); };
    fs->archive = cbr_archive;
    fs->unarchive = cbr_unarchive;
    // A whole-scan search sizes its walk by the node count.
    fs->node_count = [](FileSystem* f) -> int32_t {
        CbrFileSystem* c = cbr_of(f);
        return c->catalog ? catdb_node_count(&c->catalog->db) : 0;
    };
    if (!cbr->catalog) {
        cbr->catalog = new (std::nothrow) CbrCatalog{};
        if (!cbr->catalog)
            return -10;
        if (int r = catdb_init(&cbr->catalog->db, fs); r != 0) {
            delete cbr->catalog;
            cbr->catalog = nullptr;
            return r;
        }
        cbr->catalog->db.create_hook = cbr_create_table;
        cbr->catalog->db.close_hook = cbr_finalize_statements;
    }
    return 0;
}

void cbr_fs_destroy(FileSystem* fs)
{
    if (!fs)
        return;
    CbrFileSystem* cbr = cbr_of(fs);
    if (cbr->catalog) {
        catdb_free(&cbr->catalog->db);
        delete cbr->catalog;
        cbr->catalog = nullptr;
    }
    fs->cat_mode = 0;
    file_free(&cbr->span_out);
    file_free(&cbr->span_in);
    file_free(&cbr->gaps_file);
    close_names(cbr);
    delete cbr->gap_table;
    cbr->gap_table = nullptr;
    if (FolderTree* tree = cbr_tree(); tree && tree->fs == fs)
        tree->fs = nullptr;
}

int cbr_close_catalog(FileSystem* fs)
{
    if (!is_cbr(fs))
        return 0;
    int r = 0;
    if (CatDb* cat = cat_of(fs))
        r = catdb_close(cat);
    close_names(cbr_of(fs));
    fs->cat_mode = 0;
    return r;
}

// ---- the post-scan step ---------------------------------------------------------------------

namespace {

std::atomic<bool> g_trail_allowed{true};

}  // namespace

void cbr_trail_allow(bool allow)
{
    g_trail_allowed.store(allow);
}

void cbr_trail_start(CbrFileSystem* cbr, Media* md)
{
    if (!cbr || cbr->trail || !md || !cbr->fs.scan || !cbr->fs.dir || !g_trail_allowed.load())
        return;
    auto* t = new (std::nothrow) CbrTrail;
    if (!t)
        return;
    t->real = cbr;
    t->side = static_cast<CbrFileSystem*>(malloc(sizeof(CbrFileSystem)));
    t->side_media = new (std::nothrow) Media(*md);
    bool ok = t->side && t->side_media;
    if (t->side_media) {
        t->side_media->rd = nullptr;
        t->side_media->window_step = 0;
        t->side_media->window_len = 0;
        // Its own reader on its own descriptors: the block loop's reader
        // and its position stay the block loop's.
        ok = ok && setup_reader(t->side_media, 0, nullptr) == 0;
    }
    if (ok) {
        memcpy(static_cast<void*>(t->side), static_cast<const void*>(cbr), sizeof *cbr);
        // The streams are the block loop's; the measuring opens its own.
        t->side->span_out = t->side->span_in = t->side->gaps_file = t->side->names_file = nullptr;
        t->side_scx = *cbr->fs.scan;
        t->side_scx.media = t->side_media;
        t->side_scx.cbr = &t->side->fs;
        t->side->fs.scan = &t->side_scx;
        t->side->trail = t;
        t->modules = fil_modules_clone(&t->side_scx);
        ok = t->modules != nullptr;
    }
    if (ok) {
        const int64_t budget = os::memory_budget();
        t->forget_behind = budget > 0 && media_size(md) > budget / 2;
        // The measuring side starts from the counts of now, as it would
        // after the block loop; it clears those it keeps before it counts.
        display_vars_exchange(cbr_folder_name(), t->counters);
        uint64_t now[DISPLAY_VAR_LIMIT];
        memcpy(now, t->counters, sizeof now);
        display_vars_exchange(cbr_folder_name(), t->counters);
        memcpy(t->counters, now, sizeof now);
        cbr->trail = t;
        try {
            t->thread = std::thread(trail_main, t);
        } catch (...) {
            cbr->trail = nullptr;
            ok = false;
        }
    }
    if (!ok) {
        fil_modules_clone_end(t->modules);
        free(t->side);
        if (t->side_media) {
            media_free_reader(t->side_media);
            t->side_media->file = nullptr;
            delete t->side_media;
        }
        delete t;
    }
}

int cbr_trail_step(CbrFileSystem* cbr, int64_t pos)
{
    CbrTrail* t = cbr ? cbr->trail : nullptr;
    if (!t || t->finished)
        return 0;
    // The measuring side reads "spans" through its own stream: what could
    // not be written out is lost to it and to the catalog alike.
    if (File* f = cbr->span_out; f && f->type == FILE_TYPE_STDIO && f->stream && fflush(f->stream) != 0) {
        f->error = errno;
        add_error(593);
        log_error("Can't write span: %d", f->error);
        return -3;
    }
    t->pass_pos = pos;
    if (t->forget_behind) {
        const int64_t low = std::min(pos, t->measure_low) - kKeepBehind;
        if (low - t->forgotten >= kForgetStep) {
            media_forget_cached(t->side_media, t->forgotten, low);
            t->forgotten = low;
        }
    }
    pass_hand_over(t);
    return 0;
}

void cbr_trail_cancel(CbrFileSystem* cbr)
{
    CbrTrail* t = cbr ? cbr->trail : nullptr;
    if (!t)
        return;
    t->quit = true;
    pass_hand_over(t);
    trail_end(cbr, false);
}

bool cbr_trail_settled(const CbrFileSystem* cbr, int64_t limit)
{
    const CbrTrail* t = cbr ? cbr->trail : nullptr;
    if (!t || t->side != cbr || t->pass_done || t->quit)
        return true;
    return limit != 0 && t->pass_pos > limit;
}

namespace {

// The measuring side's handle on md when it measures beside the block loop
// (none otherwise). A file system on another medium than the one scanned is
// measured only once the block loop has ended.
Media* trail_medium(CbrFileSystem* cbr, Media* md)
{
    CbrTrail* t = cbr ? cbr->trail : nullptr;
    if (!t || t->side != cbr || !md)
        return nullptr;
    if (t->real->fs.scan && md == t->real->fs.scan->media)
        return t->side_media;
    while (!t->pass_done && cbr_trail_wait(cbr)) {
    }
    return nullptr;
}

bool trail_quitting(const CbrFileSystem* cbr)
{
    const CbrTrail* t = cbr ? cbr->trail : nullptr;
    return t && t->side == cbr && t->quit;
}

}  // namespace

bool cbr_trail_wait(CbrFileSystem* cbr)
{
    CbrTrail* t = cbr ? cbr->trail : nullptr;
    if (!t || t->side != cbr || t->pass_done || t->quit)
        return false;
    measure_hand_back(t);
    return !t->quit;
}

int32_t cbr_parse_spans(FileSystem* fs)
{
    if (!is_cbr(fs) || !fs->dir)
        return -1;
    CbrFileSystem* cbr = cbr_of(fs);
    bool build = false;
    int32_t r;
    if (CbrTrail* t = cbr->trail) {
        t->pass_done = true;
        pass_hand_over(t);
        r = t->status;
        build = t->build;
        trail_end(cbr, true);
    } else {
        r = measure_spans(cbr, &build);
    }
    if (r != 0 || !build)
        return r;
    r = build_catalog(cbr);
    if (r < 0)
        return r;
    if (progress_aborted() || file_write_failed())
        return 0;
    CatDb* cat = cat_of(fs);
    if ((r = catdb_create_index(cat, "pid")) != 0)
        return r;
    if (progress_aborted())
        return 0;
    if ((r = catdb_fix_num_children(cat)) != 0)
        return r;
    if (progress_aborted())
        return 0;
    // The commit keeps the catalog's rows; a failed one fails the scan.
    return close_all(cbr);
}

// ---- catalog hooks and row writers ---------------------------------------------------------

int cbr_create_table(CatDb* cat, FileSystem* fs)
{
    int r = catdb_exec(cat, kNodesTable);
    if (r != 0)
        return r;
    if (catdb_count_nodes(cat) == 0)
        return cbr_db_write_folder(fs, "", fs->id_root, 0);
    return 0;
}

void cbr_finalize_statements(CatDb* cat, FileSystem* fs)
{
    CbrCatalog* c = cbr_catalog(fs);
    if (!c)
        return;
    catdb_finalize_statement(cat, &c->folder_insert);
    catdb_finalize_statement(cat, &c->file_insert);
    catdb_finalize_statement(cat, &c->info_query);
}

int cbr_db_write_folder(FileSystem* fs, const char* name, int64_t id, int64_t pid)
{
    const char* op = "cbr_db_write_folder";
    CbrCatalog* c = writing_catalog(fs, op);
    if (!c || prepare(c, &c->folder_insert, kFolderInsert, op) != 0)
        return -40;
    sqlite3_stmt* s = c->folder_insert;
    int rc = bind_folder_name(s, 1, name);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 2, id);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 3, pid);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 4, now_seconds());
    return step_insert(c, s, rc, op);
}

int cbr_write_folder_row(Folder* folder)
{
    FileSystem* fs = tree_fs(folder);
    if (!folder || !is_cbr(fs)) {
        log_error("%s: no reconstruction file system", "cbr_write_folder_row");
        return -1;
    }
    folder->id = static_cast<int64_t>(++fs->biggest_id);
    char name[kFolderRowName + 1];
    const Folder* parent = folder->parent;
    if (!parent || parent->root_marker) {
        snprintf(name, sizeof name, "%s", folder->name);
        folder->pid = fs->id_root;
    } else {
        char full[FOLDER_NAME_MAX + 16];
        folder_display_name(folder, full, sizeof full);
        const size_t n = catdb_utf8_cut(full, strlen(full), kFolderRowName);
        memcpy(name, full, n);
        name[n] = 0;
        folder->pid = parent->id;
    }
    return cbr_db_write_folder(fs, name, folder->id, folder->pid);
}

int cbr_db_write_node(Folder* folder, const char* name, Span* span, const int64_t* when)
{
    const char* op = "cbr_db_write_node";
    FileSystem* fs = tree_fs(folder);
    CbrCatalog* c = span ? writing_catalog(fs, op) : nullptr;
    if (!c || prepare(c, &c->file_insert, kFileInsert, op) != 0)
        return -40;
    const int64_t id = static_cast<int64_t>(++fs->biggest_id);
    sqlite3_stmt* s = c->file_insert;
    int rc = bind_clean_name(s, 1, name);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 2, id);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 3, folder->id);
    if (rc == SQLITE_OK) {
        if (span->flags & SPAN_COMPLETE)
            rc = sqlite3_bind_int(s, 4, 1);
        else if (span->flags & SPAN_TRUNCATED)
            rc = sqlite3_bind_int(s, 4, 2);
        else
            rc = sqlite3_bind_null(s, 4);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 5, span->start);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 6, span->end - span->start);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 7, when ? *when : now_seconds());
    if (rc == SQLITE_OK) {
        if (span->hfs_type == 0 && span->hfs_creator == 0) {
            rc = sqlite3_bind_null(s, 8);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_null(s, 9);
        } else {
            rc = sqlite3_bind_int64(s, 8, span->hfs_type);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_int64(s, 9, span->hfs_creator);
        }
    }
    return step_insert(c, s, rc, op);
}

// ---- browsing, selection, recovery ----------------------------------------------------------

int32_t cbr_db_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode)
{
    const char* op = "cbr_db_node_info";
    CatDb* cat = cat_of(fs);
    if (!cat || !info)
        return -12;
    const uint64_t base = fs_keynum_base(fs);
    if (keynum_node(id) == KEYNUM_FS_ROOT) {
        if (mode == NODE_INFO_ALL) {
            memset(info, 0, sizeof *info);
            info->keynum = base | KEYNUM_FS_ROOT;
            info->id = KEYNUM_FS_ROOT;
            info->parent_id = KEYNUM_NO_PARENT;
            snprintf(info->name, sizeof info->name, "%s", fs_title(fs));
            info->flags = NODE_FOLDER;
            const int64_t started = fs->scan ? fs->scan->start_time.sec : 0;
            info->modified = info->created = started;
        } else {
            info->flags &= ~static_cast<uint32_t>(NODE_SELECTION_MASK);
        }
        info->flags |= fs->root_selection & NODE_SELECTION_MASK;
        uint32_t n = 0;
        info->num_children = catdb_get_num_children(cat, fs->id_root, &n) < 0 ? 0 : static_cast<int32_t>(n);
        return 0;
    }
    if (cat->state->mode != CATDB_READ) {
        catdb_open(cat, CATDB_READ);
        if (cat->state->mode != CATDB_READ)
            return -40;
        fs->cat_mode = 2;
    }
    const auto node = static_cast<int64_t>(keynum_node(id));
    if (mode == NODE_INFO_SELECTION) {
        int state = 0;
        int r = catdb_get_selection(cat, node, &state);
        if (r != 0)
            return r;
        info->flags = (info->flags & ~static_cast<uint32_t>(NODE_SELECTION_MASK)) | static_cast<uint32_t>(state);
        return 0;
    }
    CbrCatalog* c = cbr_catalog(fs);
    if (prepare(c, &c->info_query, kInfoQuery, op) != 0)
        return -40;
    sqlite3_stmt* s = c->info_query;
    memset(info, 0, sizeof *info);
    int result = 0;
    int rc = sqlite3_bind_int64(s, 1, node);
    if (rc != SQLITE_OK) {
        result = catdb_log_error(cat, op, 1, rc);
    } else if ((rc = sqlite3_step(s)) == SQLITE_DONE) {
        log_error("%s: keynum %lld not found", op, static_cast<long long>(node));
        result = -12;
    } else if (rc != SQLITE_ROW) {
        result = catdb_log_error(cat, op, 2, rc);
    } else {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const size_t length = name ? static_cast<size_t>(sqlite3_column_bytes(s, 0)) : 0;
        const size_t n = catdb_utf8_cut(name, length, CATDB_NAME_MAX);
        if (n)
            memcpy(info->name, name, n);
        info->name[n] = 0;
        int state = 0;
        if (catdb_get_selection(cat, node, &state) != 0) {
            log_error("%s: Can't get selection for keynum %lld", op, static_cast<long long>(node));
            state = 0;
        }
        info->flags = static_cast<uint32_t>(state);
        info->keynum = base | static_cast<uint64_t>(node);
        info->id = static_cast<uint64_t>(node);
        info->parent_id = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
        info->modified = info->created = sqlite3_column_int64(s, 6);
        if (sqlite3_column_int(s, 2) == 1) {
            info->flags |= NODE_FOLDER;
            info->num_children = sqlite3_column_int(s, 3);
        } else {
            const int64_t start = sqlite3_column_int64(s, 4);
            const int64_t size = sqlite3_column_int64(s, 5);
            info->data_size = size > 0 ? static_cast<uint64_t>(size) : 0;
            info->type = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
            info->creator = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
            info->extent_count = 1;
            info->extents[0] = FsExtent{start, size};
        }
    }
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK && result == 0)
        result = catdb_log_error(cat, op, 3, rc);
    return result;
}

int32_t cbr_root_child_count(FileSystem* fs)
{
    CatDb* cat = cat_of(fs);
    uint32_t n = 0;
    if (!cat || catdb_get_num_children(cat, fs->id_root, &n) < 0)
        return 0;
    return static_cast<int32_t>(n);
}

int32_t cbr_children(FileSystem* fs, uint64_t id, DArray* infos)
{
    CatDb* cat = cat_of(fs);
    return cat ? catdb_children_node_infos(cat, static_cast<int64_t>(keynum_node(id)), infos) : -12;
}

int32_t cbr_select_nodes(FileSystem* fs, DArray* keys, int select)
{
    CatDb* cat = cat_of(fs);
    return cat ? catdb_select_node(cat, keys, select) : -12;
}

int32_t cbr_recover_selected(FileSystem* fs, const char* destination)
{
    CatDb* cat = cat_of(fs);
    return cat ? catdb_recover_selected(cat, destination) : -12;
}

int32_t cbr_recover_node(FileSystem* fs, uint64_t id, const char* destination, char* path, int32_t size)
{
    CatDb* cat = cat_of(fs);
    if (!cat)
        return -12;
    return catdb_recover_node(cat, static_cast<int64_t>(keynum_node(id)), destination, path,
                              size > 0 ? static_cast<size_t>(size) : 0);
}

DArray* cbr_node_extents(FileSystem* fs, uint64_t id, int fork)
{
    if (fork != 0)
        return nullptr;
    NodeInfo info{};
    if (cbr_db_node_info(fs, id, &info, NODE_INFO_ALL) != 0 || (info.flags & NODE_FOLDER))
        return nullptr;
    DArray* out = darray_new(0, 0);
    if (!out)
        return nullptr;
    out->elem_size = sizeof(FsExtent);
    FsExtent e{info.extents[0].start, static_cast<int64_t>(info.data_size)};
    if (!darray_append(out, &e, 1)) {
        darray_free(out);
        return nullptr;
    }
    return out;
}

// ---- gap statistics --------------------------------------------------------------------------

int cbr_compute_gap_stats(CbrFileSystem* cbr)
{
    if (!cbr)
        return -12;
    FileSystem* fs = &cbr->fs;
    if (!cbr->gap_table) {
        cbr->gap_table = new (std::nothrow) CbrGapTable;
        if (!cbr->gap_table)
            return -10;
    }
    cbr->gap_table->pairs.clear();
    const int64_t size = tf_file_size(fs->dir, "gaps");
    const int64_t count = size > 0 ? size / 8 : 0;
    if (count == 0)
        return 0;
    DArray* buffer = darray_pool_get_named("sort");
    if (!buffer || darray_reserve(buffer, kSortBuffer, false) != 0) {
        darray_free(buffer);
        add_error(424);
        return -10;
    }
    MergeSort job{};
    job.buffer = buffer->data;
    job.records_per_chunk = kSortBuffer / 8;
    job.record_count = count;
    job.record_size = 8;
    job.compare = compare_i64;
    job.folder = fs->dir;
    snprintf(job.title, sizeof job.title, tr_cstr("Sorting %s start gaps"), cbr_folder_name());
    const int64_t sorted = merge_sort_file(&job, "gaps", "gaps");
    darray_free(buffer);
    if (sorted < 0) {
        add_error(424);
        return -1;
    }
    File* f = tf_open(fs->dir, "gaps", "rb", FILE_TYPE_STDIO);
    if (!f)
        return -1;
    int64_t value = 0, run = 0, current = 0;
    while (file_read(f, &value, sizeof value) == static_cast<int32_t>(sizeof value)) {
        if (run > 0 && value == current) {
            ++run;
            continue;
        }
        if (run > 0)
            add_gap_pair(cbr->gap_table, current, run);
        current = value;
        run = 1;
    }
    if (run > 0)
        add_gap_pair(cbr->gap_table, current, run);
    file_free(&f);
    const auto& pairs = cbr->gap_table->pairs;
    for (size_t i = 0; i < pairs.size(); ++i)
        log_info("gap[%d]: value=%llx count=%lld", static_cast<int>(i),
                 static_cast<unsigned long long>(pairs[i].first), static_cast<long long>(pairs[i].second));
    return 0;
}

void cbr_gap_stats(FileModule* m)
{
    if (CbrFileSystem* cbr = cbr_current(m))
        cbr_compute_gap_stats(cbr);
}

// ---- archive ----------------------------------------------------------------------------------

int32_t cbr_archive(FileSystem* fs, Archive* a)
{
    if (!is_cbr(fs) || !a)
        return -12;
    CbrFileSystem* cbr = cbr_of(fs);
    const char* folder = tf_path(fs->dir);
    int r = archive_start_block(a, "cbr", 1);
    if (r != 0) {
        log_error("%s: archive error for %d", "cbr_archive", r);
        return r;
    }
    (void)((r = archive_put_int64(a, "n_spans", cbr->n_spans)) ||
           (r = archive_put_bytes(a, "span", &cbr->span, sizeof cbr->span)) ||
           (r = archive_put_bytes(a, "preselect_array", cbr->preselect_array, sizeof cbr->preselect_array)) ||
           (r = archive_put_int(a, "_clear", cbr->_clear)) ||
           (r = archive_put_int(a, "n_strong_fils", cbr->n_strong_fils)) ||
           (r = archive_put_int64(a, "fence", cbr->fence)) ||
           (r = archive_put_bytes(a, "start_bin", cbr->start_bin, sizeof cbr->start_bin)) ||
           (r = archive_put_int64(a, "bn0", cbr->bn0)) ||
           (r = archive_put_bytes(a, "span_cache", cbr->span_cache, sizeof cbr->span_cache)) ||
           (r = archive_put_int(a, "sc_r", cbr->sc_r)) || (r = archive_put_int(a, "sc_w", cbr->sc_w)) ||
           (r = archive_put_int64(a, "i_span", cbr->i_span)) || (r = _archive_fp(a, cbr->span_out, folder)) ||
           (r = _archive_fp(a, cbr->gaps_file, folder)) || (r = _archive_fp(a, cbr->names_file, folder)));
    if (r != 0) {
        log_error("%s: archive error for %d", "cbr_archive", r);
        archive_end_block(a, "cbr");
        return r;
    }
    r = archive_fm_list(a);
    int e = archive_end_block(a, "cbr");
    if (r == 0 && e != 0) {
        log_error("%s: archive error for %d", "cbr_archive", e);
        r = e;
    }
    return r;
}

int32_t cbr_unarchive(FileSystem* fs, Archive* a)
{
    if (!is_cbr(fs) || !a)
        return -12;
    CbrFileSystem* cbr = cbr_of(fs);
    const char* folder = tf_path(fs->dir);
    int r = archive_start_block(a, "cbr", 0);
    if (r != 0) {
        log_error("%s: archive error for %d", "cbr_unarchive_", r);
        return r;
    }
    if (a->version < 4) {
        archive_end_block(a, "cbr");
        return -1;
    }
    int32_t sc_r = 0, sc_w = 0;
    file_free(&cbr->span_out);
    file_free(&cbr->gaps_file);
    close_names(cbr);
    (void)((r = archive_get_int64(a, "n_spans", &cbr->n_spans)) ||
           (r = unarchive_bytes_copy(a, "span", &cbr->span, sizeof cbr->span)) ||
           (r = unarchive_bytes_copy(a, "preselect_array", cbr->preselect_array, sizeof cbr->preselect_array)) ||
           (r = archive_get_int(a, "_clear", &cbr->_clear)) ||
           (r = archive_get_int(a, "n_strong_fils", &cbr->n_strong_fils)) ||
           (r = archive_get_int64(a, "fence", &cbr->fence)) ||
           (r = unarchive_bytes_copy(a, "start_bin", cbr->start_bin, sizeof cbr->start_bin)) ||
           (r = archive_get_int64(a, "bn0", &cbr->bn0)) ||
           (r = unarchive_bytes_copy(a, "span_cache", cbr->span_cache, sizeof cbr->span_cache)) ||
           (r = archive_get_int(a, "sc_r", &sc_r)) || (r = archive_get_int(a, "sc_w", &sc_w)) ||
           (r = archive_get_int64(a, "i_span", &cbr->i_span)));
    // Ring indexes from a file index the ring only when they lie in it.
    cbr->sc_r = sc_r >= 0 && sc_r < CBR_SPAN_RING ? sc_r : 0;
    cbr->sc_w = sc_w >= 0 && sc_w < CBR_SPAN_RING ? sc_w : 0;
    // A file that is gone (-1) leaves its slot empty; a damaged archive
    // ends the reading.
    for (File** f : {&cbr->span_out, &cbr->gaps_file, &cbr->names_file}) {
        if (r != 0)
            break;
        int e = unarchive_fp(a, f, folder);
        if (e != 0 && e != -1)
            r = e;
    }
    if (r != 0) {
        log_error("%s: archive error for %d", "cbr_unarchive_", r);
        archive_end_block(a, "cbr");
        return r;
    }
    int32_t result = unarchive_fm_list(a);
    archive_end_block(a, "cbr");
    return result;
}
