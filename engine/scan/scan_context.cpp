#include "engine/scan/scan_context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <sys/time.h>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"

namespace {

// Slot records stay for the process; a slot is free while it has no folder.
ScanContext g_slots[SCX_SLOTS + 1];
std::mutex g_slots_mutex;
std::atomic<ScanContext*> g_running{nullptr};
int32_t g_scan_counter = 0;

ScanTime now_time()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

DArray* pointer_array()
{
    DArray* a = darray_new(0, 0);
    if (a)
        a->elem_size = sizeof(void*);
    return a;
}

FileSystem** fs_items(const ScanContext* scx)
{
    return reinterpret_cast<FileSystem**>(scx->fs_list->data);
}

bool is_slot(const ScanContext* scx)
{
    return scx >= &g_slots[1] && scx <= &g_slots[SCX_SLOTS];
}

// The medium's block of the archive: what a later load needs to find the
// medium again.
int archive_media(Archive* a, Media* md)
{
    int r = archive_start_block(a, "media", 1);
    if (r)
        return r;
    const char* path = media_path(md);
    if ((r = archive_put_string(a, "name", media_name(md))) || (r = archive_put_string(a, "path", path ? path : "")) ||
        (r = archive_put_int(a, "id", static_cast<int32_t>(media_id(md)))) ||
        (r = archive_put_int(a, "source", static_cast<int32_t>(media_source(md)))) ||
        (r = archive_put_int(a, "block_size", media_block_size(md))) ||
        (r = archive_put_int64(a, "start_pos", media_start_pos(md))) ||
        (r = archive_put_int64(a, "stop_pos", media_stop_pos(md))) ||
        (r = archive_put_int64(a, "orig_start_pos", media_orig_start_pos(md))) ||
        (r = archive_put_int64(a, "orig_stop_pos", media_orig_stop_pos(md))) ||
        (r = archive_put_int(a, "fs_type_code", media_fs_type_code(md)))) {
        archive_end_block(a, "media");
        return r;
    }
    return archive_end_block(a, "media");
}

int write_context(ScanContext* scx)
{
    Archive* a = archive_new(scx->dir, "context", 0);
    if (!a)
        return -3;
    Media* md = scx->media ? scx->media : scx->snapshot;
    int r = archive_start_block(a, "scx", 1);
    bool all_fs = false;
    if (!r) {
        int64_t start[2] = {scx->start_time.sec, scx->start_time.usec};
        int64_t stop[2] = {scx->stop_time.sec, scx->stop_time.usec};
        const int32_t n = scx->fs_list ? scx->fs_list->count : 0;
        (void)((r = archive_put_int(a, "compat_version", SCX_COMPAT_VERSION)) ||
               (md && (r = archive_media(a, md))) ||
               (r = archive_put_bytes(a, "start_time", start, sizeof start)) ||
               (r = archive_put_bytes(a, "stop_time", stop, sizeof stop)) ||
               (r = archive_put_int(a, "scan_type", scx->type)) ||
               (r = archive_put_int(a, "scan_state", scx->state)) ||
               (r = archive_put_int64(a, "start_pos", md ? media_start_pos(md) : 0)) ||
               (r = archive_put_int64(a, "stop_pos", md ? media_stop_pos(md) : 0)) ||
               (r = archive_put_int64(a, "byte_pos", md ? md->byte_pos : 0)) ||
               (r = archive_put_int64(a, "data_pos", md ? md->data_pos : 0)) ||
               (r = archive_put_int(a, "status0", scx->status0)) ||
               (r = archive_put_int(a, "num_children", scx->num_children)) ||
               (r = archive_put_int(a, "many_file_systems", scx->many_file_systems)) ||
               (r = archive_put_int(a, "n_fs_list", n)));
        for (int32_t i = 0; !r && i < n; ++i) {
            FileSystem* fs = fs_items(scx)[i];
            (void)((r = archive_put_int(a, "fs_type", fs->fs_type)) ||
                   (r = archive_put_int(a, "fs_index", static_cast<int32_t>(fs->index))) ||
                   (r = fs_archive(fs, a)));
        }
        all_fs = r == 0;
        int e = archive_end_block(a, "scx");
        if (!r)
            r = e;
    }
    archive_free(&a);
    if (file_write_failed() && !r)
        r = -3;
    if (!all_fs)
        return r;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        if (File* f = tf_open(fs->dir, "key", "wb", FILE_TYPE_FD)) {
            if (file_write(f, fs->fskey, FS_KEY_BYTES) != FS_KEY_BYTES && !r)
                r = -3;
            file_free(&f);
        }
        if (File* f = tf_open(fs->dir, "treeinfo", "wb", FILE_TYPE_FD)) {
            if (file_write(f, fs->selected, sizeof fs->selected) != static_cast<int32_t>(sizeof fs->selected) && !r)
                r = -3;
            file_free(&f);
        }
    }
    return r;
}

