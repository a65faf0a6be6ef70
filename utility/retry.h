#pragma once
// OV::retryWithDelay: runs an attempt until it succeeds or the attempts are
// used up, pausing between attempts (devices that were just unmounted or
// repartitioned often need a moment before they answer).

#include <functional>

namespace orvane {

// attempt(index from 0, attempts, is the last one). The result of the last
// attempt made; false for 0 attempts. No pause after the last attempt.
bool retryWithDelay(const std::function<bool(unsigned attempt, unsigned attempts, bool last)>& attempt,
                    unsigned attempts, unsigned delayMs);

}  // namespace orvane
