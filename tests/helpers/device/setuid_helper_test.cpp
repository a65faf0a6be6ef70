// The helper installed set-user-id root and started by an ordinary user:
// it serves that user with the user's own rights and opens block devices
// the user could not open.
#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loop_device.h"
#include "helper_fixture.h"

using namespace lutest;

namespace {

constexpr uid_t kUser = 65534;  // nobody

bool allows_setuid(const std::string& path)
{
    std::string out;
    if (run({"findmnt", "-n", "-o", "OPTIONS", "-T", path}, &out) != 0)
        return false;
    return out.find("nosuid") == std::string::npos;
}

void copy_file(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

std::vector<std::string> as_user(uid_t uid, gid_t gid)
{
    return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
}

int probe_as(uid_t uid, gid_t gid, const std::string& socketPath, const std::vector<std::string>& request,
             std::string* out)
{
    std::vector<std::string> argv = as_user(uid, gid);
    argv.push_back(probe_path());
    argv.push_back(socketPath);
    argv.insert(argv.end(), request.begin(), request.end());
    return run(argv, out);
}

int probe(const std::string& socketPath, const std::vector<std::string>& request, std::string* out)
{
    return probe_as(kUser, kUser, socketPath, request, out);
}

// A user made for one test, in no group but its own, removed at the end.
// useradd and userdel lock the password files, which other programs may
// hold for a moment: both are tried again a bounded number of times.
class TestUser {
public:
    TestUser()
    {
        if (!have_program("useradd") || !have_program("userdel"))
            return;
        const std::string name = "lutest" + std::to_string(getpid());
        for (int tries = 0; tries < 50; ++tries) {
            std::string out;
            int status = run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                              "--shell", "/usr/sbin/nologin", name},
                             &out);
            if (status == 0) {
                name_ = name;
                break;
            }
            if (out.find("lock") == std::string::npos)
                return;
            usleep(100000);
        }
        if (name_.empty())
            return;
        if (const passwd* pw = getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
    }
    ~TestUser()
    {
        for (int tries = 0; !name_.empty() && tries < 50; ++tries) {
            std::string out;
            if (run({"userdel", name_}, &out) == 0 || out.find("lock") == std::string::npos)
                break;
            usleep(100000);
        }
    }
    bool made() const { return !name_.empty() && uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// argv run in a mount namespace of its own in which logind's state (a
// tmpfs over /run/systemd) has one seat, seat0, and uid's session there is
// "active" (in front of the seat), "online" (there, but not the active
// one) or missing (""); with "no seat" the machine has no seat at all.
// /var/log there is the log folder's (with_log_root).
std::vector<std::string> at_seat(const std::string& session, uid_t uid, const LogFolder& log,
                                 const std::vector<std::string>& argv)
{
    std::string state;
    if (session == "active")
        state = "STATE=active\nACTIVE_SEATS=seat0\nONLINE_SEATS=seat0\n";
    else if (session == "online")
        state = "STATE=online\nONLINE_SEATS=seat0\n";
    std::vector<std::string> args = {session == "no seat" ? std::string("none") : state, std::to_string(uid),
                                     log.logs.path()};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> out = lutest::private_mount_namespace(
        "mount -t tmpfs lutest-logind /run/systemd && mkdir /run/systemd/seats /run/systemd/users && "
        "{ [ \"$0\" = none ] || : >/run/systemd/seats/seat0; } && "
        "{ [ -z \"$0\" ] || [ \"$0\" = none ] || printf '%s' \"$0\" >/run/systemd/users/$1; } && "
        "mount --bind \"$2\" /var/log && shift 2 && exec \"$@\"",
        args);
    out.insert(out.begin(), "unshare");
    return out;
}

// Why the set-user-id tests cannot run here; empty where they can. Every
// helper they start runs in a mount namespace of its own (its log, its
// seats).
std::string setuid_unavailable(const TempDir& dir)
{
    if (geteuid() != 0 || !have_program("setpriv") || !have_program("findmnt"))
        return "needs root, setpriv and findmnt";
    if (!allows_setuid(dir.path()))
        return "the temporary file system does not honour set-user-id";
    if (!have_program("unshare") || !have_program("mount"))
        return "needs unshare and mount to give the helper its own log folder and seats";
    return {};
}

// A root-owned set-user-id copy of the helper, dir/name, and its user's
// private folder, dir/user, where the helper's socket goes; dir is opened
// to all so that the user reaches both.
struct SetuidCopy {
    std::string helper, home, socketPath;
};

void make_setuid_copy(const TempDir& dir, const std::string& name, uid_t uid, gid_t gid, SetuidCopy& out)
{
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    out.helper = dir / name;
    copy_file(luhelper_path(), out.helper);
    ASSERT_EQ(chown(out.helper.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(out.helper.c_str(), 04755), 0);
    out.home = dir / "user";
    ASSERT_EQ(mkdir(out.home.c_str(), 0700), 0);
    ASSERT_EQ(chown(out.home.c_str(), uid, gid), 0);
    out.socketPath = out.home + "/helper.sock";
}

// Ends a spawned helper that is still running at scope end.
struct Reaper {
    pid_t& pid;
    ~Reaper()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_exit(pid);
        }
    }
};

// Writes what the page cache holds for a device to its medium.
void flush_device(const std::string& device)
{
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
}

}  // namespace

TEST(SetuidHelper, ServesItsUserWithTheUsersRightsAndOpensBlockDevices)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    const LogFolder logFolder;
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", kUser, kUser, copy));
    const auto& [helper, home, socketPath] = copy;

