// Installing the queued edits: empty and clear-only queues, each edit type, the delete rule with
// the later-manager search, failures part-way through, revalidation and the removal of items
// whose cursor became invalid.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "change_fixture.h"
#include "chd_test/std_capture.h"

namespace change_test {
namespace {

using T = Chd_client;

// What codes() answers when a design data call is made to fail by Core_fault: the general failure
// first, then the injected code. The tests compare whole vectors, so both the order and the
// absence of further codes matter.
std::vector<uint32_t> const INJECTED_FAILURE = {CHD_FAILED, CORE_FAULT_INJECTED};

// Fixture whose tests start inside an open change operation on manager 0 with nothing queued. A
// test queues items with edit or prim_edit, installs them with run or install, then reads the
// managers and lists back. A test that needs another manager, the clear flag or a second operation
// first calls flush_change_queue and then begin_change.
class Install_test : public Change_test {
  protected:
    // The base SetUp has to come first, since begin_change is called on the tool it provides.
    // Opening the operation here lets a test queue its edits straight away.
    void SetUp() override {
        Change_test::SetUp();
        Core_status status;
        tool->begin_change(status, 0, false);
        ASSERT_TRUE(status.empty());
    }
    // Queues an edit of manager m without the checks of change.
    void edit(std::string const& path, Orvo_prop const& prop, T::CHD_CHANGE_TYPE type, long m = 0) {
        Core_status status;
        tool->change_prop(at(path), prop, false, type, status, m);
        // An ASSERT in a helper returns from the helper only. The calling test runs on after a
        // failed queueing, so later mismatches in the same test may just follow from this one.
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
    }
    // Primitive and parameter edits belong to no object, so the cursor passed is a null one and
    // the type alone tells the two apart. exception_list picks the primitive exception list
    // instead of the primitive list. Unlike edit, this goes through change.
    void prim_edit(Orvo_prop const& prop, T::CHD_CHANGE_TYPE type, bool exception_list) {
        Core_status status;
        tool->change(Orvo_design_cursor(), prop, false, type, status, exception_list, false);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
    }
    // Installs and answers what was printed.
    std::string run(Core_status& status) {
        // The outcome comes back in two ways: the codes through status, the printed failure line
        // as the return value. Tests that don't look at the output call install directly.
        return capture_of(Std_capture::OUT, [&] { install(status); });
    }
    // A missing annotation reads "(none)", which keeps it apart from one that exists with an empty
    // text. The value is read as a string, so tests fetch numeric annotations through annotation()
    // instead.
    std::string text_of(long m, std::string const& path, char const* name) {
        Orvo_prop const* p = annotation(m, path, name);
        return p == nullptr ? "(none)" : p->get_str_value().to_string();
    }
    // Counts the calls of a design data operation without making it fail.
    static void count_calls(char const* point) {
        // The point is armed to fail only at its 1000000th call, which no test reaches, so the
        // calls go through normally while Core_fault::calls tells how many were made.
        Core_fault::arm(point, 1000000, CORE_FAULT_INJECTED, false);
    }
};

// SetUp has opened an operation but queued nothing, and it asked for no clearing, so the install
// has no work. It reports that through the status alone, with no printed line.
TEST_F(Install_test, EmptyQueueTouchesNothing) {
    // The flag is set beforehand so that its survival shows the early exit. An install that does
    // its work resets it, as the clear-only test checks.
    Chd_change_test_peer::set_changes_prepared(*obj, true);
    Core_status status;
    EXPECT_EQ(run(status), "");
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_FAILED, CHD_EMPTY_CHANGE_QUEUE}));
    EXPECT_EQ(status.arg_text(0, 0), "");
    EXPECT_EQ(status.arg_text(1, 0), "");
    EXPECT_EQ(vpt->install_marker, 0);
    EXPECT_TRUE(obj->changes_prepared());

    // No operation at all reads the same.
    tool->flush_change_queue();
    // A new status, so the codes compared below come from this second install alone.
    Core_status none;
    install(none);
    EXPECT_EQ(codes(none), (std::vector<uint32_t>{CHD_FAILED, CHD_EMPTY_CHANGE_QUEUE}));
}

