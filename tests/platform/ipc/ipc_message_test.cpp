/*
 * Checks three layers from the top down: message objects, the tagged envelope a connection puts
 * around a message body, and the binary property-list codec under both. Messages are filled by
 * setters and turned into a body by packetData, then read back either as a message or as a raw
 * list, so a test can tell what stays in the process from what a peer would get. The envelope
 * tests push the same bodies through connections that differ in their tag handler. The codec tests
 * compare with Python's plistlib and feed in damaged or oversized lists, which must come back as
 * an invalid list.
 */
#include "platform/ipc/ipc_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/ipc/ipc_connection.h"
#include "test_support.h"
#include "utility/binary_property_list.h"

namespace {

// Looks at the message's own storage, so out-of-band keys show up here although body_keys leaves
// them out.
std::set<std::string> keys_of(const OV::IPCMessage& m)
{
    std::set<std::string> keys;
    for (const auto& [k, v] : m.storage())
        keys.insert(k);
    return keys;
}

// Writes the body and parses it again, so the result is what a peer would see. The message must
// have a body, since the result is dereferenced.
std::set<std::string> body_keys(const OV::IPCMessage& m)
{
    auto body = m.packetData();
    EXPECT_TRUE(body);
    OV::PropertyList root = OV::parseBinaryPropertyList(body->data(), body->length());
    std::set<std::string> keys;
    for (const auto& [k, v] : *root.dictionary())
        keys.insert(k.str());
    return keys;
}

TEST(IPCMessage, BodyHoldsTheTypeAndTheOwnKeysButNoOutOfBandObject)
{
    auto m = OV::IPCMessage::message();
    // The type key is there from the start, even while type() is still the empty string.
    EXPECT_EQ(body_keys(*m), (std::set<std::string>{"_tY"}));
    EXPECT_EQ(m->type(), "");

    m->setObject(OV::PropertyList::fromString("file:///x"), "OVurl", std::string("Address"));
    EXPECT_EQ(m->localizedNameForKey("OVurl"), "Address");
    // Setting an empty value removes the key. Storage must then hold nothing but the type, so no
    // entry for the localized name may linger either.
    m->setObject(OV::PropertyList(), "OVurl");
    EXPECT_EQ(keys_of(*m), (std::set<std::string>{"_tY"}));

    // An out-of-band object can be any C++ value. It has to survive copy() and stay out of the
    // body of both messages, and any_cast needs the exact type that was stored.
    m->setOOBObject(std::make_shared<int>(7), "thing");
    auto copy = m->copy();
    for (const auto& msg : {m, copy}) {
        auto obj = std::any_cast<std::shared_ptr<int>>(msg->OOBObjectForKey("thing"));
        EXPECT_EQ(*obj, 7);
        EXPECT_EQ(body_keys(*msg), (std::set<std::string>{"_tY"}));
    }

    // A value of no property-list kind leaves the message without a body.
    m->setObject(OV::PropertyList(boost::any(std::string("raw"))), "bad");
    EXPECT_FALSE(m->packetData());
}

TEST(IPCMessage, ReplyKeepsOnlyOutOfBandKeysAndNamesTheRequestType)
{
    auto request = OV::IPCMessage::messageWithType("OVinstall");
    request->setObject(OV::PropertyList::fromString("file:///opt/Lumiret"), "OVurl", std::string("URL"));
    auto ctx = std::make_shared<OV::IPCMessageContext>(1, nullptr, OV::kIPCReplyContextKey);
    request->setValueForKey(ctx, OV::kIPCReplyContextKey);

    auto reply = OV::IPCMessage::replyToMessage(*request, "OVresponse");
    // OVurl is dropped and the reply context is carried over, so the answer can find its way back.
    // The request's type moves to _rtY because _tY now holds the reply's own type.
    EXPECT_EQ(keys_of(*reply), (std::set<std::string>{"__ob_Xc_", "_tY", "_rtY"}));
    EXPECT_EQ(reply->type(), "OVresponse");
    EXPECT_EQ(reply->objectForKey("_rtY").string(), "OVinstall");
}

TEST(IPCMessage, ContextFinalizerRunsOnceWhenTheLastCopyGoes)
{
    // Declared outside the inner block because the finalizer writes to it by reference when the
    // block ends. Both messages share one context: m.reset() gives up one share and the count
    // stays 0, then the end of copy takes it to 1.
    int finalized = 0;
    {
        auto m = OV::IPCMessage::message();
        m->setValueForKey(std::make_shared<OV::IPCMessageContext>(0, [&] { ++finalized; }, "__ob_Xc_"), "__ob_Xc_");
        auto copy = m->copy();
        m.reset();
        EXPECT_EQ(finalized, 0);
    }
    EXPECT_EQ(finalized, 1);
}

TEST(IPCMessage, BadBodiesGiveAnEmptyMessageWithError22)
{
    OV::Buffer garbage("not a plist", 11);
    auto arrayBody = OV::binaryPropertyListData(OV::PropertyList(boost::any(std::make_shared<OV::PropertyList::Array>())));
    ASSERT_TRUE(arrayBody);
    // The three cases are no data at all, bytes that are no list, and a well-formed list whose
    // root is an array instead of a dictionary.
    for (const OV::Buffer* data : std::vector<const OV::Buffer*>{nullptr, &garbage, &*arrayBody}) {
        auto m = OV::IPCMessage::messageWithPacketData(data);
        EXPECT_EQ(m->type(), "");
        auto err = m->error();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code(), 22);
        EXPECT_EQ(err->message().str(), "The message data was invalid.");
    }
}

