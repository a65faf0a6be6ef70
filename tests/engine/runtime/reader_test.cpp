#include "engine/runtime/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/block_retry.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "test_support.h"

namespace {

constexpr int32_t kBlock = 512;
constexpr int32_t kMiB = 1 << 20;

// Bytes that name their own offset, so a window holding bytes from anywhere
// else (stale or misplaced) never compares equal by chance.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull;
        memcpy(out.data() + i, &v, std::min<size_t>(8, size - i));
    }
    return out;
}

// A virtual medium in memory that counts its reads and can refuse some.
struct MemMedium {
    std::vector<uint8_t> bytes;
    std::atomic<int> reads{0};
    int32_t fail_over = 0;   // reads longer than this fail
    std::vector<std::pair<int64_t, int64_t>> bad;  // [first, end) blocks: reads touching them fail
    int64_t slow_block = -1; // the first read of this block takes 1.1 s
};

MemMedium* medium_of(File* f)
{
    return static_cast<MemMedium*>(f->vf->context);
}

File* mem_open(File* f, const char*, int)
{
    f->pos = 0;
    return f;
}

int32_t mem_read(File* f, void* buffer, int32_t length)
{
    MemMedium* m = medium_of(f);
    m->reads++;
    const int64_t first = f->pos / kBlock;
    const int64_t last = (f->pos + length - 1) / kBlock;
    bool touches_bad = false;
    for (const auto& [from, to] : m->bad)
        touches_bad = touches_bad || (first < to && from <= last);
    if ((m->fail_over && length > m->fail_over) || touches_bad) {
        errno = EIO;
        return -1;
    }
    if (m->slow_block >= first && m->slow_block <= last) {
        m->slow_block = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    int64_t left = static_cast<int64_t>(m->bytes.size()) - f->pos;
    int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(left, length)));
    memcpy(buffer, m->bytes.data() + f->pos, static_cast<size_t>(n));
    f->pos += n;
    return n;
}

int mem_seek(File* f, int64_t offset)
{
    f->pos = offset;
    return 0;
}

int64_t mem_size(File* f)
{
    return static_cast<int64_t>(medium_of(f)->bytes.size());
}

void mem_close(File*) {}

int mem_is_open(File*)
{
    return 1;
}

const FileOps kMemOps = [] {
    FileOps ops{};
    ops.open = mem_open;
    ops.read = mem_read;
    ops.seek = mem_seek;
    ops.size = mem_size;
    ops.close = mem_close;
    ops.is_open = mem_is_open;
    return ops;
}();

// Registers the medium under a path of its own and answers the path.
std::string register_medium(MemMedium& m)
{
    static int serial = 0;
    std::string path = "/nonexistent/lumiret-reader-" + std::to_string(++serial) + ".img";
    vf_register(path.c_str(), &kMemOps, &m);
    return path;
}

// The media list's shape of reader: 8 buffers of 512 blocks, 2 MiB requests.
ReaderParams scan_params(const std::string& path, int64_t size, int threaded)
{
    ReaderParams p{};
    p.path = path.c_str();
    p.block_size = kBlock;
    p.start_block = 0;
    p.stop_block = size / kBlock;
    p.max_request = 2 * kMiB;
    p.buf_size = kBlock * 512;
    p.buf_count = 8;
    p.threaded = threaded;
    return p;
}

bool same(const uint8_t* got, const std::vector<uint8_t>& want, int64_t at, int64_t n)
{
    return n >= 0 && at + n <= static_cast<int64_t>(want.size()) && memcmp(got, want.data() + at, n) == 0;
}

bool thread_done(Reader* r)
{
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->thread_done;
}

