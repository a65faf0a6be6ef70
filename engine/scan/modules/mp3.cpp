// MP3 (MPEG audio layers I to III): found by a frame header or an ID3v2
// tag, measured by walking the frames to an ID3v1 tag, named from the ID3
// title and track number.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/media/bmatch8.h"
#include "engine/media/media.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

constexpr uint32_t kMp3Id = fourcc("mp3 ");
// 104857600 bytes, that is 100 MiB.
constexpr int64_t kDefaultMaxSize = 0x6400000;
// Applies only when the walk stops without meeting an ID3v1 tag at a frame boundary; a tag found
// there is accepted after a single frame.
constexpr int32_t kMinFrames = 50;
// Holds the longest frame that frame_info computes for MPEG 1 (1728 bytes, layer II at 384 kbit/s
// and 32 kHz) and a 128-byte tag after it.
constexpr int32_t kTail = 2048;

struct Mp3Module {
    // Has to stay the first member: mm_of casts a FileModule pointer straight to the whole
    // structure.
    FileModule fm;
    Folder* folder;
    // Per measure.
    int32_t id3v2;
    int32_t id3v1;
    // INT64_MAX when there is no size limit. It bounds the ID3v2 tag; the frame walk compares its
    // length with max_file_size itself.
    int64_t max_end;
    int32_t frames;
    int64_t frames_end;  // just past the last whole frame walked, 0 before the first
    int32_t resyncs;
    uint8_t header[4];
    int32_t bitrate;
    int32_t sample_rate;
    int32_t samples_per_frame;
    int32_t frame_length;
    int32_t tag_length;
    char name[256];
};

Mp3Module* mm_of(FileModule* m)
{
    return reinterpret_cast<Mp3Module*>(m);
}

// Runs before each measure and again after its span is written, so no name or frame count passes
// from one file to the next.
void clear_measure(Mp3Module* p)
{
    p->id3v2 = p->id3v1 = 0;
    p->max_end = 0;
    p->frames = p->resyncs = 0;
    p->frames_end = 0;
    memset(p->header, 0, sizeof p->header);
    p->bitrate = p->sample_rate = p->samples_per_frame = p->frame_length = p->tag_length = 0;
    p->name[0] = '\0';
}

// ---- frame headers -------------------------------------------------------------

struct FrameInfo {
    int32_t bitrate;  // bits per second, 0 for free format
    int32_t sample_rate;
    int32_t samples_per_frame;
    int32_t length;  // without padding
    int32_t padding;
};

bool sync_ok(const uint8_t* h)
{
    // Eleven set bits mark a frame. Version value 1 and layer value 0 are reserved in MPEG audio
    // and are refused.
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && ((h[1] >> 3) & 3) != 1 && ((h[1] >> 1) & 3) != 0;
}

bool header_ok(const uint8_t* h)
{
    // Bitrate index 15 and sample rate index 3 are invalid, and would also run past the ends of
    // the tables in frame_info.
    return sync_ok(h) && (h[2] >> 4) != 15 && ((h[2] >> 2) & 3) != 3;
}

// Decodes the first three header bytes. FF FB 90 means MPEG 1, layer III, bitrate index 9 and rate
// index 0: 128000 bit/s, 44100 Hz, 1152 samples, no padding, and a length of 144 * 128000 / 44100
// = 417 bytes.
bool frame_info(const uint8_t* h, FrameInfo* f)
{
    static const int16_t kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    static const int32_t kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if (!header_ok(h))
        return false;
    const int version = (h[1] >> 3) & 3;  // 0 MPEG 2.5, 2 MPEG 2, 3 MPEG 1
    const int layer = 4 - ((h[1] >> 1) & 3);  // 1, 2 or 3
    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    f->bitrate = kBitrates[table][h[2] >> 4] * 1000;
    f->sample_rate = kRates[mpeg1 ? 0 : (version == 2 ? 1 : 2)][(h[2] >> 2) & 3];
    f->samples_per_frame = layer == 1 ? 384 : (mpeg1 ? 1152 : 576);
    f->padding = (h[2] >> 1) & 1;
    if (layer == 1)
        f->length = 12 * f->bitrate / f->sample_rate * 4;
    else
        f->length = static_cast<int32_t>(static_cast<int64_t>(f->samples_per_frame / 8) * f->bitrate / f->sample_rate);
    return true;
}