TEST(IPCMessage, ErrorRoundTripsAndANullErrorKeepsTheEarlierOne)
{
    auto m = OV::IPCMessage::messageWithType("OVresponse");
    OV::Error::UserInfo info{{OV::kErrorKeyFailingURLString, std::string("file:///opt/Lumiret")}};
    m->setError(std::make_shared<OV::Error>(OV::kErrorDomainSystem, 1, OV::u8string("Operation not permitted"), info));
    // A null error is ignored and does not clear, so the error set just before must still be in
    // the body.
    m->setError(nullptr);
    auto body = m->packetData();
    ASSERT_TRUE(body);
    auto received = OV::IPCMessage::messageWithPacketData(&*body);
    auto err = received->error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain(), OV::kErrorDomainSystem);
    EXPECT_EQ(err->code(), 1);
    EXPECT_EQ(std::any_cast<std::string>(err->userInfo().at(OV::kErrorKeyFailingURLString)), "file:///opt/Lumiret");

    // error() follows what is stored under _err_ at the time of the call: once plain text replaces
    // the archive, there is no error to return.
    received->setObject(OV::PropertyList::fromString("not an archive"), "_err_");
    EXPECT_FALSE(received->error());
}

TEST(IPCEnvelope, TagIsFnv1aOfBodyXorLabel)
{
    // With no input FNV-1a returns its offset basis unchanged. One byte is XORed into the basis
    // and the result multiplied by the FNV prime, modulo 2^64.
    EXPECT_EQ(OV::fnv1a64("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(OV::fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);

    auto tag = OV::ipcMessageTagHandler("a");
    std::optional<OV::Buffer> out;
    // The handler returns false and still fills in the tag, so false must not be read as "no tag
    // made".
    EXPECT_FALSE(tag(OV::Buffer(), &out));
    ASSERT_TRUE(out);
    uint64_t t = 0;
    ASSERT_EQ(out->length(), 8u);
    // The eight bytes are in host order. For an empty body and the label "a" they hold
    // 0xcbf29ce484222325 ^ 0xaf63dc4c8601ec8c = 0x649140a80223cfa9.
    memcpy(&t, out->data(), 8);
    EXPECT_EQ(t, 0xcbf29ce484222325ull ^ 0xaf63dc4c8601ec8cull);
}

// A client connection that never connects is enough to run the codec.
struct Codec {
    // Both connections use the same service name, so the tag handler is the one difference between
    // them.
    OV::IPCConnectionPtr tagged = OV::IPCConnection::connectionWithXPCServiceName("codec.nobody.listens", false);
    OV::IPCConnectionPtr plain = OV::IPCConnection::connectionWithXPCServiceName("codec.nobody.listens", false);
    Codec() { tagged->setAerrorHandler(OV::ipcMessageTagHandler("com.orvanelabs.LUInstaller")); }
};

TEST(IPCEnvelope, TaggedEnvelopesSurviveOnlyUnchanged)
{
    Codec c;
    auto m = OV::IPCMessage::messageWithType("OVinstall");
    m->setObject(OV::PropertyList::fromString("file:///opt/Lumiret"), "OVurl");
    auto body = m->packetData();
    auto env = c.tagged->encodedMessage(*m);
    ASSERT_TRUE(env);
    // Decoding gives back the body bytes, not a message, and they must equal packetData() byte for
    // byte.
    auto decoded = c.tagged->decodeMessage(*env);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->length()),
              std::string(reinterpret_cast<const char*>(body->data()), body->length()));

    // Untagged: dropped by a checking connection, accepted by one without.
    auto untagged = c.plain->encodedMessage(*m);
    EXPECT_FALSE(c.tagged->decodeMessage(*untagged));
    EXPECT_TRUE(c.plain->decodeMessage(*untagged));
    // An unexpected tag is refused, not ignored, so both ends must agree on whether envelopes are
    // tagged.
    EXPECT_FALSE(c.plain->decodeMessage(*env));

    // Another label, or one changed body byte.
    auto other = OV::IPCConnection::connectionWithXPCServiceName("codec.nobody.listens", false);
    other->setAerrorHandler(OV::ipcMessageTagHandler("com.orvanelabs.Other"));
    EXPECT_FALSE(other->decodeMessage(*env));
    OV::PropertyList root = OV::parseBinaryPropertyList(env->data(), env->length());
    // d shares its bytes with root, so flipping the lowest bit of the last byte changes what is
    // written next. The length and the old tag stay as they were, which leaves the tag comparison
    // as the reason to refuse.
    auto d = root["__d_"].data();
    d->data()[d->length() - 1] ^= 1;
    auto changed = OV::binaryPropertyListData(root);
    EXPECT_FALSE(c.tagged->decodeMessage(*changed));

    // Envelopes of the wrong shape.
    OV::PropertyList shortTag = OV::PropertyList::makeDictionary();
    shortTag.set("__d_", OV::PropertyList::fromData(body->data(), body->length()));
    shortTag.set("__s_", OV::PropertyList::fromData("1234", 4));
    OV::PropertyList noData = OV::PropertyList::makeDictionary();
    noData.set("__d_", OV::PropertyList::fromString("x"));
    for (const auto& bad : {shortTag, noData})
        EXPECT_FALSE(c.tagged->decodeMessage(*OV::binaryPropertyListData(bad)));
}

