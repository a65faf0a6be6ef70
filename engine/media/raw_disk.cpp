/*
 * Opens a device node, asks the device for its block size and count, then reads and writes it at
 * absolute byte offsets. The three mode-specific openers go through open, which leaves one
 * descriptor in fd_ for the I/O, cache and sync calls. Those calls pass isOpen first and then
 * record their outcome in lastError_. The stream adapter adds a current position, which its reads
 * and writes move forward.
 */
#include "engine/media/raw_disk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/runtime/privhelper.h"
#include "engine/runtime/timed_read.h"
#include "os/block_device.h"
#include "os/udisks.h"
#include "utility/console_log.h"
#include "utility/error.h"
#include "utility/io.h"

namespace orvane {

namespace {
constexpr uint64_t kDefaultMaxRead = 131072;
}

// "disk2" becomes "/dev/rdisk2". The search is pinned to position 0, so "/dev/disk2" stays as it
// is.
RawDisk::RawDisk(const std::string& path) : path_(path.rfind("disk", 0) == 0 ? "/dev/r" + path : path) {}

RawDisk::~RawDisk()
{
    // In a destructor this reaches RawDisk::close, never an override in a derived class.
    close();
}

// Also resets errno and the last error, so a failure seen after the next call belongs to that
// call.
bool RawDisk::isOpen()
{
    if (fd_ == -1) {
        lastError_ = EINVAL;
        return false;
    }
    errno = 0;
    lastError_ = 0;
    return true;
}

bool RawDisk::open(int flags)
{
    lastError_ = 0;
    errno = 0;
    if (fd_ != -1)
        aio_close(fd_);
    fd_ = -1;
    lastError_ = 0;

    fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0);
    if (fd_ == -1) {
        lastError_ = errno;
        // Only a refusal for lack of rights is worth another route; a missing or busy node fails
        // here with its own errno.
        if (lastError_ != EACCES)
            return false;
        int fd = -1;
        if (ovprivhelper_is_started()) {
            fd = ovprivhelper_open(path_.c_str(), flags, 0);
            // The helper's error replaces EACCES. If the helper is not running, EACCES remains the
            // reported error.
            if (fd == -1)
                lastError_ = errno;
        }
        // Writing a disk the user has no rights on: the desktop's disk
        // service hands out a descriptor once polkit agrees.
        if (fd == -1 && (flags & O_ACCMODE) != O_RDONLY) {
            std::string ignored;
            fd = os::udisks_open_device_for_writing(path_, flags & O_EXCL, ignored);
        }
        if (fd == -1)
            return false;
        // A descriptor from either route is treated like one opened here: it goes through the same
        // device checks, and close releases it.
        fd_ = fd;
        errno = 0;
        lastError_ = 0;
    }

    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        lastError_ = errno;
        return false;
    }
    // Character and block devices both carry this bit.
    if (!(st.st_mode & 0x2000)) {
        // The file type bits are 0x2000 for a character device and 0x6000 for a block device,
        // while a regular file (0x8000) or a directory (0x4000) ends here.
        errno = EINVAL;
        lastError_ = EINVAL;
        return false;
    }
    int bs = os::device_block_size(fd_);
    if (bs < 0) {
        lastError_ = errno;
        return false;
    }
    int64_t count = os::device_block_count(fd_);
    if (count < 0) {
        lastError_ = errno;
        return false;
    }
    // Stored only once both queries have succeeded, so a failed query leaves the earlier values in
    // place.
    blockSize_ = static_cast<uint32_t>(bs);
    blockCount_ = static_cast<uint64_t>(count);
    if (blockSize_ == 0 || blockCount_ == 0) {
        log::print(2, "%s: Failed to get drive block counts: %u, %llu", path_, blockSize_, blockCount_);
        errno = EINVAL;
        lastError_ = EINVAL;
        return false;
    }
    int64_t most = os::device_max_read_bytes(fd_);
    // A device that reports no limit, or fails to answer, gets 128 KiB.
    maxRead_ = most > 0 ? static_cast<uint64_t>(most) : kDefaultMaxRead;
    return true;
}

bool RawDisk::openRead()
{
    return open(O_RDONLY);
}

bool RawDisk::openWrite()
{
    return open(O_WRONLY);
}

