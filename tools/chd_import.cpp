// chd-import: imports a Yosys JSON netlist into the design data layer and prints what it built.
//
// Usage: chd-import NETLIST.json|- [--top NAME] [--store STORE [--replace | --update]]
//                   [--ba NAME] [--require-modules] [--progress]
//
// Prints one fact a line on standard output (models, instances of the flattened design, nets,
// depth); "-" reads the netlist from standard input. With --store the design is written, as one
// transaction, into STORE: a SQLite store file (made when it does not exist), or a store kept in
// files, "dir:DIRECTORY" or an existing directory. A store that already holds a design is left
// alone unless --replace is given; then the new design takes its place. With --update, only the
// models whose content changed are written (a new version each, under a new uid), while tools
// may hold the design open; it prints "changed:", "added:" and "removed:" lines. Progress goes to
// standard error when that is a terminal (or with --progress), once a design takes longer than a
// second. Exit codes, the same as chd-store's: 0 done; 1 a netlist or store refused; 2 a wrong
// command line, or a netlist or store that cannot be used. Every failure is one line on
// standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chd/chd_import/chd_yosys_import.h"
#include "chd_tool_util.h"
#include "chd/pelk/pelk_store.h"

namespace {

char const USAGE[] =
    "usage: chd-import NETLIST.json|- [--top NAME] [--store STORE [--replace | --update]] "
    "[--ba NAME] [--require-modules] [--progress]";

char const HELP[] =
    "Imports a Yosys JSON netlist (\"-\": standard input) and prints what it built: models,\n"
    "instances and nets of the flattened design, depth.\n"
    "\n"
    "Options:\n"
    "  --top NAME          the top module (default: the module marked top)\n"
    "  --store STORE       write the design into STORE: a SQLite store file (made when\n"
    "                      missing), dir:DIRECTORY (or a directory) for a store kept in files,\n"
    "                      or postgresql://... for a team's store on a PostgreSQL server\n"
    "  --replace           with --store: the design takes the place of the one the store holds\n"
    "  --update            with --store, which holds the design already (tools may have it\n"
    "                      open): write a new version, under a new uid, of each model whose\n"
    "                      content changed, add the new ones, remove those gone, and print one\n"
    "                      line a model, \"added: NAME\", \"changed: NAME\" or \"removed: NAME\",\n"
    "                      sorted; every other entry, the viewpoint and its managers included,\n"
    "                      stays as it is; a model another session holds locked refuses the\n"
    "                      update, nothing written\n"
    "  --ba NAME           make a back-annotation manager NAME for the tools' edits, stored and\n"
    "                      attached to the viewpoint; with --update when the viewpoint has no\n"
    "                      manager of that name: adding it is then the one change --update\n"
    "                      makes to the viewpoint (it needs the viewpoint's lock)\n"
    "  --require-modules   a cell type that is no module of the netlist is an error\n"
    "  --progress          show progress on standard error even when it is no terminal\n"
    "  --help              this text\n"
    "  --version           the version of chd\n"
    "\n";

int usage(std::string const& why) {
    std::cerr << "chd-import: " << chd_tool::shown(why) << "\n" << USAGE << std::endl;
    return chd_tool::EXIT_UNUSABLE;
}

int fail(Core_status const& status, int code) {
    std::cerr << "chd-import: error: " << chd_tool::one_line(status) << std::endl;
    return code;
}

// A netlist that cannot be had at all is an unusable file; one that reads but is refused is
// refused input.
int exit_code_of(Core_status const& status) {
    for (long i = 0; i < status.count(); ++i) {
        if (status.code(i) == CHD_IMPORT_FILE)
            return chd_tool::EXIT_UNUSABLE;
    }
    return chd_tool::EXIT_REFUSED;
}

// The versions of the entries under library (the import writes there), by path.
std::map<std::string, Core_uuid> entries_under(Pelk_backend& backend, std::string const& library) {
    std::map<std::string, Core_uuid> out;
    std::string const prefix = library + "/";
    for (std::string const& path : backend.paths()) {
        Pelk_entry e;
        if (path.rfind(prefix, 0) == 0 && backend.get(path, e))
            out.emplace(path, e.version);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string netlist;
    std::string store_path;
    bool has_store = false, replace = false, update = false;
    bool progress = ::isatty(STDERR_FILENO) != 0;
    Chd_import_options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (chd_tool::help_or_version(a, "chd-import", USAGE, HELP))
            return chd_tool::EXIT_DONE;
        if (a == "--top" || a == "--store" || a == "--ba") {
            if (i + 1 >= argc)
                return usage(a + " needs a value");
            (a == "--top" ? options.top : a == "--ba" ? options.ba_manager : store_path) = argv[++i];
            if (a == "--ba" && options.ba_manager.empty())
                return usage("--ba needs a manager name");
            has_store = has_store || a == "--store";
        } else if (a == "--require-modules") {
            options.require_modules = true;
        } else if (a == "--replace") {
            replace = true;
        } else if (a == "--update") {
            update = true;
        } else if (a == "--progress") {
            progress = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option \"" + a + "\"");
        } else if (netlist.empty()) {
            netlist = a;
        } else {
            return usage("one netlist only: \"" + a + "\" is a second");
        }
    }
    if (netlist.empty())
        return usage("a netlist is needed (\"-\" for standard input)");
    if (has_store && store_path.empty())
        return usage("--store needs a store: a file, dir:DIRECTORY or a directory");
    if (replace && !has_store)
        return usage("--replace goes with --store");
    if (update && !has_store)
        return usage("--update goes with --store");
    if (update && replace)
        return usage("--update and --replace exclude each other");
    if (netlist != "-" && chd_tool::is_directory(netlist)) {
        Core_status status;
        status.push(CHD_IMPORT_FILE, netlist, "it is a directory");
        return fail(status, chd_tool::EXIT_UNUSABLE);
    }

