/*
 * Guards for tests that need real kernel block devices: a constructor takes one resource (loop
 * device, mount, device-mapper device or swap area) and the destructor gives it back. Mounts are
 * made with system calls, the rest with the usual command-line tools through run(). A constructor
 * that fails stores the reason and leaves the object empty, so its destructor has nothing to undo.
 * Guards built on one another must be declared from the bottom up, since scope end destroys them
 * in reverse order.
 */
#include "loop_device.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace lutest {

LoopDevice::LoopDevice(const std::string& image, bool partitions, bool readOnly)
{
    if (geteuid() != 0) {
        why_ = "loop devices need root";
        return;
    }
    std::vector<std::string> argv{"losetup", "-f", "--show"};
    if (partitions)
        argv.push_back("-P");
    if (readOnly)
        argv.push_back("-r");
    argv.push_back(image);
    std::string out;
    if (run(argv, &out) != 0) {
        why_ = "losetup failed: " + out;
        return;
    }
    // The output ends in a newline, which would otherwise become part of the device name and of
    // the paths built from it.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    device_ = out;
}

LoopDevice::~LoopDevice()
{
    if (!device_.empty())
        run({"losetup", "-d", device_});
}

// Looks for the node every 20 ms for up to 30 s and runs partx at most once a second in between,
// the first time as soon as the node is found missing. For /dev/loop3 and number 1 the node is
// /dev/loop3p1.
std::string LoopDevice::partition(int number) const
{
    if (device_.empty())
        return std::string();
    const std::string node = device_ + "p" + std::to_string(number);
    // Where udev runs, its rules re-read the table of a disk just written
    // (taking the partitions away for a moment), and partx meanwhile finds
    // the disk busy: it is asked again until the node stays.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(30);
    auto nextAsk = clock::now();
    struct stat st {};
    while (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        if (clock::now() > deadline)
            return std::string();
        if (clock::now() >= nextAsk) {
            run({"partx", "-u", device_}, nullptr);
            nextAsk = clock::now() + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return node;
}

// Takes the major:minor pair from the third field of the mount table and lets sysfs turn it into a
// name: 254:2 resolves through /sys/dev/block/254:2 to a path ending in /vda2, hence /dev/vda2.
// why is written only on failure and must not be null.
std::string root_block_device(std::string* why)
{
    // The last "/" in the table is the one in force.
    std::ifstream in("/proc/self/mountinfo");
    std::string line, numbers;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point;
        if (fields >> id >> parent >> number >> root >> point && point == "/")
            numbers = number;
    }
    if (numbers.empty()) {
        *why = "no \"/\" in the mount table";
        return std::string();
    }
    char target[PATH_MAX];
    if (!::realpath(("/sys/dev/block/" + numbers).c_str(), target)) {
        *why = "\"/\" is not on a block device here (" + numbers + ")";
        return std::string();
    }
    const std::string t = target;
    const std::string node = "/dev/" + t.substr(t.rfind('/') + 1);
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        *why = "no node " + node + " for \"/\"";
        return std::string();
    }
    return node;
}

ScopedMount::ScopedMount(const std::string& device, const std::string& folder, const std::string& type,
                         unsigned long flags)
    : folder_(folder)
{
    if (::mount(device.c_str(), folder.c_str(), type.c_str(), flags, nullptr) == 0)
        mounted_ = true;
    else
        error_ = std::strerror(errno);
}

// umount2() gives EINVAL when the folder is no longer a mount point, which counts as done. Another
// failure, such as a busy mount, falls back to a lazy detach, which frees the folder even while a
// file on it is open.
ScopedMount::~ScopedMount()
{
    // The code under test may have unmounted it already.
    if (mounted_ && ::umount2(folder_.c_str(), 0) != 0 && errno != EINVAL)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

DmDevice::DmDevice(const std::string& table)
{
    if (geteuid() != 0) {
        why_ = "device-mapper devices need root";
        return;
    }
    if (::access("/usr/sbin/dmsetup", X_OK) != 0) {
        why_ = "device-mapper unavailable: dmsetup is not installed";
        return;
    }
    struct stat st {};
    if (::stat("/dev/mapper/control", &st) != 0 || !S_ISCHR(st.st_mode)) {
        why_ = "device-mapper unavailable: no /dev/mapper/control (the kernel has no device-mapper here)";
        return;
    }
    // Process id and clock together keep names apart between test programs running at once. The
    // name is set before dmsetup runs and cleared if that fails, because the destructor removes
    // whatever name_ holds.
    name_ = "lutest-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string out;
    // --noudevsync: udev may not run here; the node is made by dmsetup.
    if (run({"dmsetup", "create", name_, "--noudevsync", "--table", table}, &out) != 0) {
        why_ = "device-mapper unavailable: dmsetup create failed: " + out;
        name_.clear();
        return;
    }
    run({"dmsetup", "mknodes", name_});
    device_ = "/dev/mapper/" + name_;
}

DmDevice::~DmDevice()
{
    if (!name_.empty())
        run({"dmsetup", "remove", "--noudevsync", "--retry", name_});
}

ScopedSwap::ScopedSwap(const std::string& device) : device_(device)
{
    std::string out;
    if (run({"mkswap", device_}, &out) != 0) {
        why_ = "mkswap failed: " + out;
        return;
    }
    if (run({"swapon", device_}, &out) != 0) {
        why_ = "swap cannot be switched on here: " + out;
        return;
    }
    // Set only after swapon succeeded, so the destructor does not switch off an area that was
    // never on.
    on_ = true;
}

ScopedSwap::~ScopedSwap()
{
    if (on_)
        run({"swapoff", device_});
}

}  // namespace lutest
