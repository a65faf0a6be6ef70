#pragma once
// The "OVinstall" and "OVuninstall" handlers of the installer helper, and
// the move of an uninstalled application into the console user's Trash.

#include <ctime>
#include <optional>
#include <string>

#include <sys/types.h>

namespace orvane::installer {

inline const std::string kInstallDidInstallNotification = "OVInstallDidInstallNotification";

// Registers both handlers on the server when the launch begins.
void registerInstallerHandlers();

// The user at the console of seat0 (option "console-uid" in tests).
std::optional<uid_t> consoleUser();

// "Name 3.04.05 PM.ext": the name a Trash clash gives.
std::string timeSuffixedName(const std::string& name, time_t when);

// Moves a bundle folder into the Trash of a user, as root: the home's Trash
// when the bundle is on the home's volume, else the volume's own (see
// openVolumeTrashAt: ".Trash/<uid>" only under a sticky real ".Trash", else
// ".Trash-<uid>"). Every folder on the way is opened without following
// links and must belong to the user (or, on the way to the home's Trash, to
// root); the item is renamed without replacing anything, next to a
// .trashinfo the user owns. The name it got in the Trash, or nothing.
std::optional<std::string> moveBundleToTrash(const std::string& bundle, uid_t uid, const std::string& home,
                                             const std::string& mountinfo = "/proc/self/mountinfo");

}  // namespace orvane::installer
