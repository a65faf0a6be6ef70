// The registry read from fixture trees: which block devices become media,
// their media keys, and what the entries above them say of bus, location
// and drive, found the way the media layer finds them (nearest first).
#include <gtest/gtest.h>

#include <filesystem>

#include "loop_device.h"
#include "os/device_registry.h"
#include "os/sysfs_block.h"
#include "os/uevent.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"

namespace {

using lutest::Host;

// A machine's sysfs and udev database in a private folder; no device nodes,
// so nothing is ever opened.
struct Machine {
    // dir comes first because sys is built from it: members are initialised in the order they are
    // declared and destroyed in reverse, so the folder also outlives the fake tree inside it.
    lutest::TempDir dir;
    lutest::FakeSysfs sys{dir / "sys"};
    os::SystemRoots roots;

    Machine()
    {
        roots.sys = sys.root();
        roots.dev = dir / "dev";
        roots.udev = dir / "udev";
        std::filesystem::create_directories(roots.udev + "/data");
    }

    // Writes one record under the name udev's database uses for block devices, b and the device
    // number: udev(8, 17, ...) gives data/b8:17. The numbers must match those given to add_disk or
    // add_partition, or the record belongs to no device in the tree.
    void udev(unsigned major, unsigned minor, const std::string& lines)
    {
        lutest::write_file(roots.udev + "/data/b" + std::to_string(major) + ":" + std::to_string(minor), lines);
    }

    // An attribute of the USB device a disk hangs off (four levels above
    // its SCSI device: target, host, interface, device).
    void usb_attribute(const std::string& disk, const std::string& name, const std::string& value)
    {
        // The path runs through the disk's device link, so the ".." steps count from the SCSI
        // device and not from the disk: 0:0:0:0 goes up past target0:0:0, host0 and 0-1:1.0 to
        // 0-1.
        sys.set_attribute(disk, "device/../../../../" + name, value);
    }

    // Builds a new registry from the tree as it stands, so a test that alters sys or roots calls
    // it again to see the change.
    os::DeviceRegistry read() const { return os::DeviceRegistry::read(roots); }
};

// A null entry and a missing property both read as false, so EXPECT_FALSE(flag(...)) also passes
// when the key is not there at all.
bool flag(const os::RegistryEntry* e, const char* key)
{
    const os::RegistryValue* v = e ? os::registry_find(e->properties, key) : nullptr;
    return v && v->boolean();
}

// A missing key gives a marker text instead of failing, which lets a test tell an absent key from
// one that is present but empty.
std::string text(const os::RegistryDictionary& d, const char* key)
{
    const os::RegistryValue* v = os::registry_find(d, key);
    return v ? v->string() : "<absent>";
}

// Interconnect and location as the media layer's walk finds them: from the
// medium's parent upwards, each taken from the first entry that shows it.
struct Transport {
    std::string bus, location, path;
    const os::RegistryEntry* characteristics = nullptr;  // first entry with "Device Characteristics"
    bool smart = false;
};

Transport walk(const os::DeviceRegistry& reg, const os::RegistryEntry& media)
{
    Transport t;
    // The medium itself is skipped; for a partition the first stop is its disk's medium. The climb
    // ends at the top or once both bus and location are set, so entries above that point add
    // nothing to the drive data or the SMART flag either.
    for (const os::RegistryEntry* e = reg.parent(media); e && (t.bus.empty() || t.location.empty());
         e = reg.parent(*e)) {
        if (const os::RegistryValue* pc = os::registry_find(e->properties, "Protocol Characteristics")) {
            // A value set by a nearer entry is not overwritten. text() turns a missing key into
            // "<absent>", which is not empty, so a dictionary without the key also settles the
            // value.
            if (t.bus.empty())
                t.bus = text(pc->dictionary(), "Physical Interconnect");
            if (t.location.empty()) {
                t.location = text(pc->dictionary(), "Physical Interconnect Location");
                t.path = text(pc->dictionary(), "Virtual Interface Location Path");
            }
        }
        // This and the SMART check come after the protocol part of the same pass, so the entry
        // that completes bus and location still contributes its own drive data and flag.
        if (!t.characteristics && os::registry_find(e->properties, "Device Characteristics"))
            t.characteristics = e;
        t.smart = t.smart || flag(e, "SMART Capable");
    }
    return t;
}

const os::RegistryDictionary& characteristics(const Transport& t)
{
    // The function returns a reference, so the empty dictionary has to be static to outlive the
    // call. Otherwise the reference points into the registry, which must stay alive while it is
    // used.
    static const os::RegistryDictionary none;
    return t.characteristics ? os::registry_find(t.characteristics->properties, "Device Characteristics")->dictionary()
                             : none;
}

}  // namespace

