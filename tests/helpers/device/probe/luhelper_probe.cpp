// A minimal client of the device helper for the tests that need a peer of
// another user: luhelper_probe SOCKET hello | open PATH | read PATH OFFSET
// LENGTH | write PATH OFFSET TEXT | task PROGRAM [ARGUMENT...] | stop.
// open takes the descriptor over; read and write go through a descriptor
// the helper keeps, closed again afterwards.
// Exit status: 0 answered with success, 1 answered with an error (printed
// as "errno N"), 2 no connection, 3 the helper closed without answering.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 64;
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
