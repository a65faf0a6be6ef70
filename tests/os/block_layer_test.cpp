/*
 * The tests cover how block devices and mounts are looked up: by name and number in a sysfs tree,
 * from mountinfo text, in the utab file and through open descriptors. The sysfs tests build a fake
 * tree and pass its root to each call, so no real disk is involved; the parsers work on literal
 * text and the utab test on a temporary folder. Only the last test attaches a real loop device,
 * and it skips itself where that is not possible.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "loop_device.h"
#include "os/block_device.h"
#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"

TEST(SysfsBlock, PartitionsBelongToTheirDiskNotToANamePrefix)
{
    lutest::FakeSysfs sys;
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true);
    sys.add_partition("sdb", "sdb1", 1, 8, 17);
    sys.add_disk("mmcblk1", 179, 0, lutest::Host::Mmc, true);
    // The name mmcblk1 is also the beginning of mmcblk12 and its partitions. Matching by prefix
    // would hand mmcblk12p1 to the wrong disk; the checks below expect mmcblk1 to have no
    // partitions.
    sys.add_disk("mmcblk12", 179, 8, lutest::Host::Mmc, true);
    sys.add_partition("mmcblk12", "mmcblk12p1", 1, 179, 9);
    sys.add_partition("mmcblk12", "mmcblk12p2", 2, 179, 10);

    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info("sdb1", info, sys.root()));
    EXPECT_TRUE(info.isPartition);
    EXPECT_EQ(info.wholeDisk, "sdb");
    EXPECT_EQ(info.partitionNumber, 1);
    EXPECT_EQ(info.startSector, 2048u);
    EXPECT_EQ(info.major, 8u);
    EXPECT_EQ(info.minor, 17u);
    // In sysfs the removable flag belongs to the disk, so a partition has to report that of its
    // parent.
    EXPECT_TRUE(info.removable);

    ASSERT_TRUE(os::block_device_info("mmcblk12p1", info, sys.root()));
    EXPECT_EQ(info.wholeDisk, "mmcblk12");
    // The same info is filled again after describing a partition, so a lookup must also reset the
    // fields that do not apply, such as isPartition.
    ASSERT_TRUE(os::block_device_info("mmcblk1", info, sys.root()));
    EXPECT_FALSE(info.isPartition);
    EXPECT_EQ(info.wholeDisk, "mmcblk1");

    EXPECT_FALSE(os::block_device_info("nope", info, sys.root()));
    EXPECT_FALSE(os::block_device_info("../x", info, sys.root()));
    EXPECT_EQ(os::partitions_of("mmcblk12", sys.root()), (std::vector<std::string>{"mmcblk12p1", "mmcblk12p2"}));
    EXPECT_TRUE(os::partitions_of("mmcblk1", sys.root()).empty());
    EXPECT_EQ(os::block_name_for_devnum(makedev(179, 9), sys.root()), "mmcblk12p1");
    // A device number that nobody has gives an empty name, not an error.
    EXPECT_EQ(os::block_name_for_devnum(makedev(1, 1), sys.root()), "");
    EXPECT_EQ(os::block_name_from_path("/dev/sdb1"), "sdb1");
    EXPECT_EQ(os::block_name_from_path("/tmp/x"), "");
}

TEST(SysfsBlock, LoopBackingFilesHoldersAndTheBusADiskHangsOff)
{
    lutest::FakeSysfs sys;
    sys.add_disk("sda", 8, 0, lutest::Host::Sata);
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb);
    sys.add_partition("sdb", "sdb1", 1, 8, 17);
    sys.add_disk("mmcblk0", 179, 0, lutest::Host::Mmc);
    sys.add_disk("nvme0n1", 259, 0, lutest::Host::Nvme);
    sys.add_loop("loop0", 0, "/home/u/my card.img");
    // A loop device with no file attached: it is still found, and its backing file is empty.
    sys.add_loop("loop1", 1, "");
    // Two holders on one partition, added as md0 and then dm-0. The result is expected in name
    // order, dm-0 first.
    sys.add_stacked("md0", 9, 0, {"sdb1"});
    sys.add_stacked("dm-0", 253, 0, {"sdb1"});

    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info("loop0", info, sys.root()));
    EXPECT_EQ(info.backingFile, "/home/u/my card.img");
    EXPECT_TRUE(info.holders.empty());
    ASSERT_TRUE(os::block_device_info("loop1", info, sys.root()));
    EXPECT_EQ(info.backingFile, "");
    ASSERT_TRUE(os::block_device_info("sdb1", info, sys.root()));
    EXPECT_EQ(info.holders, (std::vector<std::string>{"dm-0", "md0"}));
    EXPECT_EQ(info.backingFile, "");
    ASSERT_TRUE(os::block_device_info("sdb", info, sys.root()));
    EXPECT_TRUE(info.holders.empty());  // the partition is held, not the disk

    EXPECT_FALSE(os::disk_on_usb_or_mmc("sda", sys.root()));
    EXPECT_TRUE(os::disk_on_usb_or_mmc("sdb", sys.root()));
    EXPECT_TRUE(os::disk_on_usb_or_mmc("mmcblk0", sys.root()));
    EXPECT_FALSE(os::disk_on_usb_or_mmc("nvme0n1", sys.root()));
    EXPECT_FALSE(os::disk_on_usb_or_mmc("loop0", sys.root()));
    // This one is stacked on a USB partition and still answers no: the question is about the
    // device's own bus, not about what lies beneath it. Unknown and malformed names answer no as
    // well.
    EXPECT_FALSE(os::disk_on_usb_or_mmc("dm-0", sys.root()));
    EXPECT_FALSE(os::disk_on_usb_or_mmc("nope", sys.root()));
    EXPECT_FALSE(os::disk_on_usb_or_mmc("..", sys.root()));
}

TEST(Mountinfo, ParsesEscapesAndReadOnly)
{
    // The number of optional fields before the lone dash varies: the first line has "shared:1",
    // the others none, so the file system type must be found from the dash and not by a fixed
    // position. The malformed line is skipped, which makes the loop mount entry 3.
    const std::string text =
        "22 1 8:17 / /media/user/MY\\040CARD rw,nosuid,relatime shared:1 - vfat /dev/sdb1 rw,fmask=0022\n"
        "23 1 179:1 / /mnt/ro ro,relatime - exfat /dev/mmcblk0p1 rw\n"
        "24 1 0:5 / /proc rw - proc proc rw\n"
        "garbage line\n"
        "25 1 7:0 / /mnt/img rw - ext4 /dev/loop0 ro,errors=continue\n";
    auto table = os::parse_mountinfo(text);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].mountPoint, "/media/user/MY CARD");
    EXPECT_EQ(table[0].source, "/dev/sdb1");
    EXPECT_EQ(table[0].fsType, "vfat");
    EXPECT_FALSE(table[0].readOnly);
    // Here the mount itself is read-only while its super block is writable. Either one being
    // read-only is enough, as the last entry shows from the other side.
    EXPECT_TRUE(table[1].readOnly);
    EXPECT_TRUE(table[3].readOnly);  // read-only super block
    EXPECT_EQ(os::mounts_of_device(makedev(8, 17), table).size(), 1u);
    // 8:16 is the whole disk. Its mounted partition 8:17 does not count as a mount of the disk.
    EXPECT_TRUE(os::mounts_of_device(makedev(8, 16), table).empty());
    // Octal 134 is a backslash and 011 a tab. A lone backslash at the end starts no escape and is
    // kept.
    EXPECT_EQ(os::unescape_mount_field("a\\134b\\011c\\"), "a\\b\tc\\");
    // Reads the running system's own table, where at least the root file system is mounted.
    EXPECT_FALSE(os::read_mountinfo().empty());
}

// Our own lines in the mount library's utab: escaped, one per mount point,
// others' lines kept; a missing folder is made.
TEST(MountUtab, AddReplaceRemoveKeepOthers)
{
    lutest::TempDir dir;
    const std::string utab = dir / "mount/utab";
    ASSERT_TRUE(os::utab_add(utab, {12, "/dev/sdb1", "/media/MY CARD", "/", "x-gvfs-hide"}));
    lutest::write_file(utab, lutest::read_file(utab) + "ID=40 SRC=/dev/sdc1 TARGET=/mnt/other ROOT=/ OPTS=x-foo\n");
    // The same mount point again, so the earlier entry must be replaced. Its target is stored with
    // an escaped space, which the lookup has to match against the plain path.
    ASSERT_TRUE(os::utab_add(utab, {13, "/dev/sdb1", "/media/MY CARD", "/", "x-gvfs-hide,x-bar"}));
    EXPECT_EQ(os::utab_options(utab, "/media/MY CARD"), "x-gvfs-hide,x-bar");
    EXPECT_NE(lutest::read_file(utab).find("TARGET=/media/MY\\040CARD"), std::string::npos);
    EXPECT_EQ(os::utab_options(utab, "/mnt/other"), "x-foo");
    ASSERT_TRUE(os::utab_remove(utab, "/media/MY CARD"));
    EXPECT_EQ(os::utab_options(utab, "/media/MY CARD"), "");
    // Comparing the whole file shows that the foreign line survived both rewrites byte for byte.
    EXPECT_EQ(lutest::read_file(utab), "ID=40 SRC=/dev/sdc1 TARGET=/mnt/other ROOT=/ OPTS=x-foo\n");
    // Removing from a file that does not exist succeeds, as there is nothing left to remove.
    EXPECT_TRUE(os::utab_remove(dir / "none/utab", "/x"));
}

// A volume is told by its device number first, then by its source.
TEST(Mountinfo, BlockNamesOfAMount)
{
    lutest::FakeSysfs sys;
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true);
    sys.add_partition("sdb", "sdb1", 1, 8, 17);
    sys.add_stacked("dm-0", 253, 0, {"sdb1"});
    auto names = [&](const std::string& line) {
        // Using at() turns a line that failed to parse into an exception, and so a failed test,
        // instead of a read past the end.
        return os::mount_block_names(os::parse_mountinfo(line).at(0), sys.root());
    };
    // The number 253:0 leads to dm-0, which comes first. The source adds a second name, with the
    // slash below /dev written as "!", the way sysfs spells such names.
    EXPECT_EQ(names("40 1 253:0 / /mnt/c rw - vfat /dev/mapper/lu-test-none rw\n"),
              (std::vector<std::string>{"dm-0", "mapper!lu-test-none"}));
    // A btrfs mount shows a device number with no block device behind it, so only the source names
    // the disk. For proc neither gives a name.
    EXPECT_EQ(names("41 1 0:45 / /mnt/b rw - btrfs /dev/lu-test-sdz9 rw\n"), (std::vector<std::string>{"lu-test-sdz9"}));
    EXPECT_TRUE(names("42 1 0:22 / /proc rw - proc proc rw\n").empty());
}

TEST(BlockDevice, RegularFilesAreNotDevices)
{
    // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
    char path[] = "/tmp/lu-blk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    // Cleared so that the ENOTTY checked below can only come from this call; it is the kernel's
    // answer to a block device request on a plain file.
    errno = 0;
    EXPECT_EQ(os::device_block_size(fd), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(os::device_size_bytes(fd), -1);
    EXPECT_EQ(os::device_block_count(fd), -1);
    EXPECT_EQ(os::device_block_size(-1), -1);
    // Unlike the size queries, syncing and the two caching hints must work on plain files too,
    // since an image file is written to like a device.
    EXPECT_EQ(os::full_sync(fd), 0);
    EXPECT_TRUE(os::set_no_cache(fd));
    EXPECT_TRUE(os::set_no_read_ahead(fd));
    close(fd);
    unlink(path);
}

TEST(BlockDevice, LoopDeviceAnswersSizes)
{
    char img[] = "/tmp/lu-loop-XXXXXX";
    int ifd = mkstemp(img);
    ASSERT_GE(ifd, 0);
    // 1 MiB, which makes the 2048 blocks of 512 bytes expected below.
    ASSERT_EQ(ftruncate(ifd, 1 << 20), 0);
    close(ifd);
    std::string cmd = std::string("losetup -f --show ") + img + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char dev[64] = {};
    // popen succeeds even when losetup fails, so only a printed device name proves that something
    // was attached.
    bool attached = p && fgets(dev, sizeof dev, p) != nullptr;
    if (p)
        pclose(p);
    if (!attached) {
        unlink(img);
        GTEST_SKIP() << "no loop device can be attached here (needs root)";
    }
    std::string device(dev);
    // Cuts the newline that losetup prints after the name, which would otherwise become part of
    // the path to open.
    device.erase(device.find_last_not_of("\n") + 1);

    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os::device_block_size(fd), 512);
    EXPECT_EQ(os::device_size_bytes(fd), 1 << 20);
    EXPECT_EQ(os::device_block_count(fd), 2048);
    EXPECT_GT(os::device_max_read_bytes(fd), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string name = os::block_name_from_path(device);
    // No root is passed here, so the running system's sysfs is used. Going from the path and from
    // the device number must lead to the same name.
    EXPECT_EQ(os::block_name_for_devnum(st.st_rdev), name);
    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info(name, info));
    EXPECT_FALSE(info.isPartition);
    EXPECT_EQ(info.sizeSectors, 2048u);
    EXPECT_EQ(info.backingFile, img);
    // Closed before detaching, because Linux puts off the detach of a loop device while somebody
    // still has it open.
    close(fd);
    EXPECT_EQ(system(("losetup -d " + device).c_str()), 0);
    unlink(img);
}