// Three media stacked on each other: sdb, its partition sdb1, and dm-0 mapped on sdb1. The
// partition hangs below its disk in the registry, while the mapped device stands as a whole medium
// of its own.
TEST(DeviceRegistry, ACardInAUsbReaderAndTheVolumeMappedOnIt)
{
    Machine m;
    m.sys.add_disk("sdb", 8, 16, Host::Usb, true, 62333952);
    // The trailing blanks are the padding of fixed-width SCSI fields. They must be gone from both
    // the medium's name, where one blank joins vendor and model, and the characteristics.
    m.sys.set_attribute("sdb", "device/vendor", "Generic ");
    m.sys.set_attribute("sdb", "device/model", "STORAGE DEVICE  ");
    m.usb_attribute("sdb", "serial", "000000001206");
    m.usb_attribute("sdb", "product", "USB3.0 Card Reader");
    m.sys.add_partition("sdb", "sdb1", 1, 8, 17, 8192, 62325760);
    m.sys.add_stacked("dm-0", 253, 0, {"sdb1"});
    // Behind USB the short serial must not surface as the drive's Serial Number, and the table's
    // id must not become the disk's UUID; both are checked as absent below.
    m.udev(8, 16, "E:ID_PART_TABLE_TYPE=dos\nE:ID_PART_TABLE_UUID=1234abcd\nE:ID_SERIAL_SHORT=ignored\n");
    m.udev(8, 17, "S:disk/by-label/CARD\nE:ID_FS_TYPE=vfat\nE:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0xc\n"
                  "E:ID_PART_ENTRY_UUID=1234abcd-01\n");
    os::DeviceRegistry reg = m.read();

    const os::RegistryEntry* disk = reg.mediaWithBSDName("sdb");
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->className, "IOMedia");
    EXPECT_EQ(disk->name, "Generic STORAGE DEVICE");
    // sysfs counts size in 512-byte sectors whatever the logical block size, and the registry
    // gives bytes: 62333952 * 512 = 31914983424.
    EXPECT_EQ(os::registry_find(disk->properties, "Size")->number(), 62333952ull * 512);
    EXPECT_EQ(os::registry_find(disk->properties, "Preferred Block Size")->number(), 512u);
    EXPECT_TRUE(flag(disk, "Whole"));
    EXPECT_FALSE(flag(disk, "Leaf"));
    EXPECT_TRUE(flag(disk, "Writable"));
    EXPECT_TRUE(flag(disk, "Ejectable"));
    EXPECT_TRUE(flag(disk, "Removable"));
    EXPECT_EQ(text(disk->properties, "Content"), "FDisk_partition_scheme");
    EXPECT_EQ(text(disk->properties, "Content Hint"), "FDisk_partition_scheme");
    EXPECT_EQ(text(disk->properties, "UUID"), "<absent>");

    const os::RegistryEntry* card = reg.mediaWithBSDName("sdb1");
    ASSERT_TRUE(card);
    EXPECT_EQ(reg.parent(*card), disk);
    EXPECT_FALSE(flag(card, "Whole"));
    EXPECT_FALSE(flag(card, "Leaf")) << "dm-0 is built on it";
    EXPECT_TRUE(flag(card, "Ejectable"));
    EXPECT_EQ(text(card->properties, "Content"), "0xc");
    EXPECT_EQ(text(card->properties, "UUID"), "1234ABCD-01");
    EXPECT_EQ(os::registry_find(card->properties, "Size")->number(), 62325760ull * 512);

    Transport t = walk(reg, *card);
    EXPECT_EQ(t.bus, "USB");
    EXPECT_EQ(t.location, "External");
    EXPECT_FALSE(t.smart);
    EXPECT_EQ(text(characteristics(t), "Vendor Name"), "Generic");
    EXPECT_EQ(text(characteristics(t), "Product Name"), "STORAGE DEVICE");
    // Behind USB the drive's serial is the USB device's.
    EXPECT_EQ(text(characteristics(t), "Serial Number"), "<absent>");
    const os::RegistryEntry* usb = reg.ancestor(*card, "IOUSBDevice");
    ASSERT_TRUE(usb);
    EXPECT_EQ(text(usb->properties, "USB Serial Number"), "000000001206");
    EXPECT_EQ(text(usb->properties, "USB Product Name"), "USB3.0 Card Reader");
    EXPECT_FALSE(reg.ancestor(*card, "IOUSBDevice", 3)) << "the search is bounded";

    const os::RegistryEntry* mapped = reg.mediaWithBSDName("dm-0");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(flag(mapped, "Whole"));
    EXPECT_TRUE(flag(mapped, "Leaf"));
    EXPECT_FALSE(reg.ancestor(*mapped, "IOMedia"));
    EXPECT_EQ(text(mapped->properties, "Content"), "");
}