void free_contents(ScanContext* scx)
{
    if (scx->fs_list) {
        // fs_free takes each file system out of the list itself.
        while (scx->fs_list->count > 0) {
            const int32_t before = scx->fs_list->count;
            FileSystem* fs = fs_items(scx)[before - 1];
            fs_free(&fs);
            if (scx->fs_list->count == before)
                scx->fs_list->count -= 1;
        }
        darray_release(&scx->fs_list);
    }
    if (scx->detached_paths) {
        darray_free_strings(scx->detached_paths);
        darray_release(&scx->detached_paths);
    }
    if (scx->snapshot)
        media_free(&scx->snapshot);
    tf_free(&scx->dir);
    free(scx->name);
    scx->name = nullptr;
}

}  // namespace

ScanContext* scx_take_slot(TfDir* workspace, int32_t slot)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (slot < 0 || slot > SCX_SLOTS)
        return nullptr;
    if (slot == 0) {
        for (int32_t i = 1; i <= SCX_SLOTS && !slot; ++i)
            if (!g_slots[i].dir)
                slot = i;
        if (!slot)
            return nullptr;
    } else if (g_slots[slot].dir) {
        return nullptr;
    }
    ScanContext* scx = &g_slots[slot];
    *scx = ScanContext{};
    scx->slot = slot;
    char name[16];
    snprintf(name, sizeof name, "Scan.%02d", slot);
    scx->dir = tf_new(workspace, name);
    scx->fs_list = pointer_array();
    if (!scx->dir || !scx->fs_list) {
        tf_free(&scx->dir);
        darray_release(&scx->fs_list);
        return nullptr;
    }
    return scx;
}

ScanContext* scx_new(int32_t kind, Media* media, TfDir* workspace)
{
    ScanContext* scx = scx_take_slot(workspace, 0);
    if (!scx)
        return nullptr;
    scx->id = ++g_scan_counter;
    char name[32];
    snprintf(name, sizeof name, "Scan %d", scx->id);
    scx->name = strdup(name);
    scx->media = media;
    scx->type = kind;
    scx->start_time = scx->stop_time = now_time();
    if (kind == SCAN_DELETED || kind == SCAN_THOROUGH) {
        scx->cbr = fs_new_of_type(scx, FS_TYPE_RECONSTRUCTION);
        if (!scx->cbr) {
            scx_free(&scx);
            return nullptr;
        }
    }
    scx->state = SCAN_STATE_RUNNING;
    return scx;
}

ScanContext* scx_new_prescan(Media* media, TfDir* workspace)
{
    auto* scx = static_cast<ScanContext*>(calloc(1, sizeof(ScanContext)));
    if (!scx)
        return nullptr;
    scx->prescan = 1;
    scx->media = media;
    scx->name = strdup("Prescan");
    std::string name = media_name(media);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    scx->dir = tf_new(workspace, ("Prescan." + name).c_str());
    scx->fs_list = pointer_array();
    if (!scx->dir || !scx->fs_list) {
        scx_free(&scx);
        return nullptr;
    }
    return scx;
}

void scx_mark_started(ScanContext* scx)
{
    g_running.store(scx);
    if (!scx)
        return;
    scx->start_time = now_time();
    scx->start_pos = media_start_pos(scx->media);
    scx->stop_pos = media_stop_pos(scx->media);
}

ScanContext* scx_running()
{
    return g_running.load();
}

