#include "utility/extent.h"

namespace orvane {

void add_extent(std::vector<Extent>& extents, const Extent& extent)
{
    const uint64_t s = extent.first;
    const uint64_t n = extent.second;
    if (n == 0)
        return;
    // Ends are compared as start + length; differences keep them from
    // wrapping near the top of the 64-bit range.
    for (Extent& e : extents) {
        const uint64_t c = e.first;
        const uint64_t d = e.second;
        if (c <= s && s - c < d) {
            if (n <= d - (s - c))
                return;  // wholly inside
            e.second = (s - c) + n;
            return;
        }
        if (c <= s && s - c == d) {
            e.second = d + n;
            return;
        }
    }
    extents.push_back(extent);
}

}  // namespace orvane
