#pragma once
// OV::FatVolume reads a FAT12, FAT16 or FAT32 file system from a byte stream
// that starts at the volume's boot sector: geometry, cluster chains, directory
// walks (live and deleted entries, long names), the volume label and the byte
// extents of a file. It only ever reads.

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "utility/byte_stream.h"
#include "utility/extent.h"
#include "utility/u8string.h"

namespace orvane {

// One decoded 32-byte directory slot.
struct FatDirEntry {
    enum Kind : uint8_t {
        Free = 0,          // free or skipped slot
        File = 1,
        Directory = 2,
        VolumeLabel = 3,
        LongNamePart = 4,
        Dot = 5,           // "."
        DotDot = 6,        // ".."
        Root = 7,          // only passed in, to stand for the root directory
    };
    enum State : uint8_t { Deleted = 1, Hidden = 2 };

    // Longest UTF-8 short name: 8 + 1 + 3 characters, each of up to three
    // bytes once code-page 437 bytes are converted, and a NUL.
    static constexpr size_t kShortNameSize = 12 * 3 + 1;
    static constexpr size_t kLongNameUnits = 255;

    uint8_t kind = Free;
    // The 8.3 name in UTF-8 as built from the slot, or the raw 11-byte label.
    char shortName[kShortNameSize] = {};
    uint16_t longName[kLongNameUnits] = {};
    uint8_t longNameLength = 0;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    time_t created = 0;
    time_t modified = 0;
    time_t accessed = 0;
    uint8_t state = 0;
};

class FatVolume {
public:
    enum Type : uint32_t { FAT12 = 0, FAT16 = 1, FAT32 = 2 };
    // Flags of parseDirectory and of the decoding steps.
    enum Flags : int { IncludeDeleted = 1 };
    // Cluster values that end a chain once getNextCluster has mapped them.
    static constexpr uint32_t kBadCluster = 0x0FFFFFF7;
    static constexpr uint32_t kEndOfChain = 0x0FFFFFFF;

    // Called for each decoded slot of a walk with the walk's flags, the slot
    // and the directory entry that was given to parseDirectory (or null);
    // returns true to go on, false to stop the walk.
    using DirCallback = bool (*)(FatVolume* volume, int flags, const FatDirEntry* entry,
                                 const FatDirEntry* directory, void* cookie);

    // A volume without a stream, for parsing a boot sector held in memory.
    FatVolume();
    explicit FatVolume(std::shared_ptr<ByteStream> stream);

    // Checks and parses a boot sector of at least 512 bytes; *type receives
    // the FAT type. False when any check refuses it; the geometry is then
    // not to be used.
    bool parseBootSectorBuffer(const uint8_t* buffer, size_t size, uint32_t* type);
    // As parseBootSectorBuffer; with no buffer or size 0 it reads the first
    // 512 bytes of the stream.
    bool parseBootSector(const uint8_t* buffer, size_t size, uint32_t* type);
    // FAT entries 0 and 1 agree with the media byte.
    bool checkFat();
    // parseBootSector from the stream, then checkFat.
    bool validate();

    // The FAT entry of cluster in FAT copy fatIndex or, where that copy's
    // sector cannot be read, in the next copy that can be. For clusters from
    // 2 on, a bad-cluster mark comes back as kBadCluster and any
    // end-of-chain mark as kEndOfChain; FAT32 values are reduced to their 28
    // defined bits. False when no copy could be read there. The stream
    // position is kept.
    bool getNextCluster(uint32_t cluster, uint32_t fatIndex, uint32_t* next);

    // Walks a directory: the root when directory is null and cluster is 0, or
    // when directory is of kind Root; else the chain starting at the given
    // directory entry's or cluster's first cluster. A chain that comes back
    // to a cluster it has already visited ends the walk. A sector that
    // cannot be read costs only its own entries: the walk goes on after it.
    bool parseDirectory(uint32_t cluster, const FatDirEntry* directory, DirCallback callback,
                        void* cookie, int flags);

    // The label of the root directory's label entry, else the boot sector's.
    u8string volumeLabel();
    // The entry's long name, empty when it has none.
    static u8string longName(const FatDirEntry& entry);
    // Byte extents of the entry's cluster chain, limited to its size, in the
    // order of the chain. With taken (indexed by cluster), the chain stops
    // before the first cluster after the entry's first that is marked there:
    // one that another chain holds.
    std::vector<Extent> extents(const FatDirEntry& entry, const std::vector<bool>* taken = nullptr);

