/*
 * Checks the file helpers (unique names, folder comparison, sizes, volume names, volume icons, C
 * strings) and the URL helpers (bookmarks, digests, application lookup, connection answers).
 * Nearly everything runs on small trees in a temporary folder, with a written mountinfo file in
 * place of the system's and a shell script in place of the desktop's tool. Within a test the steps
 * build on each other: files are added, renamed or removed between calls, so their order matters.
 * Failure shows as an empty optional, a false, a null pointer or an error code, depending on the
 * helper.
 */
#include "platform/foundation/file_manager.h"
#include "platform/foundation/url.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/run_loop.h"
#include "test_support.h"

namespace {

// Makes one level only, so parents come first, and an existing folder is a failure. The ASSERT
// leaves this helper but not the test that called it, which goes on with the failure recorded.
void make_dir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

TEST(FileManager, MakePathUniqueCountsOnFromTheWholeName)
{
    lutest::TempDir dir;
    EXPECT_EQ(OV::makePathUnique(dir / "a.txt"), dir / "a.txt");
    lutest::write_file(dir / "a.txt", "x");
    // The number follows the whole name, extension included, and is not put before ".txt".
    EXPECT_EQ(OV::makePathUnique(dir / "a.txt"), dir / "a.txt 1");
    lutest::write_file(dir / "a.txt 1", "x");
    // Both "a.txt" and "a.txt 1" are taken now, so counting goes on to 2.
    EXPECT_EQ(OV::makePathUnique(dir / "a.txt"), dir / "a.txt 2");
}

TEST(FileManager, ComparesTreesByShapeAndContents)
{
    lutest::TempDir dir;
    make_dir(dir / "a");
    make_dir(dir / "b");
    EXPECT_TRUE(OV::isDirectoryEqualToDirectory(dir / "a", dir / "b"));  // two empty folders
    lutest::write_file(dir / "a/one", "same bytes");
    lutest::write_file(dir / "b/two", "same bytes");
    EXPECT_TRUE(OV::isDirectoryEqualToDirectory(dir / "a", dir / "b"));  // names do not count

    // Same length with only the last byte changed, so comparing sizes would not notice.
    lutest::write_file(dir / "b/two", "same bytez");
    EXPECT_FALSE(OV::isDirectoryEqualToDirectory(dir / "a", dir / "b"));
    lutest::write_file(dir / "b/two", "same bytes");
    make_dir(dir / "a/sub");
    EXPECT_FALSE(OV::isDirectoryEqualToDirectory(dir / "a", dir / "b"));  // entry counts differ
    // Brings both folders to two entries, so the count no longer decides and the kinds have to.
    lutest::write_file(dir / "b/sub", "");
    EXPECT_FALSE(OV::isDirectoryEqualToDirectory(dir / "a", dir / "b"));  // folder against file
    // The two files hold the same bytes, but neither is a folder, and the question is only about
    // folders.
    EXPECT_FALSE(OV::isDirectoryEqualToDirectory(dir / "a/one", dir / "b/two"));
    EXPECT_FALSE(OV::isDirectoryEqualToDirectory(dir / "none", dir / "none2"));
}

TEST(FileManager, SizesByMode)
{
    // Allocated rounds the larger of the two sizes up to whole blocks of 4096, so 5000 needs two,
    // or 8192. PhysicalOrLogical takes the physical size unless it is zero. With both bits set it
    // goes first and returns the plain 5000.
    struct Case {
        uint64_t logical, physical;
        unsigned mode;
        uint64_t size;
    } cases[] = {
        {5000, 4096, OV::kSizeAllocated, 8192},  // a sparse tail still needs its blocks
        {5000, 8192, OV::kSizeAllocated, 8192},
        {0, 0, OV::kSizeAllocated, 0},
        {5000, 4096, OV::kSizeLogical, 5000},
        {5000, 4096, OV::kSizePhysical, 4096},
        {5000, 0, OV::kSizePhysicalOrLogical, 5000},
        {5000, 0, OV::kSizePhysicalOrLogical | OV::kSizeAllocated, 5000},  // bit 2 first
    };
    for (const Case& c : cases)
        EXPECT_EQ(OV::sizeForMode(c.logical, c.physical, c.mode, 4096), c.size) << c.logical << " " << c.mode;

    // Cleared first, so the EINVAL below can only come from the call. The returned 0 alone would
    // look like an empty file.
    errno = 0;
    EXPECT_EQ(OV::sizeOfItemAtPath(nullptr, 0), 0u);
    EXPECT_EQ(errno, EINVAL);

    lutest::TempDir dir;
    make_dir(dir / "tree");
    make_dir(dir / "tree/sub");
    lutest::write_file(dir / "tree/a", std::string(5000, 'a'));
    lutest::write_file(dir / "tree/sub/b", std::string(300, 'b'));
    ASSERT_EQ(symlink("/usr", (dir / "tree/link").c_str()), 0);  // not followed
    // The files give 5000 + 300. The link adds the length of its own target text, the 4 characters
    // of "/usr", and the folders add nothing.
    EXPECT_EQ(OV::logicalSizeOfDirectory(dir / "tree"), 5300u + 4u);
    // Only direct entries count: a, sub and link, but not sub/b.
    EXPECT_EQ(OV::itemCountForDirectory(dir / "tree"), 3u);
    // Something that is not a folder gives no value, which differs from a count of zero.
    EXPECT_FALSE(OV::itemCountForDirectory(dir / "tree/a"));
    const uint64_t physical = OV::physicalSizeOfDirectory(dir / "tree");
    // Only a lower bound, since the space really taken depends on the file system.
    EXPECT_GE(physical, 5300u);

    // A real file of 5000 bytes with only its first block written.
    const std::string sparse = dir / "sparse";
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    // Extends the file to 5000 bytes without writing them, which leaves a hole after the first
    // block where the file system supports it.
    ASSERT_EQ(ftruncate(fd, 5000), 0);
    // Some file systems allocate blocks only when data is written out; forcing that now makes the
    // block count read below a settled one.
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(sparse.c_str(), &st), 0);
    EXPECT_EQ(OV::sizeOfItemAtPath(sparse.c_str(), OV::kSizeLogical), 5000u);
    // st_blocks counts units of 512 bytes. The check makes sense only where exactly one block of
    // 4096 was allocated; then the larger size, 5000, rounds up to 8192.
    if (st.st_blocks * 512 == 4096) {
        EXPECT_EQ(OV::sizeOfItemAtPath(sparse.c_str(), OV::kSizeAllocated), 8192u);
    }
}

