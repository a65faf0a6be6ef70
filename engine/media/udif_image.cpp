/*
 * Opens a disk image by its trailer and serves single 512-byte sectors from it. The constructor
 * runs open, which checks the trailer, parses the property list and turns each block table into a
 * Table of chunks; a failure there throws. readSector then checks its arguments and hands over to
 * readUDIFSector_, which finds the chunk, lets decodeChunk expand it whole into chunkBuffer_ and
 * copies one sector out. The last decoded chunk stays in that buffer, named by cachedTable_ and
 * cachedChunk_, so neighbouring reads need no new decoding. Those pointers refer into tables_,
 * which must not change after open.
 */
#include "engine/media/udif_image.h"

#include <algorithm>
#include <bzlib.h>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

#include "engine/media/image_bytes.h"
#include "utility/console_log.h"
#include "utility/property_list.h"

namespace orvane {

using namespace image_bytes;

namespace {

constexpr uint32_t kTrailerSize = 512;
constexpr uint64_t kTableHeaderSize = 204;
constexpr uint64_t kChunkRecordSize = 40;
// The property list is read whole and parsed in memory; real ones stay far
// below this even for very large images.
constexpr uint64_t kMaxXmlLength = 64ull << 20;
// Decoded chunks are held whole in memory; a chunk that claims more is
// refused when read instead of allocated.
constexpr uint64_t kMaxChunkBytes = 64ull << 20;

// Values of a chunk record's type field. parse_table accepts all of them but kADC, while
// readUDIFSector_ yields data only for zero-fill, ignored, raw, zlib and bzip2 chunks.
enum : uint32_t {
    kZeroFill = 0x00000000,
    kRaw = 0x00000001,
    kIgnored = 0x00000002,
    kComment = 0x7FFFFFFE,
    kTerminator = 0xFFFFFFFF,
    kADC = 0x80000004,
    kZlib = 0x80000005,
    kBzip2 = 0x80000006,
};

// The most sectors an image may have (2^48, 128 PiB of 512-byte sectors).
constexpr uint64_t kMaxSectors = uint64_t{1} << 48;

// Whether sector lies in [first, first + count) without overflowing.
bool in_run(uint64_t sector, uint64_t first, uint64_t count)
{
    // The first test keeps the subtraction from wrapping, and comparing the distance avoids
    // computing first + count, which could overflow for values taken from the file. A count of 0
    // matches no sector.
    return sector >= first && sector - first < count;
}

// Fills table from one binary block: a 204-byte header followed by 40-byte records, with
// big-endian numbers. On false the table may be partly filled, so the caller must drop it.
bool parse_table(const Buffer& data, DiskImageUDIF::Table& table)
{
    const uint8_t* p = data.data();
    const uint64_t length = data.length();
    if (length < kTableHeaderSize || std::memcmp(p, "mish", 4) != 0)
        return false;
    table.first = be64(p + 8);
    table.count = be64(p + 16);
    table.dataOffset = be64(p + 24);
    const uint32_t n = be32(p + 200);
    // The length must match exactly, which also bounds the reserve below by data that is really
    // present: with n = 2 it must be 204 + 80 = 284 bytes. kChunkRecordSize is 64 bits wide, so
    // the product cannot wrap for a 32-bit n.
    if (length != kTableHeaderSize + kChunkRecordSize * n)
        return false;
    table.chunks.clear();
    table.chunks.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* c = p + kTableHeaderSize + kChunkRecordSize * i;
        const uint32_t type = be32(c);
        // A type that cannot be handled refuses the table, and with it the whole image, at opening
        // time instead of at the first read of an affected sector.
        switch (type) {
        case kZeroFill:
        case kRaw:
        case kIgnored:
        case kComment:
        case kTerminator:
        case kZlib:
        case kBzip2:
            break;
        case kADC:
            log::print(2, "UDIF: ADC compression images not supported");
            return false;
        default:
            log::print(2, "UDIF: Unknown type 0x%08X", type);
            return false;
        }
        // The four 64-bit fields start at byte 8 of the record; bytes 4 to 7 are not used. Ranges
        // are not checked here, so the read path has to check them.
        table.chunks.push_back({type, be64(c + 8), be64(c + 16), be64(c + 24), be64(c + 32)});
    }
    return true;
}

// One decompressor behind a common face, so the chunk loop is written once.
class Decoder {
public:
    explicit Decoder(uint32_t type) : type_(type) {}
    ~Decoder() { end(); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Must succeed before feed is called. The zeroed structure selects the library's default
    // allocators, and active_ is set only on success, so end never tears down a stream that was
    // not set up.
    bool init()
    {
        if (type_ == kBzip2) {
            std::memset(&bz_, 0, sizeof bz_);
            int r = BZ2_bzDecompressInit(&bz_, 0, 0);
            if (r != BZ_OK) {
                log::print(7, "BZ2_bzDecompressInit failed: %d", r);
                return false;
            }
        } else {
            std::memset(&z_, 0, sizeof z_);
            int r = inflateInit(&z_);
            if (r != Z_OK) {
                log::print(7, "inflateInit failed: %d", r);
                return false;
            }
        }
        active_ = true;
        return true;
    }

    // Feeds one piece of input into out; false on a decoder error or when
    // the output would not fit.
    bool feed(const uint8_t* in, size_t inLen, uint8_t* out, size_t outRoom, size_t* produced)
    {
        size_t inLeft = inLen;
        size_t outLeft = outRoom;
        // Pointers and room are set anew on each pass from the two counters, so a call that takes
        // only part of the input resumes where it stopped. The casts to 32 bits hold because
        // decodeChunk passes at most 512 bytes of input and 64 MiB of room.
        while (!ended_ && inLeft > 0) {
            const size_t inBefore = inLeft;
            const size_t outBefore = outLeft;
            if (type_ == kBzip2) {
                bz_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in + (inLen - inLeft)));
                bz_.avail_in = static_cast<unsigned int>(inLeft);
                bz_.next_out = reinterpret_cast<char*>(out + (outRoom - outLeft));
                bz_.avail_out = static_cast<unsigned int>(outLeft);
                int r = BZ2_bzDecompress(&bz_);
                inLeft = bz_.avail_in;
                outLeft = bz_.avail_out;
                if (r == BZ_STREAM_END)
                    ended_ = true;
                else if (r != BZ_OK) {
                    log::print(7, "bzDecompress error: %d", r);
                    return false;
                }
            } else {
                z_.next_in = const_cast<Bytef*>(in + (inLen - inLeft));
                z_.avail_in = static_cast<uInt>(inLeft);
                z_.next_out = out + (outRoom - outLeft);
                z_.avail_out = static_cast<uInt>(outLeft);
                int r = inflate(&z_, Z_NO_FLUSH);
                inLeft = z_.avail_in;
                outLeft = z_.avail_out;
                if (r == Z_STREAM_END)
                    ended_ = true;
                else if (r != Z_OK) {
                    log::print(7, "Inflate error: %d", r);
                    return false;
                }
            }
            // Input left over with no progress means the output is full: the
            // chunk decodes to more than it declares.
            if (!ended_ && inLeft > 0 && inLeft == inBefore && outLeft == outBefore) {
                // BZ2_bzDecompress can return BZ_OK without moving when its output is full, so
                // without this test the loop would spin forever.
                log::print(7, type_ == kBzip2 ? "bzDecompress error: %d" : "Inflate error: %d",
                           type_ == kBzip2 ? BZ_OUTBUFF_FULL : Z_BUF_ERROR);
                return false;
            }
        }
        *produced = outRoom - outLeft;
        return true;
    }

