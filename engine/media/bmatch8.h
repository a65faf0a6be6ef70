#pragma once
// Bmatch8: finds a byte pattern (optionally masked) in a stream that arrives
// in buffers, without copying it. The first eight pattern bytes run through
// a shift-or automaton; longer patterns compare their tail at each prefix
// hit and carry a comparison cut by a buffer's end over to the next buffer.

#include <cstdint>
#include <vector>

struct Bmatch8 {
    uint8_t valid = 0;
    uint8_t prefix_len = 0;
    uint8_t accept_bit = 0;
    uint8_t state = 0xFF;
    int32_t resume = 0;
    int64_t total = 0;
    uint8_t table[256];
    uint8_t* tail = nullptr;
    uint8_t* tail_mask = nullptr;
    int32_t tail_len = 0;
    // Tail bytes matched so far by each partial match cut by a buffer end.
    std::vector<int32_t> pending;
    // Partial matches that completed in the current buffer, not yet returned.
    std::vector<int32_t> ready;
    bool pending_done = false;
};

Bmatch8* bmatch8_new();
int bmatch8_create(Bmatch8* m, const uint8_t* pattern, const uint8_t* mask, int length);
// Offset one past the end of the next match ending in this buffer (>= 1),
// 0 when none is left in it, -1 for an invalid matcher. Call again with the
// same buffer after a hit to get the next one.
int64_t bmatch8_search(Bmatch8* m, const uint8_t* buf, int64_t len);
void bmatch8_free(Bmatch8** m);
