// dmprobe: probes one block device and prints what it holds as an XML
// property list (fstype, journaled, uuid, name, genuuid, hLocked; absent
// keys are unknown). The media layer runs it as a separate process so that
// a hostile superblock can at worst end this program.
//
//     dmprobe NAME        NAME is a kernel name such as sdb1 or mmcblk0p1
//     dmprobe --identity PATH
//                         what libblkid finds on the device at PATH, under
//                         udev's names, as "KEY=VALUE" lines (the device
//                         registry's read of a disk udev has no record of)
//
// Exit status: 0 probed (the dictionary may be empty), 1 the device cannot
// be probed, 2 bad usage. LUMIRET_SYSTEM_ROOT, when set, is a folder holding
// stand-ins for /dev, /sys and /run/udev (tests probe image files that way).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/fs_probe.h"

namespace {

std::string xml_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void key(std::string& xml, const char* name)
{
    xml += "\t<key>";
    xml += name;
    xml += "</key>\n";
}

void string_entry(std::string& xml, const char* name, const std::string& value)
{
    if (value.empty())
        return;
    key(xml, name);
    xml += "\t<string>" + xml_escape(value) + "</string>\n";
}

void bool_entry(std::string& xml, const char* name, bool value)
{
    key(xml, name);
    xml += value ? "\t<true/>\n" : "\t<false/>\n";
}

void integer_entry(std::string& xml, const char* name, unsigned long long value)
{
    key(xml, name);
    xml += "\t<integer>" + std::to_string(value) + "</integer>\n";
}

std::string property_list(const os::FsProbeResult& r)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    if (r.fstype)
        integer_entry(xml, "fstype", *r.fstype);
    if (r.journaled)
        bool_entry(xml, "journaled", *r.journaled);
    string_entry(xml, "uuid", r.uuid);
    string_entry(xml, "name", r.name);
    string_entry(xml, "genuuid", r.genuuid);
    if (r.hardwareLocked)
        bool_entry(xml, "hLocked", *r.hardwareLocked);
    xml += "</dict>\n</plist>\n";
    return xml;
}

bool write_all(const std::string& text)
{
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--identity") {
        os::UdevProperties props;
        std::string error;
        if (!os::blkid_properties(argv[2], props, &error)) {
            fprintf(stderr, "dmprobe: %s\n", error.c_str());
            return 1;
        }
        return write_all(os::identity_text(props)) ? 0 : 1;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: dmprobe NAME\n       dmprobe --identity PATH\n");
        return 2;
    }
    const char* root = getenv("LUMIRET_SYSTEM_ROOT");
    os::SystemRoots roots = os::SystemRoots::under(root ? root : "");
    os::FsProbeResult result;
    std::string error;
    if (!os::probe_block_device(argv[1], result, roots, &error)) {
        fprintf(stderr, "dmprobe: %s\n", error.c_str());
        return 1;
    }
    return write_all(property_list(result)) ? 0 : 1;
}
