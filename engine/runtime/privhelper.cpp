// Placeholder until the helper client lands: the helper never runs, so every
// caller keeps its own open's error.
#include "engine/runtime/privhelper.h"

#include <cerrno>

bool ovprivhelper_start_osx(const char*, const char*, const char*)
{
    return false;
}

void ovprivhelper_stop() {}

bool ovprivhelper_is_started()
{
    return false;
}

ovprivhelper_connection* ovprivhelper_hello()
{
    return nullptr;
}

void ovprivhelper_shutdown(ovprivhelper_connection*) {}

int32_t ovprivhelper_dev_block_size(ovprivhelper_connection*, const char*)
{
    errno = HELPER_ERR_TRANSPORT;
    return -1;
}

int64_t ovprivhelper_dev_block_count(ovprivhelper_connection*, const char*)
{
    errno = HELPER_ERR_TRANSPORT;
    return -1;
}

int ovprivhelper_fd_open_(ovprivhelper_connection*, const char*, int, uint16_t, uint8_t)
{
    errno = HELPER_ERR_TRANSPORT;
    return -1;
}

int ovprivhelper_open(const char*, int, mode_t)
{
    errno = HELPER_ERR_TRANSPORT;
    return -1;
}
