// JPEG (JFIF and Exif): found by its SOI and APP0/APP1 header, measured by
// walking the marker segments to the scan data and finding the first FF D9
// after it, following a Multi-Picture Format index to the images stored
// behind the first one; named by its Exif date or its pixel size.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_log.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// Finds, measures and names JPEG files. jpeg_measure prepares the span and calls jpeg_parse, which
// runs jpeg_parse_image on the main image and then on the further ones listed in a Multi-Picture
// index. The segment readers fill j->img, check what they read and leave the medium at the next
// marker; no picture data is decoded. jpeg_write_span turns j->img and the result code into the
// final span and clears the state. That state and the scratch buffer are shared, so only one
// measure may use the module record at a time.
constexpr uint32_t kJpegId = fourcc("jpeg");
constexpr int64_t kDefaultMaxSize = 0xA00000;
constexpr int32_t kDefaultMinDim = 256;
constexpr int32_t kMaxMpfImages = 8;
// Must be at least 65533, the largest payload a 16-bit segment length allows, because read_payload
// reads a whole segment into a buffer of this size.
constexpr int32_t kPieceMax = 65536;

struct Component {
    uint8_t id;
    uint8_t h;
    uint8_t v;
    uint8_t tq;
};

struct HuffTable {
    // Set only after the whole table has passed its checks.
    uint8_t present;
    uint8_t counts[16];
    uint8_t values[256];
    int32_t first_index[17];  // index of the first value of each code length
    int32_t max_code[17];     // highest code of each length, -1 for none
};

// What one image's walk finds; cleared before each measure and before each
// further image of an MPF file.
struct JpegImage {
    // Set if the previous piece of scan data ended in FF, so that an end marker split across two
    // pieces is still found.
    uint8_t last_ff;
    uint8_t soi;
    uint8_t eoi;
    uint8_t sof;
    int64_t start;
    int64_t end;
    // The highest position looked at so far. It can lie beyond end and tells the scan how far it
    // may skip.
    int64_t furthest;
    uint8_t precision;
    uint16_t height;
    uint16_t width;
    uint8_t ncomp;
    // Indexed by a count held in one byte, so 256 entries cover any frame header.
    Component comp[256];
    // Four tables of 16-bit values, which take both the 8-bit and the 16-bit form of a segment.
    uint16_t qt[4][64];
    // The first index is the table class, 0 for DC and 1 for AC; the second is the table number.
    HuffTable huff[2][4];
    uint16_t restart_interval;
    uint8_t scan_ncomp;
    // Seconds as returned by tiff_parse_datetime; 0 as long as no date was found.
    int64_t date;
    uint8_t flags;
};

// One image of the index, with both positions already turned from offsets into positions on the
// medium.
struct MpfEntry {
    uint32_t attribute;
    int64_t start;
    int64_t end;
};

struct JpegModule {
    // Must stay the first member for the cast in jm_of.
    FileModule fm;
    int32_t pref_enabled;
    int64_t pref_max_file_size;
    int32_t pref_min_dim;
    int32_t date_time_in_name;
    Folder* folder;
    DArray* mpf;  // MpfEntry
    // Position that MPF data and images may not pass: the medium's end or the start plus the size
    // limit, whichever comes first.
    int64_t limit;
    // Set while a further image of an MPF file is walked. It keeps the limit and the index of the
    // main image from being replaced.
    uint8_t sub_image;
    Media* md;  // the medium of the measure running
    JpegImage img;
};

JpegModule* jm_of(FileModule* m)
{
    return reinterpret_cast<JpegModule*>(m);
}

void clear_image(JpegModule* j)
{
    memset(&j->img, 0, sizeof j->img);
}

// One buffer per thread, shared by the segment readers and the end search. Its contents last only
// until the next read into it, so a pointer to it must not be used across another segment.
uint8_t* scratch()
{
    static thread_local uint8_t buffer[kPieceMax];
    return buffer;
}

// Tells three outcomes apart: 0 for all n bytes, a negative error from the medium, and 2 for a
// short read. A count of 0 or less succeeds without touching the medium.
int read_exact(Media* md, void* buffer, int32_t n)
{
    if (n <= 0)
        return 0;
    int32_t r = media_read(md, buffer, n);
    if (r < 0)
        return r;
    return r == n ? 0 : 2;
}

// ---- header and start test -------------------------------------------------

uint32_t jpeg_header_score(const uint8_t* d, int64_t len)
{
    // Ten bytes reach the end of the four-letter identifier at offset 6, so shorter input is never
    // compared.
    if (len >= 10 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
        // The length must be at least 16, which is the size of a JFIF segment without a thumbnail.
        if (d[3] == 0xE0 && read_u16_be(d + 4) > 15 && memcmp(d + 6, "JFIF", 4) == 0)
            return score_word(64, 64);
        if (d[3] == 0xE1 && memcmp(d + 6, "Exif", 4) == 0)
            return score_word(40, 40);
    }
    // No match still reports 40 as possible, with 0 obtained. Callers test the low half for that
    // reason.
    return score_word(40, 0);
}

