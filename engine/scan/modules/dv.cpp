// DV: raw streams of 80-byte DIF blocks, found by the first blocks of a
// frame and measured block by block while the blocks keep the fixed order
// of a DIF sequence and the subcode time code runs on.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr uint32_t kDvId = fourcc("dv  ");
constexpr int64_t kDefaultMaxSize = 0x1900000000;
constexpr int kBlock = 80;
constexpr int kBatch = 1500;  // blocks read at once
// The sum of the four checks in dv_score, 20 + 32 + 20 + 20, so it is reached only when all of
// them pass.
constexpr int kFullScore = 92;

// The values are the top three bits of a block's first byte, so dv_block can use the shifted byte
// directly; they must not be renumbered.
enum Section { HEADER = 0, SUBCODE = 1, VAUX = 2, AUDIO = 3, VIDEO = 4 };

struct TimeCode {
    int frames, seconds, minutes, hours;
};

// The FileModule has to be first, since dm_of casts to this type. The tolerance is set with the
// preferences and outlives a measure; the fields after it are reset by clear_measure.
struct DvModule {
    FileModule fm;
    Folder* folder;
    int32_t jump_tolerance;
    // Per measure.
    int64_t start;
    int64_t end;
    bool seen_first;
    int64_t frames;
    int prev_type, prev_seq, prev_fsc, prev_num;
    bool video_seen;
    int last_video;
    bool tc_seen;
    TimeCode tc;
    // The frame number, 24 or 29, after which the time code went back to 0, or 0 while that hasn't
    // been seen. It decides the frame rate in dv_parse.
    int wrap;
    // Irregular time code steps in a row; a regular step sets it back to 0.
    int jumps;
};

DvModule* dm_of(FileModule* m)
{
    return reinterpret_cast<DvModule*>(m);
}

void clear_measure(DvModule* d)
{
    d->start = d->end = 0;
    d->seen_first = false;
    d->frames = 0;
    d->prev_type = d->prev_seq = d->prev_fsc = d->prev_num = 0;
    d->video_seen = false;
    d->last_video = 0;
    d->tc_seen = false;
    d->tc = {};
    d->wrap = 0;
    d->jumps = 0;
}

int dv_score(const uint8_t* b, int64_t len)
{
    // The last check reads b[242], hence 243 bytes.
    if (len < 243)
        return -kFullScore;
    int s = 0;
    // Each check adds or takes away its weight, so a miss costs twice that. One failed 20 leaves
    // 52, which dv_start_test refuses and dv_classify still accepts. The offsets are those of
    // blocks 0, 1 and 3: a header, a subcode and the first VAUX block, with the low four bits of
    // the first byte ignored in the last two.
    s += (b[0] >= 0x10 && b[0] <= 0x1F && b[1] == 0x07 && b[2] == 0x00) ? 20 : -20;
    s += (b[76] == 0xFF && b[77] == 0xFF && b[78] == 0xFF && b[79] == 0xFF) ? 32 : -32;
    s += ((b[80] | 0x0F) == 0x3F && b[81] == 0x07 && b[82] == 0x00) ? 20 : -20;
    s += ((b[240] | 0x0F) == 0x5F && b[241] == 0x07 && b[242] == 0x00) ? 20 : -20;
    return s;
}

// Only the second and third bytes are fixed; for other positions the mask is left as it came.
void dv_first_bytes(int position, uint8_t mask[256])
{
    if (position == 1 || position == 2) {
        memset(mask, 0, 256);
        mask[position == 1 ? 0x07 : 0x00] = 1;
    }
}

int dv_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled || dv_score(data, fm_visible_bytes(m, len)) != kFullScore)
        return 0;
    fm_record_start(m, cbr, md, 0, score_word(kFullScore, kFullScore));
    return 1;
}

// The time code of a subcode block, when all four fields are there.
bool block_time_code(const uint8_t* b, TimeCode* tc)
{
    // A field with all its bits set carries no value, and one such field is enough to drop the
    // whole time code.
    if ((b[31] & 0x3F) == 0x3F || (b[32] & 0x7F) == 0x7F || (b[33] & 0x7F) == 0x7F || (b[34] & 0x3F) == 0x3F)
        return false;
    // The digits are binary-coded decimal, with flag bits above the tens masked off: 0x24 and 0x64
    // both give frame 24.
    tc->frames = ((b[31] >> 4) & 0x3) * 10 + (b[31] & 0x0F);
    tc->seconds = ((b[32] >> 4) & 0x7) * 10 + (b[32] & 0x0F);
    tc->minutes = ((b[33] >> 4) & 0x7) * 10 + (b[33] & 0x0F);
    tc->hours = ((b[34] >> 4) & 0x3) * 10 + (b[34] & 0x0F);
    return true;
}

