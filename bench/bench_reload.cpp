// The model update's search for changed models (option 1: everything the viewpoint uses), next
// to its baseline in the same run:
//   option1/M   begin_reload, reload_model(CHD_RELOAD_ALL), end_reload on a viewpoint that uses
//               M models, none of them changed: the reference scan asks every model's stored
//               version once;
//   hand_scan/M the same reads by hand: the viewpoint's references gathered once, then one
//               stored-version read per model.
// The ratio option1 / hand_scan shows whether the scan stays linear in the number of models.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

// M primitive models, each used by one instance of the top model.
std::string design_text(long models) {
    std::string text;
    for (long i = 0; i < models; ++i) text += "model P" + std::to_string(i) + " primitive\n  pin A Y\n";
    text += "model TOP schematic\n";
    for (long i = 0; i < models; ++i)
        text += "  inst U" + std::to_string(i) + " prim P" + std::to_string(i) + "\n";
    text += "viewpoint bench top TOP\n";
    return text;
}

class Tool : public Chd_client {
  public:
    Tool() : Chd_client(0, 0, "tool") {}
};

struct World {
    explicit World(long models) {
        Orvo_builder_options options;
        options.library = "/reload" + std::to_string(models);
        Orvo_builder builder(options);
        Core_status status;
        builder.load(design_text(models), built, status);
        master = std::make_unique<Chd_master>(built.viewpoint);
        obj = std::make_unique<Chd_obj>(built.viewpoint);
        new Chd_ipc(obj.get(), "bench", true, true);  // owned by obj
        tool = std::make_unique<Tool>();
    }
    ~World() {
        tool.reset();
        obj.reset();
        master.reset();
    }
    Orvo_built_design built;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Tool> tool;
};

void bm_option1(benchmark::State& state) {
    World w(state.range(0));
    for (auto _ : state) {
        Core_status status;
        w.tool->begin_reload(status);
        w.tool->reload_model(status, Chd_client::CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC,
                             Orvo_valid_model__Ref());
        w.tool->end_reload(status);
        benchmark::DoNotOptimize(status.code());
    }
}

void bm_hand_scan(benchmark::State& state) {
    World w(state.range(0));
    Orvo_design_viewpoint const& vpt = *w.built.viewpoint;
    for (auto _ : state) {
        long changed = 0;
        long const n = vpt.reference_count();
        for (long p = 1; p <= n; ++p) {
            Pelk_do__Ref const object = vpt.referenced_object(p);
            Core_status local;
            Core_uuid stored(false);
            Pelk_do::do_current_sequence_number(object, local, stored, nullptr, nullptr);
            changed += object->version() != stored ? 1 : 0;
        }
        benchmark::DoNotOptimize(changed);
    }
}

BENCHMARK(bm_option1)->Name("option1")->Arg(250)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_hand_scan)->Name("hand_scan")->Arg(250)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