TEST(FileManager, VolumeFacts)
{
    lutest::TempDir dir;
    make_dir(dir / "mnt");
    make_dir(dir / "mnt/deep");
    lutest::write_file(dir / "mountinfo",
                       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "40 22 250:7 / " + dir.path() + "/mnt rw - vfat /dev/fake rw\n");
    // The folder deep is no mount itself; the mount above it gives its last path component as the
    // name.
    EXPECT_EQ(OV::volumeNameAtPath(dir / "mnt/deep", dir / "mountinfo"), "mnt");
    EXPECT_FALSE(OV::volumeNameAtPath(dir / "missing", dir / "mountinfo"));
    lutest::write_file(dir / "rootonly", "22 1 250:9 / / rw - ext4 /dev/fake2 rw\n");
    // With only the root mount listed there is no last component to take, so the name is the
    // slash.
    EXPECT_EQ(OV::volumeNameAtPath(dir / "mnt", dir / "rootonly"), "/");

    EXPECT_TRUE(OV::volumeSupportsLargeFiles(dir.path()));
    EXPECT_FALSE(OV::volumeSupportsLargeFiles(dir / "missing"));

    EXPECT_FALSE(OV::isOrvaneRecoveryVolumeAtMountedURL(dir / "mnt"));
    lutest::write_file(dir / "mnt/.com.orvanelabs.recoverydisk", "");
    // The marker file alone is not enough; the CoreServices folder must be there too.
    EXPECT_FALSE(OV::isOrvaneRecoveryVolumeAtMountedURL(dir / "mnt"));
    make_dir(dir / "mnt/System");
    make_dir(dir / "mnt/System/Library");
    make_dir(dir / "mnt/System/Library/CoreServices");
    EXPECT_TRUE(OV::isOrvaneRecoveryVolumeAtMountedURL(dir / "mnt"));
}

