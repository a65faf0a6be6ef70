/*
 * Delivers a notification in two stages. post first collects the tokens of the matching observers
 * under the mutex, then looks each one up again, records the delivery and calls the observer with
 * the mutex released, so observers may call back into the center. remove_observer erases the entry
 * and waits on that record until other threads have finished with the observer.
 */
#include "os/notification_center.h"

#include <thread>
#include <utility>
#include <vector>

namespace os {

NotificationCenter& NotificationCenter::default_center()
{
    static NotificationCenter center;
    return center;
}

uint64_t NotificationCenter::add_observer(const std::string& name, const void* object, Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tokens only rise, so the map's order by token is the order of adding.
    uint64_t token = next_token_++;
    observers_.emplace(token, Entry{name, object, std::make_shared<Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::remove_observer(uint64_t token)
{
    std::unique_lock<std::mutex> lock(mutex_);
    observers_.erase(token);
    // An observer usually captures its owner, which goes away right after
    // this call: wait until deliveries to it on other threads are over (one
    // on this thread is the caller itself, removing from inside its call).
    const auto self = std::this_thread::get_id();
    delivered_.wait(lock, [&] {
        for (const auto& d : delivering_)
            if (d.token == token && d.thread != self)
                return false;
        return true;
    });
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<uint64_t> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [token, e] : observers_) {
            if ((e.name.empty() || e.name == notification.name) &&
                (!e.object || e.object == notification.object.get()))
                matching.push_back(token);
        }
    }
    for (uint64_t token : matching) {
        std::shared_ptr<Observer> observer;
        const Delivery delivery{token, std::this_thread::get_id()};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = observers_.find(token);
            if (it == observers_.end())
                continue;
            // The lookup and the record share one lock: a removal either came first and the token
            // is skipped, or it sees the record and waits. The shared pointer keeps the function
            // alive if the observer removes itself during its call.
            observer = it->second.observer;
            delivering_.push_back(delivery);
        }
        // A destructor, so the record goes even when the observer throws; otherwise a removal on
        // another thread would wait forever.
        struct Done {
            NotificationCenter& c;
            const Delivery& d;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(c.mutex_);
                for (auto it = c.delivering_.begin(); it != c.delivering_.end(); ++it)
                    if (it->token == d.token && it->thread == d.thread) {
                        // Erases one record only: an observer that posts again and is reached anew
                        // has two equal ones on this thread.
                        c.delivering_.erase(it);
                        break;
                    }
                c.delivered_.notify_all();
            }
        } done{*this, delivery};
        (*observer)(notification);
    }
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<void> object,
                              std::map<std::string, std::any> userInfo)
{
    post(Notification{name, std::move(object), std::move(userInfo)});
}

}  // namespace os
