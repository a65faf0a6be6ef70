// Scan contexts: the version check of a saved scan's archive, finding a
// reloaded scan's card again among the media present, letting go of a card
// that was removed, and the workspace and quit notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/media_signature.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/scan_context.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

struct VersionCase {
    const char* name;
    int32_t version;  // 0: the block opens with another item
    int expect;
    const char* log;
};

TEST(ScanContextArchive, VersionOutsideTheCurrentOneIsRefused)
{
    scantest::init();
    const VersionCase cases[] = {
        {"older", 3, -24, "Scan archive too old. Current scan compat version = 4, archive = 3"},
        {"newer", 5, -25, "Scan archive too new. Current scan compat version = 4, archive = 5"},
        {"unmarked", 0, -24, "Scan archive too old. Current scan compat version = 4, archive = 0"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScanContext* scx = scx_take_slot(scantest::workspace(), 0);
        ASSERT_NE(scx, nullptr);
        const int32_t slot = scx->slot;
        Archive* a = archive_new(scx->dir, "context", 0);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(archive_start_block(a, "scx", 1), 0);
        if (c.version)
            archive_put_int(a, "compat_version", c.version);
        else
            archive_put_int(a, "scan_type", SCAN_QUICK);
        archive_put_int(a, "n_fs_list", 0);
        archive_end_block(a, "scx");
        archive_free(&a);

        a = archive_new(scx->dir, "context", 1);
        ASSERT_NE(a, nullptr);
        scantest::take_log();
        EXPECT_EQ(scx_init_with_archive(scx, a), c.expect);
        archive_free(&a);
        EXPECT_EQ(scx->match, SCAN_MATCH_FOREIGN);
        EXPECT_NE(scantest::take_log().find(c.log), std::string::npos);
        scx_free(&scx);

        // Reloaded at the next start, the slot shows the scan as foreign
        // rather than dropping it.
        ScanContext* loaded = scx_load_slot(scantest::workspace(), slot);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->match, SCAN_MATCH_FOREIGN);
        EXPECT_FALSE(scx_is_ready(loaded));
        EXPECT_EQ(scx_delete(&loaded), 0);
    }
}

class ScanContextMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        scantest::init();
        std::filesystem::create_directories(tmp / "a");
        std::filesystem::create_directories(tmp / "b");
        card = tmp / "a/card.img";
        lutest::write_file(card, scantest::filler(256 * 1024, 7));
        md = media_from_device_path(card.c_str());
        ASSERT_NE(md, nullptr);
        ASSERT_GT(md->checksums.ncs, 0);
    }
    void TearDown() override
    {
        if (scx)
            scx_delete(&scx);
        if (copy)
            media_free(&copy);
        if (md)
            media_free(&md);
        progress_reset();
        engine_state_set(0);
    }

    // A finished thorough scan of the card, archived in its slot.
    void finished_scan()
    {
        scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
        ASSERT_NE(scx, nullptr);
        scx_archive(scx, 0);
        ASSERT_EQ(scx->match, SCAN_MATCH_ATTACHED);
    }

    // The same card seen again under another path.
    void second_card()
    {
        const std::string path = tmp / "b/card.img";
        std::filesystem::copy_file(card, path);
        copy = media_from_device_path(path.c_str());
        ASSERT_NE(copy, nullptr);
    }

    lutest::TempDir tmp;
    std::string card;
    Media* md = nullptr;
    Media* copy = nullptr;
    ScanContext* scx = nullptr;
};

