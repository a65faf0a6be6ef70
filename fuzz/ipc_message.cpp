// What the installer helper and the application read from each other: the
// byte stream of a connection's socket, cut into frames by their length
// prefix, each frame a binary property list whose "__Xd_" holds the
// envelope, whose "__Xid_" and "__Xr_" say what to answer. The envelope is
// checked against its tag (the first input byte says whether the reading
// end has the service's tag function) and its body becomes the message,
// whose type, error, keys and display names are read as the handlers read
// them. A message that reads is sent again and must arrive the same.
//
// In process and without threads: the stream goes through a socket pair
// into the same receive call the connection's reader uses, and the frame
// and envelope steps are the connection's own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ipc/ipc_connection.h"
#include "utility/binary_property_list.h"
#include "utility/console_log.h"
#include "utility/socket.h"

namespace OV = orvane;

namespace {

// A connection that only encodes and decodes: no transport.
class Reader : public OV::IPCConnection {
public:
    explicit Reader(bool tagged) : OV::IPCConnection(std::make_shared<OV::IPCContext>())
    {
        if (tagged)
            setAerrorHandler(OV::ipcMessageTagHandler("com.orvanelabs.LUInstaller"));
    }
};

constexpr size_t kMaxStream = 128 * 1024;  // fits a socket pair's buffer
constexpr int kMaxFrames = 64;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

// Two bodies hold the same message when they read as the same property
// list: a dictionary keeps no order of its keys, so two writings of one
// message may order a nested dictionary's keys apart. The XML form sorts them.
bool same(const OV::Buffer& a, const OV::Buffer& b)
{
    return OV::parseBinaryPropertyList(a.data(), a.length()).toXML() ==
           OV::parseBinaryPropertyList(b.data(), b.length()).toXML();
}

// Reads the message as the installer's handlers and the client's reply
// blocks do.
void read_message(const OV::IPCMessage& message)
{
    (void)message.type();
    if (OV::ErrorPtr error = message.error()) {
        (void)error->domain();
        (void)error->code();
    }
    for (const auto& [key, value] : message.storage()) {
        OV::PropertyList item = message.objectForKey(key);
        (void)item.string();
        (void)item.integer();
        (void)item.boolean();
        (void)message.localizedNameForKey(key);
    }
    (void)message.objectForKey("OVurl").string();
    (void)message.objectForKey("OVuninstallHost").boolean();
    auto reply = OV::IPCMessage::replyToMessage(message, "OVresponse");
    check(reply->type() == "OVresponse", "a reply lost its type");
    (void)message.copy()->type();
}

void read_envelope(const Reader& reader, const OV::Buffer& envelope)
{
    std::optional<OV::Buffer> body = reader.decodeMessage(envelope);
    if (!body)
        return;
    auto message = OV::IPCMessage::messageWithPacketData(&*body);
    read_message(*message);
    // What reads must travel again unchanged.
    std::optional<OV::Buffer> again = reader.encodedMessage(*message);
    if (!again)
        return;
    std::optional<OV::Buffer> back = reader.decodeMessage(*again);
    check(back.has_value(), "an encoded message did not pass its own envelope check");
    auto copy = OV::IPCMessage::messageWithPacketData(&*back);
    check(copy->type() == message->type(), "a message changed its type on the way");
    std::optional<OV::Buffer> first = message->packetData(), second = copy->packetData();
    check(first && second && same(*first, *second), "a message's body changed on the way");
}

void read_frame(const Reader& reader, const OV::Buffer& bytes)
{
    OV::PropertyList frame = OV::parseBinaryPropertyList(bytes.data(), bytes.length());
    if (!frame.isDictionary())
        return;
    // Both ends' view of a frame: the number it answers or asks to be
    // answered, and the envelope.
    (void)frame["__Xid_"].integer();
    (void)frame["__Xr_"].boolean();
    OV::PropertyList d = frame["__Xd_"];
    if (!d.isData() || d.data()->length() == 0)
        return;
    read_envelope(reader, *d.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    if (size < 1)
        return 0;
    static Reader plain(false);
    static Reader tagged(true);
    const Reader& reader = (data[0] & 1) ? tagged : plain;
    ++data;
    --size;
    if (size > kMaxStream)
        size = kMaxStream;
    // A frame announcing more than a megabyte that the input cannot fill
    // ends the stream before its length: the receiver would zero-fill up to
    // its 64 MiB cap before finding the stream short, which slows the run
    // forty-fold and shows nothing the socket tests do not.
    for (size_t at = 0; at + 4 <= size;) {
        uint32_t length = 0;
        memcpy(&length, data + at, sizeof length);
        if (length > (1u << 20) && length > size - at - 4) {
            size = at;
            break;
        }
        at += 4 + static_cast<size_t>(length);
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int sendBuffer = static_cast<int>(kMaxStream * 2);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[0], SHUT_WR);
    OV::Socket socket;
    socket.adopt(pair[1]);
    for (int i = 0; i < kMaxFrames; ++i) {
        OV::Buffer frame;
        if (!socket.receiveMessage(frame, nullptr))
            break;
        read_frame(reader, frame);
    }
    close(pair[0]);
    return 0;
}
