// The drive surface test over scripted disks (regions, bad blocks, retries,
// limits, the write checks) and over loop devices (the pattern pass keeps
// the contents, a mounted drive is refused).
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/service/surface_test.h"
#include "fake_sysfs.h"
#include "loop_device.h"
#include "scripted_disk.h"
#include "test_support.h"
#include "need.h"

using lutest::ScriptedDisk;
using orvane::SurfaceTestOptions;
using orvane::SurfaceTestResult;

namespace {

// A test system with no mounts and an empty sysfs unless a test adds to it.
struct System {
    lutest::TempDir dir;
    lutest::FakeSysfs sysfs;
    orvane::SurfaceTestSystem sys;
    // Points the mount table and sysfs at private copies, so the results of tests that pass sys do
    // not depend on the disks and mounts of the machine they run on.
    System()
    {
        lutest::write_file(dir / "mountinfo", "");
        sys.sysRoot = sysfs.root();
        sys.mountinfo = dir / "mountinfo";
    }
};

SurfaceTestOptions unlimited(uint32_t flags = 0)
{
    SurfaceTestOptions o;
    // The largest int32 keeps the bad block limit out of reach, so a run covers its whole region
    // unless the test sets a limit of its own.
    o.maxBadBlocks = 2147483647;
    o.flags = flags;
    return o;
}

// Consecutive reads merged into (first block, blocks) runs.
std::vector<std::pair<uint64_t, uint64_t>> read_runs(const ScriptedDisk& disk, uint32_t bs)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const auto& c : disk.calls) {
        // Short reads and writes are left out, so a retry or a rewrite between two reads does not
        // break a run.
        if (c.op != ScriptedDisk::Read)
            continue;
        uint64_t first = c.offset / bs, n = c.size / bs;
        // Merges only a read that starts exactly where the last run ended. A block read twice, or
        // a step backwards, opens a new run and so shows up in the comparison.
        if (!runs.empty() && runs.back().first + runs.back().second == first)
            runs.back().second += n;
        else
            runs.push_back({first, n});
    }
    return runs;
}

}  // namespace

TEST(SurfaceTest, SampleReadsThreeSegmentsSpreadOverTheDevice)
{
    System s;
    ScriptedDisk disk("/dev/lutest-none", 512, 2000000);
    SurfaceTestResult r;
    ASSERT_EQ(orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestSample), r, s.sys), 0) << r.message;
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    // The sample is 2 percent of 2000000 blocks, 40000. Split in three this gives 13333 with one
    // block over, which the last segment takes, so that it ends exactly at the device's end:
    // 1986666 + 13334 = 2000000.
    EXPECT_EQ(read_runs(disk, 512), (Runs{{0, 13333}, {1006666, 13333}, {1986666, 13334}}));
    EXPECT_EQ(r.blksTested, 40000u);
    EXPECT_EQ(r.blksBad, 0u);

    // A sample of two blocks reads them once and ends.
    ScriptedDisk small("/dev/lutest-none", 512, 100);
    SurfaceTestResult r2;
    ASSERT_EQ(orvane::testDiskSurface(small, unlimited(orvane::SurfaceTestSample), r2, s.sys), 0);
    // Here 2 percent is 2 blocks, too few for three segments, and a single run proves that neither
    // block is read again.
    EXPECT_EQ(read_runs(small, 512), (Runs{{0, 2}}));
    EXPECT_EQ(r2.blksTested, 2u);
}

TEST(SurfaceTest, RegionsAndStartBlock)
{
    System s;
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    // The expected runs in numbers: 1048576 blocks of 512 bytes are 512 MiB; the sample of 300
    // blocks is 2 + 4 = 6 blocks, with the last run ending at 300; a start at 4000 leaves 96 of
    // 4096 blocks. A start at 4096, one past the last block, falls back to block 0 and reads
    // everything.
    struct Case {
        uint32_t flags;
        uint64_t blocks, start;
        Runs runs;
    } cases[] = {
        // Quick: the first 512 MiB of a device of at most 10 GiB.
        {orvane::SurfaceTestQuickRegion, 2000000, 0, {{0, 1048576}}},
        // The sample wins over the quick region.
        {orvane::SurfaceTestQuickRegion | orvane::SurfaceTestSample, 300, 0, {{0, 2}, {296, 4}}},
        // A random region bigger than the device: all of it from block 0.
        {orvane::SurfaceTestRandomRegion, 4096, 0, {{0, 4096}}},
        {0, 4096, 4000, {{4000, 96}}},
        {0, 4096, 4096, {{0, 4096}}},
    };
    for (const Case& c : cases) {
        ScriptedDisk disk("/dev/lutest-none", 512, c.blocks);
        SurfaceTestOptions o = unlimited(c.flags);
        o.startBlock = c.start;
        SurfaceTestResult r;
        ASSERT_EQ(orvane::testDiskSurface(disk, o, r, s.sys), 0);
        EXPECT_EQ(read_runs(disk, 512), c.runs) << c.flags << " " << c.start;
    }
}

