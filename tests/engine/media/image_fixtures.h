/*
 * Turns a raw volume held in a string into the bytes of a UDIF, own-format, Disk Copy 4.2 or
 * sparse VMDK image. The functions that take raw data cut it into chunks, leave out or mark the
 * empty ones and compress others, then lay out payloads, tables and headers with the put helpers.
 * A test that wants a damaged image can call the lower layers itself and override recorded values.
 * The same input gives the same bytes again, which lets a test rebuild an image to compare it with
 * a file. At the end are an in-memory stream that counts reads and a scoped replacement of the
 * global logger.
 */
#pragma once
// Builders of small disk-image files for the reader tests: each writes the
// format's on-disk layout byte by byte, so fixtures can also be made damaged
// in exactly the way a test needs.

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utility/buffer.h"
#include "utility/byte_stream.h"
#include "utility/console_log.h"

namespace fixtures {

// Like the other put helpers, it overwrites bytes in place and never grows the string, so the
// caller must size it first. The value 0x0100 is stored as 01 00.
inline void put_be16(std::string& s, size_t at, uint16_t v)
{
    s[at] = char(v >> 8);
    s[at + 1] = char(v);
}
inline void put_be32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = char(v >> (24 - 8 * i));
}
// The high half goes first; the little-endian counterpart below swaps both the halves and the
// bytes in them.
inline void put_be64(std::string& s, size_t at, uint64_t v)
{
    put_be32(s, at, uint32_t(v >> 32));
    put_be32(s, at + 4, uint32_t(v));
}
inline void put_le16(std::string& s, size_t at, uint16_t v)
{
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}
inline void put_le32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = char(v >> (8 * i));
}
inline void put_le64(std::string& s, size_t at, uint64_t v)
{
    put_le32(s, at, uint32_t(v));
    put_le32(s, at + 4, uint32_t(v >> 32));
}
inline std::string le32s(uint32_t v)
{
    std::string s(4, '\0');
    put_le32(s, 0, v);
    return s;
}

// compressBound gives the largest size the result can need, so the output buffer can't be too
// small. The length goes in as the capacity and comes back as the bytes used, to which the string
// is then cut.
inline std::string zlib_compress(const std::string& in)
{
    uLongf len = compressBound(in.size());
    std::string out(len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                  6) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(len);
    return out;
}

inline std::string bzip2_compress(const std::string& in)
{
    // bzip2 can make incompressible data slightly larger, so the buffer gets one percent and 600
    // bytes extra: 65536 bytes of input get 66791.
    unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    std::string out(len, '\0');
    // The cast is needed because the library takes its source as a non-const pointer, though it
    // only reads it.
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()), in.size(), 1, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(len);
    return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit letters: "mis" becomes "bWlz". One
// or two bytes left over are filled up with zero bits and '=' signs, so the "h" of "mish" becomes
// "aA==".
inline std::string base64(const std::string& in)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as a sum because size() - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
        if (out.size() % 76 == 0)
            out += '\n';
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// A deterministic pattern that compresses but is not trivially zero.
inline std::string pattern(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; ++i) {
        // The generator moves on only every 64 bytes, so each such stretch has at most seven
        // different byte values, which is what makes it compress. Equal seeds give equal data.
        if (i % 64 == 0)
            x = x * 1103515245u + 12345;
        s[i] = char((x >> 16) + (i % 7));
    }
    return s;
}

// ---- UDIF ----------------------------------------------------------------

constexpr uint32_t kUdifZero = 0, kUdifRaw = 1, kUdifIgnored = 2, kUdifComment = 0x7FFFFFFE,
                   kUdifTerminator = 0xFFFFFFFF, kUdifADC = 0x80000004, kUdifZlib = 0x80000005,
                   kUdifBzip2 = 0x80000006;

// One run of sectors stored in a single way. Zero fill and the terminator carry no payload and are
// described by their type and sector range alone.
struct UdifChunk {
    uint32_t type;
    uint64_t first;  // relative to the table
    uint64_t count;
    std::string payload;  // stored bytes, written into the data fork
    // Overrides of the recorded offset/length (all ones: use the payload's).
    uint64_t offset = UINT64_MAX;
    uint64_t length = UINT64_MAX;
};

