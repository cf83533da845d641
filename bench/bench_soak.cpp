// chd_bench_soak: a team under a steady load for a chosen time. One master's process (its design
// in a SQLite store) and T tool processes with C clients each (this program again, started with
// --tool) change the design at random moments, hold changes open while others run, save,
// connect and disconnect a back-annotation manager, and reload a model of which they stored a
// new version; the master's own tool does the same. Then everyone's values, attached managers
// and models are compared with the master's.
//
//   chd_bench_soak [--seconds S] [--tools T] [--clients C] [--seed N] [--master-only]
//
// The baseline is the same run with changes from the master's tool only (--master-only), which
// must show the same figures but for the share of changes the tools started.
//
// Every second (and at the end) one line: the time, the master's resident memory, its open
// descriptors, the store file and its WAL, the latency percentiles (p50, p90, p99, max) of the
// master's own changes in that second and p50, p99 of its saves, connects and reloads. At the
// end, for each kind, the operations started, done and refused by everyone (the refused ones
// say why: busy, lost, other), then the differences: tools whose values, attached managers or
// models differ from the master's, and clients told of a different number of edits, connects,
// saves or reloads than the master's clients. Exit code 0 when all are 0.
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
#include <map>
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
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_sqlite_backend.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  inst V1 prim INV_P

model TOP schematic
  inst H1 model HALF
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

ba spare
)";

char const* const PATHS[] = {"/U1", "/U2", "/U3", "/U4"};

using Clock = std::chrono::steady_clock;

// The kinds of operation in the mix.
enum Kind { CHANGE, SAVE, CONNECT, RELOAD, KINDS };
char const* const KIND_NAMES[KINDS] = {"changes", "saves", "connects", "reloads"};

// Counts what it is told of after it was done: edits installed, saves, connects and
// disconnects, objects updated by a reload.
class Counting_client : public Chd_client {
  public:
    explicit Counting_client(int priority) : Chd_client(priority, priority, "soak") {}
    void post_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                     CHD_CHANGE_TYPE, bool, Core_status&) override {
        ++told[CHANGE];
    }
    void post_notify_save_vpt(bool, Core_status&) override { ++told[SAVE]; }
    void post_notify_conn_ba(CHD_CHANGE_TYPE, Core_status&) override { ++told[CONNECT]; }
    void post_notify_reload(Orvo_design_cursor const&, Core_status&) override { ++told[RELOAD]; }
    long told[KINDS] = {};
};

// Receives the commands ("cmd dump FILE") as deletion notices. "cmd touch PATH" stands for a
// tool storing a new version of a model in the team's store: each process's own store takes
// it when told, before the reload that follows it.
class Command_client : public Chd_client {
  public:
    Command_client() : Chd_client(0, 0, "commands") {}
    void being_deleted(Trov_id const& id) override {
        if (id.path().rfind("cmd touch ", 0) == 0) {
            Core_status status;
            Pelk_store::current()->touch(Core_rstr(id.path().substr(10)), status);
        } else if (id.path().rfind("cmd ", 0) == 0) {
            pending.push_back(id.path().substr(4));
        }
    }
    std::vector<std::string> pending;
};

Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& vpt, char const* path) {
    Core_status status;
    return vpt->hier_ref(path, status, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_INSTANCE);
}

// The names of the attached back-annotation managers, in order.
std::string managers(Orvo_design_viewpoint__Ref const& vpt) {
    std::string text;
    for (long i = 0; i < vpt->ba_mgr_count(); ++i)
        text += (i == 0 ? "" : " ") + vpt->ba_mgr(i)->do_pathname().to_string();
    return text;
}

Orvo_valid_model__Ref half_model(Orvo_design_viewpoint__Ref const& vpt) {
    return at(vpt, "/H1").level_model();
}

