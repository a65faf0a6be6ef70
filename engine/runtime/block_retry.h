#pragma once
// Reading around unreadable blocks. A medium with a bad sector fails every
// read that touches it, however large; reading the failed range again in
// halves, down to single blocks, loses only the blocks that cannot be read
// instead of the whole range. The retries are bounded: a dying medium
// answers every read with an error, often slowly, and must not be read for
// ever.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// Reads spent, per failed range, on finding which of its blocks cannot be
// read: enough for a few runs of bad sectors in a range, while a range that
// fails all over is not read a thousand times.
enum { BLOCK_RETRY_READS = 128 };
// Reads for a range that comes right after one that read nothing at all
// (a dead stretch): enough to find where the stretch ends in it, if it
// does, halving two pieces at a time down to the block.
enum { BLOCK_RETRY_READS_AFTER_DEAD = 20 };

// A read slower than this marks a device that struggles: what is left of
// the range it was reading is not read again.
constexpr int64_t BLOCK_RETRY_SLOW_USEC = 1000000;

struct BlockRetry {
    int32_t block_size = 512;
    // Reads left for this range; when they run out, what is still unsure
    // counts as unreadable without being read again.
    int32_t reads_left = BLOCK_RETRY_READS;
    // Set to give up: the rest counts as unreadable without more reads. The
    // read function sets it (after a slow read, an abort...).
    bool give_up = false;
    // Whether the bytes just before and just after the range read: an edge
    // of the unreadable stretch is looked for there first.
    bool good_before = true;
    bool good_after = true;
    // Results: blocks zeroed and counted, where the first of them begins
    // (byte offset, -1 when none) and the errno of the first failed read.
    int64_t bad_blocks = 0;
    int64_t first_bad = -1;
    int first_errno = 0;
    // Pieces that read, in whole or in part: 0 when the range read nothing.
    int32_t pieces_read = 0;
    // The zeroed stretches as [first, end) block numbers, in order, those
    // that touch merged.
    std::vector<std::pair<int64_t, int64_t>> bad_runs;
};

// Reads len bytes at a byte offset into dst: the bytes read (a short count
// when the rest failed or the medium ends), 0 at the medium's end, -1 with
// errno on failure.
using ExactRead = std::function<int32_t(uint8_t* dst, int64_t offset, int32_t len)>;

// The len bytes at offset failed to read as one. Reads them again in halves
// split on block boundaries (offsets count from the medium's start), every
// failed half halved again, down to single blocks, into dst; the bytes of
// every block that still fails are zeroed in dst and the block counted.
// Nothing at or past where a read gave nothing (the medium's end) is read
// again.
void retry_in_pieces(BlockRetry& st, const ExactRead& read, uint8_t* dst, int64_t offset, int32_t len);

// Told after each read again of a failed chunk where that read began and
// whether it was slow; true gives up the rest of the chunk (an abort...).
using RetryWatch = std::function<bool(int64_t offset, bool slow)>;

// For a reader of chunk after chunk: the len-byte chunk at offset (a byte
// offset of the medium) failed to read, its first `good` bytes excepted,
// which came whole. Reads the rest again with retry_in_pieces, into chunk
// + good. *dead says the chunk before read nothing at all: this one is
// then read again only to see whether that dead stretch ends in it. *dead
// is left saying whether this one read nothing either. Every read is
// timed; a slow one gives up the rest, as does watch answering true; errno
// is kept across watch.
void retry_chunk(BlockRetry& st, bool* dead, const ExactRead& read, const RetryWatch& watch, uint8_t* chunk,
                 int64_t offset, int32_t good, int32_t len);
