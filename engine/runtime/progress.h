#pragma once
// The process-wide progress service: a stack of progress frames that long
// engine operations push, update and pop; the snapshot the user interface
// polls, whose texts are "$"-placeholder templates expanded only when read;
// the abort and stop requests; the engine's activity code; and the registry
// of named counters the file modules count into.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// One level of the progress stack. Counters are single atomic values so the
// owning thread updates them without a lock while a snapshot reads them.
struct ProgressFrame {
    std::mutex message_mutex;  // guards message only
    std::string message;       // template
    std::atomic<int32_t> c{0};          // $c
    std::atomic<int32_t> t{0};          // $t: four-character code
    std::atomic<uint64_t> b{0};         // $b: current block
    std::atomic<uint64_t> B{0};         // $B: block count
    std::atomic<int64_t> pos{0};        // $p, $z
    std::atomic<int64_t> total{0};      // $P, $Z
    std::atomic<double> remaining{0};   // $R: seconds left
    std::atomic<uint64_t> v[4]{};       // $v0-$v3, $V0-$V3
    std::atomic<uint32_t> w{0};         // $w
};

// What the user interface shows.
struct ProgressStatus {
    double overall = -1;  // 0..1, or -1 when nothing runs
    std::string status_text;
    double frame_fraction = -1;  // position / total of the frame shown, -1 without
    std::string frame_text;
};

enum {
    DISPLAY_VAR_LIMIT = 512,
    DISPLAY_VAR_NAME_MAX = 47,
    DISPLAY_VAR_GROUPS = 16,
    DISPLAY_VAR_GROUP_MAX = 31,
    DISPLAY_VAR_FORMATS = 16,
    DISPLAY_VAR_FORMAT_MAX = 15,
    DISPLAY_VAR_POOL = 1023,
};

// Frames. The setters act on the top frame and do nothing without one; they
// run on the thread that pushed it.
void progress_push(int64_t pos, int64_t total);
void progress_pop();
void progress_set_message(const char* text);
void progress_set_messagef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void progress_set_pos(int64_t pos);
void progress_set_pos_total(int64_t pos, int64_t total);
void progress_inc();
void progress_add(int64_t n);
void progress_set_block(uint64_t block);
void progress_set_blocks(uint64_t blocks);
void progress_set_remaining(double seconds);
void progress_set_type(int32_t code);
// Throws std::out_of_range "bad v index" for an index above 3.
void progress_set_v(unsigned index, uint64_t value);

// Overall state.
void progress_set_status(const char* text);
void progress_set_phases(uint64_t n);
void progress_next_phase();
void progress_reset();
bool progress_abort();  // true when an abort was already requested
bool progress_stop();   // true when a stop was already requested; false and nothing when not allowed
bool progress_aborted();
bool progress_stopped();
void progress_clear_stop();
void progress_clear_abort();
void progress_set_can_abort(int allow);  // 1 allows, any other value forbids
void progress_set_can_stop(int allow);
bool progress_can_abort();
bool progress_can_stop();
void engine_state_set(int32_t code);
int32_t engine_state_get();
bool engine_state_busy();

// Fills the snapshot and returns its overall fraction. While phases are in
// use the overall fraction never goes down until progress_reset.
double progress_snapshot(ProgressStatus* out);
// The template with every placeholder replaced by the frame's values.
std::string progress_format(const std::string& templ, const ProgressFrame& frame);

// Finds or registers a named counter and hands out its storage (8 bytes, or
// -kind bytes of a shared pool for a negative kind). 0, or -1 with *storage
// set to NULL when a table is full.
int find_add_display_var(const char* name, int16_t kind, const char* group, const char* format, void** storage);
// Exchanges the values of the group's display variables (those with their
// own storage) with saved, indexed like the table: two parts of the engine
// that take turns can each keep their own counts in the same variables.
void display_vars_exchange(const char* group, uint64_t (&saved)[DISPLAY_VAR_LIMIT]);
