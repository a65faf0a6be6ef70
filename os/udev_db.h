#pragma once
// udev's database, read directly: one file per device under
// <udevRoot>/data ("b8:17" for the block device 8:17) whose "E:" lines hold
// the properties udev's rules gave the device (ID_FS_TYPE, ID_PART_ENTRY_TYPE,
// ID_SERIAL_SHORT...). Reading it needs no rights and no running daemon.

#include <map>
#include <string>

namespace os {

using UdevProperties = std::map<std::string, std::string>;

// True when udev runs on this machine: a process listens on its control
// socket (a socket file left by a udevd that died does not count).
bool udev_running(const std::string& udevRoot = "/run/udev");

// The properties of block device major:minor; false (and out empty) when
// the database has no entry for it.
bool udev_block_properties(unsigned major, unsigned minor, UdevProperties& out,
                           const std::string& udevRoot = "/run/udev");

// Parses the text of one database file ("E:KEY=VALUE" lines; other lines
// are ignored).
UdevProperties parse_udev_db(const std::string& text);

// Undoes udev's "\xNN" escapes (ID_FS_LABEL_ENC and friends).
std::string udev_decode(const std::string& encoded);

// The value of key, or "" when absent.
std::string udev_value(const UdevProperties& props, const std::string& key);

}  // namespace os
