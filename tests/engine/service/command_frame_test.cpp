#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/runtime/progress.h"
#include "engine/service/command_frame.h"
#include "log_capture.h"

namespace {

struct CountingImp : orvane::PowerImp {
    int* prevents;
    int* allows;
    CountingImp(int* p, int* a) : prevents(p), allows(a) {}
    void preventIdleSleep() override { ++*prevents; }
    void allowIdleSleep() override { ++*allows; }
};

struct Frames {
    int prevents = 0, allows = 0;
    orvane::Power power{std::make_unique<CountingImp>(&prevents, &allows)};
    VH::CommandFrames frames{power};
};

}  // namespace

TEST(CommandFrame, LogsStartAndEachEndUnderTheCommandsName)
{
    LogCapture log;
    Frames f;
    f.frames.begin("Scan");
    f.frames.end(0, 11);
    f.frames.begin("RecoverNode");
    f.frames.end(VH::kStatusAborted, 22);
    f.frames.begin("Test");
    f.frames.end(-30, 333);
    log_info("after");
    const std::vector<std::string> want = {
        "[I] Scan CMD Started",        "[I] Scan CMD Succeeded",
        "[I] RecoverNode CMD Started", "[I] RecoverNode CMD Aborted",
        "[I] Test CMD Started",        "[E] Test CMD Failed (-30) line 333",
        "[I] after",
    };
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - want.size(), lines.end()), want);
    EXPECT_EQ(f.prevents, 3);
    EXPECT_EQ(f.allows, 3);
    EXPECT_EQ(f.frames.busy(), 0);
}

TEST(CommandFrame, NestedAndCrossThreadFramesShareOneHoldAndKeepProgress)
{
    LogCapture log;
    Frames f;
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto waitStep = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return step >= s; });
    };
    auto setStep = [&](int s) {
        std::lock_guard<std::mutex> lock(m);
        step = s;
        cv.notify_all();
    };

    // A long command on its own thread, halfway through.
    std::thread engine([&] {
        f.frames.begin("Scan");
        progress_push(1, 2);
        setStep(1);
        waitStep(2);
        progress_pop();
        f.frames.end(0, __LINE__);
    });
    ASSERT_TRUE(waitStep(1));
    // A query on this thread, nested, opens and closes meanwhile.
    f.frames.begin("CopyScans");
    f.frames.begin("ScanChildren");
    EXPECT_EQ(f.frames.busy(), 3);
    f.frames.end(0, __LINE__);
    f.frames.end(0, __LINE__);
    ProgressStatus st;
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0.5) << "the scan's progress survives the query";
    EXPECT_EQ(f.prevents, 1);
    EXPECT_EQ(f.allows, 0);

    // An abort asked for now stays until the last frame closes.
    progress_abort();
    setStep(2);
    engine.join();
    EXPECT_FALSE(progress_aborted());
    EXPECT_EQ(f.prevents, 1);
    EXPECT_EQ(f.allows, 1);
    EXPECT_EQ(progress_snapshot(&st), -1);

    // Each thread's lines carry its own frame's name only.
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] CopyScans ScanChildren CMD Started"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Scan CMD Succeeded"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] CopyScans CMD Succeeded"), 1);
}

TEST(CommandFrame, AbortRequestedWhileIdleWaitsForAFrameToClose)
{
    Frames f;
    progress_abort();
    EXPECT_TRUE(progress_aborted());
    f.frames.begin("LoadTreeInfo");
    EXPECT_TRUE(progress_aborted()) << "a new command sees the earlier request";
    f.frames.end(VH::kStatusAborted, __LINE__);
    EXPECT_FALSE(progress_aborted());
}

// An abort belongs to the command running or waiting when it lands; one that
// lands while the engine is idle, or after its command ended, must not stop
// the next command.
TEST(CommandFrame, AnAbortReachesOnlyTheCommandItWasMeantFor)
{
    LogCapture log;
    Frames f;
    progress_reset();

    // Idle: nothing to abort.
    EXPECT_FALSE(f.frames.abort());
    f.frames.queued();
    f.frames.begin("Scan");
    EXPECT_FALSE(progress_aborted());
    f.frames.end(0, __LINE__);
    f.frames.handled();

    // Queued, not yet begun: the waiting command is the one aborted.
    f.frames.queued();
    EXPECT_TRUE(f.frames.abort());
    f.frames.begin("Scan");
    EXPECT_TRUE(progress_aborted());
    f.frames.end(VH::kStatusAborted, __LINE__);
    f.frames.handled();
    EXPECT_FALSE(progress_aborted());

    // Landing after the command's frame ended but before the engine thread
    // was done with it: dropped with it.
    f.frames.queued();
    f.frames.begin("RecoverNode");
    f.frames.end(0, __LINE__);
    EXPECT_TRUE(f.frames.abort());
    f.frames.handled();
    f.frames.queued();
    f.frames.begin("RecoverNode");
    EXPECT_FALSE(progress_aborted());
    f.frames.end(0, __LINE__);
    f.frames.handled();

    // Running: aborted, and the flag gone once it ended.
    f.frames.queued();
    f.frames.begin("Scan");
    EXPECT_TRUE(f.frames.abort());
    EXPECT_TRUE(progress_aborted());
    f.frames.end(VH::kStatusAborted, __LINE__);
    f.frames.handled();
    EXPECT_FALSE(progress_aborted());
    EXPECT_FALSE(f.frames.abort());
}
