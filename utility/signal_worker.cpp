#include "utility/signal_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvane {

class SignalWorker::Impl {
public:
    enum State : int { Idle = 0, Signalled = 1, Stop = 2 };

    void run();
    void stop();

    uint32_t delay = 0;
    std::function<void()> task;
    bool repeat = true;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> started{false};
    std::atomic<int> state{Idle};
    uint64_t cancels = 0;  // under the mutex
    std::mutex mutex;
    std::condition_variable condition;
};

// Every change of state happens under the mutex and the worker checks the
// state under it before each wait, so no wake-up falls between the two.
void SignalWorker::Impl::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        int s = state.load();
        if (s == Stop)
            break;
        if (s == Idle) {
            condition.wait(lock);
            continue;
        }
        // Signalled: wait the full delay from now unless the signal is
        // withdrawn. A cancel followed at once by a new signal starts the
        // wait again, so a burst of events runs the task once, a full delay
        // after the last of them.
        if (delay != 0) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
            uint64_t seen = cancels;
            while (state.load() == Signalled && std::chrono::steady_clock::now() < deadline) {
                condition.wait_until(lock, deadline);
                if (cancels != seen) {
                    seen = cancels;
                    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
                }
            }
        }
        if (state.load() != Signalled)
            continue;
        lock.unlock();
        if (task)
            task();
        lock.lock();
        if (!repeat && state.load() == Signalled)
            state = Idle;
    }
    running = false;
}

void SignalWorker::Impl::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = Stop;
        condition.notify_all();
    }
    if (started.load() && thread.joinable())
        thread.join();
    started = false;
}

SignalWorker::SignalWorker() : impl_(std::make_unique<Impl>()) {}

SignalWorker::~SignalWorker()
{
    impl_->stop();
}

void SignalWorker::setTask(uint32_t delayMs, std::function<void()> task, bool repeat)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delay = delayMs;
    impl_->task = std::move(task);
    impl_->repeat = repeat;
}

void SignalWorker::signal()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state.load() == Impl::Stop)
        return;
    impl_->state = Impl::Signalled;
    if (!impl_->started.load()) {
        try {
            impl_->running = true;
            impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
            impl_->started = true;
        } catch (const std::system_error& e) {
            impl_->running = false;
            throw std::system_error(e.code(), "thread constructor failed");
        }
    }
    impl_->condition.notify_all();
}

void SignalWorker::cancel()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state.load() == Impl::Stop)
        return;
    impl_->state = Impl::Idle;
    ++impl_->cancels;
    impl_->condition.notify_all();
}

}  // namespace orvane
