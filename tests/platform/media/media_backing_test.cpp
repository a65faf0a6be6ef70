// Backing stores of mapped volumes, the card-reader and iPod searches,
// shared icons and the one-second statistics cache.
#include "media_fixture.h"

namespace {

using namespace mediatest;

// Checks what media work out from the registry around them: the device a mapped volume stands on,
// the kind of reader or player a disk sits in, its icon and its input/output figures. A test first
// fills the registry, from a fake sysfs tree or from entries written by hand, and then has the
// fixture's controller make media of it; loadAll walks the registry as it is at that moment, so
// the order matters. Searches and figures are kept once obtained, so the checks within a test
// depend on their order too.
class MediaBacking : public MediaTest {};

// Two volumes stand on one disk at different depths: dm-0 on the partition sdb1, md0 on the whole
// of sdb.
TEST_F(MediaBacking, MappedVolumeOverAPartition)
{
    lutest::FakeSysfs sys(ctl->env.roots.sys);
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys.add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 19);
    sys.add_stacked("dm-0", 253, 0, {"sdb1"});
    sys.add_stacked("md0", 9, 0, {"sdb"});
    readRegistry();
    ctl->loadAll();
    MediaPtr sdb = ctl->at("sdb"), sdb1 = ctl->at("sdb1"), dm = ctl->at("dm-0"), md = ctl->at("md0");
    ASSERT_TRUE(sdb && sdb1 && dm && md);

    EXPECT_EQ(dm->physicalBackingStore(), MediaSet{dm});  // not searched yet
    // Starts the record afresh, so that the counts below hold just the notices of the searches.
    ctl->clearPosted();
    dm->discoverBackingStore();
    EXPECT_EQ(dm->physicalBackingStore(), MediaSet{sdb1});
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "dm-0"), 1);
    dm->discoverBackingStore();  // found before: no new notice
    EXPECT_EQ(ctl->count("OVMediaNotificationUpdatedInfo", "dm-0"), 1);

    // The search made from dm-0 also shows from the other side: the partition now lists the volume
    // standing on it.
    auto lvs = sdb1->logicalVolumes();
    ASSERT_TRUE(lvs);
    EXPECT_EQ(*lvs, MediaSet{dm});
    // The disk sees the volumes on itself and on its partitions.
    md->discoverBackingStore();
    EXPECT_TRUE(md->isLogicalVolume());
    EXPECT_EQ(md->transportBus(), 0x10000u);
    lvs = sdb->logicalVolumes();
    ASSERT_TRUE(lvs);
    // One is dm-0, reached through sdb1, the other md0, on the disk itself.
    EXPECT_EQ(lvs->size(), 2u);
    // With nothing stacked on it, a medium answers no set at all, not an empty one.
    EXPECT_FALSE(dm->logicalVolumes());
    MediaSet d = sdb1->descendants();
    EXPECT_EQ(d, (MediaSet{sdb1, dm}));

    // Partitions and plain disks stand on their parent or themselves.
    EXPECT_EQ(sdb1->physicalBackingStore(), MediaSet{sdb});
    EXPECT_EQ(sdb->physicalBackingStore(), MediaSet{sdb});
}

