// Two small designs, a master and distributors with their links, for the tests of the change
// phases. Each test builds its designs in a store session of its own with the fault injector
// reset; a test that needs a second distributor calls add_second().
#ifndef CHD_TESTS_PHASES_FIXTURE_H
#define CHD_TESTS_PHASES_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_change.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/session_fixture.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace phases_test {

using T = Chd_client;

// Manager 0 ("timing") annotates /U1; manager 1 ("spare") has an empty file. NETTYPE is
// connectivity sensitive.
inline char const* const DESIGN_A = R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  inst U2 prim INV_P
  inst U3 prim INV_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5
  prop U2 LABEL string first
  prop U3 NETTYPE string sig

viewpoint board top TOP
  primitive TECH string cmos
  conn_sensitive NETTYPE

ba timing
  annot /U1 CAP real 0.5

ba spare
)";

inline char const* const DESIGN_B = R"(
model BUF_P primitive
  pin A Y

model SIDE schematic
  inst B1 prim BUF_P
  prop B1 DELAY real 2.0

viewpoint other top SIDE

ba notes
)";

// The tool's handle on the operation: a client with the default callbacks in no phase list.
using Tool = Chd_test_tool;
using Manual_clock = Chd_test_manual_clock;
using chd_test::codes;

class Phases_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_text(DESIGN_A, vpt));
        start("a");
        tool = std::make_unique<Tool>();
    }
    void TearDown() override { release(); }

    // A second distributor on the second design, registered after the first; the first stays
    // current.
    void add_second() {
        ASSERT_TRUE(chd_test::load_text(DESIGN_B, vpt2));
        obj2 = make_distributor(vpt2, "b", false);
        Chd_obj__p = obj.get();
    }

    // The pre- and post-notification lines of the log, in order.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (auto const& line : log.lines()) {
            if (line.find("pre_notify") != std::string::npos ||
                line.find("post_notify") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& v, char const* path) {
        return cursor_in(v, path);
    }
    Orvo_design_cursor at(char const* path) { return at(vpt, path); }

    // The annotation of manager m on path, or null.
    Orvo_prop const* annotation(long m, char const* path, char const* name) {
        return vpt->ba_mgr(m)->find_prop(path, Orvo_prop_name(name));
    }

    // One property change of /U1 DELAY to 2.5 in manager 0, ended at once.
    void change_delay(Core_status& status) {
        tool->begin_change(status, 0, false);
        tool->change(at("/U1"), Orvo_prop::make_real("DELAY", 2.5), false, T::CHD_CHANGE_PROP,
                     status, false, false);
        ASSERT_FALSE(status.holds_error()) << status.code();
        tool->end_change(status);
    }
};

}  // namespace phases_test

#endif
