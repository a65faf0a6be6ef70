// The media controller over a fake machine: cards coming and going, the
// mount table, coalesced notices and the display tables.

#include <atomic>
#include <future>
#include <thread>

#include <csignal>
#include <fstream>
#include <sstream>

#include "eio_mount.h"
#include "need.h"
#include "platform/media/unmount_all.h"
#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

using OV::MediaController;

class MediaControllerTest : public ControllerTest {};

void cardTree(lutest::FakeSysfs& sys)
{
    sys.set_attribute("sdb", "size", "7744512");
    for (int i = 1; i <= 3; ++i)
        sys.add_partition("sdb", "sdb" + std::to_string(i), i, 8, 16 + i, 2048 + (i - 1) * 4096, 4096);
}

// The children of this process, by their status files' parent field.
size_t childCount()
{
    size_t n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(e.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("PPid:", 0) == 0) {
                std::istringstream in(line.substr(5));
                std::string ppid;
                in >> ppid;
                n += ppid == self;
                break;
            }
    }
    return n;
}

// A reader that no disk service polls is opened every two seconds so that
// the kernel looks for a card in it. A reader whose open never ends (here
// its node is a file on a FUSE server that was stopped) holds neither the
// device events nor the shutdown: the open is a child's.
TEST_F(MediaControllerTest, AReaderWhoseOpenNeverEndsHoldsNeitherTheEventsNorTheShutdown)
{
    if (std::filesystem::exists("/run/udisks2"))
        GTEST_SKIP() << "a disk service watches the readers here";
    lutest::write_file(dir / "reader.img", std::string(1 << 16, '\0'));
    lutest::EioMount server(dir / "reader.img", dir / "mnt", {});
    LUTEST_NEED(server);
    // SIGKILL ends the stopped server as well.
    lutest::EioAbortAtScopeEnd release{server};
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 0);
    sys->set_attribute("sdb", "events_poll_msecs", "-1");
    sys->set_attribute("sdb", "events", "media_change");
    std::filesystem::create_symlink(server.path(), dir / "dev/sdb");
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    config.pollReaders = true;
    Recorder rec(allMediaNotes());
    const size_t before = childCount();
    start(rec);

    const auto until = Clock::now() + std::chrono::seconds(15);
    while (childCount() == before && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(childCount(), before) << "the reader was opened by a child of its own";

    sys->add_disk("sdc", 8, 32, lutest::Host::Usb, true, 1 << 20);
    udev(8, 32, "E:ID_PART_TABLE_TYPE=dos\n");
    event("add", "sdc");
    EXPECT_TRUE(rec.waitFor(OV::OVMediaNotificationAppeared, "sdc")) << "device events are still taken";
    auto stopped = std::async(std::launch::async, [&] { ctl->shutdown(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the shutdown waits";
    stopped.wait();
}

// A card into an empty USB reader and out again.
TEST_F(MediaControllerTest, CardInReaderAppearsAndDisappears)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 0);
    Recorder rec(allMediaNotes());
    start(rec);
    EXPECT_EQ(ctl->mediaCount(), 0u) << "an empty reader is no medium";

    cardTree(*sys);
    event("change", "sdb");
    for (const char* p : {"sdb1", "sdb2", "sdb3"})
        event("add", p, "partition");
    for (const char* n : {"sdb", "sdb1", "sdb2", "sdb3"})
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationAppeared, n)) << n;
    ctl->drain();
    flushMain();
    for (const char* n : {"sdb", "sdb1", "sdb2", "sdb3"})
        EXPECT_EQ(rec.count(OV::OVMediaNotificationAppeared, n), 1) << n;
    ASSERT_EQ(ctl->rootMedia().size(), 1u);
    EXPECT_EQ(ctl->rootMedia()[0]->bsdName(), "sdb");
    EXPECT_EQ(ctl->mediaWithBSDName("sdb2")->parent(), ctl->mediaWithBSDName("sdb"));
    EXPECT_EQ(ctl->mediaWithIOTransportBus(0x800).size(), 4u);

    // Out: the kernel drops the partitions and the disk's size goes to 0.
    for (const char* p : {"sdb1", "sdb2", "sdb3"})
        dropPartition(p);
    sys->set_attribute("sdb", "size", "0");
    event("change", "sdb");
    for (const char* n : {"sdb", "sdb1", "sdb2", "sdb3"})
        ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationDisappeared, n)) << n;
    EXPECT_EQ(ctl->mediaCount(), 0u);
}

