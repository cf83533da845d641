/*
 * Exercises a clock whose time source can be replaced and named fault points that can be armed to
 * return a code on a chosen call. The clock tests feed scripted readings through a plain function,
 * so intervals can be checked against known numbers. The fault tests arm a point, call check or
 * fail repeatedly, and compare results and counters. Both facilities keep static state, so the
 * fixture's teardown and the scope objects undo each test's changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chd/core/core.h"

namespace {

// The time source is a bare function pointer and cannot carry state, so the readings and the index
// of the next one live here.
std::vector<double> g_script;
std::size_t g_next = 0;

double scripted_time() {
    // Once the script runs out the last reading repeats and time stands still. A script needs at
    // least one reading for back() to be valid.
    return g_next < g_script.size() ? g_script[g_next++] : g_script.back();
}

class Clock : public ::testing::Test {
  protected:
    void TearDown() override { Core_cpu_clock::set_time_source(nullptr); }
    void script(std::vector<double> times) {
        g_script = std::move(times);
        g_next = 0;
        // Call script before constructing a clock, because the constructor already takes the first
        // reading.
        Core_cpu_clock::set_time_source(&scripted_time);
    }
};

TEST_F(Clock, RealClockIsMonotonic) {
    Core_cpu_clock clock;
    double last = clock.read_timer();
    EXPECT_GE(last, 0.0);
    // Volatile keeps the compiler from removing the loop, so that some time is really spent
    // between readings.
    volatile double sink = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + i;
        }
        double now = clock.read_timer();
        // Equal readings are allowed, since a coarse clock may not advance within one round.
        EXPECT_GE(now, last);
        last = now;
    }
    double stopped = clock.stop_timer();
    EXPECT_GE(stopped, 0.0);
    EXPECT_GE(clock.get_cum_time(), stopped);
}

TEST_F(Clock, ScriptedReadingsGiveExactIntervals) {
    // construction/reset, start, read, stop, start, stop
    script({0.0, 0.1, 0.3, 0.6, 1.0, 1.5, 2.0});
    Core_cpu_clock clock;                       // reads 0.0
    clock.start_timer();                        // 0.1
    EXPECT_DOUBLE_EQ(clock.read_timer(), 0.2);  // 0.3
    EXPECT_DOUBLE_EQ(clock.stop_timer(), 0.5);  // 0.6
    EXPECT_DOUBLE_EQ(clock.get_cum_time(), 0.5);
    clock.start_timer();                        // 1.0
    EXPECT_DOUBLE_EQ(clock.stop_timer(), 0.5);  // 1.5
    EXPECT_DOUBLE_EQ(clock.get_cum_time(), 1.0);
    clock.reset();  // 2.0
    EXPECT_DOUBLE_EQ(clock.get_cum_time(), 0.0);
}

TEST_F(Clock, ConsecutiveStopsMeasureConsecutiveIntervals) {
    // Construction opens the first interval and each stop opens the next: 0.1 - 0.0, 0.3 - 0.1 and
    // 0.6 - 0.3, which add up to 0.6.
    script({0.0, 0.1, 0.3, 0.6});
    Core_cpu_clock clock;  // 0.0
    EXPECT_DOUBLE_EQ(clock.stop_timer(), 0.1);
    EXPECT_DOUBLE_EQ(clock.stop_timer(), 0.2);
    EXPECT_DOUBLE_EQ(clock.stop_timer(), 0.3);
    EXPECT_DOUBLE_EQ(clock.get_cum_time(), 0.6);
}

TEST(Core_fault, DeclaredPointsComeFromTheList) {
    std::vector<std::string> points = Core_fault::points();
    char const* expected[] = {"core.strrgy_push",   "pelk.lock",
                              "pelk.salvage",       "pelk.write",
                              "pelk.save_complete", "pelk.current_sequence_number",
                              "pelk.file",          "orvo.clear_ba",
                              "orvo.hier_ref",      "orvo.change_global_param"};
    // Only these names are required; further points may be declared without breaking the test.
    for (char const* e : expected) {
        EXPECT_NE(std::find(points.begin(), points.end(), e), points.end()) << e;
        EXPECT_TRUE(Core_fault::is_declared(e));
    }
    std::vector<std::string> sorted = points;
    // adjacent_find compares neighbours only, so duplicates have to be brought together by sorting
    // first.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // no duplicates
}

TEST(Core_fault, NothingFiresUnlessArmed) {
    Core_fault_scope scope;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Core_fault::check("pelk.lock"), 0u);
    }
    EXPECT_EQ(Core_fault::check("no.such.point"), 0u);
    EXPECT_EQ(Core_fault::check(nullptr), 0u);
    EXPECT_FALSE(Core_fault::arm("no.such.point", 1, 5, false));
    EXPECT_FALSE(Core_fault::arm("pelk.lock", 1, 0, false));  // code 0 would mean "proceed"
    EXPECT_FALSE(Core_fault::is_armed("pelk.lock"));
}

// One way of arming and what the calls after it must return; the length of fires is also the
// expected call count.
struct Fire_case {
    long nth;
    bool from_then_on;
    std::vector<bool> fires;  // outcome of calls 1, 2, ...
};

TEST(Core_fault, FiresOnTheNthCallOnceOrFromThenOn) {
    Fire_case const cases[] = {
        {1, false, {true, false, false, false}},
        {3, false, {false, false, true, false, false}},
        {2, true, {false, true, true, true}},
        {0, true, {true, true}},  // nth below 1 counts as 1
    };
    for (Fire_case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nth << (c.from_then_on ? " from then on" : " once"));
        Core_fault_scope scope;
        Core_fault::check("pelk.write");  // calls before arming do not count
        ASSERT_TRUE(Core_fault::arm("pelk.write", c.nth, 0x7B010314, c.from_then_on));
        long fired = 0;
        for (bool f : c.fires) {
            EXPECT_EQ(Core_fault::check("pelk.write"), f ? 0x7B010314u : 0u);
            EXPECT_EQ(Core_fault::check("pelk.lock"), 0u);  // other points unaffected
            fired += f;
        }
        EXPECT_EQ(Core_fault::fired("pelk.write"), fired);
        // The check made before arming is left out: the case with nth 2 expects 4 calls, not 5.
        EXPECT_EQ(Core_fault::calls("pelk.write"), static_cast<long>(c.fires.size()));
    }
}

TEST(Core_fault, FailPushesTheArmedCodeOntoTheStatus) {
    Core_fault_scope scope;
    Core_status st;
    // An entry already on the status shows the order: the pushed code becomes entry 0 and this one
    // moves to entry 1.
    st.push(1, "below");
    EXPECT_FALSE(Core_fault::fail("pelk.write", st));  // nothing armed: status untouched
    ASSERT_TRUE(Core_fault::arm("pelk.write", 2, 0x7B010314, false));
    EXPECT_FALSE(Core_fault::fail("no.such.point", st));
    // First call since arming for the second, so it passes. Neither the earlier unarmed call nor
    // the unknown name counts towards it.
    EXPECT_FALSE(Core_fault::fail("pelk.write", st));
    EXPECT_EQ(st.count(), 1);
    EXPECT_TRUE(Core_fault::fail("pelk.write", st));
    EXPECT_FALSE(Core_fault::fail("pelk.write", st));  // once
    ASSERT_EQ(st.count(), 2);
    EXPECT_EQ(st.code(), 0x7B010314u);
    EXPECT_EQ(st.nargs(0), 1);
    EXPECT_TRUE(st.message(0)->arg(0).is_text());
    EXPECT_EQ(st.arg_text(0, 0), "");
    EXPECT_EQ(st.arg_text(1, 0), "below");
    EXPECT_EQ(Core_fault::fired("pelk.write"), 1);
}

TEST(Core_fault, DisarmResetAndScope) {
    {
        Core_fault_scope scope;
        Core_fault::arm("orvo.revalidate", 1, 7, true);
        Core_fault::arm("orvo.add_ba", 1, 8, true);
        EXPECT_EQ(Core_fault::check("orvo.revalidate"), 7u);
        Core_fault::disarm("orvo.revalidate");
        EXPECT_EQ(Core_fault::check("orvo.revalidate"), 0u);
        EXPECT_EQ(Core_fault::check("orvo.add_ba"), 8u);
        Core_fault::arm("orvo.add_ba", 2, 9, false);  // re-arming restarts the count
        EXPECT_EQ(Core_fault::check("orvo.add_ba"), 0u);
        EXPECT_EQ(Core_fault::check("orvo.add_ba"), 9u);
        // The counter restarted as well: the 8 returned under the earlier arming is no longer
        // included.
        EXPECT_EQ(Core_fault::fired("orvo.add_ba"), 1);
        Core_fault::disarm("no.such.point");
    }
    // Leaving the scope removed the arming and also set the fired count back to 0.
    EXPECT_FALSE(Core_fault::is_armed("orvo.add_ba"));
    EXPECT_EQ(Core_fault::check("orvo.add_ba"), 0u);
    EXPECT_EQ(Core_fault::fired("orvo.add_ba"), 0);
}

}  // namespace
