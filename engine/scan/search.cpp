/*
 * Runs one search from its criteria to a closed result file. search_run picks a predicate by kind
 * and offers it nodes, either from a recursive walk below one folder or by counting through the
 * node ids of the file systems the key stands for. Matches gather in memory and pass in batches
 * through the gzip stream. Both walks check between nodes for an abort, a stop or a write error,
 * and the end of search_run decides whether the file stays. Call search_init before filling in the
 * criteria, since it resets the whole object.
 */
#include "engine/scan/search.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"

namespace {

bool interrupted()
{
    return progress_aborted() || progress_stopped();
}

// Writes the pending records; false when the gzip stream refused them.
bool flush(Search* s)
{
    if (s->results.empty())
        return true;
    const size_t bytes = s->results.size() * sizeof(SearchResult);
    errno = 0;
    // gzwrite answers with the uncompressed bytes it took, so only the full count is a success.
    const bool ok = gzwrite(s->file, s->results.data(), static_cast<unsigned>(bytes)) == static_cast<int>(bytes);
    // zlib can fail without setting errno; EIO then keeps write_error non-zero, which is what ends
    // the search.
    if (!ok)
        s->write_error = errno ? errno : EIO;
    s->results.clear();
    return ok;
}

// A batch that cannot be written ends the search: the count must never
// hold more results than the file does.
void add_node(Search* s, const NodeInfo* info)
{
    // Clearing the record first makes the padding reach the file as zeros.
    s->staging = SearchResult{};
    s->staging.info = *info;
    // A full batch is written before the next record joins it, so memory holds at most
    // SEARCH_BATCH records. If that write fails, the new node is neither stored nor counted.
    if (s->results.size() >= SEARCH_BATCH && !flush(s))
        return;
    s->results.push_back(s->staging);
    s->count += 1;
    progress_set_v(0, static_cast<uint64_t>(s->count));
}

bool ended(const Search* s)
{
    return s->write_error != 0 || interrupted();
}

// Tests what lies below the folder, not the folder itself: first all its direct children, then
// each subfolder in turn. A folder whose children cannot be listed adds nothing and does not end
// the search.
void search_folder(Search* s, FileSystem* fs, uint64_t id)
{
    std::vector<uint64_t> folders;
    DArray* children = darray_new(0, 0);
    if (!children)
        return;
    if (fs_node_children(fs, id, children) == 0) {
        for (int32_t i = 0; i < children->count && !ended(s); ++i) {
            const NodeInfo* ni = static_cast<const NodeInfo*>(darray_at(children, i));
            // Folders are noted whether or not they match, because matches may lie below them.
            if (ni->flags & NODE_FOLDER)
                folders.push_back(ni->id);
            if (s->predicate(s, ni))
                add_node(s, ni);
        }
    }
    darray_free(children);
    // Only one level of children is held while the folders below are walked.
    for (uint64_t folder : folders) {
        if (ended(s))
            break;
        search_folder(s, fs, folder);
    }
}

}  // namespace

void search_init(Search* s)
{
    *s = Search{};
}

bool search_match_date(Search* s, const NodeInfo* info)
{
    if (info->flags & NODE_FOLDER)
        return false;
    const int64_t t = (s->flags & SEARCH_CREATION_DATE) ? info->created : info->modified;
    // Both bounds are inclusive, so equal bounds match exactly that one time.
    return s->date_min <= t && t <= s->date_max;
}

bool search_match_size(Search* s, const NodeInfo* info)
{
    if (info->flags & NODE_FOLDER)
        return false;
    // Only the forks named in the flags count: 700 data bytes and 50 resource bytes give 750 with
    // both flags, 50 with SEARCH_RSRC_FORK alone, and 0 with neither.
    int64_t size = 0;
    if (s->flags & SEARCH_DATA_FORK)
        size += static_cast<int64_t>(info->data_size);
    if (s->flags & SEARCH_RSRC_FORK)
        size += info->rsrc_size;
    return s->size_min <= size && size <= s->size_max;
}

bool search_match_name(Search* s, const NodeInfo* info)
{
    // strnlen keeps the read inside the array even when the name fills it without a terminator.
    const orvane::u8string name(info->name, strnlen(info->name, sizeof info->name));
    const bool occurs = name.find(s->pattern) != orvane::u8string::npos;
    // Both bits must be set; one alone does not turn the test round.
    if ((s->flags & SEARCH_NOT) == SEARCH_NOT)
        return !occurs;
    if (!occurs)
        return false;
    const size_t n = name.length();
    const size_t p = s->pattern.length();
    // Beginning and ending together mean equality: pattern "ab" refuses "abcab", whose length is 5
    // and not 2.
    if ((s->flags & (SEARCH_BEGINS | SEARCH_ENDS)) == (SEARCH_BEGINS | SEARCH_ENDS))
        return n == p && name.compare(0, n, s->pattern) == 0;
    if (s->flags & SEARCH_BEGINS)
        return name.find(s->pattern) == 0;
    // For "report.txt" and ".txt" the four characters from position 10 - 4 = 6 are compared, so an
    // earlier occurrence in the name does no harm.
    if (s->flags & SEARCH_ENDS)
        return n >= p && name.compare(n - p, p, s->pattern) == 0;
    return true;
}

