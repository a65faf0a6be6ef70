#include "engine/runtime/block_retry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "engine/runtime/engine_util.h"

namespace {

int64_t align_down(int64_t v, int32_t bs)
{
    return v - v % bs;
}

struct Piece {
    int64_t offset;
    int32_t len;
    // The bytes just before it, or just after it, were read: the piece
    // holds an edge of an unreadable stretch.
    bool good_before = false;
    bool good_after = false;
};

}  // namespace

// A failed piece next to bytes that were read holds an edge of the
// unreadable stretch: it is halved next, so that each edge is found to the
// block for two reads a halving. Pieces inside the stretch wait their turn,
// halved breadth first, so that a stretch that fails all over spends the
// reads left on all of it alike rather than on its beginning.
void retry_in_pieces(BlockRetry& st, const ExactRead& read, uint8_t* dst, int64_t offset, int32_t len)
{
    if (len <= 0 || offset < 0 || st.block_size <= 0)
        return;
    const int32_t bs = st.block_size;
    int64_t medium_end = INT64_MAX;  // where a read found nothing more
    std::deque<Piece> failed{{offset, len, st.good_before, st.good_after}};
    std::vector<Piece> bad;
    while (!failed.empty()) {
        const Piece p = failed.front();
        failed.pop_front();
        const int64_t end = p.offset + p.len;
        const int64_t next_boundary = align_down(p.offset, bs) + bs;
        // Within one block, it is what cannot be read; once reading stops,
        // what is left is taken as it stands.
        if (next_boundary >= end || st.give_up || st.reads_left <= 0) {
            bad.push_back(p);
            continue;
        }
        int64_t mid = align_down(p.offset + p.len / 2, bs);
        if (mid <= p.offset)
            mid = next_boundary;
        Piece halves[2] = {{p.offset, static_cast<int32_t>(mid - p.offset), p.good_before, false},
                           {mid, static_cast<int32_t>(end - mid), false, p.good_after}};
        bool failed_half[2] = {false, false};
        bool read_well[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            Piece& half = halves[i];
            if (st.give_up || st.reads_left <= 0 || half.offset >= medium_end) {
                bad.push_back(half);
                continue;
            }
            --st.reads_left;
            uint8_t* d = dst + (half.offset - offset);
            errno = 0;
            const int32_t n = read(d, half.offset, half.len);
            if (n == half.len) {
                ++st.pieces_read;
                read_well[i] = true;
                if (i == 0)
                    halves[1].good_before = true;
                continue;
            }
            if (!st.first_errno)
                st.first_errno = n < 0 && errno ? errno : EIO;
            if (n == 0) {
                // The medium ends here: nothing after it is read again.
                medium_end = std::min(medium_end, half.offset);
                bad.push_back(half);
                continue;
            }
            // The whole blocks of a short read came; the rest is unsure.
            if (n > 0)
                ++st.pieces_read;
            if (n > 0 && align_down(half.offset + n, bs) > half.offset) {
                const int32_t good = static_cast<int32_t>(align_down(half.offset + n, bs) - half.offset);
                half.offset += good;
                half.len -= good;
                half.good_before = true;
            }
            failed_half[i] = true;
        }
        if (read_well[1])
            halves[0].good_after = true;
        for (int i = 1; i >= 0; --i)
            if (failed_half[i] && (halves[i].good_before || halves[i].good_after))
                failed.push_front(halves[i]);
        for (int i = 0; i < 2; ++i)
            if (failed_half[i] && !halves[i].good_before && !halves[i].good_after)
                failed.push_back(halves[i]);
    }

    std::sort(bad.begin(), bad.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (const Piece& p : bad) {
        memset(dst + (p.offset - offset), 0, static_cast<size_t>(p.len));
        const int64_t first = p.offset / bs;
        const int64_t end = (p.offset + p.len + bs - 1) / bs;
        // Pieces that do not start on a block may share one with the piece
        // before.
        if (!st.bad_runs.empty() && st.bad_runs.back().second >= first) {
            st.bad_blocks += std::max<int64_t>(0, end - std::max(first, st.bad_runs.back().second));
            st.bad_runs.back().second = std::max(end, st.bad_runs.back().second);
        } else {
            st.bad_blocks += end - first;
            st.bad_runs.emplace_back(first, end);
        }
        if (st.first_bad < 0 || p.offset < st.first_bad)
            st.first_bad = p.offset;
    }
}

void retry_chunk(BlockRetry& st, bool* dead, const ExactRead& read, const RetryWatch& watch, uint8_t* chunk,
                 int64_t offset, int32_t good, int32_t len)
{
    if (*dead) {
        st.reads_left = BLOCK_RETRY_READS_AFTER_DEAD;
        st.good_before = good > 0;
    }
    retry_in_pieces(
        st,
        [&](uint8_t* to, int64_t at, int32_t n) {
            const int64_t t0 = time_usec();
            const int32_t k = read(to, at, n);
            const int saved = errno;
            const bool slow = time_usec() - t0 > BLOCK_RETRY_SLOW_USEC;
            // A device that takes seconds per read is not asked again and
            // again.
            if ((watch && watch(at, slow)) || slow)
                st.give_up = true;
            errno = saved;
            return k;
        },
        chunk + good, offset + good, len - good);
    *dead = st.pieces_read == 0 && good == 0;
}
