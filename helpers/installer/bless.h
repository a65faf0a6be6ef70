#pragma once
// The blessing step the application runs through pkexec: as root, the
// helper installs a copy of itself as the systemd job of its label (socket
// and service units, the program in the system's libexec folder, the polkit
// action that words the next prompt), or removes all of that again.

#include <string>
#include <vector>

#include "helpers/installer/application.h"
#include "platform/install/service_job.h"

namespace orvane::installer {

// Where the blessing writes; options "libexecdir", "unitdir", "polkitdir"
// move them (tests), and then nothing is started.
struct BlessPlaces {
    std::string libexec = "/usr/libexec/lumiret";
    std::string units = defaultUnitFolder();
    std::string polkit = "/usr/share/polkit-1/actions";
    bool custom = false;
};
BlessPlaces blessPlaces(const Options& options);

// The unit files and the polkit action of a label.
std::string socketUnitText(const std::string& label);
// stayRunning: no idle exit (where no systemd starts it again on demand).
std::string serviceUnitText(const std::string& label, const std::string& program, bool stayRunning = false);
std::string polkitActionText(const std::string& label, const std::string& program, const std::string& appName);

// Exit statuses: 0 done, 1 refused or failed.
int blessSelf(const std::string& self, const Options& options);
int unblessSelf(const Options& options);

// True when every folder of path's folder and the file itself belong to
// root and nobody else may write them (no exception for sticky folders), on
// a file system that honours set-user-id bits and is no user's mount.
bool rootOwnedProgram(const std::string& path);

// The bundle folders the service serves: the build's install folder, each
// folder a blessing recorded ("bundle-folders" in the libexec folder, a
// root-only file), and the option "bundledir" (folders separated by ":",
// given by whoever starts the service as root).
std::vector<std::string> trustedBundleFolders(const Options& options);

}  // namespace orvane::installer
