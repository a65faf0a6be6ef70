// The Keelstart configuration of a written boot image (on a sparse loop
// device the size of a real stick) and the reading of asr's progress lines
// by the thumb-drive restore.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <unistd.h>

#include "engine/media/raw_disk.h"
#include "engine/service/disk_claimer.h"
#include "engine/service/disk_imager.h"
#include "engine/service/disk_tool.h"
#include "engine/service/keelstart.h"
#include "engine/service/thumb_restore.h"
#include "imager_fixtures.h"
#include "test_support.h"

using orvane::Error;

// The restore pass fills the first half of the scale and the verify pass the second. 50 of 100 is
// therefore (0 + 0.5) × 50 = 25 while restoring and (1 + 0.5) × 50 = 75 while verifying.
TEST(AsrProgress, LinesBecomePercentagesOfTwoPasses)
{
    // pieces are the chunks handed to the parser one by one, sent is what the callback must
    // receive, and pass is the index afterwards. A zero total or a negative count is reported as
    // -1, while a count that is not a plain number, such as 1e3, reports nothing. An XSTA line
    // with an extra field does not switch the pass.
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<double> sent;
        unsigned pass;
    } cases[] = {
        {"restore", {"PINF\t50\t100\trestore\n"}, {25.0}, 0},
        {"verify", {"XSTA\tverify\n", "PINF\t50\t100\tverify\n"}, {75.0}, 1},
        {"total 0", {"PINF\t0\t0\trestore\n"}, {-1.0}, 0},
        {"split line", {"PINF\t50\t10", "0\trestore\n"}, {25.0}, 0},
        {"carriage return", {"PINF\t50\t100\trestore\r\n"}, {25.0}, 0},
        {"XSTA with three fields", {"XSTA\tverify\tx\n", "PINF\t50\t100\trestore\n"}, {25.0}, 0},
        {"other phases and lines", {"XSTA\tstart\n\nhello\tworld\n", "PINF\t50\t100\n"}, {}, 0},
        {"no line feed yet", {"PINF\t50\t100\trestore"}, {}, 0},
        {"not numbers", {"PINF\tx\t100\trestore\nPINF\t5\t1e3\trestore\n"}, {}, 0},
        {"negative", {"PINF\t-5\t100\trestore\n"}, {-1.0}, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> sent;
        orvane::AsrProgressParser parser([&](double v) {
            sent.push_back(v);
            return false;  // asr is not stopped through its parser
        });
        for (const std::string& p : c.pieces)
            EXPECT_TRUE(parser(p.data(), p.size())) << c.what;
        // An empty call after the last piece must not flush an unfinished line: the case without a
        // line feed still expects nothing sent.
        EXPECT_TRUE(parser(nullptr, 0)) << c.what;
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(parser.passIndex(), c.pass) << c.what;
    }
}

// A disk name that ends in a digit gets a "p" before the partition number, since loop0 followed by
// 4 would otherwise read as loop04. A name ending in a letter, such as sdb, takes the number
// directly.
TEST(Keelstart, PartitionDevicePaths)
{
    EXPECT_EQ(orvane::partitionDevicePath("/dev/loop0", 4), "/dev/loop0p4");
    EXPECT_EQ(orvane::partitionDevicePath("/dev/sdb", 4), "/dev/sdb4");
    EXPECT_EQ(orvane::partitionDevicePath("/dev/mmcblk0", 4), "/dev/mmcblk0p4");
}