// Liveness, not speed: generous enough for a loaded machine.
bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The scan's walk: a window of up to max_request at every block, advancing
// by one block. Checks every window against the medium and the rule for its
// length: short only at the end or where the ring ends. from: where the
// walk starts once the current request is consumed; origin: a byte offset
// at which some buffer of the ring starts.
void walk_blocks(Reader* r, const std::vector<uint8_t>& want, int64_t from, int64_t origin, int full_check_every)
{
    const int64_t size = static_cast<int64_t>(want.size());
    const int64_t ring = static_cast<int64_t>(r->buf_size) * r->buf_count;
    int64_t pos = from;
    for (int64_t i = 0;; ++i) {
        int32_t g = -1;
        const uint8_t* p = rd_get(r, r->max_request, &g);
        ASSERT_NE(p, nullptr);
        const int64_t expected = std::min({size - pos, static_cast<int64_t>(r->max_request),
                                           ring - (pos - origin) % r->buf_size});
        ASSERT_EQ(g, expected) << "at " << pos;
        if (g == 0)
            break;
        ASSERT_TRUE(same(p, want, pos, std::min<int64_t>(g, kBlock))) << "at " << pos;
        ASSERT_TRUE(same(p + g - std::min<int64_t>(g, kBlock), want, pos + g - std::min<int64_t>(g, kBlock),
                         std::min<int64_t>(g, kBlock)))
            << "window end at " << pos;
        if (i % full_check_every == 0) {
            ASSERT_TRUE(same(p, want, pos, g)) << "window at " << pos;
        }
        ASSERT_EQ(rd_request(r, std::min<int32_t>(g, kBlock)), std::min<int32_t>(g, kBlock));
        pos += std::min<int32_t>(g, kBlock);
    }
    EXPECT_EQ(pos, size);
    int32_t g = -1;
    rd_get(r, r->max_request, &g);
    EXPECT_EQ(g, 0) << "the end stays the end";
}

}  // namespace

TEST(Reader, ThreadedBlockWindowsOverATenMiBFileEqualTheFile)
{
    lutest::TempDir dir;
    const std::vector<uint8_t> want = pattern(10 * kMiB);
    const std::string path = dir / "card.img";
    lutest::write_file(path, std::string(want.begin(), want.end()));

    ReaderParams p = scan_params(path, static_cast<int64_t>(want.size()), 1);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->blocks_per_read, 512);
    EXPECT_EQ(rd_max_request(r), 2 * kMiB);
    walk_blocks(r, want, 0, 0, 251);
    EXPECT_EQ(rd_read_errno(r), 0);
    EXPECT_TRUE(eventually([&] { return thread_done(r); })) << "the thread ends after the end buffer";
    rd_close(r);
    rd_free(r);
}

TEST(Reader, LargeRequestsInARowNeverRepeatStaleBytes)
{
    lutest::TempDir dir;
    const std::vector<uint8_t> want = pattern(10 * kMiB + 3 * kBlock);
    const std::string path = dir / "card.img";
    lutest::write_file(path, std::string(want.begin(), want.end()));

    const struct {
        int32_t n;
        int use_stdio;
    } cases[] = {{kMiB, 0}, {kMiB + 100, 0}, {700001, 0}, {2 * kMiB, 0}, {kMiB + 100, 1}};
    for (const auto& c : cases) {
        const int32_t n = c.n;
        ReaderParams p = scan_params(path, static_cast<int64_t>(want.size()), 1);
        p.use_stdio = c.use_stdio;
        Reader* r = rd_new(&p);
        ASSERT_NE(r, nullptr);
        std::vector<uint8_t> got;
        for (;;) {
            int32_t g = -1;
            const uint8_t* data = rd_get(r, n, &g);
            ASSERT_NE(data, nullptr);
            if (g == 0)
                break;
            got.insert(got.end(), data, data + g);
        }
        EXPECT_EQ(got.size(), want.size()) << n;
        EXPECT_TRUE(got == want) << "requests of " << n << (c.use_stdio ? " through stdio" : "");
        rd_free(r);
    }
}