// Allows FF D8 FF at positions 0 to 2 and E0 or E1 at position 3, in step with jpeg_header_score.
// From position 4 on the mask stays untouched.
void jpeg_first_bytes(int position, uint8_t mask[256])
{
    if (position > 3)
        return;
    memset(mask, 0, 256);
    if (position == 0 || position == 2)
        mask[0xFF] = 1;
    else if (position == 1)
        mask[0xD8] = 1;
    else
        mask[0xE0] = mask[0xE1] = 1;
}

int jpeg_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = m->scx ? m->scx->media : nullptr;
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    if (!m->enabled)
        return 0;
    const uint32_t word = jpeg_header_score(data, len);
    // The score obtained is the low half of the word, the score possible the high half.
    const auto obtained = static_cast<int16_t>(word & 0xFFFF);
    if (obtained <= 0)
        return 0;
    Span& s = cbr->span;
    s.flags = SPAN_START;
    // The end equals the start for now; jpeg_measure finds the real one.
    s.start = s.end = media_data_pos(md);
    s.module = kJpegId;
    s.score = obtained;
    s.possible = static_cast<uint16_t>(word >> 16);
    cbr_write_span(cbr);
    fm_count(m->starts);
    return 1;
}

// ---- segments ----------------------------------------------------------------

// Reads a segment's length; 0 with *payload = length - 2, 2 for a length
// below 2, or the medium's error.
int segment_length(Media* md, int32_t* payload)
{
    uint8_t b[2];
    if (int r = read_exact(md, b, 2))
        return r;
    // The length counts its own two bytes: 00 10 means 16, so 14 bytes of payload follow. That is
    // also why a value below 2 is refused.
    const int32_t len = read_u16_be(b);
    if (len < 2)
        return 2;
    *payload = len - 2;
    return 0;
}

// On success the payload is in scratch() and the medium stands at the next marker. The length goes
// up to 65533, which the buffer holds.
int read_payload(JpegModule* j, int32_t* n)
{
    if (int r = segment_length(j->md, n))
        return r;
    return read_exact(j->md, scratch(), *n);
}

// Reads the frame header: precision, height, width, component count, then three bytes for each
// component. A second frame header in the same image is an error, which is what im.sof guards.
int jpeg_sof(JpegModule* j)
{
    JpegImage& im = j->img;
    int32_t n = 0;
    if (int r = read_payload(j, &n))
        return r;
    const uint8_t* p = scratch();
    if (im.sof || n < 6)
        return 2;
    im.sof = 1;
    im.precision = p[0];
    if (im.precision != 8 && im.precision != 12 && im.precision != 16)
        return 2;
    im.height = read_u16_be(p + 1);
    im.width = read_u16_be(p + 3);
    im.ncomp = p[5];
    // Three components need 6 + 3 * 3 = 15 bytes. The check comes before the loop because the
    // count is taken from the data.
    if (im.ncomp == 0 || n < 6 + 3 * im.ncomp)
        return 2;
    for (int i = 0; i < im.ncomp; ++i) {
        const uint8_t* c = p + 6 + 3 * i;
        // The second byte packs both sampling factors: 0x21 gives h = 2 and v = 1.
        im.comp[i] = {c[0], static_cast<uint8_t>(c[1] >> 4), static_cast<uint8_t>(c[1] & 15), c[2]};
        // There are only four quantisation tables, 0 to 3.
        if (c[2] > 3)
            return 2;
    }
    return 0;
}

int jpeg_dqt(JpegModule* j)
{
    int32_t n = 0;
    if (int r = read_payload(j, &n))
        return r;
    const uint8_t* p = scratch();
    int32_t at = 0;
    // One segment can carry several tables back to back. Two 8-bit tables take 2 * 65 = 130 bytes,
    // and the loop ends exactly at n.
    while (at < n) {
        const uint8_t pq_tq = p[at++];
        // Below 32 the high half can only be 0 or 1, the two value widths. The low half is the
        // table number and indexes qt, so it must not exceed 3.
        if (pq_tq >= 32 || (pq_tq & 15) > 3)
            return 2;
        const int wide = pq_tq >> 4;
        const int32_t need = wide ? 128 : 64;
        if (at + need > n)
            return 2;
        for (int k = 0; k < 64; ++k) {
            const uint16_t v = wide ? read_u16_be(p + at + 2 * k) : p[at + k];
            // A quantiser step of zero is not valid, which makes it a cheap test for data that
            // isn't a real table.
            if (v == 0)
                return 2;
            j->img.qt[pq_tq & 15][k] = v;
        }
        at += need;
    }
    return 0;
}

