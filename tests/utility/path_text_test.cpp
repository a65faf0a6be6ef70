/*
 * Checks path handling and text helpers, mostly through tables of edge cases. Many functions exist
 * for std::string and for u8string, and the path tables feed the same row to both, so the two
 * forms cannot drift apart unnoticed. Text tests cover splitting, line extraction, prefixes,
 * suffixes, formatting and conversion from older encodings to UTF-8.
 */
#include <gtest/gtest.h>

#include "utility/path.h"
#include "utility/text.h"

using orvane::u8string;
using Parts = std::vector<std::string>;

namespace {
// Converts the parts so that both string forms compare against one expected list.
Parts to_std(const std::vector<u8string>& v)
{
    Parts out;
    for (const auto& s : v)
        out.push_back(s.str());
    return out;
}
}  // namespace

// Every row runs through the std::string and the u8string forms.
TEST(Path, EdgeTableInBothForms)
{
    struct Components {
        std::string path;
        int style;
        Parts want;
    };
    // The root is a part of its own, and repeated or trailing separators add no empty parts:
    // "/usr//bin/" gives "/", "usr" and "bin". In style 2 a device prefix stays joined to its
    // drive root, and a server name keeps its two leading backslashes.
    const Components comps[] = {
        {"/usr//bin/", 1, {"/", "usr", "bin"}},
        {"usr/bin", 0, {"usr", "bin"}},
        {"/", 1, {"/"}},
        {"C:\\dir\\file", 2, {"C:\\", "dir", "file"}},
        {"\\\\?\\C:\\dir", 2, {"\\\\?\\C:\\", "dir"}},
        {"\\\\server\\share\\x", 2, {"\\\\server", "share", "x"}},
        {"", 1, {}},
        {"/caf\xC3\xA9/x\xC3\xA9y", 1, {"/", "caf\xC3\xA9", "x\xC3\xA9y"}},
    };
    for (const auto& c : comps) {
        EXPECT_EQ(orvane::path_components_std(c.path, c.style), c.want) << c.path;
        EXPECT_EQ(to_std(orvane::path_components(u8string(c.path), c.style)), c.want) << c.path;
    }

    struct Remove {
        std::string path;
        int style;
        std::string want;
    };
    // Removal stops at the root, so "/" and a drive root come back unchanged. The separator before
    // the removed part goes too, unless it belongs to the root: "a/b/" becomes "a" but "/a"
    // becomes "/". A bare name leaves an empty path.
    const Remove removes[] = {
        {"/a", 1, "/"},         {"a/b/", 1, "a"},      {"a", 1, ""},
        {"//", 1, "/"},         {"C:\\dir", 2, "C:\\"}, {"C:\\", 2, "C:\\"},
        {"\\\\?\\C:\\dir", 2, "\\\\?\\C:\\"},           {"", 1, ""},
        {"/", 0, "/"},          {"/\xC3\xA9t\xC3\xA9/\xC3\xA0", 1, "/\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& r : removes) {
        std::string s = r.path;
        orvane::path_remove_last_component_std(s, r.style);
        EXPECT_EQ(s, r.want) << r.path;
        u8string u(r.path);
        orvane::path_remove_last_component(u, r.style);
        EXPECT_EQ(u.str(), r.want) << r.path;
    }

    struct Append {
        std::string path, comp, want;
    };
    // A separator is added only when neither side supplies one, and none is taken away: "a/" with
    // "/b" keeps both slashes. If either side is empty the other comes back alone, with no stray
    // separator.
    const Append appends[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
        {"", "b", "b"},    {"a", "", "a"},     {"a/", "/b", "a//b"},
    };
    for (const auto& a : appends) {
        std::string s = a.path;
        orvane::path_append_std(s, a.comp, 0);
        EXPECT_EQ(s, a.want);
        u8string u(a.path);
        orvane::path_append(u, u8string(a.comp), 0);
        EXPECT_EQ(u.str(), a.want);
    }
    std::string win = "C:";
    orvane::path_append_std(win, "x", 2);
    EXPECT_EQ(win, "C:\\x");

    EXPECT_EQ(orvane::path_join_std("a", ""), "a");
    EXPECT_EQ(orvane::path_join(u8string("a"), u8string()).str(), "a");
    EXPECT_EQ(orvane::path_join(u8string(), u8string("n")).str(), "n");
    EXPECT_EQ(orvane::path_join_std("/x", "y", "z"), "/x/y/z");

    struct Root {
        std::string path;
        int style;
        bool want;
    };
    // The whole path must be exactly a root. "C:" lacks its backslash, "//" is no root although
    // removal reduces it to "/", and "/" counts in style 1 but not in styles 2 and 3.
    const Root roots[] = {
        {"/", 1, true},  {"C:\\", 2, true},  {"\\\\?\\C:\\", 2, true},
        {"C:", 2, false}, {"/", 2, false},   {"//", 1, false}, {"/", 3, false},
    };
    for (const auto& r : roots) {
        EXPECT_EQ(orvane::path_is_root_std(r.path, r.style), r.want) << r.path;
        EXPECT_EQ(orvane::path_is_root(u8string(r.path), r.style), r.want) << r.path;
    }

    EXPECT_EQ(orvane::path_last_component_std("/", 1), "/");
    EXPECT_EQ(orvane::path_last_component(u8string("a/b/"), 1).str(), "b");
    EXPECT_EQ(orvane::path_last_component_std("", 1), "");
    EXPECT_EQ(orvane::path_prefix_std("\\\\.\\PhysicalDrive0"), "\\\\.\\");
    EXPECT_EQ(orvane::path_prefix(u8string("\\\\host")).str(), "\\\\");
    EXPECT_TRUE(orvane::path_has_prefixed_drive(u8string("\\\\.\\D:")));
    // The index counts code points, not bytes: the two letters before the drive take four bytes,
    // yet the drive starts at 2. The literal is split because the C would otherwise be read as
    // part of the hex escape.
    EXPECT_TRUE(orvane::path_is_drive_root_at(u8string("\xC3\xA9\xC3\xA9" "C:\\"), 2));
}

TEST(Text, SplittingRules)
{
    struct Case {
        std::string in;
        int mode;
        Parts want;
    };
    // In mode 0 a single delimiter at the start or end adds no empty part, but a second one beside
    // it does: ":a" gives one part and "::a" gives two. Mode 1 drops empty parts altogether.
    const Case cases[] = {
        {"a::b", 0, {"a", "", "b"}}, {":a", 0, {"a"}},  {"::a", 0, {"", "a"}}, {"a:", 0, {"a"}},
        {"a::", 0, {"a", ""}},       {"", 0, {}},       {":", 0, {}},          {"::a", 1, {"a"}},
        {"a::b", 1, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Parts out;
        orvane::split_range(c.in.begin(), c.in.end(), ":", out, c.mode);
        EXPECT_EQ(out, c.want) << c.in << " mode " << c.mode;
        std::vector<u8string> uout;
        u8string u(c.in);
        orvane::split_code_points(u.begin(), u.end(), u8string(":"), uout, c.mode);
        EXPECT_EQ(to_std(uout), c.want) << c.in;
    }
    // A non-ASCII delimiter splits on code points.
    std::vector<u8string> out;
    u8string u("a\xC3\xA9" "b\xC3\xA9");
    orvane::split_code_points(u.begin(), u.end(), u8string("\xC3\xA9"), out, 0);
    EXPECT_EQ(to_std(out), (Parts{"a", "b"}));
}

TEST(Text, LinesPrefixesFormatting)
{
    // A successful call moves one line out of the buffer and strips LF or CR LF. "rest" has no
    // line end yet, so the third call returns false and leaves it there for more input to
    // complete.
    std::string buf = "one\r\ntwo\nrest";
    std::string line;
    EXPECT_TRUE(orvane::take_line(buf, line));
    EXPECT_EQ(line, "one");
    EXPECT_TRUE(orvane::take_line(buf, line));
    EXPECT_EQ(line, "two");
    EXPECT_FALSE(orvane::take_line(buf, line));
    EXPECT_EQ(buf, "rest");

    u8string p("/Volumes/card/DCIM");
    // Both "/Volumes" and "/" begin this path; the more specific one, listed earlier, is expected.
    EXPECT_EQ(orvane::first_prefix(p, u8string("/x"), u8string("/Volumes"), u8string("/")).str(), "/Volumes");
    EXPECT_EQ(orvane::first_prefix(p, u8string("/x"), u8string("/y"), u8string("/z")).str(), "");

    EXPECT_EQ(orvane::format_string("%d-%s", 7, "x"), "7-x");
    // The length is in code points: five bytes here, but four characters.
    EXPECT_EQ(orvane::format_u8string("%s", "caf\xC3\xA9").length(), 4u);
    EXPECT_TRUE(orvane::format_u8string("%s", "").empty());
    EXPECT_TRUE(orvane::ends_with(u8string("photo.JPG"), u8string(".JPG")));
    // A suffix longer than the text must give false rather than compare from before its start.
    EXPECT_FALSE(orvane::ends_with(u8string("a"), u8string("ab")));
    EXPECT_TRUE(orvane::ends_with(u8string("caf\xC3\xA9"), u8string("f\xC3\xA9")));
}

TEST(Text, LegacyEncodings)
{
    // Length -1 reads up to the zero unit, so the Z after it never shows. Other lengths count
    // bytes: 4 covers two UTF-16 units. The surrogate pair becomes one four-byte UTF-8 character.
    const unsigned char le[] = {'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 'Z', 0};
    EXPECT_EQ(orvane::string_from_encoding(le, orvane::kEncodingUTF16LE, -1), "A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(orvane::string_from_encoding(le, orvane::kEncodingUTF16LE, 4), "A\xC3\xA9");
    const unsigned char be[] = {0, 'h', 0, 'i'};
    EXPECT_EQ(orvane::string_from_encoding(be, orvane::kEncodingUTF16BE, 4), "hi");
    const unsigned char lone[] = {0x00, 0xD8, 'a', 0};
    // An unpaired surrogate makes the whole result empty, including the valid letter after it.
    // Three bytes, which end in half a unit, do the same below.
    EXPECT_EQ(orvane::string_from_encoding(lone, orvane::kEncodingUTF16LE, 4), "");
    EXPECT_EQ(orvane::string_from_encoding(be, orvane::kEncodingUTF16BE, 3), "");
    const unsigned char mac[] = {0x8E, 0xA5, 0xDB, 'x', 0};
    EXPECT_EQ(orvane::string_from_encoding(mac, orvane::kEncodingMacRoman, -1), "\xC3\xA9\xE2\x80\xA2\xE2\x82\xAC" "x");
    const unsigned char latin[] = {0xE9, 0xFF};
    EXPECT_EQ(orvane::string_from_encoding(latin, orvane::kEncodingLatin1, 2), "\xC3\xA9\xC3\xBF");
    EXPECT_EQ(orvane::string_from_encoding(latin, 9, 2), "");
}
