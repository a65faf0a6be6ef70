/*
 * Plays the UDisks2 service on a bus, so that tests can see which calls a program makes and decide
 * how they are answered. The constructor registers handlers for whole path prefixes, so objects
 * need not be declared one by one. A method handler reads its message to the end, records the call
 * under a lock, and only then answers, with the error set by failWith() or with a success.
 * Whole-disk calls are recorded twice, in the general list under mutex_ and with more detail under
 * deviceMutex_.
 */
#include "fake_udisks.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

namespace lutest {

FakeUdisks::FakeUdisks(const std::string& address) : BusService(address)
{
    // Static because sd-bus keeps using a registered table instead of copying it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Unmount", "a{sv}", "", &FakeUdisks::onUnmount, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Mount", "a{sv}", "s", &FakeUdisks::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLabel", "sa{sv}", "", &FakeUdisks::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    addFallback("/org/freedesktop/UDisks2/block_devices", "org.freedesktop.UDisks2.Filesystem", vtable, this);
    static const sd_bus_vtable block[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("OpenDevice", "sa{sv}", "h", &FakeUdisks::onDeviceCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Rescan", "a{sv}", "", &FakeUdisks::onDeviceCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("Drive", "o", &FakeUdisks::getDrive, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable drive[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Eject", "a{sv}", "", &FakeUdisks::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    addFallback("/org/freedesktop/UDisks2/block_devices", "org.freedesktop.UDisks2.Block", block, this);
    addFallback("/org/freedesktop/UDisks2/drives", "org.freedesktop.UDisks2.Drive", drive, this);
    // The name is requested after the objects are registered, so that it does not appear on the
    // bus without them.
    requestName("org.freedesktop.UDisks2");
    start();
}

FakeUdisks::~FakeUdisks()
{
    // Done here and not left to the base class: its destructor runs only after the lists and
    // mutexes the handlers use are gone.
    stop();
}

std::vector<FakeUdisks::Unmount> FakeUdisks::unmounts()
{
    // The result is a copy made under the lock, so the caller can go through it while further
    // calls are recorded.
    std::lock_guard<std::mutex> lock(mutex_);
    return unmounts_;
}

// The error answers every method call from now on, not just the next one; an empty name brings
// back normal answers. Failed calls are still recorded. Reading the Drive property is not
// affected.
void FakeUdisks::failWith(const std::string& name, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failName_ = name;
    failMessage_ = message;
}

std::vector<FakeUdisks::Call> FakeUdisks::calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Reads an a{sv} dictionary, which must be the next thing in the message. Every key is noted, but
// only "options" and "flags" have their values kept. Returns false when the message cannot be read
// as such.
bool FakeUdisks::readOptions(sd_bus_message* m, Call& call)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return false;
    // Gives 0 at the end of the array and a negative value on an error; r keeps that result for
    // the return below.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return false;
        call.optionKeys.push_back(key);
        char type = 0;
        const char* contents = nullptr;
        // For a variant, contents is the signature of the value inside. A "flags" value sent as
        // "u" instead of "i" is therefore skipped, not refused, and its key is still listed.
        if (sd_bus_message_peek_type(m, &type, &contents) < 0)
            return false;
        if (std::string(key) == "options" && contents && std::string(contents) == "s") {
            const char* v = nullptr;
            if (sd_bus_message_read(m, "v", "s", &v) < 0)
                return false;
            call.text = v;
        } else if (std::string(key) == "flags" && contents && std::string(contents) == "i") {
            if (sd_bus_message_read(m, "v", "i", &call.flags) < 0)
                return false;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        // Leaving an entry works only when it was read to its end, which is why unwanted values
        // are skipped explicitly.
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return r >= 0;
}

// Answers Mount, SetLabel and Eject, told apart by the member name. None of them touches a real
// device.
int FakeUdisks::onCall(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<FakeUdisks*>(userdata);
    Call call;
    call.method = sd_bus_message_get_member(m);
    call.object = sd_bus_message_get_path(m);
    // Arguments are read in message order, so the leading string has to be taken before the
    // options. For Mount, text comes from the "options" entry instead.
    if (call.method == "SetLabel" || call.method == "OpenDevice") {
        const char* text = nullptr;
        if (sd_bus_message_read(m, "s", &text) < 0)
            return -EINVAL;
        call.text = text;
    }
    if (!readOptions(m, call))
        return -EINVAL;
    // Copied out so that the lock is free again before answering: refusedMountOption() takes
    // mutex_ itself and would deadlock if it were still held.
    std::string failName, failMessage;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->calls_.push_back(call);
        failName = self->failName_;
        failMessage = self->failMessage_;
    }
    // sd_bus_error_set returns a negative number for the name it is given, and returning that from
    // the handler makes sd-bus send the error as the reply.
    if (!failName.empty())
        return sd_bus_error_set(error, failName.c_str(), failMessage.c_str());
    if (call.method == "Mount") {
        std::string refused = self->refusedMountOption(call.text);
        if (!refused.empty())
            return sd_bus_error_setf(error, "org.freedesktop.UDisks2.Error.OptionNotPermitted",
                                     "Mount option `%s' is not allowed", refused.c_str());
        // The mount point is a fixed text; nothing is mounted there.
        return sd_bus_reply_method_return(m, "s", "/media/user/CARD");
    }
    if (call.method == "OpenDevice") {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int r = sd_bus_reply_method_return(m, "h", fd);
        close(fd);
        return r;
    }
    return sd_bus_reply_method_return(m, "");
}

// ---- mount options ----

void FakeUdisks::allowMountOption(const std::string& option)
{
    // Extra options must match in full. Unlike in the built-in list, a trailing "=" has no special
    // meaning here.
    std::lock_guard<std::mutex> lock(mutex_);
    extraMountOptions_.push_back(option);
}

// The service's common allow list for removable media, and the usual vfat
// extras; entries ending in "=" take any value.
std::string FakeUdisks::refusedMountOption(const std::string& options)
{
    static const char* const allowed[] = {
        "ro", "rw", "sync", "dirsync", "noload", "acl", "nosuid", "nodev", "noexec", "exec", "atime", "noatime",
        "nodiratime", "relatime", "strictatime", "lazytime", "uid=", "gid=", "umask=", "dmask=", "fmask=",
        "flush", "utf8", "shortname=", "codepage=", "iocharset=", "usefree", "showexec"};
    std::vector<std::string> extra;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        extra = extraMountOptions_;
    }
    // Returns the first option not on either list. For "ro,umask=077,suid", "ro" matches exactly,
    // "umask=077" matches the prefix "umask=", and "suid" is returned.
    size_t start = 0;
    while (start <= options.size() && !options.empty()) {
        size_t comma = options.find(',', start);
        std::string opt = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool ok = std::find(extra.begin(), extra.end(), opt) != extra.end();
        for (const char* a : allowed) {
            std::string s = a;
            ok = ok || opt == s || (s.back() == '=' && opt.compare(0, s.size(), s) == 0);
        }
        if (!ok)
            return opt;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return {};
}

// Gives each block device a drive of the same name: .../block_devices/sdb has .../drives/sdb. A
// partition such as sdb1 likewise gets its own, sdb1. It uses no shared state and so takes no
// lock.
int FakeUdisks::getDrive(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*)
{
    std::string p = path;
    std::string drive = "/org/freedesktop/UDisks2/drives/" + p.substr(p.rfind('/') + 1);
    return sd_bus_message_append(reply, "o", drive.c_str());
}

int FakeUdisks::onUnmount(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<FakeUdisks*>(userdata);
    Unmount call;
    // The dictionary is read here and not by readOptions(), because the value of
    // auth.no_user_interaction is needed and not just its key.
    std::vector<std::string> keys;
    call.object = sd_bus_message_get_path(m);
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0)
            return -EINVAL;
        keys.push_back(key);
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) < 0)
            return -EINVAL;
        if (std::string(key) == "auth.no_user_interaction" && contents && std::string(contents) == "b") {
            // sd-bus stores a "b" in an int; a bool here would be too small for what it writes.
            int value = 0;
            if (sd_bus_message_read(m, "v", "b", &value) < 0)
                return -EINVAL;
            call.noUserInteraction = value != 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return -EINVAL;
        }
        sd_bus_message_exit_container(m);
    }
    std::string failName, failMessage;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Both lists grow under one lock, so a call seen in unmounts() is also in calls().
        self->unmounts_.push_back(call);
        self->calls_.push_back({"Unmount", call.object, keys, "", 0});
        failName = self->failName_;
        failMessage = self->failMessage_;
    }
    if (!failName.empty())
        return sd_bus_error_set(error, failName.c_str(), failMessage.c_str());
    return sd_bus_reply_method_return(m, "");
}

