#pragma once
// Scan contexts: one scan of one medium in one of 15 workspace slots
// ("Scan.01" to "Scan.15"), with its number, times, kind, state, medium and
// file systems, the running-scan pointer, and the archive "context" that
// keeps a finished scan in its slot folder.

#include <cstdint>

#include "engine/media/scan_services.h"

struct Archive;
struct DArray;
struct FileSystem;
struct Media;
struct NodeInfo;
struct TfDir;
struct TreeInfo;

// What a recovery of marked files copied.
struct RecoverInfo {
    int64_t files;
    int64_t folders;
    int64_t bytes;
    int64_t failed;   // files not recovered
    int64_t partial;  // files recovered only in part
    int64_t skipped;  // folders not entered, nested deeper than the depth limit, with everything in them
    char unfinished[1032];  // the path of the last copy removed unfinished, "" for none
    int64_t overwritten;    // files not recovered because newer files took their place (among failed)
    char overwritten_first[1032];  // the path the first of them would have had, "" for none
};

enum { SCX_SLOTS = 15, SCX_COMPAT_VERSION = 4 };

struct Far;

// The summary of a scan slot: the records of the bundle entry
// "ScanInfoList" and of the engine's scan lists (672 bytes, little-endian).
struct ScanInfo {
    int32_t slot;
    int32_t number;
    uint32_t media_id;  // 0 without a medium
    int32_t reserved0;
    char name[32];
    char media_name[512];
    uint64_t root_key;  // (slot << 56) + 0xfffffffffd
    int64_t start_time;
    int64_t stop_time;
    int64_t bytes_used;
    int32_t kind;
    int32_t state;
    int32_t match;
    uint8_t reserved[68];
};
static_assert(sizeof(ScanInfo) == 672, "ScanInfo is a file record");

// A new scan in the first free slot whose folder is empty, or holds files
// that can be removed (an earlier run's, never loaded into a slot): a scan
// never starts beside another run's catalogs. Null when no slot is left.
ScanContext* scx_new(int32_t kind, Media* media, TfDir* workspace);
// Slot 0 takes the first free slot. The first call registers the observers
// of "WorkspaceChanged" (each scan's "key" and "treeinfo" are written, all
// scans are let go and the slots of the workspace, which the engine moved in
// place, are loaded again) and "EngineQuitting" (the same without loading).
ScanContext* scx_take_slot(TfDir* workspace, int32_t slot);
ScanContext* scx_new_prescan(Media* media, TfDir* workspace);
// Makes the context the running scan, stamps its start and records the
// medium's range.
void scx_mark_started(ScanContext* scx);
// The scan start_scan is running, or none.
ScanContext* scx_running();
void scx_clear_running();
// Ends a scan: state from the status, the archive "context" and the
// per-file-system "key" and "treeinfo" files, detached paths marked,
// "scans_changed" posted. Clears the running scan first. 0, or -3 when the
// archive or those files could not be written (the folder then holds no
// scan that loads whole: the driver fails the scan and deletes it).
int scx_archive(ScanContext* scx, int status);
// True when a device the running scan read was removed under it (the scan
// ends with -30 rather than as aborted by the user).
bool scx_lost_media(const ScanContext* scx);
// Frees the context and deletes its slot folder. 0, -4 or -12.
int scx_delete(ScanContext** scx);
// Deletes every scan but the running one, which is left alone (-1).
int scx_delete_all();
void scx_free(ScanContext** scx);

int scx_new_fs_index(ScanContext* scx, FileSystem* fs);
void scx_remove_fs(ScanContext* scx, FileSystem* fs);
bool scx_is_ready(const ScanContext* scx);
Media* scx_media(const ScanContext* scx);
ScanContext* scx_from_keynum(uint64_t key);

// A context whose medium match changed in scx_rematch_all.
struct ScanMatchChange {
    int32_t slot;
    int32_t state;
    int32_t match;
};

// Looks for the medium of a context that has a snapshot among the attached
// media (similarity 0.85 or more): match 1 for one candidate, 3 for several,
// 2 for none; the file systems take the context's new medium. True when the
// match or the medium changed.
bool scx_rematch_media(ScanContext* scx);
// Re-matches every live context that has a snapshot; a pooled array of
// ScanMatchChange for those whose match changed.
DArray* scx_rematch_all();
// A device went away: the live scans whose medium is on it keep a snapshot
// of their medium instead (match 2). source 4 compares device paths of
// device-path media, 5 names of composite media, anything else finds the
// removed device or one of its partitions. The running scan's medium stays
// in use until the scan ends (its archive takes the snapshot); 1 when the
// running scan was asked to abort for it, else 0.
int scx_detach_media(const char* path, int32_t source);
ScanContext* scx_slot(int32_t slot);
void scx_collect_fs(ScanContext* scx, DArray* array);
int scx_all_root_node_info(NodeInfo* info);
int scx_root_node_info(uint64_t key, NodeInfo* info);

// Reads the archive "context" into the context. 0, -24 or -25 (archive too
// old or too new), -1 or the archive's error.
int scx_init_with_archive(ScanContext* scx, Archive* a);
// Loads a slot's saved scan; none when the slot is taken or its folder holds
// nothing loadable.
ScanContext* scx_load_slot(TfDir* workspace, int32_t slot);
// Loads every slot 1..15 whose folder exists; the number loaded.
int scx_load_all(TfDir* workspace);
// Writes the scans of the live keys (all scans for none or a single 0) into
// an open bundle: "ScanInfoList", then each scan's folder. 0 or the first
// error.
int scx_save_to_far(Far* far, const uint64_t* keys, int32_t count);
// Loads the scans of a bundle (those of the keys when given) into the next
// free slots. 0, -1 or -11 (not enough free slots). With out, the slots
// loaded (int32_t) are appended.
int scx_load_from_far(const char* path, const uint64_t* keys, int32_t count, TfDir* workspace, DArray* out);
// The live scans' summaries, newest stop time first (ScanInfo elements).
DArray* scx_scan_info_list();
// Appends the summaries of the live scans among keys, in key order.
int scx_scan_infos(const uint64_t* keys, int32_t count, DArray* out);
void scx_scan_info(ScanContext* scx, ScanInfo* info);
int scx_children_node_infos(uint64_t key, DArray* out);

// Adds the five selection counters of every file system of the scan.
void scx_tree_info(ScanContext* scx, TreeInfo* info);
// Recovers the selected nodes of every recoverable file system with items
// into the destination, adding what was copied to info. 0, -5 or the first
// error.
int scx_recover_marked(ScanContext* scx, const char* destination, RecoverInfo* info);

// The scan-context services of the media layer, served by these functions.
void scx_install_services();
