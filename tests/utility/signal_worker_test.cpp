#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utility/signal_worker.h"

using orvane::SignalWorker;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Records when each run happened, in milliseconds after a start time.
struct Runs {
    explicit Runs(Clock::time_point start) : start(start) {}
    void record()
    {
        std::lock_guard<std::mutex> lock(mutex);
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    std::vector<long> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return at;
    }
    Clock::time_point start;
    std::mutex mutex;
    std::vector<long> at;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return done();
}

}  // namespace

// The device-event debounce: a burst of cancel-then-signal pairs gives one
// run, a full 1500 ms after the last event; a cancel inside the delay gives none. Both workers run side by
// side to keep the test short.
TEST(SignalWorker, DebouncesABurstAndHonoursCancel)
{
    auto start = Clock::now();
    Runs burst(start), cancelled(start);
    SignalWorker a, b;
    a.setTask(1500, [&] { burst.record(); }, false);
    b.setTask(1500, [&] { cancelled.record(); }, false);

    a.cancel();
    a.signal();
    b.signal();
    std::this_thread::sleep_until(start + 100ms);
    a.cancel();
    a.signal();
    std::this_thread::sleep_until(start + 200ms);
    a.cancel();
    a.signal();
    std::this_thread::sleep_until(start + 500ms);
    b.cancel();

    std::this_thread::sleep_until(start + 2400ms);
    auto runs = burst.snapshot();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(runs[0], 1700) << "the last signal did not start the wait again";
    // 1700 ms is what the design asks for; the margin absorbs scheduling
    // delays of a loaded machine, not a fault.
    EXPECT_LE(runs[0], 1700 + 300);
    EXPECT_TRUE(cancelled.snapshot().empty());
}

TEST(SignalWorker, UnsignalledWorkerStartsNoThread)
{
    int before = thread_count();
    ASSERT_GT(before, 0);
    {
        SignalWorker w;
        w.setTask(10, [] {}, true);
        w.cancel();
        EXPECT_EQ(thread_count(), before);
    }
    EXPECT_EQ(thread_count(), before);
}

TEST(SignalWorker, ZeroDelayRunsOncePerSignalAndIgnoresSignalsDuringARun)
{
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    SignalWorker w;
    w.setTask(0, [&] {
        ++runs;
        while (!release)
            std::this_thread::sleep_for(1ms);
    }, false);

    w.signal();
    ASSERT_TRUE(wait_for([&] { return runs == 1; }, 5000ms));
    w.signal();  // arrives while the task runs: no second run
    release = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs, 1);

    w.signal();
    ASSERT_TRUE(wait_for([&] { return runs == 2; }, 5000ms));
}

TEST(SignalWorker, RepeatRunsUntilCancelled)
{
    std::atomic<int> runs{0};
    SignalWorker w;
    w.setTask(20, [&] { ++runs; }, true);
    w.signal();
    ASSERT_TRUE(wait_for([&] { return runs >= 3; }, 5000ms));
    w.cancel();
    std::this_thread::sleep_for(50ms);  // a run already under way may finish
    int settled = runs;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs, settled);
}

TEST(SignalWorker, DestroyWhileWaitingDoesNotRunTheTask)
{
    std::atomic<int> runs{0};
    {
        SignalWorker w;
        w.setTask(60000, [&] { ++runs; }, false);
        w.signal();
    }
    EXPECT_EQ(runs, 0);
}
