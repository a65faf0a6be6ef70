// Feeds every reader thousands of truncated and bit-flipped copies of a good
// image: each must be refused or read without fault, never crash, hang or
// allocate without bound (run under AddressSanitizer).

#include <gtest/gtest.h>

#include <random>

#include "engine/media/disk_image.h"
#include "image_fixtures.h"
#include "tests/support/test_support.h"

using namespace fixtures;
namespace OV = orvane;

namespace {

constexpr int kCopies = 2500;

std::string sample_disk()
{
    std::string raw = pattern(64 * 512, 21);
    std::fill(raw.begin() + 16 * 512, raw.begin() + 32 * 512, '\0');
    return raw;
}

// Truncates, flips bits (mostly where the structures are: the first and the
// last kilobytes) or overwrites a field with an extreme value.
std::string damage(const std::string& good, std::mt19937& rng)
{
    std::string f = good;
    auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
    auto where = [&]() {
        switch (rng() % 3) {
        case 0:
            return pick(std::min<size_t>(f.size(), 1024));
        case 1:
            return f.size() - 1 - pick(std::min<size_t>(f.size(), 2048));
        default:
            return pick(f.size());
        }
    };
    switch (rng() % 4) {
    case 0:
        f.resize(pick(f.size()));
        break;
    case 1:
    case 2:
        for (int n = 1 + int(rng() % 4); n > 0 && !f.empty(); --n)
            f[where()] ^= char(1u << (rng() % 8));
        break;
    default: {
        static const uint64_t extremes[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, UINT64_MAX, 1ull << 40};
        if (f.size() < 8)
            break;
        size_t at = std::min(where(), f.size() - 8);
        uint64_t v = extremes[rng() % 7];
        for (int i = 0; i < 8; ++i)
            f[at + i] = char(v >> (8 * i));
        break;
    }
    }
    return f;
}

// Reads what an accepted image offers, boundedly: the first sectors, the
// last ones and a few at random, directly and through the stream adapter.
void exercise(const std::shared_ptr<OV::DiskImage>& image, std::mt19937& rng)
{
    const uint64_t count = image->sectorCount();
    const uint32_t size = image->sectorSize();
    ASSERT_TRUE(size == 512 || size == 4096);
    std::vector<uint8_t> buf(size);
    for (uint64_t s = 0; s < count && s < 80; ++s)
        image->readSector(s, buf.data(), size);
    for (int i = 0; i < 8 && count; ++i) {
        image->readSector(count - 1 - (rng() % std::min<uint64_t>(count, 16)), buf.data(), size);
        image->readSector(rng() % count, buf.data(), size);
    }
    image->readSector(count, buf.data(), size);
    auto stream = OV::makeByteStreamDiskImage(image);
    std::vector<uint8_t> big(8 * 4096);
    stream->readAt(0, big.data(), big.size());
    if (count > 4)
        stream->readAt((count - 3) * size - 100, big.data(), 5000);
}

void survive_damage(const std::string& good, uint32_t seed)
{
    // The good image itself is accepted.
    ASSERT_TRUE(OV::DiskImage::fromStream(memory_stream(good)));
    std::mt19937 rng(seed);
    OV::log::global_level = 0;
    int accepted = 0;
    for (int i = 0; i < kCopies; ++i) {
        std::string bad = damage(good, rng);
        if (auto image = OV::DiskImage::fromStream(memory_stream(bad))) {
            ++accepted;
            exercise(image, rng);
        }
    }
    OV::log::global_level = 4;
    // Many copies are damaged only in their data: the read paths ran too.
    EXPECT_GT(accepted, kCopies / 10);
    EXPECT_LT(accepted, kCopies);
}

TEST(DamagedImages, Udif)
{
    survive_damage(udif_from_raw(sample_disk(), 8), 1);
}

TEST(DamagedImages, UdifBlockTables)
{
    // Damage inside the block tables themselves, re-encoded so the property
    // list stays readable.
    const std::string raw = sample_disk();
    UdifTable t{0, 64, {}};
    const uint32_t types[] = {kUdifZlib, kUdifBzip2, kUdifRaw, kUdifZero};
    for (uint64_t s = 0; s < 64; s += 8) {
        std::string part = raw.substr(s * 512, 4096);
        uint32_t type = types[(s / 8) % 4];
        std::string payload = type == kUdifZlib ? zlib_compress(part) : type == kUdifBzip2 ? bzip2_compress(part)
                              : type == kUdifRaw ? part : "";
        t.chunks.push_back({type, s, 8, payload});
    }
    std::vector<UdifTable> tables{t};
    std::mt19937 rng(2);
    OV::log::global_level = 0;
    int accepted = 0;
    for (int i = 0; i < kCopies; ++i) {
        // The same fork as the good image, with a damaged table.
        std::string fork2;
        std::vector<uint64_t> offs;
        for (const UdifChunk& c : t.chunks) {
            offs.push_back(fork2.size());
            fork2 += c.payload;
        }
        std::string mish = udif_mish(t, offs);
        for (int n = 1 + int(rng() % 3); n > 0; --n)
            mish[rng() % mish.size()] ^= char(1u << (rng() % 8));
        std::string xml = udif_plist({mish});
        std::string bad = build_udif(tables, 64, &xml);
        if (auto image = OV::DiskImage::fromStream(memory_stream(bad))) {
            ++accepted;
            exercise(image, rng);
        }
    }
    OV::log::global_level = 4;
    EXPECT_GT(accepted, kCopies / 10);
}

TEST(DamagedImages, OwnFormatZlib)
{
    survive_damage(own_from_raw(sample_disk(), 4096, 0), 3);
}

TEST(DamagedImages, OwnFormatBzip2With4096ByteSectors)
{
    survive_damage(own_from_raw(sample_disk(), 8192, 1, 1), 4);
}

TEST(DamagedImages, DiskCopy)
{
    survive_damage(dc42_from_raw(pattern(409600, 5)), 5);
}

TEST(DamagedImages, VmdkSparseExtent)
{
    VmdkOptions o;
    o.descriptor = vmdk_descriptor("monolithicSparse", {"RW 64 SPARSE \"d.vmdk\""});
    survive_damage(vmdk_sparse(sample_disk(), o), 6);
}

TEST(DamagedImages, VmdkDescriptorFiles)
{
    lutest::TempDir dir;
    lutest::write_file(dir / "d-s001.vmdk", vmdk_sparse(sample_disk()));
    const std::string good = vmdk_descriptor("twoGbMaxExtentSparse", {"RW 64 SPARSE \"d-s001.vmdk\""});
    lutest::write_file(dir / "d.vmdk", good);
    ASSERT_TRUE(OV::DiskImage::fromPath(OV::u8string(dir / "d.vmdk")));
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        lutest::write_file(dir / "d.vmdk", damage(good, rng));
        if (auto image = OV::DiskImage::fromPath(OV::u8string(dir / "d.vmdk")))
            exercise(image, rng);
    }
}

}  // namespace
