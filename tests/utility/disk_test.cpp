#include <gtest/gtest.h>

#include <memory>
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

struct FakePlatform : orvane::DisksPlatform {
    std::vector<Disk> currentDisks() override
    {
        Disk d;
        d.setDevicePath("/dev/sdq");
        return {d};
    }
    bool unmount(const Disk& d) override { return d.devicePath() == "/dev/sdq"; }
};

}  // namespace

TEST(DisksManager, ObserversInOrderAndPlatformOnFirstList)
{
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

    EXPECT_TRUE(DisksManager::disks().empty());  // no platform layer installed
    DisksManager::setPlatformFactory([]() -> std::unique_ptr<orvane::DisksPlatform> {
        return std::make_unique<FakePlatform>();
    });
    ASSERT_EQ(DisksManager::disks().size(), 1u);
    EXPECT_TRUE(DisksManager::unmount(card));
}
