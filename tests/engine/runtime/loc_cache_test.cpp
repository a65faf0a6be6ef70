/*
 * Checks the translation helpers: tr_cstr turns a text into a lasting copy, and tr_path translates
 * a path piece by piece into one shared buffer. Translations come from a global table that each
 * test fills itself, and failures are read back from the global error list, so the fixture empties
 * both around every test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/error_list.h"
#include "engine/runtime/loc_cache.h"
#include "utility/localized_strings.h"

namespace {

std::string errors()
{
    // The caller owns the returned string and must free it; a null result is shown as "(null)" and
    // stays distinct from the empty list "[]".
    char* s = error_list_string();
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

class LocCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OV::localized_string_table().clear();
        clear_errors();
    }
    void TearDown() override
    {
        OV::localized_string_table().clear();
        clear_errors();
    }
};

}  // namespace

TEST_F(LocCacheTest, CopiesLiveOnAndComeBackAsThemselves)
{
    OV::localized_string_table()["Images"] = "Bilder";
    const char* untranslated = tr_cstr("Movies");
    EXPECT_STREQ(untranslated, "Movies");
    EXPECT_NE(untranslated, static_cast<const char*>("Movies"));
    // A pointer that tr_cstr handed out is recognised and returned as it is, so translating twice
    // does no harm.
    EXPECT_EQ(tr_cstr(untranslated), untranslated);

    char stack[16];
    strcpy(stack, "Images");
    const char* translated = tr_cstr(stack);
    strcpy(stack, "gone");
    EXPECT_STREQ(translated, "Bilder") << "the copy does not depend on the input";
    EXPECT_EQ(tr_cstr(translated), translated);

    // Asked again, a text gets the copy it got before: a new copy per call
    // would grow the process with every file system made.
    EXPECT_EQ(tr_cstr("Movies"), untranslated);
    strcpy(stack, "Images");
    EXPECT_EQ(tr_cstr(stack), translated);

    const char bad[] = "\xff\xfe";
    EXPECT_EQ(tr_cstr(bad), bad) << "a failed lookup hands the input back";
}

TEST_F(LocCacheTest, PathsAreTranslatedPerComponent)
{
    OV::localized_string_table()["Images"] = "Bilder";
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Images/JPEG", "Bilder/JPEG"},
        {"Movies/AVI", "Movies/AVI"},
        {"/Images", "/Bilder"},
        {"Images/", "Bilder/"},
        {"a//Images", "a//Bilder"},
    };
    // Empty components pass through unchanged, which keeps leading, trailing and doubled slashes.
    for (const auto& c : cases)
        EXPECT_STREQ(tr_path(c.path), c.expected) << c.path;
    EXPECT_EQ(errors(), "[]");

    const char* first = tr_path("Images");
    tr_path("Movies");
    // The second call overwrote the text behind first, so a result must be copied before the next
    // call.
    EXPECT_STREQ(first, "Movies") << "one shared buffer";
}

TEST_F(LocCacheTest, TooLongPathIsCutAndRecorded)
{
    OV::localized_string_table()["X"] = std::string(1000, 'x');
    // The limit applies to the translated text: 24 input characters grow to 1000 + 1 + 22 = 1023,
    // which still fits.
    const std::string fits = "X/" + std::string(1023 - 1001, 'a');  // 1000 + "/" + 22
    EXPECT_EQ(std::string(tr_path(fits.c_str())), std::string(1000, 'x') + "/" + std::string(22, 'a'));
    EXPECT_EQ(errors(), "[]");

    const std::string over = fits + "b";
    // One more character would make 1024, so the last one is dropped and error 550 recorded.
    const std::string cut = tr_path(over.c_str());
    EXPECT_EQ(cut.size(), 1023u);
    EXPECT_EQ(cut, std::string(1000, 'x') + "/" + std::string(22, 'a'));
    EXPECT_EQ(errors(), "[550]");
}
