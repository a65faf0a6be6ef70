#pragma once
// The FAT file system of a scan (type 4, module "fat "): the quick scan
// that walks a FAT12/16/32 volume for the names, folders, dates and cluster
// chains of its existing and deleted entries, and the thorough scan's
// cataloging of every FAT boot sector it meets. Every entry becomes a row
// of the FAT layout of the catalog; browsing, selection and recovery then
// go through the catalog.

#include <cstdint>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/scan/catalog.h"

struct sqlite3_stmt;

namespace orvane {
class FatVolume;
}

enum { FAT_FS_RECORD_SIZE = 1840, FAT_ROOT_FS_ID = 2, FAT_LABEL_BYTES = 16 };

// The values of a row's "deleted" column: a deleted entry whose first
// cluster a live file holds is kept listed, with no extents, as
// overwritten (NODE_DELETED | NODE_OVERWRITTEN).
enum { FAT_ROW_DELETED = 1, FAT_ROW_OVERWRITTEN = 2 };

// A volume the catalog's rows come from: where its boot sector is, and
// whether only the copy six sectors in was good.
struct FatVolumeBase {
    int64_t pos;
    int32_t backup;
};

struct FatFileSystem {
    FileSystem fs;
    CatDb cat;
    sqlite3_stmt* insert_stmt;  // the row insert
    sqlite3_stmt* info_stmt;    // the node-info query
    sqlite3_stmt* extents_stmt;  // a pending row's extents
    orvane::FatVolume* volume;  // kept between probes
    char label[FAT_LABEL_BYTES];
    // Where the last volume search found the volume, and whether only its
    // backup boot sector (six sectors later) was good.
    int64_t volume_pos;
    int32_t volume_backup;
    // Every volume the catalog lists (the quick scan's one, each boot
    // sector a thorough scan walked), kept in the scan's archive: recovery
    // reads their FATs for free clusters. Owned; none until a volume is
    // walked.
    std::vector<FatVolumeBase>* bases;
    // Loaded from an archive that did not keep the volumes: they are
    // searched for again, once, when first needed.
    int32_t bases_unknown;
};

inline FatFileSystem* fat_of(FileSystem* fs)
{
    return reinterpret_cast<FatFileSystem*>(fs);
}

// Registers the module "fat " and the file-system type 4 (last of the
// built-in modules).
void fat_module_register();

// The score word of a FAT boot sector (0x200020), or 0; sets the label and
// the subtype from it.
uint32_t fat_probe_boot_sector(FatFileSystem* fat, const uint8_t* bytes, int64_t length);
// Finds the volume: at each partition's start, or at 0 without partitions,
// the boot sector or its backup. 0, -1 or -7.
int fat_find_volume(FatFileSystem* fat);
// Walks the volume whose boot sector is at start (-1: the whole medium from
// 0) into the open catalog. 0, -1, -5, or the status of the first row the
// catalog could not take (the walk ends there).
int fat_walk_volume(FatFileSystem* fat, int64_t start);
// Whether a volume at base opens through its first boot sector, or with
// backup through the copy six sectors in.
bool fat_volume_readable(FatFileSystem* fat, int64_t base, bool backup);
// The clusters the FAT marks free from pos on (pos's own cluster from pos
// when it is free), as byte runs of the medium, until they hold `bytes` or
// the volume's data area ends; a cluster in use, bad or reserved is
// skipped. The FAT read is that of the listed volume whose data area holds
// pos. 0, or -1 when no listed volume that opens holds pos.
int fat_free_runs(FileSystem* fs, int64_t pos, int64_t bytes, std::vector<FsExtent>* out);
// One row of the FAT layout; its id into *row_id. 0, -3 when the storage
// refused it (catdb_write_error) or -40.
int fatdb_write_node(FatFileSystem* fat, const char* name, int64_t fs_id, int64_t fs_pid, int64_t pid, int is_dir,
                     int64_t size, int64_t created, int64_t modified, int hidden, int deleted,
                     const std::vector<FsExtent>& extents, int64_t base, int64_t* row_id);
// Replaces the deleted flag (0, FAT_ROW_DELETED or FAT_ROW_OVERWRITTEN) and
// the extents of the row id, which has none yet. 0, -3 or -40.
int fatdb_set_extents(FatFileSystem* fat, int64_t id, int deleted, const std::vector<FsExtent>& extents,
                      int64_t base);
int fatdb_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode);
int32_t fat_quickscan(FileSystem* fs);
