// Model updates: a version stored from elsewhere, marked stale, prepared and applied.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

// Stores, as the new version of ALU, an ALU that has lost G1 and gained G7 and a net N$8.
Core_uuid store_changed_alu(Tree_design& d, Core_status& st) {
    Orvo_schematic donor{"", nullptr};
    for (char const* p : {"A", "B", "Y"}) donor.pins().add(p);
    donor.add_prim_inst("U2", d.inv, st);
    donor.add_model_inst("I$2", d.core, st);
    donor.add_inst_by_ref("G7", d.nand, 0, st);
    donor.add_net("N$3", st);
    donor.add_net("N$8", st);
    return orvo_store_version_from(*d.alu, donor, st);
}

TEST(VptModelUpdate, StoredVersionFromElsewhereChangesTheTreeOnceApplied) {
    Tree_design d;
    Core_status st;
    Orvo_design_cursor i1 = d.at("/I1");
    Orvo_design_cursor i5 = d.at("/I$5");
    Orvo_design_cursor g1 = d.at("/I1/G1");
    Orvo_design_cursor u1 = d.at("/U1");
    Core_uuid stored = store_changed_alu(d, st);
    ASSERT_TRUE(st.ok()) << std::hex << st.code();

    // In memory nothing changed yet; the store reports the newer version.
    Core_uuid seen;
    Pelk_do::do_current_sequence_number(d.alu, st, seen, nullptr, nullptr);
    EXPECT_EQ(seen, stored);
    EXPECT_NE(d.alu->version(), stored);
    EXPECT_TRUE(d.at("/I1/G1").is_valid());

    d.vpt->add_stale_reference(d.alu);
    d.vpt->add_stale_reference(d.alu);  // once is enough
    EXPECT_EQ(d.vpt->stale_references().count(), 1);
    d.vpt->object_change_list().add(i1);
    d.vpt->prepare_for_validity_checks();
    EXPECT_TRUE(g1.to_be_invalid());
    d.vpt->clear_edit_flags();
    d.vpt->prepare_for_edits(st, true);
    ASSERT_TRUE(st.ok());
    d.vpt->apply_edits(st, true);
    ASSERT_TRUE(st.ok()) << std::hex << st.code();

    EXPECT_EQ(d.alu->version(), stored);
    EXPECT_EQ(d.vpt->stale_references().count(), 0);
    EXPECT_FALSE(g1.is_valid());
    EXPECT_TRUE(i1.is_valid());
    EXPECT_TRUE(d.at("/I1/G1").is_null());
    EXPECT_TRUE(d.at("/I1/G7").is_valid());
    EXPECT_TRUE(d.at("/I1/N$8", 0).is_valid());
    // Every position bound to ALU was rebuilt, listed or not; others were left alone.
    EXPECT_TRUE(d.at("/I$5/G7").is_valid());
    EXPECT_TRUE(i5.is_valid());
    EXPECT_EQ(d.at("/U1"), u1);
    d.vpt->object_change_list().clear(true);
}

TEST(VptModelUpdate, ReloadedPartGivesItsInstancesTheNewPins) {
    Tree_design d;
    Core_status st;
    Orvo_part donor{"", nullptr};
    for (char const* p : {"A", "B", "C", "Y"}) donor.pins().add(p);
    donor.set_symbol(d.nand_sym);
    donor.add_interface("sim")->add_model_entry(d.nand_sim);
    orvo_store_version_from(*d.nand, donor, st);
    Orvo_design_cursor l1 = d.at("/L1");
    d.at("/I1/G1");
    d.at("/I$5/G1");
    d.top->find_inst("L1")->pins().prop_list(0)->set_orvo_prop(Orvo_prop::make_int("LOAD", 3));
    EXPECT_TRUE(d.at("/L1/C", 1).is_null());
    d.vpt->add_stale_reference(d.nand);
    long before = d.vpt->rebuild_count();
    d.vpt->apply_edits(st, true);  // without prepare_for_edits: loads all the same
    ASSERT_TRUE(st.ok()) << std::hex << st.code();
    EXPECT_EQ(d.nand->pins().count(), 4);
    EXPECT_TRUE(d.at("/L1/C", 1).is_valid());
    EXPECT_TRUE(d.at("/I1/G1/C", 1).is_valid());
    // L1 and both G1 positions were rebuilt in place (their part changed); a position that is
    // rebuilt keeps its cursors.
    EXPECT_EQ(d.vpt->rebuild_count(), before + 3);
    EXPECT_TRUE(l1.is_valid());
    Orvo_prop p{Orvo_prop_name("LOAD")};
    EXPECT_TRUE(d.at("/L1/A", 1).get_unevaluated_prop(p, false));  // pin properties kept by name
}

TEST(VptModelUpdate, PartThatLosesTheUsedInterfaceLeavesLeafInstancesWithoutOne) {
    Tree_design d;
    Core_status st;
    Orvo_part donor{"", nullptr};
    donor.pins().add("A");
    orvo_store_version_from(*d.alu_p, donor, st);
    Orvo_design_cursor i1 = d.at("/I1");
    Orvo_design_cursor g1 = d.at("/I1/G1");
    Orvo_design_cursor pin_y = d.at("/I1/Y", 1);
    d.vpt->add_stale_reference(d.alu_p);
    d.vpt->apply_edits(st, true);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(i1.is_valid());
    EXPECT_FALSE(g1.is_valid());
    EXPECT_EQ(i1.part_interface(), nullptr);
    EXPECT_EQ(i1.level_kind(), 3);
    EXPECT_TRUE(i1.level_model().null());
    EXPECT_TRUE(d.at("/I1/A", 1).is_valid());
    EXPECT_TRUE(d.at("/I1/B", 1).is_null());
    EXPECT_FALSE(pin_y.is_valid());  // the instance has one pin now
    EXPECT_EQ(path_of(pin_y), "");
    EXPECT_TRUE(pin_y.to_be_invalid());
}

