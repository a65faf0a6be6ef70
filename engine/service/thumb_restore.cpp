#include "engine/service/thumb_restore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/media/disk_image.h"
#include "engine/media/partition_map.h"
#include "engine/media/raw_disk.h"

#include "engine/service/disk_claimer.h"
#include "engine/service/disk_tool.h"
#include "engine/service/keelstart.h"
#include "utility/console_log.h"
#include "utility/path.h"
#include "utility/text.h"

namespace orvane {

namespace {

// Fields between tabs, empty ones kept.
std::vector<std::string> tab_fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

bool decimal(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

bool fail(std::shared_ptr<Error>* error, const std::string& message)
{
    set_error(error, makeImagerError(message));
    return false;
}

}  // namespace

bool AsrProgressParser::operator()(const char* bytes, size_t count)
{
    if (bytes && count)
        buffer_.append(bytes, count);
    std::string line;
    while (take_line(buffer_, line))
        handleLine(line);
    return true;
}

void AsrProgressParser::handleLine(const std::string& line)
{
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 2 && fields[0] == "XSTA" && fields[1] == "verify") {
        ++pass_;
        return;
    }
    if (fields.size() != 4 || fields[0] != "PINF")
        return;
    long long done = 0, total = 0;
    // A line whose numbers do not read says nothing about progress.
    if (!decimal(fields[1], done) || !decimal(fields[2], total))
        return;
    const double fraction = total >= 1 ? static_cast<double>(done) / static_cast<double>(total) : -1.0;
    if (total >= 1 && fraction >= 0)
        last_ = (static_cast<double>(pass_) / passes_ + fraction / passes_) * scale_;
    else
        last_ = -1.0;
    progress_(last_);
}

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kEfiBytes = 200 * kMiB;  // the system partition in front
constexpr size_t kPiece = 2 * kMiB;

// Where the image's volume lies in its decoded bytes.
struct VolumeRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// A boot sector (FAT, exFAT, NTFS) or an HFS, HFS+ or HFSX volume header.
bool looks_like_volume(ByteStream& source, uint64_t offset, uint64_t length)
{
    if (length < 2048)
        return false;
    uint8_t head[1026];
    if (source.readAt(offset, head, sizeof head) != static_cast<int64_t>(sizeof head))
        return false;
    if (head[510] == 0x55 && head[511] == 0xAA)
        return true;
    const uint8_t* h = head + 1024;
    return (h[0] == 'H' && (h[1] == '+' || h[1] == 'X')) || (h[0] == 'B' && h[1] == 'D');
}

// The volume of a disk image: its HFS+ partition, else its largest one
// besides an EFI system partition; the whole image when it has no table.
bool find_volume(const std::shared_ptr<ByteStream>& source, VolumeRange& out)
{
    const uint64_t bs = source->blockSize();
    const uint64_t size = source->length();
    GptPartitionMap gpt(source);
    if (gpt.isValid()) {
        const std::vector<GptPartition> partitions = gpt.partitions();
        const GptPartition* best = nullptr;
        for (const GptPartition& p : partitions) {
            if (p.lastLba < p.firstLba || p.typeGuid == kGptTypeEfiSystem)
                continue;
            if (p.typeGuid == kGptTypeAppleHfsPlus) {
                best = &p;
                break;
            }
            if (!best || p.lastLba - p.firstLba > best->lastLba - best->firstLba)
                best = &p;
        }
        if (!best)
            return false;
        out.offset = best->firstLba * bs;
        out.length = (best->lastLba - best->firstLba + 1) * bs;
    } else if (MbrPartitionMap mbr(source, true); mbr.isValid()) {
        uint64_t longest = 0;
        for (const MbrPartition& p : mbr.partitions())
            if (p.sectorCount > longest && p.type != 0x05 && p.type != 0x0F && p.type != 0xEE) {
                longest = p.sectorCount;
                out.offset = p.startLba * bs;
                out.length = p.sectorCount * bs;
            }
        if (longest == 0)
            return false;
    } else {
        out.offset = 0;
        out.length = size;
    }
    return out.offset + out.length <= size && looks_like_volume(*source, out.offset, out.length);
}

std::string pinf(uint64_t done, uint64_t total, const char* phase)
{
    return "PINF\t" + std::to_string(done) + "\t" + std::to_string(total) + "\t" + phase + "\n";
}

}  // namespace

