// The client base class: enumerations, the callback interface and its defaults, model owners.
#include <string>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/vtable_slot.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

// A client that overrides nothing.
class Plain_client : public Chd_client {
  public:
    // Both priorities default to 0 and the name is fixed, so a test that passes no arguments can
    // still rely on known values, as the name test below does for pre_priority().
    explicit Plain_client(int pre = 0, int post = 0) : Chd_client(pre, post, "plain") {}
};

// The numbers restart at 1 in each group: the change operations run from 1 to 13, then the three
// phases and the three reload kinds each run from 1 to 3. Renumbering or inserting an enumerator
// in the middle fails here.
TEST(Chd_client_enum_test, EnumeratorsHaveTheirValues) {
    struct Row {
        int value;
        int expected;
    };
    // Filling int fields without a cast compiles only while the enumerators convert implicitly to
    // int.
    Row const rows[] = {
        {Chd_client::CHD_ADD_PROP, 1},         {Chd_client::CHD_DELETE_PROP, 2},
        {Chd_client::CHD_CHANGE_PROP, 3},      {Chd_client::CHD_ADD_PRIM_PROP, 4},
        {Chd_client::CHD_DELETE_PRIM_PROP, 5}, {Chd_client::CHD_CHANGE_PRIM_PROP, 6},
        {Chd_client::CHD_ADD_PARAM, 7},        {Chd_client::CHD_DELETE_PARAM, 8},
        {Chd_client::CHD_CHANGE_PARAM, 9},     {Chd_client::CHD_CONNECT_BA, 10},
        {Chd_client::CHD_DISCONNECT_BA, 11},   {Chd_client::CHD_MODEL_UPDATE, 12},
        {Chd_client::CHD_SAVE_VPT, 13},        {Chd_client::CHD_VERIFY_NOTIFY, 1},
        {Chd_client::CHD_PRE_NOTIFY, 2},       {Chd_client::CHD_POST_NOTIFY, 3},
        {Chd_client::CHD_RELOAD_ALL, 1},       {Chd_client::CHD_RELOAD_MODEL, 2},
        {Chd_client::CHD_RELOAD_INSTANCE, 3},
    };
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        // The row index goes into the message because the number alone is ambiguous: the value 1
        // appears in three rows. EXPECT rather than ASSERT lets the loop report every wrong row in
        // one run.
        EXPECT_EQ(rows[i].value, rows[i].expected) << "row " << i;
    }
}

// Operation k (1-based after the destructor) sits in slot k + 1: the virtual destructor takes
// the first two entries.
template <std::size_t N>
void expect_slots_follow_destructor(long const (&slots)[N]) {
    for (std::size_t k = 0; k < N; ++k) {
        // The index k counts from 0 here, hence + 2: element 0 must sit in slot 2, and element 24,
        // the last client callback, in slot 26. N is deduced from the array, so a longer list
        // needs no other edit.
        EXPECT_EQ(slots[k], static_cast<long>(k) + 2) << "operation " << k + 1;
    }
}

TEST(Chd_client_interface_test, CallbacksKeepTheirSlotOrder) {
    using C = Chd_client;
    // The order of this array is the expectation itself. A virtual function added in the middle of
    // the class moves all later ones up by one, and each of those then fails its own check.
    long const slots[] = {
        vtable_slot(&C::begin_notify),
        vtable_slot(&C::end_notify),
        vtable_slot(&C::pre_notify),
        vtable_slot(&C::post_notify),
        vtable_slot(&C::verify),
        vtable_slot(&C::pre_notify_reload),
        vtable_slot(&C::post_notify_reload),
        vtable_slot(&C::verify_reload),
        vtable_slot(&C::register_model_owner),
        vtable_slot(&C::unregister_model_owner),
        vtable_slot(&C::model_owner_update),
        vtable_slot(&C::model_owner_update_needed),
        vtable_slot(&C::model_owner_ref),
        vtable_slot(&C::model_owner_child_ref),
        vtable_slot(&C::pre_notify_save_vpt),
        vtable_slot(&C::post_notify_save_vpt),
        vtable_slot(&C::verify_save_vpt),
        vtable_slot(&C::pre_notify_conn_ba),
        vtable_slot(&C::post_notify_conn_ba),
        vtable_slot(&C::verify_conn_ba),
        vtable_slot(&C::being_deleted),
        vtable_slot(&C::recover_from_notify_error),
        vtable_slot(&C::model_used_by_primitive),
        vtable_slot(&C::verify_prim_model_update),
        vtable_slot(&C::verify_implied_part_update),
    };
    expect_slots_follow_destructor(slots);
    // A table index cannot be negative, so -1 demands that this member has no slot; it must stay
    // outside the virtual interface.
    EXPECT_EQ(vtable_slot(&C::notify_being_deleted), -1);
}

