#pragma once
// A medium's lock held for a scope (internal to the media sources).

#include "platform/media/media.h"

namespace orvane {

class Locked {
public:
    Locked(SharedMutex& m, bool exclusive) : m_(m) { m_.lock(exclusive); }
    ~Locked() noexcept(false)
    {
        if (held_)
            m_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void release()
    {
        if (held_) {
            held_ = false;
            m_.unlock();
        }
    }

private:
    SharedMutex& m_;
    bool held_ = true;
};

}  // namespace orvane
