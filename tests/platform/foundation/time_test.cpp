/*
 * Checks how durations, calendar days and feed dates are turned into text or points in time,
 * together with a few small value classes. The duration tables sit on the rounding borders, where
 * a carry into the next unit goes wrong most easily. The calendar cases depend on the process's
 * time zone, which a scoped object sets for one test and then restores. The feed dates carry their
 * own offset, so they need no such setup.
 */
#include "platform/foundation/small_classes.h"
#include "platform/foundation/time_text.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <unordered_set>

namespace {

TEST(TimeText, ClockTexts)
{
    // Style 0 rounds to whole seconds before it splits them: 3599.6 becomes 3600 and so "1:00:00",
    // not "59:60". Hours appear from one hour on and have no upper limit.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},       {59.4, "0:59"},        {59.6, "1:00"},   {61, "1:01"},
        {3599.4, "59:59"}, {3599.6, "1:00:00"},   {3725, "1:02:05"}, {360000, "100:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OV::stringWithTimeInterval(c.seconds, 0), c.text) << c.seconds;
}

TEST(TimeText, PhrasesCarryRoundedUnits)
{
    const double m = 60, h = 3600, d = 86400;
    // Rounding carries upwards: 23 h 59 min 30 s rounds to 1440 minutes and reads "1 day", not "24
    // hours". A smaller unit that comes to zero is left out, and a negative time reads like a very
    // short one.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {29, "A few seconds"},
        {30, "About a minute"},
        {95, "About 2 minutes"},
        {10 * m + 40, "About 11 minutes"},
        {20 * m + 40, "20 minutes"},
        {h + 29, "1 hour"},
        {h + 5 * m, "1 hour, 5 minutes"},
        {h + 59 * m + 30, "2 hours"},
        {3 * h + 10 * m + 31, "3 hours, 11 minutes"},
        {23 * h + 59 * m + 30, "1 day"},
        {d + 12 * h, "1 day, 12 hours"},
        {d + 23 * h + 45 * m, "2 days"},
        {2 * d + 30 * m, "2 days"},
        {3 * d + 5 * h, "3 days, 5 hours"},
        {-5, "A few seconds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OV::stringWithTimeInterval(c.seconds, 1), c.text) << c.seconds;
    EXPECT_EQ(OV::stringWithTimeInterval(100, 2), "");
}

TEST(TimeText, ToleranceAndProcessor)
{
    EXPECT_DOUBLE_EQ(OV::defaultToleranceForTimerInterval(5), 0.5);
    // A tenth of 60 s would be 6 s, so the tolerance is capped at one second; a tiny interval gets
    // exactly zero.
    EXPECT_DOUBLE_EQ(OV::defaultToleranceForTimerInterval(60), 1.0);
    EXPECT_DOUBLE_EQ(OV::defaultToleranceForTimerInterval(0.0005), 0);
    EXPECT_TRUE(OV::isProcessor64bitCapable());
}

// Switches the process's time zone for one test.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        // The old value was copied first because setenv may invalidate the pointer from getenv.
        // The C library takes up the new zone at tzset.
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        // An unset TZ and an empty one mean different zones, so a variable that was not there is
        // removed again.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

OV::Date at(std::time_t t)
{
    return std::chrono::system_clock::from_time_t(t);
}

TEST(Calendar, MidnightAddsACalendarDay)
{
    TimeZone zone("Europe/Berlin");
    // 2026-10-25 00:30 summer time; the clocks go back at 03:00, so the
    // day has 25 hours and 24 h later is still the same day.
    const std::time_t longDay = 1792881000;
    // The result is 88200 s later, or 24.5 h. Adding 86400 s would reach 23:30 on the same date,
    // whose midnight has already passed.
    EXPECT_EQ(OV::midnight(at(longDay)), at(1792969200));  // 2026-10-26 00:00 CET
    // 2026-03-29 00:30 CET, a day of 23 hours.
    const std::time_t early = 1774740600;
    EXPECT_EQ(OV::midnight(at(early)), at(1774821600));  // 2026-03-30 00:00 CEST
    EXPECT_EQ(OV::midnightOfDay(at(early)), at(1774738800));   // 2026-03-29 00:00 CET
    EXPECT_EQ(OV::midnightOfDay(at(1774821600 + 3600)), at(1774821600));
}

TEST(Calendar, FeedDates)
{
    EXPECT_EQ(OV::dateFromString("Wed, 02 Oct 2002 13:00:00 +0000"), 1033563600);
    EXPECT_EQ(OV::dateFromString("Wed, 02 Oct 2002 08:00:00 -0500"), 1033563600);
    EXPECT_EQ(OV::dateFromString("wed, 2 oct 2002 13:00:00 GMT"), 1033563600);
    EXPECT_EQ(OV::dateFromString("Thu, 29 Feb 2024 00:00:00 +0000"), 1709164800);
    // Each entry breaks one rule of the format. 31 Feb must fail and not roll over into March, as
    // mktime would make it do.
    for (const char* bad : {"", "2002-10-02", "Wed, 31 Feb 2002 13:00:00 +0000", "Wed, 02 Oct 2002 13:00 +0000",
                            "Wed 02 Oct 2002 13:00:00 +0000", "Wed, 02 Okt 2002 13:00:00 +0000",
                            "Wed, 02 Oct 2002 13:00:00 +0000 extra", "Wed, 02 Oct 2002 25:00:00 +0000"})
        EXPECT_FALSE(OV::dateFromString(bad)) << bad;
}

TEST(SmallClasses, NullMarkerUppercaseAndWeakReference)
{
    // Two markers differ from each other, yet both count as null, so the test for null cannot be a
    // comparison with one shared object.
    auto a = OV::NullDistinct::null(), b = OV::NullDistinct::null();
    EXPECT_NE(a, b);
    EXPECT_TRUE(OV::NullDistinct::isNull(a));
    EXPECT_TRUE(OV::NullDistinct::isNull(std::any(b)));
    EXPECT_FALSE(OV::NullDistinct::isNull(std::any(std::string("x"))));
    struct Other {
        virtual ~Other() = default;
    };
    EXPECT_FALSE(OV::NullDistinct::isNull(std::make_shared<Other>()));

    OV::UppercaseStringFormatter upper;
    std::string replacement, error = "old";
    EXPECT_TRUE(upper.isPartialStringValid("ABC 12", &replacement, &error));
    EXPECT_EQ(error, "");
    // The replacement can be longer than the input, since "ß" becomes "SS". getObjectValue below
    // leaves the case of its text alone.
    EXPECT_FALSE(upper.isPartialStringValid("straße", &replacement, &error));
    EXPECT_EQ(replacement, "STRASSE");
    std::string object;
    EXPECT_TRUE(upper.getObjectValue(&object, "abc", &error));
    EXPECT_EQ(object, "abc");

    auto one = std::make_shared<std::string>("disk1");
    auto same = std::make_shared<std::string>("disk1");
    // The two strings are separate objects with equal content, so equality and hash follow the
    // value and not the address.
    OV::WeakObjectReference<std::string> r1(one), r2(same);
    EXPECT_TRUE(r1 == r2);
    std::unordered_set<OV::WeakObjectReference<std::string>> set{r1};
    EXPECT_EQ(set.count(r2), 1u);
    EXPECT_EQ(r1.weakObject(), one);
    const size_t hash = r1.hash();
    one.reset();
    EXPECT_FALSE(r1.weakObject());
    EXPECT_FALSE(r1 == r2);
    // The hash outlives the object; if it changed, an entry already in a hash set could no longer
    // be found in its bucket.
    EXPECT_EQ(r1.hash(), hash);
}

}  // namespace
