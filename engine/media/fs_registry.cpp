/*
 * Keeps two linked lists, the registered file-system types and the live file systems, and forwards
 * engine calls to the operation pointers each file system carries. fs_new builds a record from a
 * type, has the scan index it and lets the module's set-up fill it; fs_attach links it into the
 * live list and fs_free takes it out again. Lookups search the live list under its mutex and hand
 * out counted holds, so a record outlives fs_free until the last hold is gone. Type operations are
 * called without that mutex. Preferences and the archived "fs" block work on the same records.
 */
#include "engine/media/fs_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/media/media.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/runtime/tfdir.h"

namespace {

// ---- the type registry --------------------------------------------------------

struct TypeList {
    FileSystemType* head = nullptr;
    ~TypeList() { clear(); }
    // Also serves the destructor, so it must cope with an empty list. Pointers obtained from
    // fs_type_find or fs_type_list dangle afterwards.
    void clear()
    {
        while (head) {
            FileSystemType* t = head;
            // The head moves on before the free, because t->next cannot be read once t is gone.
            head = t->next;
            free(t);
        }
    }
};

// The list is built on first use, so a type may register during static initialisation of another
// source file.
TypeList& types()
{
    static TypeList list;
    return list;
}

// ---- the live file systems --------------------------------------------------------

std::mutex& fs_list_mutex()
{
    static std::mutex m;
    return m;
}

FileSystem* fs_list_head = nullptr;  // guarded by fs_list_mutex

// The type bits of the key are not compared: slot and index alone identify a file system. One
// without a scan never matches.
bool key_matches(const FileSystem* fs, uint64_t key)
{
    return fs->index == keynum_fs_index(key) && fs->scan &&
           static_cast<uint32_t>(fs->scan->slot) == keynum_slot(key);
}

// The caller must hold fs_list_mutex, and must take its own hold before letting go of it if the
// result is used later. The mutex is not recursive, so this function cannot lock it itself.
FileSystem* find_locked(uint64_t key)
{
    for (FileSystem* fs = fs_list_head; fs; fs = fs->next)
        if (key_matches(fs, key))
            return fs;
    return nullptr;
}

// Compares addresses only and never reads through fs, so it may be asked about a pointer whose
// record could already be freed. The caller holds fs_list_mutex.
bool is_listed_locked(const FileSystem* fs)
{
    for (FileSystem* f = fs_list_head; f; f = f->next)
        if (f == fs)
            return true;
    return false;
}

bool array_holds(const DArray* a, const FileSystem* fs)
{
    auto** items = reinterpret_cast<FileSystem**>(a->data);
    for (int32_t i = 0; i < a->count; ++i)
        if (items[i] == fs)
            return true;
    return false;
}

// Appends a hold on fs unless the array has it already.
void add_held(DArray* a, FileSystem* fs)
{
    if (array_holds(a, fs))
        return;
    // The hold is taken only once the pointer is stored, so the number of holds equals the number
    // of elements and release_all balances exactly, even when the push fails.
    if (darray_push(a, &fs))
        fs_retain(fs);
}

DArray* new_fs_array()
{
    DArray* a = darray_new(0, 16 * static_cast<int32_t>(sizeof(FileSystem*)));
    // The element size must be set before the first push, since elements here are whole pointers.
    if (a)
        a->elem_size = static_cast<int32_t>(sizeof(FileSystem*));
    return a;
}

// Empties the array but keeps it usable, so it can be filled again. Dropping a hold may be the
// last one and run a type's destroy, so call it without fs_list_mutex.
void release_all(DArray* a)
{
    auto** items = reinterpret_cast<FileSystem**>(a->data);
    for (int32_t i = 0; i < a->count; ++i)
        fs_release(items[i]);
    a->count = 0;
}

// Every live file system, held, so that the caller may call into the types
// without the list's lock.
std::vector<FileSystem*> hold_all()
{
    std::vector<FileSystem*> all;
    std::lock_guard<std::mutex> lock(fs_list_mutex());
    for (FileSystem* fs = fs_list_head; fs; fs = fs->next) {
        // Retaining under the lock is sound because fs_free has to take the same lock to unlist a
        // file system before it drops the owner's hold: whatever is listed still has at least one.
        fs_retain(fs);
        all.push_back(fs);
    }
    return all;
}

// Runs once, when the last hold goes. The type's destroy comes first, while dir and the common
// fields are still valid; it must leave the record itself alone, because the steps after it still
// use it.
void teardown(FileSystem* fs)
{
    if (fs->destroy)
        fs->destroy(fs);
    tf_free(&fs->dir);
    // The record came from calloc with placement new, so it needs an explicit destructor call and
    // free rather than delete.
    fs->~FileSystem();
    free(fs);
}

// "%s" of a (translated) template replaced by text, without handing the
// template to printf.
std::string fill_template(const char* templ, const char* text)
{
    std::string out = templ ? templ : "";
    // Only the first "%s" is replaced and other percent signs stay as they are. With "Found Files
    // (%s)" and "FAT" the result is "Found Files (FAT)"; a template without "%s" comes back
    // unchanged.
    size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, text ? text : "");
    return out;
}

