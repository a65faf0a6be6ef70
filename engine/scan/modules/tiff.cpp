// TIFF and the camera raw formats built on it (NEF, DCR, CR2, DNG, MOS, SRF,
// ARW, ORF, FFF, RW2): found by the byte-order header and the first IFD
// entries, measured as the furthest byte any directory, value, strip, tile
// or embedded JPEG reaches, and named after the largest image size with the
// extension of the raw format recognised. Also the Exif date parser shared
// with the JPEG module.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/runtime/engine_log.h"
#include "engine/scan/modules/still_kit.h"
#include "engine/scan/modules/modules.h"

using modkit::read_exact;

namespace {

constexpr uint32_t kTiffId = fourcc("tiff");
// 0x96 times 1 MiB, so 150 MiB. It is the default handed to the preferences; a max_file_size of
// zero switches off the size checks below, which is why each of them tests for zero first.
constexpr int64_t kDefaultMaxSize = 0x9600000;
constexpr int32_t kDefaultMinDim = 256;
// Length of the strip_off and strip_cnt buffers, so a strip count has to be held to it before the
// values are read into them. Tile counts are held to the same bound.
constexpr uint32_t kMaxStrips = 65536;
constexpr int kMaxSubIfds = 15;
// A longer main chain than this is no picture any camera writes; it also
// ends a chain that keeps pointing at new places.
constexpr int kMaxMainIfds = 256;
// Directory entries read at a time: 64 entries of 12 bytes make a 768-byte buffer on the stack.
constexpr int kBatch = 64;

// By file type; the trailing null ends the list as the registry reads it.
const char* const kExtensions[] = {"tif", "nef", "dcr", "cr2", "dng", "mos", "srf", "arw",
                                   "orf", "fff", "rw2", nullptr};
// Bytes per value, indexed by the TIFF field type. Index 0 is a filler, and parse_ifd_entry
// refuses types outside 1 to 12 before it looks here.
const int kTypeSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// The order must match kExtensions: the value goes into the span's type_index and tiff_name_file
// uses it as the index of the extension. T_TIF has to stay 0, since clearing the state is what
// makes plain TIFF the default.
enum { T_TIF = 0, T_NEF, T_DCR, T_CR2, T_DNG, T_MOS, T_SRF, T_ARW, T_ORF, T_FFF, T_RW2 };

struct SubIfd {
    int64_t pos;    // medium position
    uint32_t count;  // 0: an IFD lies there; n: n offsets lie there
};

// Cleared at the start and after the end of every measure.
struct TiffState {
    bool big;
    uint32_t type_index;
    uint32_t next_ifd;
    uint32_t ifd_count;
    // Entries of the main chain that passed their checks. tiff_write_span wants at least three
    // before it reports a file.
    uint32_t main_entries;
    int64_t extent;    // relative to the file's start
    // Reach of the directories and out-of-line values, kept apart from extent, which also covers
    // strips and tiles. The end of the span comes from extent, the skip position from this.
    int64_t furthest;  // medium position
    uint32_t spp;
    uint32_t bps;
    // the current entry
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    uint32_t inl[4];
    char ascii[5];
    // True when the value is too big for the entry and value is an offset from the file's start;
    // false when inl or ascii hold it.
    bool at_offset;
    int64_t entry_pos;
    // strips
    uint32_t strip_off_count;
    uint32_t strip_cnt_count;
    uint32_t rows_per_strip;
    uint32_t strips_per_image;
    // image
    uint32_t width;
    uint32_t length;
    // Largest sizes over all directories walked, whereas width and length are those seen last. A
    // small thumbnail directory therefore neither names the file nor fails the minimum size.
    uint32_t max_width;
    uint32_t max_length;
    uint32_t compression;
    uint32_t photometric;
    uint32_t new_subfile;
    uint32_t planar;
    char make[32];
    char model[32];
    uint32_t jpeg46;
    uint32_t jif;
    uint32_t jif_len;
    uint32_t exif_ifd;
    // tiles
    uint32_t tile_w;
    uint32_t tile_l;
    uint32_t tile_off_count;
    uint32_t tile_off_value;
    uint16_t tile_off_type;
    uint32_t tile_cnt_count;
    uint32_t tile_cnt_value;
    uint16_t tile_cnt_type;
    bool tiled;  // an IFD without strips was accepted through its tiles
    int64_t date;
    SubIfd sub[kMaxSubIfds];
    int nsub;
    // Set for an RW2 whose strips pass the size limit: the end is then sought from the next span
    // and from the JPEG that tag 46 points to.
    bool embedded_jpeg;
    // The strips can't give the end, so the file runs to the next strong span or to the limit.
    bool raw_no_strips;
    int64_t start;
    int64_t limit;
};

// The module's record with its working memory. A measure runs as tiff_parse_fil, tiff_parse0,
// walk_entries, parse_ifd_entry and check_ifd_vals, and these pass their results to each other
// through st instead of by return value. One measure at a time can use it, and the start test
// borrows the same st.
struct TiffModule {
    FileModule fm;
    Folder* folder;
    int32_t lenient_ascii;
    Media* md;
    uint8_t* values;  // reused buffer of value arrays
    size_t values_size;
    uint32_t* strip_off;  // kMaxStrips each
    uint32_t* strip_cnt;
    TiffState st;
};

// The cast holds because fm is the first member of TiffModule and the record was requested with
// sizeof(TiffModule); fm must stay first.
TiffModule* tm_of(FileModule* m)
{
    return reinterpret_cast<TiffModule*>(m);
}

// Zeroes the state bytewise, so TiffState has to stay plain data: a member with a constructor,
// such as a vector, would be corrupted here.
void clear_state(TiffModule* t)
{
    memset(&t->st, 0, sizeof t->st);
}

// Returns a static buffer that each call fills again, so the path follows the current translation
// and the pointer must not be freed.
const char* tiff_dir()
{
    static char dir[256];
    return modkit::localised(dir, "Images/TIFF");
}

// ---- header and start score -------------------------------------------------

// The header of a candidate: byte order, type index and IFD0's offset; the
// score word 31 of 31 when it passes, 0 of 31 otherwise.
uint32_t tiff_check_header(const uint8_t* d, int64_t len, bool* big, uint32_t* type, uint32_t* ifd0)
{
    // The byte order, the magic number and the offset of IFD0 take 8 bytes. Since type is not
    // written for the ordinary magic 42, callers must pass it in as 0, and big and ifd0 mean
    // nothing after a refusal.
    if (len < 8)
        return score_word(31, 0);
    if (d[0] == 'I' && d[1] == 'I')
        *big = false;
    else if (d[0] == 'M' && d[1] == 'M')
        *big = true;
    else
        return score_word(31, 0);
    const uint16_t magic = modkit::u16(d + 2, *big);
    if (magic == 0x4F52 || magic == 0x5352)
        *type = T_ORF;
    else if (magic != 42 && d[2] == 0x55)
        *type = T_RW2;
    else if (magic != 42)
        return score_word(31, 0);
    *ifd0 = modkit::u32(d + 4, *big);
    // These patterns start at byte 4, so they cover the IFD0 offset as well as the bytes behind
    // it. They refine the type after the magic number was accepted and can't rescue a header that
    // failed.
    static const uint8_t fff6[6] = {0x00, 0x03, 0x17, 0x12, 0x00, 0x03};
    static const uint8_t fff13[13] = {0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x1B, 0x00, 0xFE, 0x00, 0x04, 0x00};
    if ((len >= 10 && memcmp(d + 4, fff6, 6) == 0) || (len >= 17 && memcmp(d + 4, fff13, 13) == 0))
        *type = T_FFF;
    return score_word(31, 31);
}

// Reads the 12 bytes of an entry into the state: tag, type, count, and
// either the inline values or the offset of the value. 2 for a bad type or
// a value beyond the size limit.
int parse_ifd_entry(TiffModule* t, const uint8_t* e)
{
    TiffState& s = t->st;
    s.tag = modkit::u16(e, s.big);
    s.type = modkit::u16(e + 2, s.big);
    s.count = modkit::u32(e + 4, s.big);
    s.value = modkit::u32(e + 8, s.big);
    memset(s.inl, 0, sizeof s.inl);
    memset(s.ascii, 0, sizeof s.ascii);
    s.at_offset = false;
    // An entry of tag 0 passes before its type is looked at, so zero-filled slots in a directory
    // don't reject the file.
    if (s.tag == 0)
        return 0;
    if (s.type < 1 || s.type > 12)
        return 2;
    // This tag alone settles the format. The later checks for make and model skip it, and a
    // directory without strips is accepted once the type is T_MOS.
    if (s.tag == 34310) {
        snprintf(s.make, sizeof s.make, "%s", "Leaf");
        s.type_index = T_MOS;
    }
    // 64 bits are needed: the count can be any 32-bit number and is multiplied by up to 8. Two
    // SHORTs make 4 bytes and stay inline, three make 6 and lie at an offset.
    const uint64_t bytes = static_cast<uint64_t>(s.count) * kTypeSize[s.type];
    if (bytes <= 4) {
        switch (s.type) {
        case 1:
        case 6:
            for (int i = 0; i < 4; ++i)
                s.inl[i] = e[8 + i];
            break;
        case 2:
            memcpy(s.ascii, e + 8, 4);
            break;
        case 3:
        // Small values sit at the front of the field in either byte order, so the 16-bit halves
        // are read apart. A big-endian SHORT 1 is stored as 00 01 00 00, and reading it as one
        // 32-bit value would give 65536.
        case 8:
            s.inl[0] = modkit::u16(e + 8, s.big);
            s.inl[1] = modkit::u16(e + 10, s.big);
            break;
        case 4:
        case 9:
            s.inl[0] = s.value;
            break;
        default:
            break;
        }
        return 0;
    }
    // From here value is an offset, and its end raises the extent even if the value itself is
    // never read. The limit is tested just when the extent would grow, as the present extent has
    // passed already.
    s.at_offset = true;
    const int64_t end = static_cast<int64_t>(s.value) + static_cast<int64_t>(bytes);
    if (end > s.extent) {
        if (t->fm.max_file_size != 0 && t->fm.max_file_size < end)
            return 2;
        s.extent = end;
    }
    return 0;
}

// Scores a candidate from the block in memory without touching the medium. The header is worth 31
// and each of the first two directory entries 12 more: one valid entry gives 43 of 43, two give 55
// of 55. An entry that fails drops the score to 0.
uint32_t tiff_start_score(TiffModule* t, const uint8_t* d, int64_t len)
{
    // parse_ifd_entry works on the shared state, so it is cleared before the test and again after
    // it; otherwise the extent and type of a mere candidate would linger.
    clear_state(t);
    TiffState& s = t->st;
    uint32_t ifd0 = 0;
    const uint32_t header = tiff_check_header(d, len, &s.big, &s.type_index, &ifd0);
    uint32_t word = header;
    // The two entries end 26 bytes into the directory (2 for the count, 2 times 12). If IFD0
    // reaches past the block, as it does when it is stored behind the picture, the header's own
    // score has to do.
    if ((header & 0xFFFF) == 0) {
        // nothing
    } else if (static_cast<int64_t>(ifd0) >= len || static_cast<int64_t>(ifd0) + 26 >= len) {
        word = score_word(31, 31);
    } else if (modkit::u16(d + ifd0, s.big) == 0 || parse_ifd_entry(t, d + ifd0 + 2) != 0) {
        word = score_word(31, 0);
    } else if (modkit::u16(d + ifd0, s.big) == 1) {
        word = score_word(43, 43);
    } else {
        word = parse_ifd_entry(t, d + ifd0 + 14) != 0 ? score_word(43, 0) : score_word(55, 55);
    }
    clear_state(t);
    return word;
}

// ---- values -----------------------------------------------------------------

uint8_t* value_buffer(TiffModule* t, size_t n)
{
    // The buffer grows and is reused, so a returned pointer lasts until the next call, which may
    // move it or overwrite its contents. If realloc fails the old buffer is still owned by the
    // module.
    if (n > t->values_size) {
        auto* grown = static_cast<uint8_t*>(realloc(t->values, n));
        if (!grown)
            return nullptr;
        t->values = grown;
        t->values_size = n;
    }
    return t->values;
}

// Takes a medium position, unlike raise_extent, which takes an offset from the file's start.
// Mixing them goes unnoticed for a file at position 0.
void raise_furthest(TiffState& s, int64_t pos)
{
    s.furthest = std::max(s.furthest, pos);
}

// Raises the extent to end; 2 when that passes a non-zero size limit.
int raise_extent(TiffModule* t, int64_t end)
{
    if (t->fm.max_file_size != 0 && end > t->fm.max_file_size)
        return 2;
    t->st.extent = std::max(t->st.extent, end);
    return 0;
}

// Reads the entry's values (BYTE, SHORT or LONG) into out, up to n of them.
int read_values(TiffModule* t, uint32_t* out, uint32_t n)
{
    TiffState& s = t->st;
    // Elements of out past the entry's own count stay as the caller left them. The callers ask for
    // 1 value or for at most kMaxStrips, which keeps the byte count far inside 32 bits.
    n = std::min(n, s.count);
    if (!s.at_offset) {
        for (uint32_t i = 0; i < n && i < 4; ++i)
            out[i] = s.inl[i];
        return 0;
    }
    const int size = kTypeSize[s.type];
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(size);
    uint8_t* buf = value_buffer(t, bytes);
    if (!buf)
        return 2;
    if (modkit::read_at(t->md, s.start + s.value, buf, static_cast<int32_t>(bytes)) != 0)
        return 2;
    raise_furthest(s, s.start + s.value + static_cast<int64_t>(bytes));
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = buf + static_cast<size_t>(i) * size;
        out[i] = size == 1 ? *p : size == 2 ? modkit::u16(p, s.big) : modkit::u32(p, s.big);
    }
    return 0;
}

