// The example design shipped for the demo loads without error and has the shape it promises:
// several levels, repeated sub-models, leaf and primitive instances, generated names, fixed
// properties and back annotation that lands on real objects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk_store.h"

namespace {

// Loads the shipped cpu_board.dsn and checks its shape, generated names and annotations by sending
// cursors to known paths. The file is found from __FILE__ by cutting off four trailing parts (file
// name, orvo, platform, tests), so the source tree must still be where it was compiled. The
// fixture loads the design into a fresh store before each test and keeps the load's status for a
// test to inspect. The sld names are static state of Orvo that a load adds to, so they are cleared
// around each test.
std::string example_path() {
    std::string here = __FILE__;  // .../tests/platform/orvo/format_example_test.cpp
    for (int up = 0; up < 4; ++up) here = here.substr(0, here.rfind('/'));
    return here + "/examples/designs/cpu_board.dsn";
}

class FormatExample : public ::testing::Test {
  protected:
    void SetUp() override {
        Orvo::clear_sld_props();
        ASSERT_TRUE(Orvo_builder().load_file(example_path(), design_, status_))
            << status_.arg_text(0, 0) << " " << status_.arg_text(0, 1);
        ASSERT_FALSE(design_.viewpoint.null());
    }
    // Releases the design explicitly before the members are destroyed, and drops the sld names so
    // that they do not leak into the next test of the process.
    void TearDown() override {
        design_.clear();
        Orvo::clear_sld_props();
    }

    // The status is local, so a failed lookup leaves status_ as the load set it. EXPECT does not
    // stop the test, which is why callers check the returned cursor before they use it.
    Orvo_design_cursor at(char const* path, long kind) {
        Core_status st;
        Orvo_design_cursor c =
            design_.viewpoint->hier_ref(path, st, Orvo_design_cursor::NULL_DC, kind);
        EXPECT_FALSE(st.holds_error()) << path;
        return c;
    }

