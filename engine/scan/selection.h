#pragma once
// The selection of a catalog's nodes: every node is unselected (0),
// selected (1) or, for a folder whose children differ, partly selected (2).
// Selecting a node sets its subtree and recomputes its ancestors while the
// file system's selected counters follow. The states live in the catalog's
// selection vector (the root's in the FileSystem) and are saved to
// "sel-state" by one writer thread per catalog open for reading, so that a
// selection never waits for the disk.

#include <cstdint>

struct CatDb;
struct DArray;

enum { SEL_UNSELECTED = 0, SEL_SELECTED = 1, SEL_PARTIAL = 2 };

// Selects (1) or unselects (0) the node of the first key with its subtree,
// then updates the ancestors named by the following keys (parent,
// grandparent, ... up to the root, then KEYNUM_NO_PARENT; low 40 bits used)
// and queues a write of "sel-state".
int catdb_select_node(CatDb* cat, const DArray* keys, int state);
int catdb_select_downward_recurse_(CatDb* cat, int64_t id, int state);
// Recomputes the parents of keys[position] upward, at most levels levels.
int catdb_select_upward_recurse_(CatDb* cat, const DArray* keys, int32_t position, int32_t levels);

// The state of one node (the root's from the FileSystem); -1 beyond the
// selection vector.
int catdb_get_selection(CatDb* cat, int64_t id, int* out);
// Sets one node's state (the root's in the FileSystem); -1 beyond the vector.
int catdb_set_selection_(CatDb* cat, int64_t id, int state);

// A folder's state from the counts of its children per state (the counts a
// children listing leaves in FileSystem::work).
int catdb_state_from_counts(const int32_t counts[3]);

// Counts one more pending write and queues it for the writer.
void catdb_queue_selection_write(CatDb* cat);

// Loads "sel-state" into the selection vector; 0 when it was kept, -1 when
// the file is missing, unreadable or shorter than the catalog.
int catdb_read_selection_(CatDb* cat);
// The writer thread's body: one write of "sel-state" per queued value until
// CATDB_WRITER_STOP.
void catdb_write_selection_(CatDb* cat);
void catdb_start_selection_writer(CatDb* cat);
// Queues the stop value behind pending writes and joins the writer.
void catdb_stop_selection_writer(CatDb* cat);
