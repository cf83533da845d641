// Elaboration of the design tree: lazy expansion, level kinds, flags, level models, parents.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

TEST(TreeElaboration, RootIsAnUnexpandedHierarchicalPositionUntilDescended) {
    Tree_design d;
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    ASSERT_TRUE(root.is_compact());
    EXPECT_TRUE(root.is_root());
    EXPECT_EQ(root.position_flags(), 0u);
    EXPECT_EQ(root.level_kind(), 0);
    EXPECT_EQ(root.level_model(), d.top);
    EXPECT_TRUE(root.parent().is_null());
    EXPECT_EQ(path_of(root), "/");
    EXPECT_EQ(root.current_object(), d.top);

    Core_status st;
    Orvo_design_cursor first = root.descend(st, Orvo_naming::BUS_BEHAVIOR);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(root.level_kind(), 2);
    EXPECT_EQ(leaf_of(first), "I1");
    EXPECT_EQ(first.parent(), root);
    // Children are themselves unexpanded until asked.
    EXPECT_EQ(first.level_kind(), 0);
}

struct Kind_case {
    char const* path;
    long ref_kind;
    unsigned flags;
    int level_kind;           // after expansion
    char const* level_model;  // path of the level model, "" for none
    bool hier;
};

TEST(TreeElaboration, LevelKindsFlagsAndModelsAcrossThreeLevels) {
    Kind_case const cases[] = {
        {"/I1", 2, 0, 2, "/lib/ALU", true},   // by reference, bound through the interface
        {"/I$5", 2, 0, 2, "/lib/ALU", true},  // bound directly
        {"/U1", 2, 0, 1, "/lib/INV", false},  // primitive: neither 2 nor 3
        {"/L1", 2, 0, 3, "", false},          // leaf by reference
        {"/N$1", 0, 1, 1, "", false},         // net
        {"/I1/G1", 2, 0, 3, "", false},
        {"/I1/I$2", 2, 0, 2, "/lib/CORE", true},
        {"/I$5/I$2/U9", 2, 0, 1, "/lib/INV", false},
        {"/I$5/I$2/N$9", 0, 1, 1, "", false},
    };
    Tree_design d;
    for (Kind_case const& c : cases) {
        SCOPED_TRACE(c.path);
        Orvo_design_cursor dc = d.at(c.path, c.ref_kind);
        ASSERT_TRUE(dc.is_valid());
        EXPECT_EQ(dc.position_flags(), c.flags);
        EXPECT_FALSE(dc.is_root());
        EXPECT_EQ(dc.is_hier_inst(), c.hier);
        Orvo_valid_model__Ref m = dc.level_model();
        EXPECT_EQ(m.null() ? std::string() : m->do_pathname().to_string(), c.level_model);
        Core_status st;
        dc.descend(st, Orvo_naming::BUS_BEHAVIOR);
        EXPECT_TRUE(st.ok());
        EXPECT_EQ(dc.level_kind(), c.level_kind);
        EXPECT_EQ(path_of(dc), c.path);
    }
}

TEST(TreeElaboration, ParentsClimbToTheRoot) {
    Tree_design d;
    Orvo_design_cursor u9 = d.at("/I1/I$2/U9");
    std::vector<std::string> chain;
    for (Orvo_design_cursor c = u9; !c.is_null(); c = c.parent()) chain.push_back(path_of(c));
    EXPECT_EQ(chain, (std::vector<std::string>{"/I1/I$2/U9", "/I1/I$2", "/I1", "/"}));
    // Only the hierarchical positions on the way were expanded; the primitive at the end has
    // nothing to expand and tells its kind from the start.
    EXPECT_EQ(d.at("/I1").level_kind(), 2);
    EXPECT_EQ(d.at("/I$5").level_kind(), 0);
    EXPECT_EQ(u9.level_kind(), 1);
}

