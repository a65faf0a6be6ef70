// Registry attributes: mountability from the content, APFS and logical
// volumes, what the walk up the registry finds (bus, location, vendor bits,
// serial, hidden images), inheritance from the parent, and mount state.
#include "media_fixture.h"

namespace {

using namespace mediatest;

TEST(MediaRegistry, MountabilityFromContent)
{
    struct Case {
        const char* name;
        // std::nullopt leaves the key out, while "" puts it in with an empty value, and the two
        // differ. With Content empty, an empty hint gives NoContent ("bare") but a missing hint
        // does not ("hint absent"). A filled hint decides in place of an empty Content: vfat can
        // be mounted, a partition table cannot.
        std::optional<std::string> content, hint;
        bool mountable, noContent;
    } cases[] = {
        {"hfs", "Apple_HFS", std::nullopt, true, false},
        {"boot", "Apple_Boot", std::nullopt, false, false},
        {"efi", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", std::nullopt, false, false},
        {"none", std::nullopt, std::nullopt, false, false},
        {"fat", "0xc", std::nullopt, true, false},
        {"gpt disk", "GUID_partition_scheme", std::nullopt, false, false},
        {"bare", "", "", false, true},  // not mountable while the type is unknown
        {"hint fat", "", "vfat", true, false},
        {"hint table", "", "FDisk_partition_scheme", false, false},
        {"hint absent", "", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        Dict d = {{"BSD Name", os::RegistryValue("sdb1")}};
        if (c.content)
            d["Content"] = os::RegistryValue(*c.content);
        if (c.hint)
            d["Content Hint"] = os::RegistryValue(*c.hint);
        MediaPtr m = Media::initWithIORegProperties(d);
        EXPECT_EQ(m->canMount(), c.mountable) << c.name;
        EXPECT_EQ(bool(m->attributes() & Media::NoContent), c.noContent) << c.name;
    }
}

TEST(MediaRegistry, APFSTypeFollowsTheContent)
{
    Dict d = mediaProps("sdb2", 1 << 20, false, "41504653-0000-11AA-AA11-00306543ECAC");
    MediaPtr m = Media::initWithIORegProperties(d);
    EXPECT_EQ(m->fsType(), 15);
    EXPECT_TRUE(m->APFS());
    EXPECT_TRUE(m->isLogicalVolume());
    // Content is changed on the same object, so updateProperties has to work the type out again:
    // it goes from 15 to 0x7fff and the APFS answer goes with it. Keeping the old 15 would leave
    // an HFS partition reported as APFS.
    d["Content"] = os::RegistryValue("Apple_HFS");
    m->updateProperties(d);
    EXPECT_EQ(m->fsType(), 0x7fff);
    EXPECT_FALSE(m->APFS());

    // RAID sets keep their UUID; losing the RAID mark drops it.
    Dict raid = mediaProps("md0", 1 << 20, true, "", {{"RAID", os::RegistryValue(uint64_t(1))},
                                                      {"UUID", os::RegistryValue("AB-CD")}});
    MediaPtr r = Media::initWithIORegProperties(raid);
    EXPECT_EQ(r->stringValueForKey("raiduuid"), "AB-CD");
    EXPECT_TRUE(r->attributes() & Media::RAIDSet);
}

class MediaRegistryWalk : public MediaTest {};

TEST_F(MediaRegistryWalk, VendorBitsSerialHiddenImagesAndParents)
{
    Dict droboDC = {{"Device Characteristics",
                     os::RegistryValue(Dict{{"Vendor Name", os::RegistryValue("Drobo")},
                                            {"Product Name", os::RegistryValue("5D")}})}};
    Dict stickDC = {{"Device Characteristics", os::RegistryValue(Dict{{"Vendor Name", os::RegistryValue("Kingston")},
                                                                      {"Product Name", os::RegistryValue("DT")}})}};
    // The third argument of entry() names the parent, and an empty one makes a root. The trees are
    // separate, so a walk from sda cannot pick up the USB serial. The protocol sits above the
    // driver for SATA and USB but on the driver itself for the loop device, so the walk must
    // collect from more than one level.
    useRegistry({
        // A Drobo on SATA with one partition.
        entry("/sata", "IOATAPort", "", protocol("SATA", "Internal")),
        entry("/sata/drv", "IOBlockStorageDriver", "/sata", droboDC),
        entry("/sata/sda", "IOMedia", "/sata/drv", mediaProps("sda", 1ull << 40, true, "GUID_partition_scheme")),
        entry("/sata/sda/sda1", "IOMedia", "/sata/sda",
              mediaProps("sda1", 1ull << 39, false, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")),
        // A USB stick whose drive gives no serial number.
        entry("/usb", "IOUSBDevice", "", {{"USB Serial Number", os::RegistryValue("0019E06B")}}),
        entry("/usb/if", "IOUSBInterface", "/usb", protocol("USB", "External")),
        entry("/usb/if/drv", "IOBlockStorageDriver", "/usb/if", stickDC),
        entry("/usb/if/sdc", "IOMedia", "/usb/if/drv", mediaProps("sdc", 16ull << 30, true, "")),
        // A loop device on a hidden image file.
        entry("/loop/drv", "IOBlockStorageDriver", "",
              protocol("Virtual Interface", "File",
                       {{"Virtual Interface Location Path", os::RegistryValue("/home/u/.x.img")}})),
        entry("/loop/loop0", "IOMedia", "/loop/drv", mediaProps("loop0", 1 << 20, true, "")),
    });
    ctl->loadAll();

    MediaPtr sda = ctl->at("sda"), sda1 = ctl->at("sda1"), sdc = ctl->at("sdc"), loop = ctl->at("loop0");
    ASSERT_TRUE(sda && sda1 && sdc && loop);
    EXPECT_TRUE(sda->isDrobo());
    EXPECT_TRUE(sda1->isDrobo());  // inherited
    EXPECT_EQ(sda1->parent(), sda);
    // Bus and location are separate bit values: here SATA gives 0x4000 and Internal gives 1. The
    // entry that carries them is three levels above sda1.
    EXPECT_EQ(sda1->transportBus(), 0x4000u);
    EXPECT_EQ(sda1->transportType(), 1u);
    EXPECT_EQ(sda->vendorName(), "Drobo");
    EXPECT_TRUE(sda1->vendorName().empty());  // only the walk sets it

    // The text is vendor, product and USB serial run together: Kingston + DT + 0019E06B. The
    // serial is on the USB device, two levels above the driver that holds the other two parts.
    EXPECT_EQ(sdc->stringValueForKey("e_SerialNumber_"), "KingstonDT0019E06B");
    EXPECT_EQ(sdc->transportBus(), 0x800u);
    EXPECT_TRUE(sdc->isEjectable());  // external

    // The image's name starts with a dot, the Unix mark of a hidden file, and that carries over to
    // the device: loop0 becomes Hidden and its UI is suppressed.
    EXPECT_TRUE(loop->attributes() & Media::Hidden);
    EXPECT_TRUE(loop->suppressedUI());
    EXPECT_EQ(loop->virtualLocation(), "/home/u/.x.img");
    EXPECT_TRUE(loop->isDiskImage());
    EXPECT_EQ(loop->transportType(), 4u);

    // Bits only ever added: a second pass without the vendor keeps them.
    EXPECT_TRUE(sda1->updateAttributesFromIOService(sda1->copyIOService()));
    EXPECT_TRUE(sda1->isDrobo());
}

TEST_F(MediaRegistryWalk, AncestorSearchStopsAfterTenLevels)
{
    std::vector<os::RegistryEntry> chain;
    std::string parent;
    for (int i = 0; i < 11; ++i) {  // e0 is 11 levels above the medium, e1 10
        std::string id = "/e" + std::to_string(i);
        // The two classes searched for appear once each, at the far end of the chain, so a hit or
        // a miss tells exactly how far the search went.
        chain.push_back(entry(id, i == 0 ? "IOUSBDevice" : i == 1 ? "IOSCSIDevice" : "IOService", parent));
        parent = id;
    }
    chain.push_back(entry("/m", "IOMedia", parent, mediaProps("sdz", 512, true, "")));
    useRegistry(chain);
    OV::IOService m = Media::copyIOServiceForBSDName("sdz");
    ASSERT_TRUE(m);
    EXPECT_FALSE(Media::copyParentForIOService(m, "IOUSBDevice"));
    EXPECT_TRUE(Media::copyParentForIOService(m, "IOSCSIDevice"));
    EXPECT_THROW(Media::copyIOServiceForBSDName(nullptr), std::runtime_error);
}

TEST_F(MediaRegistryWalk, UsbReaderFixtureAndMountState)
{
    lutest::FakeSysfs sys(ctl->env.roots.sys);
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys.add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 19);
    // Records are tied to devices by major and minor number, so 8:16 and 8:17 must match the
    // numbers given to sysfs above. They are written before readRegistry() because it builds the
    // entries from them.
    udev(8, 16, "E:ID_PART_TABLE_TYPE=dos\n");
    udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n"
                "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_FS_LABEL=CARD\n");
    readRegistry();
    ctl->loadAll();
    MediaPtr sdb1 = ctl->at("sdb1");
    ASSERT_TRUE(sdb1);
    EXPECT_EQ(sdb1->transportType() | sdb1->transportBus(), 0x802u);
    EXPECT_TRUE(sdb1->attributes() & 0x8);
    EXPECT_EQ(sdb1->parent(), ctl->at("sdb"));
    EXPECT_TRUE(sdb1->canMount());
    EXPECT_TRUE(sdb1->isMediaWritable());
    // Kept now because size() changes meaning on mounting: before, it is the partition's 524288
    // sectors of 512 bytes, 268435456 bytes; while mounted, it is the file system's block count
    // times its block size.
    const uint64_t registrySize = sdb1->size();
    EXPECT_EQ(registrySize, uint64_t(1 << 19) * 512);

    // Mounted read-only (on a folder here): the volume is read-only, the
    // medium still writable; unmounting gives the registry's size back.
    std::filesystem::create_directories(dir / "card");
    OV::MountRecord record;
    // The file system name and the read-only flag are passed in, so no vfat volume has to be
    // mounted: a plain folder serves as the mount point.
    ASSERT_TRUE(OV::mountRecordForEntry("vfat", dir / "card", true, record));
    sdb1->setIsMounted(&record);
    EXPECT_TRUE(sdb1->isMounted());
    EXPECT_FALSE(sdb1->isWritable());
    EXPECT_TRUE(sdb1->isMediaWritable());
    EXPECT_FALSE(sdb1->hasPermissions());  // FAT keeps no owners
    EXPECT_EQ(sdb1->fsType(), 10);
    EXPECT_EQ(sdb1->mountPoint(), dir / "card");
    EXPECT_EQ(sdb1->size(), record.blockCount * record.blockSize);
    EXPECT_EQ(ctl->count("OVMediaNotificationMounted", "sdb1"), 1);
    sdb1->setIsMounted(&record);  // still mounted: no second notice
    EXPECT_EQ(ctl->count("OVMediaNotificationMounted", "sdb1"), 1);

    // A null record means unmounted. It must undo what mounting changed: mount point, read-only
    // state and size, with one notice.
    sdb1->setIsMounted(nullptr);
    EXPECT_FALSE(sdb1->isMounted());
    EXPECT_TRUE(sdb1->isWritable());
    EXPECT_EQ(sdb1->size(), registrySize);
    EXPECT_TRUE(sdb1->mountPoint().empty());
    EXPECT_EQ(ctl->count("OVMediaNotificationUnmounted", "sdb1"), 1);

    // ext4 keeps owners and is writable.
    ASSERT_TRUE(OV::mountRecordForEntry("ext4", dir / "card", false, record));
    // The same record is refilled for another file system and mounted again, so type and ownership
    // must follow the new contents and not the vfat ones.
    sdb1->setIsMounted(&record);
    EXPECT_TRUE(sdb1->hasPermissions());
    EXPECT_TRUE(sdb1->isWritable());
    EXPECT_EQ(sdb1->fsType(), 1);
}

TEST_F(MediaRegistryWalk, PrivateClaimedAndUUIDFromUdev)
{
    lutest::FakeSysfs sys(ctl->env.roots.sys);
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys.add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 19);
    sys.add_partition("sdb", "sdb2", 2, 8, 18, 1 << 19, 1 << 18);
    // dm-0 is stacked on sdb2, which makes sdb2 a device held by another. sdb1 has no holder and
    // serves as the counter-example.
    sys.add_stacked("dm-0", 253, 0, {"sdb2"});
    udev(8, 16, "E:UDISKS_IGNORE=1\n");
    udev(8, 17, "E:ID_FS_TYPE=vfat\nE:ID_FS_UUID=1234-ABCD\nE:ID_PART_ENTRY_TYPE=0xc\n");
    udev(8, 18, "E:ID_FS_TYPE=crypto_LUKS\nE:ID_PART_ENTRY_TYPE=0x83\n");
    udev(253, 0, "E:DM_UUID=CRYPT-LUKS2-abc-sdb2\n");
    readRegistry();
    ctl->loadAll();
    MediaPtr sdb = ctl->at("sdb"), sdb1 = ctl->at("sdb1"), sdb2 = ctl->at("sdb2"), dm = ctl->at("dm-0");
    ASSERT_TRUE(sdb && sdb1 && sdb2 && dm);
    // Private hides the disk; its partition inherits the hidden bit.
    EXPECT_TRUE(sdb->attributes() & Media::Private);
    EXPECT_TRUE(sdb->suppressedUI());
    EXPECT_FALSE(sdb1->attributes() & Media::Private);
    EXPECT_TRUE(sdb1->attributes() & Media::Hidden);
    EXPECT_TRUE(sdb1->suppressedUI());
    // Taking Private away must also take Hidden, since for this disk Hidden came with it;
    // otherwise the UI would stay suppressed.
    sdb->setPrivate(false, Media::Private);
    EXPECT_FALSE(sdb->attributes() & (Media::Private | Media::Hidden));
    EXPECT_FALSE(sdb->suppressedUI());
    sdb->setPrivate(true, Media::Private);
    EXPECT_TRUE(sdb->attributes() & Media::Private);

    EXPECT_EQ(sdb1->uuidString(), "1234-ABCD");
    EXPECT_TRUE(sdb2->claimedExclusive());  // dm-0 holds it
    EXPECT_FALSE(sdb1->claimedExclusive());
    sdb1->setClaimedExclusive(true);
    EXPECT_TRUE(sdb1->claimedExclusive());
    EXPECT_TRUE(dm->isLogicalVolume());
    // The device's own udev record names no file system, just a DM_UUID starting with CRYPT-LUKS2,
    // so the answer cannot come from a type on dm-0 itself.
    EXPECT_TRUE(dm->isEncrypted());
    EXPECT_TRUE(dm->isFileVault2Volume());
}

}  // namespace
