/*
 * Starts polkitd and udisksd as child processes on a private bus and waits until each can be used.
 * The constructor checks what the machine has, writes a polkit rule for one user, then starts
 * polkitd and after it udisksd; the first step that fails sets why_ and ends the work there.
 * Readiness is found by polling the bus, over a fresh connection for each question. The destructor
 * stops the children and removes the rule, also after a start that got only half way.
 */
#include "real_disk_services.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace lutest {

namespace {

const char* const kPolkitd = "/usr/lib/polkit-1/polkitd";
const char* const kUdisksd = "/usr/libexec/udisks2/udisksd";
const char* const kRules = "/etc/polkit-1/rules.d";

// Asks the bus at address; true when the answer came and was true.
template <class Call>
bool ask_bus(const std::string& address, Call call)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return false;
    bool answer = false;
    // Marking the connection as a bus client makes sd-bus send the Hello that a message bus
    // demands before it passes on other calls.
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0)
        answer = call(bus);
    sd_bus_flush_close_unref(bus);
    return answer;
}

// Polls done every 50 ms for up to 15 s.
template <class Done>
bool within_bound(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The condition is tried before the clock is read, so it is tested at least once, and a slow
    // call inside done() can carry the wait past the bound.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

RealDiskServices::RealDiskServices(const std::string& userName)
{
    if (::geteuid() != 0) {
        why_ = "the real disk service and polkit need root";
        return;
    }
    for (const char* program : {kPolkitd, kUdisksd})
        if (::access(program, X_OK) != 0) {
            why_ = std::string(program) + " is not installed";
            return;
        }
    struct stat st {};
    if (::stat(kRules, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why_ = std::string("no polkit rules folder ") + kRules;
        return;
    }
    if (!bus_.ok()) {
        why_ = "no private bus: " + bus_.error();
        return;
    }
    // The socket's folder must be reachable by the test user.
    const std::string socket = bus_.address().substr(bus_.address().find('=') + 1);
    ::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0711);
    ::chmod(socket.substr(0, socket.find(',')).c_str(), 0777);

    // polkitd reads its rules from the system's folder only: a file of this
    // test's own, there for as long as the test runs.
    rule_ = std::string(kRules) + "/49-lumiret-test-" + std::to_string(::getpid()) + ".rules";
    write_file(rule_, "polkit.addRule(function(action, subject) {\n"
                      "    if (action.id.indexOf(\"org.freedesktop.udisks2.\") == 0 && subject.user == \"" +
                          userName + "\")\n"
                                     "        return polkit.Result.YES;\n"
                                     "});\n");
    ::chmod(rule_.c_str(), 0644);

    // polkitd must own its name first, as udisksd asks it for authorization. The rule file is
    // already in place by now, so polkitd finds it at its first reading.
    polkitd_ = start(kPolkitd, "polkitd.log");
    if (polkitd_ < 0 || !waitForName("org.freedesktop.PolicyKit1")) {
        why_ = "polkitd did not start on the private bus: " + log();
        return;
    }
    udisksd_ = start(kUdisksd, "udisksd.log");
    if (udisksd_ < 0 || !waitForName("org.freedesktop.UDisks2")) {
        why_ = "udisksd did not start on the private bus: " + log();
        return;
    }
}

RealDiskServices::~RealDiskServices()
{
    // udisksd goes first, as it is polkitd's client. The test of the pid matters: a child never
    // started leaves -1, and kill() with -1 would signal every process it may reach. The children
    // are waited for, so they are gone before the bus, a member destroyed after this body.
    for (pid_t pid : {udisksd_, polkitd_}) {
        if (pid <= 0)
            continue;
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!rule_.empty())
        ::unlink(rule_.c_str());
}

pid_t RealDiskServices::start(const std::string& program, const std::string& logName)
{
    const std::string logPath = dir_ / logName;
    const std::string address = bus_.address();
    // The parent returns with the child's pid, or -1 when fork failed. A program that cannot be
    // executed ends the child with 127, which shows only later, as a name that does not appear on
    // the bus.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

bool RealDiskServices::waitForName(const std::string& name)
{
    return within_bound([&] {
        return ask_bus(bus_.address(), [&](sd_bus* bus) {
            sd_bus_message* reply = nullptr;
            // sd-bus stores a "b" as an int, so a C++ bool here would be written past its end.
            int has = 0;
            const bool ok = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                                               name.c_str()) >= 0 &&
                            sd_bus_message_read(reply, "b", &has) >= 0;
            sd_bus_message_unref(reply);
            return ok && has;
        });
    });
}

// A size of 0 counts as not there yet, so the wait goes on until the object exists and its device
// has a size. A timeout sets why_, which makes ok() false from then on as well.
bool RealDiskServices::waitForDevice(const std::string& name)
{
    const std::string object = "/org/freedesktop/UDisks2/block_devices/" + name;
    const bool seen = within_bound([&] {
        return ask_bus(bus_.address(), [&](sd_bus* bus) {
            sd_bus_message* reply = nullptr;
            const bool ok = sd_bus_get_property(bus, "org.freedesktop.UDisks2", object.c_str(),
                                                "org.freedesktop.UDisks2.Block", "Size", nullptr, &reply, "t") >= 0;
            uint64_t size = 0;
            const bool sized = ok && sd_bus_message_read(reply, "t", &size) >= 0 && size > 0;
            sd_bus_message_unref(reply);
            return sized;
        });
    });
    if (!seen)
        why_ = "udisksd did not show " + name + " (is udev running here?)";
    return seen;
}

std::string RealDiskServices::log() const
{
    std::string text;
    for (const char* name : {"polkitd.log", "udisksd.log"})
        if (::access((dir_ / name).c_str(), R_OK) == 0)
            text += std::string(name) + ": " + read_file(dir_ / name) + "\n";
    return text;
}

}  // namespace lutest
