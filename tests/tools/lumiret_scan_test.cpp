// The command-line driver end to end: FAT images made with mkfs.vfat and
// mtools, scanned, listed and recovered by the real program.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace {

std::string scanner()
{
    const char* dir = getenv("LUMIRET_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/bin/lumiret-scan";
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the driver with stdout and stderr kept apart.
Result scan(const lutest::TempDir& tmp, std::vector<std::string> args)
{
    args.insert(args.begin(), scanner());
    const std::string out = tmp / "stdout", err = tmp / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Result r;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = lutest::read_file(out);
    r.err = lutest::read_file(err);
    return r;
}

int mtools(const std::vector<std::string>& argv)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return lutest::run(argv);
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct FatCase {
    const char* name;
    const char* fat_bits;
    const char* kib;
};

class DriverOnFat : public ::testing::TestWithParam<FatCase> {
protected:
    void SetUp() override
    {
        if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy"))
            FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
        image = tmp / "card.img";
        big = tmp / "big.bin";
        small = tmp / "small.txt";
        lutest::write_file(big, pattern(5000, 1));
        lutest::write_file(small, "a note that fits in one cluster\n");
        lutest::write_file(tmp / "gone.txt", "deleted, but one cluster long\n");
        ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", GetParam().fat_bits, "-s", "1", "-C", image, GetParam().kib}, nullptr),
                  0);
        const std::string i = image;
        ASSERT_EQ(mtools({"mmd", "-i", i, "::/My Photos", "::/My Photos/Sub Folder"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", i, big, "::/My Photos/Holiday Picture.jpg"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", i, small, "::/My Photos/Sub Folder/a small note.txt"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", i, tmp / "gone.txt", "::/My Photos/gone small.txt"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", i, big, "::/gone big picture.jpg"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", i, small, "::/README.TXT"}), 0);
        ASSERT_EQ(mtools({"mdel", "-i", i, "::/My Photos/gone small.txt", "::/gone big picture.jpg"}), 0);
    }

    lutest::TempDir tmp;
    std::string image, big, small;
};

TEST_P(DriverOnFat, QuickScanListsRealNamesFoldersAndDeletedEntries)
{
    const std::string before = lutest::read_file(image);
    Result r = scan(tmp, {"--kind", "quick", "--list", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Found Files/My Photos/Holiday Picture.jpg\t5000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Found Files/My Photos/Sub Folder/a small note.txt\t32\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Found Files/README.TXT\t32\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Found Files/My Photos/gone small.txt\t30\tdeleted\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Found Files/gone big picture.jpg\t5000\tdeleted\n"), std::string::npos) << r.out;
    EXPECT_EQ(lutest::read_file(image), before) << "the medium was written";
}

TEST_P(DriverOnFat, RecoverWritesExistingAndOneClusterDeletedFilesWhole)
{
    const std::string before = lutest::read_file(image);
    const std::string out = tmp / "out";
    Result r = scan(tmp, {"--kind", "quick", "--recover", out, image});
    // The big deleted file's clusters are no longer chained, yet they follow
    // each other on the card: recovery reads on past the first one and the
    // file comes back whole.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Recovered 5 files ("), std::string::npos) << r.out;
    const std::string root = out + "/Found Files";
    EXPECT_EQ(lutest::read_file(root + "/My Photos/Holiday Picture.jpg"), lutest::read_file(big));
    EXPECT_EQ(lutest::read_file(root + "/My Photos/Sub Folder/a small note.txt"), lutest::read_file(small));
    EXPECT_EQ(lutest::read_file(root + "/README.TXT"), lutest::read_file(small));
    EXPECT_EQ(lutest::read_file(root + "/My Photos/gone small.txt"), lutest::read_file(tmp / "gone.txt"));
    EXPECT_EQ(lutest::read_file(root + "/gone big picture.jpg"), lutest::read_file(big));
    EXPECT_EQ(lutest::read_file(image), before) << "the medium was written";
}

TEST_P(DriverOnFat, DeletedScanOfFatEndsWithItsStatusAndSaysSo)
{
    Result r = scan(tmp, {"--kind", "deleted", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("status -1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no separate deleted-files scan"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Types, DriverOnFat,
                         ::testing::Values(FatCase{"FAT12", "12", "2048"}, FatCase{"FAT16", "16", "16384"},
                                           FatCase{"FAT32", "32", "40960"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every regular file below root, by content.
std::vector<std::string> contents_below(const std::string& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(lutest::read_file(it->path().string()));
    return out;
}

TEST(Driver, ThoroughScanOfAReformattedCardRecoversItsPicturesWhole)
{
    if (!lutest::have_program("mkfs.vfat") || !lutest::have_program("mcopy") || !lutest::have_program("convert"))
        FAIL() << "dosfstools, mtools and ImageMagick are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    struct Picture {
        const char* name;
        const char* size;
        const char* format;
    };
    const Picture pictures[] = {
        {"IMG_0001.JPG", "640x480", "jpg"}, {"IMG_0002.JPG", "256x256", "jpg"}, {"IMG_0003.JPG", "300x1000", "jpg"},
        {"SHOT_1.PNG", "64x64", "png"},     {"SHOT_2.PNG", "320x200", "png"},
    };
    const std::string image = tmp / "card.img";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "16", "-C", image, "16384"}, nullptr), 0);
    ASSERT_EQ(mtools({"mmd", "-i", image, "::/DCIM"}), 0);
    std::vector<std::string> originals;
    int seed = 1;
    for (const Picture& p : pictures) {
        const std::string file = tmp / p.name;
        ASSERT_EQ(lutest::run({"convert", "-size", p.size, "-seed", std::to_string(seed++), "plasma:fractal",
                               std::string(p.format) + ":" + file},
                              nullptr),
                  0);
        originals.push_back(lutest::read_file(file));
        ASSERT_EQ(mtools({"mcopy", "-i", image, file, std::string("::/DCIM/") + p.name}), 0);
    }
    // Formatting the card again leaves new, empty tables over the old data.
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "16", image}, nullptr), 0);
    std::string listing;
    ASSERT_EQ(lutest::run({"mdir", "-i", image, "-a", "::/"}, &listing), 0);
    EXPECT_EQ(listing.find("DCIM"), std::string::npos) << listing;

    const std::string before = lutest::read_file(image);
    const std::string out = tmp / "out";
    Result r = scan(tmp, {"--kind", "thorough", "--recover", out, image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Recovered "), std::string::npos) << r.out;
    const std::vector<std::string> recovered = contents_below(out);
    for (size_t i = 0; i < originals.size(); ++i)
        EXPECT_NE(std::find(recovered.begin(), recovered.end(), originals[i]), recovered.end())
            << pictures[i].name << " was not recovered whole; " << recovered.size() << " files recovered";
    EXPECT_EQ(lutest::read_file(image), before) << "the medium was written";
}

TEST(Driver, BadSourceExitsWithOneLineNamingIt)
{
    lutest::TempDir tmp;
    lutest::write_file(tmp / "empty.img", "");
    lutest::write_file(tmp / "zeros.img", std::string(64 * 1024, '\0'));
    for (const std::string& source : {tmp / "missing.img", tmp.path(), tmp / "empty.img", tmp / "zeros.img"}) {
        Result r = scan(tmp, {"--kind", "quick", source});
        EXPECT_NE(r.status, 0) << source;
        // Progress lines may come first; the message is one line.
        size_t lines = 0, at = 0;
        while ((at = r.err.find("lumiret-scan: ", at)) != std::string::npos) {
            const size_t end = r.err.find('\n', at);
            EXPECT_NE(r.err.substr(at, end - at).find(source), std::string::npos) << r.err;
            ++lines;
            at = end;
        }
        EXPECT_EQ(lines, 1u) << r.err;
    }
}

}  // namespace