TEST(BinaryPropertyList, PythonAndLibplistReadEachOther)
{
    if (!lutest::have_program("python3"))
        GTEST_SKIP() << "python3 is missing";
    lutest::TempDir dir;
    // Python writes, we read.
    std::string script =
        "import plistlib,sys,datetime\n"
        "d={'s':'h\\u00e9','i':-5,'b':True,'r':1.5,'d':b'\\x00\\x01','a':[1,{'k':'v'}],"
        "'t':datetime.datetime(2024,1,31,12,0,0)}\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps(d,fmt=plistlib.FMT_BINARY))\n";
    ASSERT_EQ(lutest::run({"python3", "-c", script, dir / "py.plist"}), 0);
    std::string bytes = lutest::read_file(dir / "py.plist");
    OV::PropertyList v = OV::parseBinaryPropertyList(bytes.data(), bytes.size());
    ASSERT_TRUE(v.isDictionary());
    EXPECT_EQ(v["s"].string(), "h\xc3\xa9");
    EXPECT_EQ(v["i"].integer(), -5);
    EXPECT_EQ(v["b"].boolean(), true);
    EXPECT_EQ(boost::any_cast<double>(v["r"].value()), 1.5);
    EXPECT_EQ(v["d"].data()->length(), 2u);
    EXPECT_EQ((*v["a"].array())[1]["k"].string(), "v");
    // A date is held as shared ISO 8601 text, which sets it apart from a plain string held by
    // value.
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<std::string>>(v["t"].value()), "2024-01-31T12:00:00Z");

    // We write, Python reads the same values back.
    auto ours = OV::binaryPropertyListData(v);
    // The parsed value is written back as it is. The date must become a real date again, or
    // isoformat() in the Python check would fail on a string.
    ASSERT_TRUE(ours);
    lutest::write_file(dir / "ours.plist", std::string(reinterpret_cast<const char*>(ours->data()), ours->length()));
    std::string out;
    std::string check =
        "import plistlib,sys\n"
        "d=plistlib.loads(open(sys.argv[1],'rb').read())\n"
        "print(d['s']==chr(104)+chr(233), d['i'], d['b'], d['r'], d['d'].hex(), d['a'][1]['k'], d['t'].isoformat())\n";
    ASSERT_EQ(lutest::run({"python3", "-c", check, dir / "ours.plist"}, &out), 0);
    EXPECT_EQ(out, "True -5 True 1.5 0001 v 2024-01-31T12:00:00\n");
}