TEST(SurfaceTest, ChunksFollowTheTransferLimit)
{
    System s;
    // A limit of 8 MiB is capped at 1 MiB, and a limit of 131072 is used as it is. With a limit of
    // 0 the chunk is 131072 bytes, unless the blocks are so large that this holds none: blocks of
    // 262144 bytes are read two at a time, 524288 bytes. The device is 4 MiB in each row.
    struct Case {
        uint32_t bs;
        uint64_t maxTransfer;
        size_t chunk;
    } cases[] = {{4096, 8u << 20, 1u << 20}, {512, 131072, 131072}, {512, 0, 131072}, {262144, 0, 524288}};
    for (const Case& c : cases) {
        ScriptedDisk disk("/dev/lutest-none", c.bs, (4u << 20) / c.bs, c.maxTransfer);
        SurfaceTestResult r;
        ASSERT_EQ(orvane::testDiskSurface(disk, unlimited(), r, s.sys), 0);
        ASSERT_FALSE(disk.calls.empty());
        EXPECT_EQ(disk.calls.front().size, c.chunk) << c.bs << " " << c.maxTransfer;
        EXPECT_EQ(r.blksTested, (4u << 20) / c.bs);
    }
}

TEST(SurfaceTest, BadBlockInAChunkIsWalkedBlockByBlockThenChunksReturn)
{
    System s;
    ScriptedDisk disk("/dev/lutest-none", 512, 8192);
    const uint64_t bad = 3000 * 512;
    disk.script = [&](ScriptedDisk::Op op, uint64_t offset, size_t size, ScriptedDisk::Answer& a) {
        // Fails any read whose range covers the first byte of block 3000, whether a whole chunk or
        // the single block, and lets the others through.
        if (op == ScriptedDisk::Write || offset > bad || offset + size <= bad)
            return false;
        a = {-1, EIO};
        return true;
    };
    SurfaceTestResult r;
    // A bad block is a finding, not a failure: the call still returns 0 and the block counts as
    // tested as well as bad.
    ASSERT_EQ(orvane::testDiskSurface(disk, unlimited(), r, s.sys), 0) << r.message;
    EXPECT_EQ(r.blksBad, 1u);
    EXPECT_EQ(r.blksTested, 8192u);
    ASSERT_EQ(disk.count(ScriptedDisk::ShortRead), 1u);

    size_t i = 0;
    // The assertion on the count above guarantees that this loop stops inside calls. The retry
    // follows a failed read, so i - 1 below is a valid index.
    while (disk.calls[i].op != ScriptedDisk::ShortRead)
        ++i;
    EXPECT_EQ(disk.calls[i].offset, bad);
    // Checks the pause between the failed read of the block and its retry; the steady clock keeps
    // changes of the system time out of the difference.
    EXPECT_GE(disk.calls[i].at - disk.calls[i - 1].at, std::chrono::milliseconds(290));
    // The failed chunk (blocks 2048-4095) went block by block, the next one whole.
    EXPECT_EQ(disk.calls[2].size, 512u);
    EXPECT_EQ(disk.calls[2].offset, 2048u * 512);
    // The device holds four chunks of 2048 blocks. Counting from the end, n - 1 is the chunk at
    // block 6144, n - 2 the one at 4096, and n - 3 the last single block of the failed chunk.
    const size_t n = disk.calls.size();
    EXPECT_EQ(disk.calls[n - 3].offset, 4095u * 512);
    EXPECT_EQ(disk.calls[n - 3].size, 512u);
    EXPECT_EQ(disk.calls[n - 2].offset, 4096u * 512);
    EXPECT_EQ(disk.calls[n - 2].size, 1u << 20);
}

