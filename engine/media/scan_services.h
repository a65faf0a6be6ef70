#pragma once
// What the media layer needs of the scanning engine above it: the parts of
// a scan context and of a file module that the file-system registry reads
// and writes, and the scan-context and module-registry functions it calls.
// The scanning engine (lu_scan) owns both records, adding its own fields
// after the ones listed here, and installs the functions below.

#include <cstdint>

struct DArray;
struct FileSystem;
struct Media;
struct NodeInfo;
struct TfDir;

enum { SCAN_STATE_RUNNING = 1, SCAN_STATE_DONE = 2, SCAN_STATE_FAILED = 3 };
enum { SCAN_MATCH_ATTACHED = 1 };

struct ScanContext {
    int32_t prescan;            // 1 for a short-lived probing context
    int32_t id;                 // scan number
    int32_t slot;               // 1..15
    uint8_t fs_index_used[256];  // file-system indexes 1..255 in use
    char* name;                 // "Scan %d"
    Media* media;               // the medium scanned; none while detached
    TfDir* dir;                 // the slot's workspace folder
    DArray* fs_list;            // FileSystem* in creation order
    int32_t state;              // SCAN_STATE_*
    int32_t match;              // medium match state; 1 attached
};

struct FileModule {
    FileModule* next;
    uint32_t id;    // four-character code
    uint32_t kind;  // 0 content module, 1 file-system module
    // Sets up a new FileSystem of the module's type: names, operations and
    // own fields, then fs_attach. Non-zero refuses the file system.
    int (*fs_setup)(FileSystem* fs);
    FileSystem* fs;    // the module's newest FileSystem
    uint32_t fs_type;  // the type code it provides, 0 none
    // Recovery preferences of the module's file systems.
    int32_t make_items_visible;
    int32_t clear_lock;
    int32_t perm_promote;
    int32_t chown;
};

// The scan-context services the media layer calls. The scanning engine
// installs its functions at start-up (scan_services_install); the media
// layer never links against it, so dependencies keep pointing down. Until
// they are installed, every service answers as for a missing scan.
struct ScanServices {
    // Gives fs an index in the scan (or checks the one it has), marks it
    // used, sets fs->scan and lists fs in the scan. 0, or -1.
    int (*new_fs_index)(ScanContext* scan, FileSystem* fs);
    // Takes fs out of the scan's list and frees its index; nothing for a
    // file system that is not listed.
    void (*remove_fs)(ScanContext* scan, FileSystem* fs);
    // Finished and matched to its medium.
    bool (*is_ready)(const ScanContext* scan);
    ScanContext* (*new_prescan)(Media* media, TfDir* parent);
    void (*free)(ScanContext** scan);
    int (*all_root_node_info)(NodeInfo* info);
    int (*root_node_info)(uint64_t key, NodeInfo* info);
    ScanContext* (*from_keynum)(uint64_t key);
    // Appends each file system of the scan that the array does not hold yet.
    void (*collect_fs)(ScanContext* scan, DArray* array);
};

// Installs the scanning engine's services (a copy is kept); null restores
// the answers for a missing scan.
void scan_services_install(const ScanServices* services);
const ScanServices& scan_services();