// Bounded by the 64 bytes of title, so a long translation is cut rather than overrunning the
// field.
void copy_title(FileSystem* fs, const std::string& text)
{
    str_copy(fs->title, text.c_str(), sizeof fs->title);
}

PropNode* named_node(const char* group, const char* name)
{
    // The group name is translated before it becomes part of the path, so readers and writers of
    // these preferences must both go through here. Without a name the path is the group alone;
    // "Recovery" with "FAT" gives the translated group followed by "/FAT".
    std::string path = tr_cstr(group);
    if (name && *name) {
        path += "/";
        path += name;
    }
    return prop_node(path.c_str(), PROP_SCOPE_FILESYSTEM);
}

const PropDesc* desc(const char* name)
{
    return prop_desc_find(name);
}

void prefs_changed_observer(const char*, const void*, void*)
{
    fs_prefs_changed();
}

void apply_prefs_to_all()
{
    // The snapshot lets fs_apply_prefs call the type's prefs_changed without the list's lock. Each
    // hold is dropped right after use; if fs_free ran meanwhile, that release performs the
    // teardown.
    for (FileSystem* fs : hold_all()) {
        fs_apply_prefs(fs);
        fs_release(fs);
    }
}

}  // namespace

// ---- types ------------------------------------------------------------------------

FileSystemType* fs_type_list()
{
    return types().head;
}

FileSystemType* fs_type_find(uint32_t type_code)
{
    for (FileSystemType* t = types().head; t; t = t->next)
        if (t->type_code == type_code)
            return t;
    return nullptr;
}

// Registering a known code replaces only the module: record_size keeps its first value, so a
// module taking over a code must live with the record size already registered.
int fs_type_register(FileModule* module, uint32_t type_code, uint32_t record_size)
{
    // fs_new constructs a FileSystem at the start of the record, so a smaller record would be
    // written past its end.
    if (record_size < sizeof(FileSystem))
        return -1;
    if (FileSystemType* t = fs_type_find(type_code)) {
        t->module = module;
    } else {
        auto* n = static_cast<FileSystemType*>(calloc(1, sizeof(FileSystemType)));
        if (!n)
            return -10;
        n->module = module;
        n->type_code = type_code;
        n->record_size = record_size;
        n->next = types().head;
        types().head = n;
    }
    if (module)
        module->fs_type = type_code;
    return 0;
}

void fs_types_clear()
{
    types().clear();
}

// ---- life -------------------------------------------------------------------------

FileSystem* fs_new(ScanContext* scan, FileSystemType* type, uint32_t index)
{
    if (!type)
        return nullptr;
    // The size is the type's, not sizeof(FileSystem): the type's own fields follow the common part
    // and start out zeroed by calloc.
    void* mem = calloc(1, type->record_size);
    if (!mem)
        return nullptr;
    FileSystem* fs = new (mem) FileSystem{};
    // This first hold belongs to the creator and is the one fs_free drops.
    fs->refs.store(1);
    fs->id_root = -1;
    fs->scan = scan;
    fs->media = scan ? scan->media : nullptr;
    fs->index = index;
    fs->fs_type = static_cast<int32_t>(type->type_code);
    // Scan and index are filled in before the scan is asked to index the record. On failure module
    // is still null, so fs_free has no back pointer to undo.
    if (scan_services().new_fs_index(scan, fs) != 0) {
        fs_free(&fs);
        return nullptr;
    }
    fs->module = type->module;
    // The module points at the newest file system made from it, and must do so before fs_setup
    // runs.
    if (fs->module)
        fs->module->fs = fs;
    // The set-up fills in the operations and names, so everything that reads long_name or
    // prefs_changed has to come after it. A nonzero answer discards the new file system.
    if (fs->module && fs->module->fs_setup && fs->module->fs_setup(fs) != 0) {
        fs_free(&fs);
        return nullptr;
    }
    if (fs->fs_type == FS_TYPE_RECONSTRUCTION)
        copy_title(fs, fs->long_name);
    else
        copy_title(fs, tr_cstr("Found Files"));
    fs_apply_prefs(fs);
    return fs;
}

FileSystem* fs_new_with_index(ScanContext* scan, uint32_t type_code, uint32_t index)
{
    FileSystemType* t = fs_type_find(type_code);
    return t ? fs_new(scan, t, index) : nullptr;
}

FileSystem* fs_new_of_type(ScanContext* scan, uint32_t type_code)
{
    return fs_new_with_index(scan, type_code, 0);
}

