#pragma once
// CatDb: the catalog of one file system of a scan (the reconstructed files,
// the FAT volume). What a scan finds is written once into the SQLite
// database "cat.db" of the file system's workspace folder; opened for
// reading, the catalog also keeps in memory, per node id, whether it is a
// folder, every file's size, every folder's children and the selection
// state, so browsing and selecting need no SQL. Those tables are saved in
// "db-cache", "children_cache" and "sel-state" beside the database and
// rebuilt from it when a cache file is missing or damaged.
//
// One catalog is used by one thread at a time; only its selection writer
// (selection.h) runs beside it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/media/fs_registry.h"
#include "utility/bit_array.h"
#include "utility/tribool_vector.h"

struct ChildrenCache;
struct DArray;
struct sqlite3;
struct sqlite3_stmt;

// A run of bytes on the medium (for a type with an allocation geometry, a
// run of allocation blocks).
using Extent = FsExtent;

enum { CATDB_CLOSED = 0, CATDB_READ = 1, CATDB_WRITE = 2 };

// The statements a catalog prepares on first use and keeps until it closes.
enum {
    CATDB_STMT_BEGIN = 0,
    CATDB_STMT_END,
    CATDB_STMT_NUM_CHILDREN,
    CATDB_STMT_EXTENTS_INSERT,
    CATDB_STMT_EXTENTS_QUERY,
    CATDB_STMT_COUNT
};

// The totals of a catalog, in TreeInfo order.
enum { CATDB_TOTAL_FILES = 0, CATDB_TOTAL_FOLDERS = 1, CATDB_TOTAL_BYTES = 4 };

enum : int64_t {
    CATDB_ROOT_ALIAS = static_cast<int64_t>(KEYNUM_FS_ROOT),  // the file system's root, wherever an id is taken
    CATDB_NO_PARENT = static_cast<int64_t>(KEYNUM_NO_PARENT),
};

// How many folder levels below a file system's root are walked, listed,
// selected and recovered; a folder deeper than that is skipped, never a
// failure.
enum { CATDB_DEPTH_LIMIT = 128 };

// The longest name a catalog row or a recovered item carries, in bytes.
enum { CATDB_NAME_MAX = 255 };

// Work for the selection writer: the pending-write count after each change,
// or CATDB_WRITER_STOP. Unbounded; pop waits while it is empty.
struct SelectionQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> items;
};

enum { CATDB_WRITER_STOP = 0xEADBEEF };

void sel_queue_push(SelectionQueue* queue, int value);
int sel_queue_pop(SelectionQueue* queue);

struct CatDbState {
    FileSystem* fs = nullptr;
    int mode = CATDB_CLOSED;
    sqlite3_stmt* statements[CATDB_STMT_COUNT] = {};
    bool in_transaction = false;

    // Only while open for reading.
    int64_t totals[5] = {};  // files, folders, 0, 0, bytes
    int64_t node_count = 0;  // files + folders + 1; ids 0 .. node_count - 1
    orvane::BitArray folders;   // set for folder ids
    std::vector<int64_t> sizes;  // file sizes by id, 0 for folders
    ChildrenCache* children = nullptr;

    // Selection (selection.h). Changes of the vector are made under
    // selection_mutex, so the writer thread copies a consistent state.
    orvane::TriboolVector selection{0};
    std::mutex selection_mutex;
    std::atomic<int> pending_writes{0};
    SelectionQueue queue;
    std::thread writer;
    bool writer_started = false;

    // Depth of the tree walks of selection and recovery.
    int depth = 0;
};

struct CatDb {
    sqlite3* db;
    // Run right after the database is opened for writing: creates the
    // type's tables and root row. Non-zero fails the open.
    int (*create_hook)(CatDb* cat, FileSystem* fs);
    // Run first thing when the catalog closes: finalizes the statements the
    // type keeps beside the handle.
    void (*close_hook)(CatDb* cat, FileSystem* fs);
    CatDbState* state;
};

// ---- life ---------------------------------------------------------------------

// Clears the handle and makes its state (closed). -12 for a null argument,
// -10 when memory is short. The type sets the hooks afterwards.
int catdb_init(CatDb* cat, FileSystem* fs);
// Closes the catalog and frees its state.
void catdb_free(CatDb* cat);