TEST(FileManager, CustomVolumeIcon)
{
    lutest::TempDir dir;
    make_dir(dir / "vol");
    lutest::write_file(dir / "icon.png", "PNG bytes");
    lutest::write_file(dir / "icon.icns", "ICNS bytes");
    lutest::write_file(dir / "outside", "keep me");
    // A planted link must be removed, never written through.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "vol/.VolumeIcon.png").c_str()), 0);

    // The extension of the source picks the file name on the volume, here .VolumeIcon.png.
    EXPECT_TRUE(OV::setCustomIconWithICNSResource(dir / "icon.png", dir / "vol"));
    EXPECT_EQ(lutest::read_file(dir / "vol/.VolumeIcon.png"), "PNG bytes");
    EXPECT_EQ(lutest::read_file(dir / "outside"), "keep me");
    EXPECT_TRUE(OV::itemHasCustomIcon(dir / "vol"));

    EXPECT_TRUE(OV::setCustomIconWithICNSResource(dir / "icon.icns", dir / "vol"));
    EXPECT_EQ(lutest::read_file(dir / "vol/.VolumeIcon.icns"), "ICNS bytes");
    // Setting an icon of one kind removes the other, so the volume never keeps two that disagree.
    EXPECT_NE(access((dir / "vol/.VolumeIcon.png").c_str(), F_OK), 0);

    // No icon means removing the present one, and that counts as success.
    EXPECT_TRUE(OV::setCustomIconWithICNSResource(std::nullopt, dir / "vol"));
    EXPECT_FALSE(OV::itemHasCustomIcon(dir / "vol"));
    EXPECT_FALSE(OV::setCustomIconWithICNSResource(dir / "missing.icns", dir / "vol"));
    EXPECT_FALSE(OV::setCustomIconWithICNSResource(dir / "icon.png", ""));
    EXPECT_FALSE(OV::itemHasCustomIcon(""));
}

TEST(FileManager, CStringsInAnEncoding)
{
    // The two bytes c3 a9 are one character in UTF-8 and the single byte e9 in Latin-1, but ASCII
    // has no place for it. The euro sign is missing from Latin-1, and ff cannot occur in UTF-8.
    // Text that does not fit is refused whole, with nothing replaced.
    struct Case {
        const char* text;
        OV::StringEncoding encoding;
        const char* expected;  // null: refused
    } cases[] = {
        {"caf\xc3\xa9", OV::StringEncoding::UTF8, "caf\xc3\xa9"},
        {"caf\xc3\xa9", OV::StringEncoding::ISOLatin1, "caf\xe9"},
        {"caf\xc3\xa9", OV::StringEncoding::ASCII, nullptr},
        {"\xe2\x82\xac", OV::StringEncoding::ISOLatin1, nullptr},
        {"bad \xff", OV::StringEncoding::UTF8, nullptr},
        {"", OV::StringEncoding::ASCII, ""},
    };
    for (const Case& c : cases) {
        char* s = OV::copyCStringFromCFString(c.text, c.encoding);
        if (c.expected)
            EXPECT_STREQ(s, c.expected);
        else
            EXPECT_EQ(s, nullptr) << c.text;
        // The copy belongs to the caller and came from malloc. A refused case passes null, which
        // free accepts.
        std::free(s);
    }
    EXPECT_EQ(OV::copyCStringFromCFString(nullptr, OV::StringEncoding::UTF8), nullptr);
}

TEST(Url, BookmarksDigestsAndApplications)
{
    lutest::TempDir dir;
    make_dir(dir / "doc");
    lutest::write_file(dir / "doc/item", "abc");
    lutest::write_file(dir / "doc/letter", "");

    auto plain = OV::persistentAccessBookmark(dir / "doc/item");
    ASSERT_TRUE(plain);
    EXPECT_EQ(OV::URLWithPersistentAccessBookmark(*plain), dir / "doc/item");
    // This bookmark is made relative to a file beside the item, so it can still be resolved after
    // both have moved together.
    auto relative = OV::persistentAccessBookmark(dir / "doc/item", true, dir / "doc/letter");
    ASSERT_TRUE(relative);
    // Moving the folder breaks the plain bookmark, which knows only the old path. The relative one
    // is resolved again from the new place of letter.
    ASSERT_EQ(rename((dir / "doc").c_str(), (dir / "moved").c_str()), 0);
    EXPECT_FALSE(OV::URLWithPersistentAccessBookmark(*plain));
    EXPECT_EQ(OV::URLWithPersistentAccessBookmark(*relative, dir / "moved/letter"), dir / "moved/item");
    EXPECT_FALSE(OV::persistentAccessBookmark(dir / "doc/item"));
    EXPECT_FALSE(OV::URLWithPersistentAccessBookmark(std::vector<uint8_t>{'x'}));

    auto digest = OV::SHA256DigestWithContentsOfURL(dir / "moved/item");
    ASSERT_TRUE(digest);
    // First and last byte of the well-known SHA-256 test value for "abc".
    EXPECT_EQ((*digest)[0], 0xba);
    EXPECT_EQ((*digest)[31], 0xad);
    auto empty = OV::SHA256DigestWithContentsOfURL(dir / "moved/letter");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[0], 0xe3);
    EXPECT_FALSE(OV::SHA256DigestWithContentsOfURL(dir / "moved"));
    EXPECT_FALSE(OV::SHA256DigestWithContentsOfURL(dir / "none"));

    EXPECT_EQ(OV::URLByAppendingPathComponents("/a", {"b", "c d"}), "/a/b/c d");
    EXPECT_EQ(OV::URLByAppendingPathComponents("/a/", {}), "/a/");

    make_dir(dir / "apps1");
    make_dir(dir / "apps2");
    lutest::write_file(dir / "apps2/org.example.Files.desktop", "[Desktop Entry]\n");
    // Lies one level above the application folders. Joined to a folder without a check, the id
    // "../secret" would reach this file, so its refusal below is a real one.
    lutest::write_file(dir / "secret.desktop", "");
    const std::vector<std::string> apps{dir / "apps1", dir / "apps2"};
    // Starts at 1, so the 0 expected after success must have been written by the call.
    int error = 1;
    auto found = OV::URLsForBundleIdentifier("org.example.Files", apps, &error);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::vector<std::string>{dir / "apps2/org.example.Files.desktop"});
    EXPECT_EQ(error, 0);
    for (const char* id : {"org.example.None", "../secret", "", ".hidden"}) {
        EXPECT_FALSE(OV::URLsForBundleIdentifier(id, apps, &error)) << id;
        EXPECT_EQ(error, OV::kApplicationNotFoundError);
    }
}