class Chd_client_test : public ::testing::Test {
  protected:
    // GoogleTest builds a fresh fixture for each test, so every body starts with its own
    // distributor. The fixture also outlives the body's locals, so clients declared there are
    // destroyed while obj still exists.
    Chd_obj obj;
};

TEST_F(Chd_client_test, ClientThatOverridesNothingAcceptsEverythingAndReportsNothing) {
    Plain_client c;
    Orvo_design_cursor const& dc = Orvo_design_cursor::NULL_DC;
    Orvo_prop prop;
    Orvo_valid_model__Ref model;
    Orvo_model__Ref owned;
    // One status goes through all the calls and is never reset in between, so the single check at
    // the end covers every callback that receives it.
    Core_status status;
    using C = Chd_client;

    c.begin_notify(C::CHD_PRE_NOTIFY, C::CHD_CHANGE_PROP, status);
    c.end_notify(C::CHD_PRE_NOTIFY, C::CHD_CHANGE_PROP, status);
    c.pre_notify(dc, prop, prop, false, C::CHD_ADD_PROP, true, status);
    c.post_notify(dc, prop, prop, true, C::CHD_DELETE_PROP, false, status);
    // Here true means no veto, so a client that does not override the verify calls lets changes,
    // reloads, saves and connections proceed.
    EXPECT_TRUE(c.verify(dc, prop, prop, false, C::CHD_CHANGE_PARAM, false, status));
    c.pre_notify_reload(dc, status);
    c.post_notify_reload(dc, status);
    EXPECT_TRUE(c.verify_reload(model, status));
    c.model_owner_update();
    // A client that owns no model need not override the owner queries: it asks for no update and
    // hands out null references.
    EXPECT_FALSE(c.model_owner_update_needed());
    EXPECT_TRUE(c.model_owner_ref().null());
    EXPECT_TRUE(c.model_owner_child_ref().null());
    c.pre_notify_save_vpt(true, status);
    c.post_notify_save_vpt(false, status);
    EXPECT_TRUE(c.verify_save_vpt(true, status));
    c.pre_notify_conn_ba(C::CHD_CONNECT_BA, status);
    c.post_notify_conn_ba(C::CHD_DISCONNECT_BA, status);
    EXPECT_TRUE(c.verify_conn_ba(C::CHD_CONNECT_BA, status));
    c.being_deleted(Trov_id());
    c.recover_from_notify_error(status);
    // Unlike the verify calls, the default answer is false: a plain client does not claim that a
    // primitive uses the model.
    EXPECT_FALSE(c.model_used_by_primitive(dc, model, status));
    c.verify_prim_model_update(dc, status);
    c.verify_implied_part_update(dc, status);
    EXPECT_TRUE(status.empty());
}

TEST_F(Chd_client_test, NameIsAPrivateCopy) {
    std::string text = "tool client";
    Chd_client* c;
    {
        std::string temporary = text;
        c = new Plain_client;
        Recording_client named(temporary, nullptr);
        // The new text has 11 characters, as has "tool client", so it fits the string's existing
        // storage. A client that had kept only a pointer to that storage would now read
        // "overwritten".
        temporary.assign("overwritten");
        EXPECT_EQ(named.name().to_string(), "tool client");
    }
    EXPECT_EQ(c->name().to_string(), "plain");
    EXPECT_EQ(c->pre_priority(), 0);
    // Deleting through the base pointer relies on the virtual destructor of Chd_client.
    delete c;
}

TEST_F(Chd_client_test, ConnectivityFlagFollowsTheCurrentDistributor) {
    Plain_client c;
    EXPECT_FALSE(c.conn_exists_in_change_notification());
    obj.set_conn_change_flag(true);
    // The client was never handed obj, so it must find the flag through whichever distributor is
    // current at the time of the call.
    EXPECT_TRUE(c.conn_exists_in_change_notification());
    {
        Chd_obj other;  // becomes current; its flag is false
        // The flag of obj is still true at this point, so a false answer can only come from the
        // newer distributor.
        EXPECT_FALSE(c.conn_exists_in_change_notification());
    }
    obj.set_conn_change_flag(false);
    EXPECT_FALSE(c.conn_exists_in_change_notification());
}

