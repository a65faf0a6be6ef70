/*
 * Holds text as UTF-8 bytes with two derived facts, an ASCII flag and a cached code-point count,
 * which decide between plain byte operations and slower decoding. Text from outside is checked by
 * scan_bytes or encoded by utf8::append, and composed by nfc where needed, before it is kept.
 * Every change must leave count_ at -1 or at the right value, because length() trusts it. ascii_
 * may be false for pure ASCII text, which just takes the slower path, but must not be true for
 * other text. Iterators point into bytes_, so they do not outlive a change to the string.
 */
#include "utility/u8string.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <utf8.h>
#include <utf8proc.h>

namespace orvane {

namespace {

bool has_combining_class(uint32_t cp)
{
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class != 0;
}

struct ScanResult {
    bool ascii;
    bool markFree;
};

// Validates the bytes and tells whether they are all ASCII and free of
// combining marks. Throws utf8::invalid_utf8 with the first byte of the first
// bad sequence.
ScanResult scan_bytes(const char* begin, const char* end)
{
    const char* p = begin;
    // Pure ASCII needs no decoding and no property lookup. At the first byte of 0x80 or above the
    // second loop takes over from the same place, so the ASCII prefix is not read twice.
    while (p < end && static_cast<unsigned char>(*p) < 0x80)
        ++p;
    if (p == end)
        return {true, true};
    bool markFree = true;
    while (p < end) {
        const char* start = p;
        uint32_t cp = 0;
        if (utf8::internal::validate_next(p, end, cp) != utf8::internal::UTF8_OK)
            throw utf8::invalid_utf8(static_cast<uint8_t>(*start));
        // Once a mark is found the lookup is skipped, but the loop runs on because the remaining
        // bytes must still be validated.
        if (cp >= 0x80 && markFree && has_combining_class(cp))
            markFree = false;
    }
    return {false, markFree};
}

// Returns the composed form of the bytes, so e followed by U+0301 comes back as U+00E9. The length
// is passed explicitly, which lets NUL characters inside the text survive.
std::string nfc(const std::string& bytes)
{
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                      static_cast<utf8proc_ssize_t>(bytes.size()), &out,
                                      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM)
            throw std::bad_alloc();
        throw utf8::invalid_utf8(static_cast<uint8_t>(0));
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    // utf8proc_map allocates its result with malloc, so it is released with free once it has been
    // copied.
    std::free(out);
    return result;
}

// The bytes must not be empty: utf8::next throws at the end of its range. Callers check for that
// first.
uint32_t first_code_point(const std::string& bytes)
{
    auto it = bytes.begin();
    return utf8::next(it, bytes.end());
}

// std::string::compare may return any magnitude, while u8string::compare promises -1, 0 or 1.
int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

}  // namespace

size_t decompose_code_point(uint32_t cp, bool fold, uint32_t out[8])
{
    int boundclass = 0;
    utf8proc_int32_t buf[8];
    int options = UTF8PROC_DECOMPOSE | (fold ? UTF8PROC_CASEFOLD : 0);
    utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8,
                                                 static_cast<utf8proc_option_t>(options), &boundclass);
    // utf8proc returns the length it needs even when that exceeds the buffer, so a result above 8
    // means buf is incomplete and must not be copied.
    if (n > 8)
        throw std::runtime_error("UTF decomp buffer overflow");
    if (n < 0) {
        if (n == UTF8PROC_ERROR_NOMEM)
            throw std::bad_alloc();
        throw std::runtime_error("Unknown UTF decomp error");
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i)
        out[i] = static_cast<uint32_t>(buf[i]);
    return static_cast<size_t>(n);
}