bool id3v2_header(const uint8_t* d, int64_t len)
{
    // The four size bytes carry seven bits each, so a set top bit rules the tag out.
    return len >= 10 && d[0] == 'I' && d[1] == 'D' && d[2] == '3' && d[3] != 0xFF && d[4] != 0xFF && d[6] < 0x80 &&
           d[7] < 0x80 && d[8] < 0x80 && d[9] < 0x80;
}

uint32_t syncsafe(const uint8_t* d)
{
    // Joins four groups of seven bits: 00 00 02 01 is 2 * 128 + 1 = 257.
    return static_cast<uint32_t>(d[0]) << 21 | static_cast<uint32_t>(d[1]) << 14 | static_cast<uint32_t>(d[2]) << 7 |
           d[3];
}

uint32_t mp3_check_header(const uint8_t* d, int64_t len, int32_t* id3v2)
{
    // Three bytes are enough for header_ok, which looks no further than h[2]. A sync with a bad
    // bitrate or rate gets a zero second number, as does data that matches nothing.
    if (len >= 3 && sync_ok(d))
        return header_ok(d) ? score_word(13, 13) : score_word(13, 0);
    if (id3v2_header(d, len)) {
        if (id3v2)
            *id3v2 = 1;
        return score_word(28, 28);
    }
    return score_word(13, 0);
}

void mp3_first_bytes(int position, uint8_t mask[256])
{
    // Later positions leave the mask as the caller filled it.
    if (position > 2)
        return;
    memset(mask, 0, 256);
    for (int v = 0; v < 256; ++v) {
        // Each mask is the union of what "ID3" and a frame header allow at that position, so mixed
        // pairs such as 'I' and 0xE0 pass too; mp3_check_header settles those. The masks must stay
        // at least as wide as that check, or real starts would be lost.
        if (position == 0)
            mask[v] = v == 'I' || v == 0xFF;
        else if (position == 1)
            mask[v] = v == 'D' || v >= 0xE0;
        else
            mask[v] = v == '3' || ((v >> 4) != 0xF && ((v >> 2) & 3) != 3);
    }
}

int mp3_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled)
        return 0;
    int32_t id3v2 = 0;
    const uint32_t word = mp3_check_header(data, len, &id3v2);
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    if (!id3v2) {
        FrameInfo f{};
        // A frame without a computable length, such as free format, cannot be checked against its
        // successor and is refused.
        if (!frame_info(data, &f) || f.length + f.padding < 1)
            return 0;
        const int64_t next = f.length + f.padding;
        const int64_t visible = fm_visible_bytes(m, len);
        // A single header is weak evidence, so a second one must follow where the first frame
        // ends. For a 417-byte frame this needs 420 visible bytes; with fewer, the first header
        // alone decides.
        if (next + 3 <= visible && !header_ok(data + next))
            return 0;
    }
    fm_record_start(m, cbr, md, 0, word);
    return 1;
}

// ---- tags ----------------------------------------------------------------------------

void trim(char* text)
{
    size_t n = strlen(text);
    while (n > 0 && strchr(" \t\r\n", text[n - 1]))
        text[--n] = '\0';
    // The move covers n - lead + 1 bytes to take the terminator along, and the two ranges may
    // overlap.
    size_t lead = strspn(text, " \t\r\n");
    memmove(text, text + lead, n - lead + 1);
}