// May be called again for the same file system: the old folder handle is replaced and the list
// link is made only once. Example: name "FAT" with index 2 gives the folder "FAT.2".
int fs_attach(FileSystem* fs)
{
    if (!fs)
        return -1;
    char folder[96];
    snprintf(folder, sizeof folder, "%s.%d", fs->name, static_cast<int>(fs->index));
    tf_free(&fs->dir);
    fs->dir = tf_new(fs->scan ? fs->scan->dir : nullptr, folder);
    std::lock_guard<std::mutex> lock(fs_list_mutex());
    // Linking a record twice could make it its own successor, and every walk of the list would
    // then loop forever.
    if (!fs->listed) {
        fs->next = fs_list_head;
        fs_list_head = fs;
        fs->listed = true;
    }
    return 0;
}

// Clears the caller's pointer and does nothing when it is already null. Storage may live on
// through other holds, so fields stay readable to those holders while new lookups by key no longer
// find the record.
void fs_free(FileSystem** pfs)
{
    if (!pfs || !*pfs)
        return;
    FileSystem* fs = *pfs;
    *pfs = nullptr;
    scan_services().remove_fs(fs->scan, fs);
    {
        std::lock_guard<std::mutex> lock(fs_list_mutex());
        if (fs->listed) {
            // Walking the address of each link lets the head and inner elements be unlinked the
            // same way.
            for (FileSystem** p = &fs_list_head; *p; p = &(*p)->next) {
                if (*p == fs) {
                    *p = fs->next;
                    break;
                }
            }
            fs->next = nullptr;
            fs->listed = false;
        }
    }
    // A newer file system of the same module may have taken the back pointer over; only one that
    // still names this record is cleared.
    if (fs->module && fs->module->fs == fs)
        fs->module->fs = nullptr;
    // The mutex was released at the end of the block above, because this may run the type's
    // destroy.
    fs_release(fs);
}

void fs_retain(FileSystem* fs)
{
    // Relaxed order is enough, since the caller already has a hold or the list's lock keeping the
    // record alive.
    if (fs)
        fs->refs.fetch_add(1, std::memory_order_relaxed);
}

void fs_release(FileSystem* fs)
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last hold. The
    // acquire-release order makes the other holders' writes visible before the teardown reads the
    // record.
    if (fs && fs->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        teardown(fs);
}

FsRef fs_ref(FileSystem* fs)
{
    if (!fs)
        return {};
    fs_retain(fs);
    // Copies of the FsRef share this one hold; fs_release runs when the last copy goes.
    return FsRef(fs, fs_release);
}

void fs_array_release(DArray** array)
{
    if (!array || !*array)
        return;
    release_all(*array);
    darray_release(array);
}

// Tries the types in list order with a fresh file system for each, and frees the ones that
// decline. The match is returned with the creator's hold, so the caller has to pass it to fs_free.
FileSystem* fs_probe(ScanContext* scan)
{
    for (FileSystemType* t = fs_type_list(); t; t = t->next) {
        FileSystem* fs = fs_new(scan, t, 0);
        if (!fs)
            continue;
        if (fs->probe && fs->probe(fs))
            return fs;
        fs_free(&fs);
    }
    return nullptr;
}

FileSystem* fs_probe_lenient(ScanContext* scan)
{
    // Each type gets its strict probe before any lenient one runs, so a loose match cannot win
    // over an exact one further down the list. The second pass builds new records because the
    // first freed its own.
    if (FileSystem* fs = fs_probe(scan))
        return fs;
    for (FileSystemType* t = fs_type_list(); t; t = t->next) {
        FileSystem* fs = fs_new(scan, t, 0);
        if (!fs)
            continue;
        if (fs->probe_lenient && fs->probe_lenient(fs))
            return fs;
        fs_free(&fs);
    }
    return nullptr;
}

int fs_quick_scan(ScanContext* scan)
{
    int result = -1;
    for (FileSystemType* t = fs_type_list(); t; t = t->next) {
        FileSystem* fs = fs_new(scan, t, 0);
        if (!fs)
            return -10;
        // A type without quick_scan counts as a failure and the next one is tried. On the early
        // return below the file system is not freed: it stays with the scan, which is how a
        // successful result survives this function.
        result = fs->quick_scan ? fs->quick_scan(fs) : -1;
        // A type that found its volume but could not store it ends the
        // scan: the next type would only hide why.
        if (result == 0 || result == -5 || file_write_failed())
            return result;
        fs_free(&fs);
    }
    return result;
}

int32_t fs_deleted_scan(FileSystem* fs)
{
    return fs && fs->deleted_scan ? fs->deleted_scan(fs) : -1;
}

