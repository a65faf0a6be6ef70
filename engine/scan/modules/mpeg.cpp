// MPEG: MPEG-1 program streams and MPEG-1/2 video elementary streams are
// walked structurally to their end code; MPEG-2 program streams that begin
// with a zero system clock and transport streams (188, 204 or 208-byte
// packets) are measured by limits. The picture size of the first sequence
// header names the file.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr uint32_t kMpegId = fourcc("mpeg");
constexpr int64_t kDefaultMaxSize = 0x40000000;
constexpr int64_t kDefaultMinFileSize = 0x20000;
constexpr int64_t kDefaultMinImageDim = 256;
// A zero-clock program stream needs this much room before the next file.
constexpr int64_t kMinZeroClockRoom = 102400;

enum StreamType { PS_MPEG1 = 1, VIDEO_ES = 2, PS_ZERO_CLOCK = 3, TRANSPORT = 4 };

struct MpegModule {
    FileModule fm;
    Folder* folder;
    FmPath* ts_path;  // the transport streams' module path, passed over in span searches
    // Per measure (and per start test for the header fields).
    uint32_t stream_type;
    int32_t packet_size;
    uint32_t width;
    uint32_t height;
    bool seq_seen;
    bool sys_seen;
    uint32_t rate_bound;
    uint32_t fixed;
    uint32_t last_code;
    int64_t furthest;
};

MpegModule* mm_of(FileModule* m)
{
    return reinterpret_cast<MpegModule*>(m);
}

void clear_state(MpegModule* p)
{
    p->stream_type = 0;
    p->packet_size = 0;
    p->width = p->height = 0;
    p->seq_seen = p->sys_seen = false;
    p->rate_bound = p->fixed = 0;
    p->last_code = 0;
    p->furthest = 0;
}

// Width and height from a sequence header's first bytes after its code, when
// its frame-rate code is a valid one.
bool sequence_size(const uint8_t* d, uint32_t* w, uint32_t* h)
{
    const int rate = d[3] & 0x0F;
    if (rate < 1 || rate > 8)
        return false;
    *w = (static_cast<uint32_t>(d[0]) << 4) | (d[1] >> 4);
    *h = (static_cast<uint32_t>(d[1] & 0x0F) << 8) | d[2];
    return true;
}

int ts_packet_score(const uint8_t* b, int64_t len, int size)
{
    if (len < 2 * size + 4)
        return 0;
    const uint8_t* p[3] = {b, b + size, b + 2 * size};
    for (const uint8_t* q : p)
        if (q[0] != 0x47 || (q[1] & 0x80))
            return 0;
    auto pid = [](const uint8_t* q) { return ((q[1] & 0x1F) << 8) | q[2]; };
    auto cc = [](const uint8_t* q) { return q[3] & 0x0F; };
    auto follows = [](int a, int b) { return b == ((a + 1) & 0x0F); };
    const int p0 = pid(p[0]), p1 = pid(p[1]), p2 = pid(p[2]);
    const int c0 = cc(p[0]), c1 = cc(p[1]), c2 = cc(p[2]);
    if (p0 == p1 && p1 == p2) {
        const int held = follows(c0, c1) + follows(c1, c2);
        return held == 2 ? 48 : held == 1 ? 40 : 32;
    }
    if (p0 == p1)
        return follows(c0, c1) ? 36 : 28;
    if (p0 == p2)
        return follows(c0, c2) ? 36 : 28;
    if (p1 == p2)
        return follows(c1, c2) ? 36 : 28;
    return 16;
}

