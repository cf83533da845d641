// Distribution cost: one property-change operation of K edits reaching N clients spread over D
// distributors, next to two baselines that make the same virtual calls on the same clients in
// the same order:
//   library/...    begin_change, K change calls, end_change (verify, pre-notify, install,
//                  post-notify on every distributor, then the flush);
//   hand_loop/...  a plain loop over per-distributor vectors of the clients;
//   signals2/...   Boost.Signals2 signals, one per distributor, phase and priority, whose slots
//                  make one client's calls of that phase (with its default mutex);
//   signals2_nomutex/...  the same with boost::signals2::dummy_mutex.
// Every variant counts the callbacks its clients actually received; the counter ns_per_callback
// is the time per callback (shown in seconds with an SI prefix: "12n" is 12 ns).
//
// Also: registering and unregistering clients on a distributor against order-keeping std::list
// lists whose clients keep their iterators (and, for reference, std::vector push_back and
// swap-pop, which loses the order). The memory a registered client costs, and its allocations,
// come from the same source built as chd_bench_distribute_bytes (CHD_BENCH_COUNT_MALLOC), which
// counts malloc calls and times nothing.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/signals2.hpp>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bench_client.h"
#include "chd/chd_change.h"
#include "chd/chd_history.h"
#include "chd/chd_client.h"
#include "chd/chd_master.h"
#include "bench_smoke.h"
#include "chd/chd_obj.h"
#include "chd/chd_trace.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

using Change_type = Chd_client::CHD_CHANGE_TYPE;
using Notify_type = Chd_client::CHD_NOTIFY_TYPE;

int const PRIORITIES = Chd_obj::MAX_PRIORITIES;  // 0 .. 5; 0 is never notified
long const MAX_EDITS = 100;

// One edit as the clients see it.
struct Edit {
    Orvo_design_cursor dc;
    Orvo_prop old_prop;
    Orvo_prop new_prop;
};

// MAX_EDITS primitive instances, each with a DELAY; one back-annotation manager for the edits.
std::string design_text() {
    std::string text = "model INV_P primitive\n  pin A Y\nmodel TOP schematic\n";
    for (long i = 0; i < MAX_EDITS; ++i) text += "  inst U" + std::to_string(i) + " prim INV_P\n";
    for (long i = 0; i < MAX_EDITS; ++i)
        text += "  prop U" + std::to_string(i) + " DELAY real 1.0\n";
    text += "viewpoint bench top TOP\nba timing\n";
    return text;
}

// Distributor d's clients, in registration order, with the lists each phase walks.
struct Slave {
    std::unique_ptr<Chd_obj> obj;
    std::vector<std::unique_ptr<Bench_client>> clients;
    std::vector<Chd_client*> verify;  // registration order
    std::vector<Chd_client*> pre[PRIORITIES];
    std::vector<Chd_client*> post[PRIORITIES];
};

// The process of one measurement: D viewpoints of the design, one master, D distributors with
// N clients in all (client i of a distributor has pre and post priority 1 + i % 5). Operations
// start on the last distributor, the current one.
class World {
  public:
    World(long clients, int distributors) : clients_(clients), distributors_(distributors) {
        std::string text = design_text();
        for (int d = 0; d < distributors; ++d) {
            Orvo_builder_options options;
            options.library = "/bench" + std::to_string(d);
            Orvo_builder builder(options);
            Orvo_built_design built;
            Core_status status;
            builder.load(text, built, status);
            vpts_.push_back(built.viewpoint);
        }
        master_ = std::make_unique<Chd_master>(vpts_.front());
        slaves_.resize(distributors);
        for (int d = 0; d < distributors; ++d)
            build_slave(d, clients / distributors + (d < clients % distributors ? 1 : 0));
        Orvo_design_viewpoint__Ref const& vpt = vpts_.back();
        for (long k = 0; k < MAX_EDITS; ++k) {
            Core_status status;
            Edit e;
            e.dc = vpt->hier_ref("/U" + std::to_string(k), status, Orvo_design_cursor::NULL_DC,
                                 Orvo_design_viewpoint::REF_INSTANCE);
            e.old_prop = Orvo_prop::make_real("DELAY", 1.0);
            e.new_prop = Orvo_prop::make_real("DELAY", 1.5);
            edits_.push_back(e);
        }
    }