// Whether the block carries on the stream; counts frames on the way.
bool dv_block(DvModule* d, const uint8_t* b)
{
    // Limits the section type to 0 to 4 and the sequence number to 0 to 11, and requires the bits
    // that are set in every block this parser accepts.
    if (b[0] > 0x9F || !(b[0] & 0x10) || b[1] > 0xBF || (b[1] & 0x07) != 0x07)
        return false;
    // For example, the bytes 0x9F 0x17 0x1E are a video block of sequence 1, with fsc 0 and number
    // 30.
    const int type = b[0] >> 5;
    const int seq = b[1] >> 4;
    const int fsc = (b[1] >> 3) & 1;
    const int num = b[2];
    // First the block number must be possible for its type; whether it follows the block before is
    // decided further down. A sequence is 1 header, 2 subcode, 3 VAUX, 9 audio and 135 video
    // blocks, 150 in all.
    switch (type) {
    case HEADER:
        if (num != 0 || b[8] != 0xFF)
            return false;
        break;
    case SUBCODE:
        if (num > 1 || b[5] != 0xFF)
            return false;
        break;
    case VAUX:
        if (num >= 3)
            return false;
        break;
    case AUDIO:
        if (num >= 9)
            return false;
        break;
    case VIDEO:
        if (num > 134)
            return false;
        break;
    default:
        return false;
    }
    TimeCode tc{};
    const bool has_tc = type == SUBCODE && block_time_code(b, &tc);
    // The first block has no predecessor to compare with, so it is accepted as it is and opens
    // frame 1.
    if (!d->seen_first) {
        d->seen_first = true;
        d->frames = 1;
    } else {
        const int pt = d->prev_type, pn = d->prev_num;
        bool ok = false;
        switch (type) {
        case SUBCODE:
            ok = num == 0 ? pt == HEADER : (pt == SUBCODE && pn == 0);
            break;
        case VAUX:
            ok = num == 0 ? (pt == SUBCODE && pn == 1) : (pt == VAUX && pn == num - 1);
            break;
        case AUDIO:
            // One audio block goes before every 15 video blocks. Audio 2 comes after video 29, as
            // (29 + 1) / 15 is 2, and video 30 then follows audio 2, as 30 / 15 is 2.
            ok = num == 0 ? (pt == VAUX && pn == 2) : (pt == VIDEO && (pn + 1) / 15 == num);
            break;
        case VIDEO:
            ok = num % 15 == 0 ? (pt == AUDIO && pn == num / 15) : (pt == VIDEO && pn == num - 1);
            if (ok) {
                d->video_seen = true;
                d->last_video = num;
            }
            break;
        case HEADER:
            // A header must follow the last video block, and only the header of sequence 0 with
            // fsc 0 begins a new frame.
            ok = pt == VIDEO && pn == 134;
            if (ok && seq == 0 && fsc == 0)
                ++d->frames;
            break;
        }
        if (!ok)
            return false;
        if (has_tc && d->tc_seen) {
            const TimeCode& p = d->tc;
            // Several subcode blocks repeat one frame's time code, so an equal frame number must
            // come with equal seconds, minutes and hours.
            if (tc.frames == p.frames) {
                if (tc.seconds != p.seconds || tc.minutes != p.minutes || tc.hours != p.hours)
                    return false;
            } else {
                // This test comes before the wrap test, so 24 to 25 is a normal step and only 24
                // to 0 is taken as a wrap.
                if (tc.frames == p.frames + 1) {
                    d->jumps = 0;
                } else if ((p.frames == 24 || p.frames == 29) && tc.frames == 0) {
                    // A stream wraps at one number throughout. If it wrapped after 24 before and
                    // now does so after 29, another stream has begun.
                    if (d->wrap != 0 && d->wrap != p.frames)
                        return false;
                    d->wrap = p.frames;
                    ++d->frames;
                    d->jumps = 0;
                } else if (++d->jumps > d->jump_tolerance) {
                    return false;
                }
                // The time code may change only once the video blocks have run up to the last one,
                // 134.
                if (d->video_seen && d->last_video != 134)
                    return false;
            }
        }
    }
    // Reached only by accepted blocks, so a refused one doesn't disturb the state.
    d->prev_type = type;
    d->prev_seq = seq;
    d->prev_fsc = fsc;
    d->prev_num = num;
    // A block without a time code leaves the last known one in place for the next comparison.
    if (has_tc) {
        d->tc_seen = true;
        d->tc = tc;
    }
    return true;
}