// Asking for the clear is work enough: with no edit queued the install still succeeds, where the
// same queue without the clear flag fails as empty. Only manager 0 is emptied; manager 1 keeps its
// "xyz".
TEST_F(Install_test, ClearOnlyQueueClearsItsManager) {
    tool->flush_change_queue();
    Core_status status;
    tool->begin_change(status, 0, true);
    Chd_change_test_peer::set_changes_prepared(*obj, true);
    // The count runs on over both installs below: 0 after the first, where no object change is
    // pending, and 1 after the second.
    count_calls("orvo.revalidate");
    EXPECT_EQ(run(status), "");
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(vpt->ba_mgr(0)->ba_file_empty());
    EXPECT_EQ(text_of(1, "/U3", "PLAIN"), "xyz");
    EXPECT_EQ(vpt->install_marker, 1);
    EXPECT_FALSE(obj->changes_prepared());
    EXPECT_EQ(Core_fault::calls("orvo.revalidate"), 0);

    // With a pending object change the viewpoint is revalidated.
    vpt->object_change_list().add(at("/H1"));
    // Read after the first install, so any growth belongs to the second one.
    long rebuilds = vpt->rebuild_count();
    // The queue was not flushed, so the same clear-only operation is installed again, this time
    // with /H1 in the object change list.
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(Core_fault::calls("orvo.revalidate"), 1);
    EXPECT_GT(vpt->rebuild_count(), rebuilds);
}

// The clear comes before the queued edits, and its failure ends the install. The fixture has
// managers 0 to 2, so 7 and -1 fail by themselves, while manager 0 needs an injected fault.
TEST_F(Install_test, ClearFailures) {
    struct Case {
        long m;
        char const* fault;  // or null
        char const* line;
        std::vector<uint32_t> codes;
    };
    Case const cases[] = {
        {0, "orvo.clear_ba", "CHD failed to CLEAR BA : 0\n", INJECTED_FAILURE},
        {7, nullptr, "CHD failed to CLEAR BA : 7\n", {CHD_FAILED, ORVO_BAD_BA_INDEX}},
        {-1, nullptr, "CHD failed to CLEAR BA : -1\n", {CHD_FAILED, ORVO_BAD_BA_INDEX}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.m);
        // Drops the fault armed by an earlier row, so that the rows without a fault get their code
        // from the bad index itself.
        Core_fault::reset();
        if (c.fault != nullptr)
            Core_fault::arm(c.fault, 1, CORE_FAULT_INJECTED, false);
        tool->flush_change_queue();
        Core_status status;
        tool->begin_change(status, c.m, true);
        // This edit is for manager 0 whatever manager is to be cleared, so in the rows with a bad
        // index it could be applied on its own. That it is missing afterwards shows that the
        // install stopped at the clear.
        edit("/U1", Orvo_prop::make_str("LABEL", "x"), T::CHD_CHANGE_PROP);
        EXPECT_EQ(run(status), c.line);
        EXPECT_EQ(codes(status), c.codes);
        EXPECT_EQ(text_of(0, "/U1", "LABEL"), "(none)");  // nothing applied after it
        EXPECT_FALSE(vpt->ba_mgr(0)->ba_file_empty());
    }
}

// An item counts as the clear marker only when it has both the name "cd__clear_ba" and a null
// value. The install passes over it without writing an annotation on the root or reporting an
// error.
TEST_F(Install_test, MarkerItemIsSkipped) {
    Orvo_design_cursor root = vpt->root_design_cursor();
    Orvo_prop marker = Orvo_prop::make_null("cd__clear_ba");
    // Appended directly to the queue, not through change or change_prop, to place an item of
    // exactly this form there.
    obj->append_change(root, marker, marker, false, T::CHD_ADD_PROP, true, false, 0);
    // The same name with another value type is an ordinary edit.
    edit("/U1", Orvo_prop::make_str("cd__clear_ba", "kept"), T::CHD_ADD_PROP);
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(text_of(0, "/", "cd__clear_ba"), "(none)");
    EXPECT_EQ(text_of(0, "/U1", "cd__clear_ba"), "kept");
}

