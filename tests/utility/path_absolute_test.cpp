/*
 * Checks how a path splits into stem, extension and file name, and how a path becomes absolute
 * when its tail may not exist. The second test builds a small tree with a symbolic link in a
 * temporary directory and enters it to try relative paths, so it has to go back before deleting
 * the tree.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "utility/path.h"

namespace fs = std::filesystem;

TEST(PathNames, ExtensionAndFileName)
{
    struct Case {
        std::string path, ext, stem, name;
    };
    // Only the last dot of the last component counts: "a.tar.gz" gives "a.tar" and "gz", while the
    // dot in "/w.d/plain" is ignored. A trailing slash is dropped first, so "rel/dir/" names
    // "dir".
    const Case cases[] = {
        {"/w/ScanEngineLog.txt", "txt", "ScanEngineLog", "ScanEngineLog.txt"},
        {"/w/a.tar.gz", "gz", "a.tar", "a.tar.gz"},
        {"/w.d/plain", "", "plain", "plain"},
        {"/w/.txt", "txt", "", ".txt"},
        {"name.", "", "name", "name."},
        {"rel/dir/", "", "dir", "dir"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvane::path_extension_std(c.path), c.ext) << c.path;
        EXPECT_EQ(orvane::path_file_name(c.path, false), c.stem) << c.path;
        EXPECT_EQ(orvane::path_file_name(c.path, true), c.name) << c.path;
    }
}

TEST(PathNames, AbsoluteOfPathsThatMayNotExist)
{
    char tmpl[] = "/tmp/lu-abs-XXXXXX";
    // Resolves links in the temporary path itself, which would otherwise make the expected strings
    // differ from the resolved ones.
    const std::string dir = fs::canonical(mkdtemp(tmpl)).string();
    fs::create_directory(dir + "/real");
    fs::create_directory_symlink(dir + "/real", dir + "/alias");
    std::ofstream(dir + "/real/file") << "x";

    EXPECT_EQ(orvane::path_absolute_std(dir + "/alias/file"), dir + "/real/file");
    EXPECT_EQ(orvane::path_absolute_std(dir + "/alias/./new.log"), dir + "/real/new.log");
    // None of a, b and c exists: the part that does is resolved and the rest is appended
    // unchanged.
    EXPECT_EQ(orvane::path_absolute_std(dir + "/alias/a/b/c"), dir + "/real/a/b/c");
    EXPECT_EQ(orvane::path_absolute_std("/"), "/");
    // Not ENOENT: the path comes back as it was.
    EXPECT_EQ(orvane::path_absolute_std(dir + "/real/file/under"), dir + "/real/file/under");

    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir((dir + "/alias").c_str()), 0);
    EXPECT_EQ(orvane::path_absolute_std("lone.log"), dir + "/real/lone.log");
    EXPECT_EQ(orvane::path_absolute_std("sub/x.log"), dir + "/real/sub/x.log");
    EXPECT_EQ(orvane::path_absolute_std("file"), dir + "/real/file");
    ASSERT_EQ(chdir(old), 0);
    fs::remove_all(dir);
}
