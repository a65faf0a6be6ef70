/*
 * Keeps scans in a fixed table of slots, each tied to a workspace folder "Scan.NN", and carries
 * them between memory, that folder's "context" archive and far archives. A scan takes a slot,
 * gathers file systems while it runs, is archived when it ends, and after a reload looks for its
 * medium again by signature. Its medium is borrowed, while the snapshot standing in for a removed
 * one is owned. g_scans_mutex covers ending, freeing and re-matching scans, g_slots_mutex the
 * occupancy of slots; where both are held, g_scans_mutex comes first.
 */
#include "engine/scan/scan_context.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <sys/time.h>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/media_signature.h"
#include "engine/runtime/far.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/recovery.h"

namespace {

// Slot records stay for the process; a slot is free while it has no folder.
ScanContext g_slots[SCX_SLOTS + 1];
// Covers the test and change of a slot's dir, which marks it as occupied. It is not recursive, so
// scx_slot, slot_free and scx_take_slot must not be called with it held.
std::mutex g_slots_mutex;
// Held while a slot's scan is freed, while a removed device's scans let go
// of it (on the device-event thread), while scans look for their medium
// again, and while the running scan is ended and hands over the devices
// removed under it: a scan is never freed, re-matched or archived under the
// thread that takes its snapshot. Recursive because a delete frees through
// scx_free, which takes it too. Nothing posts a notification while holding
// it: an observer may come back for the scans.
std::recursive_mutex g_scans_mutex;
// scx_archive clears this under g_scans_mutex, so scx_detach_media, which reads it under the same
// lock, can rely on its answer until it unlocks.
std::atomic<ScanContext*> g_running{nullptr};
// Numbers new and reloaded scans alike and is independent of the slot: if slot 7 is the first one
// loaded, its scan is called "Scan 1".
int32_t g_scan_counter = 0;
// The workspace the slots were last taken in. The engine moves this very
// folder object when the workspace changes, so the slots reload from it.
std::atomic<TfDir*> g_workspace{nullptr};
// Registers both observers once for the process, however many slots are taken, so one workspace
// change does not reload the scans twice.
std::once_flag g_observers_once;

// A reloaded scan's medium must be at least this similar to be taken.
constexpr double kMatchThreshold = 0.85;

void on_workspace_changed(const char* name, const void* object, void* user);
void on_engine_quitting(const char* name, const void* object, void* user);

ScanTime now_time()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
}

// The element size is set to that of a pointer, so appending passes the address of the pointer and
// a count of 1. The result is null when the array cannot be made.
DArray* pointer_array()
{
    DArray* a = darray_new(0, 0);
    if (a)
        a->elem_size = sizeof(void*);
    return a;
}

// The list must exist. Callers index it afresh on each access, because creating or freeing a file
// system changes the list under them.
FileSystem** fs_items(const ScanContext* scx)
{
    return reinterpret_cast<FileSystem**>(scx->fs_list->data);
}

// Tells a table record from a prescan, which lies on the heap. Entry 0 is left out: slot number 0
// means "first free one" to scx_take_slot and "unmapped" in FarLoad.
bool is_slot(const ScanContext* scx)
{
    return scx >= &g_slots[1] && scx <= &g_slots[SCX_SLOTS];
}

// Each file system's "key" and "treeinfo" beside the archive.
int write_fs_files(ScanContext* scx)
{
    // Holds the first failure as -3 while the loop goes on, so one folder that cannot be written
    // does not cost the other file systems their files.
    int r = 0;
    for (int32_t i = 0; scx->fs_list && i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        if (File* f = tf_open(fs->dir, "key", "wb", FILE_TYPE_FD)) {
            if (file_write(f, fs->fskey, FS_KEY_BYTES) != FS_KEY_BYTES && !r)
                r = -3;
            file_free(&f);
        } else if (!r) {
            r = -3;
        }
        if (File* f = tf_open(fs->dir, "treeinfo", "wb", FILE_TYPE_FD)) {
            // scx_init_with_archive reads this file back as five 64-bit counters, so the array and
            // that reader have to change together.
            if (file_write(f, fs->selected, sizeof fs->selected) != static_cast<int32_t>(sizeof fs->selected) && !r)
                r = -3;
            file_free(&f);
        } else if (!r) {
            r = -3;
        }
    }
    return r;
}

// Writes the scan's fields, then one record per file system, into the "context" archive, and
// returns the first error met. scx_init_with_archive reads the fields in this same order, so a
// field added or moved here must be added or moved there too.
int write_context(ScanContext* scx)
{
    Archive* a = archive_new(scx->dir, "context", 0);
    if (!a)
        return -3;
    // The live medium goes first; a scan whose device went away archives its snapshot instead, so
    // that a reload can still search for the card. media_archive gets 1 for the live medium and 0
    // for the snapshot, whose device can no longer be sampled.
    Media* md = scx->media ? scx->media : scx->snapshot;
    int r = archive_start_block(a, "scx", 1);
    bool all_fs = false;
    if (!r) {
        int64_t start[2] = {scx->start_time.sec, scx->start_time.usec};
        int64_t stop[2] = {scx->stop_time.sec, scx->stop_time.usec};
        // In the chain that follows, each call stores its status in r and || stops at the first
        // one that is not 0, so nothing is written after a failed field. Without a medium the
        // media block is left out and the four positions are written as 0.
        const int32_t n = scx->fs_list ? scx->fs_list->count : 0;
        (void)((r = archive_put_int(a, "compat_version", SCX_COMPAT_VERSION)) ||
               (md && (r = media_archive(md, a, md == scx->media ? 1 : 0))) ||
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
            // Type and index come before the file system's own data because the reader needs both
            // to create the object that the data is then read into.
            FileSystem* fs = fs_items(scx)[i];
            (void)((r = archive_put_int(a, "fs_type", fs->fs_type)) ||
                   (r = archive_put_int(a, "fs_index", static_cast<int32_t>(fs->index))) ||
                   (r = fs_archive(fs, a)));
        }
        // Noted before the block is closed: if only the closing fails, the file systems' own files
        // are still worth writing.
        all_fs = r == 0;
        // The block is closed after a failure as well, but the closing status counts only when
        // nothing failed earlier.
        int e = archive_end_block(a, "scx");
        if (!r)
            r = e;
    }
    archive_free(&a);
    // A failed write turns a result of 0 into -3; a more exact earlier error is kept.
    if (file_write_failed() && !r)
        r = -3;
    // If a header field or a file system could not be archived, the "key" and "treeinfo" files
    // already in the folders are left as they are.
    if (!all_fs)
        return r;
    if (int w = write_fs_files(scx); w && !r)
        r = w;
    return r;
}

