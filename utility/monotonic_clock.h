#pragma once
// The process-wide monotonic clock in seconds (slow-read timing, rate
// estimates).

namespace orvane {

// Seconds since an arbitrary start, never going back.
double monotonic_seconds();

}  // namespace orvane

// Start-up check of the clock; runs once before main.
void OVClockInit();
