// The device helper program over real connections.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "loop_device.h"
#include "helper_fixture.h"

using namespace lutest;
using orvane::MsgPack;

namespace {

// Stops the helper and ends this connection: the helper then exits.
void stopAndShutDown(RawClient& c)
{
    // No reply is read for the stop, so the next frame to arrive is taken as the answer to the
    // shutdown. A failed ASSERT returns from this function only; the calling test still goes on to
    // its own wait_exit.
    c.begin(MSG_STOP);
    ASSERT_TRUE(c.send());
    c.begin(MSG_SHUTDOWN);
    int32_t v = -1, e = -1;
    ASSERT_TRUE(c.send());
    EXPECT_TRUE(c.reply32(&v, &e));
}

}  // namespace

TEST(HelperCommandLine, WrongArgumentCountExitsOneAndMakesNothing)
{
    TempDir dir;
    EXPECT_EQ(run({luhelper_path()}), 1);
    // One path too many is refused like none at all: neither of the two may be served, and the
    // first is looked up below to see that nothing was made.
    EXPECT_EQ(run({luhelper_path(), dir / "a.sock", dir / "b.sock"}), 1);
    struct stat st;
    EXPECT_NE(lstat((dir / "a.sock").c_str(), &st), 0);
}

TEST(HelperCommandLine, StaleSocketIsReplacedAndTheNewOneIsPrivate)
{
    TempDir dir;
    std::string path = dir / "s.sock";
    // A socket file left behind by an earlier helper: bound, never served.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind() is what creates the file. Closing the descriptor afterwards does not unlink it, so
    // the path stays occupied and a plain second bind() there would fail with EADDRINUSE.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    // A loose mode on the old file gives the 0600 check below its meaning: a file that was merely
    // reused would still show 0666.
    chmod(path.c_str(), 0666);

    pid_t pid = spawn({luhelper_path(), path});
    ASSERT_GT(pid, 0);
    RawClient c;
    ASSERT_TRUE(c.connect(path));
    EXPECT_TRUE(c.hello());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits too, so those have to be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());

    // The connection has to end before the wait: a stopped helper keeps serving open connections
    // and would not exit while this one lasts.
    stopAndShutDown(c);
    EXPECT_EQ(wait_exit(pid), 0);
    // An orderly end takes its socket file away.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// The program that started the helper dies without a word (a crash, a
// SIGKILL): the helper ends too, and takes its socket file away.
TEST(HelperCommandLine, EndsWhenTheProgramThatStartedItIsGone)
{
    TempDir dir;
    const std::string path = dir / "s.sock";
    // The helper will be a grandchild of the test, so its pid has to be handed back through this
    // pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Fetched before the fork, so that the child only takes pointers to finished strings and
    // allocates nothing for them.
    const std::string helper = luhelper_path();
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()), nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0)
            _exit(1);
        [[maybe_unused]] ssize_t n = write(report[1], &child, sizeof child);
        for (;;)
            pause();
    }
    // With the test's own write end closed, a child that exits because the spawn failed leaves no
    // writer: the read below then returns 0 and the assertion fails, instead of blocking for good.
    close(report[1]);
    pid_t pid = -1;
    ASSERT_EQ(read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    close(report[0]);
    // waitpid() works only on one's own children and the helper is not one. A pidfd can be polled
    // for any process and keeps meaning this one, even if the number is used again later.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0) << strerror(errno);
    RawClient c;
    ASSERT_TRUE(c.connect(path));
    EXPECT_TRUE(c.hello());

    // SIGKILL cannot be caught, so the parent gets no chance to tell the helper anything or to
    // clean up.
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    int status = 0;
    // Reaping the parent makes sure that it is really gone before the connection is tried again.
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // The open connection is served to its end, as after a stop.
    EXPECT_TRUE(c.hello());
    // The last open connection is what still keeps the helper alive. Closing it leaves no reason
    // to stay.
    c.socket.close();
    // A pidfd becomes readable when its process terminates, so poll() returns 1 on the exit and 0
    // if 20 seconds pass without one.
    pollfd gone{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&gone, 1, 20000), 1) << "the helper outlived the program that started it";
    close(pidfd);
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file was left behind";
    // No event means that the wait timed out and the helper still runs. It is killed here so that
    // a failed test leaves no process behind.
    if (gone.revents == 0)
        kill(pid, SIGKILL);
}

