#include "engine/media/media.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "engine/media/bmatch8.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/reader.h"
#include "os/block_device.h"
#include "utility/fs.h"

namespace {

std::atomic<uint32_t> media_next_id{0};

void destroy_record(Media* md);

// The listed media, newest first. What is still listed at exit is freed.
struct MediaList {
    std::mutex mutex;
    std::vector<Media*> items;
    ~MediaList()
    {
        for (Media* md : items)
            destroy_record(md);
        items.clear();
    }
};

MediaList& media_list()
{
    static MediaList list;
    return list;
}

void destroy_record(Media* md)
{
    if (md->rd) {
        rd_stop(md->rd);
        rd_close(md->rd);
        rd_free(md->rd);
        md->rd = nullptr;
    }
    if (md->file)
        file_free_unlock(&md->file, md);
    delete md;
}

// Identity of a file for comparing paths: the text, and the device and
// inode when the file can be reached.
struct PathKey {
    const char* path;
    bool have_stat;
    struct stat st;
};

PathKey path_key(const char* path)
{
    PathKey k{path, false, {}};
    if (path && ov_stat(path, &k.st) == 0)
        k.have_stat = true;
    return k;
}

bool same_path(const PathKey& k, const char* other)
{
    if (!k.path || !other)
        return false;
    if (strcmp(k.path, other) == 0)
        return true;
    if (!k.have_stat)
        return false;
    struct stat st;
    return ov_stat(other, &st) == 0 && st.st_dev == k.st.st_dev && st.st_ino == k.st.st_ino;
}

Media* find_by_path_locked(const PathKey& key, MediaSource source)
{
    for (Media* md : media_list().items) {
        if (md->parent || md->source != source || !md->file)
            continue;
        if (same_path(key, file_name(md->file)))
            return md;
    }
    return nullptr;
}

int32_t check_request(Media* md, int32_t n, const char* name, const char* trace)
{
    if (!md->rd) {
        log_info("%s: null md->rd", name);
        return -15;
    }
    if (n > rd_max_request(md->rd)) {
        log_info("%s: read request too large: %d", name, n);
        log_backtrace(trace);
        return -15;
    }
    return 0;
}

}  // namespace

// ---- creation, lookup, freeing --------------------------------------------

Media* media_new()
{
    Media* md = new (std::nothrow) Media;
    if (!md)
        return nullptr;
    md->id = ++media_next_id;
    return md;
}

Media* media_init(Media* md, const char* path, const char* name, MediaSource source, uint32_t flags)
{
    if (!md)
        return nullptr;
    md->flags = flags;
    md->source = source;
    md->attached = 1;
    if (path) {
        if (md->file)
            file_free_unlock(&md->file, md);
        md->file = file_new(path);
        if (!md->file) {
            destroy_record(md);
            return nullptr;
        }
        file_free_lock(md->file, md);
        if (source == MediaSource::ImageFile && vf_attach(md->file, path) != 0) {
            destroy_record(md);
            return nullptr;
        }
    }
    if (name)
        md->name = name;
    if (!(flags & MEDIA_FLAG_UNLISTED)) {
        MediaList& list = media_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        list.items.insert(list.items.begin(), md);
    }
    return md;
}

Media* media_find_by_path(const char* path, MediaSource source)
{
    if (!path)
        return nullptr;
    PathKey key = path_key(path);
    MediaList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    return find_by_path_locked(key, source);
}

Media* media_find_or_create(const char* path, const char* name, MediaSource source)
{
    if (path) {
        PathKey key = path_key(path);
        MediaList& list = media_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (Media* md = find_by_path_locked(key, source)) {
            md->attached = 1;
            return md;
        }
    }
    return media_init(media_new(), path, name, source, 0);
}

Media* media_with_id(uint32_t id)
{
    MediaList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (Media* md : list.items)
        if (md->id == id && md->attached)
            return md;
    return nullptr;
}

