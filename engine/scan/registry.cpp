/*
 * Holds the process's list of file modules and drives them through a scan. Modules are appended
 * once, given file types, and then filled with preferences read from the property tree. During a
 * scan the start test writes a span when a module recognises the data, measuring fills in its end,
 * and naming puts a finished span into the folder tree. A module's own hook takes precedence over
 * the generic path built on its simple functions. A thorough scan's thread can be switched to a
 * cloned list, whose records are later copied back over the originals.
 */
#include "engine/scan/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/runtime/settings.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/span_capture.h"

namespace {

// The list is append-only here, and g_sizes is indexed by list position, so any change to the
// order or length of one must be made to the other.
FileModule* g_head = nullptr;
int32_t g_count = 0;
std::vector<uint32_t> g_sizes;  // record size of each module, in list order
// The measuring side of a thorough scan keeps its own copy of every record
// (fil_modules_clone); on its thread the registry answers with those.
thread_local FileModule* t_list = nullptr;

// Records may be larger than FileModule because a module keeps its own data behind the common
// part. The memory is zeroed, so hooks that are not set later read as null and the generic paths
// apply.
FileModule* append_module(uint32_t id, uint32_t size)
{
    auto* m = static_cast<FileModule*>(calloc(1, size));
    if (!m)
        return nullptr;
    m->id = id;
    m->file_types = darray_new(0, 0);
    if (!m->file_types) {
        free(m);
        return nullptr;
    }
    m->file_types->elem_size = sizeof(FileType);
    // Walking a pointer to the link, not to the record, lets the first module be stored in g_head
    // by the same code as later ones.
    FileModule** tail = &g_head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = m;
    g_count += 1;
    g_sizes.push_back(size);
    return m;
}

FileType* types(const FileModule* m)
{
    return m && m->file_types ? reinterpret_cast<FileType*>(m->file_types->data) : nullptr;
}

int32_t type_count(const FileModule* m)
{
    return m && m->file_types ? m->file_types->count : 0;
}

CbrFileSystem* running_cbr(const FileModule* m)
{
    return cbr_current(m);
}

// Null while the module has no scan context, which makes the generic start test report no hit and
// the generic measuring fail with 2.
Media* running_media(const FileModule* m)
{
    return m && m->scx ? m->scx->media : nullptr;
}

}  // namespace

// Lookups on a thread that was given clones must return those clones, so that it does not write
// into the records another thread is using.
FileModule* fil_module_list()
{
    return t_list ? t_list : g_head;
}

int32_t fil_module_count()
{
    return g_count;
}

// Compares addresses in the main list, so a cloned record gives -1 even though its original has a
// position.
int32_t fil_module_position(const FileModule* m)
{
    int32_t i = 0;
    for (FileModule* p = g_head; p; p = p->next, ++i)
        if (p == m)
            return i;
    return -1;
}

// Refuses an id that is already taken, unlike fil_module_get, and copies the four function
// pointers out of ops, so ops need not outlive the call.
FileModule* fil_module_new(uint32_t id, uint32_t size, const FileModuleOps* ops)
{
    if (id == 0 || size < sizeof(FileModule) || !ops) {
        log_error("%s: Invalid input", "fil_module_new");
        return nullptr;
    }
    if (fil_module_find(id)) {
        log_error("%s: Existing module with id 0x%08X", "fil_module_new", id);
        return nullptr;
    }
    FileModule* m = append_module(id, size);
    if (!m)
        return nullptr;
    m->first_bytes = ops->first_bytes;
    m->simple_start_test = ops->simple_start_test;
    m->simple_measure = ops->simple_measure;
    m->simple_name = ops->simple_name;
    return m;
}

// An existing record is returned as it is, whatever size was asked for; id and size are checked
// only when a record has to be made.
FileModule* fil_module_get(uint32_t id, uint32_t size)
{
    if (FileModule* m = fil_module_find(id))
        return m;
    if (id == 0 || size < sizeof(FileModule))
        return nullptr;
    return append_module(id, size);
}

