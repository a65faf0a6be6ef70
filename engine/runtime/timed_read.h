#pragma once
// Reads from a device under a time limit with POSIX asynchronous I/O, so that
// a card that hangs on a bad area costs seconds instead of minutes. A read
// that outlives its limit is collected in the background; aio_close waits
// for every such read of the process before it closes a descriptor.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <sys/types.h>

// Reads size bytes at offset into dst. Returns the bytes read, or -1 with
// errno: EINVAL (no or a malformed limit), ENOMEM, EIO (time-out, or a queue
// that stayed full), EINTR (interrupted and not retried) or the read's own
// error. An interrupted wait is retried once with half the limit unless the
// cancel flag holds a non-zero value or the limit is below 2 seconds.
ssize_t aio_pread_timed(int fd, void* dst, size_t size, off_t offset, const timespec* limit,
                        const std::atomic<int>* cancel);
ssize_t aio_pread_10s(int fd, void* dst, size_t size, off_t offset, const std::atomic<int>* cancel);
ssize_t aio_pread_5s(int fd, void* dst, size_t size, off_t offset, const std::atomic<int>* cancel);
// Waits while any timed read of the process is still pending, then closes fd.
int aio_close(int fd);
