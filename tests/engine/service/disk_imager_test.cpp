// The disk imager: boot-medium packages (signed scripts, the image with its
// size and MD5 checks and read-back), disk-image and raw files, the
// disk-utility image that cannot be restored here, and the retry helper.
// Writing needs a loop device (root); the script rules run without one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "../media/image_fixtures.h"
#include "engine/service/disk_claimer.h"
#include "engine/service/disk_imager.h"
#include "engine/service/disk_tool.h"
#include "engine/service/erase_image.h"
#include "imager_fixtures.h"
#include "loop_device.h"
#include "test_support.h"
#include "utility/retry.h"
#include "utility/unzip_file.h"
#include "need.h"

using orvane::DiskImagerOperation;
using orvane::Error;
using imagerfx::Entry;

namespace {

// An empty argument leaves its element out altogether, so a missing value can be tested apart from
// a wrong one. Values go in exactly as given: the leading blank of " 3000000" reaches the parser.
std::string info_xml(const std::string& size, const std::string& md5, const std::string& config = "")
{
    std::string x = "<info>\n  <img>\n";
    if (!size.empty())
        x += "    <uncompressed_size>" + size + "</uncompressed_size>\n";
    if (!md5.empty())
        x += "    <uncompressed_md5>" + md5 + "</uncompressed_md5>\n";
    x += "  </img>\n";
    if (!config.empty())
        x += "  <configvhks>" + config + "</configvhks>\n";
    return x + "</info>\n";
}

struct Outcome {
    bool ok = false;
    std::shared_ptr<Error> error;
    std::vector<double> progress;
    // Gives an empty string when there is no error, so tables of cases can hold "" as the message
    // for success.
    std::string message() const { return error ? error->message().str() : std::string(); }
};

// Runs op and keeps every progress value. A negative stopAt never stops. Otherwise the callback
// answers false from the value with that count on: with 2, the first value gives 1 < 2, true, and
// the second 2 < 2, false. The value is stored before the answer, so the one that stops is in the
// list.
Outcome execute(DiskImagerOperation& op, int stopAt = -1)
{
    Outcome r;
    r.ok = op.execute(
        [&](double v) {
            r.progress.push_back(v);
            return stopAt < 0 || static_cast<int>(r.progress.size()) < stopAt;
        },
        &r.error);
    return r;
}

// A root-only 16 MiB loop device, filled with 0xEE so writes show.
class ImagerOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "loop devices need root";
        // The file is filled for its whole 16777216 bytes, so each untouched byte of the disk has
        // a known value to compare with.
        lutest::write_file(dir / "disk.img", std::string(16 << 20, '\xEE'));
        loop = std::make_unique<lutest::LoopDevice>(dir / "disk.img");
        LUTEST_NEED(*loop);
    }
    std::string device() const { return loop->device(); }
    // Reads the first n bytes of the device, where an image is written.
    std::string head(size_t n) const { return imagerfx::read_device(device(), 0, n); }

    lutest::TempDir dir;
    std::unique_ptr<lutest::LoopDevice> loop;
};

// The length is chosen by neither sector nor piece: 3000000 bytes are one piece of 2097152 and a
// rest of 902848, and the last sector holds just 192 bytes of the image. Writes that end inside a
// sector are thus tested as well.
const std::string kImage = fixtures::pattern(3000000, 7);

}  // namespace

