/*
 * Runs shred_fd over small temporary files and checks the bytes left behind, the progress reports
 * and the returned status. A test typically creates a file, builds a ShredPattern whose context
 * points to a Shred, and passes the descriptor with a block size, a block count and the pattern.
 * The fill callbacks supply the bytes, while record() appends reports to the Shred found through
 * that context. Contents are read back by path once the descriptor is closed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/runtime/shred.h"

namespace {

// Not a multiple of 3, which the periodic test relies on: 512 % 3 is 2 and 1024 % 3 is 1, so its
// three blocks start at different points of the period.
constexpr int32_t kBlock = 512;

// A file in a private folder, filled with a byte that no pass writes.
class ShredTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/lu-shred-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/target";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    int make(size_t bytes, int flags = O_RDWR)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes the bytes
        // before the file is opened again. The caller closes the returned descriptor.
        std::ofstream(path_, std::ios::binary) << std::string(bytes, '\xEE');
        return open(path_.c_str(), flags | O_CLOEXEC);
    }
    std::string contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_, path_;
};

struct Report {
    std::string state;
    // Counts from 1; 0 comes with reports that name no block, such as "spath".
    uint64_t block;
    int32_t pass;
    int32_t status;
};

struct Shred {
    std::vector<Report> reports;
    // 0 means never; otherwise record() asks for the abort when a report for this block arrives.
    int abortAfterBlock = 0;
    // Non-zero makes fill_pass_letter return it at once, leaving the buffer as it was.
    int32_t fillStatus = 0;
};

void record(void* context, const ShredProgress* p)
{
    EXPECT_EQ(context, nullptr);
    // The context argument is expected to be null, so the run is reached through the pattern
    // instead.
    auto* run = static_cast<Shred*>(p->pattern->context);
    run->reports.push_back({p->state, p->block, p->pass, p->status});
    if (run->abortAfterBlock && p->block == uint64_t(run->abortAfterBlock))
        shred_abort();
}

// Pass k writes the byte 'a' + k - 1.
int32_t fill_pass_letter(const ShredPattern* p, int32_t pass, uint8_t* buffer, size_t length)
{
    auto* run = static_cast<Shred*>(p->context);
    if (run->fillStatus)
        return run->fillStatus;
    std::fill(buffer, buffer + length, uint8_t('a' + pass - 1));
    return 0;
}

// Bytes count 0, 1, 2, 0, 1, 2... from the buffer's start.
int32_t fill_counting(const ShredPattern*, int32_t, uint8_t* buffer, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        buffer[i] = uint8_t(i % 3);
    return 0;
}

// The pattern keeps a pointer to run, so run must outlive it. A single repeated byte has period 1
// and needs no extra room, hence the 1 and 0.
ShredPattern pattern(Shred& run, int32_t passes, int32_t variant, int32_t tail = 0)
{
    return ShredPattern{fill_pass_letter, record, &run, 1, 0, passes, variant, tail};
}

// Joins the states in order, leaving out a block number of 0: "spath" with 0, then "shred" with 1,
// gives "spath shred1 ".
std::string states(const Shred& run)
{
    std::string s;
    for (const auto& r : run.reports)
        s += r.state + (r.block ? std::to_string(r.block) : "") + " ";
    return s;
}

}  // namespace

TEST_F(ShredTest, PassesOverwriteEveryBlockAndReport)
{
    struct Case {
        int32_t passes, variant;
        const char* reports;
        char last;
    };
    // Variant 1 sends no "spath" and reports "shredf" instead of "shred". The 100-byte tail is
    // overwritten without a report of its own. After two passes the last byte is 'a' + 2 - 1, or
    // 'b'.
    const Case cases[] = {
        {1, 0, "spath shred1 shred2 shred3 sync3 ", 'a'},
        {2, 1, "shredf1 shredf2 shredf3 sync3 shredf1 shredf2 shredf3 sync3 ", 'b'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reports);
        int fd = make(3 * kBlock + 100);
        Shred run;
        ShredPattern p = pattern(run, c.passes, c.variant, 100);
        EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), 0);
        close(fd);
        EXPECT_EQ(states(run), c.reports);
        EXPECT_EQ(run.reports.back().pass, c.passes);
        EXPECT_EQ(contents(), std::string(3 * kBlock + 100, c.last));
    }
}

TEST_F(ShredTest, AMediumSmallerThanOneBlockIsOverwrittenWhole)
{
    // 100,000 bytes in blocks of 128 KiB: no whole block, all tail.
    int fd = make(100000);
    Shred run;
    ShredPattern p = pattern(run, 1, 0, 100000);
    EXPECT_EQ(shred_fd(fd, 256 * kBlock, 0, &p), 0);
    close(fd);
    // With no whole block, the tail itself is reported as block 1.
    EXPECT_EQ(states(run), "spath shred1 sync1 ");
    EXPECT_EQ(contents(), std::string(100000, 'a'));
}

TEST_F(ShredTest, ShiftingStartKeepsAPeriodicPatternWhole)
{
    int fd = make(3 * kBlock);
    Shred run;
    // Each fill counts from 0, so block 2, at offset 512, has to be taken from 2 bytes into the
    // buffer to continue the count. The largest shift for period 3 is 2, which the 2 extra bytes
    // just cover.
    ShredPattern p{fill_counting, record, &run, 3, 2, 1, 1, 0};
    EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), 0);
    close(fd);
    std::string want;
    for (int i = 0; i < 3 * kBlock; ++i)
        want += char(i % 3);
    EXPECT_EQ(contents(), want);

    // A period that needs more room than `extra` gives is refused untouched.
    fd = make(kBlock);
    // Period 4 could need a shift of 3. The single block here starts at offset 0 and would need
    // none, so the refusal depends on the period, not on the actual offsets.
    p.period = 4;
    EXPECT_EQ(shred_fd(fd, kBlock, 1, &p), EINVAL);
    close(fd);
    EXPECT_EQ(contents(), std::string(kBlock, '\xEE'));
}

TEST_F(ShredTest, FailuresEndWithTheirStatus)
{
    {
        SCOPED_TRACE("fill fails");
        int fd = make(3 * kBlock);
        Shred run;
        run.fillStatus = 5;
        ShredPattern p = pattern(run, 1, 0);
        EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), 5);
        close(fd);
        EXPECT_EQ(states(run), "spath shred ");
        EXPECT_EQ(run.reports.back().status, 5);
        EXPECT_EQ(contents(), std::string(3 * kBlock, '\xEE'));
    }
    {
        SCOPED_TRACE("abort after block 1");
        int fd = make(3 * kBlock);
        Shred run;
        run.abortAfterBlock = 1;
        ShredPattern p = pattern(run, 2, 0);
        EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), ECANCELED);
        close(fd);
        // The abort takes effect before block 2: no sync is reported and the second pass never
        // starts.
        EXPECT_EQ(states(run), "spath shred1 ");
        EXPECT_EQ(contents(), std::string(kBlock, 'a') + std::string(2 * kBlock, '\xEE'));
    }
    {
        SCOPED_TRACE("write refused");
        int fd = make(3 * kBlock, O_RDONLY);
        Shred run;
        ShredPattern p = pattern(run, 1, 1);
        EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), EBADF);
        close(fd);
        // The failed write is reported once, under the number of the block that failed, and ends
        // the run.
        ASSERT_EQ(run.reports.size(), 1u);
        EXPECT_EQ(run.reports[0].status, EBADF);
        EXPECT_EQ(run.reports[0].block, 1u);
    }
    {
        SCOPED_TRACE("device full");
        // This device opens for writing but fails every write with ENOSPC.
        int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Shred run;
        ShredPattern p = pattern(run, 1, 1);
        EXPECT_EQ(shred_fd(fd, kBlock, 3, &p), ENOSPC);
        close(fd);
    }
}
