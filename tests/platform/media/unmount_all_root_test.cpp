// Unmounting a real card whose partition holds the file of another loop
// device that is mounted too: the nested volume goes first, and while its
// device still holds the file the card's volume is refused in words, not
// reported free. Root only.

#include <unistd.h>

#include "os/mountinfo.h"
#include "platform/media/mount_backend_linux.h"
#include "platform/media/unmount_all.h"
#include "tests/platform/media/controller_fixture.h"
#include "tests/support/loop_device.h"
#include "need.h"

namespace mediatest {
namespace {

using OV::MediaController;

bool mountedAt(const std::string& folder)
{
    for (const os::MountEntry& e : os::read_mountinfo())
        if (e.mountPoint == folder)
            return true;
    return false;
}

TEST(UnmountAllRoot, LoopVolumeOnACardPartition)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices and mount(2)";
    lutest::TempDir dir;
    const std::string image = dir / "card.img", card = dir / "card", inner = dir / "inner";
    lutest::write_file(image, std::string());
    ASSERT_EQ(truncate(image.c_str(), 32 << 20), 0);
    ASSERT_EQ(lutest::run_with_input({"sfdisk", "-q", image}, "label: dos\n2048,,83\n"), 0);
    lutest::LoopDevice disk(image, true);
    LUTEST_NEED(disk);
    const std::string partition = disk.partition(1);
    ASSERT_FALSE(partition.empty());
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", partition}), 0);
    std::filesystem::create_directories(card);
    std::filesystem::create_directories(inner);
    // The kernel here has no FAT driver: ext4 stands in.
    lutest::ScopedMount cardMount(partition, card, "ext4");
    ASSERT_TRUE(cardMount.ok()) << cardMount.error();
    const std::string photos = card + "/photos.img";
    lutest::write_file(photos, std::string());
    ASSERT_EQ(truncate(photos.c_str(), 8 << 20), 0);
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", photos}), 0);
    auto nested = std::make_unique<lutest::LoopDevice>(photos);
    ASSERT_TRUE(nested->ok()) << nested->why();
    auto innerMount = std::make_unique<lutest::ScopedMount>(nested->device(), inner, "ext4");
    ASSERT_TRUE(innerMount->ok()) << innerMount->error();

    OV::MediaControllerConfig config;
    std::string why;
    config.events = os::open_uevent_source({"block"}, config.env.roots.udev, &why);
    ASSERT_TRUE(config.events) << why;
    config.env.bundlePath = probeFolder();
    config.pollReaders = false;
    config.backend = std::make_shared<OV::RootMountBackend>(os::SystemRoots(), "/proc/self/mountinfo", dir / "media",
                                                            "/usr/bin", dir / "utab");
    config.env.utab = dir / "utab";
    config.unmountTimeout = std::chrono::seconds(30);
    Recorder rec(allMediaNotes());
    Recorder failures({OV::OVMediaNotificationOpFailure});
    std::string busy;
    const uint64_t token = os::NotificationCenter::default_center().add_observer(
        OV::OVMediaNotificationOpFailure, nullptr, [&busy](const os::Notification& n) {
            auto it = n.userInfo.find("OVMediaKeyOpFailureErrorString");
            if (it != n.userInfo.end())
                busy = std::any_cast<std::string>(it->second);
        });
    auto ctl = MediaController::create(std::move(config));
    struct Stop {
        std::shared_ptr<MediaController> c;
        uint64_t token;
        ~Stop()
        {
            c->shutdown();
            os::NotificationCenter::default_center().remove_observer(token);
            flushMain();
            OV::setMediaController(nullptr);
        }
    } stop{ctl, token};
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationInitialDiscoveryCompleted, "*", 1, kRealMachineDiscovery));

    // Other tests attach loop devices too: wait for ours, by their files
    // and mounts.
    const std::string partName = partition.substr(partition.rfind('/') + 1);
    auto ready = [&] {
        for (int i = 0; i < 500; ++i) {
            flushMain();
            MediaPtr d = ctl->mediaWithBSDName(disk.name()), p = ctl->mediaWithBSDName(partName),
                     n = ctl->mediaWithBSDName(nested->name());
            if (d && p && n && d->virtualLocation() == image && n->virtualLocation() == photos && p->isMounted() &&
                n->isMounted())
                return true;
            usleep(20000);
        }
        return false;
    };
    ASSERT_TRUE(ready());
    MediaPtr whole = ctl->mediaWithBSDName(disk.name());
    std::vector<std::string> names;
    for (const MediaPtr& m : OV::UnmountAllController::mountedVolumes(whole))
        names.push_back(m->bsdName());
    EXPECT_EQ(names, (std::vector<std::string>{nested->name(), partName}));

    // The nested volume goes; its device still holds the file, so the
    // card's volume is busy: refused, in words.
    EXPECT_FALSE(OV::UnmountAllController::unmountAllWithMedia(whole, ctl));
    EXPECT_FALSE(mountedAt(inner));
    EXPECT_TRUE(mountedAt(card));
    ASSERT_TRUE(failures.waitFor(OV::OVMediaNotificationOpFailure, partName));
    flushMain();
    EXPECT_EQ(busy, "Device is busy");

    // Once the nested device lets go of its file, the card is free.
    innerMount.reset();
    nested.reset();
    EXPECT_TRUE(OV::UnmountAllController::unmountAllWithMedia(whole, ctl));
    EXPECT_FALSE(mountedAt(card));
}

}  // namespace
}  // namespace mediatest
