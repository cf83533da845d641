// Bytes from a peer of the process link, sent on a real connection as another process would
// send them. The first byte picks the connection:
//   even:     a server that asks for the shared secret, and the bytes are all the peer sends
//             (before any proof);
//   1 mod 4:  a server that asks for none, and the harness opens the gate first (the
//             connection's bootstrap as question 0, Gate.open with a slave hosted by the peer as
//             question 1), so the bytes reach the master's calls (promised answer 1, pointer 0);
//   3 mod 4:  a tool that connected to the harness as its master's process: the bytes reach the
//             tool's slave (its export 0).
// The rest goes to the socket whole; the server reads it with the link's own reader limits. The
// peer answers every call the master's process makes on it with empty results, as a remote
// distributor without clients does, so that operations a peer starts run through every pass.
// Checks: before a proof nothing reaches the master or a distributor, and the connection is
// refused once; after it, whatever the peer sent, the connection ends, its link leaves the
// master, and the master's process is left between operations: its own distributor runs an edit
// as before. Nothing hangs.
//
// Built with FUZZ_IPC_WIRE_SEEDS, the file is the program that writes the seed corpus: real
// messages of the link (the handshake, every call of the master's side, a second open).
#include <sys/stat.h>
#include <unistd.h>

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/async-io.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_ipc_loop.h"
#include "chd_link.capnp.h"
#include "chd/core/core.h"
#include "fuzz_check.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace {

[[maybe_unused]] char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  inst V1 prim INV_P

model TOP schematic
  inst H1 model HALF
  inst U1 prim INV_P
  inst U2 prim INV_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5
  prop U2 LABEL string first

viewpoint board top TOP
  primitive TECH string cmos

ba timing
  annot /U1 CAP real 0.5
)";

std::string bytes_of(capnp::MessageBuilder& message) {
    kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    auto b = words.asBytes();
    return std::string(reinterpret_cast<char const*>(b.begin()), b.size());
}

// The peer's slave in the messages the harness writes: a capability of the peer's own.
class Peer_slave final : public ::Slave::Server {};

// A call on target (the bootstrap capability, or the promised answer's pointer field 0) with
// params written by fill into a content that can hold capabilities.
template <class Params, class Fill>
std::string call_message(uint32_t question, uint32_t answer, bool field, uint64_t interface,
                         uint16_t method, Fill&& fill) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    auto promised = call.initTarget().initPromisedAnswer();
    promised.setQuestionId(answer);
    if (field)
        promised.initTransform(1)[0].setGetPointerField(0);
    call.setInterfaceId(interface);
    call.setMethodId(method);
    auto payload = call.initParams();
    capnp::BuilderCapabilityTable table;
    auto params = table.imbue(payload.getContent()).template initAs<Params>();
    fill(params);
    auto caps = table.getTable();
    if (caps.size() > 0) {
        auto descriptors = payload.initCapTable(static_cast<unsigned>(caps.size()));
        // The peer exports its capabilities in the order it first sends them.
        for (unsigned i = 0; i < caps.size(); ++i) descriptors[i].setSenderHosted(i);
    }
    return bytes_of(message);
}

std::string bootstrap_message(uint32_t question) {
    capnp::MallocMessageBuilder message;
    message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(question);
    return bytes_of(message);
}

std::string open_message(uint32_t question, std::string const& proof) {
    return call_message<::Gate::OpenParams>(
        question, 0, false, capnp::typeId<::Gate>(), 0, [&](::Gate::OpenParams::Builder p) {
            p.setProof(kj::ArrayPtr<const kj::byte>(
                reinterpret_cast<kj::byte const*>(proof.data()), proof.size()));
            p.setName("fuzz");
            p.setSlave(kj::heap<Peer_slave>());
        });
}

// What the harness sends before the bytes of an odd input: the gate of a server without a
// secret opens for anyone.
[[maybe_unused]] std::string const& open_prefix() {
    static std::string const prefix = bootstrap_message(0) + open_message(1, std::string());
    return prefix;
}

