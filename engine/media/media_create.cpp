#include "engine/media/media_create.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/media/media_signature.h"
#include "engine/media/partition_map.h"
#include "engine/runtime/archive.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "os/child_call.h"
#include "utility/disk.h"
#include "utility/held_path.h"

namespace {

bool paths_equal(const char* a, const char* b)
{
    return a && b && (strcmp(a, b) == 0 || same_file_path(a, b) == 1);
}

// Points an idle medium at another path of the same device: a card read
// again under a new device name must be read there, not at its old name.
void rebind_file(Media* md, const char* path)
{
    if (!md->file || !path || strcmp(file_name(md->file), path) == 0)
        return;
    if (md->retain_count > 0 || md->rd || md->file->vf)
        return;
    File* f = file_new(path);
    if (!f)
        return;
    file_free_unlock(&md->file, md);
    md->file = f;
    file_free_lock(f, md);
}

// "Partition %d" in the user's language. The translation is text, never a
// format: the number replaces its first "%d".
std::string partition_name(int32_t slice)
{
    std::string name = tr_cstr("Partition %d");
    size_t at = name.find("%d");
    if (at == std::string::npos)
        return std::string("Partition ") + std::to_string(slice);
    name.replace(at, 2, std::to_string(slice));
    return name;
}

// Creators compute the characteristics of a medium they found again anew:
// the path may lead to another card or image of the same name now.
void reset_whole_medium(Media* md, int64_t size)
{
    md->characteristics_valid = 0;
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = size;
    md->block_size = 512;
    md->read_only = 1;
}

// A creator's end for a path the user named: a medium whose file cannot be
// opened is no medium; one made just now is freed again.
Media* finish_path_medium(Media* md, bool made)
{
    _init_characteristics(md);
    if (!md->characteristics_valid) {
        if (made)
            media_free(&md);
        return nullptr;
    }
    media_synthesize_partitions(md);
    return md;
}

Media* from_path(const char* path, MediaSource source)
{
    if (!path || !*path)
        return nullptr;
    Media* found = media_find_by_path(path, source);
    // A card file held open for the engine is named after what it holds.
    Media* md = found ? found : media_init(media_new(), path, orvane::shown_name(path).c_str(), source, 0);
    if (!md)
        return nullptr;
    md->attached = 1;
    // A device's size comes from the device; stat gives 0 for it.
    const int64_t size = source == MediaSource::ImageFile ? file_size(md->file) : path_size(path);
    reset_whole_medium(md, size > 0 ? size : 0);
    return finish_path_medium(md, found == nullptr);
}

// How long a disk may take to answer the first read of it.
constexpr std::chrono::milliseconds kDiskAnswerLimit{5000};

// Whether the disk's first block can be read within the limit, by a child
// process through the medium's own descriptor (for a user, the one the
// device helper handed over): a read stuck on a card that stopped answering
// cannot be taken back from a thread, and this one would hold the disk list
// and the engine. The descriptor stays open for the read that follows; one
// that cannot be had answers yes, and that read then says why.
bool first_block_answers(Media* md)
{
    if (!md->file)
        return true;
    if (!file_is_open(md->file) && file_reopen(md->file, "rb", FILE_TYPE_DEVICE) != 0)
        return true;
    const int fd = file_plain_fd(md->file);
    if (fd < 0 || os::device_answers(fd, kDiskAnswerLimit))
        return true;
    log_warning("%s did not answer within %lld ms; it is listed unread", md->name.c_str(),
                static_cast<long long>(kDiskAnswerLimit.count()));
    if (md->retain_count == 0)
        file_close(md->file);
    return false;
}

}  // namespace

Media* media_from_device_path(const char* path)
{
    return from_path(path, MediaSource::DevicePath);
}

Media* media_from_image_path(const char* path)
{
    return from_path(path, MediaSource::ImageFile);
}