// Media whose type is already known return 0 untouched. Otherwise 0 means that a volume name was
// read and stored; the type code may have been set even when the answer is -1.
int media_probe_filesystem(Media* md)
{
    if (!md)
        return -1;
    if (md->fs_type != 0)
        return 0;
    ScanContext* scan = scan_services().new_prescan(md, tf_current());
    if (!scan)
        return -1;
    int result = -1;
    FileSystem* fs = fs_probe_lenient(scan);
    if (fs) {
        // The type goes above four bits of subtype: type 4 with subtype 2 gives 4 << 4 | 2 = 66.
        media_set_fs_type_code(md, (fs->fs_type << 4) | static_cast<int32_t>(fs->subtype & 15));
        if (fs->volume_name) {
            char name[128] = {0};
            if (fs->volume_name(fs, name, sizeof name) == 0) {
                name[sizeof name - 1] = 0;
                media_set_name(md, name);
                result = 0;
            }
        }
        // The file system goes before the prescan, since fs_free still uses fs->scan.
        fs_free(&fs);
    }
    scan_services().free(&scan);
    return result;
}

// ---- keys and nodes -------------------------------------------------------------

FsRef fs_from_keynum(uint64_t key)
{
    std::lock_guard<std::mutex> lock(fs_list_mutex());
    // The hold is taken while the lock is kept. Otherwise fs_free on another thread could drop the
    // last hold between finding the record and retaining it. No match gives an empty FsRef.
    return fs_ref(find_locked(key));
}

uint64_t fs_keynum_base(const FileSystem* fs)
{
    if (!fs)
        return 0;
    uint32_t slot = fs->scan ? static_cast<uint32_t>(fs->scan->slot) : 0;
    // Node bits are zero, ready to be combined with a node id. Slot 2, type 4 and index 1 give
    // 0x0240010000000000.
    return keynum_make(slot, static_cast<uint32_t>(fs->fs_type), fs->index, 0);
}

int fs_keynum_node_info(uint64_t key, NodeInfo* info, int mode)
{
    // The two kinds of root belong to no file system, so they are answered by the scan services
    // before the lookup, which would find nothing for them.
    if (key == KEYNUM_ALL_SCANS)
        return scan_services().all_root_node_info(info);
    if (keynum_slot(key) != 0 && keynum_node(key) == KEYNUM_SCAN_ROOT)
        return scan_services().root_node_info(key, info);
    FsRef fs = fs_from_keynum(key);
    if (!fs)
        return -1;
    if (!info) {
        log_error("%s: null ni", "fs_node_info");
        return -1;
    }
    if (!fs->node_info)
        return -1;
    int r = fs->node_info(fs.get(), keynum_node(key), info, mode);
    if (r != 0)
        return r;
    if (fs->scan && fs->scan->media)
        info->media_id = media_id(fs->scan->media);
    // The type supplies the node part; slot, type and index are added from the key asked for. For
    // key 0x0240010000000007 a keynum of 7 becomes the full key again. Whoever passes info->keynum
    // on to fs_keynum_node_info relies on these upper bits.
    info->keynum |= key & ~KEYNUM_NODE_MASK;
    return 0;
}

// Returns null only when the array cannot be allocated; null keys give an empty array. Keys that
// match nothing live are skipped, and several nodes of one file system yield it once.
DArray* fs_list_for_keynums(const DArray* keys)
{
    DArray* out = new_fs_array();
    if (!out || !keys)
        return out;
    const auto* k = reinterpret_cast<const uint64_t*>(keys->data);
    for (int32_t i = 0; i < keys->count; ++i) {
        uint64_t key = k[i];
        if (key == KEYNUM_ALL_SCANS) {
            // This key covers everything, so the list starts afresh and later keys are not looked
            // at. The holds are dropped before the lock is taken because a release may run a
            // teardown.
            release_all(out);
            std::lock_guard<std::mutex> lock(fs_list_mutex());
            for (FileSystem* fs = fs_list_head; fs; fs = fs->next)
                add_held(out, fs);
            break;
        }
        if (keynum_slot(key) != 0 && keynum_node(key) == KEYNUM_SCAN_ROOT) {
            ScanContext* scan = scan_services().from_keynum(key);
            if (!scan)
                continue;
            DArray* found = new_fs_array();
            if (!found)
                continue;
            // Called without the list's lock. The array it fills carries no holds, so its pointers
            // are only compared until is_listed_locked confirms them.
            scan_services().collect_fs(scan, found);
            // Only what is still listed is alive to be held.
            std::lock_guard<std::mutex> lock(fs_list_mutex());
            auto** items = reinterpret_cast<FileSystem**>(found->data);
            for (int32_t j = 0; j < found->count; ++j)
                if (is_listed_locked(items[j]))
                    add_held(out, items[j]);
            darray_free(found);
            continue;
        }
        std::lock_guard<std::mutex> lock(fs_list_mutex());
        if (FileSystem* fs = find_locked(key))
            add_held(out, fs);
    }
    return out;
}

DArray* fs_list_with_selection()
{
    DArray* out = new_fs_array();
    if (!out)
        return nullptr;
    std::lock_guard<std::mutex> lock(fs_list_mutex());
    for (FileSystem* fs = fs_list_head; fs; fs = fs->next)
        if (fs->root_selection != 0)
            add_held(out, fs);
    return out;
}

