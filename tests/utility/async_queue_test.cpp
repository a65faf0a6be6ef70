// The helpers' task pool: order, waiting, registration and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utility/async_queue.h"

namespace async = orvane::async;

namespace {

// An exception thrown by fn would land in a future that this helper never hands out, so its tasks
// report through captured state instead.
std::packaged_task<void()> task(std::function<void()> fn)
{
    return std::packaged_task<void()>(std::move(fn));
}

}  // namespace

TEST(AsyncQueue, SerialQueueKeepsOrderAndNeverOverlaps)
{
    async::queue q("test.serial", true, 0);
    std::vector<int> order;
    // Each task raises this on entry and lowers it on exit, so a nonzero old value from fetch_add
    // means another task is still inside. The plain vector needs no lock only as long as the queue
    // really is serial.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 1000; ++i) {
        q.async(task([&, i] {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        }));
    }
    q.wait();
    // Fatal on a mismatch, because the loop below indexes up to 999.
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(AsyncQueue, ConcurrentQueueRunsTasksSideBySideAndWaitSeesThemAll)
{
    async::queue q("test.concurrent", false, 0);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        q.async(task([&] {
            int now = running.fetch_add(1) + 1;
            int seen = most.load();
            // Raises the maximum without losing a concurrent update: a failed exchange reloads
            // seen. With now 3 and seen 2, if another task stores 4 first, seen becomes 4 and the
            // loop ends.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Holds the task open long enough for others to start beside it; without the pause
            // each could finish before the next began.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            running.fetch_sub(1);
            // Counted last, so a wait that returned early would leave done below 8.
            done.fetch_add(1);
        }));
    }
    q.wait();
    EXPECT_EQ(done.load(), 8);
    EXPECT_GE(most.load(), 2);
    // An idle queue's wait returns too.
    q.wait();
}

TEST(AsyncQueue, TaskExceptionsStayInTheirFuture)
{
    async::queue q("test.throws", true, 0);
    std::packaged_task<void()> t([] { throw std::runtime_error("boom"); });
    // The future has to be taken before the task is moved into the queue.
    auto f = t.get_future();
    testing::internal::CaptureStdout();
    q.async(std::move(t));
    q.wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THROW(f.get(), std::runtime_error);
    try {
        // A default-constructed packaged_task has no function to run; the queue must refuse it in
        // the calling thread.
        q.async(std::packaged_task<void()>());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid task!");
    }
}

TEST(AsyncQueue, RegistrationFollowsPriorities)
{
    using v = std::vector<int>;
    // The list holds the registered priorities from front to back, p is the newcomer's and at is
    // the index where it goes in.
    struct Case {
        v list;
        int p;
        size_t at;
    } cases[] = {
        {{}, 7, 0},            // the first queue of all
        {{10, 0}, 5, 2},       // neither equal nor above the front: last
        {{10, 0}, 10, 1},      // right after the old 10
        {{10, 10, 0}, 10, 1},  // after the first 10, before the newer one
        {{10, 0}, 20, 0},      // above the front: first
        {{10, 0}, 0, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(async::manager::registration_index(c.list, c.p), c.at) << c.p;

    // The same through real queues.
    async::queue q10("reg.10", true, 10);
    async::queue q0("reg.0", true, 0);
    async::queue q5("reg.5", true, 5);
    async::queue q10b("reg.10b", true, 10);
    async::queue q10c("reg.10c", true, 10);
    async::queue q20("reg.20", true, 20);
    std::vector<std::string> names;
    for (const auto& n : async::manager::instance().queue_names()) {
        if (n.rfind("reg.", 0) == 0)
            names.push_back(n);
    }
    // Step by step: 10; 10, 0; 5 goes last; 10b goes after 10; 10c goes between 10 and 10b; 20
    // goes to the front.
    EXPECT_EQ(names, (std::vector<std::string>{"reg.20", "reg.10", "reg.10c", "reg.10b", "reg.0", "reg.5"}));
}

TEST(AsyncQueue, HandleDestroyedFromItsOwnTaskReturnsAndTheRestStillRun)
{
    // Everything the tasks touch outlives the test body: the last task may
    // still be finishing when the body has seen its result.
    struct Shared {
        std::unique_ptr<async::queue> q;
        std::promise<void> submitted;
        std::atomic<bool> destroyed{false};
        std::atomic<int> ran{0};
        std::promise<int> last;
    };
    auto s = std::make_shared<Shared>();
    s->q = std::make_unique<async::queue>("test.self", true, 0);
    // Shared because std::function needs copyable captures, which a plain future is not.
    auto go = s->submitted.get_future().share();
    auto result = s->last.get_future();
    s->q->async(task([s, go] {
        // Holds the reset back until the test body has made its last call through s->q.
        go.wait();
        // Runs the destructor on the thread executing this task, so waiting there for the queue to
        // drain would never end.
        s->q.reset();
        s->destroyed = true;
    }));
    s->q->async(task([s] { s->ran.fetch_add(1); }));
    // The task before it leaves ran at 1, so fetch_add returns 1 and the promise gets 2.
    s->q->async(task([s] { s->last.set_value(s->ran.fetch_add(1) + 1); }));
    s->submitted.set_value();
    // The time limit turns a deadlock into a failure instead of a hang.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(s->destroyed);
    EXPECT_EQ(result.get(), 2);
    // The closed queue leaves the manager's list once drained.
    for (int i = 0; i < 100; ++i) {
        // Removal may come slightly after the last result, so the list is polled for about a
        // second.
        auto names = async::manager::instance().queue_names();
        if (std::find(names.begin(), names.end(), "test.self") == names.end())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "queue still registered";
}

TEST(AsyncQueue, LimitsFromTheSystem)
{
    EXPECT_EQ(async::core_count_for(0), 2u);
    EXPECT_EQ(async::core_count_for(1), 2u);
    EXPECT_EQ(async::core_count_for(8), 8u);
    EXPECT_GE(async::core_count(), 2u);

    EXPECT_EQ(async::thread_limit_for(0, false), 128u);
    EXPECT_EQ(async::thread_limit_for(0, true), 128u);
    EXPECT_EQ(async::thread_limit_for(1, true), 128u);  // half of it is 0
    EXPECT_EQ(async::thread_limit_for(200, true), 100u);
    // Half of the largest value is still far above 512, so the upper cap decides.
    EXPECT_EQ(async::thread_limit_for(UINT64_MAX, true), 512u);
}
