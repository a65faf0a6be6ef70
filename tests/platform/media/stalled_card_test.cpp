// A card that stops answering (every read of it waits ten minutes) beside a
// healthy one, on a machine whose udev keeps no record of them (an empty
// udev root), so that the registry has to read each disk itself: the disk
// list shows the healthy card, read, within the time limit, lists the
// stalled one by what sysfs tells, marked not answering, and the shutdown
// does not wait for the card.

#include <future>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

#include "eio_mount.h"
#include "loop_device.h"
#include "need.h"
#include "platform/media/disks_manager_linux.h"
#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

constexpr auto kIdentityLimit = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::milliseconds(300);
// Two rounds of reads (the disks, then their partitions), each within the
// limit and the kill wait, and room for a loaded machine.
constexpr auto kListBound = 2 * (kIdentityLimit + kKillWait) + std::chrono::seconds(6);

std::string dmprobeTool()
{
    const char* build = std::getenv("LUMIRET_BINARY_DIR");
    return std::filesystem::absolute(std::string(build && *build ? build : ".") + "/bin/dmprobe");
}

const OV::Disk* listed(const std::vector<OV::Disk>& disks, const std::string& device)
{
    for (const OV::Disk& d : disks)
        if (d.devicePath() == device)
            return &d;
    return nullptr;
}

// A healthy card with a partition table and a card whose every read waits
// ten minutes, under loop devices, and a controller reading them with
// neither udev's record nor (unless given) the probe tool.
class StalledCard : public ::testing::Test {
protected:
    lutest::TempDir dir;
    std::optional<lutest::LoopDevice> healthy;
    std::optional<lutest::EioMount> card;
    std::optional<lutest::LoopDevice> stalled;
    std::optional<lutest::EioAbortAtScopeEnd> unblock;
    std::shared_ptr<OV::MediaController> ctl;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        if (!lutest::have_program("sfdisk"))
            FAIL() << "sfdisk (package fdisk) is needed";
        const std::string healthyImage = dir / "healthy.img";
        lutest::write_file(healthyImage, std::string(8u << 20, '\0'));
        lutest::write_file(dir / "table", "label: dos\n2048,,c\n");
        ASSERT_EQ(lutest::run({"sh", "-c", "sfdisk -q '" + healthyImage + "' < '" + (dir / "table") + "'"}), 0);
        healthy.emplace(healthyImage, true, true);
        LUTEST_NEED(*healthy);
        ASSERT_FALSE(healthy->partition(1).empty()) << "the kernel shows the healthy card's partition";

        lutest::write_file(dir / "stalled.img", std::string(8u << 20, '\0'));
        card.emplace(dir / "stalled.img", dir / "mnt", std::vector<lutest::SectorRange>{}, false, 600000);
        LUTEST_NEED(*card);
        stalled.emplace(card->path(), false, true);
        LUTEST_NEED(*stalled);
        // Taken apart in this order, whatever the test did: the FUSE
        // server ends (the reads waiting on it fail), then the loop is
        // detached.
        unblock.emplace(*card);
    }
    void TearDown() override
    {
        if (ctl)
            ctl->shutdown();
        flushMain();
        OV::setMediaController(nullptr);
        ctl.reset();
        unblock.reset();
        stalled.reset();
        card.reset();
        healthy.reset();
    }

    // Starts the controller with the probe tool or without it and waits
    // for its first pass; how long the pass took.
    std::chrono::steady_clock::duration start(bool withTool)
    {
        OV::MediaControllerConfig config;
        std::filesystem::create_directories(dir / "udev/data");
        config.env.roots.udev = dir / "udev";
        std::filesystem::create_directories(dir / "bundle");
        if (withTool) {
            EXPECT_EQ(::access(dmprobeTool().c_str(), X_OK), 0) << dmprobeTool() << " is built with the tests";
            std::filesystem::create_symlink(dmprobeTool(), dir / "bundle/dmprobe");
        }
        config.env.bundlePath = dir / "bundle";
        config.env.identityTimeout = kIdentityLimit;
        config.env.probeKillWait = kKillWait;
        config.env.smartctl = dir / "smartctl";
        config.env.home = dir / "home";
        config.events = std::make_unique<os::FakeUeventSource>();
        config.pollReaders = false;

        Recorder rec({OV::OVMediaNotificationInitialDiscoveryCompleted});
        const auto started = Clock::now();
        ctl = OV::MediaController::create(std::move(config));
        while (rec.count(OV::OVMediaNotificationInitialDiscoveryCompleted) == 0 &&
               Clock::now() - started < kListBound + std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return rec.count(OV::OVMediaNotificationInitialDiscoveryCompleted) > 0 ? Clock::now() - started
                                                                                : Clock::duration::max();
    }
};