TEST(SurfaceTest, BadBlockLimitIsComparedUnsigned)
{
    System s;
    // With a limit of 1 the walk through the first chunk ends at block 100, so blocks 0 to 100
    // make 101 tested. A limit of -1, compared unsigned, is a huge number: both bad blocks are
    // found and the run reaches the end.
    struct Case {
        int32_t limit;
        uint64_t bad, tested;
    } cases[] = {{1, 1, 101}, {-1, 2, 8192}};
    for (const Case& c : cases) {
        ScriptedDisk disk("/dev/lutest-none", 512, 8192);
        disk.script = [](ScriptedDisk::Op op, uint64_t offset, size_t size, ScriptedDisk::Answer& a) {
            // last is one past the final block read, so a single read of block 100 gives first 100
            // and last 101 and still matches.
            const uint64_t first = offset / 512, last = (offset + size) / 512;
            if (op == ScriptedDisk::Write || !((first <= 100 && 100 < last) || (first <= 5000 && 5000 < last)))
                return false;
            a = {-1, EIO};
            return true;
        };
        SurfaceTestOptions o = unlimited();
        o.maxBadBlocks = c.limit;
        SurfaceTestResult r;
        EXPECT_EQ(orvane::testDiskSurface(disk, o, r, s.sys), 0);
        EXPECT_EQ(r.blksBad, c.bad) << c.limit;
        EXPECT_EQ(r.blksTested, c.tested) << c.limit;
    }
}

TEST(SurfaceTest, OtherErrorsHalveTheChunkThenFail)
{
    System s;
    ScriptedDisk disk("/dev/lutest-none", 512, 8192);
    // The error is filled in on every call, but it takes effect only for the kind of read for
    // which the script returns true.
    disk.script = [](ScriptedDisk::Op op, uint64_t, size_t, ScriptedDisk::Answer& a) {
        a = {-1, ENXIO};
        return op == ScriptedDisk::Read;
    };
    SurfaceTestResult r;
    EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(), r, s.sys), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(r.message, "Failed to read 131072 bytes at 0.");
    std::vector<size_t> sizes;
    for (const auto& c : disk.calls)
        sizes.push_back(c.size);
    // Four attempts at the same place, each half the size before, down to 131072 bytes. The
    // message names that last size, and no block counts as tested.
    EXPECT_EQ(sizes, (std::vector<size_t>{1u << 20, 1u << 19, 1u << 18, 1u << 17}));
    EXPECT_EQ(r.blksTested, 0u);

    // A short read ends the test at once.
    ScriptedDisk shortDisk("/dev/lutest-none", 512, 8192);
    // The first chunk succeeds and the second, at 1 MiB, returns 1000 bytes with errno 0. The
    // EINVAL expected below therefore comes from the surface test itself, not from the disk.
    shortDisk.script = [](ScriptedDisk::Op, uint64_t offset, size_t, ScriptedDisk::Answer& a) {
        a = {1000, 0};
        return offset == 1u << 20;
    };
    SurfaceTestResult r2;
    EXPECT_EQ(orvane::testDiskSurface(shortDisk, unlimited(), r2, s.sys), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(r2.message, "1000 bytes read at 1048576 does not match requested size of 1048576.");
}

TEST(SurfaceTest, LimitsAndStops)
{
    System s;
    // No bad block allowed: nothing is read.
    ScriptedDisk none("/dev/lutest-none", 512, 8192);
    SurfaceTestOptions zero;
    zero.maxBadBlocks = 0;
    SurfaceTestResult r;
    EXPECT_EQ(orvane::testDiskSurface(none, zero, r, s.sys), 0);
    EXPECT_EQ(r.blksTested, 0u);
    EXPECT_TRUE(none.calls.empty());

    // A progress callback answering false after the first chunk stops there.
    ScriptedDisk disk("/dev/lutest-none", 512, 8192);
    int calls = 0;
    SurfaceTestOptions o = unlimited();
    o.context = &calls;
    // The first call answers true (1 < 2) and the second false (2 < 2). Only one chunk has been
    // read by then, which gives 2048 tested blocks.
    o.progress = [](uint64_t, uint64_t, void* context) { return ++*static_cast<int*>(context) < 2; };
    SurfaceTestResult r2;
    EXPECT_EQ(orvane::testDiskSurface(disk, o, r2, s.sys), 0);
    EXPECT_EQ(disk.count(ScriptedDisk::Read), 1u);
    EXPECT_EQ(r2.blksTested, 2048u);
    // The stop is also left behind in this global flag, which outlives the run and the test.
    EXPECT_EQ(orvane::surfaceTestAbort.load(), 1);
}

