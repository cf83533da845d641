// A property change end to end through end_change: the order of the callbacks, rejections and
// failures in every phase, error recovery, the clear-only operation and its marker item.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phases_fixture.h"

namespace phases_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

uint32_t const OWN = 0x7A0100FF;  // a client's own failure code

std::vector<std::string> const VERIFY_A_B = {
    "A begin_notify 1 3", "A verify /U1 DELAY", "A end_notify 1 3",
    "B begin_notify 1 3", "B verify /U1 DELAY", "B end_notify 1 3",
};

TEST_F(Phases_test, PrioritiesOrderEveryPhase) {
    client("A", 1, 2);
    client("B", 2, 1);
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    std::vector<std::string> expected = VERIFY_A_B;
    for (std::string line : {"A begin_notify 2 3", "A pre_notify /U1 DELAY", "A end_notify 2 3",
                             "B begin_notify 2 3", "B pre_notify /U1 DELAY", "B end_notify 2 3",
                             "B begin_notify 3 3", "B post_notify /U1 DELAY", "B end_notify 3 3",
                             "A begin_notify 3 3", "A post_notify /U1 DELAY", "A end_notify 3 3"}) {
        expected.push_back(line);
    }
    EXPECT_THAT(log.lines(), ElementsAreArray(expected));
    Orvo_prop const* delay = annotation(0, "/U1", "DELAY");
    ASSERT_NE(delay, nullptr);
    EXPECT_DOUBLE_EQ(delay->get_real_value(), 2.5);
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
    EXPECT_FALSE(obj->changes_prepared());
}

TEST_F(Phases_test, RejectionWithoutErrorNamesPropertyAndClient) {
    client("A", 1, 1).answer_in("verify", false);
    client("B", 1, 1);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(out, "");
    EXPECT_THAT(codes(status), ElementsAre(CHD_CHANGE_REJECTED));
    EXPECT_EQ(status.arg_text(0, 0), "DELAY");
    EXPECT_EQ(status.arg_text(0, 1), "A");
    EXPECT_THAT(log.lines(),
                ElementsAre("A begin_notify 1 3", "A verify /U1 DELAY", "A end_notify 1 3"));
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj->change_queue(), nullptr);
    // The operation is over: a new one can begin.
    Core_status next;
    tool->begin_change(next, 0, false);
    EXPECT_TRUE(next.empty());
}

struct Failure_case {
    char const* name;
    char const* callback;  // the callback of client B that fails
    int bracket;           // 1 verify, 2 pre-notify, 3 post-notify: the phase B fails in
    bool answer_false;     // B's verify also answers false
    char const* line;      // printed on standard output
    std::vector<uint32_t> codes;
    bool installed;
    bool recovered;  // every client was asked to recover
};

// Test names show the case, not its bytes.
void PrintTo(Failure_case const& c, std::ostream* os) {
    *os << c.name;
}

class Failure_test : public Phases_test, public ::testing::WithParamInterface<Failure_case> {};

