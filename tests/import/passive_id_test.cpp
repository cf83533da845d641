// Every instance of an imported design has a passive id that finds it again: at once, after a
// property edit of deep instances, and after a model used by several instances is reloaded.
#include <memory>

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