// Releases what the context owns and leaves the record itself to scx_free. The medium is not freed
// here, as it is borrowed; the snapshot is.
void free_contents(ScanContext* scx)
{
    if (scx->fs_list) {
        // fs_free takes each file system out of the list itself.
        while (scx->fs_list->count > 0) {
            // Guards the loop against running forever: if freeing the last entry did not shorten
            // the list, the count is lowered by hand. With 3 entries before and still 3 after, it
            // becomes 2.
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

// The removed device path names the medium's file, or the whole disk the
// medium is a partition of.
bool media_on_path(Media* md, const char* path)
{
    // A missing medium, a medium without a path or a missing removed path gives false. Only an
    // answer of exactly 1 from the slice test counts as a hit.
    const char* mine = md ? media_path(md) : nullptr;
    return mine && path && (strcmp(mine, path) == 0 || dev_is_same_or_slice(path, mine) == 1);
}

// Replaces the context's medium by an unlisted copy read back from its
// "media" block. The device is gone, so the checksums are kept as they are:
// sampling it again would only read errors and wipe the signature that
// finds the card again later.
void take_snapshot(ScanContext* scx)
{
    Media* md = scx->media;
    if (!md)
        return;
    // The context's address in the name keeps the temporary archives of two contexts apart.
    char name[48];
    snprintf(name, sizeof name, "scx_tmp_ar_%p", static_cast<void*>(scx));
    int r = -1;
    // The first pass writes the medium, the second opens the same name for reading and builds a
    // separate object from it. The archive is freed in between, so the reading starts on a
    // finished file.
    if (Archive* a = archive_new(scx->dir, name, 0)) {
        r = media_archive(md, a, 0);
        archive_free(&a);
    }
    Media* snapshot = nullptr;
    if (r == 0) {
        if (Archive* a = archive_new(scx->dir, name, 1)) {
            r = media_unarchive(a, &snapshot);
            archive_free(&a);
        } else {
            r = -1;
        }
    }
    // Removed whether or not the round trip worked, so no temporary archive stays in the scan's
    // folder.
    tf_unlink(scx->dir, name);
    if (scx->snapshot)
        media_free(&scx->snapshot);
    // A failed round trip leaves the scan with neither medium nor snapshot and with
    // SCAN_MATCH_NONE; scx_rematch_media then has nothing to search with and returns false.
    scx->snapshot = r == 0 ? snapshot : nullptr;
    // A medium that was built before the reading failed belongs to no one yet, so it is freed
    // here.
    if (r != 0 && snapshot)
        media_free(&snapshot);
    scx->match = scx->snapshot ? SCAN_MATCH_DETACHED : SCAN_MATCH_NONE;
    scx->media = nullptr;
}

// Every file system of the scan reads the context's medium.
void fs_follow_media(ScanContext* scx)
{
    // Log lines carry only the last part of the folder: "/work/Scan.03" is logged as "Scan.03".
    const char* folder = scx->dir ? tf_path(scx->dir) : "";
    if (const char* slash = strrchr(folder, '/'))
        folder = slash + 1;
    for (int32_t i = 0; scx->fs_list && i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        // File systems that already read this medium are passed over, so the log tells real
        // changes only. A null medium is handed on like any other and logged as "none".
        if (fs->media == scx->media)
            continue;
        const char* to = scx->media ? media_name(scx->media) : "none";
        if (fs->media)
            log_info("%s %s replaced media %s with %s", folder, fs->name, media_name(fs->media), to);
        else
            log_info("%s %s attached media %s", folder, fs->name, to);
        fs->media = scx->media;
    }
}

// The lock is held just for the look, so the answer can be out of date on return. scx_take_slot
// tests the slot again under the lock before it claims it.
bool slot_free(int32_t slot)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    return !g_slots[slot].dir;
}

// A free slot whose folder still holds files (of a run this engine has not
// loaded, or one whose folder outlived its scan) is emptied before a new
// scan takes it: the new scan would otherwise find that run's catalogs and
// take them for its own medium's. False when it cannot be emptied.
bool clear_slot_folder(TfDir* workspace, int32_t slot)
{
    char name[16];
    snprintf(name, sizeof name, "Scan.%02d", slot);
    char* path = tf_file_path(workspace, name);
    if (!path)
        return false;
    // Clear means that nothing exists at the path, or that it is a folder for which dir_empty
    // answers 0. Anything else found there, a plain file included, goes to recursive_delete.
    bool clear = !path_lexists(path) || (is_directory(path) && dir_empty(path) == 0);
    if (!clear) {
        log_info("Removing the files of an earlier scan in \"%s\"", path);
        clear = recursive_delete(path) == 0;
        if (!clear)
            log_error("Failed to remove the earlier scan in \"%s\"", path);
    }
    free(path);
    return clear;
}

}  // namespace

// Claims a slot and ties it to its folder. Slot 0 asks for the lowest free one, any other number
// for exactly that slot; out of range, occupied or no slot left gives null. Test and claim happen
// under one lock, so two callers cannot get the same slot.
ScanContext* scx_take_slot(TfDir* workspace, int32_t slot)
{
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (slot < 0 || slot > SCX_SLOTS)
        return nullptr;
    if (slot == 0) {
        // Setting slot also ends the loop, so the lowest free number wins.
        for (int32_t i = 1; i <= SCX_SLOTS && !slot; ++i)
            if (!g_slots[i].dir)
                slot = i;
        if (!slot)
            return nullptr;
    } else if (g_slots[slot].dir) {
        return nullptr;
    }
    std::call_once(g_observers_once, [] {
        notification_add_observer("WorkspaceChanged", on_workspace_changed, nullptr);
        notification_add_observer("EngineQuitting", on_engine_quitting, nullptr);
    });
    // Remembered for on_workspace_changed, which falls back on it when a notice comes without a
    // workspace.
    g_workspace.store(workspace);
    ScanContext* scx = &g_slots[slot];
    *scx = ScanContext{};
    // The reset just above wiped the number as well, and scx_scan_info builds the scan's key from
    // it.
    scx->slot = slot;
    char name[16];
    snprintf(name, sizeof name, "Scan.%02d", slot);
    // From here on the slot counts as occupied, since a set dir is the mark.
    scx->dir = tf_new(workspace, name);
    scx->fs_list = pointer_array();
    if (!scx->dir || !scx->fs_list) {
        // Dropping the folder object gives the slot back.
        tf_free(&scx->dir);
        darray_release(&scx->fs_list);
        return nullptr;
    }
    return scx;
}

// Creates a scan in a slot and leaves it in SCAN_STATE_RUNNING, or returns null when no slot can
// be had. The medium is borrowed and must outlive the scan's use of it. The scan does not yet
// count as the running one: that takes scx_mark_started.
ScanContext* scx_new(int32_t kind, Media* media, TfDir* workspace)
{
    // The first free slot whose folder is empty or can be emptied.
    ScanContext* scx = nullptr;
    // A slot whose folder cannot be emptied, or that another caller takes between the test and the
    // claim, is passed over and the next one tried.
    for (int32_t slot = 1; slot <= SCX_SLOTS && !scx; ++slot)
        if (slot_free(slot) && clear_slot_folder(workspace, slot))
            scx = scx_take_slot(workspace, slot);
    if (!scx)
        return nullptr;
    scx->id = ++g_scan_counter;
    char name[32];
    snprintf(name, sizeof name, "Scan %d", scx->id);
    scx->name = strdup(name);
    scx->media = media;
    scx->type = kind;
    scx->start_time = scx->stop_time = now_time();
    // These two kinds reconstruct files, so their reconstruction file system exists from the
    // start; for other kinds cbr stays null.
    if (kind == SCAN_DELETED || kind == SCAN_THOROUGH) {
        scx->cbr = fs_new_of_type(scx, FS_TYPE_RECONSTRUCTION);
        if (!scx->cbr) {
            // Frees the contents and clears the slot, so a failed start leaves it free for the
            // next scan.
            scx_free(&scx);
            return nullptr;
        }
    }
    scx->state = SCAN_STATE_RUNNING;
    return scx;
}

// Builds a short-lived context on the heap, outside the slot table, so it uses up no slot and the
// lookups by slot or key do not find it. scx_free removes its folder together with it.
ScanContext* scx_new_prescan(Media* media, TfDir* workspace)
{
    auto* scx = static_cast<ScanContext*>(calloc(1, sizeof(ScanContext)));
    if (!scx)
        return nullptr;
    // Set before the first exit that calls scx_free, which chooses by this flag between freeing
    // heap memory and clearing a slot. calloc has zeroed the rest, so a half-built context can be
    // freed too.
    scx->prescan = 1;
    scx->media = media;
    scx->name = strdup("Prescan");
    std::string name = media_name(media);
    size_t slash = name.rfind('/');
    // A name that is a path is cut to its last part: "/dev/disk4" gives the folder
    // "Prescan.disk4", where a slash left in would ask for nested folders.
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
    // Published first: from here on a removal of this scan's medium is queued in detached_paths
    // and does not replace the medium under the scanning thread. Null says that no scan runs.
    g_running.store(scx);
    if (!scx)
        return;
    // Replaces the time set in scx_new, so the recorded start is that of the scanning and not of
    // the creation.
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

// Ends a scan: settles its state and counts, exchanges a removed medium for a snapshot, writes the
// archive and lets queued devices go. Statuses -5 and -30 make it a failed scan, any other a
// finished one. The caller gets 0, or -3 for any archive error; the exact code goes to the log.
int scx_archive(ScanContext* scx, int status)
{
    // From the moment the scan stops being the running one a removal takes
    // its snapshot itself, so the hand-over of the paths removed before
    // and the archive itself run under the lock that removal takes.
    std::unique_lock<std::recursive_mutex> lock(g_scans_mutex);
    g_running.store(nullptr);
    if (!scx)
        return 0;
    scx->stop_time = now_time();
    if (status == -5 || status == -30) {
        scx->state = SCAN_STATE_FAILED;
    } else {
        // num_children counts every file system that has something in its root, others leaves
        // reconstruction out. A scan with a reconstruction and one more file system, both filled,
        // gets num_children 2 but others 1, so many_file_systems stays 0.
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
        // A loop of its own, because titles depend on many_file_systems, which is known only after
        // all file systems were counted.
        for (int32_t i = 0; i < scx->fs_list->count; ++i)
            fs_update_title(fs_items(scx)[i], scx->many_file_systems);
    }
    // Must come before the snapshot step, which overwrites it with detached or none when the
    // device is gone.
    scx->match = SCAN_MATCH_ATTACHED;
    // A device removed while the scan ran: now that nothing reads the
    // medium any more, the scan keeps a snapshot of it, which the archive
    // then holds.
    bool detached = false;
    // One queued path that names this medium is enough, so the search stops at the first hit.
    for (int32_t i = 0; scx->detached_paths && i < scx->detached_paths->count && !detached; ++i)
        detached = media_on_path(scx->media, *static_cast<char**>(darray_at(scx->detached_paths, i)));
    if (detached)
        take_snapshot(scx);
    const int written = write_context(scx);
    if (written != 0)
        log_error("%s: archive error for %d", "scx_archive", written);
    // The queued paths are let go only after the snapshot and the archive are done, because both
    // may still read the medium. The strings are copies made by scx_detach_media, so they are
    // freed along with the array.
    if (scx->detached_paths) {
        for (int32_t i = 0; i < scx->detached_paths->count; ++i)
            media_detach_with_path(*static_cast<char**>(darray_at(scx->detached_paths, i)));
        darray_free_strings(scx->detached_paths);
        darray_release(&scx->detached_paths);
    }
    // Released before the notice, since an observer may ask for the scans from another thread.
    lock.unlock();
    notification_post("scans_changed", nullptr);
    return written != 0 ? -3 : 0;
}

// True from the time scx_detach_media queues a removed path for this scan until scx_archive has
// dealt with it. The lock is needed because the device-event thread may be adding to the queue.
bool scx_lost_media(const ScanContext* scx)
{
    std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
    return scx && scx->detached_paths && scx->detached_paths->count > 0;
}

// Frees a scan and sets the caller's pointer to null; a null argument does nothing. For a scan in
// a slot the folder stays on disk, so it can be loaded again; scx_delete is the call that removes
// it too.
void scx_free(ScanContext** pscx)
{
    if (!pscx || !*pscx)
        return;
    // A prescan is in no slot: no other thread can reach it.
    std::unique_lock<std::recursive_mutex> scans(g_scans_mutex, std::defer_lock);
    if (is_slot(*pscx))
        scans.lock();
    ScanContext* scx = *pscx;
    *pscx = nullptr;
    // Otherwise scx_running would go on handing out a context whose contents are gone.
    if (g_running.load() == scx)
        g_running.store(nullptr);
    if (scx->prescan) {
        // The folder goes first, as its path comes from the dir object that free_contents
        // releases.
        if (scx->dir && recursive_delete(tf_path(scx->dir)) != 0)
            log_error("Failed to remove scan dir in free \"%s\"", tf_path(scx->dir));
        free_contents(scx);
        free(scx);
        return;
    }
    free_contents(scx);
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (is_slot(scx)) {
        // The record is reused, not freed, so it is reset to an empty state that keeps its own
        // number.
        int32_t slot = scx->slot;
        *scx = ScanContext{};
        scx->slot = slot;
    }
}

namespace {

// Removes a freed scan's folder and tells that the scans changed, outside
// the scans lock: an observer may ask for the scans again.
int remove_scan_folder(const std::string& path)
{
    // An empty path reports an error and gives -12, a failed removal -4. The notice is posted in
    // each case, because the scan has left memory whatever became of its folder.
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

}  // namespace

int scx_delete(ScanContext** pscx)
{
    if (!pscx || !*pscx)
        return -12;
    // Copied out under the lock, because scx_free drops the folder object the path comes from. The
    // slow removal then runs without holding up other threads.
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
        ScanContext* scx = *pscx;
        path = scx->dir ? tf_path(scx->dir) : "";
        scx_free(pscx);
    }
    return remove_scan_folder(path);
}

// Deletes slot by slot and goes on after a failure; the first error is returned. A running scan is
// left alone and counts as -1.
int scx_delete_all()
{
    int first = 0;
    for (int32_t i = 1; i <= SCX_SLOTS; ++i) {
        std::string path;
        {
            // Looked at and freed under the lock the running scan is ended
            // under: a scan that ends meanwhile is either still running
            // here, or already archived.
            std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
            if (slot_free(i))
                continue;
            ScanContext* scx = &g_slots[i];
            // The running scan is still read and written by its own thread:
            // freeing it here would pull it from under that thread.
            if (scx == scx_running()) {
                log_warning("Scan %d is running: not deleted", static_cast<int>(i));
                if (!first)
                    first = -1;
                continue;
            }
            path = tf_path(scx->dir);
            scx_free(&scx);
        }
        int r = remove_scan_folder(path);
        if (r && !first)
            first = r;
    }
    return first;
}

// Gives the file system its index within the scan and lists it there. Index 0 asks for the lowest
// unused one of 1 to 255: with 1, 2 and 4 taken it gets 3. An index it already has, as on a
// reload, is kept if it is in range and unused. On -1 nothing has been changed.
int scx_new_fs_index(ScanContext* scx, FileSystem* fs)
{
    if (!scx || !fs)
        return -1;
    uint32_t index = fs->index;
    if (index != 0) {
        // The range test stands first, as it keeps the table access beside it within bounds.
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

// The counterpart of scx_new_fs_index, reached when a file system is freed. It only unlists: the
// object stays the caller's to free.
void scx_remove_fs(ScanContext* scx, FileSystem* fs)
{
    if (!scx || !fs || !scx->fs_list)
        return;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        if (fs_items(scx)[i] == fs) {
            darray_remove(scx->fs_list, nullptr, i, 1);
            // The index can be given out again at once.
            if (fs->index <= 255)
                scx->fs_index_used[fs->index] = 0;
            // cbr is a second pointer to an entry of the list and would otherwise outlive it.
            if (scx->cbr == fs)
                scx->cbr = nullptr;
            return;
        }
    }
}

// A scan with an ambiguous, detached or foreign medium is not ready, even though its results can
// be listed.
bool scx_is_ready(const ScanContext* scx)
{
    return scx && scx->state == SCAN_STATE_DONE && scx->match == SCAN_MATCH_ATTACHED;
}

Media* scx_media(const ScanContext* scx)
{
    return scx ? scx->media : nullptr;
}

// Gives null for a free slot or a number out of range. The record stays for the process, but its
// scan may be freed once the lock is released; a caller that must prevent this holds g_scans_mutex
// around its use, as scx_rematch_all does.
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

// Adds the scan's file systems to an array of pointers and skips those already in it, so several
// scans, or one scan twice, can be gathered into the same array.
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

// Describes the parent node of all scans, which has no record of its own: its times are the
// present moment and its children are counted from the occupied slots.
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

// Gives -1 for a key that is not a scan's root and -12 when the key is well formed but its slot is
// empty. info is left untouched in both cases.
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

// Fills a context from its "context" archive, field by field in the order write_context wrote
// them. An unusable version gives -24 or -25 and SCAN_MATCH_FOREIGN before anything else is read.
// On a later error the file systems read so far stay in the list.
int scx_init_with_archive(ScanContext* scx, Archive* a)
{
    const char* op = "scx_init_with_archive";
    if (!scx || !a)
        return -1;
    int r = archive_start_block(a, "scx", 0);
    // Stays 0 when the block does not begin with a version field, and 0 then falls under the "too
    // old" test below.
    int32_t version = 0;
    if (r == 0 && archive_peek_name(a) == 0 &&
        strcmp(reinterpret_cast<const char*>(a->scratch->data), "compat_version") == 0)
        r = archive_get_int(a, "compat_version", &version);
    if (r != 0 || version < SCX_COMPAT_VERSION) {
        log_error("Scan archive too old. Current scan compat version = %d, archive = %d", SCX_COMPAT_VERSION, version);
        scx->match = SCAN_MATCH_FOREIGN;
        return -24;
    }
    if (version > SCX_COMPAT_VERSION) {
        log_error("Scan archive too new. Current scan compat version = %d, archive = %d", SCX_COMPAT_VERSION, version);
        scx->match = SCAN_MATCH_FOREIGN;
        return -25;
    }
    // Set before the medium and the file systems are read through this archive, so their readers
    // can see which version they are reading.
    a->version = version;
    Media* md = nullptr;
    // An unreadable medium does not end the loading: the scan goes on without one, and mr only
    // decides the match.
    const int mr = media_unarchive(a, &md);
    // A started context keeps the medium it has. The archived one must still be read to get past
    // it in the archive, and then just its status is used.
    if (scx->started) {
        scx->match = mr == 0 ? SCAN_MATCH_ATTACHED : SCAN_MATCH_NONE;
        media_free(&md);
    } else {
        if (scx->snapshot)
            media_free(&scx->snapshot);
        // The archived medium becomes the snapshot to search with. No live medium is set until
        // scx_rematch_media finds one.
        scx->snapshot = md;
        scx->media = nullptr;
        scx->match = mr == 0 ? SCAN_MATCH_DETACHED : SCAN_MATCH_NONE;
    }
    // Accepts two forms, told apart by size: 16 bytes hold two 64-bit values, as write_context
    // writes them, and 8 bytes two 32-bit ones. The bytes are copied, not cast, so the buffer
    // needs no particular alignment.
    auto times = [&](const char* key, ScanTime* t) {
        if (archive_get_bytes(a, key) != 0)
            return -1;
        const uint8_t* p = static_cast<const uint8_t*>(a->scratch->data);
        if (a->scratch->count == 16) {
            memcpy(&t->sec, p, 8);
            memcpy(&t->usec, p + 8, 8);
        } else if (a->scratch->count == 8) {
            int32_t v[2];
            memcpy(v, p, 8);
            t->sec = v[0];
            t->usec = v[1];
        } else {
            return -1;
        }
        return 0;
    };
    // Without both times the remaining fields are not read. A fresh context then still has state
    // 0, which scx_load_slot turns into a failed scan.
    if (times("start_time", &scx->start_time) != 0 || times("stop_time", &scx->stop_time) != 0) {
        archive_end_block(a, "scx");
        return mr != 0 ? -1 : mr;
    }
    int32_t n_fs = 0;
    (void)((r = archive_get_int(a, "scan_type", &scx->type)) || (r = archive_get_int(a, "scan_state", &scx->state)) ||
           (r = archive_get_int64(a, "start_pos", &scx->start_pos)) ||
           (r = archive_get_int64(a, "stop_pos", &scx->stop_pos)) ||
           (r = archive_get_int64(a, "byte_pos", &scx->byte_pos)) ||
           (r = archive_get_int64(a, "data_pos", &scx->data_pos)) || (r = archive_get_int(a, "status0", &scx->status0)) ||
           (r = archive_get_int(a, "num_children", &scx->num_children)) ||
           (r = archive_get_int(a, "many_file_systems", &scx->many_file_systems)) ||
           (r = archive_get_int(a, "n_fs_list", &n_fs)));
    // Checked before the loop because a file system index can take just 255 values; a damaged
    // count must not drive the loop.
    if (r == 0 && (n_fs < 0 || n_fs > 255))
        r = -1;
    for (int32_t i = 0; r == 0 && i < n_fs; ++i) {
        int32_t type = 0, index = 0;
        if ((r = archive_get_int(a, "fs_type", &type)) || (r = archive_get_int(a, "fs_index", &index)))
            break;
        // Index 0 has to be refused here: scx_new_fs_index would take it as a request to choose
        // one, and the file system would not get its archived index back.
        if (index < 1 || index > 255) {
            r = -1;
            break;
        }
        FileSystem* fs = fs_new_with_index(scx, static_cast<uint32_t>(type), static_cast<uint32_t>(index));
        if (!fs) {
            r = -1;
            break;
        }
        if (int u = fs_unarchive(fs, a); u != 0) {
            // Freeing a half-read file system also takes it out of the scan's list.
            fs_free(&fs);
            r = u;
            break;
        }
        // cbr is not archived as such; it is found again by the type.
        if (type == FS_TYPE_RECONSTRUCTION)
            scx->cbr = fs;
    }
    archive_end_block(a, "scx");
    if (r != 0) {
        log_error("%s: archive error for %d", op, r);
        return r;
    }
    // These files lie beside the archive because the counters can be saved again without rewriting
    // it, as save_and_free_all does. Each is read into a local buffer first, so a missing or short
    // file leaves the present values whole.
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        if (File* f = tf_open(fs->dir, "key", "rb", FILE_TYPE_FD)) {
            uint8_t key[FS_KEY_BYTES];
            if (file_read(f, key, FS_KEY_BYTES) == FS_KEY_BYTES)
                memcpy(fs->fskey, key, FS_KEY_BYTES);
            file_free(&f);
        }
        if (File* f = tf_open(fs->dir, "treeinfo", "rb", FILE_TYPE_FD)) {
            uint64_t counters[5];
            if (file_read(f, counters, sizeof counters) == static_cast<int32_t>(sizeof counters))
                memcpy(fs->selected, counters, sizeof counters);
            file_free(&f);
        }
    }
    return 0;
}

// Takes the slot and loads what its folder holds. A missing, damaged or foreign archive still
// yields a scan, with its match and state telling what is wrong, so it can be listed and deleted.
// Null means only that the slot could not be taken.
ScanContext* scx_load_slot(TfDir* workspace, int32_t slot)
{
    if (slot < 1 || slot > SCX_SLOTS)
        return nullptr;
    ScanContext* scx = scx_take_slot(workspace, slot);
    if (!scx)
        return nullptr;
    scx->id = ++g_scan_counter;
    char name[32];
    snprintf(name, sizeof name, "Scan %d", scx->id);
    scx->name = strdup(name);
    scx->match_score = 0;
    memset(scx->fs_index_used, 0, sizeof scx->fs_index_used);
    Archive* a = archive_new(scx->dir, "context", 1);
    if (!a) {
        scx->match = SCAN_MATCH_NONE;
    } else {
        scx_init_with_archive(scx, a);
        archive_free(&a);
    }
    // Only a scan that got a snapshot from its archive can search for its medium.
    if (scx->match == SCAN_MATCH_DETACHED)
        scx_rematch_media(scx);
    // State 0 means that the archive did not get as far as the state field, so the scan counts as
    // failed.
    if (scx->state == 0)
        scx->state = SCAN_STATE_FAILED;
    for (int32_t i = 0; i < scx->fs_list->count; ++i)
        fs_update_title(fs_items(scx)[i], scx->many_file_systems);
    return scx;
}

// Loads every "Scan.NN" folder found and returns how many scans came of it. A slot already
// occupied is left as it is and not counted.
int scx_load_all(TfDir* workspace)
{
    int n = 0;
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot) {
        char name[16];
        snprintf(name, sizeof name, "Scan.%02d", slot);
        char* path = tf_file_path(workspace, name);
        const bool exists = path && is_directory(path);
        free(path);
        if (exists && scx_load_slot(workspace, slot))
            ++n;
    }
    return n;
}

void scx_scan_info(ScanContext* scx, ScanInfo* info)
{
    // The record goes into far archives byte for byte, so its padding is zeroed too.
    memset(info, 0, sizeof *info);
    info->slot = scx->slot;
    info->number = scx->id;
    info->media_id = media_id(scx->media);
    snprintf(info->name, sizeof info->name, "%s", scx->name ? scx->name : "");
    // The name may come from the snapshot, so a scan still shows which card it was of after the
    // card is gone; media_id is asked of the live medium alone.
    Media* md = scx->media ? scx->media : scx->snapshot;
    snprintf(info->media_name, sizeof info->media_name, "%s", md ? media_name(md) : "");
    // The slot sits in the top byte: slot 3 gives 0x03 there, with the scan root's node number
    // below it.
    info->root_key = (static_cast<uint64_t>(scx->slot) << 56) + KEYNUM_SCAN_ROOT;
    info->start_time = scx->start_time.sec;
    info->stop_time = scx->stop_time.sec;
    // Walks the whole folder on each call, so filling this record costs disk time.
    info->bytes_used = scx->dir ? dir_tree_size(tf_path(scx->dir)) : 0;
    info->kind = scx->type;
    info->state = scx->state;
    info->match = scx->match;
}

DArray* scx_scan_info_list()
{
    DArray* out = darray_pool_get();
    if (!out)
        return nullptr;
    out->elem_size = sizeof(ScanInfo);
    std::vector<ScanInfo> infos;
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (ScanContext* scx = scx_slot(slot)) {
            infos.emplace_back();
            scx_scan_info(scx, &infos.back());
        }
    // The scan that ended last comes first; the stable sort keeps slot order among equal times.
    std::stable_sort(infos.begin(), infos.end(),
                     [](const ScanInfo& x, const ScanInfo& y) { return x.stop_time > y.stop_time; });
    if (!infos.empty())
        darray_append(out, infos.data(), static_cast<int32_t>(infos.size()));
    return out;
}

// Keys that name no loaded scan are skipped, so out can hold fewer records than keys were given
// and must not be matched to them by position.
int scx_scan_infos(const uint64_t* keys, int32_t count, DArray* out)
{
    if (!out)
        return -1;
    out->elem_size = sizeof(ScanInfo);
    for (int32_t i = 0; keys && i < count; ++i)
        if (ScanContext* scx = scx_from_keynum(keys[i])) {
            ScanInfo info;
            scx_scan_info(scx, &info);
            darray_append(out, &info, 1);
        }
    return 0;
}

// Serves two levels of the tree: the key of all scans lists the scans, a scan's root key lists its
// file systems. Any other key, or an empty slot, gives -1.
int scx_children_node_infos(uint64_t key, DArray* out)
{
    if (!out)
        return -1;
    out->elem_size = sizeof(NodeInfo);
    if (key == KEYNUM_ALL_SCANS) {
        for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
            if (ScanContext* scx = scx_slot(slot)) {
                NodeInfo ni{};
                ni.keynum = (static_cast<uint64_t>(slot) << 56) + KEYNUM_SCAN_ROOT;
                snprintf(ni.name, sizeof ni.name, "%s", scx->name ? scx->name : "");
                ni.flags = NODE_FOLDER;
                ni.modified = ni.created = scx->start_time.sec;
                ni.num_children = scx->num_children;
                darray_append(out, &ni, 1);
            }
        return 0;
    }
    if (keynum_node(key) != KEYNUM_SCAN_ROOT)
        return -1;
    ScanContext* scx = scx_from_keynum(key);
    if (!scx)
        return -1;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = fs_items(scx)[i];
        const int32_t n = fs_root_child_count(fs);
        // A file system with nothing in its root is not shown.
        if (n == 0)
            continue;
        NodeInfo ni{};
        ni.keynum = fs_keynum_base(fs) | KEYNUM_FS_ROOT;
        snprintf(ni.name, sizeof ni.name, "%s", fs_title(fs));
        // Only the selection bits are taken over from the root; the folder bit is added because
        // the node has children to open.
        ni.flags = (fs->root_selection & NODE_SELECTION_MASK) | NODE_FOLDER;
        ni.modified = ni.created = scx->start_time.sec;
        ni.num_children = n;
        ni.media_id = media_id(scx->media);
        darray_append(out, &ni, 1);
    }
    return 0;
}

