#include "engine/scan/scan_driver.h"

#include <cstdlib>

#include "engine/media/fs_registry.h"
#include "engine/media/media.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/runtime/darray.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/span_capture.h"
#include "utility/rate_estimator.h"
#include "utility/u8string.h"

namespace {

// The error list as text for a log line; freed with the object.
struct ErrorText {
    char* text = error_list_string();
    ~ErrorText() { free(text); }
    const char* c_str() const { return text ? text : ""; }
};

// Progress and the rate estimate move every this many blocks, so the block
// loop takes no lock for most blocks.
constexpr uint32_t kProgressEvery = 256;
// How far the block loop reads before the measuring side takes its turn:
// well inside what the page cache still holds (what both sides are done with
// goes first where memory is short), large enough that the turns cost little
// beside the reads (a turn every megabyte took a tenth of a warm scan).
constexpr int64_t kTrailStep = 4 * 1024 * 1024;

// Archives the scan and keeps it, or deletes it: an aborted scan, and one
// whose storage failed (its catalog, spans or archive are not whole, so
// the slot must not be offered later as a good saved scan). A scan whose
// archive could not be written fails with -3 like any other write.
int settle(ScanContext* scx, int status)
{
    if (scx_archive(scx, status) != 0 && status != -5 && status != -30 && status != -3) {
        ErrorText errors;
        log_error("write error: %s", errors.c_str());
        status = -3;
    }
    if (status == -5 || status == -3)
        scx_delete(&scx);
    return status;
}

int quick_scan(ScanContext* scx, Media* md)
{
    log_info("Starting quick scan for %s", media_description(md));
    scx_mark_started(scx);
    scx->type = SCAN_QUICK;
    progress_set_phases(2);
    int status = fs_quick_scan(scx);
    if (status == -5) {
        scx_archive(scx, -5);
        scx_delete(&scx);
        return -5;
    }
    if (status != 0 && !file_write_failed()) {
        log_info("QS failed to find a filesystem on %s", media_description(md));
        scx_archive(scx, status);
        scx_delete(&scx);
        return status;
    }
    // A volume found but not stored fails here with -3.
    return settle(scx, start_scan_finish(status, scx));
}

int deleted_scan(ScanContext* scx, Media* md)
{
    scx_mark_started(scx);
    FileSystem* fs = fs_probe(scx);
    if (!fs) {
        log_info("No good filesystem found on %s", media_description(md));
        scx_archive(scx, -38);
        scx_delete(&scx);
        return -38;
    }
    const char* path = media_path(md);
    log_info("Starting deleted scan for %s", path ? path : "(null)");
    scx->type = SCAN_DELETED;
    return settle(scx, start_scan_finish(fs_deleted_scan(fs), scx));
}

// Ends a thorough scan that cannot go on: nothing is archived and the
// context stays in its slot for the caller to report.
int thorough_bail_out(ScanContext* scx, Media* md, int status)
{
    media_stop_reader(md);
    media_free_reader(md);
    progress_set_can_stop(0);
    progress_pop();
    log_pop_context();
    if (scx_running() == scx)
        scx_clear_running();
    return status;
}

int thorough_scan(ScanContext* scx, Media* md)
{
    OV::RateEstimator rate;
    log_push_context("TS");
    progress_set_phases(3);
    media_seek(md, 0);
    const int64_t end = media_size(md);
    const int32_t bs = media_block_size(md);
    const char* path = media_path(md);
    if (bs <= 0) {
        log_error("start_scan: bad block size %d for %s", bs, path ? path : "(null)");
        log_pop_context();
        return -4;
    }
    progress_set_status(tr_cstr("Scanned block $b of $B (phase $e of $E)."));
    progress_push(media_tell(md), end);
    progress_set_message(tr_cstr("Scanned $z of $Z. $R remaining."));
    const uint64_t blocks = static_cast<uint64_t>(end / bs);
    progress_set_blocks(blocks);
    progress_set_block(0);
    progress_set_remaining(0);

    log_info("Starting thorough scan for %s", media_description(md));
    if (setup_reader(md, 1, nullptr) != 0) {
        ErrorText errors;
        log_error("start_scan: Can't create reader for device %s: %s", path ? path : "(null)", errors.c_str());
        progress_pop();
        log_pop_context();
        return -4;
    }
    progress_set_can_stop(1);
    scx_mark_started(scx);
    CbrFileSystem* cbr = scx->cbr ? cbr_of(scx->cbr) : nullptr;
    if (!cbr) {
        log_error("start_scan: no reconstruction file system in %s", scx->name ? scx->name : "(scan)");
        return thorough_bail_out(scx, md, -4);
    }
    cbr_scan_begin(cbr);
    if (int r = cbr_build_masks(cbr); r != 0) {
        // Without "spans" nothing found could be kept: the scan fails
        // rather than report an empty success.
        cbr_scan_end(cbr);
        return thorough_bail_out(scx, md, r);
    }
    // Reconstruction measures the spans while their bytes are still cached.
    cbr_trail_start(cbr, md);
    int64_t hand_over_at = kTrailStep;

    int status = -1;
    int64_t pos = media_tell(md);
    uint32_t tick = 0;
    while (pos < end && !progress_aborted() && !progress_stopped()) {
        const uint8_t* data = nullptr;
        if (media_get_block(md, &data, bs) != 0 || !data || md->window_len <= 0) {
            // The reader gives up a wait for data when an abort or stop
            // arrives: that is the request, handled below, not a failure.
            if (progress_aborted() || progress_stopped())
                break;
            ErrorText errors;
            log_error("start_scan: media_get_max_bytes failed reading %s pos=%lld: %s", path ? path : "(null)",
                      static_cast<long long>(pos), errors.c_str());
            cbr_trail_cancel(cbr);
            cbr_scan_end(cbr);
            return thorough_bail_out(scx, md, -1);
        }
        pos = media_tell(md);
        if (++tick == kProgressEvery || pos >= end) {
            tick = 0;
            const uint64_t block = static_cast<uint64_t>(pos / bs);
            progress_set_pos(pos);
            progress_set_block(block);
            progress_set_remaining(rate.update(block, blocks));
        }
        cbr_match_block(cbr, data, bs);
        if (file_write_failed()) {
            status = -3;
            add_error(307);
            break;
        }
        media_report_read_problems(md);
        if (pos >= hand_over_at) {
            hand_over_at = pos + kTrailStep;
            if (cbr_trail_step(cbr, pos) != 0) {
                status = -3;
                add_error(307);
                break;
            }
        }
    }

    media_stop_reader(md);
    progress_pop();
    progress_set_can_stop(0);
    const bool write_failed = status == -3 || file_write_failed();
    if (write_failed || progress_aborted())
        cbr_trail_cancel(cbr);
    const bool spans_lost = cbr_scan_end(cbr) != 0 || write_failed;
    if (spans_lost && status != -3) {
        status = -3;
        add_error(307);
    }
    if (!file_write_failed() && !spans_lost) {
        progress_clear_stop();
        if (progress_aborted()) {
            status = 0;
        } else {
            progress_next_phase();
            status = scx_post_scan(scx);
            fil_modules_scan_finish();
        }
    }
    // A scan that ended without measuring keeps nothing of the measuring.
    cbr_trail_cancel(cbr);
    status = start_scan_finish(status, scx);
    progress_set_can_stop(0);
    status = settle(scx, status);
    media_free_reader(md);
    log_pop_context();
    return status;
}

}  // namespace