TEST_F(MediaControllerTest, InitialPassThenDiscoveryCompleted)
{
    sys->add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    sys->add_partition("sda", "sda1", 1, 8, 1);
    // Whatever stood installed before, the first pass links the partition to
    // its disk through the new controller.
    OV::setMediaController(std::make_shared<FakeController>());
    Recorder rec(allMediaNotes());
    start(rec);
    EXPECT_EQ(OV::mediaController(), ctl);
    ASSERT_TRUE(ctl->mediaWithBSDName("sda1"));
    EXPECT_EQ(ctl->mediaWithBSDName("sda1")->parent(), ctl->mediaWithBSDName("sda"));
    std::vector<std::string> order;
    for (auto& i : rec.items())
        if (i.name != OV::OVMediaNotificationUpdatedInfo)
            order.push_back(i.name + ":" + i.bsdName);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.back(), std::string(OV::OVMediaNotificationInitialDiscoveryCompleted) + ":");
    EXPECT_EQ(rec.count(OV::OVMediaNotificationAppeared), 2);
    // A removal event of a device never seen changes nothing.
    event("remove", "sdz");
    ctl->drain();
    EXPECT_EQ(ctl->mediaCount(), 2u);
}

// Mounts come and go through the mount table; lookups by mount point are exact.
TEST_F(MediaControllerTest, MountTableDrivesMountState)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    udev(8, 16, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    Recorder rec(allMediaNotes());
    start(rec);
    MediaPtr sdb = ctl->mediaWithBSDName("sdb");
    ASSERT_TRUE(sdb);
    std::string point = dir / "mnt";
    std::filesystem::create_directories(point);
    mountinfo("36 25 8:16 / " + point + " rw,nosuid,nodev - vfat /dev/sdb rw\n");
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationMounted, "sdb"));
    EXPECT_TRUE(sdb->isMounted());
    EXPECT_EQ(ctl->mediaMountedAtPath(point), sdb);
    EXPECT_EQ(ctl->mediaMountedAtPath(point + "/"), nullptr);
    EXPECT_EQ(ctl->mediaWithFSType(10).size(), 1u);

    mountinfo("22 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, "sdb"));
    EXPECT_FALSE(sdb->isMounted());
    EXPECT_FALSE(ctl->volumeDidUnmount("sdb")) << "nothing left to unmount";
}