// The caller must keep fs alive. Unlike fs_keynum_node_info this leaves info->keynum as the type
// wrote it, without adding slot and index.
int fs_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode)
{
    if (!fs) {
        log_error("%s: null fs", "fs_node_info");
        return -1;
    }
    if (!info) {
        log_error("%s: null ni", "fs_node_info");
        return -1;
    }
    if (!fs->node_info)
        return -1;
    int r = fs->node_info(fs, id, info, mode);
    if (r != 0)
        return r;
    if (fs->scan && fs->scan->media)
        info->media_id = media_id(fs->scan->media);
    return 0;
}

int32_t fs_node_children(FileSystem* fs, uint64_t id, DArray* infos)
{
    return fs && fs->children ? fs->children(fs, id, infos) : -1;
}

uint64_t fs_node_fork_size(FileSystem* fs, uint64_t id, int fork)
{
    if (!fs) {
        log_error("%s: null fs", "fs_node_info");
        return 0;
    }
    if (!fs->node_info)
        return 0;
    NodeInfo ni{};
    if (fs->node_info(fs, id, &ni, NODE_INFO_SIZES) != 0)
        return 0;
    // Fork 1 is the resource fork, whose size is signed: a negative value reads as 0. Fork 0 is
    // the data fork, and other numbers have size 0.
    if (fork == 1)
        return ni.rsrc_size > 0 ? static_cast<uint64_t>(ni.rsrc_size) : 0;
    return fork == 0 ? ni.data_size : 0;
}

// Walks the extents in file order, with logical as the file position where the current one begins.
// Example: extents {1000, 512} and {5000, 512}, size 1024, offset 500, length 100. The first gives
// min(12, 100, 524) = 12 bytes from 1500; then offset is 512 and 88 remain, read from 5000.
DArray* fs_read_node_data(FileSystem* fs, uint64_t id, int64_t offset, int32_t length, int fork)
{
    if (!fs || !media_is_attached(fs->media) || !fs->extents)
        return nullptr;
    DArray* extents = fs->extents(fs, id, fork);
    if (!extents || extents->count <= 0) {
        darray_free(extents);
        return nullptr;
    }
    const int64_t size = static_cast<int64_t>(fs_node_fork_size(fs, id, fork));
    // The medium is held across the whole read, and each way out of the loop passes the matching
    // media_release below.
    if (media_retain(fs->media) != 0) {
        darray_free(extents);
        return nullptr;
    }
    int32_t status = -1;
    DArray* buffer = nullptr;
    if (length > 0 && offset >= 0 && offset < size) {
        const auto* e = reinterpret_cast<const FsExtent*>(extents->data);
        int64_t logical = 0;
        for (int32_t i = 0; i < extents->count && length > 0 && offset < size; ++i) {
            const int64_t start = e[i].start;
            const int64_t len = e[i].length;
            if (len > 0 && logical <= offset && offset < logical + len) {
                // Limited by the rest of the extent, the bytes still wanted and the end of the
                // fork. The last one keeps the slack of the final allocation block out of the
                // result.
                const int32_t chunk =
                    static_cast<int32_t>(std::min<int64_t>({logical + len - offset, length, size - offset}));
                if (!buffer) {
                    buffer = darray_new(length, 0);
                    if (!buffer) {
                        add_error(596);
                        status = -10;
                        break;
                    }
                }
                const int64_t at = start + (offset - logical);
                // Extents come from structures on the medium and may point outside it, so the
                // range is checked before the seek.
                if (at < 0 || at + chunk > media_size(fs->media)) {
                    add_error(653);
                    status = -18;
                    break;
                }
                int r = media_seek(fs->media, at);
                if (r < 0) {
                    status = r;
                    add_error(597);
                    break;
                }
                int32_t n = media_read_append(fs->media, buffer, chunk);
                if (n < 0) {
                    status = n;
                    add_error(598);
                    break;
                }
                status = 0;
                // After a short read, offset stays inside this extent while logical moves past it,
                // so no later extent matches and the buffer ends there instead of having a gap.
                length -= n;
                offset += n;
            }
            logical += std::max<int64_t>(len, 0);
        }
    }
    darray_free(extents);
    media_release(fs->media);
    // An error after some chunks still returns the bytes read so far, so callers must check
    // fs_read_status and not just for null.
    if (buffer)
        buffer->err = static_cast<uint32_t>(status);
    return buffer;
}

int32_t fs_read_status(const DArray* data)
{
    return data ? static_cast<int32_t>(data->err) : -1;
}

int32_t fs_select_nodes(FileSystem* fs, DArray* keys, int select)
{
    // An empty selection succeeds even without a file system; only real keys need the operation.
    if (!keys || keys->count == 0)
        return 0;
    if (!fs || !fs->select_nodes)
        return -1;
    return fs->select_nodes(fs, keys, select);
}

