// Roles: camera cards, marker volumes, recovery partitions, the volumes a
// user can use, the persistent identifier and the firmware's boot entry.
#include <fcntl.h>
#include <regex>

#include "media_fixture.h"

namespace {

using namespace mediatest;

class MediaRoles : public MediaTest {
protected:
    // A whole disk with one partition on the given bus; the partition's
    // file-system type comes from a probe.
    void disk(const std::string& name, const std::string& bus, const std::string& location, uint64_t size,
              int fsType)
    {
        // The ids are labels; the tree comes from the parent argument, which here runs host,
        // driver, disk, partition. The bus is set on the host entry, so the disk gets it through
        // the walk up. The partition is 1 MiB smaller than the disk.
        std::vector<os::RegistryEntry> e = {
            entry("/" + name + "/host", "IOService", "", protocol(bus, location)),
            entry("/" + name + "/drv", "IOBlockStorageDriver", "/" + name + "/host"),
            entry("/" + name + "/d", "IOMedia", "/" + name + "/drv",
                  mediaProps(name, size, true, "FDisk_partition_scheme", {{"Ejectable", os::RegistryValue(true)}})),
            entry("/" + name + "/d/p", "IOMedia", "/" + name + "/d", mediaProps(name + "1", size - 1048576, false, "0xc")),
        };
        // The entries already in the registry are carried over, so disks from earlier calls stay
        // known when the next one is added.
        std::vector<os::RegistryEntry> all(ctl->reg->entries().begin(), ctl->reg->entries().end());
        all.insert(all.end(), e.begin(), e.end());
        useRegistry(all);
        ctl->loadAll();
        // The result has to be in place before probe() runs. The registry gives the partition just
        // its type code, 0xc, so the file system under test, say 13 for exFAT, comes in this way.
        setProbeResult(name + "1", "<key>fstype</key><integer>" + std::to_string(fsType) + "</integer>");
        ctl->at(name + "1")->probe();
    }
};

TEST_F(MediaRoles, CameraCards)
{
    // The rows vary what decides: sdb and sdc differ in the file system alone, 13 against 3.
    // mmcblk0 has the same 200 GB as the refused sdd and still counts, so size does not rule out a
    // disk on the Secure Digital bus.
    struct Case {
        const char* name;
        const char* bus;
        const char* location;
        uint64_t size;
        int fsType;
        bool card;
    } cases[] = {
        {"sdb", "USB", "External", 64000000000ull, 13, true},    // exFAT card in a USB reader
        {"sdc", "USB", "External", 64000000000ull, 3, false},    // the same as HFS Plus
        {"sdd", "USB", "External", 200000000000ull, 10, false},  // a large ejectable FAT disk
        {"mmcblk0", "Secure Digital", "Internal", 200000000000ull, 13, true},
    };
    for (const Case& c : cases) {
        disk(c.name, c.bus, c.location, c.size, c.fsType);
        MediaPtr whole = ctl->at(c.name);
        ASSERT_TRUE(whole);
        // The probed type belongs to the partition, so the whole disk needs its volume proxy to
        // judge by file system.
        EXPECT_EQ(whole->volumeProxy(), ctl->at(std::string(c.name) + "1")) << c.name;
        EXPECT_EQ(whole->isPossibleCameraCard(), c.card) << c.name;
    }
}

TEST_F(MediaRoles, MarkersAndRecoveryPartitions)
{
    EXPECT_FALSE(Media::isOrvaneAppDistributionDiskAtMountedURL("/"));
    std::filesystem::create_directories(dir / "vol");
    EXPECT_FALSE(Media::isOrvaneAppDistributionDiskAtMountedURL(dir / "vol"));
    // An empty file is enough: the name at the volume's root counts, not what is in it.
    lutest::write_file(dir / "vol/.com.orvanelabs.appdist", "");
    EXPECT_TRUE(Media::isOrvaneAppDistributionDiskAtMountedURL(dir / "vol"));
    EXPECT_TRUE(Media::isOrvaneAppDistributionDiskAtMountedURL(dir / "vol/"));
    lutest::write_file(dir / "vol/.com.orvanelabs.backup", "");
    EXPECT_TRUE(Media::isOrvaneBackupAtURL(dir / "vol"));

    // sda2 and sda3 share this type GUID and differ in size: 650000000 bytes can be a recovery
    // volume, 11000000000 bytes cannot, though both count as reserved.
    const char* bootGUID = "426F6F74-0000-11AA-AA11-00306543ECAC";
    useRegistry({
        entry("/h", "IOService", "", protocol("SATA", "Internal")),
        entry("/h/drv", "IOBlockStorageDriver", "/h"),
        entry("/h/d", "IOMedia", "/h/drv", mediaProps("sda", 1ull << 40, true, "GUID_partition_scheme")),
        entry("/h/d/1", "IOMedia", "/h/d", mediaProps("sda1", 209715200, false, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B")),
        entry("/h/d/2", "IOMedia", "/h/d", mediaProps("sda2", 650000000, false, bootGUID)),
        entry("/h/d/3", "IOMedia", "/h/d", mediaProps("sda3", 11000000000ull, false, bootGUID)),
        entry("/h/d/4", "IOMedia", "/h/d", mediaProps("sda4", 1ull << 39, false, "48465300-0000-11AA-AA11-00306543ECAC")),
    });
    ctl->loadAll();
    MediaPtr sda = ctl->at("sda"), sda2 = ctl->at("sda2"), sda3 = ctl->at("sda3"), sda4 = ctl->at("sda4");
    EXPECT_TRUE(ctl->at("sda1")->isEFI());
    EXPECT_TRUE(sda2->isAppleBoot());
    EXPECT_TRUE(sda2->isPossibleOSXRecoveryVolume());
    EXPECT_FALSE(sda3->isPossibleOSXRecoveryVolume());
    EXPECT_EQ(sda4->content(), "Apple_HFS");
    EXPECT_TRUE(sda2->suppressedUI());
    MediaSet reserved = sda->reservedVolumes();
    EXPECT_EQ(reserved.size(), 3u);  // EFI and both Apple_Boot
    // Only the unformatted but mountable partition is for the user.
    auto volumes = sda->userAccessibleVolumes();
    ASSERT_TRUE(volumes);
    ASSERT_EQ(volumes->size(), 1u);
    EXPECT_EQ(volumes->front(), sda4);
    EXPECT_EQ(sda->displayName(), "/h/d");  // the registry name of a whole disk
    EXPECT_EQ(sda4->displayName(), "sda4");

    // Mounted: hidden from file managers through utab; holding the home.
    OV::MountRecord record;
    ASSERT_TRUE(OV::mountRecordForEntry("hfsplus", dir / "vol", false, record));
    sda4->setIsMounted(&record);
    EXPECT_FALSE(sda4->isFilesystemPrivate());
    // Nothing but this file changes between the two checks, so the answer has to come from utab as
    // it is at the call and not from the time of mounting.
    lutest::write_file(ctl->env.utab, "SRC=/dev/sda4 TARGET=" + dir / "vol" + " ROOT=/ OPTS=uhelper=udisks2,x-gvfs-hide\n");
    EXPECT_TRUE(sda4->isFilesystemPrivate());
    ctl->env.home = dir / "vol";
    EXPECT_TRUE(sda4->isHomeFolder());
    EXPECT_FALSE(sda4->canUnmount());
    EXPECT_TRUE(sda->containsHomeFolder());
    EXPECT_TRUE(sda->containsMountedVolumes());
}

TEST_F(MediaRoles, PersistentIdentifier)
{
    useRegistry({
        entry("/u", "IOUSBDevice", "", {{"USB Serial Number", os::RegistryValue("S1")}}),
        entry("/u/i", "IOService", "/u", protocol("USB", "External")),
        entry("/u/i/drv", "IOBlockStorageDriver", "/u/i",
              {{"Device Characteristics", os::RegistryValue(Dict{{"Vendor Name", os::RegistryValue("V")}})}}),
        entry("/u/i/d", "IOMedia", "/u/i/drv", mediaProps("sdb", 1ull << 30, true, "FDisk_partition_scheme"),
              "Reader"),
        entry("/u/i/d/1", "IOMedia", "/u/i/d", mediaProps("sdb1", 1ull << 29, false, "0xc")),
    });
    ctl->loadAll();
    std::string a = ctl->at("sdb1")->persistentID();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{40}"))) << a;
    EXPECT_EQ(ctl->at("sdb1")->generatePersistentID(), a);
    EXPECT_EQ(Media::mediaWithPersistentID(a), ctl->at("sdb1"));
    // Disk and partition share vendor and serial number, yet their identifiers must differ, or the
    // lookup above could return the wrong one.
    EXPECT_NE(ctl->at("sdb")->persistentID(), a);

    // The card again, as new objects: the same identifier.
    ctl->removeAll();
    ctl->loadAll();
    EXPECT_EQ(ctl->at("sdb1")->persistentID(), a);
}

TEST_F(MediaRoles, FirmwareBootEntry)
{
    EXPECT_FALSE(Media::nvramBootMedia());  // no EFI variables
    const char* guid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
    std::filesystem::create_directories(ctl->env.efivars);
    // Variable files start with four attribute bytes; the value after them is the 16-bit
    // little-endian number 1, which leads to Boot0001. The explicit length is needed because the
    // text holds zero bytes.
    lutest::write_file(ctl->env.efivars + "/BootCurrent-" + guid, std::string("\x07\0\0\0\x01\0", 6));
    // Load option: attributes, path length, "L" description, then a
    // hard-drive node with the partition GUID and the end node.
    std::string node(42, '\0');
    // Type 4 with subtype 1 marks a hard-drive node, and the length of 42 counts this four-byte
    // header too.
    node[0] = 0x04;
    node[1] = 0x01;
    node[2] = 42;
    // The first three GUID fields are stored little-endian and the last eight bytes in order, so
    // C12A7328 is written 28 73 2a c1.
    const unsigned char g[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
    // The signature starts at offset 24: header 4, partition number 4, start 8 and size 8 come
    // before it.
    for (int i = 0; i < 16; ++i)
        node[24 + i] = static_cast<char>(g[i]);
    node[40] = 0x02;
    node[41] = 0x02;
    std::string end("\x7f\xff\x04\0", 4);
    std::string option = std::string("\x07\0\0\0", 4) + std::string("\x01\0\0\0", 4);
    // The path length is 42 + 4 = 46, which fits the low byte, so the high byte is zero.
    option += static_cast<char>(node.size() + end.size());
    option += '\0';
    option += std::string("L\0\0\0", 4) + node + end;
    lutest::write_file(ctl->env.efivars + "/Boot0001-" + guid, option);

    useRegistry({
        entry("/h", "IOService", "", protocol("SATA", "Internal")),
        entry("/h/drv", "IOBlockStorageDriver", "/h"),
        entry("/h/d", "IOMedia", "/h/drv", mediaProps("sda", 1ull << 40, true, "GUID_partition_scheme")),
        entry("/h/d/1", "IOMedia", "/h/d",
              mediaProps("sda1", 209715200, false, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                         {{"UUID", os::RegistryValue("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")}})),
    });
    ctl->loadAll();
    // The node's GUID bytes, read back as text, equal the UUID given to sda1, which ties the
    // firmware's entry to the medium.
    EXPECT_EQ(Media::nvramBootMedia(), ctl->at("sda1"));
}

}  // namespace
