#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "engine/runtime/settings.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The store is process-wide: each test points it at a fresh folder and
// empties it by loading an empty file there.
struct Prefs {
    lutest::TempDir dir;
    std::string file = dir / "settings.ini";
    Prefs()
    {
        lutest::write_file(file, "");
        prefs_set_dir(dir.path().c_str());
        prefs_load();
        fs::remove(file);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename());
        return out;
    }
};

int64_t get_int(const char* section, const char* key, int64_t fallback = -999)
{
    int64_t v = fallback;
    EXPECT_EQ(prefs_get_int(section, key, &v), 0) << section << "/" << key;
    return v;
}

TEST(Settings, ValuesAsTheyAreWrittenAndReadBack)
{
    Prefs p;
    int64_t untouched = 42;
    EXPECT_EQ(prefs_get_int("Scanning", "max_dir_entries", &untouched), -1);
    EXPECT_EQ(untouched, 42);

    prefs_set_int("FileModules/JPEG", "max_file_size", 10485760);
    prefs_set_float("Scanning", "ratio", 5);
    prefs_set_int("Scanning", "offset", -17);
    prefs_set_string("Scanning", "label", "Card one");
    prefs_set_string("FM_Src", "builtin", "1");
    prefs_save();

    const std::string text = lutest::read_file(p.file);
    EXPECT_NE(text.find("[FileModules/JPEG]\nmax_file_size = 10485760\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ratio = 5.0000\n"), std::string::npos) << text;
    EXPECT_EQ(get_int("Scanning", "ratio"), 5);
    EXPECT_EQ(get_int("Scanning", "offset"), -17);
    EXPECT_EQ(get_int("Scanning", "label"), 0);  // no leading digits

    char buf[5];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(prefs_get_string("Scanning", "label", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Card");
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(prefs_get_string("Scanning", "missing", buf, sizeof buf), -1);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));

    // A later load reads back what was saved, replacing what was in memory.
    prefs_set_int("Scanning", "offset", 3);
    prefs_load();
    EXPECT_EQ(get_int("Scanning", "offset"), -17);
    EXPECT_EQ(get_int("FileModules/JPEG", "max_file_size"), 10485760);
}

