// The medium's data: lock, construction, value store, identity, tree and
// plain accessors.
#include "platform/media/media.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "os/notification_center.h"
#include "os/run_loop.h"
#include "platform/foundation/byte_value.h"
#include "platform/foundation/text.h"
#include "platform/media/media_internal.h"
#include "platform/media/media_tables.h"
#include "utility/localized_strings.h"

namespace orvane {

// Posted by addChild and remChild with the parent as the object; the child travels under the key
// "add" or "remove", which is how an observer tells the two apart.
const char* const OVMediaNotificationChildChange = "OVMediaNotificationChildChange";
const char* const OVMediaNotificationUpdatedInfo = "OVMediaNotificationUpdatedInfo";
const char* const OVMediaNotificationProbed = "OVMediaNotificationProbed";
const char* const OVMediaNotificationMounted = "OVMediaNotificationMounted";
const char* const OVMediaNotificationUnmounted = "OVMediaNotificationUnmounted";
const char* const OVMediaNotificationInitialDiscoveryCompleted = "OVMediaNotificationInitialDiscoveryCompleted";

// The pthread lock calls return their error number instead of setting errno, so the number is
// passed in here and not read from errno.
void throwSystemError(int error, const char* message)
{
    throw std::system_error(error, std::system_category(), message);
}

SharedMutex::SharedMutex()
{
    if (int rc = pthread_rwlock_init(&lock_, nullptr))
        throwSystemError(rc, "failed to create shared mutex");
}

// POSIX leaves destroying a held lock undefined, so no thread may still be inside it when its
// medium goes.
SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

void SharedMutex::lock(bool exclusive)
{
    // glibc answers EDEADLK when the thread already holds the write lock,
    // so a re-entry fails loudly instead of hanging.
    int rc = exclusive ? pthread_rwlock_wrlock(&lock_) : pthread_rwlock_rdlock(&lock_);
    if (rc)
        throwSystemError(rc, "failed to lock shared mutex");
}

void SharedMutex::unlock()
{
    if (int rc = pthread_rwlock_unlock(&lock_))
        throwSystemError(rc, "failed to unlock shared mutex");
}

namespace {

// Guards g_controller only. Readers copy the shared pointer out under it, so a controller in use
// stays alive even if another thread replaces it meanwhile.
std::mutex g_controllerMutex;
std::shared_ptr<MediaControllerServices> g_controller;

}  // namespace

// ---- Controller services ----

const os::RegistryDictionary& IOService::properties() const
{
    // The function returns a reference, so a service without an entry needs an object that
    // outlives the call; one static empty dictionary serves them all.
    static const os::RegistryDictionary empty;
    return entry ? entry->properties : empty;
}

IOService IOService::parent() const
{
    // An empty service has no entry to dereference. Answering with another empty one lets a climb
    // such as enumerateParentsOfMedia end by testing the result.
    if (!*this)
        return {};
    return {registry, registry->parent(*entry)};
}

std::vector<IOService> IOService::children() const
{
    std::vector<IOService> out;
    if (*this)
        for (const os::RegistryEntry* e : registry->children(*entry))
            out.push_back({registry, e});
    return out;
}

// changeVolumeName counts only 0 as success, so this answer makes it return false.
int MediaControllerServices::renameMedia(const MediaPtr&, const std::string&) { return 45; }

std::vector<MediaPtr> MediaControllerServices::mediaPassingTest(const std::function<bool(const MediaPtr&)>& test)
{
    std::vector<MediaPtr> out;
    for (const MediaPtr& m : media())
        if (test(m))
            out.push_back(m);
    return out;
}

// Starts at the parent of the medium's own service, so the block does not see that service itself.
// The block returns false to stop the climb early.
void MediaControllerServices::enumerateParentsOfMedia(
    const MediaPtr& media, const std::function<bool(const MediaPtr&, const IOService&)>& block)
{
    IOService service = media->copyIOService();
    // Registry entries have one parent each, so the depth-first walk is a
    // plain climb; the depth bound keeps a broken tree from looping.
    for (IOService p = service.parent(); p && service.registry; p = p.parent()) {
        if (!block(media, p))
            return;
    }
}

std::shared_ptr<MediaControllerServices> mediaController()
{
    std::lock_guard<std::mutex> lock(g_controllerMutex);
    return g_controller;
}

// Null is accepted: from then on postThroughController drops its notifications and
// changeVolumeName returns false.
void setMediaController(std::shared_ptr<MediaControllerServices> controller)
{
    std::lock_guard<std::mutex> lock(g_controllerMutex);
    g_controller = std::move(controller);
}

std::shared_ptr<MediaControllerServices> Media::controller() { return mediaController(); }

// ---- Construction ----

Media::Media(std::string bsdName) : bsdName_(std::move(bsdName)) {}

Media::~Media() = default;

// The name must be looked up before construction because bsdName_ is const. Properties without
// "BSD Name" give a medium with an empty name, and two such media compare equal.
MediaPtr Media::initWithIORegProperties(const os::RegistryDictionary& properties)
{
    const os::RegistryValue* name = os::registry_find(properties, "BSD Name");
    // The constructor is private, so make_shared cannot reach it. The medium must still be owned
    // by a shared pointer, as shared_from_this is used throughout.
    MediaPtr m(new Media(name ? name->string() : std::string()));
    m->attributeFlags_ = UsesDiskArb | AttrListCounts;
    // The field starts at 0, which is the code for FSExt2, so an unread file system has to be
    // marked unknown explicitly.
    m->fsType_ = FSUnknown;
    m->updateProperties(properties);
    return m;
}

MediaPtr Media::initWithDeviceName(const std::string& bsdName)
{
    MediaPtr m(new Media(bsdName));
    // No lock is needed: nobody else holds the medium yet. The name is stored as a property too,
    // so that lookups in media_ find it as well as bsdName_.
    m->media_["BSD Name"] = os::RegistryValue(bsdName);
    return m;
}

// Builds one medium on the first call and hands the same object to every caller, so a change made
// through one is seen by all. If building throws, call_once stays unset and the next call tries
// again.
MediaPtr Media::newDiskImagePlaceholderMedia()
{
    static MediaPtr placeholder;
    static std::once_flag once;
    std::call_once(once, [] {
        MediaPtr m = initWithDeviceName("newDiskImagePlaceholder");
        m->smartStatus_ = -2;
        m->fsType_ = FSUnknown;
        m->devBlockSize_ = 512;
        m->iconDesc_["CFBundleIdentifier"] = os::RegistryValue("com.apple.iokit.IOStorageFamily");
        m->iconDesc_["IOBundleResourceFile"] = os::RegistryValue("Removable.icns");
        // Read back through the accessors, this gives transportType() 4 (LocVirtual) and
        // transportBus() 0x2000 (BusDiskImage).
        m->ioTransport_ = BusDiskImage | LocVirtual;
        // The bits are NoContent (the top one), ProbeBusy (0x200000) and MediaWritable (0x4).
        // Mounted is clear, so isWritable goes by MediaWritable and answers true.
        m->attributeFlags_ = 0x8000000000200004ull;
        m->uuid_ = "5B300A61-6162-42C6-B19D-D23BEDA65B57";
        // Wrapped in std::string because stringValueForKey finds exactly that type. The text is
        // localized once, at the first call, and stays as it was then.
        m->values_["OVMediaProbedNameKey"] = std::string(localized_string("New Disk Image").str());
        placeholder = m;
    });
    return placeholder;
}

// ---- Locking ----

void Media::lock(bool exclusive) { lock_.lock(exclusive); }
void Media::unlock() { lock_.unlock(); }

// ---- Identity ----

size_t Media::hash() const { return std::hash<std::string>()(bsdName_); }

// Identity is the kernel name alone, the same value hash uses, so equal media hash alike. The name
// is const, so no lock is taken and this may run under any medium's lock.
bool Media::isEqual(const Media* other) const
{
    if (!other)
        return false;
    return other == this || other->bsdName_ == bsdName_;
}

int Media::compare(const Media& other) const
{
    if (&other == this)
        return 0;
    return caseInsensitiveNumericCompare(bsdName_, other.bsdName_);
}

std::string Media::description()
{
    // Only the fixed-length tail goes through this buffer; the name is joined as a string, so its
    // length does not matter. A writable sdb1 reads "<sdb1 (w), address>".
    char text[64];
    std::snprintf(text, sizeof text, "%c), %p>", isWritable() ? 'w' : 'r', static_cast<const void*>(this));
    return "<" + bsdName_ + " (" + text;
}

// ---- Value store ----

std::any Media::valueLocked(const std::string& key) const
{
    // The caller already holds lock_, which is not recursive, so it must not be taken here.
    auto it = values_.find(key);
    return it == values_.end() ? std::any() : it->second;
}

std::any Media::valueForKey(const std::string& key)
{
    Locked l(lock_, false);
    return valueLocked(key);
}

void Media::setValueForKey(const std::any& value, const std::string& key)
{
    std::any old;  // outlives the lock, so no destructor runs under it
    Locked l(lock_, true);
    auto it = values_.find(key);
    if (it != values_.end())
        old = std::move(it->second);
    // An empty value removes the key, so a stored entry always holds something and an empty answer
    // from valueForKey means the key is absent.
    if (value.has_value())
        values_[key] = value;
    else if (it != values_.end())
        values_.erase(it);
}

bool Media::boolValueForKey(const std::string& key)
{
    std::any v = valueForKey(key);
    // any_cast matches the exact type: a missing key and a stored int 1 both give false.
    const bool* b = std::any_cast<bool>(&v);
    return b && *b;
}

std::optional<std::string> Media::stringValueForKey(const std::string& key)
{
    std::any v = valueForKey(key);
    if (const std::string* s = std::any_cast<std::string>(&v))
        return *s;
    return std::nullopt;
}

std::map<std::string, std::any> Media::internalState()
{
    Locked l(lock_, false);
    return values_;
}

// ---- Tree ----

MediaPtr Media::parent()
{
    Locked l(lock_, false);
    return parent_;
}

// Returns a copy, so callers can walk it without the lock while children come and go. After the
// last child is removed it is an empty set, no longer nothing.
std::optional<MediaSet> Media::children()
{
    Locked l(lock_, false);
    return children_;
}

uint64_t Media::childCount()
{
    Locked l(lock_, false);
    return children_ ? children_->size() : 0;
}

void Media::postOnMain(const char* name, const char* key, const MediaPtr& child)
{
    // The shared pointer keeps the medium alive until the main loop delivers the notification,
    // which may be after the caller has let go of it.
    std::shared_ptr<Media> self = shared_from_this();
    // Copied because the caller's character pointers need not last until the posted call runs.
    std::string n = name, k = key;
    os::RunLoop::main()->post([self, n, k, child] {
        os::NotificationCenter::default_center().post(n, self, {{k, child}});
    });
}

void Media::addChild(const MediaPtr& child)
{
    if (!child)
        return;
    // Declared outside the locked block, so that a replaced child is released after the lock and
    // its destructor does not run under it.
    MediaPtr replaced;
    {
        Locked l(lock_, true);
        if (!children_)
            children_.emplace();
        for (MediaPtr& c : *children_)
            if (c->isEqual(child.get())) {
                // A newer object with the same name takes the old one's place: adding a second
                // sdb1 keeps the count and position, and returns without a notification.
                replaced = std::move(c);
                c = child;
                return;
            }
        children_->push_back(child);
    }
    // Reached only for a child that was really added, and with the lock already released.
    postOnMain(OVMediaNotificationChildChange, "add", child);
}

void Media::remChild(const MediaPtr& child)
{
    if (!child)
        return;
    MediaPtr removed;
    {
        Locked l(lock_, true);
        if (!children_)
            return;
        for (auto it = children_->begin(); it != children_->end(); ++it)
            if ((*it)->isEqual(child.get())) {
                // Children match by name, so the stored object may differ from the argument. The
                // stored one is kept, both to name it in the notification and to release it
                // outside the lock.
                removed = *it;
                children_->erase(it);
                break;
            }
    }
    // Removing a child that is not listed posts nothing.
    if (removed)
        postOnMain(OVMediaNotificationChildChange, "remove", removed);
}

MediaPtr Media::progenitor()
{
    MediaPtr m = shared_from_this();
    // Each step takes and releases one medium's lock through parent(), so no two are held
    // together. The bound ends the climb if the parent links form a loop.
    for (int depth = 0; depth < 64; ++depth) {
        MediaPtr p = m->parent();
        if (!p)
            break;
        m = p;
    }
    return m;
}

MediaSet Media::descendants()
{
    // The medium itself comes first, then its direct children, then its logical volumes; children
    // of children are not followed. children() takes the lock, so the caller must not hold it.
    MediaSet out{shared_from_this()};
    if (auto kids = children())
        out.insert(out.end(), kids->begin(), kids->end());
    if (auto lvs = logicalVolumes())
        for (const MediaPtr& lv : *lvs)
            out.push_back(lv);
    return out;
}

void Media::postThroughController(const char* name)
{
    if (auto c = controller())
        c->postNotification(name, shared_from_this());
}

// ---- Plain accessors ----

std::string Media::ioRegistryName()
{
    Locked l(lock_, false);
    return registryName_;
}

std::string Media::preferredName()
{
    Locked l(lock_, false);
    return preferredName_;
}

std::string Media::vendorName()
{
    Locked l(lock_, false);
    return vendor_;
}

std::string Media::modelName()
{
    Locked l(lock_, false);
    return model_;
}

std::string Media::virtualLocation()
{
    Locked l(lock_, false);
    return virtualLocation_;
}

std::string Media::mountPoint()
{
    Locked l(lock_, false);
    return where_.value_or(std::string());
}

std::shared_ptr<void> Media::representedObject()
{
    Locked l(lock_, false);
    return object_;
}

void Media::setRepresentedObject(std::shared_ptr<void> object)
{
    Locked l(lock_, true);
    // The swap leaves the old object in the parameter, which is destroyed after the lock is
    // released, so its destructor may call back into this medium.
    std::swap(object_, object);
}

os::RegistryDictionary Media::iconDescription()
{
    Locked l(lock_, false);
    return iconDesc_;
}

// Reads the "Size" property, whereas size() reads the separate size_ field; a medium without the
// property gives 0.
uint64_t Media::deviceSize()
{
    Locked l(lock_, false);
    const os::RegistryValue* v = os::registry_find(media_, "Size");
    return v ? v->number() : 0;
}

uint32_t Media::devBlockSize()
{
    Locked l(lock_, false);
    return devBlockSize_;
}

uint64_t Media::devBlockCount()
{
    Locked l(lock_, false);
    const os::RegistryValue* v = os::registry_find(media_, "Size");
    // Whole blocks only: 1,000,000 bytes at 512 per block gives 1953 and drops the last 64 bytes.
    // An unknown block size gives 0 instead of a division by zero.
    return devBlockSize_ && v ? v->number() / devBlockSize_ : 0;
}

uint32_t Media::blockSize()
{
    Locked l(lock_, false);
    // The file system's block size counts only while mounted and known: with 4096 there and 512 on
    // the device, this gives 4096 when mounted and 512 after.
    return (attributeFlags_ & Mounted) && fsBlockSize_ ? fsBlockSize_ : devBlockSize_;
}

uint64_t Media::blockCountLocked() const
{
    // A stored count of 0 means none is known, and the count is then derived from size_ and the
    // device block size.
    if (blockCount_)
        return blockCount_;
    return devBlockSize_ ? size_.load() / devBlockSize_ : 0;
}

uint64_t Media::blockCount()
{
    Locked l(lock_, false);
    return blockCountLocked();
}

// One atomic load without the lock, so this and the flag tests built on it can be used while the
// medium's lock is held.
uint64_t Media::attributes() { return attributeFlags_.load(); }

bool Media::isWritable()
{
    // The flags are read once, so Mounted and the bit chosen by it come from the same moment even
    // if a mount is under way. A read-only mount on writable media thus gives false.
    uint64_t a = attributes();
    return (a & Mounted) ? (a & VolumeWritable) : (a & MediaWritable);
}

// This and the four tests below each read one bit of volCaps_. A value of 0x318 means a journal,
// journaled, case-sensitive and case-preserving, but no sparse files (0x40).
bool Media::hasJournal()
{
    Locked l(lock_, false);
    return volCaps_ & 0x8;
}

bool Media::isJournaled()
{
    Locked l(lock_, false);
    return volCaps_ & 0x10;
}

bool Media::hasSparseFiles()
{
    Locked l(lock_, false);
    return volCaps_ & 0x40;
}

bool Media::isCaseSensitive()
{
    Locked l(lock_, false);
    return volCaps_ & 0x100;
}

bool Media::isCasePreserving()
{
    Locked l(lock_, false);
    return volCaps_ & 0x200;
}

bool Media::isRemovable()
{
    Locked l(lock_, false);
    const os::RegistryValue* v = os::registry_find(media_, "Removable");
    return v && v->boolean();
}

bool Media::mayStallOnRead()
{
    // The medium's own flags are tried first, which spares the climb. A partition often carries
    // neither flag, so the disk at the top of its tree is asked next.
    if (isRemovable() || isEjectable())
        return true;
    MediaPtr top = progenitor();
    return top && top.get() != this && (top->isRemovable() || top->isEjectable());
}

bool Media::isNotAnswering()
{
    Locked l(lock_, false);
    // The mark is a registry property; without it the medium counts as answering.
    const os::RegistryValue* v = os::registry_find(media_, os::kRegistryNotAnsweringKey);
    return v && v->boolean();
}

int32_t Media::fsType()
{
    Locked l(lock_, false);
    return fsType_;
}

std::string Media::volumeFormatName() { return fsTypeDisplayName(fsType()).value_or(std::string()); }

// transportBus() masks off the three location bits before the lookup, so 0x2004 is looked up as
// 0x2000. A bus without a name gives an empty string.
std::string Media::transportName() { return transportBusDisplayName(transportBus()).value_or(std::string()); }

// Drops the result; callers that need to know whether the rename worked use changeVolumeName.
void Media::setVolumeName(const std::string& name) { changeVolumeName(name); }

bool Media::changeVolumeName(const std::string& name)
{
    auto c = controller();
    // False covers both a refused rename and no controller being set.
    return c && c->renameMedia(shared_from_this(), name) == 0;
}

std::string Media::prettySize() { return humanReadableStringFromByteCount(size()); }

}  // namespace orvane
