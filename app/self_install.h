#pragma once
// The start from the distribution disk: when the program runs from the
// volume that carries the distribution marker, the self-installer copies it
// to the computer without asking and arranges for the copy to start once
// this process has ended.

#include <string>

namespace orvane {
struct AppInstallerAlert;
}

// True when the program runs from its distribution disk and the installer
// has taken over (the copy is made and its start arranged): main then ends
// at once. False when the program starts as usual, also when the installer
// refused. The volume is the one holding the main bundle, looked up in
// mountinfo.
bool installFromDistributionDisk(const std::string& mountinfo = "/proc/self/mountinfo");

// One of the installer's alerts as a modal message box; the index of the
// button pressed (0 the first), -1 when the box was closed otherwise.
int showInstallerAlert(const orvane::AppInstallerAlert& alert);