// An empty or unreadable value comes back as 0, the same as a real 0. Range checks that start at 1
// therefore reject it, while tags for which 0 is valid let it pass.
uint32_t first_value(TiffModule* t)
{
    uint32_t v = 0;
    if (t->st.count == 0 || read_values(t, &v, 1) != 0)
        return 0;
    return v;
}

// An ASCII value: no high-bit characters, except (when lenient) after some
// text and a NUL. The text (cut to size - 1) goes into text.
int check_ascii(TiffModule* t, char* text, size_t size)
{
    TiffState& s = t->st;
    const uint8_t* chars;
    uint32_t n = s.count;
    if (s.at_offset) {
        // A text this long is taken as a sign of damage and is refused before the buffer grows for
        // it.
        if (n > 1000000)
            return 2;
        uint8_t* buf = value_buffer(t, n);
        if (!buf || modkit::read_at(t->md, s.start + s.value, buf, static_cast<int32_t>(n)) != 0)
            return 2;
        raise_furthest(s, s.start + s.value + n);
        chars = buf;
    } else {
        n = std::min<uint32_t>(n, 4);
        chars = reinterpret_cast<const uint8_t*>(s.ascii);
    }
    bool plain = false;
    bool nul = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = chars[i];
        // Some writers leave rubbish behind the terminator. In lenient mode "NIKON", a NUL and
        // then 0xFF passes, but 0xFF inside the name fails, and an inline text gets no such leave.
        if (c & 0x80) {
            if (s.at_offset && t->lenient_ascii && plain && nul)
                break;
            return 2;
        }
        if (c == 0)
            nul = true;
        else
            plain = true;
    }
    if (text && size) {
        const size_t k = std::min<size_t>(n, size - 1);
        memcpy(text, chars, k);
        text[k] = '\0';
    }
    return 0;
}

