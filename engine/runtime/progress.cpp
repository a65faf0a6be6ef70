/*
 * Keeps one process-wide record of how far running work has come and turns it into text and a
 * fraction for display. Work pushes a frame, updates it through setters that find it by an atomic
 * pointer to the top of the stack, and pops it again; with no frame pushed, those setters change
 * nothing. A snapshot reads the stack under the shared lock, expands the $ codes of the message
 * templates and combines frame and phase progress. Abort and stop are flags that one side raises
 * and the working side polls. The same state holds a table of named variables whose storage is
 * handed out by pointer and can be swapped by group.
 */
#include "engine/runtime/progress.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "os/diagnostics.h"
#include "utility/localized_strings.h"
#include "utility/number_formatter.h"
#include "utility/text.h"

namespace {

// A read-write lock whose failures throw: the snapshot must never read a
// stack that a push is changing, and a lock that cannot be taken is a fault
// no caller can work around.
class RwLock {
public:
    RwLock()
    {
        if (int rc = pthread_rwlock_init(&lock_, nullptr); rc != 0)
            throwSystemError(rc, "failed to create shared mutex");
    }
    ~RwLock() { pthread_rwlock_destroy(&lock_); }
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    void lock()
    {
        if (int rc = pthread_rwlock_wrlock(&lock_); rc != 0)
            throwSystemError(rc, "failed to lock shared mutex");
    }
    void lock_shared()
    {
        if (int rc = pthread_rwlock_rdlock(&lock_); rc != 0)
            throwSystemError(rc, "failed to lock shared mutex");
    }
    void unlock()
    {
        if (int rc = pthread_rwlock_unlock(&lock_); rc != 0)
            throwSystemError(rc, "failed to unlock shared mutex");
    }

private:
    pthread_rwlock_t lock_;
};

// Guards that let an unlock failure propagate.
class WriteGuard {
public:
    explicit WriteGuard(RwLock& l) : l_(l) { l_.lock(); }
    // Destructors are noexcept by default, so without noexcept(false) an exception from unlock
    // would end the process instead of reaching the caller.
    ~WriteGuard() noexcept(false) { l_.unlock(); }

private:
    RwLock& l_;
};

class ReadGuard {
public:
    explicit ReadGuard(RwLock& l) : l_(l) { l_.lock_shared(); }
    ~ReadGuard() noexcept(false) { l_.unlock(); }

private:
    RwLock& l_;
};

// One named variable. An empty name marks the slot as free. With kind >= 0 the value sits in
// storage; with kind < 0 it takes -kind bytes of the shared pool, and storage holds its int32_t
// offset there. group and format are indexes into the text tables of ProgressState.
struct DisplayVar {
    char name[DISPLAY_VAR_NAME_MAX + 1];
    int16_t kind;
    uint8_t group;
    uint8_t format;
    alignas(8) uint8_t storage[8];
};

struct ProgressState {
    std::atomic<int32_t> activity{0};
    std::mutex status_mutex;
    std::string status;
    std::atomic<uint64_t> phase_count{0};
    std::atomic<uint64_t> phase_index{0};
    // Highest overall value reported in phase mode; it is the floor for later snapshots until
    // progress_reset zeroes it.
    std::atomic<double> last_overall{0};

    // Frames are boxed so a frame never moves while its owner updates it.
    std::vector<std::unique_ptr<ProgressFrame>> stack;
    // Mirrors stack.back(), or null for an empty stack, so setters reach the current frame without
    // taking the lock. Each change of the stack must update it too.
    std::atomic<ProgressFrame*> top{nullptr};

