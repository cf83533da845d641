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

// The command line, as parsed.
struct Command {
    std::string netlist;
    std::string store_path;
    bool has_store = false, replace = false, update = false;
    bool progress = ::isatty(STDERR_FILENO) != 0;
    Chd_import_options options;
};

// Reads argv into command. Returns true to go on; false with exit set to the code to exit with
// (help, version or a wrong command line).
bool parse_arguments(int argc, char** argv, Command& command, int& exit) {
    Chd_import_options& options = command.options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (chd_tool::help_or_version(a, "chd-import", USAGE, HELP)) {
            exit = chd_tool::EXIT_DONE;
            return false;
        }
        if (a == "--top" || a == "--store" || a == "--ba") {
            if (i + 1 >= argc)
                return exit = usage(a + " needs a value"), false;
            (a == "--top" ? options.top : a == "--ba" ? options.ba_manager : command.store_path) =
                argv[++i];
            if (a == "--ba" && options.ba_manager.empty())
                return exit = usage("--ba needs a manager name"), false;
            command.has_store = command.has_store || a == "--store";
        } else if (a == "--require-modules") {
            options.require_modules = true;
        } else if (a == "--replace") {
            command.replace = true;
        } else if (a == "--update") {
            command.update = true;
        } else if (a == "--progress") {
            command.progress = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return exit = usage("unknown option \"" + a + "\""), false;
        } else if (command.netlist.empty()) {
            command.netlist = a;
        } else {
            return exit = usage("one netlist only: \"" + a + "\" is a second"), false;
        }
    }
    return true;
}

// The options that go together or exclude each other. Returns the exit code of a wrong
// combination, or -1 when the command can run.
int check_command(Command const& command) {
    if (command.netlist.empty())
        return usage("a netlist is needed (\"-\" for standard input)");
    if (command.has_store && command.store_path.empty())
        return usage("--store needs a store: a file, dir:DIRECTORY or a directory");
    if (command.replace && !command.has_store)
        return usage("--replace goes with --store");
    if (command.update && !command.has_store)
        return usage("--update goes with --store");
    if (command.update && command.replace)
        return usage("--update and --replace exclude each other");
    if (command.netlist != "-" && chd_tool::is_directory(command.netlist)) {
        Core_status status;
        status.push(CHD_IMPORT_FILE, command.netlist, "it is a directory");
        return fail(status, chd_tool::EXIT_UNUSABLE);
    }
    return -1;
}

// The import runs on the main thread; this one prints where it is once a second has passed,
// then after 2, 4, 8 ... seconds, until stop().
class Progress_ticker {
public:
    Progress_ticker(bool shown, Chd_import_options& options)
        : shown_(shown), start_(std::chrono::steady_clock::now()) {
        options.progress = [this](char const* now, long d, long t) {
            stage_ = now;
            done_ = d;
            total_ = t;
        };
        thread_ = std::thread([this] { run(); });
    }
    ~Progress_ticker() { stop(); }
    Progress_ticker(Progress_ticker const&) = delete;
    Progress_ticker& operator=(Progress_ticker const&) = delete;

    void stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        finished_cv_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (long second = 1;; second *= 2) {
            if (finished_cv_.wait_until(lock, start_ + std::chrono::seconds(second),
                                        [&] { return finished_; }))
                return;
            if (!shown_)
                continue;
            std::cerr << "progress: " << stage_.load();
            if (total_ > 1)
                std::cerr << " " << done_ << "/" << total_;
            std::cerr << " (" << second << " s)" << std::endl;
        }
    }

    bool const shown_;
    std::chrono::steady_clock::time_point const start_;
    std::atomic<char const*> stage_{"reading"};
    std::atomic<long> done_{0}, total_{0};
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::thread thread_;
};

// The store the import writes into, and what it held before.
struct Target_store {
    std::unique_ptr<Pelk_store> store;
    chd_tool::Location location;
    std::map<std::string, Core_uuid> before;
};

