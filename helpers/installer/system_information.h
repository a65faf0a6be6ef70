#pragma once
// What the installer helper knows about the machine: memory, processors,
// model, uptime, memory statistics and a short hardware profile, read from
// /proc and /sys (both roots can be moved for tests).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

class SystemInformation {
public:
    explicit SystemInformation(std::string procRoot = "/proc", std::string sysRoot = "/sys");

    // The shared instance over the real /proc and /sys.
    static SystemInformation& systemInformation();

    uint64_t physicalMemory();      // bytes; 512 MiB when unknown
    uint32_t physicalCPUCount();    // cores; 1 when unknown
    uint32_t availableCPUCount();   // possible logical processors; 1 when unknown
    uint32_t activeCPUCount();      // online logical processors, read every time
    bool sixtyFourBitSystem() const { return true; }
    std::optional<std::string> machineModelName();
    int64_t secondsSinceLastRestart();  // -1 when unknown
    // Page counts and events; "free", "active", "inactive", "wired" and
    // "speculative" in bytes. Nothing when the statistics cannot be read.
    std::optional<std::map<std::string, uint64_t>> memoryStatistics();
    // "machine_name", "cpu_type", "current_processor_speed".
    std::map<std::string, std::string> systemProfile();
    std::string machineDescription();
    std::string cpuDescription();
    std::string lastRestartDescription();
    // The processor's clock in Hz (cpufreq); 0 when unknown.
    uint64_t clockRate();

    static std::string uptimeText(int64_t seconds);

private:
    std::string readFile(const std::string& path) const;

    std::string proc_;
    std::string sys_;
    std::mutex mutex_;
    uint64_t memory_ = 0;
    uint32_t physical_ = 0;
    uint32_t available_ = 0;
    std::optional<std::string> model_;
    std::optional<std::map<std::string, std::string>> profile_;
    uint64_t pageSize_ = 4096;
};

}  // namespace orvane

namespace OV = orvane;