    std::atomic<bool> abort_requested{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> abort_allowed{false};
    std::atomic<bool> stop_allowed{false};

    DisplayVar vars[DISPLAY_VAR_LIMIT] = {};
    int var_count = 0;
    char groups[DISPLAY_VAR_GROUPS][DISPLAY_VAR_GROUP_MAX + 1] = {};
    int group_count = 0;
    char formats[DISPLAY_VAR_FORMATS][DISPLAY_VAR_FORMAT_MAX + 1] = {};
    int format_count = 0;
    // Handed out from the front and not given back: pool_used only grows, so offsets and pointers
    // into it stay valid.
    alignas(8) uint8_t pool[DISPLAY_VAR_POOL] = {};
    int pool_used = 0;

    orvane::NumberFormatter numbers;
    RwLock lock;
    // Stands in for a frame when the status template is expanded while the stack is empty.
    ProgressFrame empty;

    // A total of -1 means unknown, the same case for which frame_fraction returns -1.
    ProgressState() { empty.total = -1; }
};

// The local static is built on first call, so initialisers of other source files can use it
// whatever order they run in.
ProgressState& state()
{
    static ProgressState s;
    return s;
}

// The service exists before main runs.
[[maybe_unused]] ProgressState& g_progress_at_start = state();

ProgressFrame* top_frame()
{
    // Pairs with the release store in progress_push, so whoever sees the pointer also sees the
    // frame's initial pos and total.
    return state().top.load(std::memory_order_acquire);
}

// The text comes in by reference and is read only once m is held. Working on the copy keeps the
// mutex free during formatting, so a writer waits no longer than a string copy.
std::string copy_template(std::mutex& m, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m);
    return text;
}

// Done share of the total, or -1 when total is zero or negative, which also avoids the division by
// zero. Example: pos 30 of total 120 gives 0.25.
double frame_fraction(const ProgressFrame& f)
{
    int64_t total = f.total.load(std::memory_order_relaxed);
    if (total <= 0)
        return -1;
    return static_cast<double>(f.pos.load(std::memory_order_relaxed)) / static_cast<double>(total);
}

// Spells the code's four bytes from the highest down, then drops trailing blanks: 0x41424320 gives
// "ABC". A zero byte ends the text early, so code 0 gives an empty string.
std::string four_char_text(int32_t code)
{
    uint32_t u = static_cast<uint32_t>(code);
    char text[5] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                    static_cast<char>(u), 0};
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    return std::string(text, n);
}

// Copies at most max bytes of text into a fixed slot.
void copy_cut(char* dest, const char* text, size_t max)
{
    // strnlen stops at max, so text may be longer than the slot. dest needs max + 1 bytes for the
    // terminator.
    size_t n = strnlen(text, max);
    memcpy(dest, text, n);
    dest[n] = 0;
}

// Index of the text in a fixed table, adding it when new; -1 when full.
template <size_t N, size_t M>
int table_index(char (&table)[N][M], int& count, const char* text)
{
    char cut[M];
    // Cutting before the search makes an overlong text match the entry it was stored as; otherwise
    // each use of it would take a new row.
    copy_cut(cut, text, M - 1);
    for (int i = 0; i < count; ++i) {
        if (strcmp(table[i], cut) == 0)
            return i;
    }
    if (count >= static_cast<int>(N))
        return -1;
    memcpy(table[count], cut, M);
    return count++;
}

}  // namespace

void progress_push(int64_t pos, int64_t total)
{
    ProgressState& s = state();
    // The frame is allocated and filled before locking, so the lock covers just the change of the
    // stack.
    auto frame = std::make_unique<ProgressFrame>();
    frame->pos = pos;
    frame->total = total;
    WriteGuard guard(s.lock);
    s.stack.push_back(std::move(frame));
    s.top.store(s.stack.back().get(), std::memory_order_release);
}

// Destroys the top frame and makes the one below current again; on an empty stack it does nothing.
// Setters hold no lock on the frame, so its users must be done with it before it is popped.
void progress_pop()
{
    ProgressState& s = state();
    WriteGuard guard(s.lock);
    if (s.stack.empty())
        return;
    s.stack.pop_back();
    s.top.store(s.stack.empty() ? nullptr : s.stack.back().get(), std::memory_order_release);
}

void progress_set_message(const char* text)
{
    if (ProgressFrame* f = top_frame()) {
        std::lock_guard<std::mutex> guard(f->message_mutex);
        f->message = text ? text : "";
    }
}

