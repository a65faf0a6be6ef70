/*
 * Runs tasks, timers and descriptor handlers on the thread that owns a loop, while other threads
 * hand work in through queues guarded by mutex_. Adding work also writes to an eventfd, which
 * brings run_once out of poll to look at the queues again. run_once takes what is ready under the
 * lock but calls it with the lock released, so callbacks may post, cancel or unwatch. Each thread
 * reaches its own loop through a thread-local pointer, and a process-wide record holds the main
 * loop.
 */
#include "os/run_loop.h"

#include <cerrno>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace os {

namespace {

thread_local std::shared_ptr<RunLoop> t_loop;

// The main loop, fixed once handed out. When no thread adopted the role, a
// thread "ov.main" turns it until the program ends.
struct MainLoop {
    std::mutex mutex;
    std::shared_ptr<RunLoop> loop;
    std::thread thread;
    bool own_thread = false;

    // Only a thread started by main() is stopped here; an adopted one belongs to the program. The
    // join is needed because destroying a joinable std::thread terminates the process.
    ~MainLoop()
    {
        if (own_thread && thread.joinable()) {
            loop->stop();
            thread.join();
        }
    }
};

MainLoop& main_loop()
{
    static MainLoop m;
    return m;
}

}  // namespace

RunLoop::RunLoop() : owner_(std::this_thread::get_id())
{
    // Non-blocking, so neither a wake on a full counter nor a read of an empty one can stall a
    // thread.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

RunLoop::~RunLoop()
{
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

std::shared_ptr<RunLoop> RunLoop::current()
{
    // The constructor is private, which rules out make_shared.
    if (!t_loop)
        t_loop.reset(new RunLoop());
    return t_loop;
}

std::shared_ptr<RunLoop> RunLoop::main()
{
    MainLoop& m = main_loop();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.loop)
        return m.loop;
    std::promise<std::shared_ptr<RunLoop>> made;
    auto ready = made.get_future();
    // The loop has to be created on the new thread, because the constructor records its caller as
    // owner. made can be captured by reference since main() waits for the value, holding m.mutex
    // so that other callers get the same loop.
    m.thread = std::thread([&made] {
        pthread_setname_np(pthread_self(), "ov.main");
        auto loop = current();
        made.set_value(loop);
        loop->run();
        t_loop.reset();
    });
    m.loop = ready.get();
    m.own_thread = true;
    return m.loop;
}

bool RunLoop::adopt_main_thread()
{
    MainLoop& m = main_loop();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Adopting twice from the same thread succeeds; any other thread is refused once the loop
    // exists.
    if (m.loop)
        return m.loop->owner_ == std::this_thread::get_id();
    m.loop = current();
    return true;
}

bool RunLoop::is_main_thread()
{
    // Asking goes through main(), so it can start "ov.main" and settle the role. A thread that
    // wants the role must adopt it before this is called.
    return main()->owner_ == std::this_thread::get_id();
}

void RunLoop::wake()
{
    // Wakes add up in the counter, and a single read clears them together.
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void RunLoop::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (discarded_)
            return;  // the task goes when this returns, outside the lock
        posted_.push_back(std::move(task));
    }
    wake();
}

void RunLoop::post_sync(Task task)
{
    // Running inline skips the queue, so the task runs ahead of tasks posted earlier.
    if (std::this_thread::get_id() == owner_) {
        task();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (discarded_)
            return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([done, task = std::move(task)] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

uint64_t RunLoop::post_after(Clock::duration delay, Task task)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An id is used up even on a discarded loop; it then names no timer, and cancel or
        // reschedule return false for it.
        id = next_id_++;
        if (discarded_)
            return id;
        Clock::time_point due = Clock::now() + delay;
        // Each pending timer is held twice: by id in timers_ and by time in due_. Both must change
        // under the same lock.
        timers_.emplace(id, Timer{due, std::move(task)});
        due_.emplace(due, id);
    }
    wake();
    return id;
}

bool RunLoop::reschedule(uint64_t id, Clock::duration delay)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = timers_.find(id);
        if (it == timers_.end())
            return false;
        // Several timers can share one due time, so the entry is found by time first and then by
        // id.
        auto range = due_.equal_range(it->second.due);
        for (auto d = range.first; d != range.second; ++d) {
            if (d->second == id) {
                due_.erase(d);
                break;
            }
        }
        it->second.due = Clock::now() + delay;
        due_.emplace(it->second.due, id);
    }
    wake();
    return true;
}

