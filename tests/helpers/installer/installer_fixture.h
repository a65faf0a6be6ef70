#pragma once
// Running LUInstaller with a listening socket handed over as systemd would
// (LISTEN_FDS/LISTEN_PID), and clients in temporary bundles.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/foundation/task.h"
#include "test_support.h"

namespace installer_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kLabel = "com.orvanelabs.LUInstaller";

inline std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline void writeText(const fs::path& p, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

inline std::string infoPlist(const std::string& identifier)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
           "<key>CFBundleName</key><string>Lumiret</string>\n</dict>\n</plist>\n";
}

// A folder with the test client as "Lumiret" and an Info naming identifier.
inline fs::path makeBundle(const fs::path& where, const std::string& identifier = "com.orvanelabs.Lumiret")
{
    fs::create_directories(where);
    ::chmod(where.c_str(), 0755);
    fs::copy_file(env("LUMIRET_TEST_CLIENT"), where / "Lumiret", fs::copy_options::overwrite_existing);
    ::chmod((where / "Lumiret").c_str(), 0755);
    writeText(where / "Info.plist", infoPlist(identifier));
    return where;
}

// One running helper on its own socket folder.
class Installer {
public:
    // unitText: the "<label>.service" the helper reads its job from; extra
    // options go on its command line.
    // extraEnv: "NAME=value" for the helper (a private system bus, say).
    Installer(const fs::path& folder, const std::string& unitText, std::vector<std::string> options = {},
              std::vector<std::string> extraEnv = {})
        : folder_(folder)
    {
        fs::create_directories(folder_ / "run");
        fs::create_directories(folder_ / "units");
        ::chmod((folder_ / "run").c_str(), 0755);
        writeText(folder_ / "units" / (kLabel + ".service"), unitText);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (folder_ / "run" / (kLabel + ".sock")).string();
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
            return;
        ::chmod(path.c_str(), 0666);

        std::vector<std::string> args{env("LUMIRET_INSTALLER"), "-unitdir", (folder_ / "units").string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Everything the child needs is made before fork.
        std::vector<std::string> envs{"LISTEN_FDS=1", "ASAN_OPTIONS=detect_leaks=0"};
        envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
        char pidText[32] = "LISTEN_PID=";
        std::vector<char*> envp;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(pidText);
        envp.push_back(nullptr);
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child's pid, written without the allocator.
            pid_t me = ::getpid();
            char digits[16];
            int n = 0;
            do {
                digits[n++] = static_cast<char>('0' + me % 10);
                me /= 10;
            } while (me);
            char* at = pidText + 11;
            while (n)
                *at++ = digits[--n];
            *at = '\0';
            if (fd != 3) {
                ::dup2(fd, 3);
                ::close(fd);
            } else {
                ::fcntl(3, F_SETFD, 0);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fd);
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }

    ~Installer()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            waitExit(10);
        }
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    // Exit status, or nothing while it still runs after the bound.
    std::optional<int> waitExit(double seconds)
    {
        if (status_)
            return status_;
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || ::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
            return std::nullopt;
        int st = 0;
        if (::waitpid(pid_, &st, 0) != pid_)
            return std::nullopt;
        exited_ = Clock::now();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    double secondsFromStartToExit() const { return std::chrono::duration<double>(exited_ - started_).count(); }
    double secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }
    Clock::time_point started() const { return started_; }
    Clock::time_point exited() const { return exited_; }
    fs::path socketFolder() const { return folder_ / "run"; }
    bool running() const { return pid_ > 0; }

    // Runs the client program at clientPath with the request; its output
    // line. With asUser, the client runs as that user (through setpriv).
    std::string request(const fs::path& clientPath, const std::string& type, std::vector<std::string> extra = {},
                        std::optional<uid_t> asUser = std::nullopt) const
    {
        std::vector<std::string> args{socketFolder().string(), kLabel, type};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string program = clientPath.string();
        if (asUser) {
            const std::string id = std::to_string(*asUser);
            args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        auto out = OV::outputStringForTaskAtPath(program, args, true);
        // The socket layer may log around the answer; the answer is marked.
        const std::string text = out.value_or("");
        size_t at = text.find("ANSWER: ");
        if (at == std::string::npos)
            return "(no answer)";
        size_t end = text.find('\n', at);
        return text.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    Clock::time_point started_, exited_;
};

// The option that makes the helper serve bundles in these folders.
inline std::vector<std::string> servedBundles(const std::vector<fs::path>& folders)
{
    std::string list;
    for (const auto& f : folders)
        list += (list.empty() ? "" : ":") + f.string();
    return {"-bundledir", list};
}

// A private folder under a root-only base (the helper refuses bundles in
// /tmp); nothing when this build has no such place.
inline std::unique_ptr<lutest::TempDir> rootOnlyDir()
{
    const std::string base = lutest::root_only_base();
    if (base.empty())
        return nullptr;
    return std::make_unique<lutest::TempDir>(base);
}

inline std::string serviceUnit(const std::string& program, std::optional<int> timeOut)
{
    std::string text = "[Service]\nExecStart=" + program + "\n";
    if (timeOut)
        text += "X-TimeOut=" + std::to_string(*timeOut) + "\n";
    return text;
}

}  // namespace installer_test