// A decomposition that is a prefix of the other sorts first. U+00E9 becomes 0065 0301, so it sorts
// after e (same start, longer) and before f (0065 is below 0066).
int compare_code_points(uint32_t a, uint32_t b, bool fold)
{
    if (a < 128 && b < 128 && !fold)
        return a < b ? -1 : (a > b ? 1 : 0);
    // Decomposition would fail on a value that is no valid code point, so such a value is answered
    // here with -1 and does not throw.
    if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(a)) ||
        !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(b)))
        return -1;
    uint32_t da[8], db[8];
    size_t na = decompose_code_point(a, fold, da);
    size_t nb = decompose_code_point(b, fold, db);
    for (size_t i = 0; i < na && i < nb; ++i) {
        if (da[i] != db[i])
            return da[i] > db[i] ? 1 : -1;
    }
    if (na == nb)
        return 0;
    return na > nb ? 1 : -1;
}

uint32_t to_lower(uint32_t cp)
{
    return static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// ---- iterator ----

u8string::iterator::iterator(const char* pos, const char* start, const char* end)
    : pos_(pos), start_(start), end_(end)
{
    // Checks the range only; that pos stands on the first byte of a sequence is up to the caller.
    if (pos < start || pos > end)
        throw std::out_of_range("Invalid utf-8 iterator position");
}

uint32_t u8string::iterator::operator*() const
{
    // Decodes through a copy so that reading does not advance the iterator. At the end of the
    // range utf8::next throws, as it does in operator++.
    const char* p = pos_;
    return utf8::next(p, end_);
}

u8string::iterator& u8string::iterator::operator++()
{
    utf8::next(pos_, end_);
    ++steps_;
    return *this;
}

u8string::iterator u8string::iterator::operator++(int)
{
    iterator old = *this;
    ++*this;
    return old;
}

u8string::iterator& u8string::iterator::operator--()
{
    utf8::prior(pos_, start_);
    --steps_;
    return *this;
}

u8string::iterator u8string::iterator::operator--(int)
{
    iterator old = *this;
    --*this;
    return old;
}

bool u8string::iterator::operator==(const iterator& other) const
{
    // Iterators over two equal strings still have different ranges, so comparing them throws and
    // does not return false. Changing a string can have the same effect on iterators taken before
    // and after.
    if (start_ != other.start_ || end_ != other.end_)
        throw std::logic_error("Comparing utf-8 iterators defined with different ranges");
    return pos_ == other.pos_;
}

// ---- construction ----

u8string::u8string() : count_(-1), ascii_(true) {}

// A len of 0 means the text ends at its first NUL, so an empty piece of a longer buffer cannot be
// passed as length 0. With a nonzero len, NUL characters inside are kept.
u8string::u8string(const char* s, size_t len) : count_(-1), ascii_(true)
{
    if (!s)
        throw std::invalid_argument("u8string NULL");
    bytes_.assign(s, len ? len : std::strlen(s));
    init_validated(false, nullptr);
}

u8string::u8string(const std::string& s) : bytes_(s), count_(-1), ascii_(true)
{
    init_validated(false, nullptr);
}

u8string::u8string(std::string&& s) : count_(-1), ascii_(true)
{
    init_validated(true, &s);
}

// A count of 0 asks for the code points up to a terminating zero. ascii_ stays false even when
// every value is below 128, as nothing here checks for that. utf8::append throws on an invalid
// code point.
u8string::u8string(const uint32_t* cps, size_t count) : count_(-1), ascii_(false)
{
    if (!cps)
        throw std::invalid_argument("u8string NULL");
    if (count == 0)
        while (cps[count] != 0)
            ++count;
    for (size_t i = 0; i < count; ++i)
        utf8::append(cps[i], std::back_inserter(bytes_));
    bytes_ = nfc(bytes_);
}

u8string::u8string(const std::u32string& s) : count_(-1), ascii_(false)
{
    for (char32_t c : s)
        utf8::append(static_cast<uint32_t>(c), std::back_inserter(bytes_));
    bytes_ = nfc(bytes_);
}

// The bytes come from text that was already validated, so just the ASCII flag is worked out again.
// Both iterators must belong to the same string.
u8string::u8string(const iterator& first, const iterator& last)
    : bytes_(first.base(), last.base()), count_(-1), ascii_(true)
{
    for (unsigned char c : bytes_) {
        if (c >= 0x80) {
            ascii_ = false;
            break;
        }
    }
}

u8string::u8string(const u8string& other) : bytes_(other.bytes_), count_(other.count_.load()), ascii_(other.ascii_)
{
}

u8string::u8string(u8string&& other) noexcept
    : bytes_(std::move(other.bytes_)), count_(other.count_.load()), ascii_(other.ascii_)
{
    // The source is left as a proper empty string. Its old count would be wrong for the cleared
    // bytes, so it goes back to -1, meaning not known.
    other.bytes_.clear();
    other.count_.exchange(-1);
    other.ascii_ = true;
}

u8string& u8string::operator=(u8string other) noexcept
{
    // The parameter is already a copy or a moved value, so swapping handles self-assignment, and a
    // copy that throws does so before this string is touched.
    swap(other);
    return *this;
}

// With src null the text is already in bytes_ and is checked in place. With src set it is checked
// where it lies and taken over afterwards, so a throw for bad bytes leaves the caller's string as
// it was. Text without combining marks skips nfc and keeps its spelling.
void u8string::init_validated(bool maySteal, std::string* src)
{
    const std::string& s = src ? *src : bytes_;
    ScanResult r = scan_bytes(s.data(), s.data() + s.size());
    ascii_ = r.ascii;
    if (r.ascii || r.markFree) {
        if (src)
            bytes_ = maySteal ? std::move(*src) : *src;
    } else {
        bytes_ = nfc(s);
    }
}

void u8string::normalize()
{
    bytes_ = nfc(bytes_);
    // Composing can merge code points, two into one for e and U+0301, so the cached count no
    // longer holds.
    count_.exchange(-1);
}

std::string u8string::take()
{
    std::string out = std::move(bytes_);
    bytes_.clear();
    count_.exchange(0);
    ascii_ = true;
    return out;
}

// ---- access ----

size_t u8string::length() const
{
    // The count is worked out on first use and kept until a change resets it. It is mutable and
    // atomic because this const method writes it; two readers that both find -1 store the same
    // number.
    int64_t c = count_.load();
    if (c >= 0)
        return static_cast<size_t>(c);
    size_t n = ascii_ ? bytes_.size() : utf8::distance(bytes_.begin(), bytes_.end());
    count_.exchange(static_cast<int64_t>(n));
    return n;
}

u8string::iterator u8string::begin() const
{
    const char* b = bytes_.data();
    return iterator(b, b, b + bytes_.size());
}

u8string::iterator u8string::end() const
{
    const char* b = bytes_.data();
    return iterator(b + bytes_.size(), b, b + bytes_.size());
}

// The offset must be the start of a code point; the iterator constructor checks only that it is
// within the bytes.
u8string::iterator u8string::iterator_at_byte(size_t offset) const
{
    const char* b = bytes_.data();
    return iterator(b + offset, b, b + bytes_.size());
}

// Walks n code points, so the cost grows with n. Going past the end makes utf8::next throw, which
// is how an excessive position surfaces in the callers that do not check it against length().
const char* u8string::step(const char* from, size_t n) const
{
    const char* end = bytes_.data() + bytes_.size();
    for (size_t i = 0; i < n; ++i)
        utf8::next(from, end);
    return from;
}

size_t u8string::byte_offset_of(size_t pos) const
{
    return static_cast<size_t>(step(bytes_.data(), pos) - bytes_.data());
}

uint32_t u8string::at(size_t index) const
{
    // An index past the end yields 0xFFFFFFFF, which is no valid code point and so cannot be
    // mistaken for text.
    if (index >= length())
        return 0xFFFFFFFFu;
    const char* p = step(bytes_.data(), index);
    return utf8::next(p, bytes_.data() + bytes_.size());
}

std::u16string u8string::to_utf16() const
{
    std::u16string out;
    // Code points above U+FFFF become surrogate pairs, so the result can have more units than
    // length() reports.
    utf8::utf8to16(bytes_.begin(), bytes_.end(), std::back_inserter(out));
    return out;
}

std::u32string u8string::to_utf32() const
{
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound and the output
    // does not need to grow.
    out.reserve(bytes_.size());
    utf8::utf8to32(bytes_.begin(), bytes_.end(), std::back_inserter(out));
    return out;
}

bool u8string::is_valid_utf8(const std::string& s, bool* ascii)
{
    try {
        ScanResult r = scan_bytes(s.data(), s.data() + s.size());
        if (ascii)
            *ascii = r.ascii;
        return true;
    } catch (const utf8::invalid_utf8&) {
        if (ascii)
            *ascii = false;
        return false;
    }
}

bool u8string::is_valid_utf8(const char* s, bool* ascii)
{
    if (!s) {
        if (ascii)
            *ascii = false;
        return false;
    }
    return is_valid_utf8(std::string(s), ascii);
}

// ---- changes ----

u8string& u8string::append(const u8string& other)
{
    if (ascii_ && other.ascii_) {
        bytes_.append(other.bytes_);
        // In pure ASCII text bytes and code points are the same number, so the count can be stored
        // at once.
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    if (other.bytes_.empty())
        return *this;
    std::string added = other.bytes_;  // other may be *this
    ascii_ = false;
    count_.exchange(-1);
    bytes_.append(added);
    // A leading mark may belong to the last letter already here: e followed by an added U+0301
    // must become the single code point U+00E9. The early return for empty text above is what
    // makes first_code_point usable.
    if (has_combining_class(first_code_point(added)))
        normalize();
    return *this;
}

void u8string::push_back(uint32_t cp)
{
    if (cp <= 127 && ascii_) {
        bytes_.push_back(static_cast<char>(cp));
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return;
    }
    // The explicit count of 1 matters for cp 0: with a count of 0 the constructor would look for a
    // terminator beyond this one variable.
    append(u8string(&cp, 1));
}

void u8string::pop_back()
{
    size_t n = length();
    if (n <= 1) {
        clear();
        return;
    }
    // A last byte with the high bit set ends a multi-byte sequence, which has to go as a whole.
    // For the bytes 61 C3 A9, prior steps back to offset 1 and both C3 and A9 are erased.
    if (!ascii_ && (static_cast<unsigned char>(bytes_.back()) & 0x80)) {
        const char* b = bytes_.data();
        const char* e = b + bytes_.size();
        utf8::prior(e, b);
        bytes_.erase(static_cast<size_t>(e - b));
    } else {
        bytes_.pop_back();
    }
    // Subtracting is right only because length() above has just filled the cache; from -1 it would
    // give a false state.
    count_.fetch_sub(1);
}

u8string& u8string::erase(size_t pos, size_t count)
{
    if (ascii_) {
        bytes_.erase(pos, count);
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    size_t n = length();
    const char* b = step(bytes_.data(), pos);
    const char* e = bytes_.data() + bytes_.size();
    // For npos, or a count reaching beyond the text, e stays at the end and everything from pos on
    // is removed.
    if (count != npos && pos + count <= n)
        e = step(b, count);
    size_t off = static_cast<size_t>(b - bytes_.data());
    size_t len = static_cast<size_t>(e - b);
    count_.exchange(-1);
    bytes_.erase(off, len);
    return *this;
}

u8string& u8string::insert(size_t pos, const u8string& other)
{
    if (ascii_ && other.ascii_) {
        if (pos > bytes_.size())
            throw std::out_of_range("u8string insert");
        bytes_.insert(pos, other.bytes_);
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    size_t n = length();
    if (pos > n)
        throw std::out_of_range("u8string insert");
    u8string copy(other);  // other may be *this
    // Both iterators must come from the same named copy, since two different objects would fail
    // the range check in the insert called here.
    insert(iterator_at_byte(byte_offset_of(pos)), copy.begin(), copy.end());
    return *this;
}

u8string::iterator u8string::insert(const iterator& at, uint32_t cp)
{
    if (cp < 128 && ascii_) {
        size_t off = static_cast<size_t>(at.base() - bytes_.data());
        bytes_.insert(off, 1, static_cast<char>(cp));
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return iterator_at_byte(off);
    }
    u8string one(&cp, 1);
    return insert(at, one.begin(), one.end());
}

// The iterator at must belong to this string as it is now, because its byte offset is taken from
// the raw pointer. The result normally points at the inserted text, but when a leading mark forces
// composing it points at the code point before it, which may have absorbed the mark.
u8string::iterator u8string::insert(const iterator& at, const iterator& first, const iterator& last)
{
    (void)(first == last);  // throws when the two come from different ranges
    size_t off = static_cast<size_t>(at.base() - bytes_.data());
    // Copied before bytes_ changes, since first and last may point into this very string.
    std::string added(first.base(), last.base());
    bytes_.insert(off, added);
    ascii_ = false;
    count_.exchange(-1);
    if (!added.empty() && has_combining_class(first_code_point(added))) {
        if (off == 0) {
            normalize();
            return begin();
        }
        const char* b = bytes_.data();
        const char* p = b + off;
        utf8::prior(p, b);
        // The offset before the insertion point is saved because composing replaces the bytes.
        // Inserting U+0301 after e at offset 1 gives prev 0, where U+00E9 then stands.
        size_t prev = static_cast<size_t>(p - b);
        normalize();
        return iterator_at_byte(prev < bytes_.size() ? prev : bytes_.size());
    }
    return iterator_at_byte(off);
}

u8string& u8string::replace(size_t pos, size_t len, const u8string& other)
{
    size_t n = length();
    if (pos == n)
        return append(other);
    if (ascii_ && other.ascii_) {
        if (pos > bytes_.size())
            throw std::out_of_range("u8string replace");
        bytes_.replace(pos, len, other.bytes_);
        count_.exchange(static_cast<int64_t>(bytes_.size()));
        return *this;
    }
    if (pos > n)
        throw std::out_of_range("u8string replace");
    // Takes a copy because other may be this string.
    std::string added = other.bytes_;
    const char* b = step(bytes_.data(), pos);
    const char* e = bytes_.data() + bytes_.size();
    // pos is below n here, so n - pos cannot wrap. With n 5, pos 3 and len 10, the test 10 < 2
    // fails and e stays at the end.
    if (len != npos && len < n - pos)
        e = step(b, len);
    size_t off = static_cast<size_t>(b - bytes_.data());
    bytes_.replace(off, static_cast<size_t>(e - b), added);
    count_.exchange(-1);
    ascii_ = false;
    return *this;
}

void u8string::clear()
{
    bytes_.clear();
    count_.exchange(0);
    ascii_ = true;
}

void u8string::swap(u8string& other) noexcept
{
    bytes_.swap(other.bytes_);
    // Count and flag must travel with the bytes they describe.
    int64_t mine = count_.exchange(other.count_.load());
    other.count_.exchange(mine);
    std::swap(ascii_, other.ascii_);
}

// ---- comparison and search ----

int u8string::compare(const u8string& other, bool fold) const
{
    return compare(0, npos, other, 0, npos, fold);
}

int u8string::compare(size_t pos, size_t len, const u8string& other, bool fold) const
{
    return compare(pos, len, other, 0, npos, fold);
}

// Positions and lengths are code points, and a length beyond the end is cut to it. Unfolded ASCII
// text can be compared by bytes because byte order and code-point order agree there; other text is
// decoded and compared pair by pair, so canonically equal spellings of one code point match.
int u8string::compare(size_t pos, size_t len, const u8string& other, size_t otherPos, size_t otherLen,
                      bool fold) const
{
    if (!fold && ascii_ && other.ascii_)
        return sign(bytes_.compare(pos, len, other.bytes_, otherPos, otherLen));

    auto range = [](const u8string& s, size_t p, size_t l, const char*& b, const char*& e) {
        const char* end = s.bytes_.data() + s.bytes_.size();
        b = s.step(s.bytes_.data(), p);
        e = b;
        if (l == npos) {
            e = end;
            return;
        }
        for (size_t i = 0; i < l && e < end; ++i)
            utf8::next(e, end);
    };
    const char *ab, *ae, *bb, *be;
    range(*this, pos, len, ab, ae);
    range(other, otherPos, otherLen, bb, be);
    while (ab < ae && bb < be) {
        uint32_t ca = utf8::next(ab, ae);
        uint32_t cb = utf8::next(bb, be);
        int r = compare_code_points(ca, cb, fold);
        if (r != 0)
            return r;
    }
    // All pairs were equal, so the text that ran out first is the smaller one.
    if (ab >= ae)
        return bb >= be ? 0 : -1;
    return 1;
}

// Returns a code-point index. Outside the ASCII path both texts are decoded to UTF-32 so that
// candidates can be indexed directly. Folding compares one code point with one, so U+00DF, which
// folds to two letters, does not match the text ss.
size_t u8string::find(const u8string& needle, size_t start, bool fold) const
{
    if (!fold && ascii_ && needle.ascii_)
        return bytes_.find(needle.bytes_, start);
    std::u32string hay = to_utf32();
    std::u32string ndl = needle.to_utf32();
    size_t n = hay.size();
    size_t s = start < n ? start : n;
    if (ndl.empty())
        return s != n ? s : npos;
    for (size_t cand = s; cand < n; ++cand) {
        // From here on the rest of the text is shorter than the needle, and later candidates leave
        // even less.
        if (n - cand < ndl.size())
            return npos;
        size_t i = 0;
        for (; i < ndl.size(); ++i) {
            bool same = fold ? compare_code_points(hay[cand + i], ndl[i], true) == 0 : hay[cand + i] == ndl[i];
            if (!same)
                break;
        }
        if (i == ndl.size())
            return cand;
    }
    return npos;
}

// Outside the byte search, code points match by decomposition, so even ASCII text can match a cp
// above 127: U+212A decomposes to the letter K.
size_t u8string::find(uint32_t cp, size_t start, bool fold) const
{
    if (!fold && ascii_ && cp < 128)
        return bytes_.find(static_cast<char>(cp), start);
    size_t n = length();
    size_t s = start < n ? start : n;
    const char* p = step(bytes_.data(), s);
    const char* end = bytes_.data() + bytes_.size();
    for (size_t i = s; p < end; ++i) {
        if (compare_code_points(utf8::next(p, end), cp, fold) == 0)
            return i;
    }
    return npos;
}

size_t u8string::rfind(const u8string& needle, size_t pos) const
{
    if (ascii_ && needle.ascii_)
        return bytes_.rfind(needle.bytes_, pos);
    if (needle.empty())
        return npos;
    std::u32string hay = to_utf32();
    std::u32string ndl = needle.to_utf32();
    size_t n = hay.size();
    if (n == 0 || ndl.size() > n)
        return npos;
    // pos limits where a match may start, while the loop walks the end of the match downwards.
    // With 5 code points, a needle of 2 and pos 1, endIdx begins at 3 and the first start tried is
    // 1; with npos it begins at 5.
    size_t lastStart = pos < n - 1 ? pos : n - 1;
    size_t endIdx = ndl.size() + lastStart < n ? ndl.size() + lastStart : n;
    // The needle is not empty here, so endIdx stops at or above 0 and the unsigned countdown
    // cannot wrap.
    for (; endIdx >= ndl.size(); --endIdx) {
        size_t i = ndl.size();
        size_t j = endIdx;
        while (i > 0 && hay[j - 1] == ndl[i - 1]) {
            --i;
            --j;
        }
        if (i == 0)
            return j;
    }
    return npos;
}

u8string operator+(const u8string& a, const u8string& b)
{
    u8string r(a);
    r.append(b);
    return r;
}

std::ostream& operator<<(std::ostream& os, const u8string& s)
{
    return os << s.str();
}

}  // namespace orvane
