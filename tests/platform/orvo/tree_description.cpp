// The design tree of designs stated in the description text: what the passive ids and the
// changed-model search read of it.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace {

char const* const k_design = R"(
model INV primitive
  pin A P$3
model CELL schematic
  pin IN OUT
  inst U1 prim INV
  inst G$7 part BUF internal GBUF_7
  net N$2 IN U1.A
model TOP schematic
  inst I$12 part CELL_P
  inst C2 part CELL_P check_context
  inst U1 prim INV
  inst U2 prim INV internal U$17
  net N$1 I$12.IN U1.A
  prop I$12 WIDTH int 4 fixed
part BUF
  pin A Y
part CELL_P
  pin IN OUT
  interface std
    entry CELL
viewpoint vpt top TOP
  conn_sensitive NET_CLASS
ba timing
  annot /I$12/U1 DELAY real 2.5
)";

struct TreeDescribed : ::testing::Test {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Core_status st;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(k_design, st);

    Orvo_design_cursor at(char const* path, long kind = 2) {
        Core_status s;
        return vpt->hier_ref(path, s, Orvo_design_cursor::NULL_DC, kind);
    }
};

TEST_F(TreeDescribed, LoadsIntoATreeWithTheDescribedShape) {
    ASSERT_FALSE(vpt.null()) << std::hex << st.code() << " " << st.arg_text(0, 1);
    Orvo_design_cursor i12 = at("/I$12");
    EXPECT_TRUE(i12.is_hier_inst());
    EXPECT_FALSE(i12.check_req_context());
    EXPECT_TRUE(at("/C2").check_req_context());
    EXPECT_TRUE(at("/C2").is_hier_inst());  // a hierarchy that the search does not descend
    Orvo_design_cursor g7 = at("/I$12/G$7");
    Core_status s;
    g7.descend(s, Orvo_naming::BUS_BEHAVIOR);
    EXPECT_EQ(g7.level_kind(), 3);  // a part without entries: a leaf
    EXPECT_EQ(at("/I$12/N$2", 0).position_flags(), 1u);
    EXPECT_TRUE(at("/I$12").prop_list()->fixed("WIDTH"));
    EXPECT_TRUE(vpt->connectivity_sensitive_prop("NET_CLASS"));
    Orvo_prop delay{Orvo_prop_name("DELAY")};
    EXPECT_TRUE(at("/I$12/U1").get_unevaluated_prop(delay, false));
    EXPECT_DOUBLE_EQ(delay.get_real_value(), 2.5);
    EXPECT_FALSE(at("/C2/U1").get_unevaluated_prop(delay, false));
}

TEST_F(TreeDescribed, FactsAPassiveIdReadsAlongAPath) {
    ASSERT_FALSE(vpt.null());
    // A pin with a generated name on a primitive directly below the root.
    Orvo_design_cursor pin = at("/U1/P$3", 1);
    ASSERT_TRUE(pin.is_extended());
    Orvo_design_cursor u1 = pin.parent();
    EXPECT_TRUE(u1.is_compact());
    EXPECT_FALSE(u1.is_hier_inst());
    Core_sbuf b;
    u1.int_leafname(b);
    EXPECT_EQ(b.rstr().to_string(), "U1");
    Orvo_design_cursor root = u1.parent();
    EXPECT_TRUE(root.is_root());
    EXPECT_EQ(root.level_model()->uid(), vpt->top_model()->uid());
    EXPECT_FALSE(root.level_model()->uid().is_nil());
    // Levels of a generated instance name inside a repeated cell.
    Orvo_design_cursor g7 = at("/I$12/G$7");
    EXPECT_EQ(g7.parent().level_model(), at("/C2").level_model());
    EXPECT_NE(g7.parent().level_model()->uid(), root.level_model()->uid());
    EXPECT_TRUE(g7.parent().parent().is_root());
}

// Internal names given in the description show in the internal names and paths only; lookups
// and ordinary paths use the names.
TEST_F(TreeDescribed, InternalNamesAreTheDescribedOnes) {
    ASSERT_FALSE(vpt.null());
    struct Case {
        char const* path;
        char const* leaf;
        char const* int_leaf;
        char const* int_path;
    } const cases[] = {
        {"/U2", "U2", "U$17", "/U$17"},
        {"/U1", "U1", "U1", "/U1"},
        {"/I$12/G$7", "G$7", "GBUF_7", "/I$12/GBUF_7"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Orvo_design_cursor dc = at(c.path);
        ASSERT_TRUE(dc.is_valid());
        Core_sbuf b;
        dc.leafname(b);
        EXPECT_EQ(b.rstr().to_string(), c.leaf);
        dc.int_leafname(b);
        EXPECT_EQ(b.rstr().to_string(), c.int_leaf);
        dc.pathname(b, true);
        EXPECT_EQ(b.rstr().to_string(), c.int_path);
        dc.pathname(b, false);
        EXPECT_EQ(b.rstr().to_string(), c.path);
    }
    EXPECT_TRUE(at("/U$17").is_null());
    // A pin of an instance with an internal name: its instance, as a passive id reads it.
    Orvo_design_cursor pin = at("/U2/P$3", 1);
    ASSERT_TRUE(pin.is_extended());
    Core_sbuf b;
    pin.parent().int_leafname(b);
    EXPECT_EQ(b.rstr().to_string(), "U$17");
}

}  // namespace
