#pragma once
// The shredder: overwrites a whole device or file in passes with a pattern,
// reporting every block written; shred_abort stops it from any thread.

#include <cstddef>
#include <cstdint>

struct ShredPattern;

// The record handed to every progress report.
struct ShredProgress {
    uint64_t total_blocks;        // blocks per pass
    uint64_t block;               // number (from 1) of the block just written
    const ShredPattern* pattern;  // the caller's pattern
    const char* state;            // "spath", "shred", "shredf" or "sync"
    int32_t block_size;
    int32_t pass;                 // from 1; 0 after the end
    int32_t passes;
    int32_t status;               // 0, the fill status, an errno value, or ECANCELED after an abort
};

struct ShredPattern {
    // Fills the pattern buffer for a pass; a non-zero result ends the shredding.
    int32_t (*fill)(const ShredPattern* pattern, int32_t pass, uint8_t* buffer, size_t length);
    // Called at each report with a null first argument; the caller's data is
    // progress->pattern->context.
    void (*progress)(void* context, const ShredProgress* progress);
    void* context;
    int32_t period;      // each block is taken from the buffer at (bytes written in the pass) % period
    int32_t extra;       // pattern bytes beyond one block, room for that shifting start
    int32_t passes;
    int32_t variant;     // 0: report "spath" first, passes named "shred"; 1: passes named "shredf"
    int32_t tail_bytes;  // added to the last block of each pass
};

// Overwrites block_count blocks of block_size bytes (the last one tail_bytes
// longer) from offset 0 in every pass; with no whole block, the tail_bytes
// alone are written as one block. Returns the final status: 0, the fill
// status, an errno value (EINVAL for a pattern that does not fit its buffer
// or a write that wrote nothing before the last block), or ECANCELED
// after shred_abort.
int32_t shred_fd(int fd, int32_t block_size, uint64_t block_count, const ShredPattern* pattern);
void shred_abort();
// A fill function that writes zeros.
int32_t shred_pattern_zero(const ShredPattern* pattern, int32_t pass, uint8_t* buffer, size_t length);