// Add and change end alike: the value is written as an annotation of the item's manager, and the
// design object keeps its own property. LABEL then reads "second" through the cursor while the
// object's own list still holds "first".
TEST_F(Install_test, AddAndChangeBecomeAnnotations) {
    edit("/U1", Orvo_prop::make_str("LABEL", "second"), T::CHD_CHANGE_PROP);
    // The item's own manager decides where the annotation goes: this one lands in manager 1
    // although the operation was begun for manager 0.
    edit("/U2", Orvo_prop::make_int("WIDTH", 3), T::CHD_ADD_PROP, 1);
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(text_of(0, "/U1", "LABEL"), "second");
    ASSERT_NE(annotation(1, "/U2", "WIDTH"), nullptr);
    EXPECT_EQ(annotation(1, "/U2", "WIDTH")->get_int_value(), 3);
    // Holds only the name to look up; get_unevaluated_prop fills in the value, and the annotation
    // wins over the object's own property.
    Orvo_prop read("LABEL");
    ASSERT_TRUE(at("/U1").get_unevaluated_prop(read, false));
    EXPECT_EQ(read.get_str_value().to_string(), "second");
    // The object's own property is not touched.
    EXPECT_EQ(at("/U1").prop_list()->find("LABEL")->get_str_value().to_string(), "first");
}

// The delete rule without "QEL_LMS_UR_AUTO".
TEST_F(Install_test, DeleteRule) {
    // A null value stands for the variable being unset, which keeps the later-manager search off.
    // What remains depends on manager 0 alone: an annotation with an ordinary, empty or
    // "<deleted>" text is removed, while a missing one or "<annot_deleted>" leads to an annotation
    // being written.
    Env_scope env("QEL_LMS_UR_AUTO", nullptr);
    edit("/U2", Orvo_prop("NETTYPE"), T::CHD_DELETE_PROP);  // no annotation list
    edit("/U1", Orvo_prop("LABEL"), T::CHD_DELETE_PROP);    // list without the property
    edit("/U3", Orvo_prop("WIRE"), T::CHD_DELETE_PROP);     // "<annot_deleted>"
    edit("/U3", Orvo_prop("PLAIN"), T::CHD_DELETE_PROP);    // an ordinary annotation
    edit("/U3", Orvo_prop("GONE"), T::CHD_DELETE_PROP);     // "<deleted>"
    edit("/U3", Orvo_prop("EMPTY"), T::CHD_DELETE_PROP);    // an annotation without a text
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();

    // These two had no annotation to remove, so the deletion itself had to be recorded as one;
    // otherwise the object's own property would still show through.
    ASSERT_NE(annotation(0, "/U2", "NETTYPE"), nullptr);
    ASSERT_NE(annotation(0, "/U1", "LABEL"), nullptr);
    ASSERT_NE(annotation(0, "/U1", "CAP"), nullptr);  // the list's other annotation stays
    // WIRE was "<annot_deleted>" before, so it is not removed like its neighbours but rewritten
    // with the text of Orvo_prop::deleted_str.
    Orvo_prop const* wire = annotation(0, "/U3", "WIRE");
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(wire->prop_type(), 0x4000);
    EXPECT_EQ(wire->get_str_value().to_string(), Orvo_prop::deleted_str);
    EXPECT_EQ(annotation(0, "/U3", "PLAIN"), nullptr);
    EXPECT_EQ(annotation(0, "/U3", "GONE"), nullptr);
    EXPECT_EQ(annotation(0, "/U3", "EMPTY"), nullptr);
    EXPECT_EQ(text_of(1, "/U3", "PLAIN"), "xyz");  // other managers are not touched
}

