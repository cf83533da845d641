// The distributor: process-wide objects, registration into the priority lists, teardown.
#include <unistd.h>

#include <climits>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The clients of a list, in list order.
std::vector<Chd_client*> clients_of(Chd_notify_list const* list) {
    std::vector<Chd_client*> all;
    // A priority list does not exist until a client needs it, so a null list counts as one without
    // clients.
    if (list == nullptr)
        return all;
    for (long i = 0; list->client_at(i) != nullptr; ++i) all.push_back(list->client_at(i));
    return all;
}

// Every list of a distributor rendered as "pre3: A B" lines, so a test can compare the whole
// registration state at once.
std::string lists_of(Chd_obj const& obj) {
    std::ostringstream out;
    auto line = [&out](std::string const& title, Chd_notify_list const* list) {
        // A missing list writes no line while an empty one writes its title, so the text tells
        // "never created" from "created and emptied".
        if (list == nullptr)
            return;
        out << title << ":";
        for (Chd_client* c : clients_of(list)) out << " " << c->name();
        out << "\n";
    };
    // Starts below zero and runs past the last slot on purpose. The accessor must answer null
    // there, or a line such as "pre-1:" would turn up in the compared text.
    for (int i = -2; i < Chd_obj::PRIORITY_SLOTS + 2; ++i) {
        line("pre" + std::to_string(i), obj.pre_priority_list(i));
    }
    for (int i = -2; i < Chd_obj::PRIORITY_SLOTS + 2; ++i) {
        line("post" + std::to_string(i), obj.post_priority_list(i));
    }
    line("verify", obj.verify_list());
    line("verify_prim", obj.verify_prim_list());
    return out.str();
}

class Chd_obj_test : public ::testing::Test {
  protected:
    Chd_test_log log;

    // One primitive U1 with a connectivity-sensitive property, and one back-annotation manager.
    static Orvo_design_viewpoint__Ref load_board(Core_status& status) {
        // When the load fails the reference comes back null with the reason in status, so callers
        // check it before they use the board.
        return Orvo_design_text::load(R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  prop U1 NETTYPE string sig

viewpoint board top TOP
  conn_sensitive NETTYPE

ba timing
)",
                                      status);
    }
};

// Pins down the state before any registration. The pointers to the heap, the clock and the error
// manager are process-wide, while the flags, queues and lists belong to the one distributor.
TEST_F(Chd_obj_test, ConstructionSetsUpProcessWideObjectsAndEmptyLists) {
    Chd_obj obj;
    EXPECT_EQ(Chd_obj__p, &obj);
    ASSERT_NE(chd__misc_heap, nullptr);
    EXPECT_STREQ(chd__misc_heap->name(), "Chd misc heap");
    EXPECT_NE(dynamic_cast<Core_cheap*>(chd__misc_heap), nullptr);
    EXPECT_NE(Chd_clock__p, nullptr);
    ASSERT_NE(Chd_obj::d_chd_error_mgr_p, nullptr);
    EXPECT_EQ(&obj.errmgr(), Chd_obj::d_chd_error_mgr_p);
    EXPECT_EQ(Chd_obj::MAX_PRIORITIES, 6);
    EXPECT_TRUE(obj.Chd_viewpoint().null());
    EXPECT_TRUE(obj.ba_for_connect().null());
    EXPECT_EQ(obj.ipc(), nullptr);
    EXPECT_FALSE(obj.conn_change_flag());
    EXPECT_FALSE(obj.current_owner_of_vpt());
    EXPECT_FALSE(obj.timing_enabled());
    EXPECT_FALSE(obj.status_merged_flag());
    EXPECT_FALSE(obj.changes_prepared());
    EXPECT_EQ(obj.change_queue(), nullptr);
    EXPECT_EQ(obj.reload_queue(), nullptr);
    EXPECT_EQ(obj.unchanged_model_queue(), nullptr);
    EXPECT_EQ(obj.part_reload_queue(), nullptr);
    EXPECT_EQ(obj.unchanged_part_queue(), nullptr);
    EXPECT_EQ(obj.dc_update_queue(), nullptr);
    EXPECT_EQ(obj.model_dc_queue(), nullptr);
    EXPECT_EQ(obj.partial_reload_queue(), nullptr);
    EXPECT_EQ(obj.partial_dc_queue(), nullptr);
    EXPECT_EQ(obj.root_of_changes_lst_p(), nullptr);
    ASSERT_NE(obj.verify_list(), nullptr);
    ASSERT_NE(obj.verify_prim_list(), nullptr);
    EXPECT_NE(obj.verify_list(), obj.verify_prim_list());
    EXPECT_EQ(obj.verify_list()->nitems(), 0);
    ASSERT_NE(obj.model_owner_list(), nullptr);
    EXPECT_EQ(obj.model_owner_list()->nitems(), 0);
    // No "pre" or "post" line appears, as only the two verify lists exist from the start.
    EXPECT_EQ(lists_of(obj), "verify:\nverify_prim:\n");
}