Media* media_find_if(const std::function<bool(Media*)>& predicate)
{
    if (!predicate)
        return nullptr;
    MediaList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (Media* md : list.items)
        if (predicate(md))
            return md;
    return nullptr;
}

void media_for_each(const std::function<void(Media*)>& function)
{
    if (!function)
        return;
    MediaList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (Media* md : list.items)
        function(md);
}

void media_detach_with_path(const char* path)
{
    if (!path)
        return;
    PathKey key = path_key(path);
    MediaList& list = media_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (Media* md : list.items)
        if (md->file && same_path(key, file_name(md->file)))
            md->attached = 0;
}

void media_free(Media** pmd)
{
    if (!pmd || !*pmd)
        return;
    Media* md = *pmd;
    *pmd = nullptr;
    if (!(md->flags & MEDIA_FLAG_UNLISTED)) {
        MediaList& list = media_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        auto it = std::find(list.items.begin(), list.items.end(), md);
        if (it != list.items.end())
            list.items.erase(it);
    }
    destroy_record(md);
}

void media_free_all()
{
    std::vector<Media*> items;
    {
        MediaList& list = media_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        items.swap(list.items);
    }
    for (Media* md : items)
        destroy_record(md);
}

// ---- user count -------------------------------------------------------------

int media_retain(Media* md)
{
    if (!md) {
        add_error(554);
        return -1;
    }
    if (!file_is_open(md->file)) {
        int r = file_reopen(md->file, "rb", FILE_TYPE_DEVICE);
        if (r != 0)
            return r;
    }
    md->retain_count += 1;
    return 0;
}

void media_release(Media* md)
{
    if (!md) {
        add_error(555);
        return;
    }
    md->byte_pos = media_size(md);
    if (md->retain_count <= 0) {
        add_error(556);
        return;
    }
    md->retain_count -= 1;
    if (md->retain_count == 0)
        file_close(md->file);
}

// ---- reads ----------------------------------------------------------------

namespace {

// The reader pads a partial last block with zeros; those bytes lie past the
// medium's end and are never handed out as data.
int32_t clip_to_medium(const Media* md, int32_t count)
{
    const int64_t left = std::max<int64_t>(media_size(md) - md->byte_pos, 0);
    return static_cast<int32_t>(std::min<int64_t>(count, left));
}

}  // namespace

int media_get_bytes_full(Media* md, const uint8_t** out, int32_t n)
{
    if (!md)
        return -1;
    if (int r = check_request(md, n, "media_get_bytes_full", "media_get_bytes_full()"))
        return r;
    int32_t count = 0;
    md->window_step = 0;
    const uint8_t* p = rd_get(md->rd, n, &count);
    if (out)
        *out = p;
    count = clip_to_medium(md, count);
    md->data_pos = md->byte_pos;
    md->byte_pos += count;
    return count >= n ? 0 : -18;
}

int media_get_bytes(Media* md, const uint8_t** out, int32_t n, int32_t* count)
{
    if (count)
        *count = 0;
    if (!md)
        return -1;
    if (int r = check_request(md, n, "media_get_bytes", "media_get_bytes()"))
        return r;
    int32_t got = 0;
    md->window_step = 0;  // any other read ends the block step's window
    const uint8_t* p = rd_get(md->rd, n, &got);
    if (out)
        *out = p;
    got = clip_to_medium(md, got);
    md->data_pos = md->byte_pos;
    md->byte_pos += got;
    if (got > 0) {
        if (count)
            *count = got;
        return 0;
    }
    return -18;
}

int media_get_max_bytes(Media* md, const uint8_t** out, int32_t consume)
{
    if (!md || !md->rd)
        return -15;
    int32_t count = 0;
    const uint8_t* p = rd_get(md->rd, rd_max_request(md->rd), &count);
    if (out)
        *out = p;
    md->window_len = static_cast<int32_t>(std::min<int64_t>(count, media_size(md) - md->byte_pos));
    md->window_step = 0;
    md->data_pos = md->byte_pos;
    if (consume > 0) {
        rd_request(md->rd, consume);
        md->byte_pos = md->data_pos + consume;
    } else {
        md->byte_pos += md->window_len;
    }
    return 0;
}

