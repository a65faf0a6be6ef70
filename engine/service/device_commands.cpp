#include "engine/service/device_commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/media/media.h"
#include "engine/media/raw_disk.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/file.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/shred.h"
#include "engine/service/command_frame.h"
#include "engine/service/disk_tool.h"
#include "engine/service/partition_format.h"
#include "engine/service/surface_test.h"
#include "engine/service/vh_engine.h"
#include "utility/disk.h"
#include "utility/fs.h"
#include "utility/rate_estimator.h"
#include "utility/text.h"

namespace VH {

namespace {

constexpr int kStatusNoMedium = -7;
constexpr int kStatusNotSupported = -15;

// Test and Format act on a card's device. A card file (an image or other
// plain file the user added) has no device: nothing to unmount, nothing the
// disk tools could partition.
bool isDevice(const char* path)
{
    struct stat st;
    return path && ov_stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

bool testProgress(uint64_t block, uint64_t blockCount, void* context)
{
    if (progress_aborted())
        return false;
    auto* rate = static_cast<orvane::RateEstimator*>(context);
    progress_set_block(block);
    progress_set_blocks(blockCount);
    progress_set_pos_total(static_cast<int64_t>(block), static_cast<int64_t>(blockCount));
    progress_set_remaining(rate->update(block, blockCount));
    return true;
}

void formatProgress(void*, const ShredProgress* p)
{
    if (progress_aborted()) {
        shred_abort();
        return;
    }
    auto* rate = static_cast<orvane::RateEstimator*>(p->pattern->context);
    progress_set_block(p->block);
    progress_set_blocks(p->total_blocks);
    progress_set_pos_total(static_cast<int64_t>(p->block), static_cast<int64_t>(p->total_blocks));
    progress_set_remaining(rate->update(p->block, p->total_blocks));
}

std::mutex g_hookMutex;
std::function<void(const std::string&)> g_beforeOverwrite;

void run_before_overwrite_hook(const std::string& path)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_beforeOverwrite;
    }
    if (hook)
        hook(path);
}

// The tool's error line without its line feed, as the user reads it.
std::string first_line(const std::string& output)
{
    return output.substr(0, output.find('\n'));
}

// Writes zeros over the whole medium, the last chunk with the remainder,
// through a descriptor that holds the disk exclusively and that must stand
// for the disk that was checked: a card swapped in its reader, or a volume
// mounted meanwhile, is refused, not cleared.
int overwriteWithZeros(Media* md, const orvane::DiskIdentity& checked, std::string& error)
{
    progress_push(0, 0);
    progress_set_message(tr_cstr("Wrote block $b of $B. $R remaining."));
    progress_set_can_abort(1);
    const int64_t size = media_size(md);
    const int64_t chunk = static_cast<int64_t>(media_block_size(md) > 0 ? media_block_size(md) : 512) * 256;
    const uint64_t count = static_cast<uint64_t>(size / chunk);
    const int64_t remainder = size % chunk;
    int status = 0;
    File* f = media_file(md);
    file_close(f);
    const std::string path = media_path(md) ? media_path(md) : "";
    run_before_overwrite_hook(path);
    const int fd = xopen(path.c_str(), O_WRONLY | O_EXCL);
    if (fd < 0) {
        // Before anything else can change errno, the log write among it.
        const int why = errno;
        error = "Error: cannot open " + path + " for writing: " + std::strerror(why);
        log_error("%s", error.c_str());
        status = -1;
    } else if (!orvane::descriptorIsDisk(fd, checked)) {
        error = "Error: " + path + " is no longer the disk that was checked";
        log_error("%s", error.c_str());
        status = -1;
    } else {
        orvane::RateEstimator rate;
        ShredPattern pattern{};
        pattern.fill = shred_pattern_zero;
        pattern.progress = formatProgress;
        pattern.context = &rate;
        pattern.period = 1;
        pattern.passes = 1;
        pattern.tail_bytes = static_cast<int32_t>(remainder);
        const int32_t shredded = shred_fd(fd, static_cast<int32_t>(chunk), count, &pattern);
        if (progress_aborted()) {
            status = kStatusAborted;
        } else if (shredded != 0) {
            log_error("Shred status: %d", shredded);
            status = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    progress_pop();
    return status;
}

}  // namespace

bool findAndUnmountMedia(const char* path)
{
    progress_push(0, 0);
    progress_set_message(tr_cstr("Unmounting..."));
    // The user may stop a wait for a volume that does not let go: nothing
    // has been written yet.
    progress_set_can_abort(1);
    progress_set_can_stop(0);
    bool done = false;
    if (path) {
        for (const orvane::Disk& disk : orvane::DisksManager::disks()) {
            if (disk.devicePath() == path) {
                done = orvane::DisksManager::unmount(disk, [] { return progress_aborted(); });
                break;
            }
        }
    }
    progress_pop();
    return done;
}

int runTestCommand(int32_t mediaId, std::string& error, uint64_t& badBlocks)
{
    error.clear();
    badBlocks = 0;
    Media* md = media_with_id(static_cast<uint32_t>(mediaId));
    if (!md)
        return kStatusNoMedium;
    const char* path = media_path(md);
    if (!isDevice(path)) {
        error = tr_cstr("Test works on a card's device only, not on a card file.");
        return kStatusNotSupported;
    }
    // Before anything is unmounted: the system's own disk keeps its volumes.
    std::string refusal;
    if (!orvane::checkDiskForRewrite(path, refusal)) {
        error = first_line(refusal);
        log_warning("%s", error.c_str());
        return -1;
    }
    if (!findAndUnmountMedia(path))
        return progress_aborted() ? kStatusAborted : kStatusNotUnmounted;

    progress_push(0, 0);
    progress_set_message(tr_cstr("Tested block $b of $B. $R remaining."));
    progress_set_can_abort(1);
    orvane::RateEstimator rate;
    orvane::SurfaceTestOptions options;
    options.maxBadBlocks = 2147483647;
    options.startBlock = 0;
    options.flags = 0;
    options.progress = testProgress;
    options.context = &rate;
    orvane::SurfaceTestResult result;
    int tested;
    {
        orvane::RawDisk disk(path);
        tested = orvane::testDiskSurface(disk, options, result);
    }
    error = result.message;
    badBlocks = result.blksBad;

    int status = 0;
    if (progress_aborted()) {
        status = kStatusAborted;
    } else if (tested != 0) {
        log_warning("Test failed with status: %d", tested);
        status = -1;
    } else if (result.blksBad != 0 || result.blksSpared != 0) {
        log_warning("Test succeeded but blksBad=%llu, blksSpared=%llu", static_cast<unsigned long long>(result.blksBad),
                    static_cast<unsigned long long>(result.blksSpared));
    } else {
        log_info("Test succeeded with no bad blocks");
    }
    progress_pop();
    return status;
}

int runFormatCommand(int32_t mediaId, bool schemeFlag, uint32_t fileSystem, const char* label, bool secure,
                     orvane::u8string& text)
{
    std::string error;
    int status = 0;
    Media* md = media_with_id(static_cast<uint32_t>(mediaId));
    orvane::DiskIdentity checked;
    std::string refusal;
    const std::string sysRoot = orvane::defaultDiskToolSystem().tables.sysRoot;
    if (!md) {
        status = kStatusNoMedium;
    } else if (!isDevice(media_path(md))) {
        error = tr_cstr("Format works on a card's device only, not on a card file.");
        text = errorTextForUser(error);
        return kStatusNotSupported;
    } else if (!orvane::checkDiskForRewrite(media_path(md), refusal, &checked)) {
        // Before anything is unmounted: the system's own disk keeps its
        // volumes.
        error = first_line(refusal);
        log_warning("%s", error.c_str());
        status = -1;
    } else if (secure && !findAndUnmountMedia(media_path(md))) {
        status = progress_aborted() ? kStatusAborted : kStatusNotUnmounted;
    } else if (secure) {
        // A cleared card must get its new file system, so it is cleared only
        // once every check of the format has passed: the disk may be
        // written (whole, not the running system's, the user's rights, the
        // disk checked first), and the table and file system can be made on
        // it (tools, size, sector size, label).
        if (!canPartitionAndFormatMedia(md, schemeFlag ? 1 : 0, fileSystem, label ? label : "", error,
                                        orvane::diskToolFor(checked), sysRoot))
            status = -1;
        else
            status = overwriteWithZeros(md, checked, error);
    }
    if (md && status == 0) {
        progress_push(0, 0);
        progress_set_message(tr_cstr("Formatting"));
        progress_set_can_abort(0);
        const bool formatted = partitionAndFormatMedia(md, schemeFlag ? 1 : 0, fileSystem, label ? label : "", error,
                                                       orvane::diskToolFor(checked), sysRoot);
        progress_set_can_abort(1);
        progress_pop();
        status = formatted ? 0 : -1;
    }
    text = errorTextForUser(error);
    return status;
}

void setBeforeOverwriteHookForTests(std::function<void(const std::string& path)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_beforeOverwrite = std::move(hook);
}

orvane::u8string errorTextForUser(const std::string& error)
{
    try {
        return orvane::u8string(error);
    } catch (...) {
        log_warning("Non-UTF8 error message: %s", error.c_str());
        return orvane::u8string();
    }
}

// The handlers: frame first, then the activity code and the callbacks.

void VHEngine::asyncTest(int32_t mediaId)
{
    beginCommand("Test");
    engine_state_set(12);
    callbacks_->mediaTestWillStart();
    std::string error;
    uint64_t badBlocks = 0;
    const int status = runTestCommand(mediaId, error, badBlocks);
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->mediaTestDidFinish(status, error, badBlocks);
}

void VHEngine::asyncFormat(int32_t mediaId, bool schemeFlag, uint32_t fileSystem, const char* label, bool secure)
{
    beginCommand("Format");
    engine_state_set(9);
    callbacks_->mediaPartitionAndFormatWillStart();
    orvane::u8string text;
    const int status = runFormatCommand(mediaId, schemeFlag, fileSystem, label, secure, text);
    endCommand(status, __LINE__);
    engine_state_set(0);
    callbacks_->mediaPartitionAndFormatDidFinish(status, text);
}

}  // namespace VH
