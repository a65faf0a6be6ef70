#pragma once
// Recovery of found files: copies nodes of a catalog out of the medium into
// a folder the user chose, rebuilding the catalog's folder tree under it.
// Every folder and file is made relative to an open descriptor of its
// parent folder and never through a link, so nothing lands outside the
// chosen folder. A file is written under a temporary name and moved to its
// own name only when its copy is complete, and never over an existing item:
// a taken name becomes the next free numbered name.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

struct CatDb;

enum {
    RECOVER_ONLY_SELECTED = 1,   // skip unselected nodes
    RECOVER_UNSELECT_AFTER = 2,  // unselect what was copied
};

enum { RECOVER_PATH_BYTES = 1025 };

struct RecoverOptions {
    uint8_t only_selected = 0;
    uint8_t unselect_after = 0;
    // Called for every node recovered with result 0, with the path written.
    void (*callback)(CatDb* cat, int64_t id, const char* path, void* user) = nullptr;
    void* user = nullptr;
    // Per folder (device, inode) and name, the last number a clash took, so
    // that the next clash starts after it.
    std::map<std::pair<std::pair<uint64_t, uint64_t>, std::string>, int> last_number;
    // The mode of finished files (0666 less the umask), found once per run.
    mode_t file_mode = 0;
    // Set when a node's selection changed, so that "sel-state" is rewritten.
    bool selection_changed = false;
};

struct RecoverWalk {
    RecoverOptions* options;
    int (*recover)(CatDb* cat, int64_t id, int is_folder, RecoverWalk* walk);
    // The current folder's path ending in "/" (for messages and the
    // callback): path_len bytes; a node's name is written right after it.
    int path_len;
    char path[RECOVER_PATH_BYTES];
    const char* destination;
    uint32_t mode;  // RECOVER_*
    int dir_fd;     // the current folder
    int child_fd;   // a folder the recover function just made, -1 otherwise
};

// Copies every selected node into the destination (made with its parents,
// 0755), unselecting what was copied; the recovered counters start from 0.
// 0, -5 on a user abort, or the worst failure (the walk goes on after it).
int catdb_recover_selected(CatDb* cat, const char* destination);
// Copies one node (a file, or a folder with everything in it) whatever its
// selection, with a free name; the path of the last item made goes into
// path (cut to size).
int catdb_recover_node(CatDb* cat, int64_t id, const char* destination, char* path, size_t size);
int catdb_recover_subtree(CatDb* cat, int64_t id, const char* destination, RecoverOptions* options);
// The worse of two results: any failure outranks -34 (a file kept with
// unreadable parts), which outranks 0; between two failures the first stays.
int recover_worse(int kept, int result);
// What a recovery left behind below the depth limit, for the user: "1
// folder nested deeper than 128 levels not recovered, with everything in
// it"; empty for none. A walk that does not enter such a folder adds error
// 512 and fails with -1.
std::string recover_skipped_text(int64_t folders);

int catdb_apply_downward_recurse_(CatDb* cat, int64_t id, RecoverWalk* walk);
int catdb_recover_file_(CatDb* cat, int64_t id, int is_folder, RecoverWalk* walk);
