/*
 * Tests the files that blessing the installer service writes, and what cmake --install puts in
 * place. The first test looks for fragments in the generated unit and action texts. The install
 * tests stage one component each under a temporary DESTDIR and examine the result. The last test
 * runs the real installer program as root with its target folders moved into a scratch folder: it
 * blesses, removes the blessing, then tries blessings that must be refused. Tests that lack the
 * environment or the rights they need are skipped.
 */
#include <gtest/gtest.h>

#include "helpers/installer/bless.h"
#include "helpers/installer/job_server.h"
#include "platform/install/service_job.h"
#include "installer_fixture.h"

using namespace installer_test;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string readText(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Blessing, UnitTexts)
{
    const std::string socket = OV::installer::socketUnitText(kLabel);
    // The fragments include the line's end, so a value with anything more behind it would not
    // match.
    EXPECT_NE(socket.find("ListenStream=/run/lumiret/" + kLabel + ".sock\n"), std::string::npos);
    // Mode 0666 lets any local user connect; whom the service then serves is decided after the
    // connection is made.
    EXPECT_NE(socket.find("SocketMode=0666\n"), std::string::npos);
    const std::string service = OV::installer::serviceUnitText(kLabel, "/usr/libexec/lumiret/" + kLabel);
    EXPECT_NE(service.find("ExecStart=/usr/libexec/lumiret/" + kLabel + "\n"), std::string::npos);
    const std::string action = OV::installer::polkitActionText(kLabel, "/opt/A&B/LUInstaller", "Lumiret");
    EXPECT_NE(action.find("<message>Install Lumiret</message>"), std::string::npos);
    EXPECT_NE(action.find("<message>Uninstall Lumiret</message>"), std::string::npos);
    // With auth_admin_keep polkit asks for an administrator's password and remembers the
    // authorization for a short while.
    EXPECT_NE(action.find("auth_admin_keep"), std::string::npos);
    // The path holds an ampersand to show that it is escaped for XML.
    EXPECT_NE(action.find(">/opt/A&amp;B/LUInstaller<"), std::string::npos);
    for (const std::string& id : {OV::installer::kBlessAction, OV::installer::kUnblessAction,
                                  OV::installer::kUninstallAction})
        EXPECT_NE(action.find("<action id=\"" + id + "\">"), std::string::npos) << id;
    // pkexec chooses an action by the program's path and its first argument, which lets one
    // program have separate actions for -bless and -unbless.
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
    // relative_path drops the leading slash. Joining a path with an absolute one discards the left
    // side, so "/tmp/x" / "/usr/share" would be "/usr/share", outside the staged tree.
    const fs::path file = fs::path(dir.path()) / fs::path(env("LUMIRET_POLKIT_ACTIONS_DIR")).relative_path() /
                          (kLabel + ".policy");
    // The expected path has no DESTDIR in it: the action must name the place where the program
    // finally lives, not the staging folder.
    EXPECT_EQ(readText(file),
              OV::installer::polkitActionText(kLabel, env("LUMIRET_APP_FOLDER") + "/LUInstaller", "Lumiret"));
}

