/*
 * Exercises the File layer end to end: descriptor, stdio, device, gzip and registered virtual
 * files are opened, read, written and released, and results are checked through return codes, File
 * fields and the bytes left on disk. Device tests lean on a 512-byte block and a 256-block cache
 * window, so the offsets are picked around those edges. Content comes from a generated byte
 * pattern, which lets a misplaced byte show up. Permission tests run their body in a forked child,
 * and the block device test attaches a loop device and skips where it cannot. The slow-read
 * callback and the write-failure flag are set without naming a File, so the tests that use them
 * reset them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/file.h"
#include "eio_mount.h"
#include "loop_device.h"
#include "test_support.h"
#include "need.h"

namespace {

// Neighbouring bytes differ by 31 modulo 256 and the sequence repeats after 256 bytes. The seed
// shifts the values: at offset 777 the default seed gives 30, while a second pattern with seed 99
// placed there starts with 99, so overwritten and untouched bytes can be told apart.
std::string pattern(size_t n, unsigned seed = 7)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return s;
}

// Runs fn in a child with the rights of "nobody" (root would pass every
// permission check); the child's exit status is fn's result.
int as_nobody(int (*fn)(const std::string&), const std::string& arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Without root the child keeps the current user, who is already subject to permission
        // checks. Status 99 marks a failed switch and stays apart from the small codes fn returns.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, so the child
        // cannot flush or clean up anything the test process still owns.
        _exit(fn(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which no fn result can equal
    // because exit codes are 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(FileDescriptor, TwoWritesFollowEachOther)
{
    lutest::TempDir dir;
    std::string p = dir / "two";
    File* f = file_open(p.c_str(), "w", FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "AAAAAAAA", 8), 8);
    EXPECT_EQ(file_write(f, "BBBBBBBB", 8), 8);
    // Position and size must already count both writes while the File is open, not only after it
    // is freed.
    EXPECT_EQ(file_tell(f), 16);
    EXPECT_EQ(file_size(f), 16);
    file_free(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(lutest::read_file(p), "AAAAAAAABBBBBBBB");
}

// The file is 1000 bytes, so its second 512-byte block is only partly filled and ends at offset
// 1024. A read from 900 gets 1024 - 900 = 124 bytes: 100 from the file and 24 zeros.
TEST(FileDevice, ReadPastTheEndGivesZerosToTheBlockEndThenNothing)
{
    lutest::TempDir dir;
    std::string p = dir / "dev";
    std::string data = pattern(1000);
    lutest::write_file(p, data);
    File* f = file_open(p.c_str(), "r", FILE_TYPE_DEVICE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->block_size, 512);
    EXPECT_EQ(f->cache_size, 512 * 256);
    // Filled with 'x' so that the zeros checked below must have been written by the read.
    std::vector<char> buf(600, 'x');
    ASSERT_EQ(file_seek(f, 900), 0);
    ASSERT_EQ(file_read(f, buf.data(), 600), 124);
    EXPECT_EQ(std::string(buf.data(), 100), data.substr(900));
    EXPECT_EQ(std::string(buf.data() + 100, 24), std::string(24, '\0'));
    // The position is now 1024, past the last block, so the result is 0 and not an error.
    EXPECT_EQ(file_read(f, buf.data(), 600), 0);
    file_free(&f);
}

// A bad sector fails the read of the whole window around it; the blocks a
// read asks for still come when they can be read on their own, and a read
// at any offset passes by the window.
TEST(FileDevice, ABadSectorCostsTheReadsThatTouchItAndNoOthers)
{
    lutest::TempDir dir;
    const std::string data = pattern(1 << 20);
    lutest::write_file(dir / "card.img", data);
    // The mount serves the image with block 100 failing; each case below is placed relative to
    // that block.
    lutest::EioMount card(dir / "card.img", dir / "mnt", {{100, 1}});
    LUTEST_NEED(card);
    File* f = file_open(card.path().c_str(), "rb", FILE_TYPE_DEVICE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->cache_size, 512 * 256);
    // Offsets and lengths are in bytes. The second case starts 10 bytes into block 99 and takes
    // 502, ending exactly at 100 * 512, so it touches nothing bad. The third takes blocks 99 and
    // 100 whole and must fail.
    const struct {
        int64_t at;
        int32_t len;
        bool reads;
    } cases[] = {
        {0, 10 * 512, true},          // a window from block 0 holds block 100
        {99 * 512 + 10, 502, true},   // up to the bad block
        {99 * 512, 1024, false},      // into it
        {101 * 512, 4096, true},      // after it
        {90 * 512, 20 * 512, false},  // over it
    };
    std::vector<char> buf(20 * 512);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ASSERT_EQ(file_seek(f, c.at), 0);
        const int32_t n = file_read(f, buf.data(), c.len);
        if (c.reads) {
            ASSERT_EQ(n, c.len);
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), data.substr(c.at, c.len));
        } else {
            // The cached read may hand over the good bytes ahead of the bad block, so only a full
            // count is ruled out here. file_read_at below is stricter: all the bytes or -1.
            EXPECT_LT(n, c.len) << "short (what the window held), or -1";
        }
        // One read of exactly the bytes asked for, wherever the window is.
        std::fill(buf.begin(), buf.end(), 'x');
        const int32_t direct = file_read_at(f, buf.data(), c.len, c.at);
        EXPECT_EQ(direct, c.reads ? c.len : -1);
        if (c.reads) {
            EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(c.len)), data.substr(c.at, c.len));
        }
    }
    file_free(&f);
}

// Byte 700 lies in block 1, which spans 512 to 1023. The block is loaded, three bytes are changed
// in memory, and the file on disk keeps its old content until the close.
TEST(FileDevice, SmallWriteChangesOnlyItsBytesAndWaitsForTheWriteBack)
{
    lutest::TempDir dir;
    std::string p = dir / "dev";
    std::string data = pattern(2048);
    lutest::write_file(p, data);
    File* f = file_open(p.c_str(), "r+", FILE_TYPE_DEVICE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_seek(f, 700), 0);
    ASSERT_EQ(file_write(f, "xyz", 3), 3);
    EXPECT_TRUE(f->dirty);
    // The window starts at the block of the write; only that block is dirty.
    EXPECT_EQ(f->cache_start, 512);
    EXPECT_EQ(f->block_dirty[0], 1);
    EXPECT_EQ(f->block_dirty[1] + f->block_dirty[2], 0);
    // Still in the cache only, but a read through the File sees it.
    EXPECT_EQ(lutest::read_file(p), data);
    // Five bytes from 699 take in one old byte on each side of the three new ones, so a write that
    // spills over by one is noticed.
    char back[5];
    ASSERT_EQ(file_seek(f, 699), 0);
    ASSERT_EQ(file_read_full(f, back, 5), 0);
    EXPECT_EQ(std::string(back, 5), data.substr(699, 1) + "xyz" + data.substr(703, 1));
    // Closing is what writes the dirty block back. The File object itself survives until
    // file_free, which is why the disk can be checked in between.
    file_close(f);
    std::string want = data;
    want.replace(700, 3, "xyz");
    EXPECT_EQ(lutest::read_file(p), want);
    file_free(&f);
}

TEST(FileDevice, WritesAndReadsAcrossManyWindowsLandInPlace)
{
    lutest::TempDir dir;
    std::string p = dir / "dev";
    // Three full windows of 131072 bytes plus 4096 more, 397312 in all, so the last write lands in
    // a fourth stretch of the file.
    const size_t size = 3 * 131072 + 4096;
    std::string data = pattern(size);
    lutest::write_file(p, data);
    File* f = file_open(p.c_str(), "r+", FILE_TYPE_DEVICE);
    ASSERT_NE(f, nullptr);

    // Unaligned start, longer than one window: crosses two window ends.
    std::string chunk = pattern(300000, 99);
    // The chunk covers 777 up to 300777 and the later block starts at 393216, so the two writes do
    // not overlap and the expected content can be built in either order.
    ASSERT_EQ(file_seek(f, 777), 0);
    ASSERT_EQ(file_write_full(f, chunk.data(), static_cast<int32_t>(chunk.size())), 0);
    // An aligned whole-block write needs no pre-read and keeps its neighbours.
    std::string block = pattern(512, 3);
    ASSERT_EQ(file_seek(f, 131072 * 3), 0);
    ASSERT_EQ(file_write(f, block.data(), 512), 512);

    std::string want = data;
    want.replace(777, chunk.size(), chunk);
    want.replace(131072 * 3, 512, block);

    std::string seen(size, '\0');
    // Going back to 0 makes the read pass over everything while the File is still open, so changes
    // not yet written back must be visible too. The disk is compared only after file_free.
    ASSERT_EQ(file_seek(f, 0), 0);
    ASSERT_EQ(file_read_full(f, seen.data(), static_cast<int32_t>(size)), 0);
    // Compared as a bool so that a mismatch does not print two strings of almost 400 KB.
    EXPECT_TRUE(seen == want);
    file_free(&f);
    EXPECT_TRUE(lutest::read_file(p) == want);
}

// Upper case changes what happens to a missing or existing file: "R" creates an empty one where
// "r" refuses, and "W" refuses a missing file and keeps existing content where "w" empties it.
// Writing "Z" over "hello" therefore leaves "Zello" with "W", but just "Z" with "w".
TEST(FileOpen, ModesCreateEmptyOrRefuseAsTheyShould)
{
    struct Case {
        const char* mode;
        int type;
        bool exists;       // the file exists before the open
        bool opens;
        int64_t tell;      // position right after the open
        const char* after; // content after writing "Z" (nullptr: no write), or after the open
    };
    const Case cases[] = {
        {"r", FILE_TYPE_FD, false, false, 0, nullptr},
        {"r", FILE_TYPE_STDIO, false, false, 0, nullptr},
        {"R", FILE_TYPE_FD, false, true, 0, ""},
        {"R", FILE_TYPE_STDIO, false, true, 0, ""},
        {"R", FILE_TYPE_FD, true, true, 0, "hello"},
        {"w", FILE_TYPE_FD, true, true, 0, "Z"},
        {"wb", FILE_TYPE_STDIO, true, true, 0, "Z"},
        {"w", FILE_TYPE_DEVICE, false, true, 0, ""},
        {"W", FILE_TYPE_FD, false, false, 0, nullptr},
        {"W", FILE_TYPE_STDIO, false, false, 0, nullptr},
        {"W", FILE_TYPE_FD, true, true, 0, "Zello"},
        {"W", FILE_TYPE_STDIO, true, true, 0, "Zello"},
        {"a", FILE_TYPE_FD, true, true, 5, "helloZ"},
        {"a", FILE_TYPE_STDIO, true, true, 5, "helloZ"},
        {"a", FILE_TYPE_FD, false, true, 0, "Z"},
        {"r+", FILE_TYPE_FD, true, true, 0, "Zello"},
        {"rb+", FILE_TYPE_STDIO, true, true, 0, "Zello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " type " + std::to_string(c.type) + (c.exists ? " existing" : " missing"));
        // Each case gets its own folder, so no file from an earlier mode can pass as existing.
        lutest::TempDir dir;
        std::string p = dir / "f";
        if (c.exists)
            lutest::write_file(p, "hello");
        File* f = file_open(p.c_str(), c.mode, c.type);
        // A mismatch ends the test here, so a row whose expected content is nullptr never reaches
        // the comparison at the bottom.
        ASSERT_EQ(f != nullptr, c.opens);
        if (!f) {
            EXPECT_NE(access(p.c_str(), F_OK), 0) << "a refused open must not create the file";
            continue;
        }
        EXPECT_EQ(file_tell(f), c.tell);
        // Modes that start with r or R write only with a plus sign, which may stand after a b as
        // in "rb+". The device row is left unwritten, so its new file must still be empty.
        bool writes = c.mode[0] != 'r' && c.mode[0] != 'R';
        writes = writes || strchr(c.mode, '+') != nullptr;
        if (writes && c.type != FILE_TYPE_DEVICE) {
            ASSERT_EQ(file_write(f, "Z", 1), 1);
        }
        // The File is freed before the content is read, as buffered stdio output may not reach the
        // disk until then.
        file_free(&f);
        EXPECT_EQ(lutest::read_file(p), c.after);
    }
}

TEST(FileOpen, BadTypesAndPathsGiveNoFile)
{
    lutest::TempDir dir;
    std::string p = dir / "f";
    lutest::write_file(p, "x");
    // Types 0, 5 and 6 are refused, and adding the FILE_NOCACHE flag does not let a bad type
    // through.
    EXPECT_EQ(file_open(p.c_str(), "r", 0), nullptr);
    EXPECT_EQ(file_open(p.c_str(), "r", 5), nullptr);
    EXPECT_EQ(file_open(p.c_str(), "r", FILE_NOCACHE | 6), nullptr);
    EXPECT_EQ(file_open(nullptr, "r", FILE_TYPE_FD), nullptr);
    File* f = file_open(p.c_str(), "r", FILE_NOCACHE | FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);
    // The flag is split off: type holds the bare type and nocache the flag, while io_type keeps
    // the value as it was passed.
    EXPECT_EQ(f->type, FILE_TYPE_FD);
    EXPECT_EQ(f->nocache, 1);
    EXPECT_EQ(f->io_type, FILE_NOCACHE | FILE_TYPE_FD);
    file_free(&f);
}

TEST(FileGzip, WrittenFileIsValidGzipAndReadsBack)
{
    lutest::TempDir dir;
    std::string p = dir / "t.gz";
    std::string text = pattern(70000);
    File* f = file_open(p.c_str(), "wb", FILE_TYPE_GZIP);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(file_write_full(f, text.data(), static_cast<int32_t>(text.size())), 0);
    // A gzip stream is complete only once its trailer is written at close, so the File must be
    // freed before the gzip program or a second open looks at it.
    file_free(&f);
    if (lutest::have_program("gzip")) {
        EXPECT_EQ(lutest::run({"gzip", "-t", p}), 0);
    }

    f = file_open(p.c_str(), "rb", FILE_TYPE_GZIP);
    ASSERT_NE(f, nullptr);
    std::string back(text.size(), '\0');
    ASSERT_EQ(file_read_full(f, back.data(), static_cast<int32_t>(back.size())), 0);
    EXPECT_TRUE(back == text);
    char extra;
    // All 70000 bytes have been taken, so one more read finds the end and returns 0.
    EXPECT_EQ(file_read(f, &extra, 1), 0);
    // This seek goes backwards from the end of the stream, which must still land on the right
    // uncompressed offset.
    ASSERT_EQ(file_seek(f, 5), 0);
    ASSERT_EQ(file_read_full(f, back.data(), 3), 0);
    EXPECT_EQ(back.substr(0, 3), text.substr(5, 3));
    file_free(&f);
}

TEST(FileSlowRead, CallbackGetsThePositionBeforeTheRead)
{
    lutest::TempDir dir;
    std::string p = dir / "f";
    lutest::write_file(p, pattern(4096));
    struct Seen {
        std::string path;
        int64_t pos;
    };
    std::vector<Seen> seen;
    // With a threshold of 0 even an instant read counts as slow, so the test needs no real delay.
    file_set_slow_read_ms(0);
    // The lambda holds a reference to the local vector, so it must be unregistered before that
    // vector goes away.
    file_set_slow_read_callback([&](const char* path, int64_t pos, int32_t ms) {
        EXPECT_GE(ms, 0);
        seen.push_back({path, pos});
    });
    char buf[100];
    for (int type : {FILE_TYPE_FD, FILE_TYPE_STDIO, FILE_TYPE_DEVICE}) {
        seen.clear();
        File* f = file_open(p.c_str(), "r", type);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(file_seek(f, 1000), 0);
        ASSERT_EQ(file_read(f, buf, 100), 100);
        EXPECT_EQ(file_tell(f), 1100);
        // One file_read gives one report, also for the device type, where a whole window may be
        // loaded. The reported position is 1000 although file_tell has moved on to 1100.
        ASSERT_EQ(seen.size(), 1u) << "type " << type;
        EXPECT_EQ(seen[0].path, p);
        EXPECT_EQ(seen[0].pos, 1000);
        file_free(&f);
    }
    // Without a callback nothing is reported (and nothing breaks).
    file_set_slow_read_callback(nullptr);
    seen.clear();
    File* f = file_open(p.c_str(), "r", FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_read(f, buf, 100), 100);
    EXPECT_TRUE(seen.empty());
    file_free(&f);
    file_set_slow_read_ms(-1);
}

// Follows one File through locking, a refused reopen, closing, reopening as another type and the
// final release. The lock is identified by the owner's address, so the values of the two ints do
// not matter.
TEST(FileLifecycle, FreeLockReopenAndShortFullRead)
{
    lutest::TempDir dir;
    std::string p = dir / "f";
    lutest::write_file(p, "0123456789");
    File* f = file_open(p.c_str(), "r", FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);

    int owner = 0, stranger = 0;
    file_free_lock(f, &owner);
    file_free_lock(f, &stranger);  // keeps the first owner
    // Freeing goes through a second pointer, because a successful free sets the pointer it is
    // given to null and f is needed for the comparison.
    File* ref = f;
    file_free(&ref);
    EXPECT_EQ(ref, f) << "a locked File stays";
    file_free_unlock(&ref, &stranger);
    EXPECT_EQ(ref, f);

    // Reopening is refused with -19 while the File is open; after file_close the same object can
    // be reopened, even as a different type.
    EXPECT_EQ(file_reopen(f, "r", FILE_TYPE_FD), -19);
    char buf[10];
    ASSERT_EQ(file_seek(f, 6), 0);
    // Only 4 of the 10 bytes remain after offset 6. The full read reports failure with -20, yet
    // the bytes it did get are in the buffer.
    EXPECT_EQ(file_read_full(f, buf, 10), -20);
    EXPECT_EQ(std::string(buf, 4), "6789");

    file_close(f);
    EXPECT_FALSE(file_is_open(f));
    EXPECT_EQ(file_size(f), 10) << "a closed File is measured by its path";
    ASSERT_EQ(file_reopen(f, "r", FILE_TYPE_DEVICE), 0);
    EXPECT_EQ(file_tell(f), 0);
    ASSERT_EQ(file_read_full(f, buf, 3), 0);
    EXPECT_EQ(std::string(buf, 3), "012");

    // The owner's unlock also frees the File, so f must not be used from here on.
    file_free_unlock(&ref, &owner);
    EXPECT_EQ(ref, nullptr);

    File* none = nullptr;
    EXPECT_EQ(file_read(none, buf, 1), -1);
    EXPECT_EQ(file_seek(none, 0), -12);
    EXPECT_EQ(file_size(none), -12);
    EXPECT_EQ(file_reopen(none, "r", 1), -12);
}

// file_write_failed takes no File and stays set until it is cleared, so it is cleared first to
// keep failures from earlier tests out. The write fails because the descriptor was opened
// read-only.
TEST(FileLifecycle, StickyWriteFailure)
{
    lutest::TempDir dir;
    std::string p = dir / "f";
    lutest::write_file(p, "x");
    file_write_failed_clear();
    File* f = file_open(p.c_str(), "r", FILE_TYPE_FD);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_write(f, "y", 1), -3);
    EXPECT_EQ(file_error(f), EBADF);
    EXPECT_EQ(file_write_failed(), 1);
    file_write_failed_clear();
    EXPECT_EQ(file_write_failed(), 0);
    file_free(&f);
}

namespace {

// A backend that serves a fixed text and counts what it was asked.
struct FakeBackend {
    int opens = 0;
};

// The backend is reached through the entry bound to the File, so the count lands in the object
// given to vf_register. Returning f signals success.
File* fake_open(File* f, const char*, int)
{
    static_cast<FakeBackend*>(f->vf->context)->opens++;
    f->pos = 0;
    return f;
}

int32_t fake_read(File* f, void* buffer, int32_t length)
{
    static const char text[] = "virtual";
    // sizeof counts the closing NUL, so 8 - 1 = 7 bytes are served. A request for 16 from position
    // 0 gives 7, and the next one has nothing left and gives 0.
    int64_t left = static_cast<int64_t>(sizeof text - 1) - f->pos;
    int32_t n = static_cast<int32_t>(left < length ? left : length);
    if (n <= 0)
        return 0;
    memcpy(buffer, text + f->pos, static_cast<size_t>(n));
    f->pos += n;
    return n;
}

int64_t fake_size(File*)
{
    // Must match the length of the text in fake_read.
    return 7;
}

}  // namespace

TEST(FileVirtual, RegisteredPathReadsThroughItsBackend)
{
    FakeBackend backend;
    // Zero-initialised so that operations not filled in are null.
    FileOps ops{};
    ops.open = fake_open;
    ops.read = fake_read;
    ops.size = fake_size;
    const char* path = "/nonexistent/lumiret-virtual.img";
    VfEntry* e = vf_register(path, &ops, &backend);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(vf_register(path, &ops, &backend), e) << "one entry per path";

    // The path does not exist on disk, so a successful open proves that the registered entry is
    // used even though a device type is asked for.
    File* f = file_open(path, "r", FILE_TYPE_DEVICE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(backend.opens, 1);
    EXPECT_EQ(file_size(f), 7);
    char buf[16] = {0};
    EXPECT_EQ(file_read(f, buf, 16), 7);
    EXPECT_STREQ(buf, "virtual");
    EXPECT_EQ(vf_attach(f, path), 0) << "already bound to this entry";

    vf_register("/nonexistent/other.img", &ops, &backend);
    EXPECT_EQ(vf_attach(f, "/nonexistent/other.img"), -1) << "bound to another entry";
    EXPECT_EQ(vf_attach(f, "/nonexistent/unregistered"), -1);
    EXPECT_EQ(vf_attach(nullptr, path), -1);
    file_free(&f);  // no free in the table: the File's own release

    // file_new makes a File without opening it, so attaching alone must set vf.
    File* plain = file_new("/x");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(vf_attach(plain, path), 0);
    EXPECT_EQ(plain->vf, e);
    file_free(&plain);
}

TEST(FileSizes, RegularFilesAndNonDevices)
{
    lutest::TempDir dir;
    std::string p = dir / "f";
    lutest::write_file(p, pattern(1234));
    EXPECT_EQ(path_size(p.c_str()), 1234);
    // A missing path has size 0, the same as an empty file, while the block queries below answer
    // -1.
    EXPECT_EQ(path_size((dir / "missing").c_str()), 0);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_size(fd), 1234);
    EXPECT_EQ(fd_block_size(fd), -1) << "a regular file has no logical block size";
    close(fd);
    EXPECT_EQ(fd_block_size(-1), -1);
    EXPECT_EQ(dev_block_size(p.c_str()), -1);
    EXPECT_EQ(dev_block_count(p.c_str()), -1);
    EXPECT_EQ(dev_block_size((dir / "missing").c_str()), -1);
    // A folder is neither a file nor a device.
    EXPECT_EQ(path_size(dir.path().c_str()), 0);
}

namespace {

// In a child with the rights of "nobody".
int open_unreadable(const std::string& path)
{
    // Cleared first so that an EACCES left from an earlier call cannot pass for the error of this
    // open.
    errno = 0;
    int fd = xopen(path.c_str(), O_RDONLY);
    return (fd == -1 && errno == EACCES) ? 0 : 1;
}

// Exit codes tell the failures apart: 1 when the open is refused, 2 when the write falls short.
int replace_unwritable(const std::string& path)
{
    File* f = file_open(path.c_str(), "w", FILE_TYPE_STDIO);
    if (!f)
        return 1;
    int r = file_write(f, "new", 3) == 3 ? 0 : 2;
    file_free(&f);
    return r;
}

}  // namespace

TEST(FilePermissions, UnreadableFileFailsWithTheOpensOwnErrorAndUnwritableOneIsReplaced)
{
    lutest::TempDir dir;
    // Other users need write access to the folder to replace an entry in it. That is how a
    // read-only file can be replaced: the folder's rights decide, not those of the file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string locked = dir / "locked";
    lutest::write_file(locked, "secret");
    ASSERT_EQ(chmod(locked.c_str(), 0000), 0);
    EXPECT_EQ(as_nobody(open_unreadable, locked), 0);

    std::string old = dir / "old";
    lutest::write_file(old, "old contents");
    ASSERT_EQ(chmod(old.c_str(), 0444), 0);
    EXPECT_EQ(as_nobody(replace_unwritable, old), 0);
    EXPECT_EQ(lutest::read_file(old), "new");
}

namespace {

// A loop device over an image file, detached at scope end; empty path when
// this machine cannot make one (no rights, no loop support).
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image)
    {
        if (getuid() != 0 || !lutest::have_program("losetup"))
            return;
        std::string out;
        if (lutest::run({"losetup", "-f", "--show", image}, &out) != 0)
            return;
        // losetup prints the device name followed by a newline, which would otherwise become part
        // of the path.
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        path_ = out;
    }
    ~LoopDevice()
    {
        // An empty path means nothing was attached, so there is nothing to detach.
        if (!path_.empty())
            lutest::run({"losetup", "-d", path_});
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(FileBlockDevice, SizesAndCachedReadsOfARealDevice)
{
    lutest::TempDir dir;
    std::string image = dir / "card.img";
    std::string data = pattern(1 << 20);
    lutest::write_file(image, data);
    // Declared after dir, so it is destroyed first and the device is detached before the folder
    // with its image goes.
    LoopDevice loop(image);
    if (loop.path().empty())
        GTEST_SKIP() << "no loop device";
    const char* dev = loop.path().c_str();
    EXPECT_EQ(dev_block_size(dev), 512);
    // 1048576 bytes / 512 = 2048 blocks.
    EXPECT_EQ(dev_block_count(dev), 2048);
    EXPECT_EQ(path_size(dev), 1 << 20);

    File* f = file_open(dev, "r", FILE_TYPE_DEVICE | FILE_NOCACHE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->block_size, 512);
    EXPECT_EQ(file_size(f), 1 << 20);
    std::string back(1000, '\0');
    // 600 bytes before the end, so a request for 1000 must come back short. The device ends on a
    // block boundary, so no zeros are added as they are for a regular file of 1000 bytes.
    ASSERT_EQ(file_seek(f, (1 << 20) - 600), 0);
    EXPECT_EQ(file_read(f, back.data(), 1000), 600) << "a device ends where it ends";
    EXPECT_EQ(back.substr(0, 600), data.substr((1 << 20) - 600));
    EXPECT_EQ(file_read(f, back.data(), 1000), 0);
    file_free(&f);
}
