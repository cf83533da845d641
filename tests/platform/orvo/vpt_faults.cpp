// Primitive lists, global parameters, property-name tables, and every fault point of the
// design data operations.
#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace {

TEST(VptLists, PrimitiveListsParametersAndNameTables) {
    Tree_design d;
    Core_status st;
    // Setting the property and reporting the change are separate steps. The two lists have
    // separate counters: one report gives 1 here, two reports give 2 for the exception list.
    d.vpt->primitive_list().set_orvo_prop(Orvo_prop::make_str("MODEL", "inv"));
    d.vpt->primitive_list_altered(st);
    d.vpt->primitive_exception_list_altered(st);
    d.vpt->primitive_exception_list_altered(st);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(d.vpt->primitive_list_edits(), 1);
    EXPECT_EQ(d.vpt->primitive_exception_list_edits(), 2);

    Orvo_prop vdd0 = Orvo_prop::make_real("VDD", 1.2);
    EXPECT_TRUE(d.vpt->add_global_param(vdd0, true));
    Orvo_prop vdd = Orvo_prop::make_real("VDD", 1.8);
    EXPECT_TRUE(d.vpt->add_global_param(vdd, true));  // an add of an existing one replaces it
    EXPECT_DOUBLE_EQ(d.vpt->global_params().find("VDD")->get_real_value(), 1.8);
    EXPECT_EQ(d.vpt->global_params().count(), 1);
    Orvo_prop vdd2 = Orvo_prop::make_real("VDD", 3.3);
    EXPECT_TRUE(d.vpt->change_global_param(vdd2, true));
    EXPECT_DOUBLE_EQ(d.vpt->global_params().find("VDD")->get_real_value(), 3.3);
    EXPECT_TRUE(d.vpt->delete_global_param("VDD", true));
    // The answer tells whether there was something to delete, so a second delete of the same name
    // is false.
    EXPECT_FALSE(d.vpt->delete_global_param("VDD", true));
    Orvo_prop fresh = Orvo_prop::make_int("N", 2);
    EXPECT_TRUE(d.vpt->change_global_param(fresh, true));  // a change of an absent one adds it
    EXPECT_EQ(d.vpt->global_params().count(), 1);

    d.vpt->add_connectivity_sensitive_prop("NET_CLASS");
    EXPECT_TRUE(d.vpt->connectivity_sensitive_prop("NET_CLASS"));
    EXPECT_TRUE(d.vpt->connectivity_sensitive_prop(Orvo_prop_name("NET_CLASS")));
    EXPECT_FALSE(d.vpt->connectivity_sensitive_prop("DELAY"));
    // A default-constructed name stands for no property and must not match, even though the table
    // is not empty.
    EXPECT_FALSE(d.vpt->connectivity_sensitive_prop(Orvo_prop_name()));

    // This table is reached without an object, so it outlives a single design. It is emptied
    // before and after use to keep entries from passing between tests.
    Orvo::clear_sld_props();
    Orvo::add_sld_prop("SLD_X");
    EXPECT_TRUE(Orvo::is_sld_prop("SLD_X"));
    EXPECT_TRUE(Orvo::is_sld_prop(Orvo_prop_name("SLD_X")));
    EXPECT_FALSE(Orvo::is_sld_prop(Orvo_prop_name()));
    Orvo::clear_sld_props();
    EXPECT_FALSE(Orvo::is_sld_prop("SLD_X"));
    // Repeated calls give the same heap, which is also the one the static pointer holds.
    EXPECT_EQ(Orvo::make_generic_heap(), Orvo::make_generic_heap());
    EXPECT_EQ(Orvo::generic_heap_p, Orvo::make_generic_heap());
}

// Handed to arm and compared with the status afterwards, so a failure for some other reason is
// told apart from the armed one.
uint32_t const CODE = 0x7C01FF01;

// The run function is called twice on the same design, first armed and then not. Its answer is
// checked the first time alone, so it may describe the state after a single run, but it must be
// able to run again.
struct Fault_case {
    char const* point;
    // Runs the operation; answers true when its effect is absent (the operation failed the way
    // its real failure would).
    std::function<bool(Tree_design&, Core_status&)> run;
    // What the next, unarmed call leaves in its status.
    uint32_t again_code = 0;
};