    bool ended() const { return ended_; }

    // Releases the library state and tells whether the end-of-stream mark was seen. Input that ran
    // out earlier counts as failure, even if the output looks full.
    bool finish()
    {
        end();
        if (!ended_)
            log::print(7, type_ == kBzip2 ? "BZlib stream ended incomplete" : "Zlib stream ended incomplete");
        return ended_;
    }

private:
    void end()
    {
        // Makes a second call harmless: finish ends the stream, and the destructor calls here
        // again. For a raw chunk init is never run, so there is nothing to release.
        if (!active_)
            return;
        if (type_ == kBzip2)
            BZ2_bzDecompressEnd(&bz_);
        else
            inflateEnd(&z_);
        active_ = false;
    }

    uint32_t type_;
    bz_stream bz_{};
    z_stream z_{};
    bool active_ = false;
    bool ended_ = false;
};

}  // namespace

DiskImageUDIF::DiskImageUDIF(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream))
{
    if (!stream_ || !open())
        throw std::invalid_argument("invalid disk image");
}

bool DiskImageUDIF::open()
{
    const uint64_t length = stream_->length();
    if (length < kTrailerSize)
        return false;
    uint8_t t[kTrailerSize];
    if (!read_exact(*stream_, length - kTrailerSize, t, sizeof t))
        return false;
    // The trailer is the last 512 bytes of the stream. Signature, version 4 and its own stated
    // size must all match before any offset in it is used.
    if (std::memcmp(t, "koly", 4) != 0 || be32(t + 4) != 4 || be32(t + 8) != kTrailerSize)
        return false;
    const uint64_t xmlOffset = be64(t + 216);
    const uint64_t xmlLength = be64(t + 224);
    const uint64_t sectors = be64(t + 492);
    // Every byte position of the medium, and every product of a position
    // with a block size, must stay far inside a signed 64-bit number.
    if (sectors == 0 || sectors >= kMaxSectors) {
        log::print(2, "UDIF: sector count %llu out of range", static_cast<unsigned long long>(sectors));
        return false;
    }
    // xmlOffset is compared with length first, so the subtraction cannot wrap. Adding offset and
    // length instead could overflow and let a bad range through.
    if (xmlOffset == 0 || xmlLength == 0 || xmlLength > kMaxXmlLength || xmlOffset > length ||
        xmlLength > length - xmlOffset)
        return false;

    Buffer xml(static_cast<size_t>(xmlLength));
    if (!read_exact(*stream_, xmlOffset, xml.data(), xml.length()))
        return false;
    PropertyList root = PropertyList::parse(xml);
    if (!root.isDictionary())
        return false;
    PropertyList fork = root["resource-fork"];
    if (!fork.isDictionary())
        return false;
    PropertyList blkx = fork["blkx"];
    if (!blkx.isArray())
        return false;

    tables_.clear();
    for (const PropertyList& element : *blkx.array()) {
        PropertyList data = element["Data"];
        if (!data.isData())
            return false;
        Table table;
        if (!parse_table(*data.data(), table))
            return false;
        tables_.push_back(std::move(table));
    }
    // The trailer's count must be what the block tables describe: the end
    // of their furthest run (tables follow each other, so that is the sum
    // of their runs; an overlapping later table is never searched).
    uint64_t described = 0;
    for (const Table& table : tables_) {
        // Written as a subtraction so that the sum below stays under 2^48. Tables covering sectors
        // 0 to 99 and 100 to 149 give described = 150, which the trailer must repeat.
        if (table.first >= kMaxSectors || table.count >= kMaxSectors - table.first) {
            log::print(2, "UDIF: block table runs past the sector limit");
            return false;
        }
        described = std::max(described, table.first + table.count);
    }
    if (described != sectors) {
        log::print(2, "UDIF: sector count %llu does not match the block tables (%llu)",
                   static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(described));
        return false;
    }
    sectorCount_ = sectors;
    // Derived from where the property list ends plus the trailer, not from the stream's length.
    imageSize_ = xmlOffset + xmlLength + kTrailerSize;
    return true;
}

