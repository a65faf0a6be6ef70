/*
 * Creates support archives in a runtime folder of the test's own and reads them back as zip files,
 * checking name, file mode, entry order and content. Each store lives in its own block, and the
 * archive is examined after the block has destroyed it. Expected failures are judged by the log
 * lines recorded while the store is alive, together with what is left on disk.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/support_log_store.h"
#include "app_test_support.h"
#include "utility/unzip_file.h"

namespace OV = orvane;
using apptest::zip_entries;

namespace {

class SupportLogStoreTest : public testing::Test {
protected:
    lutest::TempDir runtime;  // the private temporary folder of this test
    // Members are built in order and destroyed in reverse, so the folder exists before the
    // variable names it and outlasts the setting.
    apptest::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path()};
    lutest::TempDir work;
};

}  // namespace

TEST_F(SupportLogStoreTest, NamedByKindAndTimeAndPrivate)
{
    for (bool supportInfo : {false, true}) {
        time_t before = time(nullptr);
        std::string path;
        {
            auto store = OV::SupportLogStore::create("Lumiret", supportInfo);
            path = store->path().str();
            time_t t = store->creationTime();
            EXPECT_GE(t, before);
            EXPECT_EQ(path, runtime.path() + "/Lumiret-" + (supportInfo ? "SupportInfo" : "CrashReport") + "-" +
                                std::to_string(static_cast<long long>(t)) + ".zip");
        }
        struct stat st;
        // lstat does not follow links, so a symbolic link in place of the archive would fail the
        // regular-file check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(zip_entries(path).empty());
        unlink(path.c_str());
    }
}

TEST_F(SupportLogStoreTest, EntriesFromFilesAndData)
{
    std::string big(10000, '\0');
    // Repeatable, varied bytes: i = 1 gives 7919 >> 3 = 989, stored as 0xDD, and i = 2 gives 1979,
    // stored as 0xBB.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    lutest::write_file(work / "big.log", big);
    lutest::write_file(work / "small.txt", "abc");

    // Recording spans the store's whole life, its destruction included, so the single expected
    // line also proves that the other entries logged nothing.
    auto log = apptest::LogRecorder::install();
    std::string path;
    {
        auto store = OV::SupportLogStore::create("Lumiret", false);
        path = store->path().str();
        store->addFile(OV::u8string(work / "big.log"), OV::u8string("renamed.log"));
        store->addFile(OV::u8string(work / "small.txt"), OV::u8string());      // its own name
        store->addFile(OV::u8string(work / "missing.txt"), OV::u8string());    // empty entry
        store->addData("", 0, OV::u8string("empty.bin"));
        store->addData("twice", 5, OV::u8string("dup"));
        // A repeated name neither replaces nor merges: both entries are kept, in the order they
        // were added.
        store->addData("again", 5, OV::u8string("dup"));
    }
    apptest::LogRecorder::uninstall();
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0], "addFile: Failed to write file: No such file or directory");

    std::vector<std::pair<std::string, std::string>> want = {
        {"renamed.log", big}, {"small.txt", "abc"}, {"missing.txt", ""},
        {"empty.bin", ""},    {"dup", "twice"},     {"dup", "again"},
    };
    EXPECT_EQ(zip_entries(path), want);

    // The project's own unzip reads the large entry back whole too.
    OV::UnzipFile unzip;
    ASSERT_TRUE(unzip.open(OV::u8string(path)));
    OV::Buffer buffer;
    ASSERT_TRUE(unzip.extractToBuffer(OV::u8string("renamed.log"), buffer, false, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()), big);
}

TEST_F(SupportLogStoreTest, ReplacesAFileButNeverFollowsALink)
{
    // Names for the next seconds are planted before the store picks one.
    time_t now = time(nullptr);
    lutest::write_file(work / "victim", "keep");
    // The name depends on the second of creation, so now to now + 4 are all covered; the test
    // holds if the store is created within that time.
    for (time_t t = now; t < now + 5; ++t) {
        std::string name = runtime / ("Lumiret-CrashReport-" + std::to_string(static_cast<long long>(t)) + ".zip");
        ASSERT_EQ(symlink((work / "victim").c_str(), name.c_str()), 0);
    }
    auto log = apptest::LogRecorder::install();
    {
        auto store = OV::SupportLogStore::create("Lumiret", false);
        store->addData("x", 1, OV::u8string("x"));
    }
    apptest::LogRecorder::uninstall();
    EXPECT_EQ(lutest::read_file(work / "victim"), "keep");
    // The planted link surfaces as one message when data is added; creating the store logs
    // nothing.
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0], "addData: Failed to write data: Can't open file.");

    // A stale regular file of the same name is replaced.
    for (time_t t = now; t < now + 5; ++t) {
        std::string name = runtime / ("Lumiret-SupportInfo-" + std::to_string(static_cast<long long>(t)) + ".zip");
        lutest::write_file(name, "stale");
    }
    std::string path;
    {
        auto store = OV::SupportLogStore::create("Lumiret", true);
        path = store->path().str();
        store->addData("x", 1, OV::u8string("x"));
    }
    EXPECT_EQ(zip_entries(path), (std::vector<std::pair<std::string, std::string>>{{"x", "x"}}));
}