// Reads a text frame's body from the medium's current position, just behind the frame header. The
// first byte gives the encoding: 0 is Latin-1, 1 is UTF-16. Other encodings, failed reads and
// failed conversions leave an empty string.
void id3_read_text(Media* md, int32_t length, char* out, size_t size)
{
    out[0] = '\0';
    uint8_t body[256];
    const int32_t n = std::min(length, 256);
    if (n < 1 || fm_read(md, body, n) != 0)
        return;
    const int32_t count = std::min(n - 1, 251);
    const uint8_t* text = body + 1;
    if (body[0] == 0) {
        if (latin1_to_utf8(text, static_cast<size_t>(count), out, size) != 0)
            out[0] = '\0';
    } else if (body[0] == 1 && count >= 4) {
        uint16_t units[126];
        size_t k = 0;
        // Units are put together low byte first, so the byte order mark FF FE reads as 0xFEFF and
        // is dropped below.
        for (int32_t i = 0; i + 1 < count && k < 126; i += 2)
            units[k++] = static_cast<uint16_t>(text[i] | text[i + 1] << 8);
        const uint16_t* u = units;
        if (k > 0 && u[0] == 0xFEFF) {
            ++u;
            --k;
        }
        while (k > 0 && u[k - 1] == 0)
            --k;
        if (k == 0 || utf16_to_utf8(u, k, out, size, 0) != 0)
            out[0] = '\0';
    }
    out[size - 1] = '\0';
    trim(out);
}

int mp3_parse_id3v2(Mp3Module* p, Media* md)
{
    uint8_t h[10];
    const int64_t at = media_tell(md);
    if (int r = fm_read(md, h, 10))
        return r;
    // The stored size leaves out the 10-byte tag header, so it is added here.
    const int64_t tag_end = at + 10 + syncsafe(h + 6);
    if (tag_end > p->max_end)
        return 2;
    const int major = h[3];
    // Other major versions end the measure with 2, before any audio frame is walked.
    if (major != 2 && major != 3)
        return 2;
    const int header = major == 2 ? 6 : 10;
    char title[256] = {};
    char track[256] = {};
    char scratch[256];
    int64_t pos = at + 10;
    while (pos < tag_end) {
        uint8_t f[10];
        if (fm_read_at(md, pos, f, header) != 0)
            break;
        // Version 2 frames store a 24-bit size, version 3 a plain 32-bit one without the seven-bit
        // packing of the tag header. A size above 0x7FFFFFFF turns negative and ends the loop.
        int64_t size = major == 2 ? (f[3] << 16 | f[4] << 8 | f[5]) : static_cast<int32_t>(read_u32_be(f + 4));
        // Zero padding behind the last frame reads as size 0 and stops the walk here. Names found
        // so far are kept.
        if (size <= 0 || pos + header + size > tag_end)
            break;
        char id[5] = {};
        memcpy(id, f, major == 2 ? 3 : 4);
        char* target = nullptr;
        if (!strcmp(id, "TIT2") || !strcmp(id, "TT2"))
            target = title;
        else if (!strcmp(id, "TRCK") || !strcmp(id, "TRK"))
            target = track;
        else if (!strcmp(id, "TPE1") || !strcmp(id, "TP1") || !strcmp(id, "TALB") || !strcmp(id, "TAL"))
            target = scratch;
        if (target)
            id3_read_text(md, static_cast<int32_t>(std::min<int64_t>(size, 256)), target, 256);
        // Steps by the declared size, however little of the text was read.
        pos += header + size;
    }
    // A track given as "3/12" counts as 3, which makes the name "03 Title.mp3". The title is cut
    // to 230 bytes to leave room for the number and extension.
    if (char* slash = strchr(track, '/'))
        *slash = '\0';
    trim(track);
    const long number = strtol(track, nullptr, 10);
    if (number > 0 && title[0])
        snprintf(p->name, sizeof p->name, "%02ld %.230s.mp3", number, title);
    else if (title[0])
        snprintf(p->name, sizeof p->name, "%.230s.mp3", title);
    // Leaves the medium at the first audio frame, where the walk in mp3_parse goes on.
    return media_seek(md, tag_end);
}

