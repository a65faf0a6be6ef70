// The command-line driver end to end: FAT images made with mkfs.vfat and
// mtools, scanned, listed and recovered by the real program.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <thread>
#include <tuple>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/block_retry.h"
#include "tests/support/eio_mount.h"
#include "tests/support/test_support.h"
#include "need.h"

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

// ---- hostile cards, interrupts and full disks ---------------------------------------------

// The driver running in the background, its standard error read through a
// pipe, so that a test can act when a line appears.
class Running {
public:
    Running(const lutest::TempDir& tmp, std::vector<std::string> args)
    {
        args.insert(args.begin(), scanner());
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const std::string out = tmp / "stdout";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        err_fd_ = fds[0];
    }
    ~Running()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0)
            close(err_fd_);
    }
    // Reads standard error until it holds text; false at its end or after
    // a minute.
    bool wait_for(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (err.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    // Reads standard error to its end, then the exit status.
    int finish()
    {
        while (read_some(120000)) {
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void signal(int sig) { kill(pid_, sig); }

    std::string err;

private:
    bool read_some(int timeout_ms)
    {
        pollfd p{err_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        err.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
};

// A FAT image holding the files under the given names in its root.
std::string fat_card(const lutest::TempDir& tmp, const char* bits, const char* kib,
                     const std::vector<std::pair<std::string, std::string>>& files)
{
    const std::string image = tmp / "card.img";
    if (lutest::run({"mkfs.vfat", "-F", bits, "-C", image, kib}, nullptr) != 0)
        return {};
    int n = 0;
    for (const auto& [name, bytes] : files) {
        const std::string local = tmp / ("file" + std::to_string(n++));
        lutest::write_file(local, bytes);
        if (mtools({"mcopy", "-i", image, local, "::/" + name}) != 0)
            return {};
        unlink(local.c_str());
    }
    return image;
}

bool need_fat_tools()
{
    return lutest::have_program("mkfs.vfat") && lutest::have_program("mcopy");
}

std::vector<std::string> files_below(const std::string& root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DriverSafety, RecoveryLeavesTheUsersFilesAndHardLinksAlone)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string image = fat_card(tmp, "16", "16384", {{"IMG_0001.JPG", pattern(3000, 1)}, {"IMG_0002.JPG", pattern(4000, 2)}});
    ASSERT_FALSE(image.empty());
    const std::string out = tmp / "out", into = out + "/Found Files";
    std::filesystem::create_directories(into);
    lutest::write_file(into + "/IMG_0001.JPG", "the user's own picture");
    const std::string outside = tmp / "outside.jpg";
    lutest::write_file(outside, "a file outside the destination");
    ASSERT_EQ(link(outside.c_str(), (into + "/IMG_0002.JPG").c_str()), 0);

    Result r = scan(tmp, {"--kind", "quick", "--recover", out, image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lutest::read_file(into + "/IMG_0001.JPG"), "the user's own picture");
    EXPECT_EQ(lutest::read_file(outside), "a file outside the destination");
    EXPECT_EQ(lutest::read_file(into + "/IMG_0001-01.JPG"), pattern(3000, 1));
    EXPECT_EQ(lutest::read_file(into + "/IMG_0002-01.JPG"), pattern(4000, 2));
    EXPECT_EQ(files_below(into).size(), 4u);
}

TEST(DriverSafety, ACardOfRepeatedNamedHeadersLosesNoFile)
{
    lutest::TempDir tmp;
    // 8 MiB of 1 KiB DPX headers, each naming its file; every other name is
    // not UTF-8.
    std::string card;
    for (uint32_t i = 0; i < 8192; ++i) {
        std::string h(1024, '\0');
        memcpy(h.data(), "SDPX", 4);
        h[18] = 4;  // 1024, big-endian, at 16
        const std::string name = i % 2 ? "FR\xFFME.dpx" : "FRAME.dpx";
        memcpy(h.data() + 36, name.data(), name.size());
        memcpy(h.data() + 200, &i, 4);
        card += h;
    }
    const std::string image = tmp / "dpx.img", out = tmp / "out";
    lutest::write_file(image, card);
    Result r = scan(tmp, {"--recover", out, image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Recovered 8192 files (8388608 bytes)"), std::string::npos) << r.out;
    const std::vector<std::string> files = files_below(out);
    EXPECT_EQ(files.size(), 8192u);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.find("FR_ME") != std::string::npos; }),
              4096);
}

TEST(DriverSafety, AnInterruptedRecoveryKeepsNoPartlyCopiedFile)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i)
        files.push_back({"BIG" + std::to_string(i) + ".BIN", pattern(16 << 20, 10 + i)});
    const std::string image = fat_card(tmp, "32", "131072", files);
    ASSERT_FALSE(image.empty());
    // A slow card (every read waits 20 ms; the copies take some 15 s): the
    // recovery is sure to be copying still when the signal lands, however
    // late a busy machine lets this test see the first copy begin.
    lutest::EioMount card(image, tmp / "mnt", {}, false, 20);
    LUTEST_NEED(card);
    const std::string out = tmp / "out", into = out + "/Found Files";
    std::filesystem::create_directories(into);
    // The moment a copy has begun is the moment its private file appears.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, into.c_str(), IN_CREATE), 0);
    Running run(tmp, {"--kind", "quick", "--recover", out, card.path()});
    bool seen = false;
    char buf[4096] __attribute__((aligned(8)));
    for (pollfd p{watch, POLLIN, 0}; !seen && poll(&p, 1, 60000) > 0;) {
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + at);
            if (e->len > 0 && strstr(e->name, ".part"))
                seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    ASSERT_TRUE(seen) << "no copy began";
    run.signal(SIGINT);
    EXPECT_NE(run.finish(), 0);
    EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    // Whatever is there is whole; nothing half-copied is left.
    const std::vector<std::string> left = files_below(into);
    EXPECT_LT(left.size(), files.size());
    for (const std::string& name : left) {
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
        ASSERT_NE(it, files.end()) << name;
        EXPECT_TRUE(lutest::read_file(into + "/" + name) == it->second) << name << " is not whole";
    }
}

TEST(DriverSafety, AFullDestinationIsReportedAndLeavesNoIncompleteFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"P" + std::to_string(i) + ".JPG", pattern(3 << 20, 20 + i)});
    const std::string image = fat_card(tmp, "32", "40960", files);
    ASSERT_FALSE(image.empty());
    const std::string out = tmp / "small";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", out.c_str(), "tmpfs", 0, "size=8m"), 0);
    Result r = scan(tmp, {"--kind", "quick", "--recover", out, image});
    const std::vector<std::string> left = files_below(out);
    std::vector<std::string> contents;
    for (const std::string& f : left)
        contents.push_back(lutest::read_file(out + "/" + f));
    umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the destination is full (No space left on device)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 files not recovered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the unfinished copy of " + out + "/Found Files/P"), std::string::npos) << r.err;
    EXPECT_EQ(left.size(), 2u);
    for (size_t i = 0; i < left.size(); ++i) {
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const auto& f) { return "Found Files/" + f.first == left[i]; });
        ASSERT_NE(it, files.end()) << left[i];
        EXPECT_TRUE(contents[i] == it->second) << left[i] << " is not whole";
    }
}