// The stream is null on purpose: the claim has to be checked before the stream is used. The device
// does not exist, so the claimer cannot hold it and the test needs no root.
TEST(Keelstart, UnclaimedDiskIsRefused)
{
    orvane::DiskClaimer claimer("/dev/lumiret-no-such-disk");
    std::shared_ptr<Error> error;
    EXPECT_FALSE(orvane::ConfigureVHKeelstart(nullptr, claimer, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().str(), "Disk not claimed.");
}

namespace {

constexpr long long kBlock = 512;

// A sparse loop device of blocks × 512 bytes with a GPT made by sgdisk.
class KeelstartDisk : public ::testing::Test {
protected:
    // Can be called again within one test. The old image is unlinked first because truncate only
    // changes a file's size and would leave an earlier table in place. With no sgdisk arguments
    // the image stays all zeros, which gives a disk without a GPT.
    bool make(long long blocks, const std::vector<std::string>& sgdiskArgs)
    {
        const std::string image = dir / "stick.img";
        ::unlink(image.c_str());
        lutest::run({"truncate", "-s", std::to_string(blocks * kBlock), image});
        std::vector<std::string> argv{"sgdisk"};
        argv.insert(argv.end(), sgdiskArgs.begin(), sgdiskArgs.end());
        argv.push_back(image);
        std::string out;
        if (!sgdiskArgs.empty() && lutest::run(argv, &out) != 0) {
            ADD_FAILURE() << out;
            return false;
        }
        // Attached only after sgdisk has finished with the file, so the device shows the complete
        // table from the start.
        loop = std::make_unique<lutest::LoopDevice>(image);
        return loop->ok();
    }

    struct Result {
        bool ok;
        std::shared_ptr<Error> error;
        bool claimedAfter;
    };
    // The real disk tool, except that it claims it can make the data volume
    // (so the configuration goes as far as the erase), and the re-reads.
    orvane::KeelstartTools toolsAsIfHfsCouldBeMade()
    {
        orvane::KeelstartTools tools = orvane::keelstartDiskTools();
        // Without this override the configuration stops at its early check, as the test with the
        // unmodified tools expects. The erase itself still goes to the real disk tool, which
        // refuses JHFS+.
        tools.canMakeDataVolume = [](std::string&) { return true; };
        tools.reread = [this](const std::string& device) { rereads.push_back(device); };
        return tools;
    }

    // Claims the disk, opens it for writing and runs the configuration once. The claim state is
    // read while the claimer is still in scope, and tells callers whether a refusal came before or
    // after the disk was given back.
    Result configure(const orvane::KeelstartTools& tools = orvane::keelstartDiskTools())
    {
        orvane::DiskClaimer claimer(loop->device());
        EXPECT_TRUE(claimer.isClaimed());
        auto stream = std::make_shared<orvane::ByteStreamRawDisk>(loop->device());
        EXPECT_TRUE(stream->open(orvane::ByteStream::ReadWrite));
        Result r{};
        r.ok = orvane::ConfigureVHKeelstart(stream, claimer, &r.error, tools);
        r.claimedAfter = claimer.isClaimed();
        return r;
    }

    // sgdisk -p rows: number → "start end code".
    std::map<int, std::string> table()
    {
        std::string out;
        lutest::run({"sgdisk", "-p", loop->device()}, &out);
        std::map<int, std::string> rows;
        std::istringstream in(out);
        bool body = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find("Number") != std::string::npos) {
                body = true;
                continue;
            }
            if (!body)
                continue;
            // sgdisk prints the size as a number and a unit, such as "200.0 MiB", so it takes two
            // fields before the type code. Lines that do not fit this shape are skipped.
            std::istringstream f(line);
            int n;
            std::string start, end, size, unit, code;
            if (f >> n >> start >> end >> size >> unit >> code)
                rows[n] = start + " " + end + " " + code;
        }
        return rows;
    }

    // The full name of a partition (sgdisk -p cuts long names).
    std::string name(int number)
    {
        std::string out;
        lutest::run({"sgdisk", "-i", std::to_string(number), loop->device()}, &out);
        const std::string key = "Partition name: '";
        size_t at = out.find(key);
        // A question mark means that sgdisk printed no name line, which keeps a missing partition
        // apart from one whose name is empty.
        if (at == std::string::npos)
            return "?";
        at += key.size();
        return out.substr(at, out.find('\'', at) - at);
    }

    lutest::TempDir dir;
    std::unique_ptr<lutest::LoopDevice> loop;
    std::vector<std::string> rereads;
};

}  // namespace

