// Device events: raw netlink messages parsed, the fake source tests feed,
// and (as root) the real sources seeing a loop device attached and mounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <endian.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "os/mountinfo.h"
#include "os/sysfs_block.h"
#include "os/uevent.h"
#include "loop_device.h"
#include "test_support.h"

namespace {

// Every part gets its own NUL, the last one too, which is how the kernel lays out a uevent:
// "action@devpath" first, then KEY=value strings.
std::string nul_joined(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const std::string& p : parts) {
        out += p;
        out.push_back('\0');
    }
    return out;
}

// A message as udev passes it on: its header, then the properties.
std::string udev_message(const std::string& properties, uint32_t offsetShift = 0)
{
    // 8 bytes of prefix and eight 32-bit fields make 40 bytes without padding. The fields not set
    // below stay zero.
    struct {
        char prefix[8];
        uint32_t magic, headerSize, offset, length, h1, h2, h3, h4;
    } h = {};
    memcpy(h.prefix, "libudev", 8);
    // The magic travels in network byte order, while the sizes and the offset are in the host's.
    h.magic = htobe32(0xfeedcafe);
    h.headerSize = sizeof h;
    // Normally 40, right behind the header. A shift makes the header point elsewhere while the
    // properties stay where they are, which gives the parser a false offset to catch.
    h.offset = sizeof h + offsetShift;
    h.length = static_cast<uint32_t>(properties.size());
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + properties;
}

// A zero timeout only asks for the state at this moment and never blocks.
bool readable(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

// Builds the event as a struct, without the parser, so the fake source's queue is tested apart
// from parsing. SIZE is what tells one event of the same disk from the next.
os::Uevent change(const std::string& name, const std::string& size)
{
    os::Uevent e;
    e.action = "change";
    e.subsystem = "block";
    e.devtype = "disk";
    e.devpath = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/" + name;
    e.name = name;
    e.properties["DISK_MEDIA_CHANGE"] = "1";
    e.properties["SIZE"] = size;  // what the fixture's sysfs says at that moment
    return e;
}

}  // namespace

TEST(Uevent, RawKernelAndUdevMessagesParse)
{
    std::string kernel = nul_joined({"change@/devices/virtual/block/loop0", "ACTION=change",
                                     "DEVPATH=/devices/virtual/block/loop0", "SUBSYSTEM=block", "MAJOR=7",
                                     "MINOR=0", "DEVNAME=loop0", "DEVTYPE=disk", "SEQNUM=4242"});
    os::Uevent e;
    ASSERT_TRUE(os::parse_uevent_buffer(kernel.data(), kernel.size(), e));
    EXPECT_EQ(e.action, "change");
    EXPECT_EQ(e.devpath, "/devices/virtual/block/loop0");
    EXPECT_EQ(e.name, "loop0");
    EXPECT_EQ(e.subsystem, "block");
    EXPECT_EQ(e.devtype, "disk");
    EXPECT_EQ(e.major, 7u);
    EXPECT_EQ(e.minor, 0u);
    EXPECT_EQ(e.seqnum, 4242u);
    EXPECT_EQ(e.properties["DEVNAME"], "loop0");

    // The header alone names action and device; the last property may end
    // without its NUL.
    std::string bare = std::string("add@/devices/virtual/block/loop1\0SUBSYSTEM=block", 48);
    // The length 48 is given by hand because the text holds a NUL: 32 characters of header, the
    // NUL, and 15 of "SUBSYSTEM=block". Without it the string would end after the header.
    ASSERT_TRUE(os::parse_uevent_buffer(bare.data(), bare.size(), e));
    EXPECT_EQ(e.action, "add");
    EXPECT_EQ(e.name, "loop1");
    EXPECT_EQ(e.subsystem, "block");

    std::string props = nul_joined({"ACTION=remove", "DEVPATH=/devices/virtual/block/dm-0", "SUBSYSTEM=block",
                                    "DEVTYPE=disk", "MAJOR=253", "MINOR=0", "ID_FS_TYPE=ext4"});
    // The udev form has no "action@devpath" line, so the action and the name can only come from
    // the ACTION and DEVPATH properties.
    std::string udev = udev_message(props);
    ASSERT_TRUE(os::parse_uevent_buffer(udev.data(), udev.size(), e));
    EXPECT_EQ(e.action, "remove");
    EXPECT_EQ(e.name, "dm-0");
    EXPECT_EQ(e.major, 253u);
    EXPECT_EQ(e.properties["ID_FS_TYPE"], "ext4");
}