// Both numbers are in sectors, with first counted from the start of the volume.
struct UdifTable {
    uint64_t first;
    uint64_t count;
    std::vector<UdifChunk> chunks;
};

// One "mish" block table with its chunks recorded at the given payload
// offsets.
inline std::string udif_mish(const UdifTable& t, const std::vector<uint64_t>& offsets)
{
    // A 204-byte header is followed by 40 bytes per chunk. A 1 MiB volume in 64-sector chunks has
    // 32 of them and a terminator, so its table takes 204 + 40 * 33 = 1524 bytes.
    std::string m(204 + 40 * t.chunks.size(), '\0');
    std::memcpy(m.data(), "mish", 4);
    put_be32(m, 4, 1);
    put_be64(m, 8, t.first);
    put_be64(m, 16, t.count);
    put_be64(m, 24, 0);
    put_be32(m, 200, uint32_t(t.chunks.size()));
    for (size_t i = 0; i < t.chunks.size(); ++i) {
        const UdifChunk& c = t.chunks[i];
        size_t at = 204 + 40 * i;
        put_be32(m, at, c.type);
        put_be64(m, at + 8, c.first);
        put_be64(m, at + 16, c.count);
        // The offsets list must have one entry per chunk, even for chunks without a payload. An
        // override changes only what is recorded here, while the payload stays where it was
        // written.
        put_be64(m, at + 24, c.offset != UINT64_MAX ? c.offset : offsets[i]);
        put_be64(m, at + 32, c.length != UINT64_MAX ? c.length : c.payload.size());
    }
    return m;
}

// Each table goes in as base64 text under the blkx key, numbered from 0 in the order given. The
// names and attributes are the same for each entry.
inline std::string udif_plist(const std::vector<std::string>& datas)
{
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n<key>resource-fork</key>\n<dict>\n<key>blkx</key>\n<array>\n";
    int n = 0;
    for (const std::string& d : datas) {
        x += "<dict>\n<key>Attributes</key>\n<string>0x0050</string>\n<key>Data</key>\n<data>\n" + base64(d) +
             "\n</data>\n<key>ID</key>\n<string>" + std::to_string(n++) +
             "</string>\n<key>Name</key>\n<string>whole disk</string>\n</dict>\n";
    }
    x += "</array>\n</dict>\n</dict>\n</plist>\n";
    return x;
}

// Always 512 bytes and placed last in the file, so a reader can find it from the end and follow it
// to the property list. The zero at 24 says that the data fork starts with the file, which is why
// chunk offsets can be used as file offsets.
inline std::string udif_trailer(uint64_t xmlOffset, uint64_t xmlLength, uint64_t sectors, uint64_t dataLength)
{
    std::string k(512, '\0');
    std::memcpy(k.data(), "koly", 4);
    put_be32(k, 4, 4);
    put_be32(k, 8, 512);
    put_be64(k, 24, 0);
    put_be64(k, 32, dataLength);
    put_be64(k, 216, xmlOffset);
    put_be64(k, 224, xmlLength);
    put_be32(k, 488, 1);
    put_be64(k, 492, sectors);
    return k;
}

// Data fork (every payload in order), the property list, then the trailer.
// xml replaces the generated property list when given.
inline std::string build_udif(const std::vector<UdifTable>& tables, uint64_t sectors, const std::string* xml = nullptr)
{
    std::string fork;
    std::vector<std::string> datas;
    for (const UdifTable& t : tables) {
        std::vector<uint64_t> offsets;
        for (const UdifChunk& c : t.chunks) {
            // Recorded before the payload is appended, so it is the position where that payload
            // begins. An empty payload shares its offset with the next chunk.
            offsets.push_back(fork.size());
            fork += c.payload;
        }
        datas.push_back(udif_mish(t, offsets));
    }
    // The property list never starts at offset 0, which the trailer reserves
    // for "none".
    if (fork.empty())
        fork.assign(512, '\0');
    std::string plist = xml ? *xml : udif_plist(datas);
    return fork + plist + udif_trailer(fork.size(), plist.size(), sectors, fork.size());
}