int media_get_block(Media* md, const uint8_t** out, int32_t consume)
{
    if (!md || !md->rd)
        return -15;
    if (consume <= 0)
        return media_get_max_bytes(md, out, consume);
    int32_t count = 0;
    const uint8_t* p = rd_get(md->rd, consume, &count);
    if (out)
        *out = p;
    md->window_len = static_cast<int32_t>(std::min<int64_t>(count, media_size(md) - md->byte_pos));
    md->window_step = count;
    md->data_pos = md->byte_pos;
    md->byte_pos = md->data_pos + consume;
    return 0;
}

void media_whole_window(Media* md)
{
    if (!md || !md->rd || md->window_step <= 0)
        return;
    // The same walk media_get_max_bytes makes, from the same place; then
    // the request shrinks back so the next step advances as before.
    const int32_t count = rd_request(md->rd, rd_max_request(md->rd));
    md->window_len = static_cast<int32_t>(std::min<int64_t>(count, media_size(md) - md->data_pos));
    rd_request(md->rd, md->window_step);
    md->window_step = 0;
}

int32_t media_read(Media* md, void* buffer, int32_t n)
{
    if (!md)
        return -1;
    if (md->rd) {
        const uint8_t* p = nullptr;
        int32_t count = 0;
        int r = media_get_bytes(md, &p, n, &count);
        if (r != 0)
            return r;
        if (count < n) {
            media_seek(md, md->byte_pos - n);
            return -34;
        }
        memcpy(buffer, p, static_cast<size_t>(n));
        return n;
    }
    if (!md->file)
        return -1;
    md->data_pos = md->byte_pos;
    // A medium may be a range of a larger file (a partition of a disk):
    // never hand out the bytes that follow its end.
    if (md->stop_pos > md->start_pos && n > 0) {
        int64_t left = md->stop_pos - file_tell(md->file);
        if (left < n)
            n = static_cast<int32_t>(std::max<int64_t>(left, 0));
    }
    int32_t r = file_read(md->file, buffer, n);
    if (r > 0)
        md->byte_pos += r;
    return r;
}

int32_t media_read_at(Media* md, int64_t pos, void* buffer, int32_t n)
{
    if (!md || !md->file || pos < 0 || n < 0) {
        errno = EINVAL;
        return -1;
    }
    const int64_t at = md->start_pos + pos;
    if (md->stop_pos > md->start_pos)
        n = static_cast<int32_t>(std::clamp<int64_t>(md->stop_pos - at, 0, n));
    return file_read_at(md->file, buffer, n, at);
}

int media_seek(Media* md, int64_t pos)
{
    if (!md)
        return -1;
    int64_t size = media_size(md);
    if (pos < 0 || pos >= size) {
        log_info("%s: %s pos %lld out of range (%lld)\n", "media_seek", md->name.c_str(),
                 static_cast<long long>(pos), static_cast<long long>(size));
        return -18;
    }
    md->window_step = 0;
    int r = md->rd ? rd_seek(md->rd, md->start_pos + pos) : file_seek(md->file, md->start_pos + pos);
    if (r != 0)
        return -1;
    md->byte_pos = pos;
    return 0;
}

int64_t media_tell(Media* md)
{
    return md ? md->byte_pos : -1;
}

int64_t media_data_pos(Media* md)
{
    return md ? md->data_pos : -1;
}