namespace {

// No keys, a count of 0 or a single key 0 stand for all loaded scans. Otherwise the scans come in
// the order of their keys, each once: keys for A, B, A give A, B.
std::vector<ScanContext*> contexts_of(const uint64_t* keys, int32_t count)
{
    std::vector<ScanContext*> out;
    if (!keys || count == 0 || (count == 1 && keys[0] == 0)) {
        for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
            if (ScanContext* scx = scx_slot(slot))
                out.push_back(scx);
        return out;
    }
    for (int32_t i = 0; i < count; ++i)
        if (ScanContext* scx = scx_from_keynum(keys[i]);
            scx && std::find(out.begin(), out.end(), scx) == out.end())
            out.push_back(scx);
    return out;
}

// What far_load_callback needs to redirect entries. With map[3] = 7, the archived "Scan.03" is
// unpacked as "Scan.07".
struct FarLoad {
    std::string destination;
    int32_t map[SCX_SLOTS + 1] = {};  // archived slot -> new slot, 0 unmapped
};

// Takes only entries inside a mapped "Scan.NN" folder and rebuilds each
// path under the new slot's folder, so nothing lands anywhere else.
int far_load_callback(void* user, char* path, int path_size, int kind, int64_t)
{
    auto* load = static_cast<FarLoad*>(user);
    const std::string p = path;
    // The slash keeps a neighbour apart: the destination "/work" must not accept "/workspace/x".
    const std::string prefix = load->destination + "/";
    if (p.compare(0, prefix.size(), prefix) != 0)
        return kind == 1 ? FAR_SKIP_DIR : FAR_SKIP_FILE;
    const std::string rel = p.substr(prefix.size());
    size_t at = 0;
    for (;;) {
        // The scan's folder may lie deeper in the entry's path, so the search goes through all of
        // it; the folders before the match are dropped from the rebuilt path.
        size_t m = rel.find("Scan.", at);
        if (m == std::string::npos)
            return kind == 1 ? FAR_SKIP_DIR : FAR_SKIP_FILE;
        // The match must begin a path component, so "MyScan.03" is passed over and the search goes
        // on behind it.
        if (m == 0 || rel[m - 1] == '/') {
            // For "old/Scan.03/context", m is 4, digits is "03" and rest is "/context"; with
            // map[3] = 7 the entry goes to "Scan.07/context" under the destination.
            const std::string digits = rel.substr(m + 5, 2);
            // substr throws when its start lies beyond the end, which a name cut short after
            // "Scan." would cause; min keeps the start in range.
            const std::string rest = rel.substr(std::min(rel.size(), m + 7));
            // Exactly two digits, then the end or a slash: "Scan.031" is refused and not read as
            // slot 3.
            const bool good = digits.size() == 2 && isdigit(static_cast<unsigned char>(digits[0])) &&
                              isdigit(static_cast<unsigned char>(digits[1])) && (rest.empty() || rest[0] == '/');
            const int slot = good ? atoi(digits.c_str()) : 0;
            if (!good || slot < 1 || slot > SCX_SLOTS) {
                log_error("Bad Scan.%%d in far path %s", path);
                return kind == 1 ? FAR_SKIP_DIR : FAR_SKIP_FILE;
            }
            // A scan that was not chosen for loading.
            if (!load->map[slot])
                return kind == 1 ? FAR_SKIP_DIR : FAR_SKIP_FILE;
            char folder[16];
            snprintf(folder, sizeof folder, "Scan.%02d", load->map[slot]);
            const std::string rebuilt = prefix + folder + rest;
            // The extra 1 is the terminating zero. A path too long for the buffer is skipped, as a
            // shortened one would name a different file.
            if (rebuilt.size() + 1 > static_cast<size_t>(path_size))
                return kind == 1 ? FAR_SKIP_DIR : FAR_SKIP_FILE;
            memcpy(path, rebuilt.c_str(), rebuilt.size() + 1);
            return 0;
        }
        at = m + 1;
    }
}

}  // namespace