bool RawDisk::openReadWrite()
{
    return open(O_RDWR);
}

bool RawDisk::close()
{
    lastError_ = 0;
    errno = 0;
    if (fd_ == -1)
        return true;
    int r = aio_close(fd_);
    // Forgotten even when closing failed, so a second close does not touch a descriptor number
    // that may have been reused.
    fd_ = -1;
    if (r != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

int64_t RawDisk::read(void* buffer, size_t size, uint64_t offset)
{
    if (!isOpen())
        return -1;
    ssize_t n = ov_pread(fd_, buffer, size, static_cast<off_t>(offset));
    // A short count is no error; callers must compare the result with the size they asked for.
    lastError_ = n < 0 ? errno : 0;
    return n;
}

int64_t RawDisk::write(const void* data, size_t size, uint64_t offset)
{
    if (!isOpen())
        return -1;
    ssize_t n = ov_pwrite(fd_, data, size, static_cast<off_t>(offset));
    lastError_ = n < 0 ? errno : 0;
    return n;
}

int64_t RawDisk::readWithTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>* cancel)
{
    if (!isOpen())
        return -1;
    ssize_t n = aio_pread_10s(fd_, buffer, size, static_cast<off_t>(offset), cancel);
    lastError_ = n < 0 ? errno : 0;
    return n;
}

int64_t RawDisk::readWithShortTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>* cancel)
{
    if (!isOpen())
        return -1;
    ssize_t n = aio_pread_5s(fd_, buffer, size, static_cast<off_t>(offset), cancel);
    lastError_ = n < 0 ? errno : 0;
    return n;
}

bool RawDisk::setNoCache()
{
    if (!isOpen())
        return false;
    int flags = ::fcntl(fd_, F_GETFL);
    // A descriptor already in direct mode skips the second fcntl.
    if (flags != -1 && ((flags & O_DIRECT) || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0)) {
        lastError_ = 0;
        return true;
    }
    bool ok = os::set_no_cache(fd_);
    lastError_ = ok ? 0 : errno;
    return ok;
}

bool RawDisk::disableReadAhead()
{
    if (!isOpen())
        return false;
    bool ok = os::set_no_read_ahead(fd_);
    lastError_ = ok ? 0 : errno;
    return ok;
}

bool RawDisk::fullSync()
{
    if (!isOpen())
        return false;
    // Unlike the two switches above, this call reports success as 0.
    bool ok = os::full_sync(fd_) == 0;
    lastError_ = ok ? 0 : errno;
    return ok;
}

// ---- stream adapter ----------------------------------------------------------

bool ByteStreamRawDisk::_open(int mode)
{
    bool ok;
    if (mode == Write || mode == Append)
        ok = disk_.openWrite();
    else if (mode == ReadWrite)
        ok = disk_.openReadWrite();
    else
        ok = disk_.openRead();
    if (!ok)
        lastError_ = Error::fromErrno(disk_.lastError());
    offset_ = 0;
    return ok;
}

bool ByteStreamRawDisk::_close()
{
    return disk_.close();
}

uint64_t ByteStreamRawDisk::_length()
{
    return disk_.size();
}

uint32_t ByteStreamRawDisk::_blockSize()
{
    return disk_.blockSize();
}

uint32_t ByteStreamRawDisk::_alignment()
{
    return disk_.blockSize();
}

bool ByteStreamRawDisk::_seek(uint64_t position)
{
    // The end itself is a valid position: on a disk of 1000 bytes, 1000 passes and 1001 is
    // refused.
    if (position > disk_.size())
        return false;
    offset_ = position;
    return true;
}

int64_t ByteStreamRawDisk::_read(void* dst, size_t count)
{
    int64_t n = disk_.read(dst, count, offset_);
    // Moves by the bytes transferred, not those requested; after a failure the position stays put.
    if (n > 0)
        offset_ += static_cast<uint64_t>(n);
    return n;
}

int64_t ByteStreamRawDisk::_write(const void* src, size_t count, uint64_t* length)
{
    (void)length;  // a device does not grow
    int64_t n = disk_.write(src, count, offset_);
    if (n > 0)
        offset_ += static_cast<uint64_t>(n);
    return n;
}

}  // namespace orvane
