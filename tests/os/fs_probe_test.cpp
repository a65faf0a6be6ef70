// The file-system prober on image files made by the real mkfs tools, and
// on what udev's database says when the device cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/fs_probe.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/test_support.h"

namespace {

// A 64 MiB image made by the given tool (the image path is appended).
std::string make_image(const lutest::TempDir& dir, const std::string& name, std::vector<std::string> mkfs)
{
    std::string path = dir / name;
    if (lutest::run({"truncate", "-s", "64M", path}) != 0)
        return std::string();
    // mkfs was taken by value, so adding the path leaves the caller's table row as it was. A
    // failing tool gives an empty path, which the caller must check.
    mkfs.push_back(path);
    std::string out;
    if (lutest::run(mkfs, &out) != 0)
        return std::string();
    return path;
}

}  // namespace

TEST(FsProbe, ImageFilesGiveTheirTypeCodesAndDetails)
{
    // A null uuid means the tool draws a random one, so there is nothing to compare. ext4 is
    // expected under ext3's code, with journaled set, while ext2 has its own code and reports 0.
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;
        uint32_t fstype;
        int journaled;  // -1 not reported
        const char* uuid;
        const char* label;
    } cases[] = {
        {"fat", {"mkfs.vfat", "-n", "CARD", "-i", "1234ABCD"}, os::FS_TYPE_FAT, -1, "1234-ABCD", "CARD"},
        {"exfat", {"mkfs.exfat", "-L", "X"}, os::FS_TYPE_EXFAT, -1, nullptr, "X"},
        {"ext4", {"mkfs.ext4", "-q", "-F", "-U", "d4767571-56e0-49ff-804f-4eff38397dfc"}, os::FS_TYPE_EXT3, 1,
         "d4767571-56e0-49ff-804f-4eff38397dfc", ""},
        {"ext2", {"mkfs.ext2", "-q", "-F"}, os::FS_TYPE_EXT2, 0, nullptr, ""},
        {"gpt", {"sgdisk", "-o"}, os::FS_TYPE_NONE, -1, nullptr, ""},
    };
    lutest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = make_image(dir, c.name, c.mkfs);
        ASSERT_FALSE(image.empty());
        os::FsProbeResult r;
        std::string error;
        ASSERT_TRUE(os::probe_path(image, r, &error)) << error;
        ASSERT_TRUE(r.fstype.has_value());
        EXPECT_EQ(*r.fstype, c.fstype);
        // Rows with 0 or 1 want a value here and rows with -1 want none. This check is not fatal,
        // so the guard below tests r.journaled again before dereferencing it.
        EXPECT_EQ(r.journaled.has_value(), c.journaled >= 0);
        if (c.journaled >= 0 && r.journaled) {
            EXPECT_EQ(*r.journaled, c.journaled == 1);
        }
        if (c.uuid) {
            EXPECT_EQ(r.uuid, c.uuid);
        }
        EXPECT_EQ(r.name, c.label);
        // A partition table has no volume UUID; its own id stands in.
        EXPECT_EQ(r.genuuid.empty(), c.fstype != os::FS_TYPE_NONE);
        EXPECT_FALSE(r.hardwareLocked.has_value());  // files have no lock switch
    }
}