    ~World() {
        // The current distributor goes first after its clients, so that the other clients'
        // destructors find no current distributor to search and leave their own at once; each
        // client is then at the head of its lists.
        for (int d = distributors_ - 1; d >= 0; --d) {
            for (auto& c : slaves_[d].clients) c.reset();
            slaves_[d].obj.reset();
        }
        master_.reset();
    }

    World(World const&) = delete;
    World& operator=(World const&) = delete;

    bool matches(long clients, int distributors) const {
        return clients_ == clients && distributors_ == distributors;
    }
    std::vector<Slave>& slaves() { return slaves_; }
    std::vector<Edit> const& edits() const { return edits_; }
    Chd_client& editor() { return *slaves_.back().clients.front(); }

    long calls() const {
        long n = 0;
        for (Slave const& s : slaves_)
            for (auto const& c : s.clients) n += c->calls;
        return n;
    }

  private:
    void build_slave(int d, long count) {
        Slave& s = slaves_[d];
        s.obj = std::make_unique<Chd_obj>(vpts_[d]);
        new Chd_ipc(s.obj.get(), "bench", false, true);  // owned by the distributor
        for (long i = 0; i < count; ++i) {
            int priority = 1 + static_cast<int>(i % (PRIORITIES - 1));
            s.clients.push_back(std::make_unique<Bench_client>(priority, priority));
            s.verify.push_back(s.clients.back().get());
            s.pre[priority].push_back(s.clients.back().get());
            s.post[priority].push_back(s.clients.back().get());
        }
    }

    long clients_;
    int distributors_;
    Pelk_store store_;
    Pelk_store_scope scope_{store_};
    std::vector<Orvo_design_viewpoint__Ref> vpts_;
    std::unique_ptr<Chd_master> master_;
    std::vector<Slave> slaves_;
    std::vector<Edit> edits_;
};

// Building a world of 100 000 clients takes a while: consecutive measurements of the same N and
// D share one.
std::unique_ptr<World>& current_world() {
    static std::unique_ptr<World> current;
    return current;
}

World& world(long clients, int distributors) {
    std::unique_ptr<World>& current = current_world();
    if (!current || !current->matches(clients, distributors)) {
        current.reset();
        current = std::make_unique<World>(clients, distributors);
    }
    // Another benchmark in between (interleaved repetitions) may have made and destroyed
    // distributors of its own, leaving none current: operations start on the last one.
    Chd_obj__p = current->slaves().back().obj.get();
    return *current;
}

// Every variant makes 3 N (K + 2) callbacks per operation: each client's brackets and K edits in
// verification, pre- and post-notification.
void report(benchmark::State& state, World& w, long calls_before, long clients, long edits) {
    double calls = static_cast<double>(w.calls() - calls_before);
    double const expected =
        3.0 * static_cast<double>(clients) * static_cast<double>(edits + 2) *
        static_cast<double>(state.iterations());
    if (calls != expected)
        bench_fail(state, "the clients did not receive the callbacks of the operation");
    state.counters["ns_per_callback"] =
        benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["callbacks_per_op"] =
        benchmark::Counter(calls / static_cast<double>(state.iterations()));
}

// --- the library ------------------------------------------------------------------------------

