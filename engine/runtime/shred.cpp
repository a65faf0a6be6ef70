#include "engine/runtime/shred.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "utility/io.h"

namespace {

// Set from any thread, read by the shredding thread after every block.
std::atomic<bool> g_abort{false};

void report(const ShredPattern* p, const ShredProgress& progress)
{
    if (p->progress)
        p->progress(nullptr, &progress);
}

// Writes one whole block, going on after a partial write. The first EIO of a
// block is tried once more. Returns the bytes written; on failure err holds
// the errno value (0 when the device took no more bytes).
size_t write_block(int fd, const uint8_t* src, size_t length, int& err)
{
    size_t done = 0;
    bool retried = false;
    err = 0;
    while (done < length) {
        ssize_t w = ov_write(fd, src + done, length - done);
        if (w < 0) {
            if (errno == EIO && !retried) {
                retried = true;
                continue;
            }
            err = errno;
            break;
        }
        if (w == 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

}  // namespace

void shred_abort()
{
    g_abort.store(true, std::memory_order_relaxed);
}

int32_t shred_pattern_zero(const ShredPattern*, int32_t, uint8_t* buffer, size_t length)
{
    std::memset(buffer, 0, length);
    return 0;
}

int32_t shred_fd(int fd, int32_t block_size, uint64_t block_count, const ShredPattern* p)
{
    g_abort.store(false, std::memory_order_relaxed);
    // A start beyond `extra` would take block bytes from past the buffer.
    if (!p || !p->fill || block_size <= 0 || p->passes < 0 || p->extra < 0 || p->tail_bytes < 0 || p->period < 1 ||
        p->period - 1 > p->extra)
        return EINVAL;

    // A medium smaller than one block is all tail: one block of just that.
    const bool tailOnly = block_count == 0 && p->tail_bytes > 0;
    if (tailOnly)
        block_count = 1;
    ShredProgress progress{};
    progress.total_blocks = block_count;
    progress.pattern = p;
    progress.block_size = block_size;
    progress.passes = p->passes;

    const size_t blockBytes = static_cast<size_t>(block_size);
    const size_t tail = static_cast<size_t>(p->tail_bytes);
    const size_t bufferBytes = blockBytes + static_cast<size_t>(p->extra) + tail;
    // Zeroed, so that a pattern that fills less never writes stale memory.
    auto* buffer = static_cast<uint8_t*>(std::calloc(bufferBytes, 1));
    if (!buffer)
        return ENOMEM;
    // Written blocks are not read back: keep them out of the page cache.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);

    if (p->variant == 0) {
        progress.state = "spath";
        report(p, progress);
    }
    const char* passState = p->variant == 1 ? "shredf" : "shred";
    int32_t status = 0;
    for (int32_t pass = 1; pass <= p->passes && status == 0; ++pass) {
        progress.pass = pass;
        progress.block = 0;
        progress.state = passState;
        status = p->fill(p, pass, buffer, bufferBytes);
        if (status != 0) {
            progress.status = status;
            report(p, progress);
            break;
        }
        if (::lseek(fd, 0, SEEK_SET) < 0) {
            status = progress.status = errno;
            report(p, progress);
            break;
        }
        uint64_t written = 0;
        for (uint64_t i = 1; i <= block_count && !g_abort.load(std::memory_order_relaxed); ++i) {
            const bool last = i == block_count;
            const size_t length = (tailOnly ? 0 : blockBytes) + (last ? tail : 0);
            const uint8_t* src = buffer + written % static_cast<uint64_t>(p->period);
            int err = 0;
            size_t done = write_block(fd, src, length, err);
            written += done;
            if (done < length) {
                if (err == 0 && last)
                    break;  // the device ends inside its last block
                progress.block = i;
                status = progress.status = err != 0 ? err : EINVAL;
                report(p, progress);
                break;
            }
            progress.block = i;
            report(p, progress);
        }
        if (status != 0)
            break;
        if (g_abort.load(std::memory_order_relaxed)) {
            status = progress.status = ECANCELED;
            break;
        }
        progress.state = "sync";
        report(p, progress);
        // Written through the page cache, a device reports write errors only
        // here: a failed flush fails the shredding.
        if (::fsync(fd) != 0) {
            status = progress.status = errno;
            report(p, progress);
        }
    }
    std::free(buffer);
    progress.pass = 0;
    return status;
}
