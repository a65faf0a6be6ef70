// Power sources read from fixture trees of /sys/class/power_supply.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/power_supply.h"
#include "test_support.h"

namespace {

// One attribute file of the fixture: the path "AC/online" names both the folder of the supply and
// the file inside it.
struct Attr {
    const char* path;  // below class/power_supply
    const char* value;
};

void write_tree(const std::string& sysRoot, const std::vector<Attr>& attrs)
{
    // Made even when attrs is empty, so the plain desktop has a class folder with nothing in it, a
    // different input from the missing folder in the last test.
    std::filesystem::create_directories(sysRoot + "/class/power_supply");
    for (const Attr& a : attrs) {
        std::string path = sysRoot + "/class/power_supply/" + a.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The newline copies what sysfs puts after a value; the reader must drop it before
        // comparing with a word such as Battery.
        lutest::write_file(path, std::string(a.value) + "\n");
    }
}

}  // namespace

TEST(PowerSupply, MachinesAndTheirSources)
{
    // The rows fix which sources count. A UPS counts as a battery, but a battery with scope Device
    // or present 0 does not. BAT0 without a present file still counts, and with the mains offline
    // its Not charging status still means battery power.
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        bool hasBattery;
        bool onBattery;
    } cases[] = {
        {"laptop on AC",
         {{"AC/type", "Mains"}, {"AC/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"},
          {"BAT0/status", "Charging"}, {"BAT0/scope", "System"}},
         true, false},
        {"laptop discharging",
         {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/present", "1"},
          {"BAT0/status", "Discharging"}},
         true, true},
        {"laptop unplugged, battery says not charging",
         {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Not charging"}},
         true, true},
        {"desktop", {}, false, false},
        {"desktop with a USB UPS on line",
         {{"ups0/type", "UPS"}, {"ups0/present", "1"}, {"ups0/status", "Full"}}, true, false},
        {"desktop with a USB UPS on battery",
         {{"ups0/type", "UPS"}, {"ups0/present", "1"}, {"ups0/status", "Discharging"}}, true, true},
        {"desktop with a wireless mouse",
         {{"hidpp_battery_0/type", "Battery"}, {"hidpp_battery_0/scope", "Device"},
          {"hidpp_battery_0/status", "Discharging"}},
         false, false},
        {"laptop with its battery removed",
         {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/present", "0"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case keeps one machine's files out of the next.
        lutest::TempDir sys;
        write_tree(sys.path(), c.attrs);
        std::vector<os::PowerSupply> supplies = os::read_power_supplies(sys.path());
        EXPECT_EQ(os::machine_has_battery(supplies), c.hasBattery);
        EXPECT_EQ(os::machine_on_battery_power(supplies), c.onBattery);
    }
}

TEST(PowerSupply, AMachineWithoutTheClassHasNoSources)
{
    lutest::TempDir sys;
    EXPECT_TRUE(os::read_power_supplies(sys / "missing").empty());
}