// Started by root without set-user-id, the helper keeps its log root's
// alone as the set-user-id one does: made 0600, and a log an earlier
// version left readable to all is made 0600 too.
TEST(HelperCommandLine, RunByRootItsLogIsRootsAlone)
{
    // Both ids have to be 0: an effective id of root with another real id would be the set-user-id
    // case, not the one tested here.
    if (geteuid() != 0 || getuid() != 0)
        GTEST_SKIP() << "needs root";
    ASSERT_TRUE(have_program("unshare") && have_program("mount")) << "unshare and mount are needed (util-linux)";
    TempDir dir;
    // A log folder of its own, named luhelper whatever the program file is
    // called.
    const LogFolder logFolder;
    const std::string& logDir = logFolder.path;
    const std::string helper = dir / "another-name";
    std::filesystem::copy_file(luhelper_path(), helper);
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);

    // The order matters: the first pass makes the log that the second one loosens to 0644 and
    // starts the helper over.
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier log of mode 0644" : "a new log");
        if (earlier)
            ASSERT_EQ(chmod((logDir + "/log.txt").c_str(), 0644), 0);
        const std::string path = dir / "s.sock";
        pid_t pid = spawn(with_log_root(logFolder, {helper, path}));
        ASSERT_GT(pid, 0);
        RawClient c;
        ASSERT_TRUE(c.connect(path));
        EXPECT_TRUE(c.hello());
        stopAndShutDown(c);
        EXPECT_EQ(wait_exit(pid), 0);
        // Looked at only after the helper has exited, so this is the mode it leaves behind and not
        // a passing state during the start.
        struct stat st {};
        ASSERT_EQ(stat((logDir + "/log.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(HelperCommandLine, SocketPathThatDoesNotFitIsRefusedNotCut)
{
    TempDir dir;
    // On Linux sun_path has room for 108 bytes with the closing NUL. The 120 letters alone exceed
    // that, however short the folder's name is.
    std::string longPath = dir.path() + "/" + std::string(120, 'x');
    EXPECT_EQ(run({luhelper_path(), longPath}), 1);
    // Nothing was bound at the cut name.
    struct stat st;
    // 107 characters and a NUL fill sun_path exactly, so this is the name that a truncating copy
    // would have bound.
    EXPECT_NE(lstat(longPath.substr(0, 107).c_str(), &st), 0);
}

TEST(HelperCommandLine, SomethingOtherThanASocketAtThePathIsLeftAlone)
{
    TempDir dir;
    std::string path = dir / "s.sock";
    write_file(path, "keep me");
    // Only a socket may be replaced, as the stale one is above. A regular file makes the start
    // fail, and its content has to survive.
    EXPECT_EQ(run({luhelper_path(), path}), 1);
    EXPECT_EQ(read_file(path), "keep me");
}

TEST_F(HelperTest, HelloAnswersAndUnknownIdsGetNoReply)
{
    RawClient c;
    ASSERT_TRUE(c.connect(socketPath));
    c.begin(MSG_HELLO);
    ASSERT_TRUE(c.send());
    // [uint8 1, int32 0, int32 0] in the own encoding.
    ASSERT_EQ(c.receive(), MSG_REPLY);
    // The whole payload is compared, not just the decoded values, so a changed encoding, an extra
    // field or another order fails here.
    EXPECT_EQ(std::vector<uint8_t>(c.in.data(), c.in.data() + c.in.length()),
              (std::vector<uint8_t>{0x01, 0x01, 0x03, 0x00, 0x03, 0x00}));

    for (int unknown : {5, 200}) {
        c.begin(unknown);
        ASSERT_TRUE(c.send());
    }
    // The first reply that comes back is the one to this hello.
    EXPECT_TRUE(c.hello());

    // A shutdown ends this connection only after its answer: the reply is read first, and the
    // closed end shows after it.
    c.begin(MSG_SHUTDOWN);
    ASSERT_TRUE(c.send());
    int32_t v = -1, e = -1;
    ASSERT_TRUE(c.reply32(&v, &e));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(c.receive(1), 0);  // the helper closed the connection
}

TEST_F(HelperTest, MessageWithoutAnIdEndsTheConnection)
{
    // Each payload needs a connection of its own, because the helper closes the one that carried
    // it.
    for (const auto& payload : {std::vector<uint8_t>{0x02, 0x0A}, std::vector<uint8_t>{0x01, 0x00}}) {
        RawClient c;
        ASSERT_TRUE(c.connect(socketPath));
        ASSERT_TRUE(c.sendRaw(payload));
        EXPECT_EQ(c.receive(2), 0);
    }
    // Only the offending connection is lost; the helper itself goes on to accept and serve a new
    // one.
    EXPECT_TRUE(client()->hello());
}

TEST_F(HelperTest, BlockSizeAndCountOfPathsThatAreNoDevices)
{
    auto c = client();
    std::string file = dir / "plain";
    write_file(file, std::string(4096, 'a'));
    struct Case {
        std::string path;
        int32_t err;
    } cases[] = {{file, ENOTTY}, {dir / "missing", ENOENT}};
    // ENOTTY is the error for an ioctl that a file does not support, so the plain file fails at
    // the query, while the missing one already fails with ENOENT when it is looked up.
    for (const auto& k : cases) {
        int32_t v32 = 0, e = 0;
        c->begin(MSG_BLOCK_SIZE);
        c->writer.addString(k.path.c_str());
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply32(&v32, &e));
        EXPECT_EQ(v32, -1) << k.path;
        EXPECT_EQ(e, k.err) << k.path;

        // The size is answered in 32 bits but the count in 64, so the two replies need different
        // readers. Both carry -1 and the errno on failure.
        int64_t v64 = 0;
        c->begin(MSG_BLOCK_COUNT);
        c->writer.addString(k.path.c_str());
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply64(&v64, &e));
        EXPECT_EQ(v64, -1) << k.path;
        EXPECT_EQ(e, k.err) << k.path;
    }
    // Without its path the request is malformed.
    int32_t v = 0, e = 0;
    c->begin(MSG_BLOCK_SIZE);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply32(&v, &e));
    EXPECT_EQ(v, -1);
    // Not an errno, as Linux keeps those below 4096. Reads with a bad size get the same code
    // further down, which tells a malformed request from a failed system call.
    EXPECT_EQ(e, 9001);
}