// B fails in one step of one phase; A (before it) and C (after it) show where the walk stopped.
TEST_P(Failure_test, StopsWhereTheCaseSays) {
    Failure_case const& c = GetParam();
    client("A", 1, 1);
    Recording_client& b = client("B", 1, 1);
    client("C", 1, 1);
    // The callback fails from the phase named on: B's bracket that closes the phase before
    // arms it (begin_notify and end_notify run in every phase).
    std::string const callback = c.callback;
    int const phase = c.bracket;
    if (phase == 1)
        b.fail_in(callback, OWN);
    auto closed = std::make_shared<int>(0);
    b.on("end_notify", [&b, closed, callback, phase] {
        if (++*closed == phase - 1)
            b.fail_in(callback, OWN);
    });
    if (c.answer_false)
        b.answer_in("verify", false);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(out, c.line);
    EXPECT_THAT(codes(status), ElementsAreArray(c.codes));
    if (c.recovered) {
        EXPECT_EQ(status.arg_text(1, 0), "B");
    }
    EXPECT_EQ(annotation(0, "/U1", "DELAY") != nullptr, c.installed);
    EXPECT_EQ(!log.starting_with("A recover_from_notify_error").empty(), c.recovered);
    EXPECT_EQ(!log.starting_with("C recover_from_notify_error").empty(), c.recovered);
    // C is never reached in the phase B failed in.
    std::string const c_bracket = "C begin_notify " + std::to_string(phase) + " 3";
    EXPECT_THAT(log.starting_with(c_bracket), IsEmpty());
    EXPECT_EQ(obj->change_queue(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, Failure_test,
    ::testing::Values(
        Failure_case{
            "VerifyBegin", "begin_notify", 1, false, "Begin Verify Failed \n", {OWN}, false, false},
        Failure_case{"VerifyErrorAndFalse", "verify", 1, true, "", {OWN}, false, false},
        Failure_case{
            "VerifyEnd", "end_notify", 1, false, "End Verify Failed \n", {OWN}, false, false},
        Failure_case{"PreBegin",
                     "begin_notify",
                     2,
                     false,
                     "Begin Pre-Notify Failed \n",
                     {OWN, CHD_BEGIN_NOTIFY_FAILED, CHD_RECOVERY_DONE},
                     false,
                     true},
        Failure_case{"PreNotify",
                     "pre_notify",
                     2,
                     false,
                     "",
                     {OWN, CHD_PRE_NOTIFY_FAILED, CHD_RECOVERY_DONE},
                     false,
                     true},
        Failure_case{"PreEnd",
                     "end_notify",
                     2,
                     false,
                     "End Pre-Notify Failed \n",
                     {OWN, CHD_END_NOTIFY_FAILED, CHD_RECOVERY_DONE},
                     false,
                     true},
        Failure_case{"PostBegin",
                     "begin_notify",
                     3,
                     false,
                     "Begin Post-Notify Failed \n",
                     {OWN, CHD_FAILED},
                     true,
                     false},
        Failure_case{"PostNotify",
                     "post_notify",
                     3,
                     false,
                     "",
                     {OWN, CHD_POST_NOTIFY_FAILED, CHD_FAILED},
                     true,
                     false},
        Failure_case{"PostEnd",
                     "end_notify",
                     3,
                     false,
                     "End Post-Notify Failed \n",
                     {OWN, CHD_FAILED},
                     true,
                     false}),
    [](auto const& info) { return std::string(info.param.name); });

// A rejection whose closing end_notify fails: that failure is added under its own line.
TEST_F(Phases_test, RejectionWithFailingEndNotify) {
    Recording_client& a = client("A", 1, 1);
    a.answer_in("verify", false);
    a.fail_in("end_notify", OWN);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(out, "End Verify Failed \n");
    EXPECT_THAT(codes(status), ElementsAre(CHD_CHANGE_REJECTED, OWN));
}

TEST_F(Phases_test, PreNotifyErrorRecoversEveryClientInVerifyOrder) {
    client("A", 1, 1);
    client("B", 2, 1).fail_in("pre_notify", OWN);
    client("C", 0, 1);
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status), ElementsAre(OWN, CHD_PRE_NOTIFY_FAILED, CHD_RECOVERY_DONE));
    EXPECT_EQ(status.arg_text(1, 0), "B");
    EXPECT_THAT(log.starting_with("A recover"), ElementsAre("A recover_from_notify_error"));
    std::vector<std::string> recovered;
    for (auto const& line : log.lines()) {
        if (line.find("recover") != std::string::npos)
            recovered.push_back(line);
    }
    EXPECT_THAT(recovered, ElementsAre("A recover_from_notify_error", "B recover_from_notify_error",
                                       "C recover_from_notify_error"));
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_THAT(log.starting_with("A post"), IsEmpty());
}

TEST_F(Phases_test, RecoveryFailingInFirstDistributorSkipsTheSecond) {
    client("A", 1, 1).fail_in("recover_from_notify_error", OWN);
    client("B", 1, 1).fail_in("pre_notify", OWN + 1);
    add_second();
    client("C", 1, 1, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status),
                ElementsAre(OWN + 1, CHD_PRE_NOTIFY_FAILED, OWN, CHD_RECOVERY_FAILED));
    EXPECT_EQ(status.arg_text(0, 0), "A");
    EXPECT_THAT(log.starting_with("B recover"), IsEmpty());
    EXPECT_THAT(log.starting_with("C recover"), IsEmpty());
    // C was verified, and never pre-notified: B's failure came first.
    EXPECT_THAT(log.starting_with("C verify"), ElementsAre("C verify /U1 DELAY"));
    EXPECT_THAT(log.starting_with("C pre_notify"), IsEmpty());
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

