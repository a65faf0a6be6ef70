// FAT parsing on crafted bytes: boot sectors, FAT entries and directory slots
// that a formatter would never write.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <iconv.h>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/fat_volume.h"
#include "utility/buffer.h"

namespace {

using OV::FatDirEntry;
using OV::FatVolume;

// Holds the boot sector fields the tests vary. Each test changes a few of them and calls bytes()
// for a raw 512-byte sector. The values are written as given, with no consistency check, so
// impossible geometries can be built too.
struct Boot {
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 1;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t rootEntries = 512;
    uint16_t total16 = 0;
    uint32_t total32 = 0;
    uint16_t fat16 = 0;
    uint32_t fat32 = 0;
    uint8_t media = 0xF8;
    uint32_t rootCluster = 2;

    // Whether fat16 is zero picks the layout: non-zero puts the label at offset 43, zero puts the
    // root cluster at 44 and the label at 71. The two must not be mixed, because offset 44 lies
    // inside the first layout's label.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b(512, 0);
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        put16(b, 11, bytesPerSector);
        b[13] = sectorsPerCluster;
        put16(b, 14, reserved);
        b[16] = fats;
        put16(b, 17, rootEntries);
        put16(b, 19, total16);
        b[21] = media;
        put16(b, 22, fat16);
        put32(b, 32, total32);
        put32(b, 36, fat32);
        if (!fat16)
            put32(b, 44, rootCluster);
        if (fat16)
            std::memcpy(&b[43], "CARD12     ", 11);
        else
            std::memcpy(&b[71], "CARD32     ", 11);
        b[510] = 0x55;
        b[511] = 0xAA;
        return b;
    }
    // Stores the low 16 bits of v, low byte first; higher bits are dropped. The caller must leave
    // room for at + 1, as nothing here checks the bounds.
    static void put16(std::vector<uint8_t>& b, size_t at, uint32_t v)
    {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
    {
        put16(b, at, v & 0xFFFF);
        put16(b, at + 2, v >> 16);
    }
};

// Geometry with a given cluster count: one-sector clusters, 12 FAT sectors
// and a 512-entry root (data from sector 57), or a FAT32 layout.
Boot with_clusters(uint32_t count, bool fat32 = false)
{
    Boot b;
    if (fat32) {
        b.rootEntries = 0;
        b.reserved = 32;
        // Four bytes per entry, with two entries ahead of the first cluster. The + 1 covers the
        // remainder: 65525 clusters need 262108 bytes, which is 511 whole sectors and a rest, so
        // 512 sectors.
        b.fat32 = (count + 2) * 4 / 512 + 1;
        b.total32 = b.reserved + 2 * b.fat32 + count;
    } else {
        b.fat16 = 12;
        b.total32 = 57 + count;
    }
    return b;
}

TEST(FatBootSector, ChecksAndTypes)
{
    // One boot sector and the verdict on it. patch edits the finished bytes, which reaches the
    // jump and signature bytes that Boot has no field for. type is compared only for accepted
    // rows, so the 0 in refused rows has no meaning.
    struct Case {
        const char* what;
        Boot boot;
        void (*patch)(std::vector<uint8_t>&);
        bool accepted;
        uint32_t type;
    };
    auto none = [](std::vector<uint8_t>&) {};
    Boot big = with_clusters(70000);
    big.bytesPerSector = 4096;
    big.sectorsPerCluster = 8;
    // The total is recomputed because eight sectors per cluster would otherwise leave far fewer
    // than 70000 clusters and change the FAT type. 8 × 4096 gives the 32768-byte cluster that is
    // still accepted.
    big.total32 = big.reserved + 2 * big.fat32 + 70000 * 8;
    Boot tooBig = big;
    // Doubling only the sectors per cluster gives 16 × 4096 = 65536 bytes, one step over the
    // accepted size.
    tooBig.sectorsPerCluster = 16;
    Boot three = with_clusters(5000);
    three.sectorsPerCluster = 3;
    Boot bothTotals = with_clusters(5000);
    // total32 is already 5057 here, so the two total fields are both set and disagree.
    bothTotals.total16 = 1000;
    Boot noTotal = with_clusters(5000);
    noTotal.total32 = 0;
    Boot badMedia = with_clusters(5000);
    badMedia.media = 0xF1;
    Boot noFats = with_clusters(5000);
    noFats.fats = 0;
    Boot noReserved = with_clusters(5000);
    noReserved.reserved = 0;
    Boot pastEnd = with_clusters(5000);
    // The data would start at 1 + 2 × 40000 + 32 = 80033, while the volume has only 5057 sectors.
    pastEnd.fat16 = 40000;  // FATs end far beyond the volume's sectors
    Boot wrapping = with_clusters(5000);
    wrapping.fat16 = 0;
    // 2 × 0x80000000 is 2^32, which is 0 in 32 bits. The data start would then come out as 1 + 0 +
    // 32 = 33 and look valid against 5057 sectors, so the sum has to be made in a wider type to be
    // refused.
    wrapping.fat32 = 0x80000000u;  // two FATs of this size wrap 32 bits
    const std::vector<Case> cases = {
        {"4084 clusters", with_clusters(4084), none, true, FatVolume::FAT12},
        {"4085 clusters", with_clusters(4085), none, true, FatVolume::FAT16},
        {"65524 clusters", with_clusters(65524), none, true, FatVolume::FAT16},
        {"65525 clusters", with_clusters(65525, true), none, true, FatVolume::FAT32},
        {"0x55 alone", with_clusters(5000), [](std::vector<uint8_t>& b) { b[511] = 0x12; }, true, 1},
        {"0xAA alone", with_clusters(5000), [](std::vector<uint8_t>& b) { b[510] = 0x12; }, true, 1},
        {"no signature", with_clusters(5000), [](std::vector<uint8_t>& b) { b[510] = b[511] = 0; }, false, 0},
        {"jump 0xE9", with_clusters(5000), [](std::vector<uint8_t>& b) { b[0] = 0xE9; b[2] = 0; }, true, 1},
        {"0xEB without 0x90", with_clusters(5000), [](std::vector<uint8_t>& b) { b[2] = 0; }, false, 0},
        {"sector size 1000", with_clusters(5000), [](std::vector<uint8_t>& b) { Boot::put16(b, 11, 1000); },
         false, 0},
        {"32768-byte clusters", big, none, true, FatVolume::FAT32},
        {"65536-byte clusters", tooBig, none, false, 0},
        {"3 sectors per cluster", three, none, false, 0},
        {"both totals", bothTotals, none, false, 0},
        {"no total", noTotal, none, false, 0},
        {"media 0xF1", badMedia, none, false, 0},
        {"no FATs", noFats, none, false, 0},
        {"no reserved sectors", noReserved, none, false, 0},
        {"data start past the end", pastEnd, none, false, 0},
        {"data start wrapping 32 bits", wrapping, none, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.boot.bytes();
        c.patch(bytes);
        FatVolume volume;
        // 99 is none of the expected types, so an accepted sector whose type was never written to
        // the pointer fails the comparison below.
        uint32_t type = 99;
        ASSERT_EQ(volume.parseBootSectorBuffer(bytes.data(), bytes.size(), &type), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(volume.type(), c.type);
        }
    }
    FatVolume volume;
    std::vector<uint8_t> shortBuffer = with_clusters(5000).bytes();
    // The bytes are those of an acceptable sector, so the length, one byte short, is the only
    // ground for refusal. The next call does the reverse: a full length with no buffer.
    EXPECT_FALSE(volume.parseBootSectorBuffer(shortBuffer.data(), 511, nullptr));
    EXPECT_FALSE(volume.parseBootSectorBuffer(nullptr, 512, nullptr));
}

// Checks the derived numbers. The first sector has a fixed root directory: it starts after 4 + 2 ×
// 32 = 68 sectors, at byte 34816, and takes 32 sectors, so data starts at sector 100 and (40000 -
// 100) / 4 = 9975 clusters make it FAT16.
TEST(FatBootSector, Geometry)
{
    Boot b;
    b.reserved = 4;
    b.fat16 = 32;
    b.total16 = 40000;
    b.sectorsPerCluster = 4;
    std::vector<uint8_t> bytes = b.bytes();
    FatVolume v;
    ASSERT_TRUE(v.parseBootSector(bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(v.type(), FatVolume::FAT16);
    EXPECT_EQ(v.rootOffset(), 34816u);
    EXPECT_EQ(v.dataStart(), 4u + 64 + 32);
    EXPECT_EQ(v.clusterCount(), (40000u - 100) / 4);
    // With a fixed root directory there is no root cluster, and 0 says so. The FAT32 half below is
    // the mirror image: a root cluster and a root offset of 0.
    EXPECT_EQ(v.rootCluster(), 0u);
    EXPECT_STREQ(v.bootLabel(), "CARD12");
    EXPECT_EQ(v.bytesPerCluster(), 2048u);

    // A 16 GiB FAT32 volume: cluster offsets past 4 GiB keep their high bits.
    Boot f;
    f.rootEntries = 0;
    f.reserved = 32;
    f.sectorsPerCluster = 8;
    f.fat32 = 4096;
    f.total32 = 32u * 1024 * 1024;
    f.rootCluster = 7;
    bytes = f.bytes();
    // The same object parses a second boot sector, so values from the FAT16 one, such as the root
    // offset 34816, must be replaced and not kept.
    ASSERT_TRUE(v.parseBootSector(bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(v.type(), FatVolume::FAT32);
    EXPECT_EQ(v.rootOffset(), 0u);
    EXPECT_EQ(v.rootCluster(), 7u);
    EXPECT_STREQ(v.bootLabel(), "CARD32");
    // Cluster numbers start at 2, so 3000002 is 3000000 clusters into the data area, which starts
    // at sector 32 + 2 × 4096 = 8224. That makes sector 24008224, or byte 12292210688, which needs
    // more than 32 bits.
    EXPECT_EQ(v.clusterOffset(3000002), (3000000ull * 8 + 32 + 8192) * 512);
    EXPECT_GT(v.clusterOffset(3000002), 0xFFFFFFFFull);
}

// A volume over memory that holds the boot sector and the first FAT.
struct MemoryVolume {
    OV::Buffer buffer;
    std::shared_ptr<OV::ByteStreamBuffer> stream;
    std::unique_ptr<FatVolume> volume;
    size_t fatOffset = 0;

    explicit MemoryVolume(const Boot& boot)
    {
        std::vector<uint8_t> bytes = boot.bytes();
        const uint32_t fatSectors = boot.fat16 ? boot.fat16 : boot.fat32;
        fatOffset = static_cast<size_t>(boot.reserved) * boot.bytesPerSector;
        // The zero fill spans the remaining reserved sectors and one FAT copy. The boot sector may
        // announce two copies, but the second, the root and the data are not in memory.
        bytes.resize(fatOffset + static_cast<size_t>(fatSectors) * boot.bytesPerSector, 0);
        buffer.append(bytes.data(), bytes.size());
        stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Read);
        volume = std::make_unique<FatVolume>(stream);
        // No bytes are passed, so the sector has to come from the stream. EXPECT is used because
        // the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_TRUE(volume->parseBootSector(nullptr, 0, nullptr));
    }
    uint8_t* fat() { return buffer.data() + fatOffset; }
    // Writes one FAT entry straight into the buffer under the stream. The width follows the type
    // the volume found when parsing, so the constructor's parse must have succeeded. The cluster
    // number is not checked against the table's size.
    void set(uint32_t cluster, uint32_t value)
    {
        uint8_t* f = fat();
        switch (volume->type()) {
        case FatVolume::FAT12: {
            // Two 12-bit entries share three bytes, and the masks keep the neighbour's half of the
            // middle byte. Entries 340 = 0x9A5 and 341 = 0xABC start at 340 / 2 × 3 = 510 and give
            // the bytes A5 C9 AB at 510 to 512.
            uint8_t* p = f + cluster / 2 * 3;
            if (cluster % 2 == 0) {
                p[0] = static_cast<uint8_t>(value);
                p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (value >> 8 & 0x0F));
            } else {
                p[1] = static_cast<uint8_t>((p[1] & 0x0F) | (value << 4 & 0xF0));
                p[2] = static_cast<uint8_t>(value >> 4);
            }
            break;
        }
        case FatVolume::FAT16:
            f[2 * cluster] = static_cast<uint8_t>(value);
            f[2 * cluster + 1] = static_cast<uint8_t>(value >> 8);
            break;
        default:
            for (int i = 0; i < 4; ++i)
                f[4 * cluster + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
};

TEST(FatEntries, MapsMarksAndStraddlingEntries)
{
    struct Case {
        uint32_t clusters;
        uint32_t cluster;
        uint32_t raw;
        uint32_t expected;
    };
    // raw is what lies in the table and expected what the caller sees. End marks of all three
    // widths come back as the one value 0x0FFFFFFF, so a chain walk need not know the FAT type.
    // For FAT32 the top four bits are dropped first: 0xF0000005 becomes 5.
    const std::vector<Case> cases = {
        {4000, 2, 0xFF7, 0x0FFFFFF7},
        {4000, 3, 0xFF8, 0x0FFFFFFF},
        {4000, 4, 0xFFF, 0x0FFFFFFF},
        {4000, 340, 0x9A5, 0x9A5},
        {4000, 341, 0xABC, 0xABC},  // bytes 511 and 512 of the FAT
        {4000, 342, 0x123, 0x123},
        {4000, 1, 0xFFF, 0xFFF},    // entries 0 and 1 come back raw
        {20000, 5, 0xFFF7, 0xFFF7},
        {20000, 6, 0xFFF8, 0x0FFFFFFF},
        {20000, 300, 0x1234, 0x1234},
        {70000, 7, 0xF0000005, 5},  // reserved high bits do not end a chain
        {70000, 8, 0x10000009, 9},
        {70000, 9, 0x0FFFFFF7, 0x0FFFFFF7},
        {70000, 10, 0x0FFFFFF8, 0x0FFFFFFF},
        {70000, 11, 0xFFFFFFFF, 0x0FFFFFFF},
        {70000, 12, 0xFFFFFFF7, 0x0FFFFFF7},
        {70000, 1, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clusters << " clusters, entry " << c.cluster);
        // Above 65524 clusters the volume has to use the FAT32 layout; the smaller counts keep the
        // fixed-root one.
        MemoryVolume m(with_clusters(c.clusters, c.clusters > 65524));
        m.set(c.cluster - 1, 0xABC);  // neighbours must not leak in
        m.set(c.cluster + 1, 0x123);
        m.set(c.cluster, c.raw);
        // Parks the stream at an arbitrary position. The lookup has to seek to read the table, and
        // the check below expects it to put the stream back at 100.
        m.stream->seek(100);
        uint32_t next = 0;
        ASSERT_TRUE(m.volume->getNextCluster(c.cluster, 0, &next));
        EXPECT_EQ(next, c.expected);
        EXPECT_EQ(m.stream->position(), 100u);
        EXPECT_FALSE(m.volume->getNextCluster(c.cluster, 2, &next));  // only two FAT copies
    }
}

TEST(FatEntries, FirstTwoEntriesMatchTheMediaByte)
{
    struct Case {
        uint32_t clusters;
        uint32_t e0, e1;
        bool ok;
    };
    // The media byte is 0xF8, so entry 0 has to be 0xF8 with the bits above it set; 0x00F8 fails
    // on a 16-bit table. In the FAT32 rows the top four bits of entry 0 do not count, and an entry
    // 1 of 0 is accepted.
    const std::vector<Case> cases = {
        {4000, 0xFF8, 0xFFF, true},
        {4000, 0xFF0, 0xFFF, false},
        {4000, 0xFF8, 0xFF0, false},
        {20000, 0xFFF8, 0xFFFF, true},
        {20000, 0xFFF8, 0x3FFF, true},  // dirty and error flags are ignored
        {20000, 0xFFF8, 0xFF00, false},
        {20000, 0x00F8, 0xFFFF, false},
        {70000, 0x0FFFFFF8, 0x0FFFFFFF, true},
        {70000, 0xFFFFFFF8, 0, true},
        {70000, 0x0FFFFFF0, 0x0FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clusters << " clusters " << std::hex << c.e0 << " " << c.e1);
        MemoryVolume m(with_clusters(c.clusters, c.clusters > 65524));
        m.set(0, c.e0);
        m.set(1, c.e1);
        EXPECT_EQ(m.volume->checkFat(), c.ok);
        // The boot sector is good in every row, so the verdict of validate() has to follow the FAT
        // check alone.
        EXPECT_EQ(m.volume->validate(), c.ok);
    }
}

// Directory slots.
using Slot = std::array<uint8_t, 32>;

// Builds a 32-byte short-name slot. name11 must hold at least 11 bytes, space-padded and without a
// dot, since exactly 11 are copied. The cluster number is split: its high half goes to bytes 20
// and 21, its low half to 26 and 27.
Slot short_slot(const char* name11, uint8_t attr = 0x20, uint8_t caseFlags = 0, uint32_t cluster = 0,
                uint32_t size = 0)
{
    Slot s{};
    std::memcpy(s.data(), name11, 11);
    s[11] = attr;
    s[12] = caseFlags;
    s[20] = static_cast<uint8_t>(cluster >> 16);
    s[21] = static_cast<uint8_t>(cluster >> 24);
    s[26] = static_cast<uint8_t>(cluster);
    s[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i)
        s[28 + i] = static_cast<uint8_t>(size >> (8 * i));
    // 2021-06-15 10:20:30
    const uint16_t date = (41 << 9) | (6 << 5) | 15;
    const uint16_t time = (10 << 11) | (20 << 5) | 15;
    s[22] = time & 0xFF;
    s[23] = time >> 8;
    s[24] = date & 0xFF;
    s[25] = date >> 8;
    return s;
}

// The checksum that ties long-name parts to their short entry: rotate the sum right by one bit,
// add the next byte, keep eight bits. It runs over the 11 raw bytes, padding included, so it must
// be taken before a deletion mark replaces the first one.
uint8_t checksum(const char* name11)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name11[i]));
    return sum;
}

// A long-name part holding units [13 × (ordinal - 1), +13) of name.
Slot lfn_slot(uint8_t ordinalByte, uint8_t sum, const std::u16string& name, int ordinal)
{
    // The 13 units lie in three runs, which leave bytes 11 to 13 for attribute, type and checksum
    // and bytes 26 and 27 for the cluster field.
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Slot s{};
    s[0] = ordinalByte;
    s[11] = 0x0F;
    s[13] = sum;
    for (int i = 0; i < 13; ++i) {
        size_t at = static_cast<size_t>(13 * (ordinal - 1) + i);
        // The first unit after the name is 0 and the rest are 0xFFFF. For a 21-unit name, part 2
        // holds units 13 to 20, then the 0 at index 21, then four fillers. A name that exactly
        // fills its parts gets neither.
        char16_t u = at < name.size() ? name[at] : (at == name.size() ? 0 : 0xFFFF);
        s[offsets[i]] = static_cast<uint8_t>(u);
        s[offsets[i] + 1] = static_cast<uint8_t>(u >> 8);
    }
    return s;
}

// Decodes slots in order as a walk would, keeping the decoded short entries.
std::vector<FatDirEntry> decode(FatVolume& v, const std::vector<Slot>& slots, int flags)
{
    std::vector<FatDirEntry> out;
    // One volume and one entry serve the whole run, because what earlier slots gave of a long name
    // must still be there when the short entry arrives. Refused slots are skipped and do not end
    // the run.
    FatDirEntry e;
    for (const Slot& s : slots)
        if (v.decodeEntry(s.data(), &e, flags) && e.kind != FatDirEntry::LongNamePart)
            out.push_back(e);
    return out;
}

TEST(FatSlots, ShortNames)
{
    struct Case {
        const char* raw;
        uint8_t attr;
        uint8_t caseFlags;
        const char* name;  // null: not decoded
        uint8_t kind;
    };
    // Flag 0x08 lower-cases the base name and 0x18 the extension as well, while lower case in the
    // raw bytes is refused. A leading 0x05 stands for 0xE5, which would otherwise mark a deleted
    // entry. That literal is split because the hex escape would swallow the letters B and C.
    const std::vector<Case> cases = {
        {"README  TXT", 0x20, 0, "README.TXT", FatDirEntry::File},
        {"README  TXT", 0x20, 0x08, "readme.TXT", FatDirEntry::File},
        {"README  TXT", 0x20, 0x18, "readme.txt", FatDirEntry::File},
        {"DCIM       ", 0x10, 0, "DCIM", FatDirEntry::Directory},
        {".          ", 0x10, 0, ".", FatDirEntry::Dot},
        {"..         ", 0x10, 0, "..", FatDirEntry::DotDot},
        {"Readme  TXT", 0x20, 0, nullptr, 0},
        {"READ\x01   TXT", 0x20, 0, nullptr, 0},
        {"A+B     TXT", 0x20, 0, nullptr, 0},
        {"$%'-_@~`!()", 0x20, 0, "$%'-_@~`.!()", FatDirEntry::File},
        // Bytes from 0x80 are code page 437, lower-cased with the flag too.
        {"CAF\x90    JPG", 0x20, 0x18, "caf\u00e9.jpg", FatDirEntry::File},
        {"\x80T\xE1     \xFE  ", 0x20, 0, "\u00c7T\u00df.\u25a0", FatDirEntry::File},
        {"\x05" "BC     TXT", 0x20, 0, "\u03c3BC.TXT", FatDirEntry::File},
        {"CAMERA     ", 0x08, 0, "CAMERA", FatDirEntry::VolumeLabel},
    };
    // Decoding a slot needs no stream and no parsed boot sector, so a default-built volume will
    // do.
    FatVolume v;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // 0x12345 has bits in both halves of the split cluster field, so losing or swapping a half
        // shows.
        Slot s = short_slot(c.raw, c.attr, c.caseFlags, 0x12345, 777);
        FatDirEntry e;
        ASSERT_EQ(v.decodeEntry(s.data(), &e, 0), c.name != nullptr);
        if (!c.name)
            continue;
        EXPECT_STREQ(e.shortName, c.name);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.firstCluster, 0x12345u);
        EXPECT_EQ(e.size, 777u);
        EXPECT_EQ(e.longNameLength, 0);
        struct tm tm {};
        time_t t = e.modified;
        // A slot records no time zone, and the test expects the stored time to be read as local
        // time. It therefore passes in whatever zone it runs. tm_year counts from 1900, so 121 is
        // 2021.
        localtime_r(&t, &tm);
        EXPECT_EQ(tm.tm_year, 121);
        EXPECT_EQ(tm.tm_mday, 15);
        EXPECT_EQ(tm.tm_sec, 30);
    }
    Slot hidden = short_slot("SECRET     ", 0x22);
    FatDirEntry e;
    ASSERT_TRUE(v.decodeEntry(hidden.data(), &e, 0));
    EXPECT_EQ(e.state, FatDirEntry::Hidden);
    Slot end{};
    // An all-zero slot is not an entry, and asking for deleted ones does not change that.
    EXPECT_FALSE(v.decodeEntry(end.data(), &e, FatVolume::IncludeDeleted));
}

TEST(FatSlots, LongNames)
{
    const char* shortName = "ALONGN~1JPG";
    const std::u16string name = u"A long name, café.jpg";  // 21 units: two parts
    const uint8_t sum = checksum(shortName);
    // Parts are stored last first. 0x42 is ordinal 2 with the 0x40 bit that marks the final part,
    // so it opens the sequence and says how many parts follow.
    const Slot part2 = lfn_slot(0x42, sum, name, 2);
    const Slot part1 = lfn_slot(0x01, sum, name, 1);
    FatVolume v;

    auto entries = decode(v, {part2, part1, short_slot(shortName)}, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(FatVolume::longName(entries[0]), OV::u8string("A long name, café.jpg"));
    EXPECT_STREQ(entries[0].shortName, "ALONGN~1.JPG");

    // Another short entry's checksum, a missing first part, parts out of
    // order: the short entry comes without a long name.
    const std::vector<std::vector<Slot>> broken = {
        {part2, part1, short_slot("OTHER   JPG")},
        {part2, short_slot(shortName)},
        {part1, part2, short_slot(shortName)},
        {lfn_slot(0x43, sum, name, 3), part1, short_slot(shortName)},
    };
    for (const auto& slots : broken) {
        entries = decode(v, slots, 0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].longNameLength, 0);
    }

    // An ordinal 0 part is refused and disturbs nothing; so is one with a
    // cluster field.
    Slot zero = lfn_slot(0x40, 0x99, name, 1);
    Slot clustered = lfn_slot(0x01, 0x77, name, 1);
    clustered[26] = 1;
    // Both refused slots carry checksums other than the real one, and zero also has the final-part
    // bit. Had either been taken in, part 1 would no longer continue part 2 and the long name
    // would be lost.
    entries = decode(v, {part2, zero, clustered, part1, short_slot(shortName)}, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(FatVolume::longName(entries[0]), OV::u8string("A long name, café.jpg"));

    // The longest name: 19 parts of 13 and a 20th of 8 units.
    std::u16string longest(255, u'x');
    const char* longShort = "XXXXXX~1   ";
    std::vector<Slot> slots;
    // Only the slot with ordinal 20, which comes first, gets the 0x40 bit: its byte is 0x54. 19 ×
    // 13 + 8 = 255 units.
    for (int o = 20; o >= 1; --o)
        slots.push_back(lfn_slot(static_cast<uint8_t>(o | (o == 20 ? 0x40 : 0)), checksum(longShort), longest, o));
    slots.push_back(short_slot(longShort));
    entries = decode(v, slots, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].longNameLength, 255);
}

TEST(FatSlots, DeletedEntries)
{
    const char* shortName = "HOLIDA~1JPG";
    const std::u16string name = u"Holiday at the sea.jpg";
    const uint8_t sum = checksum(shortName);
    Slot p2 = lfn_slot(0x42, sum, name, 2);
    Slot p1 = lfn_slot(0x01, sum, name, 1);
    Slot entry = short_slot(shortName, 0x20, 0, 9, 5000);
    // Deletion overwrites the first byte of every slot. In the parts that is the ordinal, so their
    // order is known only by position; in the short entry it is the first letter. The checksum in
    // the parts still belongs to the undamaged name.
    p2[0] = p1[0] = entry[0] = 0xE5;
    FatVolume v;

    EXPECT_TRUE(decode(v, {p2, p1, entry}, 0).empty());

    auto entries = decode(v, {p2, p1, entry}, FatVolume::IncludeDeleted);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, FatDirEntry::Deleted);
    // The H is gone from the short slot itself, so it can only be recovered from the parts in
    // front of it. Without them, as in the next case, a question mark takes its place.
    EXPECT_STREQ(entries[0].shortName, "HOLIDA~1.JPG");
    EXPECT_EQ(FatVolume::longName(entries[0]), OV::u8string("Holiday at the sea.jpg"));

    entries = decode(v, {entry}, FatVolume::IncludeDeleted);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].shortName, "?OLIDA~1.JPG");
    EXPECT_EQ(entries[0].longNameLength, 0);

    // A live file that later took the slot after the deleted parts does not
    // inherit their name.
    entries = decode(v, {p2, p1, short_slot("IMG_0001JPG")}, FatVolume::IncludeDeleted);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].shortName, "IMG_0001.JPG");
    EXPECT_EQ(entries[0].longNameLength, 0);
}