    // The import runs on this thread; a ticker prints where it is once a second has passed,
    // then after 2, 4, 8 ... seconds.
    std::atomic<char const*> stage{"reading"};
    std::atomic<long> done{0}, total{0};
    options.progress = [&](char const* now, long d, long t) {
        stage = now;
        done = d;
        total = t;
    };
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    auto start = std::chrono::steady_clock::now();
    std::thread ticker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (long second = 1;; second *= 2) {
            if (finished_cv.wait_until(lock, start + std::chrono::seconds(second),
                                       [&] { return finished; }))
                return;
            if (!progress)
                continue;
            std::cerr << "progress: " << stage.load();
            if (total > 1)
                std::cerr << " " << done << "/" << total;
            std::cerr << " (" << second << " s)" << std::endl;
        }
    });
    auto stop_ticker = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        finished_cv.notify_all();
        ticker.join();
    };

    Core_status status;
    std::unique_ptr<Pelk_store> store;
    chd_tool::Location location;
    std::map<std::string, Core_uuid> before;
    if (has_store) {
        if (!chd_tool::open_location(store_path, true, location, status)) {
            stop_ticker();
            return fail(status, chd_tool::EXIT_UNUSABLE);
        }
        if (!update)
            before = entries_under(*location.backend, options.library);
        if (!before.empty() && !replace) {
            stop_ticker();
            status.push(chd_tool::STORE_HOLDS_DESIGN, store_path, options.library);
            std::cerr << "chd-import: error: " << chd_tool::one_line(status)
                      << " (--replace writes over it)" << std::endl;
            return chd_tool::EXIT_REFUSED;
        }
        store = std::make_unique<Pelk_store>(location.backend, "chd-import");
        options.store = store.get();
    } else {
        options.write = false;  // a store of this process alone would be a second copy, thrown away
    }

    Orvo_built_design built;
    Chd_import_summary summary;
    Chd_import_update changes;
    bool imported = false;
    std::string text;
    bool const from_stdin = netlist == "-";
    if (from_stdin) {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
        if (std::cin.bad())
            status.push(CHD_IMPORT_FILE, "-", "standard input cannot be read");
    }
    if (status.holds_error()) {
        // standard input could not be read
    } else if (update) {
        imported = from_stdin ? Chd_yosys_import::update_text(text, options, changes, summary, status)
                              : Chd_yosys_import::update_file(netlist, options, changes, summary,
                                                              status);
    } else {
        imported = from_stdin ? Chd_yosys_import::import_text(text, options, built, summary, status)
                              : Chd_yosys_import::import_file(netlist, options, built, summary,
                                                              status);
    }
    stop_ticker();
    if (!imported)
        return fail(status, exit_code_of(status));
    if (update) {
        // One line a model; "added" < "changed" < "removed", so the lines come out sorted.
        for (std::string const& name : changes.added) std::cout << "added: " << chd_tool::shown(name) << "\n";
        for (std::string const& name : changes.changed)
            std::cout << "changed: " << chd_tool::shown(name) << "\n";
        for (std::string const& name : changes.removed)
            std::cout << "removed: " << chd_tool::shown(name) << "\n";
        std::cout << std::flush;
        return chd_tool::EXIT_DONE;
    }
    // What the replaced design had and the new one did not write goes, so that the store holds
    // the new design alone.
    for (auto const& [path, version] : before) {
        Pelk_entry e;
        if (location.backend->get(path, e) && e.version == version)
            location.backend->remove(path);
    }
    std::cout << "models: " << summary.models << "\n"
              << "instances: " << summary.instances << "\n"
              << "nets: " << summary.nets << "\n"
              << "depth: " << summary.depth << std::endl;
    built.clear();
    return chd_tool::EXIT_DONE;
}
