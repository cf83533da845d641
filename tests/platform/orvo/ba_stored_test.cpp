// Back annotation across the object store: edits made through the design tree reach the
// manager's stored content, and content another tool stores reaches this viewpoint's reads once
// the manager loads it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_ba_scnr.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk_store.h"

namespace {

// Builds a small design and checks annotation traffic in both directions: edits made through
// cursors must end up in a manager's stored content, and content written through a second
// Pelk_store on the same backend must show in cursor reads after load_stored. The fixture loads
// the design before each test and resolves paths through its viewpoint. CELL is placed twice under
// TOP, so one U1 is reached as /C1/U1 and /C2/U1; its own DELAY is 1.0, and the second manager
// lays 9.0 over /C2/U1 alone.
char const* const k_design = R"(model INV_P primitive
  pin A Y
model CELL schematic
  pin IN OUT
  inst U1 prim INV_P
  inst U2 prim INV_P
  net N$1 U1.Y U2.A
  prop U1 DELAY real 1.0
part CELL_P
  pin IN OUT
  interface std
    entry CELL
model TOP schematic
  inst C1 part CELL_P
  inst C2 part CELL_P
viewpoint v top TOP
ba first file /annot
ba second file /annot
  annot /C2/U1 DELAY real 9.0
)";

class BaStored : public ::testing::Test {
  protected:
    void SetUp() override {
        Core_status st;
        ASSERT_TRUE(Orvo_builder().load(k_design, design_, st));
        vpt_ = design_.viewpoint;
    }

    Orvo_design_cursor at(char const* path, long kind) {
        Core_status st;
        return vpt_->hier_ref(path, st, Orvo_design_cursor::NULL_DC, kind);
    }

    // Reads through the cursor, so annotations are laid over the instance's own value. A failed
    // read gives -1, which no DELAY here uses, so a hidden property can be told from a real value.
    double delay(char const* path) {
        Orvo_prop p{Orvo_prop_name("DELAY")};
        if (!at(path, Orvo_design_viewpoint::REF_INSTANCE).get_unevaluated_prop(p, false)) {
            return -1;
        }
        return p.get_real_value();
    }

    // Gives one "path property" string per annotation, in scan order, so a whole manager can be
    // compared with a literal list.
    std::vector<std::string> scanned(Orvo_ba_mgr__Ref const& mgr) {
        Core_status st;
        Orvo_ba_scnr scnr(mgr, st, Orvo::make_generic_heap());
        std::vector<std::string> out;
        scnr.reset();
        while (scnr.advance()) {
            for (long i = 0; i < scnr.prop_list()->count(); ++i) {
                out.push_back(scnr.path().to_string() + " " +
                              scnr.prop_list()->at(i)->get_prop_name().str());
            }
        }
        return out;
    }

    // Members are destroyed bottom up, so the viewpoint and the design let go of their objects
    // while the store and its scope still exist.
    Core_fault_scope faults_;
    Pelk_store store_;
    Pelk_store_scope scope_{store_};
    Orvo_built_design design_;
    Orvo_design_viewpoint__Ref vpt_;
};

TEST_F(BaStored, EditsThroughTheTreeAreStoredWithTheManager) {
    Orvo_ba_mgr__Ref first = vpt_->ba_mgr(0);
    Core_status st;
    Orvo_design_cursor u1 = at("/C1/U1", Orvo_design_viewpoint::REF_INSTANCE);
    Orvo_prop d = Orvo_prop::make_real("DELAY", 2.0);
    // The 0 selects the first manager, as the scan of first shows below; the cursor supplies the
    // path the annotation is filed under.
    u1.link()->add_ba_prop(d, st, 0, &u1);
    Orvo_design_cursor pin = at("/C1/U2/A", Orvo_design_viewpoint::REF_PIN);
    ASSERT_TRUE(pin.is_extended());
    Orvo_prop cap = Orvo_prop::make_real("CAP", 0.5);
    pin.link()->add_ba_prop(cap, st, 0, &pin);
    Orvo_design_cursor net = at("/C2/N$1", Orvo_design_viewpoint::REF_NET);
    Orvo_prop w = Orvo_prop::make_int("WIDTH", 2);
    net.link()->add_ba_prop(w, st, 0, &net);
    ASSERT_FALSE(st.holds_error());

    // The two cells share one model; the annotations stay with their own paths.
    EXPECT_DOUBLE_EQ(delay("/C1/U1"), 2.0);
    EXPECT_DOUBLE_EQ(delay("/C2/U1"), 9.0);  // the second manager's
    EXPECT_EQ(scanned(first),
              (std::vector<std::string>{"/C1/U1 DELAY", "/C1/U2/A CAP", "/C2/N$1 WIDTH"}));

    // This was the path's last annotation, so its whole list goes too and the lookup below gives
    // null, not an empty list.
    net.link()->delete_ba_prop(Orvo_prop_name("WIDTH"), st, 0, &net);
    ASSERT_FALSE(st.holds_error());
    EXPECT_EQ(first->prop_list("/C2/N$1"), nullptr);

    first->write(st);
    ASSERT_FALSE(st.holds_error());
    // A store of its own over the same backend has to rebuild the manager from stored content, so
    // the scan below proves what was written and not what is live here.
    Pelk_store other(store_.shared_backend(), "other tool");
    Orvo_ba_mgr__Ref copy = Pelk_ref_cast<Orvo_ba_mgr>(other.open("/annot/first", st));
    ASSERT_FALSE(copy.null());
    EXPECT_EQ(scanned(copy), (std::vector<std::string>{"/C1/U1 DELAY", "/C1/U2/A CAP"}));
}

TEST_F(BaStored, ContentStoredElsewhereReachesReadsOnceLoaded) {
    Orvo_ba_mgr__Ref second = vpt_->ba_mgr(1);
    Core_status st;
    {
        // Another tool opens the stored manager, changes an annotation and writes it.
        Pelk_store other(store_.shared_backend(), "other tool");
        Orvo_ba_mgr__Ref theirs = Pelk_ref_cast<Orvo_ba_mgr>(other.open("/annot/second", st));
        ASSERT_FALSE(theirs.null());
        theirs->set_prop("/C2/U1", Orvo_prop::make_real("DELAY", 4.0));
        theirs->set_prop("/C1/U1",
                         Orvo_prop::make_extended("DELAY", Orvo_prop::deleted_str, 0x4000));
        theirs->write(st);
        ASSERT_FALSE(st.holds_error());
    }
    EXPECT_DOUBLE_EQ(delay("/C2/U1"), 9.0);  // not loaded yet
    EXPECT_DOUBLE_EQ(delay("/C1/U1"), 1.0);

    Core_uuid stored(false);
    // Asks for the stored version without loading the content. It differs from the one in memory
    // because the other store wrote after this object was built.
    Pelk_do::do_current_sequence_number(second.get(), st, stored, nullptr, nullptr);
    EXPECT_NE(stored, second->version());
    ASSERT_TRUE(second->load_stored(st));
    EXPECT_DOUBLE_EQ(delay("/C2/U1"), 4.0);
    EXPECT_DOUBLE_EQ(delay("/C1/U1"), -1);  // the deleted text hides the property
    EXPECT_FALSE(second->ba_file_empty());
}

}  // namespace
