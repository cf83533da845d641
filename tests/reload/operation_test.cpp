// The client calls of a reload operation and model-owner registration.
#include "reload_fixture.h"

namespace reload_test {
namespace {

class Operation_test : public Reload_test {};

// Whether an operation is open shows in the model list, not the cursor list. The refused second
// begin removes the first and leaves the second, so the later end reports that nothing is open,
// yet still removes the cursor list.
TEST_F(Operation_test, SecondBeginDropsTheModelListAndEndThenFindsNoOperation) {
    Tool& t = the_tool();
    Core_status status;
    t.begin_reload(status);
    ASSERT_FALSE(status.holds_error());
    EXPECT_TRUE(obj->current_owner_of_vpt());  // locked by the opening call
    t.reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, model("HALF"));
    // A fresh status for each call lets codes() show what that call alone reported.
    Core_status again;
    t.begin_reload(again);
    EXPECT_EQ(codes(again), (std::vector<uint32_t>{CHD_RELOAD_ALREADY_OPEN}));
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    EXPECT_NE(obj->partial_dc_queue(), nullptr);
    Core_status end;
    t.end_reload(end);
    EXPECT_EQ(codes(end), (std::vector<uint32_t>{CHD_NO_RELOAD_OPEN}));
    EXPECT_EQ(obj->partial_dc_queue(), nullptr);
}

// A pending change adds a message to the status but does not stop begin_reload: the model list
// exists afterwards, so the operation is open and has to be ended.
TEST_F(Operation_test, PendingObjectChangesOnlyWarn) {
    vpt->object_change_list().add(at("/U1"));
    Core_status status;
    the_tool().begin_reload(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_RELOAD_WITH_PENDING}));
    // The first argument of the first message is 1, matching the single change added above.
    EXPECT_EQ(status.arg_long(0, 0), 1);
    EXPECT_NE(obj->partial_reload_queue(), nullptr);
    // The change is taken out before end_reload, so the operation ends with nothing pending.
    vpt->object_change_list().clear(true);
    Core_status end;
    the_tool().end_reload(end);
}

TEST_F(Operation_test, CallsOutsideAnOperationAreRefusedWithoutTimingLines) {
    // The timer is switched on so that the empty output checked below means something: refused
    // calls print nothing even with timing enabled.
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] {
        the_tool().reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                                model("HALF"));
        the_tool().queue_model_for_update(model("HALF"), status);
        the_tool().end_reload(status);
    });
    // Three calls share this status but leave two codes. end_reload accounts for one, as the first
    // test shows, so one of the two model calls is refused silently.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NO_RELOAD_OPEN, CHD_NO_RELOAD_OPEN}));
    EXPECT_EQ(out, "");
}

