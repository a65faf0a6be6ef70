#pragma once
// OV::Bundle: a program's folder and the "Info.plist" beside the program,
// which the build writes (identifier, name, versions, build identifier and
// time). Helpers and resources lie in the same folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utility/property_list.h"

namespace orvane {

class Bundle {
public:
    // The folder and its "Info.plist" (an empty Info when it cannot be read).
    explicit Bundle(const std::string& path);
    // A folder whose Info is given, as for a program that carries its Info
    // inside itself.
    Bundle(const std::string& path, orvane::PropertyList info);

    // The running program's folder. setMainBundle replaces it for the rest
    // of the run (call it before other threads ask).
    static std::shared_ptr<Bundle> mainBundle();
    static void setMainBundle(std::shared_ptr<Bundle> bundle);

    const std::string& bundlePath() const { return path_; }
    const orvane::PropertyList& infoDictionary() const { return info_; }
    // A string value of the Info; nothing when absent or not a string.
    std::optional<std::string> infoValue(const std::string& key) const;

    // "SUBundleName", else "CFBundleName", else the folder's name without
    // extension.
    std::string humanReadableName() const;
    std::optional<std::string> orvaneBuildIdentifier() const;
    std::optional<std::string> orvaneBuildTimestamp() const;
    std::optional<std::string> versionString() const;           // CFBundleVersion
    uint64_t version() const;                                   // packed bundle version
    std::optional<std::string> marketingVersionString() const;  // CFBundleShortVersionString
    uint32_t marketingVersion() const;                          // packed short version
    // The packed "LSMinimumSystemVersion" with the low byte cleared.
    uint32_t minimumSystemVersion() const;
    // Helpers and login items lie beside the program.
    std::string orvaneHelpersPath() const;
    std::string pathForHelper(const std::string& name) const;
    std::string URLForLoginItem(const std::string& name) const;

private:
    std::string path_;
    orvane::PropertyList info_;
};

}  // namespace orvane

namespace OV = orvane;
