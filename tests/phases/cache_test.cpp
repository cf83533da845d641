// The queue copied into every other distributor, the root-of-changes table, the install phase's
// outcome, refusal by a distributor with pending object changes, and deletion notices.
#include <algorithm>
#include <memory>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phases_fixture.h"

namespace phases_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What distributor 2's queue held while it was verified.
struct Seen_queue {
    bool seen = false;
    bool clear_ba = true;
    long ba_mgr_id = -1;
    bool prim_or_param = false;
    bool conn_change_flag = false;
    std::vector<std::string> items;  // "<type> <path> <property> <conn_change>"
};

struct Cache_case {
    char const* name;
    long ba_mgr_id;
    bool clear_ba;
    bool conn_flag_before;  // distributor 2's conn_change_flag before the operation
    bool with_conn_and_prim;
    std::vector<std::string> items;
    bool prim_or_param;
    bool conn_change_flag;
};

// Test names show the case, not its bytes.
void PrintTo(Cache_case const& c, std::ostream* os) {
    *os << c.name;
}

class Cache_test : public Phases_test, public ::testing::WithParamInterface<Cache_case> {};

TEST_P(Cache_test, SecondDistributorGetsACopy) {
    Cache_case const& c = GetParam();
    add_second();
    obj2->set_conn_change_flag(c.conn_flag_before);
    Seen_queue seen;
    Chd_obj* second = obj2.get();
    client("C", 1, 1, second).on("begin_notify", [&seen, second] {
        if (seen.seen)
            return;
        Chd_change_list const* q = second->change_queue();
        seen.seen = q != nullptr;
        if (q == nullptr)
            return;
        seen.clear_ba = q->clear_ba();
        seen.ba_mgr_id = q->ba_mgr_id();
        seen.prim_or_param = q->prim_or_param();
        seen.conn_change_flag = second->conn_change_flag();
        for (long i = 0; i < q->nitems(); ++i) {
            Chd_change_item const* item = q->item(i);
            seen.items.push_back(std::to_string(item->change_type()) + " " +
                                 Recording_client::path_of(item->design_cursor()) + " " +
                                 Recording_client::name_of(item->new_prop()) + " " +
                                 (item->conn_change() ? "conn" : "-") +
                                 (item->prim_exception() ? " exc" : "") + " " +
                                 std::to_string(item->ba_mgr_id()));
        }
    });
    Core_status status;
    tool->begin_change(status, c.ba_mgr_id, c.clear_ba);
    tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 2.5), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    if (c.with_conn_and_prim) {
        tool->change(at("/U3"), Orvo_prop::make_str("NETTYPE", "pwr"), false, T::CHD_CHANGE_PROP,
                     status, false, false);
        tool->change(Orvo_design_cursor(), Orvo_prop::make_str("TECH", "ecl"), false,
                     T::CHD_CHANGE_PRIM_PROP, status, false, false);
        tool->change(Orvo_design_cursor(), Orvo_prop::make_str("TECH2", "ttl"), false,
                     T::CHD_ADD_PRIM_PROP, status, true, false);
    }
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    tool->end_change(status);
    EXPECT_FALSE(status.holds_error()) << std::hex << status.code();
    ASSERT_TRUE(seen.seen);
    EXPECT_FALSE(seen.clear_ba);
    EXPECT_EQ(seen.ba_mgr_id, c.ba_mgr_id);
    EXPECT_THAT(seen.items, ElementsAreArray(c.items));
    EXPECT_EQ(seen.prim_or_param, c.prim_or_param);
    EXPECT_EQ(seen.conn_change_flag, c.conn_change_flag);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, Cache_test,
    ::testing::Values(
        Cache_case{
            "ClearingSourcePlainEdit", 1, true, false, false, {"3 /U1 DELAY - 1"}, false, false},
        Cache_case{"FlagIsNeverCleared", 0, false, true, false, {"3 /U1 DELAY - 0"}, false, true},
        Cache_case{
            "ConnectivityAndPrimitiveEdits",
            0,
            false,
            false,
            true,
            {"3 /U1 DELAY - 0", "3 /U3 NETTYPE conn 0", "6 - TECH conn 0", "4 - TECH2 conn exc 0"},
            true,
            true}),
    [](auto const& info) { return std::string(info.param.name); });

