#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/media/media.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/reader.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

// A simple module that starts at blocks beginning "TSTMAGIC". Its hits can
// ask for an abort or a stop, as a user would while the scan runs.
const uint8_t kMagic[8] = {'T', 'S', 'T', 'M', 'A', 'G', 'I', 'C'};
enum class OnHit { nothing, abort, stop };
OnHit g_on_hit = OnHit::nothing;
int g_hits = 0;

void magic_bytes(int position, uint8_t mask[256])
{
    memset(mask, 0, 256);
    mask[kMagic[position]] = 1;
}

uint32_t magic_test(FileModule*, const uint8_t* data, int64_t len)
{
    if (len < 8 || memcmp(data, kMagic, 8) != 0)
        return score_word(50, 0);
    g_hits += 1;
    if (g_on_hit == OnHit::abort)
        progress_abort();
    else if (g_on_hit == OnHit::stop)
        progress_stop();
    return score_word(50, 40);
}

FileModule* magic_module()
{
    static FileModule* m = [] {
        scantest::init();
        static const FileModuleOps ops = {magic_bytes, magic_test, nullptr, nullptr};
        FileModule* mod = fil_module_new(fourcc("tst "), sizeof(FileModule), &ops);
        fil_module_add_file_type(mod, 0, "Misc/TST/T.tst", 0);
        fil_module_load_props(mod);
        return mod;
    }();
    return m;
}

class ScanDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        magic_module();
        progress_reset();
        g_on_hit = OnHit::nothing;
        g_hits = 0;
        scantest::take_log();
    }
    void TearDown() override
    {
        if (scx)
            scx_delete(&scx);
        if (md)
            scantest::close_image(md);
        progress_reset();
    }

    // An image of the size with the magic at the given byte offsets.
    void make_image(int64_t size, std::initializer_list<int64_t> at)
    {
        std::string bytes = scantest::filler(static_cast<size_t>(size), 7);
        for (int64_t p : at)
            memcpy(bytes.data() + p, kMagic, 8);
        lutest::write_file(dir / "card.img", bytes);
        md = scantest::open_image(dir / "card.img");
        ASSERT_NE(md, nullptr);
        scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
        ASSERT_NE(scx, nullptr);
        scx->cbr->post_scan = nullptr;  // "spans" keeps what the block loop recorded
    }

    lutest::TempDir dir;
    Media* md = nullptr;
    ScanContext* scx = nullptr;
};

}  // namespace

TEST_F(ScanDriver, EveryBlockIsOfferedAndHitsBecomeSpansInOrder)
{
    const int64_t size = (8 << 20) + 300;
    make_image(size, {100 * 512, 5000 * 512, 16384 * 512});
    ASSERT_EQ(start_scan(scx), 0);
    EXPECT_EQ(scx->state, SCAN_STATE_DONE);
    EXPECT_EQ(scx_running(), nullptr);
    std::string log = scantest::take_log();
    EXPECT_NE(log.find("completed with no errors."), std::string::npos) << log;

    std::vector<Span> spans = scantest::read_spans(scantest::cbr_folder(scx) + "/spans");
    ASSERT_EQ(spans.size(), 3u);
    const int64_t starts[] = {100 * 512, 5000 * 512, 16384 * 512};
    for (size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spans[i].start, starts[i]);
        EXPECT_EQ(spans[i].end, starts[i]);
        EXPECT_EQ(spans[i].module, fourcc("tst "));
        EXPECT_EQ(spans[i].flags, SPAN_START);
        EXPECT_EQ(spans[i].score, 40);
        EXPECT_EQ(spans[i].possible, 50);
    }
    EXPECT_EQ(g_hits, 3);
    EXPECT_EQ(cbr_of(scx->cbr)->n_spans, 3);
    // The archive of the finished scan is in its slot.
    struct stat st{};
    EXPECT_EQ(stat((std::string(tf_path(scx->dir)) + "/context").c_str(), &st), 0);
}

TEST_F(ScanDriver, AbortRemovesTheSlotAndStopKeepsWhatWasFound)
{
    make_image(1 << 20, {10 * 512, 1000 * 512});
    std::string slot = tf_path(scx->dir);
    g_on_hit = OnHit::abort;
    EXPECT_EQ(start_scan(scx), -5);
    scx = nullptr;  // deleted with its folder
    EXPECT_NE(scantest::take_log().find("user abort"), std::string::npos);
    struct stat st{};
    EXPECT_NE(stat(slot.c_str(), &st), 0);
    EXPECT_EQ(scx_running(), nullptr);

    progress_reset();
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx->cbr->post_scan = nullptr;
    g_on_hit = OnHit::stop;
    g_hits = 0;
    EXPECT_EQ(start_scan(scx), 0);
    EXPECT_EQ(g_hits, 1);  // the loop ended at the stop
    EXPECT_EQ(scx->state, SCAN_STATE_DONE);
    EXPECT_EQ(scantest::read_spans(scantest::cbr_folder(scx) + "/spans").size(), 1u);
    EXPECT_FALSE(progress_stopped());
}

// A medium in memory whose read at the gate asks for an abort only once the
// block loop has had time to use up what was read before it, so the loop is
// waiting on the reader when the abort comes. Either way the scan must end
// as an abort: the reader giving up its wait is not a read failure.
struct GatedMedium {
    int64_t size = 0;
    int64_t gate = 0;
    std::atomic<bool> gated{false};
    Media* md = nullptr;
    bool drained = false;
};