// A mounted card that stopped answering (its mount point here is a FUSE
// server that was stopped): its volume's figures are given up on after
// their limit (5 s), it is not taken as mounted, the volume beside it is,
// and the event thread goes on.
TEST_F(MediaControllerTest, AVolumeWhoseFiguresNeverComeHoldsNeitherTheOthersNorTheEventThread)
{
    lutest::write_file(dir / "card.img", std::string(1 << 16, '\0'));
    lutest::EioMount server(dir / "card.img", dir / "hung", {});
    LUTEST_NEED(server);
    std::future<void> done;  // outlives the server: a wait on it ends with it
    // SIGKILL ends the stopped server as well.
    lutest::EioAbortAtScopeEnd release{server};
    for (auto [name, minor] : {std::pair<const char*, unsigned>{"sdb", 16}, {"sdc", 32}}) {
        sys->add_disk(name, 8, minor, lutest::Host::Usb, true, 1 << 20);
        udev(8, minor, "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    }
    Recorder rec(allMediaNotes());
    start(rec);
    std::filesystem::create_directories(dir / "fine");
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    mountinfo("36 25 8:16 / " + (dir / "hung") + " rw - vfat /dev/sdb rw\n" + "37 25 8:32 / " + (dir / "fine") +
              " rw - vfat /dev/sdc rw\n");
    const auto started = Clock::now();
    done = std::async(std::launch::async, [this] {
        ctl->enqueue([this] { ctl->updateMountStatus(); });
        ctl->drain();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the event thread waits";
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(9));
    EXPECT_TRUE(ctl->mediaWithBSDName("sdc")->isMounted());
    EXPECT_FALSE(ctl->mediaWithBSDName("sdb")->isMounted());
}

// Volumes are told by device number: a LUKS volume on a card is mounted
// from /dev/mapper/<name>, a btrfs reports an anonymous number and is told
// by its source. A table that cannot be read, or reads empty, changes
// nothing.
TEST_F(MediaControllerTest, MountTableMatchesMappedVolumesAndKeepsStateWhenUnreadable)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys->add_partition("sdb", "sdb1", 1, 8, 17, 2048, 1 << 18);
    sys->add_partition("sdb", "sdb2", 2, 8, 18, 1 << 18, 1 << 18);
    sys->add_stacked("dm-0", 253, 0, {"sdb1"});
    udev(8, 17, "E:ID_FS_TYPE=crypto_LUKS\nE:ID_PART_ENTRY_TYPE=0x83\n");
    udev(8, 18, "E:ID_FS_TYPE=btrfs\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0x83\n");
    udev(253, 0, "E:DM_UUID=CRYPT-LUKS2-abc-card\nE:DM_NAME=card\nE:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\n");
    Recorder rec(allMediaNotes());
    start(rec);
    ctl->drain();
    MediaPtr sdb = ctl->mediaWithBSDName("sdb"), dm = ctl->mediaWithBSDName("dm-0");
    MediaPtr sdb2 = ctl->mediaWithBSDName("sdb2");
    ASSERT_TRUE(sdb && dm && sdb2);
    std::filesystem::create_directories(dir / "mnt/card");
    std::filesystem::create_directories(dir / "mnt/data");
    const std::string root = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    const std::string mapped = "40 22 253:0 / " + (dir / "mnt/card") + " rw,nosuid - vfat /dev/mapper/card rw\n";
    const std::string anonymous = "41 22 0:45 / " + (dir / "mnt/data") + " rw,nosuid - btrfs /dev/sdb2 rw\n";
    mountinfo(root + mapped + anonymous);
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationMounted, "dm-0"));
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationMounted, "sdb2"));
    EXPECT_EQ(dm->mountPoint(), dir / "mnt/card");
    EXPECT_EQ(ctl->mediaMountedAtPath(dir / "mnt/card"), dm);
    EXPECT_EQ(ctl->mediaMountedAtPath(dir / "mnt/data"), sdb2);
    std::vector<std::string> volumes;
    for (const MediaPtr& m : OV::UnmountAllController::mountedVolumes(sdb))
        volumes.push_back(m->bsdName());
    EXPECT_EQ(volumes, (std::vector<std::string>{"dm-0", "sdb2"})) << "the mapped volume is unmounted too, first";

    std::filesystem::remove(dir / "mountinfo");
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    mountinfo("");
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    ctl->drain();
    flushMain();
    EXPECT_TRUE(dm->isMounted());
    EXPECT_TRUE(sdb2->isMounted());
    EXPECT_EQ(rec.count(OV::OVMediaNotificationUnmounted), 0);

    mountinfo(root + anonymous);
    ctl->enqueue([this] { ctl->updateMountStatus(); });
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUnmounted, "dm-0"));
    EXPECT_TRUE(sdb2->isMounted());
}

// A label changed by another program arrives as a change event: Renamed,
// with the new name at once; a change that keeps the label says nothing.
TEST_F(MediaControllerTest, LabelChangedElsewherePostsRenamed)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys->add_partition("sdb", "sdb1", 1, 8, 17, 2048, 4096);
    const std::string fs = "E:ID_FS_TYPE=vfat\nE:ID_FS_USAGE=filesystem\nE:ID_PART_ENTRY_TYPE=0xc\n";
    udev(8, 17, fs + "E:ID_FS_LABEL=CARD\n");
    Recorder rec(allMediaNotes());
    start(rec);
    ctl->drain();
    MediaPtr sdb1 = ctl->mediaWithBSDName("sdb1");
    ASSERT_TRUE(sdb1);
    EXPECT_EQ(sdb1->volumeName(), "CARD");

    event("change", "sdb1", "partition");
    udev(8, 17, fs + "E:ID_FS_LABEL=HOLIDAY\n");
    // Events are handled in order: the first saw the old label.
    event("change", "sdb1", "partition");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationRenamed, "sdb1"));
    EXPECT_EQ(sdb1->volumeName(), "HOLIDAY");
    ctl->drain();
    flushMain();
    EXPECT_EQ(rec.count(OV::OVMediaNotificationRenamed), 1);
}