TEST(Uevent, MalformedMessagesAreRefused)
{
    std::string props = nul_joined({"ACTION=add", "DEVPATH=/devices/virtual/block/loop0"});
    // Each entry breaks one rule: a header needs an action, an "@" and an absolute path whose last
    // component is a usable name. In the shifted udev message the offset is 40 + 4096 = 4136,
    // though the whole message has just 88 bytes. The 20-byte cut ends right before the length
    // field.
    const std::string cases[] = {
        std::string(),
        nul_joined({"no event here", "ACTION=add"}),
        nul_joined({"@/devices/x", "SUBSYSTEM=block"}),
        nul_joined({"add@", "SUBSYSTEM=block"}),
        nul_joined({"add@relative/path"}),
        nul_joined({"add@/devices/virtual/block/.."}),
        nul_joined({"add@/devices/virtual/block/"}),
        udev_message(props, 4096),            // properties beyond the message
        udev_message(props).substr(0, 20),    // header cut short
        udev_message(nul_joined({"SUBSYSTEM=block"})),  // no action, no path
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        os::Uevent e;
        // The index is printed instead of the message, which may hold NULs and binary header
        // bytes.
        EXPECT_FALSE(os::parse_uevent_buffer(cases[i].data(), cases[i].size(), e)) << "case " << i;
    }
}

TEST(FakeUeventSource, DeliversInOrderAndIsReadableOnlyWhileEventsWait)
{
    os::FakeUeventSource source;
    EXPECT_EQ(source.name(), "fake");
    EXPECT_FALSE(readable(source.fd()));

    // A card goes into the reader and comes out again.
    source.push(change("sdb", "0"));
    source.push(change("sdb", "7744512"));
    source.push(change("sdb", "0"));
    std::string raw = nul_joined({"change@/devices/virtual/block/loop0", "ACTION=change", "SUBSYSTEM=block"});
    EXPECT_TRUE(source.pushRaw(raw.data(), raw.size()));
    // A message that does not parse is turned down and must not be queued: the descriptor has to
    // be quiet again after the four good events.
    EXPECT_FALSE(source.pushRaw("garbage", 7));
    EXPECT_TRUE(readable(source.fd()));

    os::Uevent e;
    // The sizes must come back in the order pushed. A source that merged events of one disk would
    // lose the card's brief stay.
    for (const char* size : {"0", "7744512", "0"}) {
        ASSERT_TRUE(os::wait_uevent(source, e, 1000));
        EXPECT_EQ(e.name, "sdb");
        EXPECT_EQ(e.properties["SIZE"], size);
    }
    ASSERT_TRUE(os::wait_uevent(source, e, 1000));
    EXPECT_EQ(e.name, "loop0");
    EXPECT_EQ(e.action, "change");
    EXPECT_FALSE(readable(source.fd()));
    // On an empty queue receive() has to return false at once; if it blocked, the test would hang
    // here. The wait after it is short because it is expected to run out.
    EXPECT_FALSE(source.receive(e));
    EXPECT_FALSE(os::wait_uevent(source, e, 10));
}

TEST(FakeUeventSource, AWaiterWakesForAnEventPushedFromAnotherThread)
{
    os::FakeUeventSource source;
    std::thread pusher([&source] { source.push(change("sdc", "1024")); });
    os::Uevent e;
    // The push may come before the wait or during it, and both must work. This is an EXPECT so
    // that a failure still reaches join(): destroying a joinable thread would terminate the whole
    // test program.
    EXPECT_TRUE(os::wait_uevent(source, e, 5000));
    EXPECT_EQ(e.name, "sdc");
    pusher.join();
}