bool DiskImageUDIF::readSector(uint64_t sector, void* buffer, uint64_t length)
{
    if (!buffer || length != 512) {
        log::print(7, "%s: Invalid input (sector=%llu)", "readSector", sector);
        return false;
    }
    if (sector >= sectorCount_) {
        log::print(7, "%s: Invalid sector %llu (numSectors=%llu)", "readSector", sector, sectorCount_);
        return false;
    }
    return readUDIFSector_(sector, buffer, length);
}

bool DiskImageUDIF::readUDIFSector_(uint64_t sector, void* buffer, uint64_t length)
{
    const Table* table = nullptr;
    const Chunk* chunk = nullptr;
    // Chunk positions are relative to their table, so the table is tested first and its start
    // subtracted. On a hit, both the search and the decoding are skipped.
    bool cached = cachedTable_ && cachedChunk_ && in_run(sector, cachedTable_->first, cachedTable_->count) &&
                  in_run(sector - cachedTable_->first, cachedChunk_->first, cachedChunk_->count);
    if (cached) {
        table = cachedTable_;
        chunk = cachedChunk_;
    } else {
        // Only the first table whose run holds the sector is searched.
        for (const Table& t : tables_) {
            if (in_run(sector, t.first, t.count)) {
                table = &t;
                break;
            }
        }
        if (table) {
            for (const Chunk& c : table->chunks) {
                if (in_run(sector - table->first, c.first, c.count)) {
                    chunk = &c;
                    break;
                }
            }
        }
        if (!chunk) {
            log::print(7, "%s: Can't find sector %llu", "readUDIFSector_", sector);
            return false;
        }
        // Zero-filled and ignored chunks return without touching the cache. Reading a zero sector
        // between two sectors of one compressed chunk therefore does not force that chunk to be
        // decoded again.
        switch (chunk->type) {
        case kZeroFill:
        case kIgnored:
            std::memset(buffer, 0, length);
            return true;
        case kRaw:
        case kZlib:
        case kBzip2:
            // decodeChunk overwrites chunkBuffer_. Clearing the pointers first means that a failed
            // decode cannot leave them vouching for partial data on the next read.
            cachedTable_ = nullptr;
            cachedChunk_ = nullptr;
            if (!decodeChunk(*table, *chunk)) {
                log::print(7, "%s: Didn't get data for sector %llu", "readUDIFSector_", sector);
                return false;
            }
            break;
        default:
            log::print(7, "%s: Unknown type 0x%08X", "readUDIFSector_", chunk->type);
            return false;
        }
    }
    // Sector 1030 in a table starting at 1000 and a chunk starting at 20 gives rel = 10, so the
    // copy starts at byte 5120. The check against the buffer is still needed, because decodeChunk
    // masks the chunk's count and the buffer can be smaller than the run suggests.
    const uint64_t rel = sector - table->first - chunk->first;
    if (rel >= chunkBuffer_.length() / 512) {
        log::print(7, "%s: Bad mem offset %u for sector %llu", "readUDIFSector_", static_cast<uint32_t>(rel * 512),
                   sector);
        return false;
    }
    std::memcpy(buffer, chunkBuffer_.data() + rel * 512, 512);
    cachedTable_ = table;
    cachedChunk_ = chunk;
    return true;
}