TEST(Url, DefaultApplicationFromTheDesktopsAnswers)
{
    lutest::TempDir dir;
    make_dir(dir / "apps");
    lutest::write_file(dir / "apps/viewer.desktop", "[Desktop Entry]\n");
    lutest::write_file(dir / "photo.jpg", "jpeg");
    // Stands in for the desktop's tool: answers a type, then an entry.
    const std::string tool = dir / "xdg-mime";
    // The second argument is the question and the third its subject. The default application is
    // given only for image/jpeg, so the answer to the first question has to be passed on in the
    // second. Two entries come back, and the first is wanted.
    lutest::write_file(tool, "#!/bin/sh\n"
                             "case \"$2\" in\n"
                             "filetype) echo image/jpeg ;;\n"
                             "default) [ \"$3\" = image/jpeg ] && echo 'viewer.desktop;other.desktop' ;;\n"
                             "esac\n");
    // The tool is started as a program, so it needs the execute bit.
    ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    int error = 1;
    EXPECT_EQ(OV::URLForDefaultApplicationOpeningURL(dir / "photo.jpg", tool, {dir / "apps"}, &error),
              dir / "apps/viewer.desktop");
    EXPECT_EQ(error, 0);
    // The script says image/jpeg for whatever file it is asked about, so this refusal has to come
    // from the function's own check that the file exists.
    EXPECT_FALSE(OV::URLForDefaultApplicationOpeningURL(dir / "none.jpg", tool, {dir / "apps"}, &error));
    EXPECT_EQ(error, OV::kApplicationNotFoundError);
    EXPECT_FALSE(OV::URLForDefaultApplicationOpeningURL(dir / "photo.jpg", dir / "no-tool", {dir / "apps"}, &error));
    // The tool still names viewer.desktop, but a name without its file in the application folders
    // is no answer.
    ASSERT_EQ(std::remove((dir / "apps/viewer.desktop").c_str()), 0);
    EXPECT_FALSE(OV::URLForDefaultApplicationOpeningURL(dir / "photo.jpg", tool, {dir / "apps"}, &error));
}

TEST(Url, ConnectionIsNeverPossible)
{
    EXPECT_FALSE(OV::connectionPossible("http://example.invalid/"));
    EXPECT_TRUE(OV::connectionPossibleWithInteraction("x", true));

    auto loop = os::RunLoop::current();
    int answers = 0;
    // Starts as true, so the false expected at the end must come from the handler.
    bool answer = true;
    OV::connectionPossibleWithHandler("x", [&](bool possible) {
        answer = possible;
        ++answers;
    }, loop);
    const auto limit = os::RunLoop::Clock::now() + std::chrono::seconds(10);
    // An answer delivered through the loop given above arrives only if this thread turns it; the
    // limit keeps a lost answer from hanging the test.
    while (answers == 0 && os::RunLoop::Clock::now() < limit)
        loop->run_once(limit);
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(answer);
}

}  // namespace
