#pragma once
// Scan contexts: one scan of one medium in one of 15 workspace slots
// ("Scan.01" to "Scan.15"), with its number, times, kind, state, medium and
// file systems, the running-scan pointer, and the archive "context" that
// keeps a finished scan in its slot folder.

#include <cstdint>

#include "engine/media/scan_services.h"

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
};

enum { SCX_SLOTS = 15, SCX_COMPAT_VERSION = 4 };

ScanContext* scx_new(int32_t kind, Media* media, TfDir* workspace);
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
// "scans_changed" posted. Clears the running scan first.
void scx_archive(ScanContext* scx, int status);
// Frees the context and deletes its slot folder. 0, -4 or -12.
int scx_delete(ScanContext** scx);
int scx_delete_all();
void scx_free(ScanContext** scx);

int scx_new_fs_index(ScanContext* scx, FileSystem* fs);
void scx_remove_fs(ScanContext* scx, FileSystem* fs);
bool scx_is_ready(const ScanContext* scx);
Media* scx_media(const ScanContext* scx);
ScanContext* scx_from_keynum(uint64_t key);
ScanContext* scx_slot(int32_t slot);
void scx_collect_fs(ScanContext* scx, DArray* array);
int scx_all_root_node_info(NodeInfo* info);
int scx_root_node_info(uint64_t key, NodeInfo* info);

// Adds the five selection counters of every file system of the scan.
void scx_tree_info(ScanContext* scx, TreeInfo* info);
// Recovers the selected nodes of every recoverable file system with items
// into the destination, adding what was copied to info. 0, -5 or the first
// error.
int scx_recover_marked(ScanContext* scx, const char* destination, RecoverInfo* info);

// The scan-context services of the media layer, served by these functions.
void scx_install_services();
