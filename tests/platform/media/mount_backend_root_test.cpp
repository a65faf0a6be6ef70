// The root backend on a real loop device: the controller sees it appear,
// mounts it nosuid/nodev, unmounts it, refuses to mount while it is
// claimed, and sees it go. Root only.

#include <future>
#include <unistd.h>

#include "os/mount_utab.h"
#include "os/mountinfo.h"
#include "platform/media/disks_manager_linux.h"
#include "platform/media/mount_backend_linux.h"
#include "tests/platform/media/controller_fixture.h"
#include "tests/support/loop_device.h"
#include "need.h"

namespace mediatest {
namespace {

using OV::MediaController;

TEST(MountBackendLabels, OnlyPlainLabelsNameFolders)
{
    struct Row {
        std::string label, folder;
    } rows[] = {{"CARD", "CARD"}, {"My Card", "My Card"}, {"a/b", ""}, {".", ""}, {"..", ""},
                {"x\ny", ""}, {std::string("a\0b", 3), ""}, {"", ""}, {"...", "..."}};
    for (const Row& r : rows)
        EXPECT_EQ(OV::RootMountBackend::mountNameForLabel(r.label), r.folder) << r.label;
}

// A label that looks like an option is still the label: each tool gets it
// where its option parsing has ended. The volumes show as mounted in the
// fixture table (that is how the controller learns their file systems);
// the tools write the real loop devices behind the fixture's nodes.
TEST_F(ControllerTest, RootBackendRenamesToALabelThatLooksLikeAnOption)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices";
    struct Case {
        std::string name;
        unsigned minor;
        std::vector<std::string> mkfs;
        std::string type;
        std::string label;
    } cases[] = {{"sdc", 32, {"mkfs.vfat"}, "vfat", "-n"},
                 {"sdd", 48, {"mkfs.exfat"}, "exfat", "-i"},
                 {"sde", 64, {"mkfs.ext2", "-q"}, "ext2", "-L"}};
    std::vector<std::unique_ptr<lutest::LoopDevice>> loops;
    std::string table;
    for (const Case& c : cases) {
        const std::string image = dir / (c.name + ".img");
        lutest::write_file(image, std::string());
        ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
        std::vector<std::string> mkfs = c.mkfs;
        mkfs.push_back(image);
        ASSERT_EQ(lutest::run(mkfs), 0) << c.type;
        loops.push_back(std::make_unique<lutest::LoopDevice>(image));
        LUTEST_NEED(*loops.back());
        sys->add_disk(c.name, 8, c.minor, lutest::Host::Usb, true, 16384);
        std::filesystem::create_symlink(loops.back()->device(), dir / ("dev/" + c.name));
        std::filesystem::create_directories(dir / ("mnt-" + c.name));
        table += std::to_string(40 + c.minor) + " 25 8:" + std::to_string(c.minor) + " / " +
                 (dir / ("mnt-" + c.name)) + " rw - " + c.type + " /dev/" + c.name + " rw\n";
    }
    mountinfo(table);
    auto backend = std::make_shared<OV::RootMountBackend>(os::SystemRoots{dir / "sys", dir / "dev", dir / "udev"},
                                                          dir / "mountinfo", dir / "media", "/usr/bin", dir / "utab");
    Recorder rec(allMediaNotes());
    start(rec);
    ctl->drain();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        MediaPtr m = ctl->mediaWithBSDName(c.name);
        ASSERT_TRUE(m && m->isMounted());
        std::promise<int32_t> answer;
        backend->rename(m, c.label, [&answer](int32_t status) { answer.set_value(status); });
        std::future<int32_t> got = answer.get_future();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(got.get(), 0);
        std::string label;
        lutest::run({"blkid", "-p", "-o", "value", "-s", "LABEL", loops[i]->device()}, &label);
        EXPECT_EQ(label, c.label + "\n");
    }
}

