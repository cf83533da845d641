// Saving the viewpoint: the callback order over two distributors, rejections, notification and
// write failures with their recovery, the lock step and the timing transcript.
#include "save_ba_fixture.h"

namespace save_ba_test {
namespace {

// Drives save_vpt through a tool client and judges a save by what it leaves behind: the pushed
// status codes, the shared log of client callbacks, the text on standard output and the
// viewpoint's count of completed saves. Clients are scripted before the call with answer_in,
// fail_in or on; store failures are injected through Core_fault, and a competing owner is played
// by a second store on the same backend. Tests that save repeatedly clear the log where an earlier
// save has filled it, while the count of completed saves runs on.
class Save_test : public Save_ba_test {};

TEST_F(Save_test, ClientsWithoutSaveCallbacksLetTheSaveWrite) {
    Core_status status;
    tool->save_vpt(true, status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_EQ(vpt->completed_saves(), 1);
    // The save takes the viewpoint's lock itself and does not give it back, so the distributor is
    // still the owner after the write.
    EXPECT_TRUE(obj->current_owner_of_vpt());
    // The stored version is the one in memory.
    Core_uuid stored;
    Core_status read;
    Pelk_do::do_current_sequence_number(vpt.get(), read, stored, nullptr, nullptr);
    EXPECT_EQ(stored, vpt->version());
}

TEST_F(Save_test, EveryClientOfEveryDistributorInPhaseOrderWithTheFlagUnchanged) {
    add_second();
    // The first number orders pre-notification and the second post-notification: B (1) is
    // pre-notified before A (2), but A (1) is post-notified before B (2). Verification follows the
    // order in which the clients were made here.
    client("A", 2, 1);
    client("B", 1, 2);
    client("C", 3, 3, obj2.get());
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        // The log is compared as a whole below, so lines left from the pass before would break the
        // match.
        log.clear();
        Core_status status;
        // Priorities without clients are skipped without a word.
        std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(flag, status); });
        EXPECT_EQ(out, "");
        ASSERT_TRUE(status.empty()) << status.code();
        std::string const f = flag ? "1" : "0";
        EXPECT_EQ(log.lines(),
                  (Lines{
                      "A begin_notify 1 13", "A verify_save_vpt " + f,      "A end_notify 1 13",
                      "B begin_notify 1 13", "B verify_save_vpt " + f,      "B end_notify 1 13",
                      "C begin_notify 1 13", "C verify_save_vpt " + f,      "C end_notify 1 13",
                      "B begin_notify 2 13", "B pre_notify_save_vpt " + f,  "B end_notify 2 13",
                      "A begin_notify 2 13", "A pre_notify_save_vpt " + f,  "A end_notify 2 13",
                      "C begin_notify 2 13", "C pre_notify_save_vpt " + f,  "C end_notify 2 13",
                      "A begin_notify 3 13", "A post_notify_save_vpt " + f, "A end_notify 3 13",
                      "B begin_notify 3 13", "B post_notify_save_vpt " + f, "B end_notify 3 13",
                      "C begin_notify 3 13", "C post_notify_save_vpt " + f, "C end_notify 3 13",
                  }));
    }
    // One completed save for each flag value: the count is not reset between the two passes.
    EXPECT_EQ(vpt->completed_saves(), 2);
}

TEST_F(Save_test, ARejectionStopsBeforeAnyNotificationAndTheWrite) {
    Recording_client& a = client("A", 1, 1);
    client("B", 1, 1);
    a.answer_in("verify_save_vpt", false);
    Core_status status;
    tool->save_vpt(true, status);
    EXPECT_EQ(codes(status), (Codes{CHD_SAVE_REJECTED}));
    // arg_text counts messages from the newest, so this is argument 0 of the top message: the
    // rejection names the client that refused.
    EXPECT_EQ(status.arg_text(0, 0), "A");
    // The rejecting client's bracket is still closed; nobody else is asked.
    EXPECT_EQ(log.lines(),
              (Lines{"A begin_notify 1 13", "A verify_save_vpt 1", "A end_notify 1 13"}));
    EXPECT_EQ(vpt->completed_saves(), 0);

    // A rejection that closes its bracket with an error adds the bracket's messages.
    log.clear();
    // The false answer set above stays in force, so the second save is rejected as well and only
    // the closing of the bracket is new. Its CHD_FAILED lands on top of CHD_SAVE_REJECTED.
    a.fail_in("end_notify", CHD_FAILED);
    Core_status again;
    std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(true, again); });
    EXPECT_EQ(codes(again), (Codes{CHD_SAVE_REJECTED, CHD_FAILED}));
    EXPECT_EQ(out, "End Verify Failed \n");
}

