/*
 * Checks how partition tables are read and written, on image files in a temporary directory.
 * Tables come from sfdisk and sgdisk, from bytes set by hand, or from the GPT writer. Most go
 * through parse, which opens the file as a medium and returns the media layer's table; some also
 * go to the orvane map classes, which read the same file through a stream. The two readers can
 * differ on damaged input, so their results are checked separately. Expected partitions are mostly
 * given in 512-byte sectors and turned into bytes by bytes_of.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/media/media.h"
#include "engine/media/partition_map.h"
#include "tests/support/test_support.h"
#include "utility/byte_stream.h"
#include "utility/uuid.h"

namespace {

void put_le32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// Writes the low bytes of v with the highest first: 2048 in 2 bytes becomes 08 00.
void put_be(std::string& s, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

void mbr_entry(std::string& s, size_t block_at, int index, uint8_t type, uint32_t start, uint32_t count)
{
    // The table starts at byte 446 with 16 bytes per entry, so index 1 is at 462. The same layout
    // serves the MBR and the EBRs, which is why the block's offset is passed in.
    const size_t e = block_at + 446 + 16 * index;
    s[e] = 0;
    s[e + 4] = static_cast<char>(type);
    put_le32(s, e + 8, start);
    put_le32(s, e + 12, count);
    // The signature is written again with each entry, so a test that damages it must do so after
    // its last call for that block.
    s[block_at + 510] = static_cast<char>(0x55);
    s[block_at + 511] = static_cast<char>(0xAA);
}

// The table of an image file read the way the media layer reads it.
struct Parsed {
    int result;
    PartitionTable table;
};

Parsed parse(const std::string& path)
{
    Media* md = media_init(media_new(), path.c_str(), "img", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    // The medium does not take its range from the file here. Leaving stop_pos unset would not
    // describe the image.
    md->stop_pos = md->orig_stop_pos = static_cast<int64_t>(lutest::read_file(path).size());
    md->block_size = 512;
    // Zeroed, so a type of 0 afterwards means that no table was recognised.
    Parsed p{};
    EXPECT_EQ(media_retain(md), 0);
    p.result = media_parse_partition_table(md, &p.table);
    media_release(md);
    media_free(&md);
    return p;
}

std::shared_ptr<orvane::ByteStream> open_file(const std::string& path, int mode)
{
    auto s = std::make_shared<orvane::ByteStreamFile>(path);
    EXPECT_TRUE(s->open(mode));
    return s;
}

// Takes pairs of start and size in sectors. Slices are numbered from 1 in list order, so the order
// of the pairs matters.
std::vector<PartitionEntry> bytes_of(const std::vector<std::vector<int64_t>>& sectors)
{
    std::vector<PartitionEntry> out;
    for (const auto& e : sectors)
        out.push_back({static_cast<int32_t>(out.size() + 1), e[0] * 512, e[1] * 512});
    return out;
}

void expect_entries(const PartitionTable& t, const std::vector<PartitionEntry>& want)
{
    // Stops here on a different count, since the loop indexes both lists by the same i.
    ASSERT_EQ(t.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t.entries[i].slice, want[i].slice) << i;
        EXPECT_EQ(t.entries[i].start, want[i].start) << i;
        EXPECT_EQ(t.entries[i].size, want[i].size) << i;
    }
}

class PartitionMaps : public ::testing::Test {
protected:
    lutest::TempDir dir;
    std::string image = dir / "disk.img";
    void blank(size_t bytes) { lutest::write_file(image, std::string(bytes, '\0')); }
};

}  // namespace

TEST_F(PartitionMaps, SfdiskExtendedChainGivesLogicalSlicesAtTheirTrueOffsets)
{
    if (!lutest::have_program("sfdisk"))
        FAIL() << "sfdisk missing (scripts/setup installs it)";
    blank(16 << 20);
    // Partition 2 is the extended container, sectors 6144 to 26623. The two type 83 partitions lie
    // inside it and become logical ones.
    ASSERT_EQ(lutest::run_with_input({"sfdisk", "-q", image}, "label: dos\n"
                                                             "start=2048,size=4096,type=7\n"
                                                             "start=6144,size=20480,type=5\n"
                                                             "start=8192,size=6144,type=83\n"
                                                             "start=16384,size=6144,type=83\n"), 0);
    std::string dump;
    ASSERT_EQ(lutest::run({"sfdisk", "-d", image}, &dump), 0);
    // What sfdisk placed, without the extended container itself.
    std::vector<std::vector<int64_t>> sectors;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        long long start, size;
        unsigned type;
        const char* at = strstr(line.c_str(), "start=");
        // The type is parsed as hexadecimal, as sfdisk prints it. Lines without all three fields,
        // such as the dump's header, are passed over.
        if (at && sscanf(at, "start= %lld, size= %lld, type=%x", &start, &size, &type) == 3 && type != 5)
            sectors.push_back({start, size});
    }
    ASSERT_EQ(sectors.size(), 3u) << dump;
    Parsed p = parse(image);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.table.type, PARTITION_TABLE_MBR);
    // Compared with sfdisk's own dump first, then with fixed numbers, so a mistake in reading the
    // dump cannot hide one in the parser.
    expect_entries(p.table, bytes_of(sectors));
    // The logical ones lie past their EBRs, inside the extended partition.
    expect_entries(p.table, bytes_of({{2048, 4096}, {8192, 6144}, {16384, 6144}}));
}

TEST_F(PartitionMaps, MbrOddCasesAreReadAndLoopingChainsEnd)
{
    blank(1 << 20);
    std::string s = lutest::read_file(image);
    // An MBR whose byte 510 is damaged is still read.
    mbr_entry(s, 0, 0, 0x0C, 64, 128);
    // Has to follow mbr_entry, which has just written the signature.
    s[510] = 0;
    lutest::write_file(image, s);
    Parsed p = parse(image);
    expect_entries(p.table, bytes_of({{64, 128}}));

    // Two EBRs, the second linking to itself: each logical is listed once.
    mbr_entry(s, 0, 1, 0x05, 100, 1000);
    // A logical partition's start counts from its own EBR: 100 + 10 is sector 110.
    mbr_entry(s, 100 * 512, 0, 0x83, 10, 10);
    // A link to the next EBR counts from the start of the extended partition instead: 100 + 50 is
    // sector 150.
    mbr_entry(s, 100 * 512, 1, 0x05, 50, 200);
    mbr_entry(s, 150 * 512, 0, 0x83, 10, 20);
    // The same link again, now found in sector 150 itself, closes the loop. Its logical partition
    // at 150 + 10 must be listed once.
    mbr_entry(s, 150 * 512, 1, 0x05, 50, 200);
    lutest::write_file(image, s);
    p = parse(image);
    expect_entries(p.table, bytes_of({{64, 128}, {110, 10}, {160, 20}}));

    // A chain that visits new blocks forever (each EBR links one further) is
    // cut after a bounded number of blocks.
    s.assign(1 << 20, '\0');
    mbr_entry(s, 0, 0, 0x05, 1, 2000);
    // The extended partition starts at sector 1, so the EBR at sector n links to 1 + n. No sector
    // repeats, and remembering visited blocks would not end this chain.
    for (uint32_t lba = 1; lba < 2000; ++lba)
        mbr_entry(s, lba * 512, 0, 0x05, lba, 1);
    lutest::write_file(image, s);
    auto stream = open_file(image, orvane::ByteStream::Read);
    orvane::MbrPartitionMap map(stream, false);
    EXPECT_TRUE(map.isValid());
    EXPECT_TRUE(map.partitions().empty());
    // A map whose only entry opens an empty chain is valid with no entries;
    // the media layer keeps the MBR type and no slices.
    p = parse(image);
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.table.entries.empty());
}

TEST_F(PartitionMaps, SgdiskTableListsUsedEntriesAndBadEntrySizesAreRefused)
{
    if (!lutest::have_program("sgdisk"))
        FAIL() << "sgdisk missing (scripts/setup installs it)";
    blank(16 << 20);
    std::string sink;
    ASSERT_EQ(lutest::run({"sgdisk", "-n", "1:2048:4095", "-c", "1:first", "-n", "2:4096:8191", "-n",
                           "3:10240:12287", "-t", "3:ef00", image},
                          &sink),
              0);
    Parsed p = parse(image);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.table.type, PARTITION_TABLE_GPT);
    // sgdisk takes first and last sectors, both included: 10240 to 12287 is 2048 sectors.
    expect_entries(p.table, bytes_of({{2048, 2048}, {4096, 4096}, {10240, 2048}}));

    auto stream = open_file(image, orvane::ByteStream::Read);
    orvane::GptPartitionMap map(stream);
    ASSERT_TRUE(map.isValid());
    auto parts = map.partitions();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "first");
    EXPECT_EQ(parts[2].firstLba, 10240u);
    EXPECT_EQ(parts[2].lastLba, 12287u);
    EXPECT_EQ(parts[2].typeGuid, orvane::kGptTypeEfiSystem);

    // Entry sizes the readers cannot hold an entry in.
    for (uint32_t size : {96u, 4096u}) {
        std::string s = lutest::read_file(image);
        // The GPT header is in the second sector, at byte 512. Its entry size is at offset 84 and
        // its entry count at offset 80.
        put_le32(s, 512 + 84, size);
        lutest::write_file(image, s);
        p = parse(image);
        EXPECT_EQ(p.result, -1) << size;
        // The type is still reported when the entries are refused, so a caller must look at the
        // result as well.
        EXPECT_EQ(p.table.type, PARTITION_TABLE_GPT);
        EXPECT_TRUE(p.table.entries.empty());
        orvane::GptPartitionMap bad(open_file(image, orvane::ByteStream::Read));
        EXPECT_FALSE(bad.isValid()) << size;
    }
    // A count far beyond the disk is refused before anything is allocated.
    std::string s = lutest::read_file(image);
    // Puts back the usual entry size, since the loop left 4096 in the file and that alone would be
    // refused.
    put_le32(s, 512 + 84, 128);
    put_le32(s, 512 + 80, 0xFFFFFFFF);
    lutest::write_file(image, s);
    EXPECT_FALSE(orvane::GptPartitionMap(open_file(image, orvane::ByteStream::Read)).isValid());
    p = parse(image);
    // The media layer's parser copes with the same count and still lists the three used entries.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.table.entries.size(), 3u);
}

TEST_F(PartitionMaps, WrittenGptPassesSgdiskAndReadsBack)
{
    if (!lutest::have_program("sgdisk"))
        FAIL() << "sgdisk missing (scripts/setup installs it)";
    blank(16 << 20);
    orvane::GptPartition efi;
    efi.typeGuid = orvane::kGptTypeEfiSystem;
    efi.firstLba = 40;
    efi.lastLba = 2087;
    efi.name = "EFI System Partition";
    orvane::GptPartition hfs;
    hfs.typeGuid = orvane::kGptTypeAppleHfsPlus;
    hfs.firstLba = 2088;
    hfs.lastLba = 32727;
    // GPT stores names as UTF-16, so the ü tests the conversion in both directions.
    hfs.name = "Untitled ü";
    ASSERT_TRUE(orvane::writeGptPartitionMap(open_file(image, orvane::ByteStream::ReadWrite), {efi, hfs}));

    std::string out;
    // An outside program judges the written table, so an error shared by this writer and its
    // reader would not go unnoticed.
    EXPECT_EQ(lutest::run({"sgdisk", "-v", image}, &out), 0);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

    auto stream = open_file(image, orvane::ByteStream::Read);
    EXPECT_TRUE(orvane::hasProtectiveMbr(stream));
    orvane::GptPartitionMap map(stream);
    ASSERT_TRUE(map.isValid());
    auto parts = map.partitions();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].name, "Untitled ü");
    EXPECT_EQ(parts[1].typeGuid, orvane::kGptTypeAppleHfsPlus);
    // The test gave neither partition a unique GUID, so the writer has to supply ones that are set
    // and distinct.
    EXPECT_FALSE(orvane::UUID(parts[0].uniqueGuid.data(), 16).isNil());
    EXPECT_NE(parts[0].uniqueGuid, parts[1].uniqueGuid);
    // The last sector is included here too: 32727 - 2088 + 1 is 30640.
    expect_entries(parse(image).table, bytes_of({{40, 2048}, {2088, 30640}}));
}

TEST_F(PartitionMaps, GptWriterNeedsRoomForBothTables)
{
    orvane::GptPartition p;
    p.firstLba = 34;
    p.lastLba = 35;
    // The protective MBR, two headers and two entry arrays of 32 sectors need 1 + 2 + 64 = 67
    // sectors. 64 is too few, and the size of 67 is tried below.
    blank(64 * 512);
    EXPECT_FALSE(orvane::writeGptPartitionMap(open_file(image, orvane::ByteStream::ReadWrite), {p}));
    // Room is checked before the first write, so a refusal leaves the image as it was.
    EXPECT_EQ(lutest::read_file(image), std::string(64 * 512, '\0'));  // nothing written
    EXPECT_FALSE(orvane::writeGptPartitionMap(open_file(image, orvane::ByteStream::ReadWrite),
                                              std::vector<orvane::GptPartition>(129, p)));
    blank(67 * 512);
    EXPECT_TRUE(orvane::writeGptPartitionMap(open_file(image, orvane::ByteStream::ReadWrite), {p}));
    EXPECT_TRUE(orvane::GptPartitionMap(open_file(image, orvane::ByteStream::Read)).isValid());
}

namespace {

// A 3 TB device that keeps what is written to it.
class HugeStream : public orvane::ByteStream {
public:
    std::string written;

protected:
    bool _open(int) override { return true; }
    // This is 5859375000 sectors of 512 bytes, more than the 4294967295 that a 32-bit count can
    // hold.
    uint64_t _length() override { return 3000000000000ull; }
    bool _seek(uint64_t) override { return true; }
    int64_t _write(const void* src, size_t count, uint64_t*) override
    {
        // Replaces earlier contents, so what remains is the last write; positions are ignored.
        written.assign(static_cast<const char*>(src), count);
        return static_cast<int64_t>(count);
    }
};

}  // namespace

TEST_F(PartitionMaps, ProtectiveMbrCountStopsAt32Bits)
{
    auto huge = std::make_shared<HugeStream>();
    ASSERT_TRUE(huge->open(orvane::ByteStream::Write));
    ASSERT_TRUE(orvane::writeProtectiveMbr(huge));
    ASSERT_EQ(huge->written.size(), 512u);
    const auto* b = reinterpret_cast<const uint8_t*>(huge->written.data());
    EXPECT_EQ(b[446 + 4], 0xEE);
    EXPECT_EQ(b[446 + 8], 1);
    // The count field stays at its largest value instead of wrapping to the low 32 bits of the
    // real count.
    EXPECT_EQ(memcmp(b + 446 + 12, "\xFF\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
}

TEST_F(PartitionMaps, ApmFindsTheHfsUnitAndKeepsOnlyVolumeTypes)
{
    std::string s(2621440, '\0');
    s[0] = 'E';
    s[1] = 'R';
    // Declares 2048-byte blocks, although the map entries below are laid out 512 bytes apart.
    put_be(s, 2, 2048, 2);
    struct {
        const char* type;
        uint32_t first, count;
    } map[] = {{"Apple_partition_map", 1, 63}, {"Apple_HFS", 16, 1000}, {"Apple_Free", 1000, 100},
               {"Apple_RAID", 1100, 10}, {"Apple_HFS", 16, 5}};
    for (size_t i = 0; i < 5; ++i) {
        const size_t at = 512 * (1 + i);
        s[at] = 'P';
        s[at + 1] = 'M';
        // Each map entry repeats the total number of entries, 5; the start, the count and the type
        // name follow at 8, 12 and 48.
        put_be(s, at + 4, 5, 4);
        put_be(s, at + 8, map[i].first, 4);
        put_be(s, at + 12, map[i].count, 4);
        memcpy(&s[at + 48], map[i].type, strlen(map[i].type));
    }
    // An HFS+ volume header at 16 x 2048 + 1024.
    const size_t h = 16 * 2048 + 1024;
    // The signature holds a zero byte, so it is copied by length. With 512-byte units the header
    // would be sought at 16 x 512 + 1024 = 9216, where this image has zeros, so the header's place
    // settles the unit as 2048.
    memcpy(&s[h], "H+\0\x04", 4);
    memcpy(&s[h + 8], "10.0", 4);
    lutest::write_file(image, s);

    Parsed p = parse(image);
    // Slices number the kept entries, not places in the map: the RAID entry is fourth there but
    // becomes slice 2.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.table.type, PARTITION_TABLE_APM);
    // The RAID entry uses the map's block size; the second HFS entry has the
    // start of the first and is dropped.
    expect_entries(p.table, {{1, 32768, 2048000}, {2, 1100 * 2048, 10 * 2048}});

    uint8_t header[512] = {0};
    memcpy(header, &s[h], 512);
    // The score packs two 16-bit numbers, and both are 56 for this header.
    EXPECT_EQ(hfs_plus_header_score(header), (56 << 16) | 56);
    // Reuses the buffer as an HFS master directory block by changing the signature and two fields;
    // the other bytes stay as they were.
    memcpy(header, "BD", 2);
    header[15] = 3;
    header[22] = 2;  // allocation blocks of 512 bytes
    EXPECT_EQ(hfs_mdb_score(header), (41 << 16) | 41);
}

TEST_F(PartitionMaps, EmptyMediumAndPlainDataHaveNoTable)
{
    blank(0);
    // An empty medium is an error, while readable data without a table is a success with type 0
    // and no entries.
    EXPECT_EQ(parse(image).result, -1);
    blank(64 << 10);
    Parsed p = parse(image);
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.table.entries.empty());
    EXPECT_EQ(p.table.type, 0);
}