// A request that runs past the last buffer continues, contiguous, with the
// ring's beginning; with a ring no larger than the request it stops short of
// the buffer it started in, which cannot be refilled while it is read.
TEST(Reader, RequestsThatWrapTheRingAreContiguous)
{
    const struct {
        int threaded;
        int32_t max_request;
        int32_t wrap_grant;  // of a max_request read 10 bytes before the ring's end
    } cases[] = {
        {1, 4 * 4096, 10 + 3 * 4096},
        {0, 4 * 4096, 10 + 3 * 4096},
        {1, 2 * 4096, 2 * 4096},
        {0, 2 * 4096 + 300, 2 * 4096 + 300},
    };
    MemMedium m;
    m.bytes = pattern(256 * 1024 + 5 * kBlock);
    const std::string path = register_medium(m);
    for (const auto& c : cases) {
        SCOPED_TRACE("threaded " + std::to_string(c.threaded) + " max " + std::to_string(c.max_request));
        ReaderParams p{};
        p.path = path.c_str();
        p.block_size = kBlock;
        p.stop_block = static_cast<int64_t>(m.bytes.size()) / kBlock;
        p.max_request = c.max_request;
        p.buf_size = 4096;
        p.buf_count = 4;
        p.threaded = c.threaded;
        Reader* r = rd_new(&p);
        ASSERT_NE(r, nullptr);
        const int32_t ring = 4 * 4096;
        int32_t g = 0;
        const uint8_t* data = rd_get(r, std::min(ring - 10, c.max_request), &g);
        ASSERT_EQ(g, std::min(ring - 10, c.max_request));
        EXPECT_TRUE(same(data, m.bytes, 0, g));
        if (g < ring - 10) {
            rd_get(r, ring - 10 - g, &g);
            ASSERT_EQ(g, ring - 10 - std::min(ring - 10, c.max_request));
        }
        data = rd_get(r, c.max_request, &g);
        EXPECT_EQ(data, r->data + ring - 10);
        ASSERT_EQ(g, c.wrap_grant);
        EXPECT_TRUE(same(data, m.bytes, ring - 10, g));
        ASSERT_EQ(rd_request(r, 10), 10);
        // On through the whole medium: every refill of the first buffers
        // must reach the copies behind the ring.
        walk_blocks(r, m.bytes, ring, 0, 1);
        rd_free(r);
    }
}

TEST(Reader, SeekInsideAFilledBufferIssuesNoRead)
{
    MemMedium m;
    m.bytes = pattern(4 * kMiB);
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 0);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);

    int32_t g = 0;
    const uint8_t* data = rd_get(r, kBlock, &g);
    ASSERT_EQ(g, kBlock);
    EXPECT_TRUE(same(data, m.bytes, 0, g));
    const int reads = m.reads;

    for (int64_t at : {3000, 100, 256 * 1024 - 7}) {
        ASSERT_EQ(rd_seek(r, at), 0);
        data = rd_get(r, 7, &g);
        ASSERT_EQ(g, 7);
        EXPECT_TRUE(same(data, m.bytes, at, g)) << at;
    }
    EXPECT_EQ(m.reads, reads) << "all inside the filled buffer";

    // Misses restart the filling there, unaligned offsets included.
    for (int64_t at : {int64_t{kMiB + 7}, int64_t{5}, int64_t{3 * kMiB + 1000}}) {
        ASSERT_EQ(rd_seek(r, at), 0);
        data = rd_get(r, 2 * kMiB, &g);
        ASSERT_GT(g, 0);
        EXPECT_TRUE(same(data, m.bytes, at, g)) << at;
    }
    EXPECT_GT(m.reads, reads);

    EXPECT_EQ(rd_seek(r, -1), -1);
    EXPECT_EQ(rd_seek(r, 4 * kMiB + 1), -1);
    ASSERT_EQ(rd_seek(r, 4 * kMiB), 0);
    rd_get(r, kBlock, &g);
    EXPECT_EQ(g, 0);
    rd_free(r);
}

