// The set-up every operation's tests share: a store session of their own with the fault
// injector reset, designs loaded from text, a master and distributors with their links,
// recording clients and the tool's handle on the operation.
//
// A fixture derives from Chd_session_test, loads its designs in SetUp and calls start(); its
// TearDown calls release(), which drops the objects in the order they depend on one another
// (clients, tool, distributors, master, viewpoints). The fixture owns every object it makes;
// each distributor owns its link. The store outlives them all.
#ifndef CHD_TEST_SESSION_FIXTURE_H
#define CHD_TEST_SESSION_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

// The value of property name on the instance at path of a viewpoint (annotations laid over),
// as text; "(absent)" when it has none, "(no object)" when the path leads to no instance.
inline std::string chd_test_value_at(Orvo_design_viewpoint__Ref const& vpt, char const* path,
                                     char const* name) {
    Core_status st;
    Orvo_design_cursor dc = vpt->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    if (!dc.is_valid())
        return "(no object)";
    Orvo_prop p{Orvo_prop_name(name)};
    if (!dc.get_unevaluated_prop(p, false))
        return "(absent)";
    Core_sbuf text;
    return p.value_text(text).to_string();
}

// The tool's handle on the operation: a client with the default callbacks, priorities 0.
class Chd_test_tool : public Chd_client {
  public:
    Chd_test_tool() : Chd_client(0, 0, "tool") {}
};

// A clock that reads whatever the test last set (0 at first), for the life of the object.
struct Chd_test_manual_clock {
    static double& time() {
        static double t = 0.0;
        return t;
    }
    static double now() { return time(); }
    Chd_test_manual_clock() {
        time() = 0.0;
        Core_cpu_clock::set_time_source(&Chd_test_manual_clock::now);
    }
    ~Chd_test_manual_clock() { Core_cpu_clock::set_time_source(nullptr); }
    Chd_test_manual_clock(Chd_test_manual_clock const&) = delete;
    Chd_test_manual_clock& operator=(Chd_test_manual_clock const&) = delete;
};

namespace chd_test {

// A second, unrelated design for the tests that need a second viewpoint.
inline char const* const SIDE_DESIGN = R"(
model BUF_P primitive
  pin A Y

model SIDE schematic
  inst B1 prim BUF_P

viewpoint other top SIDE
)";

// The codes of status, oldest first.
inline std::vector<uint32_t> codes(Core_status const& status) {
    std::vector<uint32_t> all;
    for (long i = status.count() - 1; i >= 0; --i) all.push_back(status.code(i));
    return all;
}

// Loads text as one viewpoint into out; on failure records the loader's message as a test
// failure and answers false.
inline bool load_text(std::string const& text, Orvo_design_viewpoint__Ref& out) {
    Core_status status;
    out = Orvo_design_text::load(text, status);
    EXPECT_FALSE(out.null()) << status.arg_text(0, 1);
    return !out.null();
}

// Builds text into out (models, parts, managers and the viewpoint); on failure records the
// builder's message as a test failure and answers false.
inline bool load_built(char const* text, Orvo_built_design& out,
                       Orvo_builder_options options = Orvo_builder_options()) {
    Core_status status;
    bool const built = Orvo_builder(std::move(options)).load(text, out, status);
    EXPECT_TRUE(built) << status.arg_text(0, 1);
    return built;
}

}  // namespace chd_test

class Chd_session_test : public ::testing::Test {
  protected:
    // A distributor on v with its link named link (owned by the distributor); it becomes the
    // current distributor. skip_copies: the link does not copy the queues of the others.
    static std::unique_ptr<Chd_obj> make_distributor(Orvo_design_viewpoint__Ref const& v,
                                                     char const* link, bool skip_copies) {
        auto d = std::make_unique<Chd_obj>(v);
        new Chd_ipc(d.get(), link, skip_copies, true);  // owned by d
        return d;
    }

    // The master and the first distributor, on vpt.
    void start(char const* link, bool skip_copies = false) {
        master = std::make_unique<Chd_master>(vpt);
        obj = make_distributor(vpt, link, skip_copies);
    }

    // Drops what start(), add-ons and the tests made, dependents first.
    void release() {
        // A distributor drops the queues of an operation left open without freeing them, and
        // tests that drive single steps leave model-update queues behind: free them here.
        for (Chd_obj* d : {obj.get(), obj2.get()}) {
            if (d == nullptr)
                continue;
            d->flush_reload_queue();
            d->flush_partial_reload_queue();
            d->flush_partial_dc_queue();
        }
        clients.clear();
        tool.reset();
        obj2.reset();
        obj.reset();
        master.reset();
        vpt2.reset();
        vpt.reset();
    }

    // release() for tests that may leave a change operation open: the distributor does not own
    // an open queue, so the operation is ended first.
    void end_change_and_release() {
        if (obj)
            obj->flush_change_queue();
        release();
    }

    // A recording client of distributor d (the first one when null), made current for the
    // construction.
    Recording_client& client(std::string tag, int pre, int post, Chd_obj* d = nullptr) {
        Chd_obj* keep = Chd_obj__p;
        Chd_obj__p = d == nullptr ? obj.get() : d;
        clients.push_back(std::make_unique<Recording_client>(std::move(tag), &log, pre, post));
        Chd_obj__p = keep;
        return *clients.back();
    }
    // Destroys a client made by client(); its slot stays (empty) so others keep their places.
    void destroy(Recording_client& c) {
        for (auto& p : clients) {
            if (p.get() == &c)
                p.reset();
        }
    }

    // The cursor of path in v, of kind (an Orvo_design_viewpoint::REF_* value); a path that
    // names nothing is a test failure.
    static Orvo_design_cursor cursor_in(Orvo_design_viewpoint__Ref const& v,
                                        std::string const& path,
                                        long kind = Orvo_design_viewpoint::REF_INSTANCE) {
        Core_status status;
        Orvo_design_cursor dc = v->hier_ref(path, status, Orvo_design_cursor::NULL_DC, kind);
        EXPECT_TRUE(dc.is_valid()) << path;
        return dc;
    }

    Pelk_store store;
    Pelk_store_scope store_scope{store};
    Core_fault_scope faults;
    Orvo_design_viewpoint__Ref vpt;
    Orvo_design_viewpoint__Ref vpt2;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_obj> obj2;
    std::unique_ptr<Chd_test_tool> tool;
    Chd_test_log log;
    std::vector<std::unique_ptr<Recording_client>> clients;
};

#endif
