#pragma once
// Making media for what the engine is given (a disk of the platform disk
// list, a device path or plain file, a disk-image file, and the partitions
// of each), finding a medium seen before again so that it keeps its id,
// computing a whole medium's characteristics (partition table, checksums,
// partition children with their file systems), and the "media" block of a
// scan archive with the unlisted Archived medium read back from it.

#include "engine/media/media.h"

struct Archive;

namespace orvane {
class Disk;
}

// The medium of a disk (re-attached when seen before, else new), with its
// characteristics and partition children. A disk that does not answer is
// not read: its medium has neither, and a read stuck on it cannot hold the
// caller. That is a disk the platform marked (OV::Disk::isNotAnswering), or
// one whose first block a child process could not read through the
// medium's descriptor within 5 s (the platform need not have read it: udev
// may have told what it holds); answered (when given) says which.
Media* media_from_disk(const orvane::Disk& disk, bool* answered = nullptr);
// A DevicePath medium of a device or plain file, sized from the device;
// none when it cannot be read.
Media* media_from_device_path(const char* path);
// An ImageFile medium of an image registered with the disk-image backend;
// none when it cannot be read.
Media* media_from_image_path(const char* path);
// The listed partition child of that parent with the entry's slice, start
// and size (marked attached again), else none.
Media* media_find_child_from_partition(Media* parent, const PartitionEntry* entry);
// The existing or a new partition child for the entry. With whole_range a
// child that holds no file system is freed and none answered.
Media* media_child_for_partition(Media* parent, const PartitionEntry* entry, int whole_range);
// Makes the children of a whole medium: one per partition entry, or one of
// slice 0 over the whole range when it carries a file system.
void media_synthesize_partitions(Media* md);
// Partition table (whole media only) and checksums, once per medium.
void _init_characteristics(Media* md);

// The "media" block of a scan archive. 0, -12 without medium, or the
// archive's error.
int media_archive(Media* md, Archive* a, int refresh);
// A new unlisted Archived medium from a "media" block. 0, or -16.
int media_unarchive(Archive* a, Media** out);
