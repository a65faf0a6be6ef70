#pragma once
// The file systems a scan finds (the FAT volume, the reconstructed tree):
// the registry of file-system types, the process-wide list of live
// FileSystem objects with their table of operations, the dispatchers the
// rest of the engine calls, the 64-bit node key (keynum) that names every
// found node up to the user interface, the NodeInfo record describing a
// node, recovery entry points, titles, preferences and the "fs" block of a
// scan archive.
//
// Lifetime: a FileSystem is owned by its scan and freed with fs_free, but
// its storage lives until the last holder lets go. Lookups by key hand out
// a counted reference (FsRef), so a thread that asks about a node never
// uses a file system another thread freed meanwhile; fs_free unlists it at
// once, so later lookups fail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct Archive;
struct DArray;
struct FileModule;
struct FileSystem;
struct Media;
struct ScanContext;
struct TfDir;

// ---- keys -------------------------------------------------------------------
// bits 56-59 scan slot (1..15), 52-55 file-system type, 40-47 file-system
// index in the scan (1..255), 0-39 node id. Lookups compare slot and index.

constexpr uint64_t KEYNUM_ALL_SCANS = ~uint64_t{1};  // -2: the root of all scans
constexpr uint64_t KEYNUM_NODE_MASK = 0xFFFFFFFFFFull;
constexpr uint64_t KEYNUM_SCAN_ROOT = 0xFFFFFFFFFDull;  // low 40 bits of a scan's root
constexpr uint64_t KEYNUM_FS_ROOT = 0xFFFFFFFFFCull;    // low 40 bits of a file system's root
constexpr uint64_t KEYNUM_NO_PARENT = 0xFFFFFFFFFFull;

inline uint32_t keynum_slot(uint64_t key) { return static_cast<uint32_t>((key >> 56) & 0xF); }
inline uint32_t keynum_fs_type(uint64_t key) { return static_cast<uint32_t>((key >> 52) & 0xF); }
inline uint32_t keynum_fs_index(uint64_t key) { return static_cast<uint32_t>((key >> 40) & 0xFF); }
inline uint64_t keynum_node(uint64_t key) { return key & KEYNUM_NODE_MASK; }
inline uint64_t keynum_make(uint32_t slot, uint32_t fs_type, uint32_t index, uint64_t node)
{
    return ((static_cast<uint64_t>(fs_type & 0xF) << 12 | static_cast<uint64_t>(slot & 0xF) << 16 | (index & 0xFF))
            << 40) |
           (node & KEYNUM_NODE_MASK);
}

// ---- records ----------------------------------------------------------------

enum { FS_TYPE_RECONSTRUCTION = 2, FS_TYPE_FAT = 4 };

enum {
    NODE_SELECTION_MASK = 3,  // 0 not selected, 1 selected, 2 mixed
    NODE_FOLDER = 4,
    NODE_FOLDER_KIND1 = 8,
    NODE_FOLDER_KIND2 = 16,
    NODE_HIDDEN = 0x400,
    NODE_DELETED = 0x1000,
    // A deleted file whose place a newer file took: nothing of it is left
    // to copy.
    NODE_OVERWRITTEN = 0x2000,
};

enum { NODE_INFO_ALL = 0, NODE_INFO_SELECTION = 1, NODE_INFO_SIZES = 2 };

struct FsExtent {
    int64_t start;   // byte position on the medium
    int64_t length;
};

struct NodeInfo {
    uint64_t keynum;
    uint64_t id;
    uint64_t parent_id;
    uint32_t media_id;
    uint32_t flags;  // NODE_*
    int32_t num_children;
    int64_t modified;  // seconds since 1970
    int64_t created;
    uint32_t type;     // four-character codes
    uint32_t creator;
    uint64_t data_size;
    int32_t rsrc_size;
    char name[256];
    uint32_t extent_count;
    FsExtent extents[16];
};

struct FsAllocGeometry {
    int64_t block_bytes;
    int64_t block0_offset;
};

// Selection totals of a scan's tree.
struct TreeInfo {
    int64_t files;
    int64_t folders;
    int64_t other1;
    int64_t other2;
    int64_t bytes;
};

enum { FS_OPTION_NAME_BY_KEY = 1 };
enum { FS_KEY_BYTES = 88, FS_PATH_BYTES = 1032 };

