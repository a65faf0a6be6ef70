#pragma once
// File-tree sizes and comparisons, volume facts, unique names, custom
// volume icons, the recovery-volume test, and C strings in a chosen
// encoding. Files have one data stream here; sizes come from stat(2)
// (physical size = st_blocks x 512).

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// What sizeOfItemAtPath counts per file (a bit mask; bit 2 is tested
// before bit 4).
enum SizeMode : unsigned {
    kSizeLogical = 0,              // the logical size
    kSizePhysical = 1,             // the allocated bytes
    kSizePhysicalOrLogical = 2,    // allocated, or logical when nothing is allocated
    kSizeAllocated = 4,            // allocated, but at least the logical size rounded up to blocks
};

// The size one file counts for in mode (blockSize > 0).
uint64_t sizeForMode(uint64_t logical, uint64_t physical, unsigned mode, uint64_t blockSize);

// A file's size, or a folder's with everything below it (links are not
// followed). 0 on failure; a null path also sets errno to EINVAL.
uint64_t sizeOfItemAtPath(const char* path, unsigned mode);

// The text (UTF-8) in a malloc'ed C string of the encoding, for the caller
// to free(); null for a null text or one the encoding cannot hold.
enum class StringEncoding { UTF8, ASCII, ISOLatin1 };
char* copyCStringFromCFString(const char* utf8, StringEncoding encoding);

// The number of a folder's direct entries; nothing when it is not a folder
// that can be read.
std::optional<uint64_t> itemCountForDirectory(const std::string& path);
uint64_t logicalSizeOfDirectory(const std::string& path);   // mode 0
uint64_t physicalSizeOfDirectory(const std::string& path);  // mode 4

// The name of the volume holding path: its file-system label, else the
// last component of its mount point ("/" for the root). Nothing when the
// path or its mount cannot be found. mountinfo is the table to search.
std::optional<std::string> volumeNameAtPath(const std::string& path,
                                            const std::string& mountinfo = "/proc/self/mountinfo");

// True when the file system holding path takes files of 4 GiB and more
// (more than 32 bits of file size); false when it does not say.
bool volumeSupportsLargeFiles(const std::string& path);

// path when nothing is there, else the first free "<path> 1", "<path> 2"...
std::string makePathUnique(const std::string& path);

// Deep comparison of two folders: the same number of entries at all
// depths and, in sorted order, entries of the same kind with equal file
// contents. Names are not compared. Two empty folders are equal.
bool isDirectoryEqualToDirectory(const std::string& a, const std::string& b);

// A folder (a volume's root) shows a custom icon when it holds
// ".VolumeIcon.icns" or ".VolumeIcon.png".
bool itemHasCustomIcon(const std::string& path);
// Removes the volume's icon files and, with an icon, copies it in as
// ".VolumeIcon.png" (a .png icon) or ".VolumeIcon.icns"; as root the copy
// gets mode 0644 and no access-control list. False on any failure.
bool setCustomIconWithICNSResource(const std::optional<std::string>& icon, const std::string& volume);

// True when the volume holds the recovery-disk marker file and the folder
// "System/Library/CoreServices".
bool isOrvaneRecoveryVolumeAtMountedURL(const std::string& volume);

}  // namespace orvane

namespace OV = orvane;
