/*
 * Sorts a file of fixed-size records with a bounded buffer. merge_sort_file checks the job and
 * hands it to sort; form_runs writes sorted chunks alternately to scratch files 0 and 1, then
 * merge_pass merges one scratch pair into the other until a single run remains, which is renamed
 * over the output. The buffer holds a whole chunk in the first phase and four single records
 * during the merges. Sorter and the job carry the open files from step to step, so that fail and
 * close_all can release them.
 */
#include "engine/runtime/merge_sort.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/tfdir.h"
#include "utility/fs.h"

namespace {

// States of one merge input. NEW_RUN means that its current record sorts before the one last taken
// from that side, so it waits until the other side's run has ended too.
enum { NEEDS_RECORD = 0, IN_RUN = 1, NEW_RUN = 2, EXHAUSTED = 3 };
enum { SCRATCH_FILES = 4 };

// Everything a sort holds open; released on every way out.
struct Sorter {
    MergeSort* job;
    File* input = nullptr;
    File* out[2] = {nullptr, nullptr};
    bool frame = false;

    uint8_t* slot(int n) const
    {
        return static_cast<uint8_t*>(job->buffer) + static_cast<int64_t>(n) * job->record_size;
    }
    uint8_t* previous(int side) const { return slot(side); }
    uint8_t* current(int side) const { return slot(2 + side); }
};

void push_frame(Sorter& s, int pass)
{
    progress_push(0, s.job->record_count);
    s.frame = true;
    char text[256];
    snprintf(text, sizeof text, tr_cstr("%s, pass %d"), s.job->title, pass);
    progress_set_message(text);
}

// The flag keeps a failure before push_frame, or after an earlier pop, from removing a progress
// frame that belongs to the caller.
void pop_frame(Sorter& s)
{
    if (s.frame)
        progress_pop();
    s.frame = false;
}

// Runs twice when fail was called, there and again in merge_sort_file, so it has to cope with
// files already released.
void close_all(Sorter& s)
{
    file_free(&s.input);
    for (int i = 0; i < 2; ++i) {
        file_free(&s.job->input[i]);
        file_free(&s.out[i]);
    }
}

// A stdio close cannot report the flush of its last buffer, so a written
// file is flushed first: a full disk must not pass for a complete run.
bool finish_output(File** f)
{
    bool ok = *f && (*f)->stream && fflush((*f)->stream) == 0 && !ferror((*f)->stream);
    file_free(f);
    return ok;
}

int64_t fail(Sorter& s, uint32_t code)
{
    pop_frame(s);
    close_all(s);
    add_error(code);
    return -1;
}

// Fills the current record of a side that needs one.
bool next_merge_key(Sorter& s, int side)
{
    MergeSort* job = s.job;
    int32_t n = file_read(job->input[side], s.current(side), job->record_size);
    if (n < 0) {
        log_error("%s: can't read merge input %d", "next_merge_key", side);
        return false;
    }
    // Run ends are not stored in the scratch files; they are found where the order drops. Equal
    // records stay in the run, and chunks that happen to follow each other in order count as one.
    // has_previous keeps a pass's first record from being compared with old bytes in the slot.
    if (n < job->record_size) {
        job->state[side] = EXHAUSTED;
    } else if (job->has_previous[side] && job->compare(job->compare_context, s.previous(side), s.current(side)) > 0) {
        job->state[side] = NEW_RUN;
    } else {
        job->state[side] = IN_RUN;
    }
    return true;
}

// Pass 0: sorted chunks, alternately into scratch files 0 and 1.
int64_t form_runs(Sorter& s)
{
    MergeSort* job = s.job;
    s.out[0] = tf_open_numbered(job->folder, 0, "wb");
    if (!s.out[0])
        return fail(s, 76);
    s.out[1] = tf_open_numbered(job->folder, 1, "wb");
    if (!s.out[1])
        return fail(s, 77);
    push_frame(s, 0);
    int64_t done = 0;
    int chunk = 0;
    // With 10 records and room for 4, chunks of 4, 4 and 2 go to files 0, 1 and 0. If the order
    // drops between the chunks of file 0, pass 1 leaves 8 records in file 2 and 2 in file 3, and
    // pass 2 leaves all 10 in file 0.
    while (done < job->record_count) {
        progress_set_pos(done);
        if (progress_aborted())
            return fail(s, 80);
        int64_t want = job->record_count - done;
        if (want > job->records_per_chunk)
            want = job->records_per_chunk;
        int32_t n = file_read(s.input, job->buffer, static_cast<int32_t>(want * job->record_size));
        // Whole records alone count; a record_count beyond the input's end leads to a read that
        // yields none, and the sort fails.
        int64_t got = n > 0 ? n / job->record_size : 0;
        if (got <= 0) {
            log_error("merge sort error: errno=%d, n=%d, keys %lld %lld", n < 0 ? file_error(s.input) : 0,
                      static_cast<int>(want), static_cast<long long>(done), static_cast<long long>(job->record_count));
            return fail(s, 78);
        }
        ov_qsort_r(job->buffer, static_cast<size_t>(got), static_cast<size_t>(job->record_size), job->compare_context,
                   job->compare);
        if (file_write_full(s.out[chunk & 1], job->buffer, static_cast<int32_t>(got * job->record_size)) != 0)
            return fail(s, 79);
        done += got;
        ++chunk;
    }
    pop_frame(s);
    bool ok = finish_output(&s.out[0]);
    // The call stands before ok so that the second file is flushed and closed even when the first
    // one failed.
    ok = finish_output(&s.out[1]) && ok;
    if (!ok)
        return fail(s, 79);
    file_free(&s.input);
    return done;
}

void add_index_entry(MergeSort* job, uint64_t key, uint64_t position)
{
    job->index[job->index_count].key = key;
    job->index[job->index_count].position = position;
    ++job->index_count;
}

// One merge pass from scratch pair `from` into the other pair. 1 when the
// pass produced more than one run, 0 when it produced one, -1 on failure
// (the error is recorded).
int merge_pass(Sorter& s, int pass, int from)
{
    MergeSort* job = s.job;
    int to = from == 0 ? 2 : 0;
    for (int i = 0; i < 2; ++i) {
        job->input[i] = tf_open_numbered(job->folder, from + i, "rb");
        if (!job->input[i])
            return fail(s, 81 + i), -1;
    }
    for (int i = 0; i < 2; ++i) {
        s.out[i] = tf_open_numbered(job->folder, to + i, "wb");
        if (!s.out[i])
            return fail(s, 83 + i), -1;
    }
    push_frame(s, pass);
    job->state[0] = job->state[1] = NEEDS_RECORD;
    job->has_previous[0] = job->has_previous[1] = 0;
    // Which pass is the last is known only at its end, so the index and the hook start afresh in
    // each one; what remains afterwards comes from the final pass.
    job->index_count = 0;
    if (job->record_hook)
        job->record_hook(job->hook_context, nullptr);

    bool use_index = job->index && job->index_capacity > 0 && job->index_stride > 0;
    int64_t written = 0;
    int64_t last_entry = -1;
    uint64_t last_key = 0;
    int target = 0;
    bool more_runs = false;
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            if (job->state[i] == NEEDS_RECORD && !next_merge_key(s, i))
                return fail(s, 36), -1;
        }
        int a = job->state[0], b = job->state[1];
        if (a == EXHAUSTED && b == EXHAUSTED)
            break;
        // Stays -1 when neither side can extend the present output run. If A holds 1 5 2 and B
        // holds 3 4, then 1 3 4 5 go to the first file; now B is exhausted and 2 begins a new run,
        // so 2 goes to the second file.
        int take = -1;
        if (a == EXHAUSTED || b == EXHAUSTED) {
            int other = a == EXHAUSTED ? 1 : 0;
            if (job->state[other] == NEW_RUN)
                job->state[other] = IN_RUN;
            else
                take = other;
        } else if (a == NEW_RUN && b == NEW_RUN) {
            job->state[0] = job->state[1] = IN_RUN;
        } else if (a == NEW_RUN) {
            take = 1;
        } else if (b == NEW_RUN) {
            take = 0;
        } else {
            // On a tie side 0 goes first.
            take = job->compare(job->compare_context, s.current(0), s.current(1)) > 0 ? 1 : 0;
        }
        if (take < 0) {
            // The output run ends here; the next one goes to the other file.
            target ^= 1;
            more_runs = true;
            continue;
        }
        // The next read overwrites the current slot, so the record moves to the previous one,
        // where it is written from and then compared with its successor.
        uint8_t* record = s.previous(take);
        memcpy(record, s.current(take), static_cast<size_t>(job->record_size));
        job->has_previous[take] = 1;
        job->state[take] = NEEDS_RECORD;
        uint64_t key = job->key ? job->key(record) : 0;
        if (job->record_hook)
            job->record_hook(job->hook_context, record);
        if (file_write_full(s.out[target], record, job->record_size) != 0)
            return fail(s, 79), -1;
        if (use_index && written % job->index_stride == 0 && job->index_count < job->index_capacity) {
            add_index_entry(job, key, static_cast<uint64_t>(written));
            last_entry = written;
        }
        last_key = key;
        ++written;
        progress_set_pos(written);
        if (progress_aborted())
            return fail(s, 85), -1;
    }
    for (int i = 0; i < 2; ++i)
        file_free(&job->input[i]);
    bool ok = finish_output(&s.out[0]);
    ok = finish_output(&s.out[1]) && ok;
    pop_frame(s);
    if (!ok)
        return fail(s, 79), -1;
    // With stride 4 and enough room, 10 records give entries at 0, 4 and 8 and a closing one at
    // 10; with 9 records the entry at 8 already has the last key and nothing is added.
    if (!more_runs && use_index && written > 0 && last_entry < written - 1 && job->index_count < job->index_capacity)
        add_index_entry(job, last_key, static_cast<uint64_t>(written));
    return more_runs ? 1 : 0;
}

