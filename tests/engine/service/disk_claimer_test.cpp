// The disk claimer on real loop devices: while a disk is claimed the kernel
// refuses mounts of its partitions (and only of its partitions); a mounted
// partition is unmounted to get the claim; only whole disks are claimed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/service/disk_claimer.h"
#include "engine/service/disk_imager.h"
#include "imager_fixtures.h"
#include "loop_device.h"
#include "test_support.h"

using orvane::DiskClaimer;

namespace {

// A 64 MiB loop device with one ext4 partition.
struct Ext4Disk {
    // A constructor cannot return a failure, so each step that fails leaves its reason in why and
    // returns at once. The partition table goes into the plain file before the loop device is
    // made, so the kernel has a table to read when the device appears.
    explicit Ext4Disk(const lutest::TempDir& dir, const std::string& name)
    {
        const std::string image = dir / name;
        lutest::run({"truncate", "-s", "64M", image});
        std::string out;
        // Partition 1 runs from sector 2048, which is 1 MiB in, to the last usable sector, since
        // sgdisk takes 0 as the default end.
        if (lutest::run({"sgdisk", "-n", "1:2048:0", image}, &out) != 0) {
            why = "sgdisk: " + out;
            return;
        }
        loop = std::make_unique<lutest::LoopDevice>(image, true);
        if (!loop->ok()) {
            why = loop->why();
            return;
        }
        partition = loop->partition(1);
        if (partition.empty()) {
            why = "the kernel shows no partition node for " + loop->device();
            return;
        }
        if (lutest::run({"mkfs.ext4", "-q", "-F", partition}, &out) != 0)
            why = "mkfs.ext4: " + out;
    }
    bool ok() const { return why.empty(); }

    // Stays null when sgdisk fails, so callers check ok() before they use loop->device().
    std::unique_ptr<lutest::LoopDevice> loop;
    std::string partition;
    std::string why;
};

// A fresh mount point under dir.
std::string folder(const lutest::TempDir& dir, const std::string& name)
{
    // The result of mkdir is not looked at: if the folder could not be made, the mount on it fails
    // and reports that.
    const std::string path = dir / name;
    ::mkdir(path.c_str(), 0700);
    return path;
}

}  // namespace

TEST(DiskClaimer, OnlyAWholeDiskIsClaimed)
{
    imagerfx::ConsoleCapture console;
    DiskClaimer none("/nonexistent/disk");
    EXPECT_FALSE(none.isClaimed());
    // The constructor has already tried and failed. Asking again is allowed and fails the same
    // way.
    EXPECT_FALSE(none.claim());
    EXPECT_TRUE(console.has("Couldn't make disk for /nonexistent/disk"));
    none.unclaim();  // nothing held: nothing to give back
    EXPECT_FALSE(console.has("***** Unclaiming disk ****"));
}

TEST(DiskClaimer, ClaimKeepsMountsOffTheDiskUntilGivenBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    // Locals are destroyed in reverse order: the claimer goes before the loop devices, and these
    // before the folder with their image files.
    lutest::TempDir dir;
    Ext4Disk disk(dir, "a.img");
    if (!disk.ok())
        GTEST_SKIP() << disk.why;
    // The second disk is the control: its mount must succeed while the first is refused, which
    // ties the refusal to the claimed disk and not to mounting as such.
    Ext4Disk other(dir, "b.img");
    if (!other.ok())
        GTEST_SKIP() << other.why;

    imagerfx::ConsoleCapture console;
    // The constructor makes the claim itself, so the console has to be captured before this line.
    // The pointer lets the test choose when the destructor runs.
    auto claimer = std::make_unique<DiskClaimer>(disk.loop->device());
    ASSERT_TRUE(claimer->isClaimed());
    {
        lutest::ScopedMount refused(disk.partition, folder(dir, "m1"), "ext4");
        EXPECT_FALSE(refused.ok());
        lutest::ScopedMount elsewhere(other.partition, folder(dir, "m2"), "ext4");
        EXPECT_TRUE(elsewhere.ok()) << elsewhere.error();
    }
    // Asking again keeps the claim without a second open.
    EXPECT_TRUE(claimer->claim());
    EXPECT_EQ(console.count("***** Claiming disk ****"), 1u);

    claimer->unclaim();
    EXPECT_FALSE(claimer->isClaimed());
    EXPECT_TRUE(console.has("***** Unclaiming disk ****"));
    {
        // The same partition with the same file system now mounts, so the refusal above came from
        // the claim and not from a broken volume.
        lutest::ScopedMount allowed(disk.partition, folder(dir, "m3"), "ext4");
        EXPECT_TRUE(allowed.ok()) << allowed.error();
    }
    // Destroying an unclaimed claimer gives nothing back twice.
    claimer.reset();
    EXPECT_EQ(console.count("***** Unclaiming disk ****"), 1u);
}

TEST(DiskClaimer, MountedPartitionIsUnmountedForTheClaim)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    Ext4Disk disk(dir, "a.img");
    if (!disk.ok())
        GTEST_SKIP() << disk.why;
    // The mount must be in place before the claimer is made, as the claimer's constructor does the
    // unmounting.
    lutest::ScopedMount mounted(disk.partition, folder(dir, "m"), "ext4");
    ASSERT_TRUE(mounted.ok()) << mounted.error();

    DiskClaimer claimer(disk.loop->device());
    EXPECT_TRUE(claimer.isClaimed());
    // The kernel's own list of mounts shows that the volume is really gone, and not only that the
    // claimer says it holds the disk.
    std::string mounts = lutest::read_file("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(dir / "m"), std::string::npos);
}