// 0 with the tag's length set, 2 when the bytes hold no acceptable tag.
int mp3_parse_id3v1(Mp3Module* p, const uint8_t* tag, int32_t length)
{
    if (length < 128 || memcmp(tag, "TAG", 3) != 0)
        return 2;
    char title[96] = {};
    int32_t tag_length = 128;
    // The extended "TAG+" block takes 227 bytes and stands in front of the ordinary 128-byte tag,
    // hence 355 in all.
    if (tag[3] == '+') {
        if (length < 355 || memcmp(tag + 227, "TAG", 3) != 0)
            return 2;
        tag_length = 355;
        // The ordinary tag's 30 title characters come first, then 60 from the extended block. If
        // the first part ends in a zero byte, the second is ignored.
        memcpy(title, tag + 230, 30);
        memcpy(title + 30, tag + 4, 60);
    } else {
        memcpy(title, tag + 3, 30);
    }
    size_t n = strnlen(title, 90);
    // "TAG" can turn up by chance in audio data, so the title must be printable ASCII and not
    // blank. One accented letter is enough to refuse the tag.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<uint8_t>(title[i]) < 0x20 || static_cast<uint8_t>(title[i]) > 0x7E)
            return 2;
    while (n > 0 && title[n - 1] == ' ')
        title[--n] = '\0';
    if (n == 0)
        return 2;
    // A name from the ID3v2 tag has precedence.
    if (!p->name[0])
        snprintf(p->name, sizeof p->name, "%s.mp3", title);
    p->tag_length = tag_length;
    p->id3v1 = 1;
    return 0;
}

// Reads up to kTail bytes at pos; the count read, or the medium's error.
int32_t read_tail(Media* md, int64_t pos, uint8_t* buffer)
{
    if (int r = media_seek(md, pos))
        return r;
    return media_read(md, buffer, kTail);
}

