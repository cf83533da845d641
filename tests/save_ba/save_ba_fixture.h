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
#include "chd_test/std_capture.h"
#include "core/core.h"
#include "orvo/orvo.h"
#include "orvo/orvo_builder.h"
#include "pelk/pelk.h"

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

inline char const* const DESIGN_B = R"(
model BUF_P primitive
  pin A Y

model SIDE schematic
  inst B1 prim BUF_P

viewpoint other top SIDE
)";

// The tool's handle on the operation: a client in no notification list.
class Tool : public Chd_client {
  public:
    Tool() : Chd_client(0, 0, "tool") {}
};

class Save_ba_test : public ::testing::Test {
  protected:
    void SetUp() override {
        Core_status status;
        Orvo_builder builder;
        ASSERT_TRUE(builder.load(DESIGN_A, design, status)) << status.arg_text(0, 1);
        vpt = design.viewpoint;
        master = std::make_unique<Chd_master>(vpt);
        obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), "a", false, true);  // owned by obj
        tool = std::make_unique<Tool>();
    }
    void TearDown() override {
        clients.clear();
        tool.reset();
        obj2.reset();
        obj.reset();
        master.reset();
        vpt2.reset();
        vpt.reset();
        design.clear();
    }

    // A second distributor on the second design, registered after the first; the first stays
    // current.
    void add_second() {
        Core_status status;
        vpt2 = Orvo_design_text::load(DESIGN_B, status);
        ASSERT_FALSE(vpt2.null()) << status.arg_text(0, 1);
        obj2 = std::make_unique<Chd_obj>(vpt2);
        new Chd_ipc(obj2.get(), "b", false, true);
        Chd_obj__p = obj.get();
    }

    // A recording client of distributor d (the first one when null).
    Recording_client& client(std::string tag, int pre, int post, Chd_obj* d = nullptr) {
        Chd_obj* keep = Chd_obj__p;
        Chd_obj__p = d == nullptr ? obj.get() : d;
        clients.push_back(std::make_unique<Recording_client>(std::move(tag), &log, pre, post));
        Chd_obj__p = keep;
        return *clients.back();
    }

    Orvo_ba_mgr__Ref mgr(char const* name) { return design.ba_mgr(name); }

    // The codes of status, oldest first.
    static Codes codes(Core_status const& status) {
        Codes all;
        for (long i = status.count() - 1; i >= 0; --i) all.push_back(status.code(i));
        return all;
    }

    Pelk_store store;
    Pelk_store_scope store_scope{store};
    Core_fault_scope faults;
    Orvo_built_design design;
    Orvo_design_viewpoint__Ref vpt;
    Orvo_design_viewpoint__Ref vpt2;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_obj> obj2;
    std::unique_ptr<Tool> tool;
    Chd_test_log log;
    std::vector<std::unique_ptr<Recording_client>> clients;
};

}  // namespace save_ba_test

#endif
