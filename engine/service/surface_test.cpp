/*
 * Tests a raw drive by reading it in segments and sorting failed blocks into bad and repaired
 * ones. testDiskSurface hands over to SurfaceTest::run, which settles write access and mounts,
 * opens the disk, sizes the chunk and picks the region. readSegment then reads chunk by chunk from
 * current_, dropping to single blocks after an I/O error. With the write flags, writeBack rewrites
 * a damaged block and verifyBlocksWithPattern overwrites and restores blocks just read. Counters
 * collect in the caller's result, and the global surfaceTestAbort stops the reads, the segments
 * and the pattern pass.
 */
#include "engine/service/surface_test.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sys/sysmacros.h>
#include <vector>

#include "engine/runtime/engine_util.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "utility/fs.h"
#include "utility/localized_strings.h"

namespace orvane {

std::atomic<int> surfaceTestAbort{0};

namespace {

constexpr uint64_t kMaxChunk = 1048576;
constexpr uint64_t kFallbackChunk = 131072;
constexpr size_t kMessageMax = 4095;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Direct I/O wants buffers aligned to the block size (at least a page).
AlignedBuffer aligned_buffer(size_t length, uint32_t blockSize)
{
    // posix_memalign takes only powers of two, so the alignment doubles from 4096 until it covers
    // the block size: 512 stays at 4096, 8192 gives 8192. A zero length or a failed allocation
    // gives an empty pointer, which callers must test.
    size_t alignment = 4096;
    while (alignment < blockSize)
        alignment *= 2;
    void* p = nullptr;
    if (length == 0 || posix_memalign(&p, alignment, length) != 0)
        return AlignedBuffer();
    return AlignedBuffer(static_cast<uint8_t*>(p));
}

std::string u64_text(uint64_t v)
{
    return std::to_string(v);
}

std::string i64_text(int64_t v)
{
    return std::to_string(v);
}

// The translated text with each "%s" replaced, in order, by the next value.
// The translation is never used as a format: a "%n" in it stays text.
std::string message_text(const char* text, std::initializer_list<std::string> values)
{
    std::string templ;
    try {
        templ = localized_string(text).str();
    } catch (...) {
        templ = text;
    }
    if (templ.size() > kMessageMax)
        templ.resize(kMessageMax);
    std::string out;
    auto next = values.begin();
    for (size_t i = 0; i < templ.size(); ++i) {
        // A "%s" beyond the supplied values is copied as it stands, and inserted values are not
        // scanned again, so a "%s" inside one stays text.
        if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 's' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

int fail(SurfaceTestResult& result, int err, const char* text, std::initializer_list<std::string> values = {})
{
    result.message = message_text(text, values);
    // Set last, because building the message may change errno.
    errno = err;
    return -1;
}

bool read_text(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, out));
}

// Writing is allowed only to a device sysfs knows, that is no optical drive
// and is not read-only.
bool device_writable(const std::string& path, const std::string& sysRoot)
{
    std::string name = os::block_device_name(path, sysRoot);
    os::BlockDeviceInfo info;
    if (name.empty() || !os::block_device_info(name, info, sysRoot) || info.readOnly)
        return false;
    os::BlockDeviceInfo disk;
    if (os::block_device_info(info.wholeDisk, disk, sysRoot) && disk.readOnly)
        return false;
    if (info.wholeDisk.rfind("sr", 0) == 0)
        return false;
    // SCSI device type 5 is a CD or DVD drive, which catches optical drives not named sr. A
    // missing type file does not forbid writing.
    std::string type;
    if (read_text(sysRoot + "/class/block/" + info.wholeDisk + "/device/type", type) && type == "5")
        return false;
    return true;
}

// A partition of the device mounted read-write: writing under it would
// corrupt that file system.
bool partition_mounted_rw(const std::string& path, const SurfaceTestSystem& system)
{
    std::string name = os::block_device_name(path, system.sysRoot);
    os::BlockDeviceInfo info;
    // A path that is itself a partition answers false here: it has no partitions below it, and run
    // checks its own mount through dev_is_mounted.
    if (name.empty() || !os::block_device_info(name, info, system.sysRoot) || info.isPartition)
        return false;
    const std::vector<os::MountEntry> table = os::read_mountinfo(system.mountinfo);
    for (const std::string& part : os::partitions_of(name, system.sysRoot)) {
        os::BlockDeviceInfo p;
        if (!os::block_device_info(part, p, system.sysRoot))
            continue;
        for (const os::MountEntry& m : os::mounts_of_device(makedev(p.major, p.minor), table))
            if (!m.readOnly)
                return true;
    }
    return false;
}

class SurfaceTest {
public:
    SurfaceTest(RawDisk& disk, const SurfaceTestOptions& options, SurfaceTestResult& result)
        : disk_(disk), options_(options), result_(result),
          maxBad_(static_cast<uint64_t>(static_cast<int64_t>(options.maxBadBlocks)))
    {
    }

