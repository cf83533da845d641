// Connecting and disconnecting back annotation: the install into the viewpoint, the change types
// the brackets and callbacks see, rejections, notification, install and revalidation failures,
// and the flush at the end.
#include <gmock/gmock.h>

#include "chd/chd_change.h"
#include "save_ba_fixture.h"

namespace save_ba_test {
namespace {

class Conn_ba_test : public Save_ba_test {
  protected:
    // The operation of a table case: a disconnect of "timing" (attached) or a connect of
    // "extra" for writing.
    void connect_or_disconnect(bool disconnect, Core_status& status) {
        if (disconnect) {
            tool->disconnect_ba(mgr("timing"), status);
        } else {
            tool->connect_ba(mgr("extra"), status, true, -1);
        }
    }
};

TEST_F(Conn_ba_test, ConnectThenDisconnectInstallsAndNotifiesWithTheirTypes) {
    client("A", 1, 1);
    Orvo_ba_mgr__Ref extra = mgr("extra");
    long const rebuilt = vpt->rebuild_count();
    Core_status status;
    tool->connect_ba(extra, status, true, 0);
    ASSERT_TRUE(status.empty()) << status.code();
    EXPECT_EQ(vpt->ba_mgr_index(extra), 0);
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
    EXPECT_EQ(vpt->install_marker, 1);
    // Annotations came in: the root was a changed object and the viewpoint was revalidated;
    // the flush emptied the change list again.
    EXPECT_GT(vpt->rebuild_count(), rebuilt);
    EXPECT_EQ(vpt->changed_object_count(), 0);
    EXPECT_FALSE(obj->changes_prepared());
    EXPECT_TRUE(obj->ba_for_connect().null());
    EXPECT_EQ(log.lines(), (Lines{
                               "A begin_notify 1 10",
                               "A verify_conn_ba 10",
                               "A end_notify 1 10",
                               "A begin_notify 2 10",
                               "A pre_notify_conn_ba 10",
                               "A end_notify 2 10",
                               "A begin_notify 3 10",
                               "A post_notify_conn_ba 10",
                               "A end_notify 3 10",
                           }));
    log.clear();
    tool->disconnect_ba(extra, status);
    ASSERT_TRUE(status.empty()) << status.code();
    EXPECT_EQ(vpt->ba_mgr_index(extra), -1);
    EXPECT_EQ(vpt->ba_mgr_count(), 1);
    // The brackets keep the connect type; the callbacks get the disconnect type.
    EXPECT_EQ(log.lines(), (Lines{
                               "A begin_notify 1 10",
                               "A verify_conn_ba 11",
                               "A end_notify 1 10",
                               "A begin_notify 2 10",
                               "A pre_notify_conn_ba 11",
                               "A end_notify 2 10",
                               "A begin_notify 3 10",
                               "A post_notify_conn_ba 11",
                               "A end_notify 3 10",
                           }));
    EXPECT_TRUE(obj->ba_for_connect().null());
}

TEST_F(Conn_ba_test, WriteFlagAndIndexReachTheViewpoint) {
    struct Case {
        bool write;
        long index;
        Orvo_design_viewpoint::Orvo_ba_write_flag flag;
        long position;
    } const cases[] = {
        {true, 0, Orvo_design_viewpoint::BA_WRITE, 0},
        {false, 1, Orvo_design_viewpoint::BA_READ_ONLY, 1},
        {false, -1, Orvo_design_viewpoint::BA_READ_ONLY, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.index);
        Core_status status;
        tool->connect_ba(mgr("blank"), status, c.write, c.index);
        ASSERT_TRUE(status.empty()) << status.code();
        long const at = vpt->ba_mgr_index(mgr("blank"));
        EXPECT_EQ(at, c.position);
        EXPECT_EQ(vpt->ba_write_flag(at), c.flag);
        tool->disconnect_ba(mgr("blank"), status);
        ASSERT_TRUE(status.empty()) << status.code();
    }
}

TEST_F(Conn_ba_test, AnEmptyManagerAddsNoRootAndSkipsRevalidation) {
    long const rebuilt = vpt->rebuild_count();
    long changed = -1;
    Recording_client& a = client("A", 1, 1);
    a.on("pre_notify_conn_ba", [&] { changed = vpt->changed_object_count(); });
    Core_status status;
    tool->connect_ba(mgr("blank"), status, true, -1);
    ASSERT_TRUE(status.empty());
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(vpt->rebuild_count(), rebuilt);
    EXPECT_TRUE(obj->changes_prepared() == false);

    // A disconnect always counts the root as changed.
    a.on("pre_notify_conn_ba", [&] { changed = vpt->changed_object_count(); });
    tool->disconnect_ba(mgr("blank"), status);
    ASSERT_TRUE(status.empty());
    EXPECT_EQ(changed, 1);
    EXPECT_GT(vpt->rebuild_count(), rebuilt);
}

TEST_F(Conn_ba_test, TheOtherDistributorAsksTheStartingOnesManager) {
    add_second();
    long changed_b = -1;
    Recording_client& b = client("B", 1, 1, obj2.get());
    b.on("pre_notify_conn_ba", [&] {
        changed_b = vpt2->changed_object_count();
        EXPECT_TRUE(obj2->ba_for_connect().null());
        EXPECT_FALSE(obj->ba_for_connect().null());
    });
    Core_status status;
    tool->connect_ba(mgr("extra"), status, true, -1);
    // The second viewpoint takes the manager as well.
    ASSERT_TRUE(status.empty()) << status.code();
    EXPECT_EQ(changed_b, 1);
    EXPECT_EQ(vpt2->ba_mgr_index(mgr("extra")), 0);
    EXPECT_EQ(vpt->ba_mgr_index(mgr("extra")), 1);
}

// Connect attaches the manager to every viewpoint; disconnect detaches it from every viewpoint
// that has it. A viewpoint of another distributor that never had it, or has it already, has
// nothing to install; the starting distributor's own viewpoint still refuses a disconnect of a
// manager it does not have.
TEST_F(Conn_ba_test, DisconnectPairsWithConnectAcrossViewpoints) {
    add_second();
    client("B", 1, 1, obj2.get());
    Core_status status;
    tool->connect_ba(mgr("extra"), status, true, -1);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    tool->disconnect_ba(mgr("extra"), status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->ba_mgr_index(mgr("extra")), -1);
    EXPECT_EQ(vpt2->ba_mgr_index(mgr("extra")), -1);

    // "timing" is attached to the first viewpoint only.
    long const second_managers = vpt2->ba_mgr_count();
    tool->disconnect_ba(mgr("timing"), status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->ba_mgr_index(mgr("timing")), -1);
    EXPECT_EQ(vpt2->ba_mgr_count(), second_managers);
    EXPECT_THAT(log.starting_with("B post_notify_conn_ba"),
                ::testing::ElementsAre("B post_notify_conn_ba 10", "B post_notify_conn_ba 11",
                                       "B post_notify_conn_ba 11"));

    // Attached nowhere: the starting viewpoint refuses, as with one distributor.
    tool->disconnect_ba(mgr("blank"), status);
    ASSERT_TRUE(status.holds_error());
    EXPECT_EQ(status.code(), CHD_REMOVE_BA_FAILED);
}

// Two distributors on one viewpoint: the manager is attached and detached once.
TEST_F(Conn_ba_test, TwoDistributorsOfOneViewpointInstallOnce) {
    obj2 = make_distributor(vpt, "b", false);
    for (bool started_by_second : {false, true}) {
        SCOPED_TRACE(started_by_second);
        Chd_obj__p = started_by_second ? obj2.get() : obj.get();
        Core_status status;
        tool->connect_ba(mgr("extra"), status, true, -1);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_EQ(vpt->ba_mgr_index(mgr("extra")), 1);
        EXPECT_EQ(vpt->ba_mgr_count(), 2);
        tool->disconnect_ba(mgr("extra"), status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_EQ(vpt->ba_mgr_index(mgr("extra")), -1);
    }
    Chd_obj__p = obj.get();
}

// Unlike a save, a connect goes on whatever the lock step reported; its codes stay below.
TEST_F(Conn_ba_test, ARefusedLockDoesNotStopTheConnect) {
    client("A", 1, 1);
    Pelk_store other(store.shared_backend(), "other tool");
    Core_status other_status;
    other.lock_path(vpt->do_pathname(), other_status);
    ASSERT_TRUE(other_status.empty());
    Core_status status;
    tool->connect_ba(mgr("extra"), status, true, -1);
    EXPECT_EQ(status.code(), CHD_VPT_LOCKED);  // above the store's own refusal
    EXPECT_EQ(vpt->ba_mgr_index(mgr("extra")), 1);
    EXPECT_THAT(log.starting_with("A post_notify_conn_ba"),
                ::testing::ElementsAre("A post_notify_conn_ba 10"));
    other.unlock_path(vpt->do_pathname());
}

TEST_F(Conn_ba_test, RejectionsNameTheClientAndStopEverything) {
    struct Case {
        bool disconnect;
        bool with_error;
        Codes expected;
        Lines log_of_a;
    } const cases[] = {
        {false,
         false,
         {CHD_CONNECT_REJECTED},
         {"A begin_notify 1 10", "A verify_conn_ba 10", "A end_notify 1 10"}},
        {true,
         false,
         {CHD_DISCONNECT_REJECTED},
         {"A begin_notify 1 10", "A verify_conn_ba 11", "A end_notify 1 10"}},
        // An error left by the rejecting client stays below the rejection; no end_notify.
        {false,
         true,
         {CHD_FAILED, CHD_CONNECT_REJECTED},
         {"A begin_notify 1 10", "A verify_conn_ba 10"}},
        {true,
         true,
         {CHD_FAILED, CHD_DISCONNECT_REJECTED},
         {"A begin_notify 1 10", "A verify_conn_ba 11"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.disconnect) + std::to_string(c.with_error));
        clients.clear();
        log.clear();
        Recording_client& a = client("A", 1, 1);
        client("B", 1, 1);
        a.answer_in("verify_conn_ba", false);
        if (c.with_error)
            a.fail_in("verify_conn_ba", CHD_FAILED);
        Core_status status;
        connect_or_disconnect(c.disconnect, status);
        EXPECT_EQ(codes(status), c.expected);
        EXPECT_EQ(status.arg_text(0, 0), "A");
        EXPECT_EQ(log.lines(), c.log_of_a);
        EXPECT_EQ(vpt->ba_mgr_count(), 1);
        EXPECT_EQ(vpt->ba_mgr_index(mgr("timing")), 0);
        EXPECT_TRUE(obj->ba_for_connect().null());
    }
}

// Nothing is prepared before verification ends, so a rejection leaves the change queues alone:
// the tool's own open change operation is still there and installs afterwards.
TEST_F(Conn_ba_test, ARejectionKeepsTheToolsOpenChangeOperation) {
    for (bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect);
        clients.clear();
        Recording_client& a = client("A", 1, 1);
        a.answer_in("verify_conn_ba", false);
        Core_status status;
        tool->begin_change(status, 0, false);
        tool->change(cursor_in(vpt, "/U1"), Orvo_prop::make_real("DELAY", disconnect ? 5.0 : 4.0), false,
                     T::CHD_CHANGE_PROP, status, false, false);
        ASSERT_TRUE(status.empty()) << status.code();
        connect_or_disconnect(disconnect, status);
        EXPECT_EQ(codes(status),
                  (Codes{disconnect ? CHD_DISCONNECT_REJECTED : CHD_CONNECT_REJECTED}));
        ASSERT_NE(obj->change_queue(), nullptr);
        EXPECT_EQ(obj->change_queue()->nitems(), 1);
        Core_status end;
        tool->end_change(end);
        EXPECT_TRUE(end.empty()) << end.code();
        Orvo_prop delay("DELAY");
        ASSERT_TRUE(cursor_in(vpt, "/U1").get_unevaluated_prop(delay, false));
        EXPECT_EQ(delay.get_real_value(), disconnect ? 5.0 : 4.0);
    }
}

TEST_F(Conn_ba_test, PreNotificationFailuresRecoverAndInstallNothing) {
    struct Case {
        bool disconnect;
        char const* callback;
        char const* line;
        uint32_t step_code;
    } const cases[] = {
        {false, "pre_notify_conn_ba", "", CHD_PRE_NOTIFY_CONNECT_FAILED},
        {true, "pre_notify_conn_ba", "", CHD_PRE_NOTIFY_DISCONNECT_FAILED},
        {false, "end_notify", "End Pre-Notify Failed \n", CHD_END_NOTIFY_FAILED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.callback);
        clients.clear();
        log.clear();
        Recording_client& a = client("A", 1, 1);
        client("B", 2, 2);
        std::string const callback = c.callback;
        // Armed after verification, so that only the pre-notification fails.
        a.on(callback == "end_notify" ? "pre_notify_conn_ba" : "verify_conn_ba",
             [&a, callback] { a.fail_in(callback, CHD_FAILED); });
        Core_status status;
        std::string out =
            capture_of(Std_capture::OUT, [&] { connect_or_disconnect(c.disconnect, status); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(codes(status), (Codes{CHD_FAILED, c.step_code, CHD_RECOVERY_DONE}));
        EXPECT_EQ(status.arg_text(1, 0), "A");
        EXPECT_EQ(vpt->ba_mgr_count(), 1);
        EXPECT_EQ(log.starting_with("B pre_notify").size(), 0u);
        Lines const tail(log.lines().end() - 2, log.lines().end());
        EXPECT_EQ(tail, (Lines{"A recover_from_notify_error", "B recover_from_notify_error"}));
        EXPECT_EQ(vpt->changed_object_count(), 0);  // the flush still ran
    }
}

TEST_F(Conn_ba_test, ARefusedInstallStillPostNotifiesAndFlushes) {
    add_second();
    client("A", 1, 1);
    client("B", 1, 1, obj2.get());
    // "timing" is attached already: the first viewpoint refuses; the second is not asked.
    Core_status status;
    tool->connect_ba(mgr("timing"), status, true, -1);
    Codes const all = codes(status);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back(), CHD_ADD_BA_FAILED);
    EXPECT_EQ(status.arg_text(0, 0), "/work/annot/timing");
    EXPECT_EQ(status.arg_text(0, 1), "board");
    EXPECT_EQ(vpt2->ba_mgr_index(mgr("timing")), -1);
    EXPECT_EQ(log.starting_with("A post_notify_conn_ba").size(), 1u);
    EXPECT_EQ(log.starting_with("B post_notify_conn_ba").size(), 1u);
    EXPECT_FALSE(obj->changes_prepared());
    EXPECT_FALSE(obj2->changes_prepared());
    EXPECT_EQ(vpt->changed_object_count(), 0);

    // A refused disconnect names the path without a file location as well.
    Core_status again;
    tool->disconnect_ba(mgr("blank"), again);
    EXPECT_EQ(again.code(), CHD_REMOVE_BA_FAILED);
    EXPECT_EQ(again.arg_text(0, 0), "/design/ba/blank");

    // A manager whose file cannot be had gives an empty location.
    Core_fault::arm("pelk.file", 1, CORE_FAULT_INJECTED, true);
    Core_status third;
    tool->disconnect_ba(mgr("blank"), third);
    EXPECT_EQ(third.code(), CHD_REMOVE_BA_FAILED);
    EXPECT_EQ(third.arg_text(0, 0), "/blank");
}

TEST_F(Conn_ba_test, PostNotificationFailuresArePushedAfterThePhaseAndTheFlushRuns) {
    struct Case {
        bool disconnect;
        char const* callback;
        char const* line;
        Codes expected;
    } const cases[] = {
        {false,
         "post_notify_conn_ba",
         "",
         {CHD_FAILED, CHD_POST_NOTIFY_CONNECT_FAILED, CHD_FAILED}},
        {true,
         "post_notify_conn_ba",
         "",
         {CHD_FAILED, CHD_POST_NOTIFY_DISCONNECT_FAILED, CHD_FAILED}},
        {false, "begin_notify", "Begin Post-Notify Failed \n", {CHD_FAILED, CHD_FAILED}},
        {false, "end_notify", "End Post-Notify Failed \n", {CHD_FAILED, CHD_FAILED}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.callback);
        clients.clear();
        log.clear();
        Recording_client& a = client("A", 1, 1);
        client("B", 1, 2);
        std::string const callback = c.callback;
        a.on(callback == "end_notify" ? "post_notify_conn_ba" : "pre_notify_conn_ba",
             [&a, callback] { a.fail_in(callback, CHD_FAILED); });
        Core_status status;
        std::string out =
            capture_of(Std_capture::OUT, [&] { connect_or_disconnect(c.disconnect, status); });
        EXPECT_EQ(out, c.line);
        EXPECT_EQ(codes(status), c.expected);
        // Installed, and B (after A) was not post-notified.
        EXPECT_EQ(vpt->ba_mgr_count(), c.disconnect ? 0 : 2);
        EXPECT_EQ(log.starting_with("B post_notify").size(), 0u);
        EXPECT_EQ(log.starting_with("A recover").size(), 0u);
        EXPECT_EQ(vpt->changed_object_count(), 0);
        // Back to the starting state for the next case.
        Core_status undo;
        clients.clear();
        if (c.disconnect) {
            tool->connect_ba(mgr("timing"), undo, true, 0);
        } else {
            tool->disconnect_ba(mgr("extra"), undo);
        }
        ASSERT_TRUE(undo.empty()) << undo.code();
    }
}

TEST_F(Conn_ba_test, AFailedRevalidationStopsBeforePostNotificationYetFlushes) {
    client("A", 1, 1);
    Core_fault::arm("orvo.revalidate", 1, CORE_FAULT_INJECTED, false);
    Core_status status;
    std::string out =
        capture_of(Std_capture::OUT, [&] { tool->connect_ba(mgr("extra"), status, true, -1); });
    EXPECT_EQ(out, "CHD failed to REVALIDATE viewpoint \n");
    EXPECT_EQ(codes(status), (Codes{CORE_FAULT_INJECTED, CHD_REVALIDATE_FAILED, CHD_FAILED}));
    EXPECT_EQ(log.starting_with("A post_notify").size(), 0u);
    EXPECT_TRUE(obj->ba_for_connect().null());
    // The queues were flushed all the same: a next operation is not refused for pending changes.
    EXPECT_EQ(vpt->changed_object_count(), 0);
    Core_status next;
    tool->connect_ba(mgr("blank"), next, true, -1);
    EXPECT_TRUE(next.empty()) << next.code();
}

TEST_F(Conn_ba_test, ATimedConnectPrintsItsPhases) {
    obj->enable_timer();
    Core_status status;
    std::string out =
        capture_of(Std_capture::OUT, [&] { tool->disconnect_ba(mgr("timing"), status); });
    ASSERT_TRUE(status.empty());
    for (char const* label :
         {"# Note: Start Timing DISCONNECT BA OPERATION (in seconds): \n",
          "#    VERIFY PHASE : (in seconds) \n", "#    PRENOTIFY PHASE : (in seconds) \n",
          "#    CONNECT/DISCONNECT PHASE : (in seconds) \n",
          "#    POSTNOTIFY PHASE : (in seconds) \n",
          "#  TOTAL Cpu Time :   ", "#  Note: Finished DISCONNECT BA OPERATION \n"}) {
        EXPECT_NE(out.find(label), std::string::npos) << label;
    }
    EXPECT_LT(out.find("CONNECT/DISCONNECT PHASE"), out.find("POSTNOTIFY PHASE"));
    EXPECT_LT(out.find("PRENOTIFY PHASE"), out.find("CONNECT/DISCONNECT PHASE"));
}

// Without a master, or without the distributor's link, nothing can be verified or installed:
// every operation fails instead of reporting success.
TEST_F(Conn_ba_test, OperationsWithoutMasterOrLinkFail) {
    client("A", 1, 1);
    for (bool no_link : {false, true}) {
        SCOPED_TRACE(no_link);
        log.clear();
        if (no_link) {
            delete obj->ipc();  // the link leaves the distributor
        } else {
            master.reset();
        }
        Core_status saved;
        tool->save_vpt(true, saved);
        EXPECT_EQ(saved.code(), CHD_FAILED);
        Core_status connected;
        tool->connect_ba(mgr("extra"), connected, true, -1);
        EXPECT_EQ(connected.code(), CHD_FAILED);
        Core_status disconnected;
        tool->disconnect_ba(mgr("timing"), disconnected);
        EXPECT_EQ(disconnected.code(), CHD_FAILED);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(vpt->ba_mgr_count(), 1);
        EXPECT_EQ(vpt->completed_saves(), 0);
        EXPECT_TRUE(obj->ba_for_connect().null());
    }
}

}  // namespace
}  // namespace save_ba_test
