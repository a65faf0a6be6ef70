#pragma once
// Reading around unreadable blocks. A medium with a bad sector fails every
// read that touches it, however large; reading the failed range again in
// halves, down to single blocks, loses only the blocks that cannot be read
// instead of the whole range. The retries are bounded: a dying medium
// answers every read with an error, often slowly, and must not be read for
// ever.

#include <cstdint>
#include <functional>

// Reads spent, per failed range, on finding which of its blocks cannot be
// read: enough for a few runs of bad sectors in a range, while a range that
// fails all over is not read a thousand times.
enum { BLOCK_RETRY_READS = 128 };

struct BlockRetry {
    int32_t block_size = 512;
    // Reads left for this range; when they run out, what is still unsure
    // counts as unreadable without being read again.
    int32_t reads_left = BLOCK_RETRY_READS;
    // Set to give up: the rest counts as unreadable without more reads. The
    // read function sets it (after a slow read, an abort...), and so does a
    // read that finds the medium's end.
    bool give_up = false;
    // Results: blocks zeroed and counted, where the first of them begins
    // (byte offset, -1 when none) and the errno of the first failed read.
    int64_t bad_blocks = 0;
    int64_t first_bad = -1;
    int first_errno = 0;
};

// Reads len bytes at a byte offset into dst: the bytes read (a short count
// when the rest failed or the medium ends), 0 at the medium's end, -1 with
// errno on failure.
using ExactRead = std::function<int32_t(uint8_t* dst, int64_t offset, int32_t len)>;

// The len bytes at offset failed to read as one. Reads them again in halves
// split on block boundaries (offsets count from the medium's start), down
// to single blocks, into dst; the bytes of every block that still fails are
// zeroed in dst and the block counted. A read that gives nothing (the
// medium ends there) ends the retries.
void retry_in_pieces(BlockRetry& st, const ExactRead& read, uint8_t* dst, int64_t offset, int32_t len);
