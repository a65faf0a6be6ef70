#pragma once
// OV::RawDisk: a whole device, or a partition of one, opened through its
// device node for block-level reads and writes, with its block size, block
// count and largest read. When the user may not open the node and the
// device helper runs, the helper opens it and passes the descriptor back.
// OV::ByteStreamRawDisk offers a raw disk as an OV::ByteStream.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utility/byte_stream.h"

namespace orvane {

class RawDisk {
public:
    // A path beginning with "disk" names the raw node "/dev/r<path>"; any
    // other path is kept. Nothing is opened.
    explicit RawDisk(const std::string& path);
    virtual ~RawDisk();
    RawDisk(const RawDisk&) = delete;
    RawDisk& operator=(const RawDisk&) = delete;

    // Every operation is virtual, so a test double can stand in for a
    // device that fails, hangs or answers short.

    // Opening an open raw disk closes it first. Fails (last error set) for
    // a node that is not a device or reports no blocks.
    virtual bool open(int flags);
    virtual bool openRead();
    virtual bool openWrite();
    virtual bool openReadWrite();
    virtual bool close();

    virtual std::string path() const { return path_; }
    virtual uint32_t blockSize() const { return blockSize_; }
    virtual uint64_t blockCount() const { return blockCount_; }
    virtual uint64_t maxTransferSize() const { return maxRead_; }
    uint64_t size() const { return static_cast<uint64_t>(blockSize()) * blockCount(); }
    virtual int lastError() const { return lastError_; }
    // The open descriptor; -1 when closed (and for doubles that have none).
    int descriptor() const { return fd_; }

    // -1 with last error EINVAL on a closed raw disk.
    virtual int64_t read(void* buffer, size_t size, uint64_t offset);
    virtual int64_t write(const void* data, size_t size, uint64_t offset);
    // The timed reads: 10 and 5 seconds.
    virtual int64_t readWithTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>* cancel);
    virtual int64_t readWithShortTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>* cancel);
    // setNoCache: reads and writes bypass the kernel's buffer cache (a
    // block device is cached, so a read-back would otherwise come from
    // memory); from then on buffers, offsets and lengths must be aligned to
    // the block size. Where direct I/O is refused the cached pages are
    // dropped instead. disableReadAhead: no read-ahead. fullSync: flush the
    // device's own cache to the medium.
    virtual bool setNoCache();
    virtual bool disableReadAhead();
    virtual bool fullSync();

private:
    bool isOpen();

    std::string path_;
    int fd_ = -1;
    int lastError_ = 0;
    uint32_t blockSize_ = 0;
    uint64_t blockCount_ = 0;
    uint64_t maxRead_ = 0;
};

class ByteStreamRawDisk : public ByteStream {
public:
    explicit ByteStreamRawDisk(const std::string& path) : disk_(path) {}

    RawDisk& rawDisk() { return disk_; }

protected:
    bool _open(int mode) override;
    bool _close() override;
    uint64_t _length() override;
    uint32_t _blockSize() override;
    uint32_t _alignment() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;
    int64_t _write(const void* src, size_t count, uint64_t* length) override;

private:
    RawDisk disk_;
    // Where the next read or write goes: the base stream positions it with
    // _seek, also block by block for unaligned reads.
    uint64_t offset_ = 0;
};

}  // namespace orvane