TEST(DriverSafety, ASizePastTheMediumsEndIsCutThereAndReportedAsPartial)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string image = fat_card(tmp, "12", "4096", {{"A.JPG", pattern(100000, 4)}, {"B.JPG", pattern(5000, 5)}});
    ASSERT_FALSE(image.empty());
    // A's entry claims 4 GiB - 1 bytes on a 4 MiB card.
    std::string bytes = lutest::read_file(image);
    const size_t entry = bytes.find("A       JPG");
    ASSERT_NE(entry, std::string::npos);
    memset(bytes.data() + entry + 28, 0xFF, 4);
    lutest::write_file(image, bytes);
    const std::string out = tmp / "out";
    Result r = scan(tmp, {"--kind", "quick", "--recover", out, image});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("1 file only in part (status -34)"), std::string::npos) << r.err;
    struct stat st{};
    ASSERT_EQ(stat((out + "/Found Files/A.JPG").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 4 << 20);
    EXPECT_EQ(lutest::read_file(out + "/Found Files/A.JPG").substr(0, 100000), pattern(100000, 4));
    EXPECT_EQ(lutest::read_file(out + "/Found Files/B.JPG"), pattern(5000, 5));
}

TEST(DriverSafety, AnImpossibleDiskImageIsRefusedAtOpen)
{
    lutest::TempDir tmp;
    // A block table of one zero-filled run, and a trailer claiming 2^54
    // sectors: no more than a header of what such an image would be.
    std::string mish(204 + 40, '\0');
    auto be64 = [](std::string& s, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            s[at + i] = static_cast<char>(v >> (56 - 8 * i));
    };
    auto be32 = [](std::string& s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    memcpy(mish.data(), "mish", 4);
    be32(mish, 4, 1);
    be64(mish, 16, 2048);
    be32(mish, 200, 1);
    be32(mish, 204, 0);  // zero fill
    be64(mish, 204 + 16, 2048);
    std::string b64;
    {
        static const char* const a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < mish.size(); i += 3) {
            uint32_t v = static_cast<uint8_t>(mish[i]) << 16;
            if (i + 1 < mish.size())
                v |= static_cast<uint8_t>(mish[i + 1]) << 8;
            if (i + 2 < mish.size())
                v |= static_cast<uint8_t>(mish[i + 2]);
            b64 += a[v >> 18];
            b64 += a[(v >> 12) & 63];
            b64 += i + 1 < mish.size() ? a[(v >> 6) & 63] : '=';
            b64 += i + 2 < mish.size() ? a[v & 63] : '=';
        }
    }
    const std::string fork(12 << 20, '\x11');
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>resource-fork</key>"
                            "<dict><key>blkx</key><array><dict><key>Data</key><data>" +
                            b64 + "</data></dict></array></dict></dict></plist>\n";
    std::string trailer(512, '\0');
    memcpy(trailer.data(), "koly", 4);
    be32(trailer, 4, 4);
    be32(trailer, 8, 512);
    be64(trailer, 216, fork.size());
    be64(trailer, 224, xml.size());
    const std::string image = tmp / "huge.dmg";
    for (uint64_t sectors : {uint64_t{2048}, uint64_t{1} << 54}) {
        be64(trailer, 492, sectors);
        lutest::write_file(image, fork + xml + trailer);
        Result r = scan(tmp, {"--kind", "quick", image});
        if (sectors == 2048) {
            // The well-formed twin opens (a medium of zeros: no file system).
            EXPECT_EQ(r.err.find("damaged disk image"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(image + ": a damaged disk image"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Scanned"), std::string::npos) << r.err;
    }
}

TEST(DriverSafety, ASourceTruncatedWhileScannedEndsWithUnreadableBlocks)
{
    lutest::TempDir tmp;
    const std::string image = tmp / "shrinking.img";
    lutest::write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), 2LL << 30), 0);
    Running run(tmp, {"--kind", "thorough", image});
    ASSERT_TRUE(run.wait_for("Scanned block")) << run.err;
    ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.err.find("blocks could not be read"), std::string::npos) << run.err;
}

