// Runs the Qt classes' tests inside one QApplication. Settings, state and the
// runtime folder are private to the run; tests that need their own point the
// variables elsewhere for their duration.
#include <QApplication>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "app/app_controller.h"
#include "os/crash_handler.h"
#include "test_support.h"

int main(int argc, char** argv)
{
    // "--crash": the crashing program of the crash-report tests, which is
    // this one started again with the test's own state folder.
    if (argc == 2 && std::strcmp(argv[1], "--crash") == 0) {
        struct rlimit none {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (!os::install_crash_handler("Lumiret 2"))
            return 3;
        raise(SIGSEGV);
        return 4;
    }
    // The tests talk only to their own local servers.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    static lutest::TempDir root;
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        std::string dir = root / var;
        mkdir(dir.c_str(), 0700);
        setenv(var, dir.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The application object is the program's own, so that the main
    // window's tests see the controller it expects.
    AppController app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane Engineering, Inc."));
    QCoreApplication::setApplicationName(QStringLiteral("Lumiret 2"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
