/*
 * Issues raw system calls; syscall() itself turns a kernel error into -1 and errno, so results
 * need no translation.
 */
#include "os/thread_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace os {

int thread_setresuid(uid_t real, uid_t effective, uid_t saved)
{
    return static_cast<int>(::syscall(SYS_setresuid, real, effective, saved));
}

int thread_setresgid(gid_t real, gid_t effective, gid_t saved)
{
    return static_cast<int>(::syscall(SYS_setresgid, real, effective, saved));
}

}  // namespace os