// Writing whole disks.

void FakeUdisks::serveDevice(const std::string& name, const std::string& path)
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // Stored under the full object path, which onDeviceCall() compares directly with the path of
    // the message.
    served_.emplace_back("/org/freedesktop/UDisks2/block_devices/" + name, path);
}

std::vector<FakeUdisks::DeviceCall> FakeUdisks::deviceCalls()
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return deviceCalls_;
}

int FakeUdisks::onDeviceCall(sd_bus_message* m, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<FakeUdisks*>(userdata);
    DeviceCall device;
    device.method = sd_bus_message_get_member(m);
    device.object = sd_bus_message_get_path(m);
    // This is a flag in the message header, separate from the auth.no_user_interaction option
    // recorded below.
    device.interactive = sd_bus_message_get_allow_interactive_authorization(m) > 0;
    Call call;
    call.method = device.method;
    call.object = device.object;
    if (device.method == "OpenDevice") {
        const char* mode = nullptr;
        if (sd_bus_message_read(m, "s", &mode) < 0)
            return -EINVAL;
        device.mode = call.text = mode;
    }
    if (!readOptions(m, call))
        return -EINVAL;
    device.flags = call.flags;
    // The key's presence alone sets this; its value was skipped by readOptions().
    for (const std::string& key : call.optionKeys)
        device.noUserInteraction = device.noUserInteraction || key == "auth.no_user_interaction";
    std::string failName, failMessage, path;
    {
        // The two mutexes are taken one after the other and never together, so there is no lock
        // order to keep.
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->calls_.push_back(call);
        failName = self->failName_;
        failMessage = self->failMessage_;
    }
    {
        std::lock_guard<std::mutex> lock(self->deviceMutex_);
        self->deviceCalls_.push_back(device);
        // The search runs to the end, so the last path served under a name wins. For an unknown
        // object path stays empty.
        for (const auto& s : self->served_)
            if (s.first == device.object)
                path = s.second;
    }
    if (!failName.empty())
        return sd_bus_error_set(error, failName.c_str(), failMessage.c_str());
    if (device.method == "Rescan") {
        // The partitions updated one by one (BLKPG): some kernels answer a
        // whole re-read (BLKRRPART) of a loop device without showing them.
        if (!path.empty() && run({"partx", "-u", path}) != 0)
            return sd_bus_error_set(error, "org.freedesktop.UDisks2.Error.Failed", "partx -u failed");
        return sd_bus_reply_method_return(m, "");
    }
    // Any mode other than "rw" and "w" opens for reading only.
    int access = device.mode == "rw" ? O_RDWR : device.mode == "w" ? O_WRONLY : O_RDONLY;
    // The caller's "flags" are added to the access mode, so a request for O_EXCL reaches the real
    // open. An object that is not served gets /dev/null, read-only whatever the mode.
    int fd = path.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC) : open(path.c_str(), access | device.flags | O_CLOEXEC);
    if (fd < 0)
        return sd_bus_error_set_errno(error, errno);
    // sd-bus puts a duplicate of the descriptor into the reply, so this one is still ours to
    // close, but only after the call.
    int r = sd_bus_reply_method_return(m, "h", fd);
    close(fd);
    return r;
}

}  // namespace lutest
