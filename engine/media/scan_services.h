#pragma once
// What the media layer needs of the scanning engine above it: the parts of
// a scan context and of a file module that the file-system registry reads
// and writes, and the scan-context and module-registry functions it calls.
// The scanning engine (lu_scan) owns both records, adding its own fields
// after the ones listed here, and installs the functions below.

#include <cstdint>

struct DArray;
struct FileSystem;
struct FileType;
struct Media;
struct NodeInfo;
struct PatternContext;
struct Span;
struct TfDir;

enum { SCAN_STATE_RUNNING = 1, SCAN_STATE_DONE = 2, SCAN_STATE_FAILED = 3 };
enum { SCAN_MATCH_NONE = 0, SCAN_MATCH_ATTACHED = 1, SCAN_MATCH_DETACHED = 2, SCAN_MATCH_AMBIGUOUS = 3, SCAN_MATCH_FOREIGN = 4 };
enum { SCAN_QUICK = 1, SCAN_DELETED = 2, SCAN_THOROUGH = 3 };

struct ScanTime {
    int64_t sec;
    int64_t usec;
};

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

    // The scanning engine's own fields.
    ScanTime start_time;
    ScanTime stop_time;
    Media* snapshot;         // unlisted copy of a medium that went away
    DArray* detached_paths;  // device paths removed while the scan ran (owned texts)
    FileSystem* cbr;         // the reconstruction file system, or none
    uint32_t match_score;    // (max << 16) | score of the matched medium
    int32_t type;            // SCAN_QUICK, SCAN_DELETED or SCAN_THOROUGH
    int64_t start_pos;       // the medium's positions, as archived
    int64_t stop_pos;
    int64_t byte_pos;
    int64_t data_pos;
    int32_t status0;
    int32_t started;            // start_scan began in this context
    int32_t num_children;       // file systems with items at their root
    int32_t many_file_systems;  // more than one besides the reconstruction has items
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

    // The scanning engine's own fields: optional callbacks (a simple module
    // fills the four simple_* ones through the registry), then the working
    // state of a scan.
    // Files a measured span in the catalog: 0, or the writer's status.
    int (*name_file)(FileModule* m, Span* span);
    // 2 no medium, 0 no start, 1 start recorded.
    int (*start_test)(FileModule* m, const uint8_t* data, int64_t len);
    // (possible << 16) | obtained.
    uint32_t (*simple_start_test)(FileModule* m, const uint8_t* data, int64_t len);
    void (*reset)(FileModule* m);
    // 0 a file was measured; 2 not a file of the format; media errors.
    int (*measure)(FileModule* m);
    int (*simple_measure)(FileModule* m, Media* md, FileSystem* cbr, Span* span);
    void (*parse_done)(FileModule* m, int aborted);
    void (*scan_prepare)(FileModule* m);
    void (*scan_begin)(FileModule* m);
    void (*scan_end)(FileModule* m);
    // Which byte values the module accepts at byte position (0..7) of a block.
    void (*first_bytes)(int position, uint8_t mask[256]);
    void (*report_counts)(FileModule* m, DArray* out);
    void (*wildcards)(PatternContext* context, DArray* out);
    // Extensions the module gives the files it names beyond those of its
    // wildcards and file types (lower case, null-terminated), or none.
    const char* const* name_extensions;
    void (*scan_finish)(FileModule* m);
    int (*classify)(FileModule* m, const uint8_t* data, int64_t len, DArray* out);
    void (*load_props)(FileModule* m);
    // 0 with a non-empty buf: use buf as the name.
    int (*simple_name)(FileModule* m, FileType* type, FileSystem* cbr, Span* span, char* buf, int size,
                       const char* stem, const char* number, const char* ext);
    DArray* fm_paths;  // FmPath* entries, sorted and unique
    ScanContext* scx;  // the scan now running
    int32_t enabled;   // at least one file type enabled
    int64_t max_file_size;
    uint32_t min_image_dim;
    uint32_t min_file_size;
    uint32_t min_duration;
    uint32_t* starts;      // display counter of starts found, or none
    int64_t start;         // candidate being tested or measured
    int64_t end;           // end found by the measure (exclusive)
    int64_t skip_to;
    uint32_t type_index;   // file type of the candidate
    DArray* file_types;    // FileType records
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