// The score word of a block's first bytes; sets the stream type, the packet
// size and, from a sequence header, the picture size.
uint32_t mpeg_check_header(MpegModule* p, const uint8_t* d, int64_t len)
{
    if (len < 16)
        return score_word(32, 0);
    if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xB3) {
        p->stream_type = VIDEO_ES;
        if (!sequence_size(d + 4, &p->width, &p->height))
            return score_word(32, 0);
        p->seq_seen = true;
        return score_word(32, 32);
    }
    if (d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0xBA) {
        static const uint8_t kZeroClock[8] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0};
        if (d[4] >= 0x40 && memcmp(d, kZeroClock, 8) == 0) {
            p->stream_type = PS_ZERO_CLOCK;
            return score_word(32, 32);
        }
        const bool markers = (d[6] & 1) && (d[8] & 1) && (d[11] & 1) && (d[9] & 0x80);
        if ((d[4] & 0xF1) == 0x21 && markers && d[12] == 0 && d[13] == 0 && d[14] == 1 && d[15] == 0xBB) {
            p->stream_type = PS_MPEG1;
            return score_word(32, 32);
        }
        return score_word(32, 0);
    }
    if (d[0] == 0x47) {
        bool text = true;
        for (int i = 1; i <= 8; ++i)
            text = text && d[i] < 0x80;
        if (!text) {
            p->stream_type = TRANSPORT;
            for (int size : {188, 204, 208}) {
                const int s = ts_packet_score(d, len, size);
                if (s > 0) {
                    p->packet_size = size;
                    return score_word(static_cast<uint16_t>(s), static_cast<uint16_t>(s));
                }
            }
            return score_word(24, 0);
        }
    }
    return score_word(32, 0);
}

// Sequential reads of the medium through a buffer, never past the limit.
class Cursor {
public:
    Cursor(Media* md, int64_t pos, int64_t limit) : md_(md), pos_(pos), limit_(limit), buf_(1 << 16) {}
    int64_t pos() const { return pos_; }

    int read(void* out, int64_t n)
    {
        auto* o = static_cast<uint8_t*>(out);
        while (n > 0) {
            if (pos_ < at_ || pos_ >= at_ + have_)
                if (int r = fill())
                    return r;
            const int64_t k = std::min(n, at_ + have_ - pos_);
            if (o) {
                memcpy(o, buf_.data() + (pos_ - at_), static_cast<size_t>(k));
                o += k;
            }
            pos_ += k;
            n -= k;
        }
        return 0;
    }
    int skip(int64_t n) { return read(nullptr, n); }
    int u8(uint8_t* b) { return read(b, 1); }
    int u16(uint32_t* v)
    {
        uint8_t b[2];
        if (int r = read(b, 2))
            return r;
        *v = (b[0] << 8) | b[1];
        return 0;
    }
    int u32(uint32_t* v)
    {
        uint8_t b[4];
        if (int r = read(b, 4))
            return r;
        *v = read_u32_be(b);
        return 0;
    }
    // Scans on to the next 00 00 01 xx; the code, with the cursor after it.
    int next_code(uint32_t* code)
    {
        uint32_t window = 0xFFFFFFFF;
        for (;;) {
            uint8_t b;
            if (int r = u8(&b))
                return r;
            window = (window << 8) | b;
            if ((window & 0xFFFFFF00) == 0x00000100) {
                *code = window;
                return 0;
            }
        }
    }

private:
    int fill()
    {
        if (pos_ >= limit_)
            return FM_SHORT_READ;
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf_.size()), limit_ - pos_);
        if (int r = media_seek(md_, pos_))
            return r;
        const int32_t got = media_read(md_, buf_.data(), static_cast<int32_t>(n));
        if (got < 0)
            return got;
        if (got == 0)
            return FM_SHORT_READ;
        at_ = pos_;
        have_ = got;
        return 0;
    }

    Media* md_;
    int64_t pos_;
    int64_t limit_;
    std::vector<uint8_t> buf_;
    int64_t at_ = 0;
    int64_t have_ = 0;
};

bool is_packet(uint32_t code)
{
    return code >= 0x1BC && code <= 0x1FF;
}

