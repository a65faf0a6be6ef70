/*
 * Puts a positioned stream on top of adapters that do the raw input and output. The public methods
 * check the mode and keep position and length, then call the underscore methods, which the memory
 * adapter carries out on a Buffer and the file adapter on a stdio file. A stream must be open
 * before it can seek, read or write. Seeking only records the target, and the next read moves the
 * adapter there; writes outside append mode position it themselves.
 */
#include "utility/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/stat.h>

#include "utility/fs.h"

namespace orvane {

// ---- base ----------------------------------------------------------------

bool ByteStream::_open(int) { return true; }
bool ByteStream::_close() { return true; }
// open calls _length, so an adapter that keeps this version makes open throw.
uint64_t ByteStream::_length() { throw std::runtime_error("unimplemented length method"); }
uint32_t ByteStream::_blockSize() { return 512; }
// 0 means no alignment: reads of any position and size go straight to _read.
uint32_t ByteStream::_alignment() { return 0; }
bool ByteStream::_seek(uint64_t) { throw std::runtime_error("unimplemented seek method"); }
int64_t ByteStream::_read(void*, size_t) { throw std::runtime_error("unimplemented read method"); }
int64_t ByteStream::_write(const void*, size_t, uint64_t*) { throw std::runtime_error("unimplemented write method"); }

bool ByteStream::open(int mode)
{
    if (open_)
        return false;
    // Set before _length is called below, because the file adapter looks at the mode there.
    mode_ = mode;
    if (!_open(mode))
        return false;
    length_ = _length();
    open_ = true;
    position_ = 0;
    blockSize_ = _blockSize();
    alignment_ = _alignment();
    return true;
}

bool ByteStream::close()
{
    if (!open_)
        return true;
    open_ = false;
    seekPending_ = false;
    return _close();
}

// Asks the adapter afresh but leaves length_ alone. seek and readAt check against length_, which
// refreshLength brings up to date.
uint64_t ByteStream::length()
{
    return _length();
}

bool ByteStream::refreshLength()
{
    if (!open_)
        return false;
    length_ = _length();
    return true;
}

bool ByteStream::seek(uint64_t position)
{
    if (!open_ || position > length_ || mode_ == Append)
        return false;
    // The end itself is a valid target. Seeking to the current position costs nothing, and of
    // several seeks in a row only the last reaches the adapter.
    if (position != position_) {
        position_ = position;
        seekPending_ = true;
    }
    return true;
}

int64_t ByteStream::read(void* dst, size_t count)
{
    if (!open_ || mode_ == Write || mode_ == Append)
        return -1;
    uint32_t a = alignment_;
    // Position and count must both be multiples of the alignment. With 512, reading 1024 bytes at
    // 512 goes straight through, while 100 bytes at 512 are bounced.
    if (a != 0 && (position_ % a != 0 || count % a != 0))
        return readBounced(dst, count);

    if (seekPending_ && !_seek(position_))
        return 0;
    seekPending_ = false;
    int64_t r = _read(dst, count);
    if (r < 0)
        return -1;
    position_ += static_cast<uint64_t>(r);
    return r;
}

// Serves a read that is not aligned by reading whole units into the bounce
// buffer and copying the wanted part of each. Only bytes the adapter actually
// delivered are copied out: a short unit (the end of a device) ends the read
// with what was copied up to there.
int64_t ByteStream::readBounced(void* dst, size_t count)
{
    // With units of 512, reading 1000 bytes at 700 starts at 512 with offset 188. The units then
    // give 324, 512 and 164 bytes, and the position ends at 1700.
    const uint32_t a = alignment_;
    const uint64_t entry = position_;
    uint64_t offset = entry % a;
    const uint64_t unitStart = entry - offset;
    if (!_seek(unitStart))
        return -1;
    try {
        bounce_.resize(a);
    } catch (const std::bad_alloc&) {
        // The adapter already stands at the unit's start and not at position_, so the next read
        // has to seek.
        seekPending_ = true;
        return -1;
    }

    auto* out = static_cast<uint8_t*>(dst);
    uint64_t copied = 0;
    size_t remaining = count;
    while (remaining > 0) {
        int64_t r = _read(bounce_.data(), a);
        if (r < 0) {
            // The adapter now stands somewhere unknown; the next read
            // positions it again.
            position_ = entry + copied;
            seekPending_ = true;
            return copied > 0 ? static_cast<int64_t>(copied) : -1;
        }
        uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(r), a);
        // Zero if the unit ended before the first wanted byte.
        uint64_t avail = got > offset ? got - offset : 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, avail));
        if (n) {
            std::memcpy(out, bounce_.data() + offset, n);
            out += n;
            copied += n;
            remaining -= n;
        }
        if (got < a) {
            position_ = entry + copied;
            seekPending_ = true;
            return static_cast<int64_t>(copied);
        }
        // Only the first unit has bytes to skip.
        offset = 0;
    }
    position_ = entry + count;
    // No seek is needed. If the new position is aligned, the adapter already stands there; if not,
    // the next read is bounced and seeks itself.
    seekPending_ = false;
    return static_cast<int64_t>(count);
}

// Moves the stream position as well, so a following read continues behind these bytes.
int64_t ByteStream::readAt(uint64_t position, void* dst, size_t count)
{
    if (!open_ || position > length_ || mode_ == Append)
        return -1;
    if (!seek(position))
        return -1;
    return read(dst, count);
}

