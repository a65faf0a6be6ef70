#pragma once
// VH::Scan: one scan as the engine lists it for the user interface, a copy
// of its ScanInfo summary with the scan's and the medium's names.

#include <cstdint>
#include <string>

#include "engine/scan/scan_context.h"

namespace VH {

class Scan {
public:
    explicit Scan(const ScanInfo& info);

    // The key of the scan's root node: slot << 56 with the low 40 bits
    // 0xfffffffffd.
    uint64_t key() const;
    bool isMediaAttached() const { return info_.match == 1; }
    const std::string& name() const { return name_; }
    const std::string& mediaName() const { return mediaName_; }
    const ScanInfo& info() const { return info_; }

    // The same scan read at another time: scan number, start and stop times
    // and kind agree (slot, names and state do not count).
    bool operator==(const Scan& other) const;

private:
    ScanInfo info_;
    std::string name_;
    std::string mediaName_;
};

}  // namespace VH
