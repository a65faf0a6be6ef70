/*
 * Builds short WAV files with ffmpeg, embeds each in a raw disk image, and checks that the scanner
 * finds it and that the module for "wav " measures, types and names it. Bytes flow from make_wav
 * through optional edits (with_region, put_le32) into avtest::write_image, then to scan_spans for
 * detection and to measure for the details. A second test hands a file with both extra chunks to
 * the damage helper. Both tests look the module up first and stop if it is missing.
 */
#include <gtest/gtest.h>

#include <string>

#include "av_env.h"
#include "engine/scan/registry.h"
#include "engine/scan/span_capture.h"
#include "scan_env.h"
#include "tests/support/test_support.h"

namespace {

FileModule* wav()
{
    scantest::init();
    return fil_module_find(fourcc("wav "));
}

std::string make_wav(const lutest::TempDir& dir, const std::string& name, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = avtest::audio_input(0.5);
    for (const char* a : {"-ac", "1", "-ar", "8000", "-c:a", "pcm_u8"})
        args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-f");
    args.push_back("wav");
    return avtest::ffmpeg(dir, name, args);
}

// Overwrites four existing bytes, lowest first: 0x01020304 becomes 04 03 02 01. The string does
// not grow, so at + 4 must not exceed its size.
void put_le32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

// Appends a region chunk holding the name and fixes the RIFF size.
std::string with_region(std::string wav, const std::string& name)
{
    // Sixty zero bytes come before a one-byte length and the name, so a name can have 255 bytes at
    // most. "Take 1/2" gives a body of 60 + 1 + 8 = 69 bytes.
    std::string body(60, '\0');
    body += static_cast<char>(name.size());
    body += name;
    std::string chunk = "regn" + std::string(4, '\0') + body;
    put_le32(chunk, 4, static_cast<uint32_t>(body.size()));
    // RIFF chunks start on even offsets. The pad byte is left out of the chunk size written above
    // but counts in the RIFF size below.
    if (body.size() % 2)
        chunk += '\0';
    wav += chunk;
    put_le32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
    return wav;
}

}  // namespace

TEST(Wav, FilesAreFoundMeasuredTypedAndNamed)
{
    ASSERT_NE(wav(), nullptr);
    lutest::TempDir dir;
    std::string plain = make_wav(dir, "a.wav", {});
    std::string pro = make_wav(dir, "b.wav", {"-write_bext", "1", "-metadata", "originator=Pro Tools"});
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(pro.find("bext"), std::string::npos);
    std::string overrun = plain;
    // The RIFF size alone shrinks by one, so the last chunk ends one byte past it while the bytes
    // themselves stay complete.
    put_le32(overrun, 4, static_cast<uint32_t>(plain.size() - 8 - 1));

    struct Case {
        const char* what;
        std::string bytes;
        int result;
        uint16_t type;
        uint32_t creator;
        std::string name;
    } cases[] = {
        {"plain", plain, 0, 0, fourcc("hook"), "WAV/Wave00001.wav"},
        {"Pro Tools", pro, 0, 1, fourcc("PTul"), "WAV/ProTools00001.wav"},
        {"region name", with_region(plain, "Take 1/2"), 0, 0, fourcc("hook"), "WAV/Take 1:2.wav"},
        {"region name with a control byte", with_region(plain, "Take\x01"), 0, 0, fourcc("hook"),
         "WAV/Wave00001.wav"},
        {"chunks one byte past the RIFF", overrun, 2, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t at = 16 * 512;
        // The 4096 bytes behind the file keep its end apart from the image's end, so the end
        // checked below has to come from the WAV's own sizes.
        const std::string image = avtest::write_image(dir, at + c.bytes.size() + 4096, {{at, c.bytes}});
        std::vector<Span> found = avtest::scan_spans(image);
        ASSERT_NE(avtest::span_at(found, fourcc("wav "), at), nullptr);
        avtest::Measured r = avtest::measure(wav(), image, at);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_TRUE(r.spans.empty());
            continue;
        }
        ASSERT_EQ(r.spans.size(), 1u);
        EXPECT_EQ(r.spans[0].end, at + static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(r.spans[0].type_index, c.type);
        EXPECT_EQ(r.spans[0].hfs_type, fourcc("WAVE"));
        EXPECT_EQ(r.spans[0].hfs_creator, c.creator);
        EXPECT_EQ(r.fence, r.spans[0].end);
        ASSERT_EQ(r.names.size(), 1u);
        EXPECT_EQ(r.names[0], c.name);
    }
}

TEST(Wav, DamagedCopiesEndWithoutHarm)
{
    ASSERT_NE(wav(), nullptr);
    lutest::TempDir dir;
    std::string pro = make_wav(dir, "b.wav", {"-write_bext", "1", "-metadata", "originator=Pro Tools"});
    avtest::survive_damage(wav(), dir, with_region(pro, "Take"));
}
