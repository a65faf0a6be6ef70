#pragma once
// OV::RateEstimator: remaining time of a long operation (format, test, scan)
// from the mean of the rates measured between successive updates.

#include <cstdint>

namespace orvane {

class RateEstimator {
public:
    RateEstimator() = default;

    // Estimated seconds remaining after done of total units; 0 until two
    // updates a measurable time apart. Amount done going backwards restarts
    // the estimate, as does a first update.
    double update(uint64_t done, uint64_t total);
    // The same at a given time on the monotonic clock.
    double update(uint64_t done, uint64_t total, double now);

private:
    double lastTime_ = 0;
    uint64_t lastDone_ = 0;
    uint64_t samples_ = 0;
    uint64_t rateSum_ = 0;
    double estimate_ = 0;
};

}  // namespace orvane
