#include "utility/async_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orvane::async {

thread_local task_thread* current_thread = nullptr;
std::atomic<int64_t> tasks_in_flight{0};
std::atomic<int> limit_hits{0};

namespace {

constexpr uint32_t kDefaultThreadLimit = 128;
// RLIMIT_NPROC counts every process of the user (often unlimited for root):
// half of it is no sensible pool size on its own.
constexpr uint32_t kThreadLimitCap = 512;
constexpr int kGiveUpHits = 5;
constexpr auto kBackOff = std::chrono::milliseconds(100);
constexpr auto kSelfDestroyPoll = std::chrono::milliseconds(10);
constexpr const char* kLimitText = "OV::async has hit its thread limit";

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// A callable run by a worker for a queue task.
struct managed_task_helper {
    std::packaged_task<void()> task;
    std::function<void()> completion;
    std::weak_ptr<qshuttle> owner;

    void operator()()
    {
        task_thread* self = current_thread;
        if (self) {
            if (auto q = owner.lock())
                self->current_queue = q;
            else
                self->current_queue.reset();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log_exception(273, e);
        } catch (...) {
            log_unknown_exception(273);
        }
        struct clear_queue {
            task_thread* t;
            ~clear_queue()
            {
                if (t)
                    t->current_queue.reset();
            }
        } clear{self};
        completion();
    }
};

}  // namespace

void log_exception(unsigned position, const std::exception& e)
{
    std::printf("Exception @ %u: %s\n", position, e.what());
    std::fflush(stdout);
}

void log_unknown_exception(unsigned position)
{
    std::printf("Unknown exception @ %u\n", position);
    std::fflush(stdout);
}

// ---- spin flag ---------------------------------------------------------------

void spin_flag::lock()
{
    while (flag_.exchange(1, std::memory_order_acquire) == 1)
        cpu_pause();
}

void spin_flag::unlock()
{
    flag_.exchange(0, std::memory_order_release);
}

// ---- task threads ------------------------------------------------------------

