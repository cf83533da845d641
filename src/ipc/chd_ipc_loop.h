// The process's event loop for its links, and the one way a call waits for its answer.
//
// Cap'n Proto delivers a peer's calls from inside the event loop, where nothing may wait. So a
// call that arrives is only queued (with a copy of its parameters); it is answered by whoever
// pumps the loop next: a call of this process waiting for its own answer (await), or the tool
// between operations (Chd_ipc_loop). The library's code for the call, and the callbacks it makes,
// thus run outside the event loop and may make calls of their own, which pump again: nested
// operations work at any depth. A queued call marked independent (an operation a peer started on
// its own, not from inside one of our calls) is answered only when no call is waiting, so
// operations of several processes do not interleave.
//
// Internal to the link.
#ifndef CHD_SRC_IPC_CHD_IPC_LOOP_H
#define CHD_SRC_IPC_CHD_IPC_LOOP_H

#include <capnp/message.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Why a wait ended without its answer.
enum class Chd_ipc_failure {
    NONE,
    REFUSED,       // the peer answered the call with a failure of its own (a refusal)
    BROKEN,        // the connection closed or broke, or the call could not be made
    SILENT,        // no answer within the timeout, or past the hard limit
};

// Why a link refuses to start from a thread that does not own the event loop.
inline constexpr char const* chd_ipc_other_thread =
    "the link's event loop belongs to another thread";

class Chd_ipc_event_loop {
  public:
    // The loop of this process, made on first use.
    static Chd_ipc_event_loop& get();

    kj::AsyncIoContext& io() { return io_; }
    kj::WaitScope& wait_scope() { return io_.waitScope; }
    kj::Timer& timer() { return io_.provider->getTimer(); }
    // Resolves once ms have passed on the process's clock (the loop's own time lags after a
    // long stretch outside it, so its timers alone may fire early).
    kj::Promise<void> after(long ms);

    // Queues job; the promise resolves once it ran (rejects when it threw).
    kj::Promise<void> defer(kj::Function<void()> job, bool independent);
    // Queues job to run once no call is waiting, without a promise.
    void post(kj::Function<void()> job);

    using Clock = std::chrono::steady_clock;

    // Waits for promise, answering queued calls meanwhile. True with the value in out; false
    // with reason when the promise broke or nothing came for timeout_ms (every call answered
    // meanwhile counts as a sign of life), or when limit passed (signs of life do not move it).
    // failure (when not null) says why a false answer came.
    template <class T>
    bool await(kj::Promise<T>&& promise, long timeout_ms, kj::Maybe<T>& out, std::string& reason,
               Clock::time_point limit = Clock::time_point::max(),
               Chd_ipc_failure* failure = nullptr) {
        bool done = false;
        bool broke = false;
        Chd_ipc_failure why = Chd_ipc_failure::SILENT;
        auto fork = promise
                        .then(
                            [&](T&& value) {
                                out = kj::mv(value);
                                done = true;
                            },
                            [&](kj::Exception&& e) {
                                reason = describe(e);
                                // A peer's own failure travels as FAILED; the transport's
                                // breakdowns under their own types.
                                why = e.getType() == kj::Exception::Type::FAILED
                                          ? Chd_ipc_failure::REFUSED
                                          : Chd_ipc_failure::BROKEN;
                                broke = true;
                                done = true;
                            })
                        .fork();
        bool const pumped = pump(fork, done, timeout_ms, limit, reason);
        if (pumped && !broke) {
            if (failure != nullptr)
                *failure = Chd_ipc_failure::NONE;
            return true;
        }
        if (failure != nullptr)
            *failure = broke ? why : Chd_ipc_failure::SILENT;
        return false;
    }

    // Runs the loop for ms (or until done() answers true), answering every queued call.
    bool run(std::function<bool()> const& done, long ms);

    // A job is being run: the code under way answers a peer's call.
    bool inside_call() const { return running_ > 0; }
    // Some call of this process waits for its answer.
    bool waiting() const { return waiting_ > 0; }
    // The loop belongs to the thread that made it; kj refuses (by throwing) to run it on any
    // other, so callers check first.
    bool on_own_thread() const { return std::this_thread::get_id() == owner_; }

    // A text for what broke a promise.
    static std::string describe(kj::Exception const& e);

    // Things to delete once no call waits and no job runs (connections, links of lost peers).
    void sweep_later(std::function<void()> drop);

  private:
    struct Job {
        kj::Function<void()> run;
        kj::Own<kj::PromiseFulfiller<void>> done;  // null for posted jobs
        bool independent;
    };

    Chd_ipc_event_loop();
    bool pump(kj::ForkedPromise<void>& fork, bool& done, long timeout_ms, Clock::time_point limit,
              std::string& reason);
    // Runs the jobs that may run now, at most most of them; true when it ran one.
    bool run_jobs(std::size_t most = static_cast<std::size_t>(-1));
    void run_job(Job& job);
    void wake();
    void sweep();
    // A wait of left on the loop's timer.
    static kj::Duration until(std::chrono::steady_clock::duration left);
    kj::Promise<void> after_until(std::chrono::steady_clock::time_point at);

    kj::AsyncIoContext io_;
    std::deque<Job> jobs_;
    kj::Own<kj::PromiseFulfiller<void>> wake_;
    int waiting_ = 0;
    std::thread::id const owner_ = std::this_thread::get_id();
    int running_ = 0;
    std::deque<std::function<void()>> drops_;
};

// Parameters and results of one queued call, kept by both the job and the answer.
template <class Params, class Results>
struct Chd_ipc_call_state {
    capnp::MallocMessageBuilder in;
    capnp::MallocMessageBuilder out;
    typename Params::Reader params() { return in.getRoot<Params>().asReader(); }
    typename Results::Builder results() { return out.getRoot<Results>(); }
};

// Queues fn(params, results) for a call that arrived in context ctx, and answers the call with
// what fn wrote once it ran.
template <class Params, class Results, class Context, class Fn>
kj::Promise<void> chd_ipc_answer_later(Context ctx, bool independent, Fn&& fn) {
    auto state = std::make_shared<Chd_ipc_call_state<Params, Results>>();
    state->in.setRoot(ctx.getParams());
    ctx.releaseParams();
    state->out.template initRoot<Results>();
    auto job = [state, fn = kj::fwd<Fn>(fn)]() mutable { fn(state->params(), state->results()); };
    return Chd_ipc_event_loop::get().defer(kj::mv(job), independent).then([ctx, state]() mutable {
        ctx.setResults(state->results().asReader());
    });
}

#endif
