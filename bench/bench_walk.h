// The shortest route through a design tree, for the baselines of the benchmarks that walk one or
// name its objects: a depth-first walk through the schematics' own vectors of instances and
// nets, descending into the models hierarchical instances are bound to, in the order the
// design-tree scanner gives (an instance, the tree below it, the next instance; then the nets).
// No cursor, no scanner, no library buffer: what a tool walking its own data would do.
#ifndef CHD_BENCH_BENCH_WALK_H
#define CHD_BENCH_BENCH_WALK_H

#include <string>

#include "chd/orvo/orvo.h"

// Deeper than any tree the benchmarks build: only a guard against a model bound below itself.
int const BENCH_WALK_MAX_DEPTH = 64;

// visit(object, binding) for every instance (and, when nets, every net; binding null) below
// model; visit answers whether to descend below a hierarchical instance.
template <class Visit>
void bench_walk(Orvo_valid_model const* model, bool nets, Visit& visit, int depth = 0) {
    auto const* sch = dynamic_cast<Orvo_schematic const*>(model);
    if (sch == nullptr || depth > BENCH_WALK_MAX_DEPTH)
        return;
    for (Orvo_inst__Ref const& i : sch->insts()) {
        Orvo_inst::Binding const b = i->binding();
        if (visit(*i, &b) && b.hierarchical)
            bench_walk(b.model.get(), nets, visit, depth + 1);
    }
    if (nets)
        for (Orvo_net__Ref const& n : sch->nets())
            visit(*n, static_cast<Orvo_inst::Binding const*>(nullptr));
}

// on_path(path) with the path of every instance (and, when nets, every net) below model, whose
// own path is prefix ("" for the top), each formed in a plain std::string from its parent's.
template <class On_path>
void bench_walk_paths(Orvo_valid_model const* model, std::string const& prefix, bool nets,
                      On_path& on_path, int depth = 0) {
    auto const* sch = dynamic_cast<Orvo_schematic const*>(model);
    if (sch == nullptr || depth > BENCH_WALK_MAX_DEPTH)
        return;
    auto path_of = [&prefix](Orvo_design_object const& o) {
        Core_rstr const name = o.obj_name();
        std::string path;
        path.reserve(prefix.size() + 1 + name.length());
        path += prefix;
        path += '/';
        path.append(name.str(), name.length());
        return path;
    };
    for (Orvo_inst__Ref const& i : sch->insts()) {
        std::string const path = path_of(*i);
        on_path(path);
        Orvo_inst::Binding const b = i->binding();
        if (b.hierarchical)
            bench_walk_paths(b.model.get(), path, nets, on_path, depth + 1);
    }
    if (nets)
        for (Orvo_net__Ref const& n : sch->nets()) on_path(path_of(*n));
}

#endif
