#include <gtest/gtest.h>

#include "helpers/installer/bless.h"
#include "helpers/installer/job_server.h"
#include "platform/install/service_job.h"
#include "installer_fixture.h"

using namespace installer_test;

namespace {

std::string readText(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Blessing, UnitTexts)
{
    const std::string socket = OV::installer::socketUnitText(kLabel);
    EXPECT_NE(socket.find("ListenStream=/run/lumiret/" + kLabel + ".sock\n"), std::string::npos);
    EXPECT_NE(socket.find("SocketMode=0666\n"), std::string::npos);
    const std::string service = OV::installer::serviceUnitText(kLabel, "/usr/libexec/lumiret/" + kLabel);
    EXPECT_NE(service.find("ExecStart=/usr/libexec/lumiret/" + kLabel + "\n"), std::string::npos);
    const std::string action = OV::installer::polkitActionText(kLabel, "/opt/A&B/LUInstaller", "Lumiret");
    EXPECT_NE(action.find("<message>Install Lumiret</message>"), std::string::npos);
    EXPECT_NE(action.find("<message>Uninstall Lumiret</message>"), std::string::npos);
    EXPECT_NE(action.find("auth_admin_keep"), std::string::npos);
    EXPECT_NE(action.find(">/opt/A&amp;B/LUInstaller<"), std::string::npos);
    for (const std::string& id : {OV::installer::kBlessAction, OV::installer::kUnblessAction,
                                  OV::installer::kUninstallAction})
        EXPECT_NE(action.find("<action id=\"" + id + "\">"), std::string::npos) << id;
    EXPECT_NE(action.find("exec.argv1\">-bless<"), std::string::npos);
    EXPECT_NE(action.find("exec.argv1\">-unbless<"), std::string::npos);
}

// The action file cmake --install puts where polkit reads it names the
// installed program and words the prompts as the blessing's own file does.
TEST(Blessing, TheInstalledActionFile)
{
    const std::string cmake = env("LUMIRET_CMAKE");
    if (cmake.empty() || env("LUMIRET_APP_FOLDER").empty())
        GTEST_SKIP() << "run by ctest";
    lutest::TempDir dir;
    std::string out;
    ASSERT_EQ(lutest::run({"env", "DESTDIR=" + dir.path(), cmake, "--install", env("LUMIRET_BINARY_DIR"),
                           "--component", "polkit"},
                          &out),
              0)
        << out;
    const fs::path file = fs::path(dir.path()) / fs::path(env("LUMIRET_POLKIT_ACTIONS_DIR")).relative_path() /
                          (kLabel + ".policy");
    EXPECT_EQ(readText(file),
              OV::installer::polkitActionText(kLabel, env("LUMIRET_APP_FOLDER") + "/LUInstaller", "Lumiret"));
}

TEST(Blessing, FromARootOwnedBundleOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "blessing runs as root";
    auto dir = rootOnlyDir();
    if (!dir)
        GTEST_SKIP() << "the build folder is not root-only";
    const fs::path root(dir->path());
    const fs::path bundle = root / "bundle";
    fs::create_directories(bundle);
    ::chmod(bundle.c_str(), 0755);
    fs::copy_file(env("LUMIRET_INSTALLER"), bundle / "LUInstaller");
    ::chmod((bundle / "LUInstaller").c_str(), 0755);
    const std::vector<std::string> places{"-libexecdir", (root / "libexec").string(), "-unitdir",
                                          (root / "units").string(), "-polkitdir", (root / "actions").string()};
    auto bless = [&]() {
        std::vector<std::string> args{"-bless"};
        args.insert(args.end(), places.begin(), places.end());
        int status = -1;
        std::string out;
        EXPECT_TRUE(OV::runTaskAtPath((bundle / "LUInstaller").string(), args, std::nullopt, &status, &out, true));
        return status;
    };

    ASSERT_EQ(bless(), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root / "libexec" / kLabel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(OV::embeddedBundleVersion((root / "libexec" / kLabel).string()).value_or(""), "1.0.1");
    EXPECT_EQ(readText(root / "units" / (kLabel + ".socket")), OV::installer::socketUnitText(kLabel));
    auto job = OV::readJobDictionary((root / "units").string(), kLabel);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->programArguments, (std::vector<std::string>{(root / "libexec" / kLabel).string()}));
    EXPECT_TRUE(fs::exists(root / "actions" / (kLabel + ".policy")));
    // The blessed copy's bundle is recorded as a place the service serves.
    EXPECT_EQ(readText(root / "libexec" / "bundle-folders"), bundle.string() + "\n");
    const auto served = OV::installer::trustedBundleFolders({{"libexecdir", (root / "libexec").string()}});
    EXPECT_NE(std::find(served.begin(), served.end(), bundle.string()), served.end());

    // Removal takes all of it away again.
    int status = -1;
    std::string out;
    std::vector<std::string> args{"-unbless"};
    args.insert(args.end(), places.begin(), places.end());
    ASSERT_TRUE(OV::runTaskAtPath((bundle / "LUInstaller").string(), args, std::nullopt, &status, &out, true));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(root / "libexec" / kLabel));
    EXPECT_FALSE(fs::exists(root / "units" / (kLabel + ".service")));
    EXPECT_FALSE(fs::exists(root / "libexec" / "bundle-folders"));

    // A bundle others may write into is refused, and nothing is written;
    // a sticky folder is no exception.
    for (mode_t mode : {0777, 01777, 0775}) {
        ::chmod(bundle.c_str(), mode);
        EXPECT_EQ(bless(), 1) << std::oct << mode;
        EXPECT_FALSE(fs::exists(root / "libexec" / kLabel));
    }
    ::chmod(bundle.c_str(), 0755);
    ::chown((bundle / "LUInstaller").c_str(), 65534, 65534);
    EXPECT_EQ(bless(), 1);
}

}  // namespace
