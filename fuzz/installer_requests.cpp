// The installer helper's side of a client's request: the message body as
// it comes out of the envelope, handed to the helper's dispatch, which
// runs the install or uninstall handler with its checks of the requesting
// bundle, the install root and the bundle's bill of materials, then
// carries the bill out. The input is a little-endian 16-bit length, the
// request body of that length, and the bill of materials the requesting
// bundle holds.
//
// Nothing here may touch the machine, so what the helper would reach
// outside is pointed at this process's scratch folder instead:
// - the folders it may write and remove (its allow-list) are one folder of
//   the scratch, "usr/lib/Lumiret";
// - an install root the request names is kept only inside the scratch
//   (a root elsewhere, or with "..", becomes the scratch's "root"), since a
//   root moves the allow-list with it;
// - the console user is root with a home in the scratch, for the Trash;
// - run as root, the scratch lies beside this program when that folder is
//   root's alone, since the helper serves only bundles in such folders;
// - "/@/" at the start of a path in the request's file URLs and in an XML
//   bill of materials stands for the scratch folder, so that seeds can name
//   the bundle and allowed places whatever the scratch is called.
// The peer check (which process connected) is replaced by a connection
// that says the client is the scratch bundle; the reply is taken where the
// connection would write it to the socket.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/support/fuzz_support.h"
#include "helpers/installer/install_handlers.h"
#include "helpers/installer/job_server.h"
#include "os/notification_center.h"
#include "os/polkit.h"
#include "os/run_loop.h"
#include "os/trusted_place.h"
#include "platform/install/service_job.h"
#include "platform/install/trusted_installer.h"
#include "platform/ipc/ipc_connection.h"
#include "utility/console_log.h"

namespace OV = orvane;

namespace {

// Where a server-side reply would be written: counted instead.
class ClientConnection : public OV::IPCConnection {
public:
    ClientConnection() : OV::IPCConnection(std::make_shared<OV::IPCContext>()) {}
    std::atomic<int> replies{0};

protected:
    void send(const std::shared_ptr<SendRecord>&) override { replies.fetch_add(1); }
};

std::string g_bundle;  // the requesting bundle, resolved

void write_file(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        perror(path.c_str());
        abort();
    }
    close(fd);
}

std::string expand(std::string text, const std::string& prefix)
{
    const std::string token = prefix + "/@/";
    const std::string by = prefix + fuzz::scratch() + "/";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size()))
        text.replace(at, token.size(), by);
    return text;
}

// The service serves only bundles in root-only folders: run as root, the
// scratch goes beside this program (the build folder) when every folder on
// the way is root's alone, so requests get past the bundle's checks.
void use_root_only_scratch()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (geteuid() != 0 || n <= 0)
        return;
    std::string folder(exe, static_cast<size_t>(n));
    folder.resize(folder.rfind('/'));
    int fd = os::open_root_only_folder(folder, nullptr);
    if (fd < 0)
        return;
    close(fd);
    setenv("TMPDIR", folder.c_str(), 1);
}

OV::SMJobServer& server()
{
    static OV::SMJobServer* instance = [] {
        os::RunLoop::adopt_main_thread();
        use_root_only_scratch();
        const std::string& scratch = fuzz::scratch();
        auto* s = new OV::SMJobServer();
        OV::Application::setArguments({"LUInstaller", "-console-uid", "0", "-console-home", scratch + "/home"});
        s->parseOptions();
        OV::TrustedInstaller::setAllowList({scratch + "/usr/lib/Lumiret/"});
        OV::installer::registerInstallerHandlers();
        os::NotificationCenter::default_center().post(OV::kApplicationWillFinishLaunchingNotification);
        return s;
    }();
    return *instance;
}

// A fresh scratch: the bundle with its resources and the given bill of
// materials, an empty home.
void make_bundle(const uint8_t* bom, size_t size)
{
    const std::string& scratch = fuzz::scratch();
    fuzz::empty_folder(scratch);
    const std::string bundle = scratch + "/Lumiret.app";
    for (const std::string& folder : {bundle, bundle + "/Contents", bundle + "/Contents/Resources", scratch + "/home"})
        mkdir(folder.c_str(), 0755);
    write_file(bundle + "/luhelper", "#!/bin/sh\n");
    write_file(bundle + "/Contents/Resources/strings", "\"a\" = \"b\";\n");
    std::string text(reinterpret_cast<const char*>(bom), size);
    if (text.rfind("bplist00", 0) != 0)
        text = expand(text, "");
    write_file(bundle + "/BOM.plist", text);
    char resolved[PATH_MAX];
    g_bundle = realpath(bundle.c_str(), resolved) ? resolved : bundle;
}

// The install root stays inside the scratch.
void confine_root(OV::IPCMessage& request)
{
    auto root = request.objectForKey("OVroot").string();
    if (!root)
        return;
    auto path = OV::pathFromFileURL(*root);
    if (!path)
        return;  // refused by the handler before anything is done
    const std::string& scratch = fuzz::scratch();
    const bool inside = path->rfind(scratch + "/", 0) == 0 && path->find("/..") == std::string::npos;
    if (!inside)
        request.setObject(OV::PropertyList::fromString(OV::fileURLForPath(scratch + "/root")), "OVroot");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OV::log::global_level = 0;
    OV::SMJobServer& helper = server();
    if (size < 2)
        return 0;
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    OV::Buffer body(data + 2, length);
    make_bundle(data + 2 + length, size - 2 - length);

    auto request = OV::IPCMessage::messageWithPacketData(&body);
    for (const char* key : {"OVurl", "OVroot"})
        if (auto url = request->objectForKey(key).string())
            request->setObject(OV::PropertyList::fromString(expand(*url, "file://")), key);
    confine_root(*request);

    auto connection = std::make_shared<ClientConnection>();
    // The client is root: the uninstall handler asks nobody.
    connection->setPeerInfo(OV::PeerBundle{g_bundle, getpid(), 0, os::process_start_time(getpid())});
    request->setConnection(connection);
    const std::string type = request->type();
    helper.dispatchMessage(request);
    request.reset();
    // Each of the two handlers answers once, after its work ran on a queue
    // and came back to the main loop.
    if (type == "OVinstall" || type == "OVuninstall") {
        auto loop = os::RunLoop::main();
        while (connection->replies.load() == 0)
            loop->run_once(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    }
    return 0;
}