// Writes a "ScanInfoList" item describing the chosen scans, then adds each scan's folder. An error
// does not stop the remaining folders; the first one is returned.
int scx_save_to_far(Far* far, const uint64_t* keys, int32_t count)
{
    if (!far)
        return -1;
    std::vector<ScanContext*> scans = contexts_of(keys, count);
    DArray* list = darray_new(0, 0);
    if (!list)
        return -10;
    // The list is handled as plain bytes, so each append counts sizeof(ScanInfo) elements.
    // scx_load_from_far divides by the same size, so the layout of ScanInfo is part of the
    // archive's format.
    list->elem_size = 1;
    for (ScanContext* scx : scans) {
        ScanInfo info;
        scx_scan_info(scx, &info);
        darray_append(list, &info, sizeof info);
    }
    int first = far_add_data(far, "ScanInfoList", list);
    darray_free(list);
    for (ScanContext* scx : scans) {
        // The catalogs are closed before far_add_path goes through the scan's folder.
        for (int32_t i = 0; i < scx->fs_list->count; ++i)
            fs_close_catalog(fs_items(scx)[i]);
        int r = far_add_path(far, tf_path(scx->dir), 1);
        if (r && !first)
            first = r;
    }
    return first;
}

// Loads chosen scans of a far archive into free slots. The steps build on each other: read the
// list, choose by the archived root keys, check for room, map old slots to new ones, extract
// through far_load_callback, then load each new slot. Too few slots gives -11, an unreadable list
// or failed extraction -1.
int scx_load_from_far(const char* path, const uint64_t* keys, int32_t count, TfDir* workspace, DArray* out)
{
    std::vector<int32_t> free_slots;
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot)
        if (!scx_slot(slot))
            free_slots.push_back(slot);
    DArray* data = far_read_item(path, "ScanInfoList", nullptr);
    if (!data || data->count < static_cast<int32_t>(sizeof(ScanInfo))) {
        darray_free(data);
        add_error(583);
        return -1;
    }
    // Whole records only; a remainder shorter than one record is dropped.
    const int32_t records = data->count / static_cast<int32_t>(sizeof(ScanInfo));
    std::vector<ScanInfo> infos(static_cast<size_t>(records));
    memcpy(infos.data(), data->data, infos.size() * sizeof(ScanInfo));
    darray_free(data);
    std::vector<ScanInfo> chosen;
    for (const ScanInfo& info : infos) {
        // Without keys every archived scan is wanted.
        bool wanted = !keys || count == 0;
        for (int32_t k = 0; !wanted && k < count; ++k)
            wanted = keys[k] == info.root_key;
        if (wanted)
            chosen.push_back(info);
    }
    // Tested before anything is extracted, so a refusal leaves the workspace untouched.
    if (chosen.size() > free_slots.size()) {
        log_error("Request to load %d scans, but only %d slots available", static_cast<int>(chosen.size()),
                  static_cast<int>(free_slots.size()));
        return -11;
    }
    FarLoad load;
    load.destination = tf_path(workspace);
    // The callback compares paths as text, so links in the workspace path are resolved first. If
    // that fails, the path is used as it is.
    if (char* real = realpath(load.destination.c_str(), nullptr)) {
        load.destination = real;
        free(real);
    }
    std::vector<int32_t> mapped;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const int32_t from = chosen[i].slot;
        // The slot comes from the archive, so it is checked before it indexes the map. A second
        // record for the same slot is ignored, which keeps the first mapping.
        if (from < 1 || from > SCX_SLOTS || load.map[from])
            continue;
        // mapped.size() is the number of free slots used so far. With slots 2 and 5 chosen and 1
        // and 3 free, map[2] becomes 1 and map[5] becomes 3. The room check above keeps the index
        // in range.
        load.map[from] = free_slots[mapped.size()];
        mapped.push_back(load.map[from]);
    }
    int result = 0;
    if (far_extract(path, load.destination.c_str(), far_load_callback, &load) != 0) {
        log_error("Errors extracting scans from %s", path);
        // Partly extracted folders are removed, as the next scx_load_all would otherwise take them
        // for scans.
        for (int32_t slot : mapped) {
            char name[16];
            snprintf(name, sizeof name, "Scan.%02d", slot);
            char* dir = tf_file_path(workspace, name);
            if (dir && path_exists(dir) && recursive_delete(dir) != 0)
                log_error("Failed to remove scan dir in load \"%s\"", dir);
            free(dir);
        }
        result = -1;
    } else {
        for (int32_t slot : mapped) {
            // out receives the new slot numbers. A slot that fails to load is logged and left out,
            // without changing the result.
            if (scx_load_slot(workspace, slot)) {
                log_info("Loading scan slot %d from %s succeeded.", slot, path);
                if (out) {
                    out->elem_size = sizeof(int32_t);
                    darray_append(out, &slot, 1);
                }
            } else {
                log_error("Loading scan slot %d from %s failed.", slot, path);
            }
        }
    }
    notification_post("scans_changed", nullptr);
    return result;
}

