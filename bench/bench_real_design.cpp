// The library on a real design: the DES netlist that scripts/real-design.sh synthesises (12 420
// instances, 21 modules, 39 cell types). Skipped, with a note, when the netlist is not there.
// Each scenario runs beside its baseline:
//   import/...           the whole import (parse, convert, build, store) against
//   json_parse/...       nlohmann-json parsing the same text alone;
//   id_build/...         a passive id of every instance against
//   path_string/...      each instance's path formed in a plain std::string from its
//                        parent's on a plain walk of the models' vectors (bench_walk.h);
//                        path_sbuf/... forms them as an id does (pathname into the library's
//                        buffer), for reference;
//   id_resolve/...       resolving every id in tree order (which the viewpoint's memo of the
//                        last walked path favours) against
//   path_map_lookup/...  a hash-map lookup of each path in the same order; the _shuffled
//                        forms of both take one fixed shuffled order, as a tool resolves ids in
//                        its own data's order;
//   seek/option:N        the changed-model search over the tree (s1 queued) against
//   plain_walk/...       a plain depth-first walk of the models' own vectors (no cursor, no
//                        scanner) finding the same instances of s1;
//   change/deep/K/N      a change of K edits on instances three levels down with N clients
//                        against change/hand_loop/K/N, a plain loop making the same client
//                        calls (verify, pre- and post-notification of each edit, in brackets);
//                        both check that the clients received 3 N (K + 2) callbacks each time.
// Items per second count instances (ids, paths, walks) or callbacks (changes).
//
// The netlist: $CHD_REAL_DESIGN, else build/real-design/des.json of the source tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_client.h"
#include "bench_smoke.h"
#include "bench_walk.h"
#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_reload.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
// Reaches the master's design-tree search, as the reload tests do.
#include "../src/framework/chd_internal_access.h"

#ifndef CHD_REAL_DESIGN_JSON
// Relative, so without $CHD_REAL_DESIGN the netlist is found only when the program starts in the
// root of the source tree, unless the build defines this macro with another path.
#define CHD_REAL_DESIGN_JSON "build/real-design/des.json"
#endif


namespace {

std::string netlist_text;

void fail(benchmark::State& state, char const* why) {
    bench_fail(state, why);
}

// One imported design with a master, a distributor and an editor, for the scenarios that do
// not import.
struct World {
    Pelk_store store{nullptr, "bench"};
    Orvo_built_design design;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_client> editor;
    std::vector<Orvo_design_cursor> instances;
    std::vector<std::string> paths;
    std::vector<std::size_t> shuffled;  // a fixed permutation of the instances' positions

    bool make() {
        Pelk_store_scope scope(store);
        Chd_import_options options;
        options.ba_manager = "edits";
        Chd_import_summary summary;
        Core_status status;
        if (!Chd_yosys_import::import_text(netlist_text, options, design, summary, status))
            return false;
        master = std::make_unique<Chd_master>(design.viewpoint);
        obj = std::make_unique<Chd_obj>(design.viewpoint);
        new Chd_ipc(obj.get(), "bench", false, true);  // owned by obj
        editor = std::make_unique<Chd_client>(0, 0, "editor");
        collect(design.viewpoint->root_design_cursor());
        for (auto const& c : instances) {
            Core_sbuf buf;
            c.pathname(buf, false);
            paths.emplace_back(buf.str());
        }
        for (std::size_t i = 0; i < instances.size(); ++i) shuffled.push_back(i);
        std::mt19937 random(25);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        return true;
    }
    void collect(Orvo_design_cursor const& c) {
        Orvo_dtree_scnr scnr(c, 1);
        while (++scnr) {
            instances.push_back(scnr.curr());
            collect(scnr.curr());
        }
    }
};

// Builds the shared World on the first call. Scenarios call this ahead of their timed loop, so the
// import is not in their figures, and a run filtered to the parsing scenarios never pays for it.
// All scenarios see the same object, so properties added by one are still there for the next.
World& world() {
    static World* w = [] {
        // Never deleted, so no library object is torn down during static destruction at exit.
        auto* made = new World;
        if (!made->make()) {
            std::cerr << "the real design cannot be imported\n";
            std::exit(1);
        }
        return made;
    }();
    return *w;
}

// --- import against parsing ---------------------------------------------------------------

void BM_import(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh store for each iteration, so every import starts from nothing. Store and design
        // are destroyed at the end of the loop body, so tearing them down is part of the measured
        // time.
        Pelk_store store(nullptr, "import");
        Pelk_store_scope scope(store);
        Orvo_built_design design;
        Chd_import_summary summary;
        Core_status status;
        bool ok = Chd_yosys_import::import_text(netlist_text, Chd_import_options(), design,
                                                summary, status);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            fail(state, "import failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * netlist_text.size()));
}

// The first half of the import alone: JSON into the design description, nothing built.
void BM_convert(benchmark::State& state) {
    // import/des minus this figure estimates what building and storing the design cost.
    for (auto _ : state) {
        Orvo_design_desc desc;
        Chd_import_summary summary;
        Core_status status;
        bool ok = Chd_yosys_import::convert(netlist_text, Chd_import_options(), desc, summary,
                                            status);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * netlist_text.size()));
}

void BM_json_parse(benchmark::State& state) {
    for (auto _ : state) {
        // The last argument turns exceptions off: malformed text gives a discarded value instead
        // of a throw. The document is freed inside the loop, so its destruction is timed too, as
        // in BM_import.
        nlohmann::json doc = nlohmann::json::parse(netlist_text, nullptr, false);
        benchmark::DoNotOptimize(doc.is_discarded());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * netlist_text.size()));
}

