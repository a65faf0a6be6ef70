// What a medium learns after it is registered: the media a logical volume
// lives on (and the other way round), whether a whole disk sits behind a
// card reader or is an iPod, its icon and its I/O statistics.
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/foundation/file_manager.h"
#include "platform/media/media.h"
#include "platform/media/media_internal.h"

namespace orvane {

namespace {

// Compares with isEqual rather than by pointer, so two handles that isEqual takes for the same
// medium match.
bool contains(const MediaSet& set, const MediaPtr& m)
{
    return std::any_of(set.begin(), set.end(), [&](const MediaPtr& x) { return x->isEqual(m.get()); });
}

// An empty value, or one of another type, gives an empty set: the pointer form of any_cast returns
// null where the reference form would throw.
MediaSet storedSet(const std::any& v)
{
    const MediaSet* s = std::any_cast<MediaSet>(&v);
    return s ? *s : MediaSet();
}

// One shared handle per kind of drive.
class IconCache {
public:
    MediaIcon get(const std::string& key)
    {
        {
            Locked l(lock_, false);
            auto it = icons_.find(key);
            if (it != icons_.end())
                return it->second;
        }
        // The shared lock is gone before the exclusive one is taken, so another thread may have
        // filled the slot in between. The slot is therefore tested again, and all callers with one
        // key share one handle.
        Locked l(lock_, true);
        MediaIcon& slot = icons_[key];
        if (!slot)
            slot = std::make_shared<IconHandle>(key);
        return slot;
    }

private:
    SharedMutex lock_;
    std::map<std::string, MediaIcon> icons_;
};

IconCache& iconCache()
{
    static IconCache* cache = new IconCache();  // lives to the end of the process
    return *cache;
}

double wallClock()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The kernel's boot time (seconds since the epoch) from btime in /proc/stat.
std::optional<double> bootTime(const std::string& procStat)
{
    std::ifstream in(procStat);
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            long long seconds;
            if (in >> seconds)
                return static_cast<double>(seconds);
            return std::nullopt;
        }
        // Drops the rest of the line so that the next word read is again the first of a line,
        // never a value from the middle of one.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// Looks at direct children only and takes the first IOMedia that has a BSD name; an empty string
// means there is none.
std::string diskUnder(const IOService& provider)
{
    for (const IOService& child : provider.children())
        if (child.conformsTo("IOMedia"))
            if (const os::RegistryValue* v = os::registry_find(child.properties(), "BSD Name"))
                return v->string();
    return {};
}

}  // namespace

// ---- Backing stores ----

MediaSet Media::slaveMedia()
{
    auto c = controller();
    if (!c)
        return {};
    // The devices a device-mapper or md device is built on.
    std::string dir = c->environment().roots.sys + "/class/block/" + bsdName_ + "/slaves";
    MediaSet out;
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        // readdir promises no order; sorting keeps the set the same from call to call. The order
        // is that of text, so "sda10" comes before "sda2".
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            if (MediaPtr m = c->mediaWithBSDName(n))
                out.push_back(m);
    }
    return out;
}

void Media::discoverBackingStore()
{
    bool hadStore;
    uint64_t a;
    {
        // Only a snapshot is taken under the lock, which is released before the lookups and
        // setValueForKey run.
        Locked l(lock_, false);
        hadStore = values_.count("e_backingStore_");
        a = attributeFlags_;
    }
    if (!hadStore && (a & (CSLogical | RAIDSet))) {
        MediaSet store = slaveMedia();
        if (!store.empty())
            setValueForKey(store, "e_backingStore_");
    }
    // Both results are taken before the test below, so that a true from the first does not skip
    // the second.
    bool card = performAppleCardReaderDiscovery();
    bool ipod = performAppleiPodDiscovery();
    if (!hadStore || card || ipod)
        postThroughController(OVMediaNotificationUpdatedInfo);
}