// Opens the store of --store (when given) and points the options at it. Returns -1 to go on,
// or the exit code of a store that cannot be used or already holds a design; the ticker is
// stopped before anything is printed.
int open_target(Command& command, Progress_ticker& ticker, Target_store& target,
                Core_status& status) {
    Chd_import_options& options = command.options;
    if (!command.has_store) {
        options.write = false;  // a store of this process alone would be a second copy, thrown away
        return -1;
    }
    if (!chd_tool::open_location(command.store_path, true, target.location, status)) {
        ticker.stop();
        return fail(status, chd_tool::EXIT_UNUSABLE);
    }
    if (!command.update)
        target.before = entries_under(*target.location.backend, options.library);
    if (!target.before.empty() && !command.replace) {
        ticker.stop();
        status.push(chd_tool::STORE_HOLDS_DESIGN, command.store_path, options.library);
        std::cerr << "chd-import: error: " << chd_tool::one_line(status)
                  << " (--replace writes over it)" << std::endl;
        return chd_tool::EXIT_REFUSED;
    }
    target.store = std::make_unique<Pelk_store>(target.location.backend, "chd-import");
    options.store = target.store.get();
    return -1;
}

// What one run of the import gives.
struct Import_result {
    Orvo_built_design built;
    Chd_import_summary summary;
    Chd_import_update changes;
};

// Imports (or, with --update, updates from) the netlist, read from standard input for "-".
bool run_import(Command const& command, Import_result& result, Core_status& status) {
    std::string text;
    bool const from_stdin = command.netlist == "-";
    if (from_stdin) {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
        if (std::cin.bad()) {
            status.push(CHD_IMPORT_FILE, "-", "standard input cannot be read");
            return false;
        }
    }
    Chd_import_options const& options = command.options;
    if (command.update) {
        return from_stdin ? Chd_yosys_import::update_text(text, options, result.changes,
                                                          result.summary, status)
                          : Chd_yosys_import::update_file(command.netlist, options, result.changes,
                                                          result.summary, status);
    }
    return from_stdin ? Chd_yosys_import::import_text(text, options, result.built, result.summary,
                                                      status)
                      : Chd_yosys_import::import_file(command.netlist, options, result.built,
                                                      result.summary, status);
}

// One line a model; "added" < "changed" < "removed", so the lines come out sorted.
void print_changes(Chd_import_update const& changes) {
    for (std::string const& name : changes.added) std::cout << "added: " << chd_tool::shown(name) << "\n";
    for (std::string const& name : changes.changed)
        std::cout << "changed: " << chd_tool::shown(name) << "\n";
    for (std::string const& name : changes.removed)
        std::cout << "removed: " << chd_tool::shown(name) << "\n";
    std::cout << std::flush;
}

// What the replaced design had and the new one did not write goes, so that the store holds
// the new design alone.
void remove_replaced(Target_store& target) {
    for (auto const& [path, version] : target.before) {
        Pelk_entry e;
        if (target.location.backend->get(path, e) && e.version == version)
            target.location.backend->remove(path);
    }
}

void print_summary(Chd_import_summary const& summary) {
    std::cout << "models: " << summary.models << "\n"
              << "instances: " << summary.instances << "\n"
              << "nets: " << summary.nets << "\n"
              << "depth: " << summary.depth << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    int exit = chd_tool::EXIT_DONE;
    if (!parse_arguments(argc, argv, command, exit))
        return exit;
    if (int const wrong = check_command(command); wrong >= 0)
        return wrong;

    Progress_ticker ticker(command.progress, command.options);
    Core_status status;
    Target_store target;
    if (int const refused = open_target(command, ticker, target, status); refused >= 0)
        return refused;

    Import_result result;
    bool const imported = run_import(command, result, status);
    ticker.stop();
    if (!imported)
        return fail(status, exit_code_of(status));
    if (command.update) {
        print_changes(result.changes);
        return chd_tool::EXIT_DONE;
    }
    remove_replaced(target);
    print_summary(result.summary);
    result.built.clear();
    return chd_tool::EXIT_DONE;
}