TEST(DriverSafety, TheWorkspaceIsPrivateAndTakenByOneScanAtATime)
{
    lutest::TempDir tmp;
    const std::string image = tmp / "big.img", ws = tmp / "ws";
    lutest::write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), 1LL << 30), 0);
    Running first(tmp, {"--workspace", ws, image});
    ASSERT_TRUE(first.wait_for("Scanned block")) << first.err;
    Result second = scan(tmp, {"--workspace", ws, image});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("workspace " + ws + " is in use by another scan"), std::string::npos) << second.err;
    first.signal(SIGINT);
    EXPECT_EQ(first.finish(), 1);
    EXPECT_NE(first.err.find("interrupted"), std::string::npos) << first.err;
    struct stat st{};
    ASSERT_EQ(stat(ws.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((ws + "/LumiretWorkspace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((ws + "/LumiretWorkspace/engine.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An interrupt ends the scan as an interruption at whatever moment it comes:
// also when the block loop is waiting on the reader, which gives up its
// wait at once. Each moment is tried with both signals the driver catches.
TEST(DriverSafety, EveryInterruptOfAScanIsReportedAsSuch)
{
    lutest::TempDir tmp;
    const std::string image = tmp / "big.img";
    lutest::write_file(image, "");
    // Sparse and far larger than any round reads: the scan is sure to print
    // progress and still be reading when the signal lands, however slowly a
    // busy machine runs it.
    ASSERT_EQ(truncate(image.c_str(), 256LL << 30), 0);
    int round = 0;
    for (int delay_ms : {0, 0, 1, 2, 3, 5, 8, 13, 21, 34}) {
        const int sig = round % 2 ? SIGTERM : SIGINT;
        const std::string ws = tmp / ("ws" + std::to_string(round++));
        Running run(tmp, {"--kind", "thorough", "--workspace", ws, image});
        ASSERT_TRUE(run.wait_for("Scanned block")) << run.err;
        // Spreads the signal over the block loop's reads and matches.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        run.signal(sig);
        EXPECT_EQ(run.finish(), 1) << delay_ms;
        EXPECT_NE(run.err.find(": interrupted (status -5)"), std::string::npos) << delay_ms << " ms\n" << run.err;
        EXPECT_EQ(run.err.find("the scan failed"), std::string::npos) << run.err;
        struct stat st{};
        ASSERT_EQ(stat((ws + "/LumiretWorkspace/engine.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Writes a chain of `levels` folders named "D" into a FAT16 image, each
// holding a 10-byte "F.TXT" (all share one cluster), straight into its
// tables: no tool makes folders that deep.
bool deep_chain(const std::string& image, int levels)
{
    std::string b = lutest::read_file(image);
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8); };
    const uint32_t bps = u16(11), spc = static_cast<uint8_t>(b[13]), reserved = u16(14), fats = static_cast<uint8_t>(b[16]);
    const uint32_t root_entries = u16(17), fat_sectors = u16(22);
    const size_t fat0 = reserved * bps, root = (reserved + fats * fat_sectors) * bps;
    const size_t data = root + root_entries * 32, cluster = spc * bps;
    const uint32_t data_cluster = 2 + static_cast<uint32_t>(levels);
    if (data + (data_cluster - 1) * cluster > b.size())
        return false;
    auto set_fat = [&](uint32_t c, uint16_t v) {
        for (uint32_t f = 0; f < fats; ++f) {
            b[fat0 + f * fat_sectors * bps + c * 2] = static_cast<char>(v & 0xFF);
            b[fat0 + f * fat_sectors * bps + c * 2 + 1] = static_cast<char>(v >> 8);
        }
    };
    auto entry = [&](size_t at, const char* name11, uint8_t attr, uint32_t first, uint32_t size) {
        memcpy(b.data() + at, name11, 11);
        b[at + 11] = static_cast<char>(attr);
        b[at + 26] = static_cast<char>(first & 0xFF);
        b[at + 27] = static_cast<char>(first >> 8);
        for (int i = 0; i < 4; ++i)
            b[at + 28 + i] = static_cast<char>(size >> (8 * i));
    };
    auto cluster_at = [&](uint32_t c) { return data + (c - 2) * cluster; };
    entry(root, "D          ", 0x10, 2, 0);
    for (int l = 0; l < levels; ++l) {
        const uint32_t c = 2 + static_cast<uint32_t>(l);
        const size_t at = cluster_at(c);
        memset(b.data() + at, 0, cluster);
        entry(at, ".          ", 0x10, c, 0);
        entry(at + 32, "..         ", 0x10, l == 0 ? 0 : c - 1, 0);
        entry(at + 64, "F       TXT", 0x20, data_cluster, 10);
        if (l + 1 < levels)
            entry(at + 96, "D          ", 0x10, c + 1, 0);
        set_fat(c, 0xFFFF);
    }
    memcpy(b.data() + cluster_at(data_cluster), "0123456789", 10);
    set_fat(data_cluster, 0xFFFF);
    lutest::write_file(image, b);
    return true;
}

TEST(DriverSafety, AThousandFoldersDeepListingAndRecoveryAgreeAndTheRecoveryFailsSayingWhatWasLeft)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string image = tmp / "deep.img";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "16", "-s", "1", "-C", image, "8192"}, nullptr), 0);
    ASSERT_TRUE(deep_chain(image, 1000));
    Result listed = scan(tmp, {"--kind", "quick", "--list", image});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.err.find("Listed 128 files (1280 bytes)"), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("1 folder nested deeper than 128 levels skipped"), std::string::npos) << listed.err;

    const std::string out = tmp / "out";
    Result recovered = scan(tmp, {"--kind", "quick", "--recover", out, image});
    // Everything above the limit is copied, but what lies below it is not:
    // the recovery fails and says how much it left and why.
    EXPECT_EQ(recovered.status, 1) << recovered.err;
    EXPECT_NE(recovered.out.find("Recovered 128 files (1280 bytes)"), std::string::npos) << recovered.out;
    EXPECT_NE(recovered.err.find("1 folder nested deeper than 128 levels skipped"), std::string::npos)
        << recovered.err;
    EXPECT_NE(recovered.err.find("recovery into " + out +
                                 ": 1 folder nested deeper than 128 levels not recovered, with everything in it "
                                 "(status -1)"),
              std::string::npos)
        << recovered.err;
    EXPECT_EQ(recovered.err.find("recovery failed"), std::string::npos) << recovered.err;
    std::string deepest = out + "/Found Files";
    for (int i = 0; i < 128; ++i)
        deepest += "/D";
    EXPECT_EQ(lutest::read_file(deepest + "/F.TXT"), "0123456789");
}

TEST(DriverSafety, PathsTheUserGivesAreUsedAsGiven)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string made = fat_card(tmp, "16", "16384", {{"A.JPG", pattern(2000, 3)}});
    ASSERT_FALSE(made.empty());
    // A folder in decomposed form (e + U+0301) and an image at a path that
    // is not UTF-8.
    const std::string decomposed = tmp / "Cafe\xCC\x81", odd = tmp / "card\xFF.img";
    ASSERT_EQ(mkdir(decomposed.c_str(), 0755), 0);
    ASSERT_EQ(rename(made.c_str(), odd.c_str()), 0);
    Result r = scan(tmp, {"--kind", "quick", "--recover", decomposed, odd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lutest::read_file(decomposed + "/Found Files/A.JPG"), pattern(2000, 3));
    EXPECT_FALSE(std::filesystem::exists(tmp / "Caf\xC3\xA9"));
    // A folder that does not exist yet is made under the bytes given.
    const std::string fresh = tmp / "new\xFE";
    r = scan(tmp, {"--kind", "quick", "--workspace", tmp / "ws\xFD", "--recover", fresh, odd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lutest::read_file(fresh + "/Found Files/A.JPG"), pattern(2000, 3));
}

TEST(DriverSafety, QuickAndThoroughScansAgreeWhenTheFirstBootSectorIsGone)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 5; ++i)
        files.push_back({"FILE" + std::to_string(i) + ".BIN", pattern(static_cast<size_t>(i) * 7000, i)});
    const std::string image = fat_card(tmp, "32", "40960", files);
    ASSERT_FALSE(image.empty());
    std::string bytes = lutest::read_file(image);
    std::fill(bytes.begin(), bytes.begin() + 512, '\0');
    lutest::write_file(image, bytes);
    auto fat_lines = [](const std::string& out) {
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            if (out.compare(at, 12, "Found Files/") == 0)
                lines.push_back(out.substr(at, end - at));
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    Result quick = scan(tmp, {"--kind", "quick", "--list", image});
    EXPECT_EQ(quick.status, 0) << quick.err;
    const std::vector<std::string> from_quick = fat_lines(quick.out);
    Result thorough = scan(tmp, {"--kind", "thorough", "--list", image});
    EXPECT_EQ(thorough.status, 0) << thorough.err;
    EXPECT_EQ(from_quick.size(), 5u) << quick.out;
    EXPECT_EQ(fat_lines(thorough.out), from_quick) << thorough.out;
}

// ---- the scan's own storage ----------------------------------------------------------

// A tmpfs of the given size mounted on a folder of the test (private, as a
// workspace folder must be), taken down again at the end of the scope.
class SmallDisk {
public:
    SmallDisk(const std::string& folder, const std::string& size) : folder_(folder)
    {
        mkdir(folder.c_str(), 0700);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

// "Found N files" of a run that only scanned, -1 without that line.
long long found_files(const std::string& out)
{
    const size_t at = out.find("Found ");
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + 6);
}

// A FAT16 card holding n small files in one folder.
std::string many_files_card(const lutest::TempDir& tmp, int n)
{
    const std::string image = tmp / "many.img", folder = tmp / "many";
    if (lutest::run({"mkfs.vfat", "-F", "16", "-C", image, "32768"}, nullptr) != 0 || mkdir(folder.c_str(), 0700) != 0 ||
        mtools({"mmd", "-i", image, "::/D"}) != 0)
        return {};
    std::vector<std::string> argv{"mcopy", "-i", image};
    for (int i = 0; i < n; ++i) {
        argv.push_back(folder + "/F" + std::to_string(i) + ".TXT");
        lutest::write_file(argv.back(), "file " + std::to_string(i) + "\n");
    }
    argv.push_back("::/D/");
    return mtools(argv) == 0 ? image : std::string();
}

// n copies of a small PNG at 512-byte boundaries, no file system.
std::string many_pictures_card(const lutest::TempDir& tmp, int n)
{
    const std::string picture = tmp / "one.png", image = tmp / "pictures.img";
    if (lutest::run({"convert", "-size", "64x64", "gradient:red-blue", "png:" + picture}, nullptr) != 0)
        return {};
    std::string one = lutest::read_file(picture);
    one.resize((one.size() + 511) / 512 * 512, '\0');
    std::string all;
    for (int i = 0; i < n; ++i)
        all += one;
    lutest::write_file(image, all);
    return image;
}

// A workspace too small for what a scan stores: each size gives either the
// whole result or -3 with the system's cause and exit 1, never a success
// that lists fewer files. The smallest sizes fail on the catalog, the
// middle ones on its commit or on the scan's archive.
TEST(DriverStorage, AWorkspaceTooSmallFailsTheScanAndNeverListsFewerFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!need_fat_tools() || !lutest::have_program("convert"))
        FAIL() << "dosfstools, mtools and ImageMagick are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string fat = many_files_card(tmp, 1500), raw = many_pictures_card(tmp, 1500);
    ASSERT_FALSE(fat.empty());
    ASSERT_FALSE(raw.empty());
    struct Case {
        const char* kind;
        std::string image;
        std::vector<const char*> sizes;
    };
    const Case cases[] = {
        {"quick", fat, {"16k", "64k", "80k", "96k", "128k", "160k", "256k", "4m"}},
        {"thorough", raw, {"64k", "128k", "208k", "256k", "300k", "400k", "4m"}},
        {"deleted", fat, {"16k", "80k", "4m"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        int full = 0, failed = 0;
        for (const char* size : c.sizes) {
            const std::string ws = tmp / ("ws" + std::to_string(round++));
            SmallDisk disk(ws, size);
            ASSERT_TRUE(disk.mounted()) << strerror(errno);
            Result r = scan(tmp, {"--kind", c.kind, "--workspace", ws, c.image});
            const std::string what = std::string(c.kind) + " scan, workspace of " + size + "\n" + r.err;
            if (r.status == 0) {
                EXPECT_EQ(found_files(r.out), 1500) << what << r.out;
                ++full;
                continue;
            }
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(found_files(r.out), -1) << what << r.out;
            if (r.err.find("the workspace is full (No space left on device) (status -3)") != std::string::npos)
                ++failed;
            else  // no file-system type reads deleted entries apart from the quick scan
                EXPECT_STREQ(c.kind, "deleted") << what;
        }
        if (strcmp(c.kind, "deleted") != 0) {
            EXPECT_GT(full, 0) << c.kind;
            EXPECT_GT(failed, 0) << c.kind;
        }
    }
}

// Two cards scanned one after the other in one workspace: the second run
// lists and recovers its own card, and a card changed between two runs is
// listed as it is now.
TEST(DriverStorage, ARunInAReusedWorkspaceSeesOnlyItsOwnCard)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string a = tmp / "A.img", b = tmp / "B.img", ws = tmp / "ws";
    const std::string only_a = pattern(30000, 1), only_b = pattern(12345, 2);
    for (const auto& [image, name, bytes] : {std::tuple{a, "ONLYINA.BIN", only_a}, std::tuple{b, "ONLYINB.BIN", only_b}}) {
        ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "16", "-C", image, "16384"}, nullptr), 0);
        lutest::write_file(tmp / name, bytes);
        ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / name, std::string("::/") + name}), 0);
    }
    Result first = scan(tmp, {"--kind", "quick", "--workspace", ws, "--list", a});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("ONLYINA.BIN\t30000"), std::string::npos) << first.out;

    const std::string out = tmp / "out";
    Result second = scan(tmp, {"--kind", "quick", "--workspace", ws, "--list", "--recover", out, b});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("ONLYINB.BIN\t12345"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("ONLYINA"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("Recovered 1 files (12345 bytes)"), std::string::npos) << second.out;
    EXPECT_EQ(files_below(out), std::vector<std::string>{"Found Files/ONLYINB.BIN"});
    EXPECT_TRUE(lutest::read_file(out + "/Found Files/ONLYINB.BIN") == only_b);

    // The same card with a file more: the next run lists both.
    lutest::write_file(tmp / "LATER.BIN", pattern(777, 3));
    ASSERT_EQ(mtools({"mcopy", "-i", b, tmp / "LATER.BIN", "::/LATER.BIN"}), 0);
    Result third = scan(tmp, {"--kind", "quick", "--workspace", ws, "--list", b});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_NE(third.out.find("ONLYINB.BIN\t12345"), std::string::npos) << third.out;
    EXPECT_NE(third.out.find("LATER.BIN\t777"), std::string::npos) << third.out;
    EXPECT_NE(third.err.find("Listed 2 files"), std::string::npos) << third.err;
}

