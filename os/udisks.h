#pragma once
// The desktop's disk service (udisks2) over the system bus: what a user
// without root may do to removable media through it. The bus address
// follows $DBUS_SYSTEM_BUS_ADDRESS when it is set.

#include <string>

namespace os {

// The service's object for a block device's kernel name: "sdb1" gives
// "/org/freedesktop/UDisks2/block_devices/sdb1"; a byte other than a
// letter, digit or "_" becomes "_" and two hex digits ("dm-0": "dm_2d0").
std::string udisks_block_object(const std::string& name);

// Unmounts the file system on device (a kernel name or a /dev path) with
// Filesystem.Unmount, never asking the user to authenticate
// ("auth.no_user_interaction"). False with error set to the D-Bus error's
// name, ": " and its message.
bool udisks_unmount(const std::string& device, std::string& error);

}  // namespace os
