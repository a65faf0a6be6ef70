/*
 * Keeps one process-wide set of descriptor numbers: a number enters when kept, is duplicated for
 * each request that borrows it, and leaves the set before it is closed.
 */
#include "helpers/device/kept_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace orvane::helper {

namespace {
std::mutex kept_mutex;
std::set<int> kept;
}  // namespace

void keep_descriptor(int fd)
{
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept.insert(fd);
}

int borrow_descriptor(int fd)
{
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (!kept.count(fd)) {
        errno = EBADF;
        return -1;
    }
    // Copied while still locked, so no closer can act between check and copy.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int close_kept_descriptor(int fd)
{
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (!kept.erase(fd)) {
            errno = EBADF;
            return -1;
        }
    }
    return ::close(fd);
}

}  // namespace orvane::helper