// A position with nothing below it tells its kind however it was reached, without a descent:
// a reload step reads the kind of a cursor a tool gave it.
TEST(TreeElaboration, LeavesPrimitivesAndNetsTellTheirKindWithoutADescent) {
    Tree_design d;
    std::vector<std::pair<std::string, int>> seen;
    Orvo_dtree_scnr scnr(d.vpt->root_design_cursor(), 0);
    while (++scnr) seen.emplace_back(leaf_of(scnr.curr()), scnr.curr().level_kind());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                        {"I1", 0}, {"I$5", 0}, {"U1", 1}, {"L1", 3}, {"N$1", 1}, {"CLK", 1}}));
    EXPECT_EQ(d.at("/L1").level_kind(), 3);
    EXPECT_EQ(d.at("/I1/G1").level_kind(), 3);
    EXPECT_EQ(d.at("/U1").level_kind(), 1);
    EXPECT_EQ(d.at("/CLK", 0).level_kind(), 1);
    EXPECT_EQ(d.at("/U1/P$3", 1).level_kind(), 1);  // a pin: its position's
    // After a rebuild without expanding again, too.
    Orvo_design_cursor l1 = d.at("/L1");
    d.vpt->object_change_list().add_root();
    Core_status st;
    d.vpt->revalidate(st, false);
    d.vpt->object_change_list().clear(true);
    EXPECT_FALSE(l1.is_valid());
    EXPECT_EQ(d.at("/L1").level_kind(), 3);
}

TEST(TreeElaboration, RepeatedSubModelsGiveDistinctPositions) {
    Tree_design d;
    Orvo_design_cursor a = d.at("/I1/U2");
    Orvo_design_cursor b = d.at("/I$5/U2");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.current_object(), b.current_object());  // one object of ALU
    EXPECT_EQ(a.level_model(), b.level_model());
}

TEST(TreeElaboration, ScannerYieldsInstancesThenNetsByScanType) {
    Tree_design d;
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    auto names = [&](int type) {
        std::vector<std::string> out;
        Orvo_dtree_scnr s(root, type);
        while (++s) out.push_back(leaf_of(s.curr()));
        return out;
    };
    EXPECT_EQ(names(0), (std::vector<std::string>{"I1", "I$5", "U1", "L1", "N$1", "CLK"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"I1", "I$5", "U1", "L1"}));
    EXPECT_EQ(names(2), (std::vector<std::string>{"N$1", "CLK"}));
    // A leaf, a primitive, a pin and a null cursor have no children.
    for (Orvo_design_cursor c :
         {d.at("/L1"), d.at("/U1"), d.at("/U1/A", 1), Orvo_design_cursor()}) {
        Orvo_dtree_scnr s(c, 0);
        EXPECT_FALSE(++s);
    }
}

// What a scanner of one position yields, read from its children, whatever state the position
// is in: never expanded, expanded, a net, a primitive, or rebuilt without expanding again.
TEST(TreeElaboration, ScannerOfEachKindOfPositionYieldsItsChildren) {
    Tree_design d;
    auto below = [](Orvo_design_cursor const& c) {
        std::vector<std::string> out;
        Orvo_dtree_scnr s(c, 0);
        while (++s) out.push_back(leaf_of(s.curr()));
        return out;
    };
    std::vector<std::string> const alu = {"G1", "U2", "I$2", "N$3"};
    EXPECT_EQ(d.at("/I$5").level_kind(), 0);
    EXPECT_EQ(below(d.at("/I$5")), alu);  // expanded by the scanner
    EXPECT_EQ(below(d.at("/I$5")), alu);
    EXPECT_EQ(below(d.at("/I$5/I$2")), (std::vector<std::string>{"U9", "N$9"}));
    EXPECT_TRUE(below(d.at("/I$5/I$2/U9")).empty());
    EXPECT_TRUE(below(d.at("/I$5/I$2/N$9", 0)).empty());
    EXPECT_TRUE(below(d.at("/I$5/G1")).empty());
    EXPECT_TRUE(below(d.at("/U1")).empty());
    // Rebuilt without expanding again: the position is unexpanded, and a scanner expands it.
    Orvo_design_cursor i5 = d.at("/I$5");
    d.vpt->object_change_list().add_root();
    Core_status st;
    d.vpt->revalidate(st, false);
    d.vpt->object_change_list().clear(true);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(i5.is_valid());
    EXPECT_TRUE(below(i5).empty());
    EXPECT_EQ(below(d.at("/I$5")), alu);
}

