#pragma once
// The machine's power sources from <sysRoot>/class/power_supply: whether it
// has a battery of its own (or an uninterruptible supply) and whether it
// runs on it now. Batteries of devices (a mouse, a headset: scope "Device")
// say nothing about the machine and are ignored.

#include <string>
#include <vector>

namespace os {

struct PowerSupply {
    std::string name;     // "BAT0", "AC", "ups0"...
    std::string type;     // "Battery", "UPS", "Mains", "USB"...
    std::string scope;    // "System", "Device", "Unknown", or "" when not given
    std::string status;   // "Charging", "Discharging", "Full", "Not charging", "Unknown", ""
    bool present = true;  // "present" (taken as 1 when the supply does not say)
    bool online = false;  // "online" (0 when the supply does not say)
};

std::vector<PowerSupply> read_power_supplies(const std::string& sysRoot = "/sys");

// A present battery or uninterruptible supply that powers the machine.
bool machine_has_battery(const std::vector<PowerSupply>& supplies);

// True when no external supply (mains, USB power...) is online and the
// machine's battery carries it: an external supply that reports offline, or
// a battery that reports discharging.
bool machine_on_battery_power(const std::vector<PowerSupply>& supplies);

}  // namespace os