TEST(VptFaults, EveryPointFailsItsOperationWithTheArmedCode) {
    Fault_case const cases[] = {
        {"orvo.clear_ba",
         [](Tree_design& d, Core_status& s) {
             // The manager needs an annotation first; otherwise a clear that failed and one that
             // worked would both leave it empty.
             d.ba0->set_prop("/I1", Orvo_prop::make_str("A", "1"));
             d.vpt->clear_ba(d.ba0, s);
             return !d.ba0->ba_file_empty();
         }},
        {"orvo.add_ba",
         [](Tree_design& d, Core_status& s) {
             d.vpt->add_ba(Orvo_ba_mgr__Ref(new Orvo_ba_mgr("/ba/x")), s, -1,
                           Orvo_design_viewpoint::BA_WRITE);
             // The fixture attaches two managers, so a count of 2 means that nothing was added
             // here, and in the next case that nothing was removed.
             return d.vpt->ba_mgr_count() == 2;
         }},
        {"orvo.remove_ba",
         [](Tree_design& d, Core_status& s) {
             d.vpt->remove_ba(d.ba1, s);
             return d.vpt->ba_mgr_count() == 2;
         }},
        {"orvo.add_ba_prop",
         [](Tree_design& d, Core_status& s) {
             Orvo_design_cursor c = d.at("/I1");
             Orvo_prop p = Orvo_prop::make_str("A", "1");
             // Index 0 is the fixture's first manager, which is why its file is the one checked
             // for the missing property.
             c.link()->add_ba_prop(p, s, 0, &c);
             return d.ba0->ba_file_empty();
         }},
        {"orvo.delete_ba_prop",
         [](Tree_design& d, Core_status& s) {
             d.ba0->set_prop("/I1", Orvo_prop::make_str("A", "1"));
             Orvo_design_cursor c = d.at("/I1");
             c.link()->delete_ba_prop("A", s, 0, &c);
             return !d.ba0->ba_file_empty();
         }},
        {"orvo.primitive_list_altered",
         [](Tree_design& d, Core_status& s) {
             d.vpt->primitive_list_altered(s);
             return d.vpt->primitive_list_edits() == 0;
         }},
        {"orvo.primitive_exception_list_altered",
         [](Tree_design& d, Core_status& s) {
             d.vpt->primitive_exception_list_altered(s);
             return d.vpt->primitive_exception_list_edits() == 0;
         }},
        {"orvo.revalidate",
         [](Tree_design& d, Core_status& s) {
             // Taken before the rebuild as a witness: a rebuild that goes through invalidates the
             // cursors held from before, so one that is still valid shows the tree was left alone.
             Orvo_design_cursor g1 = d.at("/I1/G1");
             d.vpt->object_change_list().add_root();
             d.vpt->revalidate(s, true);
             d.vpt->object_change_list().clear(true);
             return g1.is_valid();
         }},
        {"orvo.prepare_for_edits",
         [](Tree_design& d, Core_status& s) {
             d.vpt->add_stale_reference(d.alu);
             d.vpt->prepare_for_edits(s, true);
             return true;  // it only checks
         }},
        {"orvo.apply_edits",
         [](Tree_design& d, Core_status& s) {
             // The touch gets its own status, so that the one under test carries nothing but the
             // outcome of apply_edits.
             Core_status w;
             d.store.touch(d.alu->do_pathname(), w);
             d.vpt->add_stale_reference(d.alu);
             d.vpt->apply_edits(s, true);
             // The stale reference must still be waiting after the failure, so that the edits can
             // be applied by a later call.
             return d.vpt->stale_references().count() == 1;
         }},
        {"orvo.hier_ref",
         [](Tree_design& d, Core_status& s) {
             return d.vpt->hier_ref("/I1", s, Orvo_design_cursor::NULL_DC, 2).is_null();
         }},
        {"orvo.ba_scnr",
         [](Tree_design& d, Core_status& s) {
             // A path that leads nowhere makes success visible: a finished walk would count 1, so
             // 0 means it stopped early. It is also why the unarmed call reports ORVO_DETACHED_BA
             // instead of no error.
             d.ba0->set_prop("/NOWHERE", Orvo_prop::make_str("A", "1"));
             d.vpt->attempt_ba_reattachment(s);  // scans each manager
             return d.vpt->detached_ba_count() == 0;
         },
         ORVO_DETACHED_BA},
        {"orvo.attempt_ba_reattachment",
         [](Tree_design& d, Core_status& s) {
             d.ba0->set_prop("/NOWHERE", Orvo_prop::make_str("A", "1"));
             d.vpt->attempt_ba_reattachment(s);
             return d.vpt->detached_ba_count() == 0;
         },
         ORVO_DETACHED_BA},
    };
    for (Fault_case const& c : cases) {
        SCOPED_TRACE(c.point);
        Core_fault_scope scope;
        // The design is built before the point is armed. Its constructor attaches two managers
        // itself, and the first of those calls would otherwise use up the fault meant for the
        // operation under test.
        Tree_design d;
        // The arguments ask for the first call of the point to fail, with CODE, and with false for
        // that call alone.
        ASSERT_TRUE(Core_fault::arm(c.point, 1, CODE, false));
        Core_status st;
        EXPECT_TRUE(c.run(d, st));
        EXPECT_EQ(st.code(), CODE);
        EXPECT_EQ(Core_fault::fired(c.point), 1);
        // Armed once: the next call goes through.
        Core_status again;
        c.run(d, again);
        EXPECT_EQ(again.code(), c.again_code) << std::hex << again.code();
    }
}

