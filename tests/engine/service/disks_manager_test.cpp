/*
 * Runs the disks manager against a made-up machine: a fake platform list, a fake sysfs tree and a
 * mount table file, with real card images made by mkfs.vfat and sfdisk. A reload takes the
 * platform's disks, asks the filters, makes a medium for each disk that passes and fills in
 * partitions, file systems and mounted volumes; added paths and images join the same list. The
 * tests compare the resulting entries with the numbers the images were made with. The media list
 * and the installed platform outlive a test, so the fixture clears both at its end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/fat_scan.h"
#include "engine/scan/scan_context.h"
#include "engine/service/disks_manager.h"
#include "fake_disks_platform.h"
#include "fake_sysfs.h"
#include "log_capture.h"
#include "tests/engine/media/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using lutest::FakeDisksPlatform;

// Makes the file empty first and then grows it, so the content reads as zeros without being
// written. A size of 0 leaves an empty file, which is how the fixture gets its empty mount table.
void make_file(const std::string& path, uint64_t size)
{
    lutest::write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// A card with one FAT32 file system over its whole range.
std::string fat32_card(const lutest::TempDir& dir)
{
    const std::string path = dir / "fat32.img";
    // 40 MiB at one 512-byte sector per cluster gives about 81,900 clusters. FAT32 needs at least
    // 65,525, so a much smaller file would be taken for FAT16.
    make_file(path, 40 << 20);
    std::string out;
    EXPECT_EQ(lutest::run({"mkfs.vfat", "-F", "32", "-s", "1", "-n", "CARD", path}, &out), 0) << out;
    return path;
}

// A card with an MBR and two partitions, the first holding FAT16.
std::string mbr_card(const lutest::TempDir& dir)
{
    const std::string path = dir / "mbr.img";
    make_file(path, 16 << 20);
    // The image has 32768 sectors. The first partition covers 2048 to 22527, and the second starts
    // right after it at 22528 and, having no size, runs to the end.
    EXPECT_EQ(lutest::run_with_input({"sfdisk", "-q", path},
                                     "label: dos\nstart=2048,size=20480,type=6\nstart=22528,type=83\n"),
              0);
    std::string out;
    // The offset is in sectors but the last argument is in 1024-byte blocks: 10240 blocks are
    // 20480 sectors, exactly the first partition. The file system must not spill into the second
    // one.
    EXPECT_EQ(lutest::run({"mkfs.vfat", "-F", "16", "--offset=2048", "-n", "PHOTOS", path, "10240"}, &out), 0)
        << out;
    return path;
}

orvane::Disk platform_disk(const std::string& path, const std::string& model, int bus)
{
    orvane::Disk d;
    d.setDevicePath(path);
    d.setModel(model);
    // The file has to exist by now, because file_size throws when it doesn't.
    d.setSize(std::filesystem::file_size(path));
    d.setBlockSize(512);
    d.setBusType(bus);
    d.setRemovable(true);
    return d;
}

Media* listed_disk_medium(const std::string& path)
{
    return media_find_by_path(path.c_str(), MediaSource::Disk);
}

// Records what the filters were asked: the disk's name, which filter, and
// whether the entry had a medium by then. Hides the names it was given.
struct FilterLog {
    std::vector<std::string> hideOnOpen, hideOnList;
    std::vector<std::string> calls;

    // The filters are static and get the log through self, because the manager takes a plain
    // function and a pointer. Returning true hides the disk. The sign at the end of the line is
    // "-" while mediaId is still -1 and "+" once a medium exists.
    static bool open(const VH::Disk& d, void* self)
    {
        auto* log = static_cast<FilterLog*>(self);
        log->calls.push_back("open " + d.name() + (d.mediaId() == -1 ? " -" : " +"));
        return std::count(log->hideOnOpen.begin(), log->hideOnOpen.end(), d.name()) > 0;
    }
    static bool list(const VH::Disk& d, void* self)
    {
        auto* log = static_cast<FilterLog*>(self);
        log->calls.push_back("list " + d.name() + (d.mediaId() == -1 ? " -" : " +"));
        return std::count(log->hideOnList.begin(), log->hideOnList.end(), d.name()) > 0;
    }
};

class DisksManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing tool fails the test instead of skipping it, so a machine that isn't set up
        // can't pass by leaving these tests out.
        if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("sfdisk"))
            FAIL() << "mkfs.vfat or sfdisk missing (scripts/setup installs them)";
        // Media find their file systems through a pre-scan of the FAT type,
        // which works in the current workspace.
        static lutest::TempDir workspace;
        // The workspace is made once and then stays current for later tests. Its folder is static
        // for that reason: a folder per test would be deleted while still in use.
        if (!tf_current())
            tf_new(nullptr, workspace.path().c_str());
        scx_install_services();
        fat_module_register();
        make_file(mountinfo, 0);
    }
    void TearDown() override
    {
        FakeDisksPlatform::uninstall();
        // Media found by one test would otherwise still be found by path in the next.
        media_free_all();
    }

    orvane::VolumeSources sources() const { return {mountinfo, sysfs.root()}; }

    lutest::TempDir dir;
    lutest::FakeSysfs sysfs;
    // Initialised from dir, so it has to stay declared after it.
    std::string mountinfo = dir / "mountinfo";
};

}  // namespace

TEST_F(DisksManagerTest, PlatformCardsWithTheirFileSystemsAndPartitions)
{
    const std::string whole = fat32_card(dir);
    const std::string mbr = mbr_card(dir);
    FakeDisksPlatform::install({platform_disk(whole, "Reader A", 1), platform_disk(mbr, "Reader B", 12)});
    LogCapture log;
    // The sources point at the fixture's mount table and sysfs tree, so volumes mounted on the
    // real machine can't join the entries.
    VH::DisksManager manager(sources());
    manager.reload();

    std::vector<std::shared_ptr<VH::Disk>> disks = manager.copyDisks();
    ASSERT_EQ(disks.size(), 2u);

    const VH::Disk& a = *disks[0];
    EXPECT_NE(a.mediaId(), -1);
    EXPECT_EQ(a.busType(), 1);
    // The code 67 and the layout were read from the card through its medium; the platform entry
    // gave neither.
    EXPECT_EQ(a.fsType(), 67);
    EXPECT_EQ(a.partitionScheme(), MEDIA_LAYOUT_WHOLE_FS);
    EXPECT_EQ(a.formatName(), "FAT32");
    EXPECT_EQ(a.size(), 40u << 20);
    EXPECT_TRUE(a.isRemovable());
    EXPECT_FALSE(a.isImageFile());

    // A platform disk may not claim the codes of added paths and images.
    const VH::Disk& b = *disks[1];
    EXPECT_EQ(b.busType(), 0);
    EXPECT_EQ(b.name(), "Reader B");
    EXPECT_EQ(b.formatName(), "MBR");
    ASSERT_EQ(b.childCount(), 2u);
    const VH::Disk& first = *b.childAt(0);
    // Offsets are in bytes: sector 2048 is byte 1,048,576. The stop offset is the first byte after
    // the partition, here sector 22528, which is also where the second partition begins.
    EXPECT_EQ(first.startOffset(), 2048u * 512);
    EXPECT_EQ(first.size(), 20480u * 512);
    EXPECT_EQ(first.stopOffset(), (2048u + 20480u) * 512);
    EXPECT_EQ(first.fsType(), 66);
    // A partition entry keeps the path of its whole disk and differs by its start offset, yet it
    // has a medium of its own.
    EXPECT_EQ(first.devicePath(), mbr);
    EXPECT_EQ(first.busType(), 0);
    EXPECT_NE(first.mediaId(), b.mediaId());
    EXPECT_EQ(b.childAt(1)->startOffset(), 22528u * 512);

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[W] Unknown bus: 12"), 1);

    // A reload starts over; the entries handed out stay alive.
    FakeDisksPlatform::setDisks({});
    // b refers to an entry that the local disks vector still owns, so it can be read after the
    // manager has dropped its list.
    manager.reload();
    EXPECT_TRUE(manager.copyDisks().empty());
    EXPECT_EQ(b.childCount(), 2u);
}

TEST_F(DisksManagerTest, FiltersDropDisksBeforeOrAfterTheirMedium)
{
    const std::string whole = fat32_card(dir);
    const std::string mbr = mbr_card(dir);
    const std::string other = dir / "other.img";
    make_file(other, 1 << 20);
    FakeDisksPlatform::install({platform_disk(whole, "Hidden Early", 1), platform_disk(mbr, "Hidden Late", 1),
                                platform_disk(other, "Shown", 1)});
    VH::DisksManager manager(sources());
    FilterLog filters;
    filters.hideOnOpen = {"Hidden Early"};
    filters.hideOnList = {"Hidden Late"};
    manager.setOpenFilter(&FilterLog::open, &filters);
    manager.setListFilter(&FilterLog::list, &filters);
    // The filters have to be set before this call, since the reload is what asks them.
    manager.reload();

    std::vector<std::shared_ptr<VH::Disk>> disks = manager.copyDisks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]->name(), "Shown");
    EXPECT_EQ(listed_disk_medium(whole), nullptr) << "no medium for a disk the open filter hides";
    EXPECT_NE(listed_disk_medium(mbr), nullptr) << "the list filter is asked once the medium exists";
    // Each disk goes all the way through before the next one starts: open filter, medium, list
    // filter. "Hidden Early" stops at the open filter and so has no "list" line, while "Hidden
    // Late" is asked twice, the second time with its medium.
    EXPECT_EQ(filters.calls, (std::vector<std::string>{"open Hidden Early -", "open Hidden Late -",
                                                       "list Hidden Late +", "open Shown -", "list Shown +"}));

    // Added paths and images join without the filters.
    filters.calls.clear();
    // This path is the one the open filter hid a moment ago. It joins now, making two entries with
    // "Shown".
    manager.addDevicePath(whole);
    EXPECT_TRUE(filters.calls.empty());
    EXPECT_EQ(manager.copyDisks().size(), 2u);
}

TEST_F(DisksManagerTest, AddedDevicePathsAndImageFiles)
{
    const std::string card = fat32_card(dir);
    const std::string missing = dir / "gone/card.img";
    const std::string notImage = dir / "notes.txt";
    lutest::write_file(notImage, std::string(4096, 'x'));
    // The own image format with 4096-byte sectors: 64 sectors of a pattern.
    std::string raw(64 * 4096, '\0');
    // The pattern changes from byte to byte, so the sectors are not plain zeros. The cast keeps
    // the low 8 bits, and the values repeat every 256 bytes.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = char(i * 7 + 1);
    const std::string image = dir / "big-sectors.img";
    lutest::write_file(image, fixtures::own_from_raw(raw, 16384, 0, 1));

    VH::DisksManager manager(sources());
    EXPECT_TRUE(manager.addDevicePath(card));
    // A device path is accepted even when nothing is there: the entry is listed with size 0 and no
    // medium. An image file has to be readable as an image, so the same missing path is refused by
    // addImageFile.
    EXPECT_TRUE(manager.addDevicePath(missing));
    EXPECT_FALSE(manager.addImageFile(notImage));
    EXPECT_FALSE(manager.addImageFile(missing));
    EXPECT_TRUE(manager.addImageFile(image));

    std::vector<std::shared_ptr<VH::Disk>> disks = manager.copyDisks();
    ASSERT_EQ(disks.size(), 3u);
    struct Want {
        std::string name;
        int bus, blockSize;
        uint64_t size;
        bool medium;
    };
    // In the order they were added; the two refused images leave no entry. Added paths have bus 12
    // and block size 1, the image has bus 13. Its block size is 512 although the image was made
    // with 4096-byte sectors, and its size is 64 * 4096 = 262,144 bytes.
    const Want want[] = {
        {"fat32.img", 12, 1, 40u << 20, true},
        {"card.img", 12, 1, 0, false},
        {"big-sectors.img", 13, 512, 64u * 4096, true},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].name);
        const VH::Disk& d = *disks[i];
        EXPECT_EQ(d.name(), want[i].name);
        EXPECT_EQ(d.busType(), want[i].bus);
        EXPECT_EQ(d.blockSize(), want[i].blockSize);
        EXPECT_EQ(d.size(), want[i].size);
        EXPECT_EQ(d.mediaId() != -1, want[i].medium);
        EXPECT_TRUE(d.isImageFile());
        EXPECT_EQ(d.imagePath().str(), d.devicePath());
        EXPECT_FALSE(d.containsHomeVolume());
    }
    EXPECT_EQ(disks[0]->fsType(), 67);
    EXPECT_EQ(disks[0]->formatName(), "FAT32");
}

TEST_F(DisksManagerTest, MountedVolumeJoinsItsPartition)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    const std::string card = mbr_card(dir);
    std::string out;
    if (lutest::run({"losetup", "-f", "--show", "-r", card}, &out) != 0)
        GTEST_SKIP() << "no loop device can be attached here: " << out;
    // losetup prints the device with a line end, which must not become part of the path.
    const std::string device = out.substr(0, out.find('\n'));
    const std::string name = device.substr(device.rfind('/') + 1);
    // Detaches the loop device on every way out of the test, including an ASSERT that returns
    // early.
    struct Detach {
        std::string device;
        ~Detach() { lutest::run({"losetup", "-d", device}); }
    } detach{device};

    // sysfs and the mount table say the card's first partition is mounted
    // at .../PHOTOS and a second volume, unknown to sysfs, at .../OTHER.
    sysfs.add_loop(name, 40, card, 32768);
    sysfs.set_removable(name, true);
    // The start and length repeat the first partition given to sfdisk. The volume is matched by
    // its start, so these have to agree with the card.
    sysfs.add_partition(name, name + "p1", 1, 259, 40, 2048, 20480);
    const std::string photos = dir / "PHOTOS";
    const std::string other = dir / "OTHER";
    std::filesystem::create_directories(photos);
    std::filesystem::create_directories(other);
    lutest::write_file(mountinfo, "40 1 259:40 / " + photos + " rw - vfat " + device + "p1 rw\n" +
                                      "41 1 259:41 / " + other + " rw - vfat " + device + "p2 rw\n");

    // Built from the image file first, so that the size comes from the file; only then is the path
    // changed to the loop device.
    orvane::Disk reader = platform_disk(card, "Reader", 1);
    reader.setDevicePath(device);
    FakeDisksPlatform::install({reader});
    VH::DisksManager manager(sources());
    manager.reload();

    std::vector<std::shared_ptr<VH::Disk>> disks = manager.copyDisks();
    ASSERT_EQ(disks.size(), 1u);
    ASSERT_EQ(disks[0]->childCount(), 2u);
    const VH::Disk& first = *disks[0]->childAt(0);
    EXPECT_EQ(first.devicePath(), device);
    EXPECT_EQ(first.volumeMountPoint().str(), photos);
    EXPECT_EQ(first.volumeName().str(), "PHOTOS");
    // A matched partition draws the volume's pair: small first.
    const auto [small, large] = first.volume().icons();
    ASSERT_TRUE(small);
    EXPECT_EQ(first.primaryIcon(), small.get());
    EXPECT_EQ(first.secondaryIcon(), large.get());
    EXPECT_TRUE(disks[0]->childAt(1)->volumeMountPoint().empty()) << "OTHER is neither at its start nor its name";
}

TEST(VolumeMatch, BaseFromSysfsElseDeviceNameAndSize)
{
    lutest::FakeSysfs sysfs;
    sysfs.add_disk("sdy", 8, 96, lutest::Host::Usb, true, 204800);
    // The partition starts at sector 2048, which is byte 1,048,576. The rows below compare that
    // start with the start of the entry.
    sysfs.add_partition("sdy", "sdy1", 1, 8, 97, 2048, 100000);

    const uint64_t size = 1000000000;  // the partition entry's size
    struct Case {
        const char* what;
        const char* partitionDevice;  // the volume's own device
        uint64_t entryStart;
        const char* volumeName;
        uint64_t volumeBytes;
        bool matches;
    };
    // An equal start is enough: name and size may differ completely. When the start differs or
    // sysfs doesn't know the partition, the name must be equal and the size close. 400,000 bytes
    // off in 1,000,000,000 (0.04 %) still matches and 600,000 (0.06 %) doesn't, in either
    // direction.
    const Case cases[] = {
        {"same start", "/dev/sdy1", 2048 * 512, "OTHER", 1, true},
        {"volume on the whole disk, entry at 0", "/dev/sdy", 0, "OTHER", 1, true},
        {"other start, same name and size", "/dev/sdy1", 0, "CARD", size, true},
        {"other start, size 0.04 % smaller", "/dev/sdy1", 0, "CARD", size - 400000, true},
        {"other start, size 0.06 % smaller", "/dev/sdy1", 0, "CARD", size - 600000, false},
        {"no sysfs entry, 0.04 % larger", "/dev/sdx1", 2048 * 512, "CARD", size + size / 2500, true},
        {"no sysfs entry, 0.06 % larger", "/dev/sdx1", 2048 * 512, "CARD", size + size / 1666, false},
        {"no sysfs entry, other name", "/dev/sdx1", 2048 * 512, "OTHER", size, false},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvane::Volume volume;
        volume.setWholeDiskDevice("/dev/sdy");
        volume.setPartitionDevice(c.partitionDevice);
        volume.setName(c.volumeName);
        volume.setTotalBytes(c.volumeBytes);
        VH::Disk entry;
        entry.setDevicePath("/dev/sdy");
        entry.setName("CARD");
        entry.setSize(size);
        entry.setStartOffset(c.entryStart);
        EXPECT_EQ(VH::is_volume_matched_to_device(volume, entry, sysfs.root()), c.matches);
    }
    // Device paths must agree too.
    orvane::Volume elsewhere;
    // Name and size are equal here, so it is the whole-disk path alone that must keep this volume
    // from matching.
    elsewhere.setWholeDiskDevice("/dev/sdw");
    elsewhere.setPartitionDevice("/dev/sdx1");
    elsewhere.setName("CARD");
    elsewhere.setTotalBytes(size);
    VH::Disk entry;
    entry.setDevicePath("/dev/sdy");
    entry.setName("CARD");
    entry.setSize(size);
    EXPECT_FALSE(VH::is_volume_matched_to_device(elsewhere, entry, sysfs.root()));

    const std::vector<std::string> lines = log.lines();
    // Three rows of the table use /dev/sdx1, and the volume with the other disk path is the
    // fourth. The volumes on /dev/sdy and /dev/sdy1 are known to the fake sysfs and log nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[E] is_volume_matched_to_device: Can't open disk /dev/sdx1"),
              4);
}

namespace {

struct Posted {
    std::vector<std::string> events;
    static void record(const char* name, const void* object, void* self)
    {
        // The object of these notifications is a path or null, and null is written as "(none)" so
        // that the two can be told apart.
        const char* path = static_cast<const char*>(object);
        static_cast<Posted*>(self)->events.push_back(std::string(name) + " " + (path ? path : "(none)"));
    }
};

}  // namespace

TEST(DisksManagerEvents, PlatformEventsBecomeEngineNotifications)
{
    static Posted posted;  // notification observers stay for the process
    notification_add_observer("kDeviceListDeviceAddedEvent", &Posted::record, &posted);
    notification_add_observer("kDeviceListDeviceRemovedEvent", &Posted::record, &posted);
    // The object is static, so a repeated run in one process would still hold the events of the
    // run before.
    posted.events.clear();

    orvane::Disk card;
    card.setDevicePath("/dev/sdv");
    card.setVendor("Acme");
    card.setModel("Reader");
    LogCapture log;
    {
        // The manager hears platform events for as long as it lives. The inner block ends its life
        // before the last event is sent.
        VH::DisksManager manager;
        orvane::DisksManager::notifyDiskAppeared(card);
        orvane::DisksManager::notifyDiskDisappeared(card);
    }
    // A list that is gone hears nothing more.
    orvane::DisksManager::notifyDiskDisappeared(card);

    // An added device is announced without a path, a removed one with it. There is a single
    // removal line although two were sent, because the second came after the manager was gone.
    EXPECT_EQ(posted.events, (std::vector<std::string>{"kDeviceListDeviceAddedEvent (none)",
                                                       "kDeviceListDeviceRemovedEvent /dev/sdv"}));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Acme Reader connected"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[I] Acme Reader disconnected"), 1);
}
