#pragma once
// Partition maps: the media layer's reader of a medium's table (Apple
// partition map, GUID partition table, master boot record with its extended
// chain) that fills the medium's PartitionTable, its archive items, and the
// byte-stream readers and writers of GPT and MBR that the disk imager uses to
// rewrite a device's table. Two plausibility scores of HFS volume headers
// help the APM reader find the block size of an HFS partition.
//
// GPT and MBR integers are little-endian on disk; APM and HFS big-endian.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/media.h"
#include "utility/byte_stream.h"

struct Archive;

enum { PARTITION_TABLE_NONE = 0, PARTITION_TABLE_APM = 1, PARTITION_TABLE_GPT = 2, PARTITION_TABLE_MBR = 3 };

// Fills the medium's table. 0; -1 for an empty medium or a GPT whose entry
// size is below 128 or above one block (the type is set to GPT then).
int media_parse_partition_table(Media* md, PartitionTable* table);
int media_partition_table_archive(const PartitionTable* table, Archive* a);
int media_partition_table_unarchive(PartitionTable* table, Archive* a);

// (max << 16) | score of the 512 bytes found 1024 bytes into a volume.
int32_t hfs_plus_header_score(const uint8_t* block);
int32_t hfs_mdb_score(const uint8_t* block);

namespace orvane {

using Guid = std::array<uint8_t, 16>;

// GPT partition-type identifiers, in on-disk byte order.
extern const Guid kGptTypeAppleHfsPlus;
extern const Guid kGptTypeAppleBoot;
extern const Guid kGptTypeEfiSystem;

struct GptPartition {
    Guid typeGuid{};
    Guid uniqueGuid{};
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
    std::string name;  // UTF-8
};

// Reads the primary GPT (behind a protective MBR) and the backup of a
// stream. Only the primary entries are handed out.
class GptPartitionMap {
public:
    explicit GptPartitionMap(std::shared_ptr<ByteStream> stream);

    // The primary table was read and its entry array's CRC matched.
    bool isValid() const { return valid_; }
    std::vector<GptPartition> partitions() const { return primary_; }

    static constexpr size_t kHeaderSize = 92;

private:
    bool readHeader(uint64_t lba, uint8_t* header);
    bool readEntries(const uint8_t* header, std::vector<GptPartition>* out);

    std::shared_ptr<ByteStream> stream_;
    uint32_t blockSize_ = 512;
    bool valid_ = false;
    std::vector<GptPartition> primary_;
    std::vector<GptPartition> backup_;
    uint8_t primaryHeader_[kHeaderSize] = {};
    uint8_t backupHeader_[kHeaderSize] = {};
};

// Writes a protective MBR, the primary and the backup GPT with the given
// partitions (at most 128; more answer false with nothing written). True
// when everything was written.
bool writeGptPartitionMap(std::shared_ptr<ByteStream> stream, const std::vector<GptPartition>& partitions);

struct MbrPartition {
    uint8_t type = 0;
    // Absolute on the stream: a logical partition's start has its EBR's
    // position added, which may pass 32 bits on a damaged chain.
    uint64_t startLba = 0;
    uint32_t sectorCount = 0;
};

// Reads an MBR and the extended chains its type-0x05 entries open, depth
// first. With the fit check, entries that end past the stream are refused.
class MbrPartitionMap {
public:
    MbrPartitionMap(std::shared_ptr<ByteStream> stream, bool fitCheck);

    // The MBR held at least one acceptable entry.
    bool isValid() const { return valid_; }
    std::vector<MbrPartition> partitions() const { return partitions_; }

    // Extended blocks read per map at most; a chain that loops or runs on
    // ends there.
    static constexpr int kMaxExtendedBlocks = 256;

private:
    bool readBlock(uint64_t lba, std::vector<MbrPartition>* entries);
    void readChain(uint64_t base, uint64_t current, int depth);

    std::shared_ptr<ByteStream> stream_;
    bool valid_ = false;
    uint64_t fitBlocks_ = 0;
    int extendedRead_ = 0;
    std::vector<uint64_t> visited_;
    std::vector<MbrPartition> partitions_;
};

// A valid (fit-checked) MBR with an entry of type 0xEE.
bool hasProtectiveMbr(std::shared_ptr<ByteStream> stream);
// Writes a 512-byte protective MBR at the stream's position.
bool writeProtectiveMbr(std::shared_ptr<ByteStream> stream);

}  // namespace orvane