TEST_F(ScanContextMedia, ReloadedScanFindsItsCardAgainAndTellsAmbiguityAndAbsence)
{
    finished_scan();
    const int32_t slot = scx->slot;
    scx_free(&scx);

    scantest::take_log();
    scx = scx_load_slot(scantest::workspace(), slot);
    ASSERT_NE(scx, nullptr);
    ASSERT_NE(scx->snapshot, nullptr);
    EXPECT_EQ(scx->match, SCAN_MATCH_ATTACHED);
    EXPECT_EQ(scx->media, md);
    EXPECT_TRUE(scx_is_ready(scx));
    EXPECT_EQ(similarity_score(static_cast<int32_t>(scx->match_score)),
              similarity_max(static_cast<int32_t>(scx->match_score)));
    ASSERT_NE(scx->cbr, nullptr);
    EXPECT_EQ(scx->cbr->media, md);
    const std::string log = scantest::take_log();
    EXPECT_NE(log.find("Media card.img matched card.img with score"), std::string::npos) << log;
    char attached[160];
    snprintf(attached, sizeof attached, "Scan.%02d %s attached media card.img", slot, scx->cbr->name);
    EXPECT_NE(log.find(attached), std::string::npos) << log;
    EXPECT_FALSE(scx_rematch_media(scx)) << "nothing changed";

    // A second card with the same contents: which one is meant is unclear.
    second_card();
    DArray* changes = scx_rematch_all();
    ASSERT_NE(changes, nullptr);
    ASSERT_EQ(changes->count, 1);
    const auto* change = static_cast<const ScanMatchChange*>(darray_at(changes, 0));
    EXPECT_EQ(change->slot, slot);
    EXPECT_EQ(change->match, SCAN_MATCH_AMBIGUOUS);
    EXPECT_EQ(change->state, SCAN_STATE_DONE);
    darray_free(changes);
    EXPECT_FALSE(scx_is_ready(scx));
    EXPECT_NE(scantest::take_log().find("Match was ambiguous.  Other matching at 0.850000 level:"),
              std::string::npos);

    // Both cards gone: the scan lets go of its medium, its file systems too.
    media_detach_with_path(card.c_str());
    media_detach_with_path((tmp / "b/card.img").c_str());
    EXPECT_TRUE(scx_rematch_media(scx));
    EXPECT_EQ(scx->match, SCAN_MATCH_DETACHED);
    EXPECT_EQ(scx->media, nullptr);
    EXPECT_EQ(scx->cbr->media, nullptr);
    EXPECT_EQ(scx->match_score, 0u);
    EXPECT_NE(scantest::take_log().find("No media matches for card.img at 0.850000 level"), std::string::npos);
    EXPECT_FALSE(scx_rematch_media(scx));
}

TEST_F(ScanContextMedia, RemovedCardLeavesAFinishedScanWithASnapshot)
{
    finished_scan();
    const MediaChecksums sums = md->checksums;
    // Observers stay for the process, so the count lives as long.
    static int posts;
    posts = 0;
    notification_add_observer(
        "scans_changed", [](const char*, const void*, void*) { ++posts; }, nullptr);

    EXPECT_EQ(scx_detach_media((tmp / "elsewhere.img").c_str(), 0), 0);
    EXPECT_EQ(scx->media, md) << "another device went away";

    EXPECT_EQ(scx_detach_media(card.c_str(), 0), 0);
    EXPECT_EQ(scx->media, nullptr);
    ASSERT_NE(scx->snapshot, nullptr);
    EXPECT_EQ(scx->match, SCAN_MATCH_DETACHED);
    EXPECT_STREQ(media_name(scx->snapshot), "card.img");
    EXPECT_EQ(memcmp(&scx->snapshot->checksums, &sums, sizeof sums), 0) << "the signature was kept";
    EXPECT_GE(posts, 1);
    for (const auto& entry : std::filesystem::directory_iterator(tf_path(scx->dir)))
        EXPECT_EQ(entry.path().filename().string().rfind("scx_tmp_ar_", 0), std::string::npos);

    // Inserted again, the card is found.
    EXPECT_TRUE(scx_rematch_media(scx));
    EXPECT_EQ(scx->media, md);
    EXPECT_TRUE(scx_is_ready(scx));
}

