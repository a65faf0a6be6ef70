/*
 * Finds the partitions of a medium, saves and restores them with a scan, and reads or writes GPT
 * and MBR tables on a byte stream. The media parser looks at blocks 0 and 1, tries Apple, GPT and
 * MBR in that order and appends byte ranges to the table; it takes GPT entries without comparing
 * checksums and hands MBR to the stream reader through a ByteStreamMedia. The stream classes count
 * in the stream's own block size, and the GPT one compares the checksum of the entry array. The
 * HFS scores help the Apple scan find the block unit an entry is counted in.
 */
#include "engine/media/partition_map.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "engine/media/media_stream.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "utility/u8string.h"
#include "utility/uuid.h"

namespace {

constexpr int64_t kBlock = 512;
// Entries of one GPT array the media parser reads at most; real tables have
// 128, and a damaged count must not turn into billions of reads.
constexpr uint32_t kMaxGptEntries = 16384;
// Largest entry array the stream reader holds in memory.
constexpr uint64_t kMaxGptArrayBytes = 4u << 20;
constexpr uint32_t kGptRevision = 0x00010000;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptArrayBytes = kGptEntrySize * kGptEntries;  // 16384
constexpr int kGptNameUnits = 36;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return read_u32_le(p); }
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v)
{
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t crc32_of(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

// The 512 bytes at block index of the medium; the count read (0 when the
// block lies outside it). The rest of the buffer is zero.
int32_t read_block(Media* md, int64_t index, uint8_t* block)
{
    memset(block, 0, kBlock);
    if (index < 0 || index * kBlock >= media_size(md))
        return 0;
    if (media_seek(md, index * kBlock) != 0)
        return 0;
    int32_t n = media_read(md, block, kBlock);
    return n > 0 ? n : 0;
}

bool has_prefix(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool score_positive(int32_t packed)
{
    return static_cast<int16_t>(packed & 0xFFFF) > 0;
}

// Finds the allocation unit of an HFS partition that starts at block first:
// the first unit at which a volume header scores.
int64_t hfs_unit(Media* md, uint32_t first, int32_t apm_block_size)
{
    const int64_t size = media_size(md);
    uint8_t block[kBlock];
    // The map may count in a unit other than the one block 0 states. An HFS header lies 1024 bytes
    // into its volume, so a partition at block 64 is tried at 33792 for 512 bytes and at 132096
    // for 2048; the smallest unit that scores wins.
    for (int64_t u = 512; u <= 32768; u *= 2) {
        int64_t pos = static_cast<int64_t>(first) * u + 1024;
        if (pos + kBlock > size || media_seek(md, pos) != 0)
            continue;
        if (media_read(md, block, kBlock) != kBlock)
            continue;
        if (score_positive(hfs_plus_header_score(block)) || score_positive(hfs_mdb_score(block)))
            return u;
    }
    log_info("Could't find likely HFS volume in partition, using %d for a block size.", apm_block_size);
    return apm_block_size;
}

void apm_scan(Media* md, PartitionTable* table, int64_t count, int32_t apm_block_size)
{
    const int64_t msize = media_size(md);
    uint8_t block[kBlock];
    for (int64_t i = 0; i < count; ++i) {
        if (read_block(md, 1 + i, block) < kBlock)
            break;
        if (block[0] != 'P' || block[1] != 'M')
            continue;
        if (i == 0) {
            // The first entry describes the map itself.
            uint32_t entries = read_u32_be(block + 4);
            // The entry's own count replaces the caller's only from 1 to 16; it includes this
            // first entry, so 5 leaves blocks 1 to 5 as the range of the scan. Another value is
            // ignored and the caller's count stands.
            if (entries >= 1 && entries <= 16)
                count = entries;
            continue;
        }
        char type[33] = {0};
        memcpy(type, block + 48, 32);
        const bool hfs = has_prefix(type, "Apple_HFS") || has_prefix(type, "Hidden_HFS");
        const bool raid = has_prefix(type, "Apple_Boot_SoftRAID_Volume") || has_prefix(type, "Apple_RAID");
        if (!hfs && !raid)
            continue;
        const uint32_t first = read_u32_be(block + 8);
        const uint32_t blocks = read_u32_be(block + 12);
        const int64_t unit = hfs ? hfs_unit(md, first, apm_block_size) : apm_block_size;
        const int64_t start = static_cast<int64_t>(first) * unit;
        const int64_t size = static_cast<int64_t>(blocks) * unit;
        // Ranges that leave the medium or are as large as all of it are dropped. A stated block
        // size of 0 can give start 0 and size 0, which the last test catches.
        if (start > msize || size >= msize || start + size > msize || start + size <= 0)
            continue;
        bool seen = false;
        for (const PartitionEntry& e : table->entries)
            seen = seen || e.start == start;
        if (seen)
            continue;
        // Slices are numbered from 1 over the entries kept, so they can differ from the places in
        // the map.
        table->entries.push_back({static_cast<int32_t>(table->entries.size() + 1), start, size});
        log_info("Apple entry: start %lld, size %lld", static_cast<long long>(start), static_cast<long long>(size));
    }
}

int gpt_scan(Media* md, PartitionTable* table, const uint8_t* header)
{
    table->type = PARTITION_TABLE_GPT;
    const uint64_t array_lba = le64(header + 72);
    const uint32_t number = le32(header + 80);
    const uint32_t entry_size = le32(header + 84);
    // Each entry is read into one block.
    if (entry_size < kGptEntrySize || entry_size > kBlock)
        return -1;
    if (number < 1)
        return 0;
    const int64_t msize = media_size(md);
    // Compared as unsigned and before the multiplication, so a huge block number ends here rather
    // than overflowing the byte position.
    if (array_lba >= static_cast<uint64_t>(msize) / kBlock)
        return 0;
    const int64_t array_pos = static_cast<int64_t>(array_lba) * kBlock;
    if (media_seek(md, array_pos) != 0)
        return 0;
    // Entries past the end of the medium cannot be read.
    const int64_t fit = (msize - array_pos + entry_size - 1) / entry_size;
    // fit is rounded up, so a last entry cut off by the end is still tried: 1000 bytes of 128-byte
    // entries give 8, not 7. The smallest of the three limits bounds the loop.
    const int64_t n = std::min<int64_t>({number, fit, kMaxGptEntries});
    uint8_t entry[kBlock];
    for (int64_t i = 0; i < n; ++i) {
        if (media_read(md, entry, static_cast<int32_t>(entry_size)) != static_cast<int32_t>(entry_size))
            continue;
        const uint64_t first = le64(entry + 32);
        const uint64_t last = le64(entry + 40);
        if (first == 0 || first >= last || last >= static_cast<uint64_t>(INT64_MAX / kBlock))
            continue;
        // The last block belongs to the partition, hence the + 1 below: blocks 2048 to 4095 start
        // at byte 1048576 and span 1048576 bytes. The test above keeps both products inside
        // int64_t.
        const int64_t start = static_cast<int64_t>(first) * kBlock;
        const int64_t size = static_cast<int64_t>(last - first + 1) * kBlock;
        table->entries.push_back({static_cast<int32_t>(table->entries.size() + 1), start, size});
        log_info("GPT entry: start %lld, size %lld", static_cast<long long>(start), static_cast<long long>(size));
    }
    return 0;
}

}  // namespace

int media_parse_partition_table(Media* md, PartitionTable* table)
{
    if (!md || !table || media_size(md) == 0)
        return -1;
    uint8_t block[kBlock];
    int32_t apm_block_size = 512;
    read_block(md, 0, block);
    if (block[0] == 'E' && block[1] == 'R') {
        log_info("Block0 at 0");
        table->type = PARTITION_TABLE_APM;
        uint16_t bs = read_u16_be(block + 2);
        if (bs != 512) {
            log_info("Block size = %d", bs);
            apm_block_size = bs;
        }
    }
    // read_block clears the buffer first, so on a medium of one block nothing of block 0 is left
    // to match the tests below.
    read_block(md, 1, block);
    if (block[0] == 'P' && block[1] == 'M') {
        // The first map entry gives the length of the map; 0 is taken as 63 and a larger value is
        // held to 1024. apm_scan may replace it again with the entry count it reads from the same
        // block.
        uint32_t count = read_u32_be(block + 12);
        count = count == 0 ? 63 : std::min<uint32_t>(count, 1024);
        apm_scan(md, table, count, apm_block_size);
        return 0;
    }
    // GPT is tested before MBR because a GPT disk also carries a protective MBR, which would
    // otherwise be listed as a partition over the disk.
    if (memcmp(block, "EFI PART", 8) == 0)
        return gpt_scan(md, table, block);

    auto stream = std::make_shared<VH::ByteStreamMedia>(md);
    orvane::MbrPartitionMap map(stream, true);
    if (map.isValid()) {
        for (const orvane::MbrPartition& p : map.partitions()) {
            const int64_t start = static_cast<int64_t>(p.startLba) * kBlock;
            const int64_t size = static_cast<int64_t>(p.sectorCount) * kBlock;
            table->entries.push_back({static_cast<int32_t>(table->entries.size() + 1), start, size});
            log_info("MBR entry: start %lld, size %lld", static_cast<long long>(start), static_cast<long long>(size));
        }
        table->type = PARTITION_TABLE_MBR;
        return 0;
    }
    // Last resort: block 1 has no map signature, but apm_scan skips such blocks instead of
    // stopping, so entries in blocks 2 to 63 can still be found. A medium without a table also
    // answers 0.
    apm_scan(md, table, 63, apm_block_size);
    return 0;
}

int media_partition_table_archive(const PartitionTable* table, Archive* a)
{
    int r = archive_put_int(a, "partition_num_entries", static_cast<int32_t>(table->entries.size()));
    for (size_t i = 0; r == 0 && i < table->entries.size(); ++i) {
        const PartitionEntry& e = table->entries[i];
        r = archive_put_int(a, "partition_entry_slice", e.slice);
        if (r == 0)
            r = archive_put_int64(a, "partition_entry_start", e.start);
        if (r == 0)
            r = archive_put_int64(a, "partition_entry_size", e.size);
    }
    // An empty table stores no type, since the reader returns at a count of 0 before asking for
    // one; its type comes back as PARTITION_TABLE_NONE.
    if (r == 0 && !table->entries.empty())
        r = archive_put_int(a, "partition_type", table->type);
    if (r != 0)
        log_error("%s: archive error for %d", "media_partition_table_archive", r);
    return r;
}

int media_partition_table_unarchive(PartitionTable* table, Archive* a)
{
    table->type = PARTITION_TABLE_NONE;
    table->entries.clear();
    int32_t count = 0;
    int r = archive_get_int(a, "partition_num_entries", &count);
    if (r == 0 && count <= 0)
        return 0;
    // The count comes from a file: entries are taken one by one, so a false
    // count ends at the first missing item instead of allocating for it.
    for (int32_t i = 0; r == 0 && i < count; ++i) {
        PartitionEntry e{};
        r = archive_get_int(a, "partition_entry_slice", &e.slice);
        if (r == 0)
            r = archive_get_int64(a, "partition_entry_start", &e.start);
        if (r == 0)
            r = archive_get_int64(a, "partition_entry_size", &e.size);
        // An entry joins the table only when its three items were read; entries before a failure
        // stay in the table while the error is returned.
        if (r == 0)
            table->entries.push_back(e);
    }
    if (r == 0)
        r = archive_get_int(a, "partition_type", &table->type);
    if (r != 0)
        log_error("%s: archive error for %d", "media_partition_table_unarchive", r);
    return r;
}

// Weighs signature, version, attribute bits and the four-character mark of the last writer, at
// most 56 points. An "H+" header of version 4 with clear attribute bits and the mark "10.0"
// reaches 15 + 11 + 30 = 56; with an unknown mark it gets 15 + 11 - 30 = -4, which the Apple scan
// does not take for a volume.
int32_t hfs_plus_header_score(const uint8_t* b)
{
    int32_t score = 0;
    score += b[0] == 'H' && (b[1] == '+' || b[1] == 'X') ? 15 : -15;
    score += b[2] == 0 && (b[3] == 4 || b[3] == 5) ? 11 : -11;
    if (b[4] & 0x7F)
        score -= 7;
    if (b[5] != 0)
        score -= 8;
    const char* v = reinterpret_cast<const char*>(b + 8);
    const bool known = memcmp(v, "8.10", 4) == 0 || memcmp(v, "10.0", 4) == 0 || memcmp(v, "HFSJ", 4) == 0 ||
                       memcmp(v, "fsck", 4) == 0 || memcmp(v, "FSK!", 4) == 0 || memcmp(v, "cerd", 4) == 0;
    score += known ? 30 : -30;
    return (56 << 16) | (score & 0xFFFF);
}

// The "BD" signature is required; after it a bitmap at block 3 and an allocation block size that
// is a multiple of 512 give up to 41. Either one alone is still positive (23 or 9), and only
// missing both gives -9.
int32_t hfs_mdb_score(const uint8_t* b)
{
    if (b[0] != 'B' || b[1] != 'D')
        return 0;
    int32_t score = 0;
    if (read_u16_be(b + 14) == 3)
        score += 32;
    const uint32_t alloc = read_u32_be(b + 20);
    score += alloc >= 512 && alloc % 512 == 0 ? 9 : -9;
    return (41 << 16) | (score & 0xFFFF);
}

namespace orvane {

const Guid kGptTypeAppleHfsPlus = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                   0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
const Guid kGptTypeAppleBoot = {0x74, 0x6F, 0x6F, 0x42, 0x00, 0x00, 0xAA, 0x11,
                                0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
const Guid kGptTypeEfiSystem = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

namespace {

// count bytes at position, in as many reads as the stream needs.
bool read_exact(ByteStream& s, uint64_t position, void* dst, size_t count)
{
    if (!s.seek(position))
        return false;
    auto* p = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < count) {
        int64_t n = s.read(p + done, count - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_at(ByteStream& s, uint64_t position, const void* src, size_t count)
{
    return s.seek(position) && s.write(src, count) == static_cast<int64_t>(count);
}

bool header_plausible(const uint8_t* h)
{
    return memcmp(h, "EFI PART", 8) == 0 && le32(h + 8) == kGptRevision && le32(h + 12) >= GptPartitionMap::kHeaderSize;
}

}  // namespace

GptPartitionMap::GptPartitionMap(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream))
{
    if (!stream_)
        return;
    blockSize_ = stream_->blockSize();
    // valid_ rests on the primary table alone. A rejected primary header is zeroed, so the lookup
    // of the backup below goes to block 0; when only the entries fail, the header is kept and the
    // backup it names is still read.
    if (hasProtectiveMbr(stream_) && readHeader(1, primaryHeader_) && header_plausible(primaryHeader_) &&
        le64(primaryHeader_ + 72) == 2)
        valid_ = readEntries(primaryHeader_, &primary_);
    else
        memset(primaryHeader_, 0, sizeof primaryHeader_);
    const uint64_t alternate = le64(primaryHeader_ + 32);
    if (readHeader(alternate, backupHeader_) && header_plausible(backupHeader_))
        readEntries(backupHeader_, &backup_);
}

bool GptPartitionMap::readHeader(uint64_t lba, uint8_t* header)
{
    uint8_t block[512];
    if (lba > UINT64_MAX / blockSize_ || !read_exact(*stream_, lba * blockSize_, block, sizeof block))
        return false;
    memcpy(header, block, kHeaderSize);
    return true;
}

bool GptPartitionMap::readEntries(const uint8_t* header, std::vector<GptPartition>* out)
{
    const uint64_t lba = le64(header + 72);
    const uint32_t number = le32(header + 80);
    const uint32_t size = le32(header + 84);
    // Checked before anything is allocated: entries must hold the fields read
    // below, and the array must be of a size a real table can have.
    const uint64_t bytes = static_cast<uint64_t>(number) * size;
    // The product was formed in 64 bits, so two large counts cannot wrap to a value below the
    // limit; a usual array of 128 entries of 128 bytes is 16384.
    if (size < kGptEntrySize || bytes > kMaxGptArrayBytes || lba > UINT64_MAX / blockSize_)
        return false;
    if (bytes > stream_->length())
        return false;
    std::vector<uint8_t> array(bytes);
    if (bytes && !read_exact(*stream_, lba * blockSize_, array.data(), array.size()))
        return false;
    // Nothing is added to out before the whole array has passed. An empty array has CRC 0, so a
    // count of 0 passes only when the header states 0.
    if (crc32_of(array.data(), array.size()) != le32(header + 88))
        return false;
    for (uint32_t i = 0; i < number; ++i) {
        const uint8_t* e = array.data() + static_cast<size_t>(i) * size;
        GptPartition p;
        p.firstLba = le64(e + 32);
        p.lastLba = le64(e + 40);
        // An entry of all zeros, as an unused one is, fails on its first block. The last block is
        // inclusive, so first and last may be equal.
        if (p.firstLba < 1 || p.firstLba > p.lastLba)
            continue;
        memcpy(p.typeGuid.data(), e, 16);
        memcpy(p.uniqueGuid.data(), e + 16, 16);
        uint16_t units[kGptNameUnits];
        size_t n = 0;
        while (n < kGptNameUnits && (units[n] = le16(e + 56 + 2 * n)) != 0)
            ++n;
        if (n) {
            // A UTF-16 unit takes at most 3 bytes of UTF-8, so 36 units and the terminator fit in
            // 109 bytes. A name that cannot be converted leaves the partition in the list without
            // one.
            char name[kGptNameUnits * 3 + 1] = {0};
            if (utf16_to_utf8(units, n, name, sizeof name, 0) == 0)
                p.name = name;
        }
        out->push_back(p);
    }
    return true;
}

bool writeGptPartitionMap(std::shared_ptr<ByteStream> stream, const std::vector<GptPartition>& partitions)
{
    if (!stream || partitions.size() > kGptEntries)
        return false;
    const uint64_t bs = stream->blockSize();
    // The entry array must fill whole blocks: 32 of 512 bytes, 4 of 4096.
    if (bs == 0 || bs > kGptArrayBytes || kGptArrayBytes % bs != 0)
        return false;
    const uint64_t blocks = stream->length() / bs;
    const uint64_t e = kGptArrayBytes / bs;
    // The protective MBR, two headers and two arrays need 2 * e + 3 blocks, 67 at 512 bytes each.
    if (blocks < 2 * e + 3)
        return false;

    std::vector<uint8_t> array(kGptArrayBytes, 0);
    for (size_t i = 0; i < partitions.size(); ++i) {
        const GptPartition& p = partitions[i];
        uint8_t* entry = array.data() + i * kGptEntrySize;
        memcpy(entry, p.typeGuid.data(), 16);
        UUID unique(p.uniqueGuid.data(), 16);
        if (unique.isNil())
            unique = UUID::generate();
        memcpy(entry + 16, unique.bytes().data(), 16);
        put_le64(entry + 32, p.firstLba);
        put_le64(entry + 40, p.lastLba);
        std::u16string name;
        try {
            name = u8string(p.name).to_utf16();
        } catch (...) {
            return false;  // not UTF-8: nothing is written
        }
        for (size_t u = 0; u < name.size() && u < kGptNameUnits; ++u) {
            entry[56 + 2 * u] = static_cast<uint8_t>(name[u]);
            entry[57 + 2 * u] = static_cast<uint8_t>(name[u] >> 8);
        }
    }
    const uint32_t array_crc = crc32_of(array.data(), array.size());

    uint8_t primary[GptPartitionMap::kHeaderSize] = {0};
    memcpy(primary, "EFI PART", 8);
    put_le32(primary + 8, kGptRevision);
    put_le32(primary + 12, GptPartitionMap::kHeaderSize);
    put_le64(primary + 24, 1);
    put_le64(primary + 32, blocks - 1);
    // Usable blocks lie between the two copies. With 2048 blocks of 512 bytes they are 34 to 2014,
    // the backup array fills 2015 to 2046 and its header is block 2047.
    put_le64(primary + 40, e + 2);
    put_le64(primary + 48, blocks - e - 2);
    UUID disk = UUID::generate();
    memcpy(primary + 56, disk.bytes().data(), 16);
    put_le64(primary + 72, 2);
    put_le32(primary + 80, kGptEntries);
    put_le32(primary + 84, kGptEntrySize);
    put_le32(primary + 88, array_crc);
    // Copied before a checksum is put in, because each header's CRC is taken with its own CRC
    // field still 0. The copies differ in three fields, their own block, the other header's block
    // and the array's block, and so need separate checksums.
    uint8_t backup[GptPartitionMap::kHeaderSize];
    memcpy(backup, primary, sizeof backup);
    put_le64(backup + 24, blocks - 1);
    put_le64(backup + 32, 1);
    put_le64(backup + 72, blocks - 1 - e);
    put_le32(primary + 16, crc32_of(primary, sizeof primary));
    put_le32(backup + 16, crc32_of(backup, sizeof backup));

    // writeProtectiveMbr writes at the current position, so the stream must be at 0. From here on
    // a failure can leave the stream partly written.
    if (!stream->seek(0) || !writeProtectiveMbr(stream))
        return false;
    return write_at(*stream, bs, primary, sizeof primary) && write_at(*stream, 2 * bs, array.data(), array.size()) &&
           write_at(*stream, (blocks - 1) * bs, backup, sizeof backup) &&
           write_at(*stream, (blocks - 1 - e) * bs, array.data(), array.size());
}

MbrPartitionMap::MbrPartitionMap(std::shared_ptr<ByteStream> stream, bool fitCheck) : stream_(std::move(stream))
{
    if (!stream_)
        return;
    if (fitCheck)
        fitBlocks_ = stream_->length() / stream_->blockSize();
    std::vector<MbrPartition> entries;
    valid_ = readBlock(0, &entries);
    for (const MbrPartition& p : entries) {
        if (p.type == 0x05)
            readChain(p.startLba, p.startLba, 0);
        else
            partitions_.push_back(p);
    }
}

bool MbrPartitionMap::readBlock(uint64_t lba, std::vector<MbrPartition>* entries)
{
    const uint64_t bs = stream_->blockSize();
    uint8_t b[512];
    if (lba > UINT64_MAX / bs || !read_exact(*stream_, lba * bs, b, sizeof b))
        return false;
    if (b[510] != 0x55 && b[511] != 0xAA)
        return false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = b + 446 + 16 * i;
        const uint8_t status = e[0];
        const uint32_t start = le32(e + 8);
        const uint32_t count = le32(e + 12);
        if (status != 0x00 && status != 0x40 && status != 0x80)
            continue;
        if (start == 0 || count == 0)
            continue;
        if (fitBlocks_ != 0 && static_cast<uint64_t>(start) + count > fitBlocks_)
            continue;
        entries->push_back({e[4], start, count});
    }
    return !entries->empty();
}

void MbrPartitionMap::readChain(uint64_t base, uint64_t current, int depth)
{
    // A chain that links back to a block it has read, or runs on without
    // end, stops here.
    if (extendedRead_ >= kMaxExtendedBlocks || depth >= kMaxExtendedBlocks)
        return;
    if (std::find(visited_.begin(), visited_.end(), current) != visited_.end())
        return;
    visited_.push_back(current);
    ++extendedRead_;
    std::vector<MbrPartition> entries;
    if (!readBlock(current, &entries))
        return;
    // Links count from the start of the whole extended partition, partitions from the block that
    // lists them. With base 1000, block 1000 may list a start of 63 (block 1063) and a link of
    // 5000, which leads to block 6000, where a start of 63 means 6063.
    for (const MbrPartition& p : entries) {
        if (p.type == 0x05)
            readChain(base, base + p.startLba, depth + 1);
        else
            partitions_.push_back({p.type, p.startLba + current, p.sectorCount});
    }
}

bool hasProtectiveMbr(std::shared_ptr<ByteStream> stream)
{
    // The fit check accepts what writeProtectiveMbr writes: for 2048 blocks the entry starts at 1
    // with 2047 blocks, ending exactly at 2048.
    MbrPartitionMap map(std::move(stream), true);
    if (!map.isValid())
        return false;
    for (const MbrPartition& p : map.partitions())
        if (p.type == 0xEE)
            return true;
    return false;
}

bool writeProtectiveMbr(std::shared_ptr<ByteStream> stream)
{
    if (!stream)
        return false;
    const uint64_t blocks = stream->length() / stream->blockSize();
    uint8_t b[512] = {0};
    uint8_t* e = b + 446;
    e[1] = e[2] = e[3] = 0xFF;
    e[4] = 0xEE;
    e[5] = e[6] = e[7] = 0xFF;
    put_le32(e + 8, 1);
    // The count field has 32 bits; a larger stream is given the greatest value it can hold.
    put_le32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks ? blocks - 1 : 0, 0xFFFFFFFFu)));
    b[510] = 0x55;
    b[511] = 0xAA;
    return stream->write(b, sizeof b) == static_cast<int64_t>(sizeof b);
}

}  // namespace orvane
