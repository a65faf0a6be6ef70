#include "engine/scan/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/block_retry.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/scan/catalog.h"
#include "engine/scan/selection.h"
#include "utility/fs.h"
#include "utility/u8string.h"

namespace OV = orvane;

namespace {

constexpr int kMaxRenames = 4998;
constexpr int kPathChars = RECOVER_PATH_BYTES - 1;

FileSystem* owner(const CatDb* cat)
{
    return cat->state->fs;
}

void add_to(uint64_t& counter, int64_t delta)
{
    counter = static_cast<uint64_t>(static_cast<int64_t>(counter) + delta);
}

std::string error_text(int err)
{
    char text[101];
    text[0] = 0;
    ov_strerror_r(err, text, sizeof text);
    return text;
}

// Writes a name after the current folder's path (cut to the buffer).
void put_name(RecoverWalk* walk, const char* name)
{
    const int at = std::min(walk->path_len, kPathChars);
    snprintf(walk->path + at, static_cast<size_t>(RECOVER_PATH_BYTES - at), "%s", name);
}

// Splits a name at its last "." into stem and extension.
void split_name(const std::string& name, std::string& stem, std::string& ext, bool& has_ext)
{
    const size_t dot = name.rfind('.');
    has_ext = dot != std::string::npos;
    stem = has_ext ? name.substr(0, dot) : name;
    ext = has_ext ? name.substr(dot + 1) : std::string();
}

// stem + suffix + "." + ext within CATDB_NAME_MAX bytes: the excess comes
// off the end of the stem, or when the stem is too short, off the front of
// the extension; UTF-8 sequences are never split.
std::string numbered_name(std::string stem, std::string ext, bool has_ext, int n)
{
    char suffix[16];
    snprintf(suffix, sizeof suffix, "-%02d", n);
    const size_t fixed = strlen(suffix) + (has_ext ? 1 : 0);
    const size_t total = stem.size() + fixed + ext.size();
    if (total > CATDB_NAME_MAX) {
        const size_t excess = total - CATDB_NAME_MAX;
        if (stem.size() > excess) {
            stem.resize(catdb_utf8_cut(stem.data(), stem.size(), stem.size() - excess));
        } else {
            size_t from = std::min(excess, ext.size());
            for (int i = 0; i < 3 && from < ext.size() && (static_cast<uint8_t>(ext[from]) & 0xC0) == 0x80; ++i)
                ++from;
            ext.erase(0, from);
            const size_t room = CATDB_NAME_MAX - fixed - ext.size();
            if (stem.size() > room)
                stem.resize(catdb_utf8_cut(stem.data(), stem.size(), room));
        }
    }
    return stem + suffix + (has_ext ? "." : "") + ext;
}

// Moves an item that is in a folder's way to the first free "stem-NN.ext".
int rename_aside_at(int dir_fd, const char* name)
{
    std::string stem, ext;
    bool has_ext = false;
    split_name(name, stem, ext, has_ext);
    for (int n = 1; n <= 99; ++n) {
        const std::string candidate = numbered_name(stem, ext, has_ext, n);
        if (renameat2(dir_fd, name, dir_fd, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without no-replace renames: look first.
            struct stat sb;
            if (fstatat(dir_fd, candidate.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (renameat(dir_fd, name, dir_fd, candidate.c_str()) == 0)
                return 0;
            return -1;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// 0666 less the process's umask, read without changing it.
mode_t file_mode_from_umask()
{
    mode_t mask = 022;
    if (FILE* f = fopen("/proc/self/status", "re")) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            unsigned value = 0;
            if (sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        fclose(f);
    }
    return 0666 & ~mask;
}

// Makes the private file a copy is written into: a hidden temporary name in
// the target folder, 0600, never an existing item. 0 with *fd and the name,
// -1 with errno.
int open_temporary(int dir_fd, std::string& temp, int* fd)
{
    static std::atomic<uint32_t> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        char name[64];
        snprintf(name, sizeof name, ".lumiret-%ld-%u.part", static_cast<long>(getpid()), counter.fetch_add(1));
        int f = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f >= 0) {
            temp = name;
            *fd = f;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the finished temporary file the name `name`, never replacing an
// item that holds it: 0, or -1 with errno (EEXIST when the name is taken).
int place_at(int dir_fd, const std::string& temp, const std::string& name)
{
    if (renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without no-replace renames: a hard link fails on a
    // taken name just the same.
    if (linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) == 0) {
        unlinkat(dir_fd, temp.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST)
        return -1;
    // Without links either: look first.
    struct stat sb;
    if (fstatat(dir_fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(dir_fd, temp.c_str(), dir_fd, name.c_str());
}

// Moves a finished copy to its name, or when that is taken to the next
// free "stem-NN.ext" after the last number this run gave the name in this
// folder; when those run out, to the generic name of the node (its key with
// the extension), numbered the same way. 0 with the final name, -1 with
// errno.
int place_file(RecoverWalk* walk, FileSystem* fs, int64_t id, const std::string& temp, std::string& name)
{
    if (place_at(walk->dir_fd, temp, name) == 0)
        return 0;
    if (errno != EEXIST && errno != ENOTEMPTY)
        return -1;
    struct stat dir_sb{};
    fstat(walk->dir_fd, &dir_sb);
    const std::pair<uint64_t, uint64_t> folder{static_cast<uint64_t>(dir_sb.st_dev),
                                               static_cast<uint64_t>(dir_sb.st_ino)};
    std::vector<std::string> bases{name};
    char generic[256];
    if (fs_recovery_file_name(fs, generic, sizeof generic, static_cast<uint64_t>(id)) == 0) {
        char clean[CATDB_NAME_MAX + 1];
        catdb_clean_name(generic, strlen(generic), clean, sizeof clean);
        if (name != clean)
            bases.push_back(clean);  // tried when the numbered names run out
    }
    for (size_t b = 0; b < bases.size(); ++b) {
        const std::string& base = bases[b];
        if (b > 0 && place_at(walk->dir_fd, temp, base) == 0) {
            name = base;
            return 0;
        }
        std::string stem, ext;
        bool has_ext = false;
        split_name(base, stem, ext, has_ext);
        int& last = walk->options->last_number[{folder, base}];
        while (last < kMaxRenames) {
            const std::string candidate = numbered_name(stem, ext, has_ext, ++last);
            if (place_at(walk->dir_fd, temp, candidate) == 0) {
                name = candidate;
                return 0;
            }
            if (errno != EEXIST && errno != ENOTEMPTY)
                return -1;
        }
    }
    log_error("%s: too many renames for %s", "catdb_recover_file_", name.c_str());
    errno = EEXIST;
    return -37;
}

bool write_all(int fd, const uint8_t* data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The copy's card went: the copy ends, and is removed like an unfinished one.
int card_gone(const char* name)
{
    log_error("recover_file: the card of \"%s\" is gone", name);
    return -30;
}

// Copies a node's data from the medium into fd, extent by extent. 0, -34
// when chunks could not be read (they become zeros) or the data ends before
// the size (the file is cut where it ends: nothing past the medium's end is
// made up), -3, -5, -7, -18, -30 when the card went, or the medium's error.
// *written counts the bytes written.
int copy_data(CatDb* cat, int64_t id, const NodeInfo& info, const char* name, int fd, int64_t* written)
{
    FileSystem* fs = owner(cat);
    const int64_t size = static_cast<int64_t>(info.data_size);
    *written = 0;
    Media* md = fs->media;
    if (!md)
        return -7;
    std::vector<Extent> extents;
    const uint32_t in_info = std::min<uint32_t>(info.extent_count, 8);
    for (uint32_t i = 0; i < in_info; ++i)
        extents.push_back(info.extents[i]);
    if (info.extent_count > 8 && catdb_get_extents(cat, id, 0, extents) != 0)
        log_error("%s: Can't get extents for keynum %lld", "catdb_recover_file_", static_cast<long long>(id));
    int result = media_retain(md);
    if (result != 0)
        return media_card_present(md) ? result : card_gone(name);
    DArray* buffer = fs_copy_buffer(fs);
    if (!buffer) {
        media_release(md);
        return -10;
    }
    FsAllocGeometry geometry{};
    const bool blocks = fs_alloc_block_info(fs, &geometry) == 0 && geometry.block_bytes > 0;
    const int64_t medium_size = media_size(md);
    const int64_t buffer_bytes = buffer->count;
    int64_t left = size;
    bool cut = false;  // the data ran into the medium's end
    bool dead_stretch = false;  // the last step read nothing at all
    MediaRun run;
    media_run_begin(md, &run);
    // Copies up to `want` bytes from `pos` on; false when the copy must stop.
    auto copy_run = [&](int64_t pos, int64_t want) {
        // A run elsewhere on the medium starts its reads afresh: a dead
        // stretch at the end of the last one says nothing about this one.
        dead_stretch = false;
        while (want > 0 && left > 0) {
            if (progress_aborted()) {
                result = -5;
                return false;
            }
            int64_t chunk = std::min({want, left, buffer_bytes});
            const int64_t available = medium_size - pos;
            if (available <= 0) {
                log_error("File extends beyond media: %s", name);
                add_error(466);
                result = *written > 0 ? -34 : -18;
                cut = true;
                return false;
            }
            chunk = std::min(chunk, available);
            media_run_ahead(md, &run, pos, pos + std::min({want, left, available}));
            int32_t n = media_seek(md, pos) == 0 ? media_read(md, buffer->data, static_cast<int32_t>(chunk)) : -1;
            // A card that went fails its reads before its removal is told:
            // no copy of it may stand for the file with zeros for its data.
            if (n != chunk && !media_card_present(md)) {
                result = card_gone(name);
                return false;
            }
            if (n != chunk) {
                // Only the blocks that cannot be read become zeros: what
                // failed is read again in smaller pieces, down to the block.
                const int err = n < 0 && errno ? errno : EIO;
                const int64_t got = std::max<int32_t>(n, 0);
                BlockRetry retry;
                retry.block_size = std::max<int32_t>(media_block_size(md), 512);
                retry_chunk(
                    retry, &dead_stretch,
                    [md](uint8_t* to, int64_t offset, int32_t len) { return media_read_at(md, offset, to, len); },
                    [](int64_t, bool) { return progress_aborted() != 0; }, buffer->data, pos,
                    static_cast<int32_t>(got), static_cast<int32_t>(chunk));
                if (retry.bad_blocks > 0) {
                    log_error("Read error in file: %s (error=%d)", name, retry.first_errno ? retry.first_errno : err);
                    log_info("%s: %lld blocks of \"%s\" could not be read, the first at byte %lld of the medium",
                             "catdb_recover_file_", static_cast<long long>(retry.bad_blocks), name,
                             static_cast<long long>(retry.first_bad));
                    // The system's own error, where a read gave one, goes with it.
                    const int sys = retry.first_errno ? retry.first_errno : n < 0 ? err : 0;
                    if (sys != 0) {
                        errno = sys;
                        add_error_errno(197);
                    } else {
                        add_error(197);
                    }
                    result = -34;
                }
            } else {
                dead_stretch = false;
            }
            if (!write_all(fd, buffer->data, static_cast<size_t>(chunk))) {
                log_error("Write error for file: %s (error=%d)", name, errno);
                add_error_errno(198);
                result = -3;
                return false;
            }
            *written += chunk;
            progress_add(chunk);
            left -= chunk;
            want -= chunk;
            pos += chunk;
        }
        return true;
    };
    int64_t next = -1;  // where the last extent copied ended
    for (size_t e = 0; e < extents.size() && left > 0 && (result == 0 || result == -34); ++e) {
        // A zero-length extent ends the list: nothing after it is reached.
        if (extents[e].length <= 0)
            break;
        int64_t pos = extents[e].start;
        int64_t ext_left = extents[e].length;
        if (blocks) {
            const int64_t b = geometry.block_bytes;
            if (pos < 0 || pos > (INT64_MAX - geometry.block0_offset) / b || ext_left > INT64_MAX / b)
                pos = -1;
            else {
                pos = pos * b + geometry.block0_offset;
                ext_left *= b;
            }
        }
        if (pos < 0 || pos >= medium_size || media_seek(md, pos) != 0) {
            if (!media_card_present(md)) {
                result = card_gone(name);
                break;
            }
            log_error("Bad starting address for file: %s (error=%d)", name, EINVAL);
            add_error(465);
            // What came before stays, cut here, like a file the medium's
            // end cuts.
            result = *written > 0 ? -34 : -18;
            cut = true;
            break;
        }
        if (!copy_run(pos, ext_left))
            break;
        next = ext_left <= INT64_MAX - pos ? pos + ext_left : -1;
    }
    if (left > 0 && next >= 0 && !cut && (result == 0 || result == -34)) {
        // The extents ran out before the size. A deleted file's chain is
        // freed, so only its first cluster is known; files are most often
        // written in one run, so the copy goes on from where the last extent
        // ended, through the space the file system holds free: what a live
        // file holds cannot be this file's (had it been overwritten, its
        // bytes would be gone either way). Space that does not cover the
        // size leaves the file in part.
        log_info("%s: \"%s\" continues %lld bytes past its last extent", "catdb_recover_file_", name,
                 static_cast<long long>(left));
        std::vector<FsExtent> free_space;
        if (fs_free_runs(fs, next, left, &free_space) == 0) {
            for (const FsExtent& run_of_free : free_space)
                if (left <= 0 || !copy_run(run_of_free.start, run_of_free.length))
                    break;
        }
    }
    if (left > 0 && (result == 0 || result == -34)) {
        log_error("%s: data of \"%s\" ends %lld bytes before its size", "catdb_recover_file_", name,
                  static_cast<long long>(left));
        result = -34;
    }
    media_run_end(&run);
    darray_free(buffer);
    media_release(md);
    return result;
}

int recover_folder(CatDb* cat, int64_t id, RecoverWalk* walk, const NodeInfo& info)
{
    char name[CATDB_NAME_MAX + 1];
    catdb_clean_name(info.name, strnlen(info.name, sizeof info.name), name, sizeof name);
    put_name(walk, name);
    if (mkdirat(walk->dir_fd, name, 0777) != 0) {
        const int err = errno;
        if (err != EEXIST) {
            log_error("Can't mkdir \"%s\": %s", walk->path, error_text(err).c_str());
            errno = err;
            add_error_errno(250);
            return -1;
        }
        struct stat sb;
        if (fstatat(walk->dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode)) {
            if (rename_aside_at(walk->dir_fd, name) != 0) {
                log_error("Can't rename_to_unique(%s)", walk->path);
                add_error_errno(625);
                return -1;
            }
            if (mkdirat(walk->dir_fd, name, 0777) != 0) {
                log_error("Can't mkdir(%s)", walk->path);
                add_error_errno(626);
                return -1;
            }
        }
    }
    walk->child_fd = openat(walk->dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (walk->child_fd < 0) {
        const int err = errno;
        log_error("Can't mkdir \"%s\": %s", walk->path, error_text(err).c_str());
        errno = err;
        add_error_errno(250);
        return -1;
    }
    add_to(owner(cat)->recovered[1], 1);
    if (walk->options->callback)
        walk->options->callback(cat, id, walk->path, walk->options->user);
    return 0;
}

std::string fill_name(const char* templ, const char* name)
{
    std::string out = templ ? templ : "";
    const size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, name);
    return out;
}

int recover_file(CatDb* cat, int64_t id, RecoverWalk* walk, const NodeInfo& info)
{
    FileSystem* fs = owner(cat);
    char raw[256];
    if (fs->options & FS_OPTION_NAME_BY_KEY) {
        int r = fs_recovery_file_name(fs, raw, sizeof raw, static_cast<uint64_t>(id));
        if (r != 0) {
            add_error(611);
            add_to(fs->recover_failed, 1);
            return r;
        }
    } else {
        str_copy_bytes(raw, sizeof raw, info.name, strnlen(info.name, sizeof info.name));
    }
    // A name from the medium is cleaned (separators, control characters and
    // bytes that are not UTF-8 become "_"), so every found file has one.
    char clean[CATDB_NAME_MAX + 1];
    catdb_clean_name(raw, strlen(raw), clean, sizeof clean);
    progress_set_message(fill_name(tr_cstr("Recovering \"%s\" ($z of $Z"), clean).c_str());
    put_name(walk, clean);
    std::string name = clean;
    // A deleted file whose first cluster a newer file holds: what lies
    // there is the newer file's, and this one's own bytes are gone.
    if (info.flags & NODE_OVERWRITTEN) {
        log_error("recover_file: \"%s\" was overwritten by a newer file: not recovered", walk->path);
        add_error(199);
        add_to(fs->recover_failed, 1);
        if (fs->recover_overwritten++ == 0)
            snprintf(fs->recover_overwritten_first, sizeof fs->recover_overwritten_first, "%s", walk->path);
        return -34;
    }
    std::string temp;
    int fd = -1;
    if (open_temporary(walk->dir_fd, temp, &fd) != 0) {
        const int err = errno;
        log_error("recover_file: Can't open \"%s\": %s", walk->path, error_text(err).c_str());
        errno = err;
        add_error_errno(368);
        add_to(fs->recover_failed, 1);
        return -1;
    }

    const int64_t size = static_cast<int64_t>(info.data_size);
    int result = 0;
    int64_t written = 0;
    if (size > 0)
        result = copy_data(cat, id, info, walk->path, fd, &written);
    if (result < 0) {
        log_error("Can't copy data fork for \"%s\": %d", walk->path, result);
        if (result != -5)
            add_error(253);
    }
    if (result == 0 || result == -34) {
        if (info.modified > 0) {
            const struct timespec times[2] = {{static_cast<time_t>(info.modified), 0},
                                              {static_cast<time_t>(info.modified), 0}};
            futimens(fd, times);
        }
        // Linux keeps no settable creation time: the node's creation date
        // has nowhere to go.
        fchmod(fd, walk->options->file_mode);
    }
    // Whether anything reached the copy: only then was a copy begun.
    struct stat made{};
    const bool begun = written > 0 || (fstat(fd, &made) == 0 && made.st_size > 0);
    if (close(fd) != 0 && (result == 0 || result == -34)) {
        log_error("Write error for file: %s (error=%d)", walk->path, errno);
        add_error_errno(198);
        result = -3;
    }
    // Only a whole copy, or one kept on purpose with unreadable parts, gets
    // a name; a copy cut short by an abort or a failure never stands for
    // the file.
    const bool keep = result == 0 || (result == -34 && written > 0);
    if (keep) {
        const int placed = place_file(walk, fs, id, temp, name);
        if (placed != 0) {
            const int err = errno;
            if (placed != -37) {
                log_error("recover_file: Can't open \"%s\": %s", walk->path, error_text(err).c_str());
                errno = err;
                add_error_errno(368);
            }
            unlinkat(walk->dir_fd, temp.c_str(), 0);
            add_to(fs->recover_failed, 1);
            return placed == -37 ? -37 : -1;
        }
        put_name(walk, name.c_str());
    } else {
        unlinkat(walk->dir_fd, temp.c_str(), 0);
        log_error("recover_file: incomplete copy of \"%s\" removed", walk->path);
        if (begun)
            snprintf(fs->recover_unfinished, sizeof fs->recover_unfinished, "%s", walk->path);
        add_to(fs->recover_failed, 1);
        return result;
    }
    add_to(fs->recovered[0], 1);
    add_to(fs->recovered[4], written);
    if (result == -34)
        add_to(fs->recover_partial, 1);
    if (result == 0 && walk->options->callback)
        walk->options->callback(cat, id, walk->path, walk->options->user);
    return result;
}

void copy_path_cb(CatDb*, int64_t, const char* path, void* user)
{
    snprintf(static_cast<char*>(user), 1024, "%s", path);
}

void close_fd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

}  // namespace

int recover_worse(int kept, int result)
{
    if (kept == 0 || (kept == -34 && result != 0))
        return result;
    return kept;
}

std::string recover_skipped_text(int64_t folders)
{
    if (folders <= 0)
        return {};
    char text[160];
    snprintf(text, sizeof text, "%lld folder%s nested deeper than %d levels not recovered, with everything in %s",
             static_cast<long long>(folders), folders == 1 ? "" : "s", CATDB_DEPTH_LIMIT,
             folders == 1 ? "it" : "them");
    return text;
}

int catdb_recover_file_(CatDb* cat, int64_t id, int is_folder, RecoverWalk* walk)
{
    NodeInfo info{};
    int r = fs_node_info(owner(cat), static_cast<uint64_t>(id), &info, NODE_INFO_ALL);
    if (r != 0) {
        add_error(is_folder ? 248 : 252);
        return is_folder ? r : -1;
    }
    return is_folder ? recover_folder(cat, id, walk, info) : recover_file(cat, id, walk, info);
}

int catdb_apply_downward_recurse_(CatDb* cat, int64_t id, RecoverWalk* walk)
{
    const char* op = "catdb_apply_downward_recurse_";
    if (!walk || !walk->options || !walk->recover)
        return -1;
    if (progress_aborted())
        return -5;
    CatDbState* st = cat->state;
    FileSystem* fs = owner(cat);
    const bool folder = id == CATDB_ROOT_ALIAS || catdb_is_folder(cat, id);
    // st->depth is the folder level less one. Folders below the limit are
    // not entered (the walk of the medium and the listing stop there too);
    // every item is made relative to its parent's descriptor, so no path
    // length limits the depth before that. What is left behind is a failure
    // of the recovery, counted so that the user can be told.
    if (folder && st->depth >= CATDB_DEPTH_LIMIT) {
        log_error("%s: folder deeper than %d levels skipped: keynum=%llx", op, CATDB_DEPTH_LIMIT,
                  static_cast<unsigned long long>(id));
        add_error(512);
        add_to(fs->recover_skipped, 1);
        return -1;
    }
    int s = 0;
    if (catdb_get_selection(cat, id, &s) != 0) {
        log_error("%s: Can't get selection for keynum %lld", op, static_cast<long long>(id));
        add_error(247);
        return -1;
    }
    if (s == SEL_UNSELECTED && (walk->mode & RECOVER_ONLY_SELECTED))
        return 0;
    walk->child_fd = -1;
    int r = walk->recover(cat, id, folder ? 1 : 0, walk);
    if (!folder) {
        if (r == 0 && s != SEL_UNSELECTED && (walk->mode & RECOVER_UNSELECT_AFTER)) {
            --fs->work[s];
            ++fs->work[SEL_UNSELECTED];
            catdb_set_selection_(cat, id, SEL_UNSELECTED);
            add_to(fs->selected[0], -1);
            add_to(fs->selected[4], -catdb_file_size(cat, id));
            walk->options->selection_changed = true;
        }
        return r;
    }
    int child_fd = walk->child_fd;
    walk->child_fd = -1;
    if (r != 0) {
        close_fd(&child_fd);
        return r;
    }
    int32_t saved[3] = {fs->work[0], fs->work[1], fs->work[2]};
    uint64_t* children = nullptr;
    int64_t n = catdb_get_children_keynums(cat, id, &children);
    if (n < 0) {
        close_fd(&child_fd);
        add_error(246);
        return -1;
    }
    int result = 0;
    int before = s, after = SEL_UNSELECTED;
    if (n > 0) {
        before = catdb_state_from_counts(fs->work);
        const int saved_len = walk->path_len;
        const int saved_fd = walk->dir_fd;
        int len = static_cast<int>(strlen(walk->path));
        if (len < kPathChars) {
            walk->path[len++] = '/';
            walk->path[len] = 0;
        }
        walk->path_len = len;
        walk->dir_fd = child_fd;
        for (int64_t i = 0; i < n; ++i) {
            ++st->depth;
            int c = catdb_apply_downward_recurse_(cat, static_cast<int64_t>(children[i]), walk);
            --st->depth;
            // An abort, or a card that went, ends the walk: every file
            // after it would fail the same way.
            if (c == -5 || c == -30) {
                result = c;
                break;
            }
            result = recover_worse(result, c);
        }
        walk->path_len = saved_len;
        walk->path[std::min(saved_len, kPathChars)] = 0;
        walk->dir_fd = saved_fd;
        after = catdb_state_from_counts(fs->work);
    }
    free(children);
    close_fd(&child_fd);
    fs->work[0] = saved[0];
    fs->work[1] = saved[1];
    fs->work[2] = saved[2];
    if (after != before && (walk->mode & RECOVER_UNSELECT_AFTER)) {
        --fs->work[before];
        ++fs->work[after];
        if (after != SEL_UNSELECTED && before == SEL_UNSELECTED)
            add_to(fs->selected[1], 1);
        else if (after == SEL_UNSELECTED)
            add_to(fs->selected[1], -1);
        catdb_set_selection_(cat, id, after);
        walk->options->selection_changed = true;
    }
    return result;
}

int catdb_recover_subtree(CatDb* cat, int64_t id, const char* destination, RecoverOptions* options)
{
    if (!cat || !cat->state || !destination || !options)
        return -12;
    int r = catdb_open(cat, CATDB_READ);
    if (r != 0 && cat->state->mode != CATDB_READ)
        return r;
    RecoverWalk walk{};
    walk.options = options;
    walk.recover = catdb_recover_file_;
    walk.destination = destination;
    walk.mode = (options->only_selected ? RECOVER_ONLY_SELECTED : 0) | (options->unselect_after ? RECOVER_UNSELECT_AFTER : 0);
    walk.child_fd = -1;
    snprintf(walk.path, sizeof walk.path, "%s", destination);
    int len = static_cast<int>(strlen(walk.path));
    while (len > 1 && walk.path[len - 1] == '/')
        walk.path[--len] = 0;
    if (len < kPathChars && !(len == 1 && walk.path[0] == '/'))
        walk.path[len++] = '/';
    walk.path[len] = 0;
    walk.path_len = len;
    walk.dir_fd = open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walk.dir_fd < 0) {
        const int err = errno;
        log_error("%s: Can't open \"%s\": %s", "catdb_recover_subtree", destination, error_text(err).c_str());
        errno = err;
        add_error_errno(368);
        return -4;
    }
    if (options->file_mode == 0)
        options->file_mode = file_mode_from_umask();
    // The root's children are the first level.
    cat->state->depth = catdb_is_root(cat, id) ? -1 : 0;
    int result = catdb_apply_downward_recurse_(cat, id, &walk);
    close(walk.dir_fd);
    if (result != 0 && progress_aborted())
        result = -5;
    return result;
}

int catdb_recover_selected(CatDb* cat, const char* destination)
{
    if (!cat || !cat->state || !destination)
        return -12;
    log_info("Recovering selected files to \"%s\"", destination);
    int r = mkdirs(destination);
    if (r != 0) {
        add_error_errno(250);
        return r;
    }
    FileSystem* fs = owner(cat);
    for (uint64_t& c : fs->recovered)
        c = 0;
    fs->recover_failed = fs->recover_partial = fs->recover_skipped = 0;
    fs->recover_unfinished[0] = 0;
    fs->recover_overwritten = 0;
    fs->recover_overwritten_first[0] = 0;
    uint64_t* children = nullptr;
    int64_t n = catdb_get_children_keynums(cat, CATDB_ROOT_ALIAS, &children);
    if (n < 0)
        return static_cast<int>(n);
    const int before = catdb_state_from_counts(fs->work);
    RecoverOptions options;
    options.only_selected = 1;
    options.unselect_after = 1;
    int status = 0;
    for (int64_t i = 0; i < n; ++i) {
        r = catdb_recover_subtree(cat, static_cast<int64_t>(children[i]), destination, &options);
        if (r == -5 || r == -30) {
            status = r;
            break;
        }
        status = recover_worse(status, r);
    }
    free(children);
    const int after = catdb_state_from_counts(fs->work);
    if (after != before) {
        fs->root_selection = static_cast<uint32_t>(after);
        if (before == SEL_UNSELECTED)
            add_to(fs->selected[1], 1);
        else if (after == SEL_UNSELECTED)
            add_to(fs->selected[1], -1);
    }
    // Unselected files must reach "sel-state" even when the root keeps its
    // state, or the next open would select them again.
    if (after != before || options.selection_changed)
        catdb_queue_selection_write(cat);
    if (progress_aborted()) {
        log_info("User abort during recovery");
        return -5;
    }
    if (status != 0) {
        char* errors = error_list_string();
        log_error("Errors during recovery: %s", errors ? errors : "");
        free(errors);
    }
    return status;
}

int catdb_recover_node(CatDb* cat, int64_t id, const char* destination, char* path, size_t size)
{
    if (!cat || !cat->state || !destination)
        return -12;
    int r = mkdirs(destination);
    if (r != 0)
        return r;
    char last[1024];
    last[0] = 0;
    RecoverOptions options;
    options.callback = copy_path_cb;
    options.user = last;
    r = catdb_recover_subtree(cat, id, destination, &options);
    if (r == 0 && path && size > 0)
        snprintf(path, size, "%s", last);
    return r;
}
