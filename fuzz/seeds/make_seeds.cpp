// Writes the seed inputs that come from the project's own encoders: disk
// images of a raw card image in every reader's format, encoded messages and
// helper requests, binary property lists, the installer helper's frames,
// requests and bills of materials, an XML property list, a saved scan's "context" archive
// and a bundle of saved scans, and each sample file once per file module.
//
//   lu_fuzz_seeds CORPUS RAW_IMAGE SAMPLES_FOLDER
//
// CORPUS/<target>/ receives the seeds; fuzz/make-corpus calls this after it
// has made the card image and the sample files.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/media/media.h"
#include "engine/media/media_create.h"
#include "engine/media/scan_services.h"
#include "engine/runtime/darray.h"
#include "engine/runtime/far.h"
#include "engine/runtime/file.h"
#include "engine/runtime/tfdir.h"
#include "engine/scan/registry.h"
#include "engine/scan/scan_context.h"
#include "engine/scan/scan_driver.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/ipc/ipc_connection.h"
#include "tests/engine/media/image_fixtures.h"
#include "utility/binary_property_list.h"
#include "utility/msgpack.h"
#include "utility/privhelper_protocol.h"
#include "utility/property_list.h"

namespace OV = orvane;
using namespace fixtures;

namespace {

// Set once at the start of main, before the first put, which builds each target's folder path from
// it.
std::string g_corpus;

// Copies the stream's whole buffer without looking at the bytes, so zeros and line ends come
// through unchanged. A path that does not open gives an empty string and no message.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the target's folder on demand. The mkdir result is ignored because the folder already
// exists from the second seed on. It makes one level only, so g_corpus has to exist first. Writing
// a name again under the same target replaces the earlier seed.
void put(const char* target, const std::string& name, const std::string& bytes)
{
    const std::string folder = g_corpus + "/" + target;
    mkdir(folder.c_str(), 0755);
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both the
    // open and the write.
    if (!out) {
        fprintf(stderr, "lu_fuzz_seeds: cannot write %s/%s\n", folder.c_str(), name.c_str());
        exit(1);
    }
}

// Items written with the own encoder, as a string.
struct Message {
    // The stream is built on this buffer's address and the packer on the stream, so the three
    // members must stay in this order. Pass a Message by reference: a copy would share the stream
    // and still write into the first object's buffer.
    OV::Buffer buffer;
    std::shared_ptr<OV::ByteStreamBuffer> stream = std::make_shared<OV::ByteStreamBuffer>(&buffer, OV::ByteStream::Write);
    OV::MsgPack pack{stream};
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()); }
};

