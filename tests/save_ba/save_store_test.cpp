// Saving into a store (a store file, and a team's PostgreSQL server when its binaries are
// here): the edits installed through the library live in back-annotation managers, and the
// save stores them with the viewpoint, so that a new session (in this process or another) that
// opens the saved viewpoint by path sees every one of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/pg_server.h"
#include "chd_test/session_fixture.h"
#include "chd_test/store_process_util.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  inst U2 prim INV_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5

viewpoint board top TOP

ba timing file /work/annot
  annot /U1 CAP real 0.5

ba layout file /work/layout
  annot /U2 CAP real 0.25
)";

char const* const VIEWPOINT = "/design/board";

std::string value_at(Orvo_design_viewpoint__Ref const& vpt, char const* path, char const* name) {
    return chd_test_value_at(vpt, path, name);
}

// A session that opens the saved viewpoint by path, as a second tool would.
Orvo_design_viewpoint__Ref open_viewpoint(Pelk_store& store, Core_status& st) {
    return Pelk_ref_cast<Orvo_design_viewpoint>(store.open(Core_rstr(VIEWPOINT), st));
}

// The kinds of store a save is tried on.
std::vector<std::string> store_kinds() {
    std::vector<std::string> kinds = {"sqlite"};
#ifdef CHD_HAVE_LIBPQ
    if (pg_test::unavailable_reason().empty())
        kinds.push_back("postgresql");
#endif
    return kinds;
}

class Save_store_test : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        if (GetParam() == "postgresql") {
            server = std::make_unique<pg_test::Server>();
            ASSERT_TRUE(server->ok());
        }
        store = std::make_unique<Pelk_store>(open_store(), "editor");
        scope = std::make_unique<Pelk_store_scope>(*store);
        ASSERT_TRUE(chd_test::load_built(DESIGN, design));
        vpt = design.viewpoint;
        master = std::make_unique<Chd_master>(vpt);
        obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), "editor", false, true);  // owned by obj
        tool = std::make_unique<Chd_test_tool>();
    }
    void TearDown() override {
        tool.reset();
        obj.reset();
        master.reset();
        vpt.reset();
        design.clear();
        scope.reset();
        store.reset();
    }

    std::string file() const { return dir.file("design.store"); }
    std::string where() const { return server ? server->uri() : file(); }
    // Another connection to the store, as another tool has.
    std::shared_ptr<Pelk_backend> open_store() const {
        Core_status st;
        auto backend = pelk_open_backend(where(), st);
        EXPECT_NE(backend, nullptr) << std::hex << st.code();
        return backend;
    }

    // What another tool opening the saved viewpoint sees of the two annotated capacitances.
    void expect_stored_caps(char const* u1, char const* u2) {
        Pelk_store other(open_store(), "reader");
        Core_status st;
        Orvo_design_viewpoint__Ref seen = open_viewpoint(other, st);
        ASSERT_FALSE(seen.null()) << std::hex << st.code();
        EXPECT_EQ(value_at(seen, "/U1", "CAP"), u1);
        EXPECT_EQ(value_at(seen, "/U2", "CAP"), u2);
    }

    // One change operation on manager mgr: each edit is (path, property).
    void edit(long mgr, std::vector<std::pair<char const*, Orvo_prop>> const& edits) {
        Core_status st;
        tool->begin_change(st, mgr, false);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
        for (auto const& e : edits) {
            Orvo_design_cursor dc = vpt->hier_ref(Core_rstr(e.first), st, Orvo_design_cursor::NULL_DC,
                                                  Orvo_design_viewpoint::REF_INSTANCE);
            tool->change(dc, e.second, false, Chd_client::CHD_CHANGE_PROP, st, false, false);
            ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
        }
        tool->end_change(st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    }

    sqlite_test::Temp_dir dir;
    std::unique_ptr<pg_test::Server> server;
    std::unique_ptr<Pelk_store> store;
    std::unique_ptr<Pelk_store_scope> scope;
    Core_fault_scope faults;
    Orvo_built_design design;
    Orvo_design_viewpoint__Ref vpt;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_test_tool> tool;
};