TEST_F(HelperTest, BlockSizeAndCountOfALoopDevice)
{
    std::string image = dir / "image";
    // 1 << 20 is 1048576 bytes. At 512 bytes a block that makes the 2048 blocks expected below.
    write_file(image, std::string(1 << 20, '\0'));
    LoopDevice loop(image);
    if (!loop.attached())
        GTEST_SKIP() << "no loop device can be attached here";
    auto c = client();
    int32_t size = 0, e = -1;
    c->begin(MSG_BLOCK_SIZE);
    c->writer.addString(loop.device().c_str());
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply32(&size, &e));
    EXPECT_EQ(size, 512);
    EXPECT_EQ(e, 0);
    int64_t count = 0;
    c->begin(MSG_BLOCK_COUNT);
    c->writer.addString(loop.device().c_str());
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&count, &e));
    EXPECT_EQ(count, 2048);
    EXPECT_EQ(e, 0);
}

TEST_F(HelperTest, OpenPassesAReadableDescriptorAndKeepsNone)
{
    std::string file = dir / "data";
    write_file(file, "helper bytes");
    auto c = client();
    c->begin(MSG_FD_OPEN);
    // The fields are path, open flags, mode and a choice: 1 hands the descriptor over, 0 in the
    // next test has the helper keep it. The last 0 is no field but ends the argument list.
    c->writer.add(MsgPack::kString, file.c_str(), MsgPack::kInt32, int32_t{O_RDONLY}, MsgPack::kUInt16, 0,
                  MsgPack::kMessageId, 1, 0);
    ASSERT_TRUE(c->send());
    int32_t number = -1, e = -1;
    ASSERT_TRUE(c->reply32(&number, &e));
    ASSERT_GE(number, 0);
    EXPECT_EQ(e, 0);
    int fd = -1;
    // The reply has to be read before this, since the descriptor follows it on the same socket.
    // The number in the reply is the helper's own; fd is a new one in this process.
    ASSERT_TRUE(c->socket.receiveFileDescriptor(fd));
    char buf[32] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "helper bytes");
    close(fd);

    // The passed number is not open in the helper any more.
    int64_t size = 0;
    // The helper is asked for the size of the number it just gave away. EBADF shows that it
    // neither leaks the descriptor nor still accepts the number.
    c->begin(MSG_FD_SIZE);
    c->writer.addInt32(number);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&size, &e));
    EXPECT_EQ(size, -1);
    EXPECT_EQ(e, EBADF);
}