TEST_F(Chd_obj_test, ObjectsLiveOnTheHeapsTheirOwnersChose) {
    Chd_master master;
    auto* obj = new Chd_obj;
    auto* link = new Chd_ipc(obj, "link", false, true);
    // Priorities 2 and 3 create the two priority lists, each with one item, that the table below
    // looks into.
    Recording_client a("A", &log, 2, 3);
    Core_heap* const global = Core_heap::global_heap();
    struct Row {
        char const* what;
        void const* block;
        Core_heap* heap;
    };
    // A list and its items need not share a heap: the priority lists lie on the global heap and
    // their items on the misc heap. Names differ in the same way, the client's and the link's
    // being on two separate heaps.
    Row const rows[] = {
        {"error manager", Chd_obj::d_chd_error_mgr_p, chd__misc_heap},
        {"clock", Chd_clock__p, chd__misc_heap},
        {"verify list", obj->verify_list(), chd__misc_heap},
        {"verify-prim list", obj->verify_prim_list(), chd__misc_heap},
        {"verify list item", obj->verify_list()->first(), chd__misc_heap},
        {"priority list", obj->pre_priority_list(2), global},
        {"priority list item", obj->post_priority_list(3)->first(), chd__misc_heap},
        {"model-owner list", obj->model_owner_list(), global},
        {"client name", a.name().str(), chd__misc_heap},
        {"distributor", obj, global},
        {"link", link, global},
        {"link name", link->name().str(), Core_heap::misc_heap()},
        {"slave list", master.ipc_notify_list(), global},
        {"slave list item", master.ipc_notify_list()->first(), global},
    };
    // Asks for the heap that holds each block and compares the pointers; the label says which row
    // failed.
    for (Row const& row : rows) {
        EXPECT_EQ(qel_heap_of(row.block), row.heap) << row.what;
    }
    // Has to follow the loop, since most rows point into the distributor or what it owns. It also
    // frees the link while the master still exists.
    delete obj;
}

TEST_F(Chd_obj_test, SecondDistributorBecomesCurrentWithNewClockAndErrorManagerOnTheSameHeap) {
    Chd_obj first;
    // These values are saved first because the second distributor replaces the clock and the error
    // manager for the whole process but keeps the heap.
    Core_heap* heap = chd__misc_heap;
    Core_cpu_clock* clock = Chd_clock__p;
    Chd_errmgr* errmgr = Chd_obj::d_chd_error_mgr_p;
    long catalogues = Core_glb_strrgy_stk_ini::top_p->depth();

    // A viewpoint given to the constructor is in place at once, without a call to register_vpt.
    Chd_obj second(Orvo_design_viewpoint__Ref(new Orvo_design_viewpoint("/lib/two/vpt")));
    EXPECT_EQ(Chd_obj__p, &second);
    EXPECT_EQ(chd__misc_heap, heap);
    EXPECT_NE(Chd_clock__p, clock);
    EXPECT_NE(Chd_obj::d_chd_error_mgr_p, errmgr);
    EXPECT_EQ(&first.errmgr(), Chd_obj::d_chd_error_mgr_p);  // the newest one, for everybody
    // Each distributor pushes one catalogue on the process-wide stack, so the depth grows by
    // exactly one.
    EXPECT_EQ(Core_glb_strrgy_stk_ini::top_p->depth(), catalogues + 1);
    EXPECT_FALSE(second.Chd_viewpoint().null());
    EXPECT_TRUE(first.Chd_viewpoint().null());

    // A client built now joins the second distributor.
    Recording_client a("A", &log, 1, 1);
    EXPECT_EQ(lists_of(first), "verify:\nverify_prim:\n");
    EXPECT_EQ(lists_of(second), "pre1: A\npost1: A\nverify: A\nverify_prim:\n");
}

