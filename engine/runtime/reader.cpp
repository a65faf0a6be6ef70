#include "engine/runtime/reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/runtime/block_retry.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "os/block_device.h"
#include "utility/fs.h"

namespace {

using Lock = std::unique_lock<std::mutex>;
using Clock = std::chrono::steady_clock;

// Waits wake on their signal at once; the slice only bounds how late an
// abort or stop request, which signals nobody, is noticed.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kDataWaitReport = std::chrono::seconds(5);

bool cancelled()
{
    return progress_aborted() || progress_stopped();
}

int32_t ring_bytes(const Reader* r)
{
    return r->buf_count * r->buf_size;
}

// Marks a buffer free for the filler. A copy of it in the tail is no longer
// its content once it is refilled, so the tail's valid part ends before it.
void release_locked(Reader* r, int i)
{
    r->win_valid = 0;
    r->buffers[i].filled.store(0, std::memory_order_release);
    int64_t at = static_cast<int64_t>(i) * r->buf_size;
    if (r->tail_len > at)
        r->tail_len = static_cast<int32_t>(at);
}

void release_buffer(Reader* r, int i)
{
    if (!r->thread_running) {
        release_locked(r, i);
        return;
    }
    {
        Lock lock(r->mutex);
        release_locked(r, i);
    }
    r->buffers[i].space_cond.notify_one();
}

void empty_all_locked(Reader* r)
{
    r->win_valid = 0;
    for (int i = 0; i < r->buf_count; ++i)
        r->buffers[i].filled.store(0, std::memory_order_release);
    r->tail_len = 0;
}

void notify_all_conditions(Reader* r)
{
    for (int i = 0; i < r->buf_count; ++i) {
        r->buffers[i].data_cond.notify_all();
        r->buffers[i].space_cond.notify_all();
    }
    r->seek_cond.notify_all();
}

bool interrupted(const Reader* r)
{
    return cancelled() || r->quit.load(std::memory_order_relaxed);
}

// The pause after a slow read, cut short by an abort, stop or rd_stop.
void slow_pause(Reader* r)
{
    for (int32_t left = r->slow_pause_ms; left > 0 && !interrupted(r); left -= 50)
        ov_usleep(static_cast<unsigned long>(std::min(left, 50)) * 1000);
}

// One read of len bytes at a byte offset through the filling File: the
// bytes read (len in full when all came), -1 with errno. A retry is quiet:
// its failures are what the retries are for, and the blocks that stay
// unreadable are reported once.
int32_t read_at(Reader* r, uint8_t* dst, int64_t offset, int32_t len, bool retry)
{
    errno = 0;
    int32_t n;
    if (retry) {
        n = file_read_at(r->file, dst, len, offset);
    } else if (file_seek(r->file, offset) != 0) {
        if (!errno)
            errno = EIO;
        return -1;
    } else {
        errno = 0;
        n = file_read(r->file, dst, len);
    }
    if (n < 0) {
        if (!errno)
            errno = file_error(r->file) ? file_error(r->file) : EIO;
        return -1;
    }
    // A medium whose size is no multiple of the block size ends inside its
    // last block: the rest of that block reads as zeros.
    const int64_t end = r->stop_block * r->block_size;
    if (n < len && offset + len == end && len - n < r->block_size) {
        memset(dst + n, 0, static_cast<size_t>(len - n));
        n = len;
    }
    return n;
}

// Adds the blocks [first, end) to the runs counted; how many were not yet.
int64_t count_bad_run(std::map<int64_t, int64_t>& runs, int64_t first, int64_t end)
{
    int64_t added = end - first;
    auto it = runs.upper_bound(first);
    if (it != runs.begin() && std::prev(it)->second >= first)
        --it;
    int64_t from = first, to = end;
    while (it != runs.end() && it->first <= end) {
        added -= std::max<int64_t>(0, std::min(end, it->second) - std::max(first, it->first));
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = runs.erase(it);
    }
    runs.emplace(from, to);
    return added;
}

// Whether reading from block on goes on in a dead stretch: the block lies
// in a run this reader found unreadable already. Anywhere else, reading
// starts afresh and a failed chunk gets its whole retry budget.
bool in_known_bad_run(const Reader* r, int64_t block)
{
    auto it = r->bad_runs.upper_bound(block);
    return it != r->bad_runs.begin() && std::prev(it)->second > block;
}

// After a read that took more than a second: recorded once until cleared,
// then the pause that lets a struggling device recover.
void note_slow(Reader* r, int64_t block)
{
    if (!r->slow.exchange(1))
        r->slow_block.store(block, std::memory_order_relaxed);
    slow_pause(r);
}

// Fills the buffer from next_block in chunks of blocks_per_read blocks.
// 0 full, 1 the last buffer before stop_block (zeroed past len), -1 when an
// abort, stop or rd_stop cut it short; next_block moves only when it is
// filled, so an interrupted fill leaves the ring where it was (and its
// unreadable blocks are counted when it is filled again).
int fill_buffer(Reader* r, ReaderBuffer* b)
{
    const int64_t first = r->next_block;
    const int32_t want = r->buf_size / r->block_size;
    int32_t got = 0;
    std::vector<std::pair<int64_t, int64_t>> bad;
    bool at_stop = false;
    while (got < want) {
        if (interrupted(r))
            break;
        const int64_t block = first + got;
        if (block >= r->stop_block) {
            at_stop = true;
            break;
        }
        int32_t chunk = std::min(r->blocks_per_read, want - got);
        if (block + chunk >= r->stop_block) {
            chunk = static_cast<int32_t>(r->stop_block - block);
            at_stop = true;
        }
        uint8_t* dst = b->data + static_cast<int64_t>(got) * r->block_size;
        const int32_t bytes = chunk * r->block_size;

        const int64_t t0 = time_usec();
        const int32_t n = read_at(r, dst, block * r->block_size, bytes, false);
        const int err = n == bytes ? 0 : (n < 0 && errno ? errno : EIO);
        const bool slow = time_usec() - t0 > BLOCK_RETRY_SLOW_USEC;
        if (err) {
            // The chunk counts as read: the scan goes on over the bad area.
            // Its blocks are read again in smaller pieces, so that only those
            // that cannot be read become zeros rather than whatever was there;
            // a device that failed slowly is not asked again.
            BlockRetry retry;
            retry.block_size = r->block_size;
            retry.give_up = slow;
            const int32_t good = std::max(n, 0) / r->block_size * r->block_size;
            retry_chunk(
                retry, &r->dead_stretch,
                [r](uint8_t* to, int64_t offset, int32_t len) { return read_at(r, to, offset, len, true); },
                [r](int64_t offset, bool slow_read) {
                    if (slow_read)
                        note_slow(r, offset / r->block_size);
                    return interrupted(r);
                },
                dst, block * r->block_size, good, bytes);
            if (retry.bad_blocks > 0) {
                // A failure is named by the first block of its run: a chunk
                // that goes on with the run of the chunk before names
                // nothing new, and a failure not yet reported is not
                // replaced by a later one the read-ahead met since.
                const int64_t first_bad = retry.first_bad / r->block_size;
                const bool continues = (!bad.empty() && bad.back().second == first_bad) ||
                                       (first_bad > 0 && in_known_bad_run(r, first_bad - 1));
                bad.insert(bad.end(), retry.bad_runs.begin(), retry.bad_runs.end());
                if (!continues && r->read_errno.load(std::memory_order_acquire) == 0) {
                    // The block first: a consumer that sees the errno sees its block.
                    r->error_block.store(first_bad, std::memory_order_relaxed);
                    r->read_errno.store(retry.first_errno ? retry.first_errno : err, std::memory_order_release);
                }
            }
        } else {
            r->dead_stretch = false;
        }
        got += chunk;
        if (slow)
            note_slow(r, block);
        if (at_stop)
            break;
    }

    if (got == want || at_stop) {
        for (const auto& [from, to] : bad)
            r->bad_blocks.fetch_add(count_bad_run(r->bad_runs, from, to), std::memory_order_relaxed);
    }
    b->len = got * r->block_size;
    b->start = first * r->block_size;
    if (got == want) {
        r->next_block = first + got;
        return 0;
    }
    if (at_stop) {
        r->next_block = first + got;
        memset(b->data + b->len, 0, static_cast<size_t>(r->buf_size - b->len));
        return 1;
    }
    int err = r->read_errno.load(std::memory_order_relaxed);
    log_error("%s: short read(%s): %s", "fill_buffer", r->path, err ? strerror(err) : "interrupted");
    b->len = 0;
    return -1;
}

// Waits until the buffer holds data. False when it never will: an abort or
// stop, or a reader thread that has ended.
bool wait_for_data(Reader* r, int i)
{
    ReaderBuffer& b = r->buffers[i];
    if (b.filled.load(std::memory_order_acquire))
        return true;
    if (!r->thread_running) {
        int rc = fill_buffer(r, &b);
        if (rc < 0)
            return false;
        b.filled.store(1, std::memory_order_release);
        return true;
    }
    Lock lock(r->mutex);
    auto report_at = Clock::now() + kDataWaitReport;
    while (!b.filled.load(std::memory_order_acquire)) {
        if (r->thread_done || cancelled())
            return false;
        b.data_cond.wait_for(lock, kPollSlice);
        if (Clock::now() >= report_at) {
            log_info("%s: timed out", "q_wait_for_data");
            report_at = Clock::now() + kDataWaitReport;
        }
    }
    return true;
}

void wait_for_space(Reader* r, ReaderBuffer& b)
{
    Lock lock(r->mutex);
    while (b.filled.load(std::memory_order_relaxed) && !r->seek_pending && !interrupted(r))
        b.space_cond.wait_for(lock, kPollSlice);
}

void rd_reader(Reader* r)
{
    int idx = 0;
    Lock lock(r->mutex, std::defer_lock);
    for (;;) {
        ReaderBuffer& b = r->buffers[idx];
        wait_for_space(r, b);
        lock.lock();
        if (interrupted(r))
            break;
        if (r->seek_pending) {
            // The consumer emptied the ring when it asked.
            r->next_block = r->seek_block;
            r->dead_stretch = in_known_bad_run(r, r->next_block);
            r->seek_pending = 0;
            idx = 0;
            lock.unlock();
            r->seek_cond.notify_all();
            continue;
        }
        if (b.filled.load(std::memory_order_relaxed)) {
            lock.unlock();
            continue;
        }
        const bool at_end = r->next_block >= r->stop_block;
        lock.unlock();

        int rc;
        if (at_end) {
            // The end buffer: length 0 tells the consumer the medium is over.
            memset(b.data, 0, static_cast<size_t>(r->buf_size));
            b.len = 0;
            b.start = r->next_block * r->block_size;
            rc = 1;
        } else {
            rc = fill_buffer(r, &b);
        }
        lock.lock();
        if (rc < 0)
            break;
        if (r->seek_pending) {
            // Bytes from before the seek: dropped, the seek restarts the ring.
            lock.unlock();
            continue;
        }
        b.filled.store(1, std::memory_order_release);
        lock.unlock();
        b.data_cond.notify_all();
        if (at_end) {
            lock.lock();
            break;
        }
        idx = idx + 1 == r->buf_count ? 0 : idx + 1;
    }
    r->thread_done = true;
    lock.unlock();
    notify_all_conditions(r);
}

void join_thread(Reader* r)
{
    if (r->thread.joinable())
        r->thread.join();
    r->thread_running = 0;
    r->threaded = 0;
}

void release_reader(Reader* r)
{
    rd_close(r);
    delete[] r->buffers;
    if (r->owns_storage)
        darray_free(r->storage);
    delete r;
}

}  // namespace

