#pragma once
// VH::SlowRead: owner of the file layer's slow-read callback. It keeps the
// "Drive Failure Detection" preferences, sets the layer's threshold, filters
// reports (a slow first read at offset 0 counts only from 5 s on; a device
// is reported once it has shown enough distinct slow places) and passes the
// rest to the engine's report function.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace VH {

class SlowRead {
public:
    using ReportFunction = std::function<void(const std::string& path, int64_t offset, uint32_t ms)>;

    SlowRead();
    ~SlowRead();
    SlowRead(const SlowRead&) = delete;
    SlowRead& operator=(const SlowRead&) = delete;

    // Installs the report function, the preference observer and the file
    // layer's callback. Called once by the engine at start-up.
    void init(ReportFunction report);
    // Re-reads "slow_detection_enabled" and "slow_duration_ms".
    void applyPrefs();
    void report(const std::string& path, int64_t offset, uint32_t ms);

    bool enabled() const { return enabled_; }
    uint32_t suppressCount() const { return suppressCount_; }

private:
    ReportFunction report_;
    volatile uint8_t enabled_ = 0;
    std::unordered_map<std::string, std::vector<int64_t>> slowOffsets_;
    std::mutex mutex_;
    uint32_t suppressCount_ = 0;
};

}  // namespace VH
