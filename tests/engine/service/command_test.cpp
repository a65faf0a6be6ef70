/*
 * Encodes engine commands into message buffers, decodes them again through dispatchCommand, and
 * compares the handler calls with expected text lines. A recorder stands in for the real handler
 * and turns each call into one line, so arguments, defaults and order are checked by comparing
 * strings. The later tests push the same messages through CommandQueue to runCommandLoop on a
 * thread of its own. There a locking recorder also notes the thread's name and whether two calls
 * overlapped. The loop ends at a quit message, so a test has to push one before it joins the
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/service/command_queue.h"
#include "log_capture.h"
#include "test_support.h"

using namespace VH;

namespace {

// Keeps a null pointer and an empty string apart: null gives the bare word null, an empty string
// gives two quotes. The tests rely on this to tell a missing text item from one that was sent
// empty.
std::string text(const char* s)
{
    return s ? "\"" + std::string(s) + "\"" : "null";
}

// Records each handler call as one line.
class Recorder : public CommandHandler {
public:
    std::vector<std::string> calls;

    void asyncReloadMedia() override { add("reload"); }
    void asyncScan(int32_t media, int32_t kind) override { add(fmt("scan %d %d", media, kind)); }
    // The cast makes the argument match %lld, as int64_t is plain long on 64-bit Linux.
    void asyncLoadTreeInfo(int64_t key) override { add(fmt("treeinfo %lld", (long long)key)); }
    void asyncRecoverMarked(int64_t key, const char* dest) override
    {
        add(fmt("recovermarked %lld ", (long long)key) + text(dest));
    }
    void asyncRecoverNode(int64_t key, const char* dest, bool preview) override
    {
        add(fmt("recovernode %lld ", (long long)key) + text(dest) + (preview ? " preview" : " file"));
    }
    void asyncPreviewNode(int64_t key) override { add(fmt("preview %lld", (long long)key)); }
    void asyncClone(int32_t s, int32_t t, int32_t option, int8_t flag) override
    {
        // The int8_t flag is promoted to int in the variadic call, so -3 prints as -3.
        add(fmt("clone %d %d %d %d", s, t, option, flag));
    }
    void asyncCloneToFile(int32_t s, const char* path, int32_t option, int8_t flag) override
    {
        add(fmt("clonetofile %d ", s) + text(path) + fmt(" %d %d", option, flag));
    }
    void asyncFormat(int32_t media, bool scheme, uint32_t fs, const char* label, bool secure) override
    {
        add(fmt("format %d %d %u ", media, scheme, fs) + text(label) + (secure ? " secure" : " plain"));
    }
    void asyncTest(int32_t media) override { add(fmt("test %d", media)); }
    void asyncCreateMacKeelstart(int32_t media, const char* image) override
    {
        add(fmt("boot %d ", media) + text(image));
    }
    void asyncSearchByName(int64_t key, const char* name) override
    {
        add(fmt("search %lld ", (long long)key) + text(name));
    }

    // Virtual so that LoopRecorder can put a lock and its thread checks around the same recording;
    // the handlers above all end here.
    virtual void add(const std::string& line) { calls.push_back(line); }

    template <typename... A>
    static std::string fmt(const char* f, A... a)
    {
        // snprintf cuts longer output at 255 characters. Paths and labels are therefore appended
        // through text() and do not pass through this buffer.
        char buf[256];
        snprintf(buf, sizeof buf, f, a...);
        return buf;
    }
};

// Runs the messages in order against one recorder. Each must return true, meaning the loop goes
// on, so a quit message does not belong in such a list.
std::vector<std::string> dispatch_all(std::vector<orvane::Buffer> messages)
{
    Recorder r;
    for (orvane::Buffer& m : messages)
        EXPECT_TRUE(dispatchCommand(m, r));
    return r.calls;
}

}  // namespace

TEST(CommandMessage, EveryMessageDecodesToWhatWasEncoded)
{
    // The key needs 58 bits and is odd, so a pass through 32 bits or through a double would change
    // it. It prints as 216173881625411581.
    const int64_t key = 0x030000fffffffffdll;
    // Items are pairs of a type and a value, and a 0 ends the list. The values sit at the edges of
    // their types: 0xffffffff must come back as 4294967295, and -2 and -3 must keep their signs.
    std::vector<orvane::Buffer> messages = {
        encodeCommand(kCmdReloadMedia, 0),
        encodeCommand(kCmdScan, kItemInt32, 4, kItemInt32, 3, 0),
        encodeCommand(kCmdLoadTreeInfo, kItemInt64, key, 0),
        encodeCommand(kCmdRecoverMarked, kItemInt64, key, kItemString, "/home/u/Recovered Files", 0),
        encodeCommand(kCmdRecoverNode, kItemInt64, int64_t(0x0320000000000042), kItemString, "/tmp/thumbs", kItemUInt8,
                      1, 0),
        encodeCommand(kCmdPreviewNode, kItemInt64, int64_t(-2), 0),
        encodeCommand(kCmdClone, kItemInt32, 1, kItemInt32, 2, kItemInt32, 7, kItemInt8, -3, 0),
        encodeCommand(kCmdCloneToFile, kItemInt32, 1, kItemString, "/tmp/card.img", kItemInt32, 3, kItemInt8, 1, 0),
        encodeCommand(kCmdFormat, kItemInt32, 5, kItemUInt8, 1, kItemUInt32, 0xffffffffu, kItemString, "NO NAME",
                      kItemUInt8, 1, 0),
        encodeCommand(kCmdTest, kItemInt32, 9, 0),
        encodeCommand(kCmdBootMedium, kItemInt32, 6, kItemString, "/tmp/boot.zip", 0),
        encodeCommand(kCmdSearch, kItemInt64, key, kItemString, "IMG_", 0),
        // A null text is sent as the empty one.
        encodeCommand(kCmdSearch, kItemInt64, key, kItemString, (const char*)nullptr, 0),
    };
    const std::vector<std::string> want = {
        "reload",
        "scan 4 3",
        "treeinfo 216173881625411581",
        "recovermarked 216173881625411581 \"/home/u/Recovered Files\"",
        "recovernode 225179981368524866 \"/tmp/thumbs\" preview",
        "preview -2",
        "clone 1 2 7 -3",
        "clonetofile 1 \"/tmp/card.img\" 3 1",
        "format 5 1 4294967295 \"NO NAME\" secure",
        "test 9",
        "boot 6 \"/tmp/boot.zip\"",
        "search 216173881625411581 \"IMG_\"",
        "search 216173881625411581 \"\"",
    };
    EXPECT_EQ(dispatch_all(std::move(messages)), want);
}

// Shows the default of each argument by leaving items out from the end. The defaults differ by
// command: a missing key is -1 for the tree info and the search but 0 for recovering or previewing
// a node, and a missing clone option is 3. A flag sent as 2 counts as false, so the node goes to a
// file and the format is plain.
TEST(CommandMessage, MissingItemsTakeDefaultsAndFlagsMeanExactlyOne)
{
    std::vector<orvane::Buffer> messages = {
        encodeCommand(kCmdScan, 0),
        encodeCommand(kCmdScan, kItemInt32, 4, 0),
        encodeCommand(kCmdLoadTreeInfo, 0),
        encodeCommand(kCmdRecoverMarked, kItemInt64, int64_t(5), 0),
        encodeCommand(kCmdRecoverNode, 0),
        encodeCommand(kCmdRecoverNode, kItemInt64, int64_t(8), kItemString, "/d", kItemUInt8, 2, 0),
        encodeCommand(kCmdPreviewNode, 0),
        encodeCommand(kCmdClone, 0),
        encodeCommand(kCmdCloneToFile, kItemInt32, 1, 0),
        encodeCommand(kCmdFormat, kItemInt32, 5, kItemUInt8, 2, kItemUInt32, 67u, kItemString, "L", kItemUInt8, 2, 0),
        encodeCommand(kCmdFormat, 0),
        encodeCommand(kCmdTest, 0),
        encodeCommand(kCmdBootMedium, 0),
        encodeCommand(kCmdSearch, 0),
        // An item of another type ends the reading: the rest stay defaults.
        encodeCommand(kCmdScan, kItemString, "x", kItemInt32, 3, 0),
    };
    const std::vector<std::string> want = {
        "scan -1 -1",
        "scan 4 -1",
        "treeinfo -1",
        "recovermarked 5 null",
        "recovernode 0 null file",
        "recovernode 8 \"/d\" file",
        "preview 0",
        "clone -1 -1 3 0",
        "clonetofile 1 null 3 0",
        "format 5 0 67 \"L\" plain",
        "format -1 0 0 null plain",
        "test -1",
        "boot -1 null",
        "search -1 null",
        "scan -1 -1",
    };
    EXPECT_EQ(dispatch_all(std::move(messages)), want);
}

TEST(CommandMessage, BadAndUnknownMessages)
{
    LogCapture log;
    Recorder r;
    orvane::Buffer empty;
    EXPECT_TRUE(dispatchCommand(empty, r)) << "an unreadable id is dropped, the loop goes on";
    orvane::Buffer garbage("\xff\xff", 2);
    EXPECT_TRUE(dispatchCommand(garbage, r));
    orvane::Buffer nine = encodeCommand(9, kItemInt32, 1, 0);
    EXPECT_TRUE(dispatchCommand(nine, r));
    // Quit is the one message here that returns false, and it reaches no handler.
    orvane::Buffer quit = encodeCommand(kCmdQuit, 0);
    EXPECT_FALSE(dispatchCommand(quit, r));
    EXPECT_TRUE(r.calls.empty());

    // An item the encoder refuses is logged; what was written is kept.
    orvane::Buffer target;
    // The stream over target is opened for reading, so writing an item to it fails and target
    // stays empty.
    encodeCommandTo(std::make_shared<orvane::ByteStreamBuffer>(&target, orvane::ByteStream::Read), kCmdScan,
                    kItemInt32, 1, 0);
    EXPECT_EQ(target.length(), 0u);

    // Both expected lines contain "msg", one in msgID and one in msgpack, so a total of 2 rules
    // out a further line about the empty or the garbled message.
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] asyncThread: Unknown msgID 9"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] doAsyncCommand: Didn't add to msgpack"), 1);
    // Nothing else: the dropped messages leave no line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("msg") != std::string::npos; }),
              2);
}

namespace {

// Handlers that run one at a time on the engine thread, and tell the test
// when they have run.
class LoopRecorder : public Recorder {
public:
    void add(const std::string& line) override
    {
        // exchange returns the earlier value, so true means another call is still inside add. The
        // check has to stay outside the mutex: under the lock two calls could not meet, and an
        // overlap would go unseen.
        if (running_.exchange(true))
            overlap_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls.push_back(line);
            // Linux thread names have at most 15 characters plus the closing zero.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            threadName_ = name;
        }
        running_ = false;
        done_.notify_all();
    }
    // Waits until at least n calls were recorded; false means 10 seconds passed first. Messages
    // that reach no handler do not count.
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    }
    std::string threadName()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threadName_;
    }
    bool overlapped() const { return overlap_; }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::string threadName_;
    std::atomic<bool> running_{false}, overlap_{false};
};

// Reads the names as the kernel lists them, one folder per thread of this process. The comm file
// ends in a newline, hence the one added to the name. If the folder cannot be opened, the answer
// is false.
bool some_task_named(const std::string& name)
{
    DIR* d = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' &&
            lutest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == name + "\n")
            found = true;
    if (d)
        closedir(d);
    return found;
}

}  // namespace

TEST(CommandLoop, RunsInOrderOnTheEngineThreadAndEndsAfterQuit)
{
    LogCapture log;
    CommandQueue queue;
    LoopRecorder r;
    // Queued before the thread exists: they wait, then run in order.
    queue.push(encodeCommand(kCmdScan, kItemInt32, 2, kItemInt32, 3, 0));
    // This unknown id and the empty buffer after it reach no handler, so the wait below expects
    // two calls from four messages.
    queue.push(encodeCommand(9, 0));
    queue.push(orvane::Buffer());
    queue.push(encodeCommand(kCmdLoadTreeInfo, kItemInt64, int64_t(1), 0));
    std::thread engine([&] { runCommandLoop(queue, r); });
    ASSERT_TRUE(r.waitFor(2));
    EXPECT_EQ(r.threadName(), "vh.engine");
    // The loop has not been given a quit message yet, so its thread is still alive and listed.
    EXPECT_TRUE(some_task_named("vh.engine"));

    queue.push(encodeCommand(kCmdSearch, kItemInt64, int64_t(1), kItemString, "a", 0));
    queue.push(encodeCommand(kCmdQuit, 0));
    queue.push(encodeCommand(kCmdTest, kItemInt32, 1, 0));  // after quit: never runs
    engine.join();
    // Reading calls without the recorder's lock is fine here, because the engine thread has been
    // joined.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"scan 2 3", "treeinfo 1", "search 1 \"a\""}));
    EXPECT_TRUE(log.has("[I] asyncThread: Unknown msgID 9"));
}

TEST(CommandLoop, ManyProducersKeepEachOnesOrder)
{
    CommandQueue queue;
    LoopRecorder r;
    std::thread engine([&] { runCommandLoop(queue, r); });
    constexpr int kThreads = 4, kEach = 1000;
    std::vector<std::thread> producers;
    // Each producer sends its own number as the medium and a running count as the kind, so a
    // recorded line tells who sent it and when.
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i)
                queue.push(encodeCommand(kCmdScan, kItemInt32, t, kItemInt32, i, 0));
        });
    for (std::thread& p : producers)
        p.join();
    // Pushed after the producers were joined, so it stands behind all 4000 scans; earlier, it
    // would cut some of them off.
    queue.push(encodeCommand(kCmdQuit, 0));
    engine.join();

    ASSERT_EQ(r.calls.size(), size_t(kThreads * kEach));
    // The next count expected from each producer. The producers may interleave freely, but a gap,
    // a repeat or a swap within one producer's run breaks the match.
    int next[kThreads] = {};
    for (const std::string& c : r.calls) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(c.c_str(), "scan %d %d", &t, &i), 2) << c;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_FALSE(r.overlapped());
}
