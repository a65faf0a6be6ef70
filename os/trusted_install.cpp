/*
 * Answers an install job through the hook if one is set, and otherwise by checking the helper file
 * beside the running executable, without installing anything. The hook is one atomic pointer
 * shared by the whole process, so threads may set and query it without a lock.
 */
#include "os/trusted_install.h"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "os/dirs.h"

namespace os {

namespace {
std::atomic<TrustedInstallHook> g_hook{nullptr};
}  // namespace

void set_trusted_install_hook(TrustedInstallHook hook)
{
    g_hook.store(hook);
}

bool trusted_install_hook_installed()
{
    return g_hook.load() != nullptr;
}

long runTrustedInstallJob(const char* label, bool uninstall, bool moveToTrash, std::string* why)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread clears the
    // hook meanwhile.
    if (TrustedInstallHook hook = g_hook.load())
        return hook(label, uninstall, moveToTrash, why);
    if (!label || uninstall)
        return ENOTCONN;
    std::string exe = executable_path();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return ENOTCONN;
    std::string helper = exe.substr(0, slash + 1) + kDeviceHelperName;
    struct stat st;
    if (::stat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(helper.c_str(), X_OK) != 0) {
        if (why)
            *why = "The device helper " + helper + " is missing or cannot be run. Reinstall the application.";
        return ENOTCONN;
    }
    return 0;
}

}  // namespace os
