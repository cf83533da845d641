// The change operation: opening, queuing with its checks, closing and flushing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "change_fixture.h"
#include "chd_test/std_capture.h"

namespace change_test {
namespace {

using T = Chd_client;

// A link that records the queue handed to the master and then flushes like the master does.
class Recording_link : public Chd_ipc {
  public:
    explicit Recording_link(Chd_obj* obj) : Chd_ipc(obj, "rec", false, true), obj_(obj) {}
    // Called by end_change in place of the real hand-over to the master. It counts the call,
    // copies the queue's settings and leaves the status alone, so an operation that uses this link
    // ends without a failure.
    void inform_master_of_changes(Chd_change_list const* changes, Core_status&) override {
        ++calls;
        items = changes->nitems();
        clear_ba = changes->clear_ba();
        ba_mgr_id = changes->ba_mgr_id();
        was_open = change_queue_open();
        // Must stay the last step: the flush ends the queue that changes points at, so nothing may
        // be read through it afterwards.
        obj_->flush_change_queue();
    }
    int calls = 0;
    // Starts at -1 because 0 is a real result: an operation with clear_ba hands over an empty
    // queue. The same holds for ba_mgr_id, where 0 is a valid manager.
    long items = -1;
    bool clear_ba = false;
    long ba_mgr_id = -1;
    bool was_open = false;

  private:
    Chd_obj* obj_;
};

// Adds the exchange of the link to the shared fixture. Tests that look at what end_change hands
// over call it; the others keep the fixture's own link.
class Op_test : public Change_test {
  protected:
    // Replaces the distributor's link by a recording one (the distributor owns it).
    Recording_link* use_recording_link() {
        // Deleting the old link leaves the distributor without one. Constructing the new link on
        // the distributor attaches it, so nothing is assigned here. Call this before begin_change,
        // since the open mark of the operation is read from the link.
        delete obj->ipc();
        return new Recording_link(obj.get());
    }
};

// Each call adds its own entry to the one status, so three equal codes show that none of the calls
// passed silently. None of them opens a queue as a side effect either.
TEST_F(Op_test, NoOperationOpenRefusesEveryCall) {
    Core_status status;
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    tool->change_prop(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP,
                      status, 0);
    tool->end_change(status);
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{CHD_NO_CHANGE_OPEN, CHD_NO_CHANGE_OPEN, CHD_NO_CHANGE_OPEN}));
    EXPECT_EQ(queue(), nullptr);
}

TEST_F(Op_test, BeginOpensTheQueueWithItsSettings) {
    Core_status status;
    tool->begin_change(status, 2, true);
    EXPECT_TRUE(status.empty());
    ASSERT_NE(queue(), nullptr);
    EXPECT_EQ(queue()->nitems(), 0);
    EXPECT_EQ(queue()->ba_mgr_id(), 2);
    EXPECT_TRUE(queue()->clear_ba());
    EXPECT_FALSE(queue()->prim_or_param());
    // An open operation shows in two places that must agree: the distributor's queue and the
    // link's open mark. begin_change sets both, and the flush below takes both back.
    EXPECT_TRUE(obj->ipc()->change_queue_open());
    // begin_change also makes this distributor the owner of the viewpoint; a begin refused for
    // pending object changes does not get that far.
    EXPECT_TRUE(obj->current_owner_of_vpt());

    tool->flush_change_queue();
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
}

TEST_F(Op_test, BeginTwiceDiscardsTheOperation) {
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // Makes sure there is an edit to lose, so the null queue below shows that the second
    // begin_change throws away queued work and does not merely refuse.
    ASSERT_EQ(queued(), 1);
    tool->begin_change(status, 0, false);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_CHANGE_ALREADY_OPEN}));
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "y"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // The status was not reset and still holds CHD_CHANGE_ALREADY_OPEN. code() answers the newest
    // entry, which is the refusal of this last edit.
    EXPECT_EQ(status.code(), CHD_NO_CHANGE_OPEN);
}

