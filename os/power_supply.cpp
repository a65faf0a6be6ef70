/*
 * Reads each power supply folder in sysfs into a record, then answers from those records alone
 * whether the machine has a battery and runs on it. The two questions touch no files, so they
 * share one snapshot and can be tried with records made by hand.
 */
#include "os/power_supply.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>

namespace os {

namespace {

bool read_line(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!std::getline(in, out))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool for_machine(const PowerSupply& s)
{
    return s.scope != "Device";
}

bool is_battery(const PowerSupply& s)
{
    return s.type == "Battery" || s.type == "UPS";
}

}  // namespace

std::vector<PowerSupply> read_power_supplies(const std::string& sysRoot)
{
    std::vector<PowerSupply> out;
    std::string base = sysRoot + "/class/power_supply";
    DIR* d = opendir(base.c_str());
    if (!d)
        return out;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string dir = base + "/" + name;
        PowerSupply s;
        s.name = name;
        // The type decides how a supply is counted, so an entry without one is dropped; the other
        // attributes may be missing and keep their defaults.
        if (!read_line(dir + "/type", s.type))
            continue;
        read_line(dir + "/scope", s.scope);
        read_line(dir + "/status", s.status);
        std::string v;
        if (read_line(dir + "/present", v))
            s.present = v != "0";
        if (read_line(dir + "/online", v))
            s.online = v != "0" && !v.empty();
        out.push_back(std::move(s));
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const PowerSupply& a, const PowerSupply& b) { return a.name < b.name; });
    return out;
}

bool machine_has_battery(const std::vector<PowerSupply>& supplies)
{
    return std::any_of(supplies.begin(), supplies.end(),
                       [](const PowerSupply& s) { return for_machine(s) && is_battery(s) && s.present; });
}

bool machine_on_battery_power(const std::vector<PowerSupply>& supplies)
{
    bool external = false, externalOnline = false, discharging = false;
    for (const PowerSupply& s : supplies) {
        if (!for_machine(s))
            continue;
        if (is_battery(s)) {
            if (s.present && s.status == "Discharging")
                discharging = true;
        } else {
            external = true;
            externalOnline = externalOnline || s.online;
        }
    }
    // One online external supply outweighs a battery that reports "Discharging".
    if (externalOnline || !machine_has_battery(supplies))
        return false;
    // With AC offline and BAT0 "Not charging" external is true, so the answer is true. With BAT0
    // "Full" and no external supply listed, both are false and so is the answer.
    return external || discharging;
}

}  // namespace os
