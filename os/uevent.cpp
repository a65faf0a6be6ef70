/*
 * Delivers device events from a netlink monitor or from an in-memory queue behind one interface.
 * Both sources hand out events one at a time without blocking, and both expose a descriptor that
 * becomes readable when something arrives, so the waiting function works with either. Raw messages
 * are parsed into properties, and a shared last step derives the named fields and rejects
 * incomplete events. The monitor source owns its libudev objects; the queue guards its events with
 * a mutex and mirrors their number in an eventfd.
 */
#include "os/uevent.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <endian.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "os/udev_db.h"

namespace os {

namespace {

// The header udev puts before the properties of the events it passes on.
struct UdevNetlinkHeader {
    char prefix[8];  // "libudev\0"
    // Converted from big-endian before comparing, while the size and offset fields below are read
    // in host order.
    uint32_t magic;  // 0xfeedcafe, big-endian
    uint32_t headerSize;
    uint32_t propertiesOffset;
    uint32_t propertiesLength;
    uint32_t filterSubsystemHash;
    uint32_t filterDevtypeHash;
    uint32_t filterTagBloomHigh;
    uint32_t filterTagBloomLow;
};

const uint32_t kUdevMagic = 0xfeedcafe;

unsigned long long to_number(const std::string& text)
{
    if (text.empty())
        return 0;
    char* end = nullptr;
    // strtoull sets errno only on failure, so an old value must be cleared first. Empty text,
    // trailing characters and overflow give 0: "17" is 17, "17x" is 0.
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    return (errno != 0 || !end || *end != '\0') ? 0 : v;
}

// KEY=VALUE strings separated by NULs; the last one may lack its NUL.
void parse_properties(const char* p, const char* end, std::map<std::string, std::string>& props)
{
    while (p < end) {
        const char* nul = static_cast<const char*>(memchr(p, '\0', end - p));
        const char* stop = nul ? nul : end;
        // Only the first "=" within this string splits it, so "A=b=c" stores "b=c" under "A".
        // Strings without "=" or with an empty key are dropped, and a repeated key keeps its last
        // value.
        const char* eq = static_cast<const char*>(memchr(p, '=', stop - p));
        if (eq && eq > p)
            props[std::string(p, eq)] = std::string(eq + 1, stop);
        p = stop + 1;
    }
}

// Fills the named fields from the properties; false when the event lacks
// an action or a device path.
bool complete_event(Uevent& e)
{
    auto get = [&e](const char* key) {
        auto it = e.properties.find(key);
        return it == e.properties.end() ? std::string() : it->second;
    };
    // Action and path may already come from the message head or the device; a property replaces
    // them only when present.
    if (e.properties.count("ACTION"))
        e.action = get("ACTION");
    if (e.properties.count("DEVPATH"))
        e.devpath = get("DEVPATH");
    e.subsystem = get("SUBSYSTEM");
    e.devtype = get("DEVTYPE");
    e.major = static_cast<unsigned>(to_number(get("MAJOR")));
    e.minor = static_cast<unsigned>(to_number(get("MINOR")));
    e.seqnum = to_number(get("SEQNUM"));
    if (e.action.empty() || e.devpath.empty() || e.devpath[0] != '/')
        return false;
    // The last path component is the kernel name: "/devices/x/block/sdb/sdb1" gives "sdb1". A path
    // ending in "/" gives an empty name and is rejected.
    e.name = e.devpath.substr(e.devpath.rfind('/') + 1);
    return !e.name.empty() && e.name != "." && e.name != "..";
}

class UdevSource : public UeventSource {
public:
    // Takes over the caller's references to both objects; the destructor gives them back, monitor
    // first.
    UdevSource(udev* u, udev_monitor* m, std::string name) : udev_(u), monitor_(m), name_(std::move(name)) {}
    ~UdevSource() override
    {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    std::string name() const override { return name_; }
    int fd() const override { return udev_monitor_get_fd(monitor_); }
    bool receive(Uevent& out) override
    {
        // An event without action or path is passed over, not taken for the
        // end of the queue.
        for (;;) {
            udev_device* d = udev_monitor_receive_device(monitor_);
            if (!d)
                return false;
            // Starts afresh so that nothing from an event passed over remains in the next one.
            out = Uevent();
            for (udev_list_entry* p = udev_device_get_properties_list_entry(d); p; p = udev_list_entry_get_next(p)) {
                const char* value = udev_list_entry_get_value(p);
                out.properties[udev_list_entry_get_name(p)] = value ? value : "";
            }
            const char* action = udev_device_get_action(d);
            const char* devpath = udev_device_get_devpath(d);
            // The strings belong to the device, so they are copied before it is released.
            out.action = action ? action : "";
            out.devpath = devpath ? devpath : "";
            udev_device_unref(d);
            if (complete_event(out))
                return true;
        }
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
    std::string name_;
};

}  // namespace

bool parse_uevent_buffer(const void* data, size_t length, Uevent& out)
{
    out = Uevent();
    const char* p = static_cast<const char*>(data);
    if (!p || length == 0)
        return false;
    const char* end = p + length;
    // Comparing eight bytes includes the NUL after "libudev", so a longer word with that beginning
    // does not match.
    if (length >= sizeof(UdevNetlinkHeader) && memcmp(p, "libudev", 8) == 0) {
        UdevNetlinkHeader h;
        // Copied out because the buffer need not be aligned for 32-bit fields.
        memcpy(&h, p, sizeof h);
        // The offset is checked first so that the subtraction cannot wrap. The header takes 40
        // bytes: in a 100-byte message with offset 40, at most 60 bytes of properties are
        // accepted.
        if (be32toh(h.magic) != kUdevMagic || h.propertiesOffset < sizeof h || h.propertiesOffset > length ||
            h.propertiesLength > length - h.propertiesOffset)
            return false;
        parse_properties(p + h.propertiesOffset, p + h.propertiesOffset + h.propertiesLength, out.properties);
        return complete_event(out);
    }
    // The kernel's form: "action@devpath", then the properties.
    const char* nul = static_cast<const char*>(memchr(p, '\0', length));
    const char* headEnd = nul ? nul : end;
    // The search stops at the first NUL, so an "@" inside a property cannot pass for the
    // separator.
    const char* at = static_cast<const char*>(memchr(p, '@', headEnd - p));
    if (!at || at == p)
        return false;
    out.action.assign(p, at);
    out.devpath.assign(at + 1, headEnd);
    if (nul)
        parse_properties(nul + 1, end, out.properties);
    return complete_event(out);
}

std::unique_ptr<UeventSource> open_uevent_source(const std::vector<std::string>& subsystems,
                                                 const std::string& udevRoot, std::string* error)
{
    // The choice is made once, at opening; the source does not change groups if udev starts or
    // stops later.
    const std::string group = udev_running(udevRoot) ? "udev" : "kernel";
    udev* u = udev_new();
    if (!u) {
        if (error)
            *error = "udev_new failed";
        return nullptr;
    }
    udev_monitor* m = udev_monitor_new_from_netlink(u, group.c_str());
    if (!m) {
        if (error)
            *error = "no " + group + " event monitor: " + strerror(errno);
        udev_unref(u);
        return nullptr;
    }
    // Filters are added before receiving is enabled, so unwanted events do not slip in first.
    // Several subsystems act as alternatives; an empty list leaves events unfiltered.
    for (const std::string& s : subsystems)
        udev_monitor_filter_add_match_subsystem_devtype(m, s.c_str(), nullptr);
    // Bursts (a card with many partitions, a hub full of devices) must not
    // overflow the socket; a smaller buffer is still usable.
    udev_monitor_set_receive_buffer_size(m, 1 << 20);
    if (udev_monitor_enable_receiving(m) < 0) {
        if (error)
            *error = "cannot receive " + group + " events: " + strerror(errno);
        udev_monitor_unref(m);
        udev_unref(u);
        return nullptr;
    }
    return std::make_unique<UdevSource>(u, m, group);
}

bool wait_uevent(UeventSource& source, Uevent& out, int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    // Fixed once, so signals and wake-ups without a usable event do not extend the total wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tried before the time check, so a timeout of 0 still fetches a queued event, and one
        // arriving as poll times out gets a last chance.
        if (source.receive(out))
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd pfd = {source.fd(), POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// In semaphore mode each read takes 1 from the counter: after three pushes and one receive it
// stands at 2, and poll still reports the descriptor readable.
FakeUeventSource::FakeUeventSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

FakeUeventSource::~FakeUeventSource()
{
    if (fd_ >= 0)
        close(fd_);
}

void FakeUeventSource::push(Uevent event)
{
    // Held over both the queue and the counter, so another thread does not see one changed without
    // the other.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(event));
    uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool FakeUeventSource::pushRaw(const void* data, size_t length)
{
    Uevent e;
    // Parsed before the lock is taken; a message that fails to parse leaves queue and counter
    // untouched.
    if (!parse_uevent_buffer(data, length, e))
        return false;
    push(std::move(e));
    return true;
}

bool FakeUeventSource::receive(Uevent& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty())
        return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    // Takes back the 1 that push added for this event. The descriptor is non-blocking, so the read
    // cannot stall while the mutex is held.
    uint64_t count = 0;
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace os