TEST_F(Op_test, PendingObjectChangesRefuseBegin) {
    vpt->object_change_list().add(at("/U1"));
    vpt->object_change_list().add(at("/U2"));
    Core_status status;
    tool->begin_change(status, 0, false);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_OBJECT_CHANGES_PENDING}));
    // The refusal carries the number of pending objects: /U1 and /U2 were added, so the argument
    // is 2.
    EXPECT_EQ(status.arg_long(0, 0), 2);
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->current_owner_of_vpt());  // refused before the lock
}

// Object edits: what is queued and with which old value, or which code refuses it.
TEST_F(Op_test, ObjectEditChecks) {
    // One row is one edit in an operation of its own. Rows with a refusal code carry an empty
    // old_prop, which is not compared.
    struct Case {
        char const* path;
        Orvo_prop prop;
        T::CHD_CHANGE_TYPE type;
        bool override_fixed;
        long ba_mgr_id;      // of the operation
        uint32_t refused;    // 0: queued
        Orvo_prop old_prop;  // when queued
    };
    // Example for the old value: the annotation gives CAP 0.5, so an edit to 1.0 is queued with
    // 0.5 as old value. Example for the manager: the same delete of GONE is queued in an operation
    // of manager 0 and refused in one of manager 1.
    Case const cases[] = {
        // Existing property: the old value is the current one.
        {"/U1", Orvo_prop::make_str("LABEL", "x"), T::CHD_CHANGE_PROP, false, 0, 0,
         Orvo_prop::make_str("LABEL", "first")},
        // An annotation is the current value.
        {"/U1", Orvo_prop::make_real("CAP", 1.0), T::CHD_CHANGE_PROP, false, 0, 0,
         Orvo_prop::make_real("CAP", 0.5)},
        // Missing: added with a name-only old value, refused as a change or a delete.
        {"/U1", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP, false, 0, 0, Orvo_prop("NEW")},
        {"/U1", Orvo_prop::make_str("NEW", "v"), T::CHD_CHANGE_PROP, false, 0, CHD_PROP_NOT_FOUND,
         Orvo_prop()},
        {"/U1", Orvo_prop("NEW"), T::CHD_DELETE_PROP, false, 0, CHD_PROP_NOT_FOUND, Orvo_prop()},
        // Hidden by a deletion annotation: only the operation's own manager lets it be deleted.
        {"/U3", Orvo_prop("GONE"), T::CHD_DELETE_PROP, false, 0, 0, Orvo_prop("GONE")},
        {"/U3", Orvo_prop("GONE"), T::CHD_DELETE_PROP, false, 1, CHD_PROP_NOT_FOUND, Orvo_prop()},
        // Fixed unless overridden; sld always refused.
        {"/U2", Orvo_prop::make_str("LOCK", "x"), T::CHD_CHANGE_PROP, false, 0, CHD_FIXED_PROP,
         Orvo_prop()},
        {"/U2", Orvo_prop::make_str("LOCK", "x"), T::CHD_CHANGE_PROP, true, 0, 0,
         Orvo_prop::make_str("LOCK", "keep")},
        {"/U2", Orvo_prop::make_str("SLD_NAME", "x"), T::CHD_CHANGE_PROP, true, 0, CHD_SLD_PROP,
         Orvo_prop()},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(index++);
        // A new status for each row, since codes() would otherwise list the refusals of earlier
        // rows too.
        Core_status status;
        tool->begin_change(status, c.ba_mgr_id, false);
        ASSERT_TRUE(status.empty());
        // The third argument is the point flag. It is true here so that the check of item->point()
        // below would notice if the flag got lost on the way to the item.
        tool->change(at(c.path), c.prop, true, c.type, status, false, c.override_fixed);
        if (c.refused != 0) {
            EXPECT_EQ(codes(status), (std::vector<uint32_t>{c.refused}));
            EXPECT_EQ(queued(), 0);
        } else {
            EXPECT_TRUE(status.empty()) << std::hex << status.code();
            // An ASSERT, because the lines below read through item(0) and need it to exist.
            ASSERT_EQ(queued(), 1);
            Chd_change_item const* item = queue()->item(0);
            EXPECT_EQ(item->old_prop(), c.old_prop);
            EXPECT_EQ(item->new_prop(), c.prop);
            EXPECT_EQ(item->change_type(), c.type);
            // change has no manager argument, so the item takes the manager given to begin_change.
            EXPECT_EQ(item->ba_mgr_id(), c.ba_mgr_id);
            EXPECT_TRUE(item->point());
            EXPECT_FALSE(item->prim_exception());
            EXPECT_FALSE(item->conn_change());
            EXPECT_EQ(item->design_cursor(), at(c.path));
        }
        // Closes this row's operation; without it the next begin_change would be refused with
        // CHD_CHANGE_ALREADY_OPEN.
        tool->flush_change_queue();
    }
}

