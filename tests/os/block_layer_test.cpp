#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "os/block_device.h"
#include "os/mountinfo.h"
#include "os/sysfs_block.h"

namespace fs = std::filesystem;

namespace {

// A fake sysfs: devices/<bus>/block/<disk>/<partition>, with class/block
// links and dev/block/MAJ:MIN links as the kernel lays them out.
class FakeSys {
public:
    FakeSys()
    {
        char tmpl[] = "/tmp/lu-sys-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ + "/class/block");
        fs::create_directories(root_ + "/dev/block");
    }
    ~FakeSys() { fs::remove_all(root_); }

    void disk(const std::string& name, unsigned ma, unsigned mi, int removable = 1)
    {
        std::string dir = root_ + "/devices/bus/block/" + name;
        fs::create_directories(dir);
        write(dir + "/dev", std::to_string(ma) + ":" + std::to_string(mi));
        write(dir + "/size", "2048");
        write(dir + "/removable", std::to_string(removable));
        write(dir + "/ro", "0");
        link(dir, name, ma, mi);
    }
    void part(const std::string& disk, const std::string& name, int number, unsigned ma, unsigned mi)
    {
        std::string dir = root_ + "/devices/bus/block/" + disk + "/" + name;
        fs::create_directories(dir);
        write(dir + "/dev", std::to_string(ma) + ":" + std::to_string(mi));
        write(dir + "/partition", std::to_string(number));
        write(dir + "/start", "2048");
        write(dir + "/size", "1024");
        link(dir, name, ma, mi);
    }
    const std::string& root() const { return root_; }

private:
    static void write(const std::string& p, const std::string& v) { std::ofstream(p) << v << "\n"; }
    void link(const std::string& dir, const std::string& name, unsigned ma, unsigned mi)
    {
        fs::create_symlink(dir, root_ + "/class/block/" + name);
        fs::create_symlink(dir, root_ + "/dev/block/" + std::to_string(ma) + ":" + std::to_string(mi));
    }
    std::string root_;
};

}  // namespace

TEST(SysfsBlock, PartitionsBelongToTheirDiskNotToANamePrefix)
{
    FakeSys sys;
    sys.disk("sdb", 8, 16);
    sys.part("sdb", "sdb1", 1, 8, 17);
    sys.disk("mmcblk1", 179, 0);
    sys.disk("mmcblk12", 179, 8);
    sys.part("mmcblk12", "mmcblk12p1", 1, 179, 9);
    sys.part("mmcblk12", "mmcblk12p2", 2, 179, 10);

    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info("sdb1", info, sys.root()));
    EXPECT_TRUE(info.isPartition);
    EXPECT_EQ(info.wholeDisk, "sdb");
    EXPECT_EQ(info.partitionNumber, 1);
    EXPECT_EQ(info.startSector, 2048u);
    EXPECT_EQ(info.major, 8u);
    EXPECT_EQ(info.minor, 17u);
    EXPECT_TRUE(info.removable);

    ASSERT_TRUE(os::block_device_info("mmcblk12p1", info, sys.root()));
    EXPECT_EQ(info.wholeDisk, "mmcblk12");
    ASSERT_TRUE(os::block_device_info("mmcblk1", info, sys.root()));
    EXPECT_FALSE(info.isPartition);
    EXPECT_EQ(info.wholeDisk, "mmcblk1");

    EXPECT_FALSE(os::block_device_info("nope", info, sys.root()));
    EXPECT_FALSE(os::block_device_info("../x", info, sys.root()));
    EXPECT_EQ(os::partitions_of("mmcblk12", sys.root()), (std::vector<std::string>{"mmcblk12p1", "mmcblk12p2"}));
    EXPECT_TRUE(os::partitions_of("mmcblk1", sys.root()).empty());
    EXPECT_EQ(os::block_name_for_devnum(makedev(179, 9), sys.root()), "mmcblk12p1");
    EXPECT_EQ(os::block_name_for_devnum(makedev(1, 1), sys.root()), "");
    EXPECT_EQ(os::block_name_from_path("/dev/sdb1"), "sdb1");
    EXPECT_EQ(os::block_name_from_path("/tmp/x"), "");
}

TEST(Mountinfo, ParsesEscapesAndReadOnly)
{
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
    EXPECT_TRUE(table[1].readOnly);
    EXPECT_TRUE(table[3].readOnly);  // read-only super block
    EXPECT_EQ(os::mounts_of_device(makedev(8, 17), table).size(), 1u);
    EXPECT_TRUE(os::mounts_of_device(makedev(8, 16), table).empty());
    EXPECT_EQ(os::unescape_mount_field("a\\134b\\011c\\"), "a\\b\tc\\");
    EXPECT_FALSE(os::read_mountinfo().empty());
}

TEST(BlockDevice, RegularFilesAreNotDevices)
{
    char path[] = "/tmp/lu-blk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "data", 4), 4);
    errno = 0;
    EXPECT_EQ(os::device_block_size(fd), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(os::device_size_bytes(fd), -1);
    EXPECT_EQ(os::device_block_count(fd), -1);
    EXPECT_EQ(os::device_block_size(-1), -1);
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
    ASSERT_EQ(ftruncate(ifd, 1 << 20), 0);
    close(ifd);
    std::string cmd = std::string("losetup -f --show ") + img + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char dev[64] = {};
    bool attached = p && fgets(dev, sizeof dev, p) != nullptr;
    if (p)
        pclose(p);
    if (!attached) {
        unlink(img);
        GTEST_SKIP() << "no loop device can be attached here (needs root)";
    }
    std::string device(dev);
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
    EXPECT_EQ(os::block_name_for_devnum(st.st_rdev), name);
    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info(name, info));
    EXPECT_FALSE(info.isPartition);
    EXPECT_EQ(info.sizeSectors, 2048u);
    close(fd);
    EXPECT_EQ(system(("losetup -d " + device).c_str()), 0);
    unlink(img);
}
