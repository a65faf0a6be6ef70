/*
 * Posts names to registered callbacks and checks who is called, how often and on which thread,
 * including posts made inside a callback, posts from a second thread and callbacks that throw.
 * Each callback writes into a test-owned object passed as its user pointer, and the test reads
 * that object after the posts. No registration is removed, and the objects are locals, so a name
 * must not be posted once its test has returned.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/notifications.h"

// Each test uses names of its own: the centre lives for the whole process.
namespace {

struct Calls {
    std::vector<std::string> seen;
};

void record(const char* name, const void* object, void* user)
{
    auto* c = static_cast<Calls*>(user);
    // The object is read as a C string, so whoever posts to this callback must pass null or
    // terminated text. Null leaves just the name.
    c->seen.push_back(std::string(name) + (object ? std::string(":") + static_cast<const char*>(object) : ""));
}

}  // namespace

TEST(Notifications, RegistrationIsUniquePerCallbackAndUserData)
{
    Calls a, b;
    notification_add_observer("t1.Changed", record, &a);
    notification_add_observer("t1.Changed", record, &a);
    notification_add_observer("t1.Changed", record, &b);
    notification_add_observer("t1.Other", record, &a);
    notification_post("t1.Changed", "/new/workspace");
    notification_post("t1.Nobody", nullptr);
    // A null name is accepted and reaches nobody.
    notification_post(nullptr, nullptr);
    EXPECT_EQ(a.seen, std::vector<std::string>{"t1.Changed:/new/workspace"});
    EXPECT_EQ(b.seen, std::vector<std::string>{"t1.Changed:/new/workspace"});
}

namespace {
struct Reposting {
    int depth = 0;
    int maxDepth = 0;
    int calls = 0;
    Calls other;
};

void repost(const char* name, const void*, void* user)
{
    auto* r = static_cast<Reposting*>(user);
    ++r->calls;
    // The depth is raised on entry and lowered on exit, so maxDepth would reach 2 if the post
    // below called this function again.
    r->maxDepth = std::max(r->maxDepth, ++r->depth);
    notification_post(name, nullptr);  // dropped: the name is being posted
    notification_post("t2.Prefs", nullptr);
    // Registering from inside a post must not deadlock; the new observer
    // waits for the next post.
    notification_add_observer("t2.Scans", record, &r->other);
    --r->depth;
}
}  // namespace

TEST(Notifications, ObserversDoNotRecurseAndMayPostOtherNames)
{
    Reposting r;
    Calls prefs;
    notification_add_observer("t2.Scans", repost, &r);
    notification_add_observer("t2.Prefs", record, &prefs);
    notification_post("t2.Scans", nullptr);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.maxDepth, 1);
    EXPECT_EQ(prefs.seen.size(), 1u);
    EXPECT_TRUE(r.other.seen.empty());

    notification_post("t2.Scans", nullptr);
    EXPECT_EQ(r.calls, 2);
    // The second post registers the same callback and user data again, which adds nothing, so the
    // observer hears the name once.
    EXPECT_EQ(r.other.seen, std::vector<std::string>{"t2.Scans"});
}

namespace {
struct Blocking {
    std::thread::id thread;
    std::promise<void> entered;
    std::shared_future<void> release;
};

void block(const char*, const void*, void* user)
{
    auto* b = static_cast<Blocking*>(user);
    // Stored before entered is signalled; the test compares it after joining the thread.
    b->thread = std::this_thread::get_id();
    // A promise can be set just once, so a second run of this callback would throw. The dropped
    // post of the same name keeps it to one run.
    b->entered.set_value();
    // The time limit lets the test finish even if it never gets to the release.
    b->release.wait_for(std::chrono::seconds(10));
}
}  // namespace

TEST(Notifications, ObserversRunOnThePostingThreadWithoutTheLock)
{
    std::promise<void> release;
    Blocking b;
    b.release = release.get_future().share();
    Calls other, same;
    notification_add_observer("t3.Slow", block, &b);
    notification_add_observer("t3.Slow", record, &same);
    notification_add_observer("t3.Fast", record, &other);

    std::thread poster([] { notification_post("t3.Slow", nullptr); });
    // The observer must be running before the second thread posts, or the post of the same name
    // might not be dropped.
    b.entered.get_future().wait();
    // While the slow observer runs: another name goes through at once, and
    // the same name from another thread is dropped.
    auto fast = std::async(std::launch::async, [] {
        notification_post("t3.Fast", nullptr);
        notification_post("t3.Slow", nullptr);
    });
    // Five seconds is less than the observer's ten. If a lock were held during callbacks, this
    // wait would run out first.
    EXPECT_EQ(fast.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    release.set_value();
    // Taken before the join, because a joined thread no longer has its id.
    auto posterId = poster.get_id();
    poster.join();
    fast.get();
    EXPECT_EQ(b.thread, posterId);
    EXPECT_EQ(other.seen.size(), 1u);
    EXPECT_EQ(same.seen.size(), 1u);
}

namespace {
void thrower(const char*, const void*, void* user)
{
    ++*static_cast<int*>(user);
    throw std::runtime_error("observer failed");
}
}  // namespace

TEST(Notifications, AThrowingObserverDoesNotSilenceItsName)
{
    int calls = 0;
    notification_add_observer("t4.Throw", thrower, &calls);
    EXPECT_THROW(notification_post("t4.Throw", nullptr), std::runtime_error);
    // Throws again only if the mark that the name is being posted was cleared when the first
    // exception left. Otherwise the post would be dropped and calls would stay at 1.
    EXPECT_THROW(notification_post("t4.Throw", nullptr), std::runtime_error);
    EXPECT_EQ(calls, 2);
}