TEST(TreeElaboration, ScanEndsWhenThePositionIsRebuiltUnderIt) {
    Tree_design d;
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    Orvo_dtree_scnr s(root, 0);
    ASSERT_TRUE(++s);
    Orvo_design_cursor held = s.curr();
    d.vpt->object_change_list().add_root();
    Core_status st;
    d.vpt->revalidate(st, true);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(++s);
    EXPECT_FALSE(held.is_valid());
    d.vpt->object_change_list().clear(true);
}

TEST(TreeElaboration, SelfContainingHierarchyStopsInsteadOfRecursing) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Orvo_schematic__Ref loop(new Orvo_schematic("/lib/LOOP"));
    Core_status st;
    loop->add_model_inst("X", loop, st);
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/LOOP_vpt"));
    vpt->set_top_model(loop);
    Orvo_design_cursor x = vpt->hier_ref("/X", st, Orvo_design_cursor::NULL_DC, 2);
    ASSERT_TRUE(x.is_valid());
    EXPECT_TRUE(vpt->hier_ref("/X/X", st, Orvo_design_cursor::NULL_DC, 2).is_null());
    EXPECT_TRUE(st.ok());
    // The instance keeps a count on its own model; break the circle so the test does not leak.
    loop->remove_object("X");
}

TEST(TreeElaboration, VeryDeepHierarchyIsElaboratedToABoundAndTornDownSafely) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status st;
    // A chain of 300 schematics, each holding one instance of the next.
    std::vector<Orvo_schematic__Ref> chain;
    for (int i = 0; i < 300; ++i) {
        chain.emplace_back(new Orvo_schematic(("/lib/L" + std::to_string(i)).c_str()));
    }
    for (int i = 0; i + 1 < 300; ++i) chain[i]->add_model_inst("X", chain[i + 1], st);
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/deep_vpt"));
    vpt->set_top_model(chain[0]);
    Orvo_design_cursor c = vpt->root_design_cursor();
    long depth = 0;
    while (true) {
        Orvo_design_cursor next = c.descend(st, Orvo_naming::BUS_BEHAVIOR);
        if (next.is_null())
            break;
        c = next;
        ++depth;
    }
    // The bound is said: the last step is refused with the path and the limit.
    EXPECT_EQ(st.code(), ORVO_TOO_DEEP);
    EXPECT_EQ(st.arg_text(0, 0), path_of(c));
    EXPECT_EQ(st.arg_long(0, 1), Orvo_design_viewpoint::MAX_TREE_DEPTH);
    EXPECT_EQ(depth, 256);
    EXPECT_EQ(path_of(c).size(), 256u * 2);
    // A path below the bound is refused the same way, one at the bound is found.
    std::string path;
    for (int i = 0; i < 256; ++i) path += "/X";
    Core_status at;
    EXPECT_EQ(vpt->hier_ref(path.c_str(), at, Orvo_design_cursor::NULL_DC, 2), c);
    EXPECT_TRUE(at.ok());
    Core_status below;
    EXPECT_TRUE(vpt->hier_ref((path + "/X").c_str(), below, Orvo_design_cursor::NULL_DC, 2).is_null());
    EXPECT_EQ(below.code(), ORVO_TOO_DEEP);
    vpt.reset();
    EXPECT_FALSE(c.is_valid());
}

TEST(TreeElaboration, ViewpointWithoutTopModelHasNoTree) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/empty_vpt"));
    EXPECT_TRUE(vpt->root_design_cursor().is_null());
    Core_status st;
    EXPECT_TRUE(vpt->hier_ref("/I1", st, Orvo_design_cursor::NULL_DC, 2).is_null());
    EXPECT_EQ(st.code(), ORVO_NO_TOP_MODEL);
    EXPECT_EQ(st.arg_text(0, 0), "empty_vpt");
}

}  // namespace
