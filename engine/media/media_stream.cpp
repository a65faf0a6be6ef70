/*
 * Reads a medium, a byte range of it, or one fork of a node through the byte-stream interface, for
 * reading only. Both streams keep their own position relative to their start, check each read
 * against their length and refuse one that crosses the end rather than shortening it. The medium's
 * stream retains the medium when it opens and releases it when destroyed; the node's stream
 * fetches its data through a file system it looks up once by key.
 */
#include "engine/media/media_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"

namespace VH {

ByteStreamMedia::ByteStreamMedia(Media* media)
    : ByteStreamMedia(media, 0, static_cast<uint64_t>(media_size(media)))
{
}

ByteStreamMedia::ByteStreamMedia(Media* media, uint64_t start, uint64_t length, bool direct)
    : media_(media), start_(start), length_(length), direct_(direct)
{
    open(Read);
}

ByteStreamMedia::~ByteStreamMedia()
{
    // A failed _open gives back its own hold, so there is something to release only while the
    // stream is open.
    if (isOpen())
        media_release(media_);
}

bool ByteStreamMedia::_open(int mode)
{
    if (mode != Read)
        return false;
    if (media_retain(media_) != 0)
        return false;
    // A direct stream never moves the medium's position.
    if (!direct_ && media_seek(media_, 0) != 0) {
        media_release(media_);
        return false;
    }
    return true;
}

uint64_t ByteStreamMedia::_length()
{
    return length_;
}

bool ByteStreamMedia::_seek(uint64_t position)
{
    if (position > length_) {
        log_error("%s: Invalid offset %llu for start=%llu, len=%llu", "_seek", static_cast<unsigned long long>(position),
                  static_cast<unsigned long long>(start_), static_cast<unsigned long long>(length_));
        return false;
    }
    // Only the number is kept; the medium is not touched until the next _read. A position equal to
    // the length is accepted.
    position_ = position;
    return true;
}

int64_t ByteStreamMedia::_read(void* dst, size_t count)
{
    // Testing count first keeps length_ - count from wrapping. With a length of 1000 and a
    // position of 900, 100 bytes pass (900 > 900 is false) and 101 do not (900 > 899).
    if (count > length_ || position_ > length_ - count) {
        log_error("%s: Invalid length %u for start=%llu, len=%llu, relative_pos=%llu", "_read",
                  static_cast<unsigned>(count), static_cast<unsigned long long>(start_),
                  static_cast<unsigned long long>(length_), static_cast<unsigned long long>(position_));
        return -1;
    }
    if (count > INT32_MAX) {
        log_error("%s: Invalid length %u for start=%llu, len=%llu, relative_pos=%llu", "_read",
                  static_cast<unsigned>(count), static_cast<unsigned long long>(start_),
                  static_cast<unsigned long long>(length_), static_cast<unsigned long long>(position_));
        return -1;
    }
    if (count == 0)
        return 0;
    if (direct_) {
        const auto at = static_cast<int64_t>(start_ + position_);
        const int32_t r = media_read_at(media_, at, dst, static_cast<int32_t>(count));
        // A short count is a failure here and position_ stays where it was, so the caller can try
        // again. A short read need not set errno, hence EIO; the value is put back after logging,
        // which may change it.
        if (r != static_cast<int32_t>(count)) {
            const int err = r < 0 ? errno : EIO;
            log_error("%s: Can't read %u @ %lld: %s", "_read", static_cast<unsigned>(count), static_cast<long long>(at),
                      strerror(err));
            errno = err;
            return -1;
        }
        position_ += count;
        return r;
    }
    if (media_seek(media_, static_cast<int64_t>(start_ + position_)) != 0) {
        log_error("%s: Can't seek", "_read");
        return -1;
    }
    int32_t r = media_read(media_, dst, static_cast<int32_t>(count));
    if (r < 0) {
        log_error("%s: media_read error %d", "_read", r);
        return -1;
    }
    // Unlike the direct path, a short read is passed on, and the position moves only by what
    // arrived.
    position_ += static_cast<uint64_t>(r);
    return r;
}

ByteStreamNode::ByteStreamNode(uint64_t key, uint32_t fork) : key_(key), fork_(fork), fs_(fs_from_keynum(key))
{
    if (!fs_)
        throw std::invalid_argument("Invalid keyref");
    length_ = fs_node_fork_size(fs_.get(), keynum_node(key_), static_cast<int>(fork_));
    open(Read);
}

bool ByteStreamNode::_open(int mode)
{
    return mode == Read;
}

uint64_t ByteStreamNode::_length()
{
    return length_;
}

bool ByteStreamNode::_seek(uint64_t position)
{
    if (position > length_) {
        log_error("%s: Invalid offset %llu for len=%llu", "_seek", static_cast<unsigned long long>(position),
                  static_cast<unsigned long long>(length_));
        return false;
    }
    offset_ = position;
    return true;
}

int64_t ByteStreamNode::_read(void* dst, size_t count)
{
    if (count > length_ || offset_ > length_ - count || count > INT32_MAX) {
        log_error("%s: Invalid length %u for len=%llu, offset=%llu", "_read", static_cast<unsigned>(count),
                  static_cast<unsigned long long>(length_), static_cast<unsigned long long>(offset_));
        return -1;
    }
    DArray* data = fs_read_node_data(fs_.get(), keynum_node(key_), static_cast<int64_t>(offset_),
                                     static_cast<int32_t>(count), static_cast<int>(fork_));
    if (!data)
        return -1;
    // The array is freed below by this call; taking the smaller count keeps the copy from
    // overrunning dst, and a short result moves the offset only that far.
    int32_t n = std::min<int32_t>(data->count, static_cast<int32_t>(count));
    if (n > 0)
        memcpy(dst, data->data, static_cast<size_t>(n));
    darray_free(data);
    offset_ += static_cast<uint64_t>(n);
    return n;
}

}  // namespace VH