TEST(RetryWithDelay, AttemptsUntilSuccessOrTheLast)
{
    // With no attempts the function is not called and the result is false. In the row {3, 1} index
    // 0 fails and index 1 succeeds, so index 2 is not tried and last is still 0. In {3, 3} the
    // indices end at 2, so none succeeds and the final call has last set to 1.
    struct Case {
        unsigned attempts;
        unsigned succeedAt;  // attempt index that succeeds; attempts: none
        bool result;
        std::vector<std::string> calls;  // "index/attempts/last"
    } cases[] = {
        {0, 0, false, {}},
        {3, 1, true, {"0/3/0", "1/3/0"}},
        {3, 3, false, {"0/3/0", "1/3/0", "2/3/1"}},
        {1, 0, true, {"0/1/1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        bool r = orvane::retryWithDelay(
            [&](unsigned i, unsigned n, bool last) {
                calls.push_back(std::to_string(i) + "/" + std::to_string(n) + "/" + std::to_string(last));
                return i == c.succeedAt;
            },
            c.attempts, 0);
        EXPECT_EQ(r, c.result) << c.attempts;
        EXPECT_EQ(calls, c.calls) << c.attempts;
    }
}

// ---- package scripts (no disk needed: only the image step touches it) ----

class PackageScripts : public ::testing::Test {
protected:
    // A package whose scripts are refused never gets as far as the disk: the
    // claimer of a disk that does not exist holds no claim. A script runs
    // only on a disk that passed its checks: then a claimed loop device
    // (root only; false when there is none).
    bool onDisk()
    {
        // Has to run before process(), which reads disk: on success disk names the loop device,
        // and otherwise it keeps a path that does not exist.
        if (geteuid() != 0)
            return false;
        lutest::write_file(dir / "disk.img", std::string(1 << 20, '\xEE'));
        loop = std::make_unique<lutest::LoopDevice>(dir / "disk.img");
        if (!loop->ok())
            return false;
        disk = loop->device();
        return true;
    }

    Outcome process(const std::vector<Entry>& entries, const std::string& pem)
    {
        // Writes the entries as a package and hands it straight to processZipFile(), without
        // execute() around it. That is why refused scripts can be tested without root or a disk. A
        // test may call this several times with the same path, so the old package is removed
        // first.
        const std::string zipPath = dir / "package.zip";
        ::unlink(zipPath.c_str());
        imagerfx::write_zip(zipPath, entries);
        orvane::UnzipFile zip;
        EXPECT_TRUE(zip.open(zipPath));
        DiskImagerOperation op(zipPath, disk);
        op.setPackageKey(pem);
        // The claimer is made by the caller here and passed in. On the default path it holds no
        // claim, yet the package is still read up to the check of its scripts.
        orvane::DiskClaimer claimer(disk);
        Outcome r;
        r.ok = op.processZipFile(
            zip,
            [&](double v) {
                r.progress.push_back(v);
                return true;
            },
            claimer, &r.error);
        return r;
    }

    lutest::TempDir dir;
    imagerfx::SigningKey key;
    std::unique_ptr<lutest::LoopDevice> loop;
    std::string disk = "/dev/lumiret-no-such-disk";
};

TEST_F(PackageScripts, SignedPreScriptRunsWithTheDiskPathAndNothingElseHappens)
{
    if (!onDisk())
        GTEST_SKIP() << "needs a loop device (root)";
    // The script leaves its argument and its own path behind.
    const std::string script = "#!/bin/sh\necho \"$1\" > '" + (dir / "arg") + "'\necho \"$0\" > '" + (dir / "self") +
                               "'\n";
    imagerfx::ConsoleCapture console;
    Outcome r = process({{"pre", script}, {"pre.sig", key.sign(script)}}, key.publicPem());
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_EQ(lutest::read_file(dir / "arg"), disk + "\n");
    // The package has no image and no unmount is printed, so this single -1.0 comes from the
    // script step.
    EXPECT_EQ(r.progress, std::vector<double>{-1.0});
    EXPECT_FALSE(console.has("***** Unmounting ****"));
    EXPECT_FALSE(console.has("***** Writing image *****"));
    // The temporary copy is gone.
    std::string self = lutest::read_file(dir / "self");
    // Must stop the test when the file is empty, as pop_back() on an empty string is undefined.
    // The character removed next is the newline that echo adds.
    ASSERT_FALSE(self.empty());
    self.pop_back();
    EXPECT_TRUE(console.has("***** Running " + self + " *****"));
    struct stat st {};
    // stat() fails once the file is gone, so a nonzero result is the wanted one.
    EXPECT_NE(::stat(self.c_str(), &st), 0);
}

TEST_F(PackageScripts, UnsignedOrBadlySignedScriptsNeverRun)
{
    // If the script ran, it would leave the file "ran", and each case looks for that as well as
    // for the message.
    const std::string script = "#!/bin/sh\ntouch '" + (dir / "ran") + "'\n";
    // A second valid key pair: its signature is well formed and fits the script, but does not
    // belong to the key the package is checked with.
    imagerfx::SigningKey stranger;
    // Each entry list breaks one thing. In "post unsigned" the signature does fit the bytes, but
    // it is stored as pre.sig, and a post script is only accepted with a post.sig.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::string pem;
    } cases[] = {
        {"no signature", {{"pre", script}}, key.publicPem()},
        {"signature of other bytes", {{"pre", script}, {"pre.sig", key.sign(script + " ")}}, key.publicPem()},
        {"another key", {{"pre", script}, {"pre.sig", stranger.sign(script)}}, key.publicPem()},
        {"post unsigned", {{"post", script}, {"pre.sig", key.sign(script)}}, key.publicPem()},
        {"garbage signature", {{"pre", script}, {"pre.sig", "not a signature"}}, key.publicPem()},
    };
    for (const Case& c : cases) {
        Outcome r = process(c.entries, c.pem);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message(), "Script signature invalid.") << c.what;
        EXPECT_EQ(r.error ? r.error->domain() : "", "OV::DiskImager") << c.what;
        struct stat st {};
        EXPECT_NE(::stat((dir / "ran").c_str(), &st), 0) << c.what;
    }

    // A build without a key says so, before anything runs or is written.
    for (const char* name : {"pre", "post"}) {
        // The script is signed correctly and an image is there too, so the empty key is the one
        // thing that can be refused. The message shows that this is found before the missing disk
        // matters.
        Outcome r = process({{name, script}, {std::string(name) + ".sig", key.sign(script)}, {"img", "data"}}, "");
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.message(), orvane::kNoPackageKeyMessage) << name;
        EXPECT_EQ(r.message(), "Package scripts cannot run: this build carries no package key (LUMIRET_PACKAGE_KEY, "
                               "given when it is built).");
        struct stat st {};
        EXPECT_NE(::stat((dir / "ran").c_str(), &st), 0) << name;
    }
}