bool one_of(uint32_t v, std::initializer_list<uint32_t> list)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

bool compression_known(uint32_t v)
{
    return (v >= 1 && v <= 10) || (v >= 32895 && v <= 32898) ||
           one_of(v, {99, 262, 32766, 32767, 32769, 32771, 32773, 32809, 32867, 32908, 32909, 32946, 32947, 34661,
                      34676, 34677, 34712, 34713, 34715, 34718, 34719, 34720, 65000, 65535});
}

int add_subifd(TiffState& s, int64_t pos, uint32_t count)
{
    // A full table drops the directory and still reports success, so surplus sub-directories go
    // unwalked without failing the file.
    if (s.nsub >= kMaxSubIfds)
        return 0;
    s.sub[s.nsub++] = {pos, count};
    return 0;
}

// The table is one of the two buffers shared by all directories, so check_image has to run before
// the next directory's strips overwrite it.
int read_strip_table(TiffModule* t, uint32_t* table, uint32_t* count)
{
    TiffState& s = t->st;
    if (s.type != 1 && s.type != 3 && s.type != 4)
        return 2;
    if (s.count > kMaxStrips)
        return 2;
    *count = s.count;
    return read_values(t, table, s.count);
}

// Checks the entry that parse_ifd_entry has just put into the state and keeps what the later steps
// need. A non-zero result stops the walk. collect is true for the main chain and false for
// sub-directories, so a tag 330 inside one of those is not followed and the walk can't recurse.
int check_ifd_vals(TiffModule* t, bool collect)
{
    TiffState& s = t->st;
    if (s.type == 2 && s.tag != 34310) {
        char text[64];
        const int r = check_ascii(t, text, sizeof text);
        if (s.tag == 271)
            snprintf(s.make, sizeof s.make, "%.31s", text);
        else if (s.tag == 272)
            snprintf(s.model, sizeof s.model, "%.31s", text);
        else if (s.tag == 306) {
            if (r == 0)
                s.date = tiff_parse_datetime(text);
            // 20 is the full "YYYY:MM:DD HH:MM:SS" with its NUL, 17 the same without seconds. The
            // short form is accepted as a field but gives no date, as the parser wants 19
            // characters.
            if (s.count != 20 && s.count != 17)
                return 2;
        }
        return r;
    }
    auto range = [&](uint32_t lo, uint32_t hi) { const uint32_t v = first_value(t); return v >= lo && v <= hi ? 0 : 2; };
    switch (s.tag) {
    case 6:
    case 257:
        s.length = first_value(t);
        s.max_length = std::max(s.max_length, s.length);
        return 0;
    case 7:
    case 256:
        s.width = first_value(t);
        s.max_width = std::max(s.max_width, s.width);
        return 0;
    case 46:
        // Keeps the raw value field, since the offset of the data is wanted here and not the data.
        // tiff_parse0 measures the JPEG from it.
        s.jpeg46 = s.value;
        return 0;
    case 254:
        s.new_subfile = first_value(t);
        return s.new_subfile < 8 ? 0 : 2;
    case 255:
        return first_value(t) < 4 ? 0 : 2;
    case 258:
        s.bps = first_value(t);
        return 0;
    case 259:
        s.compression = first_value(t);
        if (!compression_known(s.compression))
            return 2;
        if (s.compression == 65000)
            s.type_index = T_DCR;
        // Entries are sorted by tag, so in the first directory the DNG tag 50706 comes later and
        // overwrites this guess. The test is for the directories after it, where DNG is already
        // known and must stay.
        if (s.compression == 34713 && s.type_index != T_DNG)
            s.type_index = T_NEF;
        return 0;
    case 262:
        s.photometric = first_value(t);
        if (!(s.photometric <= 6 || (s.photometric >= 8 && s.photometric <= 10) ||
              one_of(s.photometric, {32803, 32844, 32845, 34892})))
            return 2;
        if (s.photometric == 32803 && s.type_index != T_DNG)
            s.type_index = T_NEF;
        return 0;
    case 263:
        return range(1, 3);
    case 266:
        return range(1, 2);
    case 273:
        // Strip offsets and byte counts come as two separate entries; that they match in number is
        // tested after the whole directory is read.
        return read_strip_table(t, t->strip_off, &s.strip_off_count);
    case 274:
        return range(1, 9);
    case 277:
        s.spp = first_value(t);
        return s.spp >= 1 && s.spp <= 8 ? 0 : 2;
    case 278:
        s.rows_per_strip = first_value(t);
        return s.rows_per_strip != 0 ? 0 : 2;
    case 279:
        return read_strip_table(t, t->strip_cnt, &s.strip_cnt_count);
    case 280:
        return 0;
    case 284:
        s.planar = first_value(t);
        return s.planar >= 1 && s.planar <= 2 ? 0 : 2;
    case 290:
        return range(1, 5);
    case 296:
        return range(1, 3);
    case 322:
        s.tile_w = first_value(t);
        // TIFF tile sizes are multiples of 16. Any other size, such as 250, becomes 0, which makes
        // tiff_check_tiles ignore the layout instead of failing the file.
        if (s.tile_w % 16)
            s.tile_w = 0;
        return 0;
    case 323:
        s.tile_l = first_value(t);
        if (s.tile_l % 16)
            s.tile_l = 0;
        return 0;
    case 324:
        // The array is just noted here, because its check needs the image size, the tile size and
        // the byte counts together. tiff_check_tiles reads it once the directory is complete.
        s.tile_off_count = s.count;
        s.tile_off_value = s.value;
        s.tile_off_type = s.type;
        return 0;
    case 325:
        s.tile_cnt_count = s.count;
        s.tile_cnt_value = s.value;
        s.tile_cnt_type = s.type;
        return 0;
    case 330:
        if (!collect || s.nsub >= kMaxSubIfds)
            return 0;
        // A single LONG fits in the entry, so value is the directory's own offset and is stored
        // with count 0. Two or more lie elsewhere, and value leads to the list of offsets.
        if (!s.at_offset) {
            if (s.count == 1) {
                if (raise_extent(t, s.value) != 0)
                    return 2;
                add_subifd(s, s.start + s.value, 0);
            }
        } else {
            add_subifd(s, s.start + s.value, s.count);
        }
        return 0;
    case 513:
    case 514:
        if (s.tag == 513)
            s.jif = first_value(t);
        else
            s.jif_len = first_value(t);
        // Whichever of the two tags comes second finds both set and raises the extent. The main
        // loop zeroes the pair for each directory, so an offset isn't joined to the length of
        // another one.
        if (s.jif != 0 && s.jif_len != 0)
            return raise_extent(t, static_cast<int64_t>(s.jif) + s.jif_len);
        return 0;
    case 34665:
        s.exif_ifd = first_value(t);
        return 0;
    case 50706:
        // Sets DNG whatever was guessed before, as raw DNG files also carry the photometric value
        // that suggests NEF.
        s.type_index = T_DNG;
        return 0;
    default:
        return 0;
    }
}