int64_t ByteStream::write(const void* src, size_t count)
{
    if (!open_ || count == 0 || mode_ == Read)
        return -1;
    // Seeks whether or not one is pending, because a bounced read can leave the adapter past
    // position_.
    if (mode_ != Append && !_seek(position_))
        return -1;
    int64_t r = _write(src, count, &length_);
    if (r > 0)
        position_ += static_cast<uint64_t>(r);
    return r;
}

// Writes the bytes in the machine's own order. A short write gives false, but the position has
// still moved by what was written.
bool ByteStream::writeU32(uint32_t value)
{
    return write(&value, sizeof value) == static_cast<int64_t>(sizeof value);
}

bool ByteStream::readU32(uint32_t* value)
{
    // Reading into a local leaves *value untouched on a short read, though the bytes that came are
    // consumed.
    uint32_t v = 0;
    if (read(&v, sizeof v) != static_cast<int64_t>(sizeof v))
        return false;
    if (value)
        *value = v;
    return true;
}

bool ByteStream::readU64(uint64_t* value)
{
    uint64_t v = 0;
    if (read(&v, sizeof v) != static_cast<int64_t>(sizeof v))
        return false;
    if (value)
        *value = v;
    return true;
}

// ---- memory adapter --------------------------------------------------------

ByteStreamBuffer::ByteStreamBuffer(Buffer* buffer, int mode) : buffer_(buffer)
{
    // In the constructor body the object already counts as a ByteStreamBuffer, so open reaches the
    // methods below. A null buffer opens with length 0, and its reads and writes then return -1.
    open(mode);
}

uint64_t ByteStreamBuffer::_length()
{
    return buffer_ ? buffer_->length() : 0;
}

bool ByteStreamBuffer::_seek(uint64_t position)
{
    if (!buffer_ || position > buffer_->length())
        return false;
    offset_ = position;
    return true;
}

int64_t ByteStreamBuffer::_read(void* dst, size_t count)
{
    if (!buffer_ || mode() == Write)
        return -1;
    size_t n = buffer_->read(static_cast<size_t>(offset_), count, dst);
    offset_ += n;
    return static_cast<int64_t>(n);
}

int64_t ByteStreamBuffer::_write(const void* src, size_t count, uint64_t* length)
{
    // The source is checked before the buffer grows, so a refused write
    // leaves the buffer as it was.
    if (!buffer_ || mode() == Read || !src || count == 0)
        return -1;
    // Keeps offset_ + count from wrapping to a small end.
    if (count > std::numeric_limits<size_t>::max() - offset_)
        return -1;
    size_t end = static_cast<size_t>(offset_) + count;
    // replace accepts only a range inside the used length, so the buffer grows first: 5 bytes at
    // offset 8 of 10 make it 13. With equal sizes replace then overwrites in place.
    if (end > buffer_->length()) {
        try {
            buffer_->resize(end);
        } catch (const std::exception&) {
            return -1;
        }
    }
    if (!buffer_->replace(static_cast<size_t>(offset_), count, src, count))
        return -1;
    offset_ += count;
    if (length)
        *length = buffer_->length();
    return static_cast<int64_t>(count);
}

// ---- file adapter ------------------------------------------------------------

ByteStreamFile::ByteStreamFile(const u8string& path) : path_(path) {}

ByteStreamFile::~ByteStreamFile()
{
    // Does nothing if the file is already closed, since _close resets file_.
    _close();
}

bool ByteStreamFile::_open(int mode)
{
    // Indexed by mode - 1. By stdio's rules "wb" empties an existing file, while "r+b" needs one
    // and keeps its contents.
    static const char* const modes[] = {"rb", "wb", "r+b", "ab"};
    if (mode < Read || mode > Append || file_)
        return false;
    file_ = orvane::fopen(path_, modes[mode - 1], &lastError_);
    lastWasWrite_ = false;
    return file_ != nullptr;
}

bool ByteStreamFile::_close()
{
    if (!file_)
        return true;
    int r = std::fclose(file_);
    file_ = nullptr;
    return r == 0;
}

uint64_t ByteStreamFile::_length()
{
    if (!file_)
        return 0;
    // fstat doesn't see bytes still in stdio's buffer, so they are flushed first.
    if (mode() != Read)
        std::fflush(file_);
    struct stat st;
    if (::fstat(fileno(file_), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool ByteStreamFile::_seek(uint64_t position)
{
    // Tested before the cast, which could otherwise turn a large position negative.
    if (!file_ || position > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0)
        return false;
    // stdio requires a flush or a seek between a write and a following read. This seek is enough,
    // so _read need not flush.
    lastWasWrite_ = false;
    return true;
}

int64_t ByteStreamFile::_read(void* dst, size_t count)
{
    if (!file_)
        return -1;
    if (lastWasWrite_) {
        std::fflush(file_);
        lastWasWrite_ = false;
    }
    // A stale error indicator would turn a later end of file into a failure.
    clearerr(file_);
    size_t n = std::fread(dst, 1, count, file_);
    // Bytes that arrived are data even when an error followed; with none,
    // an error is a failure and not the end of the file.
    if (n == 0 && std::ferror(file_))
        return -1;
    return static_cast<int64_t>(n);
}

int64_t ByteStreamFile::_write(const void* src, size_t count, uint64_t* length)
{
    if (!file_)
        return -1;
    clearerr(file_);
    size_t n = std::fwrite(src, 1, count, file_);
    lastWasWrite_ = true;
    if (n == 0 && std::ferror(file_))
        return -1;
    // position() still holds the start of this write, as the caller advances it afterwards. With
    // length 100, 20 bytes at 90 raise it to 110, while 5 bytes leave it at 100.
    if (n > 0 && length && position() + n > *length)
        *length = position() + n;
    return static_cast<int64_t>(n);
}

}  // namespace orvane