    std::string secret = dir / "secret";
    write_file(secret, "root only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string image = dir / "image";
    write_file(image, std::string(1 << 20, 'x'));
    LoopDevice loop(image);

    std::vector<std::string> start = as_user(kUser, kUser);
    start.push_back(helper);
    start.push_back(socketPath);
    pid_t pid = spawn(at_seat("active", kUser, logFolder, start));
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(wait_for_path(socketPath));
    // An answer means the helper listens, which it does only once the
    // socket has its owner and mode.
    std::string out;
    EXPECT_EQ(probe(socketPath, {"hello"}, &out), 0) << out;

    struct stat st;
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file the user cannot read stays unreadable through the helper.
    EXPECT_EQ(probe(socketPath, {"open", secret}, &out), 1) << out;
    EXPECT_NE(out.find("errno 13"), std::string::npos) << out;
    if (loop.attached()) {
        ASSERT_EQ(chmod(loop.device().c_str(), 0600), 0);
        EXPECT_EQ(probe(socketPath, {"open", loop.device()}, &out), 0) << out;
        EXPECT_NE(out.find("read 1"), std::string::npos) << out;
    }
    // Root is not its user.
    RawClient root;
    ASSERT_TRUE(root.socket.connectToServerAtPath(socketPath));
    root.begin(MSG_HELLO);
    // Closed before anything is read: the send itself may already fail.
    if (root.send()) {
        EXPECT_EQ(root.receive(2), 0);
    }
    // Tasks run as the user, not as the helper.
    EXPECT_EQ(probe(socketPath, {"task", "/usr/bin/id", "-u"}, &out), 0) << out;
    EXPECT_NE(out.find("task 0 65534"), std::string::npos) << out;

    EXPECT_EQ(probe(socketPath, {"stop"}, &out), 0) << out;
    EXPECT_EQ(wait_exit(pid), 0);
    pid = -1;
}

TEST(SetuidHelper, OpensALoopDeviceOnlyAsFarAsItsBackingFileLetsTheUser)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    TestUser user;
    if (!user.made())
        GTEST_SKIP() << "no user could be made for the test";

    const LogFolder logFolder;
    const std::string& logDir = logFolder.path;
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", user.uid(), user.gid(), copy));
    const auto& [helper, home, socketPath] = copy;

    // The card image sits in a folder only root may enter, for a start.
    const std::string box = dir / "box";
    ASSERT_EQ(mkdir(box.c_str(), 0700), 0);
    const std::string image = box + "/card.img";
    const std::string original(1 << 16, 'x');
    write_file(image, original);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    LoopDevice loop(image);
    if (!loop.attached())
        GTEST_SKIP() << "no loop device can be attached here";
    const std::string device = loop.device();
    // As the system makes it: root and the disk group, which the user is not in.
    const group* disk = getgrnam("disk");
    ASSERT_EQ(chown(device.c_str(), 0, disk ? disk->gr_gid : 0), 0);
    ASSERT_EQ(chmod(device.c_str(), 0660), 0);