// One table over raw (a multiple of 512 bytes) in chunks of chunkSectors:
// all-zero chunks become zero fill, the others take the types in turn.
inline std::string udif_from_raw(const std::string& raw, uint64_t chunkSectors,
                                 const std::vector<uint32_t>& types = {kUdifZlib, kUdifBzip2, kUdifRaw})
{
    const uint64_t sectors = raw.size() / 512;
    UdifTable t{0, sectors, {}};
    size_t turn = 0;
    for (uint64_t s = 0; s < sectors; s += chunkSectors) {
        // The last chunk is shorter when the volume is not a multiple of the chunk size.
        uint64_t n = std::min(chunkSectors, sectors - s);
        std::string part = raw.substr(s * 512, n * 512);
        UdifChunk c{kUdifZero, s, n, ""};
        if (part.find_first_not_of('\0') != std::string::npos) {
            // The turn moves on only for chunks with data, so zero runs don't disturb the
            // rotation; the type list must not be empty. With three types, the ninth data chunk
            // has turn 8 and takes entry 2, raw by default.
            c.type = types[turn++ % types.size()];
            // Any type other than zlib or bzip2 gets the plain bytes as its payload.
            c.payload = c.type == kUdifZlib ? zlib_compress(part) : c.type == kUdifBzip2 ? bzip2_compress(part) : part;
        }
        t.chunks.push_back(c);
    }
    // Marks the end of the table: it stands just behind the last sector and covers none.
    t.chunks.push_back({kUdifTerminator, sectors, 0, ""});
    return build_udif({t}, sectors);
}

// ---- own chunked format ------------------------------------------------------

struct OwnChunk {
    uint32_t kind;  // 0 zero, 1 compressed, 2 stored
    std::string payload;
    // Records another length than the payload really has. All ones means that the payload's own
    // size is used.
    uint32_t storedOverride = UINT32_MAX;
};

// Sixteen bytes, of which the last two stay zero. Unlike the UDIF structures, the numbers here are
// little-endian.
inline std::string own_header(uint32_t chunkSize, uint8_t compression, uint8_t sectorCode)
{
    std::string h(16, '\0');
    std::memcpy(h.data(), "ORVNDSK1", 8);
    put_le32(h, 8, chunkSize);
    h[12] = char(compression);
    h[13] = char(sectorCode);
    return h;
}

inline std::string build_own(uint32_t chunkSize, uint8_t compression, uint8_t sectorCode,
                             const std::vector<OwnChunk>& chunks, uint64_t sectors)
{
    std::string f = own_header(chunkSize, compression, sectorCode);
    std::string table;
    for (const OwnChunk& c : chunks) {
        f += c.payload;
        uint32_t stored = c.storedOverride != UINT32_MAX ? c.storedOverride : uint32_t(c.payload.size());
        // The kind takes the top four bits and the length the lower 28, so a compressed chunk of
        // 100 bytes gives 0x10000064. Offsets are not stored: a chunk's position follows from the
        // lengths before it, so one wrong length moves all later chunks.
        table += le32s(c.kind << 28 | stored);
    }
    // The trailer has a fixed size of 12 bytes, and its chunk count tells how far before it the
    // table of 4-byte entries begins.
    std::string trailer(12, '\0');
    put_le64(trailer, 0, sectors);
    put_le32(trailer, 8, uint32_t(chunks.size()));
    return f + table + trailer;
}

