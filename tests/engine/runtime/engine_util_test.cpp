/*
 * Exercises the engine's small C helpers for files, paths, devices and text against real files and
 * fixed byte arrays. The folder tests build a tree in a TempDir, call one helper and check both
 * its return code and what is left on disk, because a refusal must also leave everything in place.
 * The device tests replace sysfs and the mount table with files made up here and pass their paths
 * in. The path and text tests are mostly tables of inputs and exact results. The workspace name is
 * process-wide state that recursive_delete consults, so it has to be set before a deletion and
 * cleared afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/engine_util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Sets the workspace name for one test and clears it afterwards.
struct WorkspaceName {
    explicit WorkspaceName(const char* name) { engine_set_workspace_name(name); }
    ~WorkspaceName() { engine_set_workspace_name(""); }
};

mode_t mode_of(const std::string& p)
{
    struct stat st;
    stat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type, so results compare
    // directly with values such as 0700.
    return st.st_mode & 07777;
}

}  // namespace

TEST(RecursiveDelete, RemovesOnlyInsideTheWorkspaceAndNeverFollowsLinks)
{
    lutest::TempDir dir;
    WorkspaceName ws("LumiretWorkspace");
    std::string root = dir / "LumiretWorkspace";
    fs::create_directories(root + "/Scan.01/sub");
    lutest::write_file(root + "/Scan.01/sub/a", "a");
    std::string outside = dir / "outside";
    fs::create_directories(outside);
    lutest::write_file(outside + "/keep", "keep");
    fs::create_symlink(outside, root + "/Scan.01/link");
    fs::create_symlink(outside, root + "/Scan.02");

    struct Refused {
        std::string path;
        const char* why;
    };
    // The third path does contain the workspace component, and only resolving ".." shows that it
    // ends elsewhere. The fourth lies in the workspace by name, but is itself a link to a folder
    // outside.
    const Refused refused[] = {
        {outside, "no workspace component"},
        {root, "the workspace itself"},
        {root + "/../outside", "leads out through .."},
        {root + "/Scan.02", "a link as the target"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(recursive_delete(r.path.c_str()), -12);
    }
    // Checked before the successful deletion, so that a refused call that had already removed
    // something is noticed.
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_TRUE(fs::exists(root + "/Scan.01/sub/a"));

    EXPECT_EQ(recursive_delete((root + "/Scan.01").c_str()), 0);
    EXPECT_FALSE(fs::exists(root + "/Scan.01"));
    EXPECT_EQ(lutest::read_file(outside + "/keep"), "keep") << "the inner link was removed, not followed";
    // A path inside the workspace that does not exist gives -1, distinct from the -12 of a
    // refusal.
    EXPECT_EQ(recursive_delete((root + "/missing").c_str()), -1);

    // Clears the name early. The same kind of path that was deleted above is now refused, so an
    // unset name means that nothing may be deleted.
    engine_set_workspace_name("");
    fs::create_directories(root + "/Scan.03");
    EXPECT_EQ(recursive_delete((root + "/Scan.03").c_str()), -12) << "no workspace name set";
}

TEST(RenameAside, MovesToTheFirstFreeNumber)
{
    lutest::TempDir dir;
    std::string photo = dir / "photo.jpg";
    EXPECT_EQ(rename_aside(photo.c_str()), 0) << "a free name needs nothing";

    lutest::write_file(photo, "new");
    lutest::write_file(dir / "photo-01.jpg", "old");
    // Number 01 is occupied, so the file goes to 02 and the older copy is not overwritten.
    EXPECT_EQ(rename_aside(photo.c_str()), 0);
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_EQ(lutest::read_file(dir / "photo-02.jpg"), "new");
    EXPECT_EQ(lutest::read_file(dir / "photo-01.jpg"), "old");

    // The extension belongs to the last component only.
    fs::create_directories(dir / "a.b");
    // The only dot is in the folder name. Taking it for an extension would put the number into
    // "a.b" instead of giving "noext-01".
    lutest::write_file(dir / "a.b/noext", "x");
    EXPECT_EQ(rename_aside((dir / "a.b/noext").c_str()), 0);
    EXPECT_TRUE(fs::exists(dir / "a.b/noext-01"));

    // Every name taken: the file stays and the caller hears of it.
    lutest::write_file(photo, "stays");
    // Fills 01 to 99, the whole two-digit range, so that no candidate is left. The two copies made
    // earlier are overwritten here.
    for (int n = 1; n <= 99; ++n) {
        char name[32];
        snprintf(name, sizeof name, "photo-%02d.jpg", n);
        lutest::write_file(dir / name, "taken");
    }
    EXPECT_EQ(rename_aside(photo.c_str()), -1);
    EXPECT_EQ(lutest::read_file(photo), "stays");
}

TEST(Folders, MakeWritableDirProbesAndNeverOpensUp)
{
    lutest::TempDir dir;
    std::string made = dir / "new/ws";
    EXPECT_EQ(make_writable_dir(made.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(made));
    // Folders created by the helper are private to their owner, while an existing one below only
    // loses write access for group and others.
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_FALSE(fs::exists(made + "/0")) << "the probe file is removed";

    std::string open_dir = dir / "open";
    fs::create_directories(open_dir);
    // chmod is not subject to the umask, so the folder really starts out at 0777 and the drop to
    // 0755 is the helper's doing.
    chmod(open_dir.c_str(), 0777);
    EXPECT_EQ(make_writable_dir(open_dir.c_str()), 0);
    EXPECT_EQ(mode_of(open_dir), 0755u);

    lutest::write_file(dir / "file", "x");
    EXPECT_EQ(make_writable_dir((dir / "file").c_str()), -4);
}

TEST(Folders, CreateMeasureAndEmpty)
{
    lutest::TempDir dir;
    EXPECT_EQ(mkdirs((dir / "a/b/c").c_str()), 0);
    EXPECT_EQ(mkdirs_parent((dir / "x/y/file.txt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(dir / "x/y"));
    EXPECT_FALSE(fs::exists(dir / "x/y/file.txt"));
    // The bytes FF and FE never occur in UTF-8, so the path is rejected as text with -12 before it
    // can name a folder.
    EXPECT_EQ(mkdirs("\xff\xfe"), -12);
    lutest::write_file(dir / "x/f", std::string(100, 'f'));
    EXPECT_EQ(mkdirs((dir / "x/f/g").c_str()), -4) << "a file in the way";

    lutest::write_file(dir / "a/one", std::string(10, '1'));
    lutest::write_file(dir / "a/b/c/two", std::string(20, '2'));
    fs::create_symlink(dir / "x/f", dir / "a/link");
    // Two files of 10 and 20 bytes make 30. Following the link to the 100-byte file "x/f" would
    // give 130.
    EXPECT_EQ(dir_tree_size((dir / "a").c_str()), 30) << "links are not counted";
    EXPECT_EQ(dir_tree_size((dir / "missing").c_str()), 0);

    // The tree holds a link to "x/f". The check after next makes sure that only the link went and
    // not its target.
    EXPECT_EQ(dir_remove_tree((dir / "a").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "x/f"));
    // Emptying a folder that is not there counts as success, as its size above counts as 0.
    EXPECT_EQ(dir_empty((dir / "missing").c_str()), 0);

    EXPECT_EQ(path_exists((dir / "x").c_str()), 1);
    EXPECT_EQ(is_directory((dir / "x").c_str()), 1);
    EXPECT_EQ(is_regular_file((dir / "x/f").c_str()), 1);
    // A dangling link tells the two calls apart: path_exists looks at the target, path_lexists at
    // the link itself.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(path_exists((dir / "dangling").c_str()), 0);
    EXPECT_EQ(path_lexists((dir / "dangling").c_str()), 1);
}

TEST(Paths, SplitDirnameAndStrip)
{
    int n = 0;
    // The leading slash yields an empty first part, but the doubled and the trailing slash add
    // none. The array and its strings belong to the caller, who releases them with the same count.
    char** parts = path_split("/a//b/", &n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(parts[0], "");
    EXPECT_STREQ(parts[1], "a");
    EXPECT_STREQ(parts[2], "b");
    free_string_array(parts, n);
    EXPECT_EQ(path_split("", &n), nullptr);
    EXPECT_EQ(n, 0);

    struct Case {
        const char* in;
        const char* dirname;
        const char* stripped;
    };
    // The two functions differ on extra slashes. For "/a/b//" dirname ignores the trailing ones
    // and gives "/a", while stripping only gets back to "/a/b". For "a//b" stripping leaves "a/",
    // where dirname gives "a". A bare "a" becomes "." in one and an empty string in the other.
    const Case cases[] = {
        {"a", ".", ""},         {"/a/b//", "/a", "/a/b"}, {"/a/b", "/a", "/a"},  {"/a", "/", "/"},
        {"/", "/", "/"},        {"a/b", "a", "a"},        {"a//b", "a", "a/"},   {"//a", "/", "/"},
        {"", ".", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        ASSERT_EQ(path_dirname(c.in, out, sizeof out), 0);
        EXPECT_STREQ(out, c.dirname);
        char buf[64];
        // path_strip_last edits its argument in place, so the literal is copied into a writable
        // buffer first.
        strcpy(buf, c.in);
        path_strip_last(buf);
        EXPECT_STREQ(buf, c.stripped);
    }
    char tiny[1];
    // The answer "." needs two bytes with its terminator. A buffer that is too small is an error,
    // not a cut result.
    EXPECT_EQ(path_dirname("a", tiny, 1), -1);

    EXPECT_STREQ(path_basename("/x/y.tar.gz"), "y.tar.gz");
    EXPECT_STREQ(path_extension("/x/y.tar.gz"), "gz");
    EXPECT_EQ(path_extension("/x.d/y"), nullptr);
    char s[] = "/x.d/y";
    strip_extension(s);
    EXPECT_STREQ(s, "/x") << "cuts at the last dot wherever it is";
    EXPECT_STREQ(path_relative_to("/ws/scan/a", "/ws"), "scan/a");
    // "/ws" is a textual prefix of "/wsx/a" but not a parent folder, so the match has to end at a
    // component boundary.
    EXPECT_EQ(path_relative_to("/wsx/a", "/ws"), nullptr);
    char* joined = path_join_dup("/ws", "b");
    EXPECT_STREQ(joined, "/ws/b");
    free(joined);
    EXPECT_EQ(path_join_dup("/ws", "\xff"), nullptr);
}

TEST(Paths, SameFile)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "f", "x");
    EXPECT_EQ(same_file_path((dir / "f").c_str(), (dir.path() + "//f").c_str()), 1);
    EXPECT_EQ(same_file_path((dir / "f").c_str(), (dir / "g").c_str()), 0);
    // Neither spelling exists on disk, so the match can only come from the cleaned-up paths and
    // not from the file's identity.
    EXPECT_EQ(same_file_path((dir / "g").c_str(), (dir.path() + "/./g").c_str()), 1);
    EXPECT_EQ(same_file_path((dir / "g").c_str(), (dir / "h").c_str()), 0);
}

TEST(Devices, SameOrSliceIsDecidedBySysfs)
{
    lutest::TempDir sys;
    // Builds one sysfs entry: a folder with its "dev" file, nested in the parent's folder for a
    // partition, and a link to it under class/block. The number 1:1 is the same for all entries,
    // so only the nesting can decide.
    auto disk = [&](const std::string& name, const std::string& parent = "", int number = 0) {
        std::string d = parent.empty() ? sys / ("devices/block/" + name) : sys / ("devices/block/" + parent + "/" + name);
        fs::create_directories(d);
        lutest::write_file(d + "/dev", "1:1\n");
        if (number)
            lutest::write_file(d + "/partition", std::to_string(number) + "\n");
        fs::create_directories(sys / "class/block");
        fs::create_symlink(d, sys / ("class/block/" + name));
    };
    disk("sdb");
    disk("sdb1", "sdb", 1);
    disk("sdc");
    disk("sdc1", "sdc", 1);
    disk("mmcblk1");
    disk("mmcblk12");
    disk("mmcblk12p1", "mmcblk12", 1);

    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // The order matters: the first path must be a whole disk, so "sdb1" against itself gives 0.
    // "mmcblk1" is a prefix of "mmcblk12p1" by name only, and "sdz" has no sysfs entry, so similar
    // names prove nothing.
    const Case cases[] = {
        {"/dev/sdb", "/dev/sdb1", 1},        {"/dev/sdb", "/dev/sdb", 1},   {"/dev/sdb", "/dev/sdc1", 0},
        {"/dev/mmcblk1", "/dev/mmcblk12p1", 0}, {"/dev/mmcblk12", "/dev/mmcblk12p1", 1},
        {"/dev/sdb1", "/dev/sdb1", 0},       {"/dev/sdz", "/dev/sdz1", 0},  {"/tmp/sdb", "/dev/sdb1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(dev_is_same_or_slice(c.a, c.b, sys.path().c_str()), c.want);
    }
}

TEST(Devices, MountedIsDecidedByDeviceNumber)
{
    // Any block device node of this machine will do; its number goes into a
    // made-up mount table.
    std::string node;
    for (const char* candidate : {"/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
        struct stat st;
        if (stat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
            node = candidate;
            break;
        }
    }
    if (node.empty())
        GTEST_SKIP() << "no block device node";
    struct stat st;
    stat(node.c_str(), &st);
    // st_rdev is the number of the device the node stands for; st_dev would be that of the file
    // system holding the node. The mount table writes it as "major:minor" in its third field.
    std::string mm = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    lutest::TempDir dir;
    std::string ro = dir / "ro", rw = dir / "rw", other = dir / "other";
    lutest::write_file(ro, "36 25 " + mm + " / /media/card ro,nosuid - vfat /dev/whatever ro\n");
    lutest::write_file(rw, "36 25 " + mm + " / /media/card rw - vfat /dev/r-name rw\n");
    lutest::write_file(other, "36 25 250:99 / /media/card rw - vfat " + node + " rw\n");
    // The first two tables name another source than the node, so a hit can only come from the
    // number. With the second argument set to 1, only a writable mount counts, and the "ro" line
    // no longer matches.
    EXPECT_EQ(dev_is_mounted(node.c_str(), 0, ro.c_str()), 1);
    EXPECT_EQ(dev_is_mounted(node.c_str(), 1, ro.c_str()), 0);
    EXPECT_EQ(dev_is_mounted(node.c_str(), 1, rw.c_str()), 1);
    EXPECT_EQ(dev_is_mounted(node.c_str(), 0, other.c_str()), 0) << "the source name alone does not count";
    EXPECT_EQ(dev_is_mounted((dir / "ro").c_str(), 0, ro.c_str()), 0) << "not a device";
}

TEST(Text, ConversionToUtf8)
{
    char out[16];
    const uint8_t ab_be[] = {0, 'A', 0, 'B'};
    char three[3];
    // The second argument counts bytes and the third picks the encoding: 2 is big-endian and 1
    // little-endian 16-bit text. "AB" and its terminator fill the three bytes exactly.
    EXPECT_EQ(unicode_to_utf8(ab_be, 4, 2, three, sizeof three), 0);
    EXPECT_STREQ(three, "AB");

    const uint8_t e_le[] = {0xE9, 0x00, 'x', 0};
    // E9 becomes the two bytes C3 A9, because code points from 80 to 7FF take two bytes in UTF-8.
    EXPECT_EQ(unicode_to_utf8(e_le, 4, 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "\xC3\xA9x");
    // Room for the first byte of "é" only: the character is left out whole.
    char two[2];
    EXPECT_EQ(unicode_to_utf8(e_le, 4, 1, two, sizeof two), 0);
    EXPECT_STREQ(two, "");
    const uint8_t a_e_le[] = {'a', 0, 0xE9, 0x00};
    char small[3];
    // "a", the two bytes of "é" and the terminator would need four bytes. With three the text ends
    // after "a", and the call still returns 0.
    EXPECT_EQ(unicode_to_utf8(a_e_le, 4, 1, small, sizeof small), 0);
    EXPECT_STREQ(small, "a");

    const uint8_t mac[] = {0x8E};
    EXPECT_EQ(unicode_to_utf8(mac, 1, 3, out, sizeof out), 0);
    EXPECT_STREQ(out, "\xC3\xA9");
    const uint8_t latin[] = {0xE9, 'z'};
    EXPECT_EQ(latin1_to_utf8(latin, 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "\xC3\xA9z");
    const uint16_t units[] = {0x263A};
    EXPECT_EQ(utf16_to_utf8(units, 1, out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "\xE2\x98\xBA");

    // Three bytes cannot hold whole 16-bit units, and a length of 0 is refused as well. An
    // encoding number that is not known has its own code, -15.
    EXPECT_EQ(unicode_to_utf8(ab_be, 3, 2, out, sizeof out), -1);
    EXPECT_EQ(unicode_to_utf8(ab_be, 0, 2, out, sizeof out), -1);
    EXPECT_EQ(unicode_to_utf8(ab_be, 4, 5, out, sizeof out), -15);
}

TEST(Text, StringsAndBytes)
{
    const uint8_t b[] = {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // Bits are counted from the top of the first byte: skipping the 4 bits of A in AB CD leaves
    // BC.
    EXPECT_EQ(get_bits(b, 4, 8), 0xBCu);
    EXPECT_EQ(get_bits(b, 0, 1), 1u);
    // Starts at the last bit of AB and reaches into the fifth byte: 1 followed by the top 30 bits
    // of CD123456 is 40000000 + 33448D15 = 73448D15.
    EXPECT_EQ(get_bits(b, 7, 31), 0x73448D15u);
    EXPECT_EQ(read_u16_be(b), 0xABCD);
    EXPECT_EQ(read_u32_be(b), 0xABCD1234u);
    EXPECT_EQ(read_u64_be(b), 0xABCD123456789ABCull);
    EXPECT_EQ(read_u16_le(b), 0xCDAB);
    EXPECT_EQ(read_u32_le(b), 0x3412CDABu);
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 0), 7);
    EXPECT_EQ(is_ascii("abc", 3), 1);
    EXPECT_EQ(is_ascii("a\xC3\xA9", 3), 0);

    char dst[4];
    // The result is the number of bytes written with the terminator, so a cut copy into four bytes
    // returns 4 and a size of 0 returns 0.
    EXPECT_EQ(str_copy(dst, "ab", sizeof dst), 3u);
    EXPECT_EQ(str_copy(dst, "abcdef", sizeof dst), 4u);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(str_copy(dst, "x", 0), 0u);
    // dst still holds "abc", so without a terminator of its own this copy would read back as
    // "wxc".
    str_copy_bytes(dst, sizeof dst, "wxyz", 2);
    EXPECT_STREQ(dst, "wx");

    char t[] = " \t hi there \r\n";
    str_trim(t);
    EXPECT_STREQ(t, "hi there");
    char u[] = "aB\xC3\xA9z";
    str_toupper(u);
    // Case changes touch ASCII letters only. Altering C3 or A9 would break the UTF-8 sequence.
    EXPECT_STREQ(u, "AB\xC3\xA9Z");
    str_tolower(u);
    EXPECT_STREQ(u, "ab\xC3\xA9z");
    EXPECT_EQ(str_has_suffix_ci("PHOTO.JPG", ".jpg"), 1);
    EXPECT_EQ(str_has_suffix_ci("g", ".jpg"), 0);
    EXPECT_EQ(str_has_suffix_ci(nullptr, ".jpg"), 0);
    EXPECT_EQ(str_has_prefix("abc", "ab"), 1);
    EXPECT_EQ(str_equal("a", nullptr), 0);
    char* f = format_alloc("%s-%02d", "x", 3);
    EXPECT_STREQ(f, "x-03");
    // Takes the address of the pointer so that it can set it to null after freeing.
    free_null(reinterpret_cast<void**>(&f));
    EXPECT_EQ(f, nullptr);
    // The bound is 1.6e9 seconds in microseconds, so a clock returning seconds or milliseconds
    // would fail.
    EXPECT_GT(time_usec(), 1600000000000000LL);
}
