#include <gtest/gtest.h>

#include "helpers/installer/job_server.h"
#include "installer_fixture.h"

using namespace installer_test;

namespace {

// "removeSelf_" removes the program it judged when the request came, and
// nothing else: a program blessed at that path before the late answer (a
// new file renamed over the old), a link put there, or another file stays.
TEST(RemoveSelf, RemovesOnlyTheProgramItJudged)
{
    lutest::TempDir dir;
    const fs::path program = fs::path(dir.path()) / "com.orvanelabs.LUInstaller";
    struct Case {
        const char* what;
        void (*meanwhile)(const fs::path& program);
        bool removed;
    };
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, true},
        {"a new blessing renamed over it",
         [](const fs::path& p) {
             writeText(p.string() + ".new", "#!/bin/true\n", 0755);
             fs::rename(p.string() + ".new", p);
         },
         false},
        {"a link to it put in its place",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".old");
             fs::create_symlink(p.string() + ".old", p);
         },
         false},
        {"already gone", [](const fs::path& p) { fs::remove(p); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(program, "#!/bin/false\n", 0755);
        auto judged = OV::judgeProgram(program.string());
        ASSERT_TRUE(judged.has_value());
        c.meanwhile(program);
        const bool there = fs::exists(fs::symlink_status(program));
        EXPECT_EQ(OV::removeJudgedProgram(*judged), c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(program)), there && !c.removed);
        fs::remove(program);
        fs::remove(program.string() + ".old");
    }
    // A set-user-id program loses the bit before it goes: a copy somebody
    // kept open does not run with it.
    writeText(program, "#!/bin/false\n", 04755);
    const int kept = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    auto judged = OV::judgeProgram(program.string());
    ASSERT_TRUE(judged.has_value());
    EXPECT_TRUE(OV::removeJudgedProgram(*judged));
    struct stat st {};
    ASSERT_EQ(::fstat(kept, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(kept);

    EXPECT_FALSE(OV::judgeProgram((fs::path(dir.path()) / "missing").string()).has_value());
    EXPECT_FALSE(OV::judgeProgram("relative").has_value());
}

}  // namespace
