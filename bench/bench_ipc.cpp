// The process link against the same operation in one process and against the bare transport.
//
// The benchmark is the master's process with a distributor of its own (holding only the tool).
// Names read `<variant>/N:<clients>` (and `/T:<transport>`: 0 a Unix socket, 1 plain TCP on
// loopback with the shared secret, 2 TLS on loopback):
//   remote: one change operation (one edit) whose N clients are on a distributor in a second
//           process (this program again, started with --peer), over transport T;
//   local:  the same operation with the N clients on a second distributor of this process (its
//           own viewpoint of the same design), linked directly;
//   bare_round_trip: one Cap'n Proto call on the same kind of connection that reaches no
//           distributor.
// TLS beside plain TCP, at the same N, is the price of the encryption per change.
// Every remote row reports round_trips, the calls one operation makes over the link, so the
// link's cost per call is (remote - local) / round_trips, to be read against bare_round_trip.
//   delayed, bare_round_trip_delayed: remote/N:1 and the bare round trip over a Unix socket
//           through a proxy thread of this program that holds every chunk D ms in each
//           direction (`/D:<ms>`), as a link between two buildings would.
//   reload_remote, reload_local: one whole-design reload (option 1) of a design of P primitive
//           instances (`/P:<count>`) and one schematic whose stored version changed before each,
//           with the other distributor (one client) in a second process, or in this one. Every
//           primitive is put to the clients that answer primitive questions; the other
//           distributor's client answers them (`/A:1`, with nothing) or not (`/A:0`).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "chd/chd_ipc_capnp.h"
#include "chd_ipc_internal_access.h"
#include "chd_test/tls_certs.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model TOP schematic
  inst U1 prim INV_P
  prop U1 DELAY real 1.5

viewpoint board top TOP

ba timing
)";

// P primitive instances beside one hierarchical instance of HALF (the model each reload finds
// changed); 0: DESIGN.
std::string design_of(long prims) {
    if (prims <= 0)
        return DESIGN;
    std::string text = "model INV_P primitive\n  pin A Y\n\nmodel HALF schematic\n"
                       "  inst V1 prim INV_P\n\nmodel TOP schematic\n  inst H1 model HALF\n";
    for (long i = 0; i < prims; ++i) text += "  inst U" + std::to_string(i) + " prim INV_P\n";
    return text + "\nviewpoint board top TOP\n";
}

char const* self_path = nullptr;

std::vector<std::unique_ptr<Bench_client>> make_clients(long n) {
    std::vector<std::unique_ptr<Bench_client>> clients;
    for (long i = 0; i < n; ++i)
        clients.push_back(std::make_unique<Bench_client>(1 + i % 5, 1 + i % 5));
    return clients;
}

enum Transport { UNIX = 0, TCP = 1, TLS = 2 };

// The certificates, the secret and the socket of this run, in a directory of its own; the peer
// process finds them there too.
struct Run_files {
    std::string dir;
    tls_test::Identity master, peer;
    std::string ca, secret;

    void make() {
        char dir_template[] = "/tmp/chd_bench_XXXXXX";
        if (::mkdtemp(dir_template) == nullptr)
            return;
        dir = dir_template;
        tls_test::Authority ca_(dir, "ca");
        ca = ca_.file();
        master = ca_.issue("master", {"IP:127.0.0.1"});
        peer = ca_.issue("peer", {"DNS:peer"});
        secret = dir + "/secret";
        std::ofstream(secret) << "a secret for this benchmark run only\n";
        ::chmod(secret.c_str(), 0600);
    }
    // The files as the peer process, given the directory, finds them.
    void find(std::string const& d) {
        dir = d;
        ca = dir + "/ca.pem";
        master = {dir + "/master.crt", dir + "/master.key", ""};
        peer = {dir + "/peer.crt", dir + "/peer.key", ""};
        secret = dir + "/secret";
    }
    ~Run_files() {
        if (!dir.empty() && ::getpid() == owner) {
            std::string const rm = "rm -rf '" + dir + "'";
            if (std::system(rm.c_str()) != 0)
                return;
        }
    }
    // The options of one side on transport t (address: where the peer connects).
    Chd_ipc_options options(Transport t, bool master_side, std::string const& address) const {
        Chd_ipc_options o;
        o.address = address;
        if (t == TCP)
            o.secret_file = secret;
        if (t == TLS) {
            tls_test::Identity const& id = master_side ? master : peer;
            o.tls_certificate = id.cert;
            o.tls_key = id.key;
            o.tls_ca_file = ca;
        }
        return o;
    }
    pid_t owner = ::getpid();
};

