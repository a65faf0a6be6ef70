#include "utility/rate_estimator.h"

#include "utility/monotonic_clock.h"

namespace orvane {

double RateEstimator::update(uint64_t done, uint64_t total)
{
    return update(done, total, monotonic_seconds());
}

double RateEstimator::update(uint64_t done, uint64_t total, double now)
{
    // A first update, or an amount done that went back (the operation began
    // again), starts afresh: done - lastDone would otherwise wrap around.
    if (!(lastTime_ > 0) || done < lastDone_) {
        lastTime_ = now;
        lastDone_ = done;
        samples_ = 0;
        rateSum_ = 0;
        estimate_ = 0;
        return estimate_;
    }
    if (now > lastTime_) {
        double rate = static_cast<double>(done - lastDone_) / (now - lastTime_);
        rateSum_ += static_cast<uint64_t>(rate);
        ++samples_;
        lastTime_ = now;
        lastDone_ = done;
        uint64_t average = rateSum_ / samples_;
        uint64_t left = total > done ? total - done : 0;
        estimate_ = average ? static_cast<double>(left) / static_cast<double>(average) : 0;
    }
    return estimate_;
}

}  // namespace orvane
