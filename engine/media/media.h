#pragma once
// Media: the engine's handle on one readable range of bytes (a disk, a
// partition of it, a device path or plain file, a disk-image file, or a
// medium read back from a saved scan), the process-wide list of them, and
// the block reads every scan and parser goes through: a read-ahead reader
// with zero-copy windows during a thorough scan, positioned copies,
// range-checked seeks and a byte-pattern search.
//
// Positions given to and returned by these functions are relative to the
// medium's first byte; the file and the reader use absolute offsets
// (start_pos + position).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DArray;
struct File;
struct Reader;

// How a medium was made.
enum class MediaSource : int32_t {
    Partition = 1,   // a partition of another medium, or its whole range
    Disk = 2,        // a disk of the platform disk list
    Archived = 3,    // read back from a scan archive
    DevicePath = 4,  // a device path or plain file
    ImageFile = 6,   // a disk-image file (5 is reserved)
};

enum { MEDIA_FLAG_UNLISTED = 1 };

enum {
    MEDIA_LAYOUT_APM = 1,
    MEDIA_LAYOUT_GPT = 2,
    MEDIA_LAYOUT_MBR = 3,
    MEDIA_LAYOUT_WHOLE_FS = 4,
};

// Read-ahead set-up of a thorough scan: windows of up to 2 MiB over a ring
// of buffers of 512 blocks each. The ring holds at least 8 buffers and at
// least two windows, so that the reader thread fills ahead while the scan
// looks at a whole window (16 buffers for 512-byte blocks).
enum {
    MEDIA_READER_BUFFER_BLOCKS = 512,
    MEDIA_READER_MIN_BUFFERS = 8,
    MEDIA_READER_RING_WINDOWS = 2,
    MEDIA_READER_MAX_REQUEST = 0x200000,
    MEDIA_SEARCH_STEP = 0x4000,
};

// Buffers of the ring for a block size.
int32_t media_reader_buffers(int32_t block_size);

struct PartitionEntry {
    int32_t slice;
    int64_t start;  // bytes, relative to the medium
    int64_t size;
};

struct PartitionTable {
    int32_t type = 0;  // 1 APM, 2 GPT, 3 MBR, 0 none
    std::vector<PartitionEntry> entries;
};

struct MediaChecksums {
    int32_t ncs;
    uint32_t csum[16];
};

struct MediaRange {
    int32_t block_size;
    int64_t orig_start_pos;
    int64_t orig_stop_pos;
    int64_t start_pos;
    int64_t stop_pos;
};

struct Media {
    // Free-locked with the medium as owner token: only the medium frees it.
    // None for an archived medium.
    File* file = nullptr;
    std::string name;
    int32_t slice = 0;
    uint32_t id = 0;  // 1 upward, never reused; 0 means no medium
    int32_t retain_count = 0;
    uint32_t flags = 0;  // MEDIA_FLAG_UNLISTED
    MediaSource source{};
    uint8_t attached = 0;
    int32_t fs_type = 0;
    int32_t fs_subtype = 0;  // low 4 bits used
    int32_t layout = 0;      // MEDIA_LAYOUT_*, 0 none
    int64_t start_pos = 0;   // absolute offset of the first byte in the file
    int64_t stop_pos = 0;    // absolute offset just past the last byte
    int64_t byte_pos = 0;    // current position (relative)
    int64_t data_pos = 0;    // relative position at which the last read began
    int64_t orig_start_pos = 0;
    int64_t orig_stop_pos = 0;
    uint8_t read_only = 1;
    int32_t block_size = 0;
    Reader* rd = nullptr;  // only while a thorough scan runs
    int64_t unreadable_blocks = 0;  // of the last reader, or noted outside one
    // The blocks media_note_unreadable counted, sorted: each counts once.
    std::vector<int64_t> noted_unreadable;
    int32_t window_len = 0;
    // Bytes granted to the last media_get_block while its window is still
    // one block long; 0 once the whole window was walked, or after any
    // other read or seek (the window is then no longer where the reader is).
    int32_t window_step = 0;
    PartitionTable partitions;
    Media* parent = nullptr;  // the whole medium of a partition child
    std::vector<uint32_t> child_ids;
    MediaChecksums checksums{};
    uint8_t characteristics_valid = 0;
    std::string description;
};

// Creation, lookup, freeing.

// A new record: every field zero except read_only, with the next id.
Media* media_new();
// Fills a new record; unless flags has MEDIA_FLAG_UNLISTED it is put at the
// front of the media list. With a path, the record's File is made for it
// (bound to the path's virtual-file backend for an image file). None on
// failure, and the record is freed.
Media* media_init(Media* md, const char* path, const char* name, MediaSource source, uint32_t flags);
// The listed whole medium of that file and source (marked attached again),
// else a new listed one.
Media* media_find_or_create(const char* path, const char* name, MediaSource source);
// The listed whole medium of that source whose file is this path: the same
// text, or the same file reached by another spelling (device and inode).
Media* media_find_by_path(const char* path, MediaSource source);
// The attached listed medium with that id.
Media* media_with_id(uint32_t id);
// Both run the function with the list's lock held, newest medium first;
// it must not call anything here that takes the lock.
Media* media_find_if(const std::function<bool(Media*)>& predicate);
void media_for_each(const std::function<void(Media*)>& function);
// Marks every listed medium of that file detached (a whole disk and its
// partition children share the path).
void media_detach_with_path(const char* path);
// Clears *md, unlists the medium, frees its File and the record.
void media_free(Media** md);
// Frees every listed medium (the list's end at process exit).
void media_free_all();