// Counts every callback: before a proof, none may come.
class Counting_client final : public Chd_client {
  public:
    Counting_client() : Chd_client(1, 1, "fuzz") {}
    long calls = 0;
    long post_notified = 0;

    void begin_notify(CHD_NOTIFY_TYPE, CHD_CHANGE_TYPE, Core_status&) override { ++calls; }
    void pre_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                    CHD_CHANGE_TYPE, bool, Core_status&) override {
        ++calls;
    }
    void post_notify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                     CHD_CHANGE_TYPE, bool, Core_status&) override {
        ++calls;
        ++post_notified;
    }
    bool verify(Orvo_design_cursor const&, Orvo_prop const&, Orvo_prop const&, bool,
                CHD_CHANGE_TYPE, bool, Core_status&) override {
        ++calls;
        return true;
    }
    void pre_notify_save_vpt(bool, Core_status&) override { ++calls; }
    void pre_notify_conn_ba(CHD_CHANGE_TYPE, Core_status&) override { ++calls; }
    void pre_notify_reload(Orvo_design_cursor const&, Core_status&) override { ++calls; }
    void being_deleted(Trov_id const&) override { ++calls; }
};

class Tool final : public Chd_client {
  public:
    Tool() : Chd_client(0, 0, "tool") {}
};

// The two servers, for the life of the process.
struct Discarding_sink final : Core_out_sink {
    bool write(char const*, std::size_t) override { return true; }
};

struct Servers {
    std::string dir;
    std::unique_ptr<Chd_ipc_server> gated;
    std::unique_ptr<Chd_ipc_server> open;
    kj::Own<kj::ConnectionReceiver> tools;

    Servers() {
        // Each lost link prints a line; thousands of them say nothing here.
        if (std::getenv("FUZZ_IPC_WIRE_TRACE") == nullptr) {
            static Discarding_sink discard;
            core_set_out_sink(&discard);
        }
        char dir_template[] = "/tmp/chd_fuzz_ipc_XXXXXX";
        FUZZ_CHECK(::mkdtemp(dir_template) != nullptr);
        dir = dir_template;
        std::string const secret = dir + "/secret";
        std::ofstream(secret) << "correct horse battery staple\n";
        ::chmod(secret.c_str(), 0600);
        Core_status status;
        Chd_ipc_options options;
        // A backstop only: the harness's peer answers every call of the master's.
        options.timeout_ms = 1000;
        options.proof_timeout_ms = 1000;  // a silent peer goes as soon as before
        options.address = dir + "/gated.sock";
        options.secret_file = secret;
        gated = std::make_unique<Chd_ipc_server>();
        FUZZ_CHECK(gated->listen(options, status));
        options.address = dir + "/open.sock";
        options.secret_file.clear();
        open = std::make_unique<Chd_ipc_server>();
        FUZZ_CHECK(open->listen(options, status));
        // Where the harness plays a master's process for a tool.
        Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
        std::string reason;
        kj::Maybe<kj::Own<kj::NetworkAddress>> address;
        std::string const where = "unix:" + dir + "/master.sock";
        FUZZ_CHECK(loop.await(loop.io().provider->getNetwork().parseAddress(where.c_str()), 2000,
                              address, reason));
        KJ_IF_MAYBE (a, address) {
            tools = (*a)->listen();
        }
        FUZZ_CHECK(tools.get() != nullptr);
    }
};

std::string& servers_dir() {
    static std::string dir;
    return dir;
}