// Every strip's end raises the extent; -1 for one beyond the size limit.
int check_image(TiffModule* t)
{
    TiffState& s = t->st;
    if (s.strip_off_count < 1 || s.strip_off_count > kMaxStrips || s.strip_off_count != s.strip_cnt_count)
        return 2;
    for (uint32_t i = 0; i < s.strip_off_count; ++i) {
        const int64_t end = static_cast<int64_t>(t->strip_off[i]) + t->strip_cnt[i];
        if (t->fm.max_file_size != 0 && end > t->fm.max_file_size)
            return -1;
        s.extent = std::max(s.extent, end);
    }
    return 0;
}

// A tile array by its own field type (SHORT byte counts are common), inline
// when it fits in the value field.
bool tile_array(TiffModule* t, uint16_t type, uint32_t value, std::vector<uint32_t>& out)
{
    const TiffState& s = t->st;
    const int size = type == 3 ? 2 : type == 4 ? 4 : 0;
    if (size == 0)
        return false;
    // The caller sizes out to the number of tiles wanted. The results are copied into it, so a
    // second call may reuse the value buffer.
    const size_t bytes = out.size() * static_cast<size_t>(size);
    uint8_t inline_bytes[4];
    const uint8_t* p = inline_bytes;
    if (bytes <= 4) {
        // Turns the decoded value back into the bytes as they stood in the file, so the loop below
        // serves both cases. A big-endian SHORT 5 arrives as 0x00050000, becomes 00 05 00 00 and
        // reads as 5.
        for (int i = 0; i < 4; ++i)
            inline_bytes[i] = s.big ? static_cast<uint8_t>(value >> (24 - 8 * i)) : static_cast<uint8_t>(value >> (8 * i));
    } else {
        uint8_t* buf = value_buffer(t, bytes);
        if (!buf || modkit::read_at(t->md, s.start + value, buf, static_cast<int32_t>(bytes)) != 0)
            return false;
        p = buf;
    }
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = size == 2 ? modkit::u16(p + 2 * i, s.big) : modkit::u32(p + 4 * i, s.big);
    return true;
}

