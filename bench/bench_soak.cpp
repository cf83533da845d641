// chd_bench_soak: a team under a steady load for a chosen time. One master's process (its design
// in a SQLite store) and T tool processes with C clients each (this program again, started with
// --tool) change the design at random moments, hold changes open while others run and save; the
// master's own tool does the same. Then everyone's values are compared with the master's.
//
//   chd_bench_soak [--seconds S] [--tools T] [--clients C] [--seed N] [--master-only]
//
// The baseline is the same run with changes from the master's tool only (--master-only), which
// must show the same figures but for the share of changes the tools started.
//
// Every second (and at the end) one line: the time, the master's resident memory, its open
// descriptors, the store file and its WAL, the latency percentiles (p50, p90, p99, max) of the
// master's own changes in that second, and the changes started, done and refused by everyone so
// far (the refused ones say why: busy, lost, other). The last lines give the differences: tools
// whose values differ from the master's, and clients told of a different number of edits than
// were installed. Exit code 0 when both are 0.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "core/core.h"
#include "orvo/orvo.h"
#include "orvo/orvo_design_text.h"
#include "pelk/pelk.h"
#include "pelk/pelk_sqlite_backend.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  inst U2 prim INV_P
  inst U3 prim INV_P
  inst U4 prim INV_P
  prop U1 DELAY real 1.5
  prop U2 DELAY real 1.5
  prop U3 DELAY real 1.5
  prop U4 DELAY real 1.5

viewpoint board top TOP

ba timing
)";

char const* const PATHS[] = {"/U1", "/U2", "/U3", "/U4"};

using Clock = std::chrono::steady_clock;

// Counts the edits it is told of after they were installed.
class Counting_client : public Chd_client {
  public:
    explicit Counting_client(int priority) : Chd_client(priority, priority, "soak") {}
    void post_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                     CHD_CHANGE_TYPE, bool, Core_status&) override {
        ++told;
    }
    long told = 0;
};

// Receives the master's commands ("cmd dump FILE") as deletion notices.
class Command_client : public Chd_client {
  public:
    Command_client() : Chd_client(0, 0, "commands") {}
    void being_deleted(Trov_id const& id) override {
        if (id.path().rfind("cmd ", 0) == 0)
            pending.push_back(id.path().substr(4));
    }
    std::vector<std::string> pending;
};

Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& vpt, char const* path) {
    Core_status status;
    return vpt->hier_ref(path, status, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_INSTANCE);
}

std::string values(Orvo_design_viewpoint__Ref const& vpt) {
    std::string text;
    for (char const* path : PATHS) {
        Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(path, Orvo_prop_name("DELAY"));
        Core_sbuf buf;
        text += std::string(text.empty() ? "" : " ") + (p == nullptr ? "-" : p->value_text(buf).str());
    }
    return text;
}

// What every process counts of the changes it started.
struct Tally {
    long started = 0, done = 0, busy = 0, lost = 0, other = 0;
    void count(Core_status const& status) {
        ++started;
        if (status.empty() || !status.holds_error())
            ++done;
        else if (status.contains(CHD_BUSY))
            ++busy;
        else if (status.contains(CHD_IPC_LINK_LOST))
            ++lost;
        else
            ++other;
    }
};

// One change of a random object to value; held open for hold_ms while this process answers
// the others (0: ended at once).
void change(Chd_client& tool, Orvo_design_viewpoint__Ref const& vpt, std::mt19937& rng,
            double value, long hold_ms, Tally& tally) {
    Core_status status;
    tool.begin_change(status, 0, false);
    tool.change(at(vpt, PATHS[rng() % 4]), Orvo_prop::make_real("DELAY", value), false,
                Chd_client::CHD_CHANGE_PROP, status, false, false);
    if (hold_ms > 0)
        Chd_ipc_loop::run_for(hold_ms);
    tool.end_change(status);
    tally.count(status);
}

