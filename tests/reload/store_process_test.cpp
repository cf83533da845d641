// A model reload across processes: another process writes a new version of a model into the
// shared store file, and a reload in this process finds it changed, updates the objects that
// use it and loads the other process's content.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/session_fixture.h"
#include "chd_test/store_process_util.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

// HALF is placed twice, so one changed model must reach two objects, /H1 and /H2, while U9 does
// not use it.
char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P

model TOP schematic
  inst H1 model HALF
  inst H2 model HALF
  inst U9 prim INV_P

viewpoint board top TOP
)";

// Builds its own session instead of using the fixture, because the store has to be a file that a
// second process can open.
TEST(Store_process_reload, AModelWrittenByAnotherProcessIsPickedUpByAReload) {
    // Declared first and so destroyed last, after the store that works on a file inside it.
    sqlite_test::Temp_dir dir;
    std::string const file = dir.file("lib.store");
    Pelk_store store(sqlite_test::open_store(file), "this tool");
    Pelk_store_scope scope(store);
    Core_fault_scope faults;
    Orvo_built_design design;
    ASSERT_TRUE(chd_test::load_built(DESIGN, design));
    // Taken before the other process writes and kept throughout; the checks at the end read the
    // new content through this same reference.
    Orvo_valid_model__Ref half = design.model("HALF");
    // The child is given the model's path as text and opens the model for itself, rather than
    // using an object loaded by this process.
    std::string const half_path = half->do_pathname().to_string();
    auto master = std::make_unique<Chd_master>(design.viewpoint);
    auto obj = std::make_unique<Chd_obj>(design.viewpoint);
    new Chd_ipc(obj.get(), "this", false, true);  // owned by obj
    Chd_test_log log;
    auto watcher = std::make_unique<Recording_client>("A", &log, 1, 1);
    auto tool = std::make_unique<Chd_test_tool>();

    // Nothing changed yet: nothing to reload.
    Core_status st;
    // Control run: with stored and loaded versions equal, naming the model is not enough to start
    // an update.
    tool->begin_reload(st);
    tool->reload_model(st, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, half);
    tool->end_reload(st);
    EXPECT_EQ(st.code(), CHD_NOTHING_TO_RELOAD);

    // The child opens its own backend on the same file. Its exit value tells the failures apart: 1
    // when the model could not be opened, 2 when an error was recorded by the end of the write.
    sqlite_test::Child other([file, half_path](sqlite_test::Child&) {
        Core_status st;
        Pelk_store s(Pelk_sqlite_backend::open(file, st), "other tool");
        Pelk_store_scope scope(s);
        Orvo_valid_model__Ref m = Pelk_ref_cast<Orvo_valid_model>(s.open(Core_rstr(half_path), st));
        if (m.null())
            return 1;
        m->prop_list().set_orvo_prop(Orvo_prop::make_str("REV", "B"));
        m->write(st);
        return st.holds_error() ? 2 : 0;
    });
    // Waiting here guarantees that the new version is stored before the reload looks for it.
    ASSERT_EQ(other.wait(), 0);

    // The status still holds CHD_NOTHING_TO_RELOAD from the control run, and old log lines would
    // spoil the exact comparison below.
    st.reset();
    log.clear();
    tool->begin_reload(st);
    tool->reload_model(st, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, half);
    tool->end_reload(st);
    EXPECT_FALSE(st.holds_error()) << std::hex << st.code();
    // Verification asks once per model, by name, while the two notification passes report once per
    // object, by path.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "A begin_notify 1 12", "A verify_reload HALF", "A end_notify 1 12",
                               "A begin_notify 2 12", "A pre_notify_reload /H1",
                               "A pre_notify_reload /H2", "A end_notify 2 12", "A begin_notify 3 12",
                               "A post_notify_reload /H1", "A post_notify_reload /H2",
                               "A end_notify 3 12"}));
    Orvo_prop const* rev = half->prop_list().find(Orvo_prop_name("REV"));
    ASSERT_NE(rev, nullptr) << "the other process's content is loaded";
    Core_uuid stored;
    Pelk_do::do_current_sequence_number(half.get(), st, stored, nullptr, nullptr);
    // Having the property is not enough: the loaded version must also match the stored one, or the
    // model would still count as changed.
    EXPECT_EQ(stored, half->version());

    // Clients go first, then the distributor, then the master, the reverse of the order in which
    // they were made.
    tool.reset();
    watcher.reset();
    obj->flush_reload_queue();
    obj.reset();
    master.reset();
}

