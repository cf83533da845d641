// Every instance of an imported design has a passive id that finds it again: at once, after a
// property edit of deep instances, and after a model used by several instances is reloaded.
#include <algorithm>
#include <memory>
#include <set>

#include "chd/chd_errmgr.h"
#include "chd/chd_passive_id.h"
#include "chd_test/session_fixture.h"
#include "import_fixture.h"

using namespace import_test;

namespace {

class Import_passive_ids : public Chd_session_test {
  protected:
    void SetUp() override {
        std::string json = synthesise(small_v(), "top");
        if (json.empty())
            GTEST_SKIP() << "Yosys is not available or failed";
        Chd_import_options options;
        options.ba_manager = "edits";
        Chd_import_summary summary;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::import_text(json, options, design, summary, status))
            << status.arg_text(0, 0);
        vpt = design.viewpoint;
        start("import");
        tool = std::make_unique<Chd_test_tool>();
        collect_instances(vpt->root_design_cursor(), instances);
        ASSERT_EQ(instances.size(), summary.instances);
        for (auto const& c : instances) {
            Core_status st;
            ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
            paths.push_back(path_of(c));
        }
    }
    void TearDown() override {
        ids.clear();
        instances.clear();
        end_change_and_release();
        design.clear();
    }

    // Every id resolves to a live instance at the path it was built for; with same_cursors,
    // to the very cursor it was built from.
    void expect_all_resolve(bool same_cursors) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            Core_status st;
            Orvo_design_cursor r = ids[i]->current_object(st);
            EXPECT_FALSE(st.holds_error()) << paths[i];
            ASSERT_TRUE(r.is_valid()) << paths[i];
            EXPECT_EQ(path_of(r), paths[i]);
            EXPECT_EQ(r.position_flags(), 0u);
            if (same_cursors) {
                EXPECT_TRUE(r == instances[i]) << paths[i];
            }
        }
    }

    Orvo_built_design design;
    std::vector<Orvo_design_cursor> instances;
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    std::vector<std::string> paths;
};

TEST_F(Import_passive_ids, EveryInstanceResolvesBeforeAndAfterAnEditAndAReload) {
    expect_all_resolve(true);
    // Generated names record the uid of the model above them.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        bool generated = paths[i].find("I$") != std::string::npos;
        EXPECT_EQ(ids[i]->uid_list() != nullptr && ids[i]->uid_list()->count() > 0, generated)
            << paths[i];
    }

    // An edit of deep instances, by path.
    Core_status status;
    tool->begin_change(status, 0, false);
    for (char const* path : {"/m1/u1/I$1", "/m2/u2/I$1", "/m2/I$2"}) {
        Orvo_prop src(Orvo_prop_name::get_name("src", true));
        src.set_str_value(Core_rstr("edited"), false);
        tool->change(cursor_in(vpt, path), src, false, Chd_client::CHD_CHANGE_PROP, status, false,
                     false);
    }
    tool->end_change(status);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    Orvo_prop seen(Orvo_prop_name::get_name("src", true));
    ASSERT_TRUE(cursor_in(vpt, "/m2/u2/I$1").get_unevaluated_prop(seen, false));
    EXPECT_EQ(seen.get_str_value().to_string(), "edited");
    expect_all_resolve(false);

    // A reload of the model both levels of mid use four times.
    store.touch(design.model("leaf")->do_pathname(), status);
    ASSERT_FALSE(status.holds_error());
    tool->begin_reload(status);
    tool->reload_model(status, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                       design.model("leaf"));
    tool->end_reload(status);
    ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    expect_all_resolve(false);

    // Ids built now resolve too.
    std::vector<Orvo_design_cursor> now;
    collect_instances(vpt->root_design_cursor(), now);
    ASSERT_EQ(now.size(), instances.size());
    for (auto const& c : now) {
        Core_status st;
        Chd_passive_id id(c, st, chd__misc_heap);
        EXPECT_TRUE(id.current_object(st) == c) << path_of(c);
    }
}

}  // namespace