// A udev run folder whose "control" is a socket bound at path: listening
// (udevd runs; the descriptor is returned), or closed again (a udevd that
// died left its file behind; -1).
static int bind_control(const std::string& path, bool listening)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address then supplies the
    // closing NUL.
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, 1) != 0))
        ADD_FAILURE() << "cannot bind " << path << ": " << strerror(errno);
    // Closing a bound socket does not remove its file, so the path stays behind with nobody
    // accepting connections on it.
    if (!listening && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

TEST(UeventSource, TheUdevSourceIsChosenWhenUdevListens)
{
    lutest::TempDir listening, stale, plainFile, empty;
    // Kept open until all cases have run; closed earlier, this folder would look just like the
    // stale one.
    const int control = bind_control(listening / "control", true);
    // The three other folders show that the existence of "control" is not enough: a dead socket, a
    // regular file and no file at all must each lead to the kernel source.
    bind_control(stale / "control", false);
    lutest::write_file(plainFile / "control", "");
    const struct {
        std::string root;
        const char* source;
    } cases[] = {
        {listening.path(), "udev"},
        {stale.path(), "kernel"},
        {plainFile.path(), "kernel"},
        {empty.path(), "kernel"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto source = os::open_uevent_source({"block"}, c.root, &error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->name(), c.source) << c.root;
        EXPECT_GE(source->fd(), 0);
    }
    ::close(control);
}

// As root: a loop device attached to an ext4 image shows up as a change
// of that loop, its backing file already in place; mounting it wakes the
// mount-table watch. The bounds are generous: udev hands the event on only
// once its rules (probes of the new disk) have run, which a busy machine
// makes slow.
TEST(UeventSource, AttachingAndMountingALoopDeviceAreSeen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "attaching loop devices needs root";
    lutest::TempDir dir;
    std::string image = dir / "ext4.img";
    ASSERT_EQ(lutest::run({"truncate", "-s", "32M", image}), 0);
    std::string out;
    ASSERT_EQ(lutest::run({"mkfs.ext4", "-q", "-F", image}, &out), 0);

    std::string error;
    // The source and the mount watch are opened before the loop device is attached, since a
    // netlink socket receives only what is sent after it has joined.
    auto source = os::open_uevent_source({"block"}, "/run/udev", &error);
    ASSERT_TRUE(source) << error;
    os::MountTableWatch watch;
    ASSERT_TRUE(watch.isOpen());

    lutest::LoopDevice loop(image);
    if (!loop.attached())
        GTEST_SKIP() << "no loop device can be attached here";

    using clock = std::chrono::steady_clock;
    // One deadline covers the whole search. The time left is worked out anew for each wait, so a
    // stream of events from other disks cannot prolong it beyond 20 seconds.
    const auto deadline = clock::now() + std::chrono::seconds(20);
    bool seen = false;
    os::Uevent e;
    while (!seen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0 || !os::wait_uevent(*source, e, static_cast<int>(left)))
            break;
        // Events of other block devices, and other actions on this loop, are read and dropped.
        seen = e.action == "change" && e.name == loop.name();
    }
    ASSERT_TRUE(seen) << "no change event for " << loop.name();
    os::BlockDeviceInfo info;
    ASSERT_TRUE(os::block_device_info(loop.name(), info));
    EXPECT_EQ(info.backingFile, image);

    std::string mountPoint = dir / "mnt";
    ASSERT_EQ(lutest::run({"mkdir", mountPoint}), 0);
    ASSERT_EQ(mount(loop.device().c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr), 0) << strerror(errno);
    // Not an ASSERT, so the unmount below runs even when the watch stays silent; the loop device
    // and the folder are released after that.
    EXPECT_TRUE(watch.wait(20000));
    umount2(mountPoint.c_str(), MNT_DETACH);
}

TEST(MountTableWatch, AFixtureFileNeverFires)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    os::MountTableWatch watch(dir / "mountinfo");
    ASSERT_TRUE(watch.isOpen());
    // Only the kernel's own mount table signals a change through poll; a regular file has no such
    // event, so this wait lasts its full 20 ms.
    EXPECT_FALSE(watch.wait(20));
    // A watch on a file that cannot be opened must also answer false.
    EXPECT_FALSE(os::MountTableWatch(dir / "missing").wait(0));
}
