// The process's event loop for its links.
#include "chd_ipc_loop.h"

#include <kj/debug.h>

#include <chrono>

#include "chd/chd_ipc_capnp.h"

Chd_ipc_event_loop& Chd_ipc_event_loop::get() {
    // Lives until the process ends: links and servers of any lifetime may use it.
    static Chd_ipc_event_loop* loop = new Chd_ipc_event_loop;
    return *loop;
}

Chd_ipc_event_loop::Chd_ipc_event_loop() : io_(kj::setupAsyncIo()) {
    // A peer's broken message or lost connection is reported as a coded error; the transport's
    // own log lines would only repeat it.
    kj::_::Debug::setLogLevel(kj::LogSeverity::FATAL);
}

std::string Chd_ipc_event_loop::describe(kj::Exception const& e) {
    switch (e.getType()) {
        case kj::Exception::Type::DISCONNECTED:
            return "the connection closed";
        case kj::Exception::Type::OVERLOADED:
            return "the peer is overloaded";
        case kj::Exception::Type::UNIMPLEMENTED:
            return "the peer does not know the call";
        default:
            break;
    }
    // The transport's own words ("remote exception: ...", "connect(): No such file ..."),
    // kept short.
    auto d = e.getDescription();
    std::string text(d.cStr(), d.size());
    if (text.size() > 200)
        text.resize(200);
    return text;
}

kj::Duration Chd_ipc_event_loop::until(std::chrono::steady_clock::duration left) {
    // A timer that fires early (its time lags) only makes the caller look at the clock again.
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return (ns < 0 ? 0 : ns) * kj::NANOSECONDS;
}

kj::Promise<void> Chd_ipc_event_loop::after(long ms) {
    auto const at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    return after_until(at);
}

kj::Promise<void> Chd_ipc_event_loop::after_until(std::chrono::steady_clock::time_point at) {
    auto const left = at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return kj::READY_NOW;
    return timer().afterDelay(until(left)).then([this, at] { return after_until(at); });
}

void Chd_ipc_event_loop::wake() {
    if (wake_.get() != nullptr && wake_->isWaiting())
        wake_->fulfill();
}

kj::Promise<void> Chd_ipc_event_loop::defer(kj::Function<void()> job, bool independent) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    jobs_.push_back(Job{kj::mv(job), kj::mv(paf.fulfiller), independent});
    wake();
    return kj::mv(paf.promise);
}

void Chd_ipc_event_loop::post(kj::Function<void()> job) {
    jobs_.push_back(Job{kj::mv(job), kj::Own<kj::PromiseFulfiller<void>>(), true});
    wake();
}

void Chd_ipc_event_loop::sweep_later(std::function<void()> drop) {
    drops_.push_back(std::move(drop));
    wake();
}

void Chd_ipc_event_loop::run_job(Job& job) {
    ++running_;
    kj::Maybe<kj::Exception> failure = kj::runCatchingExceptions([&] { job.run(); });
    --running_;
    if (job.done.get() == nullptr)
        return;
    KJ_IF_MAYBE (e, failure) {
        job.done->reject(kj::mv(*e));
    } else {
        job.done->fulfill();
    }
}

bool Chd_ipc_event_loop::run_jobs(std::size_t most) {
    std::size_t ran = 0;
    // A job may queue more jobs or run this loop again; take one at a time.
    while (ran < most) {
        auto it = jobs_.begin();
        // Independent calls only between operations: not while a call waits, nor while a tool
        // pumps from inside a call being answered.
        if (waiting_ > 0 || running_ > 0) {
            while (it != jobs_.end() && it->independent) ++it;
        }
        if (it == jobs_.end())
            break;
        Job job = kj::mv(*it);
        jobs_.erase(it);
        run_job(job);
        ++ran;
    }
    return ran > 0;
}

void Chd_ipc_event_loop::sweep() {
    if (waiting_ > 0 || running_ > 0)
        return;
    while (!drops_.empty()) {
        std::function<void()> drop = std::move(drops_.front());
        drops_.pop_front();
        drop();
    }
}

bool Chd_ipc_event_loop::pump(kj::ForkedPromise<void>& fork, bool& done, long timeout_ms,
                              Clock::time_point limit, std::string& reason) {
    ++waiting_;
    // Deadlines are read on the process's clock, not the event loop's: the loop's time stands
    // still between its waits, so after a long stretch outside it (a busy process, a large message
    // from a hostile peer) it lags, and a deadline computed from it would already have passed.
    auto const silence = std::chrono::milliseconds(timeout_ms < 1 ? 1 : timeout_ms);
    // A sign of life moves the silence deadline, never past the hard limit.
    auto next_deadline = [&] {
        Clock::time_point const now = Clock::now();
        return limit - now < silence ? limit : now + silence;
    };
    Clock::time_point deadline = next_deadline();
    bool ok = true;
    while (!done) {
        if (run_jobs()) {
            deadline = next_deadline();
            continue;
        }
        if (done)
            break;
        Clock::time_point const now = Clock::now();
        if (now >= deadline) {
            reason = deadline == limit ? std::string("the operation's deadline passed")
                                       : "no answer within " + std::to_string(timeout_ms) + " ms";
            ok = false;
            break;
        }
        auto paf = kj::newPromiseAndFulfiller<void>();
        wake_ = kj::mv(paf.fulfiller);
        auto either = fork.addBranch()
                          .exclusiveJoin(kj::mv(paf.promise))
                          .exclusiveJoin(timer().afterDelay(until(deadline - now)));
        kj::Maybe<kj::Exception> failure =
            kj::runCatchingExceptions([&] { either.wait(wait_scope()); });
        wake_ = nullptr;
        KJ_IF_MAYBE (e, failure) {
            reason = describe(*e);
            ok = false;
            break;
        }
    }
    --waiting_;
    return ok;
}

bool Chd_ipc_event_loop::run(std::function<bool()> const& done, long ms) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        sweep();
        // One job at a time, looking at the clock between them (without time, only those
        // queued already): peers that keep sending operations must not keep this process's
        // own tool waiting past its time.
        std::size_t const queued = jobs_.size();
        if (run_jobs(ms > 0 ? 1 : queued)) {
            if (done && done())
                return true;
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        sweep();
        if (done && done())
            return true;
        Clock::time_point const now = Clock::now();
        if (now >= deadline)
            return false;
        // A condition may turn true without a call (a child process ended): look again soon.
        Clock::duration wait = deadline - now;
        if (done && wait > std::chrono::milliseconds(10))
            wait = std::chrono::milliseconds(10);
        auto paf = kj::newPromiseAndFulfiller<void>();
        wake_ = kj::mv(paf.fulfiller);
        auto either = paf.promise.exclusiveJoin(timer().afterDelay(until(wait)));
        kj::Maybe<kj::Exception> failure =
            kj::runCatchingExceptions([&] { either.wait(wait_scope()); });
        wake_ = nullptr;
        if (failure != nullptr)
            return false;
    }
}

void Chd_ipc_loop::run_for(long ms) {
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    if (loop.on_own_thread())
        loop.run(nullptr, ms);
}

bool Chd_ipc_loop::run_until(std::function<bool()> const& done, long ms) {
    if (done && done())
        return true;
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    return loop.on_own_thread() && loop.run(done, ms);
}

void Chd_ipc_loop::poll() {
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    if (!loop.on_own_thread())
        return;
    loop.run(nullptr, 0);
    // One turn of the event loop, so that calls that arrived are queued and answered.
    kj::runCatchingExceptions([&] { loop.wait_scope().poll(); });
    loop.run(nullptr, 0);
}
