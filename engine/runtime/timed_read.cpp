#include "engine/runtime/timed_read.h"

#include <aio.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Timed reads whose control block still exists, in any thread.
std::atomic<int> g_pending{0};

// One asynchronous request and the buffer it reads into. It lives until both
// the caller has returned and, after a time-out, the background task has
// collected the request: the kernel side may still write into the buffer.
// The buffer is page-aligned: a descriptor opened for direct I/O (a device
// whose cache is bypassed) refuses a buffer that is not block-aligned.
struct AIOControlBlock {
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    aiocb request{};
    std::unique_ptr<uint8_t, Free> storage;

    AIOControlBlock(int fd, size_t size, off_t offset) : storage(allocate(size))
    {
        request.aio_fildes = fd;
        request.aio_offset = offset;
        request.aio_buf = storage.get();
        request.aio_nbytes = size;
        request.aio_sigevent.sigev_notify = SIGEV_NONE;
        g_pending.fetch_add(1);
    }
    ~AIOControlBlock() { g_pending.fetch_sub(1); }
    uint8_t* data() { return storage.get(); }
    static uint8_t* allocate(size_t size)
    {
        void* p = nullptr;
        if (posix_memalign(&p, 4096, size ? size : 1) != 0)
            throw std::bad_alloc();
        return static_cast<uint8_t*>(p);
    }
    AIOControlBlock(const AIOControlBlock&) = delete;
    AIOControlBlock& operator=(const AIOControlBlock&) = delete;
};

void collect_when_done(AIOControlBlock& cb)
{
    while (::aio_error(&cb.request) == EINPROGRESS)
        ::usleep(200000);
    ::aio_return(&cb.request);
}

// Polls the abandoned request until it ends, holding the control block.
void collect_in_background(const std::shared_ptr<AIOControlBlock>& cb)
{
    try {
        std::thread([cb] { collect_when_done(*cb); }).detach();
    } catch (const std::system_error&) {
        // No thread to hand it to: the buffer must outlive the request.
        collect_when_done(*cb);
    }
}

}  // namespace

ssize_t aio_pread_timed(int fd, void* dst, size_t size, off_t offset, const timespec* limit,
                        const std::atomic<int>* cancel)
{
    if (!limit || limit->tv_sec < 0 || limit->tv_nsec < 0 || limit->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<AIOControlBlock> cb;
    try {
        cb = std::make_shared<AIOControlBlock>(fd, size, offset);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };

    while (::aio_read(&cb->request) != 0) {
        if (errno != EAGAIN)
            return -1;
        if (elapsed() >= limit->tv_sec) {
            errno = EIO;
            return -1;
        }
        ::sleep(1);
    }

    const aiocb* list[1] = {&cb->request};
    int waited = ::aio_suspend(list, 1, limit);
    if (waited == 0 && ::aio_error(&cb->request) != EINPROGRESS) {
        int status = ::aio_error(&cb->request);
        ssize_t result = ::aio_return(&cb->request);
        if (status <= 0 && result != -1) {
            if (size)
                std::memcpy(dst, cb->data(), size);
            return result;
        }
        errno = status;
        return -1;
    }
    int err = waited == 0 ? EAGAIN : errno;
    int status = ::aio_error(&cb->request);
    if (status == EINPROGRESS) {
        collect_in_background(cb);
        if (elapsed() >= limit->tv_sec - 1)
            err = EAGAIN;
    } else if (status != ECANCELED) {
        ::aio_return(&cb->request);
    }

    if (err == EINTR) {
        if ((!cancel || cancel->load() == 0) && limit->tv_sec >= 2) {
            timespec half{limit->tv_sec / 2, 0};
            return aio_pread_timed(fd, dst, size, offset, &half, nullptr);
        }
        errno = EINTR;
        return -1;
    }
    errno = err == EAGAIN ? EIO : err;
    return -1;
}

ssize_t aio_pread_10s(int fd, void* dst, size_t size, off_t offset, const std::atomic<int>* cancel)
{
    const timespec limit{10, 0};
    return aio_pread_timed(fd, dst, size, offset, &limit, cancel);
}

ssize_t aio_pread_5s(int fd, void* dst, size_t size, off_t offset, const std::atomic<int>* cancel)
{
    const timespec limit{5, 0};
    return aio_pread_timed(fd, dst, size, offset, &limit, cancel);
}

int aio_close(int fd)
{
    while (g_pending.load() > 0)
        ::sleep(1);
    return ::close(fd);
}