TEST_F(HelperTest, KeptDescriptorServesAnyConnectionUntilClosed)
{
    std::string file = dir / "data";
    write_file(file, "0123456789");
    int32_t kept = -1, e = -1;
    {
        // This client lives only to the end of the block, so its connection is gone before the
        // kept number is used again.
        auto c = client();
        c->begin(MSG_FD_OPEN);
        c->writer.add(MsgPack::kString, file.c_str(), MsgPack::kInt32, int32_t{O_RDWR}, MsgPack::kUInt16, 0,
                      MsgPack::kMessageId, 0, 0);
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply32(&kept, &e));
        ASSERT_GE(kept, 0);
    }
    auto c = client();
    int64_t v = 0;
    c->begin(MSG_FD_SIZE);
    c->writer.addInt32(kept);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&v, &e));
    EXPECT_EQ(v, 10);

    // A read of 4 at 8 gets 2 bytes but a data item of 4.
    c->begin(MSG_FD_READ);
    // The file has 10 bytes, so a read at offset 8 reaches the end after "89".
    c->writer.add(MsgPack::kInt32, kept, MsgPack::kInt32, 4, MsgPack::kUInt64, uint64_t{8}, 0);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&v, &e));
    EXPECT_EQ(v, 2);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    // The item is as long as the request, not as the result: the count in the reply tells how many
    // bytes are valid, and only those 2 are compared.
    ASSERT_TRUE(c->reader.getData(&data, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 2), "89");

    c->begin(MSG_FD_WRITE);
    c->writer.addInt32(kept);
    c->writer.addData("AB", 2);
    // The offset comes after the data here, whereas a read sends it last after the length. Writing
    // at 1 turns "12" into "AB" and leaves the rest alone.
    c->writer.addUInt64(1);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&v, &e));
    EXPECT_EQ(v, 2);
    EXPECT_EQ(read_file(file), "0AB3456789");

    // Malformed or oversized reads are refused before anything is read.
    for (int32_t size : {0, -5, 0x7fffffff}) {
        // Zero, a negative size and the largest int32 all get 9001, although the descriptor itself
        // is valid and open for reading.
        c->begin(MSG_FD_READ);
        c->writer.add(MsgPack::kInt32, kept, MsgPack::kInt32, size, MsgPack::kUInt64, uint64_t{0}, 0);
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply64(&v, &e));
        EXPECT_EQ(v, -1);
        EXPECT_EQ(e, 9001) << size;
    }

    c->begin(MSG_FD_CLOSE);
    c->writer.addInt32(kept);
    int32_t r = -1;
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply32(&r, &e));
    EXPECT_EQ(r, 0);
    // Once closed, the number is as unknown as one never handed out.
    c->begin(MSG_FD_SIZE);
    c->writer.addInt32(kept);
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply64(&v, &e));
    EXPECT_EQ(e, EBADF);
}

TEST_F(HelperTest, DescriptorsTheHelperDidNotKeepAreOutOfReach)
{
    auto c = client();
    // Its standard streams, log, listening socket and this connection are
    // all among the low numbers.
    for (int32_t fd = 0; fd < 16; ++fd) {
        int32_t r = 0, e = 0;
        // Had one of these closes worked, the helper could have lost its listener or this very
        // connection, and a later exchange would fail.
        c->begin(MSG_FD_CLOSE);
        c->writer.addInt32(fd);
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply32(&r, &e));
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, EBADF);
        int64_t v = 0;
        c->begin(MSG_FD_WRITE);
        c->writer.addInt32(fd);
        // The request is complete, so the refusal is about the descriptor and not about a
        // malformed message.
        c->writer.addData("x", 1);
        c->writer.addUInt64(0);
        ASSERT_TRUE(c->send());
        ASSERT_TRUE(c->reply64(&v, &e));
        EXPECT_EQ(e, EBADF);
    }
    EXPECT_TRUE(c->hello());
}

