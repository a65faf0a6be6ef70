#pragma once
// EraseImage: the new partition table and file system of an erase, made by
// the disk tool's own steps (sfdisk, mkfs.vfat, mkfs.exfat) in private
// sparse files of the disk's and the partition's size, then written onto
// the disk through a descriptor. Everything that can fail in the tools fails
// before the disk is touched, and a descriptor is all it needs: one handed
// out by the desktop's disk service works as well as one of our own.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The outside programs the disk commands run, and how long each may take.
// The paths are fixed: a program running as root never takes a program to
// run from its environment or from a file a user can write. Only tests put
// stubs (and shorter limits) in their place.
struct DiskToolPrograms {
    std::string sfdisk = "/usr/sbin/sfdisk";
    std::string partx = "/usr/bin/partx";
    std::string mkfsVfat = "/usr/sbin/mkfs.vfat";
    std::string mkfsExfat = "/usr/sbin/mkfs.exfat";
    // sfdisk and partx: a table and its re-read.
    std::chrono::milliseconds tableLimit{std::chrono::minutes(2)};
    // mkfs: it writes the file allocation tables of a whole card.
    std::chrono::milliseconds formatLimit{std::chrono::minutes(10)};
    // A boot-medium package's scripts.
    std::chrono::milliseconds scriptLimit{std::chrono::minutes(30)};
};
DiskToolPrograms diskToolPrograms();
void setDiskToolProgramsForTests(const DiskToolPrograms& programs);

// Runs one tool without a shell, for at most limit, the descriptors given
// kept open in it under their own numbers; false with "<tool> failed
// (<status>): " and its output on one line in error, or with the time
// limit's words. leftBehind, when given, tells of a tool that did not go
// even when killed (it may still be writing).
bool runToolStep(const std::string& tool, const std::vector<std::string>& args, const std::string* input,
                 std::string& error, std::chrono::milliseconds limit, const std::vector<int>& descriptors = {},
                 bool* leftBehind = nullptr);

// "<tool> did not finish within N s and was stopped" (or "... could not be
// stopped" when it did not go).
std::string toolTimeLimitText(const std::string& tool, std::chrono::milliseconds limit, bool leftBehind);

// sfdisk's input for an erase: one partition from 1 MiB to the end, typed
// for the file system ("fat32" or "exfat") under the scheme.
std::string eraseTableScript(const std::string& fileSystem, const std::string& scheme);

class EraseImage {
public:
    EraseImage() = default;
    ~EraseImage();
    EraseImage(const EraseImage&) = delete;
    EraseImage& operator=(const EraseImage&) = delete;

    // Makes the table ("MBRFormat" or "GPTFormat": one partition from
    // 1 MiB to the end) and the file system ("fat32" or "exfat" with the
    // label) for a disk of diskBytes in sectors of sectorSize (only 512:
    // the tools take any other size from a device, never from a file).
    // False with the cause in error (one line, no "Error: ").
    bool prepare(const std::string& fileSystem, const std::string& label, const std::string& scheme,
                 uint64_t diskBytes, int sectorSize, std::string& error);

    // Writes what prepare made onto the disk open in fd (read-write): the
    // area before the partition and after it in full (old tables and
    // signatures go), the last MiB cleared, the file system's structures,
    // then a sync. False with the cause in error.
    bool writeTo(int fd, std::string& error) const;

    uint64_t partitionStart() const { return partStart_; }
    uint64_t partitionBytes() const { return partBytes_; }

private:
    void clear();

    std::string folder_;
    std::string tableFile_;
    std::string fsFile_;
    uint64_t diskBytes_ = 0;
    uint64_t partStart_ = 0;
    uint64_t partBytes_ = 0;
    uint64_t fsUsedBytes_ = 0;  // the file system's structures: written in full
};

}  // namespace orvane