// --- passive ids --------------------------------------------------------------------------

void BM_id_build(benchmark::State& state) {
    World& w = world();
    // The global distributor pointer is set by the scenario itself, so it does not depend on which
    // scenarios ran before under a filter.
    Chd_obj__p = w.obj.get();
    // Sized up front so that growth of the vector is not timed.
    std::vector<std::unique_ptr<Chd_passive_id>> ids(w.instances.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < w.instances.size(); ++i) {
            Core_status st;
            // From the second iteration on, the assignment also frees the id left by the iteration
            // before, so the figure covers building and releasing an id.
            ids[i] = std::make_unique<Chd_passive_id>(w.instances[i], st, chd__misc_heap);
        }
        // Makes the compiler treat the stored results as read, so it cannot drop the writes.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.instances.size()));
}

void BM_path_string(benchmark::State& state) {
    World& w = world();
    Orvo_valid_model const* top = w.design.viewpoint->top_model().get();
    std::size_t n = 0;
    bool same = true;
    auto check = [&w, &n, &same](std::string const& path) {
        same = same && n < w.paths.size() && path == w.paths[n];
        ++n;
    };
    bench_walk_paths(top, "", false, check);
    if (!same || n != w.paths.size()) {
        fail(state, "the plain walk formed other paths");
        return;
    }
    auto keep = [](std::string const& path) { benchmark::DoNotOptimize(path.data()); };
    for (auto _ : state) bench_walk_paths(top, "", false, keep);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_path_sbuf(benchmark::State& state) {
    World& w = world();
    std::vector<std::string> paths(w.instances.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < w.instances.size(); ++i) {
            Core_sbuf buf;
            w.instances[i].pathname(buf, false);
            paths[i] = buf.str();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.instances.size()));
}

// The instances' positions in tree order, or in the fixed shuffled order (state.range(0) 1).
std::vector<std::size_t> resolve_order(World const& w, benchmark::State const& state) {
    if (state.range(0) != 0)
        return w.shuffled;
    std::vector<std::size_t> order(w.instances.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
}

void BM_id_resolve(benchmark::State& state) {
    World& w = world();
    Chd_obj__p = w.obj.get();
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    for (auto const& c : w.instances) {
        Core_status st;
        ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
    }
    std::vector<std::size_t> const order = resolve_order(w, state);
    long found = 0;
    for (auto _ : state) {
        for (std::size_t i : order) {
            Core_status st;
            Orvo_design_cursor c = ids[i]->current_object(st);
            found += c.is_null() ? 0 : 1;
        }
    }
    if (found != static_cast<long>(state.iterations() * ids.size()))
        fail(state, "an id did not resolve");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}

void BM_path_map_lookup(benchmark::State& state) {
    World& w = world();
    std::unordered_map<std::string, Orvo_design_cursor> by_path;
    for (std::size_t i = 0; i < w.instances.size(); ++i) by_path[w.paths[i]] = w.instances[i];
    std::vector<std::size_t> const order = resolve_order(w, state);
    long found = 0;
    for (auto _ : state) {
        for (std::size_t i : order) {
            auto it = by_path.find(w.paths[i]);
            Orvo_design_cursor c = it == by_path.end() ? Orvo_design_cursor() : it->second;
            found += c.is_null() ? 0 : 1;
        }
    }
    if (found != static_cast<long>(state.iterations() * order.size()))
        fail(state, "a path was not in the map");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.paths.size()));
}

// --- the changed-model search -------------------------------------------------------------

void BM_seek(benchmark::State& state) {
    World& w = world();
    Chd_obj__p = w.obj.get();
    Orvo_valid_model__Ref s1 = w.design.model("s1");
    long filed = 0;
    for (auto _ : state) {
        w.obj->initialize_reload_queue();
        w.obj->reload_queue()->reload_option = static_cast<int>(state.range(0));
        w.obj->reload_queue()->append(s1);
        w.obj->dc_update_queue()->add(new Chd_model_dc_list);
        Core_status status;
        Chd_internal_access::seek_changed_models(*w.master, w.design.viewpoint->root_design_cursor(), status);
        filed = w.obj->dc_update_queue()->dc_count;
        w.obj->flush_reload_queue();
    }
    if (filed != 16)
        fail(state, "the search did not find the 16 instances of s1");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.instances.size()));
}