TEST_F(Op_test, RefusalCodesCarryTheirArguments) {
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U2"), Orvo_prop::make_str("LOCK", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // Index 0 is the newest entry of the status. Its two arguments are the property name and the
    // object's path. After the next refusal index 0 means that one, which is why MISSING is read
    // from the same place.
    EXPECT_EQ(status.nargs(0), 2);
    EXPECT_EQ(status.arg_text(0, 0), "LOCK");
    EXPECT_EQ(status.arg_text(0, 1), "/U2");
    tool->change(at("/U1"), Orvo_prop::make_str("MISSING", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    EXPECT_EQ(status.code(), CHD_PROP_NOT_FOUND);
    EXPECT_EQ(status.arg_text(0, 0), "MISSING");
    // The operation is still open and takes further edits.
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // Three edits were tried and two refused. One item is queued, and the count of two entries
    // shows that the accepted edit added none.
    EXPECT_EQ(queued(), 1);
    EXPECT_EQ(status.count(), 2);
}

TEST_F(Op_test, LongPathnameIsReportedWhole) {
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at(long_path()), Orvo_prop::make_str("LOCK", "x"), false, T::CHD_CHANGE_PROP,
                 status, false, false);
    EXPECT_EQ(status.code(), CHD_FIXED_PROP);
    // The path is the second argument of the refusal and must come back in full, not cut to a
    // fixed length.
    EXPECT_EQ(status.arg_text(0, 1), long_path());
    // Built directly, so the fixed-property check that refused LOCK above plays no part; the dump
    // has to cope with the same long path.
    Chd_change_item item(at(long_path()), Orvo_prop("LOCK"), Orvo_prop("LOCK"), false,
                         T::CHD_DELETE_PROP, false, false, 0);
    EXPECT_NE(capture_of(Std_capture::OUT, [&] { item.dump(); }).find("prop_name: LOCK\n"),
              std::string::npos);
}

TEST_F(Op_test, ConnectivitySensitivePropertySetsTheFlags) {
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // LABEL is the edit for comparison: it is queued without raising the flag, so the flag seen
    // later comes from NETTYPE.
    EXPECT_FALSE(obj->conn_change_flag());
    EXPECT_FALSE(tool->conn_exists_in_change_notification());
    tool->change(at("/U2"), Orvo_prop::make_str("NETTYPE", "pwr"), false, T::CHD_CHANGE_PROP,
                 status, false, false);
    ASSERT_EQ(queued(), 2);
    EXPECT_TRUE(queue()->item(1)->conn_change());
    EXPECT_TRUE(obj->conn_change_flag());
    EXPECT_TRUE(tool->conn_exists_in_change_notification());
    // A connectivity change on an object does not mark the queue as holding a primitive or
    // parameter edit; the two marks are separate.
    EXPECT_FALSE(queue()->prim_or_param());
    tool->flush_change_queue();
    // The flag sits on the distributor and outlives the queue, so the flush has to reset it
    // explicitly.
    EXPECT_FALSE(obj->conn_change_flag());
}

// Primitive and parameter edits: the flags are set first and stay set when refused.
TEST_F(Op_test, PrimitiveAndParameterEdits) {
    struct Case {
        T::CHD_CHANGE_TYPE type;
        Orvo_prop prop;
        // Chooses the list the old value is read from. TECH is "cmos" in the primitive list and
        // "ttl" in the exception list, so the same edit to "bi" is queued with a different old
        // value.
        bool prim_exception;
        uint32_t refused;
        Orvo_prop old_prop;
    };
    Case const cases[] = {
        {T::CHD_CHANGE_PRIM_PROP, Orvo_prop::make_str("TECH", "bi"), false, 0,
         Orvo_prop::make_str("TECH", "cmos")},
        {T::CHD_CHANGE_PRIM_PROP, Orvo_prop::make_str("TECH", "bi"), true, 0,
         Orvo_prop::make_str("TECH", "ttl")},
        {T::CHD_DELETE_PRIM_PROP, Orvo_prop("NONE"), false, CHD_PROP_NOT_FOUND, Orvo_prop()},
        {T::CHD_CHANGE_PRIM_PROP, Orvo_prop::make_str("NONE", "x"), true, CHD_PROP_NOT_FOUND,
         Orvo_prop()},
        {T::CHD_ADD_PRIM_PROP, Orvo_prop::make_str("NONE", "x"), false, 0, Orvo_prop("NONE")},
        {T::CHD_CHANGE_PARAM, Orvo_prop::make_real("VDD", 5.0), false, 0,
         Orvo_prop::make_real("VDD", 3.3)},
        {T::CHD_DELETE_PARAM, Orvo_prop("VSS"), false, CHD_PROP_NOT_FOUND, Orvo_prop()},
        {T::CHD_ADD_PARAM, Orvo_prop::make_real("VSS", 0.0), false, 0, Orvo_prop("VSS")},
        // Beyond the parameter types nothing is checked.
        {static_cast<T::CHD_CHANGE_TYPE>(12), Orvo_prop("ANY"), false, 0, Orvo_prop("ANY")},
    };
    int index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(index++);
        Core_status status;
        tool->begin_change(status, 1, false);
        // The null cursor is accepted for these types because the edit addresses no object.
        tool->change(Orvo_design_cursor(), c.prop, false, c.type, status, c.prim_exception, false);
        EXPECT_TRUE(obj->conn_change_flag());
        EXPECT_TRUE(queue()->prim_or_param());
        if (c.refused != 0) {
            EXPECT_EQ(codes(status), (std::vector<uint32_t>{c.refused}));
            EXPECT_EQ(queued(), 0);
        } else {
            EXPECT_TRUE(status.empty());
            ASSERT_EQ(queued(), 1);
            Chd_change_item const* item = queue()->item(0);
            EXPECT_EQ(item->old_prop(), c.old_prop);
            EXPECT_TRUE(item->conn_change());
            EXPECT_EQ(item->prim_exception(), c.prim_exception);
            EXPECT_EQ(item->ba_mgr_id(), 1);
        }
        // The flush also resets the connectivity flag, so the next row has to raise it by itself.
        // The primitive mark goes away with its queue.
        tool->flush_change_queue();
    }
}