// One frame of the helper protocol: the length in host order, then the items.
std::string frame(const Message& m)
{
    const std::string body = m.bytes();
    // The count covers the body alone, not its own four bytes. A body of 5 bytes on a
    // little-endian host becomes 05 00 00 00 and then the body, 9 bytes in all.
    const uint32_t length = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

// Expects raw to be a whole number of 512-byte sectors, as main pads it, because the VMDK extent
// lines give the size as raw.size() / 512. A 262144-byte image is described as "RW 512 SPARSE".
void disk_images(const std::string& raw)
{
    put("disk_image", "udif", udif_from_raw(raw, 16));
    put("disk_image", "udif-raw", udif_from_raw(raw, 64, {kUdifRaw}));
    put("disk_image", "dc42", dc42_from_raw(raw));
    put("disk_image", "own-stored", own_from_raw(raw, 4096, 0));
    put("disk_image", "own-zlib", own_from_raw(raw, 4096, 1));
    VmdkOptions mono;
    // Here the descriptor travels in the options given to vmdk_sparse, so the encoder gets text
    // and image together.
    mono.descriptor = vmdk_descriptor("monolithicSparse", {"RW " + std::to_string(raw.size() / 512) + " SPARSE \"disk.vmdk\""});
    put("disk_image", "vmdk-monolithic", vmdk_sparse(raw, mono));
    const std::string split = vmdk_descriptor("twoGbMaxExtentSparse",
                                              {"RW " + std::to_string(raw.size() / 512) + " SPARSE \"extent.vmdk\""});
    // The descriptor and its extent share one seed: the text, a marker line, then the extent
    // encoded with default options. The marker shows where the first part ends.
    put("disk_image", "vmdk-split", split + "\n#%extent%\n" + vmdk_sparse(raw));

    put("property_list", "udif-resources", udif_plist({std::string(204, 'm'), "second table"}));
    OV::PropertyList info = OV::PropertyList::makeDictionary();
    info.set("CFBundleName", OV::PropertyList::fromString("Lumiret"));
    info.set("Count", OV::PropertyList::fromInteger(-42));
    info.set("Flag", OV::PropertyList::fromBool(true));
    // The length is given explicitly because the literal starts with a zero byte and would count
    // as empty if measured as a C string.
    info.set("Bytes", OV::PropertyList::fromData("\x00\x01\x02\xff", 4));
    // The text appended after the dictionary brings in what the dictionary lacks: a real, a date,
    // a false, and an empty dictionary and array.
    put("property_list", "kinds", info.toXML() +
                                      "<plist><array><real>1.5</real><date>2020-01-01T00:00:00Z</date><false/>"
                                      "<dict/><array/></array></plist>");
}

void messages()
{
    Message values;
    // Kinds and values alternate until a 0 stands where a kind is due. Most numbers are too large
    // for the next narrower kind: 513 needs more than 8 bits, 70000 more than 16, -300 lies below
    // -128 and -70000 below -32768. The 64-bit values are widened before the shift, since a plain
    // 1 shifted by 40 would not fit an int.
    values.pack.add(OV::MsgPack::kMessageId, 7, OV::MsgPack::kUInt16, 513, OV::MsgPack::kUInt32, 70000u,
                    OV::MsgPack::kUInt64, uint64_t{1} << 40, OV::MsgPack::kInt16, -300, OV::MsgPack::kInt32, -70000,
                    OV::MsgPack::kInt64, int64_t{-1} << 40, OV::MsgPack::kString, "name", 0);
    values.pack.addData("data", 4);
    // The plan bytes name the items in the order written.
    put("msgpack", "values", std::string("\x01\x02\x03\x04\x06\x07\x08\x0b", 8) + values.bytes() +
                                 std::string(1, '\0'));
    Message floats;
    floats.pack.add(OV::MsgPack::kInt8, -5, OV::MsgPack::kFloat, 1.5, OV::MsgPack::kDouble, 2.25, 0);
    // The three items use up the first three plan bytes, and the other five carry on the same
    // cycle. 1.5 and 2.25 are exact in binary, so storing them loses nothing.
    put("msgpack", "floats", std::string("\x05\x09\x0a\x05\x09\x0a\x05\x09", 8) + floats.bytes());

    // Builds one complete request: its message id first, then whatever fields fill adds, then the
    // length in front. Requests without fields pass none.
    auto request = [](int id, auto&& fill) {
        Message m;
        m.pack.add(OV::MsgPack::kMessageId, id, 0);
        fill(m.pack);
        return frame(m);
    };
    const auto none = [](OV::MsgPack&) {};
    // The session is a plain concatenation of frames, so the order of these lines is the order in
    // which the requests are read: queries by path, an open, calls on the descriptor, a close,
    // tasks, and the two ending requests last.
    std::string session = request(MSG_HELLO, none);
    session += request(MSG_BLOCK_SIZE, [](OV::MsgPack& p) { p.addString("/dev/sdz"); });
    session += request(MSG_BLOCK_COUNT, [](OV::MsgPack& p) { p.addString("/dev/sdz"); });
    // The first descriptor the helper keeps is the one the later requests
    // name; 3 is where a fresh process starts.
    session += request(MSG_FD_OPEN, [](OV::MsgPack& p) {
        // The 0 after kMessageId is that item's value; only the second 0 ends the list. The same
        // goes for the 0 after kUInt16.
        p.add(OV::MsgPack::kString, "/dev/sdz", OV::MsgPack::kInt32, 2, OV::MsgPack::kUInt16, 0, OV::MsgPack::kMessageId, 0, 0);
    });
    // Tries descriptors 3 to 7, so the requests still meet the opened one if a few were already
    // taken. Each round adds six frames, 30 in all.
    for (int fd = 3; fd < 8; ++fd) {
        session += request(MSG_FD_SIZE, [fd](OV::MsgPack& p) { p.addInt32(fd); });
        session += request(MSG_FD_BLOCK_SIZE, [fd](OV::MsgPack& p) { p.addInt32(fd); });
        session += request(MSG_FD_BLOCK_COUNT, [fd](OV::MsgPack& p) { p.addInt32(fd); });
        session += request(MSG_FD_SEEK, [fd](OV::MsgPack& p) {
            p.add(OV::MsgPack::kInt32, fd, OV::MsgPack::kInt64, int64_t{512}, OV::MsgPack::kInt32, 0, 0);
        });
        // A data block needs both a pointer and a length, so the fields are added by separate
        // calls, not as a kind and value list. Their order is still part of the message:
        // descriptor, data, 64-bit number.
        session += request(MSG_FD_WRITE, [fd](OV::MsgPack& p) {
            p.addInt32(fd);
            p.addData("written", 7);
            p.addUInt64(100);
        });
        session += request(MSG_FD_READ, [fd](OV::MsgPack& p) {
            p.add(OV::MsgPack::kInt32, fd, OV::MsgPack::kInt32, 512, OV::MsgPack::kUInt64, uint64_t{0}, 0);
        });
    }
    // Opens the same path as before with two fields changed: 0 in place of 2, and message id 1 in
    // place of 0.
    session += request(MSG_FD_OPEN, [](OV::MsgPack& p) {
        p.add(OV::MsgPack::kString, "/dev/sdz", OV::MsgPack::kInt32, 0, OV::MsgPack::kUInt16, 0, OV::MsgPack::kMessageId, 1, 0);
    });
    session += request(MSG_FD_CLOSE, [](OV::MsgPack& p) { p.addInt32(3); });
    // The program and its arguments are plain strings in a row. No count is written, so only the
    // end of the message ends the list.
    session += request(MSG_RUN_TASK, [](OV::MsgPack& p) {
        p.addString("/usr/bin/true");
        p.addString("--one");
        p.addString("two");
    });
    session += request(MSG_RUN_TASK_CALLBACK, [](OV::MsgPack& p) { p.addString("/usr/bin/true"); });
    Message ack;
    // Two message ids follow each other: the first says what the message is, the second is its
    // field, with the value 1.
    ack.pack.add(OV::MsgPack::kMessageId, MSG_OUTPUT_ACK, OV::MsgPack::kMessageId, 1, 0);
    session += frame(ack);
    // These two stay last, so that every other request comes before the session is told to end.
    session += request(MSG_STOP, none);
    session += request(MSG_SHUTDOWN, none);
    put("helper_requests", "session", session);
    // The shortest useful session, a single frame without fields.
    put("helper_requests", "hello", request(MSG_HELLO, none));
}

// A quick scan of the card leaves a "context" archive in its slot; saved
// into a bundle it becomes a saved-scans file.
void saved_scan(const std::string& raw_path)
{
    fuzz::engine_init();
    Media* md = media_from_device_path(raw_path.c_str());
    // The null test comes first because media_id needs a medium. A nonzero result from the scan
    // counts as failure.
    if (!md || start_scan_for_media(media_id(md), SCAN_QUICK, fuzz::workspace()) != 0) {
        fprintf(stderr, "lu_fuzz_seeds: the quick scan of %s failed\n", raw_path.c_str());
        exit(1);
    }
    // Counts on the scan having gone into Scan.01, as the first one in a fresh workspace. If
    // another scan is started before it, check this path.
    put("archive", "context", read_all(std::string(tf_path(fuzz::workspace())) + "/Scan.01/context"));
    const std::string bundle = fuzz::scratch() + "/scans.far";
    Far* far = far_new(bundle.c_str(), tf_path(fuzz::workspace()));
    // The calls run in file order, header, scans, end mark, and the chain stops at the first that
    // returns nonzero.
    if (!far || far_write_header(far, FILE_TYPE_STDIO, "scans") != 0 || scx_save_to_far(far, nullptr, 0) != 0 ||
        far_write_eof(far) != 0) {
        fprintf(stderr, "lu_fuzz_seeds: the saved-scans bundle could not be written\n");
        exit(1);
    }
    // Released before the file is read back by path, so that output the writer might still hold is
    // not missing from the seed.
    far_free(&far);
    put("file_bundle", "scans", read_all(bundle));

    // A plain bundle: a folder, a file in it and a named data block.
    const std::string tree = fuzz::scratch() + "/tree";
    mkdir(tree.c_str(), 0700);
    mkdir((tree + "/DCIM").c_str(), 0700);
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // far_add_path gets to it.
    std::ofstream(tree + "/DCIM/IMG_0001.JPG") << "not much of a photo";
    const std::string plain = fuzz::scratch() + "/plain.far";
    far = far_new(plain.c_str(), fuzz::scratch().c_str());
    DArray* block = darray_new(0, 0);
    darray_append_text(block, "named data");
    if (!far || far_write_header(far, FILE_TYPE_STDIO, "plain") != 0 || far_add_path(far, tree.c_str(), 1) != 0 ||
        far_add_data(far, "notes", block) != 0 || far_write_eof(far) != 0) {
        fprintf(stderr, "lu_fuzz_seeds: the plain bundle could not be written\n");
        exit(1);
    }
    // The block is kept until the bundle has been written to its end mark, and only then freed.
    darray_free(block);
    far_free(&far);
    put("file_bundle", "plain", read_all(plain));
}

// Each sample once per module: the first byte picks the module.
void module_samples(const std::string& folder)
{
    // The index counts only the modules kept by the filter below, so whoever reads the first byte
    // must apply the same filter in the same order. The third module kept gets byte 2 and seeds
    // named "2-" plus the sample's name. One byte holds indexes up to 255.
    std::vector<FileModule*> modules;
    for (FileModule* m = fil_module_list(); m; m = m->next)
        if (m->kind == 0 && !m->fs_setup && (m->start_test || m->simple_start_test))
            modules.push_back(m);
    DIR* d = opendir(folder.c_str());
    if (!d) {
        perror(folder.c_str());
        exit(1);
    }
    while (dirent* e = readdir(d)) {
        // Passes over "." and "..", and hidden files with them.
        if (e->d_name[0] == '.')
            continue;
        const std::string bytes = read_all(folder + "/" + e->d_name);
        for (size_t i = 0; i < modules.size(); ++i)
            put("file_modules", std::to_string(i) + "-" + e->d_name, std::string(1, char(i)) + bytes);
    }
    closedir(d);
}

}  // namespace

