/*
 * Adapts a disk that already holds a boot image: it extends the partition table and has the disk
 * tool erase the new data partition. ConfigureVHKeelstart works out the whole layout and asks
 * whether the tools can make the volume before its first write, so a refusal up to there leaves
 * the disk as it was. From the table write on, the order matters and a failure rolls nothing back.
 * KeelstartTools carries the outside steps as functions, which keelstartDiskTools fills with the
 * real ones.
 */
#include "engine/service/keelstart.h"

#include <cctype>
#include <vector>

#include "engine/media/partition_map.h"
#include "engine/media/raw_disk.h"
#include "engine/service/disk_claimer.h"
#include "engine/service/disk_imager.h"
#include "engine/service/disk_tool.h"
#include "utility/console_log.h"
#include "utility/retry.h"

namespace orvane {

namespace {

// Layout behind the image's last partition, in blocks.
constexpr uint64_t kGap = 0x43000;          // between partitions
constexpr uint64_t kDestBlocks = 0x400000;  // destination partition
constexpr uint64_t kTailBlocks = 0x43041;   // left free at the end of the disk
// Three blocks cover the HFS+ volume header, 1024 bytes into a volume, and its spare copy, 1024
// bytes before the end, with 512-byte blocks and larger ones.
constexpr uint64_t kHeaderBlocks = 3;       // zeroed at each end of the destination

const char* const kDataVolumeName = "Varnhold Storage";

bool fail(std::shared_ptr<Error>* error, const std::string& message)
{
    set_error(error, makeImagerError(message));
    return false;
}

std::string trim(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    size_t a = text.find_first_not_of(blanks);
    if (a == std::string::npos)
        return std::string();
    return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

bool write_zeros(ByteStream& stream, uint64_t offset, size_t bytes)
{
    std::vector<uint8_t> zeros(bytes, 0);
    return stream.seek(offset) && stream.write(zeros.data(), zeros.size()) == static_cast<int64_t>(bytes);
}

}  // namespace

std::string partitionDevicePath(const std::string& disk, unsigned number)
{
    const bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit ? "p" : "") + std::to_string(number);
}

KeelstartTools keelstartDiskTools()
{
    KeelstartTools tools;
    tools.canMakeDataVolume = [](std::string& output) { return diskToolMakesVolume("JHFS+", output); };
    tools.run = [](const std::vector<std::string>& args, std::string& output, const DiskIdentity& checked) {
        return diskToolFor(checked)(args, output);
    };
    tools.reread = [](const std::string& device) {
        std::string output;
        if (!rereadPartitionTable(device, output))
            log::print(6, "%s", trim(output));
    };
    return tools;
}

// ConfigureVHKeelstart asks canMakeDataVolume again for itself, so passing here does not replace
// that check.
bool keelstartCanConfigure(const KeelstartTools& tools, std::shared_ptr<Error>* error)
{
    std::string refusal;
    if (tools.canMakeDataVolume(refusal))
        return true;
    return fail(error, "The boot medium cannot be configured on this system: " + diskToolReason(refusal));
}

bool ConfigureVHKeelstart(std::shared_ptr<ByteStream> disk, DiskClaimer& claimer, std::shared_ptr<Error>* error)
{
    return ConfigureVHKeelstart(std::move(disk), claimer, error, keelstartDiskTools());
}

bool ConfigureVHKeelstart(std::shared_ptr<ByteStream> disk, DiskClaimer& claimer, std::shared_ptr<Error>* error,
                          const KeelstartTools& tools)
{
    if (!claimer.isClaimed())
        return fail(error, "Disk not claimed.");
    // The block count, block size and device path come from the raw disk, so no other stream will
    // do. A null disk fails here too, since the cast then gives null.
    auto* raw = dynamic_cast<ByteStreamRawDisk*>(disk.get());
    if (!raw)
        return fail(error, "Invalid GPT.");

    GptPartitionMap map(disk);
    if (!map.isValid())
        return fail(error, "Invalid GPT.");
    std::vector<GptPartition> partitions = map.partitions();
    // The second partition is renamed below, so one is not enough.
    if (partitions.size() < 2)
        return fail(error, "No partitions to process.");
    const unsigned n = static_cast<unsigned>(partitions.size());

    const uint64_t blocks = raw->rawDisk().blockCount();
    // The new partitions are placed behind the last list entry, so that entry must be the one that
    // ends furthest on the disk.
    const uint64_t last = partitions.back().lastLba;

    // With last = 1000, dest takes blocks 275433 to 4469736 and data starts at 4744169: adding
    // kGap + 1 leaves exactly 0x43000 free blocks in between.
    GptPartition dest;
    dest.typeGuid = kGptTypeAppleHfsPlus;
    dest.firstLba = last + kGap + 1;
    dest.lastLba = dest.firstLba + kDestBlocks - 1;
    dest.name = kKeelstartDestName;

    GptPartition data;
    data.typeGuid = kGptTypeAppleHfsPlus;
    data.firstLba = dest.lastLba + kGap + 1;
    // A disk too small for both leaves its table as the image wrote it.
    if (blocks < kTailBlocks || blocks - kTailBlocks < data.firstLba)
        return fail(error, "Failed to write GPT.");
    // The check above keeps this subtraction from wrapping below zero and the end from falling
    // before the start; at the smallest accepted size the partition is one block long.
    data.lastLba = blocks - kTailBlocks;

    const std::string device = raw->rawDisk().path();
    // Appended behind the n image partitions, dest becomes number n + 1 and data n + 2: with n = 2
    // on /dev/sdb the volume is /dev/sdb4.
    const std::string volume = partitionDevicePath(device, n + 2);
    const std::vector<std::string> args{"eraseVolume", "JHFS+", kDataVolumeName, volume};
    // This text serves the error messages; the tool gets args itself, so the quoting does not
    // reach it.
    std::string commandLine = "diskutil";
    for (const std::string& a : args)
        commandLine += " \"" + a + "\"";
    commandLine = trim(commandLine);
    auto commandError = [&](int status, const std::string& output) {
        return makeImagerError("Command '" + commandLine + "' failed with status " + std::to_string(status) + ":\n" +
                               output + "\n");
    };

    // The erase at the end cannot be had here: a new table and cleared
    // headers without it would leave a half-made stick, so write nothing.
    std::string refusal;
    // No erase has run yet, so status 1 is filled in to give the refusal the same form as a failed
    // command.
    if (!tools.canMakeDataVolume(refusal)) {
        set_error(error, commandError(1, trim(refusal)));
        return false;
    }

    partitions[0].typeGuid = kGptTypeEfiSystem;
    partitions[1].name = kKeelstartBootName;
    partitions.push_back(dest);
    partitions.push_back(data);
    if (!writeGptPartitionMap(disk, partitions))
        return fail(error, "Failed to write GPT.");

    const uint64_t bs = raw->rawDisk().blockSize();
    if (!write_zeros(*disk, dest.firstLba * bs, kHeaderBlocks * bs))
        return fail(error, "Failed to clear dest HFS header");
    // Starting two blocks before lastLba makes the three zeroed blocks end exactly on it.
    if (!write_zeros(*disk, (dest.lastLba - 2) * bs, kHeaderBlocks * bs))
        return fail(error, "Failed to clear dest HFS trailer");

    if (!disk->close())
        return fail(error, "Failed to close disk.");
    // Once given back, the node may come to stand for another card.
    const DiskIdentity checked = claimer.identity();
    claimer.unclaim();
    // Without a re-read the data partition's node would not exist.
    tools.reread(device);

    return retryWithDelay(
        [&](unsigned attempt, unsigned attempts, bool) {
            std::string output;
            const int status = tools.run(args, output, checked);
            output = trim(output);
            if (status == 0) {
                log::print(6, "eraseVolume succeeded: %s", output);
                return true;
            }
            std::shared_ptr<Error> e = commandError(status, output);
            // Set at each failed attempt, so error may hold an earlier attempt's text when a later
            // one succeeds: the returned value decides.
            set_error(error, e);
            log::print(6, "[%u/%u] eraseVolume failed: %s", attempt + 1, attempts, e->message().str());
            return false;
        },
        3, 1000);
}

}  // namespace orvane