TEST(DeviceRegistry, EmptySlotsUnboundLoopsAndExtendedContainersAreNoMedia)
{
    Machine m;
    m.sys.add_disk("sdc", 8, 32, Host::Usb, true, 0);  // a reader without a card
    m.sys.add_loop("loop1", 1, "");
    m.sys.add_disk("sdd", 8, 48, Host::Sata, false, 1048576);
    m.sys.add_partition("sdd", "sdd1", 1, 8, 49, 2048, 204800);
    // sdd2 starts where sdd1 ends, 2048 + 204800 = 206848, and has the 2 sectors Linux reports for
    // an extended partition. sdd5 is the logical partition inside it, starting 2048 sectors
    // further on.
    m.sys.add_partition("sdd", "sdd2", 2, 8, 50, 206848, 2);
    m.sys.add_partition("sdd", "sdd5", 5, 8, 53, 208896, 204800);
    m.udev(8, 48, "E:ID_PART_TABLE_TYPE=dos\n");
    m.udev(8, 49, "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x83\n");
    m.udev(8, 50, "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x5\n");
    m.udev(8, 53, "E:ID_PART_ENTRY_SCHEME=dos\nE:ID_PART_ENTRY_TYPE=0x83\n");

    std::vector<std::string> names;
    os::DeviceRegistry reg = m.read();
    for (const os::RegistryEntry* e : reg.media())
        names.push_back(os::registry_find(e->properties, "BSD Name")->string());
    // The comparison covers order as well as content: the disk, then its partitions. Left out are
    // sdc with size 0, the unbound loop1, and sdd2 with type 0x5.
    EXPECT_EQ(names, (std::vector<std::string>{"sdd", "sdd1", "sdd5"}));

    // Without udev's word the container is told by the size the kernel
    // gives it; the others have no content named.
    m.roots.udev = m.dir / "no-udev";
    os::DeviceRegistry bare = m.read();
    EXPECT_FALSE(bare.mediaWithBSDName("sdd2"));
    ASSERT_TRUE(bare.mediaWithBSDName("sdd5"));
    EXPECT_EQ(text(bare.mediaWithBSDName("sdd5")->properties, "Content"), "");

    // Nothing of the empty reader shows, not even its USB device.
    for (const os::RegistryEntry& e : bare.entries())
        EXPECT_NE(e.className, "IOUSBDevice");
}