Run_files& files() {
    static Run_files f;
    return f;
}

// The second process: N clients on a distributor of its own, connected to the master.
// prims: the design (design_of); negative: that of -prims, with clients that answer the
// primitive questions of a model update.
int peer(std::string const& address, long n, Transport t, std::string const& dir, long prims) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    bool const answering = prims < 0;
    Orvo_design_viewpoint__Ref vpt =
        Orvo_design_text::load(design_of(answering ? -prims : prims).c_str(), status);
    if (vpt.null())
        return 2;
    Run_files here;
    here.find(dir);
    here.owner = -1;  // the master's process removes them
    auto obj = std::make_unique<Chd_obj>(vpt);
    Chd_ipc_options options = here.options(t, false, address);
    Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "peer", false, options, status);
    if (link == nullptr)
        return 1;
    auto clients = make_clients(n);
    for (auto& c : clients)
        if (answering)
            c->register_verify_prim();
    while (link->connected()) Chd_ipc_loop::run_for(1000);
    clients.clear();
    return 0;
}

// The master's process: the design, the master, a distributor with the tool.
struct Master_side {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Orvo_design_viewpoint__Ref vpt;
    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> obj;
    std::unique_ptr<Chd_client> tool;
    Orvo_design_cursor u1;
    double value = 1.0;

    explicit Master_side(long prims = 0) {
        Core_status status;
        vpt = Orvo_design_text::load(design_of(prims).c_str(), status);
        master = std::make_unique<Chd_master>(vpt);
        obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), "master", false, true);  // owned by obj
        tool = std::make_unique<Chd_client>(0, 0, "tool");
        u1 = vpt->hier_ref("/U1", status, Orvo_design_cursor::NULL_DC,
                           Orvo_design_viewpoint::REF_INSTANCE);
    }
    ~Master_side() {
        tool.reset();
        obj.reset();
        master.reset();
    }
    bool change() {
        Chd_obj__p = obj.get();
        Core_status status;
        tool->begin_change(status, 0, false);
        value += 1.0;
        tool->change(u1, Orvo_prop::make_real("DELAY", value), false, Chd_client::CHD_CHANGE_PROP,
                     status, false, false);
        tool->end_change(status);
        return status.empty();
    }
    // A new stored version of HALF, then a whole-design reload.
    bool reload() {
        Chd_obj__p = obj.get();
        Core_status status;
        Orvo_valid_model__Ref const half =
            vpt->hier_ref("/H1", status, Orvo_design_cursor::NULL_DC,
                          Orvo_design_viewpoint::REF_INSTANCE)
                .level_model();
        if (half.null())
            return false;
        store.touch(half->do_pathname(), status);
        tool->begin_reload(status);
        tool->reload_model(status, Chd_client::CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC,
                           Orvo_valid_model__Ref());
        tool->end_reload(status);
        return status.empty();
    }
};