// traced: with a trace running (into a file in /tmp, removed afterwards), written as the
// trace writes: in chunks when its buffer fills, and at the end. history: each distributor
// records its viewpoint's edit history, as it does by default; without, the history is off
// during the measurement (what the distribution costs by itself).
void run_library(benchmark::State& state, long clients, int distributors, long edits,
                 bool traced, bool history = true) {
    World& w = world(clients, distributors);
    if (!history) {
        for (Slave& s : w.slaves()) s.obj->history().set_limits(0, Chd_history::DEFAULT_MAX_BYTES);
    }
    std::string const trace = "/tmp/chd_bench_trace_" + std::to_string(::getpid()) + ".json";
    if (traced) {
        Core_status status;
        if (!chd_trace_start(trace, status)) {
            bench_fail(state, "the trace did not start");
            return;
        }
    }
    Orvo_prop values[2] = {Orvo_prop::make_real("DELAY", 1.5), Orvo_prop::make_real("DELAY", 1.0)};
    long before = w.calls();
    long round = 0;
    for (auto _ : state) {
        Core_status status;
        Chd_client& editor = w.editor();
        editor.begin_change(status, 0, false);
        Orvo_prop const& value = values[round++ & 1];
        for (long k = 0; k < edits; ++k)
            editor.change(w.edits()[k].dc, value, false, Chd_client::CHD_CHANGE_PROP, status, false,
                          false);
        editor.end_change(status);
        if (status.holds_error()) {
            bench_fail(state, "the change operation failed");
            break;
        }
    }
    if (traced) {
        Core_status status;
        if (!chd_trace_stop(status))
            bench_fail(state, "the trace could not be written");
        std::remove(trace.c_str());
    }
    if (!history) {
        for (Slave& s : w.slaves())
            s.obj->history().set_limits(Chd_history::DEFAULT_MAX_ENTRIES,
                                        Chd_history::DEFAULT_MAX_BYTES);
    }
    report(state, w, before, clients, edits);
}

void bm_library(benchmark::State& state, long clients, int distributors, long edits) {
    run_library(state, clients, distributors, edits, false);
}

void bm_library_traced(benchmark::State& state, long clients, int distributors, long edits) {
    run_library(state, clients, distributors, edits, true);
}

void bm_library_nohistory(benchmark::State& state, long clients, int distributors, long edits) {
    run_library(state, clients, distributors, edits, false, false);
}

// --- the hand-written loop --------------------------------------------------------------------

template <typename Call>
void walk_client(Chd_client* c, Notify_type notify, std::vector<Edit> const& items, long edits,
                 Core_status& status, Call call) {
    c->begin_notify(notify, Chd_client::CHD_CHANGE_PROP, status);
    for (long k = 0; k < edits; ++k) call(c, items[k]);
    c->end_notify(notify, Chd_client::CHD_CHANGE_PROP, status);
}

void hand_loop(World& w, long edits, Core_status& status) {
    std::vector<Edit> const& items = w.edits();
    Change_type const type = Chd_client::CHD_CHANGE_PROP;
    for (Slave& s : w.slaves()) {
        for (Chd_client* c : s.verify)
            walk_client(c, Chd_client::CHD_VERIFY_NOTIFY, items, edits, status,
                        [&](Chd_client* cl, Edit const& e) {
                            benchmark::DoNotOptimize(cl->verify(e.dc, e.old_prop, e.new_prop, false,
                                                                type, false, status));
                        });
    }
    for (Slave& s : w.slaves()) {
        for (int p = 0; p < PRIORITIES; ++p)
            for (Chd_client* c : s.pre[p])
                walk_client(c, Chd_client::CHD_PRE_NOTIFY, items, edits, status,
                            [&](Chd_client* cl, Edit const& e) {
                                cl->pre_notify(e.dc, e.old_prop, e.new_prop, false, type, false,
                                               status);
                            });
    }
    for (Slave& s : w.slaves()) {
        for (int p = 0; p < PRIORITIES; ++p)
            for (Chd_client* c : s.post[p])
                walk_client(c, Chd_client::CHD_POST_NOTIFY, items, edits, status,
                            [&](Chd_client* cl, Edit const& e) {
                                cl->post_notify(e.dc, e.old_prop, e.new_prop, false, type, false,
                                                status);
                            });
    }
}