// info is not cleared here, so the caller sets its starting values.
void scx_tree_info(ScanContext* scx, TreeInfo* info)
{
    if (!scx || !info || !scx->fs_list)
        return;
    for (int32_t i = 0; i < scx->fs_list->count; ++i)
        fs_add_selection_totals(fs_items(scx)[i], info);
}

// Recovers the selected files of each file system that can be recovered and is not empty, one
// after the other, into destination. The counts are added to info, which is not cleared first and
// may be null.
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
            // The totals are summed in a pass of their own, because progress_push needs the full
            // amount before the first file is written.
            bytes += static_cast<int64_t>(fs->selected[4]);
            items += fs->selected[0] + fs->selected[2] + fs->selected[3];
        }
    }
    progress_push(0, bytes);
    progress_set_v(1, items);
    int first = 0;
    for (FileSystem* fs : chosen) {
        int r = fs_recover_selected(fs, destination);
        // Done before the status is looked at, so what a file system recovered before it was
        // stopped still counts.
        if (info) {
            info->files += static_cast<int64_t>(fs->recovered[0]);
            info->folders += static_cast<int64_t>(fs->recovered[1]);
            info->bytes += static_cast<int64_t>(fs->recovered[4]);
            info->failed += static_cast<int64_t>(fs->recover_failed);
            info->partial += static_cast<int64_t>(fs->recover_partial);
            info->skipped += static_cast<int64_t>(fs->recover_skipped);
            if (fs->recover_unfinished[0])
                snprintf(info->unfinished, sizeof info->unfinished, "%s", fs->recover_unfinished);
            // Two rules for the names: unfinished keeps the last one reported, overwritten_first
            // the first.
            info->overwritten += static_cast<int64_t>(fs->recover_overwritten);
            if (fs->recover_overwritten_first[0] && !info->overwritten_first[0])
                snprintf(info->overwritten_first, sizeof info->overwritten_first, "%s",
                         fs->recover_overwritten_first);
        }
        // The file systems of a scan share its card: one that went ends
        // them all, as an abort does.
        if (r == -5 || r == -30) {
            first = r;
            // Leaves by break, not return, so that progress_pop below matches the push.
            break;
        }
        // Other errors do not stop the loop; recover_worse merges them into one result.
        first = recover_worse(first, r);
    }
    progress_pop();
    return first;
}

