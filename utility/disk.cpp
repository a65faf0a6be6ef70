#include "utility/disk.h"

#include <algorithm>
#include <mutex>

#include "utility/string_helpers.h"
#include "utility/text.h"

namespace orvane {

std::string Disk::description() const
{
    std::string text;
    if (!vendor_.empty() || !model_.empty())
        text = vendor_ + " " + model_;
    else if (!name_.empty())
        text = name_;
    else
        text = format_string("Disk %p", static_cast<const void*>(this));
    trim_whitespace(text);
    return text;
}

namespace {

struct ManagerState {
    std::mutex mutex;
    std::vector<DisksManagerObserver*> observers;
    std::unique_ptr<DisksPlatform> (*factory)() = nullptr;
    // Shared: a call that runs outside the mutex (an unmount) keeps the
    // platform it started with alive through a reset meanwhile.
    std::shared_ptr<DisksPlatform> platform;
};

// Never destroyed: the platform layer it holds stops on the program's
// run loops, which are gone by the time static objects are destroyed. The
// program takes the platform down itself before it leaves main.
ManagerState& state()
{
    static ManagerState* s = new ManagerState;
    return *s;
}

}  // namespace

void DisksManager::setPlatformFactory(std::unique_ptr<DisksPlatform> (*factory)())
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().factory = factory;
}

void DisksManager::resetPlatform()
{
    std::shared_ptr<DisksPlatform> old;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        old = std::move(state().platform);
    }
}

std::vector<Disk> DisksManager::disks()
{
    ManagerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.platform && s.factory)
        s.platform = s.factory();
    if (!s.platform)
        return {};
    return s.platform->currentDisks();
}

bool DisksManager::unmount(const Disk& disk)
{
    return unmount(disk, nullptr);
}

bool DisksManager::unmount(const Disk& disk, const std::function<bool()>& stop)
{
    ManagerState& s = state();
    std::shared_ptr<DisksPlatform> platform;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        platform = s.platform;
    }
    // Unmounting waits for the platform, which delivers disk events under
    // the manager's mutex meanwhile: holding the mutex here would deadlock.
    // The platform guards its own list; a reset meanwhile frees it only
    // once this call is done with it.
    if (!platform)
        return false;
    return stop ? platform->unmountUntilStopped(disk, stop) : platform->unmount(disk);
}

void DisksManager::addObserver(DisksManagerObserver* observer)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().observers.push_back(observer);
}

void DisksManager::removeObserver(DisksManagerObserver* observer)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    std::vector<DisksManagerObserver*>& list = state().observers;
    list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

void DisksManager::notifyDiskAppeared(const Disk& disk)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    for (DisksManagerObserver* o : state().observers)
        o->diskAppeared(disk);
}

void DisksManager::notifyDiskDisappeared(const Disk& disk)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    for (DisksManagerObserver* o : state().observers)
        o->diskDisappeared(disk);
}

}  // namespace orvane
