#pragma once
// The engine's file object: one position-based read/write interface over a
// plain descriptor, a buffered stdio stream, a block device seen through a
// 256-block cache, a gzip stream, or a virtual file served by a backend that
// registered a table of operations under the path. Physical reads are timed
// and slow ones reported to one process-wide callback; failures go to the
// engine log and the error list.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <zlib.h>

enum {
    FILE_TYPE_FD = 1,
    FILE_TYPE_STDIO = 2,
    FILE_TYPE_DEVICE = 3,
    FILE_TYPE_GZIP = 4,
    // Or-ed into the type of an open: keep the system's cache out of it.
    FILE_NOCACHE = 0x10,
};

enum { FILE_CACHE_BLOCKS = 256, FILE_STDIO_BUFFER = 0x20000 };

struct File;

// Operations a backend may supply; a missing one lets the File's own code run.
struct FileOps {
    File* (*open)(File* f, const char* mode, int type);  // the File, or none after releasing it
    int32_t (*read)(File* f, void* buffer, int32_t length);
    int32_t (*write)(File* f, const void* data, int32_t length);
    int (*seek)(File* f, int64_t offset);
    int64_t (*tell)(File* f);
    void (*free)(File** f);  // releases the backend's state and the File
    int (*error)(File* f);
    void (*close)(File* f);
    int (*reopen)(File* f, const char* mode, int type);
    int64_t (*size)(File* f);
    int (*is_open)(File* f);
};

// Entry of the process-wide virtual-file registry; never removed.
struct VfEntry {
    VfEntry* next;
    char* path;
    const FileOps* ops;
    void* context;  // owned by the backend
};

struct File {
    uint8_t type;     // FILE_TYPE_*, 0 none
    uint8_t nocache;  // opened with FILE_NOCACHE
    int32_t fd;       // -1 when closed; the stream's descriptor for stdio
    FILE* stream;     // stdio only
    gzFile gz;        // gzip only
    uint8_t* cache;   // device only: cache_size bytes
    int32_t block_size;
    int32_t cache_size;  // block_size x FILE_CACHE_BLOCKS
    int32_t open_flags;  // open(2) flags derived from the mode
    int32_t error;       // errno (or stdio error indicator) of the last failure
    int64_t pos;
    int64_t cache_start;  // first cached byte, a multiple of block_size
    int64_t cache_end;    // just after the last valid cached byte
    int32_t io_type;      // the type argument as given, flags included
    char mode[8];         // the mode as given
    char stdio_mode[8];   // the mode handed to stdio and zlib ('R' -> 'r', 'W' -> 'w')
    char* name;           // the path, owned
    uint8_t block_dirty[FILE_CACHE_BLOCKS];
    uint8_t dirty;
    VfEntry* vf;      // bound backend, or none
    void* free_lock;  // owner token while protected against file_free
    char* stdio_buffer;  // the stream's 128 KiB buffer, released after fclose
};

// Called with the path, the position before the read and its duration.
using SlowReadCallback = std::function<void(const char* path, int64_t position, int32_t ms)>;

File* file_new(const char* path);
File* file_open(const char* path, const char* mode, int type);
// mode: 'r' read, 'R' read (creating a missing file), 'w' write a new or
// emptied file, 'W' write into an existing file, 'a' append; "+" as second
// character (third after 'b') means read-write. block_size 0 asks the
// device. With ops, the table is registered under path and bound.
File* file_open_ex(File* f, const char* path, const char* mode, int type, int32_t block_size, const FileOps* ops,
                   void* context);
int file_reopen(File* f, const char* mode, int type);
void file_close(File* f);
void file_free(File** f);
void file_free_lock(File* f, void* owner);
void file_free_unlock(File** f, void* owner);
void file_free_unlink(File** f);

int32_t file_read(File* f, void* buffer, int32_t length);
// 0 when exactly length bytes came; the read's negative result; -20 when short.
int file_read_full(File* f, void* buffer, int32_t length);
// One read of length bytes at offset and nothing around them: a device
// File's window is passed by (it would read, and fail, the blocks around a
// bad one). Quiet: a failure is neither logged nor listed, the caller
// reports what stays unreadable. Bytes read (short at the end or when the
// rest failed), -1 with errno. The position ends after the bytes read.
int32_t file_read_at(File* f, void* buffer, int32_t length, int64_t offset);
int32_t file_write(File* f, const void* data, int32_t length);
// 0 when exactly length bytes went; the write's negative result; -27 when short.
int file_write_full(File* f, const void* data, int32_t length);
// Writes the dirty blocks of a device File's cache back; 0, or -3 with the
// failure in file_error (the blocks stay dirty).
int file_flush(File* f);
int file_seek(File* f, int64_t offset);
int file_skip(File* f, int64_t offset);
int64_t file_tell(File* f);
int64_t file_size(File* f);
int file_truncate(File* f, int64_t length);
const char* file_name(File* f);
int file_fd(File* f);
// The descriptor whose offsets are the file's own (no backend, no
// compression in between), for advice to the kernel; -1 otherwise.
int file_plain_fd(File* f);
int file_is_open(File* f);
int file_error(File* f);

// Sticky: set by a failed descriptor or stdio write anywhere in the process.
int file_write_failed();
void file_write_failed_clear();

void file_set_slow_read_ms(int32_t ms);
// The callback runs under the layer's mutex: it must not call the two setters.
void file_set_slow_read_callback(SlowReadCallback callback);

VfEntry* vf_register(const char* path, const FileOps* ops, void* context);
int vf_attach(File* f, const char* path);

// open(2) with bits 0666; a block device the user may not open is asked of
// the device helper while it runs. Descriptor or -1.
int xopen(const char* path, int flags);

// Logical block size of a device descriptor; -1 for -1 or a failed request.
int32_t fd_block_size(int fd);
// A regular file's (or pipe's) size, else the device's block size x count;
// 0 on failure.
int64_t fd_size(int fd);
int64_t path_size(const char* path);
// Through the device helper when a block device cannot be opened for lack of
// rights; -1 on failure.
int32_t dev_block_size(const char* path);
int64_t dev_block_count(const char* path);
