// Primitive model-update verification: the distributors' questions to their verify-prim clients
// and the master's broadcasts that file primitives under the models named.
#include "reload_fixture.h"

namespace reload_test {
namespace {

using Lines = std::vector<std::string>;

// Sends the master's three primitive questions to the registered verify-prim clients and checks
// which models they end up queueing. For the prim and implied questions a client answers by
// queueing a model; for the used question the model is given and the client answers true or false.
// The master then files the primitive's cursor under that model in the queues of the current
// distributor, Chd_obj__p, where filed() and dc_count() read it back. Those queues must exist
// before a question is sent, which SetUp sees to.
class Prim_test : public Reload_test {
  protected:
    // The base class creates the distributor, so its SetUp has to run before the queues can be
    // initialized.
    void SetUp() override {
        Reload_test::SetUp();
        obj->initialize_reload_queue();
    }
    // c answers its primitive question by queueing the named model.
    void names(Recording_client& c, char const* callback, char const* name) {
        Orvo_valid_model__Ref m = model(name);
        // The callback runs after this method has returned: the model reference is captured by
        // value, while the client is captured by reference and must outlive the question.
        c.on(callback, [&c, m] {
            Core_status scratch;
            c.queue_model_for_update(m, scratch);
        });
    }
};

TEST_F(Prim_test, WithoutRegisteredClientsNobodyIsAsked) {
    // Being a client of the distributor is not enough; without register_verify_prim A is left out
    // of all three questions.
    client("A", 0, 0);
    Core_status status;
    Chd_reload_test_peer::prim(*master, at("/U1"), status);
    Chd_reload_test_peer::implied(*master, at("/L1"), status);
    Chd_reload_test_peer::used(*master, at("/U1"), model("INV_P"), status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(filed().empty());
}

TEST_F(Prim_test, NamedModelIsAddedOnceAndEveryPrimitiveIsFiledUnderIt) {
    Recording_client& a = client("A", 0, 0);
    a.register_verify_prim();
    names(a, "verify_prim_model_update", "INV_P");
    Core_status status;
    Chd_reload_test_peer::prim(*master, at("/U1"), status);
    // /U2 is an instance of BUF_P, but A names INV_P again: the client's answer decides where the
    // cursor is filed, not the model of the instance.
    Chd_reload_test_peer::prim(*master, at("/U2"), status);
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(filed(), (Lines{"INV_P: /U1 /U2"}));
    // Counts cursors, not models: two primitives under the single INV_P entry.
    EXPECT_EQ(dc_count(), 2);
}

TEST_F(Prim_test, TwoDistributorsNamingOneModelFileThePrimitiveTwice) {
    add_second();
    Recording_client& a = client("A", 0, 0);
    Recording_client& b = client("B", 0, 0, obj2.get());
    a.register_verify_prim();
    // register_verify_prim takes no distributor, so the current one is switched to B's for the
    // call and then set back, as filed() reads the queues of the current one.
    Chd_obj__p = obj2.get();
    b.register_verify_prim();
    Chd_obj__p = obj.get();
    names(a, "verify_implied_part_update", "NAND2_V");
    names(b, "verify_implied_part_update", "NAND2_V");
    Core_status status;
    Chd_reload_test_peer::implied(*master, at("/L1"), status);
    EXPECT_FALSE(status.holds_error());
    // NAND2_V gets one entry although both clients name it, but /L1 is filed once per distributor
    // that answered.
    EXPECT_EQ(filed(), (Lines{"NAND2_V: /L1 /L1"}));
    // The broadcast goes through both distributors and must leave the first one current.
    EXPECT_EQ(Chd_obj__p, obj.get());
}

TEST_F(Prim_test, FirstTrueAnswerEndsTheQuestionAndTheBroadcast) {
    add_second();
    Recording_client& a = client("A", 0, 0);
    Recording_client& a2 = client("A2", 0, 0);
    Recording_client& a3 = client("A3", 0, 0);
    Recording_client& b = client("B", 0, 0, obj2.get());
    for (Recording_client* c : {&a, &a2, &a3}) c->register_verify_prim();
    Chd_obj__p = obj2.get();
    b.register_verify_prim();
    Chd_obj__p = obj.get();
    a2.answer_in("model_used_by_primitive", true);
    Core_status status;
    Chd_reload_test_peer::used(*master, at("/U1"), model("INV_P"), status);
    EXPECT_FALSE(status.holds_error());
    // A answers false by default, so the question goes on to A2, whose true answer spares both A3
    // in the same distributor and B in the next.
    EXPECT_EQ(log.lines(), (Lines{"A model_used_by_primitive /U1 INV_P",
                                  "A2 model_used_by_primitive /U1 INV_P"}));
    EXPECT_EQ(filed(), (Lines{"INV_P: /U1"}));

    // Nobody in the first distributor: the second one is asked.
    a2.answer_in("model_used_by_primitive", false);
    b.answer_in("model_used_by_primitive", true);
    // Drops the two lines of the first question, so that the comparison below sees the second one
    // alone.
    log.clear();
    Chd_reload_test_peer::used(*master, at("/U2"), model("INV_P"), status);
    EXPECT_EQ(
        log.lines(),
        (Lines{"A model_used_by_primitive /U2 INV_P", "A2 model_used_by_primitive /U2 INV_P",
               "A3 model_used_by_primitive /U2 INV_P", "B model_used_by_primitive /U2 INV_P"}));
    // The answer comes from the second distributor, but /U2 joins /U1 in the entry of the current
    // one.
    EXPECT_EQ(filed(), (Lines{"INV_P: /U1 /U2"}));
}

TEST_F(Prim_test, TrueAnswerWithAnErrorStillEndsTheBroadcastWithoutItsCode) {
    Recording_client& a = client("A", 0, 0);
    a.register_verify_prim();
    a.answer_in("model_used_by_primitive", true);
    a.fail_in("model_used_by_primitive", 0x12340003);
    Core_status status;
    Chd_reload_test_peer::used(*master, at("/U1"), model("INV_P"), status);
    // Only the client's own code is there. With a false answer the same error would get
    // CHD_VERIFY_PRIM_FAILED on top, as the UsedFalse case below shows.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{0x12340003}));
    EXPECT_TRUE(filed().empty());  // the master returns before filing
}

// A client that leaves an error ends its distributor's question with the pass's code.
struct Error_case {
    char const* name;
    // Has to be the callback that the question below leads to, or the failure set for it does not
    // occur.
    char const* callback;
    int question;  // 0 prim, 1 implied, 2 used
    uint32_t code;
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
inline void PrintTo(Error_case const& c, std::ostream* os) {
    *os << c.name;
}

// Builds on Prim_test for the initialized queues.
class Prim_error_test : public Prim_test, public ::testing::WithParamInterface<Error_case> {};

TEST_P(Prim_error_test, CodeNamesClientAndObject) {
    Error_case const& c = GetParam();
    add_second();
    Recording_client& a = client("A", 0, 0);
    // A2 follows A in the same distributor and B sits in the second one, so one log line proves
    // that both the question and the broadcast stopped.
    Recording_client& a2 = client("A2", 0, 0);
    Recording_client& b = client("B", 0, 0, obj2.get());
    a.register_verify_prim();
    a2.register_verify_prim();
    Chd_obj__p = obj2.get();
    b.register_verify_prim();
    Chd_obj__p = obj.get();
    a.fail_in(c.callback, 0x12340004);
    Orvo_design_cursor const u1 = at("/U1");
    Core_status status;
    if (c.question == 0)
        Chd_reload_test_peer::prim(*master, u1, status);
    if (c.question == 1)
        Chd_reload_test_peer::implied(*master, u1, status);
    if (c.question == 2)
        Chd_reload_test_peer::used(*master, u1, model("INV_P"), status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{0x12340004, c.code}));
    EXPECT_EQ(status.arg_text(0, 0), "A");
    // The code carries the client's name first and then the id of the object asked about.
    EXPECT_EQ(status.arg_long(0, 1), u1.current_object_dwid());
    EXPECT_EQ(log.lines().size(), 1u);  // neither A2 nor B is asked
}

// In UsedFalse the client fails while giving its default answer, false. That question shares
// CHD_VERIFY_PRIM_FAILED with the prim one; the implied question has a code of its own.
INSTANTIATE_TEST_SUITE_P(Reload, Prim_error_test,
                         ::testing::Values(Error_case{"Prim", "verify_prim_model_update", 0,
                                                      CHD_VERIFY_PRIM_FAILED},
                                           Error_case{"Implied", "verify_implied_part_update", 1,
                                                      CHD_VERIFY_IMPLIED_PART_FAILED},
                                           Error_case{"UsedFalse", "model_used_by_primitive", 2,
                                                      CHD_VERIFY_PRIM_FAILED}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Prim_test, UnregisteredClientLeavesItsDistributorAsked) {
    Recording_client& a = client("A", 0, 0);
    Recording_client& a2 = client("A2", 0, 0);
    a.register_verify_prim();
    a2.register_verify_prim();
    // Taking one client off must not stop the distributor from being asked while A2 is still
    // registered.
    a.unregister_verify_prim();
    Core_status status;
    Chd_reload_test_peer::prim(*master, at("/U1"), status);
    EXPECT_EQ(log.lines(), (Lines{"A2 verify_prim_model_update /U1"}));
}

TEST_F(Prim_test, PrimitiveCursorOfAReloadOperationIsCheckedWithVerifyPrimClients) {
    // Releases the queues made in SetUp, because this test runs a whole reload operation instead
    // of a single broadcast.
    obj->flush_reload_queue();
    // Priority 1 is needed here: a client at 0 would get no pre-notification to look for.
    Recording_client& a = client("A", 1, 1);
    a.register_verify_prim();
    names(a, "verify_prim_model_update", "INV_P");
    // Gives INV_P a newer stored version, so that the model A names counts as changed.
    touch_model("INV_P");
    Core_status status;
    the_tool().begin_reload(status);
    // The instance is given by its cursor, so the model argument stays null.
    the_tool().reload_model(status, T::CHD_RELOAD_INSTANCE, at("/U1"), Orvo_valid_model__Ref());
    the_tool().end_reload(status);
    EXPECT_FALSE(status.holds_error()) << status.code();
    Lines const pre = lines_of("A pre_notify_reload");
    EXPECT_EQ(pre, (Lines{"A pre_notify_reload /U1"}));
}

}  // namespace
}  // namespace reload_test
