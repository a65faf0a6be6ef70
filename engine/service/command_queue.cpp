#include "engine/service/command_queue.h"

#include <pthread.h>

namespace VH {

void CommandQueue::push(const orvane::Buffer& message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
    }
    ready_.notify_one();
}

orvane::Buffer CommandQueue::pop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty(); });
    orvane::Buffer front = std::move(messages_.front());
    messages_.pop_front();
    return front;
}

void runCommandLoop(CommandQueue& queue, CommandHandler& handler, const std::function<void()>& afterEach)
{
    pthread_setname_np(pthread_self(), "vh.engine");
    for (;;) {
        orvane::Buffer message = queue.pop();
        const bool more = dispatchCommand(message, handler);
        if (afterEach)
            afterEach();
        if (!more)
            return;
    }
}

}  // namespace VH