TEST(DeviceRegistry, BusLocationAndDriveOfEachKindOfHost)
{
    Machine m;
    // The card is not marked removable here, yet the table below wants it ejectable, so that flag
    // cannot rest on the removable attribute alone.
    m.sys.add_disk("mmcblk0", 179, 0, Host::Mmc, false, 31116288);
    m.sys.set_attribute("mmcblk0", "device/name", "SD32G");
    m.sys.set_attribute("mmcblk0", "device/serial", "0x1a2b3c4d");
    m.sys.set_attribute("mmcblk0", "device/type", "SD");
    m.sys.set_attribute("mmcblk0", "queue/rotational", "0");
    m.sys.add_partition("mmcblk0", "mmcblk0p1", 1, 179, 1, 8192, 31108096);
    m.sys.add_disk("sda", 8, 0, Host::Sata, false, 976773168);
    m.sys.set_attribute("sda", "device/vendor", "ATA     ");
    m.sys.set_attribute("sda", "device/model", "HDD 500G");
    m.sys.set_attribute("sda", "queue/rotational", "1");
    m.sys.set_attribute("sda", "queue/logical_block_size", "4096");
    m.udev(8, 0, "E:ID_SERIAL_SHORT=WD-1234\n");
    m.sys.add_disk("nvme0n1", 259, 0, Host::Nvme, false, 1000215216);
    m.sys.set_attribute("nvme0n1", "device/model", "Fast SSD");
    m.sys.set_attribute("nvme0n1", "device/serial", "S5GXNX0R");
    m.sys.set_attribute("nvme0n1", "queue/rotational", "0");
    m.sys.add_loop("loop0", 0, "/home/user/.x.img", 20480);
    os::DeviceRegistry reg = m.read();

    // The "<absent>" columns of loop0 are what text() gives when no entry on the walk describes a
    // drive: characteristics() then hands it the empty dictionary.
    struct Case {
        const char* media;
        const char* bus;
        const char* location;
        bool smart;
        bool ejectable;
        const char* product;
        const char* serial;
        const char* mediumType;
    } cases[] = {
        {"mmcblk0p1", "Secure Digital", "Internal", false, true, "SD32G", "0x1a2b3c4d", "Solid State"},
        {"sda", "SATA", "Internal", true, false, "HDD 500G", "WD-1234", "Rotational"},
        {"nvme0n1", "PCI", "Internal", true, false, "Fast SSD", "S5GXNX0R", "Solid State"},
        {"loop0", "Virtual Interface", "File", false, true, "<absent>", "<absent>", "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        const os::RegistryEntry* media = reg.mediaWithBSDName(c.media);
        // A missing medium ends the whole test here, which is why the lines after the loop may
        // dereference these same media unchecked.
        ASSERT_TRUE(media);
        Transport t = walk(reg, *media);
        EXPECT_EQ(t.bus, c.bus);
        EXPECT_EQ(t.location, c.location);
        EXPECT_EQ(t.smart, c.smart);
        EXPECT_EQ(flag(media, "Ejectable"), c.ejectable);
        EXPECT_EQ(text(characteristics(t), "Product Name"), c.product);
        EXPECT_EQ(text(characteristics(t), "Serial Number"), c.serial);
        EXPECT_EQ(text(characteristics(t), "Medium Type"), c.mediumType);
    }

    const os::RegistryEntry* host = reg.ancestor(*reg.mediaWithBSDName("mmcblk0p1"), "IOSDHost");
    ASSERT_TRUE(host);
    const os::RegistryValue* card = os::registry_find(host->properties, "Card Characteristics");
    ASSERT_TRUE(card);
    EXPECT_EQ(text(card->dictionary(), "Card Type"), "SD");
    EXPECT_EQ(text(card->dictionary(), "Product Name"), "SD32G");

    EXPECT_EQ(walk(reg, *reg.mediaWithBSDName("loop0")).path, "/home/user/.x.img");
    EXPECT_EQ(os::registry_find(reg.mediaWithBSDName("sda")->properties, "Preferred Block Size")->number(), 4096u);
}

// A class/block link that leads out of the sysfs tree names no device.
TEST(DeviceRegistry, DevicesOutsideTheSysfsTreeAreIgnored)
{
    Machine m;
    m.sys.add_disk("sda", 8, 0, Host::Sata, false, 2048);
    lutest::TempDir elsewhere;
    // The folder looks like a real block device, with a size and a number, so the place it lies in
    // is the one reason to turn it down.
    lutest::write_file(elsewhere / "size", "2048\n");
    lutest::write_file(elsewhere / "dev", "8:16\n");
    std::filesystem::create_symlink(elsewhere.path(), m.sys.root() + "/class/block/sdb");

    EXPECT_EQ(os::block_sysfs_path("sdb", m.sys.root()), "");
    // The path comes back relative to the sysfs root, and nine characters are just enough for
    // "/devices/". A good link still resolves beside the bad one.
    EXPECT_EQ(os::block_sysfs_path("sda", m.sys.root()).substr(0, 9), "/devices/");
    os::DeviceRegistry reg = m.read();
    EXPECT_TRUE(reg.mediaWithBSDName("sda"));
    EXPECT_FALSE(reg.mediaWithBSDName("sdb"));
}

// A card goes into an empty reader and out again: each change event, read
// against sysfs at that moment, makes the disk's medium appear and go.
TEST(DeviceRegistry, ACardComingAndGoingFollowsTheChangeEvents)
{
    Machine m;
    m.sys.add_disk("sdb", 8, 16, Host::Usb, true, 0);
    os::FakeUeventSource events;
    EXPECT_FALSE(m.read().mediaWithBSDName("sdb"));

    for (const char* size : {"7744512", "0"}) {
        m.sys.set_attribute("sdb", "size", size);
        // The kernel's form is action@path, then KEY=value fields parted by NUL bytes. The NULs
        // are added as single characters because one inside a literal would end it when it is
        // appended as a C string.
        std::string raw = std::string("change@/devices/pci0000:00/0000:00:14.0/usb0/0-1/0-1:1.0/host0/target0:0:0/"
                                      "0:0:0:0/block/sdb") +
                          '\0' + "ACTION=change" + '\0' + "SUBSYSTEM=block" + '\0' + "DISK_MEDIA_CHANGE=1";
        ASSERT_TRUE(events.pushRaw(raw.data(), raw.size()));

        os::Uevent e;
        ASSERT_TRUE(os::wait_uevent(events, e, 1000));
        EXPECT_EQ(e.name, "sdb");
        os::DeviceRegistry reg = m.read();
        const os::RegistryEntry* disk = reg.mediaWithBSDName(e.name);
        if (std::string(size) == "0") {
            EXPECT_FALSE(disk);
        } else {
            ASSERT_TRUE(disk);
            EXPECT_EQ(os::registry_find(disk->properties, "Size")->number(), 7744512ull * 512);
        }
    }
}

// As root, on this machine's own sysfs: a loop device over an image is a
// whole, ejectable medium whose driver names the image.
TEST(DeviceRegistry, ALoopDeviceOnThisMachine)
{
    lutest::TempDir dir;
    std::string image = dir / "card.img";
    ASSERT_EQ(lutest::run({"truncate", "-s", "16M", image}), 0);
    std::string out;
    ASSERT_EQ(lutest::run({"mkfs.vfat", image}, &out), 0);
    // Declared after dir and so destroyed before it: the image file outlasts the loop object that
    // uses it.
    lutest::LoopDevice loop(image);
    if (!loop.attached())
        GTEST_SKIP() << "attaching loop devices needs root";

    os::DeviceRegistry reg = os::DeviceRegistry::read();
    const os::RegistryEntry* media = reg.mediaWithBSDName(loop.name());
    ASSERT_TRUE(media);
    EXPECT_EQ(os::registry_find(media->properties, "Size")->number(), 16ull << 20);
    EXPECT_TRUE(flag(media, "Whole"));
    EXPECT_TRUE(flag(media, "Ejectable"));
    EXPECT_EQ(text(media->properties, "Content"), "");
    Transport t = walk(reg, *media);
    EXPECT_EQ(t.bus, "Virtual Interface");
    EXPECT_EQ(t.location, "File");
    EXPECT_EQ(t.path, image);
}