// Here and in fs_node_count, 0 also stands for a missing file system or operation, so it does not
// prove that the volume is empty.
int32_t fs_root_child_count(FileSystem* fs)
{
    return fs && fs->root_child_count ? fs->root_child_count(fs) : 0;
}

int32_t fs_node_count(FileSystem* fs)
{
    return fs && fs->node_count ? fs->node_count(fs) : 0;
}

DArray* fs_node_ext_attrs(FileSystem* fs, uint64_t id)
{
    return fs && fs->ext_attrs ? fs->ext_attrs(fs, id) : nullptr;
}

int fs_free_runs(FileSystem* fs, int64_t pos, int64_t bytes, std::vector<FsExtent>* out)
{
    return fs && fs->free_runs && out ? fs->free_runs(fs, pos, bytes, out) : -1;
}

int fs_alloc_block_info(FileSystem* fs, FsAllocGeometry* out)
{
    return fs && fs->alloc_geometry ? fs->alloc_geometry(fs, out) : -1;
}

DArray* fs_copy_abl(FileSystem* fs)
{
    return fs && fs->copy_abl ? fs->copy_abl(fs) : nullptr;
}

int32_t fs_abl_value(FileSystem* fs)
{
    return fs && fs->abl_value ? fs->abl_value(fs) : -1;
}

void fs_set_abl(FileSystem* fs, uint32_t value)
{
    if (fs && fs->set_abl)
        fs->set_abl(fs, value);
}

// Adds to what info already holds, so the caller zeroes it once and then sums over several file
// systems.
int fs_add_selection_totals(const FileSystem* fs, TreeInfo* info)
{
    if (!fs || !info)
        return 0;
    info->files += static_cast<int64_t>(fs->selected[0]);
    info->folders += static_cast<int64_t>(fs->selected[1]);
    info->other1 += static_cast<int64_t>(fs->selected[2]);
    info->other2 += static_cast<int64_t>(fs->selected[3]);
    info->bytes += static_cast<int64_t>(fs->selected[4]);
    return 0;
}

// ---- recovery, titles, preferences, persistence ------------------------------------

int32_t fs_recover_selected(FileSystem* fs, const char* destination)
{
    if (!fs)
        return -1;
    // Nothing selected is a success, and is decided before the scan has to be ready.
    if (fs->root_selection == 0)
        return 0;
    if (!scan_services().is_ready(fs->scan) || !fs->recover_selected)
        return -1;
    log_info("Recovering from scan %s fs %s", fs->scan->name ? fs->scan->name : "", fs->title);
    int r = media_retain(fs->media);
    if (r != 0)
        return r;
    fs->work[0] = fs->work[1] = fs->work[2] = 0;
    // The files go into a folder named after the title, so the title in force at this moment
    // decides the destination. The path is allocated by path_join_dup and freed here.
    char* path = path_join_dup(destination, fs->title);
    int32_t result = path ? fs->recover_selected(fs, path) : -10;
    free(path);
    media_release(fs->media);
    return result;
}

int32_t fs_recover_node(uint64_t key, const char* destination, uint32_t options, char* name, int32_t size)
{
    FsRef fs = fs_from_keynum(key);
    if (!fs)
        return -1;
    // The options apply to this one call: they are put back on both the success and the failure
    // path, as the progress level is popped on both. The FsRef keeps the record alive throughout.
    const uint32_t saved = fs->options;
    fs->options = options;
    progress_push(0, -1);
    int32_t result = -1;
    if (scan_services().is_ready(fs->scan) && fs->recover_node) {
        log_info("Recovering from scan %s fs %s", fs->scan->name ? fs->scan->name : "", fs->title);
        result = fs->recover_node(fs.get(), keynum_node(key), destination, name, size);
    }
    progress_pop();
    fs->options = saved;
    return result;
}

bool fs_is_recoverable(const FileSystem* fs)
{
    return fs && scan_services().is_ready(fs->scan);
}

DArray* fs_copy_buffer(FileSystem*)
{
    DArray* a = darray_pool_get_named("copy");
    if (!a)
        return nullptr;
    a->elem_size = 1;
    // Reserving gives capacity only; count is set afterwards so that the array presents 0x20000
    // one-byte elements.
    if (darray_reserve(a, 0x20000, false) != 0) {
        darray_free(a);
        return nullptr;
    }
    a->count = 0x20000;
    return a;
}