// The whole way from a store change to a reload, as a tool runs it: the tool watches the store
// file; another process saves a model; the watch reports it (and nothing before it), and one
// call reloads what the viewpoint uses of it. Afterwards the watch is quiet again: the reload
// itself writes nothing.
TEST(Store_process_reload, AWatchThatFiresLeadsToOneReloadOfWhatChanged) {
    sqlite_test::Temp_dir dir;
    std::string const file = dir.file("lib.store");
    // Kept in a variable of its own because the test needs it next to the store, to start the
    // watch and to collect changes.
    auto backend = sqlite_test::open_store(file);
    Pelk_store store(backend, "this tool");
    Pelk_store_scope scope(store);
    Core_fault_scope faults;
    Orvo_built_design design;
    ASSERT_TRUE(chd_test::load_built(DESIGN, design));
    std::string const half_path = design.model("HALF")->do_pathname().to_string();
    Core_status st;
    // Started only after the design has been built and stored, and before the other process
    // writes.
    ASSERT_TRUE(backend->watch(st)) << std::hex << st.code();
    auto master = std::make_unique<Chd_master>(design.viewpoint);
    auto obj = std::make_unique<Chd_obj>(design.viewpoint);
    new Chd_ipc(obj.get(), "this", false, true);  // owned by obj
    Chd_test_log log;
    auto watcher = std::make_unique<Recording_client>("A", &log, 1, 1);
    auto tool = std::make_unique<Chd_test_tool>();

    // Collected once before the child runs, so that the single record expected later can only come
    // from the child's write.
    std::vector<Pelk_change> changes;
    ASSERT_TRUE(backend->take_changes(changes, st));
    EXPECT_TRUE(changes.empty()) << "the design this tool stored is not news to it";

    sqlite_test::Child other([file, half_path](sqlite_test::Child&) {
        Core_status cst;
        Pelk_store s(Pelk_sqlite_backend::open(file, cst), "other tool");
        Pelk_store_scope sc(s);
        Orvo_valid_model__Ref m = Pelk_ref_cast<Orvo_valid_model>(s.open(Core_rstr(half_path), cst));
        if (m.null())
            return 1;
        m->prop_list().set_orvo_prop(Orvo_prop::make_str("REV", "B"));
        m->write(cst);
        return cst.holds_error() ? 2 : 0;
    });
    ASSERT_EQ(other.wait(), 0);

    ASSERT_TRUE(backend->take_changes(changes, st)) << std::hex << st.code();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, half_path);
    // No begin_reload or end_reload is needed around this call, which runs the whole operation
    // itself. The 1 counts models named, not objects: two objects are notified.
    EXPECT_EQ(tool->reload_changed_models(st), 1);
    EXPECT_TRUE(st.empty()) << std::hex << st.code();
    EXPECT_EQ(log.starting_with("A post_notify_reload"),
              (std::vector<std::string>{"A post_notify_reload /H1", "A post_notify_reload /H2"}));
    // The version reported by the watch is the one now in memory, so the reload loaded the very
    // write that was announced.
    EXPECT_EQ(design.model("HALF")->version(), changes[0].version);
    // Emptied first, so the check that follows cannot trip over the record already handled.
    changes.clear();
    ASSERT_TRUE(backend->take_changes(changes, st));
    EXPECT_TRUE(changes.empty());

    tool.reset();
    watcher.reset();
    obj.reset();
    master.reset();
}

}  // namespace