    int run(const SurfaceTestSystem& system);

private:
    // Complete means the segment's blocks were all covered. Ended stops the test but still adds
    // the covered blocks, with status_ as the answer: 0 after a stop or the bad-block limit, -1
    // after an error. Failed returns -1 without adding the segment's blocks.
    enum class Segment { Complete, Ended, Failed };

    void progress(uint64_t block)
    {
        if (options_.progress && !options_.progress(block, count_, options_.context))
            surfaceTestAbort = 1;
    }
    // Steps past one block handled singly, so chunk_ must be one block here. fallback holds the
    // bytes of the failed chunk still to walk; once used up, large chunks resume. A failed chunk
    // of 131072 bytes with 512-byte blocks takes 256 steps.
    void advance(uint64_t& remaining, int64_t& fallback)
    {
        ++current_;
        --remaining;
        fallback -= static_cast<int64_t>(chunk_);
        if (fallback <= 0) {
            chunk_ = defaultChunk_;
            fallback = 0;
        }
    }
    void patternPass(const uint8_t* data, size_t length, uint64_t offset)
    {
        if (flags_ & SurfaceTestWriteVerify)
            verifyBlocksWithPattern(disk_, data, length, blockSize_, offset);
    }
    Segment readSegment(uint64_t blocks, uint64_t& covered);
    // The write-back of a damaged block; false when the segment ends.
    bool writeBack(uint64_t offset, uint64_t& remaining, int64_t& fallback);