TEST_P(Save_store_test, ANewSessionOpeningTheSavedViewpointSeesEveryInstalledEdit) {
    edit(0, {{"/U1", Orvo_prop::make_real("CAP", 0.75)}, {"/U1", Orvo_prop::make_real("DELAY", 2.0)}});
    edit(1, {{"/U2", Orvo_prop::make_real("CAP", 0.125)}});
    ASSERT_EQ(value_at(vpt, "/U1", "CAP"), "0.75");

    // Not saved yet: another session sees the design as it was built.
    {
        Pelk_store other(open_store(), "reader");
        Core_status st;
        Orvo_design_viewpoint__Ref seen = open_viewpoint(other, st);
        ASSERT_FALSE(seen.null()) << std::hex << st.code();
        EXPECT_EQ(seen->ba_mgr_count(), 2);
        EXPECT_EQ(value_at(seen, "/U1", "CAP"), "0.5");
        EXPECT_EQ(value_at(seen, "/U1", "DELAY"), "1.5");
    }

    Core_status st;
    tool->save_vpt(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    EXPECT_EQ(vpt->completed_saves(), 1);

    Pelk_store other(open_store(), "reader");
    Orvo_design_viewpoint__Ref seen = open_viewpoint(other, st);
    ASSERT_FALSE(seen.null()) << std::hex << st.code();
    ASSERT_EQ(seen->ba_mgr_count(), 2);
    EXPECT_EQ(seen->ba_mgr(0)->do_pathname().to_string(), "/work/annot/timing");
    EXPECT_EQ(seen->ba_write_flag(0), Orvo_design_viewpoint::BA_WRITE);
    EXPECT_EQ(value_at(seen, "/U1", "CAP"), "0.75");
    EXPECT_EQ(value_at(seen, "/U1", "DELAY"), "2");
    EXPECT_EQ(value_at(seen, "/U2", "CAP"), "0.125");

    // And in another process.
    std::string const f = where();
    sqlite_test::Child reader([f](sqlite_test::Child&) {
        Core_status st;
        Pelk_store s(pelk_open_backend(f, st), "reader process");
        Orvo_design_viewpoint__Ref v = open_viewpoint(s, st);
        if (v.null())
            return 1;
        bool ok = value_at(v, "/U1", "CAP") == "0.75" && value_at(v, "/U2", "CAP") == "0.125" &&
                  value_at(v, "/U1", "DELAY") == "2";
        return ok ? 0 : 2;
    });
    EXPECT_EQ(reader.wait(), 0);
}

// A completing step that fails stores none of the managers (one transaction), and the next
// save stores them.
TEST_P(Save_store_test, AFailedCompletingStepStoresNoManagerAndTheNextSaveDoes) {
    edit(0, {{"/U1", Orvo_prop::make_real("CAP", 0.75)}});
    edit(1, {{"/U2", Orvo_prop::make_real("CAP", 0.125)}});
    Core_status st;
    Core_fault::arm("pelk.save_complete", 1, PELK_SAVE_INCOMPLETE, false);
    tool->save_vpt(true, st);
    EXPECT_TRUE(st.contains(CHD_SAVE_COMPLETE_FAILED)) << std::hex << st.code();
    expect_stored_caps("0.5", "0.25");
    st.reset();
    tool->save_vpt(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    expect_stored_caps("0.75", "0.125");
}

// Managers without edits of this session are not written: a newer version another tool
// stored meanwhile stays.
TEST_P(Save_store_test, AManagerWithoutEditsIsNotRewritten) {
    edit(0, {{"/U1", Orvo_prop::make_real("CAP", 0.75)}});
    {
        Pelk_store layout_tool(open_store(), "layout tool");
        Pelk_store_scope s(layout_tool);
        Core_status st;
        Orvo_ba_mgr__Ref layout =
            Pelk_ref_cast<Orvo_ba_mgr>(layout_tool.open(Core_rstr("/work/layout/layout"), st));
        ASSERT_FALSE(layout.null());
        layout->set_prop(Core_rstr("/U2"), Orvo_prop::make_real("CAP", 0.375));
        layout->write(st);
        ASSERT_FALSE(st.holds_error());
    }
    Core_status st;
    tool->save_vpt(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    Pelk_store other(open_store(), "reader");
    Orvo_design_viewpoint__Ref seen = open_viewpoint(other, st);
    ASSERT_FALSE(seen.null());
    EXPECT_EQ(value_at(seen, "/U1", "CAP"), "0.75");
    EXPECT_EQ(value_at(seen, "/U2", "CAP"), "0.375");
}

// A tool whose pre-notification of a save stops the server at once, as a crash of the server
// just before the save writes anything would.
class Server_stopping_client : public Chd_client {
  public:
    explicit Server_stopping_client(pg_test::Server* server) : Chd_client(1, 0, "stopper"), server_(server) {}
    void pre_notify_save_vpt(bool, Core_status&) override {
        if (server_ && armed)
            server_->stop(true);
        armed = false;
    }
    bool armed = true;

  private:
    pg_test::Server* server_;
};

// The server gone while the save runs: the save fails with a coded error, nothing of it is
// stored, and once the server is back the same tool saves again.
TEST_P(Save_store_test, AServerStoppedDuringASaveLeavesNothingAndTheNextSaveStoresEverything) {
    if (!server)
        GTEST_SKIP() << "only a server can be stopped under a save";
    edit(0, {{"/U1", Orvo_prop::make_real("CAP", 0.75)}});
    edit(1, {{"/U2", Orvo_prop::make_real("CAP", 0.125)}});
    Server_stopping_client stopper(server.get());
    Core_status st;
    tool->save_vpt(true, st);
    EXPECT_TRUE(st.holds_error());
    EXPECT_TRUE(st.contains(PELK_PG_CONNECTION_LOST)) << std::hex << st.code();
    ASSERT_TRUE(server->start());
    expect_stored_caps("0.5", "0.25");
    st.reset();
    tool->save_vpt(true, st);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    expect_stored_caps("0.75", "0.125");
}

INSTANTIATE_TEST_SUITE_P(Stores, Save_store_test, ::testing::ValuesIn(store_kinds()),
                         [](::testing::TestParamInfo<std::string> const& info) { return info.param; });

}  // namespace

namespace {

// In a store without transactions the managers written before a failed check stay written,
// and their versions in memory are those stored.
TEST(Save_memory_store, AFailedCompletingStepKeepsTheWritesItMade) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_fault_scope faults;
    Orvo_built_design design;
    ASSERT_TRUE(chd_test::load_built(DESIGN, design));
    Orvo_ba_mgr__Ref timing = design.ba_mgr("timing");
    timing->set_prop(Core_rstr("/U1"), Orvo_prop::make_real("CAP", 0.75));
    Core_status st;
    Core_fault::arm("pelk.save_complete", 1, PELK_SAVE_INCOMPLETE, false);
    design.viewpoint->complete_save(st, true);
    EXPECT_EQ(st.code(), PELK_SAVE_INCOMPLETE);
    Core_status read;
    Core_uuid stored;
    Pelk_do::do_current_sequence_number(timing.get(), read, stored, nullptr, nullptr);
    EXPECT_EQ(stored, timing->version());
    EXPECT_FALSE(timing->has_unstored_edits());
}

}  // namespace