// True means that the check ran now, not that a reader was found. Only whole internal media are
// checked.
bool Media::performAppleCardReaderDiscovery()
{
    {
        Locked l(lock_, false);
        if (transportType() != LocInternal || values_.count("e_sdcard_") || !(attributeFlags_ & Whole))
            return false;
    }
    // Set before the walk, so a later call stops at the test above and the parents are walked
    // once.
    setValueForKey(true, "e_sdcard_");
    auto c = controller();
    if (!c)
        return true;
    c->enumerateParentsOfMedia(shared_from_this(), [](const MediaPtr& m, const IOService& parent) {
        if (!os::registry_find(parent.properties(), "Card Characteristics"))
            return true;
        const uint32_t sd = BusSecureDigital | LocInternal;
        {
            // This lock is released before the children's are taken one by one. Holding it across
            // them would reverse the child-then-parent order that icon() relies on.
            Locked l(m->lock_, true);
            m->ioTransport_ = sd;
        }
        if (auto kids = m->children())
            for (const MediaPtr& k : *kids) {
                Locked l(k->lock_, true);
                k->ioTransport_ = sd;
            }
        return false;
    });
    return true;
}

// Works as the card reader check does, for whole external media, with its own key to mark that it
// ran.
bool Media::performAppleiPodDiscovery()
{
    {
        Locked l(lock_, false);
        if (transportType() != LocExternal || values_.count("e_ipod_") || !(attributeFlags_ & Whole))
            return false;
    }
    setValueForKey(true, "e_ipod_");
    auto c = controller();
    if (!c)
        return true;
    c->enumerateParentsOfMedia(shared_from_this(), [](const MediaPtr& m, const IOService& parent) {
        const os::RegistryValue* product = os::registry_find(parent.properties(), "USB Product Name");
        if (!product)
            return true;
        if (equalsIgnoringCase(product->string(), "iPod")) {
            Locked l(m->lock_, true);
            m->attributeFlags_ |= IPod;
        }
        // The first parent with a product name settles the matter, whether or not it is an iPod.
        return false;
    });
    return true;
}

// Never empty: a logical volume gives its stored set if it has one; otherwise the answer is the
// parent, or the medium itself when it has no parent.
MediaSet Media::physicalBackingStore()
{
    if (isLogicalVolume()) {
        MediaSet stored = storedSet(valueForKey("e_backingStore_"));
        if (!stored.empty())
            return stored;
    }
    if (MediaPtr p = parent())
        return {p};
    return {shared_from_this()};
}