// Walks frame by frame from the span's start and returns 0 only when an acceptable ID3v1 tag
// closes the file. 2 means no such end was found, yet mp3_write_span can still keep the frames
// counted here.
int mp3_parse(Mp3Module* p, CbrFileSystem* cbr, Media* md)
{
    const int64_t start = media_tell(md);
    p->max_end = p->fm.max_file_size > 0 ? start + p->fm.max_file_size : INT64_MAX;
    p->frames = 0;
    if (p->id3v2) {
        if (int r = mp3_parse_id3v2(p, md))
            return r;
    }
    uint8_t tail[kTail];
    int64_t last_frame = -1;
    for (;;) {
        const int64_t at = media_tell(md);
        // Five bytes rather than four, so that a header starting one byte late is also read whole.
        uint8_t h[5];
        if (int r = fm_read(md, h, 5)) {
            if (r != FM_SHORT_READ)
                return r;
            break;
        }
        int shift = 0;
        if (sync_ok(h)) {
            shift = 0;
        } else if (h[0] == 'T' && h[1] == 'A' && h[2] == 'G') {
            const int32_t got = read_tail(md, at, tail);
            if (got < 0)
                return got;
            if (mp3_parse_id3v1(p, tail, got) != 0)
                return 2;
            cbr->span.end = at + p->tag_length;
            // Stays one byte inside the medium when the tag is the last thing on it. The end in
            // the span is not affected.
            media_seek(md, std::min(cbr->span.end, media_size(md) - 1));
            return p->frames == 0 ? 2 : 0;
        } else if (h[1] == 0xFF && header_ok(h + 1)) {
            shift = 1;
            p->resyncs += 1;
        } else {
            break;
        }
        FrameInfo f{};
        if (!frame_info(h + shift, &f))
            return 2;
        memcpy(p->header, h + shift, 4);
        p->bitrate = f.bitrate;
        p->sample_rate = f.sample_rate;
        p->samples_per_frame = f.samples_per_frame;
        p->frame_length = f.length + f.padding;
        // Five bytes are already read, so this is length + padding + shift - 5. A 417-byte frame
        // without padding leaves 412, which puts the next read at the following header.
        const int64_t rest = f.length - 4 - (f.padding ? 0 : 1) + shift;
        if (rest <= 0)
            return 2;
        if (int r = media_seek(md, media_tell(md) + rest)) {
            // The last frame may end exactly at the medium's end.
            if (media_tell(md) + rest != media_size(md))
                return r;
            last_frame = at + shift;
            p->frames += 1;
            p->frames_end = media_size(md);
            cbr_set_skip_to(cbr, media_size(md));
            break;
        }
        last_frame = at + shift;
        cbr_set_skip_to(cbr, media_tell(md));
        p->frames += 1;
        p->frames_end = media_tell(md);
        // Passing the size limit ends the walk, but the frames counted so far stay in p.
        if (media_tell(md) - start > p->fm.max_file_size && p->fm.max_file_size > 0)
            return 2;
    }
    // Only a plain frame stream of sufficient length gets the search for a tag off the frame
    // boundary.
    if (p->frames < kMinFrames || p->id3v2 || last_frame < 0)
        return 2;
    // Starts at the last frame's first byte, because a tag may lie inside the length that frame
    // claims if its data was cut short.
    const int32_t got = read_tail(md, last_frame, tail);
    if (got <= 0)
        return 2;
    Bmatch8* matcher = bmatch8_new();
    if (!matcher)
        return 2;
    bmatch8_create(matcher, reinterpret_cast<const uint8_t*>("TAG"), nullptr, 3);
    int result = 2;
    for (;;) {
        const int64_t hit = bmatch8_search(matcher, tail, got);
        if (hit <= 0)
            break;
        // The search gives the position just past the match: a hit at 420 puts the tag at 417, and
        // a 128-byte tag then ends 545 bytes after the frame's start.
        const int64_t tag = hit - 3;
        if (mp3_parse_id3v1(p, tail + tag, static_cast<int32_t>(got - tag)) == 0) {
            cbr->span.end = last_frame + tag + p->tag_length;
            result = 0;
        }
        // Only the first "TAG" is tried. Leaving through the loop's end lets the matcher be freed
        // on both outcomes.
        break;
    }
    bmatch8_free(&matcher);
    return result;
}

void mp3_write_span(Mp3Module* p, CbrFileSystem* cbr, Media* md, int result)
{
    Span& s = cbr->span;
    // Uses the last frame's rate for the whole file: 2000 frames of 1152 samples at 44100 Hz give
    // 52 seconds. The rate is 0 if no frame was decoded.
    const uint32_t duration = p->sample_rate > 0
                                  ? static_cast<uint32_t>(static_cast<int64_t>(p->samples_per_frame) * p->frames /
                                                          p->sample_rate)
                                  : 0;
    // A file shorter than the minimum duration writes no span, whatever the parse result was.
    if ((s.flags & SPAN_MEASURED) && duration >= p->fm.min_duration) {
        // A file kept without its closing tag ends with its last whole
        // frame: the read position lies past the bytes looked at for a
        // header or a tag, which are not the file's.
        if (result != 0)
            s.end = p->frames_end > 0 ? p->frames_end : media_tell(md);
        else
            s.flags |= SPAN_COMPLETE;
        s.data[0] = static_cast<uint32_t>(p->frames);
        s.data[1] = static_cast<uint32_t>(p->sample_rate);
        s.data[2] = duration;
        // 0 stands for no stored name; mp3_name_file then builds a numbered one.
        s.data[3] = 0;
        if (p->name[0]) {
            const int32_t offset = cbr_store_name(cbr, p->name);
            if (offset > 0)
                s.data[3] = static_cast<uint32_t>(offset);
        }
        cbr_write_span(cbr);
        fm_count(p->fm.starts);
    }
    clear_measure(p);
}