    Pelk_store store_;
    Pelk_store_scope scope_{store_};
    Core_status status_;
    Orvo_built_design design_;
};

TEST_F(FormatExample, LoadsWithoutError) {
    EXPECT_FALSE(status_.holds_error());
    EXPECT_EQ(design_.viewpoint->top_model(), design_.model("BOARD"));
    EXPECT_EQ(design_.viewpoint->ba_mgr_count(), 2);
    // ba_mgrs holds built managers whether attached or not, so its count of 3 may exceed the
    // viewpoint's 2.
    EXPECT_EQ(design_.ba_mgrs.size(), 3u);
    EXPECT_TRUE(Orvo::is_sld_prop("SLD_ID"));

    // The one-call form, in a session of its own (the paths are taken in this one).
    Pelk_store other;
    Pelk_store_scope scope(other);
    Core_status st;
    EXPECT_FALSE(Orvo_design_text::load_file(example_path(), st).null());
    EXPECT_FALSE(st.holds_error());
}

TEST_F(FormatExample, HierarchyHasTheDescribedShape) {
    struct Case {
        char const* path;
        int kind;                 // level kind once expanded
        char const* level_model;  // "" for none
    };
    // A KIND_LEAF row expects no model below the instance, while a KIND_OTHER row still expects
    // one, such as DFF_P.
    Case const cases[] = {
        {"/CORE", Orvo_design_link::KIND_HIER, "CPU_CORE"},
        {"/CORE/ALU", Orvo_design_link::KIND_HIER, "ALU4"},
        {"/CORE/ALU/FA0", Orvo_design_link::KIND_HIER, "FULL_ADD"},
        {"/CORE/ALU/FA3", Orvo_design_link::KIND_HIER, "FULL_ADD"},  // through its old interface
        {"/CORE/ALU/FA0/I$1", Orvo_design_link::KIND_LEAF, ""},
        {"/CORE/ALU/FA2/I$9", Orvo_design_link::KIND_LEAF, ""},
        {"/CORE/RA", Orvo_design_link::KIND_HIER, "REG4"},
        {"/CORE/RB", Orvo_design_link::KIND_HIER, "REG4"},
        {"/CORE/RB/R3", Orvo_design_link::KIND_OTHER, "DFF_P"},
        {"/CORE/CTRL", Orvo_design_link::KIND_HIER, "CTRL_BEH"},
        {"/CLK1/U3", Orvo_design_link::KIND_OTHER, "BUF_P"},
        {"/J1", Orvo_design_link::KIND_LEAF, ""},
        {"/MEM", Orvo_design_link::KIND_LEAF, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Orvo_design_cursor dc = at(c.path, Orvo_design_viewpoint::REF_INSTANCE);
        ASSERT_TRUE(dc.is_valid());
        Core_status st;
        // Level kind and level model describe what lies below the instance, so they are read after
        // descending. The path does not grow with this step: pathname must still give the
        // instance's own path.
        dc.descend(st, Orvo_naming::BUS_BEHAVIOR);
        EXPECT_EQ(dc.level_kind(), c.kind);
        // The reference is null where a level has no model; it is turned into an empty string to
        // match the table.
        Orvo_valid_model__Ref m = dc.level_model();
        EXPECT_EQ(m.null() ? std::string() : m->name().to_string(), c.level_model);
        Core_sbuf path;
        dc.pathname(path, false);
        EXPECT_EQ(path.rstr().to_string(), c.path);
    }
    // One instance that asks for the context check and one that does not: a flag stuck at either
    // value would fail one of the two lines.
    EXPECT_TRUE(at("/CORE/DBG", Orvo_design_viewpoint::REF_INSTANCE).check_req_context());
    EXPECT_FALSE(at("/CORE/RA", Orvo_design_viewpoint::REF_INSTANCE).check_req_context());

    // Nets and pins with generated names.
    Orvo_design_cursor net = at("/CORE/ALU/FA3/N$4", Orvo_design_viewpoint::REF_NET);
    ASSERT_TRUE(net.is_valid());
    // Equality and not a mask test, so the cursor must carry POS_NET and no other position flag.
    EXPECT_EQ(net.position_flags(), unsigned(Orvo_design_link::POS_NET));
    Orvo_design_cursor pin = at("/J1/P$3", Orvo_design_viewpoint::REF_PIN);
    ASSERT_TRUE(pin.is_extended());
    Core_sbuf name;
    pin.leafname(name);
    EXPECT_EQ(name.rstr().to_string(), "P$3");
}

// Every annotation names an object of the design, and reads see them laid over the objects' own
// values: the later manager over the earlier, any annotation over the object's own property.
TEST_F(FormatExample, AnnotationsLandOnObjectsAndOverlayTheirProperties) {
    Core_status st;
    // Annotations whose path finds no object would still be counted as detached after this
    // attempt, so the count of 0 below shows that the paths in the description resolve.
    design_.viewpoint->attempt_ba_reattachment(st);
    EXPECT_FALSE(st.holds_error());
    EXPECT_EQ(design_.viewpoint->detached_ba_count(), 0);

    struct Case {
        char const* path;
        long kind;
        char const* prop;
        double value;
    };
    // I$1 and I$8 are each read under two adders, once annotated and once with their own value:
    // 0.15 against 0.10 and 0.16 against 0.12. An annotation that spread to the sibling path would
    // fail the second row of its pair.
    Case const cases[] = {
        {"/CORE/ALU/FA0/I$1", Orvo_design_viewpoint::REF_INSTANCE, "DELAY", 0.15},  // layout
        {"/CORE/ALU/FA1/I$1", Orvo_design_viewpoint::REF_INSTANCE, "DELAY", 0.10},  // own
        {"/CORE/ALU/FA3/I$8", Orvo_design_viewpoint::REF_INSTANCE, "DELAY", 0.16},  // timing
        {"/CORE/ALU/FA2/I$8", Orvo_design_viewpoint::REF_INSTANCE, "DELAY", 0.12},  // own, fixed
        {"/CORE/ALU/FA3/N$4", Orvo_design_viewpoint::REF_NET, "SLEW", 0.3},
        {"/CLK1/U1", Orvo_design_viewpoint::REF_INSTANCE, "DELAY", 0.45},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Orvo_design_cursor dc = at(c.path, c.kind);
        ASSERT_TRUE(dc.is_valid());
        Orvo_prop p{Orvo_prop_name(c.prop)};
        ASSERT_TRUE(dc.get_unevaluated_prop(p, false));
        EXPECT_DOUBLE_EQ(p.get_real_value(), c.value);
    }
    // The fixed mark is kept in the property list beside the value, so reading 0.12 above does not
    // cover it.
    EXPECT_TRUE(
        at("/CORE/ALU/FA2/I$8", Orvo_design_viewpoint::REF_INSTANCE).prop_list()->fixed("DELAY"));

    Orvo_design_cursor pin = at("/J1/P$3", Orvo_design_viewpoint::REF_PIN);
    Orvo_prop note{Orvo_prop_name("NOTE")};
    ASSERT_TRUE(pin.get_unevaluated_prop(note, false));
    EXPECT_EQ(note.get_str_value().to_string(), "routed to MEM.WE");
    // The right text alone would not show which manager supplied it: the pin's list has to exist
    // under index 1 and be absent under index 0.
    ASSERT_NE(pin.locate_ba_prop_list(1), nullptr);
    EXPECT_EQ(pin.locate_ba_prop_list(0), nullptr);
}

}  // namespace
