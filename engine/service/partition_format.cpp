/*
 * Turns a request to format a medium into one disk-tool command and its outcome into a bool and an
 * error line. Formatting and its dry check both go through run_erase_tool and differ in the
 * command name alone, so both build their arguments under the same rules. erase_arguments refuses
 * bad input before the tool is run. The overloads without a tool supply the real runner and
 * "/sys".
 */
#include "engine/service/partition_format.h"

#include "engine/media/media.h"
#include "engine/runtime/engine_log.h"
#include "engine/service/disk_tool.h"
#include "os/sysfs_block.h"
#include "utility/text.h"

namespace {

const char* const kFn = "partitionAndFormatMedia";

}  // namespace

bool partitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                             std::string& error)
{
    return partitionAndFormatMedia(
        media, scheme, fileSystem, label, error,
        [](const std::vector<std::string>& args, std::string& output) { return orvane::runDiskTool(args, output); },
        "/sys");
}

namespace {

// The disk tool's arguments after the command's name; false (logged) for an
// unsupported code or a medium that is not a whole disk.
bool erase_arguments(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                     const std::string& sysRoot, std::vector<std::string>& args)
{
    if (fileSystem == orvane::kFormatFat32) {
        std::string upper = label;
        // Changes ASCII a to z alone, whatever the locale: "Card 1" becomes "CARD 1", and the
        // bytes of other characters pass through as they are.
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        args.push_back("fat32");
        args.push_back(upper);
    } else if (fileSystem == orvane::kFormatExfat) {
        args.push_back("exfat");
        args.push_back(label);
    } else {
        log_error("%s: Unsupported file system %d", kFn, static_cast<int>(fileSystem));
        return false;
    }
    args.push_back(scheme ? "MBRFormat" : "GPTFormat");

    // The tool wants the whole disk's node; a partition's medium shares it.
    const char* path = media_path(media);
    os::BlockDeviceInfo info;
    const std::string name = path ? os::block_device_name(path, sysRoot) : std::string();
    // The order of these tests matters: a null path leaves name empty, which ends the condition
    // before sysfs is asked, and info is read only after block_device_info has filled it.
    if (name.empty() || !os::block_device_info(name, info, sysRoot) || info.isPartition) {
        log_error("%s: Bad input: %s", kFn, path ? path : "(null)");
        return false;
    }
    args.push_back(path);
    return true;
}

bool run_erase_tool(const char* command, Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                    std::string& error, const orvane::DiskToolRunner& tool, const std::string& sysRoot)
{
    // The finished list reads, for example, eraseDisk, fat32, CARD, MBRFormat, /dev/sdb. When
    // erase_arguments fails, a half-filled list is dropped with this call and error stays
    // untouched.
    std::vector<std::string> args{command};
    if (!erase_arguments(media, scheme, fileSystem, label, sysRoot, args))
        return false;
    std::string output;
    if (tool(args, output) == 0)
        return true;
    std::string line;
    // Only a line that starts with "Error:" counts, and the first one ends the search. If the
    // output has none, the call still returns false but adds nothing to error, so a caller must be
    // ready for a failure without text.
    while (orvane::take_line(output, line)) {
        if (line.rfind("Error:", 0) == 0) {
            error += line;
            break;
        }
    }
    return false;
}

}  // namespace

bool partitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                             std::string& error, const orvane::DiskToolRunner& tool, const std::string& sysRoot)
{
    return run_erase_tool("eraseDisk", media, scheme, fileSystem, label, error, tool, sysRoot);
}

bool canPartitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                                std::string& error)
{
    return canPartitionAndFormatMedia(
        media, scheme, fileSystem, label, error,
        [](const std::vector<std::string>& args, std::string& output) { return orvane::runDiskTool(args, output); },
        "/sys");
}

bool canPartitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                                std::string& error, const orvane::DiskToolRunner& tool, const std::string& sysRoot)
{
    // Takes the same arguments as the erase itself, so a file system or path refused there is
    // refused here too.
    return run_erase_tool("checkEraseDisk", media, scheme, fileSystem, label, error, tool, sysRoot);
}