// Loads one or more Huffman tables, each made of a class and number byte, 16 counts and the
// values. Building the code ranges serves as a check that the counts describe a possible code.
int jpeg_dht(JpegModule* j)
{
    int32_t n = 0;
    if (int r = read_payload(j, &n))
        return r;
    const uint8_t* p = scratch();
    int32_t at = 0;
    while (at < n) {
        const uint8_t tc_th = p[at++];
        // Must come before the table is picked, since both halves of the byte become array
        // indexes. It also makes sure that the 16 counts are there.
        if (tc_th >= 32 || (tc_th & 15) > 3 || at + 16 > n)
            return 2;
        HuffTable& t = j->img.huff[tc_th < 16 ? 0 : 1][tc_th & 15];
        int32_t total = 0;
        for (int k = 0; k < 16; ++k)
            total += t.counts[k] = p[at + k];
        at += 16;
        // The sum of the counts can reach 16 * 255, far more than the 256 values a table holds, so
        // it is checked before the copy.
        if (total > 256 || at + total > n)
            return 2;
        memcpy(t.values, p + at, static_cast<size_t>(total));
        at += total;
        // Canonical codes: each length continues from the last code of the
        // previous one, doubled; a code that overflows its length is bad.
        int32_t code = 0;
        int32_t index = 0;
        // With one code of length 2 and five of length 3, length 2 gives first_index 0 and
        // max_code 0. Doubling the next code 1 gives 2, so length 3 has first_index 1 and the
        // codes 2 to 6, which makes max_code 6.
        for (int len = 1; len <= 16; ++len) {
            t.first_index[len] = index;
            const int cnt = t.counts[len - 1];
            code += cnt;
            index += cnt;
            // A length has room for 1 << len codes. Three codes of length 1 give 3 > 2 and are
            // refused, while filling a length exactly is accepted.
            if (code > (1 << len))
                return 2;
            t.max_code[len] = cnt ? code - 1 : -1;
            code <<= 1;
        }
        t.present = 1;
    }
    return 0;
}

int jpeg_restart_interval(JpegModule* j)
{
    int32_t n = 0;
    if (segment_length(j->md, &n) != 0)
        return 0;
    // The payload is a single 16-bit number, so any other size is refused.
    if (n != 2)
        return 2;
    uint8_t b[2];
    if (int r = read_exact(j->md, b, 2))
        return r;
    j->img.restart_interval = read_u16_be(b);
    return 0;
}

// Checks the scan header and leaves the medium at the first byte of scan data, where jpeg_find_eoi
// takes over.
int jpeg_sos(JpegModule* j)
{
    JpegImage& im = j->img;
    // Tested here because jpeg_parse_image handles this marker before its own check for a missing
    // SOI.
    if (!im.soi)
        return 2;
    int32_t n = 0;
    if (int r = read_payload(j, &n))
        return r;
    const uint8_t* p = scratch();
    // After the count come two bytes per component: three components need at least 1 + 2 * 3 = 7
    // bytes.
    if (n < 1 || p[0] == 0 || n < 1 + 2 * p[0])
        return 2;
    im.scan_ncomp = p[0];
    if (!im.sof)
        return 2;
    // Each component of the scan must have been declared by the frame header. This ties the two
    // segments together and weeds out chance matches.
    for (int i = 0; i < im.scan_ncomp; ++i) {
        bool known = false;
        for (int c = 0; c < im.ncomp && !known; ++c)
            known = im.comp[c].id == p[1 + 2 * i];
        if (!known)
            return 2;
    }
    return 0;
}

int jpeg_com(JpegModule* j)
{
    int32_t n = 0;
    if (segment_length(j->md, &n) != 0)
        return 0;
    const int64_t end = media_tell(j->md) + n;
    // At most 255 bytes of a comment are read; the seek below passes over the rest.
    const int32_t keep = std::min(n, 255);
    if (int r = read_exact(j->md, scratch(), keep))
        return r;
    // Needed only for comments longer than 255 bytes, as a shorter one has been read to its end
    // already.
    if (end > media_tell(j->md) && media_seek(j->md, end) != 0)
        return 2;
    return 0;
}

