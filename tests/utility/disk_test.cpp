#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "utility/disk.h"
#include "utility/text.h"

using orvane::Disk;
using orvane::DisksManager;

TEST(Disk, DescriptionRules)
{
    struct Case {
        std::string vendor, model, name, want;
    };
    const Case cases[] = {
        {"", "Card Reader", "sdb", "Card Reader"},
        {"Generic", "", "sdb", "Generic"},
        {"Generic", "Card Reader", "sdb", "Generic Card Reader"},
        {"", "", "SD card", "SD card"},
        {"\t Generic", "Reader\n\r ", "", "Generic Reader"},
        {"", "", "\vName\f", "\vName\f"},  // only blanks, tabs, CR and LF are stripped
    };
    for (const Case& c : cases) {
        Disk d;
        d.setVendor(c.vendor);
        d.setModel(c.model);
        d.setName(c.name);
        EXPECT_EQ(d.description(), c.want);
    }
    Disk anonymous;
    EXPECT_EQ(anonymous.description(), orvane::format_string("Disk %p", static_cast<const void*>(&anonymous)));
}

TEST(Disk, CopiesAreDeepAndShareIcons)
{
    auto image = std::make_shared<int>(7);
    Disk copy;
    {
        Disk whole;
        whole.setDevicePath("/dev/sdb");
        whole.setIcon({image, nullptr});
        Disk p1, p2;
        p1.setDevicePath("/dev/sdb1");
        p2.setDevicePath("/dev/sdb2");
        whole.addChild(p1);
        whole.addChild(p2);
        copy = whole;
    }
    ASSERT_EQ(copy.children().size(), 2u);
    EXPECT_EQ(copy.children()[1].devicePath(), "/dev/sdb2");
    EXPECT_EQ(copy.icon().primary.get(), image.get());
    EXPECT_EQ(image.use_count(), 2);
    EXPECT_TRUE(copy.isReadOnly());  // the initial value
}

namespace {

struct Recorder : orvane::DisksManagerObserver {
    std::vector<std::string>* log;
    std::string tag;
    Recorder(std::vector<std::string>* l, std::string t) : log(l), tag(std::move(t)) {}
    void diskAppeared(const Disk& d) override { log->push_back(tag + "+" + d.devicePath()); }
    void diskDisappeared(const Disk& d) override { log->push_back(tag + "-" + d.devicePath()); }
};

// The one platform of the process (made once); a test may hook its unmount.
struct FakePlatform : orvane::DisksPlatform {
    static inline std::function<bool(const Disk&)> onUnmount;

    std::vector<Disk> currentDisks() override
    {
        Disk d;
        d.setDevicePath("/dev/sdq");
        return {d};
    }
    bool unmount(const Disk& d) override { return onUnmount ? onUnmount(d) : d.devicePath() == "/dev/sdq"; }
};

}  // namespace

TEST(DisksManager, ObserversInOrderAndPlatformOnFirstList)
{
    // Whatever an earlier test installed is dropped: the manager is as at
    // process start.
    DisksManager::setPlatformFactory(nullptr);
    DisksManager::resetPlatform();
    Disk card;
    card.setDevicePath("/dev/sdq");
    // Before the disks were ever listed there is no platform to ask.
    EXPECT_FALSE(DisksManager::unmount(card));

    std::vector<std::string> log;
    static Recorder first(&log, "a"), second(&log, "b");
    DisksManager::addObserver(&first);
    DisksManager::addObserver(&second);
    DisksManager::notifyDiskAppeared(card);
    DisksManager::notifyDiskDisappeared(card);
    EXPECT_EQ(log, (std::vector<std::string>{"a+/dev/sdq", "b+/dev/sdq", "a-/dev/sdq", "b-/dev/sdq"}));

    // A removed observer hears nothing more; the others still do.
    DisksManager::removeObserver(&first);
    DisksManager::notifyDiskAppeared(card);
    EXPECT_EQ(log.back(), "b+/dev/sdq");
    EXPECT_EQ(log.size(), 5u);
    DisksManager::removeObserver(&second);
    DisksManager::notifyDiskAppeared(card);
    EXPECT_EQ(log.size(), 5u);

    EXPECT_TRUE(DisksManager::disks().empty());  // no platform layer installed
    DisksManager::setPlatformFactory([]() -> std::unique_ptr<orvane::DisksPlatform> {
        return std::make_unique<FakePlatform>();
    });
    ASSERT_EQ(DisksManager::disks().size(), 1u);
    EXPECT_TRUE(DisksManager::unmount(card));
}

namespace {

// Signals when a disk event has reached it.
struct Waiter : orvane::DisksManagerObserver {
    std::mutex m;
    std::condition_variable cv;
    bool seen = false;
    void diskAppeared(const Disk&) override
    {
        std::lock_guard<std::mutex> lock(m);
        seen = true;
        cv.notify_all();
    }
    void diskDisappeared(const Disk&) override {}
};

}  // namespace

// The platform waits, while it unmounts, for disk events that arrive on
// another thread; the manager must not block them.
TEST(DisksManager, EventsReachObserversWhileTheCardUnmounts)
{
    DisksManager::setPlatformFactory([]() -> std::unique_ptr<orvane::DisksPlatform> {
        return std::make_unique<FakePlatform>();
    });
    DisksManager::disks();  // the platform exists from here on
    Waiter waiter;
    DisksManager::addObserver(&waiter);
    std::thread events;
    FakePlatform::onUnmount = [&](const Disk& d) {
        events = std::thread([d] { DisksManager::notifyDiskAppeared(d); });
        std::unique_lock<std::mutex> lock(waiter.m);
        return waiter.cv.wait_for(lock, std::chrono::seconds(2), [&] { return waiter.seen; });
    };
    Disk card;
    card.setDevicePath("/dev/sdq");
    const bool unmounted = DisksManager::unmount(card);
    events.join();
    FakePlatform::onUnmount = nullptr;
    DisksManager::removeObserver(&waiter);
    EXPECT_TRUE(unmounted) << "the event did not reach the observer while unmounting";
}

namespace {

// A platform with state of its own that its unmount still reads after it
// was told the platform is being reset.
struct StatefulPlatform : orvane::DisksPlatform {
    static inline std::promise<void>* unmounting = nullptr;
    static inline std::shared_future<void> resetDone;
    std::string device = "/dev/sdq";

    std::vector<Disk> currentDisks() override { return {}; }
    bool unmount(const Disk& d) override
    {
        unmounting->set_value();
        resetDone.wait();
        return d.devicePath() == device;
    }
};

}  // namespace

// A reset while an unmount runs outside the manager's lock frees the
// platform only once the unmount is done with it (the sanitizer sees a use
// after free otherwise).
TEST(DisksManager, AResetDuringAnUnmountKeepsThePlatformUntilItReturns)
{
    DisksManager::setPlatformFactory([]() -> std::unique_ptr<orvane::DisksPlatform> {
        return std::make_unique<StatefulPlatform>();
    });
    DisksManager::resetPlatform();
    DisksManager::disks();
    std::promise<void> unmounting, reset;
    StatefulPlatform::unmounting = &unmounting;
    StatefulPlatform::resetDone = reset.get_future().share();
    Disk card;
    card.setDevicePath("/dev/sdq");
    std::future<bool> unmounted = std::async(std::launch::async, [&card] { return DisksManager::unmount(card); });
    unmounting.get_future().wait();
    DisksManager::resetPlatform();
    reset.set_value();
    EXPECT_TRUE(unmounted.get());
    DisksManager::setPlatformFactory(nullptr);
}
