#pragma once
// The file-module registry: every format module (JPEG, PNG ...) and the
// file-system modules in one process-wide list in registration order, their
// file types with preferences and output folders, and the dispatchers
// through which scans and reconstruction call a module, whether it fills
// its callbacks itself (a full module) or hands four functions to
// fil_module_new (a simple module).
//
// Threads and locking. The list itself is built during engine start and
// never changes after; nothing in this file takes a lock:
// - the engine thread runs scans: the block loop calls start tests on the
//   registry's own records, and reconstruction measures and names files
//   through them when it runs after the block loop;
// - a thorough scan's measuring thread (span_capture.h) works on its own
//   copy of every record (fil_modules_clone), made before it starts and
//   handed back (fil_modules_clone_end) after it has been joined. The copy
//   shares what the records point to (file types, display counters, output
//   folders, FM paths): the two sides take turns under the hand-over's
//   mutex and never run at once, and that hand-over orders every access
//   one side makes before the other's next;
// - the "PrefsChanged" observer (fil_modules_prefs_changed) reloads the
//   registry's records on the thread that changed a preference (through
//   the engine's property setters, the caller's thread). It does not touch
//   the measuring side's copy; its values are word-sized fields that the
//   block loop reads as they come.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/media/scan_services.h"

struct DArray;
struct FileSystem;
struct Folder;
struct FmPath;
struct Media;
struct PropNode;
struct Span;

constexpr uint32_t fourcc(const char (&s)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// A start test's score word: (possible << 16) | obtained.
constexpr uint32_t score_word(uint16_t possible, uint16_t obtained)
{
    return (static_cast<uint32_t>(possible) << 16) | obtained;
}
enum { SCORE_STRONG = 32 };

// The FM key of one file type of one module.
inline uint64_t fm_key(uint32_t module_id, uint32_t type_index)
{
    return (static_cast<uint64_t>(module_id) << 16) | (type_index & 0xFFFF);
}

struct FileType {
    uint32_t index;   // the type_index of its spans
    char* dir;        // "Images/PNG" (owned)
    char* stem;       // "P" (owned)
    char* extension;  // "png" (owned, or none)
    int64_t max_file_size;
    uint8_t enabled;
    int64_t default_max_file_size;
    uint32_t* found;  // display counter of files found, or none
    Folder* folder;   // output folder in the reconstructed-files tree
    int32_t default_min_image_dim;  // 0: no such preference
    int32_t min_image_dim;
    FileModule* module;
};

struct FileModuleOps {
    void (*first_bytes)(int position, uint8_t mask[256]);
    uint32_t (*simple_start_test)(FileModule* m, const uint8_t* data, int64_t len);
    int (*simple_measure)(FileModule* m, Media* md, FileSystem* cbr, Span* span);
    int (*simple_name)(FileModule* m, FileType* type, FileSystem* cbr, Span* span, char* buf, int size,
                       const char* stem, const char* number, const char* ext);
};

// Handed to a module's wildcards callback.
struct PatternContext {
    FileModule* module;
};

enum { FM_PATTERN_BYTES = 16 };

FileModule* fil_module_list();
int32_t fil_module_count();
// Position of the module in the list (its bit in the byte masks), -1 if absent.
int32_t fil_module_position(const FileModule* m);

FileModule* fil_module_new(uint32_t id, uint32_t size, const FileModuleOps* ops);
FileModule* fil_module_get(uint32_t id, uint32_t size);
FileModule* fil_module_find(uint32_t id);

FileType* fil_module_add_file_type(FileModule* m, uint32_t index, const char* path, int64_t default_max_size);
FileType* fil_module_file_type(FileModule* m, uint32_t index);
int64_t file_type_max_size(const FileType* type);
int32_t file_type_min_image_dim(const FileType* type);
void file_type_set_min_image_dim(FileType* type, int32_t value);

FmPath* fil_module_register_fm_path(FileModule* m, const char* dir, uint32_t index);
void fil_module_add_fm_path(FileModule* m, const char* path);
PropNode* fil_module_prop_node(const char* dir);

void fil_module_load_props(FileModule* m);
void fil_modules_load_props();
void fil_modules_prefs_changed(const char* name, const void* object, void* user);
void fil_module_reset(FileModule* m);
int fil_module_start_test(FileModule* m, const uint8_t* data, int64_t len);
int fil_module_measure(FileModule* m);
// Names the span's file and files it in its folder: 0, -1 when the type has
// no folder to file it in, or the catalog writer's status (-3, -40).
int fil_module_name_file(FileModule* m, Span* span);

int64_t fil_module_measure_limit(FileModule* m, Media* md, FileSystem* cbr, uint32_t index);
void fil_module_clip_to_next_span(FileSystem* cbr, int64_t after, int16_t min_score, int64_t* limit);

// 16-byte patterns ("*.png", "*.PNG" ...) of every module in order.
DArray* fil_module_patterns();
// Every extension the modules give the files they name, lower case, sorted
// and distinct: those of their patterns, their file types and the names
// they make besides (a module may name files it has no pattern for).
std::vector<std::string> fil_module_name_extensions();

int fil_module_set_fs_type(FileModule* m, uint32_t type, uint32_t record_size);
// The same registration under the name the media layer knows it by.
int fm_register_fs_type(FileModule* m, uint32_t type, uint32_t record_size);
void fil_modules_register_builtin();

// The measuring of a thorough scan runs beside its block loop, each on its
// own copy of the module records, so that a start test never sees what a
// measure left in a record, nor the other way round. The copy's records
// belong to scx (a context of the measuring side); clone_end hands their
// state (and the buffers they own) back to the registry's records and
// frees them; the user's preferences are then read again into the
// registry's records, so that a change made during the scan is kept.
// fil_modules_use makes this thread's registry answer with the copy (none:
// the registry's own records).
FileModule* fil_modules_clone(ScanContext* scx);
void fil_modules_clone_end(FileModule* clones);
void fil_modules_use(FileModule* list);

void fil_modules_scan_prepare(ScanContext* scx);
void fil_modules_scan_finish();

// Adds one to a display counter that may be missing.
inline void fm_count(uint32_t* counter)
{
    if (counter)
        *counter += 1;
}

// Entry points of add-on module features this system does not have.
void ext_fm_init();
void* agfm_new();
int agfm_add_files();
int agfm_enable();
int agfm_remove_files();
int agfm_set_matching();
const char* agfm_last_error();
int agfm_check();
int agfm_save();
int fm_source_delete();
int fm_path_info();
int fm_path_check();
int gfm_add();
int engine_unknown_query();
int device_removed_hook();
int media_clone();
void* clone_candidates();