void bm_hand_loop(benchmark::State& state, long clients, int distributors, long edits) {
    World& w = world(clients, distributors);
    long before = w.calls();
    for (auto _ : state) {
        Core_status status;
        hand_loop(w, edits, status);
    }
    report(state, w, before, clients, edits);
}

// --- Boost.Signals2 ---------------------------------------------------------------------------

using Phase_signal = boost::signals2::signal<void(long, Core_status&)>;
using Phase_signal_nomutex = boost::signals2::signal_type<
    void(long, Core_status&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

// Per distributor: the verify signal, then one pre and one post signal per priority; a slot
// makes one client's calls of its phase (brackets and the first `edits` items).
template <class Phase_signal>
struct Signals {
    std::vector<std::unique_ptr<Phase_signal>> verify, pre, post;  // [d], [d * PRIORITIES + p]

    explicit Signals(World& w) {
        std::vector<Edit> const* items = &w.edits();
        Change_type const type = Chd_client::CHD_CHANGE_PROP;
        for (Slave& s : w.slaves()) {
            verify.push_back(std::make_unique<Phase_signal>());
            for (Chd_client* cl : s.verify) {
                verify.back()->connect([cl, items, type](long edits, Core_status& status) {
                    walk_client(cl, Chd_client::CHD_VERIFY_NOTIFY, *items, edits, status,
                                [&](Chd_client* x, Edit const& e) {
                                    benchmark::DoNotOptimize(x->verify(e.dc, e.old_prop, e.new_prop,
                                                                       false, type, false, status));
                                });
                });
            }
            for (int p = 0; p < PRIORITIES; ++p) {
                pre.push_back(std::make_unique<Phase_signal>());
                post.push_back(std::make_unique<Phase_signal>());
                for (Chd_client* cl : s.pre[p])
                    pre.back()->connect([cl, items, type](long edits, Core_status& status) {
                        walk_client(cl, Chd_client::CHD_PRE_NOTIFY, *items, edits, status,
                                    [&](Chd_client* x, Edit const& e) {
                                        x->pre_notify(e.dc, e.old_prop, e.new_prop, false, type,
                                                      false, status);
                                    });
                    });
                for (Chd_client* cl : s.post[p])
                    post.back()->connect([cl, items, type](long edits, Core_status& status) {
                        walk_client(cl, Chd_client::CHD_POST_NOTIFY, *items, edits, status,
                                    [&](Chd_client* x, Edit const& e) {
                                        x->post_notify(e.dc, e.old_prop, e.new_prop, false, type,
                                                       false, status);
                                    });
                    });
            }
        }
    }

    void emit(long edits, Core_status& status) {
        for (auto& sig : verify) (*sig)(edits, status);
        for (auto& sig : pre) (*sig)(edits, status);
        for (auto& sig : post) (*sig)(edits, status);
    }
};

template <class Signal>
void bm_signals2(benchmark::State& state, long clients, int distributors, long edits) {
    World& w = world(clients, distributors);
    Signals<Signal> signals(w);
    long before = w.calls();
    for (auto _ : state) {
        Core_status status;
        signals.emit(edits, status);
    }
    report(state, w, before, clients, edits);
}

// --- registering and unregistering --------------------------------------------------------------

// Clients built once on a distributor of their own; the measurement registers them all with a
// second distributor and unregisters them in registration order.
struct Registration_world {
    Pelk_store store;
    Pelk_store_scope scope{store};
    std::unique_ptr<Chd_obj> home;
    std::vector<std::unique_ptr<Bench_client>> clients;
    std::unique_ptr<Chd_obj> target;

    explicit Registration_world(long count) {
        home = std::make_unique<Chd_obj>();
        for (long i = 0; i < count; ++i) {
            int priority = 1 + static_cast<int>(i % (PRIORITIES - 1));
            clients.push_back(std::make_unique<Bench_client>(priority, priority));
        }
        target = std::make_unique<Chd_obj>();
    }
    ~Registration_world() {
        target.reset();  // the clients then unregister from their own distributor alone
        for (auto& c : clients) c.reset();
        home.reset();
    }
};

// The positions of count clients in the order they leave: registration order or its reverse.
std::vector<std::size_t> leaving_order(long count, bool reverse) {
    std::vector<std::size_t> order(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = reverse ? order.size() - 1 - i : i;
    return order;
}

void per_client(benchmark::State& state, long count) {
    state.counters["ns_per_client"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bm_register_library(benchmark::State& state, bool reverse) {
    long count = state.range(0);
    Registration_world w(count);
    std::vector<std::size_t> order = leaving_order(count, reverse);
    for (auto _ : state) {
        for (auto& c : w.clients)
            w.target->register_client(c.get(), c->pre_priority(), c->post_priority());
        for (std::size_t i : order) {
            Bench_client* c = w.clients[i].get();
            w.target->unregister_client(c, c->pre_priority(), c->post_priority());
        }
    }
    per_client(state, count);
}

// The same bookkeeping in order-keeping lists: one std::list per list (verify, pre[p],
// post[p]); each client keeps its iterator in each, so removal is constant time and the lists
// keep registration order, as the distributor's lists must.
struct Std_lists {
    using List = std::list<Chd_client*>;
    struct Places {
        List::iterator verify, pre, post;
    };
    List verify;
    List pre[PRIORITIES];
    List post[PRIORITIES];
    std::vector<Places> places;

    explicit Std_lists(std::size_t count) : places(count) {}
    void add(std::size_t i, Bench_client* c) {
        Places& p = places[i];
        p.pre = pre[c->pre_priority()].insert(pre[c->pre_priority()].end(), c);
        p.post = post[c->post_priority()].insert(post[c->post_priority()].end(), c);
        p.verify = verify.insert(verify.end(), c);
    }
    void remove(std::size_t i, Bench_client* c) {
        Places const& p = places[i];
        pre[c->pre_priority()].erase(p.pre);
        post[c->post_priority()].erase(p.post);
        verify.erase(p.verify);
    }
};

void bm_register_list(benchmark::State& state, bool reverse) {
    long count = state.range(0);
    Registration_world w(count);
    std::vector<std::size_t> order = leaving_order(count, reverse);
    Std_lists lists(static_cast<std::size_t>(count));
    for (auto _ : state) {
        for (std::size_t i = 0; i < w.clients.size(); ++i) lists.add(i, w.clients[i].get());
        for (std::size_t i : order) lists.remove(i, w.clients[i].get());
        benchmark::DoNotOptimize(lists.verify.size());
    }
    per_client(state, count);
}

// For reference, the same bookkeeping by hand without the order: a vector per list (verify, pre[p], post[p]); each client knows
// its slot in each, and removal moves the last entry into the freed slot.
void bm_register_vector(benchmark::State& state, bool reverse) {
    long count = state.range(0);
    Registration_world w(count);
    std::vector<std::size_t> order = leaving_order(count, reverse);
    struct Slots {
        std::size_t verify, pre, post;
    };
    std::vector<Slots> slot(static_cast<std::size_t>(count));
    std::vector<std::size_t> verify;
    std::vector<std::size_t> pre[PRIORITIES];
    std::vector<std::size_t> post[PRIORITIES];
    auto swap_pop = [&slot](std::vector<std::size_t>& v, std::size_t at,
                            std::size_t Slots::*field) {
        std::size_t moved = v.back();
        v[at] = moved;
        slot[moved].*field = at;
        v.pop_back();
    };
    for (auto _ : state) {
        for (std::size_t i = 0; i < w.clients.size(); ++i) {
            Bench_client const& c = *w.clients[i];
            Slots& s = slot[i];
            s.verify = verify.size();
            verify.push_back(i);
            s.pre = pre[c.pre_priority()].size();
            pre[c.pre_priority()].push_back(i);
            s.post = post[c.post_priority()].size();
            post[c.post_priority()].push_back(i);
        }
        for (std::size_t i : order) {
            Bench_client const& c = *w.clients[i];
            Slots const s = slot[i];
            swap_pop(verify, s.verify, &Slots::verify);
            swap_pop(pre[c.pre_priority()], s.pre, &Slots::pre);
            swap_pop(post[c.post_priority()], s.post, &Slots::post);
        }
        benchmark::DoNotOptimize(verify.data());
    }
    per_client(state, count);
}

// --- memory per registered client ---------------------------------------------------------------

#ifdef CHD_BENCH_COUNT_MALLOC
// Only in chd_bench_distribute_bytes, which times nothing: a counting malloc slows every
// allocation, the baselines' more than the library's pooled ones, so no timed program has it.

// Counts the C allocator's calls: every heap of the library and every std container ends there.
std::atomic<long> malloc_calls{0};

}  // namespace

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
    malloc_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

// Bytes the C allocator holds, headers included.
long heap_in_use() {
    return static_cast<long>(mallinfo2().uordblks);
}

// Registers M clients (three lists each: verify, one pre and one post list) and reads how many
// bytes and allocations that added; register(i, client) does the registering, unregister(i,
// client) undoes it before the next round.
template <class Add, class Remove>
void measure_bytes(benchmark::State& state, Registration_world& w, Add add, Remove remove) {
    long count = state.range(0);
    double bytes = 0;
    double calls = 0;
    for (auto _ : state) {
        long const heap_before = heap_in_use();
        long const calls_before = malloc_calls.load();
        for (std::size_t i = 0; i < w.clients.size(); ++i) add(i, w.clients[i].get());
        bytes = static_cast<double>(heap_in_use() - heap_before);
        calls = static_cast<double>(malloc_calls.load() - calls_before);
        for (std::size_t i = 0; i < w.clients.size(); ++i) remove(i, w.clients[i].get());
    }
    state.counters["bytes_per_client"] = bytes / static_cast<double>(count);
    state.counters["allocs_per_client"] = calls / static_cast<double>(count);
}

void bm_bytes_library(benchmark::State& state) {
    Registration_world w(state.range(0));
    Chd_obj& target = *w.target;
    // The first round creates the priority lists; they stay, so later rounds count entries only.
    for (auto& c : w.clients) target.register_client(c.get(), c->pre_priority(), c->post_priority());
    for (auto& c : w.clients) target.unregister_client(c.get(), c->pre_priority(), c->post_priority());
    measure_bytes(
        state, w,
        [&target](std::size_t, Bench_client* c) {
            target.register_client(c, c->pre_priority(), c->post_priority());
        },
        [&target](std::size_t, Bench_client* c) {
            target.unregister_client(c, c->pre_priority(), c->post_priority());
        });
}

void bm_bytes_list(benchmark::State& state) {
    Registration_world w(state.range(0));
    Std_lists lists(static_cast<std::size_t>(state.range(0)));
    measure_bytes(
        state, w, [&lists](std::size_t i, Bench_client* c) { lists.add(i, c); },
        [&lists](std::size_t i, Bench_client* c) { lists.remove(i, c); });
}
#endif

// --- what runs ---------------------------------------------------------------------------

// Keeps the largest combinations to a few iterations: one operation of K = 100 edits to
// 100 000 clients makes about thirty million callbacks.
void cap(benchmark::internal::Benchmark* b, long clients, long edits) {
    double callbacks = 3.0 * static_cast<double>(clients) * static_cast<double>(edits + 2);
    b->Unit(benchmark::kMicrosecond);
    if (callbacks >= 1e7) {
        bench_iterations(b, 2);
    } else if (callbacks >= 1e6) {
        bench_iterations(b, 10);
    } else {
        bench_min_time(b, 0.2);
    }
}

#ifndef CHD_BENCH_COUNT_MALLOC
void register_distribution() {
    long const client_counts[] = {10, 100, 1000, 10000, 100000};
    long const edit_counts[] = {1, 10, 100};
    int const distributors[] = {1, 4};
    // N and D outermost so that consecutive measurements share their world. N = D (one client
    // per distributor, the current one's being the editor) measures what the operation costs
    // besides notifying: opening, checking and queueing the edits, copying the queue to the other
    // distributors, installing, flushing.
    for (int d : distributors) {
        for (long k : edit_counts) {
            std::string args =
                "/N:" + std::to_string(d) + "/K:" + std::to_string(k) + "/D:" + std::to_string(d);
            cap(benchmark::RegisterBenchmark(("library" + args).c_str(), bm_library, d, d, k), d,
                k);
            cap(benchmark::RegisterBenchmark(("library_nohistory" + args).c_str(),
                                             bm_library_nohistory, d, d, k),
                d, k);
            cap(benchmark::RegisterBenchmark(("hand_loop" + args).c_str(), bm_hand_loop, d, d, k),
                d, k);
        }
        for (long n : client_counts) {
            for (long k : edit_counts) {
                if ((n == 100 || n == 10000) && k != 1)
                    continue;  // the in-between sizes only for the single edit
                std::string args = "/N:" + std::to_string(n) + "/K:" + std::to_string(k) +
                                   "/D:" + std::to_string(d);
                cap(benchmark::RegisterBenchmark(("library" + args).c_str(), bm_library, n, d, k),
                    n, k);
                // The same with a trace running: what tracing costs (without it, the trace's
                // measuring points are a branch each in the rows above).
                if (n <= 1000 && k <= 10)
                    cap(benchmark::RegisterBenchmark(("library_traced" + args).c_str(),
                                                     bm_library_traced, n, d, k),
                        n, k);
                // The same without the edit history: what the distribution costs by itself.
                if (n <= 1000)
                    cap(benchmark::RegisterBenchmark(("library_nohistory" + args).c_str(),
                                                     bm_library_nohistory, n, d, k),
                        n, k);
                cap(benchmark::RegisterBenchmark(("hand_loop" + args).c_str(), bm_hand_loop, n, d,
                                                 k),
                    n, k);
                cap(benchmark::RegisterBenchmark(("signals2" + args).c_str(),
                                                 bm_signals2<Phase_signal>, n, d, k),
                    n, k);
                cap(benchmark::RegisterBenchmark(("signals2_nomutex" + args).c_str(),
                                                 bm_signals2<Phase_signal_nomutex>, n, d, k),
                    n, k);
            }
        }
    }
    // Leaving in registration order finds each client at the head of its lists; leaving in
    // reverse order finds it at the end, so 100 000 clients are left out of that case.
    for (bool reverse : {false, true}) {
        std::string order = reverse ? "_reverse" : "";
        for (auto* b : {benchmark::RegisterBenchmark(("register_library" + order).c_str(),
                                                     bm_register_library, reverse),
                        benchmark::RegisterBenchmark(("register_list" + order).c_str(),
                                                     bm_register_list, reverse),
                        benchmark::RegisterBenchmark(("register_vector" + order).c_str(),
                                                     bm_register_vector, reverse)}) {
            bench_min_time(b->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond), 0.2);
            b->Arg(10000)->Arg(100000);
        }
    }
}
#else
void register_distribution() {
    for (auto* b : {benchmark::RegisterBenchmark("bytes_library", bm_bytes_library),
                    benchmark::RegisterBenchmark("bytes_list", bm_bytes_list)})
        bench_iterations(b->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond), 3);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    bench_take_smoke_flag(argc, argv);
    register_distribution();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    current_world().reset();
    benchmark::Shutdown();
    return bench_exit_code();
}
