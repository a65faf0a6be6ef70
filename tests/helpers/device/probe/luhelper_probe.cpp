// A minimal client of the device helper for the tests that need a peer of
// another user: luhelper_probe SOCKET hello | open PATH | task PROGRAM
// [ARGUMENT...] | stop.
// Exit status: 0 answered with success, 1 answered with an error (printed
// as "errno N"), 2 no connection, 3 the helper closed without answering.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    // 3 when nothing came back.
    int reply(int32_t* value, int32_t* err)
    {
        timeval tv{5, 0};
        inStream->seek(0);
        in.clear();
        if (!socket.receiveMessage(in, &tv))
            return 3;
        inStream->refreshLength();
        uint8_t id = 0;
        if (!reader.getMessageId(&id) || id != MSG_REPLY || !reader.getInt32(value) || !reader.getInt32(err))
            return 3;
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
    Client c;
    // The socket file appears a moment before the helper listens on it.
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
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