// Looks for the scan's medium among the present ones by the snapshot's signature and returns true
// if the match or the medium changed. The snapshot is kept after a hit, so the search can be
// repeated whenever media come or go.
bool scx_rematch_media(ScanContext* scx)
{
    // A removal on the device-event thread replaces the very snapshot
    // looked for here.
    std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
    if (!scx || !scx->snapshot)
        return false;
    DArray* found = media_find_by_similar_signature(scx->snapshot, 0, kMatchThreshold);
    const int32_t n = found ? found->count : 0;
    const MediaMatch* m = n > 0 ? reinterpret_cast<const MediaMatch*>(found->data) : nullptr;
    const char* wanted = media_name(scx->snapshot);
    bool changed = false;
    if (n > 0) {
        log_info("Media %s matched %s with score %d/%d", media_name(m[0].media), wanted,
                 similarity_score(m[0].similarity), similarity_max(m[0].similarity));
        if (n > 1) {
            log_info("Match was ambiguous.  Other matching at %f level:", kMatchThreshold);
            for (int32_t i = 1; i < n; ++i)
                log_info("  %s with score %d/%d", media_name(m[i].media), similarity_score(m[i].similarity),
                         similarity_max(m[i].similarity));
        }
        // With several hits the first is still taken as the medium, but the match is ambiguous, so
        // scx_is_ready stays false.
        const int32_t match = n == 1 ? SCAN_MATCH_ATTACHED : SCAN_MATCH_AMBIGUOUS;
        if (match != scx->match || m[0].media != scx->media) {
            scx->match = match;
            scx->media = m[0].media;
            fs_follow_media(scx);
            changed = true;
        }
        // Updated even when match and medium stay the same; a new score alone is not reported as a
        // change.
        scx->match_score = static_cast<uint32_t>(m[0].similarity);
    } else {
        log_info("No media matches for %s at %f level", wanted, kMatchThreshold);
        scx->match = SCAN_MATCH_DETACHED;
        // File systems are updated and a change reported only if there was a medium to lose.
        if (scx->media) {
            scx->media = nullptr;
            fs_follow_media(scx);
            changed = true;
        }
        scx->match_score = 0;
    }
    if (found)
        darray_free(found);
    return changed;
}

