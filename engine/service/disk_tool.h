#pragma once
// OV::runDiskTool: the engine's disk tool. It takes a subcommand and its
// arguments and answers like a command-line tool: an exit status, and on
// failure one line "Error: ..." in its output. Callers judge it by that, so
// the steps behind a subcommand can change without them.
//
//   eraseDisk <fat32|exfat> <label> <MBRFormat|GPTFormat> <device>
//       unmounts the whole disk and gives it a new partition table with one
//       partition from 1 MiB to the end and the file system on it (FAT32 or
//       exFAT with the label). The table and file system are first made in
//       private files (sfdisk, mkfs.vfat -F 32, mkfs.exfat), so a tool that
//       refuses stops the erase before the disk is touched. As root the
//       tools then write the disk and its new partition themselves; without
//       root the prepared table and file system are written through a
//       descriptor of the disk from the desktop's disk service (polkit may
//       ask the user), and the service has the kernel re-read the table.
//       A step that fails after the table was written is made good by
//       writing the prepared file system through the whole disk.
//   checkEraseDisk <fat32|exfat> <label> <MBRFormat|GPTFormat> <device>
//       makes every check eraseDisk makes before its first write (a whole
//       disk, not the running system's, the tools, the disk opened for
//       writing the way eraseDisk would open it, the table and file system
//       made in private files: size, sector size, label) and writes
//       nothing; the disk's volumes must be unmounted already. A caller that
//       writes the disk before the erase (a secure format clears it) asks
//       this first, so the erase cannot then fail for a reason it could
//       have known.
//   unmountDisk <device>
//       unmounts every file system on the disk or its partitions, newest
//       first: with umount2 as root, else through the desktop's disk service.
//   partitionDisk <device> <count> <scheme> <file system> <name> <size>
//   eraseVolume <file system> <name> <device>
//       asked only for journaled HFS+ ("JHFS+"), which cannot be made here:
//       both answer that it is not supported, touching nothing.
//
// eraseDisk and unmountDisk refuse a disk that holds a volume of the running system ("/", the
// user's home, an active swap area...) before touching anything. The tools
// run with the engine's own rights, without a shell.

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "os/device_access.h"

namespace orvane {

// Which disk a device node stood for when it was checked: its device number
// and the kernel's disk sequence number, new for every disk that appears
// there (a card swapped in its reader, a loop device bound again); sequence
// 0 where the kernel keeps none.
struct DiskIdentity {
    dev_t number = 0;
    uint64_t sequence = 0;
    bool known() const { return number != 0; }
};

// Where the disk tool looks; tests point it at fixtures.
struct DiskToolSystem {
    // sysfs, the mount table and the swap areas; home empty: the home
    // folder of the user the engine runs for.
    os::SystemTables tables;
    // -1: unmount and erase directly when running as root; 0: always
    // through the disk service; 1: always directly.
    int privileged = -1;
    // When known: the disk a caller checked before it began. eraseDisk and
    // checkEraseDisk then refuse a device that stands for another disk by
    // now, at their check and at every open of the disk.
    DiskIdentity expect;
};

// What callers that name no system get: the real one, unless a test set
// another (privileged = 0 takes the user's road through the disk service
// even as root).
DiskToolSystem defaultDiskToolSystem();
void setDefaultDiskToolSystemForTests(const DiskToolSystem& system);

int runDiskTool(const std::vector<std::string>& args, std::string& output,
                const DiskToolSystem& system = defaultDiskToolSystem());

// The home folder whose volume counts as the running system's: the one the
// system names, else that of the user the engine runs for.
std::string homeOf(const DiskToolSystem& system);

// The reason in the tool's error output, as part of a sentence: without
// the surrounding blanks and the leading "Error: ".
std::string diskToolReason(const std::string& output);

// The first check of every command that unmounts or writes a disk, made
// before anything else: device must be the node of a whole disk that holds
// no volume of the running system, through any layer
// (os::disk_holds_system_volume). False with the error line eraseDisk
// would answer; identity, when given, receives the disk the node stands
// for now.
bool checkDiskForRewrite(const std::string& device, std::string& output, DiskIdentity* identity = nullptr,
                         const DiskToolSystem& system = defaultDiskToolSystem());

// The disk tool as a caller that checked a disk runs it: every open of the
// disk must find that disk (the default system with expect = checked).
std::function<int(const std::vector<std::string>& args, std::string& output)> diskToolFor(
    const DiskIdentity& checked);

// Whether the descriptor is open on the disk with that identity (its device
// number and, where the kernel keeps one, its sequence number).
bool descriptorIsDisk(int fd, const DiskIdentity& identity);

// Whether the tools eraseDisk runs for the file system ("fat32", "exfat")
// are installed; false with the error line eraseDisk would answer. Lets a
// caller that clears the disk first refuse before it does.
bool eraseToolsPresent(const std::string& fileSystem, std::string& output);

// Whether partitionDisk and eraseVolume can make a volume of this file
// system here; false with the error line they would answer. Lets a caller
// refuse before it writes anything that only such a volume would complete.
bool diskToolMakesVolume(const std::string& fileSystem, std::string& output);

// Has the kernel read the disk's partition table again, so that the nodes
// of new partitions appear: partx -u with direct rights, else the desktop's
// disk service's Rescan. False with the error line.
bool rereadPartitionTable(const std::string& device, std::string& output,
                          const DiskToolSystem& system = defaultDiskToolSystem());

}  // namespace orvane
