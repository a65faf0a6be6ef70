// MTS: camcorder transport streams of 192-byte packets (a 4-byte time
// stamp in front of each 188-byte transport packet), measured packet by
// packet up to the first packet that is not one.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// Finds runs of good 192-byte packets and measures how far they go. The start test samples packets
// at the front of a block, and the measure reads on from the span's start in batches, both judging
// a packet by packet_ok. A run becomes a complete span only if it has at least kMinPackets good
// packets and stops before the size limit; other outcomes return without writing the span. The
// preferences must be loaded for the start counter and for the folder that naming uses.
constexpr uint32_t kMtsId = fourcc("m2ts");
constexpr int64_t kDefaultMaxSize = 0x1000000000;
constexpr int kPacket = 192;
// Fewer good packets than this are no clip.
constexpr int64_t kMinPackets = 100;
// Packets read at once.
constexpr int kBatch = 256;

struct MtsModule {
    // Must stay first, because tm_of casts the FileModule pointer to the whole struct.
    FileModule fm;
    Folder* folder;
    // Start of the last good packet, so one packet short of end after a successful measure.
    int64_t furthest;
    int64_t end;
};

MtsModule* tm_of(FileModule* m)
{
    return reinterpret_cast<MtsModule*>(m);
}

bool packet_ok(const uint8_t* p)
{
    // The first four bytes, read big-endian, must have their top two bits clear, and the sync byte
    // follows them at offset 4.
    return read_u32_be(p) <= 0x3FFFFFFF && p[4] == 0x47;
}

uint32_t mts_check_header(const uint8_t* d, int64_t len)
{
    // The last packet tested begins at 3 * 192 = 576 and its sync byte is at 580, so 581 bytes are
    // needed.
    if (len >= 3 * kPacket + 5 && packet_ok(d) && packet_ok(d + kPacket) && packet_ok(d + 3 * kPacket))
        return score_word(64, 64);
    return score_word(64, 0);
}

// The first packet's header as packet_ok takes it, for the byte masks.
void mts_first_bytes(int position, uint8_t mask[256])
{
    if (position == 0) {
        memset(mask, 0, 256);
        // A value up to 0x3FFFFFFF has a first byte of 0x00 to 0x3F, hence 64 admitted values.
        // Positions 1 to 3 can hold anything, so their masks are left alone.
        memset(mask, 1, 0x40);
    } else if (position == 4) {
        memset(mask, 0, 256);
        mask[0x47] = 1;
    }
}

int mts_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled)
        return 0;
    const uint32_t word = mts_check_header(data, fm_visible_bytes(m, len));
    if ((word & 0xFFFF) == 0)
        return 0;
    fm_record_start(m, cbr, md, m->type_index, word);
    return 1;
}

int mts_measure(FileModule* m)
{
    MtsModule* t = tm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    t->furthest = t->end = 0;
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int64_t start = cbr->span.start;
    // A maximum size of zero means no limit.
    const int64_t limit = m->max_file_size > 0 ? start + m->max_file_size : INT64_MAX;
    std::vector<uint8_t> batch(static_cast<size_t>(kPacket) * kBatch);
    int64_t pos = start;
    int64_t good = 0;
    int failure = 0;
    bool rejected = false;
    while (pos < limit && !rejected && failure == 0) {
        // The room left is rounded up to whole packets, so a limit that falls inside a packet does
        // not look like a short read: with 200 bytes left, 384 are asked for.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(batch.size()), (limit - pos + kPacket - 1) / kPacket * kPacket);
        const int32_t got = fm_read_upto(md, pos, batch.data(), static_cast<int32_t>(want));
        if (got < 0) {
            failure = got;
            break;
        }
        int32_t off = 0;
        for (; off + kPacket <= got && pos < limit; off += kPacket) {
            // pos stays at the bad packet, which makes it the end of the clip.
            if (!packet_ok(&batch[off])) {
                rejected = true;
                break;
            }
            t->furthest = pos;
            ++good;
            pos += kPacket;
        }
        // Fewer bytes than asked for, with no whole packet left among them, means that the medium
        // ran out.
        if (!rejected && off + kPacket > got && got < want)
            failure = FM_SHORT_READ;
    }
    // A clip that runs to the end of the medium ends there, as one
    // followed by other data ends at its first bad packet.
    const bool at_medium_end = failure == FM_SHORT_READ;
    if (failure != 0 && !at_medium_end)
        return failure;
    // A run shorter than 100 packets (19200 bytes) is refused, and so is one that reaches the
    // limit without meeting its end.
    if (good < kMinPackets || pos >= limit) {
        if (at_medium_end && good < kMinPackets)
            return failure;
        return 2;
    }
    t->end = pos;
    cbr->span.end = pos;
    cbr->span.flags |= SPAN_COMPLETE;
    cbr_set_skip_to(cbr, t->furthest);
    cbr->span.type_index = static_cast<uint16_t>(m->type_index);
    cbr_write_span(cbr);
    fm_count(m->starts);
    return 0;
}

char g_dir[256];

void mts_load_prefs(FileModule* m)
{
    fm_load_common_prefs(m, fm_localised(g_dir, "Movies/MTS/M.mts"), "MTS", kDefaultMaxSize, 0, nullptr,
                         cbr_movies_folder(), "MTS", &tm_of(m)->folder);
    void* storage = nullptr;
    // The counter is set up here by hand; the common preferences get a null in the place where the
    // MPEG module passes its counter's name.
    find_add_display_var("m2ts starts", 6, cbr_folder_name(), "%u", &storage);
    m->starts = static_cast<uint32_t*>(storage);
}

int mts_name_file(FileModule* m, Span* span)
{
    MtsModule* t = tm_of(m);
    if (!span)
        return -1;
    // Loads the preferences on demand if the folder is not there yet, and gives up only if that
    // does not supply one.
    if (!t->folder)
        mts_load_prefs(m);
    if (!t->folder)
        return -1;
    char name[64];
    snprintf(name, sizeof name, "M%s.%s", folder_number_text(t->folder), "mts");
    return folder_add_file(t->folder, name, span);
}

int mts_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if ((mts_check_header(data, len) & 0xFFFF) == 0)
        return 0;
    char dir[256];
    return fm_classify_entry(fm_localised(dir, "Movies/MTS"), !m->enabled, out);
}

void mts_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.mts", "*.MTS", "*.m2ts", "*.M2TS"});
}

}  // namespace

void mts_module_register()
{
    FileModule* m = fil_module_get(kMtsId, sizeof(MtsModule));
    if (!m)
        return;
    m->first_bytes = mts_first_bytes;
    m->start_test = mts_start_test;
    m->measure = mts_measure;
    m->wildcards = mts_wildcards;
    m->classify = mts_classify;
    m->load_props = mts_load_prefs;
    m->name_file = mts_name_file;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, "Movies/MTS"), 0);
    mts_load_prefs(m);
}