// A deleted file written around a live one: its chain is gone, so its copy
// goes on from its first cluster through the clusters the FAT holds free,
// never through the live file's. A size the free clusters cannot cover
// leaves it in part, said so with exit 3.
// A deleted file whose first cluster a newer file took is listed but never
// copied from the newer file: the driver names it as overwritten, recovers
// the rest, and ends with 3, by either scan.
TEST(DriverStorage, ADeletedFileANewerFileOverwroteIsNamedAndNotCopied)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string image = tmp / "card.img", old_bytes = pattern(20000, 30), new_bytes = pattern(30000, 31);
    ASSERT_TRUE(lutest::make_overwritten_card(image, old_bytes, new_bytes));
    for (const char* kind : {"quick", "thorough"}) {
        SCOPED_TRACE(kind);
        const std::string out = tmp / (std::string("out-") + kind);
        Result r = scan(tmp, {"--kind", kind, "--list", "--recover", out, image});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.out.find("Found Files/?LD.BIN\t20000\tdeleted"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(out + "/Found Files/?LD.BIN was overwritten by a newer file; 1 file not recovered "
                                   "(status -34)"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(out + "/Found Files/?LD.BIN"));
        EXPECT_EQ(lutest::read_file(out + "/Found Files/D/NEW.BIN"), new_bytes);
        for (const std::string& f : files_below(out))
            EXPECT_EQ(lutest::read_file(out + "/" + f).find(new_bytes.substr(0, 4096)),
                      f == "Found Files/D/NEW.BIN" ? 0 : std::string::npos)
                << f;
    }
}