// The common part of every file-system record; a type's own fields follow
// it in a record of the size the type registered.
struct FileSystem {
    FileSystem* next;  // link in the list of live file systems
    char name[64];       // short name ("CBR", "FAT"); names the workspace folder
    char long_name[64];  // names the preference nodes
    char title[64];
    FileModule* module;

    // Operations, filled by the type; a missing one gives the dispatcher's
    // stated answer.
    void (*destroy)(FileSystem* fs);
    int32_t (*post_scan)(FileSystem* fs);
    int (*probe)(FileSystem* fs);
    int (*probe_lenient)(FileSystem* fs);
    int32_t (*deleted_scan)(FileSystem* fs);
    int32_t (*quick_scan)(FileSystem* fs);
    int32_t (*recover_selected)(FileSystem* fs, const char* destination);
    int32_t (*unused_op)(FileSystem* fs);
    int32_t (*recover_node)(FileSystem* fs, uint64_t id, const char* destination, char* name, int32_t size);
    int32_t (*select_nodes)(FileSystem* fs, DArray* keys, int select);
    int32_t (*root_child_count)(FileSystem* fs);
    int32_t (*node_count)(FileSystem* fs);
    int32_t (*node_info)(FileSystem* fs, uint64_t id, NodeInfo* info, int mode);
    int32_t (*children)(FileSystem* fs, uint64_t id, DArray* infos);
    DArray* (*extents)(FileSystem* fs, uint64_t id, int fork);  // FsExtent elements
    int (*alloc_geometry)(FileSystem* fs, FsAllocGeometry* out);
    DArray* (*copy_abl)(FileSystem* fs);
    void (*set_abl)(FileSystem* fs, uint32_t value);
    int32_t (*abl_value)(FileSystem* fs);
    int (*volume_name)(FileSystem* fs, char* buffer, int32_t size);
    void (*close_catalog)(FileSystem* fs);
    int32_t (*archive)(FileSystem* fs, Archive* a);
    int32_t (*unarchive)(FileSystem* fs, Archive* a);
    void (*prefs_changed)(FileSystem* fs);
    DArray* (*ext_attrs)(FileSystem* fs, uint64_t id);
    // The space the file system holds free from pos on, as byte runs of the
    // medium in order, until they hold `bytes` or the volume ends. -1 when
    // the type cannot tell (then nothing past a file's known data is
    // taken for it).
    int (*free_runs)(FileSystem* fs, int64_t pos, int64_t bytes, std::vector<FsExtent>* out);

    ScanContext* scan;
    int32_t fs_type;
    Media* media;
    TfDir* dir;
    int32_t work[3];
    uint32_t index;  // 1..255 within the scan
    uint32_t subtype;
    int64_t id_root;
    uint8_t fskey[FS_KEY_BYTES];
    uint32_t root_selection;
    uint64_t max_dir_entries;
    int32_t mode;
    int32_t cat_mode;
    uint64_t selected[5];   // files, folders, two further counts, bytes
    uint64_t recovered[5];  // same order
    uint64_t recover_failed;   // files the last recovery could not copy
    uint64_t recover_partial;  // files it kept with unreadable or missing parts
    uint64_t recover_skipped;  // folders it did not enter: nested deeper than CATDB_DEPTH_LIMIT
    char recover_unfinished[FS_PATH_BYTES];  // the last copy it removed unfinished, "" for none
    uint64_t recover_overwritten;                // files it found overwritten by newer files (in recover_failed)
    char recover_overwritten_first[FS_PATH_BYTES];  // the first of them, "" for none
    uint64_t biggest_id;
    int32_t recurse_depth;
    int32_t filter;
    uint32_t options;  // FS_OPTION_*
    uint8_t path[FS_PATH_BYTES];

    // Holders of the storage (the owner counts as one), and whether it is in
    // the list of live file systems. Used by this layer only.
    std::atomic<int32_t> refs;
    bool listed;
};

struct FileSystemType {
    FileSystemType* next;
    FileModule* module;
    uint32_t type_code;
    uint32_t record_size;
};

// A counted reference to a file system; empty when there is none.
using FsRef = std::shared_ptr<FileSystem>;

// ---- types ------------------------------------------------------------------

