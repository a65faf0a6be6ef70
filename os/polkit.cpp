/*
 * Asks polkit over the system bus whether a process may carry out an action, and reads from /proc
 * the start time that tells that process from a later one with the same pid. The 0 that
 * process_start_time returns on failure is refused by polkit_check_process before it opens the
 * bus. The bus call is a chain of steps in which r carries the first error past the remaining ones
 * to a single cleanup.
 */
#include "os/polkit.h"

#include <fstream>
#include <sstream>

#include <systemd/sd-bus.h>

namespace os {

uint64_t process_start_time(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (pid <= 0 || !std::getline(in, text))
        return 0;
    // The name in parentheses may hold anything; fields follow the last ")".
    size_t close = text.rfind(')');
    // Skips the parenthesis and the blank after it, so the text left starts at field 3.
    if (close == std::string::npos || close + 2 > text.size())
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Twenty reads, fields 3 to 22, leave the start time in field.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return 0;
    // stoull throws on text that is no number or does not fit; both become 0.
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

PolkitAnswer polkit_check_process(pid_t pid, uint64_t startTime, uid_t uid, const std::string& action,
                                  bool interactive)
{
    if (pid <= 0 || startTime == 0)
        return PolkitAnswer::Failed;
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    PolkitAnswer answer = PolkitAnswer::Failed;
    int authorized = 0, challenge = 0;
    // A prompt waits for a person: allow for it.
    const uint64_t timeoutUsec = interactive ? 300ull * 1000 * 1000 : 25ull * 1000 * 1000;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // The subject is a struct of a kind and a dictionary; containers must be closed in reverse
    // order of opening.
    if (r >= 0)
        r = sd_bus_message_open_container(call, 'r', "sa{sv}");
    if (r >= 0)
        r = sd_bus_message_append(call, "s", "unix-process");
    if (r >= 0)
        r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0)
        r = sd_bus_message_append(call, "{sv}", "pid", "u", static_cast<uint32_t>(pid));
    if (r >= 0)
        r = sd_bus_message_append(call, "{sv}", "start-time", "t", startTime);
    if (r >= 0)
        r = sd_bus_message_append(call, "{sv}", "uid", "i", static_cast<int32_t>(uid));
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    if (r >= 0)
        r = sd_bus_message_close_container(call);
    // The 0 is the entry count of a{ss}, so no pairs follow it.
    if (r >= 0)
        r = sd_bus_message_append(call, "sa{ss}us", action.c_str(), 0, interactive ? 1u : 0u, "");
    if (r >= 0)
        r = sd_bus_call(bus, call, timeoutUsec, &error, &reply);
    if (r >= 0)
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    // Reached only with a fully read reply. A challenge without authorization still counts as
    // NotAuthorized.
    if (r >= 0)
        answer = authorized ? PolkitAnswer::Authorized : PolkitAnswer::NotAuthorized;
    // Each release accepts null, so this works from whichever step failed.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return answer;
}

}  // namespace os
