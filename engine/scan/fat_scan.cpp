#include "engine/scan/fat_scan.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/media/fat_volume.h"
#include "engine/media/media.h"
#include "engine/media/media_stream.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/recovery.h"
#include "engine/scan/registry.h"
#include "engine/scan/selection.h"
#include "engine/scan/span_capture.h"
#include "utility/sql_builder.h"

namespace OV = orvane;

namespace {

constexpr uint32_t kFatId = fourcc("fat ");
constexpr int kRowExtents = 8;
constexpr int64_t kBackupBootOffset = 3072;
// Directories nest no deeper than this: every directory is walked once, but
// a crafted volume could still chain thousands of them into one branch.
constexpr int kMaxDepth = CATDB_DEPTH_LIMIT;
// More volumes than a scan could list: an archive that says so is damaged.
constexpr int32_t kMaxVolumes = 1 << 20;

PropNode* enabled_node()
{
    char path[PROP_PATH_MAX + 1];
    snprintf(path, sizeof path, "%s/%s", tr_cstr("Scanning"), "FAT");
    return prop_node(path, PROP_SCOPE_GENERAL);
}

int32_t read_enabled(FileModule* m)
{
    const int32_t on = static_cast<int32_t>(prop_define_int(enabled_node(), &prop_descs[PD_ENABLED], 1, 0));
    if (m)
        m->enabled = on;
    return on;
}

int log_sql(FatFileSystem* fat, const char* op, int line, int rc)
{
    return catdb_log_error(&fat->cat, op, line, rc);
}

// ---- probing ------------------------------------------------------------------------

int read_at(Media* md, int64_t pos, uint8_t* buffer, int32_t n)
{
    if (media_seek(md, pos) != 0)
        return -1;
    return media_read(md, buffer, n) == n ? 0 : -1;
}

// 0 when a boot sector is at pos or, failing that, its backup six sectors
// later.
int fat_probe_at(FatFileSystem* fat, int64_t pos, int* backup)
{
    Media* md = fat->fs.media;
    uint8_t sector[512];
    *backup = 0;
    if (read_at(md, pos, sector, sizeof sector) == 0 && fat_probe_boot_sector(fat, sector, sizeof sector))
        return 0;
    if (read_at(md, pos + kBackupBootOffset, sector, sizeof sector) == 0 &&
        fat_probe_boot_sector(fat, sector, sizeof sector)) {
        *backup = 1;
        return 0;
    }
    return -1;
}

// Adds the volume at the last search's or measure's place to those the
// catalog lists; false when memory runs out.
bool keep_base(FatFileSystem* fat)
{
    if (!fat->bases)
        fat->bases = new (std::nothrow) std::vector<FatVolumeBase>();
    if (!fat->bases)
        return false;
    for (FatVolumeBase& b : *fat->bases)
        if (b.pos == fat->volume_pos) {
            b.backup = fat->volume_backup;
            return true;
        }
    try {
        fat->bases->push_back({fat->volume_pos, fat->volume_backup});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- walking ------------------------------------------------------------------------

// A file whose data may have been taken by a newer file: its row is
// written as met, its extents once every live chain is known.
struct PendingEntry {
    int64_t row;
    uint32_t first_cluster;
    uint32_t size;
    int deleted;  // the row's deleted flag as written
    std::string name;
};

struct FatWalkState {
    FatFileSystem* fat;
    int depth;
    int status;
    int64_t base;
    std::vector<uint32_t> walked;  // first clusters of the directories walked, sorted
    int64_t parent_row;            // catalog row of the directory being walked
    // Clusters the chains of live files and folders hold, by cluster: a
    // deleted entry is met before every live file is, so its extents wait
    // in `pending` until the walk is over.
    std::vector<bool> live;
    std::vector<PendingEntry> pending;
    int deleted_depth;  // deleted folders around the one being walked
};

// Marks the clusters of a live folder's chain from first on.
void mark_chain(FatWalkState* w, OV::FatVolume* volume, uint32_t first)
{
    uint32_t c = first;
    // A cluster met before ends it: a chain already marked, or a loop.
    for (uint32_t steps = 0; volume->isValidCluster(c) && steps < volume->clusterCount() && !w->live[c]; ++steps) {
        w->live[c] = true;
        if (!volume->getNextCluster(c, 0, &c))
            break;
    }
}

// Marks the clusters a live file's extents cover.
void mark_extents(FatWalkState* w, const OV::FatVolume& volume, const std::vector<OV::Extent>& extents)
{
    const uint64_t bytes = volume.bytesPerCluster();
    const uint64_t data = volume.clusterOffset(2);
    for (const OV::Extent& x : extents) {
        if (bytes == 0 || x.first < data)
            continue;
        const uint64_t from = (x.first - data) / bytes + 2;
        const uint64_t to = std::min<uint64_t>(from + (x.second + bytes - 1) / bytes, w->live.size());
        for (uint64_t c = from; c < to; ++c)
            w->live[c] = true;
    }
}

std::string entry_name(const OV::FatDirEntry& e)
{
    OV::u8string longName = OV::FatVolume::longName(e);
    if (!longName.empty())
        return std::string(longName.c_str());
    return std::string(e.shortName);
}

std::vector<FsExtent> fs_extents(const std::vector<OV::Extent>& from)
{
    std::vector<FsExtent> out;
    for (const OV::Extent& x : from)
        out.push_back({static_cast<int64_t>(x.first), static_cast<int64_t>(x.second)});
    return out;
}

int fat_write_entry(FatWalkState* w, OV::FatVolume* volume, const OV::FatDirEntry& e, int64_t* row)
{
    const bool dir = e.kind == OV::FatDirEntry::Directory;
    const bool deleted = (e.state & OV::FatDirEntry::Deleted) != 0;
    // What a deleted folder holds was freed with it, whatever its entries say.
    const bool live = !deleted && w->deleted_depth == 0;
    std::vector<FsExtent> extents;
    if (dir) {
        if (live)
            mark_chain(w, volume, e.firstCluster);
    } else if (live) {
        const std::vector<OV::Extent> chain = volume->extents(e);
        mark_extents(w, *volume, chain);
        extents = fs_extents(chain);
    }
    const std::string name = entry_name(e);
    const int64_t fs_pid = w->parent_row == w->fat->fs.id_root ? FAT_ROOT_FS_ID : -1;
    int r = fatdb_write_node(w->fat, name.c_str(), static_cast<int64_t>(e.firstCluster) + 1, fs_pid, w->parent_row,
                             dir ? 1 : 0, e.size, e.created, e.modified, (e.state & OV::FatDirEntry::Hidden) ? 1 : 0,
                             deleted ? 1 : 0, extents, w->base, row);
    if (r != 0) {
        add_error(519);
        return r;
    }
    if (!dir && !live && e.size > 0) {
        try {
            w->pending.push_back({*row, e.firstCluster, e.size, deleted ? FAT_ROW_DELETED : 0, name});
        } catch (const std::bad_alloc&) {
            return -10;
        }
    }
    return 0;
}

// Gives each pending file the extents that are still its own. A first
// cluster is the file's when the FAT marks it free (the freed chain: the
// copy goes on through free clusters from there), or when it lies on no
// live chain (a chain left uncleared, followed until it meets a live
// one). A first cluster a live chain holds was overwritten by a newer
// file: the row keeps no extents and says so. 0, -5 or the catalog's
// status.
int fat_resolve_pending(FatWalkState* w, OV::FatVolume* volume)
{
    for (const PendingEntry& p : w->pending) {
        if (progress_aborted())
            return -5;
        uint32_t next = 0;
        const bool overwritten = volume->isValidCluster(p.first_cluster) && w->live[p.first_cluster] &&
                                 volume->getNextCluster(p.first_cluster, 0, &next) && next != 0;
        std::vector<FsExtent> extents;
        if (overwritten) {
            log_info("%s: cluster %u, where deleted \"%s\" began, is held by a live file: overwritten",
                     "fat_walk_entry", p.first_cluster, p.name.c_str());
        } else {
            OV::FatDirEntry e{};
            e.firstCluster = p.first_cluster;
            e.size = p.size;
            extents = fs_extents(volume->extents(e, &w->live));
        }
        if (extents.empty() && !overwritten)
            continue;
        if (int r = fatdb_set_extents(w->fat, p.row, overwritten ? FAT_ROW_OVERWRITTEN : p.deleted, extents,
                                      w->base);
            r != 0) {
            add_error(519);
            return r;
        }
    }
    return 0;
}

bool fat_walk_entry(OV::FatVolume* volume, int flags, const OV::FatDirEntry* entry, const OV::FatDirEntry* parent,
                    void* cookie);

bool walk_directory(FatWalkState* w, OV::FatVolume* volume, const OV::FatDirEntry& e, int flags)
{
    auto it = std::lower_bound(w->walked.begin(), w->walked.end(), e.firstCluster);
    if (it != w->walked.end() && *it == e.firstCluster) {
        // Only this entry is skipped: its siblings are still listed.
        log_info("Recursive loop while parsing FAT. Bailing.");
        return true;
    }
    w->walked.insert(it, e.firstCluster);
    int64_t row = 0;
    // A row the catalog could not take ends the walk: going on would list
    // the volume without it and call that the whole.
    if (int r = fat_write_entry(w, volume, e, &row); r != 0) {
        w->status = r;
        return false;
    }
    if (w->depth >= kMaxDepth) {
        log_warning("%s: directories nest deeper than %d; not walking \"%s\"", "fat_walk_entry", kMaxDepth,
                    entry_name(e).c_str());
        return true;
    }
    const int64_t saved = w->parent_row;
    const int deleted = (e.state & OV::FatDirEntry::Deleted) ? 1 : 0;
    w->parent_row = row;
    w->depth += 1;
    w->deleted_depth += deleted;
    OV::FatDirEntry copy = e;
    volume->parseDirectory(0, &copy, fat_walk_entry, w, flags);
    w->deleted_depth -= deleted;
    w->depth -= 1;
    w->parent_row = saved;
    return w->status == 0;
}

bool fat_walk_entry(OV::FatVolume* volume, int flags, const OV::FatDirEntry* entry, const OV::FatDirEntry*,
                    void* cookie)
{
    auto* w = static_cast<FatWalkState*>(cookie);
    if (w->status != 0)
        return false;
    if (progress_aborted()) {
        w->status = -5;
        return false;
    }
    if (entry->kind == OV::FatDirEntry::File) {
        int64_t row = 0;
        if (int r = fat_write_entry(w, volume, *entry, &row); r != 0) {
            w->status = r;
            return false;
        }
        return true;
    }
    if (entry->kind == OV::FatDirEntry::Directory)
        return walk_directory(w, volume, *entry, flags);
    return true;
}

int fat_opendb_for_writing(FatFileSystem* fat)
{
    int r = catdb_open_write(&fat->cat);
    if (r != 0) {
        log_error("%s: Can't get catdb write access: %d", "fat_opendb_for_writing", r);
        return r;
    }
    if (catdb_count_nodes(&fat->cat) != 0)
        return 0;
    int64_t row = 0;
    // The root's fs_pid is 0, which no entry's fs_id (first cluster + 1) is.
    r = fatdb_write_node(fat, "", FAT_ROOT_FS_ID, 0, 0, 1, 0, 0, 0, 0, 0, {}, 0, &row);
    if (r != 0)
        log_error("%s: Can't create root folder entry: %d", "fat_opendb_for_writing", r);
    return r;
}

// Entries are linked to their parent's row as they are written, so only the
// children counts need fixing once the walk is done.
int fat_fix_up(FatFileSystem* fat)
{
    return catdb_fix_num_children(&fat->cat);
}

// ---- the catalog hooks -----------------------------------------------------------------

int fat_catdb_create(CatDb* cat, FileSystem*)
{
    OV::SQLTable t;
    t.reset("nodes", true);
    t.addTextColumn("name", nullptr);
    t.addIntegerColumn("id", 0, true);
    for (const char* c : {"pid", "fs_id", "fs_pid", "is_dir"})
        t.addIntegerColumn(c, 0, false);
    t.addIntegerColumn("num_children", -1, false);
    for (const char* c : {"size", "date_created", "date_modified", "hidden", "deleted", "num_exts"})
        t.addIntegerColumn(c, 0, false);
    for (int i = 0; i < kRowExtents; ++i) {
        t.addIntegerColumn(("ext" + std::to_string(i) + "_start").c_str(), 0, false);
        t.addIntegerColumn(("ext" + std::to_string(i) + "_len").c_str(), 0, false);
    }
    int r = catdb_exec(cat, t.createStatement().c_str());
    return r != 0 ? r : catdb_create_extents_table(cat);
}

void fat_catdb_close(CatDb* cat, FileSystem* fs)
{
    FatFileSystem* fat = fat_of(fs);
    catdb_finalize_statement(cat, &fat->insert_stmt);
    catdb_finalize_statement(cat, &fat->info_stmt);
    catdb_finalize_statement(cat, &fat->extents_stmt);
}

// ---- file-system operations --------------------------------------------------------------

int fat_probe_start(FileSystem* fs)
{
    FatFileSystem* fat = fat_of(fs);
    if (int r = media_retain(fs->media); r != 0) {
        log_error("Failed to retain media: %d", r);
        return 0;
    }
    uint8_t sector[512];
    const bool ok = read_at(fs->media, 0, sector, sizeof sector) == 0 &&
                    fat_probe_boot_sector(fat, sector, sizeof sector) != 0;
    media_release(fs->media);
    return ok ? 1 : 0;
}

int fat_probe(FileSystem* fs)
{
    // The lenient probe reads only offset 0; the volume search also looks
    // behind partition entries and at the backup boot sector.
    return fat_probe_start(fs) && fat_find_volume(fat_of(fs)) == 0 ? 1 : 0;
}

int fat_volume_name(FileSystem* fs, char* out, int32_t size)
{
    FatFileSystem* fat = fat_of(fs);
    read_enabled(fs->module);
    int r = fat_find_volume(fat);
    if (r == 0 && fat->label[0] && out && size > 0)
        snprintf(out, static_cast<size_t>(size), "%s", fat->label);
    return r;
}

int32_t fat_root_child_count(FileSystem* fs)
{
    uint32_t n = 0;
    return catdb_get_num_children(&fat_of(fs)->cat, fs->id_root, &n) == 0 ? static_cast<int32_t>(n) : 0;
}

int32_t fat_node_count(FileSystem* fs)
{
    return catdb_node_count(&fat_of(fs)->cat);
}

int32_t fat_children(FileSystem* fs, uint64_t id, DArray* infos)
{
    return catdb_children_node_infos(&fat_of(fs)->cat, static_cast<int64_t>(id), infos);
}

int32_t fat_select_nodes(FileSystem* fs, DArray* keys, int select)
{
    return catdb_select_node(&fat_of(fs)->cat, keys, select);
}

int32_t fat_recover_selected(FileSystem* fs, const char* destination)
{
    return catdb_recover_selected(&fat_of(fs)->cat, destination);
}

int32_t fat_recover_node(FileSystem* fs, uint64_t id, const char* destination, char* name, int32_t size)
{
    return catdb_recover_node(&fat_of(fs)->cat, static_cast<int64_t>(id), destination, name,
                              size > 0 ? static_cast<size_t>(size) : 0);
}

DArray* fat_node_extents(FileSystem* fs, uint64_t id, int fork)
{
    if (fork != 0)
        return nullptr;
    NodeInfo ni{};
    if (fatdb_node_info(fs, id, &ni, NODE_INFO_ALL) != 0 || ni.extent_count == 0)
        return nullptr;
    std::vector<FsExtent> all(ni.extents, ni.extents + std::min<uint32_t>(ni.extent_count, kRowExtents));
    if (ni.extent_count > kRowExtents)
        catdb_get_extents(&fat_of(fs)->cat, static_cast<int64_t>(id), 0, all);
    DArray* a = darray_new(static_cast<int32_t>(all.size()), 0);
    if (!a)
        return nullptr;
    a->elem_size = sizeof(FsExtent);
    darray_append(a, all.data(), static_cast<int32_t>(all.size()));
    return a;
}

void fat_fs_destroy(FileSystem* fs)
{
    FatFileSystem* fat = fat_of(fs);
    delete fat->volume;
    fat->volume = nullptr;
    delete fat->bases;
    fat->bases = nullptr;
    catdb_free(&fat->cat);
}

// The volumes, in the file system's own block of the archive: their count,
// then each one's place and backup flag.
int32_t fat_archive(FileSystem* fs, Archive* a)
{
    const FatFileSystem* fat = fat_of(fs);
    const int32_t n = fat->bases ? static_cast<int32_t>(fat->bases->size()) : 0;
    int r = archive_put_int(a, "n_volumes", n);
    for (int32_t i = 0; r == 0 && i < n; ++i) {
        const FatVolumeBase& b = (*fat->bases)[static_cast<size_t>(i)];
        (void)((r = archive_put_int64(a, "volume_pos", b.pos)) || (r = archive_put_int(a, "volume_backup", b.backup)));
    }
    if (r != 0)
        log_error("%s: archive error for %d", "fat_archive", r);
    return r;
}

int32_t fat_unarchive(FileSystem* fs, Archive* a)
{
    FatFileSystem* fat = fat_of(fs);
    delete fat->bases;
    fat->bases = nullptr;
    fat->bases_unknown = 0;
    int32_t n = 0;
    // A scan saved before the volumes were kept: recovery searches for the
    // volume again.
    if (archive_get_int(a, "n_volumes", &n) != 0) {
        fat->bases_unknown = 1;
        return 0;
    }
    if (n < 0 || n > kMaxVolumes) {
        log_error("%s: archive error for %d", "fat_unarchive", -1);
        return -1;
    }
    fat->bases = new (std::nothrow) std::vector<FatVolumeBase>();
    if (!fat->bases)
        return -10;
    for (int32_t i = 0; i < n; ++i) {
        FatVolumeBase b{};
        int r = archive_get_int64(a, "volume_pos", &b.pos);
        if (r == 0)
            r = archive_get_int(a, "volume_backup", &b.backup);
        if (r == 0 && b.pos < 0)
            r = -1;
        if (r != 0) {
            log_error("%s: archive error for %d", "fat_unarchive", r);
            return r;
        }
        try {
            fat->bases->push_back(b);
        } catch (const std::bad_alloc&) {
            return -10;
        }
    }
    return 0;
}

int fat_fs_setup(FileSystem* fs)
{
    FatFileSystem* fat = fat_of(fs);
    fs->destroy = fat_fs_destroy;
    fs->probe = fat_probe;
    fs->probe_lenient = fat_probe_start;
    fs->quick_scan = fat_quickscan;
    fs->volume_name = fat_volume_name;
    fs->root_child_count = fat_root_child_count;
    fs->node_count = fat_node_count;
    fs->children = fat_children;
    fs->select_nodes = fat_select_nodes;
    fs->recover_selected = fat_recover_selected;
    fs->recover_node = fat_recover_node;
    fs->node_info = fatdb_node_info;
    fs->extents = fat_node_extents;
    fs->free_runs = fat_free_runs;
    fs->archive = fat_archive;
    fs->unarchive = fat_unarchive;
    fs->close_catalog = [](FileSystem* f) { catdb_close(&fat_of(f)->cat); };
    if (int r = catdb_init(&fat->cat, fs); r != 0)
        return r;
    fat->cat.create_hook = fat_catdb_create;
    fat->cat.close_hook = fat_catdb_close;
    fs->id_root = 1;
    snprintf(fs->name, sizeof fs->name, "%s", "FAT");
    snprintf(fs->long_name, sizeof fs->long_name, "%s", "FAT");
    return fs_attach(fs);
}

// ---- module callbacks -------------------------------------------------------------------

void fat_scan_prepare(FileModule* m)
{
    if (m->scx && m->scx->type == SCAN_THOROUGH)
        m->fs = fs_new_of_type(m->scx, FS_TYPE_FAT);
}

void fat_scan_begin(FileModule* m)
{
    if (m->fs)
        read_enabled(m);
}

int fat_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    if (!m->fs || !m->enabled || !m->scx || m->scx->type != SCAN_THOROUGH)
        return 0;
    CbrFileSystem* cbr = cbr_current(m);
    if (!cbr || !fat_probe_boot_sector(fat_of(m->fs), data, len))
        return 0;
    Span& s = cbr->span;
    s = Span{};
    s.start = s.end = m->start;
    s.module = kFatId;
    s.type_index = 1;
    s.score = 16;
    s.possible = 16;
    cbr_write_span(cbr);
    return 1;
}

int fat_measure(FileModule* m)
{
    CbrFileSystem* cbr = cbr_current(m);
    if (!cbr || !m->fs)
        return 2;
    Media* md = m->fs->media;
    if (!md)
        return 2;
    const int64_t start = cbr->span.start;
    if (int r = media_seek(md, start); r != 0)
        return r;
    if (cbr->span.type_index != 1)
        return 0;
    FatFileSystem* fat = fat_of(m->fs);
    uint8_t sector[512];
    if (media_read(md, sector, sizeof sector) != static_cast<int32_t>(sizeof sector) ||
        !fat_probe_boot_sector(fat, sector, sizeof sector))
        return 2;
    // A FAT32 volume keeps a copy of its boot sector six sectors in. A
    // sector found there is the copy: behind a good first sector it is the
    // same volume again, and behind a damaged one it is the only way in, as
    // the quick scan takes it.
    int64_t base = start;
    fat->volume_backup = 0;
    if (start >= kBackupBootOffset) {
        if (media_seek(md, start - kBackupBootOffset) == 0 &&
            media_read(md, sector, sizeof sector) == static_cast<int32_t>(sizeof sector) &&
            fat_probe_boot_sector(fat, sector, sizeof sector))
            return 2;
        if (fat_volume_readable(fat, start - kBackupBootOffset, true)) {
            base = start - kBackupBootOffset;
            fat->volume_backup = 1;
        }
    }
    // Recovery reads the volume's free clusters here; the catalog may hold
    // rows of several volumes, each read through its own FAT.
    fat->volume_pos = base;
    if (!keep_base(fat))
        return 2;
    int r = fat_opendb_for_writing(fat);
    if (r == 0)
        r = fat_walk_volume(fat, base);
    // A walk that ran into a damaged directory still keeps what it listed;
    // one whose rows were not kept has nothing to show.
    const bool stored = r != -5 && !file_write_failed();
    const int fixed = stored ? fat_fix_up(fat) : 0;
    const int closed = catdb_close(&fat->cat);
    if (r == -5)
        return -5;
    return fixed != 0 || closed != 0 || file_write_failed() ? 2 : 0;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

uint32_t fat_probe_boot_sector(FatFileSystem* fat, const uint8_t* bytes, int64_t length)
{
    fat->label[0] = 0;
    if (!fat->volume)
        fat->volume = new (std::nothrow) OV::FatVolume();
    uint32_t type = 0;
    if (!fat->volume || !bytes || length < 512 || !fat->volume->parseBootSectorBuffer(bytes, 512, &type))
        return 0;
    const char* label = fat->volume->bootLabel();
    size_t n = strnlen(label, 11);
    while (n > 0 && label[n - 1] == ' ')
        --n;
    n = std::min<size_t>(n, FAT_LABEL_BYTES - 1);
    memcpy(fat->label, label, n);
    fat->label[n] = 0;
    fat->fs.subtype = type == OV::FatVolume::FAT12 ? 1 : type == OV::FatVolume::FAT16 ? 2 : 3;
    return score_word(32, 32);
}

int fat_find_volume(FatFileSystem* fat)
{
    Media* md = fat->fs.media;
    if (int r = media_retain(md); r != 0) {
        log_error("Failed to retain media: %d", r);
        log_error("FNCC media could not be opened (%d)", r);
        return -7;
    }
    int result = -1;
    int backup = 0;
    const int32_t n = media_num_partitions(md);
    if (n > 0) {
        for (int32_t i = 0; i < n && result != 0; ++i) {
            const PartitionEntry* e = media_partition_entry(md, i);
            if (e && fat_probe_at(fat, e->start, &backup) == 0) {
                fat->volume_pos = e->start;
                result = 0;
            }
        }
    }
    // A card formatted without a partition table may still carry a stale
    // one; the volume at 0 is then the one the camera uses.
    if (result != 0 && fat_probe_at(fat, 0, &backup) == 0) {
        fat->volume_pos = 0;
        result = 0;
    }
    if (result == 0)
        fat->volume_backup = backup;
    media_release(md);
    return result;
}

namespace {

// Opens the volume at base through its first boot sector, or through the
// copy six sectors in; false when that gives no valid volume.
bool open_volume(FatFileSystem* fat, int64_t base, bool backup, std::shared_ptr<VH::ByteStreamMedia>& stream,
                 std::unique_ptr<OV::FatVolume>& volume)
{
    Media* md = fat->fs.media;
    const int64_t size = media_size(md);
    if (base < 0 || base >= size)
        return false;
    // Read past the read-ahead: a sector it could not read would come as
    // zeros, where the walk must see the failure to read the table's other
    // copy or to skip the sector.
    stream = std::make_shared<VH::ByteStreamMedia>(md, static_cast<uint64_t>(base), static_cast<uint64_t>(size - base),
                                                   true);
    volume = std::make_unique<OV::FatVolume>(stream);
    if (backup) {
        uint8_t sector[512];
        return stream->readAt(kBackupBootOffset, sector, sizeof sector) == static_cast<int64_t>(sizeof sector) &&
               volume->parseBootSectorBuffer(sector, sizeof sector, nullptr) && volume->checkFat();
    }
    return volume->validate();
}

}  // namespace

bool fat_volume_readable(FatFileSystem* fat, int64_t base, bool backup)
{
    std::shared_ptr<VH::ByteStreamMedia> stream;
    std::unique_ptr<OV::FatVolume> volume;
    return open_volume(fat, base, backup, stream, volume);
}

namespace {

// The first cluster of the volume's data area and the byte just past it, on
// the medium.
struct DataArea {
    int64_t start;
    int64_t end;
};

DataArea data_area(const OV::FatVolume& volume, int64_t base)
{
    const int64_t start = base + static_cast<int64_t>(volume.clusterOffset(2));
    return {start, start + static_cast<int64_t>(volume.clusterCount()) * static_cast<int64_t>(volume.bytesPerCluster())};
}

// Opens the listed volume whose data area holds pos; the innermost when
// volumes nest (a card's image kept on a disk). false when none does: no
// other volume's FAT is taken for it.
bool volume_holding(FatFileSystem* fat, int64_t pos, FatVolumeBase* chosen,
                    std::shared_ptr<VH::ByteStreamMedia>& stream, std::unique_ptr<OV::FatVolume>& volume)
{
    if (!fat->bases && fat->bases_unknown) {
        fat->bases_unknown = 0;
        if (fat_find_volume(fat) == 0 && !keep_base(fat))
            return false;
    }
    if (!fat->bases)
        return false;
    std::vector<FatVolumeBase> order(*fat->bases);
    std::sort(order.begin(), order.end(), [](const FatVolumeBase& a, const FatVolumeBase& b) { return a.pos > b.pos; });
    for (const FatVolumeBase& b : order) {
        if (b.pos > pos || !open_volume(fat, b.pos, b.backup != 0, stream, volume))
            continue;
        const DataArea area = data_area(*volume, b.pos);
        if (volume->bytesPerCluster() > 0 && pos >= area.start && pos < area.end) {
            *chosen = b;
            return true;
        }
    }
    volume.reset();
    stream.reset();
    return false;
}

}  // namespace

int fat_free_runs(FileSystem* fs, int64_t pos, int64_t bytes, std::vector<FsExtent>* out)
{
    FatFileSystem* fat = fat_of(fs);
    out->clear();
    std::shared_ptr<VH::ByteStreamMedia> stream;
    std::unique_ptr<OV::FatVolume> volume;
    if (media_retain(fs->media) != 0)
        return -1;
    int result = -1;
    FatVolumeBase chosen{};
    if (volume_holding(fat, pos, &chosen, stream, volume)) {
        const int64_t cluster_bytes = volume->bytesPerCluster();
        const int64_t data = data_area(*volume, chosen.pos).start;
        const int64_t clusters = volume->clusterCount();
        result = 0;
        int64_t have = 0;
        const int64_t from_cluster = (pos - data) / cluster_bytes;
        // Where no copy of the table could be read, what is free there is
        // not known, nor where a chain cut there went on: the copy ends in
        // part, and says why. That includes the cluster the copy ended in,
        // whose chain may have been cut by just such a sector.
        auto unknown = [&](int64_t cluster) {
            log_info("%s: the FAT entry of cluster %lld could not be read in any copy", "fat_free_runs",
                     static_cast<long long>(cluster));
            add_error(197);
            result = out->empty() ? -1 : 0;
        };
        uint32_t ended_in = 0;
        const bool cut = pos > data && (pos - data) % cluster_bytes == 0 && from_cluster <= clusters &&
                         !volume->getNextCluster(static_cast<uint32_t>(from_cluster + 1), 0, &ended_in);
        if (cut)
            unknown(from_cluster + 1);
        // Bounded by the volume: each cluster's entry is read once.
        for (int64_t i = from_cluster; !cut && i < clusters && have < bytes; ++i) {
            const auto cluster = static_cast<uint32_t>(i + 2);
            uint32_t next = 1;
            if (!volume->getNextCluster(cluster, 0, &next)) {
                unknown(cluster);
                break;
            }
            if (next != 0)
                continue;  // held by a live file, bad or reserved
            const int64_t from = std::max(pos, data + i * cluster_bytes);
            const int64_t length = data + (i + 1) * cluster_bytes - from;
            if (!out->empty() && out->back().start + out->back().length == from)
                out->back().length += length;
            else
                out->push_back({from, length});
            have += length;
        }
    }
    media_release(fs->media);
    return result;
}

int fat_walk_volume(FatFileSystem* fat, int64_t start)
{
    const int64_t base = start < 0 ? 0 : start;
    std::shared_ptr<VH::ByteStreamMedia> stream;
    std::unique_ptr<OV::FatVolume> holder;
    if (!open_volume(fat, base, fat->volume_backup != 0, stream, holder))
        return -1;
    OV::FatVolume& volume = *holder;
    FatWalkState w{};
    w.fat = fat;
    w.base = base;
    w.parent_row = fat->fs.id_root;
    try {
        w.live.assign(static_cast<size_t>(volume.clusterCount()) + 2, false);
    } catch (const std::bad_alloc&) {
        return -10;
    }
    if (volume.type() == OV::FatVolume::FAT32)
        mark_chain(&w, &volume, volume.rootCluster());
    const bool walked = volume.parseDirectory(0, nullptr, fat_walk_entry, &w, OV::FatVolume::IncludeDeleted);
    // What was listed is resolved even when a folder could not be walked
    // to its end; an abort leaves it.
    if (w.status != -5)
        if (int r = fat_resolve_pending(&w, &volume); r != 0 && w.status == 0)
            w.status = r;
    // The scan's count of unreadable blocks takes them in (the deleted
    // files' chains were read too).
    const std::vector<uint64_t>& unreadable = volume.unreadableSectors();
    if (!unreadable.empty())
        log_warning("%s: %zu sectors of the FAT volume at %lld could not be read", "fat_walk_volume",
                    unreadable.size(), static_cast<long long>(base));
    for (uint64_t offset : unreadable)
        media_note_unreadable(fat->fs.media, base + static_cast<int64_t>(offset), volume.bytesPerSector());
    if (w.status != 0)
        return w.status;
    return walked ? 0 : -1;
}

namespace {

// Binds num_exts and the row's eight extent columns from column col on,
// each start moved by base; the extents past eight go to *rest.
int bind_extents(sqlite3_stmt* s, int col, const std::vector<FsExtent>& extents, int64_t base,
                 std::vector<FsExtent>* rest)
{
    int rc = sqlite3_bind_int64(s, col++, static_cast<int64_t>(extents.size()));
    for (size_t i = 0; rc == SQLITE_OK && i < static_cast<size_t>(kRowExtents); ++i) {
        if (i < extents.size()) {
            rc = sqlite3_bind_int64(s, col++, base + extents[i].start);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_int64(s, col++, extents[i].length);
        } else {
            rc = sqlite3_bind_null(s, col++);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_null(s, col++);
        }
    }
    for (size_t i = kRowExtents; i < extents.size(); ++i)
        rest->push_back({base + extents[i].start, extents[i].length});
    return rc;
}

}  // namespace

int fatdb_set_extents(FatFileSystem* fat, int64_t id, int deleted, const std::vector<FsExtent>& extents, int64_t base)
{
    const char* op = "fatdb_set_extents";
    CatDb* cat = &fat->cat;
    if (!fat->extents_stmt) {
        std::string sql = "UPDATE nodes SET deleted = ?, num_exts = ?";
        for (int i = 0; i < kRowExtents; ++i)
            sql += ", ext" + std::to_string(i) + "_start = ?, ext" + std::to_string(i) + "_len = ?";
        sql += " WHERE id = ?;";
        int rc = sqlite3_prepare_v2(cat->db, sql.c_str(), -1, &fat->extents_stmt, nullptr);
        if (rc != SQLITE_OK) {
            fat->extents_stmt = nullptr;
            return log_sql(fat, op, __LINE__, rc);
        }
    }
    sqlite3_stmt* s = fat->extents_stmt;
    std::vector<FsExtent> rest;
    int rc = sqlite3_bind_int64(s, 1, deleted);
    if (rc == SQLITE_OK)
        rc = bind_extents(s, 2, extents, base, &rest);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 2 + 1 + 2 * kRowExtents, id);
    int result = 0;
    if (rc != SQLITE_OK)
        result = log_sql(fat, op, __LINE__, rc);
    else if (rc = sqlite3_step(s); rc != SQLITE_DONE)
        result = catdb_write_error(cat, op, __LINE__, rc);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (result == 0 && !rest.empty())
        result = catdb_add_extents(cat, id, 0, rest);
    return result;
}

int fatdb_write_node(FatFileSystem* fat, const char* name, int64_t fs_id, int64_t fs_pid, int64_t pid, int is_dir,
                     int64_t size, int64_t created, int64_t modified, int hidden, int deleted,
                     const std::vector<FsExtent>& extents, int64_t base, int64_t* row_id)
{
    const char* op = "fatdb_write_node";
    CatDb* cat = &fat->cat;
    if (!fat->insert_stmt) {
        OV::SQLInsert ins;
        ins.reset("nodes");
        for (const char* c : {"name", "pid", "fs_id", "fs_pid", "is_dir", "num_children", "size", "date_created",
                              "date_modified", "hidden", "deleted", "num_exts"})
            ins.addColumn(c);
        for (int i = 0; i < kRowExtents; ++i) {
            ins.addColumn(("ext" + std::to_string(i) + "_start").c_str());
            ins.addColumn(("ext" + std::to_string(i) + "_len").c_str());
        }
        int rc = sqlite3_prepare_v2(cat->db, ins.statement().c_str(), -1, &fat->insert_stmt, nullptr);
        if (rc != SQLITE_OK) {
            fat->insert_stmt = nullptr;
            return log_sql(fat, op, __LINE__, rc);
        }
    }
    sqlite3_stmt* s = fat->insert_stmt;
    char clean[CATDB_NAME_MAX + 2];
    const size_t len = name[0] ? catdb_clean_name(name, strlen(name), clean, sizeof clean) : 0;
    if (!name[0])
        clean[0] = 0;
    int col = 1;
    int rc = sqlite3_bind_text(s, col++, clean, static_cast<int>(len), SQLITE_TRANSIENT);
    auto bind_i64 = [&](int64_t v) {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, col, v);
        ++col;
    };
    auto bind_null = [&]() {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_null(s, col);
        ++col;
    };
    auto bind_positive = [&](int64_t v) { v > 0 ? bind_i64(v) : bind_null(); };
    bind_i64(pid);
    bind_i64(fs_id);
    fs_pid >= 0 ? bind_i64(fs_pid) : bind_null();
    bind_i64(is_dir ? 1 : 0);
    if (is_dir) {
        bind_i64(0);
        bind_null();
    } else {
        bind_null();
        bind_i64(size);
    }
    bind_positive(created);
    bind_positive(modified);
    bind_i64(hidden ? 1 : 0);
    bind_i64(deleted);
    std::vector<FsExtent> rest;
    if (rc == SQLITE_OK)
        rc = bind_extents(s, col, extents, base, &rest);
    if (rc != SQLITE_OK) {
        int r = log_sql(fat, op, __LINE__, rc);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return r;
    }
    rc = sqlite3_step(s);
    int result = 0;
    if (rc != SQLITE_DONE)
        result = catdb_write_error(cat, op, __LINE__, rc);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (result != 0)
        return result;
    const int64_t id = sqlite3_last_insert_rowid(cat->db);
    if (row_id)
        *row_id = id;
    if (!rest.empty())
        return catdb_add_extents(cat, id, 0, rest);
    return 0;
}

int fatdb_node_info(FileSystem* fs, uint64_t id, NodeInfo* info, int mode)
{
    const char* op = "fatdb_node_info";
    FatFileSystem* fat = fat_of(fs);
    CatDb* cat = &fat->cat;
    if (mode == NODE_INFO_SELECTION) {
        int state = 0;
        int r = catdb_get_selection(cat, static_cast<int64_t>(id), &state);
        if (r == 0)
            info->flags = (info->flags & ~uint32_t{NODE_SELECTION_MASK}) | static_cast<uint32_t>(state);
        return r;
    }
    *info = NodeInfo{};
    if (catdb_open(cat, CATDB_READ) != 0 && cat->state->mode != CATDB_READ)
        return -40;
    if (!fat->info_stmt) {
        OV::SQLSelect sel;
        for (const char* c : {"name", "pid", "is_dir", "num_children", "size", "date_created", "date_modified",
                              "hidden", "deleted", "num_exts"})
            sel.addColumn(c);
        for (int i = 0; i < kRowExtents; ++i) {
            sel.addColumn(("ext" + std::to_string(i) + "_start").c_str());
            sel.addColumn(("ext" + std::to_string(i) + "_len").c_str());
        }
        sel.setTable("nodes");
        sel.setWhere("id = ?");
        sel.setLimit(1);
        int rc = sqlite3_prepare_v2(cat->db, sel.statement().c_str(), -1, &fat->info_stmt, nullptr);
        if (rc != SQLITE_OK) {
            fat->info_stmt = nullptr;
            return log_sql(fat, op, __LINE__, rc);
        }
    }
    sqlite3_stmt* s = fat->info_stmt;
    int rc = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
    if (rc != SQLITE_OK) {
        sqlite3_reset(s);
        return log_sql(fat, op, __LINE__, rc);
    }
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
        log_error("%s: keynum %lld not found", op, static_cast<long long>(id));
        sqlite3_reset(s);
        return -12;
    }
    if (rc != SQLITE_ROW) {
        int r = log_sql(fat, op, __LINE__, rc);
        sqlite3_reset(s);
        return r;
    }
    info->keynum = fs_keynum_base(fs) | keynum_node(id);
    info->id = id;
    info->parent_id = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
    info->modified = sqlite3_column_int64(s, 6);
    info->created = sqlite3_column_int64(s, 5);
    info->media_id = media_id(fs->media);
    if (const unsigned char* name = sqlite3_column_text(s, 0)) {
        const size_t n = catdb_utf8_cut(reinterpret_cast<const char*>(name), strlen(reinterpret_cast<const char*>(name)),
                                        CATDB_NAME_MAX);
        memcpy(info->name, name, n);
        info->name[n] = 0;
    }
    const int64_t exts = sqlite3_column_int64(s, 9);
    info->extent_count = exts > 0 ? static_cast<uint32_t>(exts) : 0;
    for (int i = 0; i < kRowExtents && i < exts; ++i)
        info->extents[i] = {sqlite3_column_int64(s, 10 + 2 * i), sqlite3_column_int64(s, 11 + 2 * i)};
    int state = 0;
    if (catdb_get_selection(cat, static_cast<int64_t>(id), &state) != 0)
        log_error("%s: Can't get selection for keynum %lld", op, static_cast<long long>(id));
    info->flags = static_cast<uint32_t>(state) & NODE_SELECTION_MASK;
    if (sqlite3_column_int(s, 7))
        info->flags |= NODE_HIDDEN;
    if (const int deleted = sqlite3_column_int(s, 8); deleted != 0)
        info->flags |= NODE_DELETED | (deleted == FAT_ROW_OVERWRITTEN ? NODE_OVERWRITTEN : 0);
    if (sqlite3_column_int(s, 2)) {
        info->flags |= NODE_FOLDER;
        info->num_children = sqlite3_column_int(s, 3);
    } else {
        const int64_t size = sqlite3_column_int64(s, 4);
        info->data_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    }
    rc = sqlite3_reset(s);
    if (rc != SQLITE_OK)
        log_sql(fat, op, __LINE__, rc);
    return 0;
}