TEST_F(Op_test, ChangePropUsesItsOwnManagerAndSkipsChecks) {
    Core_status status;
    // The operation belongs to manager 0, yet change_prop takes a manager with each call, so one
    // queue can hold items of several managers.
    tool->begin_change(status, 0, false);
    // No fixed test here.
    tool->change_prop(at("/U2"), Orvo_prop::make_str("LOCK", "x"), false, T::CHD_CHANGE_PROP,
                      status, 1);
    // The deletion annotation of manager 0 counts only for manager 0.
    tool->change_prop(at("/U3"), Orvo_prop("GONE"), false, T::CHD_DELETE_PROP, status, 1);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_PROP_NOT_FOUND}));
    // The delete refused a moment ago, now for the manager whose annotation hides GONE, and this
    // time it is queued.
    tool->change_prop(at("/U3"), Orvo_prop("GONE"), false, T::CHD_DELETE_PROP, status, 0);
    tool->change_prop(at("/U2"), Orvo_prop::make_str("SLD_NAME", "x"), false, T::CHD_CHANGE_PROP,
                      status, 0);
    // change_prop leaves out the fixed test but keeps the sld refusal.
    EXPECT_EQ(status.code(), CHD_SLD_PROP);
    // Primitive and parameter edits are queued at once, without flags.
    tool->change_prop(Orvo_design_cursor(), Orvo_prop::make_str("NONE", "x"), false,
                      T::CHD_DELETE_PRIM_PROP, status, 2);
    // change would have raised both marks for a primitive edit and refused the delete of NONE as
    // not found; change_prop does neither.
    EXPECT_FALSE(obj->conn_change_flag());
    EXPECT_FALSE(queue()->prim_or_param());
    // Five calls were made. GONE for manager 1 and SLD_NAME were refused, which leaves three items
    // in call order, for managers 1, 0 and 2.
    ASSERT_EQ(queued(), 3);
    EXPECT_EQ(queue()->item(0)->ba_mgr_id(), 1);
    EXPECT_EQ(queue()->item(1)->ba_mgr_id(), 0);
    EXPECT_EQ(queue()->item(2)->ba_mgr_id(), 2);
    EXPECT_FALSE(queue()->item(2)->conn_change());
    EXPECT_FALSE(queue()->item(2)->prim_exception());
}

