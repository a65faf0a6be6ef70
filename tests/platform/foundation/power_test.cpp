// Idle-sleep holds through a fake login manager, sleep and wake signals, and
// power-source changes from a fake power_supply tree.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "os/notification_center.h"
#include "platform/foundation/power.h"
#include "tests/support/dbus_fixture.h"
#include "tests/support/test_support.h"

namespace {

using OV::PlatformPower;

// The power notices in delivery order, each with its object's text.
struct PowerNotes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<uint64_t> tokens;
    PowerNotes()
    {
        for (const char* n : {OV::OVPowerWillSleepNotification, OV::OVPowerWillWakeNotification,
                              OV::OVPowerDidWakeNotification, OV::OVPowerSourceDidChangeNotification})
            tokens.push_back(os::NotificationCenter::default_center().add_observer(
                n, nullptr, [this](const os::Notification& note) {
                    std::string s = note.name;
                    if (note.object)
                        s += ":" + *std::static_pointer_cast<std::string>(note.object);
                    std::lock_guard<std::mutex> l(mutex);
                    seen.push_back(s);
                    cv.notify_all();
                }));
    }
    ~PowerNotes()
    {
        for (uint64_t t : tokens)
            os::NotificationCenter::default_center().remove_observer(t);
        os::RunLoop::main()->post_sync([] {});
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> l(mutex);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= n; });
    }
};

TEST(PlatformPower, IdleHoldsThroughTheLoginManager)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.error();
    lutest::TempDir dir;
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    config.events = std::make_unique<os::FakeUeventSource>();
    PlatformPower power(std::move(config));

    OV::PowerToken token = power.preventSystemIdleSleep("");
    ASSERT_TRUE(token);
    OV::PowerToken display = power.preventDisplaySleep("Recovering");
    ASSERT_TRUE(logind.waitForInhibitors(2, 5000));
    auto locks = logind.inhibitors();
    std::string me = program_invocation_short_name;
    EXPECT_EQ(locks[0].what, "idle");
    EXPECT_EQ(locks[0].who, me);
    EXPECT_EQ(locks[0].why, me) << "an empty reason is the program's name";
    EXPECT_EQ(locks[0].mode, "block");
    EXPECT_EQ(locks[1].why, "Recovering");

    power.allowSleep(token);
    EXPECT_TRUE(logind.waitReleased(0, 5000));
    EXPECT_TRUE(logind.held(1)) << "each hold is its own";
    power.allowSleep(nullptr);
    power.allowSleep(display);
    EXPECT_TRUE(logind.waitReleased(1, 5000));
}

TEST(PlatformPower, SleepAndWakeSignals)
{
    lutest::DbusDaemon bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    lutest::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.error();
    lutest::TempDir dir;
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    config.events = std::make_unique<os::FakeUeventSource>();
    PowerNotes notes;
    PlatformPower power(std::move(config));
    ASSERT_TRUE(power.watchingSleep());

    logind.prepareForSleep(true);
    ASSERT_TRUE(notes.waitFor(1));
    logind.prepareForSleep(false);
    ASSERT_TRUE(notes.waitFor(3));
    EXPECT_EQ(notes.seen, (std::vector<std::string>{OV::OVPowerWillSleepNotification, OV::OVPowerWillWakeNotification,
                                                    OV::OVPowerDidWakeNotification}));
}

TEST(PlatformPower, PowerSourceChanges)
{
    lutest::TempDir dir;
    auto supply = [&](const std::string& name, const std::map<std::string, std::string>& files) {
        std::filesystem::create_directories(dir / ("class/power_supply/" + name));
        for (auto& [f, v] : files)
            lutest::write_file(dir / ("class/power_supply/" + name + "/" + f), v + "\n");
    };
    supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"}, {"scope", "System"}});
    supply("AC", {{"type", "Mains"}, {"online", "0"}});
    OV::PowerConfig config;
    config.sysRoot = dir.path();
    auto events = std::make_unique<os::FakeUeventSource>();
    os::FakeUeventSource* source = events.get();
    config.events = std::move(events);
    PowerNotes notes;
    PlatformPower power(std::move(config));
    EXPECT_TRUE(power.machineHasBattery());
    EXPECT_TRUE(power.isMachineOnBatteryPower());

    os::Uevent e;
    e.action = "change";
    e.subsystem = "power_supply";
    e.name = "AC";
    source->push(e);
    ASSERT_TRUE(notes.waitFor(1));
    supply("AC", {{"online", "1"}});
    supply("BAT0", {{"status", "Charging"}});
    source->push(e);
    ASSERT_TRUE(notes.waitFor(2));
    std::string change = OV::OVPowerSourceDidChangeNotification;
    EXPECT_EQ(notes.seen, (std::vector<std::string>{change + ":OVPowerSourceBattery", change + ":OVPowerSourceAC"}));
    EXPECT_FALSE(power.isMachineOnBatteryPower());
}

}  // namespace