TEST(BinaryPropertyList, RefusesDeepNestingAndNonPlists)
{
    OV::PropertyList inner = OV::PropertyList::makeDictionary();
    // 70 wraps around the innermost dictionary make 71 levels. The writer accepts them; the
    // parser's default depth limit does not, while a limit of 100 does.
    for (int i = 0; i < 70; ++i) {
        OV::PropertyList outer = OV::PropertyList::makeDictionary();
        outer.set("k", inner);
        inner = outer;
    }
    auto deep = OV::binaryPropertyListData(inner);
    ASSERT_TRUE(deep);
    EXPECT_FALSE(OV::parseBinaryPropertyList(deep->data(), deep->length()).isValid());
    EXPECT_TRUE(OV::parseBinaryPropertyList(deep->data(), deep->length(), 100).isDictionary());
    // The magic is right, but 15 bytes cannot hold the 32-byte trailer.
    EXPECT_FALSE(OV::parseBinaryPropertyList("bplist00garbage", 15).isValid());

    // Hand-made lists that would take the parser down: 200000 nested
    // arrays, and 40 levels of arrays that each name the next level twice
    // (2^40 objects once expanded).
    auto handmade = [](size_t levels, int refsPerLevel) {
        std::string d = "bplist00";
        std::vector<uint32_t> offsets;
        auto be32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8)
                d += static_cast<char>((v >> s) & 0xFF);
        };
        for (size_t i = 0; i < levels; ++i) {
            offsets.push_back(static_cast<uint32_t>(d.size()));
            // The low four bits hold the element count, so refsPerLevel must stay below 15; 15
            // would announce a separate count.
            d += static_cast<char>(0xA0 | refsPerLevel);
            for (int r = 0; r < refsPerLevel; ++r)
                be32(static_cast<uint32_t>(i + 1));
        }
        offsets.push_back(static_cast<uint32_t>(d.size()));
        d += std::string("\x10\x00", 2);
        uint32_t table = static_cast<uint32_t>(d.size());
        for (auto o : offsets)
            be32(o);
        // The trailer starts with six zero bytes, then the sizes of an offset and of a reference,
        // 4 each to match be32. Object count, root index and table position follow as big-endian
        // 64-bit numbers.
        d += std::string(6, '\0') + "\x04\x04";
        auto be64 = [&](uint64_t v) {
            for (int s = 56; s >= 0; s -= 8)
                d += static_cast<char>((v >> s) & 0xFF);
        };
        be64(offsets.size());
        be64(0);
        be64(table);
        return d;
    };
    std::string nested = handmade(200000, 1);
    EXPECT_FALSE(OV::parseBinaryPropertyList(nested.data(), nested.size()).isValid());
    // The limit of 100 rules out depth as the reason, so the 40 levels must be refused for the
    // number of objects they expand to. The small list after it shows that shared references alone
    // are accepted.
    std::string expanding = handmade(40, 2);
    EXPECT_FALSE(OV::parseBinaryPropertyList(expanding.data(), expanding.size(), 100).isValid());
    std::string fine = handmade(3, 2);
    EXPECT_TRUE(OV::parseBinaryPropertyList(fine.data(), fine.size()).isArray());
    EXPECT_FALSE(OV::parseBinaryPropertyList("<plist/>", 8).isValid());
}

// libplist aborts the process on text with a NUL in it; a peer's list with
// one must read as no list instead, whether the NUL is in a key, in a
// one-byte string or in a two-byte (UTF-16) one.
TEST(BinaryPropertyList, RefusesTextWithANul)
{
    OV::PropertyList dict = OV::PropertyList::makeDictionary();
    dict.set("key", OV::PropertyList::fromString("value"));
    // The literal is split because the "e" would otherwise be read as another hex digit of \x9f.
    // Letters outside ASCII make the whole string two bytes per character, so "r" is stored as 00
    // 72.
    dict.set("wide", OV::PropertyList::fromString("Gr\xc3\xbc\xc3\x9f" "e"));
    auto written = OV::binaryPropertyListData(dict);
    ASSERT_TRUE(written);
    const std::string bytes(reinterpret_cast<const char*>(written->data()), written->length());
    // The untouched bytes must parse, so that the refusals below can be put down to the NUL.
    ASSERT_TRUE(OV::parseBinaryPropertyList(bytes.data(), bytes.size()).isDictionary());
    // Each replacement is as long as the text it replaces, which keeps all lengths and offsets in
    // the list valid. The explicit sizes are needed because a plain literal would end at its first
    // NUL.
    const struct {
        std::string from, to;
    } cases[] = {
        {"key", std::string("k\0y", 3)},
        {"value", std::string("va\0ue", 5)},
        {std::string("\0r", 2), std::string("\0\0", 2)},
    };
    for (const auto& c : cases) {
        std::string bad = bytes;
        size_t at = bad.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        bad.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(OV::parseBinaryPropertyList(bad.data(), bad.size()).isValid()) << c.from;
        EXPECT_FALSE(OV::parseAnyPropertyList(bad.data(), bad.size()).isValid()) << c.from;
    }
}

}  // namespace