// Cursors and names the checks cannot work with are refused before anything is read.
TEST_F(Op_test, UnusableCursorsAndNamelessPropertiesAreRefused) {
    // Taken before /H1 is recorded as changed and the viewpoint revalidated, which is what makes
    // this cursor stale.
    Orvo_design_cursor stale = at("/H1/U1");
    Core_status scratch;
    vpt->object_change_list().add(at("/H1"));
    vpt->revalidate(scratch, false);
    // Makes sure no object change is pending, because begin_change below would then be refused
    // with CHD_OBJECT_CHANGES_PENDING.
    vpt->object_change_list().clear(true);
    ASSERT_FALSE(stale.is_valid());
    // Null and stale cursors have different codes, so this one must not be null if it is to reach
    // the stale case.
    ASSERT_FALSE(stale.is_null());

    Core_status status;
    tool->begin_change(status, 0, false);
    ASSERT_TRUE(status.empty());
    tool->change(Orvo_design_cursor(), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_ADD_PROP,
                 status, false, false);
    // Two entries, newest first: the general failure and beneath it the cause.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_FAILED, ORVO_NULL_CURSOR}));
    status.reset();
    tool->change_prop(stale, Orvo_prop::make_str("DELAY", "x"), false, T::CHD_CHANGE_PROP, status,
                      0);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_FAILED, ORVO_STALE_CURSOR}));
    status.reset();
    tool->change(at("/U1"), Orvo_prop(), false, T::CHD_ADD_PROP, status, false, false);
    // An add accepts a name that is not found, so this code comes from the property having no name
    // at all.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_PROP_NOT_FOUND}));
    EXPECT_EQ(status.arg_text(0, 0), "");
    status.reset();
    tool->change(Orvo_design_cursor(), Orvo_prop(), false, T::CHD_ADD_PARAM, status, false, false);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_PROP_NOT_FOUND}));
    EXPECT_EQ(queued(), 0);
}

