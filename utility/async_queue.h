#pragma once
// OV::async: the helper programs' own task pool. Callers make named queues,
// serial (one task at a time, in submission order) or concurrent, each with a
// priority; one manager thread hands the head tasks of the queues to idle
// worker threads, creates workers up to a limit, backs off when it cannot,
// and retires surplus workers when the pool is quiet.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::async {

class qshuttle;

// One line on standard output for an exception the pool cannot hand to a
// caller: "Exception @ <position>: <text>" or "Unknown exception @ <position>".
void log_exception(unsigned position, const std::exception& e);
void log_unknown_exception(unsigned position);

// Test-and-set flag around a few pointer moves; never held while a task runs.
class spin_flag {
public:
    void lock();
    void unlock();

private:
    std::atomic<uint8_t> flag_{0};
};

// One system thread with its own FIFO of packaged tasks, woken by a signal.
// Only the pool creates, feeds, stops and destroys these.
class task_thread {
public:
    // Starts the thread; the name (cut to the 15 bytes Linux allows) becomes
    // its system name. Throws std::system_error "thread constructor failed".
    explicit task_thread(const std::string& name);
    // Stops and joins the thread, then drops what is left in its FIFO.
    ~task_thread();
    task_thread(const task_thread&) = delete;
    task_thread& operator=(const task_thread&) = delete;

    // Without force, refused (false, entry left with the caller) while an
    // entry waits or runs. Does not wake the thread.
    bool push(std::packaged_task<void()>& entry, bool force);
    void wake();
    // Nothing waiting and nothing running.
    bool idle();
    void stop();

    // The queue whose task this thread runs; written only on this thread.
    std::weak_ptr<qshuttle> current_queue;

private:
    void run(std::string name);
    void drain();

    spin_flag spin_;
    std::deque<std::packaged_task<void()>> tasks_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> stopping_{false};
    int wake_ = 0;
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    std::thread thread_;
};

// The task thread running the calling thread; null elsewhere.
extern thread_local task_thread* current_thread;

// The queue object, shared by the caller's handle and the manager.
class qshuttle {
public:
    qshuttle(const std::string& name, bool serial, int priority)
        : serial(serial), priority(priority), name(name)
    {
    }

    spin_flag spin;
    // Submitted, not yet handed out; a serial queue's head is a placeholder
    // (no shared state) while its task runs.
    std::deque<std::packaged_task<void()>> tasks;
    int drained = 0;
    std::mutex drained_mutex;
    std::condition_variable drained_cv;
    std::atomic<int64_t> in_flight{0};
    std::atomic<bool> closing{false};
    const bool serial;
    const int priority;
    const std::string name;
};

// A caller's handle on a queue. Destroying it waits until the queue has run
// what was submitted (except from one of the queue's own tasks).
class queue {
public:
    queue(const std::string& name, bool serial, int priority);
    ~queue();
    queue(const queue&) = delete;
    queue& operator=(const queue&) = delete;

    // Throws std::runtime_error "invalid task!" for a task without state and
    // "zombie queue!" once the handle's destruction began. The task's
    // exceptions end up in its future.
    void async(std::packaged_task<void()> task);
    // Returns once a dispatch found the queue empty with nothing in flight.
    // Never call it from a task of the same queue.
    void wait();
    const std::string& name() const { return shuttle_->name; }

private:
    std::shared_ptr<qshuttle> shuttle_;
};

// The process-wide manager; created on first use, never destroyed.
class manager {
public:
    static manager& instance();

    // Requests a dispatch; at most one request waits at a time.
    void schedule();
    // Runs fn on the manager's thread (registrations, dispatches).
    void post(std::function<void()> fn);
    // The names of the registered queues in dispatch order, read on the
    // manager's thread.
    std::vector<std::string> queue_names();
    // The registration rule: where a queue of priority p goes in a list of
    // the given priorities.
    static size_t registration_index(const std::vector<int>& priorities, int p);

    void add(const std::shared_ptr<qshuttle>& q);
    void dispatch();
    static void task_done(const std::shared_ptr<qshuttle>& q);

    size_t worker_count() const { return worker_count_; }

private:
    manager();
    bool give_back(qshuttle& q, std::packaged_task<void()>& task);

    std::atomic<bool> dispatch_pending_{false};
    std::unique_ptr<task_thread> own_thread_;
    std::vector<std::shared_ptr<qshuttle>> queues_;
    std::vector<std::unique_ptr<task_thread>> workers_;
    size_t worker_count_ = 0;
};

// Tasks of all queues handed to workers and not yet completed.
extern std::atomic<int64_t> tasks_in_flight;
// Consecutive failed worker creations.
extern std::atomic<int> limit_hits;

// The larger of 2 and the processor count, read once.
unsigned core_count();
unsigned core_count_for(unsigned reported);
// Most workers allowed: half the soft RLIMIT_NPROC (Linux has no thread
// sysctl), capped; 128 when the limit gives nothing.
uint32_t thread_limit();
uint32_t thread_limit_for(uint64_t softLimit, bool known);

// The priority levels of the process-wide concurrent queues.
constexpr int kPriorityHigh = 2;
constexpr int kPriorityDefault = 0;
constexpr int kPriorityLow = -2;
constexpr int kPriorityBackground = -32768;

// The process-wide concurrent queue of one of the levels above ("ov.global.
// high", "default", "low", "background"), made on first use and kept for
// the whole run. Throws std::invalid_argument for another priority.
queue& global_queue(int priority);

// Priority at or below which a queue may only make the pool grow while it
// has fewer workers than processors (the log queues).
constexpr int kLowPriority = -254;

}  // namespace orvane::async
