// chd-import: imports a Yosys JSON netlist into the design data layer and prints what it built.
//
// Usage: chd-import NETLIST.json [--top NAME] [--store FILE] [--require-modules]
//
// Prints one fact a line (models, instances of the flattened design, nets, depth); with --store
// the design is written, as one transaction, into the SQLite store file FILE (made when it does
// not exist), or into the store kept in files of FILE when that is a directory. A design that takes longer than a
// second shows its progress. On bad input: one error line on standard error, exit code 1 (2 for
// a wrong command line).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chd_import/chd_yosys_import.h"
#include "core/core_strrgy.h"
#include "pelk/pelk_file_backend.h"
#include "pelk/pelk_sqlite_backend.h"
#include "pelk/pelk_store.h"

namespace {

int usage() {
    std::cerr << "usage: chd-import NETLIST.json [--top NAME] [--store FILE] [--require-modules]\n";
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
    std::string netlist, store_path;
    Chd_import_options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--top" && i + 1 < argc) {
            options.top = argv[++i];
        } else if (a == "--store" && i + 1 < argc) {
            store_path = argv[++i];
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
            std::cout << "progress: " << stage.load();
            if (total > 1)
                std::cout << " " << done << "/" << total;
            std::cout << " (" << second << " s)" << std::endl;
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
    if (!store_path.empty()) {
        std::shared_ptr<Pelk_backend> backend;
        struct stat st;
        if (::stat(store_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A directory: the store kept in one file per object.
            auto files = std::make_shared<Pelk_file_backend>(store_path);
            if (files->ok())
                backend = files;
            else
                status.push(CHD_IMPORT_FILE, store_path, "the store directory cannot be used");
        } else {
            // A store file, "dir:", or a postgresql:// URI for a team's server.
            backend = pelk_open_backend(store_path, status);
        }
        if (!backend) {
            stop_ticker();
            std::cerr << "chd-import: error: " << one_line(status) << std::endl;
            return 1;
        }
        store = std::make_unique<Pelk_store>(backend, "chd-import");
        options.store = store.get();
    } else {
        options.write = false;  // a store of this process alone would be a second copy, thrown away
    }


    Orvo_built_design built;
    Chd_import_summary summary;
    bool imported = Chd_yosys_import::import_file(netlist, options, built, summary, status);
    stop_ticker();
    if (!imported) {
        std::cerr << "chd-import: error: " << one_line(status) << std::endl;
        return 1;
    }
    std::cout << "models: " << summary.models << "\n"
              << "instances: " << summary.instances << "\n"
              << "nets: " << summary.nets << "\n"
              << "depth: " << summary.depth << std::endl;
    built.clear();
    return 0;
}
