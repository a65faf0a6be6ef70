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

// The calls below take a kernel name or /dev path, never ask the user to
// authenticate, and fail as udisks_unmount does.

// True when the service has an owner on the system bus.
bool udisks_available();
// Filesystem.Mount with the given mount options (comma-separated, may be
// empty), which the service checks against its allow list; the service
// chooses the folder, returned in mountPath.
bool udisks_mount(const std::string& device, const std::string& options, std::string& mountPath, std::string& error);
// Filesystem.SetLabel.
bool udisks_set_label(const std::string& device, const std::string& label, std::string& error);
// Drive.Eject of the drive holding the device.
bool udisks_eject(const std::string& device, std::string& error);
// Block.OpenDevice("r") with the extra open flags (O_EXCL for a claim): a
// descriptor the caller owns, or -1.
int udisks_open_device(const std::string& device, int flags, std::string& error);

// Writing a whole disk. Unlike the calls above these let polkit ask the
// user to authenticate (a desktop user formatting a card is asked once),
// and wait minutes for the answer.

// Block.OpenDevice("rw") with the extra open flags: a descriptor the caller
// owns, or -1 with error set.
int udisks_open_device_for_writing(const std::string& device, int flags, std::string& error);
// Block.Rescan: the service has the kernel read the partition table again.
bool udisks_rescan(const std::string& device, std::string& error);

}  // namespace os
