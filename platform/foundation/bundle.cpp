/*
 * Pairs a folder path with a property list and answers questions about names, versions and helper
 * paths from the two. Both constructors replace anything but a dictionary with an empty one, so
 * later lookups can rely on its type. The main bundle is built on the first request and guarded by
 * a mutex. It is handed out as a shared pointer, so a replaced bundle lives on for those who still
 * hold it.
 */
#include "platform/foundation/bundle.h"

#include <mutex>

#include "os/dirs.h"
#include "platform/foundation/text.h"
#include "utility/string_helpers.h"

namespace orvane {

namespace {

std::mutex g_mainMutex;
std::shared_ptr<Bundle> g_main;

// "/opt/app/run" gives "/opt/app", "/run" gives "/" and a bare "run" gives ".".
std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    // Keeps the root folder from giving "//name".
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

}  // namespace

Bundle::Bundle(const std::string& path) : path_(path)
{
    const std::string text = orvane::read_file(orvane::u8string(join(path, "Info.plist")));
    info_ = orvane::PropertyList::parse(text.data(), text.size());
    if (!info_.isDictionary())
        info_ = orvane::PropertyList::makeDictionary();
}

Bundle::Bundle(const std::string& path, orvane::PropertyList info) : path_(path), info_(std::move(info))
{
    if (!info_.isDictionary())
        info_ = orvane::PropertyList::makeDictionary();
}

std::shared_ptr<Bundle> Bundle::mainBundle()
{
    // The lock covers the creation too, so threads that ask first at the same time get the same
    // bundle.
    std::lock_guard<std::mutex> lock(g_mainMutex);
    if (!g_main) {
        std::string exe = os::executable_path();
        g_main = std::make_shared<Bundle>(exe.empty() ? std::string(".") : folder_of(exe));
    }
    return g_main;
}

void Bundle::setMainBundle(std::shared_ptr<Bundle> bundle)
{
    std::lock_guard<std::mutex> lock(g_mainMutex);
    // After a null pointer the next mainBundle() builds the default again.
    g_main = std::move(bundle);
}

std::optional<std::string> Bundle::infoValue(const std::string& key) const
{
    return info_[key].string();
}

std::string Bundle::humanReadableName() const
{
    if (auto name = infoValue("SUBundleName"))
        return *name;
    if (auto name = infoValue("CFBundleName"))
        return *name;
    // With neither key present, "/opt/Foo.app/" gives "Foo". Trailing slashes go first, or the
    // last component would be empty.
    std::string base = path_;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    // A dot in first place is no extension, so ".tool" stays whole; "a.b.c" loses only ".c".
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return base;
}

std::optional<std::string> Bundle::orvaneBuildIdentifier() const
{
    return infoValue("OVBuildIdentifier");
}

std::optional<std::string> Bundle::orvaneBuildTimestamp() const
{
    return infoValue("OVBuildTimestamp");
}

std::optional<std::string> Bundle::versionString() const
{
    return infoValue("CFBundleVersion");
}

uint64_t Bundle::version() const
{
    return packBundleVersionString(versionString());
}

std::optional<std::string> Bundle::marketingVersionString() const
{
    return infoValue("CFBundleShortVersionString");
}

uint32_t Bundle::marketingVersion() const
{
    return packShortVersionString(marketingVersionString());
}

uint32_t Bundle::minimumSystemVersion() const
{
    // Versions that differ only in bits 0 to 7 come out equal: 0x000A0F06 becomes 0x000A0F00.
    return packShortVersionString(infoValue("LSMinimumSystemVersion")) & ~uint32_t(0xFF);
}

std::string Bundle::orvaneHelpersPath() const
{
    return path_;
}

std::string Bundle::pathForHelper(const std::string& name) const
{
    return join(orvaneHelpersPath(), name);
}

std::string Bundle::URLForLoginItem(const std::string& name) const
{
    // A plain path, without a "file:" scheme.
    return join(path_, name);
}

}  // namespace orvane