// A tool's process: changes and saves at random moments until its master goes or says "exit".
int tool_process(std::string const& address, int id, long clients, unsigned seed, bool act) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
    if (vpt.null())
        return 2;
    auto obj = std::make_unique<Chd_obj>(vpt);
    // The clients are there before the link: the master's first operation may come at once.
    std::vector<std::unique_ptr<Counting_client>> counting;
    for (long i = 0; i < clients; ++i)
        counting.push_back(std::make_unique<Counting_client>(1 + static_cast<int>(i % 5)));
    Command_client commands;
    Chd_ipc_options options;
    options.address = address;
    options.timeout_ms = 5000;
    Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "tool", false, options, status);
    if (link == nullptr)
        return 1;
    Chd_client tool(0, 0, "tool");
    std::mt19937 rng(seed);
    Tally tally;
    bool quit = false;
    // Every tool waits until the whole team is there: one that joined later would have missed
    // the edits made before (it would have to open the design again).
    bool go = false;
    long n = 0;
    while (link->connected() && !quit) {
        Chd_ipc_loop::run_for(static_cast<long>(rng() % 40));
        for (std::string const& c : commands.pending) {
            if (c.rfind("dump ", 0) == 0) {
                std::ofstream out(c.substr(5) + "." + std::to_string(id));
                long told = 0;
                for (auto const& cl : counting) told = std::max(told, cl->told);
                long least = told;
                for (auto const& cl : counting) least = std::min(least, cl->told);
                out << values(vpt) << "\n" << least << " " << told << "\n"
                    << tally.started << " " << tally.done << " " << tally.busy << " "
                    << tally.lost << " " << tally.other << "\n";
            } else if (c == "exit") {
                quit = true;
            } else if (c == "quiet") {
                act = false;
            } else if (c == "go") {
                go = true;
            }
        }
        commands.pending.clear();
        if (!act || !go)
            continue;
        ++n;
        if (rng() % 20 == 0) {
            Core_status saved;
            tool.save_vpt(false, saved);
        } else {
            change(tool, vpt, rng, id * 1000.0 + static_cast<double>(n), rng() % 3 == 0 ? 5 : 0,
                   tally);
        }
    }
    counting.clear();
    obj.reset();
    return 0;
}

long resident_kb() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

long descriptors() {
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own
}