// A recovery into a path a file holds says so; a card image cut short
// leaves a file wholly past its end uncopied, and no copy of it is said to
// have been removed, while the file the cut crosses is kept in part.
TEST(DriverSafety, ADestinationThatIsAFileAndACutImageAreToldAsTheyAre)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string a = pattern(5000, 40), b = pattern(1 << 20, 41), c = pattern(1 << 20, 42);
    const std::string image = fat_card(tmp, "16", "16384", {{"A.JPG", a}, {"B.JPG", b}, {"C.JPG", c}});
    ASSERT_FALSE(image.empty());

    const std::string file = tmp / "F";
    lutest::write_file(file, "not a folder");
    Result r = scan(tmp, {"--kind", "quick", "--recover", file, image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write into " + file + ": Not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(lutest::read_file(file), "not a folder");

    const std::string bytes = lutest::read_file(image);
    const size_t b_at = bytes.find(b.substr(0, 4096)), c_at = bytes.find(c.substr(0, 4096));
    ASSERT_NE(b_at, std::string::npos);
    ASSERT_LE(b_at + b.size(), c_at);
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(b_at + b.size() / 2)), 0);
    const std::string out = tmp / "out";
    r = scan(tmp, {"--kind", "quick", "--recover", out, image});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("1 file not recovered, 1 only in part"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unfinished copy"), std::string::npos) << r.err;
    EXPECT_EQ(lutest::read_file(out + "/Found Files/A.JPG"), a);
    EXPECT_EQ(lutest::read_file(out + "/Found Files/B.JPG"), b.substr(0, b.size() / 2));
    EXPECT_FALSE(std::filesystem::exists(out + "/Found Files/C.JPG"));
}

