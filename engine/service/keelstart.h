#pragma once
// OV::ConfigureVHKeelstart: adapts a freshly written recovery boot image on a
// disk. The image's first partition becomes the EFI system partition and its
// second is named for the boot loader; behind the image's own partitions come
// a fixed-size destination partition and a data partition over the rest of
// the disk, the GPT is rewritten, stale volume headers in the destination
// are cleared, the disk is given back, the kernel reads the new table and
// the disk tool erases the data partition as "Varnhold Storage". When the
// disk tool cannot make that volume here, nothing is written at all.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/service/disk_tool.h"

#include "utility/byte_stream.h"
#include "utility/error.h"

namespace orvane {

class DiskClaimer;

inline const char* const kKeelstartBootName = "com.orvanelabs.recoveryboot";
inline const char* const kKeelstartDestName = "com.orvanelabs.recoverydest";

// The node of partition number of a disk: "p" goes between a name that ends
// in a digit and the number (/dev/loop0p4, /dev/mmcblk0p4, /dev/sdb4).
std::string partitionDevicePath(const std::string& disk, unsigned number);

// The disk tool as the configuration uses it; tests replace it.
struct KeelstartTools {
    // Whether the data volume can be made; false with the tool's error line.
    std::function<bool(std::string& output)> canMakeDataVolume;
    // Runs eraseVolume once the claim is given back, so only the disk
    // identity tells that the node still stands for the disk that was
    // claimed: the runner must refuse any other.
    std::function<int(const std::vector<std::string>& args, std::string& output, const DiskIdentity& checked)> run;
    // Has the kernel read the disk's new table (errors are not fatal: the
    // erase then finds no node and says so).
    std::function<void(const std::string& device)> reread;
};
KeelstartTools keelstartDiskTools();

// Whether the configuration can be made with these tools, asked before the
// image is written (a stick overwritten for a configuration that is then
// refused is lost for nothing); false with the reason in error.
bool keelstartCanConfigure(const KeelstartTools& tools, std::shared_ptr<Error>* error);

// disk must be an OV::ByteStreamRawDisk open for reading and writing; it is
// closed before the data partition is erased.
bool ConfigureVHKeelstart(std::shared_ptr<ByteStream> disk, DiskClaimer& claimer, std::shared_ptr<Error>* error);
bool ConfigureVHKeelstart(std::shared_ptr<ByteStream> disk, DiskClaimer& claimer, std::shared_ptr<Error>* error,
                          const KeelstartTools& tools);

}  // namespace orvane