// User count: the file is opened ("rb", device type) by the first user and
// closed when the last one goes.
int media_retain(Media* md);
void media_release(Media* md);

// Reads. Pointers handed out point into the reader's ring and stay valid
// until the next read of the medium.
int media_get_bytes_full(Media* md, const uint8_t** out, int32_t n);
int media_get_bytes(Media* md, const uint8_t** out, int32_t n, int32_t* count);
int media_get_max_bytes(Media* md, const uint8_t** out, int32_t consume);
// The block loop's step: as media_get_max_bytes, but the window covers only
// the consumed bytes until media_whole_window widens it, so a block that no
// start test looks at never waits for the ring to fill two MiB ahead.
int media_get_block(Media* md, const uint8_t** out, int32_t consume);
// Widens the window of the last media_get_block to what media_get_max_bytes
// would have handed out (window_len); a no-op for any other window.
void media_whole_window(Media* md);
int32_t media_read(Media* md, void* buffer, int32_t n);
// One quiet read of exactly the n bytes at pos from the medium's file,
// passing by its block window (which would read, and fail, the blocks
// around a bad one): for reading again, piece by piece, what failed. Bytes
// read (short at the medium's end or where the rest failed), -1 with errno.
// byte_pos stays.
int32_t media_read_at(Media* md, int64_t pos, void* buffer, int32_t n);
int media_seek(Media* md, int64_t pos);
int64_t media_tell(Media* md);
int64_t media_data_pos(Media* md);
int64_t media_byte_search(Media* md, int64_t from, int64_t limit, const uint8_t* pattern, int32_t length);
int32_t media_read_append(Media* md, DArray* array, int32_t n);
int media_file_skip(Media* md, int64_t n);
int media_reader_seek(Media* md, int64_t pos);
int32_t media_reader_read(Media* md, void* buffer, int32_t n);
int setup_reader(Media* md, int threaded, DArray* array);
// Logs slow reads and read errors the reader met since the last call; a read
// error also goes on the error list.
void media_report_read_problems(Media* md);
// Blocks of the last read-ahead reader that could not be read, or those
// noted since the count was cleared.
int64_t media_unreadable_blocks(Media* md);
// Counts the blocks of [pos, pos + length) that a read outside the
// read-ahead could not read (a file system's walk of its folders and
// tables), each once. While a reader runs nothing is added: it reads and
// counts every block of the medium itself.
void media_note_unreadable(Media* md, int64_t pos, int64_t length);
// Sets the count to 0, as a scan starts.
void media_clear_unreadable(Media* md);
// Tells the kernel that the reads of the thorough scan's reconstruction go
// through the medium in order (a larger read-ahead); changes no bytes.
void media_advise_sequential(Media* md);

// Copying a file reads runs whose ends are known. The kernel's read-ahead
// cannot know where a run ends and reads up to its whole window past it
// (megabytes on some devices) for every file copied, bytes a card gives at
// its own slow speed: for the copy it is turned off, and the run's own next
// stretch is asked for ahead of each read instead. Advice only: the bytes
// read are the same, and a medium read through a backend gets none.
struct MediaRun {
    int fd = -1;
    int64_t end = 0;    // the current run's end, as an offset of the descriptor
    int64_t asked = 0;  // asked for up to here
};
void media_run_begin(Media* md, MediaRun* run);
// Before reading at pos (of the medium) a run that ends at end.
void media_run_ahead(Media* md, MediaRun* run, int64_t pos, int64_t end);
void media_run_end(MediaRun* run);
// The bytes [from, to) of the medium are not read again by this scan: the
// system may drop them from its cache first, before bytes still to be read.
void media_forget_cached(Media* md, int64_t from, int64_t to);
void media_stop_reader(Media* md);
void media_free_reader(Media* md);

// Accessors.
uint32_t media_id(const Media* md);
const char* media_name(const Media* md);
const char* media_path(const Media* md);
int32_t media_slice(const Media* md);
MediaSource media_source(const Media* md);
int media_is_attached(const Media* md);
int media_is_whole(const Media* md);
int64_t media_size(const Media* md);
int32_t media_block_size(const Media* md);
int64_t media_start_pos(const Media* md);
int64_t media_stop_pos(const Media* md);
int64_t media_orig_start_pos(const Media* md);
int64_t media_orig_stop_pos(const Media* md);
int32_t media_fs_type(const Media* md);
int32_t media_fs_type_code(const Media* md);
void media_set_fs_type_code(Media* md, int32_t code);
int32_t media_partition_scheme(const Media* md);
int media_is_read_only(const Media* md);
File* media_file(const Media* md);
int32_t media_num_children(const Media* md);
uint32_t media_child_id(const Media* md, uint32_t index);
int32_t media_num_partitions(const Media* md);
const PartitionEntry* media_partition_entry(const Media* md, int32_t index);
PartitionTable* media_partition_table(Media* md);
MediaChecksums* media_checksums(Media* md);
void media_set_name(Media* md, const char* name);
int media_get_range(const Media* md, MediaRange* out);
int media_set_range(Media* md, int64_t start_pos, int64_t stop_pos);
// "id=%d, path=%s, name=%s", rebuilt in the medium's description buffer.
const char* media_description(Media* md);