// No asr and no HFS+ maker here, and neither is needed: asr's restore of an
// image onto a volume erases that volume and copies the image's volume onto
// it block by block. So the disk gets the table diskutil would make (an EFI
// system partition, then the volume over the rest of the disk) and the
// image's volume is copied onto the second partition and read back,
// reported through the same progress lines asr prints. What can be checked
// (the image holds a volume, the disk is large enough) is, before anything
// is written.
bool ConfigureTQThumb(const ImagerProgressFunction& progress, const u8string& imagePath, const std::string& diskPath,
                      DiskClaimer& claimer, std::shared_ptr<Error>* error)
{
    if (!claimer.isClaimed())
        return fail(error, "Disk not claimed.");
    progress(-1.0);
    log::print(6, "***** Partitioning *****");

    auto file = std::make_shared<ByteStreamFile>(imagePath);
    if (!file->open(ByteStream::Read))
        return fail(error, "asr restore failed.");
    std::shared_ptr<ByteStream> source = file;
    if (std::shared_ptr<DiskImage> image = DiskImage::fromStream(file))
        if (std::shared_ptr<ByteStreamDiskImage> decoded = makeByteStreamDiskImage(image))
            source = decoded;
    VolumeRange volume;
    if (!find_volume(source, volume))
        return fail(error, "asr restore failed.");

    auto disk = std::make_shared<ByteStreamRawDisk>(diskPath);
    std::shared_ptr<Error> ignored;
    if (!DiskImager::unmountDisk(diskPath, &ignored) || !disk->open(ByteStream::ReadWrite))
        return fail(error, "diskutil partitionDisk failed.");
    // Only the disk the claimer checked and holds: a card swapped in its
    // reader meanwhile is not partitioned.
    if (!claimer.holdsDiskOf(disk->rawDisk().descriptor()))
        return fail(error, "diskutil partitionDisk failed: " + diskPath + " is no longer the disk that was checked.");
    const uint64_t bs = disk->rawDisk().blockSize();
    const uint64_t blocks = disk->rawDisk().blockCount();
    const uint64_t entryBlocks = bs ? 16384 / bs : 0;
    const uint64_t align = bs ? kMiB / bs : 0;
    if (bs == 0 || entryBlocks == 0 || kEfiBytes % bs != 0 || align == 0)
        return fail(error, "diskutil partitionDisk failed.");
    GptPartition efi;
    efi.typeGuid = kGptTypeEfiSystem;
    efi.firstLba = 2 + entryBlocks;
    if (bs == 512)
        efi.firstLba = 40;  // where diskutil puts it
    efi.lastLba = efi.firstLba + kEfiBytes / bs - 1;
    efi.name = "EFI System Partition";
    GptPartition target;
    target.typeGuid = kGptTypeAppleHfsPlus;
    target.firstLba = (efi.lastLba + 1 + align - 1) / align * align;
    target.name = "Untitled";
    const uint64_t volumeBlocks = (volume.length + bs - 1) / bs;
    if (blocks < target.firstLba + volumeBlocks + entryBlocks + 2)
        return fail(error, "diskutil partitionDisk failed.");
    target.lastLba = blocks - entryBlocks - 2;
    if (!writeGptPartitionMap(disk, {efi, target}))
        return fail(error, "diskutil partitionDisk failed.");
    // Old signatures at the front of the system partition would name a
    // volume that is no longer there.
    std::vector<uint8_t> buffer(kPiece, 0);
    if (!disk->seek(efi.firstLba * bs) || disk->write(buffer.data(), kMiB) != static_cast<int64_t>(kMiB))
        return fail(error, "diskutil partitionDisk failed.");

    log::print(6, "***** Restoring *****");
    AsrProgressParser parser(progress);
    auto say = [&parser](const std::string& line) { parser(line.data(), line.size()); };
    const uint64_t base = target.firstLba * bs;
    std::vector<uint8_t> check(kPiece);
    for (int pass = 0; pass < 2; ++pass) {
        // The verify reads what reached the card: the writes are synced and
        // the cached pages dropped first (a card that lost them, or could
        // not take them, fails here or in the comparison).
        if (pass == 1 && !disk->rawDisk().fullSync())
            return fail(error, "asr restore failed.");
        if (pass == 1)
            say("XSTA\tverify\n");
        const char* phase = pass == 0 ? "restore" : "verify";
        say(pinf(0, volume.length, phase));
        for (uint64_t done = 0; done < volume.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, volume.length - done));
            if (source->readAt(volume.offset + done, buffer.data(), n) != static_cast<int64_t>(n))
                return fail(error, "asr restore failed.");
            if (pass == 0) {
                if (!disk->seek(base + done) || disk->write(buffer.data(), n) != static_cast<int64_t>(n))
                    return fail(error, "asr restore failed.");
            } else if (disk->readAt(base + done, check.data(), n) != static_cast<int64_t>(n) ||
                       std::memcmp(check.data(), buffer.data(), n) != 0) {
                return fail(error, "asr restore failed.");
            }
            done += n;
            say(pinf(done, volume.length, phase));
        }
    }
    if (!disk->close())
        return fail(error, "asr restore failed.");
    // The new partitions' nodes, for the system to find the volume.
    std::string output;
    if (!rereadPartitionTable(diskPath, output))
        log::print(6, "%s", output);
    return true;
}

}  // namespace orvane