TEST(DiskClaimer, PartitionPathIsRefusedAndTheImagerFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    Ext4Disk disk(dir, "a.img");
    if (!disk.ok())
        GTEST_SKIP() << disk.why;

    imagerfx::ConsoleCapture console;
    {
        DiskClaimer claimer(disk.partition);
        EXPECT_FALSE(claimer.isClaimed());
    }
    EXPECT_TRUE(console.has("Couldn't make disk for " + disk.partition));

    // At 4096 bytes the image fits easily into the partition, so its size cannot be the reason for
    // the failure below.
    lutest::write_file(dir / "raw.img", std::string(4096, 'x'));
    orvane::DiskImagerOperation op(dir / "raw.img", disk.partition);
    std::shared_ptr<orvane::Error> error;
    bool called = false;
    // The callback's assignment also returns true, so it never asks for a stop. Since called stays
    // false, the claim must fail before the first progress value.
    EXPECT_FALSE(op.execute([&](double) { return called = true; }, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "OV::DiskImager");
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->message().str(), "Failed to claim disk.");
    EXPECT_FALSE(called);
}

namespace {

// The imager's error for image on device; empty when it succeeded.
std::string imagerError(const std::string& image, const std::string& device, bool* progressed)
{
    orvane::DiskImagerOperation op(image, device);
    std::shared_ptr<orvane::Error> error;
    *progressed = false;
    if (op.execute([&](double) { return *progressed = true; }, &error))
        return std::string();
    // A failure without an error object still gives a text, because an empty string means success
    // to the callers.
    return error ? error->message().str() : std::string("no error");
}

// A card whose ext4 partition is mounted at where (root only).
class MountedCard : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies use disk and
    // mount without checking them.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        disk = std::make_unique<Ext4Disk>(dir, "a.img");
        // As root the card can always be made: a failure is the test's.
        if (!disk->ok())
            FAIL() << disk->why;
        where = folder(dir, "m");
        mount = std::make_unique<lutest::ScopedMount>(disk->partition, where, "ext4");
        ASSERT_TRUE(mount->ok()) << mount->error();
    }
    bool mounted() const
    {
        // The blanks on both sides match the whole mount point field, so a mount at a longer path
        // that starts with where is not taken for it.
        return lutest::read_file("/proc/self/mountinfo").find(" " + where + " ") != std::string::npos;
    }

    // Members are destroyed from the last to the first: the mount goes before the loop device
    // under it, and the folder with the image file goes last.
    lutest::TempDir dir;
    std::unique_ptr<Ext4Disk> disk;
    std::string where;
    std::unique_ptr<lutest::ScopedMount> mount;
};

}  // namespace

TEST_F(MountedCard, AnImageRefusedForItsSizeLeavesTheCardMounted)
{
    // The image is measured before the claim, which would unmount the card.
    lutest::write_file(dir / "empty.bin", "");
    // 65 MiB is 68157440 bytes, 1 MiB more than the 67108864 bytes of the disk.
    lutest::run({"truncate", "-s", "65M", dir / "big.bin"});
    struct Case {
        const char* file;
        std::string message;
    } cases[] = {
        {"big.bin", "The image (68157440 bytes) is larger than the disk (67108864 bytes)."},
        {"empty.bin", "The image is empty."},
    };
    for (const Case& c : cases) {
        // Starts as true so that the false checked below can only have been stored by
        // imagerError().
        bool progressed = true;
        EXPECT_EQ(imagerError(dir / c.file, disk->loop->device(), &progressed), c.message) << c.file;
        EXPECT_FALSE(progressed) << c.file;
        // Both cases share one mounted card, so an unmount in the first would show in the second
        // too.
        EXPECT_TRUE(mounted()) << c.file;
    }
}

TEST_F(MountedCard, AClaimRefusedByABusyVolumeNamesIt)
{
    // A file open on the volume keeps it from being unmounted.
    const int held = ::open((where + "/held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    const std::string refusal = "cannot unmount " + where + ": " + std::strerror(EBUSY);
    {
        // This claimer ends with its block, before the imager makes a claim of its own on the same
        // disk.
        DiskClaimer claimer(disk->loop->device());
        EXPECT_FALSE(claimer.isClaimed());
        EXPECT_EQ(claimer.failure(), refusal);
    }
    lutest::write_file(dir / "raw.img", std::string(4096, 'x'));
    bool progressed = true;
    // The imager puts the claimer's failure() text between its own words and a full stop. With no
    // such text the message is just "Failed to claim disk."
    EXPECT_EQ(imagerError(dir / "raw.img", disk->loop->device(), &progressed),
              "Failed to claim disk: " + refusal + ".");
    EXPECT_FALSE(progressed);
    // The file is closed only after this check, but before the fixture is destroyed: while it is
    // open, the volume stays too busy to unmount.
    EXPECT_TRUE(mounted());
    ::close(held);
}
