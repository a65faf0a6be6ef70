#pragma once
// OV::SignalWorker: runs one task on its own thread a fixed delay after it was
// signalled, once or, with repeat on, again and again while it stays
// signalled. Any thread may signal it or withdraw the signal; the engine
// debounces device events with one.

#include <cstdint>
#include <functional>
#include <memory>

namespace orvane {

class SignalWorker {
public:
    SignalWorker();
    SignalWorker(const SignalWorker&) = delete;
    SignalWorker& operator=(const SignalWorker&) = delete;
    // Stops and joins the worker (a run in progress finishes first). Must not
    // run on the worker thread.
    ~SignalWorker();

    // Called before the first signal. A delay of 0 runs at once.
    void setTask(uint32_t delayMs, std::function<void()> task, bool repeat);
    // Signals the worker, starting its thread on the first call. Throws
    // std::system_error("thread constructor failed") when it cannot.
    void signal();
    // Withdraws the signal; a wait in progress ends without running the task.
    // A signal right after it starts the full delay again.
    void cancel();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