// A second process with n clients, connected to server (through via, when given).
struct Peer_process {
    pid_t pid = -1;
    Peer_process(Chd_ipc_server& server, long n, Transport t, std::string const& via = "",
                 long prims = 0) {
        std::string const count = std::to_string(n);
        std::string const transport = std::to_string(static_cast<int>(t));
        std::string const address = via.empty() ? server.address() : via;
        std::string const design = std::to_string(prims);
        pid = ::fork();
        if (pid == 0) {
            ::execl(self_path, self_path, "--peer", address.c_str(), count.c_str(),
                    transport.c_str(), files().dir.c_str(), design.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        Chd_ipc_loop::run_until([&] { return server.slave_count() == 1; }, 10000);
    }
    ~Peer_process() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

std::string socket_path() {
    return "/tmp/chd_bench_" + std::to_string(::getpid()) + ".sock";
}

// Listens on this run's socket or loopback port; false, with the run skipped, when it cannot.
bool listen_or_skip(Chd_ipc_server& server, Transport t, benchmark::State& state) {
    char const* const where[] = {"", "tcp:127.0.0.1:0", "tls:127.0.0.1:0"};
    Chd_ipc_options options =
        files().options(t, true, t == UNIX ? socket_path() : std::string(where[t]));
    Core_status status;
    if (server.listen(options, status))
        return true;
    state.SkipWithError("cannot listen");
    return false;
}

// Forwards every connection made to its own Unix socket to target, holding each chunk delay_ms
// in each direction. One thread; stops with the object.
class Delaying_proxy {
  public:
    Delaying_proxy(std::string path, std::string target, long delay_ms)
        : path_(std::move(path)), target_(std::move(target)), delay_(delay_ms) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address_of(path_);
        ::unlink(path_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~Delaying_proxy() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& p : pairs_) p.close();
        if (listener_ >= 0)
            ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    std::string const& path() const { return path_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    struct Pair {
        int fd[2] = {-1, -1};          // the peer's end, the server's end
        std::deque<Chunk> toward[2];  // what waits to be written to fd[i]
        void close() {
            for (int& f : fd) {
                if (f >= 0)
                    ::close(f);
                f = -1;
            }
        }
    };

    static sockaddr_un address_of(std::string const& path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return a;
    }
    static bool write_all(int fd, std::string const& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void accept_one() {
        int const in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0)
            return;
        int const out = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = address_of(target_);
        if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(in);
            if (out >= 0)
                ::close(out);
            return;
        }
        Pair p;
        p.fd[0] = in;
        p.fd[1] = out;
        pairs_.push_back(std::move(p));
    }

    void run() {
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& p : pairs_)
                for (int f : p.fd) fds.push_back({f, POLLIN, 0});
            Clock::time_point const now = Clock::now();
            long wait = 20;
            for (auto& p : pairs_)
                for (auto& q : p.toward)
                    if (!q.empty()) {
                        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              q.front().due - now)
                                              .count();
                        wait = std::max(0L, std::min(wait, static_cast<long>(left)));
                    }
            if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0)
                continue;
            if (fds[0].revents & POLLIN)
                accept_one();
            for (std::size_t i = 0, k = 1; i < pairs_.size() && k + 1 < fds.size(); ++i, k += 2) {
                Pair& p = pairs_[i];
                for (int side = 0; side < 2; ++side) {
                    if (!(fds[k + side].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t const n = ::read(p.fd[side], buf, sizeof buf);
                    if (n <= 0) {
                        p.close();
                        break;
                    }
                    p.toward[1 - side].push_back(
                        {Clock::now() + std::chrono::milliseconds(delay_),
                         std::string(buf, static_cast<std::size_t>(n))});
                }
            }
            Clock::time_point const then = Clock::now();
            for (auto& p : pairs_)
                for (int side = 0; side < 2; ++side)
                    while (p.fd[side] >= 0 && !p.toward[side].empty() &&
                           p.toward[side].front().due <= then) {
                        if (!write_all(p.fd[side], p.toward[side].front().bytes))
                            p.close();
                        else
                            p.toward[side].pop_front();
                    }
            for (std::size_t i = pairs_.size(); i-- > 0;)
                if (pairs_[i].fd[0] < 0)
                    pairs_.erase(pairs_.begin() + static_cast<long>(i));
        }
    }

    std::string path_, target_;
    long delay_;
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::vector<Pair> pairs_;
    std::thread thread_;
};

// The socket file of a Unix address ("unix:PATH" or PATH).
std::string socket_file(std::string const& address) {
    return address.rfind("unix:", 0) == 0 ? address.substr(5) : address;
}

std::string proxy_path() {
    return "/tmp/chd_bench_" + std::to_string(::getpid()) + "_delay.sock";
}

// The calls over the link per iteration so far.
void count_round_trips(benchmark::State& state, Chd_ipc_server const& server, long before) {
    state.counters["round_trips"] = benchmark::Counter(
        static_cast<double>(Chd_ipc_internal_access::round_trips(server) - before), benchmark::Counter::kAvgIterations);
}

// The timed part of a remote row: one-edit changes, with the link's round trips counted.
void time_changes(benchmark::State& state, Master_side& m, Chd_ipc_server& server) {
    long const before = Chd_ipc_internal_access::round_trips(server);
    for (auto _ : state) {
        if (!m.change()) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    count_round_trips(state, server, before);
    state.SetItemsProcessed(state.iterations());
}

void remote(benchmark::State& state) {
    Master_side m;
    Chd_ipc_server server;
    Transport const t = static_cast<Transport>(state.range(1));
    if (!listen_or_skip(server, t, state))
        return;
    Peer_process p(server, state.range(0), t);
    time_changes(state, m, server);
}

// remote/N:1 over a Unix socket through the delaying proxy.
void delayed(benchmark::State& state) {
    Master_side m;
    Chd_ipc_server server;
    if (!listen_or_skip(server, UNIX, state))
        return;
    Delaying_proxy proxy(proxy_path(), socket_file(server.address()), state.range(0));
    if (!proxy.ok()) {
        state.SkipWithError("cannot start the proxy");
        return;
    }
    Peer_process p(server, 1, UNIX, proxy.path());
    if (server.slave_count() != 1) {
        state.SkipWithError("the peer did not connect through the proxy");
        return;
    }
    time_changes(state, m, server);
}

void bare_round_trip_delayed(benchmark::State& state) {
    Master_side m;
    Chd_ipc_server server;
    Core_status status;
    if (!listen_or_skip(server, UNIX, state))
        return;
    Delaying_proxy proxy(proxy_path(), socket_file(server.address()), state.range(0));
    if (!proxy.ok()) {
        state.SkipWithError("cannot start the proxy");
        return;
    }
    Peer_process p(server, 0, UNIX, proxy.path());
    if (server.slave_count() != 1) {
        state.SkipWithError("the peer did not connect through the proxy");
        return;
    }
    for (auto _ : state) {
        if (!server.ping_slaves(status)) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void local(benchmark::State& state) {
    Master_side m;
    Pelk_store other_store;
    Orvo_design_viewpoint__Ref other;
    {
        Pelk_store_scope scope(other_store);
        Core_status status;
        other = Orvo_design_text::load(DESIGN, status);
    }
    auto second = std::make_unique<Chd_obj>(other);
    new Chd_ipc(second.get(), "second", false, true);  // owned by second
    auto clients = make_clients(state.range(0));
    for (auto _ : state) {
        if (!m.change()) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    clients.clear();
    second.reset();
    state.SetItemsProcessed(state.iterations());
}

void time_reloads(benchmark::State& state, Master_side& m) {
    for (auto _ : state) {
        if (!m.reload()) {
            state.SkipWithError("the reload failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void reload_remote(benchmark::State& state) {
    Master_side m(state.range(0));
    Chd_ipc_server server;
    if (!listen_or_skip(server, UNIX, state))
        return;
    bool const answering = state.range(1) != 0;
    Peer_process p(server, 1, UNIX, "", answering ? -state.range(0) : state.range(0));
    long const before = Chd_ipc_internal_access::round_trips(server);
    time_reloads(state, m);
    count_round_trips(state, server, before);
}

void reload_local(benchmark::State& state) {
    Master_side m(state.range(0));
    Pelk_store other_store;
    Orvo_design_viewpoint__Ref other;
    {
        Pelk_store_scope scope(other_store);
        Core_status status;
        other = Orvo_design_text::load(design_of(state.range(0)).c_str(), status);
    }
    auto second = std::make_unique<Chd_obj>(other);
    new Chd_ipc(second.get(), "second", false, true);  // owned by second
    auto clients = make_clients(1);
    for (auto& c : clients)
        if (state.range(1) != 0)
            c->register_verify_prim();
    time_reloads(state, m);
    clients.clear();
    second.reset();
}

// One call on the same connection that the peer answers at once, reaching no distributor.
void bare_round_trip(benchmark::State& state) {
    Master_side m;
    Chd_ipc_server server;
    Core_status status;
    Transport const t = static_cast<Transport>(state.range(0));
    if (!listen_or_skip(server, t, state))
        return;
    Peer_process p(server, 0, t);
    for (auto _ : state) {
        if (!server.ping_slaves(status)) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(remote)
    ->ArgNames({"N", "T"})
    ->ArgsProduct({{1, 10, 100}, {UNIX}})
    ->ArgsProduct({{1, 10}, {TCP, TLS}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(local)->ArgName("N")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(bare_round_trip)->ArgName("T")->Arg(UNIX)->Arg(TCP)->Arg(TLS)->Unit(benchmark::kMicrosecond);
BENCHMARK(delayed)->ArgName("D")->Arg(2)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bare_round_trip_delayed)
    ->ArgName("D")
    ->Arg(2)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(reload_remote)
    ->ArgNames({"P", "A"})
    ->ArgsProduct({{2000, 12000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(reload_local)
    ->ArgNames({"P", "A"})
    ->ArgsProduct({{2000, 12000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    self_path = argv[0];
    if (argc == 7 && std::string(argv[1]) == "--peer")
        return peer(argv[2], std::atol(argv[3]), static_cast<Transport>(std::atoi(argv[4])),
                    argv[5], std::atol(argv[6]));
    files().make();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
