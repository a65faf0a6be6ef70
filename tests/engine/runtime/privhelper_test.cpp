// The engine's client of the device helper, against the real helper.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/runtime/privhelper.h"
#include "os/dirs.h"
#include "utility/fs.h"
#include "test_support.h"

namespace {

std::string helper_path()
{
    const char* b = std::getenv("LUMIRET_BINARY_DIR");
    return std::string(b ? b : ".") + "/bin/luhelper";
}

// The install check looks for the helper beside the running program.
void place_helper_beside_this_program()
{
    std::string exe = os::executable_path();
    std::string beside = exe.substr(0, exe.rfind('/') + 1) + "luhelper";
    struct stat st;
    if (stat(beside.c_str(), &st) != 0) {
        ASSERT_EQ(symlink(helper_path().c_str(), beside.c_str()), 0);
    }
}

// A loop device over a file, as root.
struct Loop {
    std::string device;
    explicit Loop(const std::string& file)
    {
        std::string out;
        if (geteuid() == 0 && lutest::run({"losetup", "-f", "--show", file}, &out) == 0) {
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            device = out;
        }
    }
    ~Loop()
    {
        if (!device.empty())
            lutest::run({"losetup", "-d", device});
    }
};

}  // namespace

TEST(PrivHelperClient, WithoutAHelperEveryRequestIsATransportError)
{
    ASSERT_FALSE(ovprivhelper_is_started());
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(ovprivhelper_open("/dev/null", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, HELPER_ERR_TRANSPORT);
    // Ten tries, about two thirds of a second apart in all.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
    errno = 0;
    EXPECT_EQ(ovprivhelper_dev_block_size(nullptr, "/dev/null"), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_FALSE(ovprivhelper_start_osx(nullptr, helper_path().c_str(), nullptr));
    EXPECT_FALSE(ovprivhelper_is_started());
    ovprivhelper_stop();  // nothing to stop
}

TEST(PrivHelperClient, StartGreetMeasureOpenAndStop)
{
    place_helper_beside_this_program();
    lutest::TempDir dir;
    std::string file = dir / "plain";
    lutest::write_file(file, "client bytes");

    // A socket a dead helper left behind goes at the start; another
    // program's socket stays.
    const std::string runtime = orvane::user_temp_directory().str();
    ASSERT_FALSE(runtime.empty());
    const std::string stale = runtime + "/com.orvanelabs.luhelper.test" + std::to_string(getpid()) + ".5.sock";
    const std::string other = runtime + "/lumiret-other-" + std::to_string(getpid()) + ".sock";
    for (const std::string& path : {stale, other}) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        close(fd);
    }
    // Started through a stand-in that takes its time before it becomes the
    // helper, as a busy machine may: a slow start is no failure.
    const std::string slow = dir / "slow-luhelper";
    lutest::write_file(slow, "#!/bin/sh\nsleep 1.5\nexec '" + helper_path() + "' \"$@\"\n");
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
    ASSERT_TRUE(ovprivhelper_start_osx("com.orvanelabs.luhelper.test", slow.c_str(), "luhelper"));
    ASSERT_TRUE(ovprivhelper_is_started());
    struct stat st;
    EXPECT_NE(lstat(stale.c_str(), &st), 0) << "the stale socket is still there";
    EXPECT_EQ(lstat(other.c_str(), &st), 0) << "another program's socket went";
    unlink(other.c_str());
    EXPECT_TRUE(ovprivhelper_start_osx("com.orvanelabs.luhelper.test", helper_path().c_str(), "luhelper"));

    ovprivhelper_connection* c = ovprivhelper_hello();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ovprivhelper_dev_block_size(c, file.c_str()), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ovprivhelper_dev_block_count(c, (dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string image = dir / "image";
    lutest::write_file(image, std::string(1 << 20, 'z'));
    Loop loop(image);
    if (!loop.device.empty()) {
        EXPECT_EQ(ovprivhelper_dev_block_size(c, loop.device.c_str()), 512);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(ovprivhelper_dev_block_count(c, loop.device.c_str()), 2048);
        EXPECT_EQ(errno, 0);
    }
    ovprivhelper_shutdown(c);

    int fd = ovprivhelper_open(file.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "client bytes");
    close(fd);

    EXPECT_EQ(ovprivhelper_open((dir / "missing").c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ovprivhelper_open((dir / "new").c_str(), O_WRONLY | O_CREAT, 0666), -1);
    EXPECT_EQ(errno, EPERM);

    ovprivhelper_stop();
    EXPECT_FALSE(ovprivhelper_is_started());
    // The helper is gone: nobody answers any more.
    EXPECT_EQ(ovprivhelper_hello(), nullptr);
}