long file_kb(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 10, tools = 8, clients = 10;
    unsigned seed = 1;
    bool master_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        std::string const v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--tool" && i + 5 < argc)
            return tool_process(argv[i + 1], std::atoi(argv[i + 2]), std::atol(argv[i + 3]),
                                static_cast<unsigned>(std::atol(argv[i + 4])),
                                std::string(argv[i + 5]) != "quiet");
        if (a == "--seconds") {
            seconds = std::atol(v.c_str());
            ++i;
        } else if (a == "--tools") {
            tools = std::atol(v.c_str());
            ++i;
        } else if (a == "--clients") {
            clients = std::atol(v.c_str());
            ++i;
        } else if (a == "--seed") {
            seed = static_cast<unsigned>(std::atol(v.c_str()));
            ++i;
        } else if (a == "--master-only") {
            master_only = true;
        }
    }
    char dir_template[] = "/tmp/chd_soak_XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
        return 2;
    std::string const dir = dir_template;
    std::string const db = dir + "/store.db";
    Core_status status;
    auto backend = Pelk_sqlite_backend::open(db, status);
    if (backend == nullptr)
        return 2;
    Pelk_store store(backend, "chd_bench_soak");
    Pelk_store_scope scope(store);
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
    if (vpt.null())
        return 2;
    Chd_master master(vpt);
    auto obj = std::make_unique<Chd_obj>(vpt);
    new Chd_ipc(obj.get(), "master", false, true);
    std::vector<std::unique_ptr<Counting_client>> counting;
    for (long i = 0; i < clients; ++i)
        counting.push_back(std::make_unique<Counting_client>(1 + static_cast<int>(i % 5)));
    Chd_client tool(0, 0, "master tool");
    Chd_ipc_server server;
    Chd_ipc_options options;
    options.address = dir + "/master.sock";
    options.timeout_ms = 5000;
    if (!server.listen(options, status))
        return 2;
    std::vector<pid_t> pids;
    for (long t = 0; t < tools; ++t) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::string const self = "/proc/self/exe";
            std::vector<std::string> args = {argv[0], "--tool", server.address(),
                                             std::to_string(t), std::to_string(clients),
                                             std::to_string(seed * 100 + t),
                                             master_only ? "quiet" : "act"};
            std::vector<char*> cargs;
            for (auto& s : args) cargs.push_back(s.data());
            cargs.push_back(nullptr);
            ::execv(self.c_str(), cargs.data());
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    Chd_ipc_loop::run_until([&] { return server.slave_count() == tools; }, 20000);
    tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd go"));
    std::cout << "soak: " << tools << " tools x " << clients << " clients, " << seconds << " s"
              << (master_only ? ", changes from the master only" : "") << "\n"
              << "  t(s)  rss(kB) fds store(kB) wal(kB)  p50(ms) p90(ms) p99(ms) max(ms)\n";
    std::mt19937 rng(seed);
    Tally tally;
    auto const start = Clock::now();
    auto next_line = start + std::chrono::seconds(1);
    std::vector<double> latencies;
    long n = 0;
    auto line = [&] {
        char buf[200];
        std::snprintf(buf, sizeof buf, "  %4.0f %8ld %3ld %9ld %7ld  %7.2f %7.2f %7.2f %7.2f\n",
                      std::chrono::duration<double>(Clock::now() - start).count(), resident_kb(),
                      descriptors(), file_kb(db), file_kb(db + "-wal"),
                      percentile(latencies, 0.5), percentile(latencies, 0.9),
                      percentile(latencies, 0.99), percentile(latencies, 1.0));
        std::cout << buf << std::flush;
        latencies.clear();
    };
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        Chd_ipc_loop::run_for(static_cast<long>(rng() % 20));
        ++n;
        auto const t0 = Clock::now();
        if (rng() % 20 == 0) {
            Core_status saved;
            tool.save_vpt(false, saved);
        } else {
            change(tool, vpt, rng, static_cast<double>(n), rng() % 3 == 0 ? 5 : 0, tally);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        if (Clock::now() >= next_line) {
            line();
            next_line += std::chrono::seconds(1);
        }
    }
    line();
    // Quiet, then every tool writes what it holds.
    tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd quiet"));
    Chd_ipc_loop::run_for(2000);
    // Every tool writes what it holds; asked again (a few times at most) while an operation
    // that was under way when they fell quiet still changes the figures.
    long differ = 0, miscounted = 0, installed = 0;
    Tally all;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string const dump = dir + "/dump" + std::to_string(attempt);
        tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd dump " + dump));
        Chd_ipc_loop::run_for(1000);
        installed = counting.empty() ? 0 : counting.front()->told;
        differ = 0;
        miscounted = 0;
        all = tally;
        std::ostringstream notes;
        for (auto const& c : counting) miscounted += c->told != installed ? 1 : 0;
        for (long t = 0; t < tools; ++t) {
            std::ifstream in(dump + "." + std::to_string(t));
            std::string vals;
            long least = -1, most = -1;
            Tally tt;
            std::getline(in, vals);
            in >> least >> most >> tt.started >> tt.done >> tt.busy >> tt.lost >> tt.other;
            if (vals != values(vpt)) {
                ++differ;
                notes << "  tool " << t << " holds " << vals << ", the master " << values(vpt)
                      << "\n";
            }
            if (least != installed || most != installed) {
                ++miscounted;
                notes << "  tool " << t << "'s clients were told of " << least << " to " << most
                      << " edits, " << installed << " installed\n";
            }
            all.started += tt.started;
            all.done += tt.done;
            all.busy += tt.busy;
            all.lost += tt.lost;
            all.other += tt.other;
        }
        if (differ == 0 && miscounted == 0)
            break;
        std::cout << notes.str();
    }
    tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd exit"));
    Chd_ipc_loop::run_for(200);
    for (pid_t pid : pids) {
        int st = 0;
        if (!Chd_ipc_loop::run_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 5000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
    }
    double const refused =
        all.started == 0 ? 0 : 100.0 * static_cast<double>(all.started - all.done) /
                                   static_cast<double>(all.started);
    std::cout << "changes: " << all.started << " started, " << all.done << " done, "
              << all.busy << " busy, " << all.lost << " lost link, " << all.other
              << " other refusals (" << refused << " % refused)\n"
              << "edits installed: " << installed << "\n"
              << "tools whose values differ from the master's: " << differ << "\n"
              << "processes whose clients were told of another number of edits: " << miscounted
              << "\n";
    std::string const rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        return 2;
    return differ == 0 && miscounted == 0 ? 0 : 1;
}
