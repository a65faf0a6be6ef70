/*
 * Checks how a medium is fingerprinted by up to 16 CRC-32 samples of 4096 bytes, and how two media
 * are compared by those samples and their other details. The sampling test reads real sparse files
 * and recomputes the expected values with zlib. The comparison tests need no file: they start from
 * identical described media, change some details and check the score, the written report or the
 * order of search results. Search candidates are put on the shared media list, so that test
 * filters its results and frees what it added.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "engine/media/media.h"
#include "engine/media/media_signature.h"
#include "engine/runtime/darray.h"
#include "tests/support/test_support.h"

namespace {

uint32_t crc_of(const std::string& bytes)
{
    // The inner call with Z_NULL returns zlib's starting value, which the outer call then carries
    // over the bytes.
    return static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Needs 4096 readable bytes at the offset; a shorter read fails the test. Holes in a sparse file
// read as zeros.
uint32_t crc_at(const std::string& path, int64_t offset)
{
    std::string bytes(4096, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), offset), 4096);
    close(fd);
    return crc_of(bytes);
}

// Byte k is (7k + 13i + 1) modulo 256, so marker 0 starts 1, 8, 15 and marker 1 starts 14, 21, 28.
// For i from 0 to 15 the first bytes all differ.
std::string marker(int i)
{
    std::string m(4096, '\0');
    for (size_t k = 0; k < m.size(); ++k)
        m[k] = static_cast<char>((k * 7 + static_cast<size_t>(i) * 13 + 1) & 0xFF);
    return m;
}

// A sparse file of that size with a distinct 4096-byte marker at each of
// the given offsets.
void make_sparse(const std::string& path, int64_t size, const std::vector<int64_t>& offsets)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (size_t i = 0; i < offsets.size(); ++i) {
        std::string m = marker(static_cast<int>(i));
        // Cut at the end of the file so that writing never makes it larger: with a size of 4095,
        // marker 0 loses its last byte. Markers less than 4096 bytes apart overwrite each other,
        // the later one winning.
        size_t n = static_cast<size_t>(std::min<int64_t>(4096, size - offsets[i]));
        ASSERT_EQ(pwrite(fd, m.data(), n, offsets[i]), static_cast<ssize_t>(n));
    }
    close(fd);
}

Media* file_medium(const std::string& path, int64_t size)
{
    Media* md = media_init(media_new(), path.c_str(), "card", MediaSource::DevicePath, MEDIA_FLAG_UNLISTED);
    // The size is set by hand here; sampling depends on it, so it must be the true length of the
    // file.
    md->stop_pos = md->orig_stop_pos = size;
    md->block_size = 512;
    return md;
}

// A whole medium as matching sees it: no file needed.
Media* described(const char* name, uint32_t flags = MEDIA_FLAG_UNLISTED)
{
    Media* md = media_init(media_new(), nullptr, name, MediaSource::Disk, flags);
    // Both ends are set alike because the comparison tests alter orig_stop_pos alone. The samples
    // run from 0x1000 to 0x100F, so none is zero, a value that the scoring treats specially.
    md->orig_stop_pos = md->stop_pos = 8000000000;
    md->checksums.ncs = 16;
    for (int i = 0; i < 16; ++i)
        md->checksums.csum[i] = 0x1000u + static_cast<uint32_t>(i);
    return md;
}

}  // namespace

TEST(MediaSignature, SamplesAreSpreadSoTheLastEndsInsideTheMedium)
{
    lutest::TempDir dir;
    const std::string path = dir / "card.img";
    // The step is a multiple of 512 that keeps the last sample short of the end. For 11776 bytes a
    // step of 512 would end it at 15 * 512 + 4096 = 11776, exactly the end, so 0 is expected; one
    // more byte allows 512. Below 4096 bytes there is no sample, and at 4096 just one.
    const struct {
        int64_t size;
        int ncs;
        int64_t step;  // -1: only the first sample
    } cases[] = {
        {4095, 0, -1}, {4096, 1, -1}, {8192, 16, 0}, {11776, 16, 0}, {11777, 16, 512}, {104857600, 16, 6989824},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<int64_t> offsets;
        for (int i = 0; i < 16; ++i)
            offsets.push_back(c.step > 0 ? i * c.step : 0);
        // Markers where samples must start (all at 0 for a zero step).
        make_sparse(path, c.size, c.step > 0 ? offsets : std::vector<int64_t>{0});
        Media* md = file_medium(path, c.size);
        MediaChecksums sums{};
        // A value no result can have, so the 0 expected for 4095 bytes proves that the field was
        // written.
        sums.ncs = 99;
        EXPECT_EQ(media_compute_checksums(md, &sums, 1), 0);
        EXPECT_EQ(sums.ncs, c.ncs);
        // Expected values are read back from the file, because with a step of 512 the markers
        // overlap and no longer stand there whole.
        for (int i = 0; i < sums.ncs; ++i)
            EXPECT_EQ(sums.csum[i], crc_at(path, c.step > 0 ? i * c.step : 0)) << i;
        // Steps above 4096 leave the markers intact, so the last sample can be checked without
        // reading the file.
        if (c.step > 4096)
            EXPECT_EQ(sums.csum[15], crc_of(marker(15)));
        for (int i = sums.ncs; i < 16; ++i)
            EXPECT_EQ(sums.csum[i], 0u);
        // A reference taken while sampling must have been given back.
        EXPECT_EQ(md->retain_count, 0);
        media_free(&md);
    }
    EXPECT_EQ(15 * int64_t{6989824} + 4096, 104851456);

    // Has no path to read from, so sampling reports -1, as it does for a null medium.
    Media* none = described("x");
    MediaChecksums sums{};
    EXPECT_EQ(media_compute_checksums(none, &sums, 1), -1);
    EXPECT_EQ(media_compute_checksums(nullptr, &sums, 1), -1);
    media_free(&none);
}

TEST(MediaSignature, SimilarityScoresEachDetail)
{
    struct Case {
        const char* what;
        void (*change)(Media* cand, Media* ref);
        int score, max;
    };
    // Identical media score 92 of 92. A matching name adds 8 to both numbers and a differing one
    // takes 8 off the score alone, so the score falls by 16 to 76. An empty name drops out of
    // both, giving 84 of 84.
    const Case cases[] = {
        {"identical", [](Media*, Media*) {}, 92, 92},
        {"name", [](Media* c, Media*) { c->name = "other"; }, 76, 92},
        {"one name empty", [](Media* c, Media*) { c->name.clear(); }, 84, 84},
        {"five samples",
         [](Media* c, Media*) {
             // Each equal sample adds 3 to both numbers and each differing one takes 2 off the
             // score. Eleven equal samples give 44 + 33 = 77 as the maximum, and 77 - 10 = 67 as
             // the score.
             for (int i = 0; i < 5; ++i)
                 c->checksums.csum[i] ^= 1;
         },
         67, 77},
        {"six samples",
         [](Media* c, Media*) {
             // One more differing sample lowers the maximum by 3 and the score by 5.
             for (int i = 0; i < 6; ++i)
                 c->checksums.csum[i] ^= 1;
         },
         62, 74},
        {"zero samples",
         [](Media* c, Media* r) {
             // Samples that are zero on both sides prove nothing and are left out although they
             // are equal: 16 * 3 = 48 is missing from both numbers.
             memset(c->checksums.csum, 0, sizeof c->checksums.csum);
             memset(r->checksums.csum, 0, sizeof r->checksums.csum);
         },
         44, 44},
        {"fewer samples", [](Media* c, Media*) { c->checksums.ncs = 4; }, 44, 44},
        {"one byte larger", [](Media* c, Media*) { c->orig_stop_pos += 1; }, 75, 93},
        {"one byte smaller", [](Media* c, Media*) { c->orig_stop_pos -= 1; }, 68, 100},
        {"slice", [](Media* c, Media*) { c->slice = 2; }, 72, 88},
        {"table type", [](Media* c, Media*) { c->partitions.type = 3; }, 76, 92},
        {"partition count and start",
         [](Media* c, Media* r) {
             // Same table type and same length of the first entry, but another start and one entry
             // more, which gives 90 of 100.
             c->partitions = {3, {{1, 1048576, 4096}, {2, 8192, 4096}}};
             r->partitions = {3, {{1, 2097152, 4096}}};
         },
         92 - 2 - 4 + 4, 100},
        {"children never compare tables",
         [](Media* c, Media* r) {
             // Type 3 on one side costs 16 points in the case above, but nothing once the
             // candidate has a parent.
             c->parent = r;
             c->partitions.type = 3;
         },
         92, 92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Media* cand = described("CARD");
        Media* ref = described("CARD");
        c.change(cand, ref);
        const int32_t s = media_similarity(cand, ref, nullptr);
        EXPECT_EQ(similarity_score(s), c.score);
        EXPECT_EQ(similarity_max(s), c.max);
        // The parent was set by hand and ref does not list cand as a child, so the link is removed
        // before either is freed.
        cand->parent = nullptr;
        media_free(&cand);
        media_free(&ref);
    }
}

TEST(MediaSignature, ReportSaysWhatDiffers)
{
    Media* cand = described("CARD");
    Media* ref = described("DISK");
    cand->orig_stop_pos += 1000;
    // Zero on one side only still counts as a difference, unlike zeros on both sides.
    for (int i = 0; i < 3; ++i)
        cand->checksums.csum[i] = 0;
    DArray* report = darray_new(0, 0);
    media_similarity(cand, ref, report);
    // The string is built from the byte count, so the report need not end with a null byte.
    const std::string text(reinterpret_cast<const char*>(report->data), static_cast<size_t>(report->count));
    // Each piece must appear letter for letter; their order and any other text are not checked.
    // Name and size are the two differing details.
    for (const char* line : {"\nComparing id=", "Stop offset: 8000001000 vs 8000000000.", "Size: ",
                             "Media name: CARD vs DISK.", "3 of 16 checksums mismtached.",
                             "The names don't match (CARD versus DISK).", "The configurations differ in 2 details.",
                             "The contents differ in 3 of 16 places sampled."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    darray_free(report);
    media_free(&cand);
    media_free(&ref);
}

TEST(MediaSignature, SearchKeepsAttachedMediaAboveTheThresholdBestFirst)
{
    Media* ref = described("CARD");
    // Flags of 0 put the candidates on the media list, while ref stays unlisted and so is not
    // among its own results.
    Media* same = described("CARD", 0);
    Media* renamed = described("OTHER", 0);
    Media* five = described("CARD", 0);
    for (int i = 0; i < 5; ++i)
        five->checksums.csum[i] = 7;
    Media* gone = described("CARD", 0);
    gone->attached = 0;
    const std::vector<Media*> mine = {same, renamed, five, gone};

    auto found = [&](double threshold) {
        std::vector<Media*> out;
        DArray* a = media_find_by_similar_signature(ref, 0, threshold);
        EXPECT_NE(a, nullptr);
        auto* m = reinterpret_cast<MediaMatch*>(a->data);
        // Keeps the order of the results but drops media that this test did not create.
        for (int32_t i = 0; i < a->count; ++i)
            if (std::find(mine.begin(), mine.end(), m[i].media) != mine.end())
                out.push_back(m[i].media);
        darray_free(a);
        return out;
    };
    // The threshold applies to score divided by maximum: five has 67 / 77 = 0.87 and stays,
    // renamed has 76 / 92 = 0.83 and goes. The detached medium is missing even at threshold 0.
    EXPECT_EQ(found(0.85), (std::vector<Media*>{same, five}));
    EXPECT_EQ(found(0), (std::vector<Media*>{same, five, renamed}));

    // The loop frees through a copy of each pointer, so the entries of mine and the four variables
    // must not be used afterwards.
    for (Media* md : mine)
        media_free(&md);
    media_free(&ref);
}