// Byte-order aware readers for the TIFF structures inside APP segments.
uint16_t u16(const uint8_t* p, bool big)
{
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t u32(const uint8_t* p, bool big)
{
    return big ? read_u32_be(p)
               : static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                     static_cast<uint32_t>(p[3]) << 24;
}

// The DateTime entry of IFD0 of an Exif segment whose TIFF header lies at
// base; the segment ends at end.
void exif_date(JpegModule* j, int64_t base, int64_t end)
{
    // Any failure just returns and leaves the date at 0, so a damaged Exif block doesn't spoil the
    // image. The medium may be left anywhere; jpeg_app seeks to the segment's end afterwards.
    Media* md = j->md;
    uint8_t h[8];
    if (media_seek(md, base) != 0 || read_exact(md, h, 8) != 0)
        return;
    bool big;
    if (h[0] == 'M' && h[1] == 'M')
        big = true;
    else if (h[0] == 'I' && h[1] == 'I')
        big = false;
    else
        return;
    const uint32_t ifd = u32(h + 4, big);
    // 42 is the fixed number of a TIFF header. The directory cannot start inside the 8-byte
    // header, and its entry count must still lie within the segment.
    if (u16(h + 2, big) != 42 || ifd < 8 || base + ifd + 2 > end)
        return;
    uint8_t c[2];
    if (media_seek(md, base + ifd) != 0 || read_exact(md, c, 2) != 0)
        return;
    const int count = u16(c, big);
    // Each entry takes 12 bytes and must fit before the segment's end, so a false count cannot
    // lead the loop past it.
    for (int i = 0; i < count && media_tell(md) + 12 <= end; ++i) {
        uint8_t e[12];
        if (read_exact(md, e, 12) != 0)
            return;
        // Tag 306 is DateTime, type 2 is ASCII, and 20 is the length of "YYYY:MM:DD HH:MM:SS" with
        // its closing zero.
        if (u16(e, big) != 306 || u16(e + 2, big) != 2 || u32(e + 4, big) != 20)
            continue;
        char text[21] = {};
        // Twenty bytes don't fit into the entry's four-byte value field, so the field holds an
        // offset from the TIFF header.
        const int64_t at = base + u32(e + 8, big);
        if (media_seek(md, at) != 0 || read_exact(md, text, 20) != 0)
            return;
        text[20] = '\0';
        j->img.date = tiff_parse_datetime(text);
        return;
    }
}

// The Multi-Picture index: the images stored one after another in the file.
bool mpf_index(JpegModule* j, int64_t base)
{
    Media* md = j->md;
    uint8_t h[8];
    if (media_seek(md, base) != 0 || read_exact(md, h, 8) != 0)
        return false;
    bool big;
    if (memcmp(h, "MM\0*", 4) == 0)
        big = true;
    else if (memcmp(h, "II*\0", 4) == 0)
        big = false;
    else
        return false;
    // The directory must follow the 8-byte header at once, so the count can be read without
    // another seek.
    if (u32(h + 4, big) != 8)
        return false;
    uint8_t c[2];
    if (read_exact(md, c, 2) != 0)
        return false;
    const int count = u16(c, big);
    // Three tags are needed below, and eight are the most that the buffer e has room for.
    if (count < 3 || count > 8)
        return false;
    uint8_t e[8 * 12 + 4];
    if (read_exact(md, e, count * 12 + 4) != 0)
        return false;
    // The tags are expected in fixed order: 0xB000 the version, 0xB001 the number of images,
    // 0xB002 the list of entries. Each one is 12 bytes further on.
    if (u16(e, big) != 0xB000 || u16(e + 12, big) != 0xB001)
        return false;
    const auto images = static_cast<int32_t>(u32(e + 12 + 8, big));
    if (images <= 0)
        return true;  // nothing to follow
    if (images > kMaxMpfImages || u16(e + 24, big) != 0xB002)
        return false;
    const uint32_t size = u32(e + 24 + 4, big);
    const uint32_t v = u32(e + 24 + 8, big);
    // An image entry takes 16 bytes. The list must lie behind the directory, which ends at 8 + 2 +
    // 12 * count + 4, or 50 for three tags, and must end within the limit.
    if (size != static_cast<uint32_t>(16 * images) || v < static_cast<uint32_t>(12 * count + 14) ||
        base + v + size > j->limit)
        return false;
    // The array is made on first use and kept in the module record; later files clear it and use
    // it again.
    if (!j->mpf) {
        j->mpf = darray_new(0, 0);
        if (!j->mpf)
            return false;
        j->mpf->elem_size = sizeof(MpfEntry);
    }
    darray_clear(j->mpf);
    j->mpf->elem_size = sizeof(MpfEntry);
    if (media_seek(md, base + v) != 0)
        return false;
    CbrFileSystem* cbr = cbr_current(&j->fm);
    for (int32_t i = 0; i < images; ++i) {
        uint8_t mp[16];
        if (read_exact(md, mp, 16) != 0)
            return false;
        MpfEntry entry{};
        entry.attribute = u32(mp, big);
        const uint32_t offset = u32(mp + 8, big);
        // Offsets count from the MPF header. The value 0 marks the first image, which starts at
        // the beginning of the file.
        entry.start = offset ? base + offset : (cbr ? cbr->span.start : j->img.start);
        entry.end = entry.start + u32(mp + 4, big);
        // An image that reaches past the limit ends the list; those before it are kept.
        if (entry.end > j->limit)
            break;
        darray_append(j->mpf, &entry, 1);
    }
    return true;
}

// Handles an APP segment of any number. Only Exif in APP1 and MPF in APP2 are looked into, the
// others are passed over.
int jpeg_app(JpegModule* j, uint8_t marker)
{
    Media* md = j->md;
    // Position of the length field, from which the other positions are reckoned: the payload
    // begins at at + 2 and ends at at + 2 + n.
    const int64_t at = media_tell(md);
    int32_t n = 0;
    if (int r = segment_length(md, &n))
        return r;
    const int64_t end = at + 2 + n;
    uint8_t id[6] = {};
    const int32_t head = std::min(n, 6);
    if (int r = read_exact(md, id, head))
        return r;
    if (marker == 0xE1 && head == 6 && memcmp(id, "Exif\0\0", 6) == 0) {
        // Two bytes of length and six of "Exif" with its two zeros put the TIFF header at at + 8.
        exif_date(j, at + 8, end);
    } else if (marker == 0xE2 && head >= 4 && memcmp(id, "MPF\0", 4) == 0 && !j->sub_image) {
        // Two bytes of length and the four of the identifier put the MPF header at at + 6. A bad
        // index only logs a warning, and the main image is still measured.
        if (!mpf_index(j, at + 6))
            log_warning("%s: Failed to parse JPEG MPF IFD", "jpeg_app");
    }
    // The segment ends where its length says, whatever was read inside it.
    return media_seek(md, end) == 0 ? 0 : 2;
}

// ---- end of the image --------------------------------------------------------

// The offset in buf of the D9 of the first FF D9 pair, counting an FF that
// ended the previous piece (last_ff, updated for the next piece); -1 if none.
// Scan data holds an FF every few hundred bytes (stuffed or a restart
// marker), so the pairs are looked for many at a time: 32 with SSE2, else
// eight in a word, where a byte of
// (x ^ FF..FF) | (next ^ D9..D9) is zero exactly where an FF is followed by
// a D9, and the lowest zero byte the word test flags is always a true one.
int32_t find_ff_d9(const uint8_t* buf, int32_t len, uint8_t* last_ff)
{
    if (len <= 0)
        return -1;
    // The FF was the last byte of the previous piece, so the pair is completed by the first byte
    // here, at offset 0.
    if (*last_ff && buf[0] == 0xD9)
        return 0;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i d9 = _mm_set1_epi8(static_cast<char>(0xD9));
    // One step reads 33 bytes, 32 as possible FF and the same range shifted by one as possible D9,
    // hence the bound. The pair across two steps is covered as well.
    for (; i + 33 <= len; i += 32) {
        const auto* p = reinterpret_cast<const __m128i*>(buf + i);
        const auto* q = reinterpret_cast<const __m128i*>(buf + i + 1);
        const __m128i a = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p), ff), _mm_cmpeq_epi8(_mm_loadu_si128(q), d9));
        const __m128i b =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), ff), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), d9));
        const auto hit = static_cast<uint32_t>(_mm_movemask_epi8(a)) | static_cast<uint32_t>(_mm_movemask_epi8(b)) << 16;
        // Bit k stands for an FF at i + k, so the lowest bit is the first pair. An FF at i + 5
        // sets bit 5 and gives i + 6, the place of the D9.
        if (hit)
            return i + __builtin_ctz(hit) + 1;
    }