void progress_set_messagef(const char* format, ...)
{
    ProgressFrame* f = top_frame();
    if (!f)
        return;
    // Formatting happens outside the mutex, and the finished text is moved in, so a snapshot
    // waiting for the message is not held up by it.
    std::string text;
    va_list args;
    va_start(args, format);
    OV::format_string_v(text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(f->message_mutex);
    f->message = std::move(text);
}

void progress_set_pos(int64_t pos)
{
    // Relaxed order is enough for the counters: each is a number for display and no other data is
    // read on the strength of it.
    if (ProgressFrame* f = top_frame())
        f->pos.store(pos, std::memory_order_relaxed);
}

void progress_set_pos_total(int64_t pos, int64_t total)
{
    if (ProgressFrame* f = top_frame()) {
        f->pos.store(pos, std::memory_order_relaxed);
        f->total.store(total, std::memory_order_relaxed);
    }
}

void progress_inc()
{
    if (ProgressFrame* f = top_frame())
        f->pos.fetch_add(1, std::memory_order_relaxed);
}

void progress_add(int64_t n)
{
    if (ProgressFrame* f = top_frame())
        f->pos.fetch_add(n, std::memory_order_relaxed);
}

void progress_set_block(uint64_t block)
{
    if (ProgressFrame* f = top_frame())
        f->b.store(block, std::memory_order_relaxed);
}

void progress_set_blocks(uint64_t blocks)
{
    if (ProgressFrame* f = top_frame())
        f->B.store(blocks, std::memory_order_relaxed);
}

void progress_set_remaining(double seconds)
{
    if (ProgressFrame* f = top_frame())
        f->remaining.store(seconds, std::memory_order_relaxed);
}

void progress_set_type(int32_t code)
{
    if (ProgressFrame* f = top_frame())
        f->t.store(code, std::memory_order_relaxed);
}

void progress_set_v(unsigned index, uint64_t value)
{
    // Checked before the frame is looked up, so a bad index throws even when the stack is empty.
    if (index > 3)
        throw std::out_of_range("bad v index");
    if (ProgressFrame* f = top_frame())
        f->v[index].store(value, std::memory_order_relaxed);
}

void progress_set_status(const char* text)
{
    ProgressState& s = state();
    std::lock_guard<std::mutex> guard(s.status_mutex);
    s.status = text ? text : "";
}

// Starts a run of n phases at index 0. A count of 0 turns phase mode off, and snapshots then
// follow the top frame instead of the bottom one.
void progress_set_phases(uint64_t n)
{
    ProgressState& s = state();
    s.phase_count = n;
    s.phase_index = 0;
}

void progress_next_phase()
{
    // The index is not limited here. With 3 phases, two calls give index 2, so overall starts from
    // 2/3; a third call brings it to 1.
    state().phase_index.fetch_add(1);
}

// Clears both requests, the phase counters and the top frame. Frames below it, the activity code
// and the two permissions keep their values. The frame's total becomes 0, so its fraction reads as
// unknown until a new total is set.
void progress_reset()
{
    ProgressState& s = state();
    s.abort_requested = false;
    s.stop_requested = false;
    s.phase_count = 0;
    s.phase_index = 0;
    s.last_overall = 0;
    if (ProgressFrame* f = top_frame()) {
        f->c = 0;
        f->t = 0;
        f->b = 0;
        f->B = 0;
        f->pos = 0;
        f->total = 0;
        f->remaining = 0;
        for (auto& v : f->v)
            v = 0;
        f->w = 0;
        std::lock_guard<std::mutex> guard(f->message_mutex);
        f->message.clear();
    }
    std::lock_guard<std::mutex> guard(s.status_mutex);
    s.status.clear();
}

bool progress_abort()
{
    // exchange returns the earlier value: true means an abort had already been requested.
    return state().abort_requested.exchange(true);
}

bool progress_stop()
{
    ProgressState& s = state();
    // Without permission the request is dropped. A false result therefore means either refused or
    // newly requested; true means a stop was already pending.
    if (!s.stop_allowed)
        return false;
    return s.stop_requested.exchange(true);
}

bool progress_aborted()
{
    return state().abort_requested.load(std::memory_order_relaxed);
}

bool progress_stopped()
{
    return state().stop_requested.load(std::memory_order_relaxed);
}

void progress_clear_stop()
{
    state().stop_requested = false;
}

void progress_clear_abort()
{
    state().abort_requested = false;
}

void progress_set_can_abort(int allow)
{
    // Exactly 1 grants permission; 0 and other values withdraw it.
    state().abort_allowed = allow == 1;
}

void progress_set_can_stop(int allow)
{
    state().stop_allowed = allow == 1;
}

bool progress_can_abort()
{
    return state().abort_allowed;
}

bool progress_can_stop()
{
    return state().stop_allowed;
}

void engine_state_set(int32_t code)
{
    state().activity = code;
}

int32_t engine_state_get()
{
    return state().activity;
}

bool engine_state_busy()
{
    // Code 0 stands for idle, and any other code counts as busy.
    return state().activity != 0;
}

// Expands $ codes with values from the frame and the phase counters. It takes no lock, so the
// caller must keep the frame alive; progress_snapshot does so by holding the read lock.
std::string progress_format(const std::string& templ, const ProgressFrame& frame)
{
    ProgressState& s = state();
    OV::NumberFormatter& nf = s.numbers;
    auto integer = [&nf](uint64_t v) { return nf.stringFromInteger(static_cast<int64_t>(v)); };
    // byteCountString is given an unsigned number, so a negative value such as an unknown total of
    // -1 is shown as 0 bytes instead of wrapping to a huge size.
    auto bytes = [&nf](int64_t v) { return nf.byteCountString(v < 0 ? 0 : static_cast<uint64_t>(v), 0, 1); };

    std::string out;
    out.reserve(templ.size() + 32);
    const size_t n = templ.size();
    for (size_t i = 0; i < n; ++i) {
        char ch = templ[i];
        if (ch != '$') {
            out += ch;
            continue;
        }
        // A lone $ at the end has no code after it and is kept as text.
        if (i + 1 == n) {
            out += '$';
            break;
        }
        char p = templ[i + 1];
        switch (p) {
        case 'b': out += integer(frame.b.load(std::memory_order_relaxed)); break;
        case 'B': out += integer(frame.B.load(std::memory_order_relaxed)); break;
        case 'c': out += nf.stringFromInteger(frame.c.load(std::memory_order_relaxed)); break;
        // The index counts from 0 but is shown from 1, so the first of 3 phases reads as 1.
        case 'e': out += integer(s.phase_index.load() + 1); break;
        case 'E': out += integer(s.phase_count.load()); break;
        case 'p': out += nf.stringFromInteger(frame.pos.load(std::memory_order_relaxed)); break;
        case 'P': out += nf.stringFromInteger(frame.total.load(std::memory_order_relaxed)); break;
        case 'z': out += bytes(frame.pos.load(std::memory_order_relaxed)); break;
        case 'Z': out += bytes(frame.total.load(std::memory_order_relaxed)); break;
        case 'R': out += OV::time_interval_text(frame.remaining.load(std::memory_order_relaxed)); break;
        case 't': out += four_char_text(frame.t.load(std::memory_order_relaxed)); break;
        case 'w': out += nf.stringFromInteger(frame.w.load(std::memory_order_relaxed)); break;
        case '$': out += '$'; break;
        case 'v':
        case 'V':
            // These codes take a digit from 0 to 3: "$v2" prints v[2] as a number, "$V2" as a byte
            // count. Adding 2 here and 1 in the loop header skips all three characters. Without a
            // valid digit the code falls through and is copied unchanged.
            if (i + 2 < n && templ[i + 2] >= '0' && templ[i + 2] <= '3') {
                uint64_t v = frame.v[templ[i + 2] - '0'].load(std::memory_order_relaxed);
                out += p == 'v' ? integer(v) : bytes(static_cast<int64_t>(v));
                i += 2;
                continue;
            }
            [[fallthrough]];
        default:
            out += '$';
            out += p;
            break;
        }
        i += 1;
    }
    return out;
}

// Fills out and returns the overall fraction. With no phases set, the top frame supplies both
// texts and both fractions, so overall can be -1 or go backwards. With phases, it is spread over
// them and does not drop.
double progress_snapshot(ProgressStatus* out)
{
    ProgressState& s = state();
    ProgressStatus st;
    // Read once, so the choice of mode and the division below use the same count even if another
    // thread changes it meanwhile; the divisor cannot become 0.
    const uint64_t phases = s.phase_count.load();
    {
        ReadGuard guard(s.lock);
        if (phases == 0) {
            if (!s.stack.empty()) {
                ProgressFrame& top = *s.stack.back();
                st.frame_text = progress_format(copy_template(top.message_mutex, top.message), top);
                st.frame_fraction = frame_fraction(top);
                st.status_text = st.frame_text;
                st.overall = st.frame_fraction;
            }
        } else {
            // Only the bottom frame shows: it spans the whole phase, frames
            // above it are steps inside it.
            const ProgressFrame& shown = s.stack.empty() ? s.empty : *s.stack.front();
            if (!s.stack.empty()) {
                ProgressFrame& bottom = *s.stack.front();
                st.frame_text = progress_format(copy_template(bottom.message_mutex, bottom.message), bottom);
                st.frame_fraction = frame_fraction(bottom);
            }
            st.status_text = progress_format(copy_template(s.status_mutex, s.status), shown);
            // An unknown fraction counts as 0, so overall stays at the start of the current phase
            // instead of falling below it.
            const double f = st.frame_fraction < 0 ? 0 : st.frame_fraction;
            const double count = static_cast<double>(phases);
            // Each phase gets an equal share. With 4 phases, index 1 and a frame at 50 of 100,
            // this is 1/4 + 0.5/4 = 0.375.
            double overall = static_cast<double>(s.phase_index.load()) / count + f / count;
            double last = s.last_overall.load();
            for (;;) {
                if (overall < last) {
                    overall = last;
                    break;
                }
                // A failed exchange loads the current value into last, so the comparison runs
                // again. If another snapshot has raised it past overall in the meantime, the
                // higher value is returned.
                if (s.last_overall.compare_exchange_weak(last, overall))
                    break;
            }
            st.overall = overall;
        }
    }
    double overall = st.overall;
    // out may be null when just the number is wanted.
    if (out)
        *out = std::move(st);
    return overall;
}

// Swaps the values of a group's in-place variables with those in saved, so a second call with the
// same array puts the first values back. An unknown group leaves both sides untouched.
void display_vars_exchange(const char* group, uint64_t (&saved)[DISPLAY_VAR_LIMIT])
{
    ProgressState& s = state();
    char cut[DISPLAY_VAR_GROUP_MAX + 1];
    // Cut to the stored length, as table_index does, so an overlong group name still finds its
    // row. Null means the group with the empty name.
    copy_cut(cut, group ? group : "", DISPLAY_VAR_GROUP_MAX);
    WriteGuard guard(s.lock);
    int g = -1;
    for (int i = 0; i < s.group_count && g < 0; ++i)
        if (strcmp(s.groups[i], cut) == 0)
            g = i;
    if (g < 0)
        return;
    for (int i = 0; i < s.var_count; ++i) {
        DisplayVar& v = s.vars[i];
        // Pool variables must be left out: their storage holds an offset, and swapping it would
        // point the entry at other bytes of the pool.
        if (!v.name[0] || v.kind < 0 || v.group != g)
            continue;
        uint64_t mine;
        memcpy(&mine, v.storage, sizeof mine);
        // saved is indexed by table slot, not packed, so entries that are passed over leave gaps
        // in it untouched.
        memcpy(v.storage, &saved[i], sizeof mine);
        saved[i] = mine;
    }
}

// Finds a variable by name or adds it, and sets *storage to its bytes. Returns 0 on success and -1
// when an argument is null or a table or the pool is full; *storage is then null. The pointer
// stays valid because tables and pool do not move.
int find_add_display_var(const char* name, int16_t kind, const char* group, const char* format, void** storage)
{
    if (storage)
        *storage = nullptr;
    if (!name || !storage)
        return -1;
    ProgressState& s = state();
    char cut[DISPLAY_VAR_NAME_MAX + 1];
    copy_cut(cut, name, DISPLAY_VAR_NAME_MAX);
    if (strlen(name) > DISPLAY_VAR_NAME_MAX)
        log_info("find_add_display_var: name \"%s\" truncated to \"%s\".", name, cut);

    WriteGuard guard(s.lock);
    for (int i = 0; i < s.var_count; ++i) {
        DisplayVar& v = s.vars[i];
        // The cut names are compared, so two long names with the same beginning share one
        // variable. An existing entry keeps its kind, group and format; the ones passed in are
        // ignored.
        if (v.name[0] && strcmp(v.name, cut) == 0) {
            if (v.kind < 0) {
                int32_t at;
                memcpy(&at, v.storage, sizeof at);
                *storage = s.pool + at;
            } else {
                *storage = v.storage;
            }
            return 0;
        }
    }
    DisplayVar* entry = nullptr;
    for (int i = 0; i < s.var_count && !entry; ++i) {
        // A slot may be nameless because an earlier call claimed it and then failed; it is reused
        // before the table grows.
        if (!s.vars[i].name[0])
            entry = &s.vars[i];
    }
    if (!entry) {
        if (s.var_count >= DISPLAY_VAR_LIMIT)
            return -1;
        entry = &s.vars[s.var_count++];
    }
    int g = table_index(s.groups, s.group_count, group ? group : "");
    if (g < 0)
        return -1;
    int f = table_index(s.formats, s.format_count, format ? format : "");
    if (f < 0)
        return -1;
    void* place;
    if (kind < 0) {
        // Widened to int before negation, so even the lowest int16_t value has a valid positive
        // size. Example: kind -16 with pool_used 32 gives offset 32 and leaves pool_used at 48.
        int size = -static_cast<int>(kind);
        if (s.pool_used + size > DISPLAY_VAR_POOL)
            return -1;
        // The entry's own bytes remember where its share of the pool starts.
        int32_t at = s.pool_used;
        memcpy(entry->storage, &at, sizeof at);
        s.pool_used += size;
        place = s.pool + at;
    } else {
        memset(entry->storage, 0, sizeof entry->storage);
        place = entry->storage;
    }
    // The name is written after the last check that can fail, because it is what marks the slot as
    // taken. Until then a failed call leaves a slot that searches pass over.
    memcpy(entry->name, cut, sizeof cut);
    entry->kind = kind;
    entry->group = static_cast<uint8_t>(g);
    entry->format = static_cast<uint8_t>(f);
    *storage = place;
    return 0;
}