int walk_program_stream(MpegModule* p, CbrFileSystem* cbr, Cursor& c)
{
    uint32_t code = 0;
    if (int r = c.u32(&code))
        return r;
    while (code == 0x1BA) {
        uint8_t pack[8];
        if (int r = c.read(pack, 8))
            return r;
        if ((pack[0] >> 4) != 0x2)
            return 2;
        if (int r = c.u32(&code))
            return r;
        if (code == 0x1BB) {
            uint32_t len = 0;
            if (int r = c.u16(&len))
                return r;
            std::vector<uint8_t> body(len);
            if (int r = c.read(body.data(), len))
                return r;
            if (len < 6)
                return 2;
            const uint32_t v = read_u32_be(body.data());
            const uint32_t rate = (v >> 9) & 0x3FFFFF;
            const uint32_t fixed = (v >> 1) & 1;
            if (!p->sys_seen) {
                p->sys_seen = true;
                p->rate_bound = rate;
                p->fixed = fixed;
            } else if (rate != p->rate_bound || fixed != p->fixed) {
                return 2;
            }
            if (!(body[0] & 0x80) || !(body[2] & 0x01) || !(body[4] & 0x20))
                return 2;
            if (int r = c.u32(&code))
                return r;
        }
        while (is_packet(code)) {
            p->furthest = c.pos() - 4;
            uint32_t len = 0;
            if (int r = c.u16(&len))
                return r;
            if (len == 0)
                return 2;
            std::vector<uint8_t> body(len);
            if (int r = c.read(body.data(), len))
                return r;
            for (uint32_t i = 0; !p->seq_seen && len > 7 && i + 8 <= len; ++i)
                if (body[i] == 0 && body[i + 1] == 0 && body[i + 2] == 1 && body[i + 3] == 0xB3)
                    p->seq_seen = sequence_size(body.data() + i + 4, &p->width, &p->height);
            if (int r = c.u32(&code))
                return r;
        }
        p->last_code = code;
    }
    if (code != 0x1B9)
        return 2;
    cbr->span.flags |= SPAN_COMPLETE;
    cbr->span.end = c.pos();
    return 0;
}

// The next start code, passing over one extension and one user-data code.
int next_code_skipping(Cursor& c, uint32_t* code)
{
    if (int r = c.next_code(code))
        return r;
    if (*code == 0x1B5)
        if (int r = c.next_code(code))
            return r;
    if (*code == 0x1B2)
        if (int r = c.next_code(code))
            return r;
    return 0;
}

bool is_slice(uint32_t code)
{
    return code >= 0x101 && code <= 0x1AF;
}

int walk_video(MpegModule* p, CbrFileSystem* cbr, Cursor& c)
{
    uint32_t code = 0;
    if (int r = c.next_code(&code))
        return r;
    if (code != 0x1B3)
        return 2;
    for (;;) {
        uint8_t seq[8];
        if (int r = c.read(seq, 8))
            return r;
        uint8_t flags = seq[7];
        if (flags & 2) {
            // The non-intra flag is the last bit of the intra matrix.
            uint8_t matrix[64];
            if (int r = c.read(matrix, 64))
                return r;
            flags = matrix[63];
        }
        if (flags & 1)
            if (int r = c.skip(64))
                return r;
        if (int r = next_code_skipping(c, &code))
            return r;
        if (code != 0x1B8)
            return 2;
        while (code == 0x1B8) {
            if (int r = c.skip(4))
                return r;
            if (int r = next_code_skipping(c, &code))
                return r;
            if (code != 0x100)
                return 2;
            while (code == 0x100) {
                if (int r = next_code_skipping(c, &code))
                    return r;
                if (!is_slice(code))
                    return 2;
                while (is_slice(code))
                    if (int r = c.next_code(&code))
                        return r;
            }
        }
        p->last_code = code;
        if (code == 0x1B3)
            continue;
        if (code != 0x1B7)
            return 2;
        cbr->span.flags |= SPAN_COMPLETE;
        cbr->span.end = c.pos();
        p->furthest = c.pos();
        return 0;
    }
}

// The end limit of a stream measured by limits: the size limit, cut at the
// next strong span that is not a transport-stream span of this module.
int64_t stream_limit(MpegModule* p, CbrFileSystem* cbr, Media* md, int64_t start)
{
    int64_t limit = fm_size_limit(md, start, p->fm.max_file_size);
    if (Span* s = cbr_next_span(cbr, p->ts_path, start, limit, 24, nullptr))
        if (s->start > start && s->start < limit)
            limit = s->start;
    return limit;
}

// The 33-bit system clock of an MPEG-2 pack header at pos, or -1.
int64_t pack_clock(Media* md, int64_t pos)
{
    uint8_t h[10];
    if (fm_read_at(md, pos, h, sizeof h) != 0 || read_u32_be(h) != 0x1BA || (h[4] & 0xC0) != 0x40)
        return -1;
    return (static_cast<int64_t>(h[4] & 0x38) << 27) | (static_cast<int64_t>(h[4] & 0x03) << 28) |
           (static_cast<int64_t>(h[5]) << 20) | (static_cast<int64_t>(h[6] & 0xF8) << 12) |
           (static_cast<int64_t>(h[6] & 0x03) << 13) | (static_cast<int64_t>(h[7]) << 5) | (h[8] >> 3);
}

