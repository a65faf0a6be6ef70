#pragma once
// OV::ByteStream: a positioned byte stream over one kind of storage. The base
// keeps the position, the cached length, a deferred seek and the last error,
// and serves unaligned reads on sector-only storage through a bounce buffer;
// an adapter fills in the protected operations for its storage.
// Reads return a count, 0 at the end and -1 on failure; writes return the
// count or -1. Streams are held through std::shared_ptr.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "utility/buffer.h"
#include "utility/error.h"
#include "utility/u8string.h"

namespace orvane {

class ByteStream {
public:
    enum Mode : int { Read = 1, Write = 2, ReadWrite = 3, Append = 4 };

    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    // False when already open or when the adapter refuses the mode (the mode
    // is stored either way).
    bool open(int mode);
    bool isOpen() const { return open_; }
    // Closes the adapter (true when the stream was not open); the stream can
    // be opened again afterwards. False when the adapter's close failed.
    bool close();
    // The storage's current length, asked of the adapter every time.
    uint64_t length();
    bool refreshLength();
    // Positions within the cached length (its end included); refused in
    // append mode.
    bool seek(uint64_t position);
    int64_t read(void* dst, size_t count);
    int64_t readAt(uint64_t position, void* dst, size_t count);
    uint64_t position() const { return position_; }
    int64_t write(const void* src, size_t count);
    uint32_t blockSize() const { return blockSize_ ? blockSize_ : 512; }
    int mode() const { return mode_; }

    // Host byte order; true only when every byte went through.
    bool writeU32(uint32_t value);
    bool readU32(uint32_t* value);
    bool readU64(uint64_t* value);

    std::shared_ptr<Error> lastError() const { return lastError_; }

protected:
    virtual bool _open(int mode);
    virtual bool _close();
    virtual uint64_t _length();
    virtual uint32_t _blockSize();
    // Unit that every position and transfer length must be a multiple of,
    // 0 for none.
    virtual uint32_t _alignment();
    virtual bool _seek(uint64_t position);
    // Reads at the adapter's own position and advances it by the count
    // returned; -1 on failure.
    virtual int64_t _read(void* dst, size_t count);
    // Writes at the adapter's position (at the end in append mode), advances
    // it, and raises *length when the storage grew; -1 on failure.
    virtual int64_t _write(const void* src, size_t count, uint64_t* length);

    // Where adapters leave errors with details (a failed open, for instance).
    std::shared_ptr<Error> lastError_;

private:
    int64_t readBounced(void* dst, size_t count);

    bool open_ = false;
    uint64_t position_ = 0;
    uint64_t length_ = 0;
    std::vector<uint8_t> bounce_;
    int mode_ = 0;
    bool seekPending_ = false;
    uint32_t blockSize_ = 0;
    uint32_t alignment_ = 0;
};

// A stream over a caller-owned OV::Buffer, opened in the given mode at once.
// The buffer must outlive the stream.
class ByteStreamBuffer : public ByteStream {
public:
    ByteStreamBuffer(Buffer* buffer, int mode);

protected:
    uint64_t _length() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;
    int64_t _write(const void* src, size_t count, uint64_t* length) override;

private:
    Buffer* buffer_;
    uint64_t offset_ = 0;
};

// A stream over a file opened by path when the stream is opened; destroying
// the stream closes the file.
class ByteStreamFile : public ByteStream {
public:
    explicit ByteStreamFile(const u8string& path);
    ~ByteStreamFile() override;

protected:
    bool _open(int mode) override;
    bool _close() override;
    uint64_t _length() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;
    int64_t _write(const void* src, size_t count, uint64_t* length) override;

private:
    u8string path_;
    FILE* file_ = nullptr;
    // stdio needs a flush between a write and a following read.
    bool lastWasWrite_ = false;
};

}  // namespace orvane
