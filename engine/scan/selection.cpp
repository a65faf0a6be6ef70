/*
 * Keeps a three-state tick for the nodes of a catalog, along with running counts of the ticked
 * files, folders and bytes in the FileSystem. Selecting a node sets its whole subtree, recomputes
 * the folders above it from their children and queues a write. A writer thread takes the queue
 * entries and replaces "sel-state", or deletes it when nothing is ticked. The tick vector is
 * shared by both threads, so changes to it and the writer's copy are made under selection_mutex;
 * the root's tick lives outside it, in root_selection.
 */
#include "engine/scan/selection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/catalog.h"
#include "utility/fs.h"
#include "utility/io.h"

namespace OV = orvane;

namespace {

constexpr const char* kSelectionName = "sel-state";

FileSystem* owner(const CatDb* cat)
{
    return cat->state->fs;
}

int64_t key_at(const DArray* keys, int32_t i)
{
    // A key carries more than the node number, so the mask strips the rest before it is used as an
    // id.
    return static_cast<int64_t>(reinterpret_cast<const uint64_t*>(keys->data)[i] & KEYNUM_NODE_MASK);
}

void add_to(uint64_t& counter, int64_t delta)
{
    // The sum is made in signed arithmetic so that a negative delta lowers the unsigned counter:
    // 5000 with -1200 becomes 3800.
    counter = static_cast<uint64_t>(static_cast<int64_t>(counter) + delta);
}

}  // namespace

// ---- queue --------------------------------------------------------------------------

void sel_queue_push(SelectionQueue* queue, int value)
{
    {
        // The inner scope releases the mutex before the notify, so the woken thread does not have
        // to wait for it again.
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->items.push_back(value);
    }
    queue->ready.notify_one();
}

int sel_queue_pop(SelectionQueue* queue)
{
    std::unique_lock<std::mutex> lock(queue->mutex);
    // The condition covers both spurious wake-ups and values pushed before the wait began. Values
    // leave in the order they came, which the stop request relies on.
    queue->ready.wait(lock, [queue] { return !queue->items.empty(); });
    int value = queue->items.front();
    queue->items.pop_front();
    return value;
}

// ---- states ----------------------------------------------------------------------------

int catdb_get_selection(CatDb* cat, int64_t id, int* out)
{
    // The root has no entry in the tick vector and is answered from the file system. An id outside
    // the vector gives -1 and leaves out untouched.
    if (!cat || !cat->state || !out)
        return -1;
    if (catdb_is_root(cat, id)) {
        *out = static_cast<int>(owner(cat)->root_selection);
        return 0;
    }
    const OV::TriboolVector& v = cat->state->selection;
    if (id < 0 || static_cast<uint64_t>(id) >= v.count())
        return -1;
    *out = v.get(static_cast<uint64_t>(id));
    return 0;
}

int catdb_set_selection_(CatDb* cat, int64_t id, int state)
{
    // Changes the tick alone; the counters and the folders above are left to the caller.
    if (catdb_is_root(cat, id)) {
        owner(cat)->root_selection = static_cast<uint32_t>(state);
        return 0;
    }
    CatDbState* st = cat->state;
    std::lock_guard<std::mutex> lock(st->selection_mutex);
    if (id < 0 || static_cast<uint64_t>(id) >= st->selection.count())
        return -1;
    st->selection.set(static_cast<uint64_t>(id), state);
    return 0;
}

int catdb_state_from_counts(const int32_t counts[3])
{
    // One partial child is enough for a partial folder. Without any, 3 selected and 2 unselected
    // give partial, 3 and 0 give selected, and no children at all give unselected.
    if (counts[SEL_PARTIAL] > 0)
        return SEL_PARTIAL;
    if (counts[SEL_SELECTED] > 0)
        return counts[SEL_UNSELECTED] > 0 ? SEL_PARTIAL : SEL_SELECTED;
    return SEL_UNSELECTED;
}

// ---- selecting -------------------------------------------------------------------------

