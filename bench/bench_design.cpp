// The design data side of change distribution, each next to a baseline doing the same work by
// the shortest route:
//   id_build/<design>       a passive id for every instance and net     path_string/<design>
//                           (Chd_passive_id, no operation under way)    each path formed in a
//                                                                       plain std::string from
//                                                                       its parent's, on a plain
//                                                                       walk (bench_walk.h)
//                                                                       path_sbuf/<design>, for
//                                                                       reference: pathname into
//                                                                       the library's buffer and
//                                                                       a copy on its heap
//   id_resolve/<design>     current_object of each of those ids, in     map_lookup/<design>
//                           tree order (which the viewpoint's memo of   unordered_map of path
//                           the last walked path favours)               text to cursor, the same
//   id_resolve_shuffled/... the same in one fixed shuffled order, as    order
//                           a tool resolves ids in its own data's       map_lookup_shuffled/...
//   dtree_scan/<design>     every position of the tree, with the        plain_walk/<design>
//                           design-tree scanner (Orvo_dtree_scnr)       the same tree through
//                                                                       the models' own vectors
// Designs: flat, 10 000 instances and 10 000 nets below the top (one in ten of each with a
// generated name); deep, a binary hierarchy of 10 levels below the top, each level model with two
// hierarchical instances (H0, I$1), four primitives and four nets, some with generated names.
// ns_per_object is the time per id, per lookup or per position.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_smoke.h"
#include "bench_walk.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

long const FLAT = 10000;
int const DEPTH = 10;

std::string flat_text() {
    std::string text = "model INV_P primitive\n  pin A Y\nmodel TOP schematic\n";
    for (long i = 0; i < FLAT; ++i) {
        std::string n = std::to_string(i);
        text += (i % 10 == 3 ? "  inst I$" : "  inst U") + n + " prim INV_P\n";
    }
    for (long i = 0; i < FLAT; ++i) {
        std::string n = std::to_string(i);
        text += (i % 10 == 7 ? "  net N$" : "  net W") + n + "\n";
    }
    text += "viewpoint bench top TOP\n";
    return text;
}

std::string deep_text() {
    std::string text = "model INV_P primitive\n  pin A Y\n";
    for (int level = 0; level <= DEPTH; ++level) {
        text += "model L" + std::to_string(level) + " schematic\n";
        if (level < DEPTH) {
            std::string below = "L" + std::to_string(level + 1);
            text += "  inst H0 model " + below + "\n  inst I$1 model " + below + "\n";
        }
        text += "  inst U1 prim INV_P\n  inst I$2 prim INV_P\n  inst U3 prim INV_P\n"
                "  inst U4 prim INV_P\n  net W1\n  net N$2\n  net W3\n  net W4\n";
    }
    text += "viewpoint bench top L0\n";
    return text;
}

// Every instance and net of the tree below cursor, depth first.
void collect(Orvo_design_cursor const& cursor, std::vector<Orvo_design_cursor>& out) {
    Orvo_dtree_scnr scnr(cursor, 0);
    while (++scnr) {
        out.push_back(scnr.curr());
        collect(scnr.curr(), out);
    }
}

// One design loaded in a store of its own, with a distributor on its viewpoint (the current
// one, which resolving asks for its viewpoint) and every object's cursor and path.
struct Design {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Orvo_design_viewpoint__Ref vpt;
    Orvo_valid_model__Ref top;
    std::unique_ptr<Chd_obj> obj;
    std::vector<Orvo_design_cursor> objects;
    std::vector<std::string> paths;
    std::vector<std::size_t> shuffled;  // a fixed permutation of the objects' positions

    explicit Design(std::string const& text) {
        Orvo_builder_options options;
        Orvo_builder builder(options);
        Orvo_built_design built;
        Core_status status;
        builder.load(text, built, status);
        vpt = built.viewpoint;
        top = vpt->top_model();
        obj = std::make_unique<Chd_obj>(vpt);
        collect(vpt->root_design_cursor(), objects);
        Core_sbuf buf;
        for (Orvo_design_cursor const& c : objects) {
            c.pathname(buf, false);
            paths.push_back(buf.rstr().to_string());
        }
        for (std::size_t i = 0; i < objects.size(); ++i) shuffled.push_back(i);
        std::mt19937 random(25);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
    }
    ~Design() {
        objects.clear();
        obj.reset();
    }
};

std::unique_ptr<Design> designs[2];

Design& design(bool deep) {
    std::unique_ptr<Design>& d = designs[deep ? 1 : 0];
    if (!d)
        d = std::make_unique<Design>(deep ? deep_text() : flat_text());
    Chd_obj__p = d->obj.get();  // resolving uses the current distributor's viewpoint
    return *d;
}

