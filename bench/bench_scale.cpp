// chd_bench_scale: the steps of the end-to-end run of a large flat design (bench/scale_chain.sh)
// that happen in a process of their own, each timed, with the process's memory after it.
//
//   chd_bench_scale parse NETLIST.json
//       the baseline of the import: a plain nlohmann-json parse of the file into a document
//   chd_bench_scale import NETLIST.json [STORE]
//       the import in this process, reading and converting timed apart from building (and
//       writing into the store file STORE when given)
//   chd_bench_scale open STORE VIEWPOINT CELLS
//       in a new process: open the stored viewpoint, walk the whole tree, one edit through a
//       change operation, passive ids of a sample of instances built and resolved
//
// Every step prints one line "step NAME: S s, peak P MB, now R MB" (peak: the process's highest
// resident set so far; now: its resident set after the step), and "open" also "design: B bytes
// per cell" (what opening the design added to the resident set, per cell). Exit code 0 when
// every step did its work (the walk found CELLS instances, every id resolved to its instance, the
// edit was installed), 1 when one did not, 2 for a wrong command line or a store that cannot be
// opened.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"

namespace {

double now_mb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double peak_mb() {
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1e3;  // kilobytes on Linux
}

// Times one step and prints its line.
class Step {
  public:
    explicit Step(char const* name) : name_(name), start_(std::chrono::steady_clock::now()) {}
    ~Step() {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::printf("step %s: %.2f s, peak %.0f MB, now %.0f MB\n", name_, s, peak_mb(), now_mb());
        std::fflush(stdout);
    }

    char const* name() const { return name_; }

  private:
    char const* name_;
    std::chrono::steady_clock::time_point start_;
};

int parse(char const* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "chd_bench_scale: " << file << " cannot be opened\n";
        return 2;
    }
    nlohmann::json doc;  // ordered_json inserts keys by a linear search: no baseline
    {
        Step step("parse");
        doc = nlohmann::json::parse(in, nullptr, false);
    }
    return doc.is_discarded() ? 1 : 0;
}

// The import in this process, its stages timed apart: reading and converting, then building
// (and writing, into a store file when one is given).
int import(char const* netlist, char const* store_file) {
    Core_status status;
    std::unique_ptr<Pelk_store> store;
    if (store_file) {
        auto backend = Pelk_sqlite_backend::open(store_file, status);
        if (!backend) {
            std::cerr << "chd_bench_scale: " << store_file << " cannot be opened as a store\n";
            return 2;
        }
        store = std::make_unique<Pelk_store>(backend, "chd_bench_scale");
    }
    Chd_import_options options;
    options.store = store.get();
    options.write = store != nullptr;
    std::unique_ptr<Step> step = std::make_unique<Step>("convert");
    options.progress = [&](char const* stage, long, long) {
        if (std::string(stage) == "building" && step->name() != std::string("build")) {
            step.reset();
            step = std::make_unique<Step>("build");
        }
    };
    Orvo_built_design built;
    Chd_import_summary summary;
    bool ok = Chd_yosys_import::import_file(netlist, options, built, summary, status);
    step.reset();
    if (!ok) {
        std::cerr << "chd_bench_scale: " << netlist << ": 0x" << std::hex << status.code() << "\n";
        return 1;
    }
    std::printf("import: %llu instances, %llu nets\n",
                static_cast<unsigned long long>(summary.instances),
                static_cast<unsigned long long>(summary.nets));
    return 0;
}