TEST_F(StalledCard, IsListedUnreadWhileTheOthersAreReadAndTheShutdownDoesNotWaitForIt)
{
    const auto took = start(true);
    ASSERT_NE(took, Clock::duration::max()) << "the first pass never ended";
    EXPECT_LT(took, kListBound) << "the first pass waited for the card: "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    OV::DisksManagerLinux bridge(ctl, std::chrono::milliseconds(500));
    const std::vector<OV::Disk> disks = bridge.currentDisks();
    const OV::Disk* read = listed(disks, healthy->device());
    ASSERT_TRUE(read) << "the healthy card is listed";
    EXPECT_FALSE(read->isNotAnswering());
    ASSERT_EQ(read->children().size(), 1u) << "its partition table was read";
    const os::RegistryEntry* entry = ctl->registry()->mediaWithBSDName(healthy->name());
    ASSERT_TRUE(entry);
    EXPECT_EQ(os::registry_find(entry->properties, "Content")->string(), "FDisk_partition_scheme");

    const OV::Disk* unread = listed(disks, stalled->device());
    ASSERT_TRUE(unread) << "the stalled card is listed all the same";
    EXPECT_TRUE(unread->isNotAnswering());
    EXPECT_EQ(unread->size(), 8u << 20) << "its size is sysfs's";
    OV::MediaPtr m = ctl->mediaWithBSDName(stalled->name());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isNotAnswering());
    const os::RegistryEntry* unreadEntry = ctl->registry()->mediaWithBSDName(stalled->name());
    ASSERT_TRUE(unreadEntry);
    EXPECT_EQ(os::registry_find(unreadEntry->properties, "Content")->string(), "") << "nothing of it was read";
    // (A partition node a detached loop of the same number left in sysfs
    // for a moment is listed as sysfs tells it, unread as well.)
    if (auto children = m->children()) {
        for (const OV::MediaPtr& child : *children)
            EXPECT_TRUE(child->isNotAnswering()) << child->bsdName();
    }

    // A reload reads it again, on the controller's queue: the list does not
    // wait for it, and it still does not answer.
    const auto reload = Clock::now();
    EXPECT_TRUE(listed(bridge.currentDisks(), stalled->device()));
    EXPECT_LT(Clock::now() - reload, std::chrono::seconds(1));

    // The shutdown cuts the read in flight short and does not wait for
    // the card.
    auto stopped = std::async(std::launch::async, [&] { ctl->shutdown(); });
    ASSERT_EQ(stopped.wait_for(kIdentityLimit + kKillWait + std::chrono::seconds(5)), std::future_status::ready)
        << "the shutdown waits for the card";
    EXPECT_EQ(::access(("/sys/block/" + stalled->name()).c_str(), F_OK), 0) << "the card still stalls";
}

// Without the probe tool beside it the controller reads no disk itself (a
// read here could stall its thread for as long as the card does): both
// cards are listed from sysfs, unread, and the list does not wait.
TEST_F(StalledCard, WithoutTheProbeToolNoDiskIsReadAndTheListDoesNotWait)
{
    const auto took = start(false);
    ASSERT_NE(took, Clock::duration::max()) << "the first pass never ended";
    EXPECT_LT(took, std::chrono::seconds(6)) << "the first pass waited: "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms";
    OV::DisksManagerLinux bridge(ctl, std::chrono::milliseconds(500));
    const std::vector<OV::Disk> disks = bridge.currentDisks();
    for (const std::string& device : {healthy->device(), stalled->device()}) {
        const OV::Disk* d = listed(disks, device);
        ASSERT_TRUE(d) << device;
        EXPECT_EQ(d->size(), 8u << 20) << device;
    }
    const os::RegistryEntry* entry = ctl->registry()->mediaWithBSDName(healthy->name());
    ASSERT_TRUE(entry);
    EXPECT_EQ(os::registry_find(entry->properties, "Content")->string(), "") << "nothing was read";
    auto stopped = std::async(std::launch::async, [&] { ctl->shutdown(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the shutdown waits";
}

}  // namespace
}  // namespace mediatest