// What the search does at least: visit every instance of the tree and compare the model of each
// hierarchical one, by a plain walk of the models' own vectors (bench_walk.h).
long plain_walk(Orvo_valid_model const* top, Orvo_valid_model const* model) {
    long hits = 0;
    auto compare = [&hits, model](Orvo_design_object const&, Orvo_inst::Binding const* b) {
        hits += b->hierarchical && b->model.get() == model ? 1 : 0;
        return true;
    };
    bench_walk(top, false, compare);
    return hits;
}

void BM_plain_walk(benchmark::State& state) {
    World& w = world();
    Orvo_valid_model__Ref s1 = w.design.model("s1");
    Orvo_valid_model const* top = w.design.viewpoint->top_model().get();
    long hits = 0;
    for (auto _ : state) {
        hits = plain_walk(top, s1.get());
        benchmark::DoNotOptimize(hits);
    }
    if (hits != 16)
        fail(state, "the walk did not find the 16 instances of s1");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w.instances.size()));
}

// --- changes on deep paths ----------------------------------------------------------------

// K instances at the given depth, spread over the design.
std::vector<Orvo_design_cursor> targets(long depth, long k) {
    // Only non-hierarchical instances at exactly this depth qualify. The result has k entries, or
    // none when no instance qualifies.
    World& w = world();
    std::vector<Orvo_design_cursor> at_depth, chosen;
    for (auto const& c : w.instances) {
        if (c.link()->depth() == depth && !c.is_hier_inst())
            at_depth.push_back(c);
    }
    // Evenly spaced picks: with 1000 candidates and k = 4 the indexes are 0, 250, 500 and 750.
    // With fewer candidates than k some repeat: 3 candidates and k = 6 give 0, 0, 1, 1, 2, 2.
    for (long i = 0; i < k && !at_depth.empty(); ++i)
        chosen.push_back(at_depth[(static_cast<std::size_t>(i) * at_depth.size()) /
                                  static_cast<std::size_t>(k)]);
    return chosen;
}