FileModule* fil_module_find(uint32_t id)
{
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (m->id == id)
            return m;
    return nullptr;
}

// Splits path into folder, stem and extension: "Pictures/Raw/img.tar.gz" gives "Pictures/Raw",
// "img.tar" and "gz". Without a slash the folder is the empty string, and without a dot the
// extension is null. Once the entry is appended, the array's copy holds the three strings.
FileType* fil_module_add_file_type(FileModule* m, uint32_t index, const char* path, int64_t default_max_size)
{
    if (!m || !path)
        return nullptr;
    const char* slash = strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    FileType t{};
    t.index = index;
    t.dir = strndup(path, slash ? static_cast<size_t>(slash - path) : 0);
    // The dot is searched for in the last component only, so a dot in a folder name never starts
    // an extension.
    const char* dot = strrchr(last, '.');
    t.stem = strndup(last, dot ? static_cast<size_t>(dot - last) : strlen(last));
    t.extension = dot ? strdup(dot + 1) : nullptr;
    t.default_max_file_size = default_max_size;
    t.module = m;

    FolderPath fp;
    Folder* root = cbr_tree_root();
    // An empty parsed path means the root itself. If there is no tree or the path does not parse,
    // folder stays null and the call fails below.
    if (root && t.dir && folder_path_parse(t.dir, &fp))
        t.folder = fp.count ? folder_find_path(root, &fp, 1) : root;
    if (!t.dir || !t.stem || !t.folder) {
        free(t.dir);
        free(t.stem);
        free(t.extension);
        return nullptr;
    }
    auto* added = static_cast<FileType*>(darray_append(m->file_types, &t, 1));
    if (!added) {
        free(t.dir);
        free(t.stem);
        free(t.extension);
        return nullptr;
    }
    if (!fil_module_register_fm_path(m, added->dir, index))
        return nullptr;
    return added;
}

FileType* fil_module_file_type(FileModule* m, uint32_t index)
{
    FileType* t = types(m);
    for (int32_t i = 0; i < type_count(m); ++i)
        if (t[i].index == index)
            return &t[i];
    return nullptr;
}

int64_t file_type_max_size(const FileType* type)
{
    return type ? type->max_file_size : 0;
}

// A type without a positive default has no dimension limit, so 0 is returned whatever
// min_image_dim holds.
int32_t file_type_min_image_dim(const FileType* type)
{
    return type && type->default_min_image_dim > 0 ? type->min_image_dim : 0;
}

// The value becomes the default, and the preferences are then reloaded because a stored preference
// may take its place in min_image_dim.
void file_type_set_min_image_dim(FileType* type, int32_t value)
{
    if (!type)
        return;
    type->default_min_image_dim = value;
    fil_module_load_props(type->module);
}

FmPath* fil_module_register_fm_path(FileModule* m, const char* dir, uint32_t index)
{
    if (!m || !dir)
        return nullptr;
    return fm_path_register(dir, fm_key(m->id, index), 1);
}

void fil_module_add_fm_path(FileModule* m, const char* path)
{
    if (!m || !path)
        return;
    FmPath* entry = fm_path_register(path, 0, 0);
    if (!entry)
        return;
    if (!m->fm_paths) {
        m->fm_paths = darray_new(0, 0);
        if (!m->fm_paths)
            return;
        m->fm_paths->elem_size = sizeof(FmPath*);
    }
    auto** items = reinterpret_cast<FmPath**>(m->fm_paths->data);
    int32_t n = m->fm_paths->count;
    // The array is kept sorted by entry address, which is what lets one forward walk find both the
    // insertion point and a duplicate.
    int32_t at = 0;
    while (at < n && items[at] < entry)
        ++at;
    if (at < n && items[at] == entry)
        return;
    darray_insert(m->fm_paths, &entry, at, 1);
}