// A distributor of another viewpoint is told of every edit but installs only what belongs to its
// own viewpoint (here the primitive edit): the object edits were installed once, by their own.
TEST_F(Phases_test, OtherViewpointInstallsOnlyItsOwnItems) {
    add_second();
    client("C", 1, 1, obj2.get());
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop(Orvo_prop_name("CAP")), false, T::CHD_DELETE_PROP, status,
                 false, false);
    tool->change(Orvo_design_cursor(), Orvo_prop::make_str("TECH2", "ecl"), false,
                 T::CHD_ADD_PRIM_PROP, status, false, false);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation(0, "/U1", "CAP"), nullptr);
    Orvo_prop tech(Orvo_prop_name("TECH2"));
    EXPECT_TRUE(vpt->primitive_list().get_orvo_prop(tech, nullptr));
    EXPECT_TRUE(vpt2->primitive_list().get_orvo_prop(tech, nullptr));
    EXPECT_EQ(vpt2->ba_mgr(0)->annotation_count(), 0);
    // The primitive edit rebuilt the first viewpoint's whole tree: the copy's item on /U1 has
    // found its object again, and the clients here see it by its path.
    EXPECT_THAT(log.starting_with("C post_notify"),
                ElementsAre("C post_notify /U1 CAP", "C post_notify - TECH2"));
    EXPECT_EQ(vpt2->changed_object_count(), 0);
}

// A second distributor of the same viewpoint is told of every edit, and the edits are installed
// once: a deletion applied twice would find its annotation gone and write it back.
TEST_F(Phases_test, SameViewpointInstallsEveryEditOnce) {
    obj2 = std::make_unique<Chd_obj>(vpt);
    new Chd_ipc(obj2.get(), "b", false, true);
    Chd_obj__p = obj.get();
    std::vector<bool> copies;  // the originating queue, then the copy
    client("C", 1, 1, obj2.get()).on("pre_notify", [this, &copies] {
        copies = {obj->change_queue()->copied(), obj2->change_queue()->copied()};
    });
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop(Orvo_prop_name("CAP")), false, T::CHD_DELETE_PROP, status,
                 false, false);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation(0, "/U1", "CAP"), nullptr);
    EXPECT_THAT(log.starting_with("C post_notify"), ElementsAre("C post_notify /U1 CAP"));
    EXPECT_THAT(copies, ElementsAre(false, true));
}

// A second distributor on the same viewpoint whose tool holds a change open while the first
// distributor's operation runs: that change is the tool's own, not the operation's.
class Open_change_test : public Phases_test {
  protected:
    void SetUp() override {
        Phases_test::SetUp();
        obj2 = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj2.get(), "b", false, true);
        Chd_obj__p = obj.get();
        client("A", 1, 1);
        client("C", 1, 1, obj2.get());
    }
    // Runs f on distributor d as the current one, then makes the first current again.
    template <class F>
    void on(Chd_obj* d, F&& f) {
        Chd_obj__p = d;
        f();
        Chd_obj__p = obj.get();
    }
    void edit(char const* path, Orvo_prop const& prop, T::CHD_CHANGE_TYPE type,
              Core_status& status) {
        tool->change(at(path), prop, false, type, status, false, false);
    }
    // One operation of the first distributor with a single edit.
    void first_changes(char const* path, Orvo_prop const& prop, T::CHD_CHANGE_TYPE type) {
        Core_status status;
        tool->begin_change(status, 0, false);
        edit(path, prop, type, status);
        tool->end_change(status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
    }
    std::string old_value(long i) {
        Core_sbuf buf;
        return obj2->change_queue()->item(i)->old_prop().value_text(buf).str();
    }
};

// The open change is neither skipped nor flushed: its clients are told of the other edit, and
// it ends afterwards with its own edits, verified against the value the other edit installed.
TEST_F(Open_change_test, SurvivesAnotherOperationAndIsVerifiedAgainstItsEdits) {
    Core_status mine;
    on(obj2.get(), [&] {
        tool->begin_change(mine, 0, false);
        edit("/U1", Orvo_prop::make_real("DELAY", 3.0), T::CHD_CHANGE_PROP, mine);
        edit("/U2", Orvo_prop::make_str("LABEL", "mine"), T::CHD_CHANGE_PROP, mine);
    });
    ASSERT_TRUE(mine.empty()) << std::hex << mine.code();
    Chd_change_list const* open = obj2->change_queue();

    first_changes("/U1", Orvo_prop::make_real("DELAY", 2.5), T::CHD_CHANGE_PROP);
    EXPECT_THAT(log.starting_with("C post_notify"), ElementsAre("C post_notify /U1 DELAY"));
    ASSERT_EQ(obj2->change_queue(), open);
    EXPECT_TRUE(obj2->ipc()->change_queue_open());
    EXPECT_EQ(open->nitems(), 2);
    EXPECT_EQ(old_value(0), "2.5");    // the value the other operation installed
    EXPECT_EQ(old_value(1), "first");  // untouched by it

    on(obj2.get(), [&] { tool->end_change(mine); });
    EXPECT_TRUE(mine.empty()) << std::hex << mine.code();
    EXPECT_DOUBLE_EQ(annotation(0, "/U1", "DELAY")->get_real_value(), 3.0);
    Core_sbuf buf;
    EXPECT_EQ(std::string(annotation(0, "/U2", "LABEL")->value_text(buf).str()), "mine");
    EXPECT_THAT(log.starting_with("A post_notify"),
                ElementsAre("A post_notify /U1 DELAY", "A post_notify /U1 DELAY",
                            "A post_notify /U2 LABEL"));
    EXPECT_EQ(obj2->change_queue(), nullptr);
    EXPECT_FALSE(obj2->ipc()->change_queue_open());
}