int catdb_select_downward_recurse_(CatDb* cat, int64_t id, int state)
{
    const char* op = "catdb_select_downward_recurse_";
    CatDbState* st = cat->state;
    FileSystem* fs = owner(cat);
    // A chain of folders deeper than the limit (the walk of the medium
    // stops there too) ends the descent without failing the selection.
    if (st->depth > CATDB_DEPTH_LIMIT + 1) {
        log_error("%s: recursion limit: keynum=%llx", op, static_cast<unsigned long long>(id));
        return 0;
    }
    int old = 0;
    if (catdb_get_selection(cat, id, &old) != 0 || catdb_set_selection_(cat, id, state) != 0) {
        log_error("%s: Can't get selection for keynum %lld", op, static_cast<long long>(id));
        return -1;
    }
    const bool folder = catdb_is_root(cat, id) || catdb_is_folder(cat, id);
    // A partial folder is already in the folder count, as the upward walk adds it when it leaves
    // unselected. Treating it as selected means that ticking it adds nothing and unticking it
    // subtracts one.
    if (old == SEL_PARTIAL)
        old = SEL_SELECTED;
    const int64_t sign = state == SEL_SELECTED ? 1 : -1;
    if (!folder) {
        // Counters move only on a real change, so ticking a ticked file does not count it twice.
        // Unticking a file of 4096 bytes takes 1 from the files and 4096 from the bytes.
        if (state != old) {
            add_to(fs->selected[0], sign);
            add_to(fs->selected[4], sign * catdb_file_size(cat, id));
        }
        return 0;  // a file has no subtree
    }
    if (state != old)
        add_to(fs->selected[1], sign);
    uint64_t* children = nullptr;
    int64_t n = catdb_get_children_keynums(cat, id, &children);
    if (n < 0) {
        add_error(272);
        return -1;
    }
    int result = 0;
    for (int64_t i = 0; i < n; ++i) {
        // The depth is kept in the shared state and not passed down, so each step down must be
        // matched by a step back; catdb_select_node starts it at 0.
        ++st->depth;
        result = catdb_select_downward_recurse_(cat, static_cast<int64_t>(children[i]), state);
        --st->depth;
    }
    free(children);
    return result;
}

int catdb_select_upward_recurse_(CatDb* cat, const DArray* keys, int32_t position, int32_t levels)
{
    const char* op = "catdb_select_upward_recurse_";
    // The keys are the path upwards: the node itself, its parent, and so on to an entry that means
    // no parent. With node bits 12, 7, 3 and CATDB_NO_PARENT, the passes recompute 7, then 3, then
    // return 0.
    FileSystem* fs = owner(cat);
    // One level per key: the walk is a loop, bounded by the key list.
    for (;; ++position, --levels) {
        // A path that runs out before the closing entry is an error, though the folders already
        // passed keep their new state.
        if (levels <= 0 || !keys || position + 1 >= keys->count) {
            add_error(627);
            return -15;
        }
        const int64_t parent = key_at(keys, position + 1);
        if (parent == CATDB_NO_PARENT)
            return 0;
        int before = 0;
        if (catdb_get_selection(cat, parent, &before) != 0) {
            log_error("%s: Can't get selection for pid=%lld\n", op, static_cast<long long>(parent));
            return -1;
        }
        uint64_t* children = nullptr;
        int64_t n = catdb_get_children_keynums(cat, parent, &children);
        if (n < 0) {
            add_error(245);
            return -1;
        }
        // The first child sets the state and any child that differs makes it partial. Children
        // that are all partial agree with each other and also give partial; a folder without
        // children becomes unselected.
        int now = SEL_UNSELECTED;
        for (int64_t i = 0; i < n; ++i) {
            int s = 0;
            if (catdb_get_selection(cat, static_cast<int64_t>(children[i]), &s) != 0) {
                log_error("%s: Can't get child selection keynum=%lld info", op, static_cast<long long>(children[i]));
                break;
            }
            if (i == 0) {
                now = s;
            } else if (s != now) {
                now = SEL_PARTIAL;
                break;
            }
        }
        free(children);
        if (now != before) {
            catdb_set_selection_(cat, parent, now);
            // The folder count changes only when a folder enters or leaves unselected. Going from
            // selected to partial, or back, changes the tick but not the count.
            if (before == SEL_UNSELECTED)
                add_to(fs->selected[1], 1);
            else if (now == SEL_UNSELECTED)
                add_to(fs->selected[1], -1);
        }
    }
}

int catdb_select_node(CatDb* cat, const DArray* keys, int state)
{
    // Partial is refused as a request, since it can only arise from differing children.
    if (!cat || !cat->state || !keys || keys->count <= 0 || (state != SEL_UNSELECTED && state != SEL_SELECTED))
        return -12;
    int r = catdb_open(cat, CATDB_READ);
    // A failed open is tolerated when the catalog is already in read mode.
    if (r != 0 && cat->state->mode != CATDB_READ)
        return r;
    CatDbState* st = cat->state;
    FileSystem* fs = owner(cat);
    const int64_t id = key_at(keys, 0);
    int result = 0;
    // For the root no walk is needed: one fill sets every entry, the counters come straight from
    // the catalog totals, and there are no folders above to update.
    if (catdb_is_root(cat, id)) {
        {
            std::lock_guard<std::mutex> lock(st->selection_mutex);
            st->selection.fill(state);
        }
        fs->root_selection = static_cast<uint32_t>(state);
        const bool on = state == SEL_SELECTED;
        fs->selected[0] = on ? static_cast<uint64_t>(st->totals[CATDB_TOTAL_FILES]) : 0;
        fs->selected[1] = on ? static_cast<uint64_t>(st->totals[CATDB_TOTAL_FOLDERS]) : 0;
        fs->selected[4] = on ? static_cast<uint64_t>(st->totals[CATDB_TOTAL_BYTES]) : 0;
    } else {
        st->depth = 0;
        result = catdb_select_downward_recurse_(cat, id, state);
        // The upward walk reads the ticks of the children, so it must come after the subtree has
        // been set.
        if (result == 0)
            result = catdb_select_upward_recurse_(cat, keys, 0, keys->count);
    }
    // Queued even after a failure, because part of the subtree may have changed by then.
    catdb_queue_selection_write(cat);
    return result;
}

