// One distributor's passes of a model update, reached directly: verification, pre-notification,
// install and post-notification over queues set up by hand.
#include <algorithm>
#include <functional>

#include "reload_fixture.h"

namespace reload_test {
namespace {

using Lines = std::vector<std::string>;

// Calls the passes straight through Chd_reload_test_peer and verify_reload, without the tool's
// begin_reload and end_reload. No operation therefore cleans up behind a test, and each one
// flushes the queues it filled.
class Passes_test : public Reload_test {};

// Each pass must turn down queues that exist but hold nothing, pushing its own code first and
// CHD_FAILED on top of it.
TEST_F(Passes_test, EmptyQueuesAreRefusedByEveryPass) {
    obj->initialize_reload_queue();
    struct {
        char const* name;
        // The verify entry also checks for a null return, which sets a refusal apart from the
        // empty list returned when nobody rejects.
        std::function<void(Core_status&)> pass;
        uint32_t code;
    } const cases[] = {
        {"verify", [this](Core_status& s) { EXPECT_EQ(obj->verify_reload(s), nullptr); },
         CHD_EMPTY_RELOAD_QUEUE},
        {"prenotify", [this](Core_status& s) { Chd_reload_test_peer::prenotify(*obj, 1, s); },
         CHD_EMPTY_RELOAD_QUEUE},
        {"install", [this](Core_status& s) { Chd_reload_test_peer::install(*obj, s); },
         CHD_EMPTY_RELOAD_QUEUE},
        {"postnotify", [this](Core_status& s) { Chd_reload_test_peer::postnotify(*obj, 1, s); },
         CHD_NO_DC_QUEUED},
    };
    // Priority 1 in both phases matches the passes called below, so this client would be notified
    // if a pass went ahead.
    client("A", 1, 1);
    for (auto const& c : cases) {
        Core_status status;
        c.pass(status);
        EXPECT_EQ(codes(status), (std::vector<uint32_t>{c.code, CHD_FAILED})) << c.name;
    }
    // Not even a begin_notify was logged: the refusal comes before any client is called.
    EXPECT_TRUE(log.lines().empty());
    obj->flush_reload_queue();
}

// TOP is queued without cursors and HALF with one, so only HALF is put to the clients. Both reject
// it, yet the returned list names it once.
TEST_F(Passes_test, VerificationAsksOnlyAboutModelsWithCursorsAndHoldsEachRejectionOnce) {
    // Priority 0 in both phases does not exempt a client from verification, as the log below shows
    // for A and B.
    Recording_client& a = client("A", 0, 0);
    Recording_client& b = client("B", 0, 0);
    a.answer_in("verify_reload", false);
    b.answer_in("verify_reload", false);
    queue_by_hand({{"TOP", {}}, {"HALF", {"/H1"}}});
    Core_status status;
    Chd_reload_list* rejected = nullptr;
    // Rejections are printed to standard output, so the call runs inside the capture and hands its
    // result out through the captured reference.
    std::string out = capture_of(Std_capture::OUT, [&] { rejected = obj->verify_reload(status); });
    // A rejection is an answer, not an error: it shows only in the returned list and the printed
    // lines.
    EXPECT_FALSE(status.holds_error());
    // A's begin and end bracket closes before B's opens. The first number follows the pass: 1
    // here, 2 in pre-notification and 3 in post-notification.
    EXPECT_EQ(log.lines(),
              (Lines{"A begin_notify 1 12", "A verify_reload HALF", "A end_notify 1 12",
                     "B begin_notify 1 12", "B verify_reload HALF", "B end_notify 1 12"}));
    EXPECT_EQ(out,
              "   *** MODEL UPDATE on /design/models/HALF Rejected by client A\n"
              "   *** Will proceed to next model ****\n"
              "   *** MODEL UPDATE on /design/models/HALF Rejected by client B\n"
              "   *** Will proceed to next model ****\n");
    ASSERT_NE(rejected, nullptr);
    // Two rejections of HALF were printed above, but the second adds no second entry.
    EXPECT_EQ(rejected->count(), 1);
    EXPECT_TRUE(rejected->index(0) == model("HALF"));
    obj->flush_reload_queue();
    obj->flush_partial_reload_queue();
}

TEST_F(Passes_test, VerificationWithoutCursorsOrRejectionsAnswersAnEmptyList) {
    client("A", 0, 0);
    queue_by_hand({{"HALF", {}}});
    Core_status status;
    Chd_reload_list* accepted = obj->verify_reload(status);
    // An empty list, not null, is the answer when nobody objects; the client still gets its begin
    // and end calls although there is nothing to ask about.
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->empty());
    EXPECT_EQ(log.lines(), (Lines{"A begin_notify 1 12", "A end_notify 1 12"}));
    obj->flush_reload_queue();
    obj->flush_partial_reload_queue();
}

TEST_F(Passes_test, FirstPreNotificationMergesEveryListAlsoWithoutClientsAtItsPriority) {
    // Registered for pre-notification at priority 2 only, so the pass at priority 1 finds nobody
    // to call.
    Recording_client& a = client("A", 2, 0);
    queue_by_hand({{"HALF", {"/H1", "/H2"}}, {"NAND2_V", {"/L1", "/H1"}}});
    // Lowered first, so that finding it raised afterwards proves that the merge did it.
    obj->set_conn_change_flag(false);
    Core_status status;
    Chd_reload_test_peer::prenotify(*obj, 1, status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_TRUE(obj->changes_prepared());
    EXPECT_TRUE(obj->conn_change_flag());
    // Two cursors from HALF plus two from NAND2_V make 4: /H1 is filed under both models and is
    // not folded into one entry.
    EXPECT_EQ(obj->model_dc_queue()->count(), 4);
    EXPECT_EQ(vpt->changed_object_count(), 4);
    ASSERT_NE(obj->root_of_changes_lst_p(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    Chd_reload_test_peer::prenotify(*obj, 2, status);  // no second merge
    EXPECT_EQ(obj->model_dc_queue()->count(), 4);
    // Clients are told in merged order, model by model, so /H1 comes up twice: first for HALF,
    // last for NAND2_V.
    EXPECT_EQ(log.lines(),
              (Lines{"A begin_notify 2 12", "A pre_notify_reload /H1", "A pre_notify_reload /H2",
                     "A pre_notify_reload /L1", "A pre_notify_reload /H1", "A end_notify 2 12"}));
    (void)a;
    obj->flush_reload_queue();
}

// A failing step of a notification pass: what it prints and pushes.
struct Notify_failure {
    char const* name;
    // Chooses the pass under test; a post-notification case needs a merge run before it.
    bool pre;
    char const* callback;
    // Exact standard output expected; it is empty when the failure comes from the per-object
    // callback rather than from begin_notify or end_notify.
    char const* printed;
    std::vector<uint32_t> codes;  // after the client's own code
    bool name_on_second;          // the code above the client's names the client
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
inline void PrintTo(Notify_failure const& c, std::ostream* os) {
    *os << c.name;
}

class Notify_failure_test : public Reload_test,
                            public ::testing::WithParamInterface<Notify_failure> {};

// A and B share priority 1 and A, registered first, fails. The pass must stop there, leaving A's
// code at the bottom of the status and its own codes above it.
TEST_P(Notify_failure_test, LineCodesAndNoFurtherClient) {
    Notify_failure const& c = GetParam();
    Recording_client& a = client("A", 1, 1);
    client("B", 1, 1);
    a.fail_in(c.callback, 0x12340006);
    queue_by_hand({{"HALF", {"/H1"}}});
    Core_status prepare;
    // Post-notification walks the merged list, which only exists after a first pre-notification.
    // Priority 0 matches neither client, so the failure armed in A is not used up here.
    if (!c.pre) {
        Chd_reload_test_peer::prenotify(*obj, 0, prepare);  // merges without calling anybody
        ASSERT_FALSE(prepare.holds_error());
    }
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] {
        if (c.pre) {
            Chd_reload_test_peer::prenotify(*obj, 1, status);
        } else {
            Chd_reload_test_peer::postnotify(*obj, 1, status);
        }
    });
    // For the case Pre this gives 0x12340006, CHD_PRE_NOTIFY_RELOAD_FAILED, CHD_RECOVERY_REQUEST,
    // from the bottom up.
    std::vector<uint32_t> expected{0x12340006};
    expected.insert(expected.end(), c.codes.begin(), c.codes.end());
    EXPECT_EQ(codes(status), expected);
    EXPECT_EQ(out, c.printed);
    if (c.name_on_second) {
        // Cases with this flag end with three codes, so count - 2 is index 1, the step's own code,
        // whose first argument is the client's name.
        EXPECT_EQ(status.arg_text(status.count() - 2, 0), "A");
    }
    EXPECT_TRUE(lines_of("B ").empty());
    obj->flush_reload_queue();
}

// Failures before the install end in CHD_RECOVERY_REQUEST, those after it in CHD_FAILED. A failing
// begin_notify or end_notify in post-notification gets no code of its own, so those two cases
// cannot check for a client name.
INSTANTIATE_TEST_SUITE_P(
    Reload, Notify_failure_test,
    ::testing::Values(
        Notify_failure{"BeginPre",
                       true,
                       "begin_notify",
                       "Begin Pre-Notify Failed \n",
                       {CHD_BEGIN_NOTIFY_FAILED, CHD_RECOVERY_REQUEST},
                       true},
        Notify_failure{"Pre",
                       true,
                       "pre_notify_reload",
                       "",
                       {CHD_PRE_NOTIFY_RELOAD_FAILED, CHD_RECOVERY_REQUEST},
                       true},
        Notify_failure{"EndPre",
                       true,
                       "end_notify",
                       "End Pre-Notify Failed \n",
                       {CHD_END_NOTIFY_FAILED, CHD_RECOVERY_REQUEST},
                       true},
        Notify_failure{
            "BeginPost", false, "begin_notify", "Begin Post-Notify Failed \n", {CHD_FAILED}, false},
        Notify_failure{"Post",
                       false,
                       "post_notify_reload",
                       "",
                       {CHD_POST_NOTIFY_RELOAD_FAILED, CHD_FAILED},
                       true},
        Notify_failure{
            "EndPost", false, "end_notify", "End Post-Notify Failed \n", {CHD_FAILED}, false}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Passes_test, ClientLeavingInItsEndNotifyDoesNotMakeTheNextOneSkipped) {
    client("A", 0, 1);
    Recording_client& b = client("B", 0, 1);
    client("C", 0, 1);
    // B takes itself out of the list while the pass is still going through it; an index or
    // iterator that ignored the removal would step over C.
    b.on("end_notify", [this, &b] { obj->unregister_client(&b, 0, 1); });
    queue_by_hand({{"HALF", {"/H1"}}});
    Core_status status;
    Chd_reload_test_peer::prenotify(*obj, 0, status);
    Chd_reload_test_peer::postnotify(*obj, 1, status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(lines_of("C "),
              (Lines{"C begin_notify 3 12", "C post_notify_reload /H1", "C end_notify 3 12"}));
    obj->flush_reload_queue();
}

// Pre-notification is left out on purpose, so no merged list exists. The install must fail for
// that reason, yet still mark the queued objects and the owner's references as stale.
TEST_F(Passes_test, InstallWithoutPendingObjectsOnlyMarksEverythingStale) {
    Recording_client& o = client("O", 0, 0);
    Orvo_model__Ref half = Pelk_ref_cast<Orvo_model>(model("HALF"));
    Orvo_model__Ref top = Pelk_ref_cast<Orvo_model>(model("TOP"));
    o.register_model_owner(half);
    o.set_owner_refs(half, top);
    // The owner says it wants an update, so the absence of model_owner_update in the log below is
    // due to the pass stopping early, not to the answer.
    o.answer_in("model_owner_update_needed", true);
    queue_by_hand({{"HALF", {}}});
    // queue_by_hand files models only, so the part goes into its own queue directly.
    obj->part_reload_queue()->append(Pelk_idable__Ref(design.part("NAND2")));
    long const rebuilds = vpt->rebuild_count();
    Core_status status;
    Chd_reload_test_peer::install(*obj, status);
    // Nothing to update: the merged list is empty.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_EMPTY_CHANGE_QUEUE, CHD_FAILED}));
    EXPECT_EQ(vpt->install_marker, 1);
    Pelk_ref_blist<Pelk_do> const& stale = vpt->stale_references();
    // HALF and NAND2 come from the queues. TOP is in neither queue; this test names it only
    // through set_owner_refs.
    EXPECT_EQ(stale.count(), 3);
    EXPECT_NE(stale.index_of(half), -1);
    EXPECT_NE(stale.index_of(top), -1);
    EXPECT_NE(stale.index_of(design.part("NAND2")), -1);
    EXPECT_EQ(std::count(log.lines().begin(), log.lines().end(), "O model_owner_update"), 0);
    EXPECT_EQ(vpt->rebuild_count(), rebuilds);
    obj->flush_reload_queue();
}

// A cursor below a position the install rebuilds is invalidated by the rebuild; its object is
// found again by its path, so post-notification reaches what pre-notification did.
TEST_F(Passes_test, InstallFindsCursorsBelowARebuiltPositionAgain) {
    // Both the root and an object below it are filed, so rebuilding "/" replaces the position the
    // /H1 cursor stands on.
    queue_by_hand({{"TOP", {"/", "/H1"}}});
    // A separate cursor, held outside the queue, shows what happens to one that nobody looks up
    // again.
    Orvo_design_cursor const before = at("/H1");
    Core_status status;
    Chd_reload_test_peer::prenotify(*obj, 0, status);
    Chd_reload_test_peer::install(*obj, status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    ASSERT_EQ(obj->model_dc_queue()->count(), 2);
    EXPECT_EQ(Recording_client::path_of((*obj->model_dc_queue())[0]), "/");
    EXPECT_EQ(Recording_client::path_of((*obj->model_dc_queue())[1]), "/H1");
    EXPECT_TRUE((*obj->model_dc_queue())[1].is_valid());
    EXPECT_FALSE(before.is_valid());  // the rebuild did replace the position
    // The mark set by the first pre-notification is down again once the install is through.
    EXPECT_FALSE(obj->changes_prepared());
    obj->flush_reload_queue();
}

}  // namespace
}  // namespace reload_test
