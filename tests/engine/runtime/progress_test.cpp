/*
 * Checks the process-wide progress state: frames pushed and popped by the work, text templates
 * filled from them, an overall fraction across phases, and the stop, abort and busy flags. Setters
 * change the current state, and progress_snapshot turns it into text and fractions that the tests
 * compare. A snapshot also has an effect, because with phases set the highest overall fraction
 * seen so far is held until a reset. The last test fills the separate registry of display
 * variables up to its limits, so the order of its registrations matters.
 */
#include "engine/runtime/progress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utility/localized_strings.h"
#include "utility/number_formatter.h"

namespace {

// The service is process-wide: every test leaves it empty and reset.
class Progress : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        // More pops than any test here needs, so it relies on a pop without a frame being
        // harmless.
        for (int i = 0; i < 32; ++i)
            progress_pop();
        progress_reset();
        progress_set_can_stop(0);
        progress_set_can_abort(0);
        engine_state_set(0);
    }
    // Expected texts go through the same formatter as the code under test, so the checks hold
    // whatever digit grouping it uses.
    OV::NumberFormatter nf;
    std::string n(int64_t v) { return nf.stringFromInteger(v); }
    std::string bytes(uint64_t v) { return nf.byteCountString(v, 0, 1); }
};

// Packs four characters with the first in the highest byte: "JPG " becomes 0x4A504720. The step
// through uint8_t keeps a character above 0x7F from spreading its sign bit, and the parameter type
// rejects a literal of another length.
int32_t code(const char (&c)[5])
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(c[0])) << 24 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(c[3])));
}

}  // namespace

TEST_F(Progress, TemplatesExpandEveryPlaceholder)
{
    progress_set_phases(2);
    // The frame has to exist before the values below are set; progress_set_v, for one, does
    // nothing without a frame.
    progress_push(1500, 2500000);
    progress_set_block(7);
    progress_set_blocks(1024);
    progress_set_type(code("JPG "));
    progress_set_remaining(125);
    progress_set_v(0, 12345);
    progress_set_v(1, 3400000);
    progress_set_v(3, 9);

    ProgressStatus st;
    progress_set_message("Scanned block $b of $B (phase $e of $E).");
    progress_snapshot(&st);
    // The phase reads 1 although progress_next_phase was not called: counting for display starts
    // at 1.
    EXPECT_EQ(st.frame_text, "Scanned block " + n(7) + " of " + n(1024) + " (phase 1 of 2).");

    // Everything else through the formatter directly, against the top frame.
    ProgressFrame frame;
    frame.b = 7;
    frame.B = 1024;
    frame.pos = 1500;
    frame.total = 2500000;
    frame.t = code("JPG ");
    frame.remaining = 125;
    frame.v[0] = 12345;
    frame.v[1] = 3400000;
    frame.v[3] = 9;
    frame.c = 4;
    frame.w = 5;
    // Lower and upper case differ: $v0 prints a plain number, $V1 a size in bytes. Whatever is not
    // a known placeholder stays as typed, such as $x, an index above 3, or a dollar sign at the
    // end. A doubled dollar sign gives one, and the text after it is not expanded.
    const struct {
        const char* templ;
        std::string expected;
    } cases[] = {
        {"$p of $P", n(1500) + " of " + n(2500000)},
        {"$z of $Z", bytes(1500) + " of " + bytes(2500000)},
        {"[$t]", "[JPG]"},
        {"$R left", OV::time_interval_text(125) + " left"},
        {"$v0 $V1 $v3", n(12345) + " " + bytes(3400000) + " 9"},
        {"$c/$w", "4/5"},
        {"$$5", "$5"},
        {"cost $", "cost $"},
        {"$x$b", "$x" + n(7)},
        {"$v4 $V", "$v4 $V"},
        {"$v", "$v"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_format(c.templ, frame), c.expected) << c.templ;

    frame.t = code("ab\t\n");
    EXPECT_EQ(progress_format("$t.", frame), "ab.");
    frame.t = code("MP3 ");
    EXPECT_EQ(progress_format("$t.", frame), "MP3.") << "a blank last character is dropped";
    frame.pos = -5;
    EXPECT_EQ(progress_format("$z", frame), bytes(0)) << "negative sizes count as 0";
}

TEST_F(Progress, SnapshotWithoutPhasesFollowsTheTopFrame)
{
    ProgressStatus st;
    // -1 means that no fraction is known, as opposed to 0 for work that has not advanced.
    EXPECT_EQ(progress_snapshot(&st), -1);
    EXPECT_EQ(st.frame_fraction, -1);
    EXPECT_EQ(st.status_text, "");
    EXPECT_EQ(st.frame_text, "");

    progress_push(0, 0);
    EXPECT_EQ(progress_snapshot(&st), -1) << "total 0 gives no fraction";
    EXPECT_EQ(st.frame_fraction, -1);

    progress_set_pos_total(10, 40);
    progress_set_message("outer");
    progress_push(3, 4);
    progress_set_message("inner $p");
    // The top frame's 3 of 4 counts here; the outer frame's 10 of 40 is hidden until the pop.
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0.75);
    EXPECT_EQ(st.frame_text, "inner 3");
    EXPECT_EQ(st.status_text, "inner 3");
    progress_pop();
    progress_inc();
    progress_add(9);
    // The outer frame kept its position: 10, plus 1, plus 9, is 20 of 40.
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0.5);
    EXPECT_EQ(st.frame_text, "outer");

    // Without phases the overall follows the frame down as well.
    progress_set_pos(4);
    // 4 of 40, below the 0.5 reported just before.
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0.1);
}