// The limit of a zero-clock program stream. Its first packs all look like
// new zero-clock starts (their clocks are still below the few ticks the
// header test leaves open), so a start of this module whose pack clock
// runs on from the previous pack's is a pack of this stream and is passed
// over; a pack whose clock does not run on begins the next stream.
int64_t zero_clock_limit(MpegModule* p, CbrFileSystem* cbr, Media* md, int64_t start)
{
    const int64_t max = fm_size_limit(md, start, p->fm.max_file_size);
    int64_t clock = pack_clock(md, start);
    int64_t after = start;
    while (Span* s = cbr_next_span(cbr, p->ts_path, after, max, 24, nullptr)) {
        if (s->start <= after || s->start >= max)
            break;
        if (s->module != kMpegId || s->type_index != PS_ZERO_CLOCK)
            return s->start;
        const int64_t at = s->start;
        const int64_t next = pack_clock(md, at);
        if (clock < 0 || next <= clock)
            return at;
        clock = next;
        after = at;
    }
    return max;
}

int walk_transport(MpegModule* p, CbrFileSystem* cbr, Media* md, int64_t start)
{
    const int64_t limit = stream_limit(p, cbr, md, start);
    const int size = p->packet_size;
    if (size <= 0)
        return 2;
    int64_t pos = start;
    // Ends after the last good packet: at a short read, at a packet that
    // does not begin with its sync byte, or at the limit.
    while (pos < limit) {
        uint8_t packet[208];
        if (fm_read_at(md, pos, packet, size) != 0 || packet[0] != 0x47)
            break;
        p->furthest = pos;
        pos += size;
    }
    cbr->span.end = pos;
    if (pos - start < static_cast<int64_t>(p->fm.min_file_size))
        return 2;
    cbr->span.flags |= SPAN_COMPLETE;
    return 0;
}

int mpeg_parse(MpegModule* p, CbrFileSystem* cbr, Media* md)
{
    const int64_t start = cbr->span.start;
    uint8_t head[512] = {};
    const int32_t got = fm_read_upto(md, start, head, sizeof head);
    if (got < 0)
        return got;
    if (static_cast<int16_t>(mpeg_check_header(p, head, got) & 0xFFFF) <= 0)
        return 2;
    cbr->span.type_index = static_cast<uint16_t>(p->stream_type);
    p->furthest = start;
    const int64_t limit = fm_size_limit(md, start, p->fm.max_file_size);
    switch (p->stream_type) {
    case PS_MPEG1:
    case VIDEO_ES: {
        Cursor c(md, start, limit);
        const int r = p->stream_type == PS_MPEG1 ? walk_program_stream(p, cbr, c) : walk_video(p, cbr, c);
        if (r != 0)
            cbr->span.end = c.pos();
        return r;
    }
    case PS_ZERO_CLOCK: {
        const int64_t end = zero_clock_limit(p, cbr, md, start);
        if (end - start <= kMinZeroClockRoom) {
            cbr->span.end = start;
            return 2;
        }
        cbr->span.flags |= SPAN_COMPLETE;
        cbr->span.end = end;
        return 0;
    }
    case TRANSPORT:
        return walk_transport(p, cbr, md, start);
    }
    return 2;
}

void mpeg_write_span(MpegModule* p, CbrFileSystem* cbr, Media* md, int result)
{
    Span& s = cbr->span;
    if (s.flags & SPAN_MEASURED) {
        if (result != 0) {
            if (s.end < s.start)
                s.end = std::max(s.start, media_tell(md));
            s.flags &= ~SPAN_COMPLETE;
            s.flags |= SPAN_TRUNCATED;
        } else {
            s.flags |= SPAN_COMPLETE;
            cbr_set_skip_to(cbr, s.end);
        }
        s.data[0] = p->width;
        s.data[1] = p->height;
        cbr_write_span(cbr);
        fm_count(p->fm.starts);
    }
    clear_state(p);
}

