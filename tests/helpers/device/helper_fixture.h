#pragma once
// A running luhelper in a private folder and a raw protocol client for it,
// shared by the device helper's tests.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "utility/byte_stream.h"
#include "utility/msgpack.h"
#include "utility/privhelper_protocol.h"
#include "utility/socket.h"

extern char** environ;

namespace lutest {

inline std::string binary_dir()
{
    const char* b = std::getenv("LUMIRET_BINARY_DIR");
    return b ? b : ".";
}

inline std::string luhelper_path()
{
    return binary_dir() + "/bin/luhelper";
}

// The probe runs as other users, so it runs from a copy they can reach.
inline std::string probe_path()
{
    return reachable_copy(binary_dir() + "/tests/helpers/device/luhelper_probe");
}

// Spawns argv (looked up on PATH, no shell); the pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    return pid;
}

// The exit status of pid, waiting at most about timeoutMs; -1 when it did
// not end (it is then killed) or ended through a signal.
inline int wait_exit(pid_t pid, int timeoutMs = 10000)
{
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline bool wait_for_path(const std::string& path, int timeoutMs = 10000)
{
    struct stat st;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (lstat(path.c_str(), &st) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// A /var/log of the test's own: a helper started with root's rights
// through with_log_root writes its log in `path` (logs/luhelper) for this
// test alone.
struct LogFolder {
    TempDir logs;
    std::string path = logs / "luhelper";
};

// The script of a private mount namespace (lutest::private_mount_namespace)
// that puts logs over /var/log; it takes logs as "$0".
inline const char* const kLogRootScript = "mount --bind \"$0\" /var/log";

// argv run in a mount namespace of its own whose /var/log is the log
// folder's: the arguments of "unshare", which they start with.
inline std::vector<std::string> with_log_root(const LogFolder& log, const std::vector<std::string>& argv)
{
    std::vector<std::string> args{log.logs.path()};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> out =
        private_mount_namespace(std::string(kLogRootScript) + " && exec \"$@\"", args);
    out.insert(out.begin(), "unshare");
    return out;
}

// One connection speaking the helper's protocol item by item.
struct RawClient {
    orvane::Socket socket;
    orvane::Buffer out;
    orvane::Buffer in;
    std::shared_ptr<orvane::ByteStream> outStream =
        std::make_shared<orvane::ByteStreamBuffer>(&out, orvane::ByteStream::Write);
    std::shared_ptr<orvane::ByteStream> inStream =
        std::make_shared<orvane::ByteStreamBuffer>(&in, orvane::ByteStream::Read);
    orvane::MsgPack writer{outStream};
    orvane::MsgPack reader{inStream};

    // The socket file appears at bind, a moment before the helper listens;
    // a helper just spawned on a loaded machine may take seconds to get
    // there.
    bool connect(const std::string& path)
    {
        for (int i = 0; i < 1000; ++i) {
            if (socket.connectToServerAtPath(path))
                return true;
            usleep(10000);
        }
        return false;
    }

    // Starts a message with its id; further items go through writer.
    void begin(int id)
    {
        outStream->seek(0);
        out.clear();
        writer.add(orvane::MsgPack::kMessageId, id, 0);
    }
    bool send()
    {
        timeval tv{5, 0};
        return socket.sendMessage(out, &tv);
    }
    bool sendRaw(const std::vector<uint8_t>& bytes)
    {
        timeval tv{5, 0};
        return socket.sendMessage(bytes.data(), bytes.size(), &tv);
    }
    // Receives one frame and reads its id; 0 when nothing came.
    uint8_t receive(long seconds = 5)
    {
        timeval tv{seconds, 0};
        inStream->seek(0);
        in.clear();
        if (!socket.receiveMessage(in, &tv))
            return 0;
        inStream->refreshLength();
        uint8_t id = 0;
        return reader.getMessageId(&id) ? id : 0;
    }
    // [1, int32, int32]; false when the reply is not of that shape.
    bool reply32(int32_t* value, int32_t* err)
    {
        return receive() == MSG_REPLY && reader.getInt32(value) && reader.getInt32(err);
    }
    bool reply64(int64_t* value, int32_t* err)
    {
        return receive() == MSG_REPLY && reader.getInt64(value) && reader.getInt32(err);
    }
    bool hello()
    {
        begin(MSG_HELLO);
        int32_t v = -1, e = -1;
        return send() && reply32(&v, &e) && v == 0 && e == 0;
    }
};

// A helper listening in a fresh folder, stopped (killed if need be) at the
// end of the test.
class HelperTest : public testing::Test {
protected:
    void SetUp() override
    {
        socketPath = dir / "helper.sock";
        pid = spawn({luhelper_path(), socketPath});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_path(socketPath));
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            wait_exit(pid);
        }
    }
    // Connected and greeted.
    std::unique_ptr<RawClient> client()
    {
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(socketPath));
        EXPECT_TRUE(c->hello());
        return c;
    }

    TempDir dir;
    std::string socketPath;
    pid_t pid = -1;
};

}  // namespace lutest
