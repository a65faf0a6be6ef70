/*
 * Keeps observers in registration order and calls those filed under a posted name. One mutex
 * guards both tables; entry gives each name a number, which its observers store. notification_post
 * copies the matching observers under the mutex and calls them after releasing it, so a callback
 * may add or remove observers. The name's posting flag stays set until they have returned.
 */
#include "engine/runtime/notifications.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct NameEntry {
    int id;
    int posting;  // non-zero while the name's observers are being called
};

struct Observer {
    int id;
    NotificationCallback callback;
    void* userData;
};

struct NotificationCentre {
    std::mutex mutex;
    std::unordered_map<std::string, NameEntry> names;
    std::vector<Observer> observers;

    // Needs the mutex held. Entries are not erased, so the numbers, counted from 1, stay unique,
    // and the reference stays valid when the map grows.
    NameEntry& entry(const char* name)
    {
        auto it = names.find(name);
        if (it == names.end())
            it = names.emplace(name, NameEntry{static_cast<int>(names.size()) + 1, 0}).first;
        return it->second;
    }
};

NotificationCentre centre;

}  // namespace

void notification_add_observer(const char* name, NotificationCallback callback, void* userData)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> lock(centre.mutex);
    int id = centre.entry(name).id;
    for (const Observer& o : centre.observers)
        if (o.id == id && o.callback == callback && o.userData == userData)
            return;
    centre.observers.push_back({id, callback, userData});
}

void notification_remove_observer(const char* name, NotificationCallback callback, void* userData)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> lock(centre.mutex);
    const int id = centre.entry(name).id;
    std::vector<Observer>& list = centre.observers;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->id == id && it->callback == callback && it->userData == userData) {
            list.erase(it);
            return;
        }
}

void notification_post(const char* name, const void* object)
{
    if (!name)
        return;
    // Being a copy, it may still hold an observer removed during the post; that one's user data
    // has to last until the post ends.
    std::vector<Observer> calls;
    NameEntry* entry;
    {
        std::lock_guard<std::mutex> lock(centre.mutex);
        entry = &centre.entry(name);
        if (entry->posting != 0)
            return;
        entry->posting = 1;
        try {
            for (const Observer& o : centre.observers)
                if (o.id == entry->id)
                    calls.push_back(o);
        } catch (...) {
            // Done does not exist yet at this point, so the flag is reset by hand; left set, it
            // would make later posts of the name return at once.
            entry->posting = 0;
            throw;
        }
    }
    // Ends the post even when an observer throws, so the name keeps working.
    struct Done {
        NameEntry* entry;
        ~Done()
        {
            std::lock_guard<std::mutex> lock(centre.mutex);
            --entry->posting;
        }
    } done{entry};
    for (const Observer& o : calls)
        if (o.callback)
            o.callback(name, object, o.userData);
}
