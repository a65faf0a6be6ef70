#pragma once
// Bob Jenkins' lookup3 "hashlittle" (public domain): the 32-bit hash of the
// string-keyed tables. Results equal the published reference for any
// alignment of the key.

#include <cstddef>
#include <cstdint>

uint32_t hashlittle(const void* key, size_t length, uint32_t initval);