TEST_F(Progress, OverallWithPhasesNeverGoesBackwards)
{
    ProgressStatus st;
    progress_set_phases(3);
    progress_set_status("Phase $e of $E: $P $Z");
    EXPECT_EQ(progress_snapshot(&st), 0);
    // An empty frame has a total of -1, printed as it is by $P but counted as 0 bytes by $Z.
    EXPECT_EQ(st.status_text, "Phase 1 of 3: " + n(-1) + " " + bytes(0)) << "the empty frame stands in";
    EXPECT_EQ(st.frame_text, "");
    EXPECT_EQ(st.frame_fraction, -1);

    progress_next_phase();
    progress_push(50, 100);
    progress_set_message("bottom $p");
    progress_push(1, 2);
    progress_set_message("hidden");
    // One finished phase of three gives 1/3, and 50 of 100 in the second adds half of another
    // third, 1/6.
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0.5);
    EXPECT_EQ(st.frame_text, "bottom 50") << "only the bottom frame shows";
    // The status template is filled from the bottom frame too: 100, not the 2 of the frame on top.
    EXPECT_EQ(st.status_text, "Phase 2 of 3: " + n(100) + " " + bytes(100));
    EXPECT_DOUBLE_EQ(st.frame_fraction, 0.5);
    progress_pop();

    // In order, the plain sums are 0.333, 0.467, 0.6, 0.667 and 0.7. The first two lie below the
    // 0.5 already reported, so 0.5 stands.
    const struct {
        int64_t pos;
        bool next_phase;
        double overall;
    } steps[] = {
        {0, false, 0.5},   // the frame restarts: overall holds
        {40, false, 0.5},  // 1/3 + 0.4/3 is still below
        {80, false, 1.0 / 3 + 0.8 / 3},
        {0, true, 2.0 / 3},
        {10, false, 2.0 / 3 + 0.1 / 3},
    };
    for (const auto& s : steps) {
        // The phase and the position change with no snapshot in between. With the position still
        // at 80 of 100, one would report 0.933, and the overall would then hold that.
        if (s.next_phase)
            progress_next_phase();
        progress_set_pos(s.pos);
        EXPECT_NEAR(progress_snapshot(&st), s.overall, 1e-12) << s.pos;
        // A null status asks just for the fraction, and repeating a snapshot does not change it.
        EXPECT_EQ(st.overall, progress_snapshot(nullptr));
    }

    progress_reset();
    progress_set_phases(2);
    EXPECT_DOUBLE_EQ(progress_snapshot(&st), 0) << "reset forgets the highest fraction";
    EXPECT_EQ(st.frame_text, "") << "reset empties the top frame's template";
}

TEST_F(Progress, AbortStopPermissionsAndActivity)
{
    EXPECT_FALSE(progress_stop()) << "stopping not allowed";
    EXPECT_FALSE(progress_stopped());
    progress_set_can_stop(1);
    EXPECT_TRUE(progress_can_stop());
    // The return value tells whether a request was already pending, so the first accepted request
    // gives false, just as a refused one does. progress_stopped tells the two apart.
    EXPECT_FALSE(progress_stop());
    EXPECT_TRUE(progress_stop()) << "already requested";
    EXPECT_TRUE(progress_stopped());
    progress_clear_stop();
    EXPECT_FALSE(progress_stopped());
    progress_set_can_stop(2);
    EXPECT_FALSE(progress_can_stop()) << "only 1 allows";

    // Set-up left the abort permission at 0, yet the request is recorded: the permission does not
    // hold it back.
    EXPECT_FALSE(progress_abort());
    EXPECT_TRUE(progress_abort());
    EXPECT_TRUE(progress_aborted());
    progress_set_can_stop(1);
    progress_stop();
    progress_reset();
    EXPECT_FALSE(progress_aborted());
    EXPECT_FALSE(progress_stopped());

    EXPECT_FALSE(engine_state_busy());
    engine_state_set(7);
    EXPECT_EQ(engine_state_get(), 7);
    // Any busy check after this sees the nonzero state, which clear puts back to 0.
    EXPECT_TRUE(engine_state_busy());

    progress_set_v(2, 1);  // no frame: nothing happens
    // The index is checked even when there is no frame: 4 throws, while the valid 2 above was
    // ignored.
    EXPECT_THROW(progress_set_v(4, 1), std::out_of_range);
    progress_push(0, 1);
    try {
        progress_set_v(9, 1);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "bad v index");
    }
}

