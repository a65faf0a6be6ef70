#pragma once
// OV::DiskClaimer: keeps the rest of the machine off a whole disk while the
// disk imager rewrites it. The claim is an exclusive open of the disk's
// node, held for as long as the claim lasts: meanwhile the kernel refuses
// to mount the disk or any of its partitions (and other exclusive users
// such as mkfs or another claimer), while our own plain opens for writing
// still work. A user without rights on the node gets the exclusive
// descriptor from the desktop's disk service (polkit may ask).

#include <cstdint>
#include <string>

#include "engine/service/disk_tool.h"

namespace orvane {

class DiskClaimer {
public:
    // Claims at once; isClaimed() tells whether that worked. system: where
    // the disk tool looks when mounted partitions must be unmounted first.
    explicit DiskClaimer(const std::string& diskPath, const DiskToolSystem& system = {});
    ~DiskClaimer();
    DiskClaimer(const DiskClaimer&) = delete;
    DiskClaimer& operator=(const DiskClaimer&) = delete;

    // True when the claim is held; a held claim is not asked for again.
    bool claim();
    // Gives a held claim back; mounts are allowed again.
    void unclaim();
    bool isClaimed() const { return claimed_; }
    // Why the last claim failed, in words: what refused the unmount, which
    // volume or program holds the disk, or what would allow a user the
    // disk service refused; empty when the disk is not one that can be
    // claimed at all.
    const std::string& failure() const { return failure_; }
    const std::string& diskPath() const { return diskPath_; }
    // The disk checked and claimed: whatever writes it through another
    // descriptor compares that descriptor with it.
    const DiskIdentity& identity() const { return identity_; }
    // Whether a descriptor of the disk, opened by path for writing, stands
    // for the disk checked and claimed: a card swapped in its reader
    // meanwhile does not. -1 (a test double's stream has no descriptor)
    // passes: there is no disk behind it to tell.
    bool holdsDiskOf(int fd) const { return fd < 0 || descriptorIsDisk(fd, identity_); }
    // The claimed disk's size in bytes; 0 without a claim.
    uint64_t size() const;

private:
    int openExclusive();
    std::string busyReason() const;

    std::string diskPath_;
    DiskToolSystem system_;
    bool claimed_ = false;
    int fd_ = -1;
    DiskIdentity identity_;
    std::string failure_;
};

}  // namespace orvane