// The verifier both answers false and pushes an error, and the error wins: CHD_SAVE_REJECTED is
// not added, which keeps a breakdown distinct from a refusal.
TEST_F(Save_test, AVerifierThatFailsWithAnErrorLeavesOnlyItsMessages) {
    Recording_client& a = client("A", 1, 1);
    a.answer_in("verify_save_vpt", false);
    a.fail_in("verify_save_vpt", CHD_FAILED);
    Core_status status;
    tool->save_vpt(true, status);
    EXPECT_EQ(codes(status), (Codes{CHD_FAILED}));
    // There is no end_notify here: a callback that fails with an error ends the phase at once,
    // whereas a plain rejection still closes its bracket.
    EXPECT_EQ(log.lines(), (Lines{"A begin_notify 1 13", "A verify_save_vpt 1"}));
    EXPECT_EQ(vpt->completed_saves(), 0);
}

// A failure in either notification phase, at D (priority 3 of the second distributor): the
// step's codes, then the recovery of every client of every distributor.
struct Notify_failure {
    char const* callback;
    bool post;  // in post-notification (else pre-notification)
    // The exact text expected on standard output, trailing space included; it is empty where the
    // save callback itself fails, since only bracket failures print a line.
    char const* line;
    // The code pushed on top of the client's own CHD_FAILED. The begin and end codes are shared by
    // both phases, so only the printed line tells a pre-notification bracket from a
    // post-notification one.
    uint32_t step_code;
};

TEST_F(Save_test, NotificationFailuresRunRecoveryOverEveryDistributor) {
    Notify_failure const cases[] = {
        {"begin_notify", false, "Begin Pre-Notify Failed \n", CHD_BEGIN_NOTIFY_FAILED},
        {"pre_notify_save_vpt", false, "", CHD_PRE_NOTIFY_SAVE_FAILED},
        {"end_notify", false, "End Pre-Notify Failed \n", CHD_END_NOTIFY_FAILED},
        {"begin_notify", true, "Begin Post-Notify Failed \n", CHD_BEGIN_NOTIFY_FAILED},
        {"post_notify_save_vpt", true, "", CHD_POST_NOTIFY_SAVE_FAILED},
        {"end_notify", true, "End Post-Notify Failed \n", CHD_END_NOTIFY_FAILED},
    };
    add_second();
    for (Notify_failure const& c : cases) {
        SCOPED_TRACE(std::string(c.callback) + (c.post ? " post" : " pre"));
        // Both distributors live through all the passes, so the clients of the previous pass must
        // go first or they would be called again beside the new ones.
        clients.clear();
        log.clear();
        client("A", 1, 1);
        // B's priority 5 is higher than D's 3, yet B is notified before D fails: the first
        // distributor runs through all its priorities before the second one starts.
        client("B", 5, 5);
        Recording_client& cc = client("C", 1, 1, obj2.get());
        Recording_client& d = client("D", 3, 3, obj2.get());
        Recording_client& e = client("E", 4, 4, obj2.get());
        // D fails from the phase under test on: armed by the callback just before it.
        std::string const callback = c.callback;
        // D also gets begin_notify and end_notify in earlier phases, so arming it from the start
        // would make it fail too soon. E is verified after D, so its verify callback arms D for
        // pre-notification; C (priority 1) is post-notified just before D (priority 3), so its
        // callback arms D for post-notification.
        Recording_client& armer = c.post ? cc : e;
        armer.on(c.post ? "post_notify_save_vpt" : "verify_save_vpt",
                 [&d, callback] { d.fail_in(callback, CHD_FAILED); });
        // The count runs on over the passes, so the pass is judged by the difference: the write
        // has already happened when post-notification fails and has not when pre-notification
        // fails.
        long const saves = vpt->completed_saves();
        Core_status status;
        std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(true, status); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(codes(status), (Codes{CHD_FAILED, c.step_code, CHD_RECOVERY_DONE}));
        EXPECT_EQ(status.arg_text(1, 0), "D");
        EXPECT_EQ(vpt->completed_saves() - saves, c.post ? 1 : 0);
        char const* phase = c.post ? "post_notify_save_vpt" : "pre_notify_save_vpt";
        // Every priority of the first distributor and priority 1 of the second were notified;
        // E (priority 4) was not.
        EXPECT_EQ(log.starting_with("A " + std::string(phase)).size(), 1u);
        EXPECT_EQ(log.starting_with("B " + std::string(phase)).size(), 1u);
        EXPECT_EQ(log.starting_with("C " + std::string(phase)).size(), 1u);
        EXPECT_EQ(log.starting_with("E " + std::string(phase)).size(), 0u);
        if (!c.post) {
            EXPECT_EQ(log.starting_with("A post_notify_save_vpt").size(), 0u);
        }
        // Recovery is the last thing logged, one line for each of the five clients. E is among
        // them although its notification was never reached, so a recovery callback cannot assume
        // that its client was notified. Both iterators must belong to one container, so lines()
        // has to return a reference.
        Lines const tail(log.lines().end() - 5, log.lines().end());
        EXPECT_EQ(tail, (Lines{"A recover_from_notify_error", "B recover_from_notify_error",
                               "C recover_from_notify_error", "D recover_from_notify_error",
                               "E recover_from_notify_error"}));
    }
}

