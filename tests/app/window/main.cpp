// Runs the window's end-to-end test inside the real application object, on
// the X server that xvfb-run gives it. Everything the application keeps for
// its user (home, settings, workspace, state, the private runtime folder)
// lives in one fresh temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "app/app_controller.h"
#include "test_support.h"
#include "window_support.h"

int main(int argc, char** argv)
{
    static lutest::TempDir root;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string dir = root / var;
        mkdir(dir.c_str(), 0700);
        setenv(var, dir.c_str(), 1);
    }
    // No session bus (notifications are dropped), no desktop's own file
    // dialogs: the dialogs must be Qt's widgets, which the test answers.
    for (const char* var : {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME",
                            "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(var);
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    // The window draws with the raster engine; the X server's GL driver is
    // never needed, and its library keeps memory it never frees.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    if (std::string(getenv("QT_QPA_PLATFORM")) == "xcb" && !getenv("DISPLAY")) {
        std::fprintf(stderr, "no X server: run this test under xvfb-run (ctest does)\n");
        return 1;
    }

    AppController app(argc, argv);
    window_test::application = &app;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
