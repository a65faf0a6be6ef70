#pragma once
// File bundles ("FileArch"): folders, files and named data blocks packed
// into one file, plain or as one gzip stream, read back item by item or
// extracted below a destination folder. Saved scans are such bundles.

#include <cstdint>

struct DArray;
struct File;

enum {
    FAR_HEADER_SIZE = 24,
    FAR_BLOCK_HEADER_SIZE = 32,
    FAR_COPY_BUFFER = 32 * 1024,
    FAR_NAME_MAX = 1024,                 // entry names and extraction paths, NUL included
    FAR_ITEM_MAX = 10 * 1024 * 1024,     // largest item far_read_item reads
};

// Block kinds as far_next_block reports them.
enum { FAR_EOF = 0, FAR_DNAM = 1, FAR_FNAM = 2, FAR_FDAT = 3 };

// Answers of the extraction callback, or-ed.
enum {
    FAR_SKIP_FILE = 0x10000,    // write nothing for this file
    FAR_SKIP_DIR = 0x20000,     // do not create this folder
    FAR_STOP_NOW = 0x40000,     // stop before this entry
    FAR_STOP_AFTER = 0x80000,   // stop after this entry
};

// An open bundle being written.
struct Far {
    File* file;
    char* base;        // real path of the base folder; entry names are relative to it
    uint8_t* buffer;   // FAR_COPY_BUFFER bytes
    int size_only;     // adding a file only adds its size to total
    int64_t total;
};

// Writing. Base folder none, "" or "." is the working folder; none when the
// base folder cannot be resolved.
Far* far_new(const char* bundle_path, const char* base);
// Opens the bundle "wb" as FILE_TYPE_STDIO (2) or FILE_TYPE_GZIP (4) and
// writes the header with the tag (at most 7 characters). 0 or -1.
int far_write_header(Far* far, int file_type, const char* tag);
// A regular file or (with its contents when recursive) a folder, by real path.
int far_add_path(Far* far, const char* path, int recursive);
int far_add_file(Far* far, const char* path);
int far_add_dir(Far* far, const char* path);
// Regular files and folders below the folder, in directory order; links and
// other entries are skipped.
int far_add_tree(Far* far, const char* path);
// A named data block with the array's bytes; the name is kept as given.
int far_add_data(Far* far, const char* name, const DArray* data);
// Writes the end block and closes the bundle; 0, or -1 when the bundle
// could not be completed on disk.
int far_write_eof(Far* far);
void far_free(Far** far);

// Reading. The bundle's File positioned after its header, or none.
File* far_open(const char* bundle_path);
// Reads one block header: 0 with the kind (FAR_*) and payload length, or -1.
int far_next_block(File* f, int* kind, int64_t* length);
// The content of the first file entry whose name ends with name, in data
// (element size 1) or, with none, in a pooled array the caller frees. The
// count is 0 when nothing was found; data comes back untouched when the
// bundle cannot be opened.
DArray* far_read_item(const char* bundle_path, const char* name, DArray* data);

// Called for every folder (kind 1) and file (kind 3) before it is extracted
// with its path (destination "/" entry name) in a buffer of path_size bytes;
// it may rewrite the path to another place below the destination. Answers
// FAR_* flags or 0.
using FarExtractCallback = int (*)(void* user, char* path, int path_size, int kind, int64_t size);

// Extracts every entry below the destination, which is required. Names that
// are absolute or hold a ".." component are refused, nothing is created
// through a link, and no existing file is replaced. 0 after the end block,
// the callback's flags when it stopped the extraction, or -1.
int far_extract(const char* bundle_path, const char* destination, FarExtractCallback callback, void* user);