// The registered types, newest first.
FileSystemType* fs_type_list();
FileSystemType* fs_type_find(uint32_t type_code);
// Adds a type at the head of the list; a code registered again keeps its
// place and takes the new module. The module learns its code. -1 for a
// record smaller than FileSystem.
int fs_type_register(FileModule* module, uint32_t type_code, uint32_t record_size);
// Forgets every type (the registry's end at process exit).
void fs_types_clear();

// ---- life -------------------------------------------------------------------

FileSystem* fs_new(ScanContext* scan, FileSystemType* type, uint32_t index);
FileSystem* fs_new_with_index(ScanContext* scan, uint32_t type_code, uint32_t index);
FileSystem* fs_new_of_type(ScanContext* scan, uint32_t type_code);
// Called by a type's set-up: makes the folder "<name>.<index>" under the
// scan's folder and lists the file system. 0.
int fs_attach(FileSystem* fs);
// Takes the file system out of its scan and the list and drops the owner's
// hold; the type's destroy runs and the record goes once nobody holds it.
void fs_free(FileSystem** fs);
// A further hold on a file system the caller knows to be alive, and its end.
FsRef fs_ref(FileSystem* fs);
void fs_retain(FileSystem* fs);
void fs_release(FileSystem* fs);
// Releases every FileSystem* of an array from fs_list_for_keynums or
// fs_list_with_selection, and the array.
void fs_array_release(DArray** array);

FileSystem* fs_probe(ScanContext* scan);
FileSystem* fs_probe_lenient(ScanContext* scan);
int fs_quick_scan(ScanContext* scan);
int32_t fs_deleted_scan(FileSystem* fs);
int media_probe_filesystem(Media* md);

// ---- keys and nodes -----------------------------------------------------------

FsRef fs_from_keynum(uint64_t key);
uint64_t fs_keynum_base(const FileSystem* fs);
int fs_keynum_node_info(uint64_t key, NodeInfo* info, int mode);
// Keys (uint64_t) up to the array's count or a KEYNUM_ALL_SCANS; the
// distinct file systems, each held: free with fs_array_release.
DArray* fs_list_for_keynums(const DArray* keys);
// The live file systems whose root is selected, each held.
DArray* fs_list_with_selection();
int fs_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode);
int32_t fs_node_children(FileSystem* fs, uint64_t id, DArray* infos);
uint64_t fs_node_fork_size(FileSystem* fs, uint64_t id, int fork);
// Up to length bytes of the fork from offset, in an array whose err field
// holds the status (0, -10, -18 or a seek's or read's negative code, as
// int32_t); none when there is nothing to read.
DArray* fs_read_node_data(FileSystem* fs, uint64_t id, int64_t offset, int32_t length, int fork);
int32_t fs_read_status(const DArray* data);
int32_t fs_select_nodes(FileSystem* fs, DArray* keys, int select);
int32_t fs_root_child_count(FileSystem* fs);
int32_t fs_node_count(FileSystem* fs);
DArray* fs_node_ext_attrs(FileSystem* fs, uint64_t id);
// The type's free_runs, -1 without one.
int fs_free_runs(FileSystem* fs, int64_t pos, int64_t bytes, std::vector<FsExtent>* out);
int fs_alloc_block_info(FileSystem* fs, FsAllocGeometry* out);
DArray* fs_copy_abl(FileSystem* fs);
int32_t fs_abl_value(FileSystem* fs);
void fs_set_abl(FileSystem* fs, uint32_t value);
int fs_add_selection_totals(const FileSystem* fs, TreeInfo* info);

// ---- recovery, titles, preferences, persistence --------------------------------

int32_t fs_recover_selected(FileSystem* fs, const char* destination);
int32_t fs_recover_node(uint64_t key, const char* destination, uint32_t options, char* name, int32_t size);
bool fs_is_recoverable(const FileSystem* fs);
// The pooled array "copy", 0x20000 bytes long; give it back with darray_free.
DArray* fs_copy_buffer(FileSystem* fs);
int fs_recovery_file_name(FileSystem* fs, char* buffer, int32_t size, uint64_t id);
const char* fs_title(const FileSystem* fs);
void fs_update_title(FileSystem* fs, int several);
void fs_prefs_defaults();
void fs_apply_prefs(FileSystem* fs);
void fs_prefs_init();
void fs_prefs_changed();
void fs_close_catalog(FileSystem* fs);
int32_t fs_archive(FileSystem* fs, Archive* a);
int32_t fs_unarchive(FileSystem* fs, Archive* a);