Media* media_from_disk(const orvane::Disk& disk, bool* answered)
{
    const std::string path = disk.devicePath();
    const std::string name = disk.description();
    const int64_t size = static_cast<int64_t>(disk.size());

    struct Candidate {
        Media* md;
        int score;
    };
    std::vector<Candidate> candidates;
    Media* taken = nullptr;
    media_find_if([&](Media* md) {
        if (md->parent)
            return false;
        int score = 0;
        const char* mpath = media_path(md);
        if (!path.empty() && mpath) {
            const bool same = paths_equal(path.c_str(), mpath);
            if (md->attached) {
                if (same) {
                    taken = md;
                    return true;
                }
                return false;  // an attached medium is never taken for another path
            }
            if (same)
                score += 1;
        }
        if (size != 0 && md->orig_stop_pos != 0 && md->orig_stop_pos != size)
            return false;
        if (!name.empty() && !md->name.empty()) {
            if (name != md->name)
                score -= 4;
            else
                score += strncmp(name.c_str(), "Apple Read", 10) == 0 ? 1 : 4;
        }
        candidates.push_back({md, score});
        return false;
    });
    if (!taken && !candidates.empty()) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        if (candidates.front().score > 0)
            taken = candidates.front().md;
    }
    Media* md = nullptr;
    if (taken) {
        // Marked under the list's lock, so that two disks never take one medium.
        md = media_find_if([&](Media* m) {
            if (m != taken)
                return false;
            m->attached = 1;
            m->read_only = disk.isReadOnly() ? 1 : 0;
            m->characteristics_valid = 0;
            return true;
        });
        if (md)
            rebind_file(md, path.c_str());
    }
    if (!md) {
        md = media_init(media_new(), path.empty() ? nullptr : path.c_str(), name.c_str(), MediaSource::Disk, 0);
        if (!md)
            return nullptr;
        md->read_only = disk.isReadOnly() ? 1 : 0;
    }
    md->start_pos = md->orig_start_pos = 0;
    md->stop_pos = md->orig_stop_pos = size;
    md->block_size = disk.blockSize() ? static_cast<int32_t>(disk.blockSize()) : 512;
    const bool answers = !disk.isNotAnswering() && first_block_answers(md);
    if (answered)
        *answered = answers;
    if (!answers) {
        // Nothing of a former read stands for what the disk holds now.
        md->characteristics_valid = 0;
        md->partitions = PartitionTable{};
        md->child_ids.clear();
        md->fs_type = md->fs_subtype = 0;
        md->layout = 0;
        return md;
    }
    _init_characteristics(md);
    media_synthesize_partitions(md);
    return md;
}

void _init_characteristics(Media* md)
{
    if (!md || md->characteristics_valid)
        return;
    md->partitions = PartitionTable{};
    if (!file_is_open(md->file)) {
        int r = md->file ? file_reopen(md->file, "rb", FILE_TYPE_DEVICE) : -12;
        if (r != 0) {
            log_error("Failed to retain media: %d", r);
            log_info("%s: Can't open %s", "_init_characteristics", md->name.c_str());
            return;
        }
    }
    md->retain_count += 1;
    if (!md->parent && md->source != MediaSource::Partition) {
        media_parse_partition_table(md, &md->partitions);
        if (md->partitions.entries.empty()) {
            md->partitions.type = PARTITION_TABLE_NONE;
            md->layout = 0;
        } else {
            md->layout = md->partitions.type;
        }
    }
    media_compute_checksums(md, &md->checksums, 0);
    md->characteristics_valid = 1;
    md->byte_pos = media_size(md);
    md->retain_count -= 1;
    if (md->retain_count == 0)
        file_close(md->file);
}

Media* media_find_child_from_partition(Media* parent, const PartitionEntry* entry)
{
    const char* path = media_path(parent);
    if (!path || !entry)
        return nullptr;
    // A different card in the same reader has the same path and slices: only
    // a child of this very parent with the same start and size is the same
    // partition.
    Media* child = media_find_if([&](Media* md) {
        if (md->source != MediaSource::Partition || md->parent != parent || md->slice != entry->slice)
            return false;
        if (md->orig_start_pos != entry->start || md->orig_stop_pos - md->orig_start_pos != entry->size)
            return false;
        md->attached = 1;
        return true;
    });
    if (child)
        rebind_file(child, path);
    return child;
}

Media* media_child_for_partition(Media* parent, const PartitionEntry* entry, int whole_range)
{
    if (!parent || !entry || entry->start < 0 || entry->size <= 0 || entry->start > INT64_MAX - entry->size)
        return nullptr;
    if (Media* found = media_find_child_from_partition(parent, entry))
        return found;
    const char* path = media_path(parent);
    const std::string name = partition_name(entry->slice);
    Media* child = media_init(media_new(), path, name.c_str(), MediaSource::Partition, 0);
    if (!child)
        return nullptr;
    child->start_pos = child->orig_start_pos = entry->start;
    child->stop_pos = child->orig_stop_pos = entry->start + entry->size;
    child->block_size = parent->block_size;
    child->read_only = parent->read_only;
    child->slice = entry->slice;
    child->parent = parent;
    _init_characteristics(child);
    if (media_probe_filesystem(child) != 0 && whole_range) {
        media_free(&child);
        return nullptr;
    }
    if (std::find(parent->child_ids.begin(), parent->child_ids.end(), child->id) == parent->child_ids.end())
        parent->child_ids.push_back(child->id);
    return child;
}

