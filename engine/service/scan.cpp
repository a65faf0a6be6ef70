/*
 * Turns a scan summary's fixed-size name arrays into strings and derives its key and equality.
 */
#include "engine/service/scan.h"

#include <cstring>

namespace VH {

// strnlen stops at the array's end, so a name filling it needs no terminator.
Scan::Scan(const ScanInfo& info)
    : info_(info),
      name_(info.name, strnlen(info.name, sizeof info.name)),
      mediaName_(info.media_name, strnlen(info.media_name, sizeof info.media_name))
{
}

uint64_t Scan::key() const
{
    return static_cast<uint64_t>(static_cast<uint32_t>(info_.slot)) << 56 | 0xfffffffffdull;
}

bool Scan::operator==(const Scan& other) const
{
    return info_.number == other.info_.number && info_.start_time == other.info_.start_time &&
           info_.stop_time == other.info_.stop_time && info_.kind == other.info_.kind;
}

}  // namespace VH