TEST(DriverStorage, ADeletedFileAroundALiveOneNeverTakesTheLiveFilesBytes)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    const std::string live = pattern(3000, 11), gone = pattern(20000, 12);
    struct Case {
        const char* name;
        uint32_t claimed;  // the size the deleted entry gives
        int status;
    };
    for (const Case& c : {Case{"whole", 20000, 0}, Case{"more than the free space holds", 4000000, 3}}) {
        SCOPED_TRACE(c.name);
        lutest::TempDir tmp;
        const std::string image = tmp / "card.img";
        // One-KiB clusters: X takes the first, LIVE the next three; X goes,
        // so GONE starts in X's cluster and goes on behind LIVE.
        ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "12", "-s", "2", "-C", image, "2048"}, nullptr), 0);
        lutest::write_file(tmp / "X.BIN", pattern(1000, 10));
        lutest::write_file(tmp / "LIVE.BIN", live);
        lutest::write_file(tmp / "GONE.BIN", gone);
        ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "X.BIN", tmp / "LIVE.BIN", "::/"}), 0);
        ASSERT_EQ(mtools({"mdel", "-i", image, "::/X.BIN"}), 0);
        ASSERT_EQ(mtools({"mcopy", "-i", image, tmp / "GONE.BIN", "::/"}), 0);
        ASSERT_EQ(mtools({"mdel", "-i", image, "::/GONE.BIN"}), 0);
        std::string bytes = lutest::read_file(image);
        const size_t entry = bytes.find("\xE5ONE    BIN");
        ASSERT_NE(entry, std::string::npos);
        for (int i = 0; i < 4; ++i)
            bytes[entry + 28 + static_cast<size_t>(i)] = static_cast<char>(c.claimed >> (8 * i));
        lutest::write_file(image, bytes);

        const std::string out = tmp / "out";
        Result r = scan(tmp, {"--kind", "quick", "--recover", out, image});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lutest::read_file(out + "/Found Files/LIVE.BIN"), live);
        const std::string copy = lutest::read_file(out + "/Found Files/?ONE.BIN");
        EXPECT_EQ(copy.substr(0, gone.size()), gone);
        for (size_t at = 0; at + 512 <= live.size(); at += 512)
            EXPECT_EQ(copy.find(live.substr(at, 512)), std::string::npos) << "the live file's bytes at " << at;
        if (c.status == 0) {
            EXPECT_EQ(copy.size(), gone.size());
        } else {
            EXPECT_LT(copy.size(), c.claimed);
            EXPECT_NE(r.err.find("1 file only in part (status -34)"), std::string::npos) << r.err;
        }
    }
}

// The "Error reading" lines of a scan's engine log, by the block each names.
std::vector<long long> error_blocks(const std::string& workspace, const std::string& path)
{
    const std::string log = lutest::read_file(workspace + "/LumiretWorkspace/engine.log");
    const std::string text = "Error reading " + path + " near block ";
    std::vector<long long> blocks;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size())
        blocks.push_back(std::atoll(log.c_str() + at + text.size()));
    return blocks;
}

// A card whose run of 8 sectors fails every read that touches it (served
// through FUSE): the scan counts those 8 blocks and names them, and the
// damaged file's copy loses those 4 KiB and no byte around them, wherever
// the run lies against the reads' chunks.
TEST(DriverOnDamagedCard, OnlyTheUnreadableSectorsAreCountedAndZeroed)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string original = pattern(700000, 9);
    const std::string image = fat_card(tmp, "32", "49152", {{"DAMAGED.BIN", original}});
    ASSERT_FALSE(image.empty());
    const size_t file_at = lutest::read_file(image).find(original.substr(0, 4096));
    ASSERT_NE(file_at, std::string::npos);
    ASSERT_EQ(file_at % 512, 0u);
    const uint64_t first = file_at / 512;  // the file's first sector
    const struct {
        const char* name;
        uint64_t bad;  // the run's first sector
    } cases[] = {
        {"inside a chunk", first + 400},
        {"over a 128 KiB step of the copy", first + 256 - 3},
        {"over a 256 KiB step of the scan's reader", (first + 600) / 512 * 512 - 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        lutest::EioMount card(image, tmp / ("mnt" + tag), {{c.bad, 8}});
        LUTEST_NEED(card);

        const std::string ws = tmp / ("thorough" + tag);
        Result t = scan(tmp, {"--kind", "thorough", "--workspace", ws, card.path()});
        EXPECT_EQ(t.status, 1) << t.err;
        EXPECT_NE(t.err.find(": 8 blocks could not be read (status"), std::string::npos) << t.err;
        const std::vector<long long> named = error_blocks(ws, card.path());
        EXPECT_FALSE(named.empty());
        for (long long block : named) {
            EXPECT_GE(block, static_cast<long long>(c.bad));
            EXPECT_LT(block, static_cast<long long>(c.bad + 8));
        }

        const std::string out = tmp / ("out" + tag);
        Result q = scan(tmp, {"--kind", "quick", "--workspace", tmp / ("quick" + tag), "--recover", out, card.path()});
        EXPECT_EQ(q.status, 3) << q.err;
        EXPECT_NE(q.err.find("1 file only in part (status -34)"), std::string::npos) << q.err;
        const std::string copy = lutest::read_file(out + "/Found Files/DAMAGED.BIN");
        ASSERT_EQ(copy.size(), original.size());
        std::string want = original;
        std::fill_n(want.begin() + static_cast<long>((c.bad - first) * 512), 8 * 512, '\0');
        const auto diff = std::mismatch(copy.begin(), copy.end(), want.begin());
        EXPECT_EQ(diff.first, copy.end()) << "first wrong byte of the copy at " << diff.first - copy.begin()
                                          << "; the unreadable run is at " << (c.bad - first) * 512;
    }
}

// A card that fails every read past its first 256 KiB ends its scan after a
// bounded number of reads, with every block past there counted.
TEST(DriverOnDamagedCard, ACardThatFailsEveryReadIsNotReadForEver)
{
    lutest::TempDir tmp;
    constexpr uint64_t kSectors = 16384;  // 8 MiB
    lutest::write_file(tmp / "dying.img", pattern(kSectors * 512, 3));
    lutest::EioMount card(tmp / "dying.img", tmp / "mnt", {{512, kSectors - 512}});
    LUTEST_NEED(card);
    Result t = scan(tmp, {"--kind", "thorough", "--workspace", tmp / "ws", card.path()});
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find(": " + std::to_string(kSectors - 512) + " blocks could not be read (status"),
              std::string::npos)
        << t.err;
    ASSERT_TRUE(card.unmount());
    // The scan's pass and the measuring behind it each read the medium
    // through a reader of their own, which fails each 256 KiB chunk and
    // then reads it again a bounded number of times: fewer times once a
    // chunk read nothing at all. The rest are the few reads of the
    // medium's description.
    const uint64_t chunks = (kSectors - 512) / 512;
    const uint64_t per_reader = 1 + BLOCK_RETRY_READS + (chunks - 1) * (1 + BLOCK_RETRY_READS_AFTER_DEAD);
    EXPECT_LE(card.failed_reads(), 2 * per_reader + 200);
    EXPECT_GE(card.failed_reads(), (chunks - 1) * BLOCK_RETRY_READS_AFTER_DEAD) << "the failed chunks were read again";
}

