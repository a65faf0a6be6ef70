/*
 * Gives tests scratch folders, planted symbolic links, file reading and writing, child processes
 * and small FAT card images. The scratch folders, the planted links, the program copies and
 * write_file throw std::runtime_error on failure, while running a program returns -1 and leaves
 * the judgement to the caller. The card builder and the program probe go through run, which is
 * run_with_input without input. Program copies share one folder held in file-level state, made on
 * first use and removed at exit.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    // mkdtemp overwrites the X's in place, so tmpl holds the real name only after this call.
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// An existing base is fine; one that cannot be made shows up when mkdtemp fails. mkdtemp creates
// folders with mode 0700, hence the chmod that lets other users in.
TempDir::TempDir(const std::string& base)
{
    ::mkdir(base.c_str(), 0755);
    std::string tmpl = base + "/lu-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed in " + base);
    ::chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

namespace {

// True when every folder on the way to path belongs to root, nobody else
// may write it, and every user may pass through it (tests run programs from
// there as other users).
bool root_only_and_passable(const std::string& path)
{
    std::string walked;
    // Checks one prefix per round: "/a/b" gives "/a", then "/a/b", where find returns npos and
    // ends the loop. lstat does not follow links, so a symbolic link on the way fails the folder
    // test.
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = path.find('/', at + 1);
        walked = path.substr(0, next);
        struct stat st {};
        if (::lstat(walked.empty() ? "/" : walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & 022) || !(st.st_mode & S_IXOTH))
            return false;
        at = next;
    }
    return true;
}

}  // namespace

// Needs root, since it gives files to another user, and a base that does not hold these names yet.
// Each entry in refused pairs a link with the exact message expected for it.
PlantedLinks::PlantedLinks(const std::string& base)
    : target(base + "/roots"), settings("[Global]\nroots = 1\n"), followed(base + "/roots-link")
{
    constexpr uid_t kUser = 65534;
    auto must = [](bool ok, const std::string& what) {
        if (!ok)
            throw std::runtime_error(what + ": " + std::strerror(errno));
    };
    // lchown changes the link itself; chown would follow it and give the target folder away.
    auto link = [&](const std::string& path, uid_t owner) {
        must(::symlink(target.c_str(), path.c_str()) == 0, path);
        must(::lchown(path.c_str(), owner, owner) == 0, path);
    };
    must(::mkdir(target.c_str(), 0755) == 0, target);
    write_file(target + "/settings.ini", settings);
    const std::string sticky = base + "/sticky";  // root's, open to all, as /tmp
    // mkdir's mode is cut by the umask, so chmod sets the sticky bit and the write bits
    // afterwards.
    must(::mkdir(sticky.c_str(), 0755) == 0 && ::chmod(sticky.c_str(), 01777) == 0, sticky);
    const std::string home = base + "/home";  // the user's own, not sticky
    must(::mkdir(home.c_str(), 0755) == 0 && ::chown(home.c_str(), kUser, kUser) == 0, home);
    link(sticky + "/ws", kUser);
    link(home + "/ws", kUser);
    link(sticky + "/roots-ws", 0);
    link(base + "/users-link", kUser);
    link(followed, 0);
    refused = {
        {sticky + "/ws", "the link " + sticky + "/ws belongs to another user (uid 65534)"},
        {home + "/ws", "the folder " + home + " belongs to another user (uid 65534)"},
        {sticky + "/roots-ws", "the link " + sticky + "/roots-ws lies in the folder " + sticky + ", which others may change"},
        {base + "/users-link", "the link " + base + "/users-link belongs to another user (uid 65534)"},
    };
}

// Returns an empty string when not running as root or when no candidate qualifies.
std::string root_only_base()
{
    if (::geteuid() != 0)
        return {};
    // The build folder when its whole way qualifies; a checkout may as well
    // lie below a private folder (mode 0700) or a sticky one (/tmp), and
    // then a root-only place of the system's serves instead.
    std::vector<std::string> bases{"/var/lib/lumiret-tests"};
    const char* build = std::getenv("LUMIRET_BINARY_DIR");
    if (build && build[0] == '/')
        bases.insert(bases.begin(), std::string(build) + "/root-only-tmp");
    // mkdir makes just the last folder and its result is ignored: the check below rejects a
    // missing folder and accepts a suitable existing one.
    for (const auto& base : bases) {
        ::mkdir(base.c_str(), 0755);
        if (root_only_and_passable(base))
            return base;
    }
    return {};
}

namespace {

std::string reachable_folder;
pid_t reachable_owner = -1;

void remove_reachable_folder()
{
    // Only the process that made it: a forked child's exit leaves it alone.
    if (::getpid() == reachable_owner) {
        std::error_code ec;
        std::filesystem::remove_all(reachable_folder, ec);
    }
}

}  // namespace

// Copies are told apart by file name alone: after /a/tool, a call for /b/tool returns the copy of
// /a/tool.
std::string reachable_copy(const std::string& program)
{
    if (reachable_folder.empty()) {
        char tmpl[] = "/tmp/lu-test-XXXXXX";
        if (!mkdtemp(tmpl) || ::chmod(tmpl, 0755) != 0)
            throw std::runtime_error("cannot make a folder for programs run as other users");
        reachable_folder = tmpl;
        reachable_owner = ::getpid();
        // Registered after reachable_folder was constructed, so the handler runs before that
        // string is destroyed.
        std::atexit(remove_reachable_folder);
    }
    const std::string copy = reachable_folder + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    if (!std::filesystem::exists(copy, ec)) {
        std::filesystem::copy_file(program, copy, ec);
        if (ec || ::chmod(copy.c_str(), 0755) != 0)
            throw std::runtime_error("cannot copy " + program + ": " + ec.message());
    }
    return copy;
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
    // A failed open also leaves the stream in a failed state, so this check covers both steps.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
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

// Returns the exit code, or -1 if the program could not be started or was ended by a signal.
// Output is appended to what the string already holds; without a string, the program's standard
// output goes to standard error.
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
        // The child shares this descriptor's offset, so without the rewind it would start reading
        // at the end.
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
        // Close-on-exec keeps the original pipe ends out of the program; the copy dup2 makes as
        // descriptor 1 stays open.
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
    // While the parent holds the write end, the read loop below would never see the end of the
    // output.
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
        // Read before waiting: a program that fills the pipe blocks until someone drains it, and
        // waitpid would then never return.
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
    // Captured only to keep the found path out of the test's own output.
    std::string out;
    return run({"sh", "-c", "command -v " + name}, &out) == 0;
}

bool make_overwritten_card(const std::string& image, const std::string& old_bytes, const std::string& new_bytes)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::string old_file = image + ".old", new_file = image + ".new";
    write_file(old_file, old_bytes);
    write_file(new_file, new_bytes);
    // OLD.BIN gets its clusters first, and D is made while they are still taken, so it cannot land
    // on them. Deleting OLD.BIN then frees them before NEW.BIN is written. The first failing step
    // skips the rest.
    const bool made = run({"mkfs.vfat", "-F", "16", "-C", image, "16384"}, nullptr) == 0 &&
                      run({"mcopy", "-i", image, old_file, "::/OLD.BIN"}) == 0 &&
                      run({"mmd", "-i", image, "::/D"}) == 0 && run({"mdel", "-i", image, "::/OLD.BIN"}) == 0 &&
                      run({"mcopy", "-i", image, new_file, "::/D/NEW.BIN"}) == 0;
    unlink(old_file.c_str());
    unlink(new_file.c_str());
    return made;
}

// Builds the arguments from -m onwards; the caller supplies the program. The awk part looks for
// the "-" field, two fields after which stands the mount source, and prints the mount point.
// Reverse sorting unmounts /m/a before /m.
std::vector<std::string> private_mount_namespace(const std::string& script, const std::vector<std::string>& args)
{
    // Mount points in mountinfo escape blanks as octal, which printf %b
    // turns back.
    static const char* const kLetGoOfLoopDisks =
        "awk '{ for (i = 7; i <= NF; i++) if ($i == \"-\") { if ($(i + 2) ~ /^\\/dev\\/loop/) print $5; break } }' "
        "/proc/self/mountinfo | sort -r | while read -r m; do umount -l \"$(printf '%b' \"$m\")\" 2>/dev/null; done; ";
    // sh -c takes the first of args as $0, so {"x", "y"} reaches the script as $0 = x and $1 = y.
    std::vector<std::string> out{"-m", "sh", "-c", std::string(kLetGoOfLoopDisks) + script};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace lutest
