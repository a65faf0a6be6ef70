/*
 * Packs folders into bundles, reads single items back and extracts them, checking results on disk.
 * FarTest goes through the real writer, once plain and once gzip, and compares the extracted tree
 * with the source. The other tests mostly use Raw, which assembles bundles byte by byte and so can
 * produce broken ones the writer would not. A bundle is a 24-byte header and a run of blocks
 * closed by an end block, where a file is a name block followed by a data block. The helper tree
 * turns a folder into a map, so that a whole extraction is compared at once.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/runtime/darray.h"
#include "engine/runtime/far.h"
#include "engine/runtime/file.h"

using lutest::TempDir;

namespace {

// Every entry below root: "d" for a folder, else the file's content.
void walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out)
{
    DIR* d = opendir((root + "/" + rel).c_str());
    // A folder that cannot be opened adds nothing, so a missing root looks the same as an empty
    // one.
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat keeps the walk from descending through links to folders; a link is entered as a
        // file instead.
        lstat((root + "/" + r).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[r] = "d";
            walk(root, r, out);
        } else {
            out[r] = lutest::read_file(root + "/" + r);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> tree(const std::string& root)
{
    std::map<std::string, std::string> out;
    walk(root, "", out);
    return out;
}

std::string item(const std::string& bundle, const char* name)
{
    DArray* a = far_read_item(bundle.c_str(), name, nullptr);
    // "(none)" stands for a null result. An item that is merely not found gives an empty string,
    // so it cannot be told from an empty file here.
    std::string out = a ? std::string(reinterpret_cast<char*>(a->data), a->count) : "(none)";
    darray_free(a);
    return out;
}

// Hand-made bundles for the malformed and hostile cases.
struct Raw {
    std::string bytes;

    Raw()
    {
        // Three fields of eight bytes each. The length is given explicitly because the literal
        // contains zero bytes, at which a plain C string would end.
        bytes.assign("FileArch\x01\x00\0\0\0\0\0\0VH3scan\0", 24);
    }
    // A block head is 32 bytes: "Blk" and a zero, a kind of exactly four characters, 16 zero bytes
    // and the payload length. Passing a length overrides the real size, which lets a test claim
    // more data than follows.
    Raw& block(const char* kind, const std::string& payload, uint64_t length = UINT64_MAX)
    {
        if (length == UINT64_MAX)
            length = payload.size();
        std::string h("Blk\0", 4);
        h += kind;
        h.append(16, '\0');
        // Writes the length with its highest byte first: 9 becomes seven zero bytes and then 09.
        for (int i = 7; i >= 0; --i)
            h += static_cast<char>(length >> (8 * i));
        bytes += h + payload;
        return *this;
    }
    // The terminating zero is part of the name's payload and is counted in its length.
    Raw& dir(const std::string& name) { return block("dnam", name + '\0'); }
    Raw& file(const std::string& name, const std::string& content)
    {
        return block("fnam", name + '\0').block("fdat", content);
    }
    Raw& eof() { return block("eof ", ""); }
};

class FarTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ws = tmp / "Workspace";
        mkdir(ws.c_str(), 0755);
        std::string scan = ws + "/Scan.01";
        mkdir(scan.c_str(), 0755);
        mkdir((scan + "/FAT.0").c_str(), 0755);
        mkdir((scan + "/empty").c_str(), 0755);
        lutest::write_file(scan + "/context", "arch context");
        lutest::write_file(scan + "/FAT.0/zero", "");
        std::string big(100000, '\0');  // several copy chunks
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 31 + i / 7);
        lutest::write_file(scan + "/FAT.0/cat.db", big);
        // A link in the scan folder is not followed when packing.
        symlink("/etc", (scan + "/link").c_str());
    }

    // A saved-scan bundle: "ScanInfoList" first, then the scan folder.
    std::string save(int file_type, bool size_only = false, int64_t* total = nullptr)
    {
        std::string bundle = tmp / "saved.scans";
        // The second argument is the base folder that entry names are made relative to, so the
        // scan is stored as "Scan.01/..." and not with its full path.
        Far* far = far_new(bundle.c_str(), ws.c_str());
        EXPECT_NE(far, nullptr);
        // Has to be set before anything is added, since it decides whether file contents are
        // written.
        far->size_only = size_only;
        EXPECT_EQ(far_write_header(far, file_type, "VH3scan"), 0);
        DArray* info = darray_new(0, 0);
        darray_append(info, "scan info", 9);
        EXPECT_EQ(far_add_data(far, "ScanInfoList", info), 0);
        // far_add_data leaves the array with the caller, so it is freed here.
        darray_free(info);
        EXPECT_EQ(far_add_path(far, (ws + "/Scan.01").c_str(), 1), 0);
        EXPECT_EQ(far_write_eof(far), 0);
        if (total)
            *total = far->total;
        // total must be read before this call, which frees the object and sets the pointer to
        // null.
        far_free(&far);
        EXPECT_EQ(far, nullptr);
        return bundle;
    }

    TempDir tmp;
    std::string ws;
};

TEST_P(FarTest, SavedScanReadsBackItemByItemAndExtractsIdentically)
{
    std::string bundle = save(GetParam());
    std::string head = lutest::read_file(bundle).substr(0, 8);
    // A gzip stream starts with 1F 8B. The readers below get only the path, so they have to
    // recognise the compression from the file itself.
    if (GetParam() == FILE_TYPE_GZIP)
        EXPECT_EQ(head.substr(0, 2), "\x1f\x8b");
    else
        EXPECT_EQ(head, "FileArch");

    EXPECT_EQ(item(bundle, "ScanInfoList"), "scan info");
    EXPECT_EQ(item(bundle, "List"), "scan info");  // a plain suffix match
    EXPECT_EQ(item(bundle, "Scan.01/context"), "arch context");
    EXPECT_EQ(item(bundle, "cat.db"), lutest::read_file(ws + "/Scan.01/FAT.0/cat.db"));
    EXPECT_EQ(item(bundle, "zero"), "");
    EXPECT_EQ(item(bundle, "missing"), "");

    std::string dest = tmp / "dest";
    mkdir(dest.c_str(), 0755);
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), 0);
    // The source tree is the reference: the unfollowed link is taken out and the named item, which
    // never was a file in the workspace, is put in.
    auto expected = tree(ws);
    expected.erase("Scan.01/link");
    expected["ScanInfoList"] = "scan info";
    EXPECT_EQ(tree(dest), expected);
}

TEST_P(FarTest, SizeOnlyModeCountsFileSizes)
{
    int64_t total = 0;
    std::string bundle = save(GetParam(), true, &total);
    // "cat.db" has 100000 bytes, "context" 12 and "zero" none. The 9 bytes of named data are not
    // part of the total.
    EXPECT_EQ(total, 100000 + 12);
    // Folders and named data are written; files are only counted.
    EXPECT_EQ(item(bundle, "ScanInfoList"), "scan info");
    std::string dest = tmp / "dest";
    mkdir(dest.c_str(), 0755);
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"ScanInfoList", "scan info"},
                                                              {"Scan.01", "d"},
                                                              {"Scan.01/FAT.0", "d"},
                                                              {"Scan.01/empty", "d"}}));
}

INSTANTIATE_TEST_SUITE_P(PlainAndGzip, FarTest, ::testing::Values(FILE_TYPE_STDIO, FILE_TYPE_GZIP));

TEST(Far, EntryNamesAreRelativeToTheBaseOrLoseTheirLeadingSlash)
{
    TempDir tmp;
    mkdir((tmp / "base").c_str(), 0755);
    lutest::write_file(tmp / "base/inside", "1");
    lutest::write_file(tmp / "outside", "2");
    std::string bundle = tmp / "b.far";
    // The "/." at the end of the base must not matter: the entry still comes out as plain
    // "inside".
    Far* far = far_new(bundle.c_str(), (tmp / "base/.").c_str());
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(far_write_header(far, FILE_TYPE_STDIO, "t"), 0);
    EXPECT_EQ(far_add_path(far, (tmp / "base/inside").c_str(), 0), 0);
    EXPECT_EQ(far_add_path(far, (tmp / "outside").c_str(), 0), 0);
    // A path that does not exist is reported with -1 and leaves no entry, so the bundle can still
    // be finished.
    EXPECT_EQ(far_add_path(far, (tmp / "nothing").c_str(), 0), -1);
    EXPECT_EQ(far_write_eof(far), 0);
    far_free(&far);

    File* f = far_open(bundle.c_str());
    ASSERT_NE(f, nullptr);
    std::vector<std::string> names;
    int kind;
    int64_t length;
    while (far_next_block(f, &kind, &length) == 0 && kind != FAR_EOF) {
        std::string payload(static_cast<size_t>(length), '\0');
        // Reads each payload in full, whatever its kind, before the next block head is asked for.
        ASSERT_EQ(file_read_full(f, payload.data(), static_cast<int32_t>(length)), 0);
        if (kind == FAR_FNAM)
            names.push_back(payload.c_str());
    }
    file_free(&f);
    char* real = realpath(tmp.path().c_str(), nullptr);
    // The base does not contain "outside", so its resolved absolute path is stored; real + 1 skips
    // the leading slash.
    EXPECT_EQ(names, (std::vector<std::string>{"inside", std::string(real + 1) + "/outside"}));
    free(real);
}

TEST(Far, ReadItemLimitsAndMalformedBundles)
{
    TempDir tmp;
    struct Case {
        const char* what;
        Raw raw;
        // want is the item name asked for, and expected is the content it should give.
        const char* want;
        std::string expected;
    };
    // One byte above 10 MiB. The case with the false length claims only 5 MiB, so there it is the
    // missing data that counts and not this limit.
    std::string over(10 * 1024 * 1024 + 1, 'x');
    Case cases[] = {
        {"found after folders and other files", Raw().dir("Scan.01").file("Scan.01/a", "A").file("ScanInfoList", "I").eof(),
         "ScanInfoList", "I"},
        {"item just over 10 MiB", Raw().file("big", over).eof(), "big", ""},
        {"length claimed beyond the end", Raw().block("fnam", std::string("x\0", 2)).block("fdat", "abc", 5 << 20), "x",
         ""},
        {"fdat without a name", Raw().block("fdat", "abc").file("x", "X").eof(), "x", ""},
        {"name longer than 1024 bytes", Raw().file(std::string(1100, 'n'), "N").file("x", "X").eof(), "x", ""},
        {"unknown block kind", Raw().block("fnam", std::string("x\0", 2)).block("junk", "X"), "x", ""},
    };
    for (Case& c : cases) {
        std::string bundle = tmp / "b.far";
        lutest::write_file(bundle, c.raw.bytes);
        EXPECT_EQ(item(bundle, c.want), c.expected) << c.what;
    }

    // A bundle that cannot be opened hands the given array back untouched.
    DArray* a = darray_new(0, 0);
    darray_append(a, "keep", 4);
    // The same pointer has to come back. A caller that passes its own array still owns it after a
    // failed read.
    EXPECT_EQ(far_read_item((tmp / "absent").c_str(), "x", a), a);
    EXPECT_EQ(a->count, 4);
    darray_free(a);
}

struct Calls {
    std::vector<std::string> seen;
    int answer_dir = 0;
    int answer_file = 0;
    std::string rename_from, rename_to;  // rewrite paths holding rename_from
};

// Notes the entry under its original name, then may rewrite the path in the caller's buffer, which
// holds size bytes. The return value tells the extraction how to go on.
int record(void* user, char* path, int size, int kind, int64_t bytes)
{
    Calls* c = static_cast<Calls*>(user);
    std::string p = path;
    c->seen.push_back(std::to_string(kind) + ":" + p.substr(p.rfind('/') + 1));
    if (!c->rename_from.empty()) {
        size_t at = p.find(c->rename_from);
        if (at != std::string::npos) {
            p.replace(at, c->rename_from.size(), c->rename_to);
            snprintf(path, static_cast<size_t>(size), "%s", p.c_str());
        }
    }
    return kind == FAR_DNAM ? c->answer_dir : c->answer_file;
}

TEST(Far, ExtractionCallbackSkipsStopsAndRenames)
{
    TempDir tmp;
    std::string bundle = tmp / "b.far";
    lutest::write_file(bundle, Raw().dir("Scan.03").dir("Scan.03/FAT.0").file("Scan.03/FAT.0/cat.db", "C")
                                   .file("Scan.03/context", "X").eof().bytes);
    std::string dest = tmp / "dest";

    // FAR_STOP_AFTER still creates the entry it was returned for, FAR_STOP_NOW does not, and both
    // come back as the result of the extraction. A renamed path is checked again after the
    // callback, so "../Scan.05" fails with -1.
    struct Case {
        const char* what;
        int answer_dir, answer_file;
        std::string rename_to;
        int result;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"skip every file", 0, FAR_SKIP_FILE, "", 0, {{"Scan.03", "d"}, {"Scan.03/FAT.0", "d"}}},
        {"stop after the first entry", FAR_STOP_AFTER, 0, "", FAR_STOP_AFTER, {{"Scan.03", "d"}}},
        {"stop at once", FAR_STOP_NOW, 0, "", FAR_STOP_NOW, {}},
        {"skip folders: files still get their parents", FAR_SKIP_DIR, 0, "", 0,
         {{"Scan.03", "d"}, {"Scan.03/FAT.0", "d"}, {"Scan.03/FAT.0/cat.db", "C"}, {"Scan.03/context", "X"}}},
        {"rename into a free slot", 0, 0, "Scan.05", 0,
         {{"Scan.05", "d"}, {"Scan.05/FAT.0", "d"}, {"Scan.05/FAT.0/cat.db", "C"}, {"Scan.05/context", "X"}}},
        {"rename out of the destination", 0, 0, "../Scan.05", -1, {}},
    };
    for (const Case& c : cases) {
        // Each case needs an empty destination, because files left by the one before would block
        // the extraction.
        lutest::run({"rm", "-rf", dest});
        mkdir(dest.c_str(), 0755);
        Calls calls;
        calls.answer_dir = c.answer_dir;
        calls.answer_file = c.answer_file;
        if (!c.rename_to.empty()) {
            calls.rename_from = "Scan.03";
            calls.rename_to = c.rename_to;
        }
        EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), record, &calls), c.result) << c.what;
        EXPECT_EQ(tree(dest), c.expected) << c.what;
    }
    // The path "dest/../Scan.05" would have landed here, beside the destination, where tree(dest)
    // does not look.
    EXPECT_FALSE(lutest::run({"test", "-e", tmp / "Scan.05"}) == 0);

    Calls calls;
    lutest::run({"rm", "-rf", dest});
    mkdir(dest.c_str(), 0755);
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), record, &calls), 0);
    // One call per entry in bundle order. A file is announced once, with its data block's kind 3,
    // and not a second time for its name.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"1:Scan.03", "1:FAT.0", "3:cat.db", "3:context"}));
}

TEST(Far, ExtractionStaysInsideTheDestination)
{
    TempDir tmp;
    std::string dest = tmp / "dest";
    std::string outside = tmp / "outside";
    mkdir(outside.c_str(), 0755);
    struct Case {
        const char* what;
        Raw raw;
    } cases[] = {
        {"file ../x", Raw().file("../x", "evil").eof()},
        {"file a/../../x", Raw().dir("a").file("a/../../x", "evil").eof()},
        {"absolute file", Raw().file(outside + "/x", "evil").eof()},
        {"folder ../x", Raw().dir("../x").eof()},
        {"absolute folder", Raw().dir(outside + "/x").eof()},
        {"file through a link in the destination", Raw().file("link/x", "evil").eof()},
        {"folder through a link in the destination", Raw().dir("link/x").eof()},
        {"empty name", Raw().file("", "evil").eof()},
    };
    for (const Case& c : cases) {
        // rm removes the link itself and does not enter it, so "outside" survives from case to
        // case.
        lutest::run({"rm", "-rf", dest});
        mkdir(dest.c_str(), 0755);
        symlink(outside.c_str(), (dest + "/link").c_str());
        std::string bundle = tmp / "b.far";
        lutest::write_file(bundle, c.raw.bytes);
        EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), -1) << c.what;
        // An error code alone is not enough: the name must be refused before anything is written
        // through the link or the absolute path.
        EXPECT_TRUE(tree(outside).empty()) << c.what;
        // Both "../x" and "a/../../x" would end up as this file or folder next to the destination.
        EXPECT_FALSE(lutest::run({"test", "-e", tmp / "x"}) == 0) << c.what;
    }
}

TEST(Far, ExtractionRefusals)
{
    TempDir tmp;
    std::string dest = tmp / "dest";
    mkdir(dest.c_str(), 0755);
    std::string bundle = tmp / "b.far";
    lutest::write_file(bundle, Raw().file("x", "new").eof().bytes);

    EXPECT_EQ(far_extract(bundle.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(far_extract(bundle.c_str(), "", nullptr, nullptr), -1);
    // The destination must already exist; extraction does not create it.
    EXPECT_EQ(far_extract(bundle.c_str(), (tmp / "absent").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(far_extract((tmp / "absent").c_str(), dest.c_str(), nullptr, nullptr), -1);

    // An existing file is never replaced.
    lutest::write_file(dest + "/x", "mine");
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(lutest::read_file(dest + "/x"), "mine");

    // Without its end block, or with its content cut short, a bundle fails.
    unlink((dest + "/x").c_str());
    lutest::write_file(bundle, Raw().file("x", "new").bytes);
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), -1);
    // The failed run may have left "x" behind. Kept, it would make the next call fail as an
    // existing file and hide whether the cut content is noticed.
    unlink((dest + "/x").c_str());
    // The data block claims 1000 bytes and holds two.
    lutest::write_file(bundle, Raw().block("fnam", std::string("x\0", 2)).block("fdat", "ab", 1000).bytes);
    EXPECT_EQ(far_extract(bundle.c_str(), dest.c_str(), nullptr, nullptr), -1);
}

}  // namespace