// Leaves the whole chunk in chunkBuffer_, reading and decoding the file in pieces of up to 512
// bytes. On false the buffer's content must not be used.
bool DiskImageUDIF::decodeChunk(const Table& table, const Chunk& chunk)
{
    // The mask keeps the product below 4 GiB, so it cannot overflow before the limit is tested. A
    // count of 0x800001 becomes 1 and gives 512 bytes of room.
    const uint64_t room = (chunk.count & 0x7FFFFF) * 512;
    if (room > kMaxChunkBytes) {
        log::print(7, "%s: Chunk too large (%llu bytes)", "decodeChunk", room);
        return false;
    }
    // The buffer is cleared because a raw chunk or a compressed stream may supply fewer bytes than
    // its sectors need; the rest then reads as zeros, not as the previous chunk's data.
    chunkBuffer_.resize(static_cast<size_t>(room));
    if (room)
        std::memset(chunkBuffer_.data(), 0, room);

    if (table.dataOffset > UINT64_MAX - chunk.offset || !stream_->seek(table.dataOffset + chunk.offset)) {
        log::print(7, "Can't seek for data");
        return false;
    }
    // A raw chunk is copied as it stands; it must fit the sectors it claims.
    if (chunk.type == kRaw && chunk.length > room) {
        log::print(7, "Can't read %u bytes", static_cast<uint32_t>(chunk.length > UINT32_MAX ? UINT32_MAX : chunk.length));
        return false;
    }

    Decoder decoder(chunk.type);
    if (chunk.type != kRaw && !decoder.init())
        return false;
    uint8_t piece[512];
    uint64_t left = chunk.length;
    uint64_t out = 0;
    // Bytes after the end of a compressed stream are not needed.
    while (left > 0 && !decoder.ended()) {
        // A stored length of 1300 is read as pieces of 512, 512 and 276 bytes.
        const uint32_t n = static_cast<uint32_t>(left < sizeof piece ? left : sizeof piece);
        int64_t got = 0;
        // A read may deliver less than asked for, so it is repeated until the piece is complete.
        // Zero or a negative result ends the attempt, and the short count then fails the chunk.
        while (static_cast<uint64_t>(got) < n) {
            int64_t r = stream_->read(piece + got, n - got);
            if (r <= 0)
                break;
            got += r;
        }
        if (got != n) {
            log::print(7, "Can't read %u bytes", n);
            return false;
        }
        if (chunk.type == kRaw) {
            std::memcpy(chunkBuffer_.data() + out, piece, n);
            out += n;
        } else {
            size_t produced = 0;
            if (!decoder.feed(piece, n, chunkBuffer_.data() + out, static_cast<size_t>(room - out), &produced))
                return false;
            out += produced;
        }
        left -= n;
    }
    // A raw chunk is complete once its bytes are copied. A compressed one must also have reached
    // its end mark, so a compressed chunk with a stored length of 0 fails here.
    return chunk.type == kRaw || decoder.finish();
}

}  // namespace orvane
