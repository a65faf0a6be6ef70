#pragma once
// System calls repeated for as long as a signal interrupts them. A short count
// is returned as it is: none of them loops to complete a transfer.

#include <sys/types.h>
#include <cstddef>

extern "C" {
ssize_t ov_pread(int fd, void* buf, size_t size, off_t offset);
ssize_t ov_pwrite(int fd, const void* buf, size_t size, off_t offset);
ssize_t ov_write(int fd, const void* buf, size_t size);
ssize_t ov_send(int sock, const void* buf, size_t size, int flags);
ssize_t ov_recv(int sock, void* buf, size_t size, int flags);
}