TEST(SurfaceTest, WriteFlagsOnlyForAKnownWritableDevice)
{
    System s;
    s.sysfs.add_disk("lutsda", 8, 200);
    s.sysfs.add_disk("lutsdb", 8, 216);
    s.sysfs.set_attribute("lutsdb", "ro", "1");
    s.sysfs.add_disk("lutsdc", 8, 232);
    s.sysfs.set_attribute("lutsdc", "device/type", "5");
    s.sysfs.add_disk("sr9", 11, 9);
    // Only lutsda gets the write flags. The others have ro set, device/type 5, an sr name or no
    // sysfs entry at all. For them the call still returns 0: the disk is opened read-only and
    // nothing is written, rather than the run being refused.
    struct Case {
        const char* path;
        int openFlags;
    } cases[] = {{"/dev/lutsda", O_RDWR},
                 {"/dev/lutsdb", O_RDONLY},
                 {"/dev/lutsdc", O_RDONLY},
                 {"/dev/sr9", O_RDONLY},
                 {"/dev/lutest-unknown", O_RDONLY}};
    for (const Case& c : cases) {
        ScriptedDisk disk(c.path, 512, 64);
        SurfaceTestResult r;
        EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestWriteVerify | orvane::SurfaceTestRepair),
                                          r, s.sys),
                  0);
        EXPECT_EQ(disk.openFlags, c.openFlags) << c.path;
        EXPECT_EQ(disk.count(ScriptedDisk::Write) != 0, c.openFlags == O_RDWR) << c.path;
    }
}

TEST(SurfaceTest, PatternPassWarnsAboutABlockThatReadsBackWrong)
{
    System s;
    s.sysfs.add_disk("lutsda", 8, 200);
    ScriptedDisk disk("/dev/lutsda", 512, 64);
    // Taken before the run, when each block still shows its number, so the comparison at the end
    // reveals any block the pass did not put back.
    const std::string before = disk.contents(0, 64 * 512);
    // Flips one bit in what the test reads back for block 5. The stored bytes stay intact, so only
    // the comparison can notice it.
    disk.alterReadBack = [](uint64_t offset, uint8_t* data) {
        if (offset == 5 * 512)
            data[17] ^= 1;
    };
    SurfaceTestResult r;
    testing::internal::CaptureStdout();
    int status = orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestWriteVerify), r, s.sys);
    // Ends the capture before any expectation runs, so a failure message is not swallowed by it.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    // The line carries the block, 5, and its byte offset, 5 * 512 = 2560. A mismatch only warns;
    // the status stays 0.
    EXPECT_EQ(out, "PROGRESS,WARN,5,2560,22\n");
    EXPECT_EQ(disk.contents(0, 64 * 512), before);
}

TEST(SurfaceTest, RepairRewritesABlockThatCannotBeRead)
{
    System s;
    s.sysfs.add_disk("lutsda", 8, 200);
    // In the first row the rewrite cures the block, which then counts as spared and not as bad. In
    // the second the block stays unreadable after the rewrite, so it counts as bad and the whole
    // run fails.
    struct Case {
        bool readBackFails;
        int status;
        uint64_t bad, spared;
        const char* message;
    } cases[] = {{false, 0, 0, 1, ""}, {true, -1, 1, 0, "Attempt to recover damaged area 7 (512 bytes) failed."}};
    for (const Case& c : cases) {
        ScriptedDisk disk("/dev/lutsda", 512, 64);
        bool written = false;
        disk.script = [&](ScriptedDisk::Op op, uint64_t offset, size_t size, ScriptedDisk::Answer& a) {
            if (op == ScriptedDisk::Write) {
                // Stays set once block 7 has been written. Only a write that starts at block 7
                // counts, not a larger one that merely covers it.
                written = written || offset == 7 * 512;
                return false;
            }
            // A read fails when it covers block 7, until the rewrite has happened; with
            // readBackFails it goes on failing after that.
            if (offset > 7 * 512 || offset + size <= 7 * 512 || (written && !c.readBackFails))
                return false;
            a = {-1, EIO};
            return true;
        };
        SurfaceTestResult r;
        EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestRepair), r, s.sys), c.status);
        EXPECT_EQ(r.blksBad, c.bad);
        EXPECT_EQ(r.blksSpared, c.spared);
        EXPECT_EQ(r.message, c.message);
        // Unwritten, block 7 would read as bytes of value 7, so zeros prove that the rewrite
        // reached the disk, in the failing row too.
        EXPECT_EQ(disk.contents(7 * 512, 512), std::string(512, '\0'));
    }
}

