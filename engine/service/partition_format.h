#pragma once
// partitionAndFormatMedia: turns a whole card into one fresh FAT32 or exFAT
// volume through the disk tool's "eraseDisk", and hands back the tool's own
// error line when it fails.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Media;

namespace orvane {

// File-system codes of the call.
enum : uint32_t { kFormatFat32 = 2, kFormatExfat = 4 };

// Runs a disk-tool command (runDiskTool's form); tests record instead.
using DiskToolRunner = std::function<int(const std::vector<std::string>& args, std::string& output)>;

}  // namespace orvane

// Erases the medium's whole disk with one volume: scheme non-zero gives an
// MBR, 0 a GPT; fileSystem 2 FAT32 (label in upper case) or 4 exFAT. True
// when the tool succeeded. On failure the tool's first complete "Error:"
// line is appended to error (never cleared); an unsupported code, or a
// medium whose path sysfs does not know as a whole disk, is logged and runs
// nothing.
bool partitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                             std::string& error);
bool partitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                             std::string& error, const orvane::DiskToolRunner& tool, const std::string& sysRoot);

// Whether partitionAndFormatMedia would get past every check it makes
// before writing (the disk tool's "checkEraseDisk"), writing nothing; false
// with error as partitionAndFormatMedia gives it. The disk's volumes must
// be unmounted first.
bool canPartitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                                std::string& error);
bool canPartitionAndFormatMedia(Media* media, uint8_t scheme, uint32_t fileSystem, const std::string& label,
                                std::string& error, const orvane::DiskToolRunner& tool, const std::string& sysRoot);