TEST_F(ScanContextMedia, RemovedCardAbortsTheScanRunningOnItUnlessARecoveryHandlesIt)
{
    second_card();
    // A scan of the other card is running: removing this one leaves it be.
    scx = scx_new(SCAN_THOROUGH, copy, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx_mark_started(scx);
    EXPECT_EQ(scx_detach_media(card.c_str(), 0), 0);
    EXPECT_FALSE(progress_aborted());
    scx_archive(scx, 0);
    scx_delete(&scx);

    // While a recovery runs, it deals with the removal itself.
    engine_state_set(2);
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx_mark_started(scx);
    EXPECT_EQ(scx_detach_media(card.c_str(), 0), 0);
    EXPECT_FALSE(progress_aborted());
    scx_archive(scx, -5);
    scx_delete(&scx);
    engine_state_set(1);
    ASSERT_EQ(media_from_device_path(card.c_str()), md);  // inserted again
    ASSERT_TRUE(media_is_attached(md));

    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx_mark_started(scx);
    EXPECT_EQ(scx_detach_media(card.c_str(), 0), 1);
    EXPECT_TRUE(progress_aborted());
    // The scan thread still reads the medium until the scan ends.
    EXPECT_EQ(scx->media, md);
    ASSERT_NE(scx->detached_paths, nullptr);
    ASSERT_EQ(scx->detached_paths->count, 1);
    EXPECT_STREQ(*static_cast<char**>(darray_at(scx->detached_paths, 0)), card.c_str());

    const MediaChecksums sums = md->checksums;
    scx_archive(scx, -30);
    EXPECT_EQ(scx->state, SCAN_STATE_FAILED);
    EXPECT_EQ(scx->media, nullptr);
    ASSERT_NE(scx->snapshot, nullptr);
    EXPECT_EQ(scx->match, SCAN_MATCH_DETACHED);
    EXPECT_FALSE(media_is_attached(md));
    EXPECT_EQ(memcmp(&scx->snapshot->checksums, &sums, sizeof sums), 0);
    EXPECT_EQ(scx_running(), nullptr);
}

// The card is pulled again and again on another thread while scans of it
// end and are deleted: a removal that lands just after a scan stopped
// running must not take the snapshot of a scan being freed, nor hand its
// path to a scan that was already archived (ASan reports either).
TEST_F(ScanContextMedia, CardPulledWhileScansEndAndAreDeletedTouchesNoFreedScan)
{
    engine_state_set(1);
    std::atomic<bool> stop{false};
    std::atomic<bool> armed{false};
    std::atomic<bool> busy{false};
    std::atomic<int> pulls{0};
    std::thread remover([&] {
        while (!stop.load()) {
            busy.store(true);
            if (armed.load()) {
                scx_detach_media(card.c_str(), 0);
                pulls.fetch_add(1);
            }
            busy.store(false);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
        ASSERT_NE(scx, nullptr);
        scx_mark_started(scx);
        // Removals start only once the scan runs, as a scan is started on
        // a medium that is there.
        armed.store(true);
        ScanContext* ended = scx;
        scx_archive(ended, round % 2 ? -30 : 0);
        EXPECT_EQ(ended->detached_paths, nullptr) << "a removal was handed to an archived scan";
        if (round % 3 == 0)
            EXPECT_EQ(scx_delete_all(), 0);
        else
            EXPECT_EQ(scx_delete(&scx), 0);
        scx = nullptr;
        armed.store(false);
        while (busy.load())
            std::this_thread::yield();
        progress_reset();
        ASSERT_EQ(media_from_device_path(card.c_str()), md);  // inserted again
    }
    stop.store(true);
    remover.join();
    EXPECT_GT(pulls.load(), 0);
}

TEST_F(ScanContextMedia, DeletingAllScansLeavesTheRunningOneAlone)
{
    second_card();
    ScanContext* done = scx_new(SCAN_THOROUGH, copy, scantest::workspace());
    ASSERT_NE(done, nullptr);
    scx_archive(done, 0);
    const std::string doneDir = tf_path(done->dir);
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    scx_mark_started(scx);
    const int32_t slot = scx->slot;

    // Its thread still reads and writes it: it is not taken from under it.
    EXPECT_EQ(scx_delete_all(), -1);
    EXPECT_EQ(scx_slot(slot), scx);
    EXPECT_EQ(scx->media, md);
    EXPECT_FALSE(std::filesystem::exists(doneDir));

    scx_archive(scx, 0);
    EXPECT_EQ(scx_delete_all(), 0);
    EXPECT_EQ(scx_slot(slot), nullptr);
    scx = nullptr;
}

TEST_F(ScanContextMedia, QuitAndWorkspaceMoveLetScansGoAndReloadThemFromTheNewPlace)
{
    // A workspace of its own, so the move touches no other test's scans.
    // Scan folders are deleted only inside a folder of the workspace's name.
    const std::string old_place = tmp / "old", new_place = tmp / "new";
    const std::string name = engine_workspace_name();
    std::filesystem::create_directories(new_place);
    TfDir* ws = tf_new(nullptr, (old_place + "/" + name).c_str());
    ASSERT_NE(ws, nullptr);
    scx = scx_new(SCAN_THOROUGH, md, ws);
    ASSERT_NE(scx, nullptr);
    const int32_t slot = scx->slot;
    scx_archive(scx, 0);
    scx->cbr->selected[0] = 3;
    scx->cbr->selected[4] = 300;
    const std::string folder = tf_path(scx->dir);
    const std::string treeinfo = std::string(tf_path(scx->cbr->dir)) + "/treeinfo";

    notification_post("EngineQuitting", nullptr);
    EXPECT_EQ(scx_slot(slot), nullptr);
    scx = nullptr;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "quitting keeps the scans";
    const std::string counters = lutest::read_file(treeinfo);
    ASSERT_EQ(counters.size(), 40u);
    uint64_t files = 0, bytes = 0;
    memcpy(&files, counters.data(), 8);
    memcpy(&bytes, counters.data() + 32, 8);
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(bytes, 300u);

    // The engine moves the workspace folder object, then says so.
    std::filesystem::rename(old_place + "/" + name, new_place + "/" + name);
    ASSERT_EQ(tf_set_path(ws, (new_place + "/" + name).c_str()), 0);
    ScanContext* taken = scx_take_slot(ws, slot);  // the slots now belong to ws
    ASSERT_NE(taken, nullptr);
    scx_free(&taken);
    notification_post("WorkspaceChanged", ws);
    scx = scx_slot(slot);
    ASSERT_NE(scx, nullptr);
    EXPECT_EQ(std::string(tf_path(scx->dir)).rfind(new_place + "/", 0), 0u) << tf_path(scx->dir);
    EXPECT_EQ(scx->media, md);
    ASSERT_NE(scx->cbr, nullptr);
    EXPECT_EQ(scx->cbr->selected[0], 3u);
    EXPECT_EQ(scx_delete(&scx), 0) << scantest::take_log();

    // Later slots are taken in the shared workspace again.
    taken = scx_take_slot(scantest::workspace(), 0);
    ASSERT_NE(taken, nullptr);
    scx_free(&taken);
    tf_free(&ws);
}

}  // namespace

// A slot folder that outlived its scan (a run this engine never loaded) is
// emptied before a new scan takes the slot: the new scan never finds an
// earlier run's files as its own. A loaded scan's folder is left alone.
TEST_F(ScanContextMedia, ANewScanNeverStartsBesideAnEarlierRunsFiles)
{
    finished_scan();
    const int32_t slot = scx->slot;
    const std::string folder = tf_path(scx->dir);
    ASSERT_TRUE(std::filesystem::exists(folder + "/context"));
    lutest::write_file(folder + "/left-behind", "an earlier run's file");
    scx_free(&scx);  // the folder stays, as after the process ended

    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    EXPECT_EQ(scx->slot, slot);
    EXPECT_FALSE(std::filesystem::exists(folder + "/context"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/left-behind"));
    scx_archive(scx, 0);
    scx_free(&scx);

    // Loaded, the same folder is a saved scan: the next scan takes another slot.
    ScanContext* loaded = scx_load_slot(scantest::workspace(), slot);
    ASSERT_NE(loaded, nullptr);
    scx = scx_new(SCAN_THOROUGH, md, scantest::workspace());
    ASSERT_NE(scx, nullptr);
    EXPECT_NE(scx->slot, slot);
    EXPECT_TRUE(std::filesystem::exists(folder + "/context"));
    scx_delete(&loaded);
}
