/*
 * Reads and writes first record a Call, then offer the script an Answer preset to full success,
 * and the stored bytes come into play only when the script declines. Reads pass through answer()
 * to fill(), which lays the blocks kept in written_ over a pattern made from the block number.
 * contents() uses fill() directly, so a test can look at the disk without adding to calls. Tests
 * set script and alterReadBack before the run and look at calls and openFlags after it.
 */
#pragma once
// A raw disk held in memory whose answers a test scripts: errors, short
// counts and altered read-backs per operation and offset, with every call
// recorded (kind, offset, length, time).

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/media/raw_disk.h"

namespace lutest {

class ScriptedDisk : public orvane::RawDisk {
public:
    enum Op : char { Read = 'L', ShortRead = 'S', Write = 'W' };
    struct Call {
        Op op;
        uint64_t offset;
        size_t size;
        std::chrono::steady_clock::time_point at;
    };
    // What a call answers: the count (or -1) and the errno with -1.
    struct Answer {
        int64_t count;
        int error;
    };
    // Returns nothing to let the call succeed on the stored bytes.
    using Script = std::function<bool(Op op, uint64_t offset, size_t size, Answer& answer)>;

    ScriptedDisk(const std::string& path, uint32_t blockSize, uint64_t blocks, uint64_t maxTransfer = 1048576)
        : RawDisk(path), blockSize_(blockSize), blocks_(blocks), maxTransfer_(maxTransfer)
    {
    }

    // The Answer counts only when the script returns true. It arrives as {size, 0}, so returning
    // true without changing it reports a full transfer while no bytes move.
    Script script;
    // Called with a block just read back by a short read, to alter it.
    std::function<void(uint64_t offset, uint8_t* data)> alterReadBack;
    std::vector<Call> calls;
    // Access mode of the latest open() with the other flags masked off, so it compares directly
    // with O_RDONLY or O_RDWR; -1 until the first open.
    int openFlags = -1;

    // Blocks written are kept; others read as their number's low byte.
    std::string contents(uint64_t offset, size_t size) const
    {
        // Offset and size must be whole blocks, because fill() writes blockSize_ bytes per step
        // whatever is left of the size.
        std::string out(size, '\0');
        fill(reinterpret_cast<uint8_t*>(out.data()), offset, size);
        return out;
    }
    size_t count(Op op) const
    {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.op == op;
        return n;
    }

    bool open(int flags) override
    {
        openFlags = flags & O_ACCMODE;
        return true;
    }
    bool close() override { return true; }
    uint32_t blockSize() const override { return blockSize_; }
    uint64_t blockCount() const override { return blocks_; }
    uint64_t maxTransferSize() const override { return maxTransfer_; }
    bool setNoCache() override { return true; }
    bool disableReadAhead() override { return true; }
    bool fullSync() override { return true; }

    int64_t read(void* buffer, size_t size, uint64_t offset) override
    {
        return answer(Read, buffer, size, offset);
    }
    int64_t readWithTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>*) override
    {
        return answer(Read, buffer, size, offset);
    }
    int64_t readWithShortTimeout(void* buffer, size_t size, uint64_t offset, const std::atomic<int>*) override
    {
        int64_t n = answer(ShortRead, buffer, size, offset);
        // Runs after any positive count, including one the script supplied, and changes only the
        // caller's buffer, never written_.
        if (n > 0 && alterReadBack)
            alterReadBack(offset, static_cast<uint8_t*>(buffer));
        return n;
    }
    int64_t write(const void* data, size_t size, uint64_t offset) override
    {
        // Recorded before the script is asked, so a write that is made to fail still shows in
        // calls and count().
        calls.push_back({Write, offset, size, std::chrono::steady_clock::now()});
        Answer a{static_cast<int64_t>(size), 0};
        if (script && script(Write, offset, size, a)) {
            errno = a.error;
            return a.count;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; i += blockSize_)
            written_[(offset + i) / blockSize_].assign(bytes + i, bytes + i + blockSize_);
        errno = 0;
        return static_cast<int64_t>(size);
    }

private:
    void fill(uint8_t* out, uint64_t offset, size_t size) const
    {
        // A block never written repeats its number's low byte: block 300 reads as 0x2c throughout,
        // the same as block 44.
        for (size_t i = 0; i < size; i += blockSize_) {
            uint64_t block = (offset + i) / blockSize_;
            auto it = written_.find(block);
            if (it != written_.end())
                std::memcpy(out + i, it->second.data(), blockSize_);
            else
                std::memset(out + i, static_cast<int>(block & 0xff), blockSize_);
        }
    }
    int64_t answer(Op op, void* buffer, size_t size, uint64_t offset)
    {
        calls.push_back({op, offset, size, std::chrono::steady_clock::now()});
        Answer a{static_cast<int64_t>(size), 0};
        if (script && script(op, offset, size, a)) {
            errno = a.error;
            return a.count;
        }
        fill(static_cast<uint8_t*>(buffer), offset, size);
        errno = 0;
        return static_cast<int64_t>(size);
    }

    uint32_t blockSize_;
    uint64_t blocks_;
    uint64_t maxTransfer_;
    // Keyed by block number, not byte offset; each value holds exactly one block.
    std::map<uint64_t, std::vector<uint8_t>> written_;
};

}  // namespace lutest