TEST_F(HelperTest, OpenNeverCreatesOrTruncates)
{
    auto c = client();
    std::string existing = dir / "existing";
    write_file(existing, "content");
    struct Case {
        std::string path;
        int flags;
    } cases[] = {{dir / "new", O_WRONLY | O_CREAT}, {existing, O_WRONLY | O_TRUNC}, {existing, O_WRONLY | O_APPEND}};
    // Each case would change something on disk or the way of writing if its extra flag were
    // honoured. The descriptor is asked for with 1, but a refused open sends none, so just the
    // reply is read.
    for (const auto& k : cases) {
        c->begin(MSG_FD_OPEN);
        c->writer.add(MsgPack::kString, k.path.c_str(), MsgPack::kInt32, int32_t{k.flags}, MsgPack::kUInt16, 0644,
                      MsgPack::kMessageId, 1, 0);
        ASSERT_TRUE(c->send());
        int32_t r = 0, e = 0;
        ASSERT_TRUE(c->reply32(&r, &e));
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, EPERM);
    }
    // The replies alone would not prove it: the new name must not exist, and the old content must
    // still be there.
    struct stat st;
    EXPECT_NE(lstat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(read_file(existing), "content");
}

TEST_F(HelperTest, RunTaskReportsStatusAndOutput)
{
    auto c = client();
    c->begin(MSG_RUN_TASK);
    // The program comes first, then its arguments. If HOME were passed on, the second printf would
    // add it to the output, so exactly "out" shows that it was not.
    c->writer.add(MsgPack::kString, "/bin/sh", MsgPack::kString, "-c", MsgPack::kString,
                  "printf out; printf \"$HOME\"; exit 3", 0);
    ASSERT_TRUE(c->send());
    int32_t a = 0, b = 0;
    const char* output = nullptr;
    ASSERT_TRUE(c->reply32(&a, &b));
    ASSERT_TRUE(c->reader.getString(&output));
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);
    // The task's environment is not the helper's.
    EXPECT_STREQ(output, "out");

    // A program that cannot be started still gets a complete reply, with -1 twice and an empty
    // string, so a client reads the same three fields either way.
    c->begin(MSG_RUN_TASK);
    c->writer.addString((dir / "no-such-program").c_str());
    ASSERT_TRUE(c->send());
    ASSERT_TRUE(c->reply32(&a, &b));
    ASSERT_TRUE(c->reader.getString(&output));
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    EXPECT_STREQ(output, "");
}

TEST_F(HelperTest, RunTaskCallbackStreamsOutputUntilTheClientSaysStop)
{
    auto c = client();
    c->begin(MSG_RUN_TASK_CALLBACK);
    // Left alone, this task would run for more than five seconds. The early end therefore has to
    // come from the acknowledgement.
    c->writer.add(MsgPack::kString, "/bin/sh", MsgPack::kString, "-c", MsgPack::kString,
                  "echo first; sleep 0.2; echo second; sleep 5; echo never", 0);
    ASSERT_TRUE(c->send());
    ASSERT_EQ(c->receive(), MSG_OUTPUT);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(c->reader.getData(&data, &length));
    // Only the first five bytes are compared, as the piece also holds the line end and its length
    // is not fixed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length).substr(0, 5), "first");
    c->begin(MSG_OUTPUT_ACK);
    // The 0 tells the helper to stop the task. It waits for this answer after an output message,
    // so it must be sent before the final reply is read.
    c->writer.add(MsgPack::kMessageId, 0, 0);
    ASSERT_TRUE(c->send());
    int32_t a = 0, b = 0;
    ASSERT_TRUE(c->reply32(&a, &b));
    EXPECT_EQ(a, -1);  // ended by SIGTERM
    EXPECT_EQ(b, -1);
    EXPECT_TRUE(c->hello());
}

