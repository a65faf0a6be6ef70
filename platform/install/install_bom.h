#pragma once
// OV::InstallBOM: the bill of materials of an application bundle
// ("BOM.plist" in the bundle folder): what the installer helper copies out
// of the bundle (OV::InstallResource: source, destination, owner, group,
// permissions and the identity of the source when the list was read) and
// what it removes (OV::UninstallResource). Sources stay inside the bundle;
// destinations are absolute paths the installer checks against its
// allow-list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/foundation/bundle.h"
#include "utility/error.h"
#include "utility/property_list.h"

namespace orvane {

class InstallResource {
public:
    // Null for an entry with a missing key, a value of the wrong kind, a
    // "From" that leaves the resource root, a "To" that is not absolute
    // ("Invalid resource destination.") or a user or group that does not
    // resolve (its id would be anybody's).
    static std::shared_ptr<InstallResource> installResourceWithDictionary(const PropertyList& entry,
                                                                          const std::string& resourceRoot);

    // The identity of the source now: st_dev (32 bits) << 32 XOR st_ino of
    // the object itself (a link is not followed); 0 without a source or when
    // it cannot be examined.
    uint64_t uniqueResourceIdentifier() const;
    // A resource without a source is valid; one with a source only while it
    // is the very object read with the list and no link. Otherwise *error
    // is POSIX 1 naming the source. *error is set either way (null when
    // valid).
    bool validateAndReturnError(ErrorPtr* error) const;

    uint64_t expectedID() const { return expectedID_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    mode_t mask() const { return mask_; }
    const std::optional<std::string>& from() const { return from_; }
    const std::optional<std::string>& to() const { return to_; }
    const std::string& resourceRoot() const { return root_; }

    // Two install resources are equal when their sources are.
    bool operator==(const InstallResource& other) const { return from_ == other.from_; }

private:
    uint64_t expectedID_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mask_ = 0;
    std::optional<std::string> from_;
    std::optional<std::string> to_;
    std::string root_;
};

class UninstallResource {
public:
    // Null for a missing "Path", one that begins neither with "/" nor with
    // "~/" ("Invalid resource path.") or a value of the wrong kind.
    static std::shared_ptr<UninstallResource> uninstallResourceWithDictionary(const PropertyList& entry);

    bool ignoreForcedClean() const { return ignoreForcedClean_; }
    const std::string& path() const { return path_; }

private:
    bool ignoreForcedClean_ = false;
    std::string path_;
};

class InstallBOM {
public:
    using Filter = std::function<PropertyList(const PropertyList& entry)>;

    // "BOM.plist" in the bundle folder; nothing when it is missing or a link.
    static std::optional<std::string> BOMURLForBundle(const Bundle& bundle);
    // The file's root value (XML or binary property list); null when there
    // is none or it is a link.
    static PropertyList BOMDictionaryWithBundle(const Bundle& bundle);
    // Null when anything is missing or of the wrong kind, or an install
    // entry has neither a "To" nor a default location to go to.
    static std::shared_ptr<InstallBOM> BOMWithDictionary(const PropertyList& dictionary,
                                                         const std::string& resourceRoot, const Filter& filter);
    static std::shared_ptr<InstallBOM> BOMWithDictionary(const PropertyList& dictionary,
                                                         const std::string& resourceRoot);
    static std::shared_ptr<InstallBOM> BOMWithBundle(const Bundle& bundle);
    // For display: entries carry "__INA__", so no source identity is
    // recorded and the model cannot pass validation for an install.
    static std::shared_ptr<InstallBOM> BOMInfoWithBundle(const Bundle& bundle);

    bool forceCleanInstall() const { return forceCleanInstall_; }
    const std::vector<std::shared_ptr<InstallResource>>& installResources() const { return installResources_; }
    const std::vector<std::shared_ptr<UninstallResource>>& uninstallResources() const { return uninstallResources_; }
    // A folder path ending without "/", or nothing.
    const std::optional<std::string>& defaultLocation() const { return defaultLocation_; }

private:
    bool forceCleanInstall_ = false;
    std::vector<std::shared_ptr<InstallResource>> installResources_;
    std::vector<std::shared_ptr<UninstallResource>> uninstallResources_;
    std::optional<std::string> defaultLocation_;
};

// The identity of an object from lstat/fstat values.
uint64_t resourceIdentity(dev_t dev, ino_t ino);

// A path with "//" and "." removed and ".." applied, without the trailing
// "/"; nothing for a path that is not absolute or climbs above "/".
std::optional<std::string> standardizedPath(const std::string& path);

}  // namespace orvane

namespace OV = orvane;