Reader* rd_new(const ReaderParams* p)
{
    if (!p || !p->path)
        return nullptr;
    if (p->block_size <= 0 || p->buf_size <= 0 || p->buf_size % p->block_size != 0) {
        log_error("bufsize must be multiple of blocksize");
        return nullptr;
    }
    if (p->buf_count < 2) {
        log_error("There must be at least 2 buffers");
        return nullptr;
    }
    if (p->stop_block == 0) {
        log_error("Missing rd stop_block param.");
        return nullptr;
    }
    if (p->start_block < 0 || p->max_request <= 0) {
        log_error("%s: bad reader parameters for %s", "rd_new", p->path);
        return nullptr;
    }
    if (strlen(p->path) >= sizeof(Reader::path)) {
        log_error("%s: path too long: %s", "rd_new", p->path);
        return nullptr;
    }
    const int64_t total = static_cast<int64_t>(p->buf_size) * p->buf_count + p->max_request;

    Reader* r = new Reader();
    strcpy(r->path, p->path);
    r->buf_size = p->buf_size;
    r->buf_count = p->buf_count;
    r->max_request = p->max_request;
    r->block_size = p->block_size;
    r->start_block = p->start_block;
    r->stop_block = p->stop_block;
    r->threaded = p->threaded;
    r->use_stdio = p->use_stdio;
    r->slow_pause_ms = 1000;
    r->storage = p->storage;
    if (!r->storage) {
        r->storage = darray_pool_get_named("reader");
        r->owns_storage = r->storage ? 1 : 0;
    }
    // The ring starts on a page boundary: the kernel copies into a
    // misaligned destination several times more slowly, and the allocator
    // hands large blocks out 16 bytes past a page.
    constexpr int64_t kRingAlign = 4096;
    if (!r->storage || total > INT32_MAX - kRingAlign || darray_grow(r->storage, total + kRingAlign) != 0) {
        log_error("%s: Can't allocate %d bytes of memory", "rd_new", static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
        release_reader(r);
        return nullptr;
    }
    {
        const uintptr_t base = reinterpret_cast<uintptr_t>(r->storage->data);
        r->data = r->storage->data + ((kRingAlign - base % kRingAlign) % kRingAlign);
    }
    r->tail = r->data + ring_bytes(r);
    r->buffers = new ReaderBuffer[static_cast<size_t>(r->buf_count)];
    for (int i = 0; i < r->buf_count; ++i) {
        r->buffers[i].data = r->data + static_cast<int64_t>(i) * r->buf_size;
        r->buffers[i].len = 0;
        r->buffers[i].start = 0;
    }

    // The largest read the device takes, tried where the scan begins: halve
    // from a whole buffer. A medium unreadable right there is still read,
    // one block at a time, with its bad blocks recorded as they come.
    File* probe = file_open(r->path, "rb", FILE_TYPE_FD);
    if (!probe) {
        log_error("Device %s could not be read with any block size.", r->path);
        release_reader(r);
        return nullptr;
    }
    int32_t blocks = r->buf_size / r->block_size;
    for (; blocks >= 1; blocks /= 2) {
        if (file_seek(probe, r->start_block * r->block_size) == 0 &&
            file_read(probe, r->data, blocks * r->block_size) >= 0)
            break;
    }
    file_free(&probe);
    if (blocks < 1) {
        log_warning("Device %s could not be read at block %lld; reading it block by block.", r->path,
                    static_cast<long long>(r->start_block));
        blocks = 1;
    }
    r->blocks_per_read = blocks;

    // rd_open: the filling File and the File of direct reads.
    r->file = file_open(r->path, "rb", r->use_stdio ? FILE_TYPE_STDIO : FILE_TYPE_FD);
    if (r->file)
        r->direct_file = file_open(r->path, "rb", FILE_TYPE_DEVICE);
    if (!r->file || !r->direct_file) {
        int err = errno;
        log_error("%s: open(%s): %s", "rd_open", r->path, strerror(err));
        release_reader(r);
        return nullptr;
    }

    r->next_block = r->start_block;
    r->dead_stretch = false;
    r->offset = 0;
    if (r->threaded) {
        try {
            r->thread = std::thread(rd_reader, r);
        } catch (const std::system_error& e) {
            log_error("%s: can't start the reader thread: %s", "rd_new", e.what());
            release_reader(r);
            return nullptr;
        }
        r->thread_running = 1;
    }
    return r;
}

uint8_t* rd_get(Reader* r, int32_t n, int32_t* granted)
{
    if (granted)
        *granted = 0;
    if (!r)
        return nullptr;
    if (n > r->max_request) {
        log_error("Maximum read request is %d, got %d", r->max_request, n);
        return nullptr;
    }
    // Consume the previous request: every buffer it passed over goes back
    // to the filler, not only the one it started in.
    const int32_t bs = r->buf_size;
    const int64_t next = static_cast<int64_t>(r->offset) + r->reqlen;
    const int64_t last = next / bs;
    for (int64_t k = r->offset / bs; k < last; ++k) {
        int i = static_cast<int>(k % r->buf_count);
        if (r->buffers[i].filled.load(std::memory_order_relaxed))
            release_buffer(r, i);
    }
    const int32_t ring = ring_bytes(r);
    r->offset = static_cast<int32_t>(next >= ring ? next - ring : next);
    r->reqlen = 0;
    int32_t g = rd_request(r, n);
    if (granted)
        *granted = g;
    return r->data + r->offset;
}

int32_t rd_request(Reader* r, int32_t n)
{
    if (!r)
        return 0;
    if (n < 0)
        n = 0;
    if (n <= r->reqlen) {
        r->reqlen = n;
        return n;
    }
    if (n > r->max_request) {
        log_error("Maximum request length exceeded, reqlen=%d, n=%d", r->reqlen, n);
        return 0;
    }
    const int32_t bs = r->buf_size;
    const int cur = r->offset / bs;
    if (r->win_valid && r->win_cur == cur) {
        // The per-block path: nothing changed since the window was walked.
        // Only the consumer releases buffers, and every release forgets the
        // window, so its buffers are still filled: no need to look at the
        // flags the filler thread writes (that would bounce their cache
        // line between the two cores at every block).
        if (r->offset + static_cast<int64_t>(n) <= r->win_end) {
            r->reqlen = n;
            return n;
        }
        if (r->win_hard) {
            r->reqlen = static_cast<int32_t>(std::max<int64_t>(0, r->win_end - r->offset));
            return r->reqlen;
        }
    }
    if (!r->buffers[cur].filled.load(std::memory_order_acquire) && !wait_for_data(r, cur)) {
        r->reqlen = 0;
        return 0;
    }
    const ReaderBuffer& cb = r->buffers[cur];
    int64_t avail = static_cast<int64_t>(cb.len) - (r->offset - static_cast<int64_t>(cur) * bs);
    if (avail < 0) {
        log_error("negative vlen");
        avail = 0;
    }
    // A short buffer is where the medium ends.
    bool hard = cb.len < bs;
    // Wait for each further buffer the request needs. The one it reads from
    // is never waited for: the consumer holds it, so that would never end.
    if (avail < n && !hard) {
        const int64_t ring = ring_bytes(r);
        int64_t end = static_cast<int64_t>(cur + 1) * bs;  // where the next buffer's bytes go
        int64_t expect = cb.start + bs;
        int i = cur + 1 == r->buf_count ? 0 : cur + 1;
        for (;; i = i + 1 == r->buf_count ? 0 : i + 1) {
            if (i == cur) {
                hard = true;  // the window reaches round the whole ring
                break;
            }
            if (avail >= n || !wait_for_data(r, i))
                break;
            const ReaderBuffer& b = r->buffers[i];
            if (b.start != expect)
                break;  // not the bytes that follow: never serve them as such
            const int64_t len = b.len;
            if (end >= ring) {
                // Past the ring's end the window goes on in the tail, which
                // copies exactly the buffers waited for here.
                const int64_t tail_off = end - ring;
                const int64_t take = std::min<int64_t>(len, r->max_request - tail_off);
                if (take <= 0) {
                    hard = true;
                    break;
                }
                if (r->tail_len < tail_off + take) {
                    const int64_t from = std::max<int64_t>(r->tail_len, tail_off);
                    memcpy(r->tail + from, b.data + (from - tail_off), static_cast<size_t>(tail_off + take - from));
                    r->tail_len = static_cast<int32_t>(tail_off + take);
                }
                avail += take;
                if (take < len) {
                    hard = true;
                    break;
                }
            } else {
                avail += len;
            }
            if (len < bs) {
                hard = true;  // the medium ends in this buffer
                break;
            }
            end += bs;
            expect += bs;
        }
    }
    r->win_cur = cur;
    r->win_end = r->offset + avail;
    r->win_hard = hard ? 1 : 0;
    r->win_valid = 1;
    r->reqlen = static_cast<int32_t>(std::min<int64_t>(n, avail));
    return r->reqlen;
}

int rd_seek(Reader* r, int64_t offset)
{
    if (!r)
        return -1;
    r->reqlen = 0;
    if (offset < 0 || offset > r->stop_block * r->block_size)
        return -1;
    const int32_t bs = r->buf_size;
    int i = r->offset / bs;
    for (int step = 0; step < r->buf_count; ++step) {
        ReaderBuffer& b = r->buffers[i];
        if (!b.filled.load(std::memory_order_acquire) || offset < b.start)
            break;
        if (offset < b.start + b.len) {
            r->offset = static_cast<int32_t>(static_cast<int64_t>(i) * bs + (offset - b.start));
            return 0;
        }
        release_buffer(r, i);
        i = i + 1 == r->buf_count ? 0 : i + 1;
    }

    // Not in the ring: reading restarts at the block.
    const int64_t block = offset / r->block_size;
    r->offset = static_cast<int32_t>(offset % r->block_size);
    if (r->thread_running) {
        Lock lock(r->mutex);
        empty_all_locked(r);
        if (!r->thread_done) {
            r->seek_block = block;
            r->seek_pending = 1;
            lock.unlock();
            notify_all_conditions(r);
            lock.lock();
            while (r->seek_pending && !r->thread_done && !cancelled())
                r->seek_cond.wait_for(lock, kPollSlice);
            if (!r->seek_pending)
                return 0;
            // Withdrawn: the thread is ending. The ring stays empty.
            r->seek_pending = 0;
            if (!r->thread_done)
                return 0;
        }
        lock.unlock();
        // The thread has ended and takes no more seeks: fill in this thread.
        join_thread(r);
    }
    rd_flush(r);
    r->next_block = block;
    r->dead_stretch = in_known_bad_run(r, block);
    return 0;
}

void rd_flush(Reader* r)
{
    if (!r)
        return;
    if (!r->thread_running) {
        empty_all_locked(r);
        return;
    }
    {
        Lock lock(r->mutex);
        empty_all_locked(r);
    }
    for (int i = 0; i < r->buf_count; ++i)
        r->buffers[i].space_cond.notify_one();
}

void rd_stop(Reader* r)
{
    if (!r || !r->thread_running)
        return;
    {
        Lock lock(r->mutex);
        r->quit = true;
    }
    notify_all_conditions(r);
    join_thread(r);
    // What the thread filled stays: the consumer reads on, filling in its
    // own thread from where the thread left off.
    r->quit = false;
}

void rd_close(Reader* r)
{
    if (!r)
        return;
    rd_stop(r);  // the thread reads through file
    file_free(&r->file);
    file_free(&r->direct_file);
}

void rd_free(Reader* r)
{
    if (!r)
        return;
    release_reader(r);
}

int rd_direct_seek(Reader* r, int64_t offset)
{
    if (!r || !r->direct_file || file_seek(r->direct_file, offset) != 0)
        return -1;
    r->direct_pos = offset;
    return 0;
}

int32_t rd_direct_read(Reader* r, void* dest, int32_t length)
{
    if (!r || !dest || length <= 0)
        return -1;
    uint8_t* out = static_cast<uint8_t*>(dest);
    int32_t done = 0;
    const ReaderBuffer& b = r->buffers[r->offset / r->buf_size];
    if (b.filled.load(std::memory_order_acquire) && r->direct_pos >= b.start && r->direct_pos < b.start + b.len) {
        const int64_t in = r->direct_pos - b.start;
        done = static_cast<int32_t>(std::min<int64_t>(length, b.len - in));
        memcpy(out, b.data + in, static_cast<size_t>(done));
        r->direct_pos += done;
    }
    if (done < length && r->direct_file && file_seek(r->direct_file, r->direct_pos) == 0) {
        int32_t n = file_read(r->direct_file, out + done, length - done);
        if (n > 0) {
            done += n;
            r->direct_pos += n;
        }
    }
    return done;
}

int32_t rd_read_errno(Reader* r)
{
    return r ? r->read_errno.load(std::memory_order_acquire) : 0;
}

int64_t rd_error_block(Reader* r)
{
    return r ? r->error_block.load(std::memory_order_relaxed) : 0;
}

void rd_clear_error(Reader* r)
{
    if (!r)
        return;
    // The block first: the filler names a new failure only once the errno
    // is clear, and its block must not be cleared after it.
    r->error_block = 0;
    r->read_errno.store(0, std::memory_order_release);
}

int32_t rd_slow_detected(Reader* r)
{
    return r ? r->slow.load(std::memory_order_relaxed) : 0;
}

int64_t rd_slow_block(Reader* r)
{
    return r ? r->slow_block.load(std::memory_order_relaxed) : 0;
}

void rd_clear_slow(Reader* r)
{
    if (r)
        r->slow = 0;
}

int32_t rd_max_request(Reader* r)
{
    return r ? r->max_request : 0;
}

int64_t rd_bad_blocks(Reader* r)
{
    return r ? r->bad_blocks.load(std::memory_order_relaxed) : 0;
}

void rd_advise_sequential(Reader* r)
{
    // Read-ahead is kept per open file: both Files read from here on.
    for (File* f : {r ? r->file : nullptr, r ? r->direct_file : nullptr})
        if (const int fd = f ? file_fd(f) : -1; fd >= 0)
            os::advise_sequential(fd);
}