int32_t gated_read(File* f, void* buffer, int32_t length)
{
    auto* m = static_cast<GatedMedium*>(f->vf->context);
    if (f->pos >= m->gate && !m->gated.exchange(true)) {
        // Every buffer before this one used up: the loop waits for it.
        Reader* r = m->md->rd;
        const auto drained = [r] {
            for (int i = 0; i < r->buf_count; ++i)
                if (r->buffers[i].filled.load())
                    return false;
            return true;
        };
        for (int i = 0; i < 1000 && !drained(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m->drained = drained();
        // The loop's next step, from its last block to its wait, is short.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The abort comes while this read is slow to finish, as on a card.
        progress_abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const int32_t n = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(m->size - f->pos, length)));
    memset(buffer, 0, static_cast<size_t>(n));
    f->pos += n;
    return n;
}

TEST_F(ScanDriver, AnAbortWhileTheLoopWaitsOnTheReaderIsAnAbort)
{
    static const FileOps ops = [] {
        FileOps o{};
        o.open = [](File* f, const char*, int) { f->pos = 0; return f; };
        o.read = gated_read;
        o.seek = [](File* f, int64_t at) { f->pos = at; return 0; };
        o.size = [](File* f) { return static_cast<GatedMedium*>(f->vf->context)->size; };
        o.close = [](File*) {};
        o.is_open = [](File*) { return 1; };
        return o;
    }();
    static GatedMedium medium;
    medium.size = 64 << 20;
    medium.gate = 24 << 20;
    medium.gated = false;
    medium.drained = false;
    const std::string path = "/nonexistent/lumiret-gated.img";
    vf_register(path.c_str(), &ops, &medium);
    md = media_init(media_new(), path.c_str(), "gated medium", MediaSource::DevicePath, 0);
    ASSERT_NE(md, nullptr);
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = medium.size;
    md->block_size = 512;
    md->attached = 1;
    medium.md = md;
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    EXPECT_EQ(start_scan(scx), -5);
    EXPECT_TRUE(medium.drained);
    scx = nullptr;  // an aborted scan is deleted with its slot
    EXPECT_TRUE(medium.gated.load());
    const std::string log = scantest::take_log();
    EXPECT_NE(log.find("user abort"), std::string::npos) << log;
    EXPECT_EQ(scx_running(), nullptr);
}

TEST_F(ScanDriver, ASpansFileThatCannotBeMadeFailsTheScan)
{
    make_image(64 << 10, {0});
    // A folder in the way of "spans".
    ASSERT_EQ(mkdir((scantest::cbr_folder(scx) + "/spans").c_str(), 0700), 0);
    int status = start_scan(scx);
    EXPECT_TRUE(status == -3 || status == -4) << status;
    EXPECT_EQ(scx_running(), nullptr);
    std::string log = scantest::take_log();
    EXPECT_EQ(log.find("completed with no errors"), std::string::npos);
    EXPECT_EQ(scx->state, SCAN_STATE_RUNNING);  // left for the caller to report
}

TEST_F(ScanDriver, UnknownMediumAndFullSlotTable)
{
    make_image(4096, {});
    EXPECT_EQ(start_scan_for_media(0xFFFFFF, SCAN_THOROUGH, scantest::workspace()), -7);
    std::vector<ScanContext*> more;
    while (ScanContext* s = scx_new(SCAN_THOROUGH, md, scantest::workspace()))
        more.push_back(s);
    EXPECT_EQ(more.size(), 14u);  // with this test's own, all 15 slots
    EXPECT_EQ(start_scan_for_media(media_id(md), SCAN_THOROUGH, scantest::workspace()), -39);
    for (ScanContext* s : more)
        scx_delete(&s);
}

TEST_F(ScanDriver, QuickAndDeletedScansWithoutAFileSystemLeaveNoSlot)
{
    make_image(64 << 10, {});
    scx_delete(&scx);
    for (int32_t kind : {SCAN_QUICK, SCAN_DELETED}) {
        SCOPED_TRACE(kind);
        scx = scx_new(kind, md, scantest::workspace());
        ASSERT_NE(scx, nullptr);
        const int32_t slot = scx->slot;
        int status = start_scan(scx);
        scx = nullptr;
        EXPECT_NE(status, 0);
        if (kind == SCAN_DELETED) {
            EXPECT_EQ(status, -38);
        }
        EXPECT_EQ(scx_slot(slot), nullptr);
        std::string log = scantest::take_log();
        EXPECT_NE(log.find(kind == SCAN_QUICK ? "QS failed to find a filesystem on" : "No good filesystem found on"),
                  std::string::npos)
            << log;
    }
}

TEST_F(ScanDriver, ASourceThatShrinksWhileScannedEndsWithItsUnreadableBlocks)
{
    make_image(1 << 20, {10 * 512, 1000 * 512});
    // The medium keeps the size it had when it was opened; the file loses
    // its second half before the scan reads it.
    ASSERT_EQ(truncate((dir / "card.img").c_str(), 512 << 10), 0);
    EXPECT_EQ(start_scan(scx), SCAN_UNREADABLE_BLOCKS);
    EXPECT_EQ(media_unreadable_blocks(md), 1024);
    const std::string log = scantest::take_log();
    EXPECT_NE(log.find("1024 blocks could not be read"), std::string::npos) << log;
    EXPECT_EQ(log.find("completed with no errors"), std::string::npos) << log;
    // What was found before the damage is kept.
    EXPECT_EQ(scx->state, SCAN_STATE_DONE);
    EXPECT_EQ(g_hits, 2);
}