// Verification of every distributor comes first, then each distributor's pre-notification,
// the install, and each distributor's post-notification.
TEST_F(Phases_test, TwoDistributorsPhaseByPhase) {
    client("A", 1, 1);
    add_second();
    client("C", 1, 1, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    std::vector<std::string> notices;
    for (auto const& line : log.lines()) {
        if (line.find("begin_notify") == std::string::npos &&
            line.find("end_notify") == std::string::npos) {
            notices.push_back(line);
        }
    }
    EXPECT_THAT(notices, ElementsAre("A verify /U1 DELAY", "C verify /U1 DELAY",
                                     "A pre_notify /U1 DELAY", "C pre_notify /U1 DELAY",
                                     "A post_notify /U1 DELAY", "C post_notify /U1 DELAY"));
    EXPECT_EQ(obj2->change_queue(), nullptr);
    EXPECT_FALSE(obj2->ipc()->change_queue_open());
}

// A parameter edit never fails the operation: the object edit beside it is installed and every
// client of both distributors on the viewpoint hears of it. Deleting a parameter twice (two items,
// and each distributor applies both) is no refusal; a delete the viewpoint really refuses is
// reported once the operation ended.
TEST_F(Phases_test, ParameterEditsNeverCostTheOtherEditsTheirNotices) {
    client("A", 1, 1);
    obj2 = make_distributor(vpt, "b", false);
    client("C", 1, 1, obj2.get());
    Chd_obj__p = obj.get();
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "deleted twice");
        log.clear();
        vpt->global_params().set_orvo_prop(Orvo_prop::make_real("VDD", 3.3));
        if (refused)
            Core_fault::arm("orvo.delete_global_param", 1, CORE_FAULT_INJECTED, true);
        Core_status status;
        tool->begin_change(status, 0, false);
        for (int i = 0; i < 2; ++i) {
            tool->change(Orvo_design_cursor::NULL_DC, Orvo_prop("VDD"), false,
                         T::CHD_DELETE_PARAM, status, false, false);
        }
        tool->change(at("/U1"), Orvo_prop::make_real("DELAY", refused ? 3.5 : 2.5), false,
                     T::CHD_CHANGE_PROP, status, false, false);
        ASSERT_FALSE(status.holds_error()) << status.code();
        capture_of(Std_capture::OUT, [&] { tool->end_change(status); });
        Core_fault::reset();
        if (refused) {
            EXPECT_EQ(status.code(), CHD_PARAM_EDIT_REFUSED);
            for (uint32_t code : codes(status)) EXPECT_EQ(code, CHD_PARAM_EDIT_REFUSED);
            EXPECT_EQ(status.arg_text(0, 0), "VDD");
            EXPECT_NE(vpt->global_params().find("VDD"), nullptr);
        } else {
            EXPECT_TRUE(status.empty()) << status.code();
            EXPECT_EQ(vpt->global_params().find("VDD"), nullptr);
        }
        Orvo_prop const* delay = annotation(0, "/U1", "DELAY");
        ASSERT_NE(delay, nullptr);
        EXPECT_DOUBLE_EQ(delay->get_real_value(), refused ? 3.5 : 2.5);
        std::vector<std::string> const heard = notices();
        for (char const* line : {"A post_notify /U1 DELAY", "C post_notify /U1 DELAY"}) {
            EXPECT_NE(std::find(heard.begin(), heard.end(), line), heard.end()) << line;
        }
        EXPECT_EQ(obj->change_queue(), nullptr);
        EXPECT_EQ(obj2->change_queue(), nullptr);
    }
}

// The link of the distributor that started the change goes while another distributor is being
// notified: the operation is cut short as if that distributor had gone, every live client
// recovers, and nothing is installed.
TEST_F(Phases_test, LosingTheOriginatorsLinkCutsTheOperationShort) {
    client("A", 1, 1);
    add_second();
    client("C", 1, 1, obj2.get()).on("pre_notify", [this] { delete obj->ipc(); });
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status), ElementsAre(CHD_RECOVERY_DONE, CHD_LINK_LOST, CHD_FAILED));
    EXPECT_EQ(status.arg_text(1, 0), "a");
    EXPECT_THAT(log.starting_with("A recover_from_notify_error"), ElementsAre(testing::_));
    EXPECT_THAT(log.starting_with("C recover_from_notify_error"), ElementsAre(testing::_));
    EXPECT_THAT(log.starting_with("A post_notify"), IsEmpty());
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

