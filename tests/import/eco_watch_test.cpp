// The engineering-change loop as tools run it: a tool has the imported design open with a
// back-annotation manager and watches the store file; another process's importer brings in the
// re-synthesised netlist; the tool's watch fires, one call reloads what changed, every client
// is told, and the annotations that now sit on another gate (the cells of a changed model are
// named by position, so an xor that became an or shifts the names after it) are listed, not
// moved.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"
#include "chd_test/recording_client.h"
#include "chd_test/session_fixture.h"
#include "chd_test/store_process_util.h"
#include "import_fixture.h"

using namespace import_test;

namespace {

std::string fixture(char const* name) {
    return read_text(std::string(CHD_IMPORT_FIXTURES) + "/" + name);
}

// The path of every instance and net below c, depth first.
void paths_below(Orvo_design_cursor const& c, std::vector<std::string>& out) {
    Orvo_dtree_scnr scan(c, 0);
    while (++scan) {
        Core_sbuf path;
        scan.curr().pathname(path, false);
        out.push_back(path.str());
        paths_below(scan.curr(), out);
    }
}

// The name of the model the primitive instance at path is of ("" for anything else or for a
// path that names nothing).
std::string primitive_of(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Core_status st;
    Orvo_design_cursor c = vpt->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC,
                                         Orvo_design_viewpoint::REF_INSTANCE);
    if (c.is_null())
        return "";
    Pelk_do__Ref const object = c.current_object();
    auto const* prim = dynamic_cast<Orvo_prim_inst const*>(object.get());
    return prim != nullptr && !prim->model().null() ? prim->model()->name().to_string() : "";
}

TEST(Eco_watch, AnImportUpdateElsewhereIsSeenReloadedAndItsDroppedAnnotationsListed) {
    sqlite_test::Temp_dir dir;
    std::string const file = dir.file("design.store");
    auto backend = sqlite_test::open_store(file);
    ASSERT_TRUE(backend);
    Pelk_store store(backend, "schematic editor");
    Pelk_store_scope scope(store);
    Core_fault_scope faults;
    Orvo_built_design design;
    {
        Chd_import_options options;
        options.store = &store;
        options.ba_manager = "timing";
        Chd_import_summary summary;
        Core_status st;
        ASSERT_TRUE(Chd_yosys_import::import_text(fixture("eco_before.json"), options, design,
                                                  summary, st))
            << std::hex << st.code();
    }
    Orvo_design_viewpoint__Ref vpt = design.viewpoint;
    ASSERT_EQ(vpt->ba_mgr_count(), 1);
    Orvo_ba_mgr__Ref mgr = vpt->ba_mgr(0);
    // An annotation on every instance and net of the design.
    std::vector<std::string> annotated;
    paths_below(vpt->root_design_cursor(), annotated);
    ASSERT_FALSE(annotated.empty());
    for (std::string const& p : annotated)
        mgr->set_prop(Core_rstr(p), Orvo_prop::make_real("DELAY", 1.0));
    std::map<std::string, std::string> gate_before;
    for (std::string const& p : annotated) gate_before[p] = primitive_of(vpt, p);

    Core_status st;
    ASSERT_TRUE(backend->watch(st));
    auto master = std::make_unique<Chd_master>(vpt);
    auto obj = std::make_unique<Chd_obj>(vpt);
    new Chd_ipc(obj.get(), "editor", false, true);  // owned by obj
    Chd_test_log log;
    auto view = std::make_unique<Recording_client>("A", &log, 1, 1);
    auto tool = std::make_unique<Chd_test_tool>();

    // The importer, in a process of its own, while the design is open here.
    sqlite_test::Child importer([file](sqlite_test::Child&) {
        Core_status cst;
        Pelk_store s(Pelk_sqlite_backend::open(file, cst), "importer");
        Pelk_store_scope sc(s);
        Chd_import_options options;
        options.store = &s;
        Chd_import_update result;
        Chd_import_summary summary;
        bool const ok =
            Chd_yosys_import::update_text(fixture("eco_after.json"), options, result, summary, cst);
        return ok && result.changed == std::vector<std::string>{"alu"} ? 0 : 1;
    });
    ASSERT_EQ(importer.wait(), 0);

    std::vector<Pelk_change> changes;
    ASSERT_TRUE(backend->take_changes(changes, st)) << std::hex << st.code();
    ASSERT_FALSE(changes.empty());
    EXPECT_GT(tool->reload_changed_models(st), 0);
    EXPECT_EQ(chd_test::codes(st), (std::vector<uint32_t>{CHD_RELOAD_BA_ORPHANED}));
    EXPECT_FALSE(log.starting_with("A post_notify_reload").empty());
    // Expected: every annotated primitive instance whose gate is another one now, or gone.
    std::vector<std::string> moved;
    for (auto const& [path, gate] : gate_before)
        if (!gate.empty() && primitive_of(vpt, path) != gate)
            moved.push_back(path);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(st.arg_text(0, 0), std::to_string(moved.size()));
    std::vector<std::string> orphaned;
    for (Orvo_ba_orphan const& o : mgr->orphans()) {
        EXPECT_NE(o.old_model, o.new_model) << o.path;
        orphaned.push_back(o.path);
    }
    std::sort(orphaned.begin(), orphaned.end());
    EXPECT_EQ(orphaned, moved);  // gate_before is a sorted map: moved is in path order
    // Every survivor is where it was, and the dropped ones are still in the manager.
    for (std::string const& p : annotated)
        EXPECT_NE(mgr->find_prop(Core_rstr(p), Orvo_prop_name("DELAY")), nullptr) << p;
    Core_status again;
    EXPECT_EQ(tool->reload_changed_models(again), 0);

    tool.reset();
    view.reset();
    obj.reset();
    master.reset();
}

}  // namespace