void scx_clear_running()
{
    g_running.store(nullptr);
}

void scx_archive(ScanContext* scx, int status)
{
    g_running.store(nullptr);
    if (!scx)
        return;
    scx->stop_time = now_time();
    if (status == -5 || status == -30) {
        scx->state = SCAN_STATE_FAILED;
    } else {
        scx->num_children = 0;
        int32_t others = 0;
        for (int32_t i = 0; i < scx->fs_list->count; ++i) {
            FileSystem* fs = fs_items(scx)[i];
            if (fs_root_child_count(fs) > 0) {
                scx->num_children += 1;
                if (fs->fs_type != FS_TYPE_RECONSTRUCTION)
                    others += 1;
            }
        }
        scx->many_file_systems = others > 1 ? 1 : 0;
        scx->state = SCAN_STATE_DONE;
        for (int32_t i = 0; i < scx->fs_list->count; ++i)
            fs_update_title(fs_items(scx)[i], scx->many_file_systems);
    }
    scx->match = SCAN_MATCH_ATTACHED;
    if (int r = write_context(scx))
        log_error("%s: archive error for %d", "scx_archive", r);
    if (scx->detached_paths) {
        for (int32_t i = 0; i < scx->detached_paths->count; ++i)
            media_detach_with_path(*static_cast<char**>(darray_at(scx->detached_paths, i)));
        darray_free_strings(scx->detached_paths);
        darray_release(&scx->detached_paths);
    }
    notification_post("scans_changed", nullptr);
}

void scx_free(ScanContext** pscx)
{
    if (!pscx || !*pscx)
        return;
    ScanContext* scx = *pscx;
    *pscx = nullptr;
    if (g_running.load() == scx)
        g_running.store(nullptr);
    if (scx->prescan) {
        if (scx->dir && recursive_delete(tf_path(scx->dir)) != 0)
            log_error("Failed to remove scan dir in free \"%s\"", tf_path(scx->dir));
        free_contents(scx);
        free(scx);
        return;
    }
    free_contents(scx);
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (is_slot(scx)) {
        int32_t slot = scx->slot;
        *scx = ScanContext{};
        scx->slot = slot;
    }
}

int scx_delete(ScanContext** pscx)
{
    if (!pscx || !*pscx)
        return -12;
    ScanContext* scx = *pscx;
    std::string path = scx->dir ? tf_path(scx->dir) : "";
    scx_free(pscx);
    int result = 0;
    if (path.empty()) {
        add_error(545);
        result = -12;
    } else if (int r = recursive_delete(path.c_str()); r != 0) {
        log_error("Failed to delete scan dir \"%s\" (%d)", path.c_str(), r);
        result = -4;
    }
    notification_post("scans_changed", nullptr);
    return result;
}

int scx_delete_all()
{
    int first = 0;
    for (int32_t i = 1; i <= SCX_SLOTS; ++i) {
        if (!g_slots[i].dir)
            continue;
        ScanContext* scx = &g_slots[i];
        int r = scx_delete(&scx);
        if (r && !first)
            first = r;
    }
    return first;
}

int scx_new_fs_index(ScanContext* scx, FileSystem* fs)
{
    if (!scx || !fs)
        return -1;
    uint32_t index = fs->index;
    if (index != 0) {
        if (index > 255 || scx->fs_index_used[index]) {
            log_error("Bad existing fs index value %d", static_cast<int>(index));
            add_error(582);
            return -1;
        }
    } else {
        for (uint32_t i = 1; i <= 255 && !index; ++i)
            if (!scx->fs_index_used[i])
                index = i;
        if (!index) {
            log_error("scx_new_fs_index couldn't assign new index");
            add_error(571);
            return -1;
        }
    }
    scx->fs_index_used[index] = 1;
    fs->index = index;
    fs->scan = scx;
    darray_append(scx->fs_list, &fs, 1);
    return 0;
}

void scx_remove_fs(ScanContext* scx, FileSystem* fs)
{
    if (!scx || !fs || !scx->fs_list)
        return;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        if (fs_items(scx)[i] == fs) {
            darray_remove(scx->fs_list, nullptr, i, 1);
            if (fs->index <= 255)
                scx->fs_index_used[fs->index] = 0;
            if (scx->cbr == fs)
                scx->cbr = nullptr;
            return;
        }
    }
}