inline std::string own_from_raw(const std::string& raw, uint32_t chunkSize, uint8_t compression, uint8_t sectorCode = 0)
{
    const uint32_t sectorSize = sectorCode ? 4096 : 512;
    std::vector<OwnChunk> chunks;
    size_t turn = 0;
    for (size_t at = 0; at < raw.size(); at += chunkSize) {
        std::string part = raw.substr(at, chunkSize);
        // A short last chunk is filled with zeros to the full size; the sector count in the
        // trailer still gives the true length of the volume.
        part.resize(chunkSize, '\0');
        if (part.find_first_not_of('\0') == std::string::npos)
            chunks.push_back({0, ""});
        else if (turn++ % 3 == 2)
            chunks.push_back({2, part});
        else
            chunks.push_back({1, compression ? bzip2_compress(part) : zlib_compress(part)});
    }
    // The count is in the image's own sectors: 1 MiB is 2048 of 512 bytes or 256 of 4096. The raw
    // size should be a multiple of that sector size, because the division drops any rest.
    return build_own(chunkSize, compression, sectorCode, chunks, raw.size() / sectorSize);
}

// ---- Disk Copy 4.2 ---------------------------------------------------------------

inline uint32_t dc42_checksum(const std::string& data)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += uint16_t(uint8_t(data[i]) << 8 | uint8_t(data[i + 1]));
        sum = sum >> 1 | sum << 31;
    }
    return sum;
}

inline std::string dc42_header(uint32_t dataSize, uint32_t tagSize, uint32_t checksum)
{
    std::string h(84, '\0');
    // The name is stored with its length in front, 5 for "Flopp". The bytes from 76 to 79 stay
    // zero, which is also the checksum of the zero-filled tags that dc42_from_raw appends.
    h[0] = 5;
    std::memcpy(h.data() + 1, "Flopp", 5);
    put_be32(h, 64, dataSize);
    put_be32(h, 68, tagSize);
    put_be32(h, 72, checksum);
    h[80] = 2;
    put_be16(h, 82, 0x0100);
    return h;
}

inline std::string dc42_from_raw(const std::string& data, uint32_t tagSize = 0)
{
    return dc42_header(uint32_t(data.size()), tagSize, dc42_checksum(data)) + data + std::string(tagSize, '\0');
}

// ---- VMDK hosted sparse extent -------------------------------------------------

struct VmdkOptions {
    // Counted in sectors, so 8 means 4096 bytes. It must not be zero, because the layout is
    // divided by it.
    uint64_t grain = 8;
    std::string descriptor;  // embedded when not empty
    // Grain-table entry given for all-zero grains (0 or 1).
    uint32_t zeroEntry = 0;
};

inline std::string vmdk_descriptor(const std::string& createType, const std::vector<std::string>& extentLines)
{
    std::string d = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"" + createType +
                    "\"\n\n# Extent description\n";
    for (const std::string& e : extentLines)
        d += e + "\n";
    d += "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
    return d;
}

inline std::string vmdk_header(uint64_t capacity, uint64_t grain, uint64_t descOffset, uint64_t descSize,
                               uint64_t gdOffset)
{
    std::string h(512, '\0');
    // In little-endian order this puts the letters KDMV at the start of the file.
    put_le32(h, 0, 0x564D444B);
    put_le32(h, 4, 1);
    put_le32(h, 8, 3);
    put_le64(h, 12, capacity);
    put_le64(h, 20, grain);
    put_le64(h, 28, descOffset);
    put_le64(h, 36, descSize);
    // The number of entries in one grain table; vmdk_sparse relies on the same 512 when it counts
    // its tables.
    put_le32(h, 44, 512);
    put_le64(h, 48, 0);
    put_le64(h, 56, gdOffset);
    // A line feed, a space, a carriage return and a line feed, by which a reader can notice that a
    // text-mode transfer changed the file.
    h[73] = 0x0A;
    h[74] = 0x20;
    h[75] = 0x0D;
    h[76] = 0x0A;
    return h;
}