// cmake --install puts the application where a user finds it: an entry in
// the desktop's menu that validates, the icon at the theme's sizes, and the
// commands "lumiret" and "lumiret-scan" on the PATH, which run the
// installed programs.
TEST(Installing, TheDesktopEntryIconsAndCommands)
{
    const std::string cmake = env("LUMIRET_CMAKE"), prefix = env("LUMIRET_INSTALL_PREFIX");
    if (cmake.empty() || env("LUMIRET_APP_FOLDER").empty() || prefix.empty())
        GTEST_SKIP() << "run by ctest";
    lutest::TempDir dir;
    std::string out;
    ASSERT_EQ(lutest::run({"env", "DESTDIR=" + dir.path(), cmake, "--install", env("LUMIRET_BINARY_DIR"),
                           "--component", "application"},
                          &out),
              0)
        << out;
    const fs::path root = fs::path(dir.path()) / fs::path(prefix).relative_path();
    const fs::path app = fs::path(dir.path()) / fs::path(env("LUMIRET_APP_FOLDER")).relative_path();

    const fs::path entry = root / "share/applications/com.orvanelabs.Lumiret.desktop";
    const std::string text = readText(entry);
    // The newline in front ties each key to the start of a line, so that "GenericName=Lumiret"
    // would not pass for "Name=Lumiret".
    for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Lumiret\n", "\nExec=lumiret\n",
                             "\nIcon=com.orvanelabs.Lumiret\n", "\nCategories=Utility;\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_NE(text.find("\nComment="), std::string::npos) << text;
    if (lutest::have_program("desktop-file-validate")) {
        std::string said;
        EXPECT_EQ(lutest::run({"desktop-file-validate", entry.string()}, &said), 0) << said;
        // The validator can print warnings and still exit with 0, so its output must be empty as
        // well.
        EXPECT_EQ(said, "");
    } else {
        ADD_FAILURE() << "desktop-file-validate is missing: scripts/setup installs it";
    }

    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        const std::string size_text = std::to_string(size) + "x" + std::to_string(size);
        const std::string png = readText(root / "share/icons/hicolor" / size_text / "apps/com.orvanelabs.Lumiret.png");
        // Width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk
        // type, then 4 for each number. The reads below rely on this length.
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        // PNG stores numbers with the high byte first. The cast to uint8_t matters where char is
        // signed: the 128 icon has the byte 0x80, which would otherwise widen to 0xFFFFFF80.
        auto be32 = [&](size_t at) {
            return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
                   (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
        };
        EXPECT_EQ(be32(16), static_cast<uint32_t>(size));  // IHDR width
        EXPECT_EQ(be32(20), static_cast<uint32_t>(size));  // and height
    }

    // Links to the programs in the application's folder, relative, so the
    // staged tree holds together wherever it is.
    for (const auto& [command, program] : {std::pair<std::string, std::string>{"lumiret", "Lumiret"},
                                           {"lumiret-scan", "lumiret-scan"}}) {
        SCOPED_TRACE(command);
        const fs::path link = root / "bin" / command;
        // Asserted because read_symlink throws on anything that is not a link.
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::path(fs::read_symlink(link)).is_relative());
        EXPECT_TRUE(fs::equivalent(link, app / program));
    }
    std::string version;
    EXPECT_EQ(lutest::run({(root / "bin/lumiret-scan").string(), "--version"}, &version), 0) << version;
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(version.rfind("lumiret-scan ", 0), 0u) << version;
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
    // The umask can take bits away from a new folder, so the mode is set explicitly afterwards.
    fs::create_directories(bundle);
    ::chmod(bundle.c_str(), 0755);
    // The test works on a copy of the installer, since it changes the owner further down.
    fs::copy_file(env("LUMIRET_INSTALLER"), bundle / "LUInstaller");
    ::chmod((bundle / "LUInstaller").c_str(), 0755);
    // These options keep the run out of the system's own folders. Removal gets the same ones, or
    // it would look for the files elsewhere.
    const std::vector<std::string> places{"-libexecdir", (root / "libexec").string(), "-unitdir",
                                          (root / "units").string(), "-polkitdir", (root / "actions").string()};
    auto bless = [&]() {
        std::vector<std::string> args{"-bless"};
        args.insert(args.end(), places.begin(), places.end());
        // Starts at -1 so that a run which sets no status is taken neither for success (0) nor for
        // a refusal (1).
        int status = -1;
        std::string out;
        EXPECT_TRUE(OV::runTaskAtPath((bundle / "LUInstaller").string(), args, std::nullopt, &status, &out, true));
        return status;
    };

    ASSERT_EQ(bless(), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root / "libexec" / kLabel).c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so 0755 also shows that none of
    // them is set.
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
    // The key has no leading dash, which is the form the option parser delivers.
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
        // The removal above left no copy behind, so its absence after each refusal shows that this
        // run wrote none. Mode 0775 is writable by the group alone, and that is already enough to
        // be refused.
        EXPECT_EQ(bless(), 1) << std::oct << mode;
        EXPECT_FALSE(fs::exists(root / "libexec" / kLabel));
    }
    ::chmod(bundle.c_str(), 0755);
    ::chown((bundle / "LUInstaller").c_str(), 65534, 65534);
    // The folder is back at 0755 and still root's, so the program's own owner is what gets this
    // blessing refused.
    EXPECT_EQ(bless(), 1);
}

}  // namespace
