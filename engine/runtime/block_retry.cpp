#include "engine/runtime/block_retry.h"

#include <cerrno>
#include <cstring>

namespace {

int64_t align_down(int64_t v, int32_t bs)
{
    return v - v % bs;
}

void mark_bad(BlockRetry& st, uint8_t* dst, int64_t offset, int32_t len)
{
    memset(dst, 0, static_cast<size_t>(len));
    const int64_t end = offset + len;
    st.bad_blocks += (align_down(end + st.block_size - 1, st.block_size) - align_down(offset, st.block_size)) /
                     st.block_size;
    if (st.first_bad < 0 || offset < st.first_bad)
        st.first_bad = offset;
}

// The range failed as a whole. It is split on a block boundary near its
// middle and the halves read in order, lowest first, so a read that finds
// the medium's end leaves nothing further to try. A range within one block
// is what cannot be read.
void pieces(BlockRetry& st, const ExactRead& read, uint8_t* dst, int64_t offset, int32_t len)
{
    const int32_t bs = st.block_size;
    const int64_t end = offset + len;
    const int64_t next_boundary = align_down(offset, bs) + bs;
    if (next_boundary >= end) {
        mark_bad(st, dst, offset, len);
        return;
    }
    int64_t mid = align_down(offset + len / 2, bs);
    if (mid <= offset)
        mid = next_boundary;
    const int64_t parts[2][2] = {{offset, mid}, {mid, end}};
    for (const auto& part : parts) {
        const int64_t o = part[0];
        const int32_t n_want = static_cast<int32_t>(part[1] - part[0]);
        uint8_t* d = dst + (o - offset);
        if (st.give_up || st.reads_left <= 0) {
            mark_bad(st, d, o, n_want);
            continue;
        }
        --st.reads_left;
        errno = 0;
        const int32_t n = read(d, o, n_want);
        if (n == n_want)
            continue;
        if (!st.first_errno)
            st.first_errno = n < 0 && errno ? errno : EIO;
        if (n == 0) {
            // The medium ends here: everything after it too.
            mark_bad(st, d, o, n_want);
            st.give_up = true;
            continue;
        }
        // The whole blocks of a short read came; the rest is unsure.
        int32_t good = 0;
        if (n > 0 && align_down(o + n, bs) > o)
            good = static_cast<int32_t>(align_down(o + n, bs) - o);
        pieces(st, read, d + good, o + good, n_want - good);
    }
}

}  // namespace

void retry_in_pieces(BlockRetry& st, const ExactRead& read, uint8_t* dst, int64_t offset, int32_t len)
{
    if (len <= 0 || offset < 0 || st.block_size <= 0)
        return;
    pieces(st, read, dst, offset, len);
}