// The new partitions each start 274432 blocks after the end of the one before: 1269760 + 274432 =
// 1544192 for the destination, and 5738496 + 274432 = 6012928 for the data. The destination spans
// 4194304 blocks, which is 2 GiB.
TEST_F(KeelstartDisk, AddsDestinationAndDataPartitionsAndFailsOnlyAtTheErase)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    ASSERT_TRUE(make(30000000, {"-n", "1:2048:411647", "-t", "1:0700", "-n", "2:411648:1269759", "-t", "2:8300"}));
    // Stale bytes where the destination's volume headers would be.
    const std::string stale(4 * kBlock, '\xAB');
    {
        FILE* f = std::fopen(loop->device().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The first block of the destination, and the fourth from its end. Four blocks are filled
        // at each place so that the one block that must survive can be told from the three that
        // are cleared. On a sparse image untouched blocks read as zeros, and clearing them would
        // not show.
        for (long long lba : {1544192LL, 5738492LL}) {
            std::fseek(f, static_cast<long>(lba * kBlock), SEEK_SET);
            std::fwrite(stale.data(), 1, stale.size(), f);
        }
        std::fclose(f);
    }

    imagerfx::ConsoleCapture console;
    Result r = configure(toolsAsIfHfsCouldBeMade());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.claimedAfter);  // given back before the erase
    EXPECT_EQ(rereads, std::vector<std::string>{loop->device()});  // the new table read before the erase
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain(), "OV::DiskImager");
    EXPECT_EQ(r.error->message().str(), "Command 'diskutil \"eraseVolume\" \"JHFS+\" \"Varnhold Storage\" \"" +
                                            loop->device() +
                                            "p4\"' failed with status 1:\nError: JHFS+ is not supported on this "
                                            "system\n");
    // The erase is tried three times and each failure is logged with its attempt number. The table
    // is re-read just once, before the first attempt.
    for (const char* n : {"[1/3] eraseVolume failed: ", "[2/3] eraseVolume failed: ", "[3/3] eraseVolume failed: "})
        EXPECT_TRUE(console.has(n + r.error->message().str())) << n;

    std::map<int, std::string> rows = table();
    ASSERT_EQ(rows.size(), 4u);
    // Partition 1 was made with code 0700 and must come out as an EFI system partition, while
    // partition 2 keeps its code and only gains a name.
    EXPECT_EQ(rows[1], "2048 411647 EF00");
    EXPECT_EQ(rows[2], "411648 1269759 8300");
    EXPECT_EQ(rows[3], "1544192 5738495 AF00");
    EXPECT_EQ(rows[4], "6012928 29725503 AF00");
    EXPECT_EQ(name(2), "com.orvanelabs.recoveryboot");
    EXPECT_EQ(name(3), "com.orvanelabs.recoverydest");
    EXPECT_EQ(name(4), "");

    // Three blocks cleared at each end of the destination, nothing more.
    const std::string zeros(3 * kBlock, '\0');
    const std::string ab(kBlock, '\xAB');
    EXPECT_EQ(imagerfx::read_device(loop->device(), 1544192LL * kBlock, 4 * kBlock), zeros + ab);
    // The read starts at 5738492, so its first block keeps the stale bytes and the last three,
    // 5738493 to 5738495, are zero.
    EXPECT_EQ(imagerfx::read_device(loop->device(), 5738492LL * kBlock, 4 * kBlock), ab + zeros);
}