    RawDisk& disk_;
    const SurfaceTestOptions& options_;
    SurfaceTestResult& result_;
    const uint64_t maxBad_;
    uint32_t flags_ = 0;
    uint32_t blockSize_ = 0;
    uint64_t count_ = 0;
    uint64_t defaultChunk_ = 0;
    uint64_t chunk_ = 0;
    AlignedBuffer buffer_;
    // The next block to read. It moves only once a block has been read or given up, so a retry
    // starts at the same place.
    uint64_t current_ = 0;
    int status_ = 0;
};

int SurfaceTest::run(const SurfaceTestSystem& system)
{
    surfaceTestAbort = 0;
    flags_ = options_.flags;
    const std::string path = disk_.path();
    const uint32_t writeFlags = SurfaceTestRepair | SurfaceTestWriteVerify;
    if ((flags_ & writeFlags) && !device_writable(path, system.sysRoot))
        flags_ &= ~writeFlags;

    // Worked out after the drop above: a device that lost its write flags counts as read-only, so
    // SurfaceTestAllowMounted applies to it again.
    const bool writing = (flags_ & writeFlags) != 0;
    if (!((flags_ & SurfaceTestAllowMounted) && !writing)) {
        if (dev_is_mounted(path.c_str(), 1, system.mountinfo.c_str()) ||
            (writing && partition_mounted_rw(path, system)))
            return fail(result_, EBUSY, "The drive is mounted.");
    }

    if (!(writing ? disk_.openReadWrite() : disk_.openRead()))
        return fail(result_, disk_.lastError(), "Failed to open the drive.");
    blockSize_ = disk_.blockSize();
    count_ = disk_.blockCount();
    if (blockSize_ == 0 || count_ == 0)
        return fail(result_, EINVAL, "Failed to open the drive.");

    // Whole blocks per chunk, capped at 1 MiB. When the transfer limit is below one block, n falls
    // back to 128 KiB, such as 32 blocks of 4096 bytes, or to two blocks once a block is itself
    // 128 KiB or more.
    uint64_t n = disk_.maxTransferSize() / blockSize_;
    if (n * blockSize_ > kMaxChunk)
        n = kMaxChunk / blockSize_;
    if (n == 0)
        n = blockSize_ >= kFallbackChunk ? 2 : kFallbackChunk / blockSize_;
    defaultChunk_ = n * blockSize_;
    chunk_ = defaultChunk_;
    buffer_ = aligned_buffer(defaultChunk_, blockSize_);
    if (!buffer_)
        return fail(result_, ENOMEM, "Memory allocation failure.");

    disk_.setNoCache();
    disk_.disableReadAhead();

    current_ = 0;
    progress(0);

    uint64_t q = 0;
    uint64_t s = 0;
    const uint64_t start = options_.startBlock > 0 && options_.startBlock < count_ ? options_.startBlock : 0;
    const double bytes = static_cast<double>(count_) * blockSize_;
    if (flags_ & SurfaceTestSample) {
        current_ = start;
        // One percent above 10^12 bytes, else two. For 1,000,000 blocks of 512 bytes, q is 20000
        // and s is 6666.
        q = static_cast<uint64_t>(std::llround(static_cast<double>(count_) * (bytes > 1e12 ? 0.01 : 0.02)));
        if (start > 0)
            q = std::min(q, count_ - start);
        s = q / 3;
        // A sample of fewer than three blocks would otherwise read nothing
        // and creep towards the end for ever.
        if (s == 0)
            s = q;
    } else if (flags_ & SurfaceTestQuickRegion) {
        current_ = 0;
        const uint64_t limit = count_ * static_cast<uint64_t>(blockSize_) <= 10737418240ull ? 536870912ull
                                                                                             : 2147483648ull;
        q = std::min(count_, limit / blockSize_);
        s = q;
    } else if (flags_ & SurfaceTestRandomRegion) {
        static const uint64_t sizes[] = {134217728ull, 268435456ull, 536870912ull, 1073741824ull};
        uint32_t pick = 0;
        random_bytes(&pick, sizeof pick);
        const uint64_t regionBlocks = sizes[pick & 3] / blockSize_;
        if (regionBlocks < count_) {
            uint64_t r = 0;
            random_bytes(&r, sizeof r);
            // The modulus keeps the region on the device: it starts below count_ - regionBlocks,
            // so it ends before count_. A region as large as the device or larger becomes a read
            // of the whole device.
            current_ = r % (count_ - regionBlocks);
            q = regionBlocks;
        } else {
            current_ = 0;
            q = count_;
        }
        s = q;
    } else {
        current_ = start;
        q = count_ - current_;
        s = q;
    }

    for (;;) {
        uint64_t covered = 0;
        Segment seg = readSegment(s, covered);
        if (seg == Segment::Failed)
            return -1;
        // blksTested adds to what the caller passed in and is compared with q, so the result must
        // come in with zero counters.
        result_.blksTested += covered;
        if (seg == Segment::Ended || result_.blksTested >= q)
            return status_;
        // Only a sample gets here, as the other modes have s equal to q. With 1,000,000 blocks, q
        // 20000 and s 6666, the first segment ends at 6666 and the jump over half the rest lands
        // on 503333. Then 13332 + 6666 is not below 19996, so the last segment takes the remaining
        // 6668 blocks at the very end, from 993332. The margin of 4 folds the remainder of q / 3
        // into that segment instead of adding a fourth.
        if (result_.blksTested + s < q - 4) {
            current_ += (count_ - current_) / 2;
            if (count_ - current_ < s) {
                s = count_ - current_;
                if (s == 0)
                    return status_;
            }
        } else {
            s = q - result_.blksTested;
            current_ = count_ - s;
        }
        // The last chunk of a segment may have been cut to what remained, so the full size is
        // restored before the next one.
        chunk_ = defaultChunk_;
    }
}

SurfaceTest::Segment SurfaceTest::readSegment(uint64_t blocks, uint64_t& covered)
{
    uint64_t remaining = blocks;
    int retries = 0;
    int64_t fallback = 0;
    uint8_t* buf = buffer_.get();
    auto done = [&](Segment s) {
        covered = blocks - remaining;
        return s;
    };

    while (remaining > 0) {
        if (surfaceTestAbort > 0 || result_.blksBad >= maxBad_)
            return done(Segment::Ended);
        const int64_t offset = static_cast<int64_t>(current_ * blockSize_);
        if (offset < 0) {
            fail(result_, EINVAL, "An overflow occurred due to the size of the drive.");
            return Segment::Failed;
        }
        chunk_ = std::min({chunk_, remaining * blockSize_, (count_ - current_) * blockSize_});

        errno = 0;
        const int64_t n = disk_.readWithTimeout(buf, chunk_, static_cast<uint64_t>(offset), &surfaceTestAbort);
        const int err = errno;
        if (n >= 0 && static_cast<uint64_t>(n) == chunk_) {
            const uint64_t k = static_cast<uint64_t>(n) / blockSize_;
            current_ += k;
            patternPass(buf, chunk_, static_cast<uint64_t>(offset));
            progress(current_);
            remaining -= k;
            if (fallback > 0) {
                fallback -= static_cast<int64_t>(chunk_);
                if (fallback <= 0) {
                    chunk_ = defaultChunk_;
                    fallback = 0;
                }
            } else if (retries > 0) {
                chunk_ = defaultChunk_;
                retries = 0;
            }
            continue;
        }
        if (n >= 0) {
            fail(result_, EINVAL, "%s bytes read at %s does not match requested size of %s.",
                 {u64_text(static_cast<uint64_t>(n)), i64_text(offset), u64_text(chunk_)});
            return Segment::Failed;
        }
        if (err == EIO) {
            // The failed chunk is read again from the same offset one block at a time, so only its
            // unreadable blocks count as bad. fallback is set only when no walk is under way;
            // otherwise a bad block inside it would cut the walk short.
            if (fallback <= 0)
                fallback = static_cast<int64_t>(chunk_);
            if (chunk_ != blockSize_) {
                chunk_ = blockSize_;
                continue;
            }
            // A single block failed, so a pause and one more read with the short timeout decide. A
            // second EIO counts it as bad, or has zeros written under repair; a good read leaves
            // it uncounted, or has its data rewritten under repair.
            ov_usleep(300000);
            errno = 0;
            const int64_t again =
                disk_.readWithShortTimeout(buf, blockSize_, static_cast<uint64_t>(offset), &surfaceTestAbort);
            const int againErr = errno;
            if (again < 0 && againErr == EIO) {
                if (flags_ & SurfaceTestRepair) {
                    std::memset(buf, 0, blockSize_);
                    if (!writeBack(static_cast<uint64_t>(offset), remaining, fallback))
                        return done(Segment::Ended);
                } else {
                    progress(current_);
                    ++result_.blksBad;
                    advance(remaining, fallback);
                }
                continue;
            }
            if (again >= 0 && static_cast<uint64_t>(again) == blockSize_) {
                if (flags_ & SurfaceTestRepair) {
                    if (!writeBack(static_cast<uint64_t>(offset), remaining, fallback))
                        return done(Segment::Ended);
                } else {
                    progress(current_);
                    advance(remaining, fallback);
                }
                continue;
            }
            if (again < 0 && againErr == EINTR && surfaceTestAbort > 0)
                return done(Segment::Ended);
            fail(result_, again == -1 ? againErr : EINVAL,
                 "Unknown error attempting to verify the area at %s. %s bytes does not match requested size of %s.",
                 {i64_text(offset), u64_text(static_cast<uint64_t>(again)), u64_text(chunk_)});
            status_ = -1;
            return done(Segment::Ended);
        }
        // A read interrupted by the stop flag is no error: the check at the top of the loop ends
        // the segment. EINTR without the flag is retried like other errors.
        if (err == EINTR && surfaceTestAbort > 0)
            continue;
        // Errors other than EIO get three retries, each after 200 ms and with a smaller chunk; the
        // next failure ends the test. A 1 MiB chunk shrinks to 512, 256 and then 128 KiB.
        if (retries == 3) {
            fail(result_, err, "Failed to read %s bytes at %s.", {u64_text(chunk_), i64_text(offset)});
            return Segment::Failed;
        }
        ov_usleep(200000);
        ++retries;
        // Halved lengths stay whole blocks, which direct I/O insists on.
        if (chunk_ > 2ull * blockSize_)
            chunk_ = std::max<uint64_t>(blockSize_, chunk_ / 2 / blockSize_ * blockSize_);
    }
    return done(Segment::Complete);
}

// Writes one block from buffer_, which the caller has filled with re-read data or zeros, then
// reads it back into the same buffer. The block counts as spared when both transfers are complete.
// A failure sets status_ to -1 and ends the whole test, unlike an unreadable block without repair,
// which is counted and passed.
bool SurfaceTest::writeBack(uint64_t offset, uint64_t& remaining, int64_t& fallback)
{
    uint8_t* buf = buffer_.get();
    errno = 0;
    int64_t written = disk_.write(buf, blockSize_, offset);
    int err = errno;
    if (written < 0 && err == EIO) {
        errno = 0;
        written = disk_.write(buf, blockSize_, offset);
        err = errno;
    }
    int64_t answer = written;
    if (written >= 0 && static_cast<uint64_t>(written) == blockSize_) {
        errno = 0;
        answer = disk_.readWithShortTimeout(buf, blockSize_, offset, &surfaceTestAbort);
        err = errno;
        if (answer >= 0 && static_cast<uint64_t>(answer) == blockSize_) {
            progress(current_);
            ++result_.blksSpared;
            patternPass(buf, blockSize_, offset);
            advance(remaining, fallback);
            return true;
        }
    }
    if (answer < 0 && err == EIO) {
        progress(current_);
        ++result_.blksBad;
        fail(result_, EIO, "Attempt to recover damaged area %s (%s bytes) failed.",
             {u64_text(current_), std::to_string(blockSize_)});
        status_ = -1;
        return false;
    }
    fail(result_, answer == -1 ? err : EINVAL,
         "Unknown error attempting to recover damaged area at %s. %s bytes does not match requested size of %s.",
         {i64_text(static_cast<int64_t>(offset)), u64_text(static_cast<uint64_t>(answer)), u64_text(blockSize_)});
    status_ = -1;
    return false;
}

}  // namespace

int testDiskSurface(RawDisk& disk, const SurfaceTestOptions& options, SurfaceTestResult& result,
                    const SurfaceTestSystem& system)
{
    SurfaceTest test(disk, options, result);
    return test.run(system);
}

// length must be whole blocks, since each restore writes a full block out of data. If the buffers
// cannot be allocated, it returns before touching the disk.
void verifyBlocksWithPattern(RawDisk& disk, const void* data, size_t length, uint32_t blockSize, uint64_t offset)
{
    if (blockSize == 0)
        return;
    AlignedBuffer pattern = aligned_buffer(blockSize, blockSize);
    AlignedBuffer readBack = aligned_buffer(blockSize, blockSize);
    if (!pattern || !readBack)
        return;
    std::memset(pattern.get(), 0x55, blockSize);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);

