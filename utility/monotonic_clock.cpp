#include "utility/monotonic_clock.h"

#include <cerrno>
#include <ctime>

#include "utility/console_log.h"

namespace orvane {

double monotonic_seconds()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace orvane

// CLOCK_MONOTONIC already counts in nanoseconds, so there is no time base to
// store; the start-up check only reports a clock the system cannot give.
void OVClockInit()
{
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0)
        OV::log::print(7, "%s: clock_getres failed: %d", "OVClockInit", errno);
}

namespace {
const int clockInitialised = (OVClockInit(), 0);
}  // namespace
