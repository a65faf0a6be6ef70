/*
 * Pins down how u8string validates, composes, edits, walks, compares, searches and hashes text.
 * Lengths and positions count code points, while str() and the expected literals are UTF-8 bytes,
 * so U+00E9 has length 1 but is the two bytes C3 A9. Text enters either as bytes or, through
 * cps(), as code points, and the two routes normalise under different conditions. Several
 * operations also have separate ASCII and general routes whose edge results differ, so a change to
 * one route needs the rows for both.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include <utf8.h>

#include "utility/u8string.h"

using orvane::u8string;
static constexpr size_t npos = u8string::npos;

namespace {
// Takes the code-point route, which lets a test name a character such as U+0301 without spelling
// out its bytes.
u8string cps(std::u32string s)
{
    return u8string(s);
}
}  // namespace

TEST(U8String, ConstructionValidatesAndNormalises)
{
    EXPECT_THROW(
        {
            try {
                u8string(static_cast<const char*>(nullptr));
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "u8string NULL");
                // Rethrown for the outer EXPECT_THROW, which would otherwise report that nothing
                // was thrown.
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(u8string(static_cast<const uint32_t*>(nullptr)), std::invalid_argument);
    EXPECT_TRUE(u8string("", 0).empty());
    // A length of 0 reads the C string up to its terminating null instead of giving empty text.
    EXPECT_EQ(u8string("abc", 0).str(), "abc");

    try {
        // C3 opens a two-byte sequence, but 28 is not a continuation byte (80 to BF). The
        // exception reports the lead byte.
        u8string("\xC3\x28");
        FAIL() << "no throw";
    } catch (const utf8::invalid_utf8& e) {
        EXPECT_EQ(e.utf8_octet(), 0xC3);
        EXPECT_STREQ(e.what(), "Invalid UTF-8");
    }

    u8string composed("e\xCC\x81");  // e + U+0301
    EXPECT_EQ(composed.str(), "\xC3\xA9");
    EXPECT_EQ(composed.length(), 1u);
    EXPECT_EQ(u8string("\xC3\xA9").str(), "\xC3\xA9");
    u8string x("x\xCC\x81");  // no precomposed form exists
    EXPECT_EQ(x.length(), 2u);
    EXPECT_EQ(x.str(), "x\xCC\x81");

    // Code-point constructors always normalise; byte constructors only with marks.
    u8string angstrom;
    // U+212B becomes U+00C5 (C3 85) on this route. The same character given as bytes two lines
    // below holds no combining mark and keeps its three bytes.
    angstrom.push_back(0x212B);
    EXPECT_EQ(angstrom.str(), "\xC3\x85");
    EXPECT_EQ(u8string("\xE2\x84\xAB").str(), "\xE2\x84\xAB");
    EXPECT_THROW(u8string(std::u32string(1, char32_t(0xD800))), utf8::invalid_code_point);
    // One past U+10FFFF, the last code point; the D800 above is a surrogate, which is not a
    // character by itself.
    const uint32_t tooHigh[] = {0x110000};
    EXPECT_THROW(u8string(tooHigh, 1), utf8::invalid_code_point);

    std::string moved = "e\xCC\x81 moved";
    EXPECT_EQ(u8string(std::move(moved)).str(), "\xC3\xA9 moved");
}

TEST(U8String, AppendInsertReplaceErase)
{
    u8string e("e");
    // Append composes across the seam: the final e and the added mark become one code point.
    e.append(cps(U"\u0301"));
    EXPECT_EQ(e.str(), "\xC3\xA9");
    EXPECT_EQ(e.length(), 1u);

    u8string ab("ab");
    ab.replace(1, 1, cps(U"\u0301"));
    EXPECT_EQ(ab.str(), "a\xCC\x81");  // replace never renormalises
    u8string r("abc");
    // A position equal to the length is accepted, and the count of 5 is cut to what is there, so
    // this acts as an append.
    r.replace(3, 5, u8string("de"));
    EXPECT_EQ(r.str(), "abcde");
    u8string r2 = cps(U"\u00e9bc");
    // Position 1 is the b, although it starts at byte 2 because é takes two bytes.
    r2.replace(1, 1, u8string("XYZ"));
    EXPECT_EQ(r2.str(), "\xC3\xA9XYZc");
    EXPECT_THROW(r2.replace(9, 1, u8string("q")), std::out_of_range);

    u8string nonAscii = cps(U"a\u00e9");
    try {
        nonAscii.insert(nonAscii.length() + 1, u8string("z"));
        FAIL();
    } catch (const std::out_of_range& ex) {
        EXPECT_STREQ(ex.what(), "u8string insert");
    }
    nonAscii.insert(1, u8string("--"));
    EXPECT_EQ(nonAscii.str(), "a--\xC3\xA9");
    EXPECT_EQ(nonAscii.length(), 4u);

    u8string abc("abc");
    u8string mark = cps(U"\u0301");
    // At the front there is no base letter for the mark to join, so it stays separate and the
    // returned iterator points at it.
    auto it = abc.insert(abc.begin(), mark.begin(), mark.end());
    // The literal is split because a, b and c are hex digits and would be read as part of the \x81
    // escape.
    EXPECT_EQ(abc.str(), "\xCC\x81" "abc");
    EXPECT_TRUE(it == abc.begin());
    u8string ea("ea");
    // The mark merges into the e before it, so the returned iterator points at the composed é and
    // not at a separate mark.
    auto it2 = ea.insert(ea.iterator_at_byte(1), 0x301);
    EXPECT_EQ(ea.str(), "\xC3\xA9" "a");
    EXPECT_EQ(*it2, 0xE9u);

    u8string p = cps(U"a\u00e9");
    p.pop_back();
    EXPECT_EQ(p.str(), "a");
    EXPECT_EQ(p.length(), 1u);
    u8string empty;
    empty.pop_back();
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.length(), 0u);

    u8string er = cps(U"h\u00e9llo");
    // Removes é and the first l by code points; the call below gives no count and erases to the
    // end.
    er.erase(1, 2);
    EXPECT_EQ(er.str(), "hlo");
    er.erase(1);
    EXPECT_EQ(er.str(), "h");

    u8string self("ab");
    // Source and destination are the same object, so append must not read text it has already
    // changed or moved.
    self.append(self);
    EXPECT_EQ(self.str(), "abab");
    EXPECT_EQ(self.length(), 4u);
}

TEST(U8String, AtAndIterators)
{
    u8string s = cps(U"a\u00e9b");
    EXPECT_EQ(s.at(1), 0xE9u);
    // Past the end, at() returns 0xFFFFFFFF, which no valid code point can equal, instead of
    // throwing.
    EXPECT_EQ(s.at(s.length()), 0xFFFFFFFFu);
    EXPECT_EQ(s.at(npos), 0xFFFFFFFFu);

    auto it = s.begin();
    ++it;
    ++it;
    EXPECT_EQ(*it, U'b');
    EXPECT_EQ(it.steps(), 2);
    ++it;
    EXPECT_TRUE(it == s.end());
    // Iterators check their bounds: stepping past either end throws and does not read outside the
    // text.
    EXPECT_THROW(++it, utf8::not_enough_room);
    auto b = s.begin();
    EXPECT_THROW(--b, utf8::not_enough_room);
    u8string other("zz");
    EXPECT_THROW((void)(s.begin() == other.begin()), std::logic_error);
    // The position must lie between the two bounds that follow it. The string has 4 bytes, so
    // offset 10 is refused.
    EXPECT_THROW(u8string::iterator(s.data() + 10, s.data(), s.data() + s.size()), std::out_of_range);
    EXPECT_EQ(u8string(s.iterator_at_byte(1), s.end()).str(), "\xC3\xA9" "b");
    EXPECT_EQ(s.to_utf16(), std::u16string(u"a\u00e9b"));
    // U+1F600 lies above U+FFFF and needs a surrogate pair, hence two units.
    EXPECT_EQ(cps(U"\U0001F600").to_utf16().size(), 2u);
}

// One table for compare, find and rfind, ASCII and general routes.
TEST(U8String, CompareAndFindTable)
{
    struct Case {
        const char* what;
        size_t got;
        size_t want;
    };
    u8string eacute = cps(U"\u00e9");
    u8string abc("abc"), ABC("ABC");
    u8string nonAsciiAbc = cps(U"abc\u00e9");
    // Shifts a result of -1, 0 or 1 up by one so that it fits the size_t column beside the
    // positions: 0 means less, 1 equal, 2 greater.
    auto cmp = [](const u8string& a, const u8string& b, bool fold) { return static_cast<size_t>(a.compare(b, fold) + 1); };
    // é sorts before f because it is compared as e plus a mark, though its code point E9 is above
    // 66. KELVIN SIGN is canonically K, so it matches even without folding. Ł is U+0141, whose low
    // byte is that of A, so narrowing it to a byte would wrongly find it at 0. An empty needle at
    // the end gives the position on the ASCII route but npos on the general one. With rfind
    // bounded at 1, the match at 2 starts too late and the one at 0 wins.
    const Case cases[] = {
        {"é vs f, no fold (decomposition order)", cmp(eacute, u8string("f"), false), 0},
        {"ABC vs abc folded", cmp(ABC, abc, true), 1},
        {"ABC vs abc exact", cmp(ABC, abc, false), 0},
        {"abc < abcd", cmp(abc, u8string("abcd"), false), 0},
        {"abcd > abc", cmp(u8string("abcd"), abc, false), 2},
        {"É vs é folded", cmp(cps(U"\u00c9"), eacute, true), 1},
        {"ANGSTROM SIGN equals Å (canonical equivalence)", cmp(u8string("\xE2\x84\xAB"), cps(U"\u00c5"), false), 1},
        {"range compare", static_cast<size_t>(nonAsciiAbc.compare(1, 2, u8string("bc")) + 1), 1},
        {"find Ł in ABC", ABC.find(0x141, 0, false), npos},
        {"find KELVIN in K", u8string("K").find(0x212A, 0, false), 0},
        {"find KELVIN in k folded", u8string("k").find(0x212A, 0, true), 0},
        {"find string folded", nonAsciiAbc.find(u8string("BC"), 0, true), 1},
        {"find string exact miss", nonAsciiAbc.find(u8string("BC"), 0, false), npos},
        {"find é after start", cps(U"\u00e9x\u00e9").find(eacute, 1, false), 2},
        {"empty needle at end, non-ASCII", nonAsciiAbc.find(u8string(), nonAsciiAbc.length(), false), npos},
        {"empty needle at end, ASCII", abc.find(u8string(), 3, false), 3},
        {"empty needle inside, non-ASCII", nonAsciiAbc.find(u8string(), 2, false), 2},
        {"rfind empty needle non-ASCII", nonAsciiAbc.rfind(u8string()), npos},
        {"rfind ASCII", u8string("abcabc").rfind(u8string("bc")), 4},
        {"rfind non-ASCII", cps(U"\u00e9a\u00e9a").rfind(cps(U"\u00e9a")), 2},
        {"rfind non-ASCII bounded", cps(U"\u00e9a\u00e9a").rfind(cps(U"\u00e9a"), 1), 0},
        {"rfind non-ASCII miss", cps(U"\u00e9a").rfind(u8string("zz")), npos},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(U8String, HashAndEqualityKeys)
{
    // The explicit size keeps the bytes after the embedded null. The two keys differ only there:
    // they hash alike but compare unequal, so the set must keep both.
    u8string a(std::string("key\0one", 7));
    u8string b(std::string("key\0two", 7));
    EXPECT_EQ(std::hash<u8string>()(a), std::hash<u8string>()(b));
    EXPECT_NE(a, b);
    std::unordered_set<u8string> set{a, b};
    EXPECT_EQ(set.size(), 2u);
}

TEST(U8String, ValidityAndConcurrentLength)
{
    bool ascii = false;
    EXPECT_TRUE(u8string::is_valid_utf8(std::string("plain"), &ascii));
    EXPECT_TRUE(ascii);
    // The flag still holds true from the call above, so this also proves that it gets overwritten.
    EXPECT_TRUE(u8string::is_valid_utf8("\xC3\xA9", &ascii));
    EXPECT_FALSE(ascii);
    EXPECT_FALSE(u8string::is_valid_utf8(std::string("\xFF")));

    u8string s = cps(U"\u00e9\u00e9\u00e9\u00e9");
    // Drops the cached length so that the four threads all have to obtain it again at once. Each
    // writes its own slot in results, which leaves the string as the only shared state under test.
    s.invalidate_length();
    std::vector<std::thread> threads;
    std::vector<size_t> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = s.length(); });
    for (auto& t : threads)
        t.join();
    for (size_t r : results)
        EXPECT_EQ(r, 4u);
}