// Bursts of UpdatedInfo collapse per medium; a medium removed meanwhile
// gets only its Disappeared.
TEST_F(MediaControllerTest, UpdatedInfoIsCoalescedAndDroppedForRemovedMedia)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    sys->add_disk("sdc", 8, 32, lutest::Host::Usb, true, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    ctl->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the first pass's notices go
    flushMain();
    rec.clear();
    MediaPtr sdb = ctl->mediaWithBSDName("sdb"), sdc = ctl->mediaWithBSDName("sdc");
    Clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        ctl->postNotification(OV::OVMediaNotificationUpdatedInfo, sdb);
        last = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctl->postNotification(OV::OVMediaNotificationUpdatedInfo, sdc);
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUpdatedInfo, "sdb"));
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUpdatedInfo, "sdc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flushMain();
    EXPECT_EQ(rec.count(OV::OVMediaNotificationUpdatedInfo, "sdb"), 1);
    EXPECT_EQ(rec.count(OV::OVMediaNotificationUpdatedInfo, "sdc"), 1);
    for (auto& i : rec.items())
        if (i.bsdName == "sdb")
            EXPECT_GE(i.at - last, std::chrono::milliseconds(190));

    rec.clear();
    ctl->postNotification(OV::OVMediaNotificationUpdatedInfo, sdb);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctl->enqueue([this] { ctl->removeDevice("sdb"); });
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationDisappeared, "sdb"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flushMain();
    EXPECT_EQ(rec.count(OV::OVMediaNotificationUpdatedInfo, "sdb"), 0);
}

// Once shut down (the program's quit) the controller runs nothing more and
// delivers no notice, and waiting for its queues does not hang.
TEST_F(MediaControllerTest, AfterShutdownNothingRunsOrIsDelivered)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationInitialDiscoveryCompleted));
    ctl->shutdown();
    rec.clear();
    std::atomic<bool> ran{false};
    ctl->enqueue([&] { ran = true; });
    auto drained = std::async(std::launch::async, [this] { ctl->drain(); });
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "drain hangs";
    ctl->postNotification(OV::OVMediaNotificationInitialDiscoveryCompleted, ctl);
    flushMain();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(rec.items().empty());
    EXPECT_EQ(ctl->mediaCount(), 0u);
}

TEST_F(MediaControllerTest, TablesAndMachineFacts)
{
    EXPECT_EQ(MediaController::transportBusDisplayName(0x800), std::optional<std::string>("USB"));
    EXPECT_EQ(MediaController::transportBusDisplayName(0x801), std::nullopt);
    EXPECT_EQ(MediaController::fsTypeDisplayName(0x9000), std::optional<std::string>("Unknown"));
    EXPECT_EQ(MediaController::opticalMediaTypeForName("HD DVD-R"), 6u);
    EXPECT_EQ(MediaController::opticalMediaTypeForName("LaserDisc"), 0u);

    lutest::write_file(dir / "fs1", "nodev\tsysfs\n\tvfat\n\texfat\n");
    lutest::write_file(dir / "fs2", "nodev\tsysfs\n\tvfat\n\texfat2\n");
    EXPECT_TRUE(MediaController::hasExFATSupport(dir / "fs1"));
    EXPECT_FALSE(MediaController::hasExFATSupport(dir / "fs2"));

    struct Row {
        const char* cmdline;
        bool single;
    } rows[] = {{"ro quiet single\n", true},  {"BOOT_IMAGE=/vmlinuz S", true},
                {"systemd.unit=rescue.target", true}, {"ro 1", true},
                {"ro quiet singleuser\n", false}, {"root=/dev/sda1", false}};
    Recorder rec(allMediaNotes());
    start(rec);
    for (const Row& r : rows) {
        lutest::write_file(dir / "cmdline", r.cmdline);
        EXPECT_EQ(ctl->singleUserBoot(), r.single) << r.cmdline;
    }
}

// Mount approval asks the delegate, with a stand-in for an unknown name.
TEST_F(MediaControllerTest, AllowMountAsksTheDelegate)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    EXPECT_TRUE(ctl->allowMount("sdb"));
    struct Refuse : OV::MediaControllerDelegate {
        std::vector<std::string> asked;
        bool allowMediaToMount(const MediaPtr& m) override
        {
            asked.push_back(m->bsdName());
            return m->bsdName() != "sdb";
        }
    };
    auto d = std::make_shared<Refuse>();
    ctl->setDelegate(d);
    EXPECT_FALSE(ctl->allowMount("sdb"));
    EXPECT_TRUE(ctl->allowMount("sdq"));
    EXPECT_EQ(d->asked, (std::vector<std::string>{"sdb", "sdq"}));
    ctl->setDelegate(nullptr);
}

}  // namespace
}  // namespace mediatest