PropNode* fil_module_prop_node(const char* dir)
{
    if (!dir)
        return nullptr;
    fm_path_register(dir, 0, 1);
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "%s/%s", "File Modules", dir);
    return prop_node(path, PROP_SCOPE_MODULE);
}

// Refreshes the types' cached settings from the property store. In the generic path the module
// counts as enabled when at least one of its types is, so enabled starts from 0; a type without a
// node is skipped and keeps its earlier values.
void fil_module_load_props(FileModule* m)
{
    if (!m)
        return;
    if (m->load_props) {
        m->load_props(m);
        return;
    }
    m->enabled = 0;
    for (int32_t i = 0; i < type_count(m); ++i) {
        FileType& t = types(m)[i];
        PropNode* node = fil_module_prop_node(t.dir);
        if (!node)
            continue;
        const char* slash = strrchr(t.dir, '/');
        prop_node_set_display_name(node, slash ? slash + 1 : t.dir);
        if (node->display_name) {
            void* storage = nullptr;
            // The counter lives in a display variable named after the folder's display name. Here
            // only its address is kept, for the scan to count through and fil_module_reset to
            // clear.
            find_add_display_var(node->display_name, 6, cbr_folder_name(), "%u", &storage);
            t.found = static_cast<uint32_t*>(storage);
        }
        t.enabled = prop_define_int(node, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT) != 0;
        if (t.enabled)
            m->enabled = 1;
        t.max_file_size =
            prop_define_int(node, &prop_descs[PD_MAX_FILE_SIZE], t.default_max_file_size, PROP_DEF_SPECIFIED);
        if (t.default_min_image_dim > 0)
            t.min_image_dim = static_cast<int32_t>(
                prop_define_int(node, &prop_descs[PD_MIN_IMAGE_DIM], t.default_min_image_dim, PROP_DEF_SPECIFIED));
    }
}

void fil_modules_load_props()
{
    prefs_batch_begin();
    for (FileModule* m = g_head; m; m = m->next)
        fil_module_load_props(m);
    prefs_batch_end();
}

void fil_modules_prefs_changed(const char*, const void*, void*)
{
    fil_modules_load_props();
}

// Counters are cleared before the module's own reset hook, so the hook runs on zeroed counts and
// anything it sets there stays.
void fil_module_reset(FileModule* m)
{
    if (!m)
        return;
    if (m->starts)
        *m->starts = 0;
    for (int32_t i = 0; i < type_count(m); ++i)
        if (types(m)[i].found)
            *types(m)[i].found = 0;
    if (m->reset)
        m->reset(m);
}

// Returns 1 after writing a start span, 0 for no hit. The generic path takes only enabled modules
// without fs_setup.
int fil_module_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    if (!m)
        return 0;
    if (m->start_test)
        return m->start_test(m, data, len);
    Media* md = running_media(m);
    if (m->fs_setup || !md || !m->enabled || !m->simple_start_test)
        return 0;
    // The low half of the word is the score as a signed 16-bit number, and the high half goes to
    // possible. 0x00030064 gives score 100 and possible 3; 0x0000FFFF gives score -1 and is
    // rejected.
    uint32_t word = m->simple_start_test(m, data, len);
    auto obtained = static_cast<int16_t>(word & 0xFFFF);
    if (obtained <= 0)
        return 0;
    CbrFileSystem* cbr = running_cbr(m);
    if (!cbr)
        return 0;
    Span& s = cbr->span;
    s.flags = SPAN_START;
    // Start and end are equal because only the beginning is known; fil_module_measure supplies the
    // end.
    s.start = s.end = media_data_pos(md);
    s.module = m->id;
    // Read after the test has run, so a test that sets m->type_index decides which type the span
    // gets.
    s.type_index = static_cast<uint16_t>(m->type_index);
    s.score = obtained;
    s.possible = static_cast<uint16_t>(word >> 16);
    cbr_write_span(cbr);
    if (FileType* t = fil_module_file_type(m, s.type_index))
        fm_count(t->found);
    return 1;
}