TEST_F(PackageScripts, AFailingOrEndlessScriptIsReportedInWords)
{
    if (!onDisk())
        GTEST_SKIP() << "needs a loop device (root)";
    // The script prints blanks around the word and a newline, and the message holds just "oops":
    // the output is trimmed. The 3 in brackets is the exit status.
    const std::string script = "#!/bin/sh\nprintf ' oops \\n'\nexit 3\n";
    Outcome r = process({{"post", script}, {"post.sig", key.sign(script)}}, key.publicPem());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Script failed (3): oops");

    // A script that never ends is stopped at its time limit, in words.
    orvane::DiskToolPrograms programs;
    // Lowers the time limit for the whole process, not for one operation, so it has to be set back
    // once the script has run.
    programs.scriptLimit = std::chrono::seconds(1);
    orvane::setDiskToolProgramsForTests(programs);
    // exec replaces the shell with sleep, so stopping the script's process stops the sleep itself
    // and leaves no child behind.
    const std::string endless = "#!/bin/sh\nexec sleep 600\n";
    const auto started = std::chrono::steady_clock::now();
    r = process({{"pre", endless}, {"pre.sig", key.sign(endless)}}, key.publicPem());
    // Back to the defaults before any check, so that later tests do not run their scripts under
    // the limit of one second.
    orvane::setDiskToolProgramsForTests({});
    // Ten seconds leave room for a slow machine and are still far from the 600 that the script
    // would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Script failed: pre script did not finish within 1 s and was stopped.");
}

TEST_F(PackageScripts, PackageWithNothingToDo)
{
    // An info.xml alone is not something to do.
    Outcome r = process({{"info.xml", info_xml("12", "")}}, key.publicPem());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Nothing done from zip file.");
}

// The highest resident size of this process so far, in KiB.
long peak_rss_kib()
{
    // The kernel's high-water mark never falls while the process runs, so callers can only measure
    // how much it grew between two readings.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    // Returned when the line is not there. The caller asserts a value above 0, so this cannot pass
    // as a measurement.
    return -1;
}

TEST_F(PackageScripts, AnInfoXmlThatInflatesPastTheLimitIsRefusedWithoutTakingMemory)
{
    // 256 MiB of blanks squeezed into a few hundred KiB: read whole, it
    // would take the memory of a small machine.
    const std::string zipPath = dir / "bomb.zip";
    // The archive is written through minizip in pieces rather than with write_zip(), which takes
    // the whole entry in memory. Holding 256 MiB here would raise the peak beforehand and hide any
    // growth that the test looks for.
    zipFile zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "img", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 0), ZIP_OK);
    // A small image is needed beside info.xml: an info.xml alone counts as nothing to do.
    ASSERT_EQ(zipWriteInFileInZip(zf, kImage.data(), 4096), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "info.xml", &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1), ZIP_OK);
    const std::string blanks(1 << 20, ' ');
    // 256 pieces of 1 MiB make 268435456 bytes, 64 times the 4194304 that the message below gives
    // as the limit.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(zipWriteInFileInZip(zf, blanks.data(), static_cast<unsigned>(blanks.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

    // Taken after the archive is written, so that the memory used for compressing is already part
    // of the base value.
    const long before = peak_rss_kib();
    ASSERT_GT(before, 0);
    orvane::UnzipFile zip;
    ASSERT_TRUE(zip.open(zipPath));
    DiskImagerOperation op(zipPath, "/dev/lumiret-no-such-disk");
    orvane::DiskClaimer claimer("/dev/lumiret-no-such-disk");
    std::shared_ptr<Error> error;
    EXPECT_FALSE(op.processZipFile(zip, [](double) { return true; }, claimer, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message().str(), "\"info.xml\" is larger than 4194304 bytes.");
    // 64 MiB lies well above the 4 MiB that may be read and well below the 256 MiB of the whole
    // entry, so only reading it all would break this bound.
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// ---- packages on a disk ---------------------------------------------------

TEST_F(ImagerOnDisk, PackageImageIsWrittenCheckedAndReadBack)
{
    // The entry is named "IMG" here and "img" elsewhere: the name is found whatever its case.
    imagerfx::write_zip(dir / "boot.zip",
                        {{"IMG", kImage}, {"info.xml", info_xml("3000000", imagerfx::md5_of(kImage))}});
    imagerfx::ConsoleCapture console;
    DiskImagerOperation op(dir / "boot.zip", device());
    Outcome r = execute(op);
    ASSERT_TRUE(r.ok) << r.message();
    // Reads 4096 bytes past the image. They must still be 0xEE, which also covers the rest of the
    // last sector, where the image fills just 192 of 512 bytes.
    EXPECT_EQ(head(kImage.size() + 4096), kImage + std::string(4096, '\xEE'));

    // Unmounting, then writing 0..50 in 2 MiB pieces, then verifying 50..100
    // reading 2,097,152 and 902,848 bytes.
    const double first = 2097152.0 / 3000000.0 * 50.0;
    // With first at about 34.95, the values are -1, 34.95, 50, 84.95 and 100. The count is
    // asserted first because the lines below index the list.
    ASSERT_EQ(r.progress.size(), 5u);
    EXPECT_EQ(r.progress[0], -1.0);
    EXPECT_DOUBLE_EQ(r.progress[1], first);
    EXPECT_DOUBLE_EQ(r.progress[2], 50.0);
    EXPECT_DOUBLE_EQ(r.progress[3], 50.0 + first);
    EXPECT_DOUBLE_EQ(r.progress[4], 100.0);
    EXPECT_TRUE(console.has("***** Verifying disk *****"));
    EXPECT_FALSE(console.has("***** Configuring *****"));
}

TEST_F(ImagerOnDisk, PackageChecksAndOptions)
{
    const std::string md5 = imagerfx::md5_of(kImage);
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        bool ok;
        std::string message;
        bool written;  // the image reached the disk
        // The last value reported, which tells how far the run got: 50 means that the image was
        // written but not read back. -2.0 is no progress value but a mark that none may be
        // reported at all.
        double lastProgress;
    } cases[] = {
        {"wrong MD5", {{"img", kImage}, {"info.xml", info_xml("3000000", std::string(32, '0'))}}, false,
         "MD5 for written data does not match.", true, 100.0 * 0.5},
        {"MD5 case matters", {{"img", kImage}, {"info.xml", info_xml("3000000", "X" + md5.substr(1))}}, false,
         "MD5 for written data does not match.", true, 50.0},
        {"wrong size", {{"img", kImage}, {"info.xml", info_xml("2999999", md5)}}, false,
         "Bytes written doesn't match required size.", true, 50.0},
        {"size not a number", {{"img", kImage}, {"info.xml", info_xml(" 3000000", md5)}}, false,
         "Invalid info.xml.", false, -2.0},
        {"no info.xml: one pass", {{"img", kImage}}, true, "", true, 100.0},
        {"True is not true", {{"img", kImage}, {"info.xml", info_xml("", "", "True")}}, true, "", true, 100.0},
        // The boot-medium configuration needs a volume no tool here makes:
        // refused before the stick is touched.
        {"configuration this system cannot make", {{"img", kImage}, {"info.xml", info_xml("3000000", md5, "true")}},
         false, "The boot medium cannot be configured on this system: JHFS+ is not supported on this system", false,
         -2.0},
    };
    for (const Case& c : cases) {
        // Clears the first 4194304 bytes, more than the image takes. Otherwise the image left by
        // the case before would count as written in a case that must not write.
        lutest::run({"dd", "if=/dev/zero", "of=" + device(), "bs=1M", "count=4", "status=none"});
        const std::string zipPath = dir / "boot.zip";
        ::unlink(zipPath.c_str());
        imagerfx::write_zip(zipPath, c.entries);
        imagerfx::ConsoleCapture console;
        DiskImagerOperation op(zipPath, device());
        Outcome r = execute(op);
        EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.message();
        EXPECT_EQ(r.message(), c.message) << c.what;
        // Compares two truth values, so a case with written set to false fails if the image did
        // reach the disk.
        EXPECT_EQ(head(kImage.size()) == kImage, c.written) << c.what;
        if (c.lastProgress != -2.0) {
            ASSERT_FALSE(r.progress.empty()) << c.what;
            EXPECT_DOUBLE_EQ(r.progress.back(), c.lastProgress) << c.what;
        } else {
            EXPECT_TRUE(r.progress.empty()) << c.what;
        }
        EXPECT_FALSE(console.has("***** Configuring *****")) << c.what;
    }
}