// ---- "sel-state" ------------------------------------------------------------------------------

void catdb_queue_selection_write(CatDb* cat)
{
    CatDbState* st = cat->state;
    // The counter rises before the push, so the writer cannot take it down for an entry not yet
    // counted.
    int value = st->pending_writes.fetch_add(1) + 1;
    sel_queue_push(&st->queue, value);
}

int catdb_read_selection_(CatDb* cat)
{
    CatDbState* st = cat->state;
    // The whole file is read and checked before the vector is touched, so any failure leaves the
    // current ticks as they were.
    OV::u8string path = tf_file_path_u8(owner(cat)->dir, kSelectionName);
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    OV::Buffer bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        log_error("%s: Couldn't read bytes", "catdb_read_selection_");
        return -1;
    }
    // A file that does not cover every node belongs to another catalog.
    if (bytes.length() * 4 < static_cast<uint64_t>(st->node_count) || bytes.length() == 0)
        return -1;
    // A byte holds four ticks, so 10 nodes need at least 3 bytes; 2 bytes cover only 8 and were
    // refused above.
    std::lock_guard<std::mutex> lock(st->selection_mutex);
    st->selection = OV::TriboolVector(bytes);
    return 0;
}

namespace {

// Writes the selection bytes to a new file beside "sel-state", syncs it and
// renames it over the old one, so a write that fails (a full disk) leaves
// the previous ticks in place. 0, or the system error.
int replace_selection_file(const OV::u8string& path, const std::vector<uint8_t>& bytes)
{
    // The new file lies in the same folder, so the rename stays within one file system and swaps
    // the files in one step.
    const std::string fresh = std::string(path.c_str()) + ".new";
    int fd = ov_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < bytes.size()) {
        // A write may take only part of the bytes: if 8192 of 10000 go out, the next pass sends
        // the remaining 1808. A write of nothing counts as EIO, as the loop would otherwise never
        // end.
        const ssize_t n = ov_write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0)
            err = errno;
        else if (n == 0)
            err = EIO;
        else
            done += static_cast<size_t>(n);
    }
    // Synced before the rename, so that the final name does not come to stand for data that is not
    // yet on disk.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    // The descriptor is closed on failure as well, but an earlier error is the one reported.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ov_rename(fresh.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        ov_unlink(fresh.c_str());
    return err;
}

}  // namespace

void catdb_write_selection_(CatDb* cat)
{
    const char* op = "catdb_write_selection_";
    CatDbState* st = cat->state;
    const OV::u8string path = tf_file_path_u8(owner(cat)->dir, kSelectionName);
    std::vector<uint8_t> copy;
    for (;;) {
        // Entries queued ahead of the stop value are worked off first, so the last ticks are
        // written before the thread ends.
        if (sel_queue_pop(&st->queue) == CATDB_WRITER_STOP)
            return;
        bool any = false;
        {
            // The test and the copy share one lock and so describe the same ticks. The file is
            // written after the lock is released, and selecting does not wait for the disk.
            std::lock_guard<std::mutex> lock(st->selection_mutex);
            any = st->selection.setCount() > 0;
            const OV::Buffer& b = st->selection.storage();
            copy.assign(b.data(), b.data() + b.length());
        }
        if (any) {
            if (path.empty())
                log_error("%s: Can't open file", op);
            else if (int err = replace_selection_file(path, copy); err != 0)
                log_error("%s: Couldn't write bytes: %s", op, strerror(err));
        } else if (!path.empty() && ov_unlink(path.c_str()) != 0 && errno != ENOENT) {
            log_error("%s: Can't unlink file", op);
        }
        // Lowered only after the file work, so zero means that every queued write has been
        // attempted, not that each succeeded.
        st->pending_writes.fetch_sub(1);
    }
}

void catdb_start_selection_writer(CatDb* cat)
{
    CatDbState* st = cat->state;
    // A second start must do nothing: assigning to a std::thread that is still joinable terminates
    // the program.
    if (st->writer_started)
        return;
    st->writer = std::thread(catdb_write_selection_, cat);
    st->writer_started = true;
}

void catdb_stop_selection_writer(CatDb* cat)
{
    CatDbState* st = cat->state;
    if (!st->writer_started)
        return;
    // The join waits until the queue is worked off up to the stop value. The thread uses the
    // catalog until then, so the catalog must outlive this call.
    sel_queue_push(&st->queue, CATDB_WRITER_STOP);
    st->writer.join();
    st->writer_started = false;
}
