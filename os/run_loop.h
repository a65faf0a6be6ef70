#pragma once
// os::RunLoop: one event loop per thread that runs posted tasks, delayed
// tasks (cancellable and reschedulable) and descriptor watches, turned by
// its own thread until a time limit or a stop. The program's main loop is
// the real main thread's when the program adopts it (the installer helper),
// else a thread "ov.main" started on first use, never the GUI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <thread>
#include <unordered_map>

namespace os {

class RunLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    using FdHandler = std::function<void(short revents)>;

    enum class Result {
        Handled,   // at least one task, timer or watch ran
        TimedOut,  // the limit passed with nothing to do
        Stopped,   // stop() was called
    };

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop, made on first use.
    static std::shared_ptr<RunLoop> current();
    // The program's main loop (see above).
    static std::shared_ptr<RunLoop> main();
    // Makes the calling thread the main thread. Only before main() was first
    // asked; false afterwards (the main loop never changes once handed out).
    static bool adopt_main_thread();
    static bool is_main_thread();

    // Any thread. Tasks run in posting order on the loop's thread.
    void post(Task task);
    // Runs task on the loop's thread and waits for it; inline when called on
    // that thread, so a loop posting to itself cannot deadlock. Exceptions
    // of the task reach the caller.
    void post_sync(Task task);
    // Runs task once after delay; the id cancels or moves it. Ids are never 0.
    uint64_t post_after(Clock::duration delay, Task task);
    // Moves a pending delayed task to now + delay; false when it already ran
    // or was cancelled.
    bool reschedule(uint64_t id, Clock::duration delay);
    bool cancel(uint64_t id);

    // Calls handler on the loop's thread whenever poll(2) reports one of
    // events (or an error) on fd; the caller keeps fd open until unwatch.
    uint64_t watch(int fd, short events, FdHandler handler);
    bool unwatch(uint64_t id);

    // One turn on the loop's own thread: runs what is ready, else waits for
    // something until limit. Returns after the first turn that ran anything.
    Result run_once(Clock::time_point limit);
    // Turns until limit or stop().
    Result run_until(Clock::time_point limit);
    // Turns until stop().
    void run();
    // Any thread: ends the current (or next) run call.
    void stop();
    // Once no thread will turn the loop again: drops every pending task,
    // timer and watch, and every task posted later, so what they hold (an
    // owner of the loop's owner, say) is let go instead of kept for ever.
    // A post_sync after it returns without running its task.
    void discard();

    std::thread::id thread_id() const { return owner_; }

private:
    RunLoop();
    void wake();
    bool take_ready(std::deque<Task>& out, Clock::time_point now);

    struct Timer {
        Clock::time_point due;
        Task task;
    };
    struct Watch {
        int fd;
        short events;
        std::shared_ptr<FdHandler> handler;
    };

    std::thread::id owner_;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::deque<Task> posted_;
    std::multimap<Clock::time_point, uint64_t> due_;
    std::unordered_map<uint64_t, Timer> timers_;
    std::map<uint64_t, Watch> watches_;
    uint64_t next_id_ = 1;
    bool stop_ = false;
    bool discarded_ = false;
};

}  // namespace os