TEST_F(MediaBacking, CardReaderAndIPodSearches)
{
    // The third argument of entry is the parent's id, and that makes the tree.
    useRegistry({
        // An internal reader: the card's characteristics two levels up.
        entry("/r", "IOSDHost", "", {{"Card Characteristics", os::RegistryValue(Dict{})}}),
        entry("/r/pci", "IOService", "/r", protocol("PCI", "Internal")),
        entry("/r/pci/drv", "IOBlockStorageDriver", "/r/pci"),
        entry("/r/pci/d", "IOMedia", "/r/pci/drv", mediaProps("sdx", 1 << 30, true, "FDisk_partition_scheme")),
        entry("/r/pci/d/1", "IOMedia", "/r/pci/d", mediaProps("sdx1", 1 << 29, false, "0xc")),
        // An iPod whose nearest product name says so; a stick below a hub
        // that says "iPod" higher up is none.
        entry("/p", "IOUSBDevice", "", {{"USB Product Name", os::RegistryValue("IPOD")}}),
        entry("/p/if", "IOService", "/p", protocol("USB", "External")),
        entry("/p/if/drv", "IOBlockStorageDriver", "/p/if"),
        entry("/p/if/d", "IOMedia", "/p/if/drv", mediaProps("sdy", 1 << 30, true, "")),
        entry("/h", "IOUSBDevice", "", {{"USB Product Name", os::RegistryValue("iPod")}}),
        entry("/h/s", "IOUSBDevice", "/h", {{"USB Product Name", os::RegistryValue("Stick")}}),
        entry("/h/s/if", "IOService", "/h/s", protocol("USB", "External")),
        entry("/h/s/if/drv", "IOBlockStorageDriver", "/h/s/if"),
        entry("/h/s/if/d", "IOMedia", "/h/s/if/drv", mediaProps("sdz", 1 << 30, true, "")),
    });
    ctl->loadAll();
    MediaPtr sdx = ctl->at("sdx"), sdx1 = ctl->at("sdx1");
    // Type and bus are joined to check both in one number. The search below turns 0x100001 into
    // 0x40001: the 1 stays and 0x100000 gives way to 0x40000.
    ASSERT_EQ(sdx1->transportType() | sdx1->transportBus(), 0x100001u);

    // This has to come before the disk's own search, which changes the partition's values as well.
    EXPECT_FALSE(sdx1->performAppleCardReaderDiscovery());  // never a partition
    EXPECT_FALSE(sdx1->valueForKey("e_sdcard_").has_value());
    EXPECT_TRUE(sdx->performAppleCardReaderDiscovery());
    EXPECT_EQ(sdx->transportType() | sdx->transportBus(), 0x40001u);
    EXPECT_EQ(sdx1->transportType() | sdx1->transportBus(), 0x40001u);
    EXPECT_FALSE(sdx->performAppleCardReaderDiscovery());  // once

    EXPECT_TRUE(ctl->at("sdy")->performAppleiPodDiscovery());
    EXPECT_TRUE(ctl->at("sdy")->isPossibleiPod());
    // The result says that a search was made, not that it found an iPod: the climb from sdz meets
    // "Stick" first, so the "iPod" above it does not count.
    EXPECT_TRUE(ctl->at("sdz")->performAppleiPodDiscovery());
    EXPECT_FALSE(ctl->at("sdz")->isPossibleiPod());
    EXPECT_FALSE(ctl->at("sdz")->performAppleiPodDiscovery());
}

TEST_F(MediaBacking, SharedIconsAndStatistics)
{
    lutest::FakeSysfs sys(ctl->env.roots.sys);
    sys.add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    sys.add_disk("sdc", 8, 32, lutest::Host::Sata, false, 1 << 20);
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys.add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 19);
    // The third number is sectors read, the fifth writes done and the seventh sectors written, in
    // units of 512 bytes: 80 sectors give 40960 bytes read.
    sys.set_attribute("sda", "stat", "  10 0 80 5 20 0 160 7 0 12 12 0 0 0 0\n");
    sys.set_attribute("sdb", "stat", "  1 0 8 1 2 0 16 1 0 2 2 0 0 0 0\n");
    lutest::write_file(ctl->env.procStat, "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    readRegistry();
    ctl->loadAll();
    MediaPtr sda = ctl->at("sda"), sdc = ctl->at("sdc"), sdb = ctl->at("sdb"), sdb1 = ctl->at("sdb1");

    ASSERT_TRUE(sda->icon());
    EXPECT_EQ(sda->icon(), sdc->icon());  // one handle per kind
    EXPECT_EQ(sda->icon()->themeName(), "drive-harddisk");
    EXPECT_NE(sdb->icon(), sda->icon());
    EXPECT_EQ(sdb1->icon(), sdb->icon());  // a partition shows its disk's

    auto first = sda->ioStatistics();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<uint64_t>(first->at("Bytes (Read)")), 80u * 512);
    EXPECT_EQ(std::get<uint64_t>(first->at("Operations (Write)")), 20u);
    EXPECT_EQ(std::get<double>(first->at("OVMediaTimeAttached")), 1700000000.0);
    // Holds only while both calls fall within one second, so nothing slow may go between them.
    EXPECT_EQ(sda->ioStatistics(), first);  // within a second: the same one
    auto ejectable = sdb->ioStatistics();
    ASSERT_TRUE(ejectable);
    // The boot time could be read here too, but this removable USB disk gets no attach time from
    // it.
    EXPECT_EQ(ejectable->count("OVMediaTimeAttached"), 0u);
    ASSERT_TRUE(sdb1->ioStatistics());  // the disk driver's figures
    // No figures were written for sdb1; the 16 sectors are from the line of sdb, giving 8192
    // bytes.
    EXPECT_EQ(std::get<uint64_t>(sdb1->ioStatistics()->at("Bytes (Write)")), 16u * 512);
}

}  // namespace
