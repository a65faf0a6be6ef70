/*
 * Answers size and geometry questions about an open device through ioctls, and passes cache advice
 * and syncs on to the kernel. The descriptor remains the caller's and is not closed here. The
 * block count is built from the two single queries, and the read limit falls back to sysfs when
 * the ioctl gives nothing.
 */
#include "os/block_device.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

int device_block_size(int fd)
{
    int size = 0;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (ioctl(fd, BLKSSZGET, &size) != 0)
        return -1;
    return size;
}

int64_t device_size_bytes(int fd)
{
    uint64_t bytes = 0;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return -1;
    return static_cast<int64_t>(bytes);
}

int64_t device_block_count(int fd)
{
    int bs = device_block_size(fd);
    // Zero is refused along with -1, because the size is divided by it below.
    if (bs <= 0)
        return -1;
    int64_t bytes = device_size_bytes(fd);
    if (bytes < 0)
        return -1;
    // Whole blocks only: 1000000 bytes at 512 give 1953, and the last 64 bytes are not counted.
    return bytes / bs;
}

int64_t device_max_read_bytes(int fd, const std::string& deviceName, const std::string& sysRoot)
{
    unsigned short sectors = 0;
    if (fd >= 0 && ioctl(fd, BLKSECTGET, &sectors) == 0 && sectors > 0)
        return static_cast<int64_t>(sectors) * 512;
    if (!deviceName.empty()) {
        std::ifstream in(sysRoot + "/class/block/" + deviceName + "/queue/max_sectors_kb");
        long long kb = 0;
        if (in >> kb && kb > 0)
            return kb * 1024;
    }
    return -1;
}

bool set_no_cache(int fd)
{
    // Offset 0 with length 0 covers the whole file. posix_fadvise returns the error number itself
    // and does not set errno.
    return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

bool set_no_read_ahead(int fd)
{
    return posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;
}

bool advise_sequential(int fd)
{
    return posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
}

bool advise_will_need(int fd, int64_t offset, int64_t length)
{
    return posix_fadvise(fd, offset, length, POSIX_FADV_WILLNEED) == 0;
}

bool advise_normal(int fd)
{
    return posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL) == 0;
}

bool advise_dont_need(int fd, int64_t offset, int64_t length)
{
    return posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED) == 0;
}

int full_sync(int fd)
{
    int r;
    do {
        r = fsync(fd);
    } while (r == -1 && errno == EINTR);
    if (r != 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        // The flush and the advice may fail and change errno; neither counts as a failure of the
        // sync, so errno is put back.
        int saved = errno;
        ioctl(fd, BLKFLSBUF, 0);
        // The written pages stay cached otherwise (BLKFLSBUF needs rights we
        // may not have), and a read-back would come from memory.
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        errno = saved;
    }
    return 0;
}

}  // namespace os