int open(char const* file, char const* viewpoint, unsigned long long cells) {
    double const before = now_mb();
    Core_status status;
    Pelk_sqlite_options options;
    options.create = false;
    std::shared_ptr<Pelk_sqlite_backend> backend = Pelk_sqlite_backend::open(file, status, options);
    if (!backend) {
        std::cerr << "chd_bench_scale: " << file << " cannot be opened as a store\n";
        return 2;
    }
    Pelk_store store(backend, "chd_bench_scale");
    Pelk_store_scope scope(store);
    int failures = 0;
    Orvo_design_viewpoint__Ref vpt;
    {
        Step step("open");
        Pelk_do__Ref object = store.open(Core_rstr(viewpoint), status);
        vpt = Orvo_design_viewpoint__Ref(dynamic_cast<Orvo_design_viewpoint*>(object.get()));
    }
    if (vpt.null()) {
        std::cerr << "chd_bench_scale: " << viewpoint << " cannot be opened: 0x" << std::hex
                  << status.code() << std::dec << " " << status.arg_text(0, 0) << "\n";
        return 2;
    }
    std::printf("design: %.0f bytes per cell\n", (now_mb() - before) * 1e6 / cells);

    std::vector<Orvo_design_cursor> instances;
    unsigned long long nets = 0;
    {
        Step step("walk");
        // The design is flat: the top's children are every instance and net.
        Orvo_dtree_scnr scnr(vpt->root_design_cursor(), 1);
        while (++scnr) instances.push_back(scnr.curr());
        Orvo_dtree_scnr net_scnr(vpt->root_design_cursor(), 2);
        while (++net_scnr) ++nets;
    }
    std::printf("walk: %zu instances, %llu nets\n", instances.size(), nets);
    if (instances.size() != cells) {
        std::printf("FAILED: the walk found %zu instances, not %llu\n", instances.size(), cells);
        ++failures;
    }
    if (instances.empty())
        return 1;

    // A distributor on the viewpoint, with a manager for the edits (the stored design has none).
    Chd_master master(vpt);
    Chd_obj distributor(vpt);
    new Chd_ipc(&distributor, "chd_bench_scale", false, true);  // owned by the distributor
    Orvo_ba_mgr__Ref edits(new Orvo_ba_mgr(Core_rstr("/design/ba/edits")));
    vpt->add_ba(edits, status, -1, Orvo_design_viewpoint::BA_WRITE);
    {
        Step step("edit");
        Chd_client editor(0, 0, "editor");
        Orvo_design_cursor const& target = instances[instances.size() / 2];
        Orvo_prop prop(Orvo_prop_name::get_name("SLACK", true));
        prop.set_real_value(0.5);
        editor.begin_change(status, 0, false);
        editor.change(target, prop, false, Chd_client::CHD_ADD_PROP, status, false, false);
        editor.end_change(status);
        Orvo_prop seen(Orvo_prop_name::get_name("SLACK", true));
        if (status.holds_error() || !target.get_unevaluated_prop(seen, false) ||
            seen.get_real_value() != 0.5) {
            std::printf("FAILED: the edit was not installed:");
            for (long i = 0; i < status.count(); ++i) std::printf(" 0x%x", status.code(i));
            std::printf("\n");
            ++failures;
        }
        status.reset();
    }

    // Every thousandth instance, at least a hundred.
    std::size_t const every = std::max<std::size_t>(1, std::min<std::size_t>(1000, instances.size() / 100));
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    {
        Step step("ids_build");
        for (std::size_t i = 0; i < instances.size(); i += every) {
            Core_status st;
            ids.push_back(std::make_unique<Chd_passive_id>(instances[i], st, chd__misc_heap));
        }
    }
    std::size_t back = 0;
    {
        Step step("ids_resolve");
        for (std::size_t k = 0; k < ids.size(); ++k) {
            Core_status st;
            Orvo_design_cursor r = ids[k]->current_object(st);
            back += !st.holds_error() && r == instances[k * every] ? 1 : 0;
        }
    }
    std::printf("ids: %zu built, %zu resolved to their instance\n", ids.size(), back);
    if (back != ids.size()) {
        std::printf("FAILED: %zu ids did not resolve\n", ids.size() - back);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "parse" && argc == 3)
        return parse(argv[2]);
    if (mode == "import" && (argc == 3 || argc == 4))
        return import(argv[2], argc == 4 ? argv[3] : nullptr);
    if (mode == "open" && argc == 5)
        return open(argv[2], argv[3], std::stoull(argv[4]));
    std::cerr << "usage: chd_bench_scale parse NETLIST.json | import NETLIST.json [STORE] | "
                 "open STORE VIEWPOINT CELLS\n";
    return 2;
}
