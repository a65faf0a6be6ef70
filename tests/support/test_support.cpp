#include "test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lutest {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/lu-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::TempDir(const std::string& base)
{
    ::mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/lu-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed in " + base);
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

std::string root_only_base()
{
    const char* build = std::getenv("LUMIRET_BINARY_DIR");
    if (::geteuid() != 0 || !build || build[0] != '/')
        return {};
    const std::string base = std::string(build) + "/root-only-tmp";
    ::mkdir(base.c_str(), 0755);
    std::string walked;
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = base.find('/', at + 1);
        walked = base.substr(0, next);
        struct stat st {};
        if (::lstat(walked.empty() ? "/" : walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & 022))
            return {};
        at = next;
    }
    return base;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

int run(const std::vector<std::string>& argv, std::string* output)
{
    return run_with_input(argv, std::string(), output);
}

int run_with_input(const std::vector<std::string>& argv, const std::string& input, std::string* output)
{
    if (argv.empty())
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The input goes through an unlinked file, so that a program that does
    // not read it never blocks the test.
    int in_fd = -1;
    if (!input.empty()) {
        char name[] = "/tmp/lutest-input-XXXXXX";
        in_fd = mkstemp(name);
        if (in_fd < 0)
            return -1;
        unlink(name);
        if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
            lseek(in_fd, 0, SEEK_SET) != 0) {
            close(in_fd);
            return -1;
        }
    }

    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            if (in_fd >= 0)
                close(in_fd);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (in_fd >= 0)
        close(in_fd);
    if (output)
        close(pipefd[1]);
    if (rc != 0) {
        if (output)
            close(pipefd[0]);
        return -1;
    }
    if (output) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            output->append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name)
{
    std::string out;
    return run({"sh", "-c", "command -v " + name}, &out) == 0;
}

}  // namespace lutest