int search_run(Search* s, TfDir* folder)
{
    char name[32];
    snprintf(name, sizeof name, "search.%d", s->number);
    char* path = tf_file_path(folder, name);
    errno = 0;
    s->file = path ? gzopen_str(orvane::u8string(path), "w") : nullptr;
    if (!s->file) {
        if (!errno)
            errno = EIO;
        add_error_errno(637);
        free(path);
        return -1;
    }
    progress_set_can_stop(1);
    progress_set_can_abort(1);
    progress_set_v(0, 0);
    progress_set_pos(0);
    switch (s->kind) {
    case SEARCH_NAME:
        s->predicate = search_match_name;
        break;
    case SEARCH_SIZE:
        s->predicate = search_match_size;
        break;
    case SEARCH_DATE:
        s->predicate = search_match_date;
        break;
    default:
        // The result file is already open at this point, so an unknown kind has to close and
        // delete it.
        gzclose(s->file);
        s->file = nullptr;
        unlink(path);
        free(path);
        progress_set_can_stop(0);
        return -15;
    }

    if (s->flags & FLAG_SELECTED_FOLDER) {
        if (FsRef fs = fs_from_keynum(s->key)) {
            progress_push(0, -1);
            progress_set_message(tr_cstr("Searching selected folder. $v0 result(s) found."));
            search_folder(s, fs.get(), keynum_node(s->key));
            progress_pop();
        }
    } else {
        DArray* keys = darray_new(0, 0);
        DArray* systems = nullptr;
        if (keys) {
            keys->elem_size = sizeof(uint64_t);
            darray_append(keys, &s->key, 1);
            systems = fs_list_for_keynums(keys);
            darray_free(keys);
        }
        const int32_t n = systems ? systems->count : 0;
        // The node counts are added up before the walk so that progress has its total from the
        // start.
        int64_t total = 0;
        for (int32_t i = 0; i < n; ++i)
            total += fs_node_count(*static_cast<FileSystem**>(darray_at(systems, i)));
        progress_push(0, total);
        progress_set_message(tr_cstr("Searched $p of $P items. $v0 result(s) found."));
        for (int32_t i = 0; i < n && !ended(s); ++i) {
            FileSystem* fs = *static_cast<FileSystem**>(darray_at(systems, i));
            const int32_t count = fs_node_count(fs);
            for (int32_t id = 0; id < count && !ended(s); ++id) {
                // Counted before the node is read, so ids that cannot be read still move progress
                // towards the total.
                progress_inc();
                NodeInfo info{};
                if (fs_node_info(fs, static_cast<uint64_t>(id), &info, NODE_INFO_ALL) != 0)
                    continue;
                if (s->predicate(s, &info))
                    add_node(s, &info);
            }
        }
        progress_pop();
        fs_array_release(&systems);
    }

    // Only an abort discards the results; a stop ends the walk early but keeps what was found. The
    // last partial batch is therefore written after a stop too.
    const bool aborted = progress_aborted();
    if (!aborted && !s->write_error)
        flush(s);
    s->results.clear();
    // The results reach the disk only when the stream is closed: a failed
    // close loses them as surely as a failed write, so the file is closed
    // here and the search succeeds only once it holds every result.
    errno = 0;
    if (gzclose(s->file) != Z_OK && !s->write_error)
        s->write_error = errno ? errno : EIO;
    s->file = nullptr;
    int result = 0;
    if (aborted) {
        s->count = 0;
        result = -5;
    } else if (s->write_error) {
        // Results that never reached the file are no results.
        log_error("search: can't write the results to %s: %s", path, strerror(s->write_error));
        // Closing and logging may have changed errno, so the saved error is put back before it is
        // reported.
        errno = s->write_error;
        add_error_errno(637);
        s->count = 0;
        result = -3;
    }
    // A search without matches still succeeds, but leaves no file.
    if (s->count == 0)
        unlink(path);
    free(path);
    progress_set_can_stop(0);
    return result;
}

void search_close(Search* s)
{
    if (s && s->file) {
        gzclose(s->file);
        s->file = nullptr;
    }
}