#endif
    // Takes what the wider loop left, or everything without SSE2. Nine bytes are needed for eight
    // pairs.
    for (; i + 9 <= len; i += 8) {
        uint64_t x, y;
        memcpy(&x, buf + i, 8);
        memcpy(&y, buf + i + 1, 8);
        // The test relies on the first byte in memory being the lowest byte of the word, so a
        // big-endian machine must swap.
        if constexpr (std::endian::native == std::endian::big) {
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
        }
        const uint64_t z = (x ^ ~uint64_t{0}) | (y ^ (kOnes * 0xD9));
        // Sets the top bit of each zero byte of z. A borrow can also flag a byte above a true
        // zero, so only the lowest flag is used.
        const uint64_t hit = (z - kOnes) & ~z & kHigh;
        if (hit)
            return i + __builtin_ctzll(hit) / 8 + 1;
    }
    for (; i + 1 < len; ++i)
        if (buf[i] == 0xFF && buf[i + 1] == 0xD9)
            return i + 1;
    *last_ff = buf[len - 1] == 0xFF;
    return -1;
}

// Bytes looked at per window when the scan's reader holds the medium.
constexpr int32_t kEoiWindow = 32768;

// The end search over the scan's reader: the bytes are looked at where they
// lie in the reader's ring, a window of many blocks at a time, with every
// outcome (end found, size limit, short piece at the medium's end) decided
// block piece by block piece and leaving the medium where a piece-by-piece
// read would have.
int find_eoi_in_ring(JpegModule* j, int32_t block, int64_t s)
{
    Media* md = j->md;
    JpegImage& im = j->img;
    for (;;) {
        const int64_t pos = media_tell(md);
        // The first piece runs only to the next block boundary, and later ones are whole blocks.
        // With blocks of 4096 and a position of 10000 it is 4096 - 1808 = 2288 bytes.
        const int32_t first = static_cast<int32_t>(block - pos % block);
        // Adds as many whole blocks as the window still holds. In the same example that is 7, for
        // 2288 + 28672 = 30960 bytes. If the blocks are larger than the window, the first piece is
        // looked at alone.
        const int32_t n = first + std::max(0, (kEoiWindow - first) / block) * block;
        const uint8_t* p = nullptr;
        int32_t count = 0;
        if (int r = media_get_bytes(md, &p, n, &count))
            return r;
        const int64_t window_end = pos + count;
        // Leaves the medium after the piece at piece_pos, as a read of it would.
        auto leave_after = [&](int64_t piece_pos, int32_t len) {
            if (piece_pos + len != window_end)
                media_seek(md, piece_pos + len);
            md->data_pos = piece_pos;
        };
        int32_t at = 0;
        int32_t want = first;
        while (at < count) {
            const int64_t piece = pos + at;
            if (at + want > count) {
                // Read on its own, this piece would come short: such a read
                // steps back by the bytes it asked for and fails.
                media_seek(md, piece + (count - at) - want);
                md->data_pos = piece;
                return -34;
            }
            // Passing im.last_ff on from piece to piece, and from window to window, keeps a marker
            // split at a boundary from being missed.
            if (const int32_t d9 = find_ff_d9(p + at, want, &im.last_ff); d9 >= 0) {
                // d9 is the offset of the second marker byte, so the end, which is exclusive, is
                // one further.
                im.end = piece + d9 + 1;
                im.furthest = std::max(im.furthest, im.end);
                im.flags |= SPAN_COMPLETE;
                leave_after(piece, want);
                return 0;
            }
            im.furthest = std::max(im.furthest, piece + want);
            // The size is counted from s, the place where this search began. A limit of 0 means no
            // limit.
            if (j->fm.max_file_size != 0 && piece + want - s > j->fm.max_file_size) {
                leave_after(piece, want);
                return 2;
            }
            at += want;
            want = block;
        }
        // Sets the start of the last piece, as piecewise reads would. In the example above it is
        // 10000 + 30960 - 4096 = 36864.
        md->data_pos = pos + at - (at > first ? block : first);
    }
}

