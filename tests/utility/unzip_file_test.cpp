/*
 * Writes small ZIP archives into a scratch folder with minizip's writer and reads them back
 * through UnzipFile. Entries are looked up by exact or case-folded name and then delivered to a
 * callback, a file or a Buffer. Failures return false and, when the caller passes a place for it,
 * an Error: domain "OV::Zip" for archive problems and "OV::SYSTEM" with an errno for the
 * destination. Several tests go on using the same UnzipFile after a stop or a failure, because an
 * extraction must leave the archive open and usable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <unzip.h>
#include <utility>
#include <vector>
#include <zip.h>
#include <zlib.h>

#include "utility/unzip_file.h"

using orvane::UnzipFile;
using orvane::u8string;

namespace {

struct Entry {
    std::string name;
    std::string content;
    bool stored = false;  // no compression, so the bytes can be damaged in place
};

// A scratch folder with ZIP archives written by minizip's own writer.
class Unzip : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/lu-unzip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Returns the path of the new archive. The checks are EXPECT because gtest's ASSERT macros
    // return without a value and do not compile in a function that returns one.
    std::string write_zip(const std::string& file, const std::vector<Entry>& entries)
    {
        std::string path = dir_ + "/" + file;
        zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
        EXPECT_NE(zf, nullptr);
        for (const Entry& e : entries) {
            zip_fileinfo info{};
            // Method 0 with level 0 stores the bytes as they are; other entries are deflated.
            EXPECT_EQ(zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                            e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0),
                      ZIP_OK);
            EXPECT_EQ(zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size())), ZIP_OK);
            EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
        }
        // Closing writes the central directory, without which the archive cannot be opened for
        // reading.
        EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
        return path;
    }

    // A file that cannot be opened reads as an empty string.
    static std::string slurp(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Repeatable letters that compress well. The i / 13 term stretches the repeat from 26 to 169
    // bytes, so chunks of 4096 that were swapped or lost would change the text.
    static std::string pattern(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('a' + (i * 7 + i / 13) % 26);
        return s;
    }

    std::string dir_;
};

}  // namespace

TEST_F(Unzip, FindsEntriesByExactOrFoldedName)
{
    // The name with the invalid byte FF comes before the Caf entry, so a folded search has to get
    // past it. The .bak entry would catch a search that matched only the beginning of a name.
    std::string path = write_zip("boot.zip", {{"INFO.XML", "<info/>"},
                                              {"bad\xFFname", "x"},
                                              {"Caf\xC3\x89/Notes.txt", "notes"},
                                              {"info.xml.bak", "old"}});
    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));

    orvane::Buffer buffer;
    std::shared_ptr<orvane::Error> err;
    EXPECT_FALSE(zip.extractToBuffer("info.xml", buffer, false, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain(), "OV::Zip");
    EXPECT_EQ(err->message(), u8string("Can't locate file."));
    EXPECT_EQ(err->code(), UNZ_END_OF_LIST_OF_FILE);

    // Cleared so that the check after the next call shows that success leaves the error unset.
    err.reset();
    ASSERT_TRUE(zip.extractToBuffer("info.xml", buffer, true, &err));
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()), "<info/>");

    // Folding covers letters beyond ASCII; the invalid name is passed over.
    buffer.clear();
    ASSERT_TRUE(zip.extractToBuffer("caf\xC3\xA9/notes.TXT", buffer, true, nullptr));
    EXPECT_EQ(buffer.length(), 5u);
    EXPECT_FALSE(zip.extractToBuffer("missing", buffer, true, nullptr));
}

TEST_F(Unzip, StreamsInChunksToCallbackFileAndBuffer)
{
    const std::string content = pattern(10000);
    std::string path = write_zip("a.zip", {{"img", content}});
    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));

    std::vector<size_t> chunks;
    std::string seen;
    ASSERT_TRUE(zip.extract(
        "img",
        [&](const void* bytes, size_t n) {
            chunks.push_back(n);
            seen.append(static_cast<const char*>(bytes), n);
            return true;
        },
        false, nullptr, 4096));
    // 4096 + 4096 + 1808 = 10000: full chunks, then the remainder.
    EXPECT_EQ(chunks, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(seen, content);

    std::string out = dir_ + "/img.out";
    ASSERT_TRUE(zip.extractToFile("img", out, false, nullptr));
    EXPECT_EQ(slurp(out), content);

    // Extraction appends, so the ten bytes already in the buffer must survive in front of the
    // entry.
    orvane::Buffer buffer("0123456789", 10);
    ASSERT_TRUE(zip.extractToBuffer("img", buffer, false, nullptr));
    ASSERT_EQ(buffer.length(), 10 + content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()), "0123456789" + content);

    uint64_t sizes[2] = {0, 0};
    ASSERT_TRUE(zip.fileSize("img", sizes, false, nullptr));
    // The first slot is the uncompressed size and the second the compressed one, which deflate
    // brings below 10000 here.
    EXPECT_EQ(sizes[0], 10000u);
    EXPECT_GT(sizes[1], 0u);
    EXPECT_LT(sizes[1], 10000u);
}

TEST_F(Unzip, EarlyStopSucceedsAndLeavesArchiveUsable)
{
    const std::string content = pattern(10000);
    std::string path = write_zip("a.zip", {{"img", content}});
    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));
    int calls = 0;
    // The first call raises calls to 1 and returns false, since 1 < 1 does not hold. Extraction
    // ends after that one chunk and still counts as a success.
    EXPECT_TRUE(zip.extract(
        "img", [&](const void*, size_t) { return ++calls < 1; }, false, nullptr, 4096));
    EXPECT_EQ(calls, 1);

    // A chunk size of 0 is refused without an error.
    std::shared_ptr<orvane::Error> err;
    EXPECT_FALSE(zip.extract("img", [](const void*, size_t) { return true; }, false, &err, 0));
    EXPECT_FALSE(err);

    // The entry was closed: it reads in full again.
    orvane::Buffer buffer;
    ASSERT_TRUE(zip.extractToBuffer("img", buffer, false, nullptr));
    EXPECT_EQ(buffer.length(), content.size());
}

TEST_F(Unzip, DestinationFailures)
{
    std::string path = write_zip("a.zip", {{"img", pattern(10000)}, {"pre", "#!/bin/sh\n"}});
    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));

    std::shared_ptr<orvane::Error> err;
    // The parent folder does not exist, so opening the destination fails with ENOENT.
    EXPECT_FALSE(zip.extractToFile("img", dir_ + "/missing/img", false, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain(), "OV::SYSTEM");
    EXPECT_EQ(err->code(), ENOENT);

    // A destination that cannot take the bytes fails the extraction, both
    // when a chunk is written and when a small entry is flushed at close.
    if (access("/dev/full", W_OK) == 0) {
        // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. The 10000 bytes of
        // img and the 10 bytes of pre exercise the two moments named above.
        for (const char* entry : {"img", "pre"}) {
            // Without the reset, the second pass could succeed on the error left by the first.
            err.reset();
            EXPECT_FALSE(zip.extractToFile(entry, "/dev/full", false, &err)) << entry;
            ASSERT_TRUE(err) << entry;
            EXPECT_EQ(err->domain(), "OV::SYSTEM");
            EXPECT_EQ(err->code(), ENOSPC);
        }
    }
}

TEST_F(Unzip, DamagedEntryFailsChecksum)
{
    const std::string content = pattern(10000);
    // Stored, so the content appears unchanged in the archive and can be found by a plain search.
    std::string path = write_zip("a.zip", {{"img", content, true}, {"pre", "#!/bin/sh\n"}});
    std::string bytes = slurp(path);
    size_t at = bytes.find(content.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    // Flips one bit of a letter, which changes its case. Sizes and headers stay intact, so only
    // the checksum can reveal the damage.
    bytes[at + 5000] ^= 0x20;
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // it is opened below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));
    std::shared_ptr<orvane::Error> err;
    orvane::Buffer buffer;
    EXPECT_FALSE(zip.extractToBuffer("img", buffer, false, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain(), "OV::Zip");
    // The CRC covers the whole entry, so the mismatch shows only once all of its bytes have been
    // read.
    EXPECT_EQ(err->code(), UNZ_CRCERROR);
    EXPECT_EQ(err->message(), u8string("Can't read file."));

    std::string out = dir_ + "/img.out";
    EXPECT_FALSE(zip.extractToFile("img", out, false, nullptr));

    // The archive stays usable after the failure.
    buffer.clear();
    EXPECT_TRUE(zip.extractToBuffer("pre", buffer, false, nullptr));
    EXPECT_EQ(buffer.length(), 10u);
}

TEST_F(Unzip, NoArchive)
{
    std::string notZip = dir_ + "/plain.txt";
    std::ofstream(notZip) << "not a zip archive";
    UnzipFile zip;
    EXPECT_FALSE(zip.open(notZip));
    EXPECT_FALSE(zip.open(dir_ + "/missing.zip"));

    std::shared_ptr<orvane::Error> err;
    orvane::Buffer buffer;
    // With no archive open, a lookup fails like one for a missing entry.
    EXPECT_FALSE(zip.extractToBuffer("img", buffer, false, &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), u8string("Can't locate file."));
    uint64_t sizes[2];
    EXPECT_FALSE(zip.fileSize("img", sizes, true, nullptr));
}

TEST_F(Unzip, ABufferTakesNoEntryLargerThanItsLimit)
{
    const std::string content = pattern(5000);
    std::string path = write_zip("limits.zip", {{"info.xml", content}, {"raw", content, true}});
    UnzipFile zip;
    ASSERT_TRUE(zip.open(path));
    // The limit is inclusive: 5000 bytes pass at 5000 and fail at 4999. info.xml is deflated far
    // below that, so it is the uncompressed size that counts. A limit of 0 is a real limit and
    // does not mean unlimited.
    struct Case {
        const char* entry;
        uint64_t limit;
        bool ok;
    } cases[] = {
        {"info.xml", 4999, false}, {"info.xml", 5000, true}, {"info.xml", UINT64_MAX, true},
        {"raw", 0, false},         {"raw", 5000, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<orvane::Error> err;
        orvane::Buffer buffer;
        EXPECT_EQ(zip.extractToBuffer(c.entry, buffer, false, &err, c.limit), c.ok) << c.entry << " " << c.limit;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length()), content);
            continue;
        }
        // Refused before a byte is read.
        EXPECT_EQ(buffer.length(), 0u);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->domain(), "OV::Zip");
        EXPECT_EQ(err->code(), orvane::kZipEntryTooLarge);
        EXPECT_EQ(err->message().str(),
                  "\"" + std::string(c.entry) + "\" is larger than " + std::to_string(c.limit) + " bytes.");
    }
    // A missing entry is still a missing entry.
    std::shared_ptr<orvane::Error> err;
    orvane::Buffer buffer;
    // The lookup comes before the size check, so the error is the one for a missing entry and not
    // kZipEntryTooLarge.
    EXPECT_FALSE(zip.extractToBuffer("missing", buffer, false, &err, 10));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), UNZ_END_OF_LIST_OF_FILE);
}
