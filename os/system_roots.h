#pragma once
// Where the device layers look for the kernel's and udev's views of the
// machine. Tests point them at fixture trees; programs keep the defaults.

#include <string>

namespace os {

struct SystemRoots {
    std::string sys = "/sys";        // sysfs
    std::string dev = "/dev";        // device nodes
    std::string udev = "/run/udev";  // udev's run folder: "control", "data/"

    // The same three folders below prefix (prefix + "/sys"...); an empty
    // prefix gives the defaults.
    static SystemRoots under(const std::string& prefix);
};

}  // namespace os
