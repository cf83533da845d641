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
#include "chd_test/std_capture.h"
#include "core/core.h"
#include "orvo/orvo.h"
#include "orvo/orvo_design_text.h"
#include "pelk/pelk.h"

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
class Tool : public Chd_client {
  public:
    Tool() : Chd_client(0, 0, "tool") {}
};

// A clock that reads whatever the test last set (0 at first), for the life of the object.
struct Manual_clock {
    static double& time() {
        static double t = 0.0;
        return t;
    }
    static double now() { return time(); }
    Manual_clock() {
        time() = 0.0;
        Core_cpu_clock::set_time_source(&Manual_clock::now);
    }
    ~Manual_clock() { Core_cpu_clock::set_time_source(nullptr); }
    Manual_clock(Manual_clock const&) = delete;
    Manual_clock& operator=(Manual_clock const&) = delete;
};

class Phases_test : public ::testing::Test {
  protected:
    void SetUp() override {
        Core_status status;
        vpt = Orvo_design_text::load(DESIGN_A, status);
        ASSERT_FALSE(vpt.null()) << status.arg_text(0, 1);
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

    // A recording client of distributor d (made current for the construction).
    Recording_client& client(std::string tag, int pre, int post, Chd_obj* d = nullptr) {
        Chd_obj* keep = Chd_obj__p;
        Chd_obj__p = d == nullptr ? obj.get() : d;
        clients.push_back(std::make_unique<Recording_client>(std::move(tag), &log, pre, post));
        Chd_obj__p = keep;
        return *clients.back();
    }
    void destroy(Recording_client& c) {
        for (auto& p : clients) {
            if (p.get() == &c)
                p.reset();
        }
    }

    Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& v, char const* path) {
        Core_status status;
        Orvo_design_cursor dc = v->hier_ref(path, status, Orvo_design_cursor::NULL_DC,
                                            Orvo_design_viewpoint::REF_INSTANCE);
        EXPECT_TRUE(dc.is_valid()) << path;
        return dc;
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

    // The codes of status, oldest first.
    static std::vector<uint32_t> codes(Core_status const& status) {
        std::vector<uint32_t> all;
        for (long i = status.count() - 1; i >= 0; --i) all.push_back(status.code(i));
        return all;
    }

    Pelk_store store;
    Pelk_store_scope store_scope{store};
    Core_fault_scope faults;
    Orvo_design_viewpoint__Ref vpt;
    Orvo_design_viewpoint__Ref vpt2;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_obj> obj2;
    std::unique_ptr<Tool> tool;
    Chd_test_log log;
    std::vector<std::unique_ptr<Recording_client>> clients;
};

}  // namespace phases_test

#endif