int mp3_measure(FileModule* m)
{
    Mp3Module* p = mm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    clear_measure(p);
    uint8_t head[16] = {};
    if (int r = media_seek(md, cbr->span.start))
        return r;
    const int32_t got = media_read(md, head, sizeof head);
    if (got < 0)
        return got;
    // The start test does not keep its finding, so the tag is looked for again. Passing the count
    // read makes a header cut off by the medium's end fail.
    p->id3v2 = id3v2_header(head, got) ? 1 : 0;
    // Seeks back to the start, since the probe above has moved the position.
    if (int r = fm_begin_measure(m, cbr, md, 0))
        return r;
    const int r = mp3_parse(p, cbr, md);
    // Runs for failed parses too, because frames without a closing tag may still be worth keeping.
    mp3_write_span(p, cbr, md, r);
    return r;
}

// ---- naming, preferences ---------------------------------------------------------------

int mp3_name_file(FileModule* m, Span* span)
{
    Mp3Module* p = mm_of(m);
    if (!span || !p->folder)
        return -1;
    char name[256] = {};
    // A name that is missing, unreadable or empty falls back to "M", the folder's number text and
    // ".mp3".
    if (!(span->data[3] != 0 &&
          cbr_read_name(cbr_current(m), static_cast<int32_t>(span->data[3]), name, sizeof name) == 0 && name[0]))
        snprintf(name, sizeof name, "M%s.mp3", folder_number_text(p->folder));
    return folder_add_file(p->folder, name, span);
}

// The file type's path (category, stem, extension); its preferences live on
// the node of the whole path.
constexpr const char* kTypePath = "Audio/MP3/M.mp3";
char g_dir[256];  // the category, for classification

void mp3_load_prefs(FileModule* m)
{
    Mp3Module* p = mm_of(m);
    char path[256];
    // mp3_classify reports this path, so it has to be filled before the first classification;
    // registration sees to that.
    fm_localised(g_dir, "Audio/MP3");
    PropNode* node = fm_load_common_prefs(m, fm_localised(path, kTypePath), "MP3", kDefaultMaxSize, PROP_DEF_INHERIT,
                                          "MP3 starts", cbr_audio_folder(), "MP3", &p->folder);
    // Files under 10 seconds are dropped by default.
    m->min_duration = static_cast<uint32_t>(prop_define_int(node, &prop_descs[PD_MIN_DURATION], 10, PROP_DEF_SPECIFIED));
}

void mp3_scan_begin(FileModule* m)
{
    mp3_load_prefs(m);
    // Comes after the preferences, which provide the counter to be cleared.
    fm_zero_starts(m);
}

int mp3_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    // Looks at the leading bytes alone, without the start test's check of a second frame header.
    if (static_cast<int16_t>(mp3_check_header(data, len, nullptr) & 0xFFFF) <= 0)
        return 0;
    return fm_classify_entry(g_dir, !m->enabled, out);
}

void mp3_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.mp3", "*.MP3", "*.mpga", "*.MPGA"});
}

}  // namespace

void mp3_module_register()
{
    // The larger size makes room for the fields behind the common FileModule part.
    FileModule* m = fil_module_get(kMp3Id, sizeof(Mp3Module));
    if (!m)
        return;
    m->name_file = mp3_name_file;
    m->start_test = mp3_start_test;
    m->classify = mp3_classify;
    m->load_props = mp3_load_prefs;
    m->measure = mp3_measure;
    m->reset = fm_zero_starts;
    m->scan_begin = mp3_scan_begin;
    m->first_bytes = mp3_first_bytes;
    m->wildcards = mp3_wildcards;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, kTypePath), 0);
    mp3_load_prefs(m);
}
