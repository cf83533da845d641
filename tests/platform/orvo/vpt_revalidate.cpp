// The object change list, validity checks and revalidation.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

// Follows a viewpoint's change list from adding a position, through prepare_for_validity_checks,
// which marks what lies below it, to revalidate, which rebuilds it. Cursors taken beforehand are
// held across the rebuild to show which positions survive: the listed one and those outside its
// subtree do, those below it do not. The second argument of revalidate decides whether the rebuilt
// position is expanded at once or left until a lookup needs it.
TEST(VptRevalidate, ToBeInvalidNamesThePositionsBelowEachChangedObject) {
    Tree_design d;
    Orvo_design_cursor i1 = d.at("/I1");
    Orvo_design_cursor g1 = d.at("/I1/G1");
    Orvo_design_cursor u9 = d.at("/I1/I$2/U9");
    Orvo_design_cursor pin = d.at("/I1/G1/A", 1);
    Orvo_design_cursor other = d.at("/I$5/G1");
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    d.vpt->object_change_list().add(i1);
    EXPECT_EQ(d.vpt->changed_object_count(), 1);
    EXPECT_EQ(d.vpt->changed_object(0), i1);
    EXPECT_TRUE(d.vpt->changed_object(5).is_null());
    // Nothing is marked before the viewpoint is prepared.
    EXPECT_FALSE(g1.to_be_invalid());
    d.vpt->prepare_for_validity_checks();
    EXPECT_FALSE(i1.to_be_invalid());  // the changed position itself stays
    EXPECT_TRUE(g1.to_be_invalid());
    EXPECT_TRUE(u9.to_be_invalid());
    EXPECT_TRUE(pin.to_be_invalid());
    EXPECT_FALSE(other.to_be_invalid());
    EXPECT_FALSE(root.to_be_invalid());
    d.vpt->object_change_list().clear(true);
    EXPECT_EQ(d.vpt->changed_object_count(), 0);
}

TEST(VptRevalidate, RebuildsTheChangedSubtreeWhileOldCursorsStaySafe) {
    Tree_design d;
    Orvo_design_cursor i1 = d.at("/I1");
    Orvo_design_cursor g1 = d.at("/I1/G1");
    Orvo_design_cursor u9 = d.at("/I1/I$2/U9");
    Orvo_design_cursor kept = d.at("/I$5/G1");
    // Releasing a copy leaves a bare pointer with no cursor object around it. The cursor made from
    // it after the rebuild must report invalid, just as g1 does.
    void* parked = Orvo_design_cursor(g1).release();
    // The model changes in memory: ALU loses G1 and gains G7.
    Core_status st;
    d.alu->remove_object("G1");
    d.alu->add_inst_by_ref("G7", d.nand, 0, st);
    d.vpt->object_change_list().add(i1);
    d.vpt->prepare_for_validity_checks();
    long before = d.vpt->rebuild_count();
    d.vpt->revalidate(st, true);
    ASSERT_TRUE(st.ok());
    // The count is of rebuilt positions, not of lost ones: G1 and U9 both go, yet I1 adds one.
    EXPECT_EQ(d.vpt->rebuild_count(), before + 1);

    EXPECT_TRUE(i1.is_valid());
    EXPECT_EQ(i1.level_kind(), 2);  // expanded again at once
    EXPECT_FALSE(g1.is_valid());
    EXPECT_FALSE(u9.is_valid());
    EXPECT_EQ(path_of(g1), "");
    EXPECT_TRUE(g1.parent().is_null());
    Orvo_design_cursor back(parked);
    EXPECT_FALSE(back.is_valid());
    EXPECT_TRUE(d.at("/I1/G1").is_null());
    EXPECT_TRUE(d.at("/I1/G7").is_valid());
    // Unchanged parts of the tree keep their positions (I$5 was not listed).
    EXPECT_TRUE(kept.is_valid());
    // I$5 is bound to ALU too, so this G1 no longer exists in the model. It stays because
    // revalidation follows the list, not the model.
    EXPECT_EQ(d.at("/I$5/G1"), kept);
    EXPECT_FALSE(i1.to_be_invalid());  // marks are gone after revalidation
    d.vpt->object_change_list().clear(true);
}

TEST(VptRevalidate, WithoutReexpandTheRebuiltPositionWaitsToBeExpanded) {
    Tree_design d;
    // Looking up G1 first makes sure I1 is expanded, so the level of 0 below is the work of
    // revalidate.
    Orvo_design_cursor i1 = d.at("/I1/G1").parent();
    d.vpt->object_change_list().add(i1);
    Core_status st;
    d.vpt->revalidate(st, false);
    EXPECT_EQ(i1.level_kind(), 0);
    EXPECT_TRUE(d.at("/I1/G1").is_valid());
    EXPECT_EQ(i1.level_kind(), 2);
    d.vpt->object_change_list().clear(true);
}

TEST(VptRevalidate, RootAndNestedEntriesRebuildOnce) {
    Tree_design d;
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    Orvo_design_cursor i1 = d.at("/I1");
    d.vpt->object_change_list().add_root();
    d.vpt->object_change_list().add(i1);  // below the root: gone when the root is rebuilt
    EXPECT_EQ(d.vpt->changed_object(0), root);
    d.vpt->prepare_for_validity_checks();
    EXPECT_TRUE(i1.to_be_invalid());
    Core_status st;
    long before = d.vpt->rebuild_count();
    d.vpt->revalidate(st, true);
    // Two entries give one rebuild: the old I1 position goes with the root's subtree, which leaves
    // its own entry nothing to rebuild.
    EXPECT_EQ(d.vpt->rebuild_count(), before + 1);
    EXPECT_TRUE(root.is_valid());
    EXPECT_FALSE(i1.is_valid());
    EXPECT_EQ(d.vpt->root_design_cursor(), root);
    d.vpt->object_change_list().clear(true);
}

TEST(VptRevalidate, CursorsOutliveTheirViewpoint) {
    Orvo_design_cursor held;
    Orvo_design_cursor pin;
    {
        // The design ends with an entry still listed and two cursors held outside, which must go
        // on answering without a viewpoint.
        Tree_design d;
        held = d.at("/I1/I$2/U9");
        pin = d.at("/U1/P$3", 1);
        d.vpt->object_change_list().add(held);
    }
    EXPECT_FALSE(held.is_valid());
    EXPECT_FALSE(pin.is_valid());
    EXPECT_EQ(path_of(pin), "");
    EXPECT_TRUE(held.to_be_invalid());
}

}  // namespace
