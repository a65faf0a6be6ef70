#pragma once
// The read-ahead reader that feeds a thorough scan: a thread of its own reads
// the medium ahead into a ring of equal buffers lying one after another in one
// storage block, and the consumer takes pointers straight into the ring. A
// request that runs past the last buffer continues in a tail area behind it
// holding a copy of the ring's beginning, so every window is contiguous.
// A chunk that fails to read is read again in smaller pieces, so that only
// its unreadable blocks are delivered as zeros and recorded; slow reads are
// recorded and followed by a pause. Direct reads serve look-backs anywhere.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct DArray;
struct File;

struct ReaderParams {
    const char* path;     // device or image
    int32_t block_size;   // bytes per block
    int64_t start_block;  // first block delivered
    int64_t stop_block;   // reading ends before this block; must not be 0
    int32_t max_request;  // largest request in bytes; also the tail's size
    int32_t buf_size;     // bytes per buffer, a multiple of block_size
    int32_t buf_count;    // at least 2
    int32_t threaded;     // 1: a reader thread fills ahead; 0: filled on demand
    int32_t use_stdio;    // 1: the filling File is a stdio File
    DArray* storage;      // holds the buffers; none: the pooled array "reader"
};

struct ReaderBuffer {
    uint8_t* data;  // its place in the storage
    int32_t len;    // valid bytes
    // Set by the filler once data, len and start are in place; cleared by the
    // consumer when it releases the buffer. Read without the lock on the
    // consumer's fast path, changed under the Reader's mutex when threaded.
    std::atomic<uint8_t> filled{0};
    int64_t start;  // device byte offset of data[0]
    std::condition_variable data_cond;   // filler -> consumer
    std::condition_variable space_cond;  // consumer -> filler
};

struct Reader {
    char path[1024];
    int32_t buf_size;
    int32_t buf_count;
    int32_t max_request;
    int32_t block_size;
    int64_t start_block;
    int64_t stop_block;
    int32_t blocks_per_read;  // largest read the probe found the device to take
    int64_t next_block;       // next block to fill
    uint8_t* data;            // start of the storage
    DArray* storage;
    int32_t owns_storage;  // the pooled array was taken and goes back
    std::atomic<int32_t> read_errno{0};  // last failed read, kept until cleared
    int32_t threaded;                    // cleared by rd_stop
    int32_t use_stdio;
    int32_t seek_pending;  // a missed seek waits for the reader thread
    int64_t seek_block;
    int32_t thread_running;  // started and not yet joined
    std::thread thread;
    std::mutex mutex;
    std::condition_variable seek_cond;
    bool thread_done;            // the thread has left its loop (under mutex)
    std::atomic<bool> quit{false};  // rd_stop asks the thread to end
    std::atomic<int64_t> error_block{0};
    std::atomic<int64_t> bad_blocks{0};  // blocks that could not be read, all told
    std::atomic<int32_t> slow{0};
    std::atomic<int64_t> slow_block{0};
    File* file;         // the filler's File
    File* direct_file;  // device File for direct reads
    int64_t direct_pos;
    int32_t offset;  // consumer position: byte offset from data of the current request
    int32_t reqlen;  // length granted to the current request
    ReaderBuffer* buffers;
    uint8_t* tail;     // data + buf_count x buf_size; max_request bytes
    int32_t tail_len;  // bytes at the tail's start that copy the ring's beginning
    // The consumer's memo of how far the bytes from buffer win_cur on were
    // found filled and in order, so that a window per block costs no walk
    // over the ring. win_hard: win_end is where the ring or the medium ends.
    // Any release forgets it.
    int32_t win_cur;
    int64_t win_end;
    uint8_t win_valid;
    uint8_t win_hard;
    int32_t slow_pause_ms;
};

Reader* rd_new(const ReaderParams* params);
// Consumes the previous request, then points at up to n contiguous bytes at
// the consumer's position; the count through *granted (0 at the end of the
// medium). None when n exceeds max_request. The window is shorter than n
// only at the end of the medium or where it would reach beyond the ring.
uint8_t* rd_get(Reader* r, int32_t n, int32_t* granted);
// Sets the current request to n bytes (shrinking it makes the next rd_get
// advance by n); the length granted, 0 when refused.
int32_t rd_request(Reader* r, int32_t n);
// 0, or -1 for an offset below 0 or beyond stop_block x block_size.
int rd_seek(Reader* r, int64_t offset);
void rd_flush(Reader* r);
// Ends the reader thread; the Reader then fills on demand.
void rd_stop(Reader* r);
void rd_close(Reader* r);
void rd_free(Reader* r);
int rd_direct_seek(Reader* r, int64_t offset);
// Bytes delivered; -1 for a length of 0 or less.
int32_t rd_direct_read(Reader* r, void* dest, int32_t length);
int32_t rd_read_errno(Reader* r);
int64_t rd_error_block(Reader* r);
// How many blocks could not be read (and were handed on as zeros) so far.
int64_t rd_bad_blocks(Reader* r);
void rd_clear_error(Reader* r);
int32_t rd_slow_detected(Reader* r);
int64_t rd_slow_block(Reader* r);
void rd_clear_slow(Reader* r);
int32_t rd_max_request(Reader* r);
// Asks the kernel for a larger read-ahead: the reads after the scan's pass
// go through the medium in order.
void rd_advise_sequential(Reader* r);