TEST_F(ImagerOnDisk, StopEndsAtOnceWithoutChecksOrPostScript)
{
    imagerfx::SigningKey key;
    const std::string post = "#!/bin/sh\ntouch '" + (dir / "post-ran") + "'\n";
    // The size and the MD5 are both wrong on purpose: had either been checked after the stop, the
    // run would fail. The post script is signed properly, so only the stop keeps it from running.
    imagerfx::write_zip(dir / "boot.zip", {{"img", kImage},
                                           {"info.xml", info_xml("1", std::string(32, '0'))},
                                           {"post", post},
                                           {"post.sig", key.sign(post)}});
    DiskImagerOperation op(dir / "boot.zip", device());
    op.setPackageKey(key.publicPem());
    // The value -1.0 is the first and is answered true. The second comes after the first 2 MiB of
    // the image and is answered false.
    Outcome r = execute(op, 2);  // the first piece's value answers false
    // A stop asked for by the callback counts as success and leaves no error.
    EXPECT_TRUE(r.ok) << r.message();
    EXPECT_EQ(r.progress.size(), 2u);
    struct stat st {};
    EXPECT_NE(::stat((dir / "post-ran").c_str(), &st), 0);
}

TEST_F(ImagerOnDisk, EmptyArchiveIsAPackageNotAnImage)
{
    // An archive without entries is just its end record. Taken for a raw image, those bytes would
    // land at the start of the disk, which the last check would see.
    imagerfx::write_zip(dir / "empty.zip", {});
    DiskImagerOperation op(dir / "empty.zip", device());
    Outcome r = execute(op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Nothing done from zip file.");
    EXPECT_EQ(head(4096), std::string(4096, '\xEE'));
}

TEST_F(ImagerOnDisk, ImageThatIsEmptyOrLargerThanTheDiskIsRefusedBeforeAnything)
{
    // Refused before the disk is unmounted (no -1.0 step is reported) and
    // before a package's script is handed the disk.
    imagerfx::SigningKey key;
    const std::string pre = "#!/bin/sh\ntouch '" + (dir / "pre-ran") + "'\n";
    // One sector more than the disk holds: 16777216 + 512 = 16777728 bytes.
    const std::string big((16 << 20) + 512, '\x11');
    lutest::write_file(dir / "big.bin", big);
    lutest::write_file(dir / "empty.bin", "");
    // The pre script carries a valid signature, so it would run if the size were looked at only
    // after the scripts.
    imagerfx::write_zip(dir / "big.zip", {{"pre", pre}, {"pre.sig", key.sign(pre)}, {"img", big}});
    imagerfx::write_zip(dir / "empty.zip", {{"pre", pre}, {"pre.sig", key.sign(pre)}, {"img", ""}});
    const std::string tooLarge = "The image (16777728 bytes) is larger than the disk (16777216 bytes).";
    struct Case {
        const char* file;
        std::string message;
    } cases[] = {
        {"big.bin", tooLarge},
        {"empty.bin", "The image is empty."},
        {"big.zip", tooLarge},
        {"empty.zip", "The image is empty."},
    };
    const std::string before(16 << 20, '\xEE');
    for (const Case& c : cases) {
        DiskImagerOperation op(dir / c.file, device());
        op.setPackageKey(key.publicPem());
        Outcome r = execute(op);
        EXPECT_FALSE(r.ok) << c.file;
        EXPECT_EQ(r.message(), c.message) << c.file;
        EXPECT_TRUE(r.progress.empty()) << c.file;
        struct stat st {};
        EXPECT_NE(::stat((dir / "pre-ran").c_str(), &st), 0) << c.file;
        // The whole disk is compared. The == inside EXPECT_TRUE keeps a failure from printing 16
        // MiB of bytes.
        EXPECT_TRUE(imagerfx::read_device(device(), 0, before.size()) == before) << c.file;
    }
}

TEST(DiskImager, TheSystemsDiskIsRefusedBeforeAScriptOrAnUnmount)
{
    // A read-only loop device over the disk "/" lives on: nothing on it is
    // claimed, unmounted, run or written.
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    std::string why;
    const std::string root = lutest::root_block_device(&why);
    if (root.empty())
        GTEST_SKIP() << why;
    // A sandbox may refuse a loop device over its own disk, even to root.
    lutest::LoopDevice loop(root, false, true);
    if (!loop.ok())
        GTEST_SKIP() << loop.why();
    lutest::TempDir dir;
    imagerfx::SigningKey key;
    const std::string pre = "#!/bin/sh\ntouch '" + (dir / "pre-ran") + "'\n";
    imagerfx::write_zip(dir / "boot.zip", {{"pre", pre}, {"pre.sig", key.sign(pre)}, {"img", kImage}});
    // The operation is given the loop device and not the root disk's own node, so comparing names
    // is not enough: the refusal has to follow the loop device to the disk behind it.
    DiskImagerOperation op(dir / "boot.zip", loop.device());
    op.setPackageKey(key.publicPem());
    Outcome r = execute(op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Failed to claim disk: " + loop.device() + " holds a volume of the running system.");
    EXPECT_TRUE(r.progress.empty());
    struct stat st {};
    EXPECT_NE(::stat((dir / "pre-ran").c_str(), &st), 0);
}

namespace {

// A disk whose first two opens fail.
class FlakyDisk : public orvane::ByteStreamRawDisk {
public:
    using ByteStreamRawDisk::ByteStreamRawDisk;

protected:
    // The first two opens leave EBUSY in lastError_, which is where the text of the console lines
    // comes from. The third goes on to the real open.
    bool _open(int mode) override
    {
        if (++opens_ <= 2) {
            lastError_ = Error::fromErrno(EBUSY);
            return false;
        }
        return ByteStreamRawDisk::_open(mode);
    }

private:
    // The count belongs to the object, so the same stream must be opened again on each attempt. A
    // new stream for each attempt would start from 0 and fail every time.
    int opens_ = 0;
};

class FlakyOperation : public DiskImagerOperation {
public:
    using DiskImagerOperation::DiskImagerOperation;

protected:
    // The operation gets its disk stream through this method, so the override is enough to put the
    // failing disk in its place.
    std::shared_ptr<orvane::ByteStreamRawDisk> makeDiskStream() override
    {
        return std::make_shared<FlakyDisk>(diskPath());
    }
};

}  // namespace

TEST_F(ImagerOnDisk, DiskOpenIsRetried)
{
    imagerfx::write_zip(dir / "boot.zip", {{"img", kImage}});
    imagerfx::ConsoleCapture console;
    FlakyOperation op(dir / "boot.zip", device());
    Outcome r = execute(op);
    ASSERT_TRUE(r.ok) << r.message();
    const std::string busy = std::strerror(EBUSY);
    EXPECT_TRUE(console.has("[1/3] disk open failed: " + busy));
    EXPECT_TRUE(console.has("[2/3] disk open failed: " + busy));
    // The third open succeeds, so there is no third line although three attempts are allowed.
    EXPECT_FALSE(console.has("[3/3] disk open failed: " + busy));
    EXPECT_EQ(head(kImage.size()), kImage);
}

namespace {

// The real disk tool for the configuration, except that it claims it can
// make the data volume (so the configuration goes as far as the erase);
// the re-read of the table runs a hook instead, and every erase notes the
// disk identity it was handed.
class ConfiguringOperation : public DiskImagerOperation {
public:
    using DiskImagerOperation::DiskImagerOperation;

    // Runs where the partition table would be read again. It may stay empty, in which case that
    // step does nothing.
    std::function<void()> afterRelease;
    std::vector<orvane::DiskIdentity> erases;

protected:
    // Starts from the real tools and replaces three of them. The new functions capture this, so
    // they must not be called after the operation is gone.
    orvane::KeelstartTools keelstartTools() override
    {
        orvane::KeelstartTools tools = orvane::keelstartDiskTools();
        // Without this the package is refused before anything is written, as in the case
        // "configuration this system cannot make" above.
        tools.canMakeDataVolume = [](std::string&) { return true; };
        tools.reread = [this](const std::string&) {
            if (afterRelease)
                afterRelease();
        };
        // The original function is copied before it is replaced, and the new one keeps that copy.
        // Calling tools.run from inside would use a local that ends with this method.
        auto run = tools.run;
        tools.run = [this, run](const std::vector<std::string>& args, std::string& output,
                                const orvane::DiskIdentity& checked) {
            // Noted before the command runs, so erases that fail are counted too.
            erases.push_back(checked);
            return run(args, output, checked);
        };
        return tools;
    }
};

}  // namespace

TEST(DiskImager, TheConfigurationsEraseIsBoundToTheDiskClaimedEvenAfterACardSwap)
{
    // Once the configured stick is given back, another card can take its
    // place in the reader before the data partition is erased: the erase
    // must still be bound to the disk that was claimed, not to whatever the
    // node stands for by then.
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    const std::string boot = dir / "boot.img";
    ASSERT_EQ(lutest::run({"truncate", "-s", std::to_string(4 << 20), boot}), 0);
    std::string out;
    // Two partitions of 2048 sectors each, 1 MiB apiece, in a disk of 8192 sectors. That leaves
    // room for the backup table at its end.
    ASSERT_EQ(lutest::run({"sgdisk", "-n", "1:2048:4095", "-n", "2:4096:6143", boot}, &out), 0) << out;
    const std::string image = lutest::read_file(boot);
    // Without a size or an MD5 neither is compared, and "true" asks for the configuration.
    imagerfx::write_zip(dir / "boot.zip", {{"img", image}, {"info.xml", info_xml("", "", "true")}});
    // Just large enough for the destination and data partitions.
    auto loop = imagerfx::sparse_loop(dir / "stick.img", 5100000LL * 512);
    LUTEST_NEED(*loop);
    const std::string other = dir / "other.img";
    lutest::write_file(other, std::string(1 << 20, 'B'));

    orvane::DiskIdentity claimed;
    // Reads the identity of the disk before the operation starts. It is the reference for what
    // each erase must be given.
    ASSERT_TRUE(orvane::checkDiskForRewrite(loop->device(), out, &claimed)) << out;
    ConfiguringOperation op(dir / "boot.zip", loop->device());
    bool swapped = false;
    std::string swapError;
    // Everything is captured by reference, so these locals have to live until execute() returns.
    op.afterRelease = [&] {
        // A detach waits for the device's last user (udev's probe, say):
        // bind again until it takes, within a bound.
        lutest::run({"losetup", "-d", loop->device()});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each try stores its result in swapped within the condition. The loop ends with true on
        // success, or with false once the 20 seconds have passed, and the assertion after
        // execute() then reports the last error text.
        while (!(swapped = lutest::run({"losetup", loop->device(), other}, &swapError) == 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    Outcome r = execute(op);
    ASSERT_TRUE(swapped) << swapError;
    EXPECT_FALSE(r.ok);
    // The erase is aimed at the fourth partition of the same node, which by now belongs to the
    // other card. The failure is expected, as the real tool cannot make this kind of volume. The
    // test is about the identity that went along.
    EXPECT_EQ(r.message(), "Command 'diskutil \"eraseVolume\" \"JHFS+\" \"Varnhold Storage\" \"" + loop->device() +
                               "p4\"' failed with status 1:\nError: JHFS+ is not supported on this system\n");
    // Every attempt of the erase carried the claimed disk's identity, which
    // the node no longer has.
    orvane::DiskIdentity now;
    ASSERT_TRUE(orvane::checkDiskForRewrite(loop->device(), out, &now)) << out;
    // A disk counts as the same only if both number and sequence agree. The node is the same one
    // as before, so a single value that has not changed would prove nothing.
    EXPECT_FALSE(now.number == claimed.number && now.sequence == claimed.sequence);
    // The failing erase is tried three times. Asserting the count also keeps the loop below from
    // passing on an empty list.
    ASSERT_EQ(op.erases.size(), 3u);
    for (const orvane::DiskIdentity& id : op.erases) {
        EXPECT_EQ(id.number, claimed.number);
        EXPECT_EQ(id.sequence, claimed.sequence);
    }
    // The card swapped in was not touched.
    EXPECT_TRUE(lutest::read_file(other) == std::string(1 << 20, 'B'));
}

// ---- image files ----------------------------------------------------------

TEST_F(ImagerOnDisk, DiskImageIsDecodedAndRawFileCopied)
{
    // A FAT volume, written once as a UDIF image and once as it is.
    const std::string fat = dir / "fat.raw";
    // 2048 blocks of 1 KiB make the 2 MiB that is checked below. The option -C creates the file
    // itself.
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-C", fat, "2048"}), 0);
    const std::string raw = lutest::read_file(fat);
    ASSERT_EQ(raw.size(), 2u << 20);
    lutest::write_file(dir / "volume.dmg", fixtures::udif_from_raw(raw, 256));
    lutest::write_file(dir / "plain.bin", kImage);

    struct Case {
        std::string file;
        std::string expected;
    } cases[] = {{"volume.dmg", raw}, {"plain.bin", kImage}};
    for (const Case& c : cases) {
        // Zeroes more than either case writes, so the 512 zero bytes expected after the data show
        // that nothing was written past the end.
        lutest::run({"dd", "if=/dev/zero", "of=" + device(), "bs=1M", "count=4", "status=none"});
        DiskImagerOperation op(dir / c.file, device());
        Outcome r = execute(op);
        ASSERT_TRUE(r.ok) << c.file << ": " << r.message();
        EXPECT_EQ(head(c.expected.size() + 512), c.expected + std::string(512, '\0')) << c.file;
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.front(), -1.0);
        EXPECT_DOUBLE_EQ(r.progress.back(), 100.0);
    }
}

TEST_F(ImagerOnDisk, DiskUtilityImageIsChosenByExactName)
{
    lutest::write_file(dir / "Torquil_boot.dmg", kImage);
    // The content is the same pattern as in the files below, so the name alone decides that this
    // one is restored as a disk-utility image, and that fails for lack of a volume.
    DiskImagerOperation torquil(dir / "Torquil_boot.dmg", device());
    Outcome r = execute(torquil);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "asr restore failed.");  // no volume in it
    EXPECT_EQ(r.progress, std::vector<double>{-1.0});
    EXPECT_EQ(head(4096), std::string(4096, '\xEE'));

    // Other spellings are plain image files.
    for (const char* name : {"torquil_boot.dmg", "Torquil_boot.DMG"}) {
        lutest::write_file(dir / name, kImage);
        DiskImagerOperation op(dir / name, device());
        Outcome w = execute(op);
        EXPECT_TRUE(w.ok) << name << ": " << w.message();
        EXPECT_EQ(head(kImage.size()), kImage) << name;
        // Wipes the image again, so that the second name cannot pass on what the first one wrote.
        lutest::run({"dd", "if=/dev/zero", "of=" + device(), "bs=1M", "count=4", "status=none"});
    }
}

namespace {

// A small disk image as the disk utility ships: a GPT disk whose second
// partition holds the volume (a FAT volume here: no HFS+ maker exists).
struct UtilityImage {
    std::string raw;     // the decoded disk
    std::string volume;  // its volume's bytes
};

// The partition table is written first, then the volume is laid over the second partition in
// memory. The checks are EXPECT and not ASSERT because a function that returns a value cannot use
// the latter.
UtilityImage utility_image(const lutest::TempDir& dir)
{
    UtilityImage u;
    const std::string fat = dir / "volume.raw";
    // 3072 blocks of 1 KiB are 6144 sectors, exactly the size of the partition from sector 4096 to
    // 10239.
    EXPECT_EQ(lutest::run({"mkfs.vfat", "-C", "-n", "TORQUIL", fat, "3072"}), 0);
    u.volume = lutest::read_file(fat);
    const std::string disk = dir / "disk.raw";
    lutest::write_file(disk, std::string(8 << 20, '\0'));
    // 3 MiB from LBA 4096, behind a small EFI partition.
    EXPECT_EQ(lutest::run({"sgdisk", "-n", "1:2048:4095", "-t", "1:EF00", "-n", "2:4096:10239", "-t", "2:AF00", disk}),
              0);
    u.raw = lutest::read_file(disk);
    // Sector 4096 is byte 2097152. As many bytes go in as come out, so the disk keeps its size and
    // the backup table its place.
    u.raw.replace(4096 * 512, u.volume.size(), u.volume);
    return u;
}

}  // namespace

TEST(ThumbRestore, VolumeOfTheImageIsRestoredOntoTheSecondPartitionAndReadBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    const UtilityImage u = utility_image(dir);
    const std::string dmg = dir / "Torquil_9.dmg";
    lutest::write_file(dmg, fixtures::udif_from_raw(u.raw, 256));
    auto loop = imagerfx::sparse_loop(dir / "stick.img", 256ll << 20);
    LUTEST_NEED(*loop);

    DiskImagerOperation op(dmg, loop->device());
    Outcome r = execute(op);
    ASSERT_TRUE(r.ok) << r.message();
    std::string table;
    lutest::run({"sgdisk", "-p", loop->device()}, &table);
    // Sectors 40 to 409639 are 409600 sectors, or 200 MiB.
    EXPECT_NE(table.find("   1              40          409639   200.0 MiB   EF00  EFI System Partition"),
              std::string::npos)
        << table;
    // 411648 is 201 times 2048, the first 1 MiB boundary after the system partition. The disk has
    // 524288 sectors, and the backup table takes the last 33, so 524254 is the last one usable.
    EXPECT_NE(table.find("   2          411648          524254   55.0 MiB    AF00  Untitled"), std::string::npos)
        << table;
    EXPECT_TRUE(imagerfx::read_device(loop->device(), 411648ull * 512, u.volume.size()) == u.volume);

    // -1 first, then the restore from 0 to 50 and the verification to 100,
    // never going back.
    ASSERT_GE(r.progress.size(), 5u);
    EXPECT_EQ(r.progress.front(), -1.0);
    EXPECT_DOUBLE_EQ(r.progress[1], 0.0);
    // The exact 50.0 must be in the list: the restore reports its full half before the
    // verification begins.
    EXPECT_NE(std::find(r.progress.begin(), r.progress.end(), 50.0), r.progress.end());
    EXPECT_DOUBLE_EQ(r.progress.back(), 100.0);
    // The sorting check leaves out the first value, which was compared on its own above.
    EXPECT_TRUE(std::is_sorted(r.progress.begin() + 1, r.progress.end()));
}

TEST(ThumbRestore, NoVolumeOrTooSmallADiskIsRefusedBeforeWriting)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    const UtilityImage u = utility_image(dir);
    std::string empty = u.raw;
    // Only the volume's bytes are cleared. The table and the second partition stay, so the refusal
    // comes from the missing volume and not from a missing partition.
    empty.replace(4096 * 512, u.volume.size(), std::string(u.volume.size(), '\0'));
    struct Case {
        const char* what;
        std::string image;
        long long disk;
        std::string message;
    } cases[] = {
        {"no volume in the image", fixtures::udif_from_raw(empty, 256), 256ll << 20, "asr restore failed."},
        {"a disk too small for the system partition and the volume", fixtures::udif_from_raw(u.raw, 256), 200ll << 20,
         "diskutil partitionDisk failed."},
    };
    for (const Case& c : cases) {
        const std::string dmg = dir / "Torquil_9.dmg";
        lutest::write_file(dmg, c.image);
        // Marks the first 1 MiB, where a new partition table would go. These bytes must still be
        // there at the end, which proves that the refusal came before any write.
        lutest::write_file(dir / "stick.img", std::string(1 << 20, '\x77'));
        auto loop = imagerfx::sparse_loop(dir / "stick.img", c.disk);
        LUTEST_NEED(*loop);
        DiskImagerOperation op(dmg, loop->device());
        Outcome r = execute(op);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message(), c.message) << c.what;
        EXPECT_TRUE(imagerfx::read_device(loop->device(), 0, 1 << 20) == std::string(1 << 20, '\x77')) << c.what;
    }
}

TEST(ThumbRestore, ACardThatDropsItsWritesIsNotReportedRestored)
{
    // A device-mapper target that takes every write and keeps none: only a
    // verify that reads the card, not the cache, sees it.
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    const UtilityImage u = utility_image(dir);
    const std::string dmg = dir / "Torquil_9.dmg";
    lutest::write_file(dmg, fixtures::udif_from_raw(u.raw, 256));
    auto loop = imagerfx::sparse_loop(dir / "stick.img", 256ll << 20);
    LUTEST_NEED(*loop);
    // The table covers 524288 sectors. Its numbers after the device are the offset 0, 0 seconds of
    // normal work and 3600 seconds of dropping writes, so the writes are lost for the whole test.
    lutest::DmDevice card("0 " + std::to_string((256ll << 20) / 512) + " flakey " + loop->device() +
                          " 0 0 3600 1 drop_writes");
    if (!card.ok())
        GTEST_SKIP() << card.why();

    DiskImagerOperation op(dmg, card.device());
    Outcome r = execute(op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "asr restore failed.");
    // The start of the device below is still zero although a table was written to the card, so the
    // writes were really dropped.
    EXPECT_TRUE(imagerfx::read_device(loop->device(), 0, 1 << 20) == std::string(1 << 20, '\0'));
}

TEST(ThumbRestore, AFailedCopyLeavesTheDiskPartitioned)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    UtilityImage u = utility_image(dir);
    // The volume's last chunk holds data, and its compressed bytes are spoilt.
    const size_t last = (10240 - 256) * 512;
    // Sector 9984 is 39 times 256, so the last 256 sectors of the volume are exactly one chunk.
    // The pattern gives that chunk real data to compress.
    for (size_t i = 0; i < 256 * 512; ++i)
        u.raw[last + i] = static_cast<char>(i * 7 + 1);
    std::string dmg = fixtures::udif_from_raw(u.raw, 256, {fixtures::kUdifZlib});
    // Compressing the same 128 KiB again gives the bytes to look for in the finished image, and
    // with them the place of the chunk. If they are not found, the test stops before it changes
    // anything.
    const std::string payload = fixtures::zlib_compress(u.raw.substr(last, 256 * 512));
    const size_t at = dmg.find(payload);
    ASSERT_NE(at, std::string::npos);
    // Inverts the second quarter of the compressed data. Every chunk before it still decodes, so
    // the copy fails only at the last part of the volume.
    for (size_t i = payload.size() / 4; i < payload.size() / 2; ++i)
        dmg[at + i] = static_cast<char>(~dmg[at + i]);
    lutest::write_file(dir / "Torquil_9.dmg", dmg);
    auto loop = imagerfx::sparse_loop(dir / "stick.img", 256ll << 20);
    LUTEST_NEED(*loop);

    DiskImagerOperation op(dir / "Torquil_9.dmg", loop->device());
    Outcome r = execute(op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "asr restore failed.");
    std::string table;
    lutest::run({"sgdisk", "-p", loop->device()}, &table);
    // The new partition is still listed after the failure: the table is written before the copy
    // and is not taken back.
    EXPECT_NE(table.find("AF00  Untitled"), std::string::npos) << table;
}

TEST(DiskImager, MissingImageFileFailsBeforeTheDisk)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    lutest::TempDir dir;
    lutest::write_file(dir / "disk.img", std::string(1 << 20, '\0'));
    lutest::LoopDevice loop(dir / "disk.img");
    LUTEST_NEED(loop);
    // The disk is in order and only the image is missing. The empty progress list below shows that
    // the file is opened before the step that reports -1.0.
    DiskImagerOperation op(dir / "missing.img", loop.device());
    Outcome r = execute(op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "Failed to open file.");
    EXPECT_TRUE(r.progress.empty());
}