TEST_F(Chd_obj_test, ViewpointIsNullUntilRegistered) {
    Chd_obj obj;
    EXPECT_TRUE(obj.Chd_viewpoint().null());
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/top/vpt"));
    obj.register_vpt(vpt);
    EXPECT_EQ(obj.Chd_viewpoint(), vpt);
    // Registering a null reference is how a viewpoint is taken away again.
    obj.register_vpt(Orvo_design_viewpoint__Ref());
    EXPECT_TRUE(obj.Chd_viewpoint().null());
}

TEST_F(Chd_obj_test, FlagSettersAndAccessors) {
    Chd_obj obj;
    // Lambdas without captures convert to plain function pointers, which lets one loop drive
    // differently named setters, including the enable and disable pair of the timer.
    struct Flag {
        char const* name;
        void (*set)(Chd_obj&, bool);
        bool (*get)(Chd_obj const&);
    };
    Flag const flags[] = {
        {"conn_change_flag", [](Chd_obj& o, bool on) { o.set_conn_change_flag(on); },
         [](Chd_obj const& o) { return o.conn_change_flag(); }},
        {"current_owner_of_vpt", [](Chd_obj& o, bool on) { o.set_current_owner_of_vpt(on); },
         [](Chd_obj const& o) { return o.current_owner_of_vpt(); }},
        {"status_merged_flag", [](Chd_obj& o, bool on) { o.set_status_merged_flag(on); },
         [](Chd_obj const& o) { return o.status_merged_flag(); }},
        {"timing_enabled", [](Chd_obj& o, bool on) { on ? o.enable_timer() : o.disable_timer(); },
         [](Chd_obj const& o) { return o.timing_enabled(); }},
    };
    for (Flag const& f : flags) {
        SCOPED_TRACE(f.name);
        f.set(obj, true);
        EXPECT_TRUE(f.get(obj));
        // Puts the flag back before the next row. All other flags are thus false during a row, and
        // a getter that read the wrong one would fail the check for true.
        f.set(obj, false);
        EXPECT_FALSE(f.get(obj));
    }
}

// One row: a client's priorities and the lists it must be in.
struct Placement {
    // Priorities 1 to 5 name a list of their phase; 0 means that the client takes no part in it.
    int pre;
    int post;
    // The exact text lists_of must give while the client lives. The verify list holds the client
    // whatever its priorities are.
    char const* lists;
};

void PrintTo(Placement const& p, std::ostream* os) {
    *os << "(" << p.pre << ", " << p.post << ")";
}

// Derives from the plain fixture to share its log. The parameter comes through WithParamInterface,
// because TestWithParam would bring in a second Test base.
class Chd_obj_placement_test : public Chd_obj_test,
                               public ::testing::WithParamInterface<Placement> {};

