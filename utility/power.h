#pragma once
// OV::Power: the guard that keeps the computer from idle sleep while the
// engine works. Commands take it when they start and give it back when they
// end; nested and overlapping commands share one system hold, which the
// guard's implementation (OV::PowerImp) starts on the first take and ends on
// the last give-back.

#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane {

// How the guard talks to the system.
class PowerImp {
public:
    virtual ~PowerImp() = default;
    virtual void preventIdleSleep() = 0;
    virtual void allowIdleSleep() = 0;
};

// Over logind's idle inhibitor: the token is the lock's descriptor.
class PowerImpLinux : public PowerImp {
public:
    PowerImpLinux() = default;
    PowerImpLinux(const PowerImpLinux&) = delete;
    PowerImpLinux& operator=(const PowerImpLinux&) = delete;
    // Closes a lock still held, so it does not outlive the guard.
    ~PowerImpLinux() override;

    void preventIdleSleep() override;
    void allowIdleSleep() override;

private:
    int token_ = -1;
};

class Power {
public:
    // With the system's implementation.
    Power();
    explicit Power(std::unique_ptr<PowerImp> imp);
    Power(const Power&) = delete;
    Power& operator=(const Power&) = delete;
    virtual ~Power();

    // Takes the guard; the first holder starts the system hold.
    void preventIdleSleep();
    // Gives it back; the last holder ends the hold. Without a holder nothing
    // happens.
    void allowIdleSleep();
    // The number of current holders.
    int32_t count();

private:
    std::mutex mutex_;
    int32_t count_ = 0;
    std::unique_ptr<PowerImp> imp_;
};

}  // namespace orvane