// Each distributor runs every priority of a phase before the next distributor starts: a
// broadcast by priority first would interleave the two distributors' clients.
TEST_F(Phases_test, EachDistributorRunsEveryPriorityBeforeTheNext) {
    client("A", 3, 1);
    client("B", 1, 3);
    add_second();
    client("C", 1, 3, obj2.get());
    client("D", 2, 2, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(notices(), ElementsAre("B pre_notify /U1 DELAY", "A pre_notify /U1 DELAY",
                                     "C pre_notify /U1 DELAY", "D pre_notify /U1 DELAY",
                                     "A post_notify /U1 DELAY", "B post_notify /U1 DELAY",
                                     "D post_notify /U1 DELAY", "C post_notify /U1 DELAY"));
}

// Recovery reaches every client of every distributor, also those of a distributor whose
// pre-notification never began, in verify-list order, distributor by distributor.
TEST_F(Phases_test, PreNotifyFailureRecoversTheSecondDistributorsClientsToo) {
    client("A", 1, 1);
    client("B", 2, 1).fail_in("pre_notify", OWN);
    add_second();
    client("C", 1, 1, obj2.get());
    client("D", 0, 0, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status), ElementsAre(OWN, CHD_PRE_NOTIFY_FAILED, CHD_RECOVERY_DONE));
    EXPECT_THAT(log.starting_with("C pre_notify"), IsEmpty());
    std::vector<std::string> recovered;
    for (auto const& line : log.lines()) {
        if (line.find("recover") != std::string::npos)
            recovered.push_back(line);
    }
    EXPECT_THAT(recovered, ElementsAre("A recover_from_notify_error", "B recover_from_notify_error",
                                       "C recover_from_notify_error",
                                       "D recover_from_notify_error"));
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

TEST_F(Phases_test, ClearOnlyOperationNotifiesItsMarkerButNeverVerifiesIt) {
    client("A", 1, 1);
    Core_status status;
    tool->begin_change(status, 0, true);
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(log.lines(),
                ElementsAre("A begin_notify 1 3", "A end_notify 1 3", "A begin_notify 2 3",
                            "A pre_notify / cd__clear_ba", "A end_notify 2 3", "A begin_notify 3 3",
                            "A post_notify / cd__clear_ba", "A end_notify 3 3"));
    EXPECT_EQ(annotation(0, "/U1", "CAP"), nullptr);
}

// The copy on another distributor carries neither items nor the clear (the originating
// distributor clears): it is still verified, notified and installed, and the operation succeeds.
TEST_F(Phases_test, ClearOnlyOperationSucceedsWithSeveralDistributors) {
    add_second();
    client("A", 1, 1);
    client("C", 1, 1, obj2.get());
    Core_status status;
    tool->begin_change(status, 0, true);
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation(0, "/U1", "CAP"), nullptr);
    EXPECT_THAT(log.starting_with("C "),
                ElementsAre("C begin_notify 1 3", "C end_notify 1 3", "C begin_notify 2 3",
                            "C end_notify 2 3", "C begin_notify 3 3", "C end_notify 3 3"));
    EXPECT_EQ(obj2->change_queue(), nullptr);
    // Nothing was left behind: the next operation is not refused.
    change_delay(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
}

TEST_F(Phases_test, NoMarkerForAnEmptyUnchangedAnnotationFile) {
    client("A", 1, 1);
    Core_status status;
    tool->begin_change(status, 1, true);
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(log.lines(),
                ElementsAre("A begin_notify 1 3", "A end_notify 1 3", "A begin_notify 2 3",
                            "A end_notify 2 3", "A begin_notify 3 3", "A end_notify 3 3"));

    // An empty file whose manager was edited since the viewpoint read it gets the marker.
    vpt->ba_mgr(1)->set_prop("/U2", Orvo_prop::make_str("LABEL", "gone again"));
    vpt->ba_mgr(1)->clear();
    ASSERT_TRUE(vpt->ba_mgr(1)->ba_file_empty());
    ASSERT_TRUE(vpt->ba_changed(1));
    log.clear();
    tool->begin_change(status, 1, true);
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(log.starting_with("A pre_notify"), ElementsAre("A pre_notify / cd__clear_ba"));
}

// Reached directly through the link, a phase finds no queue: it refuses, naming nothing.
TEST_F(Phases_test, PhasesRefuseADistributorWithoutQueue) {
    client("A", 1, 1);
    Chd_ipc* link = obj->ipc();
    std::vector<std::function<void(Core_status&)>> phases = {
        [link](Core_status& st) { link->inform_slave_of_verify(T::CHD_CHANGE_PROP, st); },
        [link](Core_status& st) { link->inform_slave_of_prenotify(T::CHD_CHANGE_PROP, 1, st); },
        [link](Core_status& st) { link->inform_slave_of_postnotify(T::CHD_CHANGE_PROP, 1, st); },
        [link](Core_status& st) { link->inform_slave_to_install_change(T::CHD_CHANGE_PROP, st); },
    };
    for (auto& phase : phases) {
        Core_status status;
        phase(status);
        EXPECT_THAT(codes(status), ElementsAre(CHD_EMPTY_CHANGE_QUEUE, CHD_FAILED));
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

// A link whose pre-notification fails without the recovery marker.
class Failing_link : public Chd_ipc {
  public:
    explicit Failing_link(Chd_obj* obj) : Chd_ipc(obj, "failing", false, true) {}
    void inform_slave_of_prenotify(CHD_CHANGE_TYPE, int, Core_status& status) override {
        status.push(OWN, "link");
    }
};

TEST_F(Phases_test, FailureWithoutTheMarkerRunsNoRecovery) {
    client("A", 1, 1);
    add_second();
    delete obj2->ipc();
    new Failing_link(obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status), ElementsAre(OWN));
    EXPECT_THAT(log.starting_with("A recover"), IsEmpty());
    EXPECT_THAT(log.starting_with("A pre_notify"), ElementsAre("A pre_notify /U1 DELAY"));
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

// A link of a class of its own may carry its calls elsewhere (another process): the master makes
// every call of every priority through it, also where its distributor has nobody to notify.
class Counting_link : public Chd_ipc {
  public:
    explicit Counting_link(Chd_obj* obj) : Chd_ipc(obj, "counting", false, true) {}
    void inform_slave_of_prenotify(CHD_CHANGE_TYPE change, int priority,
                                   Core_status& status) override {
        pre.push_back(priority);
        Chd_ipc::inform_slave_of_prenotify(change, priority, status);
    }
    void inform_slave_of_postnotify(CHD_CHANGE_TYPE change, int priority,
                                    Core_status& status) override {
        post.push_back(priority);
        Chd_ipc::inform_slave_of_postnotify(change, priority, status);
    }
    std::vector<int> pre;
    std::vector<int> post;
};

TEST_F(Phases_test, ADerivedLinkIsCalledAtEveryPriority) {
    client("A", 1, 1);
    add_second();
    client("C", 4, 2, obj2.get());
    delete obj2->ipc();
    auto* link = new Counting_link(obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(link->pre, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_THAT(link->post, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_THAT(log.starting_with("C p"), ElementsAre("C pre_notify /U1 DELAY",
                                                       "C post_notify /U1 DELAY"));
}

// A callback may fill a priority that was empty when the phase began, on its own distributor or
// on one the master reaches later: the clients it registers there are notified at that priority.
TEST_F(Phases_test, ClientsRegisteredDuringAPhaseAreNotifiedAtTheirLaterPriority) {
    add_second();
    client("A", 1, 1);
    client("B", 1, 1).on("pre_notify", [this] {
        client("E", 3, 3);
        client("F", 4, 4, obj2.get());
    });
    client("C", 2, 2, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    EXPECT_THAT(notices(), ElementsAre("A pre_notify /U1 DELAY", "B pre_notify /U1 DELAY",
                                     "E pre_notify /U1 DELAY", "C pre_notify /U1 DELAY",
                                     "F pre_notify /U1 DELAY", "A post_notify /U1 DELAY",
                                     "B post_notify /U1 DELAY", "E post_notify /U1 DELAY",
                                     "C post_notify /U1 DELAY", "F post_notify /U1 DELAY"));
}

}  // namespace
}  // namespace phases_test