// A consistent tile layout raises the extent to its furthest tile; true
// when there was one.
bool tiff_check_tiles(TiffModule* t)
{
    TiffState& s = t->st;
    bool done = false;
    if (s.tile_w && s.tile_l && s.tile_off_count && s.tile_off_count == s.tile_cnt_count && s.tile_off_count <= kMaxStrips) {
        // Rounded up, since edge tiles are stored whole: a 1000 by 700 image in 256 by 256 tiles
        // needs 4 across and 3 down, so 12 offsets are expected. An image size of 0 gives 0 tiles
        // and can't match.
        const uint64_t across = (static_cast<uint64_t>(s.width) + s.tile_w - 1) / s.tile_w;
        const uint64_t down = (static_cast<uint64_t>(s.length) + s.tile_l - 1) / s.tile_l;
        if (across * down == s.tile_off_count) {
            const uint32_t n = s.tile_off_count;
            std::vector<uint32_t> offsets(n), counts(n);
            if (tile_array(t, s.tile_off_type, s.tile_off_value, offsets) &&
                tile_array(t, s.tile_cnt_type, s.tile_cnt_value, counts)) {
                for (uint32_t i = 0; i < n; ++i) {
                    const int64_t end = static_cast<int64_t>(offsets[i]) + counts[i];
                    // A tile that ends beyond the limit is left out of the extent but doesn't fail
                    // the layout, unlike a strip in check_image.
                    if (t->fm.max_file_size == 0 || end <= t->fm.max_file_size)
                        s.extent = std::max(s.extent, end);
                }
                done = true;
            }
        }
    }
    // Cleared on success and failure alike, so the next directory can't be judged by this one's
    // tiles.
    s.tile_w = s.tile_l = s.tile_off_count = s.tile_off_value = s.tile_cnt_count = s.tile_cnt_value = 0;
    s.tile_off_type = s.tile_cnt_type = 0;
    return done;
}

bool strip_counts_ok(const TiffState& s)
{
    return s.strip_off_count <= kMaxStrips && s.strip_off_count == s.strip_cnt_count;
}

// Reads count entries from pos, each through parse_ifd_entry and
// check_ifd_vals; main counts them into the main chain.
int walk_entries(TiffModule* t, int64_t pos, uint32_t count, bool collect, bool main)
{
    TiffState& s = t->st;
    uint8_t batch[kBatch * 12];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min<uint32_t>(kBatch, count - done);
        const int64_t at = pos + static_cast<int64_t>(done) * 12;
        // Each batch seeks anew, because checking the entries before it may have read values
        // elsewhere and moved the medium.
        if (int r = media_seek(t->md, at))
            return r;
        if (int r = read_exact(t->md, batch, static_cast<int32_t>(n * 12)))
            return r;
        for (uint32_t i = 0; i < n; ++i) {
            s.entry_pos = at + static_cast<int64_t>(i) * 12;
            if (int r = parse_ifd_entry(t, batch + i * 12))
                return r;
            // Raised before the value is checked, so an entry that fails still counts towards the
            // furthest byte.
            raise_furthest(s, s.at_offset ? s.start + s.value + static_cast<int64_t>(s.count) * kTypeSize[s.type]
                                          : s.entry_pos + 12);
            if (int r = check_ifd_vals(t, collect))
                return r;
            if (main)
                s.main_entries += 1;
        }
        done += n;
    }
    return 0;
}