// The servers live as long as the process (the event loop outlives them too); their files go
// when it exits.
void remove_servers_dir() {
    std::string const& dir = servers_dir();
    for (char const* f : {"/gated.sock", "/open.sock", "/master.sock", "/secret"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
}

[[maybe_unused]] Servers& servers() {
    static Servers* s = [] {
        auto* made = new Servers;
        servers_dir() = made->dir;
        std::atexit(remove_servers_dir);
        return made;
    }();
    return *s;
}

// The answer to a call the master's process makes on the peer: results left at their defaults
// (an outcome with an empty status, no answer list), as a distributor with no clients gives.
std::string empty_return(uint32_t question) {
    capnp::MallocMessageBuilder message;
    auto ret = message.initRoot<capnp::rpc::Message>().initReturn();
    ret.setAnswerId(question);
    ret.setReleaseParamCaps(false);
    ret.initResults();
    return bytes_of(message);
}

// A capability of the peer's own in an answer (its gate, its master).
class Peer_gate final : public ::Gate::Server {};
class Peer_master final : public ::Master::Server {};

// The answer to a tool's bootstrap: the peer's gate, its export 0.
std::string bootstrap_return(uint32_t question) {
    capnp::MallocMessageBuilder message;
    auto ret = message.initRoot<capnp::rpc::Message>().initReturn();
    ret.setAnswerId(question);
    ret.setReleaseParamCaps(false);
    auto payload = ret.initResults();
    capnp::BuilderCapabilityTable table;
    table.imbue(payload.getContent())
        .setAs<capnp::Capability>(capnp::Capability::Client(kj::heap<Peer_gate>()));
    payload.initCapTable(1)[0].setSenderHosted(0);
    return bytes_of(message);
}

// The answer to a tool's Gate.open: the peer's master, its export 1.
std::string open_return(uint32_t question) {
    capnp::MallocMessageBuilder message;
    auto ret = message.initRoot<capnp::rpc::Message>().initReturn();
    ret.setAnswerId(question);
    ret.setReleaseParamCaps(false);
    auto payload = ret.initResults();
    capnp::BuilderCapabilityTable table;
    table.imbue(payload.getContent()).initAs<::Gate::OpenResults>().setMaster(
        kj::heap<Peer_master>());
    payload.initCapTable(1)[0].setSenderHosted(1);
    return bytes_of(message);
}

[[maybe_unused]] kj::Own<kj::AsyncIoStream> dial(std::string const& socket) {
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    std::string reason;
    kj::Maybe<kj::Own<kj::NetworkAddress>> address;
    std::string const where = "unix:" + socket;
    FUZZ_CHECK(loop.await(loop.io().provider->getNetwork().parseAddress(where.c_str()), 2000,
                          address, reason));
    kj::Maybe<kj::Own<kj::AsyncIoStream>> stream;
    KJ_IF_MAYBE (a, address) {
        FUZZ_CHECK(loop.await((*a)->connect(), 2000, stream, reason));
    }
    kj::Own<kj::AsyncIoStream> out;
    KJ_IF_MAYBE (s, stream) {
        out = kj::mv(*s);
    }
    FUZZ_CHECK(out.get() != nullptr);
    return out;
}

// One peer's connection: writes the bytes, answers every call the other side makes on it (as a
// remote distributor without clients would, or as a master's process that lets a tool in and
// asks nothing of it), and ends its side once the other side has gone quiet.
class Peer {
  public:
    enum class Role { TOOL, MASTER };
    Peer(kj::Own<kj::AsyncIoStream> stream, Role role) : stream_(kj::mv(stream)), role_(role) {
        reading_ = read_more().eagerlyEvaluate(nullptr);
    }

    // Writes go one after the other; each keeps its bytes until it is done.
    void send(std::string bytes) {
        if (shut_)
            return;
        ++pending_;
        auto kept = std::make_shared<std::string>(std::move(bytes));
        writing_ = writing_.then([this, kept] { return stream_->write(kept->data(), kept->size()); })
                       .then([this, kept] { --pending_; },
                             [this, kept](kj::Exception&&) { --pending_; })
                       .eagerlyEvaluate(nullptr);
    }

    // Runs the loop as a tool does between operations until the server has gone quiet, then
    // ends the peer's side and runs it until the server has closed the connection. False when
    // that takes longer than limit.
    bool converse(std::chrono::milliseconds limit) {
        auto const start = std::chrono::steady_clock::now();
        int quiet = 0;
        while (!eof_) {
            if (std::chrono::steady_clock::now() - start > limit)
                return false;
            bool const moved = turn();
            quiet = moved ? 0 : quiet + 1;
            if (quiet >= 3 && pending_ == 0)
                shut();
        }
        // The connection's objects go once nothing runs on them.
        for (int i = 0; i < 4; ++i) turn();
        return true;
    }

  private:
    kj::Promise<void> read_more() {
        // A read the socket refuses at once (a connection the server reset by closing on bytes
        // it never read) throws rather than rejects: it too ends the connection.
        return kj::evalNow([this] { return stream_->tryRead(buf_, 1, sizeof buf_); })
            .then(
                [this](size_t n) -> kj::Promise<void> {
                    if (n == 0) {
                        eof_ = true;
                        return kj::READY_NOW;
                    }
                    received_ += n;
                    inbound_.append(reinterpret_cast<char const*>(buf_), n);
                    answer_calls();
                    return read_more();
                },
                [this](kj::Exception&&) { eof_ = true; });
    }

    // Every whole message received that is a call gets an empty answer; what does not decode
    // ends the peer's side.
    void answer_calls() {
        for (;;) {
            if (inbound_.size() < 8)
                return;
            uint32_t segments = 0;
            std::memcpy(&segments, inbound_.data(), 4);
            if (segments >= 64) {
                shut();
                return;
            }
            std::size_t const table = (4 + 4 * (segments + 1) + 7) / 8 * 8;
            if (inbound_.size() < table)
                return;
            std::size_t words = 0;
            for (uint32_t i = 0; i <= segments; ++i) {
                uint32_t w = 0;
                std::memcpy(&w, inbound_.data() + 4 + 4 * i, 4);
                words += w;
            }
            std::size_t const total = table + 8 * words;
            if (inbound_.size() < total)
                return;
            kj::Array<capnp::word> copy = kj::heapArray<capnp::word>(total / 8);
            std::memcpy(copy.begin(), inbound_.data(), total);
            inbound_.erase(0, total);
            auto failure = kj::runCatchingExceptions([&] {
                capnp::FlatArrayMessageReader reader(copy);
                auto message = reader.getRoot<capnp::rpc::Message>();
                if (role_ == Role::MASTER && message.isBootstrap()) {
                    send(bootstrap_return(message.getBootstrap().getQuestionId()));
                } else if (message.isCall()) {
                    auto call = message.getCall();
                    bool const open = role_ == Role::MASTER &&
                                      call.getInterfaceId() == capnp::typeId<::Gate>() &&
                                      call.getMethodId() == 0;
                    send(open ? open_return(call.getQuestionId())
                              : empty_return(call.getQuestionId()));
                }
            });
            if (failure != nullptr) {
                shut();
                return;
            }
        }
    }

    void shut() {
        if (shut_)
            return;
        shut_ = true;
        kj::runCatchingExceptions([&] { stream_->shutdownWrite(); });
    }

    // One round of the loop; true when anything happened.
    bool turn() {
        Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
        std::size_t const before = received_;
        int const was_pending = pending_;
        // run() asks done() once after each round of jobs and once more before it returns.
        long asked = 0;
        auto count = [&] {
            ++asked;
            return false;
        };
        loop.run(count, 0);
        kj::runCatchingExceptions([&] { loop.wait_scope().poll(); });
        loop.run(count, 0);
        return asked > 2 || received_ != before || pending_ != was_pending;
    }

    kj::Own<kj::AsyncIoStream> stream_;
    Role role_;
    kj::Promise<void> writing_ = kj::READY_NOW;
    kj::Promise<void> reading_ = nullptr;
    kj::byte buf_[4096];
    std::string inbound_;
    std::size_t received_ = 0;
    int pending_ = 0;
    bool shut_ = false;
    bool eof_ = false;
};

[[maybe_unused]] std::size_t slave_links() {
    Chd_ipc_list* list = Chd_master_obj__p == nullptr ? nullptr : Chd_master_obj__p->ipc_notify_list();
    return list == nullptr ? 0 : static_cast<std::size_t>(list->nitems());
}

// An edit of the master's own distributor: it must run whole after any peer.
[[maybe_unused]] bool local_edit_runs(Orvo_design_viewpoint__Ref const& vpt,
                                      Counting_client const& client) {
    Tool tool;
    long const before = client.post_notified;
    Core_status status;
    Core_status found;
    // The peer may have changed or deleted any property it names; it cannot take an instance
    // away, and a property of a name of the harness's own is added anew.
    Orvo_design_cursor dc = vpt->hier_ref("/U2", found, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    if (dc.is_null())
        return false;
    tool.begin_change(status, 0, false);
    tool.change(dc, Orvo_prop::make_str("FUZZ_CHECK", "after the peer"), false,
                Chd_client::CHD_ADD_PROP, status, false, false);
    tool.end_change(status);
    if (status.holds_error()) {
        std::fprintf(stderr, "the master's own edit failed:");
        for (long i = status.count() - 1; i >= 0; --i)
            std::fprintf(stderr, " %x", static_cast<unsigned>(status.code(i)));
        std::fprintf(stderr, "\n");
        return false;
    }
    return client.post_notified > before;
}

}  // namespace

#ifndef FUZZ_IPC_WIRE_SEEDS

// The link keeps allocations across inputs (the event loop's queues, the servers' connections
// swept one input later), so libFuzzer would look for a leak after every input and run thirty
// times slower. Leaks are the sanitized test suite's to find; a run may still ask for the check.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    bool asked = false;
    for (int i = 0; i < *argc; ++i) {
        args.push_back((*argv)[i]);
        asked = asked || std::string((*argv)[i]).rfind("-detect_leaks=", 0) == 0;
    }
    static char no_leak_check[] = "-detect_leaks=0";
    if (!asked) {
        // Flags go before the corpus directories.
        args.insert(args.begin() + 1, no_leak_check);
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

// A tool connected to a master's process that lets it in and then sends the bytes (calls on the
// tool's slave, its export 0). Checks: whatever came, once the master's process is gone the tool
// knows it is lost, and its distributor is left between operations with no queue of the master's.
void tool_side(Servers& s, std::string const& bytes) {
    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
    FUZZ_CHECK(!vpt.null());
    {
        auto obj = std::make_unique<Chd_obj>(vpt);
        Counting_client client;
        std::unique_ptr<Peer> master;
        auto accepting = s.tools->accept()
                             .then([&](kj::Own<kj::AsyncIoStream>&& stream) {
                                 master = std::make_unique<Peer>(kj::mv(stream),
                                                                 Peer::Role::MASTER);
                             })
                             .eagerlyEvaluate(nullptr);
        Chd_ipc_options options;
        options.address = s.dir + "/master.sock";
        options.timeout_ms = 1000;
        Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "fuzz", true, options, status);
        FUZZ_CHECK(link != nullptr && master != nullptr);
        master->send(bytes);
        FUZZ_CHECK(master->converse(std::chrono::milliseconds(10000)));
        if (std::getenv("FUZZ_IPC_WIRE_TRACE") != nullptr)
            std::fprintf(stderr, "tool callbacks %ld\n", client.calls);
        FUZZ_CHECK(!link->connected());
        FUZZ_CHECK(obj->change_queue() == nullptr);
        master.reset();
        obj.reset();  // with its link
        Chd_ipc_loop::poll();
    }
    vpt.reset();
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    Servers& s = servers();
    if ((data[0] & 3) == 3) {
        tool_side(s, std::string(reinterpret_cast<char const*>(data + 1), size - 1));
        return 0;
    }
    bool const after = (data[0] & 1) != 0;
    std::string bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    if (after)
        bytes = open_prefix() + bytes;
    Chd_ipc_server& server = after ? *s.open : *s.gated;

    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_design_viewpoint__Ref vpt = Orvo_design_text::load(DESIGN, status);
    FUZZ_CHECK(!vpt.null());
    {
        Chd_master master(vpt);
        auto obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), Core_rstr("m"), false, true);  // owned by obj
        Counting_client client;
        long const refused = server.refused_count();
        {
            Peer peer(dial(after ? s.dir + "/open.sock" : s.dir + "/gated.sock"),
                      Peer::Role::TOOL);
            peer.send(bytes);
            FUZZ_CHECK(peer.converse(std::chrono::milliseconds(10000)));
        }
        if (std::getenv("FUZZ_IPC_WIRE_TRACE") != nullptr)
            std::fprintf(stderr, "callbacks %ld, refused %ld\n", client.calls,
                         server.refused_count() - refused);
        // The connection is gone, and its link with it.
        FUZZ_CHECK(server.slave_count() == 0);
        FUZZ_CHECK(slave_links() == 1);
        if (!after) {
            FUZZ_CHECK(client.calls == 0);
            FUZZ_CHECK(server.refused_count() == refused + 1);
        }
        FUZZ_CHECK(local_edit_runs(vpt, client));
    }
    vpt.reset();
    return 0;
}

