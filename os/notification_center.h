#pragma once
// os::NotificationCenter: named notifications with a sending object and a
// user-info dictionary, delivered synchronously to the matching observers on
// the thread that posts them.

#include <any>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

namespace os {

struct Notification {
    std::string name;
    // The sender; observers that know its type cast it back.
    std::shared_ptr<void> object;
    std::map<std::string, std::any> userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process-wide centre.
    static NotificationCenter& default_center();

    // An empty name matches every name; a null object every sender. The
    // token removes the observer again; tokens are never 0.
    uint64_t add_observer(const std::string& name, const void* object, Observer observer);
    // Once it returns, the observer is not running on any other thread and
    // never will be again.
    void remove_observer(uint64_t token);

    // Calls every matching observer, in the order they were added, on the
    // calling thread. Observers may add or remove observers meanwhile: an
    // observer removed during the delivery is not called after its removal.
    void post(const Notification& notification);
    void post(const std::string& name, std::shared_ptr<void> object = nullptr,
              std::map<std::string, std::any> userInfo = {});

private:
    struct Entry {
        std::string name;
        const void* object;
        std::shared_ptr<Observer> observer;
    };

    struct Delivery {
        uint64_t token;
        std::thread::id thread;
    };

    std::mutex mutex_;
    std::condition_variable delivered_;
    std::vector<Delivery> delivering_;  // observers being called right now
    std::map<uint64_t, Entry> observers_;
    uint64_t next_token_ = 1;
};

}  // namespace os
