// A client of the installer service for the tests: sends one request and
// prints what came back. Copied into temporary bundles so the service's
// peer check has a real program to judge.
//   installer_test_client <socket folder> <label> <type> [--tag L | --untagged]
//                         [--wait S] [--no-reply] [key=value ...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/ipc/ipc_connection.h"

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    OV::IPCConnection::setPrivilegedServiceFolder(argv[1]);
    const std::string label = argv[2];
    auto message = OV::IPCMessage::messageWithType(argv[3]);
    std::string tag = label;
    bool tagged = true, reply = true;
    double wait = 30;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tag" && i + 1 < argc)
            tag = argv[++i];
        else if (a == "--untagged")
            tagged = false;
        else if (a == "--no-reply")
            reply = false;
        else if (a == "--wait" && i + 1 < argc)
            wait = std::atof(argv[++i]);
        else if (size_t eq = a.find('='); eq != std::string::npos) {
            std::string k = a.substr(0, eq), v = a.substr(eq + 1);
            if (v == "true" || v == "false")
                message->setObject(OV::PropertyList::fromBool(v == "true"), k);
            else
                message->setObject(OV::PropertyList::fromString(v), k);
        }
    }
    auto connection = OV::IPCConnection::connectionWithXPCServiceName(label, true);
    if (!connection) {
        std::printf("ANSWER: no connection\n");
        return 1;
    }
    if (tagged)
        connection->setAerrorHandler(OV::ipcMessageTagHandler(tag));
    if (!reply) {
        connection->sendMessage(message);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it leave
        std::printf("ANSWER: sent\n");
        connection->close();
        std::fflush(stdout);
        _exit(0);
    }
    connection->setReplyTimeout(wait);
    std::promise<std::string> answer;
    connection->sendMessage(message, [&answer](OV::IPCMessagePtr r) {
        std::string text;
        if (!r) {
            text = "nil";
        } else {
            text = "reply " + r->type() + " " + r->objectForKey("_rtY").string().value_or("-");
            if (auto e = r->error()) {
                std::string reason;
                auto it = e->userInfo().find(OV::kErrorKeyLocalizedFailureReason);
                if (it != e->userInfo().end())
                    if (auto* s = std::any_cast<std::string>(&it->second))
                        reason = *s;
                text += " error " + e->domain() + " " + std::to_string(e->code()) + " " + reason;
            }
        }
        answer.set_value(text);
    });
    std::printf("ANSWER: %s\n", answer.get_future().get().c_str());
    std::fflush(stdout);
    connection->close();
    // The connection's reader threads are detached; ending here keeps the
    // leak checker from stopping them halfway.
    _exit(0);
}
