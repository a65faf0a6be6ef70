// A tool that outlives SIGKILL for as long as the test wants, standing in
// for one stuck in an uninterruptible read: a child of its own traces it
// with exit stops, so that once killed it stops on its way out and cannot
// be reaped until the tracer lets it go.
//
// It works in the folder it is called from (its name may be a link there,
// "dmprobe"): it writes its pid to "pid" once traced, creates "held" when
// it has been stopped at its exit, and goes once "release" exists (or after
// two minutes). Exit status 3: it could not be traced.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string g_folder;

bool exists(const char* name) { return access((g_folder + "/" + name).c_str(), F_OK) == 0; }

void create(const char* name, const std::string& text)
{
    const std::string path = g_folder + "/" + name, part = path + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        _exit(4);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(4);
    close(fd);
    rename(part.c_str(), path.c_str());
}

[[noreturn]] void trace(pid_t tool, int ready)
{
    if (ptrace(PTRACE_SEIZE, tool, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0)
        _exit(3);
    char c = 1;
    if (write(ready, &c, 1) != 1)
        _exit(3);
    close(ready);
    for (;;) {
        int ws;
        if (waitpid(tool, &ws, __WALL) < 0)
            _exit(0);
        if (!WIFSTOPPED(ws))
            _exit(0);
        if ((ws >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            create("held", "held\n");
            for (int i = 0; i < 12000 && !exists("release"); ++i)
                usleep(10000);
            ptrace(PTRACE_DETACH, tool, nullptr, nullptr);
            _exit(0);
        }
        // Any other stop: pass its signal on.
        const int sig = (ws >> 16) ? 0 : WSTOPSIG(ws);
        ptrace(PTRACE_CONT, tool, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
}

}  // namespace

int main(int, char** argv)
{
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    g_folder = slash == std::string::npos ? "." : self.substr(0, slash);
    int ready[2];
    if (pipe(ready) != 0)
        return 3;
    const pid_t tool = getpid();
    const pid_t tracer = fork();
    if (tracer < 0)
        return 3;
    if (tracer == 0) {
        close(ready[0]);
        trace(tool, ready[1]);
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1)
        return 3;
    create("pid", std::to_string(tool) + "\n");
    for (;;)
        pause();
}