TEST_F(Save_test, AFailingRecoveryReportsItsClient) {
    Recording_client& a = client("A", 1, 1);
    Recording_client& b = client("B", 1, 1);
    a.fail_in("pre_notify_save_vpt", CHD_FAILED);
    b.fail_in("recover_from_notify_error", CHD_FAILED);
    Core_status status;
    tool->save_vpt(true, status);
    // Read oldest first: A's error, the failed step, then B's error during recovery and
    // CHD_RECOVERY_FAILED, which stands where CHD_RECOVERY_DONE would after a recovery that
    // worked.
    EXPECT_EQ(codes(status),
              (Codes{CHD_FAILED, CHD_PRE_NOTIFY_SAVE_FAILED, CHD_FAILED, CHD_RECOVERY_FAILED}));
    EXPECT_EQ(status.arg_text(0, 0), "B");
}

// The write and the completing step: their failure names the viewpoint, and every client
// recovers; post-notification does not run.
TEST_F(Save_test, AFailedWriteOrCompletionRecoversWithoutPostNotification) {
    struct Case {
        char const* point;
        uint32_t code;
    } const cases[] = {{"pelk.write", CHD_SAVE_WRITE_FAILED},
                       {"pelk.save_complete", CHD_SAVE_COMPLETE_FAILED}};
    client("A", 1, 1);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.point);
        // Drops what the previous pass armed, so that each pass meets only the fault of its own
        // point.
        Core_fault::reset();
        log.clear();
        Core_fault::arm(c.point, 1, CORE_FAULT_INJECTED, false);
        Core_status status;
        tool->save_vpt(false, status);
        EXPECT_EQ(codes(status), (Codes{CORE_FAULT_INJECTED, c.code, CHD_RECOVERY_DONE}));
        EXPECT_EQ(status.arg_text(1, 0), "board");
        EXPECT_EQ(log.starting_with("A post_notify").size(), 0u);
        EXPECT_EQ(log.lines().back(), "A recover_from_notify_error");
    }
}

// Both refusals of the lock end the save with CHD_SAVE_LOCK_FAILED in their place: another
// owner (CHD_VPT_LOCKED) and a store failure (CHD_LOCK_FAILED). Nothing is verified or written.
TEST_F(Save_test, ARefusedLockEndsTheSaveBeforeAnything) {
    client("A", 1, 1);
    // With the timer on, a save that got as far as its phases would print a transcript. The empty
    // output checked below therefore shows that the lock is tried before timing begins.
    obj->enable_timer();
    for (uint32_t refusal : {CHD_VPT_LOCKED, CHD_LOCK_FAILED}) {
        SCOPED_TRACE(refusal);
        Pelk_store other(store.shared_backend(), "other tool");
        if (refusal == CHD_VPT_LOCKED) {
            Core_status other_status;
            other.lock_path(vpt->do_pathname(), other_status);
            ASSERT_TRUE(other_status.empty());
        } else {
            Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, false);
        }
        Core_status status;
        std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(true, status); });
        EXPECT_EQ(status.code(), CHD_SAVE_LOCK_FAILED);
        // The refusal's own code is replaced, not covered: a caller that looks for CHD_VPT_LOCKED
        // or CHD_LOCK_FAILED in the status will not find it.
        EXPECT_FALSE(status.contains(refusal));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(out, "");
        EXPECT_EQ(vpt->completed_saves(), 0);
        EXPECT_FALSE(obj->current_owner_of_vpt());
        // Gives the path free after the first pass. Otherwise the second pass would be refused
        // because of the owner and not the store fault, and since both end in the same code the
        // checks could not tell.
        other.unlock_path(vpt->do_pathname());
    }
}