// The tool's own calls between the other operation's steps reach its own queue, not the copy
// that stands in its place.
TEST_F(Open_change_test, ToolCallsDuringTheOperationReachTheOwnQueue) {
    Core_status mine;
    on(obj2.get(), [&] { tool->begin_change(mine, 0, false); });
    Chd_change_list const* open = obj2->change_queue();
    long copy_items = -1;
    long own_items = -1;
    client("D", 1, 1, obj2.get()).on("pre_notify", [&] {
        if (copy_items >= 0)
            return;
        // Only a remote tool can act between steps; here its distributor is asked directly.
        copy_items = obj2->change_queue()->nitems();
        own_items = obj2->own_change_queue() == open ? open->nitems() : -1;
        obj2->append_change(at("/U2"), Orvo_prop::make_str("LABEL", "first"),
                            Orvo_prop::make_str("LABEL", "late"), false, T::CHD_CHANGE_PROP,
                            false, false, 0);
    });
    first_changes("/U1", Orvo_prop::make_real("DELAY", 2.5), T::CHD_CHANGE_PROP);
    EXPECT_EQ(copy_items, 1);
    EXPECT_EQ(own_items, 0);
    ASSERT_EQ(obj2->change_queue(), open);
    EXPECT_EQ(open->nitems(), 1);
    on(obj2.get(), [&] { tool->end_change(mine); });
    EXPECT_TRUE(mine.empty()) << std::hex << mine.code();
    Core_sbuf buf;
    EXPECT_EQ(std::string(annotation(0, "/U2", "LABEL")->value_text(buf).str()), "late");
}

