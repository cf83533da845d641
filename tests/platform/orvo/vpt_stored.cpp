// The viewpoint's stored content: a viewpoint another session opens by path gets its attached
// managers (with their write flags and annotations) again; content written before managers
// were stored still reads; a live viewpoint loading a stored version keeps its managers; a
// manager that cannot be opened fails the read.
#include <gtest/gtest.h>

#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_ba_mgr.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk_store.h"

namespace {

// Loads a small text design into one store, then opens its viewpoint by path through a second
// Pelk_store over the same backend, so what the tests look at was read from stored content and not
// from the first session's objects. The fixture keeps the first store, the built design and the
// viewpoint's path. Tests change the live viewpoint or the stored bytes before opening; one
// instead loads the stored version into the live viewpoint.
char const* const k_design = R"(model INV_P primitive
  pin A Y
model TOP schematic
  inst U1 prim INV_P
viewpoint v top TOP
ba timing file /annot
  annot /U1 CAP real 0.5
ba layout file /layout
)";

class VptStored : public ::testing::Test {
  protected:
    void SetUp() override {
        Core_status st;
        ASSERT_TRUE(Orvo_builder().load(k_design, design_, st));
        path_ = design_.viewpoint->do_pathname().to_string();
    }
    // A failed open gives a null reference with the reasons left in st, so callers check the
    // reference before using it.
    Orvo_design_viewpoint__Ref open_elsewhere(Pelk_store& other, Core_status& st) {
        return Pelk_ref_cast<Orvo_design_viewpoint>(other.open(Core_rstr(path_), st));
    }

    // Members are destroyed in reverse order, so the design's references go before the scope and
    // the store they were created in.
    Pelk_store store_;
    Pelk_store_scope scope_{store_};
    Orvo_built_design design_;
    std::string path_;
};

TEST_F(VptStored, AViewpointOpenedByPathHasItsManagersAgain) {
    Core_status st;
    // Putting layout back at position 0 as read-only moves timing to position 1. Order and flag
    // now both differ from what the load set up, so a reader that ignored either would be caught.
    design_.viewpoint->remove_ba(design_.ba_mgr("layout"), st);
    design_.viewpoint->add_ba(design_.ba_mgr("layout"), st, 0, Orvo_design_viewpoint::BA_READ_ONLY);
    design_.viewpoint->write(st);
    ASSERT_FALSE(st.holds_error());

    Pelk_store other(store_.shared_backend(), "other");
    Orvo_design_viewpoint__Ref seen = open_elsewhere(other, st);
    ASSERT_FALSE(seen.null()) << std::hex << st.code();
    ASSERT_EQ(seen->ba_mgr_count(), 2);
    EXPECT_EQ(seen->ba_mgr(0)->name().to_string(), "layout");
    EXPECT_EQ(seen->ba_write_flag(0), Orvo_design_viewpoint::BA_READ_ONLY);
    EXPECT_EQ(seen->ba_mgr(1)->name().to_string(), "timing");
    EXPECT_EQ(seen->ba_write_flag(1), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_NE(seen->ba_mgr(1).get(), design_.ba_mgr("timing").get()) << "opened in its own session";
    EXPECT_FALSE(seen->ba_changed(1));
    EXPECT_FALSE(seen->ba_mgr(1)->has_unstored_edits());
    EXPECT_EQ(seen->ba_mgr(1)->annotation_count(), 1);
}

TEST_F(VptStored, ContentWithoutManagersStillReads) {
    Core_btagstream out;  // the first content version: no managers after the names
    out << 1L << design_.viewpoint->top_model()->do_pathname();
    Orvo_prop_list().write(out);
    Orvo_prop_list().write(out);
    Orvo_prop_list().write(out);
    out << 0L;
    Core_status st;
    // Stored under the viewpoint's own path, this becomes the version the second session opens.
    store_.store_version(Core_rstr(path_), out.bytes(), st);
    ASSERT_FALSE(st.holds_error());
    Pelk_store other(store_.shared_backend(), "other");
    Orvo_design_viewpoint__Ref seen = open_elsewhere(other, st);
    ASSERT_FALSE(seen.null()) << std::hex << st.code();
    EXPECT_EQ(seen->ba_mgr_count(), 0);
    EXPECT_EQ(seen->top_model()->name().to_string(), "TOP");
}

TEST_F(VptStored, ALiveViewpointLoadingAStoredVersionKeepsItsManagers) {
    Core_status st;
    Orvo_ba_mgr__Ref timing = design_.ba_mgr("timing");
    // The viewpoint is not written after this, so its stored version still names two managers. A
    // count of 1 after loading, with the same timing object, shows that the live list won.
    design_.viewpoint->remove_ba(design_.ba_mgr("layout"), st);
    ASSERT_TRUE(design_.viewpoint->load_stored(st)) << std::hex << st.code();
    ASSERT_EQ(design_.viewpoint->ba_mgr_count(), 1);
    EXPECT_EQ(design_.viewpoint->ba_mgr(0).get(), timing.get());
}

TEST_F(VptStored, AManagerThatCannotBeOpenedFailsTheRead) {
    Core_status st;
    ASSERT_TRUE(store_.backend().remove("/layout/layout"));
    Pelk_store other(store_.shared_backend(), "other");
    EXPECT_TRUE(open_elsewhere(other, st).null());
    EXPECT_TRUE(st.contains(PELK_NOT_STORED));
    EXPECT_TRUE(st.contains(ORVO_BAD_CONTENT));
    // The status collects several codes: the missing manager, the viewpoint content that needed
    // it, and the one code() reports.
    EXPECT_EQ(st.code(), PELK_BAD_CONTENT);
    EXPECT_EQ(other.object_count(), 0) << "nothing of the failed open stays registered";
}

}  // namespace
