// The user-interface stand-in: the built-in message manager and the transcript stream.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "chd_test/std_capture.h"
#include "chd_test/vtable_slot.h"
#include "chd/core/core.h"
#include "chd/ui/ui.h"

namespace {

// Captures the standard streams to check where user messages and transcript text end up. Messages
// go through the global manager pointer, which starts at the built-in manager and can be pointed
// at another. The transcript stream writes through whatever buffer or output sink is in use at
// that moment. Both are shared by the whole process, so a test that swaps one puts the old one
// back before its replacement goes out of scope.
TEST(Ui_message_mgr_test, BuiltInManagerWritesTheTopMessageToStandardError) {
    ASSERT_EQ(ui__message_mgr_p, ui_builtin_message_mgr());
    Core_status status;
    status.push(CORE_CATALOGUE_NOT_FOUND, "below", "x");
    status.push(CORE_BAD_PATTERN, "[a", "unclosed class");
    // The expected text comes from the library's own formatter, so the test does not depend on the
    // wording; the manager adds just the newline.
    std::string expected = Core_glb_strrgy_stk_ini::top_p->format(status, true).std_string();
    EXPECT_EQ(
        capture_of(Std_capture::ERR, [&] { ui__message_mgr_p->post_status(status, 0, true); }),
        expected + "\n");
    // A status without messages prints nothing, not even the newline.
    EXPECT_EQ(capture_of(Std_capture::ERR,
                         [&] { ui__message_mgr_p->post_status(Core_status(), 0, true); }),
              "");
}

TEST(Ui_message_mgr_test, PostStatusIsTheFourthOperation) {
    // The destructor is the first operation (two table entries), so the fourth sits at 4.
    EXPECT_EQ(vtable_slot(&Ui_message_mgr::post_info), 2);
    // Inserting or reordering virtual functions in the class shifts these positions, and callers
    // built against the old table would then reach the wrong function.
    EXPECT_EQ(vtable_slot(&Ui_message_mgr::post_warning), 3);
    EXPECT_EQ(vtable_slot(&Ui_message_mgr::post_status), 4);
}

TEST(Ui_message_mgr_test, InformationAndWarningsGoToStandardError) {
    EXPECT_EQ(capture_of(Std_capture::ERR, [] { ui__message_mgr_p->post_info("hello"); }),
              "hello\n");
    EXPECT_EQ(capture_of(Std_capture::ERR, [] { ui__message_mgr_p->post_warning("careful"); }),
              "Warning: careful\n");
}

TEST(Ui_message_mgr_test, InstalledManagerReceivesStatusesThroughTheBaseInterface) {
    struct Counting : Ui_message_mgr {
        void post_status(Core_status const& status, long window, bool modal) override {
            last_code = status.code();
            last_window = window;
            last_modal = modal;
        }
        uint32_t last_code = 0;
        // Starts at -1, and last_modal at false, so the 0 and true checked below can come only
        // from the call.
        long last_window = -1;
        bool last_modal = false;
    } counting;
    Ui_message_mgr* saved = ui__message_mgr_p;
    ui__message_mgr_p = &counting;
    Core_status status;
    status.push(CORE_FAULT_INJECTED, "p");
    // Standard error is captured here too, to show that the built-in manager no longer takes part.
    std::string err =
        capture_of(Std_capture::ERR, [&] { ui__message_mgr_p->post_status(status, 0, true); });
    // counting is a local object, so the global pointer must leave it before the test returns.
    ui__message_mgr_p = saved;
    EXPECT_EQ(err, "");
    EXPECT_EQ(counting.last_code, CORE_FAULT_INJECTED);
    EXPECT_EQ(counting.last_window, 0);
    EXPECT_TRUE(counting.last_modal);
}

TEST(Scrib_transcript_test, TranscriptForwardsToStandardOutputAndFlushes) {
    ASSERT_NE(ui__transcript_ostr_p, nullptr);
    std::string out = capture_of(Std_capture::OUT, [] {
        *ui__transcript_ostr_p << "line " << 1 << "\n";
        // Flushed inside the capture, so the text has arrived before the capture ends.
        ui__transcript_ostr_p->flush();
    });
    EXPECT_EQ(out, "line 1\n");
    EXPECT_TRUE(ui__transcript_ostr_p->good());

    // It follows std::cout to whatever buffer std::cout holds.
    std::ostringstream elsewhere;
    std::streambuf* saved = std::cout.rdbuf(elsewhere.rdbuf());
    *ui__transcript_ostr_p << "redirected" << std::flush;
    // Restored before elsewhere is destroyed, or std::cout would keep a dangling buffer.
    std::cout.rdbuf(saved);
    EXPECT_EQ(elsewhere.str(), "redirected");

    // It writes to the output sink in use, and a refusal of the sink is a failure of the stream.
    {
        Core_out_capture capture;
        *ui__transcript_ostr_p << "into the sink" << std::flush;
        EXPECT_EQ(capture.stop(), "into the sink");
        struct Refusing final : Core_out_sink {
            // Returning false is how a sink refuses text.
            bool write(char const*, std::size_t) override { return false; }
        } refusing;
        Core_out_sink* was = core_set_out_sink(&refusing);
        // A stream of its own takes the failure, so the bad state does not stick to the shared
        // transcript stream.
        Scrib_transcript_ostream refused;
        refused << "x";
        EXPECT_TRUE(refused.bad());
        core_set_out_sink(was);
    }

    std::ostringstream target;
    // Given a buffer, the stream writes to that one and not to standard output; the text is there
    // without a flush.
    Scrib_transcript_ostream own(target.rdbuf());
    own << "own buffer";
    EXPECT_EQ(target.str(), "own buffer");
}

}  // namespace
