#pragma once
// Small stand-ins for the scanning engine's scan contexts and type
// registration, which lu_media calls but lu_scan defines: enough of a slot
// table, index bookkeeping and file-system list to drive the file-system
// registry in these tests.

#include <cstdint>

#include "engine/media/fs_registry.h"
#include "engine/media/scan_services.h"

// The doubles of the scan layer's functions; installed as the media layer's
// scan services when the test program starts.
int scx_new_fs_index(ScanContext* scan, FileSystem* fs);
void scx_remove_fs(ScanContext* scan, FileSystem* fs);
bool scx_is_ready(const ScanContext* scan);
ScanContext* scx_new_prescan(Media* media, TfDir* parent);
void scx_free(ScanContext** scan);
int scx_all_root_node_info(NodeInfo* info);
int scx_root_node_info(uint64_t key, NodeInfo* info);
ScanContext* scx_from_keynum(uint64_t key);
void scx_collect_fs(ScanContext* scan, DArray* array);
int fm_register_fs_type(FileModule* module, uint32_t type_code, uint32_t record_size);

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