// Builds a name from the node number and the original extension, so equal names from different
// folders do not clash. Returns -1 when the text does not fit; the buffer then holds a cut-off
// name.
int fs_recovery_file_name(FileSystem* fs, char* buffer, int32_t size, uint64_t id)
{
    if (!fs) {
        log_error("%s: null fs", "fs_node_info");
        return -1;
    }
    if (!fs->node_info || !buffer || size <= 0)
        return -1;
    NodeInfo ni{};
    if (fs->node_info(fs, id, &ni, NODE_INFO_ALL) != 0)
        return -1;
    ni.name[sizeof ni.name - 1] = 0;
    const uint64_t slot = fs->scan ? static_cast<uint64_t>(fs->scan->slot & 0xF) : 0;
    // Slot and index sit above the 40 node bits as in a key, but the type is left out. Slot 1,
    // index 1, id 5 gives 72058693549555717, so "a.jpg" becomes "00072058693549555717.jpg". An id
    // with the top bit set becomes the largest 64-bit number, which fills all 20 digits.
    uint64_t number = static_cast<int64_t>(id) < 0 ? ~uint64_t{0} : id + ((slot << 16 | (fs->index & 0xFF)) << 40);
    int n;
    // Only the part after the last dot counts: "x.tar.gz" keeps "gz".
    if (const char* dot = strrchr(ni.name, '.')) {
        // The extension comes from the medium: it must not turn the name
        // into a path.
        std::string ext = dot + 1;
        for (char& c : ext)
            if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '_';
        n = snprintf(buffer, static_cast<size_t>(size), "%020llu.%s", static_cast<unsigned long long>(number),
                     ext.c_str());
    } else {
        n = snprintf(buffer, static_cast<size_t>(size), "%020llu", static_cast<unsigned long long>(number));
    }
    return n >= 0 && n < size ? 0 : -1;
}

const char* fs_title(const FileSystem* fs)
{
    return fs ? fs->title : nullptr;
}

void fs_update_title(FileSystem* fs, int several)
{
    if (!fs)
        return;
    if (fs->fs_type == FS_TYPE_RECONSTRUCTION)
        copy_title(fs, fs->long_name);
    else if (several)
        copy_title(fs, fill_template(tr_cstr("Found Files (%s)"), fs->long_name));
    else
        copy_title(fs, tr_cstr("Found Files"));
}

// Sets the defaults on the group nodes. fs_apply_prefs repeats the same numbers for the nodes of a
// single file system, so a changed default has to be changed in both.
void fs_prefs_defaults()
{
    const uint32_t flags = PROP_DEF_INHERIT | PROP_DEF_MARK;
    PropNode* scanning = named_node("Scanning", nullptr);
    prop_define_int(scanning, desc("max_dir_entries"), 10000, flags);
    PropNode* recovery = named_node("Recovery", nullptr);
    prop_define_int(recovery, desc("make_items_visible"), 1, flags);
    prop_define_int(recovery, desc("clear_lock"), 1, flags);
    prop_define_int(recovery, desc("perm_promote"), 2, flags);
    prop_define_int(recovery, desc("chown"), 1, flags);
}

void fs_apply_prefs(FileSystem* fs)
{
    if (!fs)
        return;
    PropNode* scanning = named_node("Scanning", fs->long_name);
    fs->max_dir_entries =
        static_cast<uint64_t>(prop_define_int(scanning, desc("max_dir_entries"), 10000, PROP_DEF_INHERIT));
    // These four values live in the module, so file systems sharing a module share them and the
    // one applied last decides. max_dir_entries above belongs to the file system alone.
    if (FileModule* m = fs->module) {
        PropNode* recovery = named_node("Recovery", fs->long_name);
        m->make_items_visible =
            static_cast<int32_t>(prop_define_int(recovery, desc("make_items_visible"), 1, PROP_DEF_INHERIT));
        m->clear_lock = static_cast<int32_t>(prop_define_int(recovery, desc("clear_lock"), 1, PROP_DEF_INHERIT));
        m->perm_promote = static_cast<int32_t>(prop_define_int(recovery, desc("perm_promote"), 2, PROP_DEF_INHERIT));
        m->chown = static_cast<int32_t>(prop_define_int(recovery, desc("chown"), 1, PROP_DEF_INHERIT));
    }
    // Told last, so that the type sees the new values.
    if (fs->prefs_changed)
        fs->prefs_changed(fs);
}

void fs_prefs_init()
{
    notification_add_observer("PrefsChanged", prefs_changed_observer, nullptr);
    fs_prefs_defaults();
    apply_prefs_to_all();
}

void fs_prefs_changed()
{
    fs_prefs_defaults();
    apply_prefs_to_all();
}

void fs_close_catalog(FileSystem* fs)
{
    if (fs && fs->close_catalog)
        fs->close_catalog(fs);
}

