/*
 * Turns a bundle's BOM.plist into checked install and removal entries, and later tells whether a
 * source is still the object it was when the list was read. The file's bytes become a property
 * list, BOMWithDictionary walks its two resource arrays, and each entry goes through its own
 * factory. Parsing is all or nothing: helpers throw, the factory that runs them logs and returns
 * null, and one null entry makes the whole bill null. A source's identity is recorded while
 * parsing, and validateAndReturnError compares that value with a fresh lstat.
 */
#include "platform/install/install_bom.h"

#include "platform/install/safe_tree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/backtrace.h"
#include "utility/binary_property_list.h"
#include "utility/localized_strings.h"

#ifndef LUMIRET_SETID_ENTRIES
#define LUMIRET_SETID_ENTRIES "luhelper"
#endif

namespace orvane {

namespace {

// The sources, as the bill names them, that the build itself installs with
// set-user-id or set-group-id bits (separated by ":").
bool setIdDeclared(const std::string& from)
{
    // With the list "a:b" and the source "b", the first pass compares "a", start moves to 2, and
    // the second pass matches "b". Empty pieces are skipped, so an empty source name never
    // matches. The text is compared as the bill spells it: "./b" is not "b".
    const std::string list = LUMIRET_SETID_ENTRIES;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start && list.compare(start, end - start, from) == 0 && end - start == from.size())
            return true;
        start = end + 1;
    }
    return false;
}

// The number only goes into the message: fail(341) throws "nil @ 341!". The factories catch it as
// a std::exception, log it and return null.
[[noreturn]] void fail(int number)
{
    throw std::invalid_argument("nil @ " + std::to_string(number) + "!");
}

// The value of a key that must be there and be text.
std::string required_string(const PropertyList& entry, const char* key, int number)
{
    // A missing key and a wrong kind end in different messages. An empty text passes; what it
    // means is up to the caller.
    PropertyList v = entry[key];
    if (!v.isValid())
        fail(number);
    auto s = v.string();
    if (!s)
        throw std::invalid_argument(std::string("wrong kind of value for ") + key);
    return *s;
}

// Absent is NO; anything but a boolean is a wrong value.
bool optional_bool(const PropertyList& entry, const char* key)
{
    PropertyList v = entry[key];
    if (!v.isValid())
        return false;
    auto b = v.boolean();
    if (!b)
        throw std::invalid_argument(std::string("wrong kind of value for ") + key);
    return *b;
}