void per_object(benchmark::State& state, std::size_t count) {
    state.counters["ns_per_object"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["objects"] = static_cast<double>(count);
}

// --- building ids ---------------------------------------------------------------------------

void bm_id_build(benchmark::State& state, bool deep) {
    Design& d = design(deep);
    for (auto _ : state) {
        for (Orvo_design_cursor const& c : d.objects) {
            Core_status status;
            Chd_passive_id id(c, status, chd__misc_heap);
            benchmark::DoNotOptimize(&id);
        }
    }
    per_object(state, d.objects.size());
}

// The same paths formed in plain strings, each from its parent's, on a plain walk.
void bm_path_string(benchmark::State& state, bool deep) {
    Design& d = design(deep);
    std::size_t n = 0;
    bool same = true;
    auto check = [&d, &n, &same](std::string const& path) {
        same = same && n < d.paths.size() && path == d.paths[n];
        ++n;
    };
    bench_walk_paths(d.top.get(), "", true, check);
    if (!same || n != d.paths.size()) {
        bench_fail(state, "the plain walk formed other paths");
        return;
    }
    auto keep = [](std::string const& path) { benchmark::DoNotOptimize(path.data()); };
    for (auto _ : state) bench_walk_paths(d.top.get(), "", true, keep);
    per_object(state, n);
}

// For reference: the path text formed as an id forms it, on the library's buffer and heap.
void bm_path_sbuf(benchmark::State& state, bool deep) {
    Design& d = design(deep);
    for (auto _ : state) {
        for (Orvo_design_cursor const& c : d.objects) {
            Core_sbuf buf(chd__misc_heap);
            c.pathname(buf, false);
            Core_sstr copy(chd__misc_heap);
            copy.copy(chd__misc_heap, buf.rstr());
            benchmark::DoNotOptimize(copy.rstr().length());
        }
    }
    per_object(state, d.objects.size());
}

// --- resolving ids ----------------------------------------------------------------------------

// The objects' positions in tree order, or in the design's fixed shuffled order.
std::vector<std::size_t> resolve_order(Design const& d, bool shuffled) {
    if (shuffled)
        return d.shuffled;
    std::vector<std::size_t> order(d.objects.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
}

void id_resolve(benchmark::State& state, bool deep, bool shuffled) {
    Design& d = design(deep);
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    for (Orvo_design_cursor const& c : d.objects) {
        Core_status status;
        ids.push_back(std::make_unique<Chd_passive_id>(c, status, chd__misc_heap));
    }
    std::vector<std::size_t> const order = resolve_order(d, shuffled);
    for (auto _ : state) {
        for (std::size_t i : order) {
            Core_status status;
            Orvo_design_cursor found = ids[i]->current_object(status);
            if (found.link() != d.objects[i].link()) {
                bench_fail(state, "an id did not resolve to its object");
                return;
            }
            benchmark::DoNotOptimize(found.link());
        }
    }
    per_object(state, ids.size());
}

void map_lookup(benchmark::State& state, bool deep, bool shuffled) {
    Design& d = design(deep);
    std::unordered_map<std::string, Orvo_design_cursor> by_path;
    for (std::size_t i = 0; i < d.objects.size(); ++i) by_path.emplace(d.paths[i], d.objects[i]);
    std::vector<std::size_t> const order = resolve_order(d, shuffled);
    for (auto _ : state) {
        for (std::size_t i : order) {
            auto it = by_path.find(d.paths[i]);
            if (it == by_path.end()) {
                bench_fail(state, "a path was not in the map");
                return;
            }
            benchmark::DoNotOptimize(it->second.link());
        }
    }
    per_object(state, order.size());
}

void bm_id_resolve(benchmark::State& state, bool deep) {
    id_resolve(state, deep, false);
}
void bm_id_resolve_shuffled(benchmark::State& state, bool deep) {
    id_resolve(state, deep, true);
}
void bm_map_lookup(benchmark::State& state, bool deep) {
    map_lookup(state, deep, false);
}
void bm_map_lookup_shuffled(benchmark::State& state, bool deep) {
    map_lookup(state, deep, true);
}

// --- scanning the tree ------------------------------------------------------------------------

long scan(Orvo_design_cursor const& cursor) {
    long n = 0;
    Orvo_dtree_scnr scnr(cursor, 0);
    while (++scnr) n += 1 + scan(scnr.curr());
    return n;
}

void bm_dtree_scan(benchmark::State& state, bool deep) {
    Design& d = design(deep);
    Orvo_design_cursor root = d.vpt->root_design_cursor();
    long n = 0;
    for (auto _ : state) {
        n = scan(root);
        benchmark::DoNotOptimize(n);
    }
    if (static_cast<std::size_t>(n) != d.objects.size())
        bench_fail(state, "the scan missed positions");
    per_object(state, static_cast<std::size_t>(n));
}

// The positions below the top through the schematics' own vectors (bench_walk.h).
long plain_walk(Orvo_valid_model const* top) {
    long n = 0;
    auto count = [&n](Orvo_design_object const&, Orvo_inst::Binding const*) {
        ++n;
        return true;
    };
    bench_walk(top, true, count);
    return n;
}

void bm_plain_walk(benchmark::State& state, bool deep) {
    Design& d = design(deep);
    long n = 0;
    for (auto _ : state) {
        n = plain_walk(d.top.get());
        benchmark::DoNotOptimize(n);
    }
    if (static_cast<std::size_t>(n) != d.objects.size())
        bench_fail(state, "the walk is not of the same tree");
    per_object(state, static_cast<std::size_t>(n));
}

void register_all() {
    struct Variant {
        char const* name;
        void (*fn)(benchmark::State&, bool);
    };
    Variant const variants[] = {
        {"id_build", bm_id_build},
        {"path_string", bm_path_string},
        {"path_sbuf", bm_path_sbuf},
        {"id_resolve", bm_id_resolve},
        {"map_lookup", bm_map_lookup},
        {"id_resolve_shuffled", bm_id_resolve_shuffled},
        {"map_lookup_shuffled", bm_map_lookup_shuffled},
        {"dtree_scan", bm_dtree_scan},
        {"plain_walk", bm_plain_walk},
    };
    for (bool deep : {false, true}) {
        for (Variant const& v : variants) {
            std::string name = std::string(v.name) + (deep ? "/deep" : "/flat");
            bench_min_time(
                benchmark::RegisterBenchmark(name.c_str(), v.fn, deep)->Unit(benchmark::kMicrosecond),
                0.2);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench_take_smoke_flag(argc, argv);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    for (auto& d : designs) d.reset();
    benchmark::Shutdown();
    return bench_exit_code();
}