TEST_F(KeelstartDisk, RefusedBeforeAnyWriteWhenTheDataVolumeCannotBeMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    // Just large enough for both new partitions.
    const long long blocks = 5100000;
    ASSERT_TRUE(make(blocks, {"-n", "1:2048:10239", "-n", "2:10240:20479"}));
    // Everything the configuration would write: the table at both ends and
    // the destination partition's first and last blocks.
    auto written = [&] {
        // In a GPT the first 34 blocks hold the protective MBR, the header and 32 blocks of
        // entries, and the last 33 hold the backup entries and header. The destination would start
        // at 20480 + 274432 = 294912 and end at 4489215, so its last three blocks begin at
        // 4489213.
        return imagerfx::read_device(loop->device(), 0, 34 * kBlock) +
               imagerfx::read_device(loop->device(), 294912LL * kBlock, 3 * kBlock) +
               imagerfx::read_device(loop->device(), 4489213LL * kBlock, 3 * kBlock) +
               imagerfx::read_device(loop->device(), (blocks - 33) * kBlock, 33 * kBlock);
    };
    {
        FILE* f = std::fopen(loop->device().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const std::string stale(3 * kBlock, '\xAB');
        for (long long lba : {294912LL, 4489213LL}) {
            std::fseek(f, static_cast<long>(lba * kBlock), SEEK_SET);
            std::fwrite(stale.data(), 1, stale.size(), f);
        }
        std::fclose(f);
    }
    const std::string before = written();
    Result r = configure();
    EXPECT_FALSE(r.ok);
    // Still claimed, unlike after the failed erase in the test above: this refusal comes before
    // the disk is given back. The error text is the same in both.
    EXPECT_TRUE(r.claimedAfter);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain(), "OV::DiskImager");
    EXPECT_EQ(r.error->message().str(), "Command 'diskutil \"eraseVolume\" \"JHFS+\" \"Varnhold Storage\" \"" +
                                            loop->device() +
                                            "p4\"' failed with status 1:\nError: JHFS+ is not supported on this "
                                            "system\n");
    // Compared inside EXPECT_TRUE so that a failure does not print kilobytes of raw bytes.
    EXPECT_TRUE(written() == before);
}

TEST_F(KeelstartDisk, TablesItCannotExtendAreLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    // Each case stops at a different point: too few partitions, no room for the new ones, or no
    // table to read. 32768 blocks are 16 MiB, far below the 2 GiB the destination alone takes. In
    // all of them both copies of the table must stay as they were and the claim must be kept.
    struct Case {
        const char* what;
        long long blocks;
        std::vector<std::string> sgdisk;
        std::string message;
    } cases[] = {
        {"one partition", 30000000, {"-n", "1:2048:1269759"}, "No partitions to process."},
        {"device too small", 32768, {"-n", "1:2048:10239", "-n", "2:10240:20479"}, "Failed to write GPT."},
        {"no GPT", 32768, {}, "Invalid GPT."},
    };
    for (const Case& c : cases) {
        // The previous device lets go of its image before make() unlinks and replaces that file.
        loop.reset();
        ASSERT_TRUE(make(c.blocks, c.sgdisk)) << c.what;
        const std::string head = imagerfx::read_device(loop->device(), 0, 34 * kBlock);
        const std::string tail = imagerfx::read_device(loop->device(), (c.blocks - 33) * kBlock, 33 * kBlock);
        Result r = configure();
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error ? r.error->message().str() : "", c.message) << c.what;
        EXPECT_TRUE(r.claimedAfter) << c.what;
        EXPECT_EQ(imagerfx::read_device(loop->device(), 0, 34 * kBlock), head) << c.what;
        EXPECT_EQ(imagerfx::read_device(loop->device(), (c.blocks - 33) * kBlock, 33 * kBlock), tail) << c.what;
    }
}

TEST(DiskTool, JournaledHfsIsRefusedWithoutTouchingAnything)
{
    // The refusals rest on the arguments alone, so the devices named here need not exist. The last
    // case leaves out the volume name, and the wrong argument count is reported ahead of the
    // unsupported file system.
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"partitionDisk", "loop0", "1", "GPT", "JHFS+", "Untitled", "R"},
         "Error: JHFS+ is not supported on this system\n"},
        {{"eraseVolume", "JHFS+", "Varnhold Storage", "/dev/loop0p4"}, "Error: JHFS+ is not supported on this system\n"},
        {{"eraseVolume", "ExFAT", "Card", "/dev/loop0p4"}, "Error: unsupported file system ExFAT\n"},
        {{"eraseVolume", "JHFS+", "/dev/loop0p4"}, "Error: eraseVolume takes a file system, a name and a device\n"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(orvane::runDiskTool(c.args, output), 1) << c.args[0];
        EXPECT_EQ(output, c.output) << c.args[0];
    }
}
