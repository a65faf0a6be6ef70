#include "utility/power.h"

#include <cerrno>
#include <unistd.h>

#include "os/idle_inhibit.h"

namespace orvane {

PowerImpLinux::~PowerImpLinux()
{
    allowIdleSleep();
}

void PowerImpLinux::preventIdleSleep()
{
    if (token_ >= 0)
        return;
    // The lock names the program both as the one who holds it and as the
    // reason, which is what the system's inhibitor list shows the user.
    const std::string name = program_invocation_short_name;
    token_ = os::inhibit_idle(name, name);
}

void PowerImpLinux::allowIdleSleep()
{
    if (token_ < 0)
        return;
    close(token_);
    token_ = -1;
}

Power::Power() : imp_(std::make_unique<PowerImpLinux>()) {}

Power::Power(std::unique_ptr<PowerImp> imp) : imp_(std::move(imp)) {}

Power::~Power() = default;

void Power::preventIdleSleep()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The system calls stay under the mutex so a take and a give-back never
    // reach the system out of order.
    if (count_++ == 0 && imp_)
        imp_->preventIdleSleep();
}

void Power::allowIdleSleep()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ <= 0)
        return;
    if (count_-- == 1 && imp_)
        imp_->allowIdleSleep();
}

int32_t Power::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace orvane
