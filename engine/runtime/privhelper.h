#pragma once
// Client of the device helper `luhelper`, which opens device paths the user
// may not open and hands the descriptors back over a Unix-domain socket.
// The file layer falls back on it after an open fails with EACCES, and only
// while the helper runs. It lives with the file layer (not with the media
// code) because the file layer calls it and dependencies point down.

#include <cstdint>
#include <string>
#include <sys/types.h>

// Errors beside errno values: the request could not be exchanged with the
// helper, or the helper found items missing in it.
enum { HELPER_ERR_BAD_VALUES = 9001, HELPER_ERR_TRANSPORT = 9002 };

struct ovprivhelper_connection;

// why, when given, gets words for the user when the install step failed.
// besidePath, when given, is started instead of helperPath when the install
// step left no program at helperPath (a copy not served by the installer).
bool ovprivhelper_start_osx(const char* label, const char* helperPath, const char* helperName,
                            std::string* why = nullptr, const char* besidePath = nullptr);
void ovprivhelper_stop();
bool ovprivhelper_is_started();
ovprivhelper_connection* ovprivhelper_hello();
void ovprivhelper_shutdown(ovprivhelper_connection* connection);
int32_t ovprivhelper_dev_block_size(ovprivhelper_connection* connection, const char* path);
int64_t ovprivhelper_dev_block_count(ovprivhelper_connection* connection, const char* path);
int ovprivhelper_fd_open_(ovprivhelper_connection* connection, const char* path, int flags, uint16_t mode,
                          uint8_t wantDescriptor);
// One call: connect, open, receive the descriptor, end the connection.
// A descriptor of this process, or -1 with errno set.
int ovprivhelper_open(const char* path, int flags, mode_t mode);
// Builds and sends one request: the message id, then (code, value) pairs of
// OV::MsgPack ended by 0; the time-out in seconds, 0 for none.
bool ovprivhelper_send_msg(ovprivhelper_connection* connection, double timeoutSeconds, int id, ...);