TEST(Reader, ThreadedSeeksDeliverTheBytesSought)
{
    MemMedium m;
    m.bytes = pattern(6 * kMiB);
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 1);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    int32_t g = 0;
    rd_get(r, kMiB, &g);
    ASSERT_EQ(g, kMiB);
    // Ahead inside the ring, far ahead, back before everything, then on.
    for (int64_t at : {int64_t{kMiB + 4000}, int64_t{5 * kMiB + 3}, int64_t{17}, int64_t{2 * kMiB}}) {
        ASSERT_EQ(rd_seek(r, at), 0);
        const uint8_t* data = rd_get(r, 300000, &g);
        ASSERT_EQ(g, std::min<int64_t>(300000, 6 * kMiB - at)) << at;
        EXPECT_TRUE(same(data, m.bytes, at, g)) << at;
    }
    walk_blocks(r, m.bytes, 2 * kMiB + 300000, 0, 97);

    // The thread has ended after the end buffer; a seek still works.
    ASSERT_TRUE(eventually([&] { return thread_done(r); }));
    ASSERT_EQ(rd_seek(r, 12345), 0);
    const uint8_t* data = rd_get(r, kMiB, &g);
    ASSERT_EQ(g, kMiB);
    EXPECT_TRUE(same(data, m.bytes, 12345, g));
    EXPECT_EQ(r->thread_running, 0);
    walk_blocks(r, m.bytes, 12345 + kMiB, 12345 / kBlock * kBlock, 97);
    rd_free(r);
}

TEST(Reader, StopEndsTheThreadAndReadingGoesOnInTheCallersThread)
{
    MemMedium m;
    m.bytes = pattern(5 * kMiB);
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 1);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    int32_t g = 0;
    rd_get(r, kMiB + 5, &g);
    ASSERT_EQ(g, kMiB + 5);
    rd_stop(r);
    EXPECT_EQ(r->thread_running, 0);
    std::vector<uint8_t> got(m.bytes.begin(), m.bytes.begin() + g);
    for (;;) {
        const uint8_t* data = rd_get(r, 333333, &g);
        if (g == 0)
            break;
        got.insert(got.end(), data, data + g);
    }
    EXPECT_TRUE(got == m.bytes);
    rd_close(r);
    rd_free(r);
}

