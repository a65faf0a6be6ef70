// The helper installed set-user-id root and started by an ordinary user:
// it serves that user with the user's own rights and opens block devices
// the user could not open.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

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

int probe(const std::string& socketPath, const std::vector<std::string>& request, std::string* out)
{
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe_path(),
                                     socketPath};
    argv.insert(argv.end(), request.begin(), request.end());
    return run(argv, out);
}

}  // namespace

TEST(SetuidHelper, ServesItsUserWithTheUsersRightsAndOpensBlockDevices)
{
    TempDir dir;
    if (geteuid() != 0 || !have_program("setpriv") || !have_program("findmnt"))
        GTEST_SKIP() << "needs root, setpriv and findmnt";
    if (!allows_setuid(dir.path()))
        GTEST_SKIP() << "the temporary file system does not honour set-user-id";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    std::string helper = dir / "luhelper";
    copy_file(luhelper_path(), helper);
    ASSERT_EQ(chown(helper.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(helper.c_str(), 04755), 0);

    std::string home = dir / "user";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    std::string socketPath = home + "/helper.sock";

    std::string secret = dir / "secret";
    write_file(secret, "root only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string image = dir / "image";
    write_file(image, std::string(1 << 20, 'x'));
    LoopDevice loop(image);

    pid_t pid = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper, socketPath});
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t& pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                wait_exit(pid);
            }
        }
    } reaper{pid};
    ASSERT_TRUE(wait_for_path(socketPath));
    usleep(200000);

    struct stat st;
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    std::string out;
    EXPECT_EQ(probe(socketPath, {"hello"}, &out), 0) << out;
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
