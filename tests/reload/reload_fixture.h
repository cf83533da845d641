// A design with hierarchical, leaf and primitive instances, a master, a distributor with its link
// and recording clients, for the tests of model reload and update. Each test builds its design in
// a store session of its own with the fault injector reset; changed models are made by storing a
// new version of them "from elsewhere" (touch).
#ifndef CHD_TESTS_RELOAD_FIXTURE_H
#define CHD_TESTS_RELOAD_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_reload.h"
#include "../../src/framework/chd_internal_access.h"
#include "chd_test/recording_client.h"
#include "chd_test/session_fixture.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

// The private steps of the master and the distributor, under the names the tests use.
struct Chd_reload_test_peer {
    using A = Chd_internal_access;
    static void seek(Chd_master& m, Orvo_design_cursor const& dc, Core_status& st) {
        A::seek_changed_models(m, dc, st);
    }
    static bool hier_inst(Chd_master& m, Orvo_design_cursor const& dc) {
        return A::hier_inst(m, dc);
    }
    static void prim(Chd_master& m, Orvo_design_cursor const& dc, Core_status& st) {
        A::broadcast_verify_prim_update(m, dc, st);
    }
    static void implied(Chd_master& m, Orvo_design_cursor const& dc, Core_status& st) {
        A::broadcast_verify_implied_part_update(m, dc, st);
    }
    static void used(Chd_master& m, Orvo_design_cursor const& dc, Orvo_valid_model__Ref const& mod,
                     Core_status& st) {
        A::broadcast_verify_model_used_by_prim(m, dc, mod, st);
    }
    static void file(Chd_master& m, Orvo_design_cursor const& dc, int i) {
        A::queue_dc_for_model_update(m, dc, i);
    }
    static void verify_phase(Chd_master& m, Core_status& st) { A::broadcast_verify_reload(m, st); }
    static void prenotify(Chd_obj& o, int p, Core_status& st) {
        A::perform_reload_prenotification(o, p, st);
    }
    static void install(Chd_obj& o, Core_status& st) { A::install_model_update(o, st); }
    static void postnotify(Chd_obj& o, int p, Core_status& st) {
        A::perform_reload_postnotification(o, p, st);
    }
};

namespace reload_test {

using T = Chd_client;

// TOP: H1 a hierarchical instance of HALF (bound directly), H2 one through part HALF_P, L1 a leaf
// instance of part NAND2 (two valid-model entries), U1 and U2 primitives, H3 an instance of HALF
// whose requirement-context check keeps tools from descending, net N1. HALF holds U1 and a leaf
// instance P1.
inline char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model BUF_P primitive
  pin A Y

model NAND2_V valid
  pin A B Y

model NAND2_W valid
  pin A B Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P
  inst P1 part NAND2

model TOP schematic
  inst H1 model HALF
  inst H2 part HALF_P
  inst L1 part NAND2
  inst U1 prim INV_P
  inst U2 prim BUF_P
  inst H3 model HALF check_context
  net N1 U1.Y U2.A

part NAND2
  pin A B Y
  interface std
    entry NAND2_V
    entry NAND2_W

part HALF_P
  pin X Y
  interface std
    entry HALF

viewpoint board top TOP
)";

inline char const* const DESIGN_B = chd_test::SIDE_DESIGN;

// The tool's handle on the operation: a client in no phase list (it still verifies).
using Tool = Chd_test_tool;
using Manual_clock = Chd_test_manual_clock;
using chd_test::codes;

// True when the stored version of object differs from the one it holds in memory.
inline bool chd_version_changed_for_test(Pelk_do__Ref const& object, Core_status& status) {
    Core_uuid stored(false);
    Pelk_do::do_current_sequence_number(object, status, stored, nullptr, nullptr);
    return object->version() != stored;
}

class Reload_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_built(DESIGN, design));
        vpt = design.viewpoint;
        // The link of the distributor whose queues the master works in skips the copies.
        start("a", true);
    }
    void TearDown() override {
        release();
        design.clear();
        design2.clear();
    }

    // A second distributor on the second design, registered after the first; the first stays
    // current.
    void add_second(bool skip = false) {
        Orvo_builder_options options;
        options.library = "/side";
        ASSERT_TRUE(chd_test::load_built(DESIGN_B, design2, options));
        obj2 = make_distributor(design2.viewpoint, "b", skip);
        Chd_obj__p = obj.get();
    }

    Tool& the_tool() {
        if (!tool)
            tool = std::make_unique<Tool>();
        return *tool;
    }

    Orvo_valid_model__Ref model(char const* name) { return design.model(name); }
    Pelk_idable__Ref ref(char const* name) { return Pelk_idable__Ref(design.model(name)); }
    // Stores a new version of the model (or part) "from elsewhere".
    void touch_model(char const* name) {
        Core_status status;
        store.touch(design.model(name)->do_pathname(), status);
        ASSERT_FALSE(status.holds_error());
    }
    void touch_part(char const* name) {
        Core_status status;
        store.touch(design.part(name)->do_pathname(), status);
        ASSERT_FALSE(status.holds_error());
    }

    Orvo_design_cursor at(char const* path) { return cursor_in(vpt, path); }

    // The paths filed under each entry of the current distributor's dc_update_queue, as
    // "MODEL: /p /q" lines.
    std::vector<std::string> filed() const {
        std::vector<std::string> out;
        Chd_obj* q = Chd_obj__p;
        if (q == nullptr || q->reload_queue() == nullptr)
            return out;
        for (long i = 0; i < q->reload_queue()->count(); ++i) {
            Pelk_idable__Ref const m = q->reload_queue()->index(i);
            std::string line = m.null() ? "-" : m->name().to_string();
            line += ":";
            Chd_model_dc_list const* list = q->dc_update_queue()->model_list(i);
            for (long j = 0; list != nullptr && j < list->count(); ++j)
                line += " " + Recording_client::path_of((*list)[j]);
            out.push_back(line);
        }
        return out;
    }
    long dc_count() const {
        Chd_obj* q = Chd_obj__p;
        return q == nullptr || q->dc_update_queue() == nullptr ? -1
                                                               : q->dc_update_queue()->dc_count;
    }

    // One reload operation of the tool: option 2 for each named model.
    void reload_models(std::vector<char const*> const& names, Core_status& status) {
        Tool& t = the_tool();
        t.begin_reload(status);
        for (char const* n : names)
            t.reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, model(n));
        t.end_reload(status);
    }
    // One reload operation of the tool with option 1: everything the viewpoint uses.
    void reload_all(Core_status& status) {
        Tool& t = the_tool();
        t.begin_reload(status);
        t.reload_model(status, T::CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC,
                       Orvo_valid_model__Ref());
        t.end_reload(status);
    }
    // Sets up the current distributor's model-update queues by hand: model i with cursors.
    void queue_by_hand(std::vector<std::pair<char const*, std::vector<char const*>>> const& e) {
        obj->initialize_reload_queue();
        for (auto const& entry : e) {
            obj->reload_queue()->append(ref(entry.first));
            auto* list = new Chd_model_dc_list;
            obj->dc_update_queue()->add(list);
            for (char const* p : entry.second) {
                list->append_dc(at(p));
                ++obj->dc_update_queue()->dc_count;
            }
        }
    }
    std::vector<std::string> lines_of(char const* prefix) const {
        return log.starting_with(prefix);
    }

    Orvo_built_design design;
    Orvo_built_design design2;
};

}  // namespace reload_test

#endif
