// The engine's disk list over the media controller: records, the single
// disk-appeared event per burst, and unmount requests.

#include <future>
#include <thread>

#include "platform/media/disks_manager_linux.h"
#include "tests/platform/media/controller_fixture.h"

namespace mediatest {
namespace {

using OV::Disk;
using OV::DisksManagerLinux;

struct DiskEvents : OV::DisksManagerObserver {
    std::mutex mutex;
    std::vector<Clock::time_point> appeared;
    std::vector<Disk> disappeared;
    DiskEvents() { OV::DisksManager::addObserver(this); }
    ~DiskEvents() { OV::DisksManager::removeObserver(this); }
    void diskAppeared(const Disk&) override
    {
        std::lock_guard<std::mutex> l(mutex);
        appeared.push_back(Clock::now());
    }
    void diskDisappeared(const Disk& d) override
    {
        std::lock_guard<std::mutex> l(mutex);
        disappeared.push_back(d);
    }
};

class DisksBridgeTest : public ControllerTest {};

TEST_F(DisksBridgeTest, CardBurstGivesOneAppearedEventAndRecords)
{
    sys->add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    sys->set_attribute("sda", "device/vendor", " Generic ");
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 0);
    Recorder rec(allMediaNotes());
    start(rec);
    DiskEvents events;
    auto bridge = std::make_unique<DisksManagerLinux>(ctl, std::chrono::milliseconds(500));
    std::vector<Disk> disks = bridge->disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].devicePath(), "/dev/sda");
    EXPECT_EQ(disks[0].vendor(), "Generic");
    EXPECT_EQ(disks[0].busType(), 3);
    EXPECT_EQ(disks[0].size(), uint64_t(1 << 20) * 512);

    sys->set_attribute("sdb", "size", "7744512");
    for (int i = 1; i <= 3; ++i)
        sys->add_partition("sdb", "sdb" + std::to_string(i), i, 8, 16 + i, 2048 + (i - 1) * 4096, 4096);
    this->event("change", "sdb");
    for (const char* p : {"sdb1", "sdb2", "sdb3"})
        this->event("add", p, "partition");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationAppeared, "sdb3"));
    // Quiet long enough for the one event to come and for a second to show.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> l(events.mutex);
            if (!events.appeared.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    flushMain();
    Clock::time_point lastAppeared;
    for (auto& i : rec.items())
        if (i.name == OV::OVMediaNotificationAppeared)
            lastAppeared = i.at;
    {
        std::lock_guard<std::mutex> l(events.mutex);
        ASSERT_EQ(events.appeared.size(), 1u);
        EXPECT_GE(events.appeared[0] - lastAppeared, std::chrono::milliseconds(240));
    }
    disks = bridge->currentDisks();
    ASSERT_EQ(disks.size(), 2u);
    const Disk& card = disks[0].devicePath() == "/dev/sdb" ? disks[0] : disks[1];
    EXPECT_EQ(card.busType(), 1);
    EXPECT_EQ(card.children().size(), 3u);
    EXPECT_TRUE(card.isRemovable());
    EXPECT_EQ(bridge->mediaForDisk(card), ctl->mediaWithBSDName("sdb"));

    // The record of a removed medium goes with its removal; another size is
    // another disk.
    MediaPtr sda = ctl->mediaWithBSDName("sda");
    EXPECT_EQ(bridge->existingDiskForMedia(sda).devicePath(), "/dev/sda");
    rec.clear();
    sys->set_attribute("sda", "size", "4096");
    this->event("change", "sda");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUpdatedInfo, "sda"));
    EXPECT_EQ(bridge->existingDiskForMedia(sda).devicePath(), "") << "the listed record has the old size";
    bridge->updateDisks();
    sys->set_attribute("sda", "size", "0");
    this->event("change", "sda");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationDisappeared, "sda"));
    flushMain();
    std::lock_guard<std::mutex> l(events.mutex);
    ASSERT_EQ(events.disappeared.size(), 1u);
    EXPECT_EQ(events.disappeared[0].devicePath(), "/dev/sda");
}