bool scx_is_ready(const ScanContext* scx)
{
    return scx && scx->state == SCAN_STATE_DONE && scx->match == SCAN_MATCH_ATTACHED;
}

Media* scx_media(const ScanContext* scx)
{
    return scx ? scx->media : nullptr;
}

ScanContext* scx_slot(int32_t slot)
{
    if (slot < 1 || slot > SCX_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    return g_slots[slot].dir ? &g_slots[slot] : nullptr;
}

ScanContext* scx_from_keynum(uint64_t key)
{
    if (key == KEYNUM_ALL_SCANS)
        return nullptr;
    return scx_slot(static_cast<int32_t>(keynum_slot(key)));
}

void scx_collect_fs(ScanContext* scx, DArray* array)
{
    if (!scx || !array || !scx->fs_list)
        return;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        bool held = false;
        for (int32_t k = 0; k < array->count && !held; ++k)
            held = *static_cast<FileSystem**>(darray_at(array, k)) == fs;
        if (!held)
            darray_append(array, &fs, 1);
    }
}

int scx_all_root_node_info(NodeInfo* info)
{
    if (!info)
        return -1;
    *info = NodeInfo{};
    info->keynum = KEYNUM_ALL_SCANS;
    info->modified = info->created = now_time().sec;
    int32_t n = 0;
    for (int32_t i = 1; i <= SCX_SLOTS; ++i)
        n += scx_slot(i) ? 1 : 0;
    info->num_children = n;
    return 0;
}

int scx_root_node_info(uint64_t key, NodeInfo* info)
{
    if (!info || keynum_slot(key) == 0 || keynum_node(key) != KEYNUM_SCAN_ROOT)
        return -1;
    ScanContext* scx = scx_slot(static_cast<int32_t>(keynum_slot(key)));
    if (!scx)
        return -12;
    *info = NodeInfo{};
    info->keynum = key;
    info->flags = NODE_FOLDER;
    snprintf(info->name, sizeof info->name, "%s", scx->name ? scx->name : "");
    info->modified = info->created = scx->start_time.sec;
    info->num_children = scx->fs_list ? scx->fs_list->count : 0;
    info->media_id = media_id(scx->media);
    return 0;
}

void scx_tree_info(ScanContext* scx, TreeInfo* info)
{
    if (!scx || !info || !scx->fs_list)
        return;
    for (int32_t i = 0; i < scx->fs_list->count; ++i)
        fs_add_selection_totals(fs_items(scx)[i], info);
}

int scx_recover_marked(ScanContext* scx, const char* destination, RecoverInfo* info)
{
    if (!scx || !scx->fs_list || !destination)
        return -1;
    std::vector<FileSystem*> chosen;
    int64_t bytes = 0;
    uint64_t items = 0;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        if (fs_is_recoverable(fs) && fs_root_child_count(fs) > 0) {
            chosen.push_back(fs);
            bytes += static_cast<int64_t>(fs->selected[4]);
            items += fs->selected[0] + fs->selected[2] + fs->selected[3];
        }
    }
    progress_push(0, bytes);
    progress_set_v(1, items);
    int first = 0;
    for (FileSystem* fs : chosen) {
        int r = fs_recover_selected(fs, destination);
        if (info) {
            info->files += static_cast<int64_t>(fs->recovered[0]);
            info->folders += static_cast<int64_t>(fs->recovered[1]);
            info->bytes += static_cast<int64_t>(fs->recovered[4]);
        }
        if (r == -5) {
            first = -5;
            break;
        }
        if (r && !first)
            first = r;
    }
    progress_pop();
    return first;
}

void scx_install_services()
{
    static const ScanServices services = {scx_new_fs_index,      scx_remove_fs,      scx_is_ready,
                                          scx_new_prescan,       scx_free,           scx_all_root_node_info,
                                          scx_root_node_info,    scx_from_keynum,    scx_collect_fs};
    scan_services_install(&services);
}