    // Decoding steps of a walk, public for the quick scan and for tests.
    bool decodeEntry(const uint8_t* slot, FatDirEntry* entry, int flags);
    bool addLongNamePart(const uint8_t* slot, int flags);
    void takeLongName(const uint8_t* slot, FatDirEntry* entry, int flags, char* restoredFirst);

    // Byte offset of a valid cluster (2 to cluster count + 1) on the volume.
    uint64_t clusterOffset(uint32_t cluster) const;
    bool isValidCluster(uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount_; }

    uint32_t bytesPerSector() const { return bytesPerSector_; }
    uint16_t sectorsPerCluster() const { return sectorsPerCluster_; }
    uint16_t reservedSectors() const { return reservedSectors_; }
    uint8_t numberOfFats() const { return numberOfFats_; }
    uint16_t rootEntries() const { return rootEntries_; }
    uint8_t mediaByte() const { return mediaByte_; }
    uint32_t fatSize() const { return fatSize_; }
    uint32_t totalSectors() const { return totalSectors_; }
    uint32_t rootCluster() const { return rootCluster_; }
    const char* bootLabel() const { return bootLabel_; }
    uint32_t dataStart() const { return dataStart_; }
    uint32_t clusterCount() const { return clusterCount_; }
    uint64_t rootOffset() const { return rootOffset_; }
    uint32_t type() const { return type_; }
    uint32_t bytesPerCluster() const { return bytesPerCluster_; }
    // Byte offsets of the sectors of the volume (folders, tables) that could
    // not be read, sorted.
    const std::vector<uint64_t>& unreadableSectors() const { return badSectors_; }

private:
    static constexpr size_t kLongNameBuffer = 260;

    bool fat12GetNextCluster_(uint32_t cluster, uint64_t fatOffset, uint32_t* value);
    bool readFatEntry(uint64_t fatOffset, uint64_t byteIndex, uint32_t width, const char* who,
                      uint32_t cluster, uint32_t* value);
    // Reads the sector at offset of the stream; false, and the sector is
    // remembered as unreadable and not read again, when it cannot be read.
    bool readSector(uint64_t offset, uint8_t* sector);
    // The same for the table sector at sectorStart of the copy at fatOffset,
    // through a cache of the last piece of the table read.
    bool readFatSector(uint64_t fatOffset, uint64_t sectorStart, uint8_t* sector);
    bool walkDirectory(uint32_t cluster, const FatDirEntry* directory, DirCallback callback, void* cookie,
                       int flags);
    bool walkSectors(uint64_t offset, uint32_t sectors, const FatDirEntry* directory,
                     DirCallback callback, void* cookie, int flags, bool* stopped);
    void clearLongNameState();
    static bool labelCallback(FatVolume* volume, int flags, const FatDirEntry* entry,
                              const FatDirEntry* directory, void* cookie);

    std::shared_ptr<ByteStream> stream_;
    uint32_t bytesPerSector_ = 0;
    uint16_t sectorsPerCluster_ = 0;
    uint16_t reservedSectors_ = 0;
    uint8_t numberOfFats_ = 0;
    uint16_t rootEntries_ = 0;
    uint8_t mediaByte_ = 0;
    uint32_t fatSize_ = 0;
    uint32_t totalSectors_ = 0;
    uint32_t rootCluster_ = 0;
    char bootLabel_[12] = {};
    uint32_t dataStart_ = 0;
    uint32_t clusterCount_ = 0;
    uint64_t rootOffset_ = 0;
    uint32_t type_ = 0;
    uint32_t bytesPerCluster_ = 0;
    char directoryLabel_[13] = {};
    // Offsets of the sectors that could not be read, sorted.
    std::vector<uint64_t> badSectors_;
    // The last piece of a table read, and the pieces that failed, sorted.
    std::vector<uint8_t> fatPiece_;
    uint64_t fatPieceAt_ = UINT64_MAX;
    std::vector<uint64_t> badPieces_;
    // Long-name state: runs across the slots of a walk.
    uint16_t longNameBuffer_[kLongNameBuffer] = {};
    uint8_t lastOrdinal_ = 0;
    uint8_t checksum_ = 0;
    uint8_t deletedParts_ = 0;
};

// The Unicode code point of byte b in code page 437, the FAT default for
// short names.
uint32_t fat_cp437_code_point(uint8_t b);

}  // namespace orvane