// What each sequence of reload_model calls leaves in the operation's lists.
struct Naming_case {
    char const* name;
    // False passes an empty model reference. The cursor is the same in every call.
    std::vector<std::pair<T::CHD_RELOAD_OPTION, bool>> calls;  // option, with a model
    // A plain int, so that a row can also expect a value outside the enum, such as 7.
    int option;
    long models;
    long cursors;
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
inline void PrintTo(Naming_case const& c, std::ostream* os) {
    *os << c.name;
}

class Naming_test : public Reload_test, public ::testing::WithParamInterface<Naming_case> {};

TEST_P(Naming_test, ListsAndOption) {
    Naming_case const& c = GetParam();
    Core_status status;
    the_tool().begin_reload(status);
    // Every call passes the cursor of /U1, so a cursor count of 0 shows that the call ignored it,
    // not that none was given.
    for (auto const& call : c.calls) {
        the_tool().reload_model(status, call.first, at("/U1"),
                                call.second ? model("HALF") : Orvo_valid_model__Ref());
    }
    EXPECT_FALSE(status.holds_error());
    EXPECT_EQ(obj->partial_reload_queue()->reload_option, c.option);
    EXPECT_EQ(obj->partial_reload_queue()->count(), c.models);
    EXPECT_EQ(obj->partial_dc_queue()->count(), c.cursors);
    // The lists are emptied directly, so end_reload never runs on these combinations.
    obj->flush_partial_reload_queue();
    obj->flush_partial_dc_queue();
}

// The last call decides the option, and begin_reload alone leaves 1. ModelTwice counts 2 because
// reload_model keeps duplicates. In AllAfterModel the second call resets the option to 1 but adds
// no model, so the count stays 1. An instance call queues the model if it has one and the cursor
// otherwise, never both. The unknown value 7 is stored as the option and queues nothing.
INSTANTIATE_TEST_SUITE_P(
    Reload, Naming_test,
    ::testing::Values(
        Naming_case{"NoCall", {}, 1, 0, 0},
        Naming_case{
            "ModelTwice", {{T::CHD_RELOAD_MODEL, true}, {T::CHD_RELOAD_MODEL, true}}, 2, 2, 0},
        Naming_case{
            "AllAfterModel", {{T::CHD_RELOAD_MODEL, true}, {T::CHD_RELOAD_ALL, true}}, 1, 1, 0},
        Naming_case{"InstanceWithNullModel", {{T::CHD_RELOAD_INSTANCE, false}}, 3, 0, 1},
        Naming_case{"InstanceWithModel", {{T::CHD_RELOAD_INSTANCE, true}}, 3, 1, 0},
        Naming_case{"OtherValue", {{static_cast<T::CHD_RELOAD_OPTION>(7), true}}, 7, 0, 0}),
    [](auto const& info) { return std::string(info.param.name); });

// Unlike reload_model, queue_model_for_update skips a model already listed: HALF is queued once by
// each call but counts once, and NAND2_V makes 2. The option set by reload_model stays as it was.
TEST_F(Operation_test, QueueModelForUpdateAddsAModelOnce) {
    Core_status status;
    the_tool().begin_reload(status);
    the_tool().reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                            model("HALF"));
    the_tool().queue_model_for_update(model("HALF"), status);
    the_tool().queue_model_for_update(model("NAND2_V"), status);
    EXPECT_EQ(obj->partial_reload_queue()->count(), 2);
    EXPECT_EQ(obj->partial_reload_queue()->reload_option, T::CHD_RELOAD_MODEL);
    the_tool().end_reload(status);
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    EXPECT_EQ(obj->partial_dc_queue(), nullptr);
}

TEST_F(Operation_test, ModelOwnerRegistrationMarksTheActiveReference) {
    Recording_client& a = client("A", 0, 0);
    Orvo_model__Ref half = Pelk_ref_cast<Orvo_model>(model("HALF"));
    a.register_model_owner(half);
    EXPECT_EQ(obj->model_owner_list()->nitems(), 1);
    EXPECT_NE(vpt->active_references().index_of(half), -1);
    a.unregister_model_owner(half);
    EXPECT_EQ(obj->model_owner_list()->nitems(), 0);
    EXPECT_EQ(vpt->active_references().index_of(half), -1);

    // A client that never registered still clears the mark.
    Recording_client& b = client("B", 0, 0);
    // The owner list is kept per client but the active reference is not: b's call leaves a's entry
    // in the list, count 1, while the model drops out of the active references.
    a.register_model_owner(half);
    b.unregister_model_owner(half);
    EXPECT_EQ(obj->model_owner_list()->nitems(), 1);
    EXPECT_EQ(vpt->active_references().index_of(half), -1);
}

// Registrations are not merged: two by the same client give two entries, and each unregister
// removes one, so the count runs 2, 1, 0. The flag on the link is set by registering and stays
// true even once the list is empty.
TEST_F(Operation_test, VerifyPrimRegistrationSetsTheLinkFlagForGood) {
    Recording_client& a = client("A", 0, 0);
    EXPECT_FALSE(obj->ipc()->verify_prim_registered());
    a.register_verify_prim();
    a.register_verify_prim();
    EXPECT_EQ(obj->verify_prim_list()->nitems(), 2);
    EXPECT_TRUE(obj->ipc()->verify_prim_registered());
    a.unregister_verify_prim();
    EXPECT_EQ(obj->verify_prim_list()->nitems(), 1);
    a.unregister_verify_prim();
    a.unregister_verify_prim();  // not in the list: nothing
    EXPECT_EQ(obj->verify_prim_list()->nitems(), 0);
    EXPECT_TRUE(obj->ipc()->verify_prim_registered());
}

}  // namespace
}  // namespace reload_test