// "current" when the loaded model is the store's latest version, else "stale".
std::string model_state(Orvo_design_viewpoint__Ref const& vpt) {
    Orvo_valid_model__Ref const half = half_model(vpt);
    if (half.null())
        return "missing";
    Core_status status;
    Core_uuid stored(false);
    Pelk_do::do_current_sequence_number(half.get(), status, stored, nullptr, nullptr);
    return !status.holds_error() && stored == half->version() ? "current" : "stale";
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

// What every process counts of the operations of one kind it started.
struct Tally {
    long started = 0, done = 0, busy = 0, lost = 0, other = 0;
    std::map<std::string, long> why;  // refusals by their codes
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
        if (status.holds_error()) {
            // The codes from the first pushed to the top: the cause and what it led to.
            std::ostringstream codes;
            codes << std::hex;
            for (long i = status.count() - 1; i >= 0; --i)
                codes << (i == status.count() - 1 ? "" : "/") << status.code(i);
            ++why[codes.str()];
        }
    }
    void add(Tally const& t) {
        started += t.started;
        done += t.done;
        busy += t.busy;
        lost += t.lost;
        other += t.other;
        for (auto const& w : t.why) why[w.first] += w.second;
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

// A new version of the model in every process's store, then its reload.
void new_version_and_reload(Chd_client& tool, Orvo_design_viewpoint__Ref const& vpt,
                            Core_status& status) {
    Orvo_valid_model__Ref const half = half_model(vpt);
    tool.notify_being_deleted(
        Trov_id(Trov_id::UNKNOWN, 0, "cmd touch " + half->do_pathname().to_string()));
    tool.begin_reload(status);
    tool.reload_model(status, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, half);
    tool.end_reload(status);
}

// One step of the mix, counted in tally[kind]: mostly changes (value), now and then a save, a
// connect or disconnect of the spare manager, or a new version of a model and its reload.
Kind step(Chd_client& tool, Orvo_design_viewpoint__Ref const& vpt,
          Orvo_ba_mgr__Ref const& spare, std::mt19937& rng, double value, Tally* tally) {
    Core_status status;
    switch (rng() % 20) {
    case 0:
        tool.save_vpt(false, status);
        tally[SAVE].count(status);
        return SAVE;
    case 1:
        // What this process sees may be out of date: another tool's connect may be under way.
        if (vpt->ba_mgr_count() > 1)
            tool.disconnect_ba(spare, status);
        else
            tool.connect_ba(spare, status, true, 1);
        tally[CONNECT].count(status);
        return CONNECT;
    case 2:
        new_version_and_reload(tool, vpt, status);
        tally[RELOAD].count(status);
        return RELOAD;
    default:
        change(tool, vpt, rng, value, rng() % 3 == 0 ? 5 : 0, tally[CHANGE]);
        return CHANGE;
    }
}

// What a process holds at the end, as a tool writes it and the master reads it.
struct Holding {
    std::string values, managers, model;
    long least[KINDS] = {}, most[KINDS] = {};
    Tally tally[KINDS];
};

void write_holding(std::ostream& out, Holding const& h) {
    out << h.values << "\n" << h.managers << "\n" << h.model << "\n";
    for (int k = 0; k < KINDS; ++k) out << h.least[k] << " " << h.most[k] << " ";
    out << "\n";
    for (Tally const& t : h.tally) {
        out << t.started << " " << t.done << " " << t.busy << " " << t.lost << " " << t.other
            << " " << t.why.size();
        for (auto const& w : t.why) out << " " << w.first << " " << w.second;
        out << "\n";
    }
}

bool read_holding(std::istream& in, Holding& h) {
    std::getline(in, h.values);
    std::getline(in, h.managers);
    std::getline(in, h.model);
    for (int k = 0; k < KINDS; ++k) in >> h.least[k] >> h.most[k];
    for (Tally& t : h.tally) {
        std::size_t kinds = 0;
        in >> t.started >> t.done >> t.busy >> t.lost >> t.other >> kinds;
        for (std::size_t i = 0; i < kinds && in; ++i) {
            std::string codes;
            long count = 0;
            in >> codes >> count;
            t.why[codes] += count;
        }
    }
    return static_cast<bool>(in);
}

Holding holding(Orvo_design_viewpoint__Ref const& vpt,
                std::vector<std::unique_ptr<Counting_client>> const& counting,
                Tally const* tally) {
    Holding h;
    h.values = values(vpt);
    h.managers = managers(vpt);
    h.model = model_state(vpt);
    for (int k = 0; k < KINDS; ++k) {
        h.least[k] = counting.empty() ? 0 : counting.front()->told[k];
        h.most[k] = h.least[k];
        for (auto const& cl : counting) {
            h.least[k] = std::min(h.least[k], cl->told[k]);
            h.most[k] = std::max(h.most[k], cl->told[k]);
        }
        h.tally[k] = tally[k];
    }
    return h;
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
    Orvo_ba_mgr__Ref const spare = vpt->ba_mgr(1);
    std::mt19937 rng(seed);
    Tally tally[KINDS];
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
                write_holding(out, holding(vpt, counting, tally));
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
        step(tool, vpt, spare, rng, id * 1000.0 + static_cast<double>(n), tally);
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
    Command_client commands;  // takes the new versions of the model
    Orvo_ba_mgr__Ref const spare = vpt->ba_mgr(1);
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
              << (master_only ? ", operations from the master only" : "") << "\n"
              << "  t(s)  rss(kB) fds store(kB) wal(kB)  change p50 p90 p99 max(ms)"
                 "   save p50 p99   conn p50 p99 reload p50 p99\n";
    std::mt19937 rng(seed);
    Tally tally[KINDS];
    auto const start = Clock::now();
    auto next_line = start + std::chrono::seconds(1);
    std::vector<double> latencies[KINDS];
    long n = 0;
    auto line = [&] {
        char buf[300];
        std::vector<double> const& ch = latencies[CHANGE];
        std::snprintf(buf, sizeof buf,
                      "  %4.0f %8ld %3ld %9ld %7ld  %10.2f %5.2f %5.2f %6.2f  %8.2f %5.2f"
                      "  %6.2f %5.2f %8.2f %5.2f\n",
                      std::chrono::duration<double>(Clock::now() - start).count(), resident_kb(),
                      descriptors(), file_kb(db), file_kb(db + "-wal"), percentile(ch, 0.5),
                      percentile(ch, 0.9), percentile(ch, 0.99), percentile(ch, 1.0),
                      percentile(latencies[SAVE], 0.5), percentile(latencies[SAVE], 0.99),
                      percentile(latencies[CONNECT], 0.5), percentile(latencies[CONNECT], 0.99),
                      percentile(latencies[RELOAD], 0.5), percentile(latencies[RELOAD], 0.99));
        std::cout << buf << std::flush;
        for (auto& l : latencies) l.clear();
    };
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        Chd_ipc_loop::run_for(static_cast<long>(rng() % 20));
        ++n;
        auto const t0 = Clock::now();
        Kind const kind = step(tool, vpt, spare, rng, static_cast<double>(n), tally);
        latencies[kind].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (Clock::now() >= next_line) {
            line();
            next_line += std::chrono::seconds(1);
        }
    }
    line();
    // Quiet, then one more new version of the model and its reload, so that a version stored
    // by a reload that was refused is taken too and every process must hold the latest.
    tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd quiet"));
    Chd_ipc_loop::run_for(2000);
    {
        Core_status reloaded;
        new_version_and_reload(tool, vpt, reloaded);
        if (reloaded.holds_error())
            std::cout << "  the last reload failed: " << std::hex << reloaded.code() << std::dec
                      << "\n";
    }
    // Every tool writes what it holds; asked again (a few times at most) while an operation
    // that was under way when they fell quiet still changes the figures.
    long differ = 0, miscounted = 0;
    Holding master_holds;
    Tally all[KINDS];
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string const dump = dir + "/dump" + std::to_string(attempt);
        tool.notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd dump " + dump));
        Chd_ipc_loop::run_for(1000);
        master_holds = holding(vpt, counting, tally);
        differ = 0;
        miscounted = 0;
        std::ostringstream notes;
        for (int k = 0; k < KINDS; ++k) {
            all[k] = tally[k];
            if (master_holds.least[k] != master_holds.most[k]) {
                ++miscounted;
                notes << "  the master's clients were told of " << master_holds.least[k] << " to "
                      << master_holds.most[k] << " " << KIND_NAMES[k] << "\n";
            }
        }
        if (master_holds.model != "current") {
            ++differ;
            notes << "  the master's model is " << master_holds.model << "\n";
        }
        for (long t = 0; t < tools; ++t) {
            std::ifstream in(dump + "." + std::to_string(t));
            Holding h;
            if (!read_holding(in, h)) {
                ++differ;
                notes << "  tool " << t << " wrote nothing readable\n";
                continue;
            }
            if (h.values != master_holds.values || h.managers != master_holds.managers ||
                h.model != "current") {
                ++differ;
                notes << "  tool " << t << " holds " << h.values << " [" << h.managers << "] "
                      << h.model << ", the master " << master_holds.values << " ["
                      << master_holds.managers << "] " << master_holds.model << "\n";
            }
            bool told_other = false;
            for (int k = 0; k < KINDS; ++k) {
                if (h.least[k] != master_holds.most[k] || h.most[k] != master_holds.most[k]) {
                    told_other = true;
                    notes << "  tool " << t << "'s clients were told of " << h.least[k] << " to "
                          << h.most[k] << " " << KIND_NAMES[k] << ", the master's "
                          << master_holds.most[k] << "\n";
                }
                all[k].add(h.tally[k]);
            }
            miscounted += told_other ? 1 : 0;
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
    for (int k = 0; k < KINDS; ++k) {
        Tally const& a = all[k];
        double const refused =
            a.started == 0 ? 0 : 100.0 * static_cast<double>(a.started - a.done) /
                                     static_cast<double>(a.started);
        std::cout << KIND_NAMES[k] << ": " << a.started << " started, " << a.done << " done, "
                  << a.busy << " busy, " << a.lost << " lost link, " << a.other
                  << " other refusals (" << refused << " % refused)\n";
        for (auto const& w : a.why) std::cout << "  " << w.second << " x " << w.first << "\n";
    }
    std::cout << "edits installed: " << master_holds.most[CHANGE] << "\n"
              << "tools whose values, managers or model differ from the master's: " << differ
              << "\n"
              << "processes whose clients were told of another number of operations: "
              << miscounted << "\n";
    std::string const rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        return 2;
    return differ == 0 && miscounted == 0 ? 0 : 1;
}