// Only "enable" and "ENABLE" turn the later-manager search on: then a deletion whose text is
// a deletion text and that a later manager shadows is written as an annotation.
TEST_F(Install_test, UrAutoSpellings) {
    struct Case {
        char const* value;
        bool enabled;
    };
    // The spelling must match exactly: neither another mix of case nor a longer word that begins
    // with "enable" will do, and an empty value counts as off.
    Case const cases[] = {{"enable", true},   {"ENABLE", true}, {"Enable", false},
                          {"enabled", false}, {"", false},      {nullptr, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        Env_scope env("QEL_LMS_UR_AUTO", c.value);
        // Each row's install removes or rewrites this annotation, so it is put back first. The
        // shadowing one is the fixture's own /U3 PLAIN in manager 1, which no row touches.
        vpt->ba_mgr(0)->set_prop("/U3", Orvo_prop::make_str("PLAIN", "abc"));
        tool->flush_change_queue();
        Core_status status;
        tool->begin_change(status, 0, false);
        edit("/U3", Orvo_prop::make_str("PLAIN", "<deleted>"), T::CHD_DELETE_PROP);
        install(status);
        EXPECT_TRUE(status.empty());
        EXPECT_EQ(text_of(0, "/U3", "PLAIN"), c.enabled ? "<deleted>" : "(none)");
    }
}

// The search looks through the managers after the edited one for an annotation with the same path
// and the same name. If it finds one and the deletion carries a deletion text, that text is
// written to manager 0 so that the later value stays hidden; in the other cases manager 0's
// annotation is just removed.
TEST_F(Install_test, LaterManagerSearch) {
    Env_scope env("QEL_LMS_UR_AUTO", "enable");
    Orvo_ba_mgr__Ref layout = vpt->ba_mgr(1);
    Orvo_ba_mgr__Ref spare = vpt->ba_mgr(2);
    struct Case {
        char const* what;
        Orvo_prop deletion;
        bool layout_annotates;  // /U3 PLAIN in manager 1
        bool spare_annotates;   // /U3 PLAIN in manager 2
        char const* expected;   // manager 0's /U3 PLAIN afterwards
        long scans;             // back-annotation scanners built
    };
    // One scanner is built in every row, whether the first later manager shadows, the second does,
    // or none. Even a deletion with "zz" or with no value costs that one scan, though its outcome
    // is a plain removal.
    Case const cases[] = {
        {"next manager shadows", Orvo_prop::make_str("PLAIN", "<annot_deleted>"), true, false,
         "<annot_deleted>", 1},
        {"first shadowing manager ends the search", Orvo_prop::make_str("PLAIN", "<deleted>"), true,
         true, "<deleted>", 1},
        {"empty manager is passed by", Orvo_prop::make_str("PLAIN", "<deleted>"), false, true,
         "<deleted>", 1},
        {"nothing shadows", Orvo_prop::make_str("PLAIN", "<deleted>"), false, false, "(none)", 1},
        {"not a deletion text", Orvo_prop::make_str("PLAIN", "zz"), true, false, "(none)", 1},
        {"no value", Orvo_prop("PLAIN"), true, false, "(none)", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts its count afresh; without this the scans of earlier rows would add up
        // and the comparison with c.scans would fail.
        Core_fault::reset();
        count_calls("orvo.ba_scnr");
        vpt->ba_mgr(0)->set_prop("/U3", Orvo_prop::make_str("PLAIN", "abc"));
        // Manager 1 comes from the fixture with /U3 PLAIN set, so both later managers are emptied
        // before the row adds what it needs.
        layout->clear();
        spare->clear();
        if (c.layout_annotates)
            layout->set_prop("/U3", Orvo_prop::make_str("PLAIN", "l"));
        if (c.spare_annotates)
            spare->set_prop("/U3", Orvo_prop::make_str("PLAIN", "s"));
        // Annotations of other objects, or of other names, never shadow.
        spare->set_prop("/U2", Orvo_prop::make_str("PLAIN", "other object"));
        // Both decoys are present in every row. In the "nothing shadows" row manager 2 is
        // therefore not empty, and the search has to reject one entry by its path and the other by
        // its name.
        spare->set_prop("/U3", Orvo_prop::make_str("OTHER", "other name"));
        tool->flush_change_queue();
        Core_status status;
        tool->begin_change(status, 0, false);
        edit("/U3", c.deletion, T::CHD_DELETE_PROP);
        install(status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        EXPECT_EQ(text_of(0, "/U3", "PLAIN"), c.expected);
        EXPECT_EQ(Core_fault::calls("orvo.ba_scnr"), c.scans);
    }
}

// Paths past the 256 characters of a local buffer are compared whole.
TEST_F(Install_test, LaterManagerSearchOnALongPath) {
    Env_scope env("QEL_LMS_UR_AUTO", "enable");
    vpt->ba_mgr(0)->set_prop(Core_rstr(long_path()), Orvo_prop::make_str("PLAIN", "abc"));
    // A path that agrees with the long one in its first 256 characters does not shadow.
    vpt->ba_mgr(1)->set_prop(Core_rstr(long_path().substr(0, 257)),
                             Orvo_prop::make_str("PLAIN", "prefix"));
    // Manager 1 holds only the shortened path. A comparison cut off at 256 characters would take
    // it for a match and leave "<deleted>" in manager 0 instead of nothing.
    edit(long_path(), Orvo_prop::make_str("PLAIN", "<deleted>"), T::CHD_DELETE_PROP);
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(text_of(0, long_path(), "PLAIN"), "(none)");

    // The first install removed this annotation, so it is set again. Manager 1 still holds the
    // shortened path, so the search has to pass it and find the full path in manager 2.
    vpt->ba_mgr(0)->set_prop(Core_rstr(long_path()), Orvo_prop::make_str("PLAIN", "abc"));
    vpt->ba_mgr(2)->set_prop(Core_rstr(long_path()), Orvo_prop::make_str("PLAIN", "later"));
    tool->flush_change_queue();
    tool->begin_change(status, 0, false);
    edit(long_path(), Orvo_prop::make_str("PLAIN", "<deleted>"), T::CHD_DELETE_PROP);
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(text_of(0, long_path(), "PLAIN"), "<deleted>");
}

// An annotation that already reads "<deleted>" is removed without any search.
TEST_F(Install_test, DeletedAnnotationWithUrAutoIsOnlyRemoved) {
    // The search is switched on and manager 1 does shadow GONE, so only the text already in
    // manager 0 can explain that no scanner is built and nothing is written.
    Env_scope env("QEL_LMS_UR_AUTO", "ENABLE");
    vpt->ba_mgr(1)->set_prop("/U3", Orvo_prop::make_str("GONE", "later"));
    count_calls("orvo.ba_scnr");
    edit("/U3", Orvo_prop::make_str("GONE", "<deleted>"), T::CHD_DELETE_PROP);
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(annotation(0, "/U3", "GONE"), nullptr);
    EXPECT_EQ(Core_fault::calls("orvo.ba_scnr"), 0);
}

// The scanner's failure is reported by the delete that follows it; with one manager there is
// no scan to fail.
TEST_F(Install_test, ScannerFailureAndSingleManager) {
    Env_scope env("QEL_LMS_UR_AUTO", "enable");
    // The scanner has no failure line of its own: the injected code comes out under the DELETE
    // PROPERTY line of the item being deleted.
    Core_fault::arm("orvo.ba_scnr", 1, CORE_FAULT_INJECTED, true);
    edit("/U3", Orvo_prop::make_str("PLAIN", "<deleted>"), T::CHD_DELETE_PROP);
    Core_status status;
    EXPECT_EQ(run(status), "CHD failed to DELETE PROPERTY : PLAIN\n");
    EXPECT_EQ(codes(status), INJECTED_FAILURE);

    Core_status scratch;
    // The highest index goes first, so index 1 still names the same manager in the next call.
    vpt->remove_ba(vpt->ba_mgr(2), scratch);
    vpt->remove_ba(vpt->ba_mgr(1), scratch);
    ASSERT_TRUE(scratch.empty());
    ASSERT_EQ(vpt->ba_mgr_count(), 1);
    // Sets a known text again, so that the missing annotation at the end is the work of the second
    // install.
    vpt->ba_mgr(0)->set_prop("/U3", Orvo_prop::make_str("PLAIN", "abc"));
    tool->flush_change_queue();
    Core_status again;
    tool->begin_change(again, 0, false);
    edit("/U3", Orvo_prop::make_str("PLAIN", "<deleted>"), T::CHD_DELETE_PROP);
    install(again);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(annotation(0, "/U3", "PLAIN"), nullptr);
    // There was no reset in between, so the count covers both installs, and the one with a single
    // manager added nothing to it.
    EXPECT_EQ(Core_fault::calls("orvo.ba_scnr"), 1);  // only the first install scanned
}

// Primitive edits go to one of two separate lists and parameter edits to the viewpoint's global
// parameters. TECH is changed in the exception list and deleted from the primitive list in the
// same operation, and neither edit affects the other.
TEST_F(Install_test, PrimitiveAndParameterEdits) {
    prim_edit(Orvo_prop::make_str("TECH2", "ecl"), T::CHD_ADD_PRIM_PROP, false);
    prim_edit(Orvo_prop::make_str("TECH", "nmos"), T::CHD_CHANGE_PRIM_PROP, true);
    prim_edit(Orvo_prop("TECH"), T::CHD_DELETE_PRIM_PROP, false);
    prim_edit(Orvo_prop::make_real("VDD", 5.0), T::CHD_CHANGE_PARAM, false);
    prim_edit(Orvo_prop::make_real("VSS", 0.0), T::CHD_ADD_PARAM, false);
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(vpt->primitive_list().find("TECH2")->get_str_value().to_string(), "ecl");
    EXPECT_EQ(vpt->primitive_list().find("TECH"), nullptr);
    EXPECT_EQ(vpt->primitive_exception_list().find("TECH")->get_str_value().to_string(), "nmos");
    // Two edits for the primitive list, the new TECH2 and the deleted TECH, and one for the
    // exception list, the changed TECH. The parameter edits count in neither.
    EXPECT_EQ(vpt->primitive_list_edits(), 2);
    EXPECT_EQ(vpt->primitive_exception_list_edits(), 1);
    EXPECT_EQ(vpt->global_params().find("VDD")->get_real_value(), 5.0);
    EXPECT_NE(vpt->global_params().find("VSS"), nullptr);
    EXPECT_EQ(text_of(0, "/", "TECH2"), "(none)");  // no annotation for these

    // A parameter edit the viewpoint refuses does not fail the install: its line is printed,
    // later items are applied, and the refusal is reported when the operation ends (the
    // phases tests).
    struct Refused {
        T::CHD_CHANGE_TYPE type;
        char const* fault;
        char const* line;
    } const refused[] = {
        {T::CHD_ADD_PARAM, "orvo.add_global_param", "CHD failed to ADD PARAMETER : VDD\n"},
        {T::CHD_DELETE_PARAM, "orvo.delete_global_param", "CHD failed to DELETE PARAMETER : VDD\n"},
        {T::CHD_CHANGE_PARAM, "orvo.change_global_param", "CHD failed to CHANGE PARAMETER : VDD\n"},
    };
    for (Refused const& r : refused) {
        SCOPED_TRACE(r.fault);
        tool->flush_change_queue();
        Core_status again;
        tool->begin_change(again, 0, false);
        // VDD is 5.0 from the install above. The refused edit would make it 7.0 or remove it, so
        // reading 5.0 afterwards shows that none of the three types took effect.
        prim_edit(Orvo_prop::make_real("VDD", 7.0), r.type, false);
        prim_edit(Orvo_prop::make_str("TECH3", "ttl"), T::CHD_ADD_PRIM_PROP, false);
        // Armed after queueing and right before the install, so that the first call counted is one
        // the install makes.
        Core_fault::arm(r.fault, 1, CORE_FAULT_INJECTED, false);
        EXPECT_EQ(run(again), r.line);
        EXPECT_TRUE(again.empty()) << codes(again).size();
        EXPECT_EQ(vpt->global_params().find("VDD")->get_real_value(), 5.0);
        EXPECT_NE(vpt->primitive_list().find("TECH3"), nullptr);
        // Takes TECH3 out again, so that the next row finds it only if its own install went on
        // past the refused parameter.
        vpt->primitive_list().delete_prop(Orvo_prop_name("TECH3"), nullptr);
    }

    // Deleting a parameter that is already gone is no refusal: nothing is printed.
    tool->flush_change_queue();
    Core_status twice;
    tool->begin_change(twice, 0, false);
    // VSS was added by the first install of this test. The first deletion removes it, and the
    // second, in the same operation, finds nothing to delete.
    prim_edit(Orvo_prop("VSS"), T::CHD_DELETE_PARAM, false);
    prim_edit(Orvo_prop("VSS"), T::CHD_DELETE_PARAM, false);
    EXPECT_EQ(run(twice), "");
    EXPECT_TRUE(twice.empty());
    EXPECT_EQ(vpt->global_params().find("VSS"), nullptr);
}

// Each edit type's failure line, driven through the design data operation it calls.
TEST_F(Install_test, FailureLines) {
    struct Case {
        T::CHD_CHANGE_TYPE type;
        char const* path;  // null: a primitive edit
        Orvo_prop prop;
        bool exception_list;
        char const* fault;
        char const* line;
    };
    // The rows also show which operation each type ends in. Add and change both call add_ba_prop.
    // A deletion calls delete_ba_prop for the ordinary PLAIN, but add_ba_prop for NETTYPE, which
    // has no annotation, and for WIRE, which reads "<annot_deleted>".
    Case const cases[] = {
        {T::CHD_ADD_PROP, "/U1", Orvo_prop::make_str("NEW", "v"), false, "orvo.add_ba_prop",
         "CHD failed to ADD PROPERTY : NEW\n"},
        {T::CHD_CHANGE_PROP, "/U1", Orvo_prop::make_str("LABEL", "v"), false, "orvo.add_ba_prop",
         "CHD failed to CHANGE PROPERTY : LABEL\n"},
        {T::CHD_DELETE_PROP, "/U2", Orvo_prop("NETTYPE"), false, "orvo.add_ba_prop",
         "CHD failed to DELETE PROPERTY : NETTYPE\n"},
        {T::CHD_DELETE_PROP, "/U3", Orvo_prop("PLAIN"), false, "orvo.delete_ba_prop",
         "CHD failed to DELETE PROPERTY : PLAIN\n"},
        {T::CHD_DELETE_PROP, "/U3", Orvo_prop("WIRE"), false, "orvo.add_ba_prop",
         "CHD failed to DELETE PROPERTY : WIRE\n"},
        {T::CHD_ADD_PRIM_PROP, nullptr, Orvo_prop::make_str("TECH2", "x"), false,
         "orvo.primitive_list_altered", "CHD failed to ADD PRIM PROPERTY : TECH2\n"},
        {T::CHD_DELETE_PRIM_PROP, nullptr, Orvo_prop("TECH"), true,
         "orvo.primitive_exception_list_altered", "CHD failed to DELETE PRIM PROPERTY : TECH\n"},
        {T::CHD_CHANGE_PRIM_PROP, nullptr, Orvo_prop::make_str("TECH", "x"), false,
         "orvo.primitive_list_altered", "CHD failed to CHANGE PRIM PROPERTY : TECH\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        Core_fault::reset();
        tool->flush_change_queue();
        Core_status status;
        tool->begin_change(status, 0, false);
        // Object edits need a cursor and primitive edits a list, so the null path chooses the
        // helper that queues the row's item.
        if (c.path != nullptr) {
            edit(c.path, c.prop, c.type);
        } else {
            prim_edit(c.prop, c.type, c.exception_list);
        }
        Core_fault::arm(c.fault, 1, CORE_FAULT_INJECTED, false);
        EXPECT_EQ(run(status), c.line);
        EXPECT_EQ(codes(status), INJECTED_FAILURE);
        EXPECT_EQ(status.arg_text(0, 0), "");
    }
}

// Revalidation follows the edits, so its failure comes too late to hold them back: LABEL already
// reads "x". The status has a code of its own for this step between the general failure and the
// cause.
TEST_F(Install_test, RevalidationFailure) {
    edit("/U1", Orvo_prop::make_str("LABEL", "x"), T::CHD_CHANGE_PROP);
    // Without a pending object change the install would not revalidate at all, and the armed fault
    // would never be met.
    vpt->object_change_list().add(at("/H1"));
    Core_fault::arm("orvo.revalidate", 1, CORE_FAULT_INJECTED, false);
    Core_status status;
    EXPECT_EQ(run(status), "CHD failed to REVALIDATE viewpoint \n");
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{CHD_FAILED, CHD_REVALIDATE_FAILED, CORE_FAULT_INJECTED}));
    EXPECT_EQ(text_of(0, "/U1", "LABEL"), "x");
}

// Items whose cursor is to become invalid are applied, then leave the queue after success; a
// failure part-way leaves what was applied, applies nothing more and removes nothing.
class Invalid_items_test : public Install_test {
  protected:
    // The order of the four items matters to the tests: DELAY is item 0 and the only one below
    // /H1, LABEL is item 1, NETTYPE item 2 and NEW item 3.
    void SetUp() override {
        Install_test::SetUp();
        edit("/H1/U1", Orvo_prop::make_real("DELAY", 2.0), T::CHD_CHANGE_PROP);
        edit("/U1", Orvo_prop::make_str("LABEL", "x"), T::CHD_CHANGE_PROP);
        edit("/U2", Orvo_prop::make_str("NETTYPE", "pwr"), T::CHD_CHANGE_PROP);
        edit("/U1", Orvo_prop::make_str("NEW", "v"), T::CHD_ADD_PROP);
        // What pre-notification does: record the changed object, prepare validity checks.
        vpt->object_change_list().add(at("/H1"));
        // Called once /H1 is in the change list and the items are queued. From here on item 0
        // answers true to to_be_invalid, because its object lies below /H1.
        vpt->prepare_for_validity_checks();
    }
};

TEST_F(Invalid_items_test, RemovedAfterSuccess) {
    long rebuilds = vpt->rebuild_count();
    Core_status status;
    install(status);
    EXPECT_TRUE(status.empty());
    EXPECT_GT(vpt->rebuild_count(), rebuilds);
    EXPECT_EQ(annotation(0, "/H1/U1", "DELAY")->get_real_value(), 2.0);
    // Four items less the one below /H1. The others close up in their old order, so LABEL moves
    // from index 1 to index 0.
    ASSERT_EQ(queued(), 3);
    for (long i = 0; i < 3; ++i) EXPECT_FALSE(queue()->item(i)->to_be_invalid());
    EXPECT_EQ(queue()->item(0)->new_prop().get_prop_name(), Orvo_prop_name("LABEL"));
}

TEST_F(Invalid_items_test, FailureOnTheThirdItem) {
    // Each of the four items makes one add_ba_prop call, so the third call belongs to NETTYPE:
    // DELAY and LABEL are in place by then, and NEW is never tried.
    Core_fault::arm("orvo.add_ba_prop", 3, CORE_FAULT_INJECTED, false);
    count_calls("orvo.revalidate");
    Core_status status;
    EXPECT_EQ(run(status), "CHD failed to CHANGE PROPERTY : NETTYPE\n");
    EXPECT_EQ(codes(status), INJECTED_FAILURE);
    EXPECT_EQ(annotation(0, "/H1/U1", "DELAY")->get_real_value(), 2.0);
    EXPECT_EQ(text_of(0, "/U1", "LABEL"), "x");
    EXPECT_EQ(text_of(0, "/U2", "NETTYPE"), "(none)");
    EXPECT_EQ(text_of(0, "/U1", "NEW"), "(none)");
    EXPECT_EQ(Core_fault::calls("orvo.revalidate"), 0);
    // Items leave the queue only after a successful install, so all four are still there,
    // including item 0 with its mark.
    ASSERT_EQ(queued(), 4);
    EXPECT_TRUE(queue()->item(0)->to_be_invalid());
}

// Edits the operation cannot address fail with a code of their own; nothing after them is done.
TEST_F(Install_test, UnaddressableItems) {
    struct Case {
        char const* what;
        long m;
        bool null_cursor;
        std::vector<uint32_t> codes;
    };
    Case const cases[] = {
        {"manager past the end", 3, false, {CHD_FAILED, ORVO_BAD_BA_INDEX}},
        {"negative manager", -2, false, {CHD_FAILED, ORVO_BAD_BA_INDEX}},
        {"null cursor", 0, true, {CHD_FAILED, ORVO_NULL_CURSOR}},
    };
    // With managers 0 to 2, index 3 is the first one past the end. Each row queues one item that
    // cannot be addressed and then a good one for /U2, whose absence shows that the install
    // stopped.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        tool->flush_change_queue();
        Core_status status;
        tool->begin_change(status, 0, false);
        Orvo_prop prop = Orvo_prop::make_str("LABEL", "x");
        // append_change queues the item as given, so the bad index or the null cursor is met only
        // when the item is installed.
        obj->append_change(c.null_cursor ? Orvo_design_cursor() : at("/U1"), Orvo_prop("LABEL"),
                           prop, false, T::CHD_ADD_PROP, false, false, c.m);
        edit("/U2", Orvo_prop::make_str("AFTER", "y"), T::CHD_ADD_PROP);
        EXPECT_EQ(run(status), "CHD failed to ADD PROPERTY : LABEL\n");
        EXPECT_EQ(codes(status), c.codes);
        EXPECT_EQ(text_of(0, "/U2", "AFTER"), "(none)");
        if (!c.null_cursor) {
            // Entry 1 of the status is the ORVO_BAD_BA_INDEX one, and its first argument is the
            // index that was asked for. The null cursor row has a different code there, so it is
            // left out.
            EXPECT_EQ(status.arg_long(1, 0), c.m);
        }
    }
}

}  // namespace
}  // namespace change_test