// The strings in pw point into buffer, but only the number is returned, so nothing outlives it.
// getpwnam_r also returns 0 for a name it does not find, hence the separate test of found.
std::optional<uid_t> user_id(const std::string& name)
{
    std::vector<char> buffer(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> group_id(const std::string& name)
{
    std::vector<char> buffer(16384);
    group gr {};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// The folder comes from the account record of the effective user, not from HOME in the
// environment. It is copied into the returned string before buffer goes away.
std::string home_of_installer()
{
    std::vector<char> buffer(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

// The character after the prefix has to be "/": for the folder "/a/b", "/a/b/c" is inside while
// "/a/bc" only begins alike. "/" is handled apart because it already ends in the separator.
bool inside(const std::string& path, const std::string& folder)
{
    if (folder == "/")
        return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The folder of source, once resolved, lies in the resolved root; a folder
// that does not exist (yet) leaves the answer to the later checks.
bool folder_inside(const std::string& source, const std::string& root)
{
    // Both sides are resolved, since a root reached through a link would otherwise not match. The
    // last name of the source is left out here; validateAndReturnError refuses it when it is a
    // link.
    auto realRoot = safe_tree::realPath(root);
    auto realFolder = safe_tree::realPath(source.substr(0, source.rfind('/')));
    return !(realRoot && realFolder && !inside(*realFolder, *realRoot));
}

// A source named inside the bundle: relative, without "..", and its folder
// really inside the bundle (a link in the bundle may not lead out of it).
std::optional<std::string> source_in_bundle(const std::string& from, const std::string& root)
{
    if (from.empty() || from[0] == '/')
        return std::nullopt;
    auto rootPath = standardizedPath(root);
    if (!rootPath)
        return std::nullopt;
    // Even a ".." that seems to stay inside, as in "a/../b", is refused: dropping it from the text
    // and following it on disk give different places when "a" is a link.
    size_t start = 0;
    while (start <= from.size()) {
        size_t end = from.find('/', start);
        if (end == std::string::npos)
            end = from.size();
        if (from.compare(start, end - start, "..") == 0)
            return std::nullopt;
        start = end + 1;
    }
    // A source such as "." comes out as the root itself, which is no item within the bundle.
    auto joined = standardizedPath(*rootPath + "/" + from);
    if (!joined || *joined == *rootPath)
        return std::nullopt;
    if (!folder_inside(*joined, *rootPath))
        return std::nullopt;
    return joined;
}

}  // namespace

// Device 1 and inode 5 give 4294967296 XOR 5 = 4294967301. Recording and checking both go through
// this function; were one side computed differently, no source would validate.
uint64_t resourceIdentity(dev_t dev, ino_t ino)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(dev)) << 32) ^ static_cast<uint64_t>(ino);
}

// Works on the text alone, so links are not resolved. "/a//./b/../c/" collects a and b, drops b at
// "..", adds c and gives "/a/c"; "/.." finds no part to drop and gives nothing.
std::optional<std::string> standardizedPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

std::shared_ptr<InstallResource> InstallResource::installResourceWithDictionary(const PropertyList& entry,
                                                                                const std::string& resourceRoot)
{
    try {
        if (!entry.isDictionary())
            throw std::invalid_argument("entry is no dictionary");
        auto r = std::make_shared<InstallResource>();
        r->root_ = resourceRoot;
        PropertyList from = entry["From"];
        if (from.isValid() && !from.string())
            throw std::invalid_argument("wrong kind of value for From");
        // An empty From counts like an absent one: no source, and an identity of 0.
        if (from.string() && !from.string()->empty()) {
            r->from_ = source_in_bundle(*from.string(), resourceRoot);
            if (!r->from_)
                fail(329);
            // This needs from_ to be set already. A source that cannot be examined also yields 0:
            // the entry is still built, but validateAndReturnError refuses an identity of 0, even
            // if the file appears later.
            r->expectedID_ = optional_bool(entry, "__INA__") ? 0 : r->uniqueResourceIdentifier();
        }
        std::string to = required_string(entry, "To", 341);
        // An empty To leaves to_ unset, which BOMWithDictionary accepts only when the bill has a
        // default location.
        if (!to.empty()) {
            if (to[0] != '/')
                throw std::invalid_argument("Invalid resource destination.");
            r->to_ = standardizedPath(to);
            if (!r->to_)
                fail(348);
        }
        // User and Group must be present, but an empty text stands for the effective user or group
        // of this process.
        std::string user = required_string(entry, "User", 354);
        if (user.empty()) {
            r->uid_ = geteuid();
        } else {
            // An unknown name must not fall back to a fixed id: on Linux any
            // id may belong to somebody.
            auto uid = user_id(user);
            if (!uid)
                throw std::invalid_argument("Unknown user " + user);
            r->uid_ = *uid;
        }
        std::string group = required_string(entry, "Group", 358);
        if (group.empty()) {
            r->gid_ = getegid();
        } else {
            auto gid = group_id(group);
            if (!gid)
                throw std::invalid_argument("Unknown group " + group);
            r->gid_ = *gid;
        }
        std::string mask = required_string(entry, "Mask", 362);
        // The text is read as octal: "755" becomes 0755, and of "100644" the mask keeps 0644. Text
        // with no octal number at its start yields 0.
        r->mask_ = static_cast<mode_t>(strtoul(mask.c_str(), nullptr, 8) & 07777);
        // Set-id modes would make anything a bill names run with its owner's
        // rights: only for what the build declares.
        if ((r->mask_ & (S_ISUID | S_ISGID)) && !(from.string() && setIdDeclared(*from.string())))
            throw std::invalid_argument("Set-id mode not allowed for " + from.string().value_or("(no source)"));
        return r;
    } catch (const std::exception& e) {
        logException(367, e);
        return nullptr;
    }
}

uint64_t InstallResource::uniqueResourceIdentifier() const
{
    if (!from_)
        return 0;
    struct stat st {};
    if (lstat(from_->c_str(), &st) != 0)
        return 0;
    return resourceIdentity(st.st_dev, st.st_ino);
}

bool InstallResource::validateAndReturnError(ErrorPtr* error) const
{
    set_error(error, nullptr);
    if (!from_)
        return true;
    struct stat st {};
    // st means something only once lstat has succeeded, so that test comes first. The folder is
    // resolved again because a folder on the way may have become a link since the list was read.
    bool valid = lstat(from_->c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && expectedID_ != 0 &&
                 resourceIdentity(st.st_dev, st.st_ino) == expectedID_ && folder_inside(*from_, root_);
    if (!valid) {
        Error::UserInfo info{{kErrorKeyFailingURLString, *from_}};
        set_error(error, std::make_shared<Error>(kErrorDomainSystem, EPERM,
                                                 u8string("Operation not permitted"), std::move(info)));
    }
    return valid;
}

std::shared_ptr<UninstallResource> UninstallResource::uninstallResourceWithDictionary(const PropertyList& entry)
{
    try {
        if (!entry.isDictionary())
            throw std::invalid_argument("entry is no dictionary");
        std::string path = required_string(entry, "Path", 379);
        // "~/x" becomes the home folder followed by "/x", since substr(1) keeps the slash. The
        // home is settled now, while parsing; a home of "/" gives "//x", which standardizedPath
        // reduces to "/x".
        if (path.rfind("~/", 0) == 0)
            path = home_of_installer() + path.substr(1);
        else if (path.empty() || path[0] != '/')
            throw std::invalid_argument("Invalid resource path.");
        auto r = std::make_shared<UninstallResource>();
        auto standard = standardizedPath(path);
        if (!standard)
            fail(386);
        r->path_ = *standard;
        r->ignoreForcedClean_ = optional_bool(entry, "IgnoreForced");
        return r;
    } catch (const std::exception& e) {
        logException(396, e);
        return nullptr;
    }
}

std::optional<std::string> InstallBOM::BOMURLForBundle(const Bundle& bundle)
{
    std::string path = bundle.bundlePath() + "/BOM.plist";
    struct stat st {};
    // lstat looks at the name itself, so a link fails the regular file test even when it leads to
    // a file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return path;
}

PropertyList InstallBOM::BOMDictionaryWithBundle(const Bundle& bundle)
{
    auto path = BOMURLForBundle(bundle);
    if (!path)
        return PropertyList();
    // The name was checked; the open refuses a link put there since.
    int fd = open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return PropertyList();
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    // The limit is tested before each append: 256 full chunks of 65536 bytes reach 16777216, and
    // from there on nothing is added.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && bytes.size() < (16u << 20))
        bytes.append(chunk, static_cast<size_t>(n));
    close(fd);
    // n still holds the result of the last read; after a failure the bytes gathered so far are not
    // parsed.
    if (n < 0)
        return PropertyList();
    return parseAnyPropertyList(bytes.data(), bytes.size());
}

// The install part is built first, then the removals. Both arrays have to be there, though either
// may be empty. The first entry that gives null ends the work, and the half-filled bom goes away
// with its shared_ptr.
std::shared_ptr<InstallBOM> InstallBOM::BOMWithDictionary(const PropertyList& dictionary,
                                                          const std::string& resourceRoot, const Filter& filter)
{
    try {
        PropertyList install = dictionary["Install"];
        if (!install.isDictionary())
            fail(132);
        auto bom = std::make_shared<InstallBOM>();
        bom->forceCleanInstall_ = optional_bool(install, "ForceClean");
        PropertyList location = install["DefaultLocation"];
        if (location.isValid() && !location.string())
            throw std::invalid_argument("wrong kind of value for DefaultLocation");
        if (location.string() && !location.string()->empty()) {
            bom->defaultLocation_ = standardizedPath(*location.string());
            if (!bom->defaultLocation_)
                throw std::invalid_argument("Invalid default location.");
        }
        PropertyList resources = install["Resources"];
        if (!resources.isArray())
            fail(145);
        for (const auto& entry : *resources.array()) {
            // The filter sees an install entry before it is parsed and may hand back a changed
            // one; an empty std::function tests false and leaves the entry as it is. Removal
            // entries are not filtered.
            auto r = InstallResource::installResourceWithDictionary(filter ? filter(entry) : entry, resourceRoot);
            if (!r)
                fail(150);
            // Without a destination of its own or a default one, an entry
            // would name the install root itself.
            if (!r->to() && !bom->defaultLocation_)
                throw std::invalid_argument("Invalid resource destination.");
            bom->installResources_.push_back(r);
        }
        PropertyList uninstall = dictionary["Uninstall"];
        if (!uninstall.isDictionary())
            fail(156);
        PropertyList removals = uninstall["Resources"];
        if (!removals.isArray())
            fail(159);
        for (const auto& entry : *removals.array()) {
            auto r = UninstallResource::uninstallResourceWithDictionary(entry);
            if (!r)
                fail(164);
            bom->uninstallResources_.push_back(r);
        }
        return bom;
    } catch (const std::exception& e) {
        logException(170, e);
        return nullptr;
    }
}

std::shared_ptr<InstallBOM> InstallBOM::BOMWithDictionary(const PropertyList& dictionary,
                                                          const std::string& resourceRoot)
{
    return BOMWithDictionary(dictionary, resourceRoot, nullptr);
}

std::shared_ptr<InstallBOM> InstallBOM::BOMWithBundle(const Bundle& bundle)
{
    return BOMWithDictionary(BOMDictionaryWithBundle(bundle), bundle.bundlePath());
}

// Takes the same way as BOMWithBundle, with a filter that marks each dictionary entry. The factory
// then records 0 as the identity, which fails validation for an entry with a source; an entry
// without one still validates.
std::shared_ptr<InstallBOM> InstallBOM::BOMInfoWithBundle(const Bundle& bundle)
{
    return BOMWithDictionary(BOMDictionaryWithBundle(bundle), bundle.bundlePath(), [](const PropertyList& entry) {
        // Anything but a dictionary goes through unchanged, and the factory rejects it.
        if (!entry.isDictionary())
            return entry;
        PropertyList copy = PropertyList::makeDictionary();
        for (const auto& [k, v] : *entry.dictionary())
            copy.set(k.str(), v);
        copy.set("__INA__", PropertyList::fromBool(true));
        return copy;
    });
}

}  // namespace orvane