int64_t media_byte_search(Media* md, int64_t from, int64_t limit, const uint8_t* pattern, int32_t length)
{
    if (media_seek(md, from) != 0)
        return -1;
    Bmatch8* m = bmatch8_new();
    if (!m || bmatch8_create(m, pattern, nullptr, length) != 0) {
        log_info("%s: Can't create Bmatch8", "media_byte_search");
        bmatch8_free(&m);
        return -1;
    }
    progress_push(0, limit - from);
    std::vector<uint8_t> buffer;
    if (!md->rd)
        buffer.resize(MEDIA_SEARCH_STEP);
    int64_t result = -17;
    while (md->byte_pos < limit) {
        progress_set_pos(md->byte_pos - from);
        const uint8_t* bytes = nullptr;
        int32_t count = 0;
        if (md->rd) {
            if (media_get_bytes(md, &bytes, MEDIA_SEARCH_STEP, &count) != 0)
                count = 0;
        } else {
            count = media_read(md, buffer.data(), MEDIA_SEARCH_STEP);
            bytes = buffer.data();
        }
        if (count <= 0)
            break;
        int64_t end = bmatch8_search(m, bytes, count);
        if (end > 0) {
            result = md->data_pos + end - length;
            break;
        }
        if (progress_aborted()) {
            result = -5;
            break;
        }
    }
    progress_pop();
    bmatch8_free(&m);
    return result;
}

int32_t media_read_append(Media* md, DArray* array, int32_t n)
{
    if (!md || !md->file)
        return 0;
    int32_t r = darray_read_file(array, md->file, n);
    if (r > 0)
        md->byte_pos += r;
    return r;
}

int media_file_skip(Media* md, int64_t n)
{
    if (!md || !md->file)
        return -1;
    return file_skip(md->file, n);
}

int media_reader_seek(Media* md, int64_t pos)
{
    if (!md || !md->rd)
        return -1;
    return rd_direct_seek(md->rd, md->start_pos + pos);
}

int32_t media_reader_read(Media* md, void* buffer, int32_t n)
{
    if (!md || !md->rd)
        return -1;
    return rd_direct_read(md->rd, buffer, n);
}

int32_t media_reader_buffers(int32_t block_size)
{
    if (block_size <= 0)
        return MEDIA_READER_MIN_BUFFERS;
    const int64_t buf = static_cast<int64_t>(block_size) * MEDIA_READER_BUFFER_BLOCKS;
    const int64_t need = (static_cast<int64_t>(MEDIA_READER_RING_WINDOWS) * MEDIA_READER_MAX_REQUEST + buf - 1) / buf;
    return static_cast<int32_t>(std::max<int64_t>(MEDIA_READER_MIN_BUFFERS, need));
}

int setup_reader(Media* md, int threaded, DArray* array)
{
    if (!md)
        return -1;
    const char* path = media_path(md);
    Reader* r = nullptr;
    // Positions near the top of the signed range cannot be rounded up to a
    // whole block; no real medium comes near them.
    if (path && md->block_size > 0 && md->start_pos >= 0 && md->stop_pos >= 0 &&
        md->stop_pos <= INT64_MAX - md->block_size) {
        ReaderParams p{};
        p.path = path;
        p.block_size = md->block_size;
        p.start_block = md->start_pos / md->block_size;
        // The last block may be partial; it is read too, padded with zeros.
        p.stop_block = (md->stop_pos + md->block_size - 1) / md->block_size;
        p.buf_size = md->block_size * MEDIA_READER_BUFFER_BLOCKS;
        p.buf_count = media_reader_buffers(md->block_size);
        p.max_request = MEDIA_READER_MAX_REQUEST;
        p.threaded = threaded;
        p.use_stdio = 0;
        p.storage = array;
        if (p.stop_block > p.start_block)
            r = rd_new(&p);
    }
    if (!r) {
        char* errors = error_list_string();
        log_info("setup_reader: Failed to open reader for %s: %s", path ? path : "(null)", errors ? errors : "");
        free(errors);
        return -1;
    }
    md->rd = r;
    md->unreadable_blocks = 0;
    return 0;
}

void media_advise_sequential(Media* md)
{
    if (md && md->rd)
        rd_advise_sequential(md->rd);
}