// Searches again for each scan that has a snapshot and returns one record per scan whose match or
// medium changed. The lock is taken slot by slot, so other threads get their turn in between.
DArray* scx_rematch_all()
{
    DArray* out = darray_pool_get();
    if (out)
        out->elem_size = sizeof(ScanMatchChange);
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot) {
        std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
        ScanContext* scx = scx_slot(slot);
        // The order matters: the search runs before out is tested, so the scans are matched again
        // even if there is no array to report in.
        if (!scx || !scx->snapshot || !scx_rematch_media(scx) || !out)
            continue;
        ScanMatchChange change{scx->slot, scx->state, scx->match};
        darray_push(out, &change);
    }
    return out;
}

// Makes scans let go of a removed medium. Finished scans get a snapshot at once; the running one
// has the path queued for scx_archive. Returns 1 if the running operation was aborted here, else
// 0.
int scx_detach_media(const char* path, int32_t source)
{
    if (!path)
        return 0;
    std::unique_lock<std::recursive_mutex> lock(g_scans_mutex);
    ScanContext* running = scx_running();
    bool running_hit = false;
    bool any = false;
    // Every scan of the medium lets go of it, not only the first: a card
    // is often scanned more than once.
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot) {
        ScanContext* scx = scx_slot(slot);
        Media* md = scx ? scx->media : nullptr;
        if (!md)
            continue;
        // The source decides what path is compared with: a DevicePath medium by its exact path,
        // source 5 by the medium's name, and any other by path including partitions of the removed
        // disk.
        bool hit;
        if (source == static_cast<int32_t>(MediaSource::DevicePath))
            hit = media_source(md) == MediaSource::DevicePath && media_path(md) && strcmp(media_path(md), path) == 0;
        else if (source == 5)
            hit = static_cast<int32_t>(media_source(md)) == 5 && strcmp(media_name(md), path) == 0;
        else
            hit = media_on_path(md, path);
        if (!hit)
            continue;
        if (scx == running) {
            // The scan still reads this medium on its own thread; it lets
            // go of it when archived.
            running_hit = true;
            continue;
        }
        take_snapshot(scx);
        any = true;
    }
    int result = 0;
    if (running_hit) {
        if (!running->detached_paths)
            running->detached_paths = pointer_array();
        // A copy is stored, because the caller's string need not last until the scan is archived.
        if (running->detached_paths)
            darray_add_strdup(running->detached_paths, path);
        // Idle or scanning: nothing else deals with the removal. A
        // recovery (code 2) aborts itself for its own medium.
        const int32_t activity = engine_state_get();
        if (source != static_cast<int32_t>(MediaSource::DevicePath) && source != 5 && (activity == 0 || activity == 1)) {
            progress_abort();
            result = 1;
        }
    }
    lock.unlock();
    // A hit on the running scan alone is not announced here; scx_archive posts the notice when
    // that scan ends.
    if (any)
        notification_post("scans_changed", nullptr);
    return result;
}

