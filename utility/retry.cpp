/*
 * Calls an operation until it succeeds or its attempts run out, sleeping only between tries.
 */
#include "utility/retry.h"

#include "utility/fs.h"

namespace orvane {

bool retryWithDelay(const std::function<bool(unsigned, unsigned, bool)>& attempt, unsigned attempts,
                    unsigned delayMs)
{
    for (unsigned i = 0; i < attempts; ++i) {
        const bool last = i == attempts - 1;
        const bool ok = attempt(i, attempts, last);
        if (ok || last)
            return ok;
        if (delayMs != 0)
            ov_usleep(static_cast<unsigned long>(delayMs) * 1000);
    }
    // Reached only with attempts 0, when attempt is never called.
    return false;
}

}  // namespace orvane