namespace {

// Asked ahead of the read in pieces no larger than the smallest read-ahead
// window a device has (one request is cut to that window).
constexpr int64_t kRunAhead = 2 * 1024 * 1024;
constexpr int64_t kRunPiece = 128 * 1024;

}  // namespace

void media_run_begin(Media* md, MediaRun* run)
{
    *run = MediaRun{};
    if (!md || md->rd)
        return;
    run->fd = file_plain_fd(md->file);
    if (run->fd >= 0 && !os::set_no_read_ahead(run->fd))
        run->fd = -1;
}

void media_run_ahead(Media* md, MediaRun* run, int64_t pos, int64_t end)
{
    if (!md || run->fd < 0)
        return;
    const int64_t from = md->start_pos + pos;
    end += md->start_pos;
    if (md->stop_pos > md->start_pos)
        end = std::min(end, md->stop_pos);
    if (end != run->end || from > run->asked || from < run->asked - kRunAhead) {
        run->end = end;
        run->asked = from;
    }
    const int64_t until = std::min(end, from + kRunAhead);
    while (run->asked < until) {
        const int64_t n = std::min(kRunPiece, until - run->asked);
        os::advise_will_need(run->fd, run->asked, n);
        run->asked += n;
    }
}

void media_run_end(MediaRun* run)
{
    if (run->fd >= 0)
        os::advise_normal(run->fd);
    *run = MediaRun{};
}

void media_forget_cached(Media* md, int64_t from, int64_t to)
{
    if (!md || to <= from)
        return;
    const int fd = file_plain_fd(md->rd ? md->rd->file : md->file);
    if (fd >= 0)
        os::advise_dont_need(fd, md->start_pos + from, to - from);
}

void media_report_read_problems(Media* md)
{
    if (!md || !md->rd)
        return;
    const char* path = media_path(md);
    if (rd_slow_detected(md->rd)) {
        long long block = rd_slow_block(md->rd);
        rd_clear_slow(md->rd);
        log_info("Slow read of %s near block %lld", path ? path : "(null)", block);
    }
    if (rd_read_errno(md->rd)) {
        long long block = rd_error_block(md->rd);
        rd_clear_error(md->rd);
        log_info("Error reading %s near block %lld", path ? path : "(null)", block);
        // Repeats only raise the entry's count.
        add_error(541);
    }
    md->unreadable_blocks = rd_bad_blocks(md->rd);
}

int64_t media_unreadable_blocks(Media* md)
{
    if (!md)
        return 0;
    if (md->rd)
        md->unreadable_blocks = rd_bad_blocks(md->rd);
    return md->unreadable_blocks;
}

void media_note_unreadable(Media* md, int64_t pos, int64_t length)
{
    if (!md || md->rd || length <= 0 || pos < 0)
        return;
    const int64_t bs = std::max<int32_t>(md->block_size, 512);
    const int64_t end = pos > INT64_MAX - length ? INT64_MAX : pos + length;
    for (int64_t block = pos / bs; block < (end - 1) / bs + 1; ++block) {
        auto it = std::lower_bound(md->noted_unreadable.begin(), md->noted_unreadable.end(), block);
        if (it != md->noted_unreadable.end() && *it == block)
            continue;
        md->noted_unreadable.insert(it, block);
        md->unreadable_blocks += 1;
    }
}

void media_clear_unreadable(Media* md)
{
    if (!md)
        return;
    md->unreadable_blocks = 0;
    md->noted_unreadable.clear();
}

void media_stop_reader(Media* md)
{
    if (md && md->rd) {
        rd_stop(md->rd);
        md->window_step = 0;
    }
}

void media_free_reader(Media* md)
{
    if (!md || !md->rd)
        return;
    rd_close(md->rd);
    rd_free(md->rd);
    md->rd = nullptr;
    md->window_step = 0;
}

// ---- accessors --------------------------------------------------------------