#else  // the seed writer

namespace {

uint64_t const MASTER = capnp::typeId<::Master>();

template <class Params, class Fill>
std::string master_call(uint32_t question, uint16_t method, Fill&& fill) {
    return call_message<Params>(question, 1, true, MASTER, method, kj::fwd<Fill>(fill));
}

void set_status(::Status::Builder s) {
    auto msgs = s.initMsgs(3);
    msgs[0].setCode(0x792F0001);
    auto a0 = msgs[0].initArgs(2);
    a0[0].setText("DELAY");
    a0[1].setLong(-3);
    msgs[1].setCode(0x792F0082);
    msgs[1].initArgs(1)[0].setNullText();
    msgs[2].setCode(0x792F001D);
    msgs[2].setNoChain(true);
}

void set_item(::ChangeItem::Builder item, char const* path, int kind, char const* prop,
              int change) {
    auto c = item.initCursor();
    c.setPath(path);
    c.setKind(kind);
    auto o = item.initOldProp();
    o.setHasName(true);
    o.setName(prop);
    o.setType(ORVO_PROP_REAL);
    o.setReal(1.5);
    auto n = item.initNewProp();
    n.setHasName(true);
    n.setName(prop);
    n.setType(ORVO_PROP_REAL);
    n.setReal(2.5);
    item.setChangeType(change);
}

std::string register_call(uint32_t q) {
    return master_call<::Master::RegisterParams>(
        q, 8, [](::Master::RegisterParams::Builder p) { p.setSkipShipping(true); });
}

std::string changes_call(uint32_t q, char const* path, int change, bool nested) {
    return master_call<::Master::ChangesParams>(q, 0, [&](::Master::ChangesParams::Builder p) {
        auto queue = p.initQueue();
        queue.setPresent(true);
        set_item(queue.initItems(1)[0], path, Orvo_design_viewpoint::REF_INSTANCE, "DELAY",
                 change);
        p.initStatus();
        p.setNested(nested);
    });
}

// A call of the master's process on the tool's slave (the tool's export 0).
template <class Params, class Fill>
std::string slave_call(uint32_t question, uint16_t method, Fill&& fill) {
    capnp::MallocMessageBuilder message;
    auto call = message.initRoot<capnp::rpc::Message>().initCall();
    call.setQuestionId(question);
    call.initTarget().setImportedCap(0);
    call.setInterfaceId(capnp::typeId<::Slave>());
    call.setMethodId(method);
    fill(call.initParams().getContent().template initAs<Params>());
    return bytes_of(message);
}

void write(std::string const& dir, std::string const& name, char mode, std::string const& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.put(mode);
    out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string const dir = argv[1];
    // After the gate: the master's calls.
    write(dir, "register_change", 1,
          register_call(2) + changes_call(3, "/U1", Chd_client::CHD_CHANGE_PROP, false));
    write(dir, "change_unregistered", 1,
          changes_call(2, "/U1", Chd_client::CHD_CHANGE_PROP, false));
    write(dir, "change_nested", 1, register_call(2) + changes_call(3, "/H1/V1", 3, true));
    write(dir, "change_unknown", 1, changes_call(2, "/NOWHERE", 77, false));
    write(dir, "reload", 1,
          register_call(2) +
              master_call<::Master::ReloadParams>(2 + 1, 1, [](::Master::ReloadParams::Builder p) {
                  auto models = p.initModels();
                  models.setPresent(true);
                  models.setReloadOption(1);
                  auto r = models.initRefs(2);
                  r[0].setPath("INV_P");
                  r[0].setUid("0");
                  r[1].setIsNull(true);
                  auto cursors = p.initCursors();
                  cursors.setPresent(true);
                  auto c = cursors.initCursors(2);
                  c[0].setPath("/U1");
                  c[0].setKind(Orvo_design_viewpoint::REF_INSTANCE);
                  c[1].setPath("/U1/A");
                  c[1].setKind(Orvo_design_viewpoint::REF_PIN);
                  set_status(p.initStatus());
              }));
    write(dir, "save", 1,
          master_call<::Master::SaveVptParams>(2, 2, [](::Master::SaveVptParams::Builder p) {
              p.setFlag(true);
              set_status(p.initStatus());
          }));
    write(dir, "conn_ba", 1,
          register_call(2) +
              master_call<::Master::ConnBaParams>(3, 3, [](::Master::ConnBaParams::Builder p) {
                  p.setChange(Chd_client::CHD_CONNECT_BA);
                  p.initBa().setPath("timing");
                  p.initStatus();
                  p.setIndex(0);
              }));
    write(dir, "deletion", 1,
          master_call<::Master::DeletionParams>(2, 4, [](::Master::DeletionParams::Builder p) {
              auto id = p.initId();
              id.setKind(1);
              id.setNumber(7);
              id.setPath("/U1");
          }));
    write(dir, "status_queues", 1,
          master_call<::Master::GetStatusQueueParams>(2, 7, [](auto) {}) +
              master_call<::Master::ClearStatusQueueParams>(3, 5, [](auto) {}) +
              master_call<::Master::DisconnectStatusQueueParams>(4, 6, [](auto) {}) +
              master_call<::Master::PingParams>(
                  5, 10, [](::Master::PingParams::Builder p) { p.setValue(42); }) +
              master_call<::Master::UnregisterParams>(6, 9, [](auto) {}));
    write(dir, "second_open", 1, open_message(2, std::string(32, 'x')) + register_call(3));
    // Before the gate: a handshake that proves nothing, calls on a master never handed out.
    std::string nonce(32, '\x5a');
    auto challenge = [&](uint32_t q) {
        return call_message<::Gate::ChallengeParams>(
            q, 0, false, capnp::typeId<::Gate>(), 1, [&](::Gate::ChallengeParams::Builder p) {
                p.setClientNonce(kj::ArrayPtr<const kj::byte>(
                    reinterpret_cast<kj::byte const*>(nonce.data()), nonce.size()));
            });
    };
    write(dir, "gate_wrong_proof", 0,
          bootstrap_message(0) + challenge(1) + open_message(2, std::string(32, '\x01')));
    write(dir, "gate_no_challenge", 0,
          bootstrap_message(0) + open_message(1, std::string()) + register_call(2) +
              changes_call(3, "/U1", Chd_client::CHD_CHANGE_PROP, false));
    write(dir, "gate_two_challenges", 0, bootstrap_message(0) + challenge(1) + challenge(2));
    // A master's process calling a tool's slave: the passes of an edit, a save, a reload.
    int const CHANGE = Chd_client::CHD_CHANGE_PROP;
    write(dir, "tool_change", 3,
          slave_call<::Slave::ChangesParams>(0, 0,
                                             [&](::Slave::ChangesParams::Builder p) {
                                                 auto queue = p.initQueue();
                                                 queue.setPresent(true);
                                                 set_item(queue.initItems(1)[0], "/U1",
                                                          Orvo_design_viewpoint::REF_INSTANCE,
                                                          "DELAY", CHANGE);
                                                 p.initStatus();
                                             }) +
              slave_call<::Slave::VerifyParams>(
                  1, 1, [&](::Slave::VerifyParams::Builder p) { p.setChange(CHANGE); }) +
              slave_call<::Slave::PrenotifyParams>(2, 2,
                                                   [&](::Slave::PrenotifyParams::Builder p) {
                                                       p.setChange(CHANGE);
                                                       p.setPriority(1);
                                                   }) +
              slave_call<::Slave::InstallParams>(
                  3, 4, [&](::Slave::InstallParams::Builder p) { p.setChange(CHANGE); }) +
              slave_call<::Slave::PostnotifyParams>(4, 3,
                                                    [&](::Slave::PostnotifyParams::Builder p) {
                                                        p.setChange(CHANGE);
                                                        p.setPriority(1);
                                                        p.setTiming(true);
                                                    }) +
              slave_call<::Slave::FlushChangeQueueParams>(5, 5, [](auto) {}));
    write(dir, "tool_save", 3,
          slave_call<::Slave::VerifySaveParams>(
              0, 13, [](::Slave::VerifySaveParams::Builder p) { p.setFlag(true); }) +
              slave_call<::Slave::PrenotifySaveParams>(
                  1, 14,
                  [](::Slave::PrenotifySaveParams::Builder p) {
                      p.setFlag(true);
                      p.setPriority(1);
                  }) +
              slave_call<::Slave::PostnotifySaveParams>(
                  2, 15, [](::Slave::PostnotifySaveParams::Builder p) {
                      p.setFlag(true);
                      p.setPriority(Chd_obj::MAX_PRIORITIES - 1);
                      set_status(p.initStatus());
                  }));
    write(dir, "tool_reload", 3,
          slave_call<::Slave::VerifyPrimUpdateParams>(
              0, 6,
              [](::Slave::VerifyPrimUpdateParams::Builder p) {
                  p.initCursor().setPath("/U1");
                  p.getCursor().setKind(Orvo_design_viewpoint::REF_INSTANCE);
              }) +
              slave_call<::Slave::ShipModelsParams>(1, 9,
                                                    [](::Slave::ShipModelsParams::Builder p) {
                                                        auto m = p.initModels();
                                                        m.setPresent(true);
                                                        m.setReloadOption(1);
                                                        m.initRefs(1)[0].setPath("INV_P");
                                                    }) +
              slave_call<::Slave::ShipCursorsParams>(2, 10,
                                                     [](::Slave::ShipCursorsParams::Builder p) {
                                                         auto c = p.initCursors();
                                                         c.setPresent(true);
                                                         auto l = c.initCursors(1);
                                                         l[0].setPath("/U1/A");
                                                         l[0].setKind(
                                                             Orvo_design_viewpoint::REF_PIN);
                                                     }) +
              slave_call<::Slave::VerifyReloadParams>(3, 11, [](auto) {}) +
              slave_call<::Slave::FlushReloadQueueParams>(4, 12, [](auto) {}));
    write(dir, "tool_misc", 3,
          slave_call<::Slave::DeletionParams>(0, 17,
                                              [](::Slave::DeletionParams::Builder p) {
                                                  auto id = p.initId();
                                                  id.setKind(1);
                                                  id.setPath("/U2");
                                                  p.setBlocking(true);
                                              }) +
              slave_call<::Slave::GetStatusQueueParams>(1, 20, [](auto) {}) +
              slave_call<::Slave::InstallConnectParams>(
                  2, 16,
                  [](::Slave::InstallConnectParams::Builder p) {
                      p.setChange(Chd_client::CHD_CONNECT_BA);
                      p.initBa().setPath("timing");
                  }) +
              slave_call<::Slave::ErrorRecoveryParams>(
                  3, 21, [](::Slave::ErrorRecoveryParams::Builder p) { set_status(p.initStatus()); }) +
              slave_call<::Slave::ClearStatusQueueParams>(4, 18, [](auto) {}) +
              slave_call<::Slave::PingParams>(
                  5, 22, [](::Slave::PingParams::Builder p) { p.setValue(1); }));
    return 0;
}

#endif
