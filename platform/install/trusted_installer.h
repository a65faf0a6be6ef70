#pragma once
// OV::TrustedInstaller: carries out an application bundle's bill of
// materials as root: copies the listed resources out of the bundle with
// their owner, group and permissions, makes listed folders and removes the
// listed uninstall paths, optionally below an install root. Every path it
// writes or removes must lie in its allow-list, below folders only root may
// change.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/foundation/bundle.h"
#include "platform/install/install_bom.h"
#include "utility/error.h"
#include "utility/property_list.h"

namespace orvane {

class TrustedInstaller {
public:
    using Completion = std::function<void(ErrorPtr)>;

    // Null when the bundle has no bill of materials (or it is a link).
    static std::shared_ptr<TrustedInstaller> installerWithBundle(const Bundle& bundle);
    // For root serving another process: the bundle folder and every folder
    // above it must be root-only on a trusted file system (os/trusted_place),
    // and "BOM.plist" a root-only file, read through the descriptor that was
    // checked. Every source is then opened from the bundle folder the same
    // way. Null with *why set otherwise.
    static std::shared_ptr<TrustedInstaller> installerWithTrustedBundle(const std::string& folder, std::string* why);
    // Null when the file is a link, unreadable or not a property list.
    static std::shared_ptr<TrustedInstaller> initWithBOMURL(const std::string& bomPath,
                                                            const std::string& resourceRoot);

    // The folders (with everything in them) the installer may write and
    // remove, placed below the install root when there is one; the build's
    // list ("/usr/lib/<application name>/") unless set.
    static std::vector<std::string> allowList();
    static void setAllowList(std::vector<std::string> folders);

    const std::optional<std::string>& installRoot() const { return installRoot_; }
    void setInstallRoot(std::optional<std::string> root) { installRoot_ = std::move(root); }
    // The path below the install root (the path itself without one).
    std::string installPathForURL(const std::string& path) const;

    // Runs on the calling thread; null on success. Resources before a
    // failing one stay installed.
    ErrorPtr install();
    ErrorPtr uninstallUsingBOM(const InstallBOM& bom, bool forced);
    // The same on a global queue; the completion runs on the main loop.
    // uninstall removes even the paths marked "IgnoreForced".
    void install(Completion completion);
    void uninstall(Completion completion);

    const PropertyList& bom() const { return bom_; }
    const std::string& resourceRoot() const { return resourceRoot_; }

private:
    TrustedInstaller(PropertyList bom, std::string resourceRoot);
    std::optional<std::string> destinationOf(const InstallBOM& bom, const InstallResource& r) const;
    ErrorPtr checkAllowed(const std::string& path) const;
    ErrorPtr copyResource(const InstallResource& r, const std::string& destination);
    ErrorPtr copyResourceAt(const InstallResource& r, int dirFd, const std::string& name,
                            const std::string& destination, bool onlyWhenDifferent);
    ErrorPtr rebuildFolder(const InstallBOM& bom, const std::string& folder,
                           const std::vector<std::string>& destinations, std::vector<bool>& done);
    ErrorPtr removeUninstallPaths(const InstallBOM& bom, bool forced, const std::vector<std::string>& skip);
    std::shared_ptr<InstallBOM> buildBOM(ErrorPtr* error) const;

    int openSource(const std::string& from, struct stat* st) const;

    PropertyList bom_;
    std::string resourceRoot_;
    bool trustedRoot_ = false;
    std::optional<std::string> installRoot_;
};

}  // namespace orvane

namespace OV = orvane;
