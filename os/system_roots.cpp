/*
 * Gives the system folder roots, each with a prefix put before it unless that is empty.
 */
#include "os/system_roots.h"

namespace os {

SystemRoots SystemRoots::under(const std::string& prefix)
{
    SystemRoots roots;
    if (prefix.empty())
        return roots;
    roots.sys = prefix + roots.sys;
    roots.dev = prefix + roots.dev;
    roots.udev = prefix + roots.udev;
    return roots;
}

}  // namespace os