// An edit whose property another operation removed meanwhile is refused with a coded conflict
// when its change ends; nothing of that change is applied.
TEST_F(Open_change_test, EditOfARemovedPropertyEndsInAConflict) {
    first_changes("/U1", Orvo_prop::make_str("NOTE", "a"), T::CHD_ADD_PROP);
    Core_status mine;
    on(obj2.get(), [&] {
        tool->begin_change(mine, 0, false);
        edit("/U2", Orvo_prop::make_str("LABEL", "mine"), T::CHD_CHANGE_PROP, mine);
        edit("/U1", Orvo_prop::make_str("NOTE", "b"), T::CHD_CHANGE_PROP, mine);
    });
    ASSERT_TRUE(mine.empty()) << std::hex << mine.code();
    first_changes("/U1", Orvo_prop(Orvo_prop_name("NOTE")), T::CHD_DELETE_PROP);
    on(obj2.get(), [&] { tool->end_change(mine); });
    EXPECT_THAT(codes(mine), ElementsAre(CHD_CHANGE_CONFLICT, CHD_FAILED));
    EXPECT_EQ(std::string(mine.arg_text(1, 0)), "NOTE");
    EXPECT_EQ(std::string(mine.arg_text(1, 1)), "/U1");
    EXPECT_EQ(annotation(0, "/U1", "NOTE"), nullptr);
    EXPECT_EQ(annotation(0, "/U2", "LABEL"), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

TEST_F(Phases_test, SlaveWithPendingObjectChangesRefusesTheQueue) {
    client("A", 1, 1);
    add_second();
    client("C", 1, 1, obj2.get());
    vpt2->object_change_list().add(vpt2->root_design_cursor());
    Core_status status;
    change_delay(status);
    EXPECT_THAT(codes(status), ElementsAre(CHD_OBJECT_CHANGES_PENDING));
    EXPECT_EQ(status.arg_long(0, 0), 1);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj->change_queue(), nullptr);
    EXPECT_EQ(obj2->change_queue(), nullptr);
}

// The table maps the path of every changed object to its cursor while clients are notified;
// reading a cursor leaves it in the table. A flush empties it and keeps it allocated.
TEST_F(Phases_test, RootOfChangesTableDuringAndAfterTheOperation) {
    EXPECT_EQ(obj->root_of_changes_lst_p(), nullptr);
    std::vector<std::string> keys;
    bool same_cursors = false;
    Recording_client& a = client("A", 1, 1);
    a.on("pre_notify", [&] {
        if (!keys.empty())
            return;
        Core_strtable* table = obj->root_of_changes_lst_p();
        ASSERT_NE(table, nullptr);
        Core_hashscan scan(table);
        while (scan.next()) keys.push_back(scan.str_key());
        // Read twice: a peek does not take the cursor away.
        Orvo_design_cursor first = Orvo_design_cursor::peek(table->find("/U3"));
        Orvo_design_cursor again = Orvo_design_cursor::peek(table->find("/U3"));
        Orvo_design_cursor root = Orvo_design_cursor::peek(table->find("/"));
        same_cursors = first.is_valid() && first == again && root.is_root();
    });
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U3"), Orvo_prop::make_str("NETTYPE", "pwr"), false, T::CHD_CHANGE_PROP,
                 status, false, false);
    tool->change(Orvo_design_cursor(), Orvo_prop::make_str("TECH", "ecl"), false,
                 T::CHD_CHANGE_PRIM_PROP, status, false, false);
    tool->end_change(status);
    EXPECT_FALSE(status.holds_error()) << std::hex << status.code();
    std::sort(keys.begin(), keys.end());
    EXPECT_THAT(keys, ElementsAre("/", "/U3"));
    EXPECT_TRUE(same_cursors);
    ASSERT_NE(obj->root_of_changes_lst_p(), nullptr);
    EXPECT_EQ(obj->root_of_changes_lst_p()->count(), 0);
    EXPECT_EQ(vpt->changed_object_count(), 0);
    // A plain edit changes no object: the table is built empty.
    long during = -1;
    a.on("pre_notify", [&] { during = obj->root_of_changes_lst_p()->count(); });
    change_delay(status);
    EXPECT_EQ(during, 0);
}

TEST_F(Phases_test, InstallFailureStopsBeforePostNotification) {
    client("A", 1, 1);
    Core_fault::arm("orvo.add_ba_prop", 1, 0x7A0100FF, false);
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(status); });
    EXPECT_EQ(status.code(), CHD_FAILED);
    EXPECT_EQ(out, "CHD failed to CHANGE PROPERTY : DELAY\n");
    EXPECT_THAT(log.starting_with("A post"), IsEmpty());
    EXPECT_THAT(log.starting_with("A recover"), IsEmpty());
    EXPECT_EQ(obj->change_queue(), nullptr);
}

// Reattaching back annotation after the install is housekeeping: its failure is not reported.
TEST_F(Phases_test, ReattachmentOutcomeIsDiscarded) {
    client("A", 1, 1);
    Core_fault::arm("orvo.attempt_ba_reattachment", 1, 0x7A0100FF, true);
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(Core_fault::fired("orvo.attempt_ba_reattachment"), 1);
    EXPECT_THAT(log.starting_with("A post_notify"), ElementsAre("A post_notify /U1 DELAY"));
}

TEST_F(Phases_test, DeletionNoticesReachEveryVerifyList) {
    Recording_client& a = client("A", 1, 0);
    add_second();
    client("C", 0, 0, obj2.get());
    client("D", 2, 2, obj2.get());
    a.notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 7, "/U1"));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 1 7 /U1", "C being_deleted 1 7 /U1",
                                         "D being_deleted 1 7 /U1"));
}

}  // namespace
}  // namespace phases_test

