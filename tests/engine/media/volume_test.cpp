/*
 * Runs the volume listing and path lookup against an invented mount table and device tree in a
 * temporary folder, so that most results do not depend on the machine's own disks. Fixture writes
 * both, and the tests hand its sources to the static functions of Volume. A mount line and a disk
 * are tied together by the device number, such as 8:17 for sdb1. One test puts a stopped FUSE
 * server on a mount point of the table, and the path test ends with lookups in the real table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>

#include "eio_mount.h"
#include "engine/media/volume.h"
#include "need.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace OV = orvane;

namespace {

// The sources are paths into dir, so a Fixture has to live as long as they are used.
struct Fixture {
    lutest::TempDir dir;
    OV::VolumeSources sources;
    std::string card;  // a real folder, so statvfs and path lookups work

    Fixture()
    {
        lutest::FakeSysfs sys(dir / "sys");
        sys.add_disk("sda", 8, 0, lutest::Host::Sata, false);
        sys.add_partition("sda", "sda2", 2, 8, 2);
        sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true);
        sys.add_partition("sdb", "sdb1", 1, 8, 17);
        // This disk gets no partition: its mount line names 8:32, the disk itself, and so the
        // whole-disk and partition device are both expected to be /dev/sdc.
        sys.add_disk("sdc", 8, 32, lutest::Host::Usb, true);
        sys.add_disk("mmcblk0", 179, 0, lutest::Host::Mmc, true);
        sys.add_partition("mmcblk0", "mmcblk0p1", 1, 179, 1);
        sys.add_disk("sdd", 8, 48, lutest::Host::Usb, true);
        sys.add_partition("sdd", "sdd1", 1, 8, 49);
        sys.add_disk("sde", 8, 64, lutest::Host::Usb, true);
        sys.add_partition("sde", "sde1", 1, 8, 65);
        sys.add_disk("sdf", 8, 80, lutest::Host::Usb, true);
        sys.add_partition("sdf", "sdf1", 1, 8, 81);
        // The blank in the name matters: mountinfo writes it as \040, and the reader has to turn
        // it back before the path can match a folder.
        card = dir / "media/MY CARD";
        fs::create_directories(card);
        const std::string media = dir / "media";
        // Of the 13 lines, seven should be listed. The five with major number 0 have no block
        // device behind them, and 8:96 on the last line has no disk in the tree above. Read-only
        // can be stated in two places: cam has ro before the dash (the mount), mac has it after
        // (the super block).
        const std::string text =
            "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
            "22 21 0:5 / /dev rw,nosuid - devtmpfs udev rw,size=100k\n"
            "23 21 0:21 / /proc rw - proc proc rw\n"
            "24 21 0:30 / /tmp rw - tmpfs tmpfs rw\n"
            "25 21 0:40 / /net/share rw - nfs4 server:/export rw\n"
            "26 21 0:41 / /srv/merged rw - overlay overlay rw,lowerdir=/a\n"
            "30 21 8:17 / " + media + "/MY\\040CARD rw,nosuid shared:5 - vfat /dev/sdb1 rw,fmask=0022\n"
            "31 21 179:1 / " + media + "/cam ro,relatime - exfat /dev/mmcblk0p1 rw\n"
            "32 21 8:32 / " + media + "/whole rw - ntfs3 /dev/sdc rw\n"
            "33 21 8:49 / " + media + "/fuse rw - fuseblk /dev/sdd1 rw\n"
            "34 21 8:65 / " + media + "/mac rw - hfsplus /dev/sde1 ro\n"
            "35 21 8:81 / " + media + "/old rw - msdos /dev/sdf1 rw\n"
            "36 21 8:96 / " + media + "/gone rw - vfat /dev/sdz1 rw\n";
        lutest::write_file(dir / "mountinfo", text);
        sources.mountinfo = dir / "mountinfo";
        sources.sysRoot = dir / "sys";
    }
};

TEST(Volume, ListsTheMountsOfBlockDevices)
{
    Fixture fx;
    const std::string media = fx.dir / "media";
    auto list = OV::Volume::mountedVolumes(fx.sources);

    struct Expect {
        std::string mountPoint, name;
        int32_t fsType, readOnly;
        std::string whole, partition, icon;
    } expected[] = {
        {"/", "/", 0, 0, "/dev/sda", "/dev/sda2", "drive-harddisk"},  // "/dev/root" found by its number
        {media + "/MY CARD", "MY CARD", 2, 0, "/dev/sdb", "/dev/sdb1", "drive-removable-media"},
        {media + "/cam", "cam", 4, 1, "/dev/mmcblk0", "/dev/mmcblk0p1", "drive-removable-media"},
        {media + "/whole", "whole", 1, 0, "/dev/sdc", "/dev/sdc", "drive-removable-media"},
        {media + "/fuse", "fuse", 1, 0, "/dev/sdd", "/dev/sdd1", "drive-removable-media"},
        {media + "/mac", "mac", 5, 1, "/dev/sde", "/dev/sde1", "drive-removable-media"},  // read-only super block
        {media + "/old", "old", 2, 0, "/dev/sdf", "/dev/sdf1", "drive-removable-media"},
    };
    // This must be an ASSERT, because the loop indexes expected by the list's length.
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        const OV::Volume& v = list[i];
        const Expect& e = expected[i];
        SCOPED_TRACE(e.mountPoint);
        EXPECT_TRUE(v.isValid());
        EXPECT_EQ(v.mountPoint(), e.mountPoint);
        EXPECT_EQ(v.name(), e.name);
        EXPECT_EQ(v.fsType(), e.fsType);
        EXPECT_EQ(v.readOnly(), e.readOnly);
        EXPECT_EQ(v.wholeDiskDevice(), e.whole);
        EXPECT_EQ(v.partitionDevice(), e.partition);
        auto icons = v.icons();
        ASSERT_TRUE(icons.first && icons.second);
        EXPECT_EQ(icons.first->themeName(), e.icon);
        EXPECT_EQ(icons.second->themeName(), e.icon);
    }
    // The card's folder exists, so statvfs gives sizes; the others do not.
    EXPECT_GT(list[1].totalBytes(), 0u);
    EXPECT_LE(list[1].usedBytes(), list[1].totalBytes());
    EXPECT_EQ(list[2].totalBytes(), 0u);
    EXPECT_EQ(list[2].usedBytes(), 0u);
}

// A mounted card that stopped answering (its mount point here is a FUSE
// server that was stopped): its sizes are given up on after their limit
// (5 s), and the list still comes, with the other volumes' sizes.
TEST(Volume, AVolumeThatDoesNotAnswerIsListedWithoutSizes)
{
    Fixture fx;
    lutest::write_file(fx.dir / "card.img", std::string(1 << 16, '\0'));
    lutest::EioMount server(fx.dir / "card.img", fx.dir / "media/fuse", {});
    LUTEST_NEED(server);
    // Locals die in reverse order: release, then this future, whose destructor waits for the async
    // task, then server. Declared after release, the future would be waited for while the server
    // was still stopped.
    std::future<std::vector<OV::Volume>> listed;  // outlives the server: a wait on it ends with it
    // SIGKILL ends the stopped server as well.
    lutest::EioAbortAtScopeEnd release{server};
    // A stopped server keeps its mount in place but answers no request, so a statvfs on it blocks
    // instead of failing.
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    // launch::async forces a separate thread; a deferred task would never become ready in
    // wait_for. The thread works on its own copy of the sources.
    listed = std::async(std::launch::async, [sources = fx.sources] { return OV::Volume::mountedVolumes(sources); });
    // 20 s only keeps the test from hanging; the 9 s below check the limit itself, 5 s plus some
    // slack.
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the list waits for the card";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    const std::vector<OV::Volume> list = listed.get();
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[4].mountPoint(), fx.dir / "media/fuse");
    EXPECT_EQ(list[4].totalBytes(), 0u);
    EXPECT_GT(list[1].totalBytes(), 0u);
}

TEST(Volume, TypeNames)
{
    struct {
        const char* name;
        int32_t type;
    } cases[] = {{"vfat", 2},  {"msdos", 2},   {"exfat", 4}, {"ntfs", 1}, {"ntfs3", 1},
                 {"fuseblk", 1}, {"hfsplus", 5}, {"hfs", 5},   {"ext4", 0}, {"VFAT", 0}, {"", 0}};
    // Names match exactly, case included: "VFAT" gives 0, as ext4 and an empty name do.
    for (const auto& c : cases)
        EXPECT_EQ(OV::Volume::fsTypeForName(c.name), c.type) << c.name;
}

TEST(Volume, FindsTheVolumeOfAPath)
{
    Fixture fx;
    fs::create_directories(fx.card + "/DCIM/100CAM");
    // The folder lies two levels below the mount point, so the lookup has to climb to the mount
    // that holds it.
    OV::Volume v = OV::Volume::volumeForPath(fx.card + "/DCIM/100CAM", fx.sources);
    ASSERT_TRUE(v.isValid());
    EXPECT_EQ(v.mountPoint(), fx.card);
    EXPECT_EQ(v.wholeDiskDevice(), "/dev/sdb");
    EXPECT_EQ(OV::Volume::mountPointForPath(fx.card, fx.sources), fx.card);

    // A folder whose name only begins like the card's belongs to the mount
    // above (the fixture's /tmp, a memory file system and so no volume).
    fs::create_directories(fx.card + "X");
    // This expectation needs the temporary folder to lie under /tmp, which is the nearest entry of
    // the table above it.
    EXPECT_EQ(OV::Volume::mountPointForPath(fx.card + "X", fx.sources), "/tmp");
    EXPECT_FALSE(OV::Volume::volumeForPath(fx.card + "X", fx.sources).isValid());
    EXPECT_EQ(OV::Volume::volumeForPath("/etc", fx.sources).partitionDevice(), "/dev/sda2");

    // On a mount that is no volume, or a path that does not exist: empty.
    EXPECT_FALSE(OV::Volume::volumeForPath("/proc/self", fx.sources).isValid());
    // The path must exist: "missing" would also lie below /tmp by its text, yet the answer is
    // empty.
    EXPECT_EQ(OV::Volume::mountPointForPath(fx.dir / "missing", fx.sources), "");
    EXPECT_FALSE(OV::Volume::volumeForPath(fx.dir / "missing", fx.sources).isValid());

    // The real mount table answers too.
    EXPECT_EQ(OV::Volume::mountPointForPath("/"), "/");
    EXPECT_EQ(OV::Volume::mountPointForPath("/proc/self"), "/proc");
}

TEST(Volume, EmptyRecord)
{
    OV::Volume v;
    EXPECT_FALSE(v.isValid());
    // An unset record counts as read-only, while its type and sizes are 0 and its icon is null.
    EXPECT_EQ(v.readOnly(), 1);
    EXPECT_EQ(v.fsType(), 0);
    EXPECT_EQ(v.totalBytes(), 0u);
    EXPECT_FALSE(v.icons().first);
    OV::VolumeSources missing{"/nonexistent/mountinfo", "/nonexistent"};
    // A mount table that cannot be read gives an empty list.
    EXPECT_TRUE(OV::Volume::mountedVolumes(missing).empty());
}

}  // namespace
