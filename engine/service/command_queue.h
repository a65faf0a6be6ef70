#pragma once
// The engine's command queue and the engine thread's loop: any thread
// appends encoded messages; the engine thread takes them one at a time, in
// order, and runs each one's handler.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/service/command_message.h"
#include "utility/buffer.h"

namespace VH {

// Unbounded FIFO of messages. The mutex guards only the queue: it is never
// held while a handler runs.
class CommandQueue {
public:
    // Appends a copy and wakes one waiting taker.
    void push(const orvane::Buffer& message);
    // Waits while the queue is empty, then takes the front.
    orvane::Buffer pop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<orvane::Buffer> messages_;
};

// The engine thread's body: names the calling thread "vh.engine", then runs
// the messages' handlers in order until it has run message 0. afterEach, when
// set, runs after every handler.
void runCommandLoop(CommandQueue& queue, CommandHandler& handler, const std::function<void()>& afterEach = {});

}  // namespace VH