// A volume image in memory whose chosen 512-byte sectors fail every read
// that touches them, as a damaged card's do.
class DamagedStream : public OV::ByteStream {
public:
    DamagedStream(std::vector<uint8_t> bytes, std::vector<uint64_t> bad) : bytes_(std::move(bytes)), bad_(std::move(bad))
    {
        // Opening comes in the constructor body, after the members are set, so overrides called
        // from there find the image and the list ready.
        open(Read);
    }

protected:
    uint64_t _length() override { return bytes_.size(); }
    // Accepts any position, even one beyond the image; the read that follows reports the failure.
    bool _seek(uint64_t position) override
    {
        at_ = position;
        return true;
    }
    int64_t _read(void* dst, size_t count) override
    {
        for (uint64_t s : bad_)
            if (s * 512 < at_ + count && at_ < (s + 1) * 512)
                return -1;
        // A read that runs over the end fails as a whole and does not return the bytes that were
        // there.
        if (at_ + count > bytes_.size())
            return -1;
        std::memcpy(dst, bytes_.data() + at_, count);
        at_ += count;
        return static_cast<int64_t>(count);
    }

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint64_t> bad_;
    uint64_t at_ = 0;
};

// A FAT16 volume (one-sector clusters; FAT copies at sectors 1 and 13, the
// root at 25) with an unreadable root sector between deleted long-name parts
// and a later deleted entry, and unreadable sectors in its tables: the first
// copy's first sector, and the second sector of both copies.
TEST(FatDamage, AnUnreadableSectorCostsOnlyWhatItHoldsAndTheSecondTableStandsIn)
{
    const Boot boot = with_clusters(20000);
    std::vector<uint8_t> bytes = boot.bytes();
    // The boot sector announces 20057 sectors, but the test needs only the tables and the root,
    // which end at sector 56. Clusters 300 and 301 would lie in sectors 355 and 356, still inside
    // the image.
    bytes.resize(400 * 512, 0);
    // Writes the entry into both copies, so they agree and a lookup gives the same answer from
    // either. 256 entries fit a sector: clusters 2 to 4 fall in sectors 1 and 13, clusters 300 and
    // 301 in sectors 2 and 14.
    auto fat_entry = [&](uint32_t cluster, uint16_t value) {
        for (size_t copy : {1u, 13u}) {
            bytes[copy * 512 + 2 * cluster] = static_cast<uint8_t>(value);
            bytes[copy * 512 + 2 * cluster + 1] = static_cast<uint8_t>(value >> 8);
        }
    };
    fat_entry(0, 0xFFF8);
    fat_entry(1, 0xFFFF);
    fat_entry(2, 3);  // CHAIN.BIN: 2, 3, 4; its entries in the first sector
    fat_entry(3, 4);
    fat_entry(4, 0xFFFF);
    fat_entry(300, 301);  // CUT.BIN: 300, 301; its entries in the second
    fat_entry(301, 0xFFFF);
    const std::u16string name = u"Holiday at the sea.jpg";
    const uint8_t sum = checksum("HOLIDA~1JPG");
    Slot p2 = lfn_slot(0x42, sum, name, 2), p1 = lfn_slot(0x01, sum, name, 1);
    Slot holiday = short_slot("HOLIDA~1JPG", 0x20, 0, 0, 10), other = short_slot("OTHER   JPG", 0x20, 0, 0, 10);
    p2[0] = p1[0] = holiday[0] = other[0] = 0xE5;
    auto put = [&](uint64_t sector, size_t slot, const Slot& s) {
        std::memcpy(&bytes[sector * 512 + slot * 32], s.data(), s.size());
    };
    put(25, 0, short_slot("CHAIN   BIN", 0x20, 0, 2, 1536));
    put(25, 1, short_slot("CUT     BIN", 0x20, 0, 300, 1024));
    // Slots 14 and 15 are the last two of sector 25, so the parts sit right before the unreadable
    // sector that holds their short entry.
    put(25, 14, p2);
    put(25, 15, p1);
    put(26, 0, holiday);
    put(26, 1, short_slot("LOST    BIN"));
    put(27, 0, other);
    put(27, 1, short_slot("AFTER   BIN"));

    // Sector 13 stays readable, so the second copy can supply entries 0 to 255. Entries 256 to 511
    // are lost in both copies. Sector 26 takes the HOLIDA~1 and LOST entries with it.
    FatVolume v(std::make_shared<DamagedStream>(bytes, std::vector<uint64_t>{1, 2, 14, 26}));
    ASSERT_TRUE(v.validate());  // entries 0 and 1 come from the second copy
    std::vector<FatDirEntry> found;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the vector
    // travels through the cookie. Returning true keeps the walk going.
    auto keep = [](FatVolume*, int, const FatDirEntry* e, const FatDirEntry*, void* cookie) {
        static_cast<std::vector<FatDirEntry>*>(cookie)->push_back(*e);
        return true;
    };
    // Slots 2 to 13 of the first root sector are all zero, yet entries behind them are expected,
    // so neither these blanks nor the failed sector may stop the walk.
    ASSERT_TRUE(v.parseDirectory(0, nullptr, keep, &found, FatVolume::IncludeDeleted));
    std::vector<std::string> names;
    for (const FatDirEntry& e : found)
        if (e.kind == FatDirEntry::File)
            names.push_back(FatVolume::longName(e).empty() ? e.shortName : FatVolume::longName(e).c_str());
    // The deleted entry after the gap keeps its own name: the parts before
    // the gap were another entry's.
    EXPECT_EQ(names, (std::vector<std::string>{"CHAIN.BIN", "CUT.BIN", "?THER.JPG", "AFTER.BIN"}));

    uint32_t next = 0;
    // Copy 0 is asked for, but its first sector cannot be read, so the 4 comes from the other
    // copy. The lookup for 300 has no copy left to turn to.
    ASSERT_TRUE(v.getNextCluster(3, 0, &next));
    EXPECT_EQ(next, 4u);
    EXPECT_FALSE(v.getNextCluster(300, 0, &next));
    // The second copy completes the chain; a chain no copy can be read on
    // is cut there.
    EXPECT_EQ(v.extents(found[0]), (std::vector<OV::Extent>{{v.clusterOffset(2), 1536}}));
    EXPECT_EQ(v.extents(found[1]), (std::vector<OV::Extent>{{v.clusterOffset(300), 512}}));
    // Failures are listed as byte offsets in ascending order, each once however often it was met.
    // Sectors 2 and 14 get in only through the lookups for cluster 300, so this check has to
    // follow them.
    EXPECT_EQ(v.unreadableSectors(), (std::vector<uint64_t>{512, 1024, 14 * 512, 26 * 512}));

    // A table no copy of which can be read where entries 0 and 1 lie does
    // not refute the boot sector: the volume is still walked.
    FatVolume blind(std::make_shared<DamagedStream>(bytes, std::vector<uint64_t>{1, 13}));
    EXPECT_TRUE(blind.validate());
    // The callback only appends, so entries from the first walk would be counted again.
    found.clear();
    ASSERT_TRUE(blind.parseDirectory(0, nullptr, keep, &found, 0));
    EXPECT_EQ(found.size(), 4u);  // CHAIN, CUT, LOST and AFTER: live entries only
}

// Compares the upper half of the code page, byte by byte, with the conversion done by iconv.
TEST(FatText, CodePage437MatchesTheSystemTable)
{
    // Naming the byte order keeps iconv from writing a byte order mark, which would use up the
    // four bytes of cp. Reading cp as an integer afterwards relies on a little-endian machine.
    iconv_t cd = iconv_open("UTF-32LE", "IBM437");
    if (cd == reinterpret_cast<iconv_t>(-1))
        FAIL() << "glibc has no IBM437 converter";
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        uint32_t cp = 0;
        // iconv moves both pointers and lowers both counts as it converts, so they are set anew
        // for each byte.
        char* inp = &in;
        size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(&cp);
        size_t outLeft = sizeof cp;
        ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
        EXPECT_EQ(OV::fat_cp437_code_point(static_cast<uint8_t>(b)), cp) << std::hex << b;
    }
    iconv_close(cd);
    // Bytes below 0x80 lie outside the loop; this one sample checks that ASCII maps to itself.
    EXPECT_EQ(OV::fat_cp437_code_point('A'), static_cast<uint32_t>('A'));
}

}  // namespace
