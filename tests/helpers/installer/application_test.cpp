/*
 * Tests how an argument list becomes an option map, in which order launching and terminating call
 * their hooks and notifications, and how signals reach their observers. The launch test puts a
 * counter in place of the process exit, so that terminate can run inside the test process. The
 * signal test sends SIGUSR1 to its own process and gets it on the run loop of a second thread.
 * What the handlers record is therefore guarded by a mutex and awaited through a condition
 * variable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "helpers/installer/application.h"
#include "os/notification_center.h"
#include "os/run_loop.h"

using namespace std::chrono_literals;

namespace {

struct Case {
    std::vector<std::string> args;
    OV::Options expected;
};

TEST(ApplicationOptions, Grammar)
{
    // A key takes the next word as its value, with or without "=" between them; without a value it
    // maps to its own name, so "-d" before "-e" gives d=d. Nothing after a lone "--" is taken, a
    // leading bare word without "=" yields no options at all, and "-k" followed by "=" and no
    // value is dropped. Only the first "=" splits, and the last of two equal keys wins.
    const std::vector<Case> cases = {
        {{"-a=1", "-b", "2", "-c", "=", "3", "-d", "-e"}, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "d"}, {"e", "e"}}},
        {{"x=y"}, {{"x", "y"}}},
        {{"-a", "--", "-b=2"}, {{"a", "a"}}},
        {{"-a", "plain", "-b"}, {{"a", "plain"}, {"b", "b"}}},
        {{"plain", "-a"}, {}},
        {{"-k", "="}, {}},
        {{"-k=a=b"}, {{"k", "a=b"}}},
        {{" -k = v "}, {{"k", "v"}}},
        {{"--long", "v", "-a", "1", "-a", "2"}, {{"long", "v"}, {"a", "2"}}},
        {{}, {}},
    };
    OV::Application app;
    for (const auto& c : cases) {
        // The program's path goes in front and must not turn up among the options: the case
        // without arguments expects an empty map.
        std::vector<std::string> args{"/usr/libexec/prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = app.parseOptions(args);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected) << (c.args.empty() ? std::string("(none)") : c.args[0]);
    }
}

class RecordingApp : public OV::Application {
public:
    std::vector<std::string> order;
    std::mutex m;
    void note(const std::string& s)
    {
        std::lock_guard lock(m);
        order.push_back(s);
    }
    void applicationWillFinishLaunching() override { note("will"); }
    void applicationDidFinishLaunching() override
    {
        // The flag is read before the base class runs. Together with "did-note-complete" from the
        // observer, the expected "did" pins that launching counts as complete only after this
        // point, but before the notification is seen.
        note(launchComplete() ? "did-complete" : "did");
        OV::Application::applicationDidFinishLaunching();
    }
    void applicationWillTerminate() override { note("terminate-hook"); }
};

TEST(Application, LaunchOrderAndTerminateFromWorker)
{
    std::atomic<int> exits{0};
    std::atomic<int> exitStatus{-1};
    OV::Application::setExitFunction([&](int status) {
        exitStatus = status;
        exits++;
    });
    RecordingApp app;
    OV::Application::setArguments({"prog", "-x", "1"});
    auto& nc = os::NotificationCenter::default_center();
    std::atomic<bool> terminateOnMain{false};
    auto t1 = nc.add_observer(OV::kApplicationWillFinishLaunchingNotification, nullptr,
                              [&](const os::Notification&) { app.note("will-note"); });
    auto t2 = nc.add_observer(OV::kApplicationDidFinishLaunchingNotification, nullptr, [&](const os::Notification&) {
        // The join keeps this observer waiting until the worker's call to terminate has returned.
        app.note(app.launchComplete() ? "did-note-complete" : "did-note");
        // Asked from a worker: the notification still comes on the main thread.
        std::thread([&] { app.terminate(); }).join();
    });
    auto t3 = nc.add_observer(OV::kApplicationWillTerminateNotification, nullptr, [&](const os::Notification&) {
        terminateOnMain = os::RunLoop::is_main_thread();
    });
    std::thread runner([&] { app.run(); });
    runner.join();
    // The forwarded terminate ran on the main loop; wait for it to finish.
    for (int i = 0; i < 200 && exits.load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // post_sync returns after the second call has run, so another exit would already be counted
    // below.
    os::RunLoop::main()->post_sync([&] { app.terminate(); });  // a second one is ignored
    nc.remove_observer(t1);
    nc.remove_observer(t2);
    nc.remove_observer(t3);
    // The exit function refers to locals of this test, so it is taken out before they go.
    OV::Application::setExitFunction(nullptr);

    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(exitStatus.load(), 0);
    EXPECT_TRUE(terminateOnMain.load());
    EXPECT_EQ(OV::Application::options(), (OV::Options{{"x", "1"}}));
    std::vector<std::string> expected{"will", "will-note", "did", "did-note-complete", "terminate-hook"};
    EXPECT_EQ(app.order, expected);
}

// Signals are delivered on the run loop of the thread that added the first
// observer: a private thread turning its own loop.
class SignalLoop {
public:
    // Returns once the thread has published its loop, so sync finds a loop to post to.
    SignalLoop()
    {
        thread_ = std::thread([this] {
            {
                std::lock_guard lock(m_);
                loop_ = os::RunLoop::current();
            }
            cv_.notify_all();
            loop_->run();
        });
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return loop_ != nullptr; });
    }
    ~SignalLoop()
    {
        // Stopping comes first: the thread ends only when run() returns, and the join would
        // otherwise wait forever.
        loop_->stop();
        thread_.join();
    }
    void sync(std::function<void()> f) { loop_->post_sync(std::move(f)); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::shared_ptr<os::RunLoop> loop_;
    std::thread thread_;
};

TEST(ApplicationSignals, OrderDuplicatesAndDisabling)
{
    OV::Application app;
    SignalLoop loop;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    auto record = [&](const std::string& who) {
        return [&, who](int sig) {
            std::lock_guard lock(m);
            calls.push_back(who + ":" + std::to_string(sig));
            cv.notify_all();
        };
    };
    int first = 1, second = 2;
    loop.sync([&] {
        app.addObserver(&first, "one:", record("first"), SIGUSR1);
        app.addObserver(&second, "two:", record("second"), SIGUSR1);
        // Same observer, name and signal as the line before: the earlier handler stays and
        // "second-again" is never recorded.
        app.addObserver(&second, "two:", record("second-again"), SIGUSR1);
        app.addObserver(&first, "zero:", record("zero"), 0);
        app.addObserver(&first, "neg:", record("neg"), -3);
    });
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
    };

    ::kill(::getpid(), SIGUSR1);
    ASSERT_TRUE(waitFor(2));
    {
        std::lock_guard lock(m);
        // The observer added last is called first; 10 is SIGUSR1 on Linux.
        EXPECT_EQ(calls, (std::vector<std::string>{"second:10", "first:10"}));
        calls.clear();
    }

    // Disabling nests. The counter goes to 1, then 2, and the first enable only brings it back to
    // 1, so signals stay off until the enable further down reaches 0.
    EXPECT_TRUE(app.disableSignals());
    EXPECT_FALSE(app.disableSignals());
    EXPECT_FALSE(app.enableSignals());
    EXPECT_FALSE(app.deliverSignals());
    ::kill(::getpid(), SIGUSR1);
    // Nothing arrives while disabled; a round trip through the loop shows it.
    loop.sync([] {});
    loop.sync([] {});
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(calls.empty()) << calls.front();
    }
    EXPECT_TRUE(app.enableSignals());
    EXPECT_TRUE(app.deliverSignals());
    ASSERT_TRUE(waitFor(2));  // the held signal comes now

    // Enabling without a disable leaves the counter at zero.
    EXPECT_FALSE(app.enableSignals());
    EXPECT_TRUE(app.deliverSignals());
    // Had the surplus enable taken the counter to -1, this disable would only reach 0 and not
    // return true.
    EXPECT_TRUE(app.disableSignals());
    EXPECT_TRUE(app.enableSignals());

    loop.sync([&] {
        app.removeObserver(&first, std::nullopt, -1);
        app.removeObserver(&second, std::nullopt, -1);
    });
}

}  // namespace
