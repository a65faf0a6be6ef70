#pragma once
// TfDir: the engine's handle on one folder of its workspace (the workspace
// root, a scan slot's folder, a file system's folder). It knows its path and
// its parent, makes the folder when it is created, and forms the paths of
// the files inside it so that callers work by folder and file name only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utility/byte_stream.h"
#include "utility/u8string.h"

struct File;

struct TfDir {
    TfDir* parent;  // none for a root
    orvane::u8string path;
};

// A root takes an absolute name, a child a relative one; a name longer than
// one character must not end in "/". A bad name adds error 560 and gives
// none. The folder is made (mode 0700) with its missing parents; failing to
// make it does not fail the call. The first root made becomes the current
// root.
TfDir* tf_new(TfDir* parent, const char* name);
// Moves a root to another absolute path without making the folder. A child
// or a relative path adds error 563 and gives -1.
int tf_set_path(TfDir* dir, const char* path);
// Clears *dir and frees the TfDir; the folder stays. Freeing the current
// root clears the current root.
void tf_free(TfDir** dir);
const char* tf_path(const TfDir* dir);
const char* tf_root_path(const TfDir* dir);
TfDir* tf_current();

// The path of a file of the folder: the folder's path and the name joined
// with one "/". Empty without a folder or a name.
orvane::u8string tf_file_path_u8(const TfDir* dir, const char* name);
// A new text the caller frees; none for a name that is not valid UTF-8.
char* tf_file_path(const TfDir* dir, const char* name);
// Always terminated; a path that does not fit is logged and clipped.
void get_file_path(const TfDir* dir, const char* name, char* buffer, size_t size);

File* tf_open(const TfDir* dir, const char* name, const char* mode, int type);
// Open mode as OV::ByteStream::Mode (1 read, 2 write, 3 read-write, 4
// append); empty when the file cannot be opened.
std::shared_ptr<orvane::ByteStreamFile> tf_open_stream(const TfDir* dir, const char* name, int mode);
// -1 for no name; else ov_unlink's result.
int tf_unlink(const TfDir* dir, const char* name);
int tf_rename(const TfDir* dir, const char* old_name, const char* new_name);
// 0 when the size cannot be read.
int64_t tf_file_size(const TfDir* dir, const char* name);
// 0 when something of that name exists (a folder too), -1 when not.
int tf_file_exists(const TfDir* dir, const char* name);

// Numbered scratch files "0", "1", ... (the external merge sort's runs).
File* tf_open_numbered(const TfDir* dir, int n, const char* mode);
int tf_unlink_numbered(const TfDir* dir, int n);
int tf_rename_numbered(const TfDir* dir, int n, const char* new_name);
