#pragma once
// Span capture: the reconstruction file system (type 2, module 'cbr ') that
// a thorough scan records into. Every block whose leading bytes pass the
// modules' byte masks is offered to the candidate modules' start tests, and
// each hit becomes a 56-byte Span record in the file "spans". Also the
// look-ahead over recorded spans that measures use to bound a file, the
// names file "cbrnames" and the skip-to fence.

#include <cstdint>

#include "engine/media/fs_registry.h"

struct CbrCatalog;
struct CbrGapTable;
struct CbrTrail;
struct Media;
struct DArray;
struct File;
struct FileModule;
struct FmPath;
struct Folder;
struct FolderTree;

enum { SPAN_START = 1, SPAN_COMPLETE = 2, SPAN_MEASURED = 4, SPAN_TRUNCATED = 8 };

// One record of "spans", little-endian on disk.
struct Span {
    int64_t start;  // first byte, relative to the medium
    int64_t end;    // after the last byte; start (or 0) until measured
    uint32_t module;
    uint8_t flags;  // SPAN_*
    uint8_t reserved0;
    uint16_t type_index;
    int16_t score;
    uint16_t possible;
    uint32_t hfs_type;
    uint32_t hfs_creator;
    uint32_t reserved1;
    uint32_t data[4];  // module data: usually width, height, a third value, a name offset
};
static_assert(sizeof(Span) == 56, "Span is a file record");

enum { CBR_SPAN_RING = 1600, CBR_MASK_BYTES = 8, CBR_MAX_MODULES = 64 };

struct CbrFileSystem {
    FileSystem fs;
    int32_t builtin_off[2];  // both 1 while the built-in module source is disabled
    File* span_out;          // "spans" during the scan, "spans1" during reconstruction
    File* gaps_file;
    File* names_file;        // "cbrnames"
    File* span_in;           // "spans" read during reconstruction
    CbrCatalog* catalog;     // the catalog and its row statements (reconstruction.h)
    DArray* fm_translation;  // stays empty
    CbrGapTable* gap_table;  // distances between accepted starts
    int64_t n_spans;
    Span span;  // the current span, filled by start tests and measures
    // Bit j of word v of table k: the module at list position j accepts
    // byte value v at position k of a block.
    uint64_t preselect_array[CBR_MASK_BYTES][256];
    FileModule* mask_modules[CBR_MAX_MODULES];  // list position -> module
    int32_t _clear;
    int32_t n_strong_fils;
    int64_t fence;  // spans starting below it lie inside an accepted file
    uint32_t start_bin[64];
    int64_t bn0;
    Span span_cache[CBR_SPAN_RING];
    int32_t sc_r;
    int32_t sc_w;
    int64_t i_span;
    CbrTrail* trail;  // the measuring that runs beside the block loop, or none
};

inline CbrFileSystem* cbr_of(FileSystem* fs)
{
    return reinterpret_cast<CbrFileSystem*>(fs);
}

// Engine start: folder name, folder tree and categories, the 'cbr ' module
// and file-system type 2, the category preferences.
void cbr_init();
// The 'cbr ' module's file-system set-up.
int cbr_fs_setup(FileSystem* fs);

void cbr_load_prefs(CbrFileSystem* cbr);
void cbr_scan_begin(CbrFileSystem* cbr);
// Builds the byte masks and opens "spans". -3 when "spans" cannot be made.
int cbr_build_masks(CbrFileSystem* cbr);
void cbr_match_block(CbrFileSystem* cbr, const uint8_t* data, int64_t len);
// Ends the modules' scan and closes "spans"; -3 when its last records
// could not be written.
int cbr_scan_end(CbrFileSystem* cbr);

void cbr_write_span(CbrFileSystem* cbr);
Span* cbr_next_span(CbrFileSystem* cbr, const FmPath* filter, int64_t after, int64_t limit, int16_t min_score,
                    int64_t* previous_start);
void cbr_set_skip_to(CbrFileSystem* cbr, int64_t end);
int32_t cbr_store_name(CbrFileSystem* cbr, const char* name);
int cbr_read_name(CbrFileSystem* cbr, int32_t offset, char* buf, int len);

// Reconstruction measures the recorded spans beside the block loop, on a
// thread of its own that takes turns with it (never both at once), while the
// bytes the pass read are still in the page cache: start starts it (when it
// cannot, the spans are measured after the pass as before), the block loop
// hands over at step with every span that starts below pos recorded, and
// cancel ends it for a scan that ends without measuring. The measuring side
// waits for the block loop (wait) whenever the spans recorded so far do not
// yet settle an answer: settled tells whether every span that starts at or
// below limit is recorded.
//
// Who holds what: the block loop (the engine thread) owns this file system,
// the registry's module records and "spans"; the measuring thread owns a
// copy of the file system (its own streams, ring and counters), a copy of
// every module record (registry.h), its own handle and reader on the medium
// and the files it writes ("spans1", "gaps", "cbrnames"). One mutex, taken
// at each hand-over, passes the turn; between two hand-overs only one side
// runs, so what the two share (the error list and log, which lock
// themselves; progress, whose display counters each side swaps in as it
// takes the turn; the file types and folders the records point to; the
// spans flushed before the hand-over) needs no lock of its own. The
// measuring side's state comes back to this file system and to the
// registry only after its thread has been joined (parse or cancel). The
// block loop takes no lock between hand-overs.
void cbr_trail_start(CbrFileSystem* cbr, Media* md);
// 0, or -3 when the spans recorded so far could not be written out (the
// block loop then ends as on any failed write; no turn is handed over).
int cbr_trail_step(CbrFileSystem* cbr, int64_t pos);
void cbr_trail_cancel(CbrFileSystem* cbr);
bool cbr_trail_settled(const CbrFileSystem* cbr, int64_t limit);
bool cbr_trail_wait(CbrFileSystem* cbr);
// Off: every later scan measures after its block loop, on the engine
// thread (the results are the same; tests compare the two).
void cbr_trail_allow(bool allow);

// The reconstruction file system of a module's running scan, or none.
CbrFileSystem* cbr_current(const FileModule* m);

const char* cbr_folder_name();
FolderTree* cbr_tree();
Folder* cbr_tree_root();
Folder* cbr_images_folder();
Folder* cbr_audio_folder();
Folder* cbr_movies_folder();
