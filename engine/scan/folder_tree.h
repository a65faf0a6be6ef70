#pragma once
// The reconstructed-files folder tree: category folders ("Images") and one
// folder per file type ("PNG") under them, each split into numbered
// incarnations (PNG1, PNG2 ...) once it holds max_dir_entries entries, with
// per-folder file numbers. It lives for the whole process, is reset before
// every thorough scan and writes a folder's catalog row the first time a
// file goes into it.

#include <cstdint>

struct FileSystem;
struct Folder;
struct Span;

enum { FOLDER_NAME_MAX = 31, FOLDER_PATH_DEPTH = 8 };

struct FolderTree {
    int32_t max_dir_entries;
    char number_format[32];  // "%05d"
    // Both writers return 0, or a negative status when the row was not kept.
    int (*write_folder)(Folder* folder);
    int (*write_file)(Folder* folder, const char* name, Span* span, const int64_t* time);
    Folder* root;
    FileSystem* fs;  // the reconstruction file system of the running scan
};

struct Folder {
    Folder* parent;  // none for the root
    Folder* first_child;  // newest first
    Folder* next_sibling;
    FolderTree* tree;
    char name[FOLDER_NAME_MAX + 1];
    uint32_t next_number;  // number of the next file, 1 after creation or reset
    int32_t entries;       // in the current incarnation
    int32_t incarnation;   // appended to the name; 0 the plain name
    int32_t written;       // the current incarnation's row exists
    int32_t root_marker;
    int64_t id;   // catalog id of the current incarnation
    int64_t pid;  // catalog id of its parent
};

struct FolderPath {
    uint32_t count;
    char names[FOLDER_PATH_DEPTH][FOLDER_NAME_MAX + 1];
};

FolderTree* tree_new();
void tree_free(FolderTree** tree);
void tree_load_prefs(FolderTree* tree);
void tree_reset(FolderTree* tree);
// Defines the folder-size preference during engine start.
void cbr_init_scanning_prefs();

// The folder at the path below the tree's root or the given folder; with
// create, missing folders are made. None when absent (or for an empty path).
Folder* tree_find_folder(FolderTree* tree, const FolderPath* path, int create);
Folder* folder_find_path(Folder* folder, const FolderPath* path, int create);
// One child of that name, made when missing.
Folder* folder_child(Folder* folder, const char* name, int create);
// Splits a "/"-separated path into a FolderPath; false when it has more
// than FOLDER_PATH_DEPTH components.
bool folder_path_parse(const char* text, FolderPath* out);

// The folder's next file number in the tree's format, in a static buffer
// valid until the next call.
const char* folder_number_text(const Folder* folder);
void folder_display_name(const Folder* folder, char* buffer, int size);
// Files a name: splits full folders, writes missing folder rows outermost
// first, counts the number on and writes the file row. The writer's
// result, or -1 without one.
int folder_add_file(Folder* folder, const char* name, Span* span);
int folder_add_file_at(Folder* folder, const char* name, Span* span, const int64_t* time);