int start_scan_for_media(uint32_t media_id, int32_t kind, TfDir* workspace)
{
    Media* md = media_with_id(media_id);
    if (!md) {
        add_error(283);
        return -7;
    }
    ScanContext* scx = scx_new(kind, md, workspace);
    if (!scx) {
        log_error("start_scan: can't allocate new ScanContext");
        return -39;
    }
    return start_scan(scx);
}

int start_scan(ScanContext* scx)
{
    if (!scx)
        return -1;
    const int32_t kind = scx->type;
    progress_set_can_abort(1);
    scx->started = 1;
    fil_modules_scan_prepare(scx);
    file_write_failed_clear();
    clear_errors();
    props_log_non_default();
    Media* md = scx->media;
    if (int r = media_retain(md); r != 0) {
        log_error("Failed to retain media: %d", r);
        add_error(700);
        if (scx_running() == scx)
            scx_clear_running();
        return -4;
    }
    media_clear_unreadable(md);
    int status;
    if (kind == SCAN_QUICK)
        status = quick_scan(scx, md);
    else if (kind == SCAN_DELETED)
        status = deleted_scan(scx, md);
    else
        status = thorough_scan(scx, md);
    media_release(md);
    return status;
}

int start_scan_finish(int status, ScanContext* scx)
{
    Media* md = scx ? (scx->media ? scx->media : scx->snapshot) : nullptr;
    if (progress_aborted()) {
        if (scx_lost_media(scx)) {
            log_info("aborted due to media detach");
            return -30;
        }
        log_info("user abort");
        return -5;
    }
    if (file_write_failed()) {
        ErrorText errors;
        log_error("write error: %s", errors.c_str());
        return -3;
    }
    if (status != 0) {
        ErrorText errors;
        log_error("Failed with errors: %s", errors.c_str());
        return status;
    }
    if (const int64_t bad = media_unreadable_blocks(md); bad > 0) {
        ErrorText errors;
        log_error("Scan of %s completed, but %lld blocks could not be read: %s", media_description(md),
                  static_cast<long long>(bad), errors.c_str());
        return SCAN_UNREADABLE_BLOCKS;
    }
    if (n_errors() > 0) {
        ErrorText errors;
        log_error("Scan of %s completed with some errors: %s", media_description(md), errors.c_str());
        return 0;
    }
    log_info("Scan of %s completed with no errors.", media_description(md));
    return 0;
}

int scx_post_scan(ScanContext* scx)
{
    if (!scx || !scx->fs_list)
        return 0;
    int first = 0;
    for (int32_t i = 0; i < scx->fs_list->count; ++i) {
        FileSystem* fs = *static_cast<FileSystem**>(darray_at(scx->fs_list, i));
        if (fs && fs->post_scan) {
            int r = fs->post_scan(fs);
            if (r && !first)
                first = r;
        }
    }
    return first;
}
