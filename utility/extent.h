#pragma once
// Byte extents (start, length) collected into a list that merges an addition
// into the extent it continues or overlaps from inside; best fed in ascending
// order, as a cluster chain yields them.

#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

using Extent = std::pair<uint64_t, uint64_t>;  // start, length

// Adds (start, length): nothing when it lies inside an extent, extends the
// extent it starts in or directly follows, else appends it. An extended extent
// is not merged with the ones after it.
void add_extent(std::vector<Extent>& extents, const Extent& extent);

}  // namespace orvane