uint32_t le16_at(const std::string& b, size_t at)
{
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

// The "Found Files/" lines of a listing, by name only, sorted.
std::vector<std::string> listed_names(const std::string& out)
{
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        if (out.compare(at, 12, "Found Files/") == 0)
            names.push_back(out.substr(at, std::min(end, out.find('\t', at)) - at));
    std::sort(names.begin(), names.end());
    return names;
}

// A FAT16 card of one-sector clusters whose chosen sectors cannot be read
// (served through FUSE): a root with a folder and a long name in it, a
// folder of three clusters, and a file whose chain runs through a whole FAT
// sector. An unreadable folder sector costs only the entries it holds (and
// what lies below a folder entry in it); an unreadable table sector is read
// from the second copy; only where both copies fail is the file's copy cut,
// and then in part, never whole and never with bytes that are not its own.
// Each row is scanned quickly and thoroughly, listed and recovered.
TEST(DriverOnDamagedCard, AnUnreadableFolderOrTableSectorCostsOnlyWhatItHolds)
{
    if (!need_fat_tools())
        FAIL() << "dosfstools and mtools are needed (scripts/setup installs it)";
    lutest::TempDir tmp;
    const std::string image = tmp / "card.img", local = tmp / "files";
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-F", "16", "-s", "1", "-C", image, "16384"}, nullptr), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0700), 0);
    std::map<std::string, std::string> originals;  // by listed name
    std::map<std::string, std::string> paths;      // listed name by 11-byte short name
    const std::string long_name = "A rather long name for a file.bin";
    auto add = [&](const std::vector<std::string>& names, const std::string& folder) {
        std::vector<std::string> argv{"mcopy", "-i", image};
        for (const std::string& name : names) {
            const std::string listed = "Found Files/" + folder + name;
            originals[listed] = name == long_name ? pattern(300000, 99) : pattern(300 + originals.size(), 7 + originals.size());
            argv.push_back(local + "/" + name);
            lutest::write_file(argv.back(), originals[listed]);
            const size_t dot = name.find('.');
            paths[name == long_name ? "ARATHE~1BIN" : (name.substr(0, dot) + "        ").substr(0, 8) + "BIN"] = listed;
        }
        argv.push_back("::/" + folder);
        return mtools(argv);
    };
    auto range = [](const char* prefix, int from, int to) {
        std::vector<std::string> names;
        for (int i = from; i <= to; ++i)
            names.push_back(prefix + std::to_string(i) + ".BIN");
        return names;
    };
    ASSERT_EQ(add(range("R", 1, 20), ""), 0);
    ASSERT_EQ(mtools({"mmd", "-i", image, "::/SUB"}), 0);
    ASSERT_EQ(add(range("R", 21, 44), ""), 0);
    ASSERT_EQ(add({long_name}, ""), 0);
    ASSERT_EQ(add(range("R", 45, 50), ""), 0);
    ASSERT_EQ(add(range("S", 1, 40), "SUB/"), 0);

    // The geometry, and where each short entry lies.
    const std::string bytes = lutest::read_file(image);
    const uint32_t reserved = le16_at(bytes, 14), fat_sectors = le16_at(bytes, 22);
    const uint32_t root = reserved + 2 * fat_sectors, data = root + le16_at(bytes, 17) * 32 / 512;
    auto entry_at = [&](const std::string& name11) {
        for (size_t at = static_cast<size_t>(root) * 512; at + 32 <= bytes.size(); at += 32)
            if (bytes.compare(at, 11, name11) == 0 && bytes[at + 11] != 0x0F)
                return at;
        return std::string::npos;
    };
    const size_t sub = entry_at("SUB        "), big = entry_at("ARATHE~1BIN");
    ASSERT_NE(sub, std::string::npos);
    ASSERT_NE(big, std::string::npos);
    const uint32_t sub_first = le16_at(bytes, sub + 26), big_first = le16_at(bytes, big + 26);
    const uint32_t sub_second = le16_at(bytes, reserved * 512 + 2 * sub_first);
    ASSERT_GE(sub_second, 2u);
    ASSERT_LT(sub_second, 0xFFF8u) << "the folder takes more than one cluster";
    const uint32_t big_fat = reserved + (big_first + 300) * 2 / 512;  // mid-chain
    ASSERT_LT(big_first + 300, big_first + 586u) << "the sector lies under the file";
    const uint64_t big_sector = big / 512;
    ASSERT_EQ(bytes[big - 32 + 11], 0x0F);
    ASSERT_EQ(big % 512, 0u) << "the long name's parts end one sector, its entry begins the next";

    const struct {
        const char* name;
        std::vector<uint64_t> bad;
        bool cut;  // the long-named file is copied in part
    } cases[] = {
        {"first root sector", {root}, false},
        {"the root sector holding the folder", {entry_at("SUB        ") / 512}, false},
        {"the sector of a long name's parts", {big_sector - 1}, false},
        {"the sector of the long-named entry", {big_sector}, false},
        {"a folder's first sector", {data + sub_first - 2}, false},
        {"a folder's second sector", {data + sub_second - 2}, false},
        {"a sector of the first FAT under a file", {big_fat}, false},
        {"that sector in both FATs", {big_fat, big_fat + fat_sectors}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the unreadable sectors hold: entries lost, and a long name
        // whose parts are lost while its entry is not.
        std::set<std::string> lost;
        bool parts_lost = false;
        for (uint64_t sector : c.bad) {
            if (sector < root)
                continue;
            for (size_t at = sector * 512; at < (sector + 1) * 512; at += 32) {
                if (bytes[at + 11] == 0x0F)
                    parts_lost = true;
                else if (auto it = paths.find(bytes.substr(at, 11)); it != paths.end())
                    lost.insert(it->second);
                else if (bytes.compare(at, 11, "SUB        ") == 0)
                    for (const auto& [listed, unused] : originals)
                        if (listed.rfind("Found Files/SUB/", 0) == 0)
                            lost.insert(listed);
            }
        }
        std::vector<std::string> want;
        for (const auto& [listed, unused] : originals)
            if (!lost.count(listed))
                want.push_back(parts_lost && listed == "Found Files/" + long_name ? "Found Files/ARATHE~1.BIN" : listed);
        std::sort(want.begin(), want.end());
        ASSERT_LT(lost.size() + 20, originals.size());

        std::vector<lutest::SectorRange> bad;
        for (uint64_t sector : c.bad)
            bad.push_back({sector, 1});
        const std::string tag = std::to_string(++n);
        lutest::EioMount card(image, tmp / ("mnt" + tag), bad);
        LUTEST_NEED(card);
        for (const char* kind : {"quick", "thorough"}) {
            SCOPED_TRACE(kind);
            const std::string ws = tmp / (std::string(kind) + tag), out = tmp / (std::string("out-") + kind + tag);
            Result r = scan(tmp, {"--kind", kind, "--workspace", ws, "--list", "--recover", out, card.path()});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(": " + std::to_string(c.bad.size()) + " blocks could not be read (status -36)"),
                      std::string::npos)
                << r.err;
            const std::vector<std::string> listed_now = listed_names(r.out);
            EXPECT_EQ(listed_now, want);
            // Every copy is the file or, where the chain was cut, its start;
            // the cut file says why.
            for (const std::string& listed : listed_now) {
                const std::string copy = lutest::read_file(out + "/" + listed);
                const std::string& original = originals[listed == "Found Files/ARATHE~1.BIN" ? "Found Files/" + long_name : listed];
                if (c.cut && listed == "Found Files/" + long_name) {
                    EXPECT_LT(copy.size(), original.size());
                    EXPECT_GT(copy.size(), 0u);
                    EXPECT_EQ(original.compare(0, copy.size(), copy), 0) << "the cut copy holds bytes not the file's";
                } else {
                    EXPECT_TRUE(copy == original) << listed << " is not copied whole: " << copy.size() << " bytes";
                }
            }
            EXPECT_EQ(r.err.find("only in part") != std::string::npos, c.cut) << r.err;
            if (c.cut) {
                EXPECT_NE(r.err.find("1 file only in part (status -34)"), std::string::npos) << r.err;
                EXPECT_NE(lutest::read_file(ws + "/LumiretWorkspace/engine.log").find("add_error: 197"), std::string::npos);
            }
        }
    }
}

// A long unreadable run is named in the engine log by its first block, once,
// however many of the reader's chunks it spans and however far the
// read-ahead ran past it before the scan reported it.
TEST(DriverOnDamagedCard, ALongUnreadableRunIsNamedByItsFirstBlock)
{
    lutest::TempDir tmp;
    constexpr uint64_t kSectors = 16384;  // 8 MiB
    constexpr uint64_t kFirst = 3000 + 3, kCount = 2048;  // 1 MiB
    lutest::write_file(tmp / "card.img", pattern(kSectors * 512, 5));
    lutest::EioMount card(tmp / "card.img", tmp / "mnt", {{kFirst, kCount}});
    LUTEST_NEED(card);
    Result t = scan(tmp, {"--kind", "thorough", "--workspace", tmp / "ws", card.path()});
    EXPECT_EQ(t.status, 1) << t.err;
    EXPECT_NE(t.err.find(": " + std::to_string(kCount) + " blocks could not be read (status -36)"), std::string::npos)
        << t.err;
    EXPECT_EQ(error_blocks(tmp / "ws", card.path()), std::vector<long long>{static_cast<long long>(kFirst)});
}

}  // namespace