    std::vector<std::string> argv = as_user(user.uid(), user.gid());
    argv.push_back(helper);
    argv.push_back(socketPath);
    pid_t pid = spawn(at_seat("active", user.uid(), logFolder, argv));
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    ASSERT_TRUE(wait_for_path(socketPath));
    std::string out;
    auto ask = [&](const std::vector<std::string>& request) {
        out.clear();
        return probe_as(user.uid(), user.gid(), socketPath, request, &out);
    };
    ASSERT_EQ(ask({"hello"}), 0) << out;

    // A backing file the user cannot read: nothing either way.
    EXPECT_EQ(ask({"read", device, "0", "4"}), 1) << out;
    EXPECT_EQ(out, "errno 13\n");
    EXPECT_EQ(ask({"write", device, "0", "HELLO"}), 1) << out;
    EXPECT_EQ(out, "errno 13\n");
    flush_device(device);
    EXPECT_TRUE(read_file(image) == original) << "the image changed";

    // The user's own file: reads and writes reach it.
    ASSERT_EQ(chmod(box.c_str(), 0755), 0);
    ASSERT_EQ(chown(image.c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    EXPECT_EQ(ask({"read", device, "0", "4"}), 0) << out;
    EXPECT_EQ(out, "read 4 xxxx\n");
    EXPECT_EQ(ask({"write", device, "512", "HELLO"}), 0) << out;
    EXPECT_EQ(out, "wrote 5 errno 0\n");
    flush_device(device);
    std::string expected = original;
    expected.replace(512, 5, "HELLO");
    EXPECT_TRUE(read_file(image) == expected) << "the image is not as written";

    // A file the user may only read: reading only.
    ASSERT_EQ(chown(image.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    EXPECT_EQ(ask({"read", device, "512", "5"}), 0) << out;
    EXPECT_EQ(out, "read 5 HELLO\n");
    EXPECT_EQ(ask({"write", device, "0", "OOPS"}), 1) << out;
    EXPECT_EQ(out, "errno 13\n");
    flush_device(device);
    EXPECT_TRUE(read_file(image) == expected) << "the image is not as written";

    EXPECT_EQ(ask({"stop"}), 0) << out;
    EXPECT_EQ(wait_exit(pid), 0);
    pid = -1;

    // The log stays root's: its user can neither write nor read it.
    struct stat logStat {};
    ASSERT_EQ(::stat((logDir + "/log.txt").c_str(), &logStat), 0);
    EXPECT_EQ(logStat.st_uid, 0u);
    EXPECT_EQ(logStat.st_mode & 0777, 0600u);
    // Each refusal left one line saying what, for whom and why.
    const std::string log = read_file(logDir + "/log.txt");
    const std::string line = "Refused " + device + " (" + device.substr(5) + ") to user " +
                             std::to_string(user.uid()) + ": backing file not open to the user (" + image + ")";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << log;
}

// The thread that serves the user holds none of root's capabilities, and
// what the user cannot open directly, through another process's /proc
// entries or the kernel's own files, the helper does not open either: each
// fails through it exactly as it fails for the user.
TEST(SetuidHelper, ActsWithTheUsersRightsAndNoCapability)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    const LogFolder logFolder;
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", kUser, kUser, copy));
    const auto& [helper, home, socketPath] = copy;

    // Another user's program in that user's private folder, working in a
    // folder below it that is open to all but cannot be reached by path.
    constexpr uid_t kOther = 65533;
    const std::string other = dir / "other";
    const std::string work = other + "/work";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(work + "/secret", "the other user's");
    copy_file("/bin/sleep", other + "/sleeper");
    for (auto [f, mode] : {std::pair{"", 0700}, {"/work", 0755}, {"/work/secret", 0644}, {"/sleeper", 0755}}) {
        ASSERT_EQ(chown((other + f).c_str(), kOther, kOther), 0);
        ASSERT_EQ(chmod((other + f).c_str(), static_cast<mode_t>(mode)), 0);
    }
    std::vector<std::string> sleeper = as_user(kOther, kOther);
    sleeper.insert(sleeper.end(), {"sh", "-c", "cd \"$0\" && exec ../sleeper 1000", work});
    pid_t otherPid = spawn(sleeper);
    ASSERT_GT(otherPid, 0);
    Reaper otherReaper{otherPid};
    const std::string proc = "/proc/" + std::to_string(otherPid);
    bool running = false;
    for (int i = 0; i < 1000 && !running; ++i) {
        std::error_code ec;
        running = std::filesystem::read_symlink(proc + "/exe", ec) == other + "/sleeper";
        if (!running)
            usleep(10000);
    }
    ASSERT_TRUE(running) << "the other user's program did not start";

    std::vector<std::string> start = as_user(kUser, kUser);
    start.push_back(helper);
    start.push_back(socketPath);
    pid_t pid = spawn(with_log_root(logFolder, start));
    ASSERT_GT(pid, 0);
    Reaper reaper{pid};
    std::string out;
    ASSERT_EQ(probe(socketPath, {"hello"}, &out), 0) << out;

    // Read while the thread waits for the answer to a task's output.
    out.clear();
    EXPECT_EQ(probe(socketPath, {"caps"}, &out), 0) << out;
    EXPECT_EQ(out, "CapEff 0000000000000000\n");

    const bool dmesgRestricted = read_file("/proc/sys/kernel/dmesg_restrict") == "1\n";
    struct Row {
        std::string path;
        bool userFails;  // the user's own open is refused here
    } rows[] = {
        {proc + "/cwd/secret", true},
        {proc + "/exe", true},
        {proc + "/maps", true},
        {"/proc/kallsyms", false},  // opens, with or without real addresses
        {"/dev/kmsg", dmesgRestricted},
    };
    for (const Row& row : rows) {
        std::string direct, through;
        const int directStatus = probe(socketPath, {"direct", row.path}, &direct);
        const int throughStatus = probe(socketPath, {"peek", row.path}, &through);
        EXPECT_EQ(throughStatus, directStatus) << row.path << ": " << through << " / " << direct;
        EXPECT_EQ(through, direct) << row.path;
        if (row.userFails) {
            EXPECT_EQ(direct.rfind("errno ", 0), 0u) << row.path << ": " << direct;
        }
    }

    EXPECT_EQ(probe(socketPath, {"stop"}, &out), 0) << out;
    EXPECT_EQ(wait_exit(pid), 0);
    pid = -1;
}

// A card goes to the user in front of the machine only: on a machine
// without seats, to a user without a session there, or to one whose session
// is not the active one, the helper opens nothing, and its log says why.
// Root's log is root's: its user's starts do not rotate it, the user's
// words cannot make lines of their own, and a flood of requests fills only
// a minute's share.
TEST(SetuidHelper, CardsOnlyForTheSeatedUserAndALogTheUserCannotBend)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    const LogFolder logFolder;
    const std::string logFile = logFolder.path + "/log.txt";
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", kUser, kUser, copy));
    const auto& [helper, home, socketPath] = copy;

    // The user's own card image behind a device node only root may open.
    const std::string image = dir / "card.img";
    write_file(image, std::string(1 << 16, 'u'));
    ASSERT_EQ(chown(image.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(image.c_str(), 0600), 0);
    LoopDevice loop(image);
    if (!loop.attached())
        GTEST_SKIP() << "no loop device can be attached here";
    const std::string device = loop.device();
    ASSERT_EQ(chown(device.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);

    std::string out;
    auto ask = [&](const std::vector<std::string>& request) {
        out.clear();
        return probe(socketPath, request, &out);
    };
    // One helper per case, started as its user from the seat given.
    auto serve = [&](const std::string& session, const std::function<void()>& requests) {
        std::vector<std::string> start = as_user(kUser, kUser);
        start.push_back(helper);
        start.push_back(socketPath);
        pid_t pid = spawn(at_seat(session, kUser, logFolder, start));
        ASSERT_GT(pid, 0);
        Reaper reaper{pid};
        ASSERT_EQ(ask({"hello"}), 0) << session << ": " << out;
        requests();
        EXPECT_EQ(ask({"stop"}), 0) << out;
        EXPECT_EQ(wait_exit(pid), 0) << session;
        pid = -1;
    };
    const struct {
        const char* session;
        const char* refusal;  // null: allowed
    } seats[] = {
        {"no seat", "no local seat on this machine"},
        {"", "no session on a local seat"},
        {"online", "session on the local seat not active"},
        {"active", nullptr},
    };
    for (const auto& c : seats) {
        serve(c.session, [&] {
            if (c.refusal) {
                EXPECT_EQ(ask({"read", device, "0", "4"}), 1) << c.session << ": " << out;
                EXPECT_EQ(out, "errno 13\n") << c.session;
            } else {
                EXPECT_EQ(ask({"read", device, "0", "4"}), 0) << c.session << ": " << out;
                EXPECT_EQ(out, "read 4 uuuu\n") << c.session;
            }
        });
        if (c.refusal) {
            const std::string line = "Refused " + device + " (" + device.substr(5) + ") to user " +
                                     std::to_string(kUser) + ": " + c.refusal + " (uid " + std::to_string(kUser) + ")";
            EXPECT_NE(read_file(logFile).find(line), std::string::npos) << line;
        }
    }

    // A program name that would end the line and forge the next one, or
    // move the terminal that shows the log (C0 and C1 escapes), then far
    // more than a minute's share of long ones.
    const std::string forged = ":00:00.000: [E] forged";
    const time_t began = time(nullptr);
    serve("active", [&] {
        EXPECT_EQ(ask({"task", "/nonexistent\n" + forged + "\x1b[2J\xc2\x9b" "2J"}), 0) << out;
        EXPECT_EQ(ask({"flood", "100", "4000"}), 0) << out;
    });
    // Each minute of the clock that the run touched had its own share.
    const long minutes = static_cast<long>(time(nullptr) / 60 - began / 60 + 1);
    std::string log = read_file(logFile);
    EXPECT_NE(log.find("/nonexistent\\n" + forged + "\\x1b[2J\\xc2\\x9b2J"), std::string::npos);
    EXPECT_EQ(log.find("\n" + forged), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
    // 400 KB asked for: more than any three minutes' shares.
    if (minutes <= 3) {
        EXPECT_NE(log.find("[W] Log lines dropped: more than 65536 bytes in a minute"), std::string::npos);
    }
    // Beside the lines of the cases above.
    EXPECT_LT(log.size(), static_cast<size_t>(minutes) * 65536u + 16384u);

    // Six more starts: root's history stays where it was.
    for (int i = 0; i < 6; ++i)
        serve("active", [] {});
    log = read_file(logFile);
    EXPECT_NE(log.find("/nonexistent\\n" + forged), std::string::npos);
    EXPECT_NE(log.find("no local seat on this machine"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(logFolder.path + "/log0.txt"));

    // A full log: the next start rotates it, but the starts soon after,
    // however many, find it full again and drop their lines instead of
    // rotating root's history on, which every helper started keeps to.
    // The flood above spent its user's share of this minute, which every
    // helper of the user counts against: the starts below begin a fresh
    // one, as in a later minute.
    std::filesystem::remove(logFolder.path + "/budgets/" + std::to_string(kUser));
    const size_t cap = 1 << 20;
    auto fill = [&] {
        std::ofstream out(logFile, std::ios::app);
        const std::string filler(1000, 'f');
        for (size_t size = std::filesystem::file_size(logFile); size < cap; size += filler.size() + 1)
            out << filler << '\n';
    };
    fill();
    serve("active", [] {});
    EXPECT_NE(read_file(logFolder.path + "/log0.txt").find("no local seat on this machine"), std::string::npos);
    fill();
    for (int i = 0; i < 4; ++i)
        serve("active", [] {});
    EXPECT_FALSE(std::filesystem::exists(logFolder.path + "/log1.txt"));
    log = read_file(logFile);
    const size_t filled = log.rfind(std::string(1000, 'f'));
    ASSERT_NE(filled, std::string::npos);
    EXPECT_EQ(log.find("Starting up", filled), std::string::npos);
    EXPECT_NE(log.find("[W] Log lines dropped: the log is full and may not rotate yet", filled), std::string::npos);
    EXPECT_LT(log.size(), cap + 4096 + 1000);
}

namespace {

// The text a date line of the log gives a zone's offset ("+000", "+2459").
std::string offset_text(long offsetSeconds)
{
    const long minutes = offsetSeconds / 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+02ld%02d", minutes / 60, static_cast<int>(std::labs(minutes % 60)));
    return buf;
}

// The offset of the local zone now, under tz (unset: the system's own).
long zone_offset(const char* tz)
{
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    tzset();
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    return tm.tm_gmtoff;
}

// Starts argv with what a user can hand a program it starts: a file size
// limit (soft and hard), a file-creation mask and TZ in the environment.
pid_t spawn_limited(const std::vector<std::string>& argv, rlim_t soft, rlim_t hard, const std::string& tz)
{
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TZ=", 0) != 0)
            envs.push_back(*e);
    envs.push_back("TZ=" + tz);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const rlimit limit{soft, hard};
    const pid_t pid = fork();
    if (pid == 0) {
        umask(0777);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

// What the user hands the helper does not bend root's log: under a small
// file size limit it writes whole lines or none (never a cut one with the
// next glued on) and keeps running; its time stamps are in the system's
// zone whatever TZ says; its folders get their own modes whatever the mask.
TEST(SetuidHelper, StartsCleanOfTheUsersLimitsZoneAndMask)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    const LogFolder logFolder;
    const std::string logFile = logFolder.path + "/log.txt";
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", kUser, kUser, copy));
    const auto& [helper, home, socketPath] = copy;
    const char* const strange = "FAKE-24:59";
    const std::string system = offset_text(zone_offset(nullptr));
    ASSERT_NE(offset_text(zone_offset(strange)), system) << "the strange zone is the system's";

    const struct {
        const char* what;
        rlim_t soft, hard;
    } cases[] = {
        // A hard limit only the helper's own rights could lift, if it has
        // them: "just above the log" (none yet, then its header).
        {"hard", 300, 300},
        // A soft one, which every program may lift.
        {"soft", 300, RLIM_INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> start = as_user(kUser, kUser);
        start.push_back(helper);
        start.push_back(socketPath);
        pid_t pid = spawn_limited(with_log_root(logFolder, start), c.soft, c.hard, strange);
        ASSERT_GT(pid, 0);
        Reaper reaper{pid};
        std::string out;
        ASSERT_EQ(probe(socketPath, {"hello"}, &out), 0) << out;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(probe(socketPath, {"task", "/nonexistent-" + std::string(c.what) + std::to_string(i)}, &out),
                      0)
                << out;
        EXPECT_EQ(probe(socketPath, {"stop"}, &out), 0) << out;
        // Still running to the end: its stop is orderly.
        EXPECT_EQ(wait_exit(pid), 0);
        pid = -1;
    }

    std::string log = read_file(logFile);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    if (log.compare(0, 3, "\xEF\xBB\xBF") == 0)
        log.erase(0, 3);
    const std::regex dateLine(R"(\d{4}-\d\d-\d\d \d\d:00:00 ([-+]\d+))");
    const std::regex stamp(R"(:\d\d:\d\d\.\d[\d ]{2}: )");
    int dates = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, dateLine)) {
            ++dates;
            EXPECT_EQ(m[1].str(), system) << line;
            continue;
        }
        // One time stamp, at the start: nothing was cut and glued on.
        EXPECT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0) << line;
        EXPECT_FALSE(std::regex_search(line.substr(1), stamp)) << line;
    }
    EXPECT_GE(dates, 1);
    // Lifted or not, the soft limit left every line; the hard one only
    // whole lines or none.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(log.find("Can't run /nonexistent-soft" + std::to_string(i) + ": 2\n"), std::string::npos) << i;
        const std::string hard = "/nonexistent-hard" + std::to_string(i);
        const size_t at = log.find(hard);
        if (at != std::string::npos) {
            EXPECT_EQ(log.compare(at, hard.size() + 4, hard + ": 2\n"), 0);
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(logFolder.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((logFolder.path + "/budgets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The log's budget is each user's across all of that user's helpers: a
// flood by twenty helpers of one user, on a log that rotated a moment ago,
// costs that user's lines only, never another user's or root's.
TEST(SetuidHelper, OneUsersFloodLeavesOtherUsersAndRootsLines)
{
    TempDir dir;
    if (const std::string why = setuid_unavailable(dir); !why.empty())
        GTEST_SKIP() << why;
    const LogFolder logFolder;
    const std::string logFile = logFolder.path + "/log.txt";
    SetuidCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_setuid_copy(dir, "luhelper", kUser, kUser, copy));
    const std::string& helper = copy.helper;
    constexpr uid_t kOther = 65533;
    const std::string otherHome = dir / "other";
    ASSERT_EQ(mkdir(otherHome.c_str(), 0700), 0);
    ASSERT_EQ(chown(otherHome.c_str(), kOther, kOther), 0);

    // Rotated a moment ago and 700 KB full: a generation's room of 300 KB
    // is left for the next ten minutes.
    ASSERT_EQ(mkdir(logFolder.path.c_str(), 0755), 0);
    {
        std::ofstream(logFolder.path + "/log0.txt") << "the generation before\n";
        std::ofstream out(logFile);
        out << "\xEF\xBB\xBF";
        for (int i = 0; i < 700; ++i)
            out << std::string(1023, 'h') << '\n';
    }
    ASSERT_EQ(chmod(logFile.c_str(), 0600), 0);

    std::vector<pid_t> pids;
    struct ReapAll {
        std::vector<pid_t>& pids;
        ~ReapAll()
        {
            for (pid_t& p : pids)
                Reaper{p};
        }
    } reapAll{pids};
    auto start = [&](uid_t uid, const std::string& socketPath) {
        std::vector<std::string> argv = uid == 0 ? std::vector<std::string>{} : as_user(uid, uid);
        argv.push_back(helper);
        argv.push_back(socketPath);
        pids.push_back(spawn(with_log_root(logFolder, argv)));
        ASSERT_GT(pids.back(), 0);
        ASSERT_TRUE(wait_for_path(socketPath));
    };
    constexpr int kFlooders = 20;
    for (int i = 0; i < kFlooders; ++i)
        ASSERT_NO_FATAL_FAILURE(start(kUser, copy.home + "/f" + std::to_string(i) + ".sock"));
    const time_t began = time(nullptr);
    std::vector<pid_t> floods;
    for (int i = 0; i < kFlooders; ++i) {
        std::vector<std::string> argv = as_user(kUser, kUser);
        argv.insert(argv.end(), {probe_path(), copy.home + "/f" + std::to_string(i) + ".sock", "flood", "50", "4000"});
        floods.push_back(spawn(argv));
    }
    for (pid_t p : floods)
        EXPECT_EQ(wait_exit(p, 120000), 0);
    const long minutes = static_cast<long>(time(nullptr) / 60 - began / 60 + 1);

    // Then another user's helper and root's own, thirty lines each.
    const std::string otherSocket = otherHome + "/s.sock";
    const std::string rootSocket = dir / "root.sock";
    ASSERT_NO_FATAL_FAILURE(start(kOther, otherSocket));
    ASSERT_NO_FATAL_FAILURE(start(0, rootSocket));
    constexpr int kLines = 30;
    std::string out;
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(probe_as(kOther, kOther, otherSocket, {"task", "/nonexistent-other" + std::to_string(i)}, &out), 0)
            << out;
        EXPECT_EQ(run({probe_path(), rootSocket, "task", "/nonexistent-root" + std::to_string(i)}, &out), 0) << out;
    }
    for (int i = 0; i < kFlooders; ++i)
        EXPECT_EQ(probe(copy.home + "/f" + std::to_string(i) + ".sock", {"stop"}, &out), 0) << out;
    EXPECT_EQ(probe_as(kOther, kOther, otherSocket, {"stop"}, &out), 0) << out;
    EXPECT_EQ(run({probe_path(), rootSocket, "stop"}, &out), 0) << out;
    for (pid_t& p : pids) {
        EXPECT_EQ(wait_exit(p), 0);
        p = -1;
    }

    const std::string log = read_file(logFile);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    const int others = count("Can't run /nonexistent-other");
    const int roots = count("Can't run /nonexistent-root");
    const int flooded = count("Can't run /nnnn");
    std::printf("Of %d lines each, %d of the other user's and %d of root's are in the log; %d of %d flood lines\n",
                kLines, others, roots, flooded, kFlooders * 50);
    EXPECT_EQ(others, kLines);
    EXPECT_EQ(roots, kLines);
    EXPECT_FALSE(std::filesystem::exists(logFolder.path + "/log1.txt"));
    EXPECT_EQ(log.find("the log is full"), std::string::npos);
    // The flooding user wrote a minute's share in each minute it flooded.
    EXPECT_LE(flooded, minutes * 65536 / 4000);
}
