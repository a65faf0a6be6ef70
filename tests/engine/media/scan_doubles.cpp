/*
 * Builds scan contexts on the C heap, finds them again by the slot part of a key number, and hands
 * its functions to the media layer during static initialisation, before main runs. A context and
 * its file systems refer to each other: registering one sets its index and scan pointer and lists
 * it, and freeing the context frees what is still listed. The slot table and the prescan counters
 * are shared by the whole process without a lock, so a scan left unfreed stays visible to later
 * tests.
 */
#include "scan_doubles.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"

namespace {

// Indexed by the low four bits of the slot number. Prescans are never entered here.
ScanContext* slots[16];
// Both counters only grow, so a test has to compare values taken before and after.
int made = 0;
int freed = 0;

ScanContext* new_context(int slot, Media* media)
{
    // Zeroed memory leaves every index flag clear and the prescan mark off. scx_free releases this
    // block and the name with free, so both must come from the C allocator.
    auto* s = static_cast<ScanContext*>(calloc(1, sizeof(ScanContext)));
    s->slot = slot;
    s->media = media;
    s->name = strdup(slot ? "Scan 1" : "Prescan");
    s->fs_list = darray_new(0, 0);
    // The list holds pointers; their size must be set before the first push.
    s->fs_list->elem_size = sizeof(FileSystem*);
    return s;
}

FileSystem** items(const ScanContext* s)
{
    return reinterpret_cast<FileSystem**>(s->fs_list->data);
}

}  // namespace

namespace doubles {

ScanContext* make_scan(int slot, Media* media, bool ready)
{
    ScanContext* s = new_context(slot, media);
    s->state = ready ? SCAN_STATE_DONE : SCAN_STATE_RUNNING;
    s->match = ready ? SCAN_MATCH_ATTACHED : 0;
    slots[slot & 15] = s;
    return s;
}

void free_scan(ScanContext** scan)
{
    scx_free(scan);
}

int fs_count(const ScanContext* scan)
{
    return scan->fs_list->count;
}

int prescans_made() { return made; }
int prescans_freed() { return freed; }

}  // namespace doubles

// Gives the file system an index from 1 to 255, where 0 means not yet assigned. A preset index is
// kept if it is in range and unused; otherwise the call fails. With 1 and 3 taken, an unassigned
// one gets 2. Failure returns -1 and leaves scan and file system unchanged.
int scx_new_fs_index(ScanContext* scan, FileSystem* fs)
{
    if (!scan || !fs)
        return -1;
    uint32_t index = fs->index;
    if (index != 0) {
        if (index > 255 || scan->fs_index_used[index]) {
            log_error("Bad existing fs index value %d", static_cast<int>(index));
            add_error(582);
            return -1;
        }
    } else {
        for (uint32_t i = 1; i <= 255 && !index; ++i)
            if (!scan->fs_index_used[i])
                index = i;
        if (!index) {
            log_error("scx_new_fs_index couldn't assign new index");
            add_error(571);
            return -1;
        }
    }
    scan->fs_index_used[index] = 1;
    fs->index = index;
    fs->scan = scan;
    darray_push(scan->fs_list, &fs);
    return 0;
}

void scx_remove_fs(ScanContext* scan, FileSystem* fs)
{
    if (!scan || !fs)
        return;
    for (int32_t i = 0; i < scan->fs_list->count; ++i) {
        if (items(scan)[i] == fs) {
            darray_remove(scan->fs_list, nullptr, i, 1);
            // Only the scan's flag is cleared. The file system keeps its index, so registering it
            // again asks for the same number.
            scan->fs_index_used[fs->index & 0xFF] = 0;
            return;
        }
    }
}

bool scx_is_ready(const ScanContext* scan)
{
    return scan && scan->state == SCAN_STATE_DONE && scan->match == SCAN_MATCH_ATTACHED;
}

ScanContext* scx_new_prescan(Media* media, TfDir*)
{
    ++made;
    ScanContext* s = new_context(0, media);
    s->prescan = 1;
    return s;
}

void scx_free(ScanContext** scan)
{
    if (!scan || !*scan)
        return;
    ScanContext* s = *scan;
    *scan = nullptr;
    // Nothing here shortens the list: the loop ends because fs_free is relied on to take the file
    // system off it.
    while (s->fs_list->count > 0) {
        FileSystem* fs = items(s)[s->fs_list->count - 1];
        fs_free(&fs);
    }
    if (s->prescan)
        ++freed;
    else if (slots[s->slot & 15] == s)
        slots[s->slot & 15] = nullptr;
    darray_free(s->fs_list);
    free(s->name);
    free(s);
}

int scx_all_root_node_info(NodeInfo* info)
{
    if (!info)
        return -1;
    memset(info, 0, sizeof *info);
    info->keynum = KEYNUM_ALL_SCANS;
    info->flags = NODE_FOLDER;
    return 0;
}

int scx_root_node_info(uint64_t key, NodeInfo* info)
{
    // Cleared before the checks, so a failing call also leaves zeros. The result is -1 for a key
    // that is no scan root and -12 for an empty slot.
    memset(info, 0, sizeof *info);
    if (keynum_slot(key) == 0 || keynum_node(key) != KEYNUM_SCAN_ROOT)
        return -1;
    ScanContext* s = slots[keynum_slot(key)];
    if (!s)
        return -12;
    info->keynum = key;
    info->flags = NODE_FOLDER;
    strncpy(info->name, s->name, sizeof info->name - 1);
    info->num_children = s->fs_list->count;
    return 0;
}

ScanContext* scx_from_keynum(uint64_t key)
{
    if (key == KEYNUM_ALL_SCANS)
        return nullptr;
    return slots[keynum_slot(key)];
}

void scx_collect_fs(ScanContext* scan, DArray* array)
{
    if (!scan || !array)
        return;
    for (int32_t i = 0; i < scan->fs_list->count; ++i) {
        FileSystem* fs = items(scan)[i];
        bool held = false;
        // Compares pointers, so collecting the same scan twice adds nothing.
        for (int32_t j = 0; j < array->count && !held; ++j)
            held = reinterpret_cast<FileSystem**>(array->data)[j] == fs;
        if (!held)
            darray_push(array, &fs);
    }
}

int fm_register_fs_type(FileModule* module, uint32_t type_code, uint32_t record_size)
{
    return fs_type_register(module, type_code, record_size);
}

namespace {
// The media layer reaches scan contexts through the installed services.
const bool installed = [] {
    // The entries are matched by position and must follow the member order of ScanServices. Static
    // storage keeps the table alive after the lambda returns.
    static const ScanServices services = {scx_new_fs_index,       scx_remove_fs,      scx_is_ready,
                                          scx_new_prescan,        scx_free,           scx_all_root_node_info,
                                          scx_root_node_info,     scx_from_keynum,    scx_collect_fs};
    scan_services_install(&services);
    return true;
}();
}  // namespace