TEST(VptFaults, ParameterEditsAreRefusedWithoutAStatus) {
    char const* const points[] = {"orvo.add_global_param", "orvo.delete_global_param",
                                  "orvo.change_global_param"};
    for (char const* point : points) {
        SCOPED_TRACE(point);
        Core_fault_scope scope;
        Tree_design d;
        Orvo_prop p = Orvo_prop::make_int("P", 1);
        // Put straight into the list, so the parameter is in place without passing through the
        // points being tested.
        d.vpt->global_params().set_orvo_prop(p);
        ASSERT_TRUE(Core_fault::arm(point, 1, CODE, true));
        // The values are chosen so that one set of checks serves all three edits. An add that
        // slipped through would make the count 2, a delete would make it 0, and a change would
        // turn the value of P from 1 to 2.
        Orvo_prop q = Orvo_prop::make_int("P", 2);
        Orvo_prop r = Orvo_prop::make_int("R", 2);
        bool ok = std::string(point) == "orvo.add_global_param" ? d.vpt->add_global_param(r, true)
                  : std::string(point) == "orvo.delete_global_param"
                      ? d.vpt->delete_global_param("P", true)
                      : d.vpt->change_global_param(q, true);
        // These edits take no status, so the returned bool is the one sign of the refusal and the
        // armed code is not seen.
        EXPECT_FALSE(ok);
        EXPECT_EQ(d.vpt->global_params().count(), 1);
        EXPECT_EQ(d.vpt->global_params().find("P")->get_int_value(), 1);
        EXPECT_EQ(Core_fault::fired(point), 1);
    }
}

TEST(VptFaults, FromThenOnKeepsFailing) {
    Core_fault_scope scope;
    Tree_design d;
    // With 2 and true the first lookup passes and each one from the second on fails. The three
    // lookups in the loop therefore account for the three firings counted at the end.
    ASSERT_TRUE(Core_fault::arm("orvo.hier_ref", 2, CODE, true));
    Core_status st;
    EXPECT_FALSE(d.vpt->hier_ref("/I1", st, Orvo_design_cursor::NULL_DC, 2).is_null());
    for (int i = 0; i < 3; ++i) {
        Core_status s;
        EXPECT_TRUE(d.vpt->hier_ref("/I1", s, Orvo_design_cursor::NULL_DC, 2).is_null());
        EXPECT_EQ(s.code(), CODE);
    }
    EXPECT_EQ(Core_fault::fired("orvo.hier_ref"), 3);
}

// The layer's own lookups (reattaching annotations) do not count as calls of the lookup point:
// a test that arms "the nth lookup" counts only the lookups its code makes.
TEST(VptFaults, ReattachmentLooksUpWithoutTheLookupPoint) {
    Core_fault_scope scope;
    Tree_design d;
    // Both annotations have objects, so reattachment has to resolve two paths and should report
    // nothing.
    d.ba0->set_prop("/I1/G1", Orvo_prop::make_str("A", "1"));
    d.ba1->set_prop("/U1/P$3", Orvo_prop::make_str("A", "1"));
    // Armed for the very first call, so a single lookup through this point during reattachment
    // would fail and show in the status.
    ASSERT_TRUE(Core_fault::arm("orvo.hier_ref", 1, CODE, false));
    Core_status st;
    d.vpt->attempt_ba_reattachment(st);
    EXPECT_TRUE(st.ok()) << std::hex << st.code();
    EXPECT_EQ(d.vpt->detached_ba_count(), 0);
    EXPECT_EQ(Core_fault::calls("orvo.hier_ref"), 0);
    Core_status s;
    // The fault is still waiting, and a lookup made by the test itself sets it off. This shows
    // that the zero above was not due to a point that was never armed.
    EXPECT_TRUE(d.vpt->hier_ref("/I1", s, Orvo_design_cursor::NULL_DC, 2).is_null());
    EXPECT_EQ(s.code(), CODE);
}

}  // namespace