// Returns 0 when the span was measured and written, 2 when measuring cannot be done, or else the
// status of the module's function.
int fil_module_measure(FileModule* m)
{
    if (!m)
        return 2;
    if (m->measure)
        return m->measure(m);
    Media* md = running_media(m);
    CbrFileSystem* cbr = running_cbr(m);
    if (!m->simple_measure || !md || !cbr)
        return 2;
    // The seek must come first: the module reads from the medium's current position, and the start
    // stored below is taken from it.
    if (media_seek(md, cbr->span.start) != 0)
        return 2;
    Span& s = cbr->span;
    const auto type_index = static_cast<uint16_t>(m->type_index);
    s.start = media_tell(md);
    s.end = 0;
    s.module = m->id;
    s.flags = SPAN_START | SPAN_MEASURED;
    s.type_index = type_index;
    int status = m->simple_measure(m, md, &cbr->fs, &s);
    // The shared span has already been reset at this point, with end 0, but it is not written out
    // on failure.
    if (status != 0)
        return status;
    s.end = m->end;
    // Taken again from the module, since measuring may have settled on another type than the one
    // stored before the call.
    s.type_index = static_cast<uint16_t>(m->type_index);
    cbr_write_span(cbr);
    if (FileType* t = fil_module_file_type(m, s.type_index))
        fm_count(t->found);
    return 0;
}

int fil_module_name_file(FileModule* m, Span* span)
{
    if (!m || !span)
        return -1;
    if (m->name_file)
        return m->name_file(m, span);
    FileType* t = fil_module_file_type(m, span->type_index);
    if (!t || !t->folder)
        return -1;
    char number[64];
    // Copied to a local buffer so that the number stays the same for the module's naming function
    // and for the fallback below.
    snprintf(number, sizeof number, "%s", folder_number_text(t->folder));
    const char* ext = t->extension && *t->extension ? t->extension : nullptr;
    char name[256] = "";
    bool named = false;
    if (m->simple_name) {
        char buf[256] = "";
        CbrFileSystem* cbr = running_cbr(m);
        // The module's name counts only if the call returns 0 and the text is not empty. Otherwise
        // the name is stem, number and extension: "img", "12" and "jpg" give "img12.jpg".
        if (m->simple_name(m, t, cbr ? &cbr->fs : nullptr, span, buf, sizeof buf, t->stem, number, ext) == 0 &&
            buf[0]) {
            snprintf(name, sizeof name, "%s", buf);
            named = true;
        }
    }
    if (!named) {
        if (ext)
            snprintf(name, sizeof name, "%s%s.%s", t->stem, number, ext);
        else
            snprintf(name, sizeof name, "%s%s", t->stem, number);
    }
    return folder_add_file(t->folder, name, span);
}

// Lowers the limit to the start of the next span that scores high enough. A span starting exactly
// at after is ignored, as it would leave a length of zero.
void fil_module_clip_to_next_span(FileSystem* cbr, int64_t after, int16_t min_score, int64_t* limit)
{
    if (!cbr || !limit)
        return;
    Span* next = cbr_next_span(cbr_of(cbr), nullptr, after, *limit, min_score, nullptr);
    if (next && next->start > after && next->start <= *limit)
        *limit = next->start;
}

// The furthest position a file of this type may reach: the smallest of the medium's size, start
// plus the type's maximum, and the next strong span. With start 1000, maximum 500 and a large
// medium the limit is 1500; a strong span at 1200 lowers it to 1200. A maximum of 0 means none.
int64_t fil_module_measure_limit(FileModule* m, Media* md, FileSystem* cbr, uint32_t index)
{
    int64_t limit = media_size(md);
    if (!m)
        return limit;
    if (FileType* t = fil_module_file_type(m, index)) {
        int64_t max = file_type_max_size(t);
        if (max != 0 && m->start + max < limit)
            limit = m->start + max;
    }
    fil_module_clip_to_next_span(cbr, m->start, SCORE_STRONG, &limit);
    return limit;
}