// A workspace in a folder another user may change is refused, saying whose
// folder it is, before anything is written there: that user could put a
// workspace or log of their own in place of the scan's and read or steer
// what it writes.
TEST(DriverSafety, AWorkspaceInAFolderAnotherUserMayChangeIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    lutest::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    constexpr uid_t kUser = 65534;
    const std::string users = tmp / "home";  // the user's own folder
    ASSERT_EQ(mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(chown(users.c_str(), kUser, kUser), 0);
    const std::string shared = tmp / "shared";  // root's, open to all
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string planted = tmp / "planted";  // root's, with the user's workspace inside
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((planted + "/LumiretWorkspace").c_str(), 0700), 0);
    ASSERT_EQ(chown((planted + "/LumiretWorkspace").c_str(), kUser, kUser), 0);
    // Links the user planted to a folder of root's holding settings.
    const std::string links = tmp / "links";
    ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
    const lutest::PlantedLinks planted_links(links);
    struct Case {
        std::string workspace;
        std::string words;
    };
    std::vector<Case> cases = {
        {users, "the folder " + users + " belongs to another user (uid 65534)"},
        {users + "/new", "the folder " + users + " belongs to another user (uid 65534)"},
        {shared, "others may change the folder " + shared},
        {planted, planted + "/LumiretWorkspace belongs to another user (uid 65534)"},
    };
    for (const auto& link : planted_links.refused) {
        cases.push_back({link.path, link.words});
        cases.push_back({link.path + "/new", link.words});
    }
    for (const auto& c : cases) {
        const Result r = scan(tmp, {"--kind", "quick", "--workspace", c.workspace, tmp / "no-such.img"});
        EXPECT_EQ(r.status, 1) << c.workspace << ": " << r.err;
        EXPECT_NE(r.err.find("lumiret-scan: can't use the workspace folder " + c.workspace + ": " + c.words),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(c.workspace + "/LumiretWorkspace/engine.log")) << c.workspace;
        // The links lead to root's settings, checked below.
        if (c.workspace.rfind(links, 0) != 0)
            EXPECT_FALSE(std::filesystem::exists(c.workspace + "/settings.ini")) << c.workspace;
    }
    EXPECT_FALSE(std::filesystem::exists(users + "/LumiretWorkspace"));
    EXPECT_FALSE(std::filesystem::exists(users + "/new")) << "no folder is made before the check";
    EXPECT_EQ(lutest::read_file(planted_links.target + "/settings.ini"), planted_links.settings);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(planted_links.target),
                            std::filesystem::directory_iterator()),
              1);

    // Root's own link in root's own folder is followed.
    const Result r = scan(tmp, {"--kind", "quick", "--workspace", planted_links.followed, tmp / "no-such.img"});
    EXPECT_EQ(r.err.find("can't use the workspace folder"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(planted_links.target + "/LumiretWorkspace/engine.log")) << r.err;
}