int32_t fat_quickscan(FileSystem* fs)
{
    FatFileSystem* fat = fat_of(fs);
    if (!read_enabled(fs->module)) {
        log_info("%s: disabled", "fat_quickscan");
        return -9;
    }
    const char* path = media_path(fs->media);
    log_info("fat_quickscan: dev=%s", path ? path : "(null)");
    if (int r = media_retain(fs->media); r != 0) {
        log_error("Failed to retain media: %d", r);
        return r;
    }
    int r = fat_find_volume(fat);
    if (r == 0) {
        // A scan run again may find the volume elsewhere now.
        delete fat->bases;
        fat->bases = nullptr;
        fat->bases_unknown = 0;
        r = keep_base(fat) ? fat_opendb_for_writing(fat) : -10;
    }
    if (r == 0) {
        // The volume is walked where the search found it: behind a
        // partition entry, or through its backup boot sector.
        r = fat_walk_volume(fat, fat->volume_pos);
        if (r == 0)
            r = fat_fix_up(fat);
    }
    // Only the commit keeps the rows: a failed one fails the scan.
    if (int closed = catdb_close(&fat->cat); closed != 0 && (r == 0 || r == -1))
        r = closed;
    media_release(fs->media);
    return r;
}

void fat_module_register()
{
    FileModule* m = fil_module_get(kFatId, sizeof(FileModule));
    if (!m)
        return;
    m->kind = 1;
    m->fs_setup = fat_fs_setup;
    m->scan_prepare = fat_scan_prepare;
    m->start_test = fat_start_test;
    m->measure = fat_measure;
    m->scan_begin = fat_scan_begin;
    fm_register_fs_type(m, FS_TYPE_FAT, std::max<uint32_t>(FAT_FS_RECORD_SIZE, sizeof(FatFileSystem)));
    read_enabled(m);
}