// Both variants make 3 N (K + 2) callbacks an operation: each client's brackets and K edits in
// verification, pre- and post-notification.
void report_calls(benchmark::State& state, std::vector<std::unique_ptr<Bench_client>> const& clients,
                  long edits) {
    long calls = 0;
    for (auto const& c : clients) calls += c->calls;
    double const expected = 3.0 * static_cast<double>(clients.size()) *
                            static_cast<double>(edits + 2) * static_cast<double>(state.iterations());
    if (static_cast<double>(calls) != expected)
        fail(state, "the clients did not receive the callbacks of the operation");
    state.counters["callbacks"] = benchmark::Counter(static_cast<double>(calls),
                                                     benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(calls);
}

// One whole operation: every edit lies between a single begin_change and end_change, and one
// status goes through all the steps and is examined once, after end_change. The type decides
// whether the property is added or changed. The caller sets Chd_obj__p first.
bool run_change(std::vector<Orvo_design_cursor> const& on, std::string const& name, double value,
                Chd_client::CHD_CHANGE_TYPE type) {
    World& w = world();
    Core_status status;
    w.editor->begin_change(status, 0, false);
    Orvo_prop prop(Orvo_prop_name::get_name(name.c_str(), true));
    prop.set_real_value(value);
    for (auto const& c : on) w.editor->change(c, prop, false, type, status, false, false);
    w.editor->end_change(status);
    return !status.holds_error();
}

void BM_change(benchmark::State& state) {
    World& w = world();
    Chd_obj__p = w.obj.get();
    long k = state.range(0), n = state.range(1);
    std::vector<Orvo_design_cursor> on = targets(3, k);
    // Positions are rebuilt by earlier scenarios' installs: look them up again by path.
    std::vector<std::string> paths;
    for (auto const& c : on) {
        Core_sbuf buf;
        c.pathname(buf, false);
        paths.emplace_back(buf.str());
    }
    auto refresh = [&] {
        on.clear();
        for (auto const& p : paths) {
            Core_status st;
            on.push_back(w.design.viewpoint->hier_ref(Core_rstr(p), st, Orvo_design_cursor::NULL_DC,
                                                      Orvo_design_viewpoint::REF_INSTANCE));
        }
    };
    // One property per edit count, added once.
    std::string const name = "BENCH_SLACK_" + std::to_string(k);
    Orvo_prop probe(Orvo_prop_name::get_name(name.c_str(), true));
    refresh();
    if (!on.empty() && !on.front().get_unevaluated_prop(probe, false) &&
        !run_change(on, name, 0.0, Chd_client::CHD_ADD_PROP)) {
        fail(state, "the properties could not be added");
        return;
    }
    std::vector<std::unique_ptr<Bench_client>> clients;
    for (long i = 0; i < n; ++i) clients.push_back(std::make_unique<Bench_client>(1, 1));
    double value = 1.0;
    for (auto _ : state) {
        state.PauseTiming();
        refresh();
        state.ResumeTiming();
        if (!run_change(on, name, value, Chd_client::CHD_CHANGE_PROP)) {
            fail(state, "the change failed");
            break;
        }
        value += 1.0;
    }
    report_calls(state, clients, static_cast<long>(on.size()));
}

// The same client calls as a change of K edits, made by a plain loop.
void BM_change_hand_loop(benchmark::State& state) {
    World& w = world();
    Chd_obj__p = w.obj.get();
    long k = state.range(0), n = state.range(1);
    std::vector<Orvo_design_cursor> on = targets(3, k);
    std::vector<std::unique_ptr<Bench_client>> clients;
    for (long i = 0; i < n; ++i) clients.push_back(std::make_unique<Bench_client>(1, 1));
    Orvo_prop old_prop(Orvo_prop_name::get_name("BENCH_SLACK", true)), new_prop = old_prop;
    old_prop.set_real_value(0.0);
    new_prop.set_real_value(1.0);
    using C = Chd_client;
    C::CHD_CHANGE_TYPE const type = C::CHD_CHANGE_PROP;
    for (auto _ : state) {
        Core_status status;
        for (auto& c : clients) {
            c->begin_notify(C::CHD_VERIFY_NOTIFY, type, status);
            for (auto const& dc : on)
                benchmark::DoNotOptimize(
                    c->verify(dc, old_prop, new_prop, false, type, false, status));
            c->end_notify(C::CHD_VERIFY_NOTIFY, type, status);
        }
        for (auto& c : clients) {
            c->begin_notify(C::CHD_PRE_NOTIFY, type, status);
            for (auto const& dc : on) c->pre_notify(dc, old_prop, new_prop, false, type, false, status);
            c->end_notify(C::CHD_PRE_NOTIFY, type, status);
        }
        for (auto& c : clients) {
            c->begin_notify(C::CHD_POST_NOTIFY, type, status);
            for (auto const& dc : on)
                c->post_notify(dc, old_prop, new_prop, false, type, false, status);
            c->end_notify(C::CHD_POST_NOTIFY, type, status);
        }
    }
    report_calls(state, clients, static_cast<long>(on.size()));
}

bool read_netlist(std::string const& path) {
    // Binary mode keeps the text byte for byte, so the byte rates rest on the real file size. An
    // empty file counts as no netlist.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    netlist_text = s.str();
    return !netlist_text.empty();
}

}  // namespace

int main(int argc, char** argv) {
    char const* env = std::getenv("CHD_REAL_DESIGN");
    std::string path = env && *env ? env : CHD_REAL_DESIGN_JSON;
    if (!read_netlist(path)) {
        std::cout << "chd_bench_real_design: skipped, no netlist at " << path
                  << " (run scripts/real-design.sh)" << std::endl;
        return 0;
    }
    benchmark::RegisterBenchmark("import/des", BM_import)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("import/convert_only", BM_convert)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("json_parse/des", BM_json_parse)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("id_build/all_instances", BM_id_build)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("path_string/all_instances", BM_path_string)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("path_sbuf/all_instances", BM_path_sbuf)
        ->Unit(benchmark::kMillisecond);
    for (bool shuffled : {false, true}) {
        std::string const order = shuffled ? "_shuffled" : "";
        benchmark::RegisterBenchmark(("id_resolve" + order + "/all_instances").c_str(),
                                     BM_id_resolve)
            ->Arg(shuffled ? 1 : 0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("path_map_lookup" + order + "/all_instances").c_str(),
                                     BM_path_map_lookup)
            ->Arg(shuffled ? 1 : 0)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("seek/s1_queued", BM_seek)
        ->ArgName("option")
        ->Arg(1)
        ->Arg(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("plain_walk/whole_tree", BM_plain_walk)
        ->Unit(benchmark::kMillisecond);
    auto* deep = benchmark::RegisterBenchmark("change/deep", BM_change);
    auto* loop = benchmark::RegisterBenchmark("change/hand_loop", BM_change_hand_loop);
    for (auto* b : {deep, loop}) {
        b->ArgNames({"K", "N"})->Unit(benchmark::kMicrosecond);
        for (long k : {1L, 10L, 100L})
            for (long n : {1L, 100L, 1000L}) b->Args({k, n});
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return bench_exit_code();
}