// The first burst of appearances ends without an event, whether it went
// quiet before the cap or the cap cut it short while its end was still
// pending; a later burst gives one.
TEST_F(DisksBridgeTest, FirstBurstEndsWithoutAnEventQuietOrCapped)
{
    Recorder rec(allMediaNotes());
    start(rec);
    auto main = os::RunLoop::main();
    auto appeared = [] { os::NotificationCenter::default_center().post(OV::OVMediaNotificationAppeared, nullptr); };
    // Waits on the main loop for a timer set after everything scheduled so
    // far with a shorter delay.
    auto after = [&](std::chrono::milliseconds delay, std::function<void()> first) {
        auto done = std::make_shared<std::promise<void>>();
        main->post([&, delay, first, done] {
            if (first)
                first();
            main->post_after(delay, [done] { done->set_value(); });
        });
        return done->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    struct Row {
        const char* what;
        std::chrono::milliseconds cap;
    } rows[] = {{"quiet before the cap", std::chrono::milliseconds(2000)},
                {"cut short by the cap", std::chrono::milliseconds(0)}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DiskEvents events;
        auto count = [&] {
            std::lock_guard<std::mutex> l(events.mutex);
            return events.appeared.size();
        };
        std::unique_ptr<DisksManagerLinux> bridge;
        // Built on the main loop, whose turns deliver the appearance
        // inside the first wait.
        main->post_sync([&] {
            main->post(appeared);
            bridge = std::make_unique<DisksManagerLinux>(ctl, r.cap);
        });
        ASSERT_TRUE(after(std::chrono::milliseconds(150), nullptr));
        EXPECT_EQ(count(), 0u);
        ASSERT_TRUE(after(std::chrono::milliseconds(300), appeared));
        EXPECT_EQ(count(), 1u);
        bridge.reset();
    }
}

// A medium that changed before it went (a loop device being detached first
// reports size 0) matches no listed record; its removal still names its own
// device, never none.
TEST_F(DisksBridgeTest, RemovalAfterAChangeNamesTheMediumsOwnDevice)
{
    sys->add_disk("sda", 8, 0, lutest::Host::Sata, false, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    DiskEvents events;
    auto bridge = std::make_unique<DisksManagerLinux>(ctl, std::chrono::milliseconds(500));
    ASSERT_EQ(bridge->disks().size(), 1u);
    rec.clear();
    sys->set_attribute("sda", "size", "4096");
    this->event("change", "sda");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationUpdatedInfo, "sda"));
    ASSERT_EQ(bridge->existingDiskForMedia(ctl->mediaWithBSDName("sda")).devicePath(), "");
    sys->set_attribute("sda", "size", "0");
    this->event("change", "sda");
    ASSERT_TRUE(rec.waitFor(OV::OVMediaNotificationDisappeared, "sda"));
    flushMain();
    std::lock_guard<std::mutex> l(events.mutex);
    ASSERT_EQ(events.disappeared.size(), 1u);
    EXPECT_EQ(events.disappeared[0].devicePath(), "/dev/sda");
}

// A loop device over an image file: named after the file, bus 9, the image icon.
TEST_F(DisksBridgeTest, DiskImageRecord)
{
    lutest::write_file(dir / "x.dmg", std::string(4096, '\0'));
    sys->add_loop("loop0", 0, dir / "x.dmg", 8);
    Recorder rec(allMediaNotes());
    start(rec);
    auto bridge = std::make_unique<DisksManagerLinux>(ctl, std::chrono::milliseconds(500));
    std::vector<Disk> disks = bridge->disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name(), "x.dmg");
    EXPECT_EQ(disks[0].vendor(), "");
    EXPECT_EQ(disks[0].model(), "");
    EXPECT_EQ(disks[0].busType(), 9);
    ASSERT_TRUE(disks[0].icon().primary);
    EXPECT_EQ(std::static_pointer_cast<OV::IconHandle>(disks[0].icon().primary)->themeName(),
              "application-x-raw-disk-image");
    EXPECT_NE(disks[0].icon().primary, disks[0].icon().secondary);
}

TEST_F(DisksBridgeTest, UnmountOfUnknownOrIdleMedia)
{
    sys->add_disk("sdb", 8, 16, lutest::Host::Usb, true, 1 << 20);
    Recorder rec(allMediaNotes());
    start(rec);
    auto bridge = std::make_unique<DisksManagerLinux>(ctl, std::chrono::milliseconds(500));
    Disk gone;
    gone.setDevicePath("/dev/sdq");
    EXPECT_FALSE(bridge->unmount(gone));
    EXPECT_EQ(bridge->mediaForDisk(gone), nullptr);
}

}  // namespace
}  // namespace mediatest