// Walks one directory outside the main chain; pos is a medium position and its link to a next
// directory isn't followed. Strip counts and image sizes are deliberately usable from the
// directory before: an Exif directory has no strips and passes on those still in the state, so
// clearing them here would reject it.
int parse_subifd(TiffModule* t, int64_t pos)
{
    TiffState& s = t->st;
    uint8_t c[2];
    if (modkit::read_at(t->md, pos, c, 2) != 0)
        return 2;
    if (int r = walk_entries(t, pos + 2, modkit::u16(c, s.big), false, false))
        return r;
    // After a tiled main image a sub-directory without strips is accepted whatever the tile check
    // says; the check is called for its effect on the extent.
    if (s.tiled && !s.strip_off_count)
        return tiff_check_tiles(t), 0;
    if (!s.strip_off_count || !s.strip_cnt_count || !s.rows_per_strip)
        return 2;
    if (!strip_counts_ok(s))
        return 2;
    s.strips_per_image = s.rows_per_strip ? (s.length + s.rows_per_strip - 1) / s.rows_per_strip : 0;
    if (s.strip_off_count == 1 && t->strip_cnt[0] == 0 && s.compression == 1)
        t->strip_cnt[0] = static_cast<uint32_t>(static_cast<int64_t>(s.rows_per_strip) *
                                                ((static_cast<int64_t>(s.width) * s.bps - 7) / 8));
    if (int r = check_image(t))
        return r;
    tiff_check_tiles(t);
    return 0;
}

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Gives -1 when there is no such span. A span exactly at after or at limit doesn't count.
int64_t span_start_after(CbrFileSystem* cbr, const FmPath* filter, int64_t after, int64_t limit)
{
    Span* next = cbr ? cbr_next_span(cbr, filter, after, limit, SCORE_STRONG, nullptr) : nullptr;
    return next && next->start > after && next->start < limit ? next->start : -1;
}

// Measures the file from the medium's current position, which must be its start. It follows the
// main chain, then picks the end: by neighbouring spans for raw files whose strips don't tell it,
// or by the extent after the Exif and sub-directories are walked. On failure the state keeps what
// was found so far, and the caller may still report it.
int tiff_parse0(TiffModule* t, CbrFileSystem* cbr)
{
    TiffState& s = t->st;
    Media* md = t->md;
    // At least 32 bytes, so that the header and the longest pattern fit, and at most 64 KiB
    // whatever the medium's block size.
    const int32_t block = std::clamp(media_block_size(md), 32, 65536);
    uint8_t* head = value_buffer(t, static_cast<size_t>(block));
    if (!head)
        return 2;
    const int32_t got = media_read(md, head, block);
    if (got < 0)
        return got;
    uint32_t ifd = 0;
    if ((tiff_check_header(head, got, &s.big, &s.type_index, &ifd) & 0xFFFF) == 0)
        return 2;
    // Neighbouring spans are looked for behind the first block, so one that starts inside it can't
    // bound the file.
    const int64_t after = media_tell(md);
    s.limit = media_size(md);
    if (t->fm.max_file_size != 0 && after + t->fm.max_file_size < s.limit)
        s.limit = after + t->fm.max_file_size;
    const int64_t next_any = span_start_after(cbr, nullptr, after, s.limit);
    const FmPath* jpeg_paths = nullptr;
    if (t->fm.fm_paths && t->fm.fm_paths->count > 0)
        jpeg_paths = *static_cast<FmPath**>(darray_at(t->fm.fm_paths, 0));
    const int64_t next_other = span_start_after(cbr, jpeg_paths, after, s.limit);

    uint32_t seen[kMaxMainIfds];
    int nseen = 0;
    for (;;) {
        // A chain pointing back at a directory already read, or too long
        // to be real, ends here.
        if (nseen == kMaxMainIfds || std::find(seen, seen + nseen, ifd) != seen + nseen)
            break;
        seen[nseen++] = ifd;
        // The TIFF defaults for fields a directory may leave out; the largest rows_per_strip means
        // the whole image in one strip. The model is not reset, because later directories without
        // strips are recognised by the one read earlier.
        s.spp = 1;
        s.bps = 0;
        s.compression = 1;
        s.new_subfile = 0;
        s.rows_per_strip = 0xFFFFFFFF;
        s.nsub = 0;
        s.strip_off_count = s.strip_cnt_count = 0;
        s.jif = s.jif_len = 0;
        const int64_t at = s.start + ifd;
        if (int r = media_seek(md, at))
            return r;
        uint8_t c[2];
        if (int r = read_exact(md, c, 2))
            return r;
        s.ifd_count = modkit::u16(c, s.big);
        if (s.ifd_count == 0)
            return 2;
        // 2 bytes of count, 12 per entry and 4 of link: a directory of 10 entries at offset 8 ends
        // at 134.
        if (raise_extent(t, static_cast<int64_t>(ifd) + 12 * static_cast<int64_t>(s.ifd_count) + 6) != 0)
            return 2;
        if (int r = walk_entries(t, at + 2, s.ifd_count, true, true))
            return r;
        if (s.strip_off_count && s.strip_cnt_count) {
            if (!strip_counts_ok(s))
                return 2;
            s.strips_per_image = (s.length + s.rows_per_strip - 1) / s.rows_per_strip;
            if (int r = check_image(t)) {
                // The counts were just tested, so a failure here is a strip beyond the size limit.
                // RW2 goes on and gets its end from the spans instead; for other types the measure
                // fails.
                if (s.type_index != T_RW2)
                    return r;
                s.embedded_jpeg = true;
                s.raw_no_strips = true;
            }
            tiff_check_tiles(t);
        } else if (s.tile_off_count && tiff_check_tiles(t)) {
            // A tiled image: its tiles were measured instead of strips.
            s.tiled = true;
        } else if (starts_with(s.model, "Canon EOS")) {
            s.type_index = T_CR2;
        } else if (s.type_index != T_MOS) {
            if (starts_with(s.model, "DSC-F"))
                s.type_index = T_SRF;
            else if (starts_with(s.model, "DSLR") || starts_with(s.model, "NEX-"))
                s.type_index = T_ARW;
            else if (starts_with(s.model, "E-"))
                s.type_index = T_ORF;
            else
                return 2;
            s.raw_no_strips = true;
        }
        const int64_t link = at + 2 + 12 * static_cast<int64_t>(s.ifd_count);
        uint8_t nb[4];
        if (int r = media_seek(md, link))
            return r;
        if (int r = read_exact(md, nb, 4))
            return r;
        // Reading the link counts as reaching it, so the furthest byte covers the whole directory.
        raise_furthest(s, link + 4);
        ifd = modkit::u32(nb, s.big);
        if (ifd == 0)
            break;
    }

    // The next span may come from something inside the file, so the JPEG is measured as well and
    // the later of the two ends wins. With no such span the next branch applies, as raw_no_strips
    // was set along with embedded_jpeg.
    if (s.embedded_jpeg && next_other >= 0) {
        s.extent = next_other - s.start;
        if (media_seek(md, s.start + s.jpeg46) == 0) {
            int64_t end = 0;
            if (jpeg_measure_embedded(md, &end, nullptr, nullptr) == 0 && end > s.start + s.extent)
                s.extent = end - s.start;
        }
        return 0;
    }
    if (s.raw_no_strips) {
        s.extent = (next_any >= 0 ? next_any : s.limit) - s.start;
        return 0;
    }
    // Exif is followed after the chain and joins the same list as the sub-directories. Its extent
    // is raised first, so it counts even if the list is full.
    if (s.exif_ifd != 0) {
        uint8_t c[2];
        if (modkit::read_at(md, s.start + s.exif_ifd, c, 2) != 0)
            return 2;
        if (raise_extent(t, static_cast<int64_t>(s.exif_ifd) + 12 * static_cast<int64_t>(modkit::u16(c, s.big)) + 8))
            return 2;
        add_subifd(s, s.start + s.exif_ifd, 0);
    }
    for (int i = 0; i < s.nsub; ++i) {
        const SubIfd item = s.sub[i];
        if (item.count == 0) {
            if (int r = parse_subifd(t, item.pos))
                return r;
            continue;
        }
        // The upper bound keeps the list inside the 512-byte buffer below.
        if (item.count < 1 || item.count > 128)
            return 2;
        uint8_t offsets[128 * 4];
        if (modkit::read_at(md, item.pos, offsets, static_cast<int32_t>(item.count * 4)) != 0)
            return 2;
        for (uint32_t k = 0; k < item.count; ++k)
            if (int r = parse_subifd(t, s.start + modkit::u32(offsets + 4 * k, s.big)))
                return r;
    }
    // Reached when the strips or tiles and all listed directories passed. The raw branches above
    // return before this, since their end is taken from a neighbour and not from the file's own
    // structure.
    if (CbrFileSystem* c = cbr)
        c->span.flags |= SPAN_COMPLETE;
    if (int r = media_seek(md, s.start + s.extent))
        return r;
    for (int i = 0; i < 128; ++i) {
        uint8_t b;
        if (int r = read_exact(md, &b, 1))
            return r;
    }
    return 0;
}

