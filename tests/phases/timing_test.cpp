// The timing transcript of a change operation: every line in its place, compared as text with
// the numbers masked, and the arithmetic of the client lines with a clock the test sets.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phases_fixture.h"

namespace phases_test {
namespace {

// Every number at the end of a line becomes "<n>".
std::string masked(std::string const& text) {
    static std::regex const number("[-+0-9.e]+\n");
    return std::regex_replace(text, number, "<n>\n");
}

TEST_F(Phases_test, TranscriptOfASuccessfulOperation) {
    client("A", 1, 1);
    client("B", 2, 0);
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(masked(out),
              "# Note: Start Timing CHANGE OPERATION (in seconds): \n"
              "#    CHANGES QUEUED:   <n>\n"
              "#    VERIFY PHASE : (in seconds) \n"
              "#      Client tool  :  <n>\n"
              "#      Client A  :  <n>\n"
              "#      Client B  :  <n>\n"
              "#      Subtotal Cpu Time :   <n>\n"
              "#    PRENOTIFY PHASE : (in seconds) \n"
              "#      Client A  :  <n>\n"
              "#      Client B  :  <n>\n"
              "#      Subtotal Cpu Time :   <n>\n"
              "#    CHANGE PHASE : (in seconds) \n"
              "#      Subtotal Cpu Time :   <n>\n"
              "#    POSTNOTIFY PHASE : (in seconds) \n"
              "#      Client A  :  <n>\n"
              "#      Subtotal Cpu Time :   <n>\n"
              "#  TOTAL Cpu Time :   <n>\n"
              "#  Note: Finished CHANGE OPERATION \n");
}

// The second client of the verify list rejects: the first one's line, and no subtotal.
TEST_F(Phases_test, TranscriptOfARejectedOperation) {
    client("A", 1, 1).answer_in("verify", false);
    client("B", 1, 1);
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(status.code(), CHD_CHANGE_REJECTED);
    EXPECT_EQ(masked(out),
              "# Note: Start Timing CHANGE OPERATION (in seconds): \n"
              "#    CHANGES QUEUED:   <n>\n"
              "#    VERIFY PHASE : (in seconds) \n"
              "#      Client tool  :  <n>\n"
              "#  TOTAL Cpu Time :   <n>\n"
              "#  Note: Finished CHANGE OPERATION \n");
}

// A failed pre-notification: no subtotal for that phase; recovery prints nothing of its own.
TEST_F(Phases_test, TranscriptOfAFailedPreNotification) {
    client("A", 1, 1);
    client("B", 1, 1).fail_in("pre_notify", 0x7A0100FF);
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(status.code(), CHD_RECOVERY_DONE);
    EXPECT_THAT(masked(out), ::testing::HasSubstr("#    PRENOTIFY PHASE : (in seconds) \n"
                                                  "#      Client A  :  <n>\n"
                                                  "#  TOTAL Cpu Time :   <n>\n"));
}

// With the timer off only the failure lines appear.
TEST_F(Phases_test, NoTranscriptWithTheTimerOff) {
    client("A", 1, 1).fail_in("end_notify", 0x7A0100FF);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(out, "End Verify Failed \n");
}

// Each client line shows the time since the line before it in the same pass; the first since
// the phase header, also for the first client of a second distributor.
TEST_F(Phases_test, ClientLinesShowTheTimeSinceThePreviousLine) {
    Manual_clock clock;
    // The readings at the close of each verification bracket.
    double const readings[] = {0.1, 0.3, 0.6};
    std::vector<Recording_client*> timed;
    for (char const* tag : {"A", "B", "C"}) timed.push_back(&client(tag, 0, 0));
    add_second();
    timed.push_back(&client("D", 0, 0, obj2.get()));
    for (std::size_t i = 0; i < 3; ++i) {
        double const t = readings[i];
        timed[i]->on("end_notify", [t] { Manual_clock::time() = t; });
    }
    timed[3]->on("end_notify", [] { Manual_clock::time() = 0.7; });
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_TRUE(status.empty());
    // tool (first in the list) closes at 0: its line is 0.
    EXPECT_THAT(out, ::testing::HasSubstr("#    VERIFY PHASE : (in seconds) \n"
                                          "#      Client tool  :  0\n"
                                          "#      Client A  :  0.1\n"
                                          "#      Client B  :  0.2\n"
                                          "#      Client C  :  0.3\n"
                                          "#      Client D  :  0.7\n"
                                          "#      Subtotal Cpu Time :   0.7\n"));
}

// A callback that makes another distributor current for a while, destroys the timed one
// meanwhile and then puts the saved current pointer back leaves that pointer on freed memory.
// The rest of the transcript must not read it: nothing more is printed, and the operation ends
// with the loss of its distributor. In every phase of the walk.
TEST_F(Phases_test, NoTimingReadThroughARestoredPointerToADestroyedDistributor) {
    struct Case {
        char const* callback;
        std::size_t lines_of_a;  // A's client lines printed before the destruction
    };
    bool first = true;
    for (Case const& c : {Case{"begin_notify", 0}, Case{"verify", 0}, Case{"end_notify", 0},
                          Case{"post_notify", 2}}) {
        char const* callback = c.callback;
        SCOPED_TRACE(callback);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        add_second();
        Recording_client& a = client("A", 1, 1);
        client("B", 1, 1);
        a.on(callback, [this] {
            Chd_obj* keep = Chd_obj__p;
            Chd_obj__p = obj2.get();
            obj.reset();
            Chd_obj__p = keep;
        });
        obj->enable_timer();
        Core_status status;
        std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
        EXPECT_TRUE(status.holds_error());
        EXPECT_EQ(obj, nullptr);
        std::size_t lines_of_a = 0;
        for (std::size_t at = out.find("Client A"); at != std::string::npos;
             at = out.find("Client A", at + 1))
            ++lines_of_a;
        EXPECT_EQ(lines_of_a, c.lines_of_a);
        EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("TOTAL")));
        Chd_obj__p = obj2.get();
    }
}