// The save is the master's: it writes the master's viewpoint, whichever distributor is current.
TEST_F(Save_test, TheMasterWritesItsOwnViewpointNotTheCurrentDistributors) {
    add_second();
    Chd_obj__p = obj2.get();
    Tool second_tool;  // a client of the current distributor, the second one
    Core_status status;
    second_tool.save_vpt(true, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->completed_saves(), 1);
    EXPECT_EQ(vpt2->completed_saves(), 0);
    // Restored before second_tool is destroyed at the end of the scope and before the fixture is
    // torn down. The checks above are EXPECT and not ASSERT, so a failing one still reaches this
    // line.
    Chd_obj__p = obj.get();
}

// A save that fails still closes its transcript.
TEST_F(Save_test, AFailedTimedSaveStillPrintsTheTotalAndFinishedLines) {
    client("A", 1, 1).answer_in("verify_save_vpt", false);
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(true, status); });
    EXPECT_EQ(status.code(), CHD_SAVE_REJECTED);
    EXPECT_NE(out.find("#  TOTAL Cpu Time :   "), std::string::npos) << out;
    std::string const finished = "#  Note: Finished SAVE OPERATION \n";
    // Guards the subtraction below: with shorter output the unsigned difference would wrap and
    // substr would throw instead of the test failing with a message.
    ASSERT_GE(out.size(), finished.size());
    EXPECT_EQ(out.substr(out.size() - finished.size()), finished);
}

TEST_F(Save_test, ATimedSavePrintsItsPhasesInOrder) {
    client("A", 1, 1);
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { tool->save_vpt(true, status); });
    ASSERT_TRUE(status.empty());
    // Numbers vary: compare the labels.
    std::vector<std::string> labels;
    std::size_t start = 0;
    // Cuts each line down to its label. The text after the last ":   " goes but the colon stays,
    // except on "(in seconds)" headings, which are kept whole; a client line such as "#
    // Client A  :  0.01" becomes "#      Client A". The last line must end in a newline too,
    // because the next start is the newline's position plus one.
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        std::string line = out.substr(start, end - start);
        std::size_t colon = line.rfind(":   ");
        if (colon != std::string::npos && line.find("(in seconds)") == std::string::npos)
            line = line.substr(0, colon + 1);
        std::size_t client_colon = line.find("  :  ");
        if (client_colon != std::string::npos)
            line = line.substr(0, client_colon);
        labels.push_back(line);
        start = end + 1;
    }
    // The tool is listed under VERIFY only, so it is asked to verify but takes no part in the two
    // notification phases. The SAVE phase has a subtotal but no client lines, as no client is
    // called during the write.
    EXPECT_EQ(labels, (Lines{
                          "# Note: Start Timing SAVE OPERATION (in seconds): ",
                          "#    VERIFY PHASE : (in seconds) ",
                          "#      Client tool",
                          "#      Client A",
                          "#      Subtotal Cpu Time :",
                          "#    PRENOTIFY PHASE : (in seconds) ",
                          "#      Client A",
                          "#      Subtotal Cpu Time :",
                          "#    SAVE PHASE : (in seconds) ",
                          "#      Subtotal Cpu Time :",
                          "#    POSTNOTIFY PHASE : (in seconds) ",
                          "#      Client A",
                          "#      Subtotal Cpu Time :",
                          "#  TOTAL Cpu Time :",
                          "#  Note: Finished SAVE OPERATION ",
                      }));
}

}  // namespace
}  // namespace save_ba_test