// Runs after failed measures too: what was found is still reported, marked as truncated, if it is
// plausible. Too few bytes or entries, an extent over the limit or a small image leave no span.
void tiff_write_span(TiffModule* t, CbrFileSystem* cbr, int r)
{
    TiffState& s = t->st;
    const uint32_t min = t->fm.min_image_dim;
    // A size of 0 means none was found and passes. With a minimum of 256 an image of 160 by 120 is
    // dropped.
    auto dim_ok = [min](uint32_t v) { return v == 0 || v >= min; };
    if (cbr && s.extent > 128 && (t->fm.max_file_size == 0 || s.extent <= t->fm.max_file_size) &&
        s.main_entries > 2 && (cbr->span.flags & SPAN_MEASURED) && dim_ok(s.max_width) && dim_ok(s.max_length)) {
        Span& sp = cbr->span;
        cbr_set_skip_to(cbr, s.furthest);
        sp.end = s.start + s.extent;
        // tiff_name_file reads these three slots back for the name and the file date, so the order
        // is shared with it.
        sp.data[0] = s.max_width;
        sp.data[1] = s.max_length;
        sp.data[2] = static_cast<uint32_t>(s.date);
        sp.type_index = static_cast<uint16_t>(s.type_index);
        if (r != 0)
            sp.flags |= SPAN_TRUNCATED;
        cbr_write_span(cbr);
        fm_count(t->fm.starts);
    }
    clear_state(t);
}

// ---- callbacks ------------------------------------------------------------------

void tiff_first_bytes(int position, uint8_t mask[256])
{
    // Past the fourth byte the mask is left as it came. Each position is filtered by itself, so
    // mixtures such as II 00 00 pass here and are turned down by tiff_check_header.
    if (position > 3)
        return;
    memset(mask, 0, 256);
    if (position < 2) {
        mask['I'] = mask['M'] = 1;
    } else if (position == 2) {
        for (int v : {0x00, 0x2A, 0x4F, 0x52, 0x55})
            mask[v] = 1;
    } else {
        for (int v : {0x00, 0x2A, 0x4F, 0x52, 0x53})
            mask[v] = 1;
    }
}

