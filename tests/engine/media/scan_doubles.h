#pragma once
// Small stand-ins for the scanning engine's scan contexts and type
// registration, which lu_media calls but lu_scan defines: enough of a slot
// table, index bookkeeping and file-system list to drive the file-system
// registry in these tests.

#include <cstdint>

#include "engine/media/fs_registry.h"
#include "engine/media/scan_services.h"

namespace doubles {

// A scan in the slot (1..15), finished and matched unless told otherwise.
ScanContext* make_scan(int slot, Media* media, bool ready = true);
// Frees the scan's file systems and the scan, and empties its slot.
void free_scan(ScanContext** scan);
int fs_count(const ScanContext* scan);
// Prescan contexts made and freed so far.
int prescans_made();
int prescans_freed();

}  // namespace doubles