// The registry lives for the whole process and nothing else in this program
// registers, so the limits are counted from an empty registry here.
TEST(ProgressRegistry, NamesShareStorageAndTablesHaveLimits)
{
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(find_add_display_var("JPEG starts", 6, "Reconstructed", "%lu", &a), 0);
    // Kind, group and format differ, but for a known name they are not used. "Other group" and
    // "%u" therefore take no slots, which the counts further down depend on.
    ASSERT_EQ(find_add_display_var("JPEG starts", 2, "Other group", "%u", &b), 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a, b) << "a registered name hands out its storage again";
    *static_cast<uint64_t*>(a) = 41;

    const std::string longName(60, 'n');
    ASSERT_EQ(find_add_display_var(longName.c_str(), 6, "Reconstructed", "%lu", &a), 0);
    ASSERT_EQ(find_add_display_var(longName.substr(0, 47).c_str(), 6, "Reconstructed", "%lu", &b), 0);
    EXPECT_EQ(a, b) << "names are cut to 47 characters";

    // Negative kinds share one pool of 1023 bytes.
    ASSERT_EQ(find_add_display_var("pooled 1000", -1000, "Reconstructed", "%s", &a), 0);
    // 1000 + 24 is 1024, one byte too many, while 1000 + 23 fills the pool exactly. A refused call
    // sets the pointer to null.
    EXPECT_EQ(find_add_display_var("pooled 24", -24, "Reconstructed", "%s", &b), -1);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(find_add_display_var("pooled 23", -23, "Reconstructed", "%s", &b), 0);
    // The second block starts right behind the first, with no padding.
    EXPECT_EQ(static_cast<uint8_t*>(b), static_cast<uint8_t*>(a) + 1000);

    // Formats so far: "%lu", "%s". Fourteen more fit, the seventeenth fails.
    for (int i = 0; i < 14; ++i) {
        std::string fmt = "%" + std::to_string(i) + "d";
        std::string name = "format user " + std::to_string(i);
        ASSERT_EQ(find_add_display_var(name.c_str(), 6, "Reconstructed", fmt.c_str(), &a), 0) << i;
    }
    EXPECT_EQ(find_add_display_var("one format too many", 6, "Reconstructed", "%x", &a), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(find_add_display_var("one format too many", 6, "Reconstructed", "%lu", &a), 0)
        << "the slot of the failed call is taken again";

    // Groups: one so far; fifteen more fit.
    for (int i = 0; i < 15; ++i) {
        std::string group = "group " + std::to_string(i);
        std::string name = "group user " + std::to_string(i);
        ASSERT_EQ(find_add_display_var(name.c_str(), 6, group.c_str(), "%lu", &a), 0) << i;
    }
    // "Reconstructed" and groups 0 to 14 fill sixteen slots, so this name would need a
    // seventeenth.
    EXPECT_EQ(find_add_display_var("one group too many", 6, "group 15", "%lu", &a), -1);

    // Entries: 512 in all.
    int registered = 0;
    // 600 is more than can fit, so the loop ends at the first refusal and registered counts the
    // successes.
    for (int i = 0; i < 600; ++i) {
        std::string name = "counter " + std::to_string(i);
        if (find_add_display_var(name.c_str(), 6, "Reconstructed", "%lu", &a) != 0)
            break;
        ++registered;
    }
    // These 34 names are "JPEG starts" and the long one, two pooled, fourteen for formats, one
    // that took the freed slot and fifteen for groups.
    const int before = 2 + 2 + 14 + 1 + 15;  // names registered above
    EXPECT_EQ(before + registered, DISPLAY_VAR_LIMIT);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(find_add_display_var("JPEG starts", 6, "Reconstructed", "%lu", &a), 0) << "known names still answer";
    // The value written at the start survives a full table, so the storage was neither moved nor
    // handed to another name.
    EXPECT_EQ(*static_cast<uint64_t*>(a), 41u);
}
