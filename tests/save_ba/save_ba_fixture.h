// Two small designs with a master, distributors and recording clients, for the tests of saving
// the viewpoint and of connecting and disconnecting back annotation. Each test builds its
// designs in a store session of its own with the fault injector reset.
#ifndef CHD_TESTS_SAVE_BA_FIXTURE_H
#define CHD_TESTS_SAVE_BA_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/session_fixture.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace save_ba_test {

using T = Chd_client;
using Codes = std::vector<uint32_t>;
using Lines = std::vector<std::string>;

// Manager "timing" is attached at index 0; "extra" (annotating /U1) and "blank" (no annotation)
// are only built, for the tests to connect.
inline char const* const DESIGN_A = R"(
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

ba extra file /work/more detached
  annot /U1 LOAD real 2.0

ba blank detached
)";

inline char const* const DESIGN_B = chd_test::SIDE_DESIGN;

// The tool's handle on the operation: a client in no notification list.
using Tool = Chd_test_tool;
using chd_test::codes;

class Save_ba_test : public Chd_session_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chd_test::load_built(DESIGN_A, design));
        vpt = design.viewpoint;
        start("a");
        tool = std::make_unique<Tool>();
    }
    void TearDown() override {
        release();
        design.clear();
    }

    // A second distributor on the second design, registered after the first; the first stays
    // current.
    void add_second() {
        ASSERT_TRUE(chd_test::load_text(DESIGN_B, vpt2));
        obj2 = make_distributor(vpt2, "b", false);
        Chd_obj__p = obj.get();
    }

    Orvo_ba_mgr__Ref mgr(char const* name) { return design.ba_mgr(name); }

    Orvo_built_design design;
};

}  // namespace save_ba_test

#endif