// mpeg_check_header takes a block only from a start code (00 00 01) or a
// transport packet's sync byte: the byte masks sort out the rest.
void mpeg_first_bytes(int position, uint8_t mask[256])
{
    if (position != 0)
        return;
    memset(mask, 0, 256);
    mask[0x00] = mask[0x47] = 1;
}

int mpeg_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    MpegModule* p = mm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled)
        return 0;
    clear_state(p);
    // The header test looks at no byte past three packets of the largest
    // size, so a whole block is enough and the window is walked only for a
    // shorter one.
    constexpr int64_t kHeaderBytes = 2 * 208 + 4;
    const int64_t visible = len >= kHeaderBytes ? len : fm_visible_bytes(m, len);
    const uint32_t word = mpeg_check_header(p, data, visible);
    const uint32_t type = p->stream_type;
    clear_state(p);
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    fm_record_start(m, cbr, md, type, word);
    return 1;
}

int mpeg_measure(FileModule* m)
{
    MpegModule* p = mm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    clear_state(p);
    if (int r = fm_begin_measure(m, cbr, md, m->type_index))
        return r;
    const int r = mpeg_parse(p, cbr, md);
    mpeg_write_span(p, cbr, md, r);
    return r;
}

// The extensions mpeg_name_file gives, null-terminated.
const char* const kNamedExtensions[] = {"mpg", "m2t", nullptr};

int mpeg_name_file(FileModule* m, Span* span)
{
    MpegModule* p = mm_of(m);
    if (!span || !p->folder)
        return -1;
    char name[96];
    if (span->type_index == TRANSPORT)
        snprintf(name, sizeof name, "M%s.m2t", folder_number_text(p->folder));
    else
        snprintf(name, sizeof name, "M%ux%u-%s.mpg", span->data[0], span->data[1], folder_number_text(p->folder));
    return folder_add_file(p->folder, name, span);
}

char g_dir[256];

void mpeg_load_prefs(FileModule* m)
{
    PropNode* node = fm_load_common_prefs(m, fm_localised(g_dir, "Movies/MPEG/M.mpg"), "MPEG", kDefaultMaxSize, 0,
                                          "MPEG starts", cbr_movies_folder(), "MPEG", &mm_of(m)->folder);
    m->min_image_dim =
        static_cast<uint32_t>(prop_define_int(node, &prop_descs[PD_MIN_IMAGE_DIM], kDefaultMinImageDim, PROP_DEF_SPECIFIED));
    m->min_file_size =
        static_cast<uint32_t>(prop_define_int(node, &prop_descs[PD_MIN_FILE_SIZE], kDefaultMinFileSize, 0));
}

void mpeg_scan_begin(FileModule* m)
{
    mpeg_load_prefs(m);
    fm_zero_starts(m);
}

int mpeg_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    MpegModule probe{};
    if (static_cast<int16_t>(mpeg_check_header(&probe, data, len) & 0xFFFF) <= 0)
        return 0;
    char dir[256];
    return fm_classify_entry(fm_localised(dir, "Movies/MPEG"), !m->enabled, out);
}

void mpeg_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.mpg", "*.MPG", "*.mpeg", "*.MPEG", "*.mpe", "*.MPE", "*.vob", "*.VOB", "*.m2t", "*.M2T",
                           "*.ts", "*.TS"});
}

}  // namespace

void mpeg_module_register()
{
    FileModule* m = fil_module_get(kMpegId, sizeof(MpegModule));
    if (!m)
        return;
    MpegModule* p = mm_of(m);
    m->name_file = mpeg_name_file;
    m->first_bytes = mpeg_first_bytes;
    m->start_test = mpeg_start_test;
    m->classify = mpeg_classify;
    m->load_props = mpeg_load_prefs;
    m->measure = mpeg_measure;
    m->reset = fm_zero_starts;
    m->scan_begin = mpeg_scan_begin;
    m->report_counts = fm_report_starts;
    m->wildcards = mpeg_wildcards;
    m->name_extensions = kNamedExtensions;
    char path[256];
    if (!p->ts_path)
        p->ts_path = fil_module_register_fm_path(m, fm_localised(path, "Movies/MPEG/M.m2t"), TRANSPORT);
    fm_localised(path, "Movies/MPEG/M.mpg");
    for (uint32_t type : {1u, 2u, 3u, 5u})
        fil_module_register_fm_path(m, path, type);
    mpeg_load_prefs(m);
}
