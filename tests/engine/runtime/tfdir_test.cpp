/*
 * Checks the folder objects of tfdir.h against a temporary directory: which names a root or a
 * child accepts, how file paths are built, and how numbered files and streams behave. One root and
 * one child are made first and shared by a table of cases, each comparing the text its lambda
 * returns with an expected string. Some cases lean on folders and files left by earlier ones, so
 * the order of the table matters. At the end both folders are freed and the current root is
 * checked again.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "engine/runtime/error_list.h"
#include "engine/runtime/file.h"
#include "engine/runtime/tfdir.h"

using lutest::TempDir;

namespace {

// Copies the error list into a std::string so that the C string can be freed here. A null text
// turns into "(null)" and so shows up in a failed comparison.
std::string errors()
{
    char* s = error_list_string();
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// "none [codes]" for a refused folder, else its path.
std::string made(TfDir* parent, const char* name, TfDir** keep = nullptr)
{
    // Cleared first, so the codes in a "none [560]" result come from this call alone.
    clear_errors();
    TfDir* d = tf_new(parent, name);
    if (!d)
        return "none " + errors();
    // The path is copied before the folder can be freed below. With keep the caller takes over the
    // folder and has to free it.
    std::string path = tf_path(d);
    if (keep)
        *keep = d;
    else
        tf_free(&d);
    return path;
}

// Gives the permission bits as a plain number. The cases print it in decimal, so a private folder
// with mode 0700 reads "448" (7 * 64). A failed stat gives -1, which no real mode equals.
int mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(TfDir, RootChildAndNumberedFileRules)
{
    TempDir t;
    // Two levels deep, so making the root has to create the parent folder as well.
    const std::string ws = t / "Lumiret/LumiretWorkspace";
    TfDir* root = nullptr;
    TfDir* slot = nullptr;
    ASSERT_EQ(made(nullptr, ws.c_str(), &root), ws);
    ASSERT_EQ(made(root, "Scan.01", &slot), ws + "/Scan.01");

    // The expected strings are built together with the table, but each lambda runs when the loop
    // reaches it. A case therefore sees what the cases before it did on disk.
    struct Case {
        const char* rule;
        std::function<std::string()> actual;
        std::string expected;
    };
    const Case cases[] = {
        // Roots.
        {"root folder made with parents, private", [&] { return std::to_string(mode_of(ws)); }, "448"},
        {"root with a relative name", [&] { return made(nullptr, "Scan.01"); }, "none [560]"},
        {"root ending in a slash", [&] { return made(nullptr, (ws + "/").c_str()); }, "none [560]"},
        {"lone slash is a root", [&] { return made(nullptr, "/"); }, "/"},
        {"first root stays current", [&] { return std::string(tf_path(tf_current())); }, ws},
        {"file in a root that ends in a slash",
         [&] {
             // This root already ends in a slash, so joining must not add a second one: the result
             // is "/cat.db", not "//cat.db".
             TfDir* d = tf_new(nullptr, "/");
             std::string p = tf_file_path_u8(d, "cat.db").str();
             tf_free(&d);
             return p;
         },
         "/cat.db"},
        {"moving a root", [&] {
             TfDir* d = tf_new(nullptr, "/");
             // The new path ends in a slash and the file path still gets a single one. The final 0
             // in the expected text comes from exists() and shows that moving a root makes no
             // folder on disk.
             int r = tf_set_path(d, (t.path() + "/moved/").c_str());
             std::string file = tf_file_path_u8(d, "cat.db").str();
             std::string p = std::to_string(r) + " " + file + " " + std::to_string(exists(t / "moved"));
             tf_free(&d);
             return p;
         },
         "0 " + t.path() + "/moved/cat.db 0"},
        {"moving a child or to a relative path",
         [&] {
             clear_errors();
             // Both moves are refused, the first because slot is a child, the second because the
             // path is relative. The two results print as "-1-1", the repeated code is folded into
             // "[2*563]", and the path of slot stays as it was.
             int a = tf_set_path(slot, "/elsewhere");
             int b = tf_set_path(root, "relative");
             return std::to_string(a) + std::to_string(b) + " " + errors() + " " + tf_path(slot);
         },
         "-1-1 [2*563] " + ws + "/Scan.01"},
        // Children.
        {"child with an absolute name", [&] { return made(root, "/abs"); }, "none [560]"},
        {"child ending in a slash", [&] { return made(root, "Scan.02/"); }, "none [560]"},
        {"child of a child", [&] { return made(slot, "FAT32.0"); }, ws + "/Scan.01/FAT32.0"},
        {"child folder is private", [&] { return std::to_string(mode_of(ws + "/Scan.01/FAT32.0")); }, "448"},
        {"root of a child", [&] { return std::string(tf_root_path(slot)); }, ws},
        {"file path as a new text",
         [&] {
             // The returned text belongs to the caller, hence the copy and the free.
             char* p = tf_file_path(slot, "context");
             std::string s = p;
             free(p);
             return s;
         },
         ws + "/Scan.01/context"},
        {"clipped file path",
         [&] {
             // Eight bytes hold seven characters and the terminating zero, so the expected text is
             // the first seven characters of ws.
             char buf[8];
             get_file_path(slot, "context", buf, sizeof buf);
             return std::string(buf);
         },
         ws.substr(0, 7)},
        {"empty name is no path", [&] { return tf_file_path_u8(slot, "").str(); }, ""},
        {"unlink of an empty name", [&] { return std::to_string(tf_unlink(slot, "")); }, "-1"},
        {"a folder exists", [&] { return std::to_string(tf_file_exists(root, "Scan.01")); }, "0"},
        {"a missing file does not", [&] { return std::to_string(tf_file_exists(slot, "nothing")); }, "-1"},
        // Numbered files.
        {"numbered file written",
         [&] {
             // The number becomes the file name in decimal, which is why the size is asked for
             // under "3". The file is closed before that, so the three bytes are on disk.
             File* f = tf_open_numbered(slot, 3, "wb");
             if (!f)
                 return std::string("no file");
             file_write_full(f, "run", 3);
             file_free(&f);
             return std::to_string(tf_file_size(slot, "3"));
         },
         "3"},
        {"numbered file renamed",
         [&] {
             // Needs the file "3" from the case before. The expected "0-1run" is the result 0,
             // then -1 because the old name is gone, then the content. The stream case below reads
             // run.a again.
             int r = tf_rename_numbered(slot, 3, "run.a");
             int old = tf_file_exists(slot, "3");
             return std::to_string(r) + std::to_string(old) + lutest::read_file(ws + "/Scan.01/run.a");
         },
         "0-1run"},
        {"numbered file deleted",
         [&] {
             // "10-1" reads as 1 for the file being there, 0 for the unlink and -1 for the lookup
             // afterwards.
             File* f = tf_open_numbered(slot, 12, "wb");
             file_free(&f);
             bool there = exists(ws + "/Scan.01/12");
             int r = tf_unlink_numbered(slot, 12);
             int after = tf_file_exists(slot, "12");
             return std::to_string(there) + std::to_string(r) + std::to_string(after);
         },
         "10-1"},
        {"stream over a file of the folder",
         [&] {
             auto s = tf_open_stream(slot, "run.a", OV::ByteStream::Read);
             char buf[4] = {0};
             return s ? std::string(buf, static_cast<size_t>(s->read(buf, 3))) : std::string("none");
         },
         "run"},
        {"stream over a missing file", [&] { return std::to_string(!tf_open_stream(slot, "gone", 1)); }, "1"},
    };
    // EXPECT rather than ASSERT, so one broken rule does not hide the results of the later cases.
    for (const auto& c : cases)
        EXPECT_EQ(c.actual(), c.expected) << c.rule;

    tf_free(&slot);
    tf_free(&root);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(tf_current(), nullptr);
    EXPECT_TRUE(exists(ws + "/Scan.01"));  // freeing leaves the folder
    // With the first root freed there is no current one, so this root takes the place. The roots
    // made in the table did not, because the first was still alive then.
    TfDir* next = tf_new(nullptr, (t.path() + "/next").c_str());
    EXPECT_EQ(tf_current(), next);
    tf_free(&next);
    // Leaves no codes behind for a test that runs later in the same process.
    clear_errors();
}