// How large a read the device takes is found where the scan starts; a chunk
// that fails reads as zeros and names its first block.
TEST(Reader, ReadSizeProbeAndOnlyTheUnreadableBlocksOfAFailedChunk)
{
    using Runs = std::vector<std::pair<int64_t, int64_t>>;
    const struct {
        const char* name;
        int32_t fail_over;
        Runs bad;
        int64_t start_block;
        int32_t blocks_per_read;
        Runs zeros;  // blocks delivered as zeros and counted
    } cases[] = {
        {"reads over 64 KiB fail", 64 * 1024, {}, 0, 128, {}},
        {"bad block in a chunk", 0, {{1000, 1001}}, 0, 512, {{1000, 1001}}},
        {"bad block with 64 KiB reads", 64 * 1024, {{300, 301}}, 0, 128, {{300, 301}}},
        {"eight bad blocks", 0, {{1500, 1508}}, 0, 512, {{1500, 1508}}},
        {"a run over a chunk boundary", 0, {{1020, 1030}}, 0, 512, {{1020, 1030}}},
        {"scattered in one chunk", 0, {{1030, 1031}, {1100, 1102}, {1535, 1536}}, 0, 512,
         {{1030, 1031}, {1100, 1102}, {1535, 1536}}},
        {"a long run whose ends lie inside chunks", 0, {{700, 2900}}, 0, 512, {{700, 2900}}},
        {"the last block", 0, {{6143, 6144}}, 0, 512, {{6143, 6144}}},
        {"first block unreadable", 0, {{0, 1}}, 0, 1, {{0, 1}}},
        {"start block unreadable", 0, {{2048, 2049}}, 2048, 1, {{2048, 2049}}},
        {"unreadable before the start", 0, {{0, 1}}, 2048, 512, {}},
    };
    for (int threaded : {1, 0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? " threaded" : ""));
            MemMedium m;
            m.bytes = pattern(3 * kMiB);
            m.fail_over = c.fail_over;
            m.bad = c.bad;
            const std::string path = register_medium(m);
            ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), threaded);
            p.start_block = c.start_block;
            Reader* r = rd_new(&p);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->blocks_per_read, c.blocks_per_read);

            std::vector<uint8_t> want = m.bytes;
            int64_t bad_count = 0;
            for (const auto& [from, to] : c.zeros) {
                memset(want.data() + from * kBlock, 0, static_cast<size_t>((to - from) * kBlock));
                bad_count += to - from;
            }
            const int64_t from = c.start_block * kBlock;
            std::vector<uint8_t> got;
            std::vector<int64_t> reported;
            for (;;) {
                int32_t g = 0;
                const uint8_t* data = rd_get(r, kMiB, &g);
                if (g == 0)
                    break;
                got.insert(got.end(), data, data + g);
                if (rd_read_errno(r)) {
                    EXPECT_EQ(rd_read_errno(r), EIO);
                    reported.push_back(rd_error_block(r));
                    rd_clear_error(r);
                    EXPECT_EQ(rd_read_errno(r), 0);
                }
            }
            ASSERT_EQ(got.size(), want.size() - from);
            EXPECT_TRUE(memcmp(got.data(), want.data() + from, got.size()) == 0);
            EXPECT_EQ(rd_bad_blocks(r), bad_count);
            // A failure is reported until cleared, naming a block that could
            // not be read (the filler may have gone on to the next failure
            // before the consumer looks).
            EXPECT_EQ(reported.empty(), c.zeros.empty());
            for (int64_t block : reported) {
                bool named = false;
                for (const auto& [zfrom, zto] : c.zeros)
                    named = named || (block >= zfrom && block < zto);
                EXPECT_TRUE(named) << "reported block " << block;
            }
            rd_free(r);
        }
    }
}

TEST(Reader, UnreadableBlocksReadAgainAfterASeekBackCountOnce)
{
    for (int threaded : {1, 0}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        MemMedium m;
        m.bytes = pattern(3 * kMiB);
        m.bad = {{1000, 1008}, {4000, 4001}};
        const std::string path = register_medium(m);
        ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), threaded);
        Reader* r = rd_new(&p);
        ASSERT_NE(r, nullptr);
        // Past the first run, back before it (the ring no longer holds it),
        // then on to the end.
        int32_t g = 0;
        for (int64_t at = 0; at < 2 * kMiB; at += g)
            ASSERT_NE(rd_get(r, kMiB, &g), nullptr);
        ASSERT_EQ(rd_seek(r, 0), 0);
        for (;;) {
            rd_get(r, kMiB, &g);
            if (g == 0)
                break;
        }
        EXPECT_EQ(rd_bad_blocks(r), 9);
        rd_free(r);
    }
}

TEST(Reader, AMediumThatFailsEveryReadIsReadABoundedNumberOfTimes)
{
    // Readable where the scan starts (so the probe keeps whole buffers),
    // then every read fails from the first buffer on, up to a last readable
    // stretch that begins inside a chunk. The first failed chunk is read
    // again at most BLOCK_RETRY_READS times; each chunk after one that read
    // nothing, BLOCK_RETRY_READS_AFTER_DEAD times, which still finds where
    // the dead stretch ends to the block.
    MemMedium m;
    m.bytes = pattern(4 * kMiB);
    const int64_t blocks = static_cast<int64_t>(m.bytes.size()) / kBlock;
    const int64_t dead_end = blocks - 512 - 100;
    m.bad = {{512, dead_end}};
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 0);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->blocks_per_read, 512);
    const int probe_reads = m.reads;
    std::vector<uint8_t> got;
    for (;;) {
        int32_t g = 0;
        const uint8_t* data = rd_get(r, kMiB, &g);
        if (g == 0)
            break;
        got.insert(got.end(), data, data + g);
    }
    std::vector<uint8_t> want = m.bytes;
    std::fill(want.begin() + 512 * kBlock, want.begin() + dead_end * kBlock, 0);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(rd_bad_blocks(r), dead_end - 512);
    const int64_t failed_chunks = (dead_end - 512 + 511) / 512;
    EXPECT_LE(m.reads - probe_reads,
              blocks / 512 + BLOCK_RETRY_READS + (failed_chunks - 1) * BLOCK_RETRY_READS_AFTER_DEAD);
    rd_free(r);
}