// A connection that only encodes envelopes, tagged for the installer's
// service or not.
class Encoder : public OV::IPCConnection {
public:
    // The base gets a newly made context and is told of no peer. The seeds only call
    // encodedMessage on it and keep the result.
    explicit Encoder(bool tagged) : OV::IPCConnection(std::make_shared<OV::IPCContext>())
    {
        // The handler is set for the tagged case alone, so the same message can be encoded both
        // ways and the results differ by what the handler adds.
        if (tagged)
            setAerrorHandler(OV::ipcMessageTagHandler("com.orvanelabs.LUInstaller"));
    }
};

std::string bytes_of(const std::optional<OV::Buffer>& b)
{
    // An empty optional means the encoder refused the list. The program ends here, so callers use
    // the result without testing it.
    if (!b) {
        fprintf(stderr, "lu_fuzz_seeds: a property list did not encode\n");
        exit(1);
    }
    return std::string(reinterpret_cast<const char*>(b->data()), b->length());
}

// One frame as the connection's socket carries it: a host-order length,
// then the frame's binary property list.
std::string socket_frame(const std::string& envelope, long long number, bool wantsReply)
{
    OV::PropertyList frame = OV::PropertyList::makeDictionary();
    // The envelope is already encoded and goes in as a data value, one property list carried
    // inside another.
    frame.set("__Xd_", OV::PropertyList::fromData(envelope.data(), envelope.size()));
    // A number of 0 leaves the key out, as wantsReply does when false; no zero or false value is
    // stored. Thus (asked, 1, true) gives three keys, (answered, 1, false) two and (asked, 0,
    // false) just the envelope.
    if (number)
        frame.set("__Xid_", OV::PropertyList::fromInteger(number));
    if (wantsReply)
        frame.set("__Xr_", OV::PropertyList::fromBool(true));
    std::string bytes = bytes_of(OV::binaryPropertyListData(frame));
    uint32_t length = static_cast<uint32_t>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + bytes;
}

