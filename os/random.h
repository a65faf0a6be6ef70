#pragma once
// Random bytes from /dev/urandom, with a process-wide Mersenne Twister
// seeded from the clock when the device cannot give them.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace os {

void random_bytes(void* buf, size_t size);

// Fills buf from size / 8 + 1 drawn 64-bit words in memory order; returns the
// number of words drawn.
size_t fill_from_words(void* buf, size_t size, const std::function<uint64_t()>& draw);

}  // namespace os
