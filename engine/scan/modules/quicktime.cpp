// QuickTime family (QuickTime movies, MP4, M4A/M4B/M4V and JPEG 2000):
// found by the type of a leading atom, measured by walking the top-level
// atoms and one level of children, typed by the "ftyp" brand and named
// from iTunes track and title metadata when a file carries them.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/media/media.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/engine_util.h"
#include "engine/runtime/loc_cache.h"
#include "engine/runtime/progress.h"
#include "engine/runtime/props.h"
#include "engine/scan/folder_tree.h"
#include "engine/scan/modules/module_kit.h"
#include "engine/scan/modules/modules.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"

namespace {

// Recovers files built from QuickTime-style atoms. A start is accepted by the type of its first
// atom; the measure step then clears the per-measure fields, walks the atoms, and collects the
// file type, a title and a protection mark in the module record. qt_write_span turns these into a
// span, even after a failed walk if enough atoms were seen, and clears the record again. Naming
// later works from the span alone: its type index, the offset of a stored name and the protection
// mark.
constexpr uint32_t kQtId = fourcc("qtim");
// 1 GiB for movies, against 100 MiB for the audio types below.
constexpr int64_t kQtMaxSize = 0x40000000;
constexpr int64_t kAacMaxSize = 0x6400000;
// Nesting the protection search follows; real files nest far less.
constexpr int kMaxDepth = 16;
// Atoms the protection search visits at most.
constexpr int32_t kMaxDrmsVisits = 1 << 20;

// The values index kExtensions and are stored in spans as the type index, so the order here and in
// that list must stay the same. type_counter also relies on M4A to M4V being adjacent.
enum QtType { QT_MOV = 0, QT_M4A = 1, QT_M4P = 2, QT_M4B = 3, QT_MP4 = 4, QT_M4V = 5, QT_JP2 = 6 };

// By file type; the trailing null ends the list as the registry reads it.
// Indexed by type up to "jp2"; the rest are other names of the same formats.
const char* const kExtensions[] = {"mov", "m4a", "m4p", "m4b", "mp4", "m4v", "jp2", "qt", "jpg2", nullptr};

// The FileModule must come first for the cast in qm_of. The base record has one enabled switch,
// one size limit and one counter, which serve QuickTime; the fields here add those of the other
// types.
struct QtModule {
    FileModule fm;
    int32_t aac_enabled;
    int32_t jp2_enabled;
    // Copied from the base record when the preferences load. A limit of 0 switches off the check
    // in large_size.
    int64_t qt_max;
    int64_t aac_max;
    uint32_t* qt_starts;
    uint32_t* aac_starts;
    uint32_t* jp2_starts;
    Folder* qt_folder;
    Folder* aac_folder;
    Folder* mp4_folder;
    Folder* jp2_folder;
    // Per measure.
    Media* md;
    int64_t start;
    // End of the latest atom header seen, counted from the second atom on. It becomes the skip
    // position when a span is written.
    int64_t furthest;
    // Upper bound of the walk: the size limit, or the start of a strong span that does not belong
    // inside this file.
    int64_t limit;
    int64_t end;
    uint32_t type;
    // Counts top-level atoms and their direct children together. The thresholds of 3 and 5 used
    // below refer to this sum.
    int32_t atoms;
    int32_t moovs;
    uint32_t last_type;
    char name[256];
    int32_t protection;
    // Shared by all levels of the recursive search, so the cap holds for the whole file and not
    // for one branch.
    int32_t drms_visits;
};

QtModule* qm_of(FileModule* m)
{
    return reinterpret_cast<QtModule*>(m);
}

// ---- the atom table ------------------------------------------------------------

struct AtomType {
    uint32_t type;
    bool container;
};

const std::vector<AtomType>& atom_table()
{
    // Built once, on first use, and never changed afterwards, so find_atom may hand out pointers
    // into it.
    static const std::vector<AtomType> table = [] {
        // A fifth character '*' marks a container. The names with 0xA9 are split into two literals
        // because a hex escape takes in every hex digit that follows: in "\xA9cpy" the letter c
        // would become part of the escape.
        static const char* const names[] = {
            "  in*", "  ty", "AllF", "CURS", "PICT", "SelO", "TAGS", "WLOC", "acky", "actn", "alis", "altd", "altt",
            "arng", "auto", "beha*", "bufr", "burl", "bwal", "bwmg", "chap", "clik", "clip*", "clon", "clpb", "clpd",
            "cmov", "cmvd", "co64", "code", "conn", "crgn", "crsr", "cspd", "ctab", "ctts", "cufa", "cust", "cuvw",
            "dasz", "data", "daty", "dcom", "defi", "delm", "desc", "dflt*", "dimm", "dinf*", "dmax", "dmed", "dntr",
            "drct", "dref", "drep", "drfc", "drms*", "drti", "drto", "drtt", "dura", "edts*", "elst", "end ", "enda",
            "enfs", "erec", "err ", "esds", "evnt", "expo*", "expr", "ext ", "fcon", "fit ", "flag", "flap", "flov*",
            "fov ", "free", "frma", "ftyp", "gmhd*", "gmin", "hdlr", "hinf*", "hint", "hlit", "hmhd", "hnti", "hots*",
            "href", "hsin", "hspa*", "hstr", "ht  ", "http", "htxt*", "iccp", "icnd", "id  ", "idat", "idsc", "iicc",
            "ilac", "ilst*", "imag*", "imap*", "imct*", "imda", "imgp*", "imgr", "imob", "impn", "imre", "imrg",
            "imrt", "imtr", "inro", "inst", "intr", "iods", "itxt", "jP  ", "jp2c", "jp2h", "jp2i", "junk", "kmat",
            "left", "link", "list", "load", "loop", "lpct", "manu", "matt*", "maxr", "maxv", "mbfh", "mdat", "mdes",
            "mdhd", "mdia*", "mdra", "meta*", "mime", "minf*", "minv", "mmdr", "moid", "momi", "moov*", "mopa",
            "moro", "moti", "motn", "mshd", "mstr", "mthd", "mtyp", "mvhd", "name", "ndhd", "nloc", "nlth", "nmhd",
            "nopr", "nprs", "nstd", "nump", "obid", "obji", "oclp", "ogrm", "olng", "omat", "omax", "omin", "oper",
            "oprn", "otfl", "oudt", "pack", "pan ", "parm", "payt", "pcon", "pdat", "phdr", "pict", "play", "pmax",
            "pnot", "prcd", "prch", "pres", "prxy", "ptv ", "qdrg", "rdrf", "rect", "regi", "reso", "rhrf", "rmag",
            "rmcd", "rmcs", "rmda*", "rmdr", "rmla", "rmqu", "rmra*", "rmvc", "rsrc", "rtsp", "sack", "scks", "scpt",
            "sdp ", "sean*", "seqe", "skip", "slau", "sloc", "sltr", "smhd", "snam", "sock", "spin", "sprt", "sptl",
            "ssrc", "sstr*", "stat", "stbl*", "stcb", "stcd", "stcm", "stco", "stid", "strm", "strp", "strt",
            "strv*", "stsc", "stsd*", "stsh", "stss", "stsz", "stts", "subi", "sync", "targ", "tbox", "tcmd", "tcmi",
            "tcon", "tcp ", "test", "text", "tilt", "titl", "tkhd", "tmax", "tmcd", "tmin", "top ", "tpyl", "trak*",
            "tref*", "trid", "trna", "trns", "trpy", "twdt", "twdu", "twen*", "twnt", "twst", "type", "udp ",
            "udta*", "unin", "unit", "url *", "uses*", "uuid", "vars*", "vbra", "vers", "vide", "vmhd", "vrcp*",
            "vrni*", "vrnp*", "vrsc", "vrse", "vrsg", "wd  ", "whic", "why ", "wide", "wtxt*", "xprs",
            "\xA9" "cpy", "\xA9" "day", "\xA9" "dir", "\xA9" "ed1", "\xA9" "fmt", "\xA9" "inf", "\xA9" "prd",
            "\xA9" "prf", "\xA9" "req", "\xA9" "src", "\xA9" "wrt",
        };
        std::vector<AtomType> t;
        // Small numeric types are accepted as known atoms without children.
        for (uint32_t v : {0u, 1u, 4u, 5u, 6u, 0x64u, 0x65u, 0x66u, 0x67u})
            t.push_back({v, false});
        // A name of four letters has its terminator at index 4, so the test for '*' stays inside
        // the literal.
        for (const char* n : names)
            t.push_back({read_u32_be(n), n[4] == '*'});
        // find_atom uses a binary search, which needs this order.
        std::sort(t.begin(), t.end(), [](const AtomType& a, const AtomType& b) { return a.type < b.type; });
        return t;
    }();
    return table;
}

const AtomType* find_atom(uint32_t type)
{
    const auto& t = atom_table();
    auto it = std::lower_bound(t.begin(), t.end(), type, [](const AtomType& a, uint32_t v) { return a.type < v; });
    // lower_bound gives the first entry not below the type, so equality must still be checked.
    // Null means an unknown type.
    return it != t.end() && it->type == type ? &*it : nullptr;
}

// ---- switches, folders -----------------------------------------------------------

bool type_wanted(const QtModule* q, uint32_t type)
{
    switch (type) {
    case QT_MOV:
        return q->fm.enabled;
    case QT_MP4:
        // An MP4 may hold video or audio, and it needs both switches on.
        return q->fm.enabled && q->aac_enabled;
    case QT_JP2:
        return q->jp2_enabled && q->aac_enabled;
    default:
        // The M4 types other than MP4 follow the AAC switch alone, M4V included.
        return q->aac_enabled;
    }
}

Folder* type_folder(const QtModule* q, uint32_t type)
{
    switch (type) {
    case QT_M4A:
    case QT_M4P:
    case QT_M4B:
        return q->aac_folder;
    case QT_MP4:
        return q->mp4_folder;
    case QT_JP2:
        return q->jp2_folder;
    default:
        // M4V lands here and shares the QuickTime folder, although type_counter counts it with the
        // AAC files.
        return q->qt_folder;
    }
}

uint32_t* type_counter(const QtModule* q, uint32_t type)
{
    if (type == QT_JP2)
        return q->jp2_starts;
    // This range takes in MP4 as well, since its value 4 lies between M4A and M4V.
    if (type >= QT_M4A && type <= QT_M4V)
        return q->aac_starts;
    return q->qt_starts;
}

uint32_t brand_type(uint32_t brand)
{
    switch (brand) {
    case fourcc("M4A "):
        return QT_M4A;
    case fourcc("M4B "):
        return QT_M4B;
    case fourcc("isom"):
    case fourcc("iso2"):
    case fourcc("mp41"):
    case fourcc("mp42"):
        return QT_MP4;
    case fourcc("M4V "):
    case fourcc("M4VH"):
    case fourcc("M4VP"):
        return QT_M4V;
    case fourcc("jp2 "):
        return QT_JP2;
    default:
        // An unlisted brand counts as a plain movie. No brand leads to QT_M4P; that type comes
        // from the protection mark when the file is named.
        return QT_MOV;
    }
}

// Runs before each walk and again after the span is written, so no title, count or medium pointer
// carries over into the next file.
void clear_measure(QtModule* q)
{
    q->md = nullptr;
    q->start = q->furthest = q->limit = q->end = 0;
    q->type = 0;
    q->atoms = q->moovs = 0;
    q->last_type = 0;
    q->name[0] = '\0';
    q->protection = 0;
    q->drms_visits = 0;
}

// ---- start test --------------------------------------------------------------------

uint32_t qt_header_score(const uint8_t* data, int64_t len)
{
    // The first four bytes are the atom's size and the next four its type, so eight bytes are
    // needed to judge.
    if (len < 8)
        return score_word(24, 0);
    switch (read_u32_be(data + 4)) {
    case fourcc("ftyp"):
    case fourcc("mdat"):
    case fourcc("moov"):
    case fourcc("wide"):
        return score_word(24, 24);
    case fourcc("jP  "):
        return score_word(32, 32);
    default:
        return score_word(24, 0);
    }
}

// Only the atom types qt_header_score takes can pass: the byte masks then
// keep the start test off the blocks that could never be a start.
void qt_first_bytes(int position, uint8_t mask[256])
{
    // The first four bytes hold the size, which can be anything, so their masks are left as they
    // are.
    if (position < 4)
        return;
    memset(mask, 0, 256);
    for (const char* type : {"ftyp", "mdat", "moov", "wide", "jP  "})
        mask[static_cast<uint8_t>(type[position - 4])] = 1;
}

int qt_start_test(FileModule* m, const uint8_t* data, int64_t len)
{
    QtModule* q = qm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    // The real type is known only once the brand is read, so one of the two switches is enough
    // here. qt_write_span applies the exact rule for each type.
    if (!m->enabled && !q->aac_enabled)
        return 0;
    const uint32_t word = qt_header_score(data, len);
    // The low half of the word carries the match; zero there means that the first atom is not one
    // that opens a file.
    if (static_cast<int16_t>(word & 0xFFFF) <= 0)
        return 0;
    fm_record_start(m, cbr, md, 0, word);
    return 1;
}

// ---- metadata and protection -------------------------------------------------------

void qt_parse_meta(QtModule* q, int64_t at, int64_t size, bool inside, int32_t* track, char* title, int depth)
{
    // The call from qt_scan_udta starts at depth 0 and an "ilst" inside goes one deeper; the bound
    // stops data that nests further.
    if (depth > 2)
        return;
    Media* md = q->md;
    int64_t sum = 8;
    int64_t pos = at + 8;
    while (sum < size && pos < q->limit) {
        uint8_t h[8];
        // Only four bytes are read at first, since a zero word is stepped over alone. The second
        // read then continues at the medium's position to get the type.
        if (fm_read_at(md, pos, h, 4) != 0)
            return;
        const uint32_t word = read_u32_be(h);
        // A "meta" atom has a version word before its children. With the atom at 100, the zero
        // word at 108 is passed and the first child is read at 112.
        if (word == 0) {
            pos += 4;
            sum += 4;
            continue;
        }
        // A size below 8 cannot even cover its own header and would break the stepping.
        if (word < 8 || fm_read(md, h + 4, 4) != 0)
            return;
        const uint32_t type = read_u32_be(h + 4);
        if (!inside && type == fourcc("ilst")) {
            qt_parse_meta(q, pos, word, true, track, title, depth + 1);
        } else if (inside && word <= 254) {
            // An item of up to 254 bytes is loaded whole into this buffer; a larger one, such as
            // cover art, is stepped over. A title can therefore have at most 254 - 24 = 230 bytes.
            uint8_t item[256];
            if (fm_read_at(md, pos, item, static_cast<int32_t>(word)) != 0)
                return;
            if (type == fourcc("trkn") && word >= 28) {
                *track = read_u16_be(item + 26);
            } else if (type == fourcc("\xA9nam") && word > 24) {
                // The text follows 24 bytes of headers: 8 of the item, 8 of the data atom inside
                // it and 8 of type and locale. A size of 28 thus means a four-byte title.
                str_copy_bytes(title, 256, reinterpret_cast<const char*>(item + 24), word - 24);
            }
        }
        pos += word;
        sum += word;
    }
}

void qt_scan_udta(QtModule* q, int64_t at, int64_t size)
{
    Media* md = q->md;
    int32_t track = 0;
    char title[256] = {};
    int64_t pos = at + 8;
    while (pos < at + size) {
        uint8_t h[8];
        if (fm_read_at(md, pos, h, 8) != 0)
            break;
        const uint32_t sub = read_u32_be(h);
        if (sub < 8 || pos + 2 * static_cast<int64_t>(sub) > q->limit)
            break;
        if (read_u32_be(h + 4) == fourcc("meta"))
            qt_parse_meta(q, pos, sub, false, &track, title, 0);
        pos += sub;
    }
    // A track number alone gives no name. Track 7 with the title "Song" becomes "07 Song"; the
    // precision of 240 leaves room for the number in the 256-byte field.
    if (track > 0 && title[0])
        snprintf(q->name, sizeof q->name, "%02d %.240s", track, title);
    else if (title[0])
        snprintf(q->name, sizeof q->name, "%s", title);
}

// Searches depth first for a "drms" atom and sets the protection mark at the first hit, which also
// stops the loops of the outer levels.
void qt_find_drms(QtModule* q, int64_t from, int64_t to, int depth)
{
    if (depth > kMaxDepth)
        return;
    int64_t pos = from;
    while (pos < to && !q->protection && q->drms_visits < kMaxDrmsVisits) {
        ++q->drms_visits;
        uint8_t h[8];
        if (fm_read_at(q->md, pos, h, 8) != 0)
            return;
        const uint32_t size = read_u32_be(h);
        const uint32_t type = read_u32_be(h + 4);
        // Zero words appear as version fields and list terminators, so the search moves on by four
        // bytes and reads again.
        if (size == 0) {
            pos += 4;
            continue;
        }
        if (type == fourcc("drms")) {
            q->protection = 1;
            return;
        }
        // Only atoms marked as containers are entered; the data of others could look like atoms by
        // chance.
        const AtomType* a = find_atom(type);
        if (a && a->container) {
            // The sample table has a version word and an entry count after its header, so its
            // first entry starts at 8 + 4 + 4 = 16.
            if (type == fourcc("stsd"))
                qt_find_drms(q, pos + 16, pos + size - 8, depth + 1);
            else
                qt_find_drms(q, pos + 8, pos + size, depth + 1);
        }
        pos += size;
    }
}

// ---- the atom walk -------------------------------------------------------------------

bool key_in_paths(const FileModule* m, const Span* s)
{
    // Tells whether a span belongs to one of the types registered with this module's paths.
    // qt_walk lets such spans lie inside a movie instead of ending it there.
    if (!m->fm_paths)
        return false;
    auto** paths = reinterpret_cast<FmPath**>(m->fm_paths->data);
    const uint64_t key = fm_key(s->module, s->type_index);
    return fm_path_find_key(key, paths, m->fm_paths->count) != nullptr;
}

// A 64-bit size follows the header of an "mdat" whose size word is 1.
int large_size(QtModule* q, uint64_t* size)
{
    // Reads on from the medium's current position, so it must be called directly after the eight
    // header bytes were read.
    uint8_t b[8];
    if (int r = fm_read(q->md, b, 8))
        return r;
    *size = read_u64_be(b);
    // Returns -1 for a size above the QuickTime limit, which ends the walk as a failure.
    if (q->qt_max != 0 && *size > static_cast<uint64_t>(q->qt_max))
        return -1;
    return 0;
}

void count_atom(QtModule* q, uint32_t type, int64_t position)
{
    q->last_type = type;
    if (type == fourcc("moov"))
        q->moovs += 1;
    q->atoms += 1;
    // The first atom alone does not move the skip position.
    if (q->atoms >= 2)
        q->furthest = std::max(q->furthest, position);
}

// Walks the direct children of one container and counts them, without going deeper. Any result
// other than 0 ends the whole walk.
int qt_children(QtModule* q, CbrFileSystem* cbr, int64_t at, int64_t header, uint64_t size)
{
    int64_t pos = at + header;
    const int64_t end = at + static_cast<int64_t>(size);
    while (pos < end) {
        if (pos > q->limit)
            return -1;
        uint8_t h[8];
        if (int r = fm_read_at(q->md, pos, h, 8))
            return r;
        uint64_t csize = read_u32_be(h);
        const uint32_t ctype = read_u32_be(h + 4);
        // A zero size has no length to step by, so only its header is passed and the loop tries
        // again behind it.
        if (csize == 0) {
            cbr->span.flags |= SPAN_COMPLETE;
            pos += 8;
            continue;
        }
        int64_t after = pos + 8;
        if (csize == 1 && ctype == fourcc("mdat")) {
            if (int r = large_size(q, &csize))
                return r;
            after += 8;
        }
        if (!find_atom(ctype)) {
            // After five atoms and a "moov" the file is established, so an unknown type is passed
            // eight bytes at a time. Before that it is taken as proof that this is no such file.
            if (q->atoms >= 5 && q->moovs > 0) {
                pos += 8;
                continue;
            }
            return -1;
        }
        // Counted before the "udta" scan below, and with the position after the header, which may
        // become the skip position.
        count_atom(q, ctype, after);
        if (ctype == fourcc("udta"))
            qt_scan_udta(q, pos, static_cast<int64_t>(csize));
        pos += static_cast<int64_t>(csize);
    }
    return 0;
}

int qt_walk(QtModule* q, CbrFileSystem* cbr)
{
    Media* md = q->md;
    FileModule* m = &q->fm;
    q->start = media_tell(md);
    uint8_t peek[8];
    if (int r = fm_read(md, peek, 8))
        return r;
    const bool jp2 = read_u32_be(peek + 4) == fourcc("jP  ");
    q->type = QT_MOV;
    // The type is not known yet, so the larger of the two limits applies to the walk.
    q->limit = fm_size_limit(md, q->start, std::max(q->qt_max, q->aac_max));
    int64_t after = q->start;
    while (Span* s = cbr_next_span(cbr, nullptr, after, q->limit, SCORE_STRONG, nullptr)) {
        // Stops the search if the next span does not lie further on, which would otherwise repeat
        // without end.
        if (s->start <= after)
            break;
        // A movie may contain frames that look like files of their own, JPEG images for example,
        // so spans of the registered types are passed over. A JPEG 2000 file gets no such
        // exception: the first strong span after its start bounds it.
        if (!jp2 && key_in_paths(m, s)) {
            after = s->start;
            continue;
        }
        q->limit = s->start;
        break;
    }

    int64_t pos = q->start;
    for (;;) {
        const int64_t at = pos;
        if (at > q->limit || at < cbr->span.start) {
            // qt_write_span takes the medium's position as the end of a failed walk, so seeking to
            // the limit makes a file that runs past it end there.
            media_seek(md, q->limit);
            return -1;
        }
        uint8_t h[8];
        if (int r = fm_read_at(md, at, h, 8))
            return r;
        uint64_t size = read_u32_be(h);
        const uint32_t type = read_u32_be(h + 4);
        int64_t header = 8;
        if (size == 0) {
            cbr->span.flags |= SPAN_COMPLETE;
            // A size of 0 ends the chain. In JPEG 2000 it means that the last box runs to the end
            // of the file, whose length is unknown, so the limit serves as the end; otherwise the
            // end lies right after this header.
            q->end = q->type == QT_JP2 ? q->limit : at + 8;
            if (q->atoms >= 2)
                q->furthest = q->end;
            break;
        }
        if (size == 1 && type == fourcc("mdat")) {
            if (int r = large_size(q, &size))
                return r;
            // Eight bytes of header and eight of the large size.
            header = 16;
        }
        // A second "ftyp" opens the next file, so this one ends just before it. In JPEG 2000 the
        // "ftyp" regularly follows the "jP  " signature box, hence the exception.
        if (type == fourcc("ftyp") && q->atoms > 0 && q->last_type != fourcc("jP  ")) {
            q->end = at;
            break;
        }
        const AtomType* a = find_atom(type);
        if (!a) {
            // The same threshold as in qt_children, but at the top level an unknown type ends an
            // established file with success instead of being passed.
            if (q->atoms >= 5 && q->moovs > 0) {
                q->end = at + 8;
                cbr_set_skip_to(cbr, q->end);
                break;
            }
            return -1;
        }
        // Counting before the children are walked keeps last_type and the atom count in file
        // order.
        count_atom(q, type, at + header);
        if (a->container) {
            if (int r = qt_children(q, cbr, at, header, size))
                return r;
        }
        if (type == fourcc("ftyp")) {
            uint8_t brand[4];
            if (int r = fm_read_at(md, at + 8, brand, 4))
                return r;
            // The major brand is the first field after the atom header. Without an "ftyp" the type
            // stays QT_MOV, as older movies have none.
            q->type = brand_type(read_u32_be(brand));
        }
        const int64_t next = at + static_cast<int64_t>(size);
        // A huge 64-bit size turns negative or wraps when added; the walk must move forward, so it
        // fails here.
        if (next <= at)
            return -1;
        pos = next;
    }
    // Needs the final end, so it runs after the loop, and only when the walk succeeded.
    if (q->type != QT_JP2)
        qt_find_drms(q, q->start, q->end, 0);
    return 0;
}

void qt_write_span(QtModule* q, CbrFileSystem* cbr, int result)
{
    Span& s = cbr->span;
    // After a failure q->end may never have been set, so the place where reading stopped is used
    // instead.
    const int64_t position = result == 0 ? q->end : media_tell(q->md);
    // A failed walk may still yield a file: with at least three atoms, a wanted type and a
    // position past the start, the span is written and marked truncated.
    if (type_wanted(q, q->type) && q->atoms >= 3 && (s.flags & SPAN_MEASURED) && position > s.start) {
        s.type_index = static_cast<uint16_t>(q->type);
        if (result != 0) {
            s.end = position;
            s.flags |= SPAN_TRUNCATED;
        } else {
            s.end = q->end;
        }
        cbr_set_skip_to(cbr, q->furthest);
        // 0 stands for no stored name, so a slot from an earlier use is cleared first.
        s.data[0] = 0;
        if (q->name[0]) {
            const int32_t offset = cbr_store_name(cbr, q->name);
            if (offset > 0)
                s.data[0] = static_cast<uint32_t>(offset);
        }
        s.data[1] = static_cast<uint32_t>(q->protection);
        cbr_write_span(cbr);
        fm_count(type_counter(q, q->type));
    }
    // Must come last: it wipes the type, name and medium used above.
    clear_measure(q);
}

int qt_measure(FileModule* m)
{
    QtModule* q = qm_of(m);
    Media* md = fm_medium(m);
    CbrFileSystem* cbr = cbr_current(m);
    if (!md || !cbr)
        return 2;
    clear_measure(q);
    if (int r = fm_begin_measure(m, cbr, md, m->type_index))
        return r;
    q->md = md;
    const int r = qt_walk(q, cbr);
    // Called for failures too, because it decides whether a partial file is kept. The caller still
    // receives the result of the walk.
    qt_write_span(q, cbr, r);
    return r;
}

// ---- naming, preferences ---------------------------------------------------------------

int qt_name_file(FileModule* m, Span* span)
{
    QtModule* q = qm_of(m);
    if (!span)
        return -1;
    uint32_t type = span->type_index;
    // Protected audio is measured as M4A and gets its own extension only here; both types share
    // one folder.
    if (span->data[1] == 1 && type == QT_M4A)
        type = QT_M4P;
    // Keeps the index into kExtensions within the names that belong to a type.
    if (type > QT_JP2)
        type = QT_MOV;
    Folder* folder = type_folder(q, type);
    if (!folder)
        return -1;
    const char* ext = kExtensions[type];
    char stored[256] = {};
    // Larger than the final name, so that a long stored title, the dot and the extension fit
    // before the cut to 255 bytes below.
    char name[300];
    if (span->data[0] != 0 &&
        cbr_read_name(cbr_current(m), static_cast<int32_t>(span->data[0]), stored, sizeof stored) == 0 && stored[0])
        snprintf(name, sizeof name, "%s.%s", stored, ext);
    else
        snprintf(name, sizeof name, "QT%s.%s", folder_number_text(folder), ext);
    name[255] = '\0';
    return folder_add_file(folder, name, span);
}

// The categories, for classification.
char g_qt_dir[256];
// Filled by qt_load_prefs and read by qt_classify, so the preferences must be loaded first;
// registration sees to that.
char g_aac_dir[256];
char g_jp2_dir[256];

// The file types' paths (category, stem, extension); the preferences of each
// live on the node of its whole path.
constexpr const char* kQtTypePath = "Movies/QuickTime/QT.mov";
constexpr const char* kAacTypePath = "Audio/AAC/QT.m4a";
constexpr const char* kJp2TypePath = "Images/JPEG 2000/J.jp2";

void qt_load_prefs(FileModule* m)
{
    QtModule* q = qm_of(m);
    fm_localised(g_qt_dir, "Movies/QuickTime");
    fm_localised(g_aac_dir, "Audio/AAC");
    fm_localised(g_jp2_dir, "Images/JPEG 2000");
    char path[256];
    fm_load_common_prefs(m, fm_localised(path, kQtTypePath), "QuickTime", kQtMaxSize, PROP_DEF_INHERIT, "QT starts",
                         cbr_movies_folder(), "QuickTime", &q->qt_folder);
    // The common loader works on the base record, so its limit and counter are copied for use
    // beside those of the other types.
    q->qt_max = m->max_file_size;
    q->qt_starts = m->starts;
    PropNode* aac = fil_module_prop_node(fm_localised(path, kAacTypePath));
    fm_name_pref_node(aac, "AAC");
    q->aac_enabled = prop_define_int(aac, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT) != 0;
    q->aac_max = prop_define_int(aac, &prop_descs[PD_MAX_FILE_SIZE], kAacMaxSize, PROP_DEF_INHERIT);
    PropNode* jp2 = fil_module_prop_node(fm_localised(path, kJp2TypePath));
    fm_name_pref_node(jp2, "JPEG 2000");
    q->jp2_enabled = prop_define_int(jp2, &prop_descs[PD_ENABLED], 1, PROP_DEF_INHERIT) != 0;
    void* storage = nullptr;
    find_add_display_var("AAC starts", 6, cbr_folder_name(), "%lu", &storage);
    q->aac_starts = static_cast<uint32_t*>(storage);
    // Cleared so that a lookup that sets nothing leaves this counter null instead of pointing at
    // the AAC one.
    storage = nullptr;
    find_add_display_var("JP2 starts", 6, cbr_folder_name(), "%lu", &storage);
    q->jp2_starts = static_cast<uint32_t*>(storage);
    q->aac_folder = folder_child(cbr_audio_folder(), tr_cstr("AAC"), 1);
    q->mp4_folder = folder_child(cbr_movies_folder(), tr_cstr("MP4"), 1);
    q->jp2_folder = folder_child(cbr_images_folder(), tr_cstr("JPEG 2000"), 1);
}

void qt_zero(FileModule* m)
{
    QtModule* q = qm_of(m);
    // A counter that could not be set up is null and is skipped.
    for (uint32_t* c : {q->qt_starts, q->aac_starts, q->jp2_starts})
        if (c)
            *c = 0;
}

void qt_scan_begin(FileModule* m)
{
    // Loading comes first because it sets the counter pointers that qt_zero goes through.
    qt_load_prefs(m);
    qt_zero(m);
}

void qt_report_counts(FileModule* m, DArray* out)
{
    fm_report_starts(m, out);
}

int qt_classify(FileModule* m, const uint8_t* data, int64_t len, DArray* out)
{
    QtModule* q = qm_of(m);
    if (static_cast<int16_t>(qt_header_score(data, len) & 0xFFFF) <= 0)
        return 0;
    Media* md = fm_medium(m);
    const char* path = md ? media_path(md) : nullptr;
    // The header alone does not separate these types, so the extension of the medium's path
    // decides. Without a path the data counts as QuickTime.
    if (path && str_has_suffix_ci(path, ".m4a"))
        return fm_classify_entry(g_aac_dir, !q->aac_enabled, out);
    if (path && str_has_suffix_ci(path, ".jp2"))
        return fm_classify_entry(g_jp2_dir, !m->enabled, out);
    return fm_classify_entry(g_qt_dir, !m->enabled, out);
}

void qt_wildcards(PatternContext*, DArray* out)
{
    fm_add_patterns(out, {"*.mov", "*.MOV"});
}

}  // namespace

void qt_module_register()
{
    FileModule* m = fil_module_get(kQtId, sizeof(QtModule));
    if (!m)
        return;
    m->first_bytes = qt_first_bytes;
    m->start_test = qt_start_test;
    m->measure = qt_measure;
    m->classify = qt_classify;
    m->load_props = qt_load_prefs;
    m->scan_begin = qt_scan_begin;
    m->reset = qt_zero;
    m->report_counts = qt_report_counts;
    m->wildcards = qt_wildcards;
    m->name_file = qt_name_file;
    m->name_extensions = kExtensions;
    char dir[256];
    fil_module_register_fm_path(m, fm_localised(dir, kQtTypePath), QT_MOV);
    fil_module_register_fm_path(m, fm_localised(dir, kAacTypePath), QT_M4A);
    // These paths feed the list that key_in_paths searches: spans of these types may lie inside a
    // movie without ending it.
    for (const char* p : {"Movies/QuickTime", "Movies/MPEG", "Audio/AAC", "Movies/DV", "Documents/Formz v4",
                          "Images/JPEG"})
        fil_module_add_fm_path(m, fm_localised(dir, p));
    // Loaded once here so that folders, limits and category paths are set before the first scan
    // begins.
    qt_load_prefs(m);
}
