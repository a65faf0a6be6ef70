#pragma once
// A thread's own user and group ids. glibc's setresuid and setresgid change
// every thread of the process; the kernel's calls, made directly, change
// only the calling thread, so one thread can act with a user's rights while
// the others keep the program's. Arguments and results as setresuid(2):
// -1 keeps an id, the result is 0 or -1 with errno set.

#include <sys/types.h>

namespace os {

int thread_setresuid(uid_t real, uid_t effective, uid_t saved);
int thread_setresgid(gid_t real, gid_t effective, gid_t saved);

}  // namespace os