void remove_scratch(const MergeSort* job, const char* keep)
{
    for (int n = 0; n < SCRATCH_FILES; ++n) {
        char name[4];
        snprintf(name, sizeof name, "%d", n);
        if (strcmp(name, keep) != 0)
            tf_unlink_numbered(job->folder, n);
    }
}

int64_t sort(Sorter& s, const char* input_name, const char* output_name)
{
    MergeSort* job = s.job;
    s.input = tf_open(job->folder, input_name, "rb", FILE_TYPE_STDIO);
    if (!s.input)
        return fail(s, 75);
    if (job->record_count <= 0) {
        file_free(&s.input);
        return 0;
    }
    if (form_runs(s) < 0)
        return -1;
    int from = 0;
    // Even a single chunk takes one pass, because merge_pass is what feeds the hook and the index.
    // After the flip, from names the first file of the pair just written, where a lone run ends
    // up.
    for (int pass = 1;; ++pass) {
        int r = merge_pass(s, pass, from);
        if (r < 0)
            return -1;
        from = from == 0 ? 2 : 0;
        if (r == 0)
            break;
    }
    // Rename over the output first and delete the input after: a failed
    // rename must not cost the caller the only copy of the data.
    if (tf_rename_numbered(job->folder, from, output_name) != 0) {
        log_error("merge sort: can't rename %d to %s: %s", from, output_name, strerror(errno));
        return -1;
    }
    if (!(job->flags & MERGE_SORT_KEEP_INPUT) && strcmp(input_name, output_name) != 0)
        tf_unlink(job->folder, input_name);
    return job->record_count;
}

}  // namespace

int64_t merge_sort_file(MergeSort* job, const char* input_name, const char* output_name)
{
    // file_read takes an int32 length, so a full chunk has to fit one: with 100-byte records at
    // most 21474836 per chunk.
    if (!job || !job->folder || !job->buffer || !job->compare || !input_name || !output_name ||
        job->record_size <= 0 || job->records_per_chunk <= 0 ||
        static_cast<int64_t>(job->records_per_chunk) * job->record_size > INT32_MAX) {
        add_error(75);
        return -1;
    }
    Sorter s;
    s.job = job;
    // Cleared before a step can fail, because close_all releases whatever these hold.
    job->input[0] = job->input[1] = nullptr;
    job->index_count = 0;
    int64_t result = sort(s, input_name, output_name);
    close_all(s);
    // An empty job that succeeded created no scratch files, so numbered files already in the
    // folder are left alone.
    if (job->record_count > 0 || result != 0)
        remove_scratch(job, output_name);
    return result;
}
