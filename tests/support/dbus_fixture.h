#pragma once
// D-Bus for tests: a private dbus-daemon per test, a base for services the
// test serves on it over sd-bus from a thread of their own, and a fake
// login manager (logind) that hands out idle-inhibitor descriptors and
// tells when their holders close them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "test_support.h"

namespace lutest {

// A dbus-daemon listening in a private folder; stopped at scope end. When
// the program is missing or does not start, ok() is false and error() says
// why: tests that need a bus fail on it.
class DbusDaemon {
public:
    DbusDaemon();
    ~DbusDaemon();
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    int pid_ = -1;
    std::string address_;
    std::string error_;
};

// Sets an environment variable for the scope (DBUS_SYSTEM_BUS_ADDRESS, for
// instance) and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// One connection to a bus that serves objects from its own thread. Derived
// services set up their names and objects in their constructor (before
// start) and call stop() first in their destructor.
class BusService {
public:
    explicit BusService(const std::string& address);
    virtual ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ok() const { return bus_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }

protected:
    sd_bus* bus() { return bus_; }
    // Setup steps that record the first failure in error().
    void requestName(const char* name);
    void addObject(const char* path, const char* interface, const sd_bus_vtable* vtable, void* userdata);
    // The vtable for every object below prefix (device objects, say).
    void addFallback(const char* prefix, const char* interface, const sd_bus_vtable* vtable, void* userdata);
    void start();
    void stop();

private:
    void serve();

    sd_bus* bus_ = nullptr;
    std::string error_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// org.freedesktop.login1 with the one call the engine makes: Inhibit.
class FakeLogind : public BusService {
public:
    struct Inhibitor {
        std::string what, who, why, mode;
    };

    explicit FakeLogind(const std::string& address);
    ~FakeLogind() override;

    std::vector<Inhibitor> inhibitors();
    // Waits (at most timeoutMs) until count locks were handed out.
    bool waitForInhibitors(size_t count, int timeoutMs);
    // Waits (at most timeoutMs) until every copy of lock i was closed.
    bool waitReleased(size_t i, int timeoutMs);
    // Whether lock i is still held by someone.
    bool held(size_t i);

private:
    static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Inhibitor> inhibitors_;
    std::vector<int> readEnds_;  // our end of each lock's pipe: hang-up = released
};

}  // namespace lutest