TEST_F(HelperTest, PeerOfAnotherUserIsDroppedUnanswered)
{
    if (geteuid() != 0 || !have_program("setpriv"))
        GTEST_SKIP() << "needs root and setpriv";
    // Let the other user reach the socket at all, so that the helper's own
    // check is what turns it away. The helper sets its socket's mode before
    // it listens: once it answers, that is done and ours stays.
    EXPECT_TRUE(client()->hello());
    // Connecting needs search permission on the folder and write permission on the socket file, so
    // both are opened up.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    std::string out;
    int status = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe_path(), socketPath, "hello"},
                     &out);
    // The probe exits with 2 when it cannot connect and with 3 when it is closed without an
    // answer. Only 3 proves that the peer got through and was then dropped.
    EXPECT_EQ(status, 3) << out;
    EXPECT_TRUE(client()->hello());
}

TEST_F(HelperTest, StopWaitsForOpenConnectionsThenExitsZero)
{
    // Both connections have to be open before the stop, because no new one is accepted after it.
    auto first = client();
    auto second = client();
    first->begin(MSG_STOP);
    ASSERT_TRUE(first->send());
    // A second stop changes nothing, and the connection goes on serving.
    ASSERT_TRUE(first->send());
    // Its answer means the stop has been handled.
    EXPECT_TRUE(first->hello());
    RawClient late;
    EXPECT_FALSE(late.socket.connectToServerAtPath(socketPath));

    first->begin(MSG_SHUTDOWN);
    ASSERT_TRUE(first->send());
    int32_t v = -1, e = -1;
    EXPECT_TRUE(first->reply32(&v, &e));
    int status = 0;
    // A helper that wrongly ended with the first connection gets 100 ms to do so. With WNOHANG,
    // waitpid() returns 0 as long as the child still runs.
    usleep(100000);
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // the second connection keeps it alive
    EXPECT_TRUE(second->hello());
    second.reset();
    EXPECT_EQ(wait_exit(pid), 0);
    // The process has been reaped and its number may be given to another, so the fixture must not
    // go on holding it.
    pid = -1;
}

TEST(HelperCommandLine, AsAUserItLogsInThePrivateFolderAndNeedsIt)
{
    if (geteuid() != 0 || !have_program("setpriv") || !have_program("env"))
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    TempDir dir;
    // The other user has to pass through this folder to reach its own one, which stays 0700 and
    // belongs to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string runtime = dir / "runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    // A prefix for the command line: setpriv changes the user and runs env, which sets the
    // variable and runs what is appended next.
    std::vector<std::string> asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "env", "XDG_RUNTIME_DIR=" + runtime};

    // Something other than a folder where the log folder goes.
    std::string blocker = runtime + "/luhelper";
    write_file(blocker, "");
    ASSERT_EQ(chown(blocker.c_str(), 65534, 65534), 0);
    std::vector<std::string> argv = asUser;
    argv.push_back(reachable_copy(luhelper_path()));
    argv.push_back(runtime + "/s.sock");
    // Without its log folder the helper does not start at all. The same command line is used again
    // once the blocker is gone.
    EXPECT_EQ(run(argv), 1);
    ASSERT_EQ(unlink(blocker.c_str()), 0);

    pid_t pid = spawn(argv);
    ASSERT_GT(pid, 0);
    // The file may appear a moment before the helper listens. The probe covers that gap by trying
    // again, up to 1000 times 10 ms apart.
    ASSERT_TRUE(wait_for_path(runtime + "/s.sock"));
    std::string out;
    // Sent as the same user, since the helper drops a peer of another one. The probe's exit also
    // ends its connection, which lets the helper finish.
    std::vector<std::string> stop = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     probe_path(), runtime + "/s.sock", "stop"};
    EXPECT_EQ(run(stop, &out), 0) << out;
    EXPECT_EQ(wait_exit(pid), 0);
    // Read only after the exit, so that the last line has been written too.
    std::string log = read_file(runtime + "/luhelper/log.txt");
    EXPECT_NE(log.find("[I] main: Starting up..."), std::string::npos) << log;
    EXPECT_NE(log.find("[I] main: Shutting down"), std::string::npos) << log;
}