int dv_parse(DvModule* d, CbrFileSystem* cbr, Media* md)
{
    FileModule* m = &d->fm;
    d->start = media_tell(md);
    const int64_t limit = m->max_file_size > 0 ? d->start + m->max_file_size : d->start;
    std::vector<uint8_t> batch(static_cast<size_t>(kBlock) * kBatch);
    int64_t pos = d->start;
    bool broken = false;
    while (pos < limit && !broken) {
        // Rounded down to whole blocks, so the limit never cuts a block in two.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(batch.size()), (limit - pos) / kBlock * kBlock);
        if (want <= 0)
            break;
        const int32_t got = fm_read_upto(md, pos, batch.data(), static_cast<int32_t>(want));
        if (got < 0)
            return got;
        int32_t off = 0;
        // pos moves on only past accepted blocks, so when one is refused pos is its start, and
        // that becomes the file's end.
        for (; off + kBlock <= got; off += kBlock, pos += kBlock)
            if (!dv_block(d, &batch[off])) {
                broken = true;
                break;
            }
        // The medium ended: the stream ends with its last whole block.
        if (!broken && got < want)
            break;
    }
    d->end = pos;
    cbr_set_skip_to(cbr, d->end);
    // A wrap after 24 means 25 frames a second; a wrap after 29, or none seen, counts as 30.
    const int64_t fps = d->wrap == 24 ? 25 : 30;
    // Rounds to the nearest second: at 30 frames a second 14 frames give 29 / 30 = 0 and 15 give
    // 1. With the default minimum of 1, the 14-frame stream is refused.
    const int64_t duration = (fps / 2 + d->frames) / fps;
    return duration < static_cast<int64_t>(m->min_duration) ? 2 : 0;
}

int dv_measure(FileModule* m)
{
    if (!m)
        return -1;
    DvModule* d = dm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    clear_measure(d);
    int r = fm_begin_measure(m, cbr, md, 0);
    if (r == 0)
        r = dv_parse(d, cbr, md);
    if (r == 0) {
        cbr->span.end = d->end;
        cbr_write_span(cbr);
        fm_count(m->starts);
    }
    // Clears the state only after the span has taken its end from d->end.
    clear_measure(d);
    return r;
}

int dv_name_file(FileModule* m, Span* span)
{
    DvModule* d = dm_of(m);
    if (!span || !d->folder)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(d->folder), "dv");
    return folder_add_file(d->folder, name, span);
}

// Holds the localised path of the whole file type, not just the category, so dv_classify builds
// its own directory name.
char g_dir[256];

void dv_load_prefs(FileModule* m)
{
    PropNode* node = fm_load_common_prefs(m, fm_localised(g_dir, "Movies/DV/M.dv"), "DV", kDefaultMaxSize,
                                          PROP_DEF_INHERIT, "DV starts", cbr_movies_folder(), "DV", &dm_of(m)->folder);
    // Needs the node that the common preferences return, so it can't come earlier.
    m->min_duration = static_cast<uint32_t>(prop_define_int(node, &prop_descs[PD_MIN_DURATION], 1, PROP_DEF_SPECIFIED));
    // One irregular time code step is forgiven; a second in a row ends the stream.
    dm_of(m)->jump_tolerance = 1;
}

void dv_scan_begin(FileModule* m)
{
    dv_load_prefs(m);
    fm_zero_starts(m);
}

int dv_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    // Any positive score is enough here, so a block with one failed check is still classified
    // though it would not start a file.
    if (dv_score(data, len) <= 0)
        return 0;
    char dir[256];
    return fm_classify_entry(fm_localised(dir, "Movies/DV"), !m->enabled, out);
}

void dv_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.dv", "*.DV"});
}

}  // namespace

void dv_module_register()
{
    FileModule* m = fil_module_get(kDvId, sizeof(DvModule));
    if (!m)
        return;
    m->name_file = dv_name_file;
    m->start_test = dv_start_test;
    m->classify = dv_classify;
    m->load_props = dv_load_prefs;
    m->measure = dv_measure;
    m->first_bytes = dv_first_bytes;
    m->reset = fm_zero_starts;
    m->scan_begin = dv_scan_begin;
    m->report_counts = fm_report_starts;
    m->wildcards = dv_wildcards;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, "Movies/DV/M.dv"), 0);
    // Run at the end so that the folder, the minimum duration and the tolerance are set before the
    // first scan.
    dv_load_prefs(m);
}