TEST(SurfaceTest, LoopDevicePatternPassKeepsTheContents)
{
    lutest::TempDir dir;
    std::string image = dir / "image";
    std::string bytes(1u << 20, '\0');
    // Each byte differs by 192 from the one 512 bytes before it, so a sector put back one place
    // off would show. The pattern repeats every 2048 bytes.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    lutest::write_file(image, bytes);
    lutest::LoopDevice loop(image);
    LUTEST_NEED(loop);

    orvane::RawDisk disk(loop.device());
    SurfaceTestResult r;
    testing::internal::CaptureStdout();
    // No system argument is given here, unlike in the scripted tests, so the default one applies.
    int status = orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestWriteVerify), r);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0) << r.message;
    EXPECT_EQ(out, "");
    EXPECT_EQ(r.blksTested, disk.blockCount());
    EXPECT_EQ(r.blksBad, 0u);
    disk.close();
    // Compared as a bool, so that a mismatch does not print two strings of 1 MiB.
    EXPECT_TRUE(lutest::read_file(image) == bytes);
}

namespace {

// A real device that counts the chunk reads.
class CountingDisk : public orvane::RawDisk {
public:
    using RawDisk::RawDisk;
    int reads = 0;
    int64_t readWithTimeout(void* b, size_t n, uint64_t o, const std::atomic<int>* c) override
    {
        // Counted before the read is forwarded, so failed reads count too. The count is not reset
        // between runs on the same disk.
        ++reads;
        return RawDisk::readWithTimeout(b, n, o, c);
    }
};

}  // namespace

TEST(SurfaceTest, LoopDeviceMountedIsRefused)
{
    lutest::TempDir dir;
    std::string image = dir / "image";
    lutest::write_file(image, std::string(8u << 20, '\0'));
    if (lutest::run({"mkfs.ext4", "-q", image}) != 0)
        GTEST_SKIP() << "mkfs.ext4 failed";
    lutest::LoopDevice loop(image);
    LUTEST_NEED(loop);
    ::mkdir((dir / "mnt").c_str(), 0700);
    lutest::ScopedMount mount(loop.device(), dir / "mnt", "ext4");
    ASSERT_TRUE(mount.ok()) << mount.error();

    CountingDisk disk(loop.device());
    SurfaceTestResult r;
    // Cleared first, so that the EBUSY checked below cannot be left over from the setup.
    errno = 0;
    EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(), r), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(r.message, "The drive is mounted.");
    // The refusal comes before the first chunk read. The count is still 0 for the second run, so a
    // positive count there must be that run's own.
    EXPECT_EQ(disk.reads, 0);

    // Allowed while mounted when nothing is written.
    SurfaceTestResult r2;
    EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestAllowMounted), r2), 0) << r2.message;
    EXPECT_GT(disk.reads, 0);
}

TEST(SurfaceTest, LoopDeviceWithAMountedPartitionIsNotWrittenTo)
{
    lutest::TempDir dir;
    std::string image = dir / "image";
    lutest::write_file(image, std::string(16u << 20, '\0'));
    // The partition starts at sector 2048, 1 MiB into the image, so the file system lies on the
    // partition and not on the whole disk.
    if (lutest::run_with_input({"sfdisk", "-q", image}, "label: dos\nstart=2048, type=83\n") != 0)
        GTEST_SKIP() << "sfdisk failed";
    lutest::LoopDevice loop(image, true);
    LUTEST_NEED(loop);
    std::string part = loop.partition(1);
    ASSERT_FALSE(part.empty());
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", part}), 0);
    ::mkdir((dir / "mnt").c_str(), 0700);
    lutest::ScopedMount mount(part, dir / "mnt", "ext4");
    ASSERT_TRUE(mount.ok()) << mount.error();

    CountingDisk disk(loop.device());
    SurfaceTestResult r;
    // Only the partition is mounted, yet asking for the write check on the whole disk is refused
    // before anything is read.
    EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(orvane::SurfaceTestWriteVerify), r), -1);
    EXPECT_EQ(r.message, "The drive is mounted.");
    EXPECT_EQ(disk.reads, 0);
    // Reading alone is what the whole-disk check allows.
    SurfaceTestResult r2;
    EXPECT_EQ(orvane::testDiskSurface(disk, unlimited(), r2), 0) << r2.message;
    // The full count shows that the mounted partition is read along with the rest and not skipped.
    EXPECT_EQ(r2.blksTested, disk.blockCount());
}