task_thread::task_thread(const std::string& name)
{
    try {
        thread_ = std::thread(&task_thread::run, this, name);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

task_thread::~task_thread()
{
    stop();
    current_queue.reset();
    tasks_.clear();
}

bool task_thread::push(std::packaged_task<void()>& entry, bool force)
{
    spin_.lock();
    if (!force && (!tasks_.empty() || busy_.load())) {
        spin_.unlock();
        return false;
    }
    try {
        tasks_.push_back(std::move(entry));
    } catch (...) {
        spin_.unlock();
        throw;
    }
    spin_.unlock();
    return true;
}

void task_thread::wake()
{
    std::lock_guard<std::mutex> lock(wake_mutex_);
    int old = wake_;
    wake_ = 1;
    if (old <= 0)
        wake_cv_.notify_all();
}

bool task_thread::idle()
{
    spin_.lock();
    bool idle = tasks_.empty() && !busy_.load();
    spin_.unlock();
    return idle;
}

void task_thread::stop()
{
    if (!thread_.joinable())
        return;
    stopping_.exchange(true);
    wake();
    thread_.join();
}

void task_thread::run(std::string name)
{
    current_thread = this;
    if (!name.empty()) {
        // Linux refuses names longer than 15 bytes outright.
        std::string cut = name.substr(0, 15);
        pthread_setname_np(pthread_self(), cut.c_str());
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            int v = wake_;
            wake_ = 0;
            // A signal found after the wait stays set: the next pass takes
            // it and drains once more before sleeping.
            if (v <= 0)
                wake_cv_.wait(lock, [this] { return wake_ > 0; });
        }
        drain();
        if (stopping_.load())
            return;
    }
}

void task_thread::drain()
{
    for (;;) {
        std::packaged_task<void()> entry;
        bool took = false;
        size_t left = 0;
        spin_.lock();
        if (!tasks_.empty()) {
            entry = std::move(tasks_.front());
            tasks_.pop_front();
            busy_.exchange(true);
            left = tasks_.size();
            took = true;
        }
        spin_.unlock();
        if (took) {
            try {
                entry();
            } catch (const std::exception& e) {
                log_exception(959, e);
            } catch (...) {
                log_unknown_exception(959);
            }
            busy_.exchange(false);
        }
        if (left == 0)
            return;
    }
}

// ---- limits ------------------------------------------------------------------

unsigned core_count_for(unsigned reported)
{
    return std::max(2u, reported);
}

unsigned core_count()
{
    static const unsigned count = core_count_for(std::thread::hardware_concurrency());
    return count;
}

uint32_t thread_limit_for(uint64_t softLimit, bool known)
{
    if (!known)
        return kDefaultThreadLimit;
    uint64_t half = softLimit / 2;
    if (half == 0)
        return kDefaultThreadLimit;
    return static_cast<uint32_t>(std::min<uint64_t>(half, kThreadLimitCap));
}

uint32_t thread_limit()
{
    static const uint32_t limit = [] {
        rlimit rl{};
        if (getrlimit(RLIMIT_NPROC, &rl) != 0)
            return thread_limit_for(0, false);
        uint64_t soft = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
        return thread_limit_for(soft, true);
    }();
    return limit;
}

// ---- queue handle ------------------------------------------------------------

queue::queue(const std::string& name, bool serial, int priority)
    : shuttle_(std::make_shared<qshuttle>(name, serial, priority))
{
    manager& m = manager::instance();
    std::shared_ptr<qshuttle> q = shuttle_;
    m.post([&m, q] { m.add(q); });
}

queue::~queue()
{
    try {
        manager::instance();
        shuttle_->closing.store(true);
        task_thread* self = current_thread;
        std::shared_ptr<qshuttle> running = self ? self->current_queue.lock() : nullptr;
        if (running && running == shuttle_) {
            // Destroyed from one of its own tasks: that task is in flight and
            // cannot be waited for; the rest run later and the queue goes
            // once it has drained.
            while (shuttle_->in_flight.load() >= 2)
                std::this_thread::sleep_for(kSelfDestroyPoll);
        } else {
            wait();
        }
        shuttle_.reset();
    } catch (...) {
        std::terminate();
    }
}

void queue::async(std::packaged_task<void()> task)
{
    if (!task.valid())
        throw std::runtime_error("invalid task!");
    qshuttle& q = *shuttle_;
    if (q.closing.load())
        throw std::runtime_error("zombie queue!");
    q.spin.lock();
    try {
        q.tasks.push_back(std::move(task));
    } catch (...) {
        q.spin.unlock();
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(q.drained_mutex);
        q.drained = 0;
    }
    q.spin.unlock();
    manager::instance().schedule();
}

void queue::wait()
{
    manager::instance().schedule();
    qshuttle& q = *shuttle_;
    std::unique_lock<std::mutex> lock(q.drained_mutex);
    int v = q.drained;
    q.drained = 0;
    if (v <= 0)
        q.drained_cv.wait(lock, [&q] { return q.drained > 0; });
}

// ---- manager -----------------------------------------------------------------

manager::manager() : own_thread_(std::make_unique<task_thread>("OV::async::manager")) {}

manager& manager::instance()
{
    // Never destroyed: workers and queued completions may still reach it
    // while the process exits.
    static manager* m = new manager();
    return *m;
}

void manager::post(std::function<void()> fn)
{
    std::packaged_task<void()> entry(std::move(fn));
    own_thread_->push(entry, true);
    own_thread_->wake();
}

void manager::schedule()
{
    if (dispatch_pending_.exchange(true))
        return;
    try {
        post([this] { dispatch(); });
    } catch (const std::exception& e) {
        // A lost request would leave the flag set and the pool asleep.
        dispatch_pending_.store(false);
        log_exception(621, e);
    } catch (...) {
        dispatch_pending_.store(false);
        log_unknown_exception(621);
    }
}

std::vector<std::string> manager::queue_names()
{
    std::promise<std::vector<std::string>> result;
    auto future = result.get_future();
    post([this, &result] {
        std::vector<std::string> names;
        for (const auto& q : queues_)
            names.push_back(q->name);
        result.set_value(std::move(names));
    });
    return future.get();
}

size_t manager::registration_index(const std::vector<int>& priorities, int p)
{
    // After the first queue of equal priority (not the last); else to the
    // front when above the front queue; else at the back. The list is
    // therefore not fully sorted.
    for (size_t i = 0; i < priorities.size(); ++i) {
        if (priorities[i] == p)
            return i + 1;
    }
    if (!priorities.empty() && p > priorities.front())
        return 0;
    return priorities.size();
}

void manager::add(const std::shared_ptr<qshuttle>& q)
{
    std::vector<int> priorities;
    priorities.reserve(queues_.size());
    for (const auto& existing : queues_)
        priorities.push_back(existing->priority);
    size_t at = registration_index(priorities, q->priority);
    queues_.insert(queues_.begin() + static_cast<std::ptrdiff_t>(at), q);
    // Requests made for this queue before it was registered may have been
    // folded into a dispatch that ran ahead of the registration: without a
    // fresh one its first tasks, or a wait on it, could be left for good.
    schedule();
}

bool manager::give_back(qshuttle& q, std::packaged_task<void()>& task)
{
    q.spin.lock();
    bool ok = true;
    try {
        if (q.serial)
            q.tasks.front() = std::move(task);
        else
            q.tasks.push_front(std::move(task));
    } catch (const std::exception& e) {
        ok = false;
        q.spin.unlock();
        log_exception(647, e);
        return ok;
    } catch (...) {
        ok = false;
        q.spin.unlock();
        log_unknown_exception(647);
        return ok;
    }
    q.spin.unlock();
    return ok;
}

void manager::dispatch()
{
    const unsigned cores = core_count();

    // Phase 1: hand out head tasks, at most one per queue and pass, one per
    // idle worker, and no more than one per processor per dispatch.
    try {
        size_t handed = 0;
        bool done = queues_.empty();
        while (!done) {
            size_t left = 0;
            for (size_t qi = 0; qi < queues_.size(); ++qi) {
                std::shared_ptr<qshuttle> q = queues_[qi];
                std::packaged_task<void()> task;
                size_t r = 0;
                q->spin.lock();
                if (!q->tasks.empty()) {
                    task = std::move(q->tasks.front());
                    if (!q->serial) {
                        q->tasks.pop_front();
                        r = q->tasks.size();
                    }
                }
                q->spin.unlock();

                if (task.valid()) {
                    bool mayCreate = q->priority > kLowPriority || worker_count_ < cores;
                    task_thread* worker = nullptr;
                    for (auto& w : workers_) {
                        if (w->idle()) {
                            worker = w.get();
                            break;
                        }
                    }
                    if (!worker && mayCreate) {
                        // A task taken from its queue goes back before the
                        // pass ends: the back-off retries expect it at the
                        // head, and a serial queue's empty placeholder would
                        // never be removed by any completion.
                        if (worker_count_ >= thread_limit()) {
                            ++limit_hits;
                            give_back(*q, task);
                            throw std::system_error(EAGAIN, std::generic_category(), kLimitText);
                        }
                        limit_hits = 0;
                        try {
                            workers_.push_back(std::make_unique<task_thread>("OV::async::worker"));
                        } catch (const std::exception&) {
                            ++limit_hits;
                            give_back(*q, task);
                            throw std::exception();
                        }
                        ++worker_count_;
                        worker = workers_.back().get();
                    }
                    if (!worker) {
                        give_back(*q, task);
                    } else {
                        managed_task_helper helper;
                        helper.task = std::move(task);
                        helper.completion = [q] { manager::task_done(q); };
                        helper.owner = q;
                        std::packaged_task<void()> entry(std::move(helper));
                        q->in_flight.fetch_add(1);
                        tasks_in_flight.fetch_add(1);
                        if (!worker->push(entry, false)) {
                            std::fprintf(stderr, "OV::async %s worker not idle!\n", q->name.c_str());
                            std::fflush(stderr);
                            std::terminate();
                        }
                        worker->wake();
                        ++handed;
                    }
                }
                if (handed >= cores) {
                    done = true;
                    break;
                }
                left += r;
            }
            if (left == 0)
                done = true;
        }
    } catch (const std::exception& e) {
        log_exception(760, e);
    } catch (...) {
    }

    // Phase 2: settle queues and workers.
    dispatch_pending_.store(false);
    size_t pending = 0;
    std::vector<std::shared_ptr<qshuttle>> finished;
    for (const auto& q : queues_) {
        q->spin.lock();
        if (!q->tasks.empty()) {
            pending += q->tasks.front().valid() ? q->tasks.size() : 0;
            q->spin.unlock();
        } else if (q->in_flight.load() == 0) {
            q->spin.unlock();
            // Closing is read together with the signal: a queue is removed
            // only when its handle's last wait can still see this signal.
            // Read afterwards, it could catch a handle that began closing
            // after the signal was consumed, and remove the queue before the
            // dispatch that the closing wait requested could signal it.
            bool closing;
            {
                std::lock_guard<std::mutex> lock(q->drained_mutex);
                closing = q->closing.load();
                int old = q->drained;
                q->drained = 1;
                if (old <= 0)
                    q->drained_cv.notify_all();
            }
            if (closing && q->in_flight.load() == 0)
                finished.push_back(q);
        } else {
            q->spin.unlock();
        }
    }
    for (const auto& q : finished)
        queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
    finished.clear();

    if (pending > 0) {
        int hits = limit_hits.load();
        if (hits == 0) {
            schedule();
        } else if (hits < kGiveUpHits) {
            std::this_thread::sleep_for(kBackOff);
            schedule();
        } else {
            std::system_error e(EAGAIN, std::generic_category(), kLimitText);
            std::fprintf(stderr, "%s\n", e.what());
            std::fflush(stderr);
            std::terminate();
        }
        return;
    }
    if (worker_count_ > cores && tasks_in_flight.load() == 0) {
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if ((*it)->idle()) {
                std::unique_ptr<task_thread> retired = std::move(*it);
                workers_.erase(it);
                --worker_count_;
                retired->stop();
                break;
            }
        }
    }
}

void manager::task_done(const std::shared_ptr<qshuttle>& q)
{
    bool serial = q->serial;
    if (serial) {
        q->spin.lock();
        if (!q->tasks.empty())
            q->tasks.pop_front();
        q->spin.unlock();
    }
    tasks_in_flight.fetch_sub(1);
    int64_t before = q->in_flight.fetch_sub(1);
    if (serial || before == 1)
        manager::instance().schedule();
}

queue& global_queue(int priority)
{
    // Never destroyed: tasks may still be queued when the program ends, and
    // a queue's destructor would wait for them.
    static queue* const high = new queue("ov.global.high", false, kPriorityHigh);
    static queue* const normal = new queue("ov.global.default", false, kPriorityDefault);
    static queue* const low = new queue("ov.global.low", false, kPriorityLow);
    static queue* const background = new queue("ov.global.background", false, kPriorityBackground);
    switch (priority) {
    case kPriorityHigh:
        return *high;
    case kPriorityDefault:
        return *normal;
    case kPriorityLow:
        return *low;
    case kPriorityBackground:
        return *background;
    default:
        throw std::invalid_argument("no global queue of priority " + std::to_string(priority));
    }
}

}  // namespace orvane::async