TEST_F(Op_test, EndOfAnEmptyOperation) {
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->end_change(status);
    // Ending with nothing queued is reported as an error, yet it still closes the operation:
    // neither the queue nor the open mark survives.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_NOTHING_QUEUED}));
    EXPECT_EQ(status.arg_text(0, 0), "");
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
}

// With clear_ba an empty queue is a valid operation and goes to the master.
TEST_F(Op_test, EndHandsTheQueueToTheLink) {
    Recording_link* link = use_recording_link();
    Core_status status;
    tool->begin_change(status, 1, true);
    tool->end_change(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(link->calls, 1);
    EXPECT_EQ(link->items, 0);
    EXPECT_TRUE(link->clear_ba);
    EXPECT_EQ(link->ba_mgr_id, 1);
    // Recorded before the link flushed, so it shows that end_change hands the queue over while the
    // operation is still open.
    EXPECT_TRUE(link->was_open);
    EXPECT_EQ(queue(), nullptr);

    // Opened without clear_ba, so this operation needs an item to get past the empty check. The
    // link's call count goes on from 1 to 2.
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    tool->end_change(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(link->calls, 2);
    EXPECT_EQ(link->items, 1);
}

// A link that does not flush still leaves no operation open behind end_change.
TEST_F(Op_test, EndClosesTheOperationWhateverTheLinkDid) {
    Core_status status;
    // clear_ba lets end_change reach the link with an empty queue; without it the call would stop
    // at CHD_NOTHING_QUEUED.
    tool->begin_change(status, 0, true);
    tool->end_change(status);
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
    // A separate status, because the codes left by the first end_change are not examined and would
    // blur the result of this begin_change.
    Core_status next;
    tool->begin_change(next, 0, false);
    EXPECT_TRUE(next.empty());
}

TEST_F(Op_test, TimingTranscriptOfTheOperation) {
    use_recording_link();
    // A clock that stands still makes the printed CPU time a constant 0 that can be compared as
    // text.
    Core_cpu_clock::set_time_source([] { return 0.0; });
    obj->enable_timer();
    Core_status status;
    std::string empty = capture_of(Std_capture::OUT, [&] {
        tool->begin_change(status, 0, false);
        tool->end_change(status);
    });
    // The operation is empty and has no clear_ba, so it is refused and the finishing lines are not
    // printed.
    EXPECT_EQ(empty, "# Note: Start Timing CHANGE OPERATION (in seconds): \n");
    std::string full = capture_of(Std_capture::OUT, [&] {
        tool->begin_change(status, 0, true);
        tool->end_change(status);
    });
    EXPECT_EQ(full,
              "# Note: Start Timing CHANGE OPERATION (in seconds): \n"
              "#  TOTAL Cpu Time :   0\n"
              "#  Note: Finished CHANGE OPERATION \n");
    obj->disable_timer();
    std::string quiet = capture_of(Std_capture::OUT, [&] {
        tool->begin_change(status, 0, true);
        tool->end_change(status);
    });
    EXPECT_EQ(quiet, "");
    // The time source is not tied to this fixture, so it must be taken back or later tests would
    // run on the frozen clock.
    Core_cpu_clock::set_time_source(nullptr);
}

// Caller errors the operations survive: no current distributor, a distributor without a link.
TEST_F(Op_test, WithoutDistributorOrLink) {
    { Chd_obj other; }  // was current; its destruction leaves no current distributor
    ASSERT_EQ(Chd_obj__p, nullptr);
    Core_status status;
    // With no distributor begin_change fails with CHD_FAILED, and change and end_change then find
    // no operation open. The flush adds no entry. The expected list reads newest first, so the
    // code of begin_change stands last.
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    tool->end_change(status);
    tool->flush_change_queue();
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{CHD_NO_CHANGE_OPEN, CHD_NO_CHANGE_OPEN, CHD_FAILED}));
    // Makes the fixture's distributor current again, since the tool reaches it through this
    // pointer.
    Chd_obj__p = obj.get();

    delete obj->ipc();
    ASSERT_EQ(obj->ipc(), nullptr);
    Core_status unlinked;
    tool->begin_change(unlinked, 0, true);
    // Opening needs no link, so the lack of one first shows in end_change. clear_ba rules out the
    // empty queue as the reason for that failure.
    EXPECT_TRUE(unlinked.empty());
    tool->end_change(unlinked);
    EXPECT_EQ(codes(unlinked), (std::vector<uint32_t>{CHD_FAILED}));
    EXPECT_EQ(queue(), nullptr);
}