TEST(VptModelUpdate, DamagedStoredVersionFailsAndChangesNothing) {
    Tree_design d;
    Core_status st;
    store_changed_alu(d, st);
    d.store.set_damaged(d.alu->do_pathname(), true);
    Orvo_design_cursor g1 = d.at("/I1/G1");
    d.vpt->add_stale_reference(d.alu);
    d.vpt->prepare_for_edits(st, true);
    EXPECT_EQ(st.code(), PELK_DAMAGED);
    Core_status st2;
    d.vpt->apply_edits(st2, true);
    EXPECT_TRUE(st2.contains(PELK_DAMAGED));
    EXPECT_TRUE(g1.is_valid());
    EXPECT_EQ(d.vpt->stale_references().count(), 1);  // still stale

    // With a second stale object behind it: loading stops at the damaged one unless the
    // viewpoint's second edit flag asks to go on.
    Core_status w;
    d.store.touch(d.core->do_pathname(), w);
    Core_uuid core_stored;
    Pelk_do::do_current_sequence_number(d.core, w, core_stored, nullptr, nullptr);
    d.vpt->add_stale_reference(d.core);
    Core_status st3;
    d.vpt->apply_edits(st3, true);
    EXPECT_NE(d.core->version(), core_stored);
    EXPECT_EQ(d.vpt->stale_references().count(), 2);
    d.vpt->edit_flags[1] = 1;
    Core_status st4;
    d.vpt->apply_edits(st4, true);
    EXPECT_TRUE(st4.contains(PELK_DAMAGED));
    EXPECT_EQ(d.core->version(), core_stored);
    EXPECT_EQ(d.vpt->stale_references().count(), 1);
}

TEST(VptModelUpdate, PrepareSkipsUpToDateObjectsUnlessAskedToCheckAll) {
    Tree_design d;
    Orvo_symbol__Ref unstored(new Orvo_symbol("/lib/NEVER_WRITTEN"));
    d.vpt->add_stale_reference(unstored);
    Core_status st;
    d.vpt->prepare_for_edits(st, false);  // nothing stored and nothing in memory: up to date
    EXPECT_TRUE(st.ok());
    d.vpt->prepare_for_edits(st, true);
    EXPECT_EQ(st.code(), PELK_NOT_STORED);
}

TEST(VptModelUpdate, NewTopModelVersionRebuildsFromTheRoot) {
    Tree_design d;
    Core_status st;
    Orvo_schematic donor{"", nullptr};
    donor.add_prim_inst("ONLY", d.inv, st);
    orvo_store_version_from(*d.top, donor, st);
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    Orvo_design_cursor i1 = d.at("/I1");
    d.vpt->add_stale_reference(d.top);
    d.vpt->apply_edits(st, true);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(root.is_valid());
    EXPECT_FALSE(i1.is_valid());
    std::vector<std::string> kids;
    Orvo_dtree_scnr s(root, 0);
    while (++s) kids.push_back(leaf_of(s.curr()));
    EXPECT_EQ(kids, std::vector<std::string>{"ONLY"});
}

TEST(VptModelUpdate, ReferenceScannerListsEveryModelPartAndSymbolOnce) {
    Tree_design d;
    Pelk_do_reference_scanner scnr(d.vpt);
    std::vector<std::string> seen;
    while (scnr.advance()) {
        Pelk_do__Ref r = scnr.current();
        if (!r.null())
            seen.push_back(r->do_pathname().to_string());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"/lib/ALU", "/lib/ALU_P", "/lib/CORE", "/lib/INV",
                                              "/lib/NAND2", "/lib/NAND2_SIM", "/lib/NAND2_SYM",
                                              "/lib/TOP"}));
    Orvo_model__Ref extra(new Orvo_model("/lib/OWNED"));
    Core_status st;
    d.vpt->active_reference(extra, st, true);
    d.vpt->active_reference(extra, st, true);
    EXPECT_EQ(d.vpt->reference_count(), 9);
    d.vpt->active_reference(extra, st, false);
    EXPECT_EQ(d.vpt->reference_count(), 8);
    d.vpt->active_reference(Pelk_do__Ref(), st, true);
    EXPECT_EQ(st.code(), ORVO_NULL_MODEL);
}

TEST(VptModelUpdate, ViewpointsAmongTheirOwnReferencesAreWalkedOnce) {
    // A viewpoint that lists itself, or two that list each other (active or stale), each
    // count the models once and never themselves.
    Tree_design d;
    Core_status st;
    Orvo_design_viewpoint__Ref other(new Orvo_design_viewpoint(Core_rstr("/lib/OTHER_vpt")));
    Orvo_model__Ref side(new Orvo_model("/lib/SIDE"));
    other->set_top_model(side);
    d.vpt->active_reference(d.vpt, st, true);
    d.vpt->active_reference(other, st, true);
    other->add_stale_reference(d.vpt);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(d.vpt->reference_count(), 8 + 2);  // the other viewpoint and its top model
    EXPECT_EQ(other->reference_count(), 1 + 1 + 8);
    Pelk_do_reference_scanner scnr(other);
    long listed = 0;
    while (scnr.advance()) listed += scnr.current().null() ? 0 : 1;
    EXPECT_EQ(listed, 10);
    // Break the circles so that everything is released (the collected lists hold counts too).
    d.vpt->active_reference(d.vpt, st, false);
    d.vpt->active_reference(other, st, false);
    EXPECT_EQ(d.vpt->reference_count(), 8);
    other->set_top_model(Orvo_valid_model__Ref());
    other.reset();
}

}  // namespace
