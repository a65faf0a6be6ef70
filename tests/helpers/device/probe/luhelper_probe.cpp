// A minimal client of the device helper for the tests that need a peer of
// another user: luhelper_probe SOCKET hello | open PATH | read PATH OFFSET
// LENGTH | write PATH OFFSET TEXT | task PROGRAM [ARGUMENT...] | stop |
// peek PATH | direct PATH | caps | flood COUNT SIZE.
// open takes the descriptor over; read and write go through a descriptor
// the helper keeps, closed again afterwards. peek opens PATH through the
// helper and direct opens it without, both printing what the first read
// gives, so that the two can be compared. caps prints the effective
// capabilities of the helper's thread that acts as this user, read while
// it serves. flood asks COUNT times to run a missing program whose name is
// SIZE bytes long.
// Exit status: 0 answered with success, 1 answered with an error (printed
// as "errno N"), 2 no connection, 3 the helper closed without answering.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "utility/byte_stream.h"
#include "utility/msgpack.h"
#include "utility/privhelper_protocol.h"
#include "utility/socket.h"

using namespace orvane;

namespace {

struct Client {
    Socket socket;
    Buffer out;
    Buffer in;
    std::shared_ptr<ByteStream> outStream = std::make_shared<ByteStreamBuffer>(&out, ByteStream::Write);
    std::shared_ptr<ByteStream> inStream = std::make_shared<ByteStreamBuffer>(&in, ByteStream::Read);
    MsgPack writer{outStream};
    MsgPack reader{inStream};

    bool send(bool ok)
    {
        timeval tv{5, 0};
        return ok && socket.sendMessage(out, &tv);
    }
    void begin()
    {
        outStream->seek(0);
        out.clear();
    }
    // True when a reply frame came; its id is read.
    bool receiveReply()
    {
        timeval tv{5, 0};
        inStream->seek(0);
        in.clear();
        if (!socket.receiveMessage(in, &tv))
            return false;
        inStream->refreshLength();
        uint8_t id = 0;
        return reader.getMessageId(&id) && id == MSG_REPLY;
    }
    // 3 when nothing came back.
    int reply(int32_t* value, int32_t* err)
    {
        return receiveReply() && reader.getInt32(value) && reader.getInt32(err) ? 0 : 3;
    }
    int reply64(int64_t* value, int32_t* err)
    {
        return receiveReply() && reader.getInt64(value) && reader.getInt32(err) ? 0 : 3;
    }
};

// What the first read of fd gives: "read N BYTES" with BYTES escaped.
int describe(int fd)
{
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
        std::printf("read errno %d\n", errno);
        return 1;
    }
    std::string shown;
    for (ssize_t i = 0; i < n && i < 48; ++i) {
        const unsigned char ch = static_cast<unsigned char>(buf[i]);
        char hex[8];
        std::snprintf(hex, sizeof hex, ch >= 0x20 && ch < 0x7F ? "%c" : "\\x%02x", ch);
        shown += hex;
    }
    std::printf("read %zd %s\n", n, shown.c_str());
    return 0;
}

// The "Uid:" line's four ids and "CapEff:" of a task's status file.
bool task_status(const std::string& status, uid_t ids[4], std::string* capEff)
{
    std::ifstream in(status);
    std::string line;
    bool haveIds = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:")
            haveIds = static_cast<bool>(fields >> ids[0] >> ids[1] >> ids[2] >> ids[3]);
        else if (key == "CapEff:")
            fields >> *capEff;
    }
    return haveIds && !capEff->empty();
}