void media_synthesize_partitions(Media* md)
{
    if (!md)
        return;
    // The children are those of the table read now: a medium taken again
    // for another card of the same size lists none of the old card's.
    std::vector<uint32_t> ids;
    if (!md->partitions.entries.empty()) {
        const std::vector<PartitionEntry> entries = md->partitions.entries;
        for (const PartitionEntry& e : entries) {
            if (Media* child = media_child_for_partition(md, &e, 0))
                ids.push_back(child->id);
            else
                log_info("Can't synthesize partition %d: {%lld, %lld}", e.slice, static_cast<long long>(e.start),
                         static_cast<long long>(e.size));
        }
    } else {
        const PartitionEntry whole{0, 0, media_size(md)};
        Media* child = media_child_for_partition(md, &whole, 1);
        if (child) {
            ids.push_back(child->id);
            if (child->fs_type != 0) {
                md->fs_type = child->fs_type;
                md->fs_subtype = child->fs_subtype;
                md->layout = MEDIA_LAYOUT_WHOLE_FS;
            }
        }
    }
    for (uint32_t id : ids)
        if (std::find(md->child_ids.begin(), md->child_ids.end(), id) == md->child_ids.end())
            md->child_ids.push_back(id);
    std::erase_if(md->child_ids,
                  [&ids](uint32_t id) { return std::find(ids.begin(), ids.end(), id) == ids.end(); });
}

int media_archive(Media* md, Archive* a, int refresh)
{
    if (!md)
        return -12;
    if (refresh && media_compute_checksums(md, &md->checksums, 1) != 0)
        log_info("%s: can't refresh csum", "media_archive");
    int r = archive_start_block(a, "media", 1);
    if (r != 0) {
        log_error("%s: archive error for %d", "media_archive", r);
        return r;
    }
    const char* path = media_path(md);
    r = archive_put_string(a, "media_path", path ? path : "");
    if (r == 0)
        r = archive_put_string(a, "name", md->name.c_str());
    const struct {
        const char* key;
        int64_t value;
    } positions[] = {{"start_pos", md->start_pos},           {"stop_pos", md->stop_pos},
                     {"byte_pos", md->byte_pos},             {"data_pos", md->data_pos},
                     {"orig_start_pos", md->orig_start_pos}, {"orig_stop_pos", md->orig_stop_pos}};
    for (const auto& p : positions)
        if (r == 0)
            r = archive_put_int64(a, p.key, p.value);
    if (r == 0)
        r = archive_put_int(a, "slice", md->slice);
    if (r != 0) {
        log_error("%s: archive error for %d", "media_archive", r);
        archive_end_block(a, "media");
        return r;
    }
    r = media_checksum_archive(&md->checksums, a);
    if (r == 0)
        r = media_partition_table_archive(&md->partitions, a);
    int end = archive_end_block(a, "media");
    return r != 0 ? r : end;
}

int media_unarchive(Archive* a, Media** out)
{
    if (out)
        *out = nullptr;
    if (!a || !out)
        return -16;
    Media* md = media_init(media_new(), nullptr, nullptr, MediaSource::Archived, MEDIA_FLAG_UNLISTED);
    if (!md)
        return -16;
    if (archive_start_block(a, "media", 0) != 0) {
        log_error("%s: archive error for %d", "media_unarchive", -1);
        media_free(&md);
        return -16;
    }
    // The path is read past; an archived medium is never read.
    int r = archive_get_string(a, "media_path");
    if (r == 0) {
        r = archive_get_string(a, "name");
        if (r == 0)
            md->name = reinterpret_cast<const char*>(a->scratch->data);
    }
    int64_t* positions[] = {&md->start_pos, &md->stop_pos,       &md->byte_pos,
                            &md->data_pos,  &md->orig_start_pos, &md->orig_stop_pos};
    const char* keys[] = {"start_pos", "stop_pos", "byte_pos", "data_pos", "orig_start_pos", "orig_stop_pos"};
    for (size_t i = 0; i < 6 && r == 0; ++i)
        r = archive_get_int64(a, keys[i], positions[i]);
    if (r == 0)
        r = archive_get_int(a, "slice", &md->slice);
    if (r != 0) {
        log_error("%s: archive error for %d", "media_unarchive", r);
        archive_end_block(a, "media");
        media_free(&md);
        return -16;
    }
    r = media_checksum_unarchive(&md->checksums, a);
    if (r == 0) {
        md->characteristics_valid = 1;
        r = media_partition_table_unarchive(&md->partitions, a);
    }
    archive_end_block(a, "media");
    if (r != 0) {
        media_free(&md);
        return -16;
    }
    *out = md;
    return 0;
}
