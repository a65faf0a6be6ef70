#pragma once
// OV::AppInstaller: when the application runs from its read-only
// distribution image, copies the running bundle (the program's folder) into
// an Applications folder ("/opt", else "~/Applications"), replacing an
// older copy where the version rules say so, and starts the copy once this
// process has ended. The copy, started with "-OVInstallVolume <volume>",
// detaches the image and moves its file to the Trash.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utility/property_list.h"

namespace orvane {

// What an alert shows; the answer is the index of the button pressed
// (0 the first), anything else for none.
struct AppInstallerAlert {
    bool critical = false;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
};

inline const std::string kApplicationWillFinishLaunchingNotification = "OVApplicationWillFinishLaunchingNotification";
inline const std::string kInstallVolumeOption = "-OVInstallVolume";

class AppInstaller {
public:
    using AlertHandler = std::function<int(const AppInstallerAlert&)>;
    using PathCompletion = std::function<void(std::optional<std::string>)>;

    AppInstaller();

    // True when the copy was made and its start arranged (the caller ends
    // at once); false otherwise.
    bool installWithUpgradePath(const std::optional<std::string>& path);
    std::optional<std::string> defaultInstallFolder() const;
    // Starts a waiting process that runs the copy's program once this
    // process is gone, then asks the application to terminate.
    void quitSelfAndLaunchApp(const std::string& copyPath);

    bool requiredInstall() const { return installRequired_; }
    void setRequiredInstall(bool v) { installRequired_ = v; }
    bool silentInstall() const { return silentInstall_; }
    void setSilentInstall(bool v) { silentInstall_ = v; }
    bool allowUserSpecificInstall() const { return allowUserSpecificInstall_; }
    void setAllowUserSpecificInstall(bool v) { allowUserSpecificInstall_ = v; }
    bool trashInstallImage() const { return trashInstallImage_; }
    void setTrashInstallImage(bool v) { trashInstallImage_ = v; }
    const std::optional<std::string>& promptMessage() const { return promptMessage_; }
    void setPromptMessage(std::optional<std::string> v) { promptMessage_ = std::move(v); }

    // The application shows alerts and terminates itself.
    void setAlertHandler(AlertHandler handler) { alert_ = std::move(handler); }
    void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }

    static bool appIsRunningFromReadOnlyLocalVolume();
    static bool appIsRunningFromReadOnlyDiskImage();
    static bool isValidInstallPath(const std::string& path);

    // Installed copies of the running application (same identifier) in the
    // Applications folders, the best of them to the completion on the main
    // loop.
    static void findUpgradePath(PathCompletion completion);
    static void upgradePathForURL(const std::string& bundlePath, const PropertyList& info, PathCompletion completion);
    // The valid install path with the highest bundle version.
    static std::optional<std::string> bestUpgradeURLForBundle(const PropertyList& info,
                                                              const std::vector<std::string>& bundlePaths);

    // The Applications folders ("/opt" and "~/Applications" unless set) and
    // the system tables read (tests set their own).
    static void setApplicationsFolders(std::string local, std::string user);
    static std::string localApplicationsFolder();
    static std::string userApplicationsFolder();
    static void setSystemTables(std::string mountinfo, std::string sysRoot);

    // The launch-time clean-up: with "-OVInstallVolume <volume>" among the
    // arguments, on a background queue, detach the volume's image and move
    // the image file to the Trash. done (optional) gets whether it was
    // trashed. Registered for the will-finish-launching notification when
    // the program loads; the notification's "arguments" (a vector of
    // strings) are used when given, else the program's command line.
    static void cleanUpInstallVolume(const std::vector<std::string>& arguments,
                                     std::function<void(bool)> done = {});
    static void registerLaunchCleanup();
    // Unmounts the volume and deletes its loop device (as root directly,
    // as a user through udisks).
    static bool detachVolume(const std::string& volume);

private:
    bool copyFailed(const std::string& name);
    int showAlert(const AppInstallerAlert& alert);
    void terminate();

    bool installRequired_ = false;
    bool silentInstall_ = false;
    bool allowUserSpecificInstall_ = true;
    bool trashInstallImage_ = true;
    std::optional<std::string> promptMessage_;
    AlertHandler alert_;
    std::function<void()> terminate_;
};

// The image file behind the loop device mounted exactly at volume; nothing
// when no mount point equals it or its device is no bound loop device.
std::optional<std::string> diskImagePathForVolumePath(const std::string& volume);
std::optional<std::string> diskImagePathForVolumePath(const std::string& volume, const std::string& mountinfo,
                                                      const std::string& sysRoot);

}  // namespace orvane

namespace OV = orvane;
