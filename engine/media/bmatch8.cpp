/*
 * Matches one pattern against successive buffers, keeping all progress in the Bmatch8 between
 * calls. Creation turns the pattern into a bit table and a copied tail; a search first settles
 * comparisons left over from the previous buffer, then scans on from the resume point. The caller
 * repeats the search on one buffer until it returns 0, because only that return prepares the
 * matcher for the next buffer.
 */
#include "engine/media/bmatch8.h"

#include <algorithm>
#include <cstring>
#include <new>

Bmatch8* bmatch8_new()
{
    Bmatch8* m = new (std::nothrow) Bmatch8;
    if (!m)
        return nullptr;
    m->valid = 1;
    std::memset(m->table, 0xFF, sizeof m->table);
    return m;
}

int bmatch8_create(Bmatch8* m, const uint8_t* pattern, const uint8_t* mask, int length)
{
    std::memset(m->table, 0xFF, sizeof m->table);
    delete[] m->tail;
    delete[] m->tail_mask;
    m->tail = nullptr;
    m->tail_mask = nullptr;
    m->tail_len = 0;
    m->pending.clear();
    m->ready.clear();
    m->pending_done = false;
    if (length > 8) {
        m->tail_len = length - 8;
        m->tail = new uint8_t[static_cast<size_t>(m->tail_len)];
        std::memcpy(m->tail, pattern + 8, static_cast<size_t>(m->tail_len));
        if (mask) {
            m->tail_mask = new uint8_t[static_cast<size_t>(m->tail_len)];
            std::memcpy(m->tail_mask, mask + 8, static_cast<size_t>(m->tail_len));
        }
    }
    int prefix = std::min(length, 8);
    for (int i = 0; i < prefix; ++i) {
        // A clear bit i in an entry means that byte fits pattern position i: for "ab", table['a']
        // is 0xFE and table['b'] is 0xFD.
        uint8_t bit = static_cast<uint8_t>(1u << i);
        if (!mask || mask[i] != 0) {
            m->table[pattern[i]] &= static_cast<uint8_t>(~bit);
        } else {
            // A zero mask byte fits any value, so the bit is cleared in all 256 entries.
            for (auto& entry : m->table)
                entry &= static_cast<uint8_t>(~bit);
        }
    }
    m->prefix_len = static_cast<uint8_t>(prefix);
    m->state = 0xFF;
    m->accept_bit = static_cast<uint8_t>(1u << (prefix - 1));
    m->resume = 0;
    return 0;
}

namespace {

bool tail_byte_matches(const Bmatch8* m, int32_t index, uint8_t v)
{
    if (m->tail_mask)
        return ((v ^ m->tail[index]) & m->tail_mask[index]) == 0;
    return v == m->tail[index];
}

// Continues every pending partial match at the start of a new buffer.
void advance_pending(Bmatch8* m, const uint8_t* buf, int64_t len)
{
    std::vector<int32_t> still;
    for (int32_t matched : m->pending) {
        int64_t k = 0;
        bool differs = false;
        while (matched < m->tail_len && k < len) {
            if (!tail_byte_matches(m, matched, buf[k])) {
                differs = true;
                break;
            }
            ++matched;
            ++k;
        }
        if (differs)
            continue;
        if (matched == m->tail_len)
            m->ready.push_back(static_cast<int32_t>(k));
        else
            still.push_back(matched);
    }
    m->pending.swap(still);
    // Hand completed matches out in buffer order.
    std::sort(m->ready.begin(), m->ready.end(), std::greater<int32_t>());
}

}  // namespace

int64_t bmatch8_search(Bmatch8* m, const uint8_t* buf, int64_t len)
{
    if (!m || !m->valid)
        return -1;
    // Runs once per buffer: partial matches added by the scan below continue in the next buffer
    // and must not be compared with the start of this one.
    if (!m->pending_done) {
        m->pending_done = true;
        if (!m->pending.empty())
            advance_pending(m, buf, len);
    }
    // These end at most tail_len bytes in, before any match the scan can find, so returning them
    // first, smallest from the back, keeps offsets ascending.
    if (!m->ready.empty()) {
        int64_t k = m->ready.back();
        m->ready.pop_back();
        return k;
    }
    const uint8_t accept = m->accept_bit;
    uint8_t state = m->state;
    for (int64_t i = m->resume; i < len; ++i) {
        // The shift brings in a 0, which starts a new attempt at every byte. Input "ab" takes the
        // state from 0xFF to 0xFE to 0xFD, where clear bit 1 is the hit.
        state = static_cast<uint8_t>((state << 1) | m->table[buf[i]]);
        if (state & accept)
            continue;
        m->total += i + 1 - m->resume;
        // Resuming behind the prefix rather than the tail lets overlapping matches be found.
        m->resume = static_cast<int32_t>(i + 1);
        if (m->tail_len == 0) {
            m->state = state;
            return i + 1;
        }
        int64_t avail = std::min<int64_t>(len - (i + 1), m->tail_len);
        int32_t j = 0;
        while (j < avail && tail_byte_matches(m, j, buf[i + 1 + j]))
            ++j;
        if (j == m->tail_len) {
            m->state = state;
            return i + 1 + m->tail_len;
        }
        // The buffer ended first: with len 100, a 4-byte tail and i = 97, two bytes fit and 2 is
        // kept.
        if (j == avail)
            m->pending.push_back(j);
    }
    // The state is carried over so that a prefix can straddle two buffers.
    m->state = state;
    m->total += len - m->resume;
    m->resume = 0;
    m->pending_done = false;
    return 0;
}

void bmatch8_free(Bmatch8** m)
{
    if (!m || !*m)
        return;
    delete[] (*m)->tail;
    delete[] (*m)->tail_mask;
    delete *m;
    *m = nullptr;
}
