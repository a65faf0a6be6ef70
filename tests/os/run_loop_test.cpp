/*
 * Checks the event loop, the notification center and the lookup of application folders. The loop
 * tests queue work from this or another thread, then turn the calling thread's loop until a
 * condition holds, since posted work runs only while the loop is turned. Timers, descriptor
 * watches, stopping, discarding and synchronous posts to the main loop are covered in turn. The
 * notification tests need no loop, because observers are called on the thread that posts.
 */
#include "os/notification_center.h"
#include "os/run_loop.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/dirs.h"

namespace {

using namespace std::chrono_literals;
using Clock = os::RunLoop::Clock;

// Turns the calling thread's loop until done() or a generous bound.
template <class Done>
bool turn_until(os::RunLoop& loop, Done done)
{
    const auto limit = Clock::now() + 10s;
    // The condition is tested before each turn, so work that has already run costs no wait, and a
    // loop that gets nothing to do gives up at the limit.
    while (!done() && Clock::now() < limit)
        loop.run_once(limit);
    // Asked once more instead of reporting the timeout, so a condition met by the last turn still
    // counts.
    return done();
}

TEST(RunLoop, PostsRunInOrderFromAnyThread)
{
    auto loop = os::RunLoop::current();
    std::vector<int> seen;
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            loop->post([&seen, i] { seen.push_back(i); });
    });
    // Joining first means that all 100 posts are queued before the loop turns. The callbacks then
    // run on this thread alone, and seen needs no lock.
    other.join();
    ASSERT_TRUE(turn_until(*loop, [&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    // With the queue drained, a turn has to wait out its 20 ms and say so; a leftover post would
    // give another result.
    EXPECT_EQ(loop->run_once(Clock::now() + 20ms), os::RunLoop::Result::TimedOut);
}

TEST(RunLoop, ARescheduledDelayedPostRunsOnce)
{
    auto loop = os::RunLoop::current();
    int runs = 0, cancelledRuns = 0;
    bool sentinel = false;
    uint64_t id = loop->post_after(30ms, [&] { ++runs; });
    // Each call moves the same pending entry and keeps its id. Had a call added an entry instead,
    // runs would end at up to 11.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(loop->reschedule(id, 30ms));
    uint64_t gone = loop->post_after(20ms, [&] { ++cancelledRuns; });
    EXPECT_TRUE(loop->cancel(gone));
    // The first cancel removed the entry, so the same id is now unknown.
    EXPECT_FALSE(loop->cancel(gone));
    // Fires after the rescheduled post in any case.
    loop->post_after(150ms, [&] { sentinel = true; });
    ASSERT_TRUE(turn_until(*loop, [&] { return sentinel; }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(cancelledRuns, 0);
    // A post that has fired is gone, and its id cannot bring it back.
    EXPECT_FALSE(loop->reschedule(id, 1ms));
}

// A loop no thread turns any more lets go of what its pending work holds,
// then and later, and a synchronous post to it does not wait for ever.
TEST(RunLoop, ADiscardedLoopKeepsNothing)
{
    std::shared_ptr<os::RunLoop> loop;
    // The loop belongs to the thread that first asks for it. This thread ends at once, while the
    // shared pointer keeps the loop alive with nobody turning it.
    std::thread owner([&] {
        loop = os::RunLoop::current();
        loop->run_until(Clock::now());
    });
    owner.join();
    auto held = std::make_shared<int>(1);
    int ran = 0;
    loop->post([held, &ran] { ++ran; });
    loop->post_after(1h, [held, &ran] { ++ran; });
    // Three owners: held itself, the copy in the immediate post and the copy in the delayed one.
    EXPECT_EQ(held.use_count(), 3);
    loop->discard();
    EXPECT_EQ(held.use_count(), 1);
    loop->post([held, &ran] { ++ran; });
    loop->post_after(1ms, [held, &ran] { ++ran; });
    // Nobody will run this, so it must return without running it; waiting for a turn of the loop
    // would hang the test here.
    loop->post_sync([&ran] { ++ran; });
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(ran, 0);
}

TEST(RunLoop, WatchesDescriptorsAndStops)
{
    auto loop = os::RunLoop::current();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    // The callback takes the byte out of the pipe, so the descriptor stops being readable until
    // the next write.
    uint64_t watch = loop->watch(fds[0], POLLIN, [&](short) {
        char c;
        if (read(fds[0], &c, 1) == 1)
            got += c;
    });
    std::thread writer([&] { ASSERT_EQ(write(fds[1], "x", 1), 1); });
    EXPECT_TRUE(turn_until(*loop, [&] { return got == "x"; }));
    writer.join();
    EXPECT_TRUE(loop->unwatch(watch));
    // This byte stays unread and keeps the descriptor readable, so the timeout below shows that
    // unwatch took effect and not that the pipe was quiet.
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_EQ(loop->run_until(Clock::now() + 30ms), os::RunLoop::Result::TimedOut);
    EXPECT_EQ(got, "x");
    close(fds[0]);
    close(fds[1]);

    // The stop may arrive before run_until has begun or while it waits; the result must be Stopped
    // in both cases.
    std::thread stopper([&] { loop->stop(); });
    EXPECT_EQ(loop->run_until(Clock::now() + 10s), os::RunLoop::Result::Stopped);
    stopper.join();
}

TEST(RunLoop, MainLoopRunsOnItsOwnThreadAndPostsToItselfInline)
{
    auto main = os::RunLoop::main();
    EXPECT_FALSE(os::RunLoop::is_main_thread());
    // The main loop already has a thread of its own, so this thread can no longer become the main
    // one.
    EXPECT_FALSE(os::RunLoop::adopt_main_thread());
    std::string name;
    bool onMain = false, nestedInline = false;
    main->post_sync([&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        onMain = os::RunLoop::is_main_thread();
        bool ran = false;
        // Called from the main loop's own thread, this must run the function on the spot. Queued
        // instead, it would wait for a turn that cannot come until it returns.
        os::RunLoop::main()->post_sync([&] { ran = true; });
        nestedInline = ran;
    });
    EXPECT_EQ(name, "ov.main");
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(nestedInline);
    // An exception thrown by the posted function crosses back to the thread that waits in
    // post_sync.
    EXPECT_THROW(main->post_sync([] { throw std::runtime_error("from main"); }), std::runtime_error);
}

TEST(NotificationCenter, MatchesNameAndObjectOnThePostingThread)
{
    os::NotificationCenter center;
    auto medium = std::make_shared<int>(7);
    auto other = std::make_shared<int>(8);
    std::vector<std::string> log;
    std::vector<std::thread::id> deliveredOn;
    // This observer receives posts of either name and with either object until it is removed, so
    // the log shows it beside the narrower observer below.
    uint64_t any = center.add_observer("", nullptr, [&](const os::Notification& n) { log.push_back("any " + n.name); });
    center.add_observer("Appeared", medium.get(), [&](const os::Notification& n) {
        deliveredOn.push_back(std::this_thread::get_id());
        log.push_back("medium " + std::to_string(*std::static_pointer_cast<int>(n.object)) + " " +
                      std::any_cast<std::string>(n.userInfo.at("name")));
    });
    std::thread poster([&] { center.post("Appeared", medium, {{"name", std::string("CARD")}}); });
    // Read before the join, because a joined std::thread reports only the default id.
    const std::thread::id posterId = poster.get_id();
    poster.join();
    // Right name but another object: only the first observer may hear it. The second would throw
    // here, as its at("name") finds no entry.
    center.post("Appeared", other);
    center.post("Vanished", medium);
    center.remove_observer(any);
    center.post("Appeared", medium, {{"name", std::string("again")}});
    EXPECT_EQ(log, (std::vector<std::string>{"any Appeared", "medium 7 CARD", "any Appeared", "any Vanished",
                                             "medium 7 again"}));
    // Two deliveries, the first on the poster thread and the second on this one: the center hands
    // nothing to a thread of its own.
    EXPECT_EQ(deliveredOn, (std::vector<std::thread::id>{posterId, std::this_thread::get_id()}));
}

TEST(NotificationCenter, AnObserverRemovedDuringDeliveryIsNotCalled)
{
    os::NotificationCenter center;
    int secondCalls = 0;
    uint64_t second = 0;
    // The lambda holds second by reference and reads it during delivery. At registration it is
    // still 0; the next line stores the real id before anything is posted.
    center.add_observer("N", nullptr, [&](const os::Notification&) { center.remove_observer(second); });
    second = center.add_observer("N", nullptr, [&](const os::Notification&) { ++secondCalls; });
    // The first observer, called in order of registration, removes the second in the middle of
    // this post, so the center must check again before each call.
    center.post("N");
    EXPECT_EQ(secondCalls, 0);
}

TEST(Dirs, ApplicationFolders)
{
    EXPECT_EQ(os::application_dirs("/home/u/.local/share", ""),
              (std::vector<std::string>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                        "/usr/share/applications"}));
    // A given list replaces the two default folders. The entry "relative" is dropped, since only
    // absolute paths are used, and the order of the rest is kept.
    EXPECT_EQ(os::application_dirs("", "/opt/share:relative::/usr/share"),
              (std::vector<std::string>{"/opt/share/applications", "/usr/share/applications"}));
}

}  // namespace