    for (uint64_t p = offset; p < offset + length && surfaceTestAbort == 0; p += blockSize) {
        std::memset(readBack.get(), 0, blockSize);
        errno = 0;
        const int64_t w = disk.write(pattern.get(), blockSize, p);
        int err = errno;
        bool good = false;
        if (w >= 0 && static_cast<uint64_t>(w) == blockSize) {
            // Synced first, so that the read-back tests the medium and not a write still held in a
            // cache.
            disk.fullSync();
            errno = 0;
            const int64_t r = disk.readWithShortTimeout(readBack.get(), blockSize, p, &surfaceTestAbort);
            err = errno;
            good = r >= 0 && static_cast<uint64_t>(r) == blockSize &&
                   std::memcmp(readBack.get(), pattern.get(), blockSize) == 0;
        }
        const uint8_t* previous = bytes + (p - offset);
        int64_t restored;
        int restoreErr;
        // A stop may interrupt this write too. Giving up then would leave the test pattern in
        // place of the old data, so the restore is repeated until it is no longer interrupted.
        do {
            errno = 0;
            restored = disk.write(previous, blockSize, p);
            restoreErr = errno;
        } while (restored < 0 && restoreErr == EINTR && surfaceTestAbort != 0);
        const bool restoredWhole = restored >= 0 && static_cast<uint64_t>(restored) == blockSize;
        if (good) {
            if (restoredWhole)
                continue;
            err = restoreErr;
        } else if (err == EINTR && surfaceTestAbort != 0) {
            continue;
        }
        // A short transfer or a mismatch sets no error, so err is 0 there and EINVAL is printed
        // instead.
        std::printf("PROGRESS,WARN,%llu,%llu,%d\n", static_cast<unsigned long long>(p / blockSize),
                    static_cast<unsigned long long>(p), err == 0 ? EINVAL : err);
        std::fflush(stdout);
    }
    // The loop syncs only before a read-back, so the last block's restored data still needs this
    // one.
    disk.fullSync();
}

}  // namespace orvane