namespace {

// Keeps the selection counters of every scan that has something to keep,
// then lets all scans go; their folders stay.
void save_and_free_all()
{
    for (int32_t slot = 1; slot <= SCX_SLOTS; ++slot) {
        std::lock_guard<std::recursive_mutex> lock(g_scans_mutex);
        ScanContext* scx = scx_slot(slot);
        if (!scx)
            continue;
        // Must come before scx_free, which drops the file systems. The "context" archive is not
        // rewritten. A foreign scan has an empty list, so nothing is written for it.
        if (scx->match != SCAN_MATCH_NONE)
            write_fs_files(scx);
        scx_free(&scx);
    }
}

// The poster hands over the workspace it moved; without one, the last
// workspace a slot was taken in.
void on_workspace_changed(const char*, const void* object, void*)
{
    // The slots have to be emptied first, since scx_load_all can load only into free ones.
    save_and_free_all();
    if (object)
        g_workspace.store(static_cast<TfDir*>(const_cast<void*>(object)));
    // Without any known workspace the slots stay empty.
    if (TfDir* workspace = g_workspace.load())
        scx_load_all(workspace);
}

// The engine frees its workspace next: nothing may reach it afterwards,
// also not a later engine's workspace change.
void on_engine_quitting(const char*, const void*, void*)
{
    save_and_free_all();
    // The observers stay registered for the process, so this null is what keeps a later change
    // without a workspace of its own from using the freed one.
    g_workspace.store(nullptr);
}

}  // namespace

// Hands the scan functions to the code that calls them through ScanServices. The table is static
// because its address is passed on, and it is filled by position, so its order must follow the
// members of ScanServices.
void scx_install_services()
{
    static const ScanServices services = {scx_new_fs_index,      scx_remove_fs,      scx_is_ready,
                                          scx_new_prescan,       scx_free,           scx_all_root_node_info,
                                          scx_root_node_info,    scx_from_keynum,    scx_collect_fs};
    scan_services_install(&services);
}
