/*
 * Checks a single disk entry by itself, with no manager and no device behind it. Entries are
 * filled through their setters, and the tests then read back what the entry derives: bus and file
 * system texts, the format name chosen from scheme, file system and children, icons, and volume
 * texts. Only the home volume check looks at the real machine. The log is captured before the
 * first getter runs and read after the last one, because unknown codes are judged by the warnings
 * they leave.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/service/disk.h"
#include "log_capture.h"
#include "utility/fs.h"

namespace {

std::shared_ptr<VH::Disk> disk(int scheme, int fs, int children)
{
    auto d = std::make_shared<VH::Disk>();
    d->setPartitionScheme(scheme);
    d->setFsType(fs);
    // The children are blank entries, since formatName is tested here for how many there are and
    // not for what they hold.
    for (int i = 0; i < children; ++i)
        d->addChild(std::make_shared<VH::Disk>());
    return d;
}

}  // namespace

TEST(Disk, BusAndFileSystemTexts)
{
    LogCapture log;
    const std::pair<int, const char*> buses[] = {
        {0, "Unknown"}, {1, "USB"},   {8, "SD"},          {11, "eSATA"},
        {12, "File"},   {13, "Disk Image"}, {16, "Concatenated RAID"}, {17, ""},
        {-1, ""},
    };
    for (const auto& [code, want] : buses) {
        VH::Disk d;
        d.setBusType(code);
        EXPECT_EQ(d.busName(), want) << code;
    }
    const std::pair<int, const char*> systems[] = {
        {0, ""},      {48, "HFS"},   {49, "HFS"}, {50, "HFS+"}, {64, "FAT"},  {65, "FAT12"},
        {66, "FAT16"}, {67, "FAT32"}, {68, "ExFAT"}, {81, "NTFS"}, {96, "MFS"}, {70, ""},
    };
    for (const auto& [code, want] : systems) {
        VH::Disk d;
        d.setFsType(code);
        EXPECT_EQ(d.fsTypeString(), want) << code;
    }
    std::vector<std::string> lines = log.lines();
    auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("[W]", 0) == 0; });
    // The three are 17 and -1 from the buses and 70 from the file systems. Code 0 is a known value
    // in both tables, so its "Unknown" or empty text adds no warning.
    EXPECT_EQ(warnings, 3) << "unknown codes only";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[W] Unknown bus: 17"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[W] Unknown bus: -1"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[W] fsTypeString: Unknown fs type 70"), 1);
}

TEST(Disk, FormatNameFromSchemeOrFileSystem)
{
    struct Case {
        int scheme, fs, children;
        const char* want;
    };
    // With children the scheme gives the name: 3/67/2 is "MBR" although a file system is set.
    // Scheme 4 and childless entries use the file system's text instead, so 4/67/1 is "FAT32" and
    // 3/0/0 is empty.
    const Case cases[] = {
        {1, 0, 2, "APM"}, {2, 0, 1, "GPT"}, {3, 67, 2, "MBR"}, {4, 67, 1, "FAT32"},
        {0, 67, 2, "Unknown"}, {5, 0, 1, "Unknown"},
        {0, 0, 0, ""}, {4, 68, 0, "ExFAT"}, {3, 0, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disk(c.scheme, c.fs, c.children)->formatName(), c.want)
            << c.scheme << "/" << c.fs << "/" << c.children;
}

TEST(Disk, RecordDefaultsChildrenAndVolume)
{
    VH::Disk d;
    EXPECT_EQ(d.mediaId(), -1);
    EXPECT_TRUE(d.isReadOnly());
    EXPECT_FALSE(d.isImageFile());
    EXPECT_EQ(d.primaryIcon(), nullptr);
    EXPECT_EQ(d.volumeMountPoint(), orvane::u8string());
    EXPECT_THROW(d.childAt(0), std::out_of_range);

    d.setImagePath("/tmp/card.img");
    EXPECT_TRUE(d.isImageFile());
    auto image = std::make_shared<int>(1);
    d.setIcons({image, nullptr});
    EXPECT_EQ(d.primaryIcon(), image.get());
    EXPECT_EQ(d.secondaryIcon(), nullptr);

    // A mount table may hold a name that is not UTF-8: it is shown, not thrown.
    orvane::Volume v;
    v.setMountPoint("/media/u/CARD");
    // The byte 0xFF can't occur in UTF-8, so volumeName gives the three bytes of U+FFFD in its
    // place and keeps "CAN".
    v.setName(std::string("CAN\xff", 4));
    d.setVolume(v);
    EXPECT_EQ(d.volumeMountPoint(), orvane::u8string("/media/u/CARD"));
    EXPECT_EQ(d.volumeName(), orvane::u8string("CAN\xEF\xBF\xBD"));
}

TEST(Disk, HomeVolumeFollowsTheDevicePath)
{
    VH::Disk d;
    d.setDevicePath("/tmp/not-a-disk.img");
    EXPECT_FALSE(d.containsHomeVolume());
    d.setDevicePath("");
    EXPECT_FALSE(d.containsHomeVolume());

    // Only where the home folder (or "/") lies on a listed volume.
    orvane::Volume home = orvane::Volume::volumeForPath(orvane::user_home_directory().str());
    if (home.isValid() && !home.wholeDiskDevice().empty()) {
        d.setDevicePath(home.wholeDiskDevice());
        EXPECT_TRUE(d.containsHomeVolume());
    }
}