int jpeg_find_eoi(JpegModule* j, int64_t expected)
{
    Media* md = j->md;
    JpegImage& im = j->img;
    // Only further MPF images come with an expected end; the main image passes -1. If FF D9 sits
    // right before that end, the image is complete without any search.
    if (expected >= 2) {
        uint8_t b[2];
        if (int r = media_seek(md, expected - 2))
            return r;
        if (int r = read_exact(md, b, 2))
            return r;
        if (b[0] == 0xFF && b[1] == 0xD9) {
            im.end = im.furthest = expected;
            im.flags |= SPAN_COMPLETE;
            return 0;
        }
    }
    // Clamped to at least 1, as it is used as a divisor, and to at most the size of the scratch
    // buffer.
    const int32_t block = std::clamp(media_block_size(md), 1, kPieceMax);
    const int64_t s = media_tell(md);
    if (md->rd)
        return find_eoi_in_ring(j, block, s);
    uint8_t* buf = scratch();
    for (;;) {
        const int64_t pos = media_tell(md);
        // Reads up to the next block boundary, so that all later reads are whole, aligned blocks.
        const int32_t want = static_cast<int32_t>(block - pos % block);
        const int32_t got = media_read(md, buf, want);
        if (got < 0)
            return got;
        if (got == 0)
            return 2;  // the medium ended first
        if (const int32_t d9 = find_ff_d9(buf, got, &im.last_ff); d9 >= 0) {
            im.end = pos + d9 + 1;
            im.furthest = std::max(im.furthest, im.end);
            im.flags |= SPAN_COMPLETE;
            return 0;
        }
        im.furthest = std::max(im.furthest, pos + got);
        if (j->fm.max_file_size != 0 && media_tell(md) - s > j->fm.max_file_size)
            return 2;
        // A short read means that the medium has ended. It is tested after the search, so an end
        // marker in the last bytes still counts.
        if (got < want)
            return 2;
    }
}

// ---- one image and the whole file ------------------------------------------

int jpeg_parse_image(JpegModule* j, int64_t expected)
{
    Media* md = j->md;
    JpegImage& im = j->img;
    // Further images keep the limit set for the main one, since they belong to the same file and
    // share its size allowance.
    if (!j->sub_image) {
        j->limit = media_size(md);
        if (j->fm.max_file_size != 0 && media_tell(md) + j->fm.max_file_size < j->limit)
            j->limit = media_tell(md) + j->fm.max_file_size;
    }
    im.start = media_tell(md);
    for (;;) {
        uint8_t b[2];
        if (int r = read_exact(md, b, 2))
            return r;
        // Each segment reader must stop exactly behind its segment. If a length was wrong, this
        // check for the next FF catches it.
        if (b[0] != 0xFF)
            return 2;
        const uint8_t marker = b[1];
        int r = 0;
        switch (marker) {
        case 0xD8:
            if (im.soi)
                return 2;
            im.soi = 1;
            continue;
        case 0xD9:
            if (!im.soi)
                return 2;
            im.eoi = 1;
            im.end = media_tell(md);
            im.furthest = std::max(im.furthest, im.end);
            return 0;
        case 0xDA:
            if ((r = jpeg_sos(j)))
                return r;
            im.furthest = std::max(im.furthest, media_tell(md));
            // Behind the scan header come coded bytes and not segments, so the walk ends here and
            // the search for the end marker decides the result.
            return jpeg_find_eoi(j, expected);
        default:
            break;
        }
        if (marker >= 0xE0 && marker <= 0xEF) {
            r = jpeg_app(j, marker);
        } else if (!im.soi) {
            return 2;
        } else if ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC9 && marker <= 0xCB)) {
            r = jpeg_sof(j);
        } else if (marker == 0xC4) {
            r = jpeg_dht(j);
        } else if (marker == 0xDB) {
            r = jpeg_dqt(j);
        } else if (marker == 0xDD) {
            r = jpeg_restart_interval(j);
        } else if (marker == 0xFE) {
            r = jpeg_com(j);
        } else {
            return 2;  // RST outside scan data, or an unknown marker
        }
        if (r)
            return r;
    }
}