uint32_t media_id(const Media* md) { return md ? md->id : 0; }
const char* media_name(const Media* md) { return md ? md->name.c_str() : "(null)"; }
const char* media_path(const Media* md) { return md && md->file ? file_name(md->file) : nullptr; }
int32_t media_slice(const Media* md) { return md ? md->slice : -1; }
MediaSource media_source(const Media* md) { return md ? md->source : MediaSource{}; }
int media_is_attached(const Media* md) { return md ? md->attached : 0; }
int media_is_whole(const Media* md) { return md ? (md->parent ? 0 : 1) : 0; }

int64_t media_size(const Media* md)
{
    if (!md || md->stop_pos <= 0 || md->stop_pos <= md->start_pos)
        return 0;
    return md->stop_pos - md->start_pos;
}

int32_t media_block_size(const Media* md) { return md ? md->block_size : 0; }
int64_t media_start_pos(const Media* md) { return md ? md->start_pos : 0; }
int64_t media_stop_pos(const Media* md) { return md ? md->stop_pos : 0; }
int64_t media_orig_start_pos(const Media* md) { return md ? md->orig_start_pos : 0; }
int64_t media_orig_stop_pos(const Media* md) { return md ? md->orig_stop_pos : 0; }
int32_t media_fs_type(const Media* md) { return md ? md->fs_type : 0; }
int32_t media_fs_type_code(const Media* md) { return md ? (md->fs_type << 4) | (md->fs_subtype & 15) : 0; }

void media_set_fs_type_code(Media* md, int32_t code)
{
    if (!md)
        return;
    md->fs_type = code >> 4;
    md->fs_subtype = code & 15;
}

int32_t media_partition_scheme(const Media* md) { return md ? md->layout : 0; }
int media_is_read_only(const Media* md) { return md ? md->read_only : 0; }
File* media_file(const Media* md) { return md ? md->file : nullptr; }
int32_t media_num_children(const Media* md) { return md ? static_cast<int32_t>(md->child_ids.size()) : 0; }

uint32_t media_child_id(const Media* md, uint32_t index)
{
    if (!md || index >= md->child_ids.size()) {
        log_info("Invalid media child id %u", index);
        return 0;
    }
    return md->child_ids[index];
}

int32_t media_num_partitions(const Media* md)
{
    return md ? static_cast<int32_t>(md->partitions.entries.size()) : 0;
}

const PartitionEntry* media_partition_entry(const Media* md, int32_t index)
{
    if (!md || index < 0 || static_cast<size_t>(index) >= md->partitions.entries.size())
        return nullptr;
    return &md->partitions.entries[static_cast<size_t>(index)];
}

PartitionTable* media_partition_table(Media* md) { return md ? &md->partitions : nullptr; }
MediaChecksums* media_checksums(Media* md) { return md ? &md->checksums : nullptr; }

void media_set_name(Media* md, const char* name)
{
    if (md)
        md->name = name ? name : "";
}

int media_get_range(const Media* md, MediaRange* out)
{
    if (!md || !out)
        return -1;
    out->block_size = md->block_size;
    out->orig_start_pos = md->orig_start_pos;
    out->orig_stop_pos = md->orig_stop_pos;
    out->start_pos = md->start_pos;
    out->stop_pos = md->stop_pos;
    return 0;
}

int media_set_range(Media* md, int64_t start_pos, int64_t stop_pos)
{
    if (!md)
        return -1;
    md->start_pos = start_pos;
    md->stop_pos = stop_pos;
    return 0;
}

const char* media_description(Media* md)
{
    if (!md)
        return "(null)";
    const char* path = media_path(md);
    char* text = format_alloc("id=%d, path=%s, name=%s", static_cast<int>(md->id), path ? path : "(null)",
                              md->name.empty() ? "(null)" : md->name.c_str());
    md->description = text ? text : "";
    free(text);
    return md->description.c_str();
}
