// chd-import: imports a Yosys JSON netlist into the design data layer and prints what it built.
//
// Usage: chd-import NETLIST.json [--top NAME] [--store DIR] [--require-modules]
//
// Prints one fact a line (models, instances of the flattened design, nets, depth); with --store
// the design is written into the object store kept in DIR. A design that takes longer than a
// second shows its progress. On bad input: one error line on standard error, exit code 1 (2 for
// a wrong command line).
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "chd_import/chd_yosys_import.h"
#include "core/core_strrgy.h"
#include "pelk/pelk_file_backend.h"
#include "pelk/pelk_store.h"

namespace {

int usage() {
    std::cerr << "usage: chd-import NETLIST.json [--top NAME] [--store DIR] [--require-modules]\n";
    return 2;
}

// Every message of the status on one line, the newest first.
std::string one_line(Core_status const& status) {
    std::string line;
    for (long i = 0; i < status.count(); ++i) {
        Core_status_msg const* m = status.message(i);
        std::string text = Core_glb_strrgy_stk_ini::top_p->format(*m, true).std_string();
        line += (i ? ": " : "") + text;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netlist, store_dir;
    Chd_import_options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--top" && i + 1 < argc) {
            options.top = argv[++i];
        } else if (a == "--store" && i + 1 < argc) {
            store_dir = argv[++i];
        } else if (a == "--require-modules") {
            options.require_modules = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (netlist.empty()) {
            netlist = a;
        } else {
            return usage();
        }
    }
    if (netlist.empty())
        return usage();

    auto start = std::chrono::steady_clock::now();
    auto last_line = start;
    options.progress = [&](char const* stage, long done, long total) {
        auto now = std::chrono::steady_clock::now();
        if (now - start < std::chrono::seconds(1) || now - last_line < std::chrono::seconds(1))
            return;
        last_line = now;
        double s = std::chrono::duration<double>(now - start).count();
        std::cout << "progress: " << stage;
        if (total > 1)
            std::cout << " " << done << "/" << total;
        std::cout << " (" << static_cast<long>(s) << " s)" << std::endl;
    };

    std::unique_ptr<Pelk_store> store;
    if (!store_dir.empty()) {
        auto backend = std::make_shared<Pelk_file_backend>(store_dir);
        if (!backend->ok()) {
            std::cerr << "chd-import: error: the store directory \"" << store_dir
                      << "\" cannot be made\n";
            return 1;
        }
        store = std::make_unique<Pelk_store>(backend, "chd-import");
        options.store = store.get();
    }

    Core_status status;
    Orvo_built_design built;
    Chd_import_summary summary;
    if (!Chd_yosys_import::import_file(netlist, options, built, summary, status)) {
        std::cerr << "chd-import: error: " << one_line(status) << std::endl;
        return 1;
    }
    std::cout << "top: " << summary.top << "\n"
              << "models: " << summary.models << "\n"
              << "instances: " << summary.instances << "\n"
              << "nets: " << summary.nets << "\n"
              << "depth: " << summary.depth << std::endl;
    if (store)
        std::cout << "stored in: " << store_dir << std::endl;
    built.clear();
    return 0;
}