TEST(FsProbe, BlankAndMissingImages)
{
    lutest::TempDir dir;
    std::string blank = dir / "blank";
    // One MiB of zeros has no signature to find. That is still a successful probe, with fstype
    // left unset, whereas a file that is not there is a failure.
    lutest::write_file(blank, std::string(1 << 20, '\0'));
    os::FsProbeResult r;
    EXPECT_TRUE(os::probe_path(blank, r));
    EXPECT_FALSE(r.fstype.has_value());

    std::string error;
    EXPECT_FALSE(os::probe_path(dir / "missing", r, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

// Raid and LVM members give 0x8000, and types without a code of their own, such as btrfs and swap,
// give 0x7fff. The codes are written as numbers, so a changed constant shows up here.
TEST(FsProbe, TypeNamesMapToCodes)
{
    struct Case {
        const char* type;
        const char* usage;
        uint32_t code;
    } cases[] = {
        {"vfat", "filesystem", 10}, {"exfat", "filesystem", 13},  {"ntfs", "filesystem", 11},
        {"ext2", "filesystem", 0},  {"ext3", "filesystem", 1},    {"ext4", "filesystem", 1},
        {"hfs", "filesystem", 2},   {"hfsplus", "filesystem", 3}, {"iso9660", "filesystem", 7},
        {"udf", "filesystem", 9},   {"linux_raid_member", "raid", 0x8000},
        {"LVM2_member", "raid", 0x8000}, {"btrfs", "filesystem", 0x7fff}, {"swap", "other", 0x7fff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os::fs_type_code(c.type, c.usage), c.code) << c.type;
}

TEST(FsProbe, UdevPropertiesStandInForAnUnreadableDevice)
{
    // The encoded label wins over the plain one, in which the blank has become an underscore:
    // MY\x20CARD\x5c decodes to "MY CARD" and a backslash, 0x20 being the blank and 0x5c the
    // backslash.
    os::FsProbeResult fat = os::probe_result_from_udev({{"ID_FS_TYPE", "vfat"},
                                                        {"ID_FS_USAGE", "filesystem"},
                                                        {"ID_FS_UUID", "1234-ABCD"},
                                                        {"ID_FS_LABEL", "MY_CARD"},
                                                        {"ID_FS_LABEL_ENC", "MY\\x20CARD\\x5c"}});
    EXPECT_EQ(fat.fstype.value_or(0), 10u);
    EXPECT_EQ(fat.uuid, "1234-ABCD");
    EXPECT_EQ(fat.name, "MY CARD\\");

    os::FsProbeResult member = os::probe_result_from_udev({{"ID_FS_TYPE", "LVM2_member"}, {"ID_FS_USAGE", "raid"}});
    EXPECT_EQ(member.fstype.value_or(0), 0x8000u);

    os::FsProbeResult table =
        os::probe_result_from_udev({{"ID_PART_TABLE_TYPE", "gpt"}, {"ID_PART_TABLE_UUID", "aa-bb"}});
    EXPECT_EQ(table.fstype.value_or(0), 0x8000u);
    EXPECT_EQ(table.genuuid, "aa-bb");

    os::FsProbeResult ext3 = os::probe_result_from_udev({{"ID_FS_TYPE", "ext3"}});
    EXPECT_TRUE(ext3.journaled.value_or(false));

    EXPECT_FALSE(os::probe_result_from_udev({}).fstype.has_value());
}

TEST(FsProbe, NamesFromTheMediumAreCleaned)
{
    EXPECT_EQ(os::clean_medium_text("CARD"), "CARD");
    // The literal is split because "\x01B" would be read as one hex escape. The control bytes
    // 0x01, newline and 0x7f are dropped without a substitute.
    EXPECT_EQ(os::clean_medium_text("A\x01" "B\n\x7f"), "AB");
    EXPECT_EQ(os::clean_medium_text("caf\xc3\xa9"), "caf\xc3\xa9");
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, encoded as ef bf bd; the
    // valid pair c3 a9 above stays.
    EXPECT_EQ(os::clean_medium_text("bad\xff"), "bad\xef\xbf\xbd");
}

// No device node to open (as for a user without read rights): udev's entry
// for the device number sysfs gives answers, the lock switch from sysfs.
TEST(FsProbe, ADeviceThatCannotBeOpenedIsAnsweredFromUdev)
{
    lutest::TempDir dir;
    lutest::FakeSysfs sys{dir / "sys"};
    sys.add_disk("sdb", 8, 16, lutest::Host::Usb, true);
    // The number 8:17 joins the pieces: sysfs gives it for sdb1, and it names the record b8:17
    // written below. The disk's own 8:16 gets no record.
    sys.add_partition("sdb", "sdb1", 1, 8, 17);
    sys.set_attribute("sdb1", "ro", "1");
    std::filesystem::create_directories(dir / "run/udev/data");
    lutest::write_file(dir / "run/udev/data/b8:17",
                       "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_FS_UUID=1234-ABCD\n"
                       "E:ID_FS_LABEL_ENC=CARD\n");
    os::SystemRoots roots = os::SystemRoots::under(dir.path());

    os::FsProbeResult r;
    std::string error;
    ASSERT_TRUE(os::probe_block_device("sdb1", r, roots, &error)) << error;
    EXPECT_EQ(r.fstype.value_or(0), 10u);
    EXPECT_EQ(r.uuid, "1234-ABCD");
    EXPECT_EQ(r.name, "CARD");
    EXPECT_TRUE(r.hardwareLocked.value_or(false));

    // The disk has no entry in udev's database: nothing to answer with.
    EXPECT_FALSE(os::probe_block_device("sdb", r, roots, &error));
}

TEST(FsProbe, OnlyPlainKernelNamesAreProbed)
{
    lutest::TempDir dir;
    os::SystemRoots roots = os::SystemRoots::under(dir.path());
    os::FsProbeResult r;
    // "nosuch" is a well-formed name that fails for want of a device. The error string is new in
    // each pass, so an old message cannot satisfy the check on it.
    for (const char* name : {"", ".", "..", "../etc/passwd", "sdb/..", "nosuch"}) {
        std::string error;
        EXPECT_FALSE(os::probe_block_device(name, r, roots, &error)) << name;
        EXPECT_FALSE(error.empty());
    }
}

// The probe tool's identity answer carries any bytes a card's label holds,
// one property a line; text that is not such lines (a property list) is
// refused rather than half taken.
TEST(FsProbe, IdentityTextCarriesEveryByteAndRefusesOtherText)
{
    // The values hold what could break a line format: a newline, an equals sign, a backslash, a
    // byte that is not UTF-8, and an encoded \x20 that must come back as those four characters,
    // not as a blank.
    const os::UdevProperties props = {
        {"ID_FS_LABEL_ENC", "A\\x20B"},
        {"ID_PART_ENTRY_NAME", "new\nline=\\ tab\t\x7f end\xff"},
        {"ID_PART_TABLE_TYPE", "dos"},
        {"ID_FS_UUID", ""},
    };
    os::UdevProperties back;
    ASSERT_TRUE(os::parse_identity_text(os::identity_text(props), back));
    EXPECT_EQ(back, props);
    EXPECT_TRUE(os::parse_identity_text("", back));
    EXPECT_TRUE(back.empty());
    // Refused in turn: a property list, a line with no newline at its end, a line with no key, and
    // a key in lower case.
    for (const char* other : {"<?xml version=\"1.0\"?>\n<plist/>\n", "ID_FS_TYPE=vfat", "=x\n", "id_fs=x\n"})
        EXPECT_FALSE(os::parse_identity_text(other, back)) << other;
}