TEST_P(Chd_obj_placement_test, ClientIsPlacedByItsPrioritiesAndLeavesOnDestruction) {
    Placement const p = GetParam();
    Chd_obj obj;
    std::string out;
    {
        // Rows with a priority out of range print a report. It is caught here without a check;
        // OutOfRangePriorityIsReportedOnStandardOutput compares the wording.
        Std_capture capture(Std_capture::OUT);
        Recording_client a("A", &log, p.pre, p.post);
        EXPECT_EQ(lists_of(obj), p.lists);
        out = capture.stop();
    }
    // Lists created for the client stay, empty.
    std::string emptied = p.lists;
    // Removes the client's name and keeps the titles: "pre1: A" becomes "pre1:", while
    // "verify_prim:" has nothing to lose.
    for (std::size_t at; (at = emptied.find(" A")) != std::string::npos;) emptied.erase(at, 2);
    EXPECT_EQ(lists_of(obj), emptied);
    // Slot 0 must stay without a list even after a client with priority 0 has come and gone.
    EXPECT_EQ(obj.pre_priority_list(0), nullptr);
    EXPECT_EQ(obj.post_priority_list(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, Chd_obj_placement_test,
    ::testing::Values(Placement{0, 0, "verify: A\nverify_prim:\n"},
                      Placement{1, 0, "pre1: A\nverify: A\nverify_prim:\n"},
                      Placement{0, 5, "post5: A\nverify: A\nverify_prim:\n"},
                      Placement{3, 2, "pre3: A\npost2: A\nverify: A\nverify_prim:\n"},
                      Placement{5, 5, "pre5: A\npost5: A\nverify: A\nverify_prim:\n"},
                      // Out of range: kept out of that phase only.
                      Placement{6, 2, "post2: A\nverify: A\nverify_prim:\n"},
                      Placement{-1, 4, "post4: A\nverify: A\nverify_prim:\n"},
                      Placement{9, 9, "verify: A\nverify_prim:\n"},
                      Placement{10, -7, "verify: A\nverify_prim:\n"},
                      Placement{INT_MAX, INT_MIN, "verify: A\nverify_prim:\n"}),
    [](::testing::TestParamInfo<Placement> const& info) {
        // A test name cannot hold a minus sign, so "m" stands in for it: {10, -7} becomes
        // pre10_postm7. The value is widened before it is negated, because negating INT_MIN as an
        // int would overflow.
        auto num = [](int n) {
            return n < 0 ? "m" + std::to_string(-static_cast<long>(n)) : std::to_string(n);
        };
        return "pre" + num(info.param.pre) + "_post" + num(info.param.post);
    });

TEST_F(Chd_obj_test, OutOfRangePriorityIsReportedOnStandardOutput) {
    Chd_obj obj;
    std::string out = capture_of(Std_capture::OUT, [&] {
        // Both priorities miss the range, one just above and one just below, and each phase makes
        // its own report. The client built next has two good priorities and adds no text.
        Recording_client a("A", &log, 6, -1);
        Recording_client b("B", &log, 2, 3);
    });
    EXPECT_EQ(out,
              "CHD: client \"A\" has pre-notification priority 6 outside 0 to 5; it is left out "
              "of the pre-notification lists\n"
              "CHD: client \"A\" has post-notification priority -1 outside 0 to 5; it is left "
              "out of the post-notification lists\n");
    // Direct registration with a bad priority is refused the same way and unregistration with
    // it changes nothing.
    Recording_client c("C", &log, 1, 1);
    // c already stands in pre1, post1 and verify from its construction. The bad priorities add no
    // notification entry, but the verify list gains a second one.
    capture_of(Std_capture::OUT, [&] { obj.register_client(&c, 7, 100); });
    EXPECT_EQ(lists_of(obj), "pre1: C\npre2:\npost1: C\npost3:\nverify: C C\nverify_prim:\n");
    // Takes back one verify entry. The entries in pre1 and post1 stay, since 7 and 100 name no
    // list to search.
    obj.unregister_client(&c, 7, 100);
    EXPECT_EQ(lists_of(obj), "pre1: C\npre2:\npost1: C\npost3:\nverify: C\nverify_prim:\n");
}

TEST_F(Chd_obj_test, ClientsOfOnePriorityKeepConstructionOrderAndTheListStays) {
    Chd_obj obj;
    {
        Recording_client a("A", &log, 3, 0);
        Recording_client b("B", &log, 3, 0);
        Recording_client c("C", &log, 0, 0);
        // Only A and B share priority 3; C has none and shows up in the verify list alone, after
        // the two built before it.
        EXPECT_EQ(lists_of(obj), "pre3: A B\nverify: A B C\nverify_prim:\n");
        EXPECT_THAT(clients_of(obj.pre_priority_list(3)), ElementsAre(&a, &b));
    }
    // The list outlives its last client, so a pointer to it obtained earlier still refers to the
    // same empty list.
    ASSERT_NE(obj.pre_priority_list(3), nullptr);
    EXPECT_EQ(obj.pre_priority_list(3)->nitems(), 0);
    EXPECT_EQ(lists_of(obj), "pre3:\nverify:\nverify_prim:\n");
}

TEST_F(Chd_obj_test, RemovingAnyOneOfThreeKeepsTheOthersInOrder) {
    // Tries the first, middle and last position in turn, each with a fresh distributor. With
    // victim 1, for instance, every list must read "A C".
    for (int victim = 0; victim < 3; ++victim) {
        SCOPED_TRACE(victim);
        Chd_obj obj;
        Recording_client* c[3] = {new Recording_client("A", &log, 2, 4),
                                  new Recording_client("B", &log, 2, 4),
                                  new Recording_client("C", &log, 2, 4)};
        delete c[victim];
        std::string names;
        for (int i = 0; i < 3; ++i) {
            if (i != victim)
                names += std::string(" ") + "ABC"[i];
        }
        EXPECT_EQ(lists_of(obj),
                  "pre2:" + names + "\npost4:" + names + "\nverify:" + names + "\nverify_prim:\n");
        // Deletes the two survivors while the distributor still lives; the victim is skipped
        // because it is gone already.
        for (int i = 0; i < 3; ++i) {
            if (i != victim)
                delete c[i];
        }
    }
}

TEST_F(Chd_obj_test, UnregisteringAStrangerChangesNothing) {
    Chd_obj obj;
    Recording_client a("A", &log, 1, 2);
    Recording_client b("B", &log, 1, 2);
    std::string before = lists_of(obj);
    Chd_obj other;  // b2 is registered there, never with obj
    // Has the same priorities as a and b, so the lists searched are the ones that hold them. Only
    // a comparison by client leaves both entries alone.
    Recording_client stranger("S", &log, 1, 2);
    obj.unregister_client(&stranger, 1, 2);
    obj.unregister_client(&stranger, 0, 0);
    obj.unregister_client(nullptr, 1, 2);
    EXPECT_EQ(lists_of(obj), before);
}

TEST_F(Chd_obj_test, ClientRegisteredTwiceIsListedTwiceAndLeavesOneEntryPerCall) {
    Chd_obj obj;
    Recording_client a("A", &log, 2, 0);
    // Adds a second entry to pre2 and verify, and creates post1 with its first.
    obj.register_client(&a, 2, 1);
    EXPECT_EQ(lists_of(obj), "pre2: A A\npost1: A\nverify: A A\nverify_prim:\n");
    // One entry leaves each list named by the call: pre2 goes from two to one, post1 from one to
    // none.
    obj.unregister_client(&a, 2, 1);
    EXPECT_EQ(lists_of(obj), "pre2: A\npost1:\nverify: A\nverify_prim:\n");
}

// Registration is the tool's to repeat, but a destroyed client must not stay behind in any
// list, wherever the extra registrations went: a later walk would call a freed client.
TEST_F(Chd_obj_test, DestroyedClientLeavesEveryListItWasRegisteredIn) {
    Chd_master master;
    Chd_obj first;
    new Chd_ipc(&first, "first", false, true);
    Chd_obj second;
    new Chd_ipc(&second, "second", false, true);
    Recording_client b("B", &log, 2, 0);
    // Joins second, the current distributor, just as b did before it. The calls that follow add a
    // again to second and then to first, where it was not registered before.
    auto* a = new Recording_client("A", &log, 2, 0);
    second.register_client(a, 2, 1);
    first.register_client(a, 4, 5);
    first.register_client(a, 0, 0);
    // Undoes only one of the two verify entries in first, so a is still listed in both
    // distributors when it is deleted.
    first.unregister_client(a, 0, 0);
    delete a;
    EXPECT_EQ(lists_of(first), "pre4:\npost5:\nverify:\nverify_prim:\n");
    EXPECT_EQ(lists_of(second), "pre2: B\npost1:\nverify: B\nverify_prim:\n");
    // The notice visits the verify lists of both distributors. An entry left behind for a would be
    // called here after its client was freed.
    b.notify_being_deleted(Trov_id(Trov_id::MODEL, 8, ""));
    EXPECT_THAT(log.lines(), ElementsAre("B being_deleted 2 8"));
}

TEST_F(Chd_obj_test, NullClientIsRefused) {
    Chd_obj obj;
    std::string out = capture_of(Std_capture::OUT, [&] { obj.register_client(nullptr, 1, 1); });
    EXPECT_EQ(out, "CHD: a null client cannot be registered; ignored\n");
    // The refusal comes before any list is created: not even empty pre1 and post1 lists appear.
    EXPECT_EQ(lists_of(obj), "verify:\nverify_prim:\n");
}

TEST_F(Chd_obj_test, DestroyingTheCurrentDistributorClearsTheGlobalAndLetsClientsDieSafely) {
    auto* obj = new Chd_obj;
    auto* a = new Recording_client("A", &log, 1, 1);
    delete obj;
    EXPECT_EQ(Chd_obj__p, nullptr);
    // The object is already gone, so the question has to be answered from the address alone,
    // without reading through it.
    EXPECT_FALSE(Chd_obj::is_live(obj));
    // The client outlives its distributor and must notice that by itself: the query answers false
    // and the notice below is dropped.
    EXPECT_FALSE(a->conn_exists_in_change_notification());
    a->notify_being_deleted(Trov_id());
    delete a;  // must not touch the destroyed distributor
}

TEST_F(Chd_obj_test, DestroyingAnOlderDistributorLeavesTheCurrentOne) {
    auto* first = new Chd_obj;
    Chd_obj second;
    delete first;
    // The global is cleared only when the distributor being destroyed is the current one.
    EXPECT_EQ(Chd_obj__p, &second);
    EXPECT_TRUE(Chd_obj::is_live(&second));
}

TEST_F(Chd_obj_test, ClientOutlivingASwitchOfDistributorsLeavesTheOneItJoined) {
    Chd_obj first;
    auto* a = new Recording_client("A", &log, 2, 3);
    Recording_client b("B", &log, 2, 0);
    {
        Chd_obj second;
        // second is current at this moment, but the client has to leave the distributor it joined
        // when it was built. Only first changes, and its post3 list stays behind empty.
        delete a;
        EXPECT_EQ(lists_of(first), "pre2: B\npost3:\nverify: B\nverify_prim:\n");
        EXPECT_EQ(lists_of(second), "verify:\nverify_prim:\n");
    }
    // b is destroyed while no distributor is current: it still leaves first.
    EXPECT_EQ(Chd_obj__p, nullptr);
}

TEST_F(Chd_obj_test, ClientWithoutDistributorStaysUnregistered) {
    // The case needs a process without a current distributor, so a global left set by an earlier
    // test must stop it here.
    ASSERT_EQ(Chd_obj__p, nullptr);
    std::string out = capture_of(Std_capture::OUT, [&] {
        Recording_client a("A", &log, 1, 1);
        EXPECT_EQ(a.name().to_string(), "A");
        EXPECT_FALSE(a.conn_exists_in_change_notification());
    });
    // The capture also spans the client's destruction, so this single line shows that leaving
    // without a distributor prints nothing more.
    EXPECT_EQ(out, "CHD: client \"A\" built without a distributor; it is not registered\n");
}

TEST_F(Chd_obj_test, BackAnnotationReferenceIsRegisteredAndDropped) {
    Chd_obj obj;
    EXPECT_TRUE(obj.ba_for_connect().null());
    // Dropping the reference when none is held changes nothing, so callers need not check first.
    obj.unregister_ba_for_connect();
    EXPECT_TRUE(obj.ba_for_connect().null());
    Orvo_ba_mgr__Ref ba(new Orvo_ba_mgr("/lib/top/timing.ba"));
    obj.register_ba_for_connect(ba);
    EXPECT_EQ(obj.ba_for_connect(), ba);
    obj.unregister_ba_for_connect();
    EXPECT_TRUE(obj.ba_for_connect().null());
    EXPECT_FALSE(ba.null());  // the distributor held a reference, not the manager
}

TEST_F(Chd_obj_test, DestructionDeletesTheLinkAfterItLeftTheMaster) {
    Chd_master master;
    auto* obj = new Chd_obj;
    auto* link = new Chd_ipc(obj, "slave", false, true);
    EXPECT_EQ(obj->ipc(), link);
    EXPECT_EQ(master.ipc_notify_list()->nitems(), 1);
    delete obj;  // frees the link too (LeakSanitizer would say otherwise)
    EXPECT_EQ(master.ipc_notify_list()->nitems(), 0);
}

// A distributor destroyed by a client in the middle of an operation holds a root-of-changes
// table whose values are cursor handles; destruction must give those cursors back, or each one
// stays parked (holding its design objects) for the rest of the process.
TEST_F(Chd_obj_test, DestroyedMidOperationGivesBackTheCursorsOfItsRootOfChangesTable) {
    // The store and its scope are declared before everything that works on the loaded design, so
    // they are destroyed last.
    Pelk_store store;
    Pelk_store_scope store_scope{store};
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = load_board(status);
    ASSERT_FALSE(vpt.null()) << status.arg_text(0, 1);
    Chd_master master(vpt);
    auto* obj = new Chd_obj(vpt);
    new Chd_ipc(obj, "a", false, true);
    Recording_client tool("T", &log);
    // Pre-notification priority 1 puts this client on the list from which its pre_notify callback
    // is called. The tool that makes the change has its default priorities and no callback.
    Recording_client a("A", &log, 1, 1);
    std::vector<void*> handles;
    a.on("pre_notify", [&] {
        // Copies the handles out first, because the table is destroyed together with the
        // distributor. They are only looked up again after the operation has ended.
        Core_hashscan scan(obj->root_of_changes_lst_p());
        while (scan.next()) handles.push_back(scan.value());
        delete obj;
    });
    tool.begin_change(status, 0, false);
    Orvo_design_cursor u1 = vpt->hier_ref("/U1", status, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    ASSERT_TRUE(u1.is_valid());
    // NETTYPE is the property the viewpoint declares as connectivity-sensitive; its value goes
    // from "sig" to "pwr".
    tool.change(u1, Orvo_prop::make_str(Orvo_prop_name("NETTYPE"), "pwr"), false,
                Chd_client::CHD_CHANGE_PROP, status, false, false);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    tool.end_change(status);

    // Proves that the callback ran and found exactly one root of change. With no handles, the
    // check below would have nothing to look at.
    ASSERT_EQ(handles.size(), 1u);
    // A handle that was given back no longer leads to a valid cursor; one still parked would.
    EXPECT_FALSE(Orvo_design_cursor::peek(handles[0]).is_valid());
}

// The viewpoint's object change list belongs to the viewpoint and every distributor on it:
// destroying one distributor leaves it alone, with or without an operation open, so a peer's
// pending revalidation is still made.
TEST_F(Chd_obj_test, DestructionLeavesTheViewpointsObjectChangeListAlone) {
    Pelk_store store;
    Pelk_store_scope store_scope{store};
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = load_board(status);
    ASSERT_FALSE(vpt.null()) << status.arg_text(0, 1);
    Chd_master master(vpt);
    {
        SCOPED_TRACE("no operation open");
        Chd_obj first(vpt);
        new Chd_ipc(&first, "a", false, true);
        auto* second = new Chd_obj(vpt);
        new Chd_ipc(second, "b", false, true);
        // Puts one pending object on the list that both distributors share through the viewpoint.
        vpt->object_change_list().add_root();
        delete second;
        // The count is still 1 after second has gone, and it drops to 0 only when first flushes
        // its queue.
        EXPECT_EQ(vpt->changed_object_count(), 1);
        first.flush_change_queue();
        EXPECT_EQ(vpt->changed_object_count(), 0);
    }
    {
        SCOPED_TRACE("a callback of the first destroys the second");
        Chd_obj first(vpt);
        new Chd_ipc(&first, "a", false, true);
        auto* second = new Chd_obj(vpt);
        new Chd_ipc(second, "b", false, true);
        // Building second made it current. The global is set back so that the two clients below
        // join first and the operation runs there.
        Chd_obj__p = &first;
        Recording_client tool("T", &log);
        Recording_client a("A", &log, 1, 1);
        // This is the only place where second is deleted, so the test depends on the callback
        // being called once.
        a.on("pre_notify", [&] { delete second; });
        // Read before the operation starts, so that any growth seen at the end comes from this
        // change.
        long const rebuilt = vpt->rebuild_count();
        tool.begin_change(status, 0, false);
        Orvo_design_cursor u1 = vpt->hier_ref("/U1", status, Orvo_design_cursor::NULL_DC,
                                              Orvo_design_viewpoint::REF_INSTANCE);
        tool.change(u1, Orvo_prop::make_str(Orvo_prop_name("NETTYPE"), "pwr"), false,
                    Chd_client::CHD_CHANGE_PROP, status, false, false);
        tool.end_change(status);
        EXPECT_FALSE(status.holds_error()) << std::hex << status.code();
        // The first distributor's install still saw the changed object and revalidated.
        EXPECT_GT(vpt->rebuild_count(), rebuilt);
        EXPECT_EQ(vpt->changed_object_count(), 0);
    }
}

// text as a POSIX extended regular expression that matches it literally.
std::string literally(std::string const& text) {
    std::string re;
    for (char ch : text) {
        // Puts a backslash before each character that has a meaning in the pattern: "a.b" becomes
        // "a\.b". Other characters pass through as they are.
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
            re += '\\';
        re += ch;
    }
    return re;
}

TEST(Chd_obj_death_test, CatalogueThatCannotBePushedEndsTheProcessWithCode4) {
    // This style runs the test program anew for the child process, instead of continuing in a
    // plain fork of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Core_status failed;
    // Holds the same code that the fault below injects, so formatting it in the parent yields the
    // text the child is expected to print.
    failed.push(CORE_FAULT_INJECTED, "");
    std::string const text = Core_glb_strrgy_stk_ini::top_p->format(failed, true).std_string();
    // An empty text would reduce the pattern to a bare newline and the check would say little.
    ASSERT_FALSE(text.empty());
    auto build = [] {
        // Armed within the lambda, which runs only in the child, so the parent's later tests do
        // not meet the fault.
        Core_fault::arm("core.strrgy_push", 1, CORE_FAULT_INJECTED, false);
        // Standard output goes to standard error here, so the death test sees the text.
        std::cout.flush();
        dup2(2, 1);
        // Construction pushes the catalogue, so the process is expected to end inside this
        // constructor with exit code 4.
        Chd_obj obj;
    };
    // Both ends of the pattern are anchored, so the text and its newline must be all that the
    // child writes.
    EXPECT_EXIT(build(), ::testing::ExitedWithCode(4), "^" + literally(text) + "\n$");
}

}  // namespace