TEST(MountBackendRoot, LoopDeviceLifeCycle)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices and mount(2)";
    lutest::TempDir dir;
    std::string image = dir / "card.img";
    lutest::write_file(image, std::string());
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-L", "CARD", image}), 0);

    OV::MediaControllerConfig config;
    std::string why;
    config.events = os::open_uevent_source({"block"}, config.env.roots.udev, &why);
    ASSERT_TRUE(config.events) << why;
    config.env.bundlePath = probeFolder();
    config.pollReaders = false;
    config.backend = std::make_shared<OV::RootMountBackend>(os::SystemRoots(), "/proc/self/mountinfo", dir / "media",
                                                            "/usr/bin", dir / "utab");
    config.env.utab = dir / "utab";
    Recorder rec(allMediaNotes());
    Recorder claims({OV::OVMediaNotificationClaimRequestDidComplete, OV::OVMediaNotificationOpFailure});
    auto ctl = MediaController::create(std::move(config));
    struct Stop {
        std::shared_ptr<MediaController> c;
        ~Stop()
        {
            c->shutdown();
            flushMain();
            OV::setMediaController(nullptr);
        }
    } stop{ctl};
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationInitialDiscoveryCompleted, "*", 1, kRealMachineDiscovery));

    std::string name;
    {
        lutest::LoopDevice loop(image);
        LUTEST_NEED(loop);
        name = loop.name();
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationAppeared, name, 1, kRealMachineDiscovery));
        // Tests running beside this one attach loop devices too: the name may
        // have been another's a moment ago, and a late notice of that device
        // can make the controller drop the medium and make it anew (udev's
        // record of a device is written after the kernel's event). So every
        // step looks the medium up again, and waits for the one that is ours.
        auto ours = [&]() -> MediaPtr {
            MediaPtr c = ctl->mediaWithBSDName(name);
            return c && OV::DisksManagerLinux::diskFromMedia_(c).name() == "card.img" ? c : nullptr;
        };
        auto until = [&](const std::function<bool(const MediaPtr&)>& done) {
            for (int i = 0; i < 500; ++i) {
                flushMain();
                if (MediaPtr c = ours(); c && done(c))
                    return true;
                usleep(20000);
            }
            return false;
        };
        ASSERT_TRUE(until([](const MediaPtr&) { return true; }));
        MediaPtr m = ours();
        // What was recorded under the name before it was ours counts no more,
        // though a notice of the other device may still be on its way: the
        // medium's own state is what each step waits for.
        rec.clear();
        claims.clear();
        OV::Disk disk = OV::DisksManagerLinux::diskFromMedia_(m);
        EXPECT_EQ(disk.busType(), 9);
        EXPECT_EQ(disk.name(), "card.img");

        ASSERT_EQ(ctl->mount(m), 0);
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationMounted, name));
        ASSERT_TRUE(until([](const MediaPtr& c) { return c->isMounted() && !c->mountPoint().empty(); }));
        m = ours();
        std::string point = m->mountPoint();
        EXPECT_EQ(point, dir / "media/CARD");
        bool found = false;
        for (const os::MountEntry& e : os::read_mountinfo())
            if (e.mountPoint == point) {
                found = true;
                EXPECT_NE(e.options.find("nosuid"), std::string::npos) << e.options;
                EXPECT_NE(e.options.find("nodev"), std::string::npos) << e.options;
            }
        EXPECT_TRUE(found);

        ASSERT_EQ(ctl->unmount(m, false, false), 0);
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, name));
        ASSERT_TRUE(until([](const MediaPtr& c) { return !c->isMounted(); }));
        m = ours();
        // The table may tell of the unmount before the backend removed the folder.
        for (int i = 0; i < 250 && std::filesystem::exists(point); ++i)
            usleep(20000);
        EXPECT_FALSE(std::filesystem::exists(point)) << "the folder we made goes with the mount";

        // A folder of the caller's is used as given; a hidden mount is
        // marked where file managers look, and unmarked when it goes.
        std::string mine = dir / "my card";
        std::filesystem::create_directories(mine);
        ASSERT_EQ(ctl->mount(m, mine, MediaController::MountHidden), 0);
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationMounted, name, 2));
        ASSERT_TRUE(until([](const MediaPtr& c) { return c->isMounted() && !c->mountPoint().empty(); }));
        m = ours();
        EXPECT_EQ(m->mountPoint(), mine);
        // The mount table may tell of the mount before the mark is written.
        for (int i = 0; i < 250 && os::utab_options(dir / "utab", mine).empty(); ++i)
            usleep(20000);
        EXPECT_EQ(os::utab_options(dir / "utab", mine), "x-gvfs-hide");
        EXPECT_TRUE(m->isFilesystemPrivate());
        ASSERT_EQ(ctl->unmount(m, false, false), 0);
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, name, 2));
        ASSERT_TRUE(until([](const MediaPtr& c) { return !c->isMounted(); }));
        m = ours();
        for (int i = 0; i < 250 && !os::utab_options(dir / "utab", mine).empty(); ++i)
            usleep(20000);
        EXPECT_EQ(os::utab_options(dir / "utab", mine), "");
        EXPECT_TRUE(std::filesystem::exists(mine)) << "not ours to remove";

        // Held exclusively by us, the device cannot be mounted.
        ctl->claimMedia(m);
        ASSERT_TRUE(claims.waitFor(OV::OVMediaNotificationClaimRequestDidComplete, name));
        EXPECT_TRUE(m->claimedByApplication());
        ASSERT_EQ(ctl->mount(m), 0);
        ASSERT_TRUE(claims.waitFor(OV::OVMediaNotificationOpFailure, name));
        EXPECT_FALSE(m->isMounted());
        ctl->releaseClaimOnMedia(m);
        EXPECT_FALSE(m->claimedByApplication());
    }
    EXPECT_TRUE(rec.waitFor(OV::OVMediaNotificationDisappeared, name, 1, kRealMachineDiscovery));
}

}  // namespace
}  // namespace mediatest
