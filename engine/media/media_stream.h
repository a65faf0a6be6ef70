#pragma once
// Read-only byte streams over engine data, for code written against
// OV::ByteStream: ByteStreamMedia reads a medium or a byte range of it,
// ByteStreamNode reads one fork of a found node named by its key.

#include <cstdint>

#include "engine/media/fs_registry.h"
#include "utility/byte_stream.h"

struct Media;

namespace VH {

// Shares the medium's position with its other readers, so it belongs to the
// thread that owns the medium; each read seeks first. While open it holds
// the medium retained (its file open).
class ByteStreamMedia : public orvane::ByteStream {
public:
    explicit ByteStreamMedia(Media* media);
    // With direct, reads pass by the medium's read-ahead reader, whose ring
    // would hand out zeros for blocks it could not read: a read that fails
    // fails. For a walker that has somewhere else to look, such as a second
    // copy of a table.
    ByteStreamMedia(Media* media, uint64_t start, uint64_t length, bool direct = false);
    ~ByteStreamMedia() override;

protected:
    bool _open(int mode) override;
    uint64_t _length() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;

private:
    Media* media_;
    uint64_t start_;
    uint64_t length_;
    uint64_t position_ = 0;
    bool direct_ = false;
};

// Holds the node's file system for as long as the stream exists.
class ByteStreamNode : public orvane::ByteStream {
public:
    // Throws std::invalid_argument "Invalid keyref" when no live file system
    // owns the key.
    ByteStreamNode(uint64_t key, uint32_t fork);

protected:
    bool _open(int mode) override;
    uint64_t _length() override;
    bool _seek(uint64_t position) override;
    int64_t _read(void* dst, size_t count) override;

private:
    uint64_t key_;
    uint32_t fork_;
    FsRef fs_;
    uint64_t length_ = 0;
    uint64_t offset_ = 0;
};

}  // namespace VH
