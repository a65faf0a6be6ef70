#pragma once
// What the engine asks of a block device through its descriptor: logical
// block size, size, largest single read, and the cache and sync controls.

#include <cstdint>
#include <string>

namespace os {

// Logical block size (BLKSSZGET); -1 with errno on failure (ENOTTY for a
// descriptor that is not a block device).
int device_block_size(int fd);

// Size in bytes (BLKGETSIZE64); -1 with errno on failure.
int64_t device_size_bytes(int fd);

// Number of logical blocks: size / block size; -1 with errno on failure.
int64_t device_block_count(int fd);

// Largest number of bytes the device takes in one request: BLKSECTGET
// sectors of 512 bytes, else the sysfs queue/max_sectors_kb of the device
// named (under sysRoot); -1 when neither answers.
int64_t device_max_read_bytes(int fd, const std::string& deviceName = "", const std::string& sysRoot = "/sys");

// Keep this descriptor's data out of the system cache (the caller's own
// cache is the one that counts): drops cached pages now and asks for no
// read-ahead. Failures are ignored; true when the advice was taken.
bool set_no_cache(int fd);
bool set_no_read_ahead(int fd);
// The file is read in order from here on: a larger read-ahead.
bool advise_sequential(int fd);
// The bytes [offset, offset + length) are read soon: read them ahead.
bool advise_will_need(int fd, int64_t offset, int64_t length);
// Back to the default read-ahead.
bool advise_normal(int fd);
// The bytes [offset, offset + length) are not read again: their clean
// cached pages may go.
bool advise_dont_need(int fd, int64_t offset, int64_t length);

// Writes the data through to the medium: fsync, and for a block device also
// a flush of its buffer cache (BLKFLSBUF, which needs CAP_SYS_ADMIN and is
// skipped when refused), then drops the device's cached pages so that the
// next read comes from the medium. 0, or -1 with errno when fsync fails.
int full_sync(int fd);

}  // namespace os