namespace phases_test {
namespace {

// An operation that failed after the viewpoint was prepared leaves nothing behind: the next one
// prepares its own (its changed objects reach the table, its marker item is added).
TEST_F(Phases_test, FailedPreNotificationDoesNotLeaveThePreparationBehind) {
    Recording_client& a = client("A", 1, 1);
    a.fail_in("pre_notify", 0x7A0100FF);
    Core_status failed;
    change_delay(failed);
    EXPECT_EQ(failed.code(), CHD_RECOVERY_DONE);
    EXPECT_FALSE(obj->changes_prepared());

    Recording_client& b = client("B", 1, 1);
    destroy(a);
    long during = -1;
    b.on("pre_notify", [&] { during = obj->root_of_changes_lst_p()->count(); });
    Core_status status;
    tool->begin_change(status, 0, true);
    tool->change(at("/U3"), Orvo_prop::make_str("NETTYPE", "pwr"), false, T::CHD_CHANGE_PROP,
                 status, false, false);
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(during, 2);  // /U3, and the root for the marker item
    EXPECT_THAT(log.starting_with("B pre_notify"),
                ElementsAre("B pre_notify /U3 NETTYPE", "B pre_notify / cd__clear_ba"));
}

}  // namespace
}  // namespace phases_test

namespace phases_test {
namespace {

// A hierarchy, so that an edit can lie below a changed object: NETTYPE on /H1 makes it a
// changed object whose positions the revalidation rebuilds.
char const* const HIER_DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  inst U2 prim INV_P
  prop U2 LABEL string first

model TOP schematic
  inst H1 model HALF
  inst U1 prim INV_P
  prop H1 NETTYPE string sig
  prop U1 DELAY real 1.5

viewpoint board top TOP
  primitive TECH string cmos
  conn_sensitive NETTYPE

ba timing
)";

class Copy_install_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_text(HIER_DESIGN, vpt));
        start("a");
        tool = std::make_unique<Tool>();
        ASSERT_TRUE(chd_test::load_text(DESIGN_B, vpt2));
        obj2 = make_distributor(vpt2, "b", false);
        Chd_obj__p = obj.get();
    }
    void TearDown() override { release(); }
    Orvo_design_cursor at(char const* path) { return cursor_in(vpt, path); }
};

// Both distributors drop the item whose object the revalidation rebuilt, in either
// registration order of the slaves: no client is post-notified through a stale cursor.
TEST_F(Copy_install_test, EveryDistributorDropsItemsWhoseCursorBecameInvalid) {
    for (bool second_first : {false, true}) {
        SCOPED_TRACE(second_first);
        if (second_first) {
            // Re-register the first distributor's link after the second's.
            clients.clear();
            log.clear();
            delete obj->ipc();
            new Chd_ipc(obj.get(), "a", false, true);
        }
        client("A", 1, 1);
        client("C", 1, 1, obj2.get());
        Core_status status;
        tool->begin_change(status, 0, false);
        tool->change(at("/H1/U2"), Orvo_prop::make_str("LABEL", "second"), false,
                     T::CHD_CHANGE_PROP, status, false, false);
        tool->change(at("/H1"), Orvo_prop::make_str("NETTYPE", "pwr"), false, T::CHD_CHANGE_PROP,
                     status, false, false);
        ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
        tool->end_change(status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_THAT(log.starting_with("A post_notify"), ElementsAre("A post_notify /H1 NETTYPE"));
        EXPECT_THAT(log.starting_with("C post_notify"), ElementsAre("C post_notify /H1 NETTYPE"));
    }
}

// Primitive and parameter edits make the root a changed object, so the revalidation rebuilds
// every position: the object edits of the same operation are kept, found again by path, and
// the change succeeds on every distributor.
TEST_F(Copy_install_test, PrimitiveEditsKeepTheObjectEditsOfTheirOperation) {
    client("A", 1, 1);
    client("C", 1, 1, obj2.get());
    long const rebuilt = vpt->rebuild_count();
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/H1/U2"), Orvo_prop::make_str("LABEL", "second"), false, T::CHD_CHANGE_PROP,
                 status, false, false);
    tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 2.5), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    tool->change(Orvo_design_cursor(), Orvo_prop::make_real("VDD", 3.3), false, T::CHD_ADD_PARAM,
                 status, false, false);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    tool->end_change(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_GT(vpt->rebuild_count(), rebuilt);
    for (char const* who : {"A", "C"}) {
        SCOPED_TRACE(who);
        std::string const p = std::string(who) + " post_notify ";
        EXPECT_THAT(log.starting_with(p),
                    ElementsAre(p + "/H1/U2 LABEL", p + "/U1 DELAY", p + "- VDD"));
    }
    Orvo_prop label("LABEL");
    ASSERT_TRUE(at("/H1/U2").get_unevaluated_prop(label, false));
    EXPECT_EQ(label.get_str_value().to_string(), "second");
    // Nothing was left behind: the next operation is not refused.
    tool->begin_change(status, 0, false);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    tool->flush_change_queue();
}

}  // namespace
}  // namespace phases_test
