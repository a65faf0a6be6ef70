#include "engine/media/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>

#include "utility/console_log.h"
#include "utility/fs.h"
#include "utility/text.h"

namespace orvane {

namespace {

constexpr int kLogLevel = 7;
constexpr size_t kSlotSize = 32;
constexpr size_t kMaxSector = 4096;
constexpr uint32_t kFat32Mask = 0x0FFFFFFF;
// Bytes of the table, or of a folder, read at once.
constexpr uint64_t kFatPiece = 32768;
// Where the 13 UTF-16 units of a long-name part lie in its slot.
constexpr uint8_t kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Code page 437, bytes 0x80 to 0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

uint32_t fat_cp437_code_point(uint8_t b) { return b < 0x80 ? b : kCp437High[b - 0x80]; }

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void append_utf8(uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Characters a short name may hold besides digits, capitals and the space.
bool is_short_name_char(uint8_t c)
{
    if (c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != 0 && std::strchr("$%'-_@~`!(){}^#&", c) != nullptr;
}

// Short names written on systems with a non-ASCII code page hold bytes from
// 0x80 up; they are kept and read as code page 437.
bool is_short_name_byte(uint8_t c) { return c >= 0x80 || is_short_name_char(c); }

uint8_t short_name_checksum(const uint8_t* name)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Appends a short-name byte as UTF-8, lower-cased when the entry's case flag
// asks for it (a lower-case name with accents is stored in capitals too).
void append_short_name_char(uint8_t c, bool lower, std::string& out)
{
    uint32_t cp = fat_cp437_code_point(c);
    append_utf8(lower ? to_lower(cp) : cp, out);
}

void set_time(time_t* out, unsigned date, unsigned time) { *out = ov_dos_time_to_time_t(date, time); }

}  // namespace

FatVolume::FatVolume() = default;

FatVolume::FatVolume(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

bool FatVolume::parseBootSectorBuffer(const uint8_t* b, size_t size, uint32_t* typeOut)
{
    if (!b || size < 512)
        return false;

    bytesPerSector_ = 0;
    sectorsPerCluster_ = 0;
    reservedSectors_ = 0;
    numberOfFats_ = 0;
    rootEntries_ = 0;
    mediaByte_ = 0;
    fatSize_ = 0;
    totalSectors_ = 0;
    rootCluster_ = 0;
    std::memset(bootLabel_, 0, sizeof bootLabel_);
    dataStart_ = 0;
    clusterCount_ = 0;
    rootOffset_ = 0;
    type_ = 0;
    bytesPerCluster_ = 0;

    if (!(b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90)))
        return false;
    // Either signature byte suffices: some cameras write only one of them.
    if (b[510] != 0x55 && b[511] != 0xAA)
        return false;

    bytesPerSector_ = le16(b + 11);
    if (bytesPerSector_ != 512 && bytesPerSector_ != 1024 && bytesPerSector_ != 2048 && bytesPerSector_ != 4096)
        return false;
    sectorsPerCluster_ = b[13];
    if (sectorsPerCluster_ == 0 || (sectorsPerCluster_ & (sectorsPerCluster_ - 1)) != 0 ||
        bytesPerSector_ * sectorsPerCluster_ > 32768)
        return false;
    reservedSectors_ = le16(b + 14);
    numberOfFats_ = b[16];
    if (reservedSectors_ == 0 || numberOfFats_ == 0)
        return false;
    mediaByte_ = b[21];
    if (mediaByte_ != 0xF0 && mediaByte_ < 0xF8)
        return false;

    const uint16_t total16 = le16(b + 19);
    const uint32_t total32 = le32(b + 32);
    if ((total16 == 0) == (total32 == 0))
        return false;
    totalSectors_ = total16 ? total16 : total32;
    const uint16_t fat16 = le16(b + 22);
    fatSize_ = fat16 ? fat16 : le32(b + 36);
    rootEntries_ = le16(b + 17);
    rootCluster_ = le32(b + 44);

    const uint64_t rootSectors = (static_cast<uint64_t>(rootEntries_) * 32 + bytesPerSector_ - 1) / bytesPerSector_;
    const uint64_t fatsEnd = reservedSectors_ + static_cast<uint64_t>(numberOfFats_) * fatSize_;
    const uint64_t dataStart = fatsEnd + rootSectors;
    // A data region that starts past the volume's end leaves no cluster
    // count to type the volume by: such a boot sector is not a FAT volume.
    if (dataStart > totalSectors_)
        return false;
    dataStart_ = static_cast<uint32_t>(dataStart);
    clusterCount_ = (totalSectors_ - dataStart_) / sectorsPerCluster_;

    if (clusterCount_ <= 4084)
        type_ = FAT12;
    else if (clusterCount_ <= 65524)
        type_ = FAT16;
    else
        type_ = FAT32;

    if (type_ == FAT32) {
        std::memcpy(bootLabel_, b + 71, 11);
    } else {
        rootOffset_ = fatsEnd * bytesPerSector_;
        std::memcpy(bootLabel_, b + 43, 11);
        rootCluster_ = 0;
    }
    bootLabel_[11] = 0;
    for (int i = 10; i >= 0 && bootLabel_[i] == ' '; --i)
        bootLabel_[i] = 0;

    bytesPerCluster_ = bytesPerSector_ * sectorsPerCluster_;
    if (typeOut)
        *typeOut = type_;
    return true;
}

bool FatVolume::parseBootSector(const uint8_t* buffer, size_t size, uint32_t* typeOut)
{
    if (buffer && size != 0)
        return parseBootSectorBuffer(buffer, size, typeOut);
    uint8_t sector[512];
    if (!stream_ || stream_->readAt(0, sector, sizeof sector) != static_cast<int64_t>(sizeof sector)) {
        log::print(kLogLevel, "%s: Can't seek and read boot sector", "parseBootSector");
        return false;
    }
    return parseBootSectorBuffer(sector, sizeof sector, typeOut);
}

bool FatVolume::checkFat()
{
    uint32_t e0 = 0;
    uint32_t e1 = 0;
    const size_t unreadable = badSectors_.size();
    if (!getNextCluster(0, 0, &e0) || !getNextCluster(1, 0, &e1)) {
        // A table that no copy of could be read there leaves the boot
        // sector unrefuted: the folders are still walked, and what cannot
        // be read is counted, not taken for the lack of a volume.
        return badSectors_.size() > unreadable;
    }
    switch (type_) {
    case FAT12:
        return e0 == (0xF00u | mediaByte_) && (e1 & ~7u) == 0xFF8;
    case FAT16:
        // The top two bits of entry 1 are the clean-shutdown and no-error flags.
        return e0 == (0xFF00u | mediaByte_) && ((e1 & 0xFFFF3FF8u) | 0xC000u) == 0xFFF8;
    case FAT32:
        return (e0 & kFat32Mask) == (0x0FFFFF00u | mediaByte_);
    default:
        return false;
    }
}

bool FatVolume::validate() { return parseBootSector(nullptr, 0, nullptr) && checkFat(); }

bool FatVolume::readSector(uint64_t offset, uint8_t* sector)
{
    auto it = std::lower_bound(badSectors_.begin(), badSectors_.end(), offset);
    // A sector that failed is not asked for again: a damaged card can take
    // seconds over each read of it, and a chain asks for its table sector
    // once per cluster.
    if (it != badSectors_.end() && *it == offset)
        return false;
    if (stream_->readAt(offset, sector, bytesPerSector_) == static_cast<int64_t>(bytesPerSector_))
        return true;
    log::print(kLogLevel, "%s: Can't read the sector at %llu", "readSector", static_cast<unsigned long long>(offset));
    badSectors_.insert(it, offset);
    return false;
}

bool FatVolume::readFatSector(uint64_t fatOffset, uint64_t sectorStart, uint8_t* sector)
{
    const uint64_t offset = fatOffset + sectorStart;
    auto cached = [&] {
        if (offset < fatPieceAt_ || offset - fatPieceAt_ + bytesPerSector_ > fatPiece_.size())
            return false;
        std::memcpy(sector, fatPiece_.data() + (offset - fatPieceAt_), bytesPerSector_);
        return true;
    };
    if (cached())
        return true;
    // A chain asks for one entry per cluster, most of them in the sectors
    // of the one before: the table is read a piece at a time. A piece that
    // fails is read sector by sector from then on, so that only the
    // sectors that fail are lost (and counted).
    const uint64_t tableBytes = static_cast<uint64_t>(fatSize_) * bytesPerSector_;
    const uint64_t pieceStart = sectorStart / kFatPiece * kFatPiece;
    if (pieceStart < tableBytes) {
        const uint64_t piece = fatOffset + pieceStart;
        auto it = std::lower_bound(badPieces_.begin(), badPieces_.end(), piece);
        if (it == badPieces_.end() || *it != piece) {
            fatPiece_.resize(static_cast<size_t>(std::min<uint64_t>(kFatPiece, tableBytes - pieceStart)));
            if (stream_->readAt(piece, fatPiece_.data(), fatPiece_.size()) == static_cast<int64_t>(fatPiece_.size())) {
                fatPieceAt_ = piece;
                return cached();
            }
            badPieces_.insert(it, piece);
        }
    }
    fatPiece_.resize(bytesPerSector_);
    fatPieceAt_ = UINT64_MAX;
    if (!readSector(offset, fatPiece_.data()))
        return false;
    fatPieceAt_ = offset;
    return cached();
}

bool FatVolume::readFatEntry(uint64_t fatOffset, uint64_t byteIndex, uint32_t width, const char* who,
                             uint32_t cluster, uint32_t* value)
{
    uint8_t sector[kMaxSector];
    const uint64_t sectorStart = byteIndex / bytesPerSector_ * bytesPerSector_;
    if (!readFatSector(fatOffset, sectorStart, sector)) {
        log::print(kLogLevel, "%s: Can't seek and read cluster (%u)", who, cluster);
        return false;
    }
    const uint8_t* p = sector + (byteIndex - sectorStart);
    *value = width == 2 ? le16(p) : le32(p);
    return true;
}

bool FatVolume::fat12GetNextCluster_(uint32_t cluster, uint64_t fatOffset, uint32_t* value)
{
    // An entry may straddle a sector boundary: the next sector is read too
    // then, and only then.
    uint8_t sectors[2 * kMaxSector];
    const uint64_t b = static_cast<uint64_t>(cluster / 2) * 3;
    const uint64_t sectorStart = b / bytesPerSector_ * bytesPerSector_;
    const uint64_t last = b + (cluster % 2 == 0 ? 1 : 2);
    if (!readFatSector(fatOffset, sectorStart, sectors) ||
        (last >= sectorStart + bytesPerSector_ &&
         !readFatSector(fatOffset, sectorStart + bytesPerSector_, sectors + bytesPerSector_))) {
        log::print(kLogLevel, "%s: Can't seek and read cluster (%u)", "fat12GetNextCluster_", cluster);
        return false;
    }
    const uint8_t* p = sectors + (b - sectorStart);
    if (cluster % 2 == 0)
        *value = (p[0] | p[1] << 8) & 0xFFF;
    else
        *value = (p[1] >> 4 | p[2] << 4) & 0xFFF;
    return true;
}

bool FatVolume::getNextCluster(uint32_t cluster, uint32_t fatIndex, uint32_t* next)
{
    if (!next || !stream_ || fatIndex >= numberOfFats_ || bytesPerSector_ == 0 || bytesPerSector_ > kMaxSector)
        return false;
    const uint64_t saved = stream_->position();
    uint32_t v = 0;
    bool ok = false;
    // Where a copy's sector cannot be read, the entry is read from the next
    // copy: that is what the copies are kept for.
    for (uint32_t copy = fatIndex; !ok && copy < numberOfFats_; ++copy) {
        const uint64_t fatOffset = (static_cast<uint64_t>(copy) * fatSize_ + reservedSectors_) * bytesPerSector_;
        switch (type_) {
        case FAT12:
            ok = fat12GetNextCluster_(cluster, fatOffset, &v);
            break;
        case FAT16:
            ok = readFatEntry(fatOffset, static_cast<uint64_t>(cluster) * 2, 2, "fat16GetNextCluster_", cluster, &v);
            break;
        case FAT32:
            ok = readFatEntry(fatOffset, static_cast<uint64_t>(cluster) * 4, 4, "fat32GetNextCluster_", cluster, &v);
            break;
        default:
            copy = numberOfFats_;
            break;
        }
        if (ok && copy != fatIndex)
            log::print(kLogLevel, "%s: entry of cluster %u read from FAT copy %u", "getNextCluster", cluster, copy);
    }
    stream_->seek(saved);
    if (!ok)
        return false;

    if (cluster >= 2) {
        switch (type_) {
        case FAT12:
            if (v == 0xFF7)
                v = kBadCluster;
            else if (v >= 0xFF8)
                v = kEndOfChain;
            break;
        case FAT16:
            if (v >= 0xFFF8)
                v = kEndOfChain;
            break;
        case FAT32:
            // The top four bits are reserved: writers may leave anything there,
            // and they must not turn a link into an end of chain.
            v &= kFat32Mask;
            if (v > kBadCluster)
                v = kEndOfChain;
            break;
        }
    }
    *next = v;
    return true;
}

uint64_t FatVolume::clusterOffset(uint32_t cluster) const
{
    return (static_cast<uint64_t>(cluster - 2) * sectorsPerCluster_ + dataStart_) * bytesPerSector_;
}

void FatVolume::clearLongNameState()
{
    std::memset(longNameBuffer_, 0, sizeof longNameBuffer_);
    lastOrdinal_ = 0;
    checksum_ = 0;
    deletedParts_ = 0;
}

bool FatVolume::addLongNamePart(const uint8_t* slot, int flags)
{
    if (slot[12] != 0 || le16(slot + 26) != 0)
        return false;
    const bool deleted = slot[0] == 0xE5;
    if (deleted && !(flags & IncludeDeleted))
        return false;
    const uint8_t ordinal = slot[0] & 0x3F;
    // A malformed live part is refused before it can disturb the state.
    if (!deleted && (ordinal < 1 || ordinal > 20))
        return false;

    const uint8_t sum = slot[13];
    if (sum != checksum_)
        clearLongNameState();

    size_t position = 0;
    size_t units = 13;
    if (deleted) {
        // Deleted parts have lost their ordinals; they lie last part first,
        // so they fill the buffer from its end backwards.
        if (deletedParts_ >= 20) {
            deletedParts_ = 21;
            return false;
        }
        ++deletedParts_;
        position = kLongNameBuffer - 13 * static_cast<size_t>(deletedParts_);
    } else {
        if (slot[0] & 0x40) {
            clearLongNameState();
        } else if (lastOrdinal_ != ordinal + 1) {
            clearLongNameState();
            return false;
        }
        lastOrdinal_ = ordinal;
        position = (ordinal - 1) * 13u;
        units = ordinal == 20 ? 8 : 13;
    }
    for (size_t i = 0; i < units; ++i)
        longNameBuffer_[position + i] = le16(slot + kLongNameOffsets[i]);
    checksum_ = sum;
    return true;
}

void FatVolume::takeLongName(const uint8_t* slot, FatDirEntry* entry, int flags, char* restoredFirst)
{
    *restoredFirst = '?';
    size_t from = 0;
    bool take = false;
    // Deleted parts only ever belong to a deleted entry: a live entry after
    // them is a later file that reused the slot.
    if ((flags & IncludeDeleted) && deletedParts_ > 0 && slot[0] == 0xE5) {
        uint8_t name[11];
        std::memcpy(name, slot, 11);
        for (int c = 32; c <= 126; ++c) {
            if (!is_short_name_char(static_cast<uint8_t>(c)))
                continue;
            name[0] = static_cast<uint8_t>(c);
            if (short_name_checksum(name) == checksum_) {
                *restoredFirst = static_cast<char>(c);
                break;
            }
        }
        from = kLongNameBuffer - 13 * static_cast<size_t>(std::min<uint8_t>(deletedParts_, 20));
        take = true;
    } else if (short_name_checksum(slot) == checksum_ && lastOrdinal_ == 1) {
        take = true;
    }
    if (take) {
        size_t n = 0;
        while (from + n < kLongNameBuffer && n < FatDirEntry::kLongNameUnits && longNameBuffer_[from + n] != 0) {
            entry->longName[n] = longNameBuffer_[from + n];
            ++n;
        }
        entry->longNameLength = static_cast<uint8_t>(n);
    }
    clearLongNameState();
}

bool FatVolume::decodeEntry(const uint8_t* slot, FatDirEntry* entry, int flags)
{
    *entry = FatDirEntry{};
    char restored = '?';
    const bool deleted = slot[0] == 0xE5;
    if (deleted) {
        if (!(flags & IncludeDeleted))
            return false;
        entry->state |= FatDirEntry::Deleted;
    } else if (slot[0] == 0) {
        // A long name's parts lie right before their entry: none reaches
        // past a free slot (nor past a sector read as zeros).
        clearLongNameState();
        return false;
    }

    const uint8_t attr = slot[11];
    if (attr == 0x0F) {
        entry->kind = FatDirEntry::LongNamePart;
        return addLongNamePart(slot, flags);
    }
    if (attr & 0x02)
        entry->state |= FatDirEntry::Hidden;

    const bool dot = std::memcmp(slot, ".          ", 11) == 0;
    const bool dotDot = std::memcmp(slot, "..         ", 11) == 0;
    if (!dot && !dotDot) {
        for (int i = 0; i < 11; ++i) {
            if (i == 0 && (slot[0] == 0x05 || deleted))
                continue;
            if (!is_short_name_byte(slot[i]))
                return false;
        }
    }

    takeLongName(slot, entry, flags, &restored);

    entry->firstCluster = static_cast<uint32_t>(le16(slot + 20)) << 16 | le16(slot + 26);
    entry->size = le32(slot + 28);
    set_time(&entry->created, le16(slot + 16), le16(slot + 14));
    set_time(&entry->modified, le16(slot + 24), le16(slot + 22));
    set_time(&entry->accessed, le16(slot + 18), 0);

    if (attr & 0x08) {
        std::memcpy(entry->shortName, slot, 11);
        entry->shortName[11] = 0;
        for (int i = 10; i >= 0 && entry->shortName[i] == ' '; --i)
            entry->shortName[i] = 0;
        entry->kind = FatDirEntry::VolumeLabel;
        return true;
    }

    const uint8_t caseFlags = slot[12];
    std::string name;
    for (int i = 0; i < 8 && slot[i] != ' '; ++i) {
        uint8_t c = slot[i];
        if (i == 0 && deleted) {
            name += restored;
            continue;
        }
        if (i == 0 && c == 0x05)
            c = 0xE5;
        append_short_name_char(c, caseFlags & 0x08, name);
    }
    if (slot[8] != ' ') {
        name += '.';
        for (int i = 8; i < 11 && slot[i] != ' '; ++i) {
            append_short_name_char(slot[i], caseFlags & 0x10, name);
        }
    }
    std::memcpy(entry->shortName, name.data(), std::min(name.size(), FatDirEntry::kShortNameSize - 1));

    if (attr & 0x10) {
        if (name == ".")
            entry->kind = FatDirEntry::Dot;
        else if (name == "..")
            entry->kind = FatDirEntry::DotDot;
        else
            entry->kind = FatDirEntry::Directory;
    } else {
        entry->kind = FatDirEntry::File;
    }
    return true;
}

bool FatVolume::walkSectors(uint64_t offset, uint32_t sectors, const FatDirEntry* directory, DirCallback callback,
                           void* cookie, int flags, bool* stopped)
{
    // Read a run of sectors at once; where that fails, sector by sector, so
    // that only the sectors that fail are lost. Each walk has its own
    // buffer: the callback walks subfolders.
    std::vector<uint8_t> run;
    FatDirEntry entry;
    for (uint32_t s = 0; s < sectors;) {
        const uint32_t n = std::min<uint32_t>(sectors - s, static_cast<uint32_t>(kFatPiece / bytesPerSector_));
        const uint64_t at = offset + static_cast<uint64_t>(s) * bytesPerSector_;
        run.resize(static_cast<size_t>(n) * bytesPerSector_);
        const bool whole = stream_->readAt(at, run.data(), run.size()) == static_cast<int64_t>(run.size());
        for (uint32_t k = 0; k < n; ++k, ++s) {
            uint8_t* sector = run.data() + static_cast<size_t>(k) * bytesPerSector_;
            if (!whole && !readSector(at + static_cast<uint64_t>(k) * bytesPerSector_, sector)) {
                // Only this sector's entries are lost: the walk goes on with
                // the next sector, and no long name reaches across the gap.
                log::print(kLogLevel, "%s: Can't seek and read directory sector", "parseDirectory");
                clearLongNameState();
                continue;
            }
            for (size_t slot = 0; slot + kSlotSize <= bytesPerSector_; slot += kSlotSize) {
                if (decodeEntry(sector + slot, &entry, flags) && callback &&
                    !callback(this, flags, &entry, directory, cookie)) {
                    *stopped = true;
                    return true;
                }
            }
        }
    }
    return true;
}

bool FatVolume::parseDirectory(uint32_t cluster, const FatDirEntry* directory, DirCallback callback, void* cookie,
                               int flags)
{
    // A walk starts and ends with no long name in hand: parts left at the
    // end of a subfolder must not name the next entry of its parent.
    clearLongNameState();
    const bool walked = walkDirectory(cluster, directory, callback, cookie, flags);
    clearLongNameState();
    return walked;
}

bool FatVolume::walkDirectory(uint32_t cluster, const FatDirEntry* directory, DirCallback callback, void* cookie,
                              int flags)
{
    if (!stream_ || bytesPerSector_ == 0 || bytesPerSector_ > kMaxSector)
        return false;
    bool stopped = false;
    uint32_t start = 0;
    const bool root = (!directory && cluster == 0) || (directory && directory->kind == FatDirEntry::Root);
    if (root) {
        if (type_ == FAT12 || type_ == FAT16) {
            const uint32_t sectors = static_cast<uint32_t>(rootEntries_) * 32 / bytesPerSector_;
            return walkSectors(rootOffset_, sectors, directory, callback, cookie, flags, &stopped);
        }
        if (type_ != FAT32) {
            log::print(kLogLevel, "%s: Invalid type", "parseDirectory");
            return false;
        }
        if (!isValidCluster(rootCluster_)) {
            log::print(kLogLevel, "%s: Can't get root dir offset", "parseDirectory");
            return false;
        }
        start = rootCluster_;
    } else {
        if (isValidCluster(cluster)) {
            start = directory ? directory->firstCluster : cluster;
        } else {
            if (!directory || directory->kind != FatDirEntry::Directory) {
                log::print(kLogLevel, "%s: Invalid input", "parseDirectory");
                return false;
            }
            start = directory->firstCluster;
        }
        if (!isValidCluster(start)) {
            log::print(kLogLevel, "%s: Can't get cluster offset %u", "parseDirectory", start);
            return false;
        }
    }

    // Clusters of this chain already walked: a chain that loops back ends
    // the walk instead of listing the same entries again and again.
    std::unordered_set<uint32_t> visited;
    for (uint32_t c = start;;) {
        visited.insert(c);
        if (!walkSectors(clusterOffset(c), sectorsPerCluster_, directory, callback, cookie, flags, &stopped))
            return false;
        uint32_t next = 0;
        if (!getNextCluster(c, 0, &next))
            return true;
        if (next == kBadCluster || next == kEndOfChain)
            return true;
        if (!isValidCluster(next)) {
            if (flags & IncludeDeleted)
                return true;
            log::print(kLogLevel, "%s: Can't get cluster offset %u", "parseDirectory", next);
            return false;
        }
        if (stopped)
            return true;
        if (!visited.insert(next).second) {
            log::print(kLogLevel, "%s: Cluster chain loops back to %u", "parseDirectory", next);
            return true;
        }
        c = next;
    }
}

bool FatVolume::labelCallback(FatVolume* volume, int, const FatDirEntry* entry, const FatDirEntry*, void*)
{
    if (entry->kind != FatDirEntry::VolumeLabel)
        return true;
    std::memset(volume->directoryLabel_, 0, sizeof volume->directoryLabel_);
    std::memcpy(volume->directoryLabel_, entry->shortName,
                std::min(std::strlen(entry->shortName), sizeof volume->directoryLabel_ - 1));
    return false;
}

u8string FatVolume::volumeLabel()
{
    const char* label = bootLabel_;
    if (directoryLabel_[0] != 0)
        label = directoryLabel_;
    else if (parseDirectory(0, nullptr, labelCallback, nullptr, 0) && directoryLabel_[0] != 0)
        label = directoryLabel_;
    else
        std::memset(directoryLabel_, 0, sizeof directoryLabel_);  // a failed walk caches nothing
    try {
        return u8string(label);
    } catch (const std::exception& e) {
        log::print(kLogLevel, "%s: %s", "volumeLabel", e.what());
        return u8string();
    }
}

u8string FatVolume::longName(const FatDirEntry& entry)
{
    if (entry.longNameLength == 0)
        return u8string();
    uint8_t bytes[2 * FatDirEntry::kLongNameUnits];
    for (size_t i = 0; i < entry.longNameLength; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(entry.longName[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(entry.longName[i] >> 8);
    }
    return u8string_from_encoding(bytes, kEncodingUTF16LE, static_cast<ssize_t>(2 * entry.longNameLength));
}

std::vector<Extent> FatVolume::extents(const FatDirEntry& entry, const std::vector<bool>* taken)
{
    std::vector<Extent> out;
    uint64_t left = entry.size;
    uint64_t steps = 0;
    // Once the size is covered, further clusters add nothing; the step bound
    // ends a chain that loops.
    for (uint32_t c = entry.firstCluster; isValidCluster(c) && left > 0 && steps < clusterCount_; ++steps) {
        // The first cluster is the caller's to judge.
        if (steps > 0 && taken && c < taken->size() && (*taken)[c])
            break;
        const uint64_t length = std::min<uint64_t>(bytesPerCluster_, left);
        const uint64_t offset = clusterOffset(c);
        // A cluster joins only the extent it directly follows in the chain:
        // merging it into an earlier extent would reorder the file's bytes.
        if (!out.empty() && out.back().first + out.back().second == offset)
            out.back().second += length;
        else
            out.emplace_back(offset, length);
        uint32_t next = 0;
        if (!getNextCluster(c, 0, &next))
            break;
        left -= length;
        if (next == kEndOfChain)
            break;
        c = next;
    }
    return out;
}

}  // namespace orvane
