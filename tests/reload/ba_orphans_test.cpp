// Annotations across a model update: one whose object the new version of a model takes away,
// or puts on an instance of another model, is listed by its manager and counted in the
// reload's status; one whose object stays where it was is not.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd_test/session_fixture.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

using chd_test::codes;

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model BUF_P primitive
  pin A Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P
  inst U2 prim INV_P
  inst U3 prim INV_P
  net N1 U1.Y U2.A

model TOP schematic
  inst H1 model HALF
  inst H2 model HALF
  inst U9 prim INV_P

viewpoint board top TOP
)";

class Ba_orphans_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_built(DESIGN, design));
        vpt = design.viewpoint;
        start("a", true);
        mgr = Orvo_ba_mgr__Ref(new Orvo_ba_mgr(Core_rstr("/design/ba/timing")));
        for (char const* path : {"/H1/U1", "/H1/U2", "/H2/U2", "/H2/U3", "/U9", "/H1/N1", "/H1/GHOST"})
            mgr->set_prop(Core_rstr(path), Orvo_prop::make_real("DELAY", 1.5));
        Core_status st;
        vpt->add_ba(mgr, st, -1, Orvo_design_viewpoint::BA_WRITE);
        ASSERT_TRUE(st.empty()) << std::hex << st.code();
        tool = std::make_unique<Chd_test_tool>();
    }
    void TearDown() override {
        release();
        mgr = Orvo_ba_mgr__Ref();
        design.clear();
    }

    // Another tool saves a new version of HALF made by edit.
    template <class Edit>
    void save_half_elsewhere(Edit edit) {
        Pelk_store other(store.shared_backend(), "other tool");
        Pelk_store_scope scope(other);
        Core_status st;
        auto half = Pelk_ref_cast<Orvo_schematic>(
            other.open(design.model("HALF")->do_pathname(), st));
        ASSERT_FALSE(half.null()) << std::hex << st.code();
        edit(*half, other);
        half->write(st);
        ASSERT_TRUE(st.empty()) << std::hex << st.code();
    }

    static std::vector<std::string> lines(Orvo_ba_mgr const& m) {
        std::vector<std::string> out;
        for (Orvo_ba_orphan const& o : m.orphans())
            out.push_back(o.path + " [" + o.old_model + " -> " + o.new_model + "] " + o.reason_text());
        return out;
    }

    Orvo_built_design design;
    Orvo_ba_mgr__Ref mgr;
};

TEST_F(Ba_orphans_test, GoneAndReboundAnnotationsAreListedAndCountedKeptOnesAreNot) {
    client("A", 1, 1);
    std::string const inv = design.model("INV_P")->do_pathname().to_string();
    std::string const buf = design.model("BUF_P")->do_pathname().to_string();
    save_half_elsewhere([&](Orvo_schematic& half, Pelk_store& other) {
        Core_status st;
        // U2 goes (and the net that used it), U3 becomes an instance of another model.
        half.remove_object(Core_rstr("N1"));
        half.remove_object(Core_rstr("U2"));
        half.remove_object(Core_rstr("U3"));
        auto b = Pelk_ref_cast<Orvo_valid_model>(other.open(Core_rstr(buf), st));
        half.add_prim_inst(Core_rstr("U3"), b, st);
        EXPECT_TRUE(st.empty()) << std::hex << st.code();
    });
    Core_status status;
    EXPECT_EQ(tool->reload_changed_models(status), 1);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_RELOAD_BA_ORPHANED}));
    EXPECT_EQ(status.arg_text(0, 0), "4");
    // The update itself ran: every client told.
    EXPECT_FALSE(log.starting_with("A post_notify_reload").empty());
    EXPECT_EQ(lines(*mgr), (std::vector<std::string>{
                               "/H1/N1 [ -> ] path no longer exists",
                               "/H1/U2 [" + inv + " -> ] path no longer exists",
                               "/H2/U2 [" + inv + " -> ] path no longer exists",
                               "/H2/U3 [" + inv + " -> " + buf + "] instance now binds another model",
                           }));
    // Nothing is moved or dropped: every annotation is still under its path.
    for (char const* path : {"/H1/U1", "/H1/U2", "/H2/U2", "/H2/U3", "/U9", "/H1/N1", "/H1/GHOST"})
        EXPECT_NE(mgr->find_prop(Core_rstr(path), Orvo_prop_name("DELAY")), nullptr) << path;

    // A second update that moves nothing of them reports nothing new.
    mgr->clear_orphans();
    save_half_elsewhere([](Orvo_schematic& half, Pelk_store&) {
        half.prop_list().set_orvo_prop(Orvo_prop::make_str("REV", "C"));
    });
    Core_status again;
    EXPECT_EQ(tool->reload_changed_models(again), 1);
    EXPECT_TRUE(again.empty()) << std::hex << again.code();
    EXPECT_TRUE(mgr->orphans().empty());
}

TEST_F(Ba_orphans_test, AFailedUpdateKeepsItsErrorOnTop) {
    Recording_client& a = client("A", 1, 1);
    a.fail_in("post_notify_reload", 0x12340001);
    save_half_elsewhere([](Orvo_schematic& half, Pelk_store&) {
        half.remove_object(Core_rstr("N1"));
        half.remove_object(Core_rstr("U2"));
    });
    Core_status status;
    tool->reload_changed_models(status);
    ASSERT_TRUE(status.holds_error());
    EXPECT_NE(status.code(), CHD_RELOAD_BA_ORPHANED);
    // Installed before the failure: the orphans are listed all the same.
    EXPECT_EQ(mgr->orphans().size(), 3u);
}

}  // namespace