// Whether the current distributor's operation prints its transcript depends on its own timer
// only, whatever was done before with its timer and with another distributor's: enabling or
// disabling twice, disabling a timer never enabled, destroying a timed distributor.
TEST_F(Phases_test, TranscriptFollowsTheCurrentDistributorsTimerOnly) {
    enum Step { ENABLE, DISABLE, ENABLE_2, DISABLE_2, DESTROY_2 };
    struct Case {
        char const* name;
        std::vector<Step> steps;
        bool timed;
    };
    Case const cases[] = {
        {"enabled", {ENABLE}, true},
        {"enabled twice, disabled once", {ENABLE, ENABLE, DISABLE}, false},
        {"disabled, then enabled", {DISABLE, ENABLE}, true},
        {"the other's never-enabled timer disabled", {ENABLE, DISABLE_2}, true},
        {"the other's timer enabled and disabled", {ENABLE_2, ENABLE, DISABLE_2}, true},
        {"the other timed and destroyed", {ENABLE, ENABLE_2, DESTROY_2}, true},
        {"only the other timed", {ENABLE_2}, false},
        {"the other timed, destroyed, then this one enabled", {ENABLE_2, DESTROY_2, ENABLE}, true},
        {"the other timed and destroyed, this one never", {ENABLE_2, DESTROY_2}, false},
    };
    bool first = true;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        add_second();
        client("A", 1, 1);
        for (Step step : c.steps) {
            switch (step) {
                case ENABLE: obj->enable_timer(); break;
                case DISABLE: obj->disable_timer(); break;
                case ENABLE_2: obj2->enable_timer(); break;
                case DISABLE_2: obj2->disable_timer(); break;
                case DESTROY_2: obj2.reset(); break;
            }
        }
        Chd_obj__p = obj.get();
        Core_status status;
        std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
        EXPECT_TRUE(status.empty());
        if (c.timed) {
            EXPECT_THAT(masked(out), ::testing::HasSubstr("#      Client A  :  <n>\n"));
            EXPECT_THAT(out, ::testing::HasSubstr("TOTAL Cpu Time"));
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// The lines reach the sink in use and nothing else: with the default sink they are on standard
// output, and an installed sink receives the same text while standard output gets none.
TEST_F(Phases_test, TheTranscriptGoesToTheSinkInUseAndOnlyThere) {
    client("A", 1, 1);
    obj->enable_timer();
    Core_status status;
    ::testing::internal::CaptureStdout();
    change_delay(status);
    std::string const printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.empty());
    ASSERT_THAT(printed, ::testing::HasSubstr("#      Client A  :  "));

    TearDown();
    SetUp();
    client("A", 1, 1);
    obj->enable_timer();
    ::testing::internal::CaptureStdout();
    Core_out_capture sink;
    change_delay(status);
    std::string const sunk = sink.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(masked(sunk), masked(printed));
}

}  // namespace
}  // namespace phases_test