// Measures the main image and then extends the result over the further images of an index. A
// failure in the main image is returned; one in a further image is not, and the file then ends
// with the main image.
int jpeg_parse(JpegModule* j)
{
    // The list may still hold the images of an earlier file.
    if (j->mpf)
        darray_clear(j->mpf);
    j->sub_image = 0;
    if (int r = jpeg_parse_image(j, -1))
        return r;
    // Kept aside because the walks below use the same j->img. The size and date of the file always
    // come from this copy.
    const JpegImage main = j->img;
    const int32_t n = j->mpf ? j->mpf->count : 0;
    int64_t end = main.end;
    int64_t furthest = main.furthest;
    uint8_t flags = main.flags;
    bool all = true;
    // Entry 0 is the main image, already measured.
    for (int32_t i = 1; i < n; ++i) {
        const MpfEntry e = *static_cast<MpfEntry*>(darray_at(j->mpf, i));
        if (media_seek(j->md, e.start) != 0) {
            all = false;
            break;
        }
        clear_image(j);
        j->sub_image = 1;
        if (jpeg_parse_image(j, e.end) != 0) {
            all = false;
            break;
        }
        end = std::max(end, j->img.end);
        furthest = std::max(furthest, j->img.furthest);
        // The file counts as complete only if the last image walked is complete; the other flags
        // are those of the main image.
        flags = static_cast<uint8_t>((main.flags & ~SPAN_COMPLETE) | (j->img.flags & SPAN_COMPLETE));
    }
    j->img = main;
    // Further images count all together or not at all, so one that fails also drops the ends found
    // before it.
    if (all) {
        j->img.end = end;
        j->img.furthest = furthest;
        j->img.flags = flags;
    }
    j->sub_image = 0;
    return 0;
}

// Writes the span only if width and height both reach the minimum. The state is cleared in any
// case, so callers must take what they need from j->img before this.
void jpeg_write_span(JpegModule* j, int r)
{
    CbrFileSystem* cbr = cbr_current(&j->fm);
    JpegImage& im = j->img;
    if (cbr) {
        Span& s = cbr->span;
        s.data[0] = im.width;
        s.data[1] = im.height;
        s.data[2] = static_cast<uint32_t>(im.date);
        s.flags = im.flags;
        s.end = im.end;
        const auto min = static_cast<uint32_t>(j->fm.min_image_dim);
        if (im.width >= min && im.height >= min) {
            if (r != 0) {
                // After a failure no end marker is known, so the file ends where the medium
                // stopped.
                s.end = media_tell(j->md);
                s.flags |= SPAN_TRUNCATED;
            } else {
                cbr->n_strong_fils += 1;
            }
            // The scan need not look again at bytes that the walk has already covered.
            cbr_set_skip_to(cbr, im.furthest);
            cbr_write_span(cbr);
            fm_count(j->fm.starts);
        }
    }
    clear_image(j);
}

int jpeg_measure(FileModule* m)
{
    JpegModule* j = jm_of(m);
    Media* md = m->scx ? m->scx->media : nullptr;
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    j->md = md;
    // Must come before the flags are set below, as it zeroes them along with the rest.
    clear_image(j);
    const int64_t start = cbr->span.start;
    if (int r = media_seek(md, start))
        return r;
    // One block read first brings the header's block in at once.
    const int32_t block = std::clamp(media_block_size(md), 1, kPieceMax);
    if (int32_t r = media_read(md, scratch(), block); r < 0)
        return r;
    if (int r = media_seek(md, start))
        return r;
    Span& s = cbr->span;
    s.start = s.end = media_tell(md);
    s.module = kJpegId;
    s.type_index = 0;
    s.flags = SPAN_START | SPAN_MEASURED;
    // Set in the image as well, because jpeg_write_span replaces the span's flags with those of
    // the image.
    j->img.flags = SPAN_START | SPAN_MEASURED;
    const int r = jpeg_parse(j);
    jpeg_write_span(j, r);
    return r;
}

// ---- naming, preferences, counters -------------------------------------------

int jpeg_name_file(FileModule* m, Span* span)
{
    JpegModule* j = jm_of(m);
    if (!j->folder || !span)
        return -1;
    // The date word of the span, put there by jpeg_write_span; 0 means none.
    const auto date = static_cast<int64_t>(span->data[2]);
    char name[256];
    bool dated = false;
    if (date != 0 && j->date_time_in_name) {
        const time_t t = static_cast<time_t>(date);
        struct tm tm{};
        // Four bytes are held back so that the extension fits behind the longest text strftime may
        // write. The result is local time, as in 2021-06-05 14-30.jpg.
        if (localtime_r(&t, &tm) && strftime(name, sizeof name - 4, "%Y-%m-%d %H-%M", &tm) > 0) {
            strcat(name, ".jpg");
            dated = true;
        }
    }
    if (!dated)
        snprintf(name, sizeof name, "J%ux%u-%s.jpg", span->data[0], span->data[1], folder_number_text(j->folder));
    // A file without a date is given the current time.
    const int64_t when = date > 0 ? date : static_cast<int64_t>(time(nullptr));
    return folder_add_file_at(j->folder, name, span, &when);
}

const char* jpeg_dir()
{
    // Static, so the result stays valid after the return but is written again by the next call.
    static char dir[256];
    snprintf(dir, sizeof dir, "%s", tr_path("Images/JPEG"));
    return dir;
}

// The file type's path (category, stem, extension); its preferences live on
// the node of the whole path.
const char* jpeg_type_path()
{
    static char path[256];
    snprintf(path, sizeof path, "%s", tr_path("Images/JPEG/J.jpg"));
    return path;
}