namespace {

std::string fixture(char const* name) {
    return read_text(std::string(CHD_IMPORT_FIXTURES) + "/" + name);
}

// The team's day on a small scale: ids of every instance and net of the design, then the
// netlist of a one-cell change in alu brought into the store with an update and reloaded. An
// id through a generated name of alu may now name another cell (I$2 was the xor, it is the or
// now): it finds nothing and says why; every other id finds its object as before.
class Import_update_passive_ids : public Chd_session_test {
  protected:
    void SetUp() override {
        Chd_import_options options;
        options.store = &store;
        Chd_import_summary summary;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::import_text(fixture("eco_before.json"), options, design,
                                                  summary, status))
            << std::hex << status.code();
        vpt = design.viewpoint;
        start("import");
        tool = std::make_unique<Chd_test_tool>();
        std::vector<Orvo_design_cursor> objects;
        collect_instances(vpt->root_design_cursor(), objects);
        std::size_t const instances = objects.size();
        for (std::size_t i = 0; i < instances; ++i) {
            Orvo_dtree_scnr nets(objects[i], 2);
            while (++nets) objects.push_back(nets.curr());
        }
        Orvo_dtree_scnr top_nets(vpt->root_design_cursor(), 2);
        while (++top_nets) objects.push_back(top_nets.curr());
        for (auto const& c : objects) {
            Core_status st;
            ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
            paths.push_back(path_of(c));
        }
    }
    void TearDown() override {
        ids.clear();
        end_change_and_release();
        design.clear();
    }

    // Updates the store from the netlist and reloads what it changed.
    void update_and_reload(char const* netlist) {
        Chd_import_options options;
        options.store = &store;
        Chd_import_update result;
        Chd_import_summary summary;
        Core_status status;
        ASSERT_TRUE(Chd_yosys_import::update_text(fixture(netlist), options, result, summary,
                                                  status))
            << std::hex << status.code();
        EXPECT_EQ(result.changed, std::vector<std::string>{"alu"});
        tool->begin_reload(status);
        tool->reload_model(status, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                           design.model("alu"));
        tool->end_reload(status);
        ASSERT_FALSE(status.holds_error()) << std::hex << status.code();
    }

    Orvo_built_design design;
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    std::vector<std::string> paths;
};

TEST_F(Import_update_passive_ids, GeneratedNamesOfTheChangedModelFailOthersResolve) {
    // Before: every id finds its object.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Core_status st, why;
        Orvo_design_cursor r = ids[i]->current_object(st, why);
        ASSERT_FALSE(r.is_null()) << paths[i];
        EXPECT_EQ(path_of(r), paths[i]);
        EXPECT_FALSE(why.holds_error()) << paths[i];
    }
    // alu's hidden cells in name order: the and, the reduce-xor, the mux, the xor (I$1 to
    // I$4); after the change the and, the or, the reduce-xor, the mux. I$1 is the same gate
    // (same type, properties and nets), the others now name other gates.
    std::set<std::string> const stale = {"/core/I$2", "/core/I$3", "/core/I$4"};
    // Back to the first netlist: I$2 to I$4 are the gates they were at first, but through a
    // version in which they were others: only I$1 is known to have stayed all along.
    for (char const* netlist : {"eco_after.json", "eco_before.json"}) {
        SCOPED_TRACE(netlist);
        update_and_reload(netlist);
        std::size_t refused = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::string const& path = paths[i];
            Core_status st, why;
            Orvo_design_cursor r = ids[i]->current_object(st, why);
            EXPECT_FALSE(st.holds_error()) << path;
            if (stale.count(path)) {
                ++refused;
                EXPECT_TRUE(r.is_null()) << path << " found " << path_of(r);
                EXPECT_EQ(why.code(), CHD_PASSIVE_ID_STALE) << path;
                EXPECT_EQ(why.arg_text(0, 0), path);
                // The plain call refuses it alike, with nothing in its status.
                Core_status plain;
                EXPECT_TRUE(ids[i]->current_object(plain).is_null());
                EXPECT_FALSE(plain.holds_error());
            } else {
                // The kept I$1, the user-named cell keep of alu, the generated names of the
                // unchanged ctl, the top's objects.
                ASSERT_FALSE(r.is_null()) << path;
                EXPECT_EQ(path_of(r), path);
                EXPECT_FALSE(why.holds_error()) << path;
            }
        }
        EXPECT_EQ(refused, stale.size());
    }
    for (char const* other : {"/core/I$1", "/core/keep", "/k1/I$1", "/k2/I$1", "/core"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), other), paths.end()) << other;
    // Ids made now resolve.
    Core_status st;
    Orvo_design_cursor now = cursor_in(vpt, "/core/I$2");
    ASSERT_FALSE(now.is_null());
    Chd_passive_id fresh(now, st, chd__misc_heap);
    EXPECT_TRUE(fresh.current_object(st) == now);
}

}  // namespace
