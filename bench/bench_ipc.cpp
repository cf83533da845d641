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
// One operation makes 16 calls over the link (queue, verify, 6 pre-notifications, install,
// 6 post-notifications, flush), so the link's cost per call is (remote - local) / 16, to be read
// against bare_round_trip.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_client.h"
#include "chd/chd_ipc_capnp.h"
#include "chd_test/tls_certs.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "core/core.h"
#include "orvo/orvo.h"
#include "orvo/orvo_design_text.h"
#include "pelk/pelk.h"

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
int peer(std::string const& address, long n, Transport t, std::string const& dir) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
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

    Master_side() {
        Core_status status;
        vpt = Orvo_design_text::load(DESIGN, status);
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
};

// A second process with n clients, connected to server.
struct Peer_process {
    pid_t pid = -1;
    Peer_process(Chd_ipc_server& server, long n, Transport t) {
        std::string const count = std::to_string(n);
        std::string const transport = std::to_string(static_cast<int>(t));
        pid = ::fork();
        if (pid == 0) {
            ::execl(self_path, self_path, "--peer", server.address().c_str(), count.c_str(),
                    transport.c_str(), files().dir.c_str(), static_cast<char*>(nullptr));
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

void remote(benchmark::State& state) {
    Master_side m;
    Chd_ipc_server server;
    Transport const t = static_cast<Transport>(state.range(1));
    if (!listen_or_skip(server, t, state))
        return;
    Peer_process p(server, state.range(0), t);
    for (auto _ : state) {
        if (!m.change()) {
            state.SkipWithError("the operation failed");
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

int main(int argc, char** argv) {
    self_path = argv[0];
    if (argc == 6 && std::string(argv[1]) == "--peer")
        return peer(argv[2], std::atol(argv[3]), static_cast<Transport>(std::atoi(argv[4])),
                    argv[5]);
    files().make();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