// CATDB_READ: 0, -1 no database file, -34 not openable, the failed commit
// of a catalog open for writing (as catdb_close), or the failure to
// write a rebuilt cache (-3, -1), after which the catalog is still open and
// usable. CATDB_WRITE: 0, -3 not openable, -40 no transaction, or the create
// hook's code. -15 for another mode. Opening in the mode the catalog is in
// does nothing; opening in the other mode closes (commits) first.
int catdb_open(CatDb* cat, int mode);
int catdb_open_write(CatDb* cat);
// Commits a transaction, stops the selection writer after its pending
// writes, drops the in-memory tables and closes the database. 0, or the
// failed commit's code (-3 when the storage refused it, -40): the rows
// written since the catalog was opened for writing are then not all kept.
int catdb_close(CatDb* cat);

// ---- SQL ----------------------------------------------------------------------

// Runs statements without results on the open connection; 0, -3 when the
// storage refused a write (catdb_write_error), or -40.
int catdb_exec(CatDb* cat, const char* sql);
// "SELECT COUNT(*) FROM nodes;" on the open connection; -1 on failure.
int64_t catdb_count_nodes(CatDb* cat);
// The first column of the first row; -12 for a null argument, -40 when there
// is no row or a step fails.
int catdb_get_int64_for_sql_(CatDb* cat, const char* sql, int64_t* out);
// Logs a database failure as "op[line]: message (code)"; returns -40.
int catdb_log_error(CatDb* cat, const char* op, int line, int code);
// A write (a step, a commit) that failed: logged as above. When the storage
// refused it (full, I/O, not openable) the system error goes to
// the error list and the sticky write-failure flag is set
// (file_note_write_failure), so the scan ends with -3 whoever returns it;
// the result is then -3, otherwise -40.
int catdb_write_error(CatDb* cat, const char* op, int line, int code);
// Finalizes one statement slot and clears it (a failure is logged).
void catdb_finalize_statement(CatDb* cat, sqlite3_stmt** slot);

// ---- writing --------------------------------------------------------------------

// The table of the extents of a node beyond its row's own (on the open
// connection).
int catdb_create_extents_table(CatDb* cat);
// Writes the extents of a node's fork (which: 0 data) in rows of eight;
// opens for writing. 0, or -40 when a row failed.
int catdb_add_extents(CatDb* cat, int64_t id, int which, const std::vector<Extent>& extents);
// Appends a node's stored extents in order; opens for reading. 0 or -40.
int catdb_get_extents(CatDb* cat, int64_t id, int which, std::vector<Extent>& out);
// Each opens for writing first; 0 or -40. The column must be a plain name.
int catdb_create_index(CatDb* cat, const char* column);
int catdb_drop_index(CatDb* cat, const char* column);
int catdb_fix_num_children(CatDb* cat);
int catdb_fix_pids(CatDb* cat);

// A name from the medium as a catalog row and a recovered item carry it:
// "/", NUL, control characters and bytes that are not UTF-8 become "_", "",
// "." and ".." become "_",
// and it is cut to CATDB_NAME_MAX bytes without splitting a UTF-8 sequence.
// Writes a terminated name into out (size > 1); returns its length.
size_t catdb_clean_name(const char* name, size_t length, char* out, size_t size);
// The longest prefix of at most max bytes that ends on a UTF-8 boundary.
size_t catdb_utf8_cut(const char* text, size_t length, size_t max);

// ---- reading ----------------------------------------------------------------------

// The children of a folder (CATDB_ROOT_ALIAS for the root): their count, or
// a negative code. With out, the caller receives a malloc'ed array of the
// ids (none for no children) and frees it. Refills the file system's counts
// of children per selection state (work[0..2]).
int64_t catdb_get_children_keynums(CatDb* cat, int64_t id, uint64_t** out);
// Appends a NodeInfo (full mode) per child to out.
int catdb_children_node_infos(CatDb* cat, int64_t id, DArray* out);
// The num_children column of a node; -12 for an unknown node.
int catdb_get_num_children(CatDb* cat, int64_t id, uint32_t* out);

// Whether an id names the root, and whether it is a folder (open catalog).
bool catdb_is_root(const CatDb* cat, int64_t id);
bool catdb_is_folder(const CatDb* cat, int64_t id);
// A file's size from the in-memory table; 0 for folders and unknown ids.
int64_t catdb_file_size(const CatDb* cat, int64_t id);
// Node ids run from 0 below this count (files + folders + 1); opens for
// reading. 0 when the catalog cannot be read.
int32_t catdb_node_count(CatDb* cat);