// The installer's seeds name the scratch folder of the fuzz process "/@/".
const char* const kBillOfMaterials = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Install</key>
	<dict>
		<key>ForceClean</key>
		<true/>
		<key>DefaultLocation</key>
		<string>/@/usr/lib/Lumiret</string>
		<key>Resources</key>
		<array>
			<dict>
				<key>From</key><string>luhelper</string>
				<key>To</key><string></string>
				<key>User</key><string>root</string>
				<key>Group</key><string>root</string>
				<key>Mask</key><string>4755</string>
			</dict>
			<dict>
				<key>From</key><string>Contents/Resources/strings</string>
				<key>To</key><string>/@/usr/lib/Lumiret/share/strings</string>
				<key>User</key><string></string>
				<key>Group</key><string></string>
				<key>Mask</key><string>0644</string>
			</dict>
			<dict>
				<key>To</key><string>/@/usr/lib/Lumiret/empty</string>
				<key>User</key><string>root</string>
				<key>Group</key><string>root</string>
				<key>Mask</key><string>0755</string>
			</dict>
		</array>
	</dict>
	<key>Uninstall</key>
	<dict>
		<key>Resources</key>
		<array>
			<dict><key>Path</key><string>/@/usr/lib/Lumiret</string></dict>
			<dict><key>Path</key><string>/@/usr/lib/Lumiret/keep</string><key>IgnoreForced</key><true/></dict>
		</array>
	</dict>