namespace {

// A counter that lives inside its module's record moves with the record.
uint32_t* moved_counter(uint32_t* counter, const FileModule* from, FileModule* to, uint32_t size)
{
    const auto* base = reinterpret_cast<const uint8_t*>(from);
    const auto* at = reinterpret_cast<const uint8_t*>(counter);
    // The whole counter must lie inside the record. One at offset 40 is mapped to offset 40 of the
    // other record, while a counter stored elsewhere keeps its address and stays shared.
    if (counter && at >= base && at + sizeof *counter <= base + size)
        return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(to) + (at - base));
    return counter;
}

}  // namespace

// The copies are shallow: file_types, fm_paths and whatever else a record points to are shared
// with the originals. Only the record's own bytes, including a starts counter inside them, are
// separate. The caller hands the list back to fil_modules_clone_end.
FileModule* fil_modules_clone(ScanContext* scx)
{
    FileModule* head = nullptr;
    FileModule** tail = &head;
    size_t i = 0;
    for (FileModule* m = g_head; m; m = m->next, ++i) {
        const uint32_t size = g_sizes[i];
        auto* c = static_cast<FileModule*>(malloc(size));
        if (!c) {
            fil_modules_clone_end(head);
            return nullptr;
        }
        memcpy(c, m, size);
        // Cut before linking, because the copied pointer leads into the main list and a clone list
        // that ends early would run on into it.
        c->next = nullptr;
        c->scx = scx;
        c->starts = moved_counter(m->starts, m, c, size);
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// Copies the clones' results back into the originals and frees the clones. Records are paired by
// position, so this relies on the main list having kept its order since the cloning.
void fil_modules_clone_end(FileModule* clones)
{
    if (!clones)
        return;
    size_t i = 0;
    FileModule* m = g_head;
    while (clones) {
        FileModule* next = clones->next;
        if (m) {
            const uint32_t size = g_sizes[i];
            // The link and scan context belong to the original. Taking the clone's would leave the
            // main list pointing at records about to be freed.
            FileModule* link = m->next;
            ScanContext* scx = m->scx;
            memcpy(m, clones, size);
            m->next = link;
            m->scx = scx;
            // After the copy, starts may still point into the clone, so it is moved back into the
            // original before the clone is freed.
            m->starts = moved_counter(clones->starts, clones, m, size);
            m = m->next;
            ++i;
        }
        free(clones);
        clones = next;
    }
    // The copy was made with the preferences of the scan's start: what the
    // user changed since is in the property store, not in the copy.
    fil_modules_load_props();
}

// Affects the calling thread only; null returns it to the main list. That has to happen before the
// clones are freed, or the thread's lookups would walk freed records.
void fil_modules_use(FileModule* list)
{
    t_list = list;
}

// Builds fixed-size pattern records that the caller frees with darray_free. A module with a
// wildcards hook supplies its own; for others each extension gives a lower and an upper case form,
// so "Jpg" becomes "*.jpg" and "*.JPG". An extension without letters gives the same pattern twice.
DArray* fil_module_patterns()
{
    DArray* out = darray_new(0, 0);
    if (!out)
        return nullptr;
    out->elem_size = FM_PATTERN_BYTES;
    for (FileModule* m = g_head; m; m = m->next) {
        if (m->wildcards) {
            PatternContext ctx{m};
            m->wildcards(&ctx, out);
            continue;
        }
        for (int32_t i = 0; i < type_count(m); ++i) {
            const char* ext = types(m)[i].extension;
            if (!ext || !*ext)
                continue;
            char lower[FM_PATTERN_BYTES] = {};
            char upper[FM_PATTERN_BYTES] = {};
            snprintf(lower, sizeof lower, "*.%s", ext);
            for (int k = 0; lower[k]; ++k) {
                upper[k] = static_cast<char>(toupper(static_cast<unsigned char>(lower[k])));
                lower[k] = static_cast<char>(tolower(static_cast<unsigned char>(lower[k])));
            }
            darray_append(out, lower, 1);
            darray_append(out, upper, 1);
        }
    }
    return out;
}

// Gathers extensions without "*.", in lower case, sorted and free of duplicates.
std::vector<std::string> fil_module_name_extensions()
{
    std::vector<std::string> out;
    auto add = [&out](const char* text, size_t limit) {
        // The length is bounded because a pattern is a fixed-size record, and reading must not run
        // past its end.
        std::string ext(text, strnlen(text, limit));
        if (ext.compare(0, 2, "*.") == 0)
            ext.erase(0, 2);
        for (char& c : ext)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!ext.empty())
            out.push_back(ext);
    };
    if (DArray* patterns = fil_module_patterns()) {
        for (int32_t i = 0; i < patterns->count; ++i)
            add(static_cast<const char*>(darray_at(patterns, i)), FM_PATTERN_BYTES);
        darray_free(patterns);
    }
    for (FileModule* m = g_head; m; m = m->next) {
        // Type extensions are added directly as well, since a wildcards hook replaces the patterns
        // they would have produced.
        for (int32_t i = 0; i < type_count(m); ++i)
            if (const char* ext = types(m)[i].extension)
                add(ext, FM_PATTERN_BYTES);
        for (const char* const* ext = m->name_extensions; ext && *ext; ++ext)
            add(*ext, FM_PATTERN_BYTES);
    }
    // Sorting has to come first, as std::unique drops only equal neighbours.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int fil_module_set_fs_type(FileModule* m, uint32_t type, uint32_t record_size)
{
    return fs_type_register(m, type, record_size);
}

int fm_register_fs_type(FileModule* m, uint32_t type, uint32_t record_size)
{
    return fil_module_set_fs_type(m, type, record_size);
}

void fil_modules_scan_prepare(ScanContext* scx)
{
    // All records get the new context in a pass of their own, so that a scan_prepare hook that
    // looks at another module does not find the last scan's context or fs there.
    for (FileModule* m = g_head; m; m = m->next) {
        m->scx = scx;
        m->fs = nullptr;
    }
    for (FileModule* m = g_head; m; m = m->next)
        if (m->scan_prepare && m->fs_type != 0 && m->fs_type != FS_TYPE_RECONSTRUCTION)
            m->scan_prepare(m);
    // The tree follows the same scan; a null context detaches it.
    if (FolderTree* tree = cbr_tree())
        tree->fs = scx ? scx->cbr : nullptr;
}

void fil_modules_scan_finish()
{
    for (FileModule* m = g_head; m; m = m->next)
        if (m->scan_finish)
            m->scan_finish(m);
}

// ---- add-on features this system does not have ------------------------------

void ext_fm_init() {}
// These stand-alone answers are fixed and keep no state: null for pointers, and 0 or -15 for the
// integer results.
void* agfm_new() { return nullptr; }
int agfm_add_files() { return 0; }
int agfm_enable() { return 0; }
int agfm_remove_files() { return 0; }
int agfm_set_matching() { return 0; }
const char* agfm_last_error() { return nullptr; }
int agfm_check() { return -15; }
int agfm_save() { return -15; }
int fm_source_delete() { return -15; }
int fm_path_info() { return -15; }
int fm_path_check() { return -15; }
int gfm_add() { return -15; }
int engine_unknown_query() { return 0; }
int device_removed_hook() { return 0; }
int media_clone() { return -15; }
void* clone_candidates() { return nullptr; }
