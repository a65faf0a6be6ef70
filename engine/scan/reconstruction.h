#pragma once
// Reconstruction of found files: the reconstruction file system (type 2)
// measures its recorded spans in recording order, beside the block loop of
// a thorough scan (taking turns with it, span_capture.h) or after it, keeps
// the files that measure well, names them and files
// them into the category folders of the reconstructed-files tree, writing
// one row per folder and file into its catalog "cat.db". Also the type's
// other operations (browsing, selection, recovery, archiving through the
// catalog) and the statistics of the distances between accepted starts.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/scan/catalog.h"

struct Archive;
struct CbrFileSystem;
struct DArray;
struct FileModule;
struct FileSystem;
struct Folder;
struct NodeInfo;
struct Span;
struct sqlite3_stmt;

// The catalog of a reconstruction file system with the statements its row
// writers and node-info read keep while the catalog is open.
struct CbrCatalog {
    CatDb db;
    sqlite3_stmt* folder_insert;
    sqlite3_stmt* file_insert;
    sqlite3_stmt* info_query;
};

// Distances between accepted file starts (in 512-byte units) with how often
// each occurred, most frequent first.
struct CbrGapTable {
    std::vector<std::pair<int64_t, int64_t>> pairs;  // (value, count)
};

// Fills the type operations, the catalog handle and its hooks of a new
// reconstruction file system. 0, or -10 when memory is short.
int cbr_set_operations(FileSystem* fs);

// Type operations.
int32_t cbr_parse_spans(FileSystem* fs);
void cbr_fs_destroy(FileSystem* fs);
// Closes the catalog (committing its rows) and the names file; 0, or the
// failed commit.
int cbr_close_catalog(FileSystem* fs);
int32_t cbr_root_child_count(FileSystem* fs);
int32_t cbr_db_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode);
int32_t cbr_children(FileSystem* fs, uint64_t id, DArray* infos);
int32_t cbr_select_nodes(FileSystem* fs, DArray* keys, int select);
int32_t cbr_recover_selected(FileSystem* fs, const char* destination);
int32_t cbr_recover_node(FileSystem* fs, uint64_t id, const char* destination, char* path, int32_t size);
DArray* cbr_node_extents(FileSystem* fs, uint64_t id, int fork);
int32_t cbr_archive(FileSystem* fs, Archive* a);
int32_t cbr_unarchive(FileSystem* fs, Archive* a);

// Catalog hooks.
int cbr_create_table(CatDb* cat, FileSystem* fs);
void cbr_finalize_statements(CatDb* cat, FileSystem* fs);

// The catalog of a reconstruction file system (none for another type).
CbrCatalog* cbr_catalog(FileSystem* fs);

// The 'cbr ' module's scan_finish: sorts "gaps" and counts its values.
void cbr_gap_stats(FileModule* m);
// The statistics of one file system, computed from its "gaps" file.
int cbr_compute_gap_stats(CbrFileSystem* cbr);

// Row writers of the folder tree (the tree's fs names the file system).
int cbr_write_folder_row(Folder* folder);
int cbr_db_write_node(Folder* folder, const char* name, Span* span, const int64_t* time);
int cbr_db_write_folder(FileSystem* fs, const char* name, int64_t id, int64_t pid);