</dict>
</plist>
)";

void ipc_and_installer()
{
    // Every kind a property list holds, nested.
    OV::PropertyList inner = OV::PropertyList::makeDictionary();
    // The date value is taken from a parsed one-item XML list, unlike the other kinds, which are
    // made directly.
    const std::string date = "<plist><date>2024-01-31T12:00:00Z</date></plist>";
    inner.set("when", OV::PropertyList::parse(date.data(), date.size()));
    inner.set("data", OV::PropertyList::fromData("\x00\x01\xfe\xff", 4));
    inner.set("yes", OV::PropertyList::fromBool(true));
    OV::PropertyList kinds = OV::PropertyList::makeDictionary();
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and \x9fe would be one oversized character.
    kinds.set("text", OV::PropertyList::fromString("Gr\xc3\xbc\xc3\x9f" "e"));
    kinds.set("negative", OV::PropertyList::fromInteger(-70000));
    // Bit 40 lies beyond 32 bits, so this integer needs the wider form.
    kinds.set("large", OV::PropertyList::fromInteger(1LL << 40));
    kinds.set("inner", inner);
    put("binary_plist", "kinds", bytes_of(OV::binaryPropertyListData(kinds)));
    OV::PropertyList bom = OV::PropertyList::parse(kBillOfMaterials, strlen(kBillOfMaterials));
    put("binary_plist", "bom", bytes_of(OV::binaryPropertyListData(bom)));

    // A request as the client sends it, and the reply the helper gives.
    auto request = OV::IPCMessage::messageWithType("OVinstall");
    request->setObject(OV::PropertyList::fromString("file:///@/Lumiret.app"), "OVurl", std::string("Application"));
    request->setObject(OV::PropertyList::fromString("file:///@/root"), "OVroot");
    request->setObject(OV::PropertyList::fromBool(true), "OVuninstallHost");
    // The reply is derived from the request, so it is made while the request still has its first
    // type and fields; both change further down.
    auto reply = OV::IPCMessage::replyToMessage(*request, "OVresponse");
    reply->setError(std::make_shared<OV::Error>("NSURLErrorDomain", -1015, OV::u8string("nil @ 21!"),
                                                OV::Error::UserInfo{{OV::kErrorKeyLocalizedFailureReason, "nil @ 21!"}}));
    for (bool tagged : {true, false}) {
        Encoder encoder(tagged);
        const std::string asked = bytes_of(encoder.encodedMessage(*request));
        const std::string answered = bytes_of(encoder.encodedMessage(*reply));
        // The first byte records whether the envelopes are tagged. Three frames follow: the
        // request as number 1 asking for a reply, the answer under the same number 1, and the
        // request once more with no number and no reply wanted.
        put("ipc_message", tagged ? "tagged" : "untagged",
            std::string(1, tagged ? '\1' : '\0') + socket_frame(asked, 1, true) + socket_frame(answered, 1, false) +
                socket_frame(asked, 0, false));
    }
    put("binary_plist", "envelope", bytes_of(Encoder(true).encodedMessage(*request)));

    // Installer requests: a 16-bit length, the body, the bill of materials.
    auto installer = [](const char* name, const OV::IPCMessage& m, const std::string& bill) {
        std::string body = bytes_of(m.packetData());
        // The low byte goes first on every host: a body of 300 bytes, 0x012c, gives 2c 01. Two
        // bytes count up to 65535. The braces matter, since parentheses would call the constructor
        // that takes a count and a character.
        std::string head{static_cast<char>(body.size() & 0xff), static_cast<char>(body.size() >> 8)};
        put("installer_requests", name, head + body + bill);
    };
    installer("install-root", *request, kBillOfMaterials);
    // From here on one request object is changed step by step and each seed takes its state at
    // that moment, so moving a line changes the seeds after it. An empty value now stands under
    // OVroot for all that follow.
    request->setObject(OV::PropertyList(), "OVroot");
    installer("install", *request, kBillOfMaterials);
    // The same request as before, with the bill of materials in binary form in place of XML.
    installer("install-binary-bom", *request, bytes_of(OV::binaryPropertyListData(bom)));
    request->setType("OVuninstall");
    installer("uninstall", *request, kBillOfMaterials);
    request->setObject(OV::PropertyList::fromString("file:///@/elsewhere"), "OVurl");
    installer("other-bundle", *request, kBillOfMaterials);
}

int main(int argc, char** argv)
{
    // The program name plus three arguments. Wrong usage returns 2, while failures later on exit
    // with 1.
    if (argc != 4) {
        fprintf(stderr, "usage: lu_fuzz_seeds CORPUS RAW_IMAGE SAMPLES_FOLDER\n");
        return 2;
    }
    g_corpus = argv[1];
    mkdir(g_corpus.c_str(), 0755);
    std::string raw = read_all(argv[2]);
    // Cuts the image to 256 KiB at most, then rounds up to whole sectors with zeros: 1000 bytes
    // become 1024, and 300000 become 262144.
    raw.resize((std::min<size_t>(raw.size(), 256 * 1024) + 511) / 512 * 512, '\0');
    disk_images(raw);
    messages();
    ipc_and_installer();
    // Takes the path and not the shortened copy, so the scan sees the card image at its full size.
    saved_scan(argv[2]);
    module_samples(argv[3]);
    return 0;
}