bool RunLoop::cancel(uint64_t id)
{
    // No wake is needed: a loop sleeping towards the removed time wakes, finds nothing due and
    // polls again. A task already taken by take_ready is no longer here, so the result is false
    // even if it has yet to run.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end())
        return false;
    auto range = due_.equal_range(it->second.due);
    for (auto d = range.first; d != range.second; ++d) {
        if (d->second == id) {
            due_.erase(d);
            break;
        }
    }
    timers_.erase(it);
    return true;
}

uint64_t RunLoop::watch(int fd, short events, FdHandler handler)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
        // The handler is shared so that run_once can hold it during the call, even if it unwatches
        // itself.
        watches_.emplace(id, Watch{fd, events, std::make_shared<FdHandler>(std::move(handler))});
    }
    wake();
    return id;
}

bool RunLoop::unwatch(uint64_t id)
{
    bool removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = watches_.erase(id) > 0;
    }
    if (removed)
        wake();
    return removed;
}

// Moves the posted tasks and the due timers into out, in that order.
bool RunLoop::take_ready(std::deque<Task>& out, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    while (!posted_.empty()) {
        out.push_back(std::move(posted_.front()));
        posted_.pop_front();
    }
    // Timers leave in order of due time, and those with equal times in the order they were
    // entered.
    while (!due_.empty() && due_.begin()->first <= now) {
        uint64_t id = due_.begin()->second;
        due_.erase(due_.begin());
        auto it = timers_.find(id);
        if (it != timers_.end()) {
            out.push_back(std::move(it->second.task));
            timers_.erase(it);
        }
    }
    return !out.empty();
}

RunLoop::Result RunLoop::run_once(Clock::time_point limit)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Clearing the flag makes one stop end one run. A stop made before the run still
            // counts, and tasks already queued stay for the next one.
            if (stop_) {
                stop_ = false;
                return Result::Stopped;
            }
        }
        std::deque<Task> ready;
        // Work posted by these tasks waits for the next turn. Descriptors are polled only in a
        // turn that finds no task ready.
        if (take_ready(ready, Clock::now())) {
            for (Task& t : ready)
                t();
            return Result::Handled;
        }

        // Slot 0 is the wake descriptor, so the handler of fds[i] is handlers[i - 1].
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
        std::vector<std::shared_ptr<FdHandler>> handlers;
        Clock::time_point until = limit;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [id, w] : watches_) {
                fds.push_back({w.fd, w.events, 0});
                handlers.push_back(w.handler);
            }
            if (!due_.empty() && due_.begin()->first < until)
                until = due_.begin()->first;
        }
        Clock::time_point now = Clock::now();
        // Checked after the ready work, so a limit already passed still lets waiting tasks run.
        if (now >= limit)
            return Result::TimedOut;
        int timeout = 0;
        if (until > now) {
            // Rounded up: with 0.4 ms left, a timeout of 0 would spin until the timer is due,
            // while 1 ms sleeps past it. The cap of one day keeps the count within an int when the
            // limit is time_point::max(); waking early only goes round again.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            timeout = ms > 86400000 ? 86400000 : static_cast<int>(ms);
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Without this read the counter would stay above zero and every later poll would return at
        // once. A wake alone is not handled work, so the loop goes round to look at the queues.
        if (fds[0].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
        }
        bool handled = false;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents) {
                (*handlers[i - 1])(fds[i].revents);
                handled = true;
            }
        }
        if (handled)
            return Result::Handled;
    }
}

RunLoop::Result RunLoop::run_until(Clock::time_point limit)
{
    for (;;) {
        Result r = run_once(limit);
        if (r != Result::Handled)
            return r;
    }
}

void RunLoop::run()
{
    run_until(Clock::time_point::max());
}

void RunLoop::discard()
{
    std::deque<Task> posted;
    std::unordered_map<uint64_t, Timer> timers;
    std::map<uint64_t, Watch> watches;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock as the swaps, so no post can slip in between them.
        discarded_ = true;
        posted.swap(posted_);
        timers.swap(timers_);
        watches.swap(watches_);
        due_.clear();
    }
    // The tasks are destroyed here, outside the lock: what they hold may
    // post again on destruction.
}

void RunLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake();
}

}  // namespace os