// A seek away from a stretch that read nothing starts afresh: the first
// failed chunk at the new place gets the whole retry budget, so its
// scattered unreadable blocks are found one by one and no readable block
// around them is zeroed.
TEST(Reader, ASeekOutOfADeadStretchGivesTheNextFailedChunkItsWholeRetryBudget)
{
    for (int threaded : {1, 0}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        MemMedium m;
        m.bytes = pattern(6 * kMiB);
        const int64_t at = 10240;  // the block sought, where a chunk begins
        m.bad = {{512, 8192}, {at + 4, at + 5}, {at + 100, at + 101}, {at + 200, at + 201},
                 {at + 300, at + 301}, {at + 400, at + 401}, {at + 500, at + 501}};
        const std::string path = register_medium(m);
        ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), threaded);
        Reader* r = rd_new(&p);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->blocks_per_read, 512);
        // Into the dead stretch, then far past it.
        int32_t g = 0;
        for (int64_t done = 0; done < 2 * kMiB; done += g)
            ASSERT_NE(rd_get(r, kMiB, &g), nullptr);
        ASSERT_GE(rd_bad_blocks(r), 512);
        ASSERT_EQ(rd_seek(r, at * kBlock), 0);
        std::vector<uint8_t> got;
        for (;;) {
            const uint8_t* data = rd_get(r, kMiB, &g);
            if (g == 0)
                break;
            got.insert(got.end(), data, data + g);
        }
        std::vector<uint8_t> want(m.bytes.begin() + at * kBlock, m.bytes.end());
        for (const auto& [from, to] : m.bad)
            if (from >= at)
                std::fill(want.begin() + (from - at) * kBlock, want.begin() + (to - at) * kBlock, 0);
        ASSERT_EQ(got.size(), want.size());
        // The thread may still count the dead chunk it was filling when the
        // seek came, so the zeros are counted in what was delivered.
        int zeroed = 0;
        for (size_t i = 0; i < got.size(); i += kBlock)
            zeroed += std::all_of(got.begin() + i, got.begin() + i + kBlock, [](uint8_t b) { return b == 0; }) ? 1 : 0;
        EXPECT_EQ(zeroed, 6);
        EXPECT_TRUE(got == want);
        rd_free(r);
    }
}

TEST(Reader, AbortEndsTheReaderThread)
{
    struct ResetAfter {
        ~ResetAfter() { progress_reset(); }
    } reset;
    MemMedium m;
    m.bytes = pattern(8 * kMiB);
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 1);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    int32_t g = 0;
    rd_get(r, kBlock, &g);
    ASSERT_EQ(g, kBlock);
    // The ring fills and the thread waits for space when the abort comes.
    ASSERT_TRUE(eventually([&] { return r->buffers[7].filled.load() != 0; }));
    progress_abort();
    EXPECT_TRUE(eventually([&] { return thread_done(r); }));
    // The consumer sees the end of what was read, never a wait for ever.
    int64_t got = 0;
    for (int i = 0; i < 100; ++i) {
        rd_get(r, 2 * kMiB, &g);
        if (g == 0)
            break;
        rd_request(r, std::min(g, 64 * 1024));
        got += std::min(g, 64 * 1024);
    }
    EXPECT_EQ(g, 0);
    EXPECT_LT(got, 8 * kMiB);
    EXPECT_EQ(rd_seek(r, 4 * kMiB), 0) << "a seek after the end returns";
    rd_free(r);
}