// Writes the common fields and then the type's own data inside the same "fs" block. Names,
// sequence and sizes must stay in step with fs_unarchive.
int32_t fs_archive(FileSystem* fs, Archive* a)
{
    if (!fs || !a)
        return -12;
    int r = archive_start_block(a, "fs", 1);
    if (r != 0) {
        log_error("%s: archive error for %d", "fs_archive", r);
        return r;
    }
    // The chain stops at the first nonzero code, which r then holds. Once the block is started,
    // each way out ends it again.
    if ((r = archive_put_int(a, "fs_type", fs->fs_type)) ||
        (r = archive_put_int(a, "index", static_cast<int32_t>(fs->index))) ||
        (r = archive_put_int(a, "subtype", static_cast<int32_t>(fs->subtype))) ||
        (r = archive_put_int64(a, "id_root", fs->id_root)) ||
        (r = archive_put_bytes(a, "fskey", fs->fskey, FS_KEY_BYTES)) ||
        (r = archive_put_int64(a, "max_dir_entries", static_cast<int64_t>(fs->max_dir_entries))) ||
        (r = archive_put_int(a, "mode", fs->mode)) || (r = archive_put_int(a, "cat_mode", fs->cat_mode)) ||
        (r = archive_put_bytes(a, "selected", fs->selected, sizeof fs->selected)) ||
        (r = archive_put_bytes(a, "recovered", fs->recovered, sizeof fs->recovered)) ||
        (r = archive_put_int64(a, "biggest_id", static_cast<int64_t>(fs->biggest_id))) ||
        (r = archive_put_int(a, "recurse_depth", fs->recurse_depth)) ||
        (r = archive_put_int(a, "filter", fs->filter)) ||
        (r = archive_put_int(a, "options", static_cast<int32_t>(fs->options))) ||
        (r = archive_put_bytes(a, "path", fs->path, FS_PATH_BYTES))) {
        log_error("%s: archive error for %d", "fs_archive", r);
        archive_end_block(a, "fs");
        return r;
    }
    int32_t result = fs->archive ? fs->archive(fs, a) : 0;
    archive_end_block(a, "fs");
    return result;
}

// Fills a file system that was already created with the archived index. Byte fields are read
// straight into fs while the numbers wait in locals, so after -1 the record may be partly
// overwritten and should not be used as restored.
int32_t fs_unarchive(FileSystem* fs, Archive* a)
{
    if (!fs || !a)
        return -1;
    int r = archive_start_block(a, "fs", 0);
    if (r != 0) {
        log_error("%s: archive error for %d", "fs_unarchive", r);
        return -1;
    }
    auto fail = [&](int code) {
        log_error("%s: archive error for %d", "fs_unarchive_", code);
        archive_end_block(a, "fs");
        return -1;
    };
    // Archives of version 3 and below are refused before any field is read.
    if (a->version <= 3) {
        archive_end_block(a, "fs");
        return -1;
    }
    int32_t fs_type = 0, index = 0, subtype = 0, mode = 0, cat_mode = 0, depth = 0, filter = 0, options = 0;
    int64_t id_root = 0, max_dir = 0, biggest = 0;
    if ((r = archive_get_int(a, "fs_type", &fs_type)))
        return fail(r);
    // An unregistered type is turned away before anything in fs changes.
    if (!fs_type_find(static_cast<uint32_t>(fs_type))) {
        archive_end_block(a, "fs");
        return -1;
    }
    if ((r = archive_get_int(a, "index", &index)) || (r = archive_get_int(a, "subtype", &subtype)) ||
        (r = archive_get_int64(a, "id_root", &id_root)) ||
        (r = unarchive_bytes_copy(a, "fskey", fs->fskey, FS_KEY_BYTES)) ||
        (r = archive_get_int64(a, "max_dir_entries", &max_dir)) || (r = archive_get_int(a, "mode", &mode)) ||
        (r = archive_get_int(a, "cat_mode", &cat_mode)) ||
        (r = unarchive_bytes_copy(a, "selected", fs->selected, sizeof fs->selected)) ||
        (r = unarchive_bytes_copy(a, "recovered", fs->recovered, sizeof fs->recovered)) ||
        (r = archive_get_int64(a, "biggest_id", &biggest)) || (r = archive_get_int(a, "recurse_depth", &depth)) ||
        (r = archive_get_int(a, "filter", &filter)) || (r = archive_get_int(a, "options", &options)) ||
        (r = unarchive_bytes_copy(a, "path", fs->path, FS_PATH_BYTES)))
        return fail(r);
    fs->fs_type = fs_type;
    fs->subtype = static_cast<uint32_t>(subtype);
    fs->id_root = id_root;
    fs->max_dir_entries = static_cast<uint64_t>(max_dir);
    fs->mode = mode;
    fs->cat_mode = cat_mode;
    fs->biggest_id = static_cast<uint64_t>(biggest);
    fs->recurse_depth = depth;
    fs->filter = filter;
    fs->options = static_cast<uint32_t>(options);
    int32_t result;
    // The index is compared, not restored, since keys and the workspace folder depend on it. On a
    // mismatch the type's own data is not read.
    if (static_cast<uint32_t>(index) != fs->index)
        result = -1;
    else
        result = fs->unarchive ? fs->unarchive(fs, a) : 0;
    archive_end_block(a, "fs");
    return result;
}