// Defines the preferences with their defaults and copies the values into the FileModule fields
// that the scan reads. It also sets the counter and the folder, so it has to run before they are
// used.
void jpeg_load_prefs(FileModule* m)
{
    JpegModule* j = jm_of(m);
    PropNode* node = fil_module_prop_node(jpeg_type_path());
    fil_module_register_fm_path(m, jpeg_type_path(), 0);
    fm_name_pref_node(node, "JPEG");
    j->pref_enabled = prop_define_int(node, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT) != 0;
    j->pref_max_file_size = prop_define_int(node, &prop_descs[PD_MAX_FILE_SIZE], kDefaultMaxSize, PROP_DEF_INHERIT);
    j->pref_min_dim =
        static_cast<int32_t>(prop_define_int(node, &prop_descs[PD_MIN_IMAGE_DIM], kDefaultMinDim, PROP_DEF_SPECIFIED));
    j->date_time_in_name = prop_define_int(node, &prop_descs[PD_DATE_TIME_IN_NAME], 1, 0) != 0;
    m->enabled = j->pref_enabled;
    m->max_file_size = j->pref_max_file_size;
    // A negative minimum becomes 0. Cast to unsigned as it is, it would turn into a huge number
    // that no image reaches.
    m->min_image_dim = static_cast<uint32_t>(j->pref_min_dim > 0 ? j->pref_min_dim : 0);
    void* storage = nullptr;
    find_add_display_var("JPEG starts", 6, cbr_folder_name(), "%lu", &storage);
    m->starts = static_cast<uint32_t*>(storage);
    j->folder = folder_child(cbr_images_folder(), tr_cstr("JPEG"), 1);
}

void jpeg_scan_begin(FileModule* m)
{
    // Loading comes first because it sets m->starts, the counter cleared next.
    jpeg_load_prefs(m);
    if (m->starts)
        *m->starts = 0;
}

void jpeg_reset(FileModule* m)
{
    if (m->starts)
        *m->starts = 0;
}

// The record appended to the report; its size is set as the array's element size before the
// append.
struct CountRecord {
    FileModule* module;
    uint32_t index;
    uint32_t count;
};

void jpeg_report_counts(FileModule* m, DArray* out)
{
    // A module that has found no starts adds no record.
    if (!out || !m->starts || *m->starts == 0)
        return;
    CountRecord rec{m, 0, *m->starts};
    out->elem_size = sizeof rec;
    darray_append(out, &rec, 1);
}

// Unlike the GIF and ICO handlers, this returns 0 when the header doesn't match. A disabled module
// still returns 1 and marks its entry as disabled.
int jpeg_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    if (static_cast<int16_t>(jpeg_header_score(data, len) & 0xFFFF) <= 0)
        return 0;
    struct Entry {
        char path[256];
        int32_t disabled;
    } e{};
    snprintf(e.path, sizeof e.path, "%s", jpeg_dir());
    e.disabled = m->enabled ? 0 : 1;
    if (out) {
        out->elem_size = sizeof e;
        darray_append(out, &e, 1);
    }
    return 1;
}

void jpeg_wildcards(PatternContext*, DArray* out)
{
    for (const char* p : {"*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.jpe", "*.JPE"}) {
        // Patterns are stored in fields of fixed size, padded with zeros. The element size is not
        // set here, so out must arrive with the matching one.
        char entry[FM_PATTERN_BYTES] = {};
        snprintf(entry, sizeof entry, "%s", p);
        darray_append(out, entry, 1);
    }
}

}  // namespace

void jpeg_module_register()
{
    // JpegModule is larger than FileModule, and its size is passed so that the fields behind fm
    // have storage.
    FileModule* m = fil_module_get(kJpegId, sizeof(JpegModule));
    if (!m)
        return;
    m->name_file = jpeg_name_file;
    m->start_test = jpeg_start_test;
    m->classify = jpeg_classify;
    m->load_props = jpeg_load_prefs;
    m->measure = jpeg_measure;
    m->first_bytes = jpeg_first_bytes;
    m->scan_begin = jpeg_scan_begin;
    m->reset = jpeg_reset;
    m->report_counts = jpeg_report_counts;
    m->wildcards = jpeg_wildcards;
    fil_module_register_fm_path(m, jpeg_type_path(), 0);
    jpeg_load_prefs(m);
}

// Measures a JPEG inside another file, starting at the medium's current position, and writes no
// span. It borrows the registered module's state and must not run while jpeg_measure is using it.
int jpeg_measure_embedded(Media* md, int64_t* end, uint32_t* width, uint32_t* height)
{
    FileModule* m = fil_module_find(kJpegId);
    if (!m) {
        add_error(559);
        return -1;
    }
    JpegModule* j = jm_of(m);
    j->md = md;
    clear_image(j);
    const int r = jpeg_parse(j);
    // The outputs are set only on success, and each may be null if the caller doesn't need it.
    if (r == 0) {
        if (end)
            *end = j->img.end;
        if (width)
            *width = j->img.width;
        if (height)
            *height = j->img.height;
    }
    // Done after a failure as well, and before the state is cleared, since furthest would be 0
    // afterwards.
    cbr_set_skip_to(cbr_current(m), j->img.furthest);
    clear_image(j);
    return r;
}
