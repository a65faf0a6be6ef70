#pragma once
// The drive surface test: reads every block (or a region or a sample) of a
// raw device in large time-limited chunks, walks only a failed chunk block
// by block, counts the blocks that cannot be read, and optionally rewrites
// damaged blocks or proves each block with a write, read-back and restore
// of a test pattern. Tuned for flaky flash cards that hang on bad areas.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/media/raw_disk.h"

namespace orvane {

enum : uint32_t {
    // Open read-write; rewrite a block that failed in its chunk (with the
    // data of a good single re-read, else zeros) and read it back.
    SurfaceTestRepair = 0x1,
    // Open read-write; run the pattern pass over every block read.
    SurfaceTestWriteVerify = 0x2,
    // One region of random size (128 MiB to 1 GiB) and position.
    SurfaceTestRandomRegion = 0x4,
    // The first 512 MiB, or 2 GiB of a device larger than 10 GiB.
    SurfaceTestQuickRegion = 0x8,
    // A 1 % or 2 % sample in three segments spread over the device.
    SurfaceTestSample = 0x10,
    // Without a write flag, test a device even while it is mounted.
    SurfaceTestAllowMounted = 0x80000000u,
};

struct SurfaceTestOptions {
    // The test ends once blksBad reaches this; the value is sign-extended
    // and compared unsigned, so a negative limit never ends it and 0 ends it
    // before the first read.
    int32_t maxBadBlocks = 0;
    // First block of a full or sampled test; 0 or a value past the end
    // means block 0.
    uint64_t startBlock = 0;
    uint32_t flags = 0;
    // Called with (block, block count, context); answering false stops the
    // test at its next step.
    bool (*progress)(uint64_t block, uint64_t blockCount, void* context) = nullptr;
    void* context = nullptr;
};

struct SurfaceTestResult {
    uint64_t blksBad = 0;     // blocks that could not be read (or repaired)
    uint64_t blksSpared = 0;  // blocks rewritten and read back completely
    uint64_t blksTested = 0;  // blocks covered, added per finished segment
    std::string message;      // the failure that ended the test
};

// Set to 0 by every test, to 1 when the progress callback answers false; the
// cancel flag of the test's timed reads. One test runs at a time.
extern std::atomic<int> surfaceTestAbort;

// Where the device and mount checks look; tests point them at fixtures.
struct SurfaceTestSystem {
    std::string sysRoot = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
};

// Tests the disk, which must not be open yet; the test opens it and leaves
// it open. 0 when the test ran to its end, was stopped or reached
// maxBadBlocks (blksBad may still be non-zero); -1 on failure with errno set
// and message holding the text. The write flags are dropped (silently) for
// a device sysfs does not know, an optical drive or a read-only device.
int testDiskSurface(RawDisk& disk, const SurfaceTestOptions& options, SurfaceTestResult& result,
                    const SurfaceTestSystem& system = {});

// The pattern pass over length bytes at byte offset, whose current contents
// the caller has just read into data: each block is overwritten with 0x55
// bytes, synced, read back and compared, and its old contents written back.
// A problem block prints "PROGRESS,WARN,<block>,<offset>,<errno>" on
// standard output. With a disk set to bypass the cache, data must be
// aligned to the block size.
void verifyBlocksWithPattern(RawDisk& disk, const void* data, size_t length, uint32_t blockSize, uint64_t offset);

}  // namespace orvane
