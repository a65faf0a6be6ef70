/*
 * Decides which slow reads seen by the file layer reach the engine's report function. init stores
 * that function, loads the preferences and then hooks the file layer, whose callback feeds report.
 * A preference change runs applyPrefs again, and the destructor undoes both registrations. The
 * offsets seen for each path are kept between calls under mutex_.
 */
#include "engine/media/slow_read.h"

#include <algorithm>

#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/notifications.h"
#include "engine/runtime/props.h"

namespace VH {

namespace {

const char* const kNodePath = "Drive Failure Detection";

PropNode* prefs_node()
{
    return prop_node(tr_path(kNodePath), PROP_SCOPE_GENERAL);
}

int64_t pref(PropNode* node, int row, int64_t def)
{
    return prop_define_int(node, &prop_descs[row], def, PROP_DEF_MARK);
}

void on_prefs_changed(const char*, const void*, void* self)
{
    static_cast<SlowRead*>(self)->applyPrefs();
}

}  // namespace

SlowRead::SlowRead()
{
    slowOffsets_.max_load_factor(1.0f);
}

SlowRead::~SlowRead()
{
    // Neither the file layer nor a preference change may call into a
    // destroyed owner (a process may make several engines one after another).
    if (report_) {
        file_set_slow_read_callback(nullptr);
        notification_remove_observer("PrefsChanged", on_prefs_changed, this);
    }
}

void SlowRead::init(ReportFunction report)
{
    report_ = std::move(report);
    notification_add_observer("PrefsChanged", on_prefs_changed, this);
    // Runs before the callback is installed, so the first report already meets loaded values. The
    // suppress count below is read only here; a later preference change does not alter it.
    applyPrefs();
    if (PropNode* node = prefs_node())
        suppressCount_ = static_cast<uint32_t>(std::max<int64_t>(0, pref(node, PD_SLOW_READ_SUPPRESS_COUNT, 3)));
    file_set_slow_read_callback(
        [this](const char* path, int64_t position, int32_t ms) {
            this->report(path ? path : "", position, ms > 0 ? static_cast<uint32_t>(ms) : 0);
        });
}

void SlowRead::applyPrefs()
{
    PropNode* node = prefs_node();
    if (!node) {
        enabled_ = 0;
        return;
    }
    enabled_ = pref(node, PD_SLOW_DETECTION_ENABLED, 1) == 1;
    file_set_slow_read_ms(static_cast<int32_t>(pref(node, PD_SLOW_DURATION_MS, 3000)));
}

void SlowRead::report(const std::string& path, int64_t offset, uint32_t ms)
{
    if (!enabled_ || ms == 0 || path.empty())
        return;
    // A device's first read often waits for it to spin up or wake.
    if (offset == 0 && ms <= 4999)
        return;
    if (suppressCount_ > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a count of 3, offsets 10, 10 and 20 are held back and 30 is passed on. The list is
        // then full, and later reports that get this far pass, repeats included.
        std::vector<int64_t>& seen = slowOffsets_[path];
        if (seen.size() < suppressCount_) {
            if (std::find(seen.begin(), seen.end(), offset) != seen.end())
                return;
            seen.push_back(offset);
            if (seen.size() < suppressCount_)
                return;
        }
    }
    // The lock has ended with its block, so report_ runs without holding mutex_.
    if (report_)
        report_(path, offset, ms);
}

}  // namespace VH