// A sparse extent holding raw (padded to whole grains); all-zero grains are
// left unallocated.
inline std::string vmdk_sparse(const std::string& raw, const VmdkOptions& o = {})
{
    const uint64_t grainBytes = o.grain * 512;
    const uint64_t grains = (raw.size() + grainBytes - 1) / grainBytes;
    const uint64_t capacity = grains * o.grain;
    const uint64_t tables = (grains + 511) / 512;
    const uint64_t descSectors = o.descriptor.empty() ? 0 : (o.descriptor.size() + 511) / 512;
    const uint64_t descOffset = o.descriptor.empty() ? 0 : 1;
    const uint64_t gdOffset = 1 + descSectors;
    const uint64_t gdSectors = (tables * 4 + 511) / 512;
    const uint64_t gtOffset = gdOffset + gdSectors;
    uint64_t next = gtOffset + tables * 4;  // each table is 4 sectors
    next = (next + o.grain - 1) / o.grain * o.grain;

    std::string f = vmdk_header(capacity, o.grain, descOffset, descSectors, gdOffset);
    std::string desc = o.descriptor;
    desc.resize(descSectors * 512, '\0');
    f += desc;
    std::string gd(gdSectors * 512, '\0');
    for (uint64_t t = 0; t < tables; ++t)
        put_le32(gd, t * 4, uint32_t(gtOffset + t * 4));
    f += gd;
    // A table is 512 entries of 4 bytes, or 2048 bytes. The tables lie one after another, so g * 4
    // finds the entry of any grain without working out its table first.
    std::string gts(tables * 2048, '\0');
    std::string data;
    for (uint64_t g = 0; g < grains; ++g) {
        std::string part = raw.substr(g * grainBytes, grainBytes);
        part.resize(grainBytes, '\0');
        if (part.find_first_not_of('\0') == std::string::npos) {
            put_le32(gts, g * 4, o.zeroEntry);
            continue;
        }
        // Empty grains take no room in data, so a position depends on the stored grains before it:
        // after 64 of them the next one is at sector 8 + 512 = 520.
        put_le32(gts, g * 4, uint32_t(next + data.size() / 512));
        data += part;
    }
    f += gts;
    // Fills the gap up to the rounded start, so that the data really begins at the sector its
    // entries were counted from.
    f.resize(next * 512, '\0');
    return f + data;
}

// ---- streams -----------------------------------------------------------------------

struct BufferHolder {
    explicit BufferHolder(const std::string& bytes) : held(bytes.data(), bytes.size()) {}
    orvane::Buffer held;
};

// An in-memory image file that counts the reads reaching it. The buffer is
// a base listed first, so it exists before the stream opens over it.
class CountingStream : private BufferHolder, public orvane::ByteStreamBuffer {
public:
    explicit CountingStream(const std::string& bytes)
        : BufferHolder(bytes), orvane::ByteStreamBuffer(&held, orvane::ByteStream::Read)
    {
    }
    int reads = 0;

protected:
    // Counts calls and not bytes, so a test can tell one large read from several small ones.
    int64_t _read(void* dst, size_t count) override
    {
        ++reads;
        return orvane::ByteStreamBuffer::_read(dst, count);
    }
};

// Returns the concrete type instead of the base stream, so that the caller can still see the read
// counter.
inline std::shared_ptr<CountingStream> memory_stream(const std::string& bytes)
{
    return std::make_shared<CountingStream>(bytes);
}

// Collects console-log lines as formatted text while alive.
class LogCapture : public orvane::log::logger {
public:
    std::vector<std::string> lines;
    // Formats inside the call, as the arguments are only borrowed by reference; the level of the
    // line is not kept.
    void log(int level, const char* fmt, const orvane::log::Args& args) override
    {
        lines.push_back(orvane::log::format_args(fmt, args));
    }
    // Does nothing, so the capture doesn't filter by itself; the threshold is the global level
    // that ScopedLog sets.
    void set_level(int) override {}
    // Looks at each line on its own, so a text that runs over two lines is not found.
    bool contains(const std::string& text) const
    {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// Swaps process-wide logging state for the life of the object. The old level is saved by the
// member initializer, which runs before the constructor body sets the new one; at the end that
// level comes back, and the global logger is left empty.
struct ScopedLog {
    std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
    int oldLevel = orvane::log::global_level;
    ScopedLog(int level = 7)
    {
        orvane::log::global_level = level;
        orvane::log::global_logger = capture;
    }
    ~ScopedLog()
    {
        orvane::log::global_logger.reset();
        orvane::log::global_level = oldLevel;
    }
};

}  // namespace fixtures