TEST(Reader, SlowReadsAreRecordedOnce)
{
    MemMedium m;
    m.bytes = pattern(kMiB);
    m.slow_block = 600;
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 0);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    r->slow_pause_ms = 0;
    int32_t g = 0;
    rd_get(r, kBlock, &g);
    EXPECT_EQ(rd_slow_detected(r), 0);
    rd_get(r, 2 * kMiB, &g);
    EXPECT_EQ(g, kMiB - kBlock);
    EXPECT_EQ(rd_slow_detected(r), 1);
    EXPECT_EQ(rd_slow_block(r), 512) << "the slow chunk's first block";
    rd_clear_slow(r);
    EXPECT_EQ(rd_slow_detected(r), 0);
    rd_free(r);
}

TEST(Reader, DirectReadsUseTheCurrentBufferThenTheDevice)
{
    MemMedium m;
    m.bytes = pattern(2 * kMiB);
    const std::string path = register_medium(m);
    ReaderParams p = scan_params(path, static_cast<int64_t>(m.bytes.size()), 1);
    Reader* r = rd_new(&p);
    ASSERT_NE(r, nullptr);
    int32_t g = 0;
    rd_get(r, kBlock, &g);
    ASSERT_EQ(g, kBlock);

    std::vector<uint8_t> out(300000);
    for (int64_t at : {int64_t{1000}, int64_t{256 * 1024 - 50}, int64_t{kMiB}, int64_t{2 * kMiB - 100}}) {
        ASSERT_EQ(rd_direct_seek(r, at), 0);
        const int32_t n = rd_direct_read(r, out.data(), static_cast<int32_t>(out.size()));
        EXPECT_EQ(n, std::min<int64_t>(300000, 2 * kMiB - at)) << at;
        EXPECT_TRUE(same(out.data(), m.bytes, at, n)) << at;
    }
    EXPECT_EQ(rd_direct_read(r, out.data(), 0), -1);
    rd_close(r);
    rd_free(r);
}

TEST(Reader, RefusesBadParametersAndOversizedRequests)
{
    MemMedium m;
    m.bytes = pattern(kMiB);
    const std::string path = register_medium(m);
    const ReaderParams good = scan_params(path, kMiB, 0);
    const struct {
        const char* name;
        void (*change)(ReaderParams&);
    } cases[] = {
        {"buffer not a multiple of the block", [](ReaderParams& p) { p.buf_size = 1000; }},
        {"one buffer", [](ReaderParams& p) { p.buf_count = 1; }},
        {"no stop block", [](ReaderParams& p) { p.stop_block = 0; }},
        {"missing file", [](ReaderParams& p) { p.path = "/nonexistent/lumiret-no-such-medium"; }},
    };
    for (const auto& c : cases) {
        ReaderParams p = good;
        c.change(p);
        EXPECT_EQ(rd_new(&p), nullptr) << c.name;
    }
    Reader* r = rd_new(&good);
    ASSERT_NE(r, nullptr);
    int32_t g = 7;
    EXPECT_EQ(rd_get(r, 2 * kMiB + 1, &g), nullptr);
    EXPECT_EQ(g, 0);
    rd_get(r, 100, &g);
    EXPECT_EQ(g, 100);
    EXPECT_EQ(rd_request(r, 2 * kMiB + 1), 0);
    EXPECT_EQ(rd_request(r, 40), 40) << "shrinking";
    const uint8_t* data = rd_get(r, 10, &g);
    EXPECT_TRUE(same(data, m.bytes, 40, g)) << "the next request starts after the shrunk one";
    rd_free(r);
}