// The CapEff of every thread of pid that acts as this user (its file-system
// user id is ours), one line each.
std::string acting_threads(pid_t pid)
{
    std::set<std::string> lines;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        uid_t ids[4] = {};
        std::string capEff;
        if (task_status(dir + "/" + e->d_name + "/status", ids, &capEff) && ids[3] == ::getuid())
            lines.insert("CapEff " + capEff + "\n");
    }
    if (d)
        ::closedir(d);
    std::string out;
    for (const auto& l : lines)
        out += l;
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    if (std::string(argv[2]) == "direct" && argc == 4) {
        int fd = ::open(argv[3], O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::printf("errno %d\n", errno);
            return 1;
        }
        int status = describe(fd);
        ::close(fd);
        return status;
    }
    Client c;
    // The socket file appears a moment before the helper listens on it; a
    // loaded machine may take its time to get there.
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        connected = c.socket.connectToServerAtPath(argv[1]);
        if (!connected)
            usleep(10000);
    }
    if (!connected)
        return 2;
    std::string what = argv[2];
    c.begin();
    if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_HELLO, 0)))
        return 3;
    int32_t value = -1, err = -1;
    if (c.reply(&value, &err) != 0)
        return 3;
    if (what == "hello") {
        std::printf("hello %d %d\n", value, err);
        return value == 0 && err == 0 ? 0 : 1;
    }
    if (what == "stop") {
        c.begin();
        return c.send(c.writer.add(MsgPack::kMessageId, MSG_STOP, 0)) ? 0 : 3;
    }
    if (what == "open" && argc == 4) {
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_FD_OPEN, MsgPack::kString, argv[3], MsgPack::kInt32,
                                 int32_t{O_RDONLY}, MsgPack::kUInt16, 0, MsgPack::kMessageId, 1, 0)))
            return 3;
        if (c.reply(&value, &err) != 0)
            return 3;
        if (value < 0) {
            std::printf("errno %d\n", err);
            return 1;
        }
        int fd = -1;
        if (!c.socket.receiveFileDescriptor(fd))
            return 3;
        char byte;
        ssize_t n = ::read(fd, &byte, 1);
        std::printf("read %zd\n", n);
        ::close(fd);
        return n == 1 ? 0 : 1;
    }
    if ((what == "read" || what == "write") && argc == 6) {
        const bool write = what == "write";
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_FD_OPEN, MsgPack::kString, argv[3], MsgPack::kInt32,
                                 int32_t{write ? O_RDWR : O_RDONLY}, MsgPack::kUInt16, 0, MsgPack::kMessageId, 0,
                                 0)))
            return 3;
        if (c.reply(&value, &err) != 0)
            return 3;
        if (value < 0) {
            std::printf("errno %d\n", err);
            return 1;
        }
        const int32_t kept = value;
        const uint64_t offset = std::strtoull(argv[4], nullptr, 10);
        int status = 0;
        c.begin();
        if (write) {
            const std::string text = argv[5];
            bool ok = c.writer.add(MsgPack::kMessageId, MSG_FD_WRITE, MsgPack::kInt32, kept, 0) &&
                      c.writer.addData(text.data(), text.size()) && c.writer.addUInt64(offset);
            int64_t n = -1;
            if (!c.send(ok) || c.reply64(&n, &err) != 0)
                return 3;
            std::printf("wrote %lld errno %d\n", static_cast<long long>(n), err);
            status = n == static_cast<int64_t>(text.size()) ? 0 : 1;
        } else {
            const int32_t length = std::atoi(argv[5]);
            int64_t n = -1;
            if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_FD_READ, MsgPack::kInt32, kept, MsgPack::kInt32, length,
                                     MsgPack::kUInt64, offset, 0)) ||
                c.reply64(&n, &err) != 0)
                return 3;
            const uint8_t* data = nullptr;
            uint32_t got = 0;
            if (n < 0 || !c.reader.getData(&data, &got) || got < n)
                return 3;
            std::printf("read %lld %.*s\n", static_cast<long long>(n), static_cast<int>(n),
                        reinterpret_cast<const char*>(data));
            status = n == length ? 0 : 1;
        }
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_FD_CLOSE, MsgPack::kInt32, kept, 0)) ||
            c.reply(&value, &err) != 0 || value != 0)
            return 3;
        return status;
    }
    if (what == "peek" && argc == 4) {
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_FD_OPEN, MsgPack::kString, argv[3], MsgPack::kInt32,
                                 int32_t{O_RDONLY | O_NONBLOCK}, MsgPack::kUInt16, 0, MsgPack::kMessageId, 1, 0)))
            return 3;
        if (c.reply(&value, &err) != 0)
            return 3;
        if (value < 0) {
            std::printf("errno %d\n", err);
            return 1;
        }
        int fd = -1;
        if (!c.socket.receiveFileDescriptor(fd))
            return 3;
        int status = describe(fd);
        ::close(fd);
        return status;
    }
    if (what == "caps") {
        pid_t helper = -1;
        if (!c.socket.peerCredentials(&helper, nullptr, nullptr))
            return 3;
        // The helper waits for the answer to the task's first output with
        // the thread that serves us: that is when it is looked at.
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_RUN_TASK_CALLBACK, MsgPack::kString, "/bin/echo",
                                 MsgPack::kString, "serving", 0)))
            return 3;
        timeval tv{5, 0};
        c.inStream->seek(0);
        c.in.clear();
        if (!c.socket.receiveMessage(c.in, &tv))
            return 3;
        c.inStream->refreshLength();
        uint8_t id = 0;
        if (!c.reader.getMessageId(&id) || id != MSG_OUTPUT)
            return 3;
        const std::string seen = acting_threads(helper);
        c.begin();
        if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_OUTPUT_ACK, MsgPack::kMessageId, 0, 0)))
            return 3;
        std::printf("%s", seen.c_str());
        return seen.empty() ? 1 : 0;
    }
    if (what == "flood" && argc == 5) {
        const long count = std::atol(argv[3]);
        const std::string name = "/" + std::string(static_cast<size_t>(std::atol(argv[4])), 'n');
        for (long i = 0; i < count; ++i) {
            c.begin();
            if (!c.send(c.writer.add(MsgPack::kMessageId, MSG_RUN_TASK, MsgPack::kString, name.c_str(), 0)) ||
                c.reply(&value, &err) != 0)
                return 3;
        }
        std::printf("flooded %ld\n", count);
        return 0;
    }
    if (what == "task" && argc >= 4) {
        c.begin();
        bool ok = c.writer.add(MsgPack::kMessageId, MSG_RUN_TASK, 0);
        for (int i = 3; i < argc && ok; ++i)
            ok = c.writer.addString(argv[i]);
        if (!c.send(ok) || c.reply(&value, &err) != 0)
            return 3;
        const char* output = nullptr;
        if (!c.reader.getString(&output))
            return 3;
        std::printf("task %d %s\n", value, output);
        return 0;
    }
    return 64;
}