// Without a master the edits reach no distributor: the operation ends as a failure and
// nothing is installed.
TEST_F(Op_test, EndWithoutMasterFails) {
    master.reset();
    ASSERT_EQ(Chd_master_obj__p, nullptr);
    Core_status status;
    tool->begin_change(status, 0, false);
    tool->change(at("/U1"), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_CHANGE_PROP, status,
                 false, false);
    // Queuing works without a master, so the failure below belongs to end_change alone.
    ASSERT_TRUE(status.empty());
    tool->end_change(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_FAILED}));
    EXPECT_EQ(queue(), nullptr);
    EXPECT_FALSE(obj->ipc()->change_queue_open());
    EXPECT_EQ(annotation(0, "/U1", "LABEL"), nullptr);
}

TEST_F(Op_test, FlushAlsoEmptiesTheObjectChangeList) {
    Core_status status;
    tool->begin_change(status, 0, false);
    // Added after begin_change, because an object change pending beforehand would have made it
    // refuse.
    vpt->object_change_list().add(at("/U1"));
    tool->flush_change_queue();
    EXPECT_EQ(vpt->changed_object_count(), 0);
    tool->begin_change(status, 0, false);
    EXPECT_TRUE(status.empty());
}

TEST_F(Op_test, SetPrimOrParamNeedsAnOpenQueue) {
    obj->set_prim_or_param(true);  // no queue: nothing happens
    Core_status status;
    tool->begin_change(status, 0, false);
    obj->set_prim_or_param(true);
    EXPECT_TRUE(queue()->prim_or_param());
}

// Queues and items live on the library heap and envelopes on the global heap, in every
// operation, the first as the later ones that reuse the blocks the earlier ones gave back; an
// item a tool takes out of the queue is freed with delete as before.
TEST_F(Op_test, QueuesAndItemsLiveOnTheLibraryHeapOperationAfterOperation) {
    Core_heap* const global = Core_heap::global_heap();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Core_status status;
        tool->begin_change(status, 0, false);
        for (char const* path : {"/U1", "/U2", "/U3"})
            tool->change(at(path), Orvo_prop::make_str("LABEL", "x"), false, T::CHD_ADD_PROP,
                         status, false, false);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
        ASSERT_EQ(queued(), 3);
        EXPECT_EQ(qel_heap_of(queue()), chd__misc_heap);
        // A copy must keep to the same heaps, so both lists go through the loop below.
        Chd_change_list copy(*queue());
        Chd_change_list const* const lists[] = {queue(), &copy};
        for (Chd_change_list const* list : lists) {
            for (Core_list_envelope const* env = list->head_envelope(); env != nullptr;
                 env = env->next) {
                EXPECT_EQ(qel_heap_of(env), global);
                EXPECT_EQ(qel_heap_of(env->item), chd__misc_heap);
            }
        }
        // The scanner has to stand on an item before remove can take that item out, hence the call
        // of next. remove hands the item over without freeing it, so the caller deletes it.
        Core_slist_scanner scan(queue());
        ASSERT_TRUE(scan.next());
        delete static_cast<Chd_change_item*>(queue()->remove(&scan));
        EXPECT_EQ(queued(), 2);
        tool->flush_change_queue();
        EXPECT_EQ(queue(), nullptr);
    }
}

}  // namespace
}  // namespace change_test
