// The recording client other tests rely on: its lines, failures, answers and actions.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using ::testing::ElementsAre;

TEST(Recording_client_test, LogsOneLinePerCallbackAndObeysItsSettings) {
    Chd_obj obj;
    Chd_test_log log;
    Recording_client a("A", &log, 2, 3);
    EXPECT_EQ(a.name().to_string(), "A");
    // Settings are keyed by callback name, so this failure leaves end_notify succeeding.
    a.fail_in("begin_notify", CHD_BEGIN_NOTIFY_FAILED);
    a.answer_in("verify_save_vpt", false);
    int runs = 0;
    a.on("end_notify", [&] { ++runs; });

    Core_status status;
    a.begin_notify(Chd_client::CHD_PRE_NOTIFY, Chd_client::CHD_CHANGE_PROP, status);
    EXPECT_EQ(status.code(), CHD_BEGIN_NOTIFY_FAILED);
    EXPECT_EQ(status.arg_text(0, 0), "A");
    // A second status is needed because the first already holds the begin_notify failure and could
    // not show that end_notify adds nothing.
    Core_status clean;
    a.end_notify(Chd_client::CHD_PRE_NOTIFY, Chd_client::CHD_CHANGE_PROP, clean);
    EXPECT_TRUE(clean.empty());
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(a.verify_save_vpt(true, clean));
    // No answer was set for this callback, so it returns true.
    EXPECT_TRUE(a.verify_conn_ba(Chd_client::CHD_CONNECT_BA, clean));
    Orvo_prop prop(Orvo_prop_name("x"));
    EXPECT_TRUE(a.verify(Orvo_design_cursor::NULL_DC, Orvo_prop(), prop, false,
                         Chd_client::CHD_ADD_PROP, false, clean));
    a.being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 4, "/I4"));
    // Callbacks that fail or refuse are still logged, in call order; true prints as 1 and the null
    // cursor as a dash.
    EXPECT_THAT(log.lines(),
                ElementsAre("A begin_notify 2 3", "A end_notify 2 3", "A verify_save_vpt 1",
                            "A verify_conn_ba 10", "A verify - x", "A being_deleted 1 4 /I4"));
    EXPECT_EQ(log.text(),
              "A begin_notify 2 3\nA end_notify 2 3\nA verify_save_vpt 1\n"
              "A verify_conn_ba 10\nA verify - x\nA being_deleted 1 4 /I4\n");
    // Matching is by line prefix, so "A verify" also picks up verify_save_vpt and verify_conn_ba.
    EXPECT_THAT(log.starting_with("A verify"),
                ElementsAre("A verify_save_vpt 1", "A verify_conn_ba 10", "A verify - x"));
}

TEST(Recording_client_test, ActionMayDestroyTheClientItRunsIn) {
    Chd_obj obj;
    Chd_test_log log;
    auto* a = new Recording_client("A", &log);
    // The action runs inside verify_reload, so after it returns the client must not touch its own
    // members.
    a->on("verify_reload", [&] { delete a; });
    Core_status status;
    EXPECT_TRUE(a->verify_reload(Orvo_valid_model__Ref(), status));
    // The log belongs to the test, so the line outlives the client.
    EXPECT_THAT(log.lines(), ElementsAre("A verify_reload -"));
    // A deleted client left on this list would be a dangling pointer.
    EXPECT_EQ(obj.verify_list()->nitems(), 0);
}

}  // namespace