int tiff_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr || !m->enabled)
        return 0;
    const uint32_t word = tiff_start_score(tm_of(m), data, len);
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    // Recorded with type index 0; the real format is known after the measure, which sets it on its
    // own span.
    modkit::write_start_span(m, cbr, md, word, 0);
    return 1;
}

int tiff_parse_fil(FileModule* m)
{
    TiffModule* t = tm_of(m);
    Media* md = modkit::running_media(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return -1;
    clear_state(t);
    t->md = md;
    // prepare_span takes the start from the medium's position, so the seek must come first. It
    // also leaves the medium where tiff_parse0 begins to read.
    if (int r = media_seek(md, cbr->span.start))
        return r;
    modkit::prepare_span(cbr, md, kTiffId);
    t->st.start = cbr->span.start;
    // furthest is a medium position, so it starts at the file and not at 0.
    t->st.furthest = t->st.start;
    const int r = tiff_parse0(t, cbr);
    tiff_write_span(t, cbr, r);
    return r;
}

// Looks at the header with local variables and leaves the module's state alone. The result is 1
// whether or not a category was added.
int tiff_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    bool big = false;
    uint32_t type = 0;
    uint32_t ifd = 0;
    if ((tiff_check_header(data, len, &big, &type, &ifd) & 0xFFFF) != 0)
        modkit::add_category(m, out, tiff_dir());
    return 1;
}

void tiff_load_prefs(FileModule* m)
{
    TiffModule* t = tm_of(m);
    PropNode* node = modkit::load_common_prefs(m, "Images/TIFF/T.tif", "TIFF", kDefaultMaxSize, kDefaultMinDim,
                                               "TIFF starts", "%lu", "TIFF", &t->folder);
    t->lenient_ascii = prop_define_int(node, &prop_descs[PD_LENIENT_ASCII], 1, 0) != 0;
}

void tiff_scan_begin(FileModule* m)
{
    // The preferences come first because loading them also binds the starts counter that is zeroed
    // next. Loading at each scan picks up changed settings.
    tiff_load_prefs(m);
    modkit::zero_counter(m);
}

void tiff_wildcards(PatternContext*, DArray* out)
{
    modkit::add_patterns(out, {"*.tif", "*.TIF", "*.tiff", "*.TIFF", "*.nef", "*.NEF", "*.dcr", "*.DCR", "*.cr2",
                               "*.CR2", "*.orf", "*.ORF", "*.fff", "*.FFF", "*.dng", "*.DNG", "*.mos", "*.MOS",
                               "*.arw", "*.ARW", "*.rw2", "*.RW2"});
}

int tiff_name_file(FileModule* m, Span* span)
{
    TiffModule* t = tm_of(m);
    if (!t->folder || !span)
        return -1;
    // Falls back to "tif" for an index outside the table. A 4288 by 2848 NEF is named T4288x2848-,
    // the folder's number text and .nef; a date of 0 makes add_to_folder use the current time.
    const char* ext = span->type_index <= T_RW2 ? kExtensions[span->type_index] : "tif";
    char name[256];
    snprintf(name, sizeof name, "T%ux%u-%s.%s", span->data[0], span->data[1], folder_number_text(t->folder), ext);
    return modkit::add_to_folder(t->folder, name, span, static_cast<int64_t>(span->data[2]));
}

}  // namespace

void tiff_module_register()
{
    FileModule* m = fil_module_get(kTiffId, sizeof(TiffModule));
    if (!m)
        return;
    TiffModule* t = tm_of(m);
    m->name_file = tiff_name_file;
    m->start_test = tiff_start_test;
    m->classify = tiff_classify;
    m->load_props = tiff_load_prefs;
    m->measure = tiff_parse_fil;
    m->first_bytes = tiff_first_bytes;
    m->scan_begin = tiff_scan_begin;
    m->reset = modkit::zero_counter;
    m->report_counts = modkit::report_counts;
    m->wildcards = tiff_wildcards;
    m->name_extensions = kExtensions;
    // Allocated once and kept by the module, so registering again reuses the same buffers.
    if (!t->strip_off) {
        t->strip_off = static_cast<uint32_t*>(calloc(kMaxStrips, sizeof(uint32_t)));
        t->strip_cnt = static_cast<uint32_t*>(calloc(kMaxStrips, sizeof(uint32_t)));
    }
    for (uint32_t i = 0; i <= 12; ++i)
        fil_module_register_fm_path(m, tiff_dir(), i);
    char jpeg[256];
    fil_module_add_fm_path(m, modkit::localised(jpeg, "Images/JPEG"));
    tiff_load_prefs(m);
}

// Returns local time as seconds, or 0 for no usable date. The text must be exactly 19 characters
// and be consumed whole, which %n confirms without counting as a field. "2004:06:15 10:20:30"
// gives tm_year 104 and tm_mon 5.
int64_t tiff_parse_datetime(const char* text)
{
    unsigned v[6] = {};
    int used = 0;
    if (!text || strlen(text) != 19 ||
        sscanf(text, "%u:%u:%u %u:%u:%u%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6 || used != 19) {
        log_warning("Cannot parse date time '%s'", text ? text : "");
        return 0;
    }
    struct tm tm{};
    tm.tm_year = static_cast<int>(v[0]) - 1900;
    tm.tm_mon = static_cast<int>(v[1]) - 1;
    tm.tm_mday = static_cast<int>(v[2]);
    tm.tm_hour = static_cast<int>(v[3]);
    tm.tm_min = static_cast<int>(v[4]);
    tm.tm_sec = static_cast<int>(v[5]);
    // Camera clocks show the wall-clock time of the place: whether summer
    // time applied is the time zone's business, not ours.
    tm.tm_isdst = -1;
    // mktime carries excess values over instead of refusing them, so 30 February 2004 becomes 1
    // March.
    time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}
