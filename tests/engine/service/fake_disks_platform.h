#pragma once
// A platform side for OV::DisksManager that reports the disks a test sets.
// The manager makes its platform once per process; install() drops the one
// made before, so every test starts from its own list.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utility/disk.h"

namespace lutest {

class FakeDisksPlatform : public orvane::DisksPlatform {
public:
    // Makes the double the manager's platform, reporting these disks.
    static void install(std::vector<orvane::Disk> disks = {})
    {
        orvane::DisksManager::resetPlatform();
        setDisks(std::move(disks));
        {
            std::lock_guard<std::mutex> lock(shared().mutex);
            shared().unmounted.clear();
        }
        orvane::DisksManager::setPlatformFactory(
            []() -> std::unique_ptr<orvane::DisksPlatform> { return std::make_unique<FakeDisksPlatform>(); });
    }
    // Drops the double: the manager reports no disks again.
    static void uninstall()
    {
        orvane::DisksManager::setPlatformFactory(nullptr);
        orvane::DisksManager::resetPlatform();
    }
    static void setDisks(std::vector<orvane::Disk> disks)
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().disks = std::move(disks);
    }
    // Device paths of the disks unmounted through the manager, in order.
    static std::vector<std::string> unmounted()
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return shared().unmounted;
    }

    std::vector<orvane::Disk> currentDisks() override
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        return shared().disks;
    }
    bool unmount(const orvane::Disk& disk) override
    {
        std::lock_guard<std::mutex> lock(shared().mutex);
        shared().unmounted.push_back(disk.devicePath());
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<orvane::Disk> disks;
        std::vector<std::string> unmounted;
    };
    static State& shared()
    {
        static State s;
        return s;
    }
};

}  // namespace lutest