TEST(Settings, SavingReplacesTheFileWhole)
{
    Prefs p;
    lutest::write_file(p.file, "[Old]\nkept = 1\n");
    prefs_load();
    prefs_set_int("New", "value", 2);
    prefs_save();
    EXPECT_EQ(get_int("Old", "kept"), 1);
    const std::string text = lutest::read_file(p.file);
    EXPECT_NE(text.find("kept = 1"), std::string::npos);
    EXPECT_NE(text.find("value = 2"), std::string::npos);
    // Written through a private temporary file that is gone afterwards.
    EXPECT_EQ(p.names(), std::vector<std::string>{"settings.ini"});
    struct stat st;
    ASSERT_EQ(stat(p.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Saving into a folder that cannot be made, or over something that is
    // no file, fails without leaving anything behind or changing the store.
    lutest::write_file(p.dir / "blocker", "x");
    prefs_set_dir((p.dir / "blocker").c_str());
    prefs_save();
    EXPECT_EQ(lutest::read_file(p.dir / "blocker"), "x");

    fs::create_directories(p.dir / "ws/settings.ini");
    prefs_set_dir((p.dir / "ws").c_str());
    prefs_save();
    EXPECT_TRUE(fs::is_directory(p.dir / "ws/settings.ini"));
    EXPECT_EQ(std::distance(fs::directory_iterator(p.dir / "ws"), fs::directory_iterator()), 1);
    EXPECT_EQ(get_int("New", "value"), 2);

    // A path that opens but cannot be read empties the store.
    prefs_load();
    int64_t v = 0;
    EXPECT_EQ(prefs_get_int("New", "value", &v), -1);
}

TEST(Settings, BatchesSaveOnceAtTheOutermostEnd)
{
    Prefs p;
    prefs_batch_begin();
    prefs_set_int("A", "x", 1);
    prefs_save();  // held back inside a batch
    prefs_batch_begin();
    prefs_set_int("A", "y", 2);
    prefs_batch_end();
    EXPECT_FALSE(fs::exists(p.file));
    prefs_batch_end();
    ASSERT_TRUE(fs::exists(p.file));
    const std::string text = lutest::read_file(p.file);
    EXPECT_NE(text.find("x = 1"), std::string::npos);
    EXPECT_NE(text.find("y = 2"), std::string::npos);

    // An unmatched end does nothing and does not disturb the next batch.
    fs::remove(p.file);
    prefs_batch_end();
    prefs_batch_begin();
    prefs_set_int("A", "z", 3);
    EXPECT_FALSE(fs::exists(p.file));
    prefs_batch_end();
    EXPECT_TRUE(fs::exists(p.file));
}

TEST(Settings, ResetKeepsOnlyGlobal)
{
    Prefs p;
    prefs_set_string("Global", "first_run", "0");
    prefs_set_int("Scanning", "max_dir_entries", 10000);
    prefs_set_int("FM_Src", "builtin", 1);
    prefs_reset();
    prefs_save();
    EXPECT_EQ(lutest::read_file(p.file), "[Global]\nfirst_run = 0\n");
    int64_t v = 0;
    EXPECT_EQ(prefs_get_int("Scanning", "max_dir_entries", &v), -1);
    EXPECT_EQ(get_int("Global", "first_run"), 0);
}

}  // namespace

// A folder is used as it is named on disk: the settings are saved into the
// decomposed folder the user has, found again, and no composed twin of it
// is made.
TEST(Settings, AFolderNamedInDecomposedFormIsSavedIntoWithoutLeftovers)
{
    lutest::TempDir dir;
    const std::string decomposed = dir / "Cafe\xCC\x81";
    const std::string composed = dir / "Caf\xC3\xA9";
    ASSERT_EQ(mkdir(decomposed.c_str(), 0700), 0);
    prefs_set_dir(decomposed.c_str());
    prefs_load();
    prefs_set_string("Scanning", "label", "Card one");
    prefs_save();
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (!e.is_directory())
            files.push_back(e.path().lexically_relative(dir.path()));
    ASSERT_EQ(files, std::vector<std::string>{"Cafe\xCC\x81/settings.ini"});
    EXPECT_NE(lutest::read_file(decomposed + "/settings.ini").find("label = Card one"), std::string::npos);
    EXPECT_FALSE(fs::exists(composed));
    prefs_set_string("Scanning", "label", "changed");
    prefs_load();
    char label[32];
    ASSERT_EQ(prefs_get_string("Scanning", "label", label, sizeof label), 0);
    EXPECT_STREQ(label, "Card one");
}

// Settings in a folder another user may change are neither saved nor
// loaded: that user would choose them and read them.
TEST(Settings, AFolderAnotherUserMayChangeIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    Prefs p;
    ASSERT_EQ(chmod(p.dir.path().c_str(), 0755), 0);
    const std::string theirs = p.dir / "theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    lutest::write_file(theirs + "/settings.ini", "[Global]\nplanted = 1\n");
    ASSERT_EQ(chown((theirs + "/settings.ini").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    prefs_set_dir(theirs.c_str());
    prefs_load();
    int64_t v = 0;
    EXPECT_EQ(prefs_get_int("Global", "planted", &v), -1);
    prefs_set_int("Global", "mine", 2);
    prefs_save();
    EXPECT_EQ(lutest::read_file(theirs + "/settings.ini"), "[Global]\nplanted = 1\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);

    // Root's own folder, with a file of the user's under the settings' name.
    const std::string ours = p.dir / "ours";
    ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
    lutest::write_file(ours + "/settings.ini", "[Global]\nplanted = 1\n");
    ASSERT_EQ(chown((ours + "/settings.ini").c_str(), 65534, 65534), 0);
    prefs_set_dir(ours.c_str());
    prefs_load();
    EXPECT_EQ(prefs_get_int("Global", "planted", &v), -1);

    // Links the user planted to a folder of root's are not followed, for
    // loading or saving, nor is a folder made through them; root's own link
    // in root's own folder is.
    const lutest::PlantedLinks planted(p.dir.path());
    for (const auto& link : planted.refused) {
        for (const std::string& dir : {link.path, link.path + "/new"}) {
            prefs_set_dir(dir.c_str());
            prefs_load();
            EXPECT_EQ(prefs_get_int("Global", "roots", &v), -1) << dir;
            prefs_save();
        }
    }
    EXPECT_EQ(lutest::read_file(planted.target + "/settings.ini"), planted.settings);
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.target), fs::directory_iterator()), 1);
    prefs_set_dir(planted.followed.c_str());
    prefs_load();
    EXPECT_EQ(get_int("Global", "roots"), 1);
    prefs_set_dir((planted.followed + "/new").c_str());
    prefs_save();
    EXPECT_NE(lutest::read_file(planted.target + "/new/settings.ini").find("roots = 1"), std::string::npos);
}