TEST_F(Chd_client_test, ModelOwnersJoinAndLeaveTheListAndMarkTheViewpoint) {
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/owner/vpt"));
    // The viewpoint has to be registered before the owners join, because joining also records the
    // model among the viewpoint's active references. The next test covers the case with no
    // viewpoint.
    obj.register_vpt(vpt);
    Plain_client a;
    Plain_client b;
    Orvo_model__Ref model(new Orvo_model("/lib/owner/model"));
    a.register_model_owner(model);
    b.register_model_owner(model);
    a.register_model_owner(model);  // no duplicate test
    Core_slist* owners = obj.model_owner_list();
    // The list now holds a, b, a: one entry per call, so a client that registers twice must also
    // unregister twice.
    ASSERT_EQ(owners->nitems(), 3);
    EXPECT_NE(vpt->active_references().index_of(Pelk_do__Ref(model)), -1);

    a.unregister_model_owner(model);  // the first entry of a only
    Core_slist_scanner scan(*owners);
    ASSERT_TRUE(scan.next());
    // Removing the first match from a, b, a leaves b, a. Removing the last match would leave a, b,
    // and removing every match would leave b alone.
    EXPECT_EQ(scan.curr(), &b);
    ASSERT_TRUE(scan.next());
    EXPECT_EQ(scan.curr(), &a);
    EXPECT_FALSE(scan.next());
    b.unregister_model_owner(model);
    a.unregister_model_owner(model);
    EXPECT_EQ(owners->nitems(), 0);
    // The model is gone from the active references once its last owner has left; the test does not
    // pin what happens between the removals.
    EXPECT_EQ(vpt->active_references().index_of(Pelk_do__Ref(model)), -1);
}

TEST_F(Chd_client_test, ModelOwnerWithoutViewpointOnlyTouchesTheList) {
    Plain_client a;
    Orvo_model__Ref model(new Orvo_model("/lib/owner/m2"));
    a.register_model_owner(model);
    EXPECT_EQ(obj.model_owner_list()->nitems(), 1);
    a.unregister_model_owner(model);
    EXPECT_EQ(obj.model_owner_list()->nitems(), 0);
    Orvo_model__Ref none;
    a.unregister_model_owner(none);  // a stranger: nothing
}

// The same slot rule applies to the link interface: its 32 operations must fill slots 2 to 33 in
// the order listed.
TEST(Chd_ipc_interface_test, LinkOperationsKeepTheirSlotOrder) {
    using L = Chd_ipc;
    long const slots[] = {
        vtable_slot(&L::register_slave_with_master),
        vtable_slot(&L::unregister_slave_from_master),
        vtable_slot(&L::inform_master_of_changes),
        vtable_slot(&L::inform_slave_of_changes),
        vtable_slot(&L::inform_slave_of_verify),
        vtable_slot(&L::inform_slave_of_prenotify),
        vtable_slot(&L::inform_slave_of_postnotify),
        vtable_slot(&L::inform_slave_to_install_change),
        vtable_slot(&L::inform_slave_to_flush_change_queue),
        vtable_slot(&L::inform_master_of_reload),
        vtable_slot(&L::slave_to_verify_prim_update),
        vtable_slot(&L::slave_to_verify_implied_part_update),
        vtable_slot(&L::slave_to_verify_model_used_by_primitive),
        vtable_slot(&L::ship_models_to_slave_cd),
        vtable_slot(&L::ship_dc_to_slave_cd),
        vtable_slot(&L::inform_slave_of_verify_reload),
        vtable_slot(&L::inform_slave_to_flush_reload_queue),
        vtable_slot(&L::inform_master_of_save_vpt),
        vtable_slot(&L::inform_slave_of_verify_save_vpt),
        vtable_slot(&L::inform_slave_of_prenotify_save),
        vtable_slot(&L::inform_slave_of_postnotify_save),
        vtable_slot(&L::inform_master_of_conn_ba),
        vtable_slot(&L::inform_slave_to_install_connect),
        vtable_slot(&L::inform_master_of_deletion),
        vtable_slot(&L::inform_slave_of_deletion),
        vtable_slot(&L::inform_master_clear_status_queue),
        vtable_slot(&L::inform_slave_clear_status_queue),
        vtable_slot(&L::inform_master_disconnect_status_queue),
        vtable_slot(&L::inform_slave_disconnect_status_queue),
        vtable_slot(&L::get_status_queue_from_master),
        vtable_slot(&L::get_status_queue_from_slave),
        vtable_slot(&L::inform_slave_error_recovery),
    };
    expect_slots_follow_destructor(slots);
}

}  // namespace

namespace {

TEST_F(Chd_client_test, DestroyedClientLeavesTheVerifyPrimAndModelOwnerListsToo) {
    Orvo_model__Ref model(new Orvo_model("/lib/owner/m3"));
    // This client lives on the heap so that it can be destroyed while b, the model and both lists
    // are still in use.
    auto* a = new Plain_client;
    Plain_client b;
    a->register_model_owner(model);
    b.register_model_owner(model);
    a->register_model_owner(model);
    obj.verify_prim_list()->append_client(a);
    obj.verify_prim_list()->append_client(&b);
    obj.verify_prim_list()->append_client(a);
    // Destruction must remove every entry of the client, whereas unregister_model_owner takes out
    // one per call. Both lists go from a, b, a to b; an entry left behind would point to a deleted
    // object.
    delete a;
    EXPECT_EQ(obj.model_owner_list()->nitems(), 1);
    EXPECT_EQ(obj.model_owner_list()->first(), &b);
    EXPECT_EQ(obj.verify_prim_list()->nitems(), 1);
    EXPECT_EQ(obj.verify_prim_list()->client_at(0), &b);
}

}  // namespace