// Finds volumes by shared group for a CoreStorage member, and by backing store for other media. No
// controller and no match both give nullopt, never an empty set.
std::optional<MediaSet> Media::logicalVolumes()
{
    auto c = controller();
    if (!c)
        return std::nullopt;
    MediaPtr self = shared_from_this();
    MediaSet out;
    if (isCoreStorageMember()) {
        std::optional<std::string> group = stringValueForKey("com.apple.corestorage.lvg.uuid");
        out = c->mediaPassingTest([&](const MediaPtr& m) {
            // Without the test of group, two media that both lack the key would compare equal, as
            // two empty optionals do.
            return m->isLogicalVolume() && group && m->stringValueForKey("com.apple.corestorage.lvg.uuid") == group;
        });
    } else {
        // The children count as this medium's own storage. If dm-0 is a logical volume stored on
        // sda1, asking sda finds it too, because sda1 is in this set.
        MediaSet mine{self};
        if (auto kids = children())
            mine.insert(mine.end(), kids->begin(), kids->end());
        out = c->mediaPassingTest([&](const MediaPtr& m) {
            if (m.get() == this || !m->isLogicalVolume())
                return false;
            for (const MediaPtr& b : m->physicalBackingStore())
                if (contains(mine, b))
                    return true;
            return false;
        });
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// ---- Icons ----

MediaIcon Media::icon()
{
    {
        Locked l(lock_, false);
        if (icon_)
            return icon_;
    }
    {
        Locked l(lock_, true);
        // A child's lock is held while the parent's is taken, never the
        // other way round.
        if (parent_) {
            MediaIcon inherited = parent_->icon();
            // The lock was released since the first test, so an icon set meanwhile is kept.
            if (inherited && !icon_)
                icon_ = inherited;
            if (icon_)
                return icon_;
        }
        // Tested after the parent, so an inherited icon is still used when this flag is set.
        if (attributeFlags_ & IconFailed)
            return nullptr;
    }
    // One icon of the desktop's theme per kind of drive.
    uint64_t a = attributes();
    uint32_t bus = transportBus();
    // The order decides when several tests hold: a disc in a USB drive is "media-optical", and a
    // card with the SecureDigital bit is "media-flash" even if the USB bit is set as well.
    const char* key = (a & (CD | DVD))                 ? "media-optical"
                      : (bus & BusSecureDigital)         ? "media-flash"
                      : (bus & BusUSB)                   ? "drive-removable-media-usb"
                      : (transportType() == LocVirtual)  ? "drive-removable-media"
                                                         : "drive-harddisk";
    MediaIcon cached = iconCache().get(key);
    Locked l(lock_, true);
    // No lock was held while the key was chosen; an icon set in that time, such as a custom one,
    // wins.
    if (!icon_)
        icon_ = cached;
    return icon_;
}

// Returns false and leaves the present icon alone when nothing is mounted or the volume has no
// custom icon.
bool Media::loadCustomVolumeIcon()
{
    std::string where = mountPoint();
    if (where.empty() || !itemHasCustomIcon(where))
        return false;
    // A mount point of "/" already ends in a slash and gets no second one.
    std::string base = where.back() == '/' ? where : where + "/";
    std::string file = base + ".VolumeIcon.png";
    if (access(file.c_str(), F_OK) != 0)
        file = base + ".VolumeIcon.icns";
    MediaIcon custom = std::make_shared<IconHandle>(file);
    // Declared before the lock, so it is destroyed after it: the old handle is let go once the
    // lock is free.
    MediaIcon old;
    Locked l(lock_, true);
    old = std::move(icon_);
    icon_ = custom;
    attributeFlags_ |= CustomIcon;
    return true;
}

// ---- Statistics ----

std::shared_ptr<const MediaStatistics> Media::ioStatistics()
{
    using Stats = std::shared_ptr<const MediaStatistics>;
    std::any stored = valueForKey("Statistics");
    if (const Stats* s = std::any_cast<Stats>(&stored)) {
        auto it = (*s)->find("__cdate");
        // "__cdate" holds the time the figures expire. Figures stored at 100.0 carry 101.0 and are
        // reused while the clock reads less than that.
        if (it != (*s)->end() && std::get<double>(it->second) > wallClock())
            return *s;
    }
    IOService provider = copyIOStatisticsProvider();
    auto c = controller();
    if (!provider || !c)
        return nullptr;
    static std::once_flag once;
    static std::optional<double> boot;
    // Read once per process and shared by all media; a failed read is kept as well.
    std::call_once(once, [&] { boot = bootTime(c->environment().procStat); });

    std::string disk = diskUnder(provider);
    // The name becomes one component of a sysfs path, so an empty name or one with a slash is
    // refused.
    if (disk.empty() || disk.find('/') != std::string::npos)
        return nullptr;
    std::ifstream in(c->environment().roots.sys + "/class/block/" + disk + "/stat");
    // The first eight fields are four for reads, then four for writes: operations, merges,
    // 512-byte sectors and milliseconds. Merges are not used. A sector count of 8 gives 4096
    // bytes, and 5 ms become 5000000 ns. A short or unreadable file gives no statistics.
    uint64_t f[8];
    for (uint64_t& v : f)
        if (!(in >> v))
            return nullptr;
    auto stats = std::make_shared<MediaStatistics>();
    (*stats)["Operations (Read)"] = f[0];
    (*stats)["Bytes (Read)"] = f[2] * 512;
    (*stats)["Total Time (Read)"] = f[3] * 1000000;
    (*stats)["Operations (Write)"] = f[4];
    (*stats)["Bytes (Write)"] = f[6] * 512;
    (*stats)["Total Time (Write)"] = f[7] * 1000000;
    // For a medium that cannot be ejected, the boot time stands as the time it was attached.
    if (!isEjectable() && boot)
        (*stats)["OVMediaTimeAttached"] = *boot;
    (*stats)["__cdate"] = wallClock() + 1.0;
    // The conversion to the const pointer type matters: any_cast matches exact types, so the
    // lookup at the top would not find a pointer to non-const statistics.
    Stats result = stats;
    setValueForKey(result, "Statistics");
    return result;
}

}  // namespace orvane
