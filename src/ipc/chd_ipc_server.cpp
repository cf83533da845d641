// The master's side of the process link: the listening server, one connection per remote
// distributor, and the link that stands for that distributor in the master's slave list.
#include <chrono>
#include <functional>
#include <list>

#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include <kj/debug.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_ipc_call.h"
#include "chd_ipc_internal_access.h"
#include "chd_ipc_loop.h"
#include "chd_ipc_net.h"
#include "chd_ipc_tls.h"
#include "chd_ipc_wire.h"
#include "chd_link_support.h"
#include "chd_link.capnp.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using CHD_CHANGE_TYPE = Chd_client::CHD_CHANGE_TYPE;

// The viewpoint in which this process resolves what a remote distributor names.
Orvo_design_viewpoint* master_viewpoint() {
    // The master's own viewpoint wins; the distributor's is only the fallback, for when there is
    // no master object or it has no viewpoint yet. With neither object the result is null, which
    // lock_for_peer takes as nothing to lock.
    if (Chd_master_obj__p != nullptr && !Chd_master_obj__p->viewpoint().null())
        return Chd_master_obj__p->viewpoint().get();
    if (Chd_obj__p != nullptr)
        return Chd_obj__p->Chd_viewpoint().get();
    return nullptr;
}

// The store's lock on the viewpoint, taken by this process for a remote distributor's
// operation, as that distributor would take it for itself in one process (a remote distributor
// leaves its viewpoint's lock to the master's process, so that processes sharing a store do not
// contend for it). What the lock reports goes onto status, as from begin_change.
void lock_for_peer(Orvo_design_viewpoint* vpt, Core_status& status) {
    // The lock is taken only when the viewpoint is the very one this process's distributor works
    // in and that distributor does not own it already. In the other cases the method returns
    // without a word on status.
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr || vpt == nullptr || obj->Chd_viewpoint().get() != vpt ||
        obj->current_owner_of_vpt())
        return;
    // A separate status keeps the lock's report apart from what status already holds from the
    // peer. It is pushed only when it holds an error, so anything milder the lock reports is
    // dropped here.
    Core_status lock;
    obj->lock_vpt(lock);
    if (lock.holds_error())
        status.push(lock);
}

// Sent along with many of the requests below, so that the peer knows whether timing is enabled
// here. It is false in a process without a distributor object.
bool timing_on() {
    return Chd_obj__p != nullptr && Chd_obj__p->timing_enabled();
}

struct Server_conn;

// Whether a lost call asks the live clients to recover: the calls after which clients hold
// notice of an edit that will not come.
enum class On_loss { FAIL, RECOVER };

}  // namespace

// A remote distributor as the master sees it: a link without a distributor of this process,
// whose slave calls travel to the distributor's process. Owned by its connection.
class Chd_ipc_slave_proxy : public Chd_ipc {
  public:
    Chd_ipc_slave_proxy(Core_rstr const& name, std::string peer, long timeout_ms, long deadline_ms,
                        ::Slave::Client slave)
        : Chd_ipc(nullptr, name, false, false),
          peer_(std::move(peer)),
          timeout_ms_(timeout_ms),
          deadline_ms_(deadline_ms),
          slave_(kj::mv(slave)) {
        // The remote distributor knows whether it has verify-prim clients; it is asked until an
        // answer in the running operation says it has none (no_prim_clients).
        set_verify_prim_registered(true);
    }
    ~Chd_ipc_slave_proxy() noexcept override { delete status_answer_; }

    std::string const& peer() const { return peer_; }
    // Goes from false to true once and never back. A distributor that returns does so over a new
    // connection with a new link.
    bool lost() const { return lost_; }

    // What the peer's last answer said of its quiet priorities; any call since without such an
    // answer (or none yet) leaves every call made.
    bool known_quiet(bool post, int priority) const override {
        if (post && flushed_ && !lost_)
            return true;  // the peer is done with this change
        if (!quiet_known_ || lost_ || priority < 0 || priority >= 64)
            return false;
        return (((post ? quiet_post_ : quiet_pre_) >> priority) & 1u) != 0;
    }
    // True when an answer in the running operation said that no client of the remote
    // distributor answers primitive questions: they are left out, as asking would find none.
    bool no_prim_clients() const {
        return !lost_ && prim_serial_ != 0 && prim_serial_ == chd_link_outermost_serial();
    }
    // Counts every call this link makes over the connection (one round trip each).
    void count_round_trips(std::shared_ptr<long> counter) { round_trips_ = std::move(counter); }

    // Marks the link lost and takes it out of every master's slave list.
    void lose(std::string const& why) {
        if (lost_)
            return;
        // A connection that TLS ended says why (a record that failed its check, an alert).
        std::string const reason = explain ? explain(why) : why;
        lost_ = true;
        reason_ = reason;
        Chd_master::forget_link(this);
        // An operation its tool started, while the master was busy elsewhere, ends as if that
        // tool's distributor had been destroyed in this process.
        if (awaiting_ == 0) {
            Core_status lost;
            lost.push(CHD_IPC_LINK_LOST, peer_, reason);
            chd_link_origin_lost(this, lost);
        }
        core_out() << "CHD: lost the link \""
                   << chd_wire::printable(name().str(), name().length()) << "\" to "
                   << peer_ << ": " << reason << "\n";
        core_out().flush();
        // The peer must learn it at once: a peer that was only silent and comes back would
        // otherwise go on answering and asking as if it still took part.
        if (on_lost)
            on_lost(reason);
    }
    std::function<void(std::string const&)> on_lost;
    // The reason for a loss, given what the call or the connection saw.
    std::function<std::string(std::string const&)> explain;

    void inform_slave_of_changes(Chd_change_list const* changes, Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.changesRequest();
            chd_wire::write_change_queue(changes, req.initQueue());
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_of_verify(CHD_CHANGE_TYPE change, Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.verifyRequest();
            req.setChange(change);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_of_prenotify(CHD_CHANGE_TYPE change, int priority,
                                   Core_status& status) override {
        call(status, On_loss::RECOVER, [&] {
            auto req = slave_.prenotifyRequest();
            req.setChange(change);
            req.setPriority(priority);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_of_postnotify(CHD_CHANGE_TYPE change, int priority,
                                    Core_status& status) override {
        bool const flush = change == Chd_client::CHD_CHANGE_PROP && last_to_post_notify();
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.postnotifyRequest();
            req.setChange(change);
            req.setPriority(priority);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            req.setFlushIfLast(flush);
            return req.send();
        });
    }
    void inform_slave_to_install_change(CHD_CHANGE_TYPE change, Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.installRequest();
            req.setChange(change);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_to_flush_change_queue(Core_status& status) override {
        if (flushed_) {
            flushed_ = false;  // it flushed with its last post-notification
            return;
        }
        // The status is not used by a flush; a lost peer has nothing left to flush.
        Core_status scratch(status);
        call(
            scratch, On_loss::FAIL,
            [&] {
                auto req = slave_.flushChangeQueueRequest();
                chd_wire::write_status(scratch, req.initStatus());
                return req.send();
            },
            true);
    }
    // Asks the whole-design reload's primitive questions in one message; each is answered from
    // it when the search asks it. The first question goes alone: its answer says whether a
    // client there answers them at all, and with none the rest are not sent.
    void expect_prim_questions(std::vector<Orvo_design_cursor> const& cursors,
                               Core_status& status) override {
        drop_prefetch();
        prefetch_serial_ = chd_link_outermost_serial();
        std::size_t from = 0;
        while (from < cursors.size() && !no_prim_clients() && !status.holds_error()) {
            std::size_t const to = from == 0 ? 1 : cursors.size();
            if (!ask_prim_batch(cursors, from, to, status))
                break;
            from = to;
        }
    }
    Chd_reload_list* slave_to_verify_prim_update(Orvo_design_cursor const& dc,
                                                 Core_status& status) override {
        if (no_prim_clients())
            return nullptr;
        Chd_reload_list* prefetched = nullptr;
        if (take_prefetched(dc, status, prefetched))
            return prefetched;
        return answer_of(call(status, On_loss::FAIL,
                              [&] {
                                  auto req = slave_.verifyPrimUpdateRequest();
                                  chd_wire::write_cursor(dc, req.initCursor());
                                  chd_wire::write_status(status, req.initStatus());
                                  req.setTiming(timing_on());
                                  return req.send();
                              }),
                         status);
    }
    Chd_reload_list* slave_to_verify_implied_part_update(Orvo_design_cursor const& dc,
                                                         Core_status& status) override {
        if (no_prim_clients())
            return nullptr;
        return answer_of(call(status, On_loss::FAIL,
                              [&] {
                                  auto req = slave_.verifyImpliedPartUpdateRequest();
                                  chd_wire::write_cursor(dc, req.initCursor());
                                  chd_wire::write_status(status, req.initStatus());
                                  req.setTiming(timing_on());
                                  return req.send();
                              }),
                         status);
    }
    Chd_reload_list* slave_to_verify_model_used_by_primitive(Orvo_design_cursor const& dc,
                                                             Orvo_valid_model__Ref const& model,
                                                             Core_status& status) override {
        if (no_prim_clients())
            return nullptr;
        return answer_of(call(status, On_loss::FAIL,
                              [&] {
                                  auto req = slave_.verifyModelUsedByPrimitiveRequest();
                                  chd_wire::write_cursor(dc, req.initCursor());
                                  chd_wire::write_stored(model, req.initModel());
                                  chd_wire::write_status(status, req.initStatus());
                                  req.setTiming(timing_on());
                                  return req.send();
                              }),
                         status);
    }
    void ship_models_to_slave_cd(Chd_reload_list const* models, Chd_reload_list const* parts,
                                 Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.shipModelsRequest();
            chd_wire::write_reload_list(models, req.initModels());
            chd_wire::write_reload_list(parts, req.initParts());
            chd_wire::write_status(status, req.initStatus());
            return req.send();
        });
    }
    void ship_dc_to_slave_cd(Chd_partial_dc_list const* cursors, Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.shipCursorsRequest();
            chd_wire::write_cursor_list(cursors, req.initCursors());
            chd_wire::write_status(status, req.initStatus());
            return req.send();
        });
    }
    Chd_reload_list* inform_slave_of_verify_reload(Core_status& status) override {
        return answer_of(call(status, On_loss::FAIL,
                              [&] {
                                  auto req = slave_.verifyReloadRequest();
                                  chd_wire::write_status(status, req.initStatus());
                                  req.setTiming(timing_on());
                                  return req.send();
                              }),
                         status);
    }
    void inform_slave_to_flush_reload_queue(Core_status& status) override {
        Core_status scratch(status);
        call(
            scratch, On_loss::FAIL,
            [&] {
                auto req = slave_.flushReloadQueueRequest();
                chd_wire::write_status(scratch, req.initStatus());
                return req.send();
            },
            true);
    }
    void inform_slave_of_verify_save_vpt(bool flag, Core_status& status) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.verifySaveRequest();
            req.setFlag(flag);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_of_prenotify_save(bool flag, int priority, Core_status& status) override {
        call(status, On_loss::RECOVER, [&] {
            auto req = slave_.prenotifySaveRequest();
            req.setFlag(flag);
            req.setPriority(priority);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_of_postnotify_save(bool flag, int priority, Core_status& status) override {
        call(status, On_loss::RECOVER, [&] {
            auto req = slave_.postnotifySaveRequest();
            req.setFlag(flag);
            req.setPriority(priority);
            chd_wire::write_status(status, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
    }
    void inform_slave_to_install_connect(CHD_CHANGE_TYPE change, Orvo_ba_mgr__Ref const& ba,
                                         Core_status& status, bool flag, long index) override {
        call(status, On_loss::FAIL, [&] {
            auto req = slave_.installConnectRequest();
            req.setChange(change);
            chd_wire::write_stored(ba, req.initBa());
            chd_wire::write_status(status, req.initStatus());
            req.setFlag(flag);
            req.setIndex(index);
            return req.send();
        });
    }
    // Asks the remote process whether it finds ba by its store path (a manager never stored,
    // or stored where that process does not look, it cannot).
    bool can_name_ba(Orvo_ba_mgr__Ref const& ba, Core_status& status) override {
        if (ba.null())
            return true;
        Core_status there;
        bool const answered = call(there, On_loss::FAIL, [&] {
            auto req = slave_.findStoredRequest();
            chd_wire::write_stored(ba, req.initRef());
            chd_wire::write_status(there, req.initStatus());
            return req.send();
        });
        if (answered && !there.holds_error())
            return true;
        status.push(there);
        if (answered) {
            status.push(CHD_IPC_NOT_FOUND_THERE, ba->do_pathname(), peer_);
            status.push(CHD_FAILED, "");
        }
        return false;
    }
    void inform_slave_of_deletion(Trov_id const& id) override {
        call_void([&] {
            auto req = slave_.deletionRequest();
            chd_wire::write_trov_id(id, req.initId());
            req.setBlocking(chd_link_blocking_running());
            return req.send();
        });
    }
    void inform_slave_clear_status_queue() override {
        call_void([&] { return slave_.clearStatusQueueRequest().send(); });
    }
    void inform_slave_disconnect_status_queue() override {
        call_void([&] { return slave_.disconnectStatusQueueRequest().send(); });
    }
    Chd_status_list* get_status_queue_from_slave() override {
        delete status_answer_;
        status_answer_ = nullptr;
        if (lost_)
            return nullptr;
        Core_status scratch;
        ask(
            scratch, On_loss::FAIL, [&] { return slave_.getStatusQueueRequest().send(); },
            [&](auto& r) { status_answer_ = chd_wire::read_status_queue(r.getQueue()); }, true);
        return status_answer_;
    }
    void inform_slave_error_recovery(Core_status& status) override {
        // A lost peer has no clients left to recover: the others still recover.
        Core_status scratch(status);
        bool const answered = call(
            scratch, On_loss::FAIL,
            [&] {
                auto req = slave_.errorRecoveryRequest();
                chd_wire::write_status(scratch, req.initStatus());
                return req.send();
            },
            true);
        if (answered)
            status = scratch;
    }

    // A bare round trip to the distributor's process; false (the link lost) when it fails.
    bool ping() {
        Core_status scratch;
        return ask(
            scratch, On_loss::FAIL,
            [&] {
                auto req = slave_.pingRequest();
                req.setValue(42);
                return req.send();
            },
            [](auto&) {}, true);
    }

  private:
    // Every call this link makes goes through here: make() builds and sends the request, and
    // reply(answer) reads an answer the peer did not refuse as dropped (a peer whose link is
    // gone, or whose distributor went); true when it read one. On loss the status gets the
    // link's codes (quiet: nothing is pushed).
    template <class Make, class Reply>
    bool ask(Core_status& status, On_loss loss, Make&& make, Reply&& reply, bool quiet = false) {
        using Results = typename Chd_ipc_results_of<decltype(make())>::type;
        kj::Maybe<capnp::Response<Results>> out;
        if (!await(status, quiet ? On_loss::FAIL : loss, out, make, quiet))
            return false;
        Chd_ipc_reading const read = chd_ipc_read_answer(out, reply);
        if (read == Chd_ipc_reading::READ)
            return true;
        lose(read == Chd_ipc_reading::DROPPED ? "the peer no longer takes part"
                                              : "undecodable answer");
        push_lost(status, loss, quiet);
        return false;
    }

    // A slave call: the outcome's status replaces the caller's, its timing lines are printed,
    // its quiet priorities and its answer (where the call has one) are kept.
    template <class Make>
    bool call(Core_status& status, On_loss loss, Make&& make, bool quiet = false) {
        last_answer_present_ = false;
        return ask(
            status, loss, make,
            [&](auto& r) {
                chd_wire::read_status(r.getOutcome().getStatus(), status);
                read_quiet(r.getOutcome());
                flushed_ = r.getOutcome().getFlushed();
                auto lines = r.getOutcome().getLines();
                if (lines.size() > 0) {
                    core_out() << chd_wire::printable(lines.cStr(), lines.size());
                    core_out().flush();
                }
                read_answer(r, status, 0);
            },
            quiet);
    }

    // A call without a status (a deletion notice, a status queue call).
    template <class Make>
    void call_void(Make&& make) {
        Core_status scratch;
        ask(scratch, On_loss::FAIL, make, [](auto&) {}, true);
    }

    template <class Results, class Make>
    bool await(Core_status& status, On_loss loss, kj::Maybe<capnp::Response<Results>>& out,
               Make&& make, bool quiet = false) {
        quiet_known_ = false;
        flushed_ = false;
        if (lost_) {
            push_lost(status, loss, quiet);
            return false;
        }
        if (round_trips_)
            ++*round_trips_;
        std::string reason;
        bool ok = false;
        bool counted = false;
        auto failure = kj::runCatchingExceptions([&] {
            kj::Promise<capnp::Response<Results>> promise = make();
            // Within an operation the wait also ends at the operation's deadline, which the
            // peers' calls meanwhile do not move.
            auto limit = Chd_ipc_event_loop::Clock::time_point::max();
            Chd_ipc_event_loop::Clock::time_point started;
            if (chd_link_operation_started(started))
                limit = started + std::chrono::milliseconds(deadline_ms_);
            ++awaiting_;
            counted = true;
            ok = Chd_ipc_event_loop::get().await(kj::mv(promise), timeout_ms_, out, reason, limit);
        });
        if (counted)
            --awaiting_;
        if (failure != nullptr) {
            reason = "the request could not be built";
            ok = false;
        }
        if (ok)
            return true;
        lose(reason);
        push_lost(status, loss, quiet);
        return false;
    }

    // The answer of a call that has one; the int/long overloads pick it over the fallback
    // (a C variadic fallback would take the status through "...", which is not allowed for it).
    template <class R>
    auto read_answer(R& r, Core_status& status, int) -> decltype(r.getAnswer(), void()) {
        answer_ = Chd_reload_list();
        auto a = r.getAnswer();
        last_answer_present_ = a.getPresent();
        if (last_answer_present_ && !chd_wire::read_reload_list(a, peer_, answer_, status))
            last_answer_present_ = false;
    }
    template <class R>
    auto read_answer(R& r, Core_status&, int) -> decltype(r.getAnswers(), void()) {
        auto const answers = r.getAnswers();
        batch_asked_ = std::min<std::size_t>(r.getAsked(), answers.size());
        batch_read_ = 0;
        for (std::size_t i = 0; i < batch_asked_; ++i, ++batch_read_) {
            auto const a = answers[static_cast<unsigned>(i)];
            Chd_reload_list list;
            Core_status unread;
            if (a.getPresent() && !chd_wire::read_reload_list(a, peer_, list, unread))
                break;
            prefetched_.push_back(list);
            prefetched_present_.push_back(a.getPresent());
        }
    }

    // Asks questions [from, to) of cursors in one message, on an empty status: what they push is
    // added to the caller's status at the last of them, as its own call would have left it.
    // False when the batch ends the asking (the link lost, a question that left an error or an
    // answer that could not be read: that one is asked again on its own when it comes).
    bool ask_prim_batch(std::vector<Orvo_design_cursor> const& cursors, std::size_t from,
                        std::size_t to, Core_status& status) {
        Core_status there;
        batch_asked_ = batch_read_ = 0;
        bool const answered = call(there, On_loss::FAIL, [&] {
            auto req = slave_.verifyPrimUpdatesRequest();
            auto list = req.initCursors(static_cast<unsigned>(to - from));
            for (unsigned i = 0; i < list.size(); ++i)
                chd_wire::write_cursor(cursors[from + i], list[i]);
            chd_wire::write_status(there, req.initStatus());
            req.setTiming(timing_on());
            return req.send();
        });
        if (!answered) {
            status.push(there);  // the loss, as the first of these questions would have met it
            return false;
        }
        expected_.insert(expected_.end(), cursors.begin() + static_cast<long>(from),
                         cursors.begin() + static_cast<long>(from + batch_read_));
        if (batch_read_ < batch_asked_ || batch_read_ == 0)
            return false;
        if (!there.empty())
            batch_status_.emplace_back(expected_.size() - 1, there);
        return batch_read_ == to - from && !there.holds_error();
    }
    template <class R>
    void read_answer(R const&, Core_status&, long) {}

    // The answer to the primitive question about dc from the batch of this operation, when it
    // is the next one expected; anything else drops the batch.
    bool take_prefetched(Orvo_design_cursor const& dc, Core_status& status,
                         Chd_reload_list*& answer) {
        if (prefetch_serial_ == 0 || prefetch_serial_ != chd_link_outermost_serial() ||
            lost_ || next_prefetched_ >= expected_.size() || expected_[next_prefetched_] != dc) {
            drop_prefetch();
            return false;
        }
        std::size_t const i = next_prefetched_++;
        answer_ = prefetched_[i];
        last_answer_present_ = prefetched_present_[i];
        answer = last_answer_present_ ? &answer_ : nullptr;
        for (auto const& pushed : batch_status_)
            if (pushed.first == i)
                status.push(pushed.second);
        if (next_prefetched_ == expected_.size())
            drop_prefetch();
        return true;
    }
    void drop_prefetch() {
        prefetch_serial_ = 0;
        expected_.clear();
        prefetched_.clear();
        prefetched_present_.clear();
        batch_status_.clear();
        next_prefetched_ = 0;
    }

    void read_quiet(::Outcome::Reader out) {
        quiet_known_ = out.getQuietKnown();
        quiet_pre_ = out.getQuietPre();
        quiet_post_ = out.getQuietPost();
        prim_serial_ = out.getNoPrimClients() ? chd_link_outermost_serial() : 0;
    }

    // In the post-notification of a change that ends with the final flush: whether every slave
    // after this one in the master's list has nobody to post-notify, so that nothing reaches
    // this peer before its flush once its own clients are done.
    bool last_to_post_notify() const { return chd_link_last_to_post_notify(this); }

    Chd_reload_list* answer_of(bool answered, Core_status&) {
        return answered && last_answer_present_ ? &answer_ : nullptr;
    }

    void push_lost(Core_status& status, On_loss loss, bool quiet) {
        if (quiet)
            return;
        // The recovery runs first but reports into its own status, which fixes the order of the
        // entries: the lost link with its peer and reason, then any error of the recovery, then
        // CHD_FAILED as the last one.
        Core_status recovered;
        if (loss == On_loss::RECOVER && Chd_master_obj__p != nullptr)
            Chd_master_obj__p->broadcast_error_recovery(recovered);
        status.push(CHD_IPC_LINK_LOST, peer_, reason_);
        if (recovered.holds_error())
            status.push(recovered);
        status.push(CHD_FAILED, "");
    }

    std::string peer_;
    long timeout_ms_;
    long deadline_ms_;
    ::Slave::Client slave_;
    bool lost_ = false;
    std::string reason_;
    Chd_reload_list answer_;
    bool last_answer_present_ = false;
    // The batch of primitive questions of the running operation (expect_prim_questions).
    uint64_t prefetch_serial_ = 0;
    std::vector<Orvo_design_cursor> expected_;
    std::vector<Chd_reload_list> prefetched_;
    std::vector<bool> prefetched_present_;
    std::vector<std::pair<std::size_t, Core_status>> batch_status_;  // pushed after answer i
    std::size_t batch_asked_ = 0;  // of the last batch: the questions asked there
    std::size_t batch_read_ = 0;   // and the answers read here
    std::size_t next_prefetched_ = 0;
    Chd_status_list* status_answer_ = nullptr;
    bool quiet_known_ = false;
    bool flushed_ = false;  // the peer flushed with its last post-notification
    int awaiting_ = 0;  // calls of this link that wait for their answers
    uint64_t quiet_pre_ = 0;
    uint64_t quiet_post_ = 0;
    uint64_t prim_serial_ = 0;  // the operation in which the peer last said it has none
    std::shared_ptr<long> round_trips_;
};

namespace {

// One accepted connection: before the secret, only its gate; after, the master's calls of one
// remote distributor.
struct Server_conn {
    Chd_ipc_server::Impl* server = nullptr;
    std::string peer;
    kj::Own<kj::AsyncIoStream> stream;
    Chd_ipc_tls_stream* tls = nullptr;  // stream, when the link is under TLS
    std::chrono::steady_clock::time_point accepted_at;
    kj::Promise<void> handshaking = nullptr;
    kj::Own<Chd_ipc_rpc> rpc;
    kj::Promise<void> watch = nullptr;
    // Serves two timers in turn: first the deadline for passing the gate, then, after a refusal,
    // the short delay before the connection is closed. Assigning a new promise cancels the one
    // before.
    kj::Promise<void> gate_timer = nullptr;
    bool opened = false;
    bool refused = false;
    // Set when the end is decided. The object stays in the server's list until the sweep, so code
    // that walks the list can still meet it.
    bool closed = false;
    // The handshake: the nonces of this connection once challenged (good for one open only).
    bool challenged = false;
    std::string client_nonce;
    std::string server_nonce;
    Chd_ipc_slave_proxy* proxy = nullptr;  // owned; deleted with the connection
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    ~Server_conn() {
        *alive = false;
        // The link leaves every master's list before the transport goes.
        delete proxy;
        watch = nullptr;
        rpc = nullptr;
        handshaking = nullptr;
        stream = nullptr;
    }
};

}  // namespace

struct Chd_ipc_server::Impl {
    Chd_ipc_address addr;
    std::string address;
    std::string secret;
    long timeout_ms = 30000;
    long deadline_ms = 120000;
    long max_unproven = 32;
    long proof_timeout_ms = 2000;
    long allowed_gid = -1;
    std::unique_ptr<Chd_ipc_tls_context> tls;
    Core_status last_refusal;
    kj::Own<kj::ConnectionReceiver> receiver;
    kj::Promise<void> accepting = nullptr;
    std::list<std::unique_ptr<Server_conn>> conns;
    long refused = 0;
    bool unix_file = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::shared_ptr<long> round_trips = std::make_shared<long>(0);

    ~Impl() { chd_ipc_forget(secret); }
    kj::Promise<void> accept_loop();
    void accepted(kj::Own<kj::AsyncIoStream> stream);
    // The link's protocol on a connection that is through its TLS handshake, if any.
    void serve(Server_conn* conn);
    // Room for one more unproven connection: the oldest goes when the bound is reached.
    // Resolves once there is room for one more unproven connection: at the bound, the oldest
    // goes once it has waited its share.
    kj::Promise<void> make_room();
    // False (and counted as refused) for a Unix peer of another user.
    bool admissible(kj::AsyncIoStream& stream);
    void refusal(uint32_t code, std::string const& peer, std::string const& why) {
        last_refusal = Core_status();
        last_refusal.push(code, peer, why);
    }
    // Ends a connection: its link is lost at once; the objects go once nothing runs on them.
    void close(Server_conn* conn, std::string const& reason);
};

namespace {

class Master_impl final : public ::Master::Server {
  public:
    explicit Master_impl(Server_conn* conn) : conn_(conn), alive_(conn->alive) {}

  protected:
    kj::Promise<void> changes(ChangesContext ctx) override {
        return serve<::Master::ChangesParams, ::Master::ChangesResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, Core_status& status) {
                Orvo_design_viewpoint* vpt = master_viewpoint();
                Chd_change_list queue;
                bool present = in.getQueue().getPresent();
                if (present &&
                    !chd_wire::read_change_queue(in.getQueue(), vpt, link.peer(), queue, status))
                    return;
                queue.set_received_into(vpt);
                // Operations of other tools may have installed edits of the same properties
                // since the tool queued these: they are checked against the design as it is
                // now, which every process holds alike.
                if (present && !queue.verify_against_design(vpt)) {
                    chd_push_change_conflict(queue, status);
                    return;
                }
                lock_for_peer(vpt, status);
                // The link announces itself as the originator: the master does not send the
                // queue back to the distributor that holds it.
                link.Chd_ipc::inform_master_of_changes(present ? &queue : nullptr, status);
            });
    }
    kj::Promise<void> reload(ReloadContext ctx) override {
        return serve<::Master::ReloadParams, ::Master::ReloadResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, Core_status& status) {
                Chd_reload_list models;
                Chd_partial_dc_list cursors;
                bool const has_models = in.getModels().getPresent();
                bool const has_cursors = in.getCursors().getPresent();
                if ((has_models &&
                     !chd_wire::read_reload_list(in.getModels(), link.peer(), models, status)) ||
                    (has_cursors && !chd_wire::read_cursor_list(in.getCursors(), master_viewpoint(),
                                                                link.peer(), cursors, status)))
                    return;
                lock_for_peer(master_viewpoint(), status);
                Chd_link_announce origin(&link);
                link.Chd_ipc::inform_master_of_reload(has_models ? &models : nullptr,
                                                      has_cursors ? &cursors : nullptr, status);
            });
    }
    kj::Promise<void> saveVpt(SaveVptContext ctx) override {
        return serve<::Master::SaveVptParams, ::Master::SaveVptResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, Core_status& status) {
                Chd_link_announce origin(&link);
                link.Chd_ipc::inform_master_of_save_vpt(in.getFlag(), status);
            });
    }
    kj::Promise<void> connBa(ConnBaContext ctx) override {
        return serve<::Master::ConnBaParams, ::Master::ConnBaResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, Core_status& status) {
                Pelk_idable__Ref ref;
                if (!chd_wire::read_stored(in.getBa(), link.peer(), ref, status))
                    return;
                Orvo_ba_mgr__Ref ba = Pelk_ref_cast<Orvo_ba_mgr>(ref);
                int const change = in.getChange();
                // Only the two back-annotation operations travel here; anything else is refused.
                if (change != Chd_client::CHD_CONNECT_BA &&
                    change != Chd_client::CHD_DISCONNECT_BA) {
                    status.push(CHD_IPC_UNKNOWN_OBJECT, "change type " + std::to_string(change),
                                link.peer());
                    status.push(CHD_FAILED, "");
                    return;
                }
                Chd_link_announce origin(&link);
                link.Chd_ipc::inform_master_of_conn_ba(static_cast<CHD_CHANGE_TYPE>(change), ba,
                                                       status, in.getFlag(),
                                                       static_cast<long>(in.getIndex()));
            });
    }
    kj::Promise<void> deletion(DeletionContext ctx) override {
        return serve<::Master::DeletionParams, ::Master::DeletionResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, auto) {
                link.Chd_ipc::inform_master_of_deletion(chd_wire::read_trov_id(in.getId()));
            });
    }
    kj::Promise<void> clearStatusQueue(ClearStatusQueueContext ctx) override {
        return serve<::Master::ClearStatusQueueParams, ::Master::ClearStatusQueueResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto, auto) {
                link.Chd_ipc::inform_master_clear_status_queue();
            });
    }
    kj::Promise<void> disconnectStatusQueue(DisconnectStatusQueueContext ctx) override {
        return serve<::Master::DisconnectStatusQueueParams, ::Master::DisconnectStatusQueueResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto, auto) {
                link.Chd_ipc::inform_master_disconnect_status_queue();
            });
    }
    kj::Promise<void> getStatusQueue(GetStatusQueueContext ctx) override {
        return serve<::Master::GetStatusQueueParams, ::Master::GetStatusQueueResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto, auto out) {
                Chd_status_list* list = link.Chd_ipc::get_status_queue_from_master();
                chd_wire::write_status_queue(list, out.initQueue());
                delete list;
            });
    }
    kj::Promise<void> register_(RegisterContext ctx) override {
        // Registration joins the slave list between operations.
        return serve<::Master::RegisterParams, ::Master::RegisterResults>(
            ctx, [](Chd_ipc_slave_proxy& link, auto in, auto) {
                link.Chd_ipc::register_slave_with_master(in.getSkipShipping());
            });
    }
    kj::Promise<void> unregister(UnregisterContext ctx) override {
        // Leaving may come from a callback of the operation under way, and must not wait for it.
        return serve<::Master::UnregisterParams, ::Master::UnregisterResults>(
            ctx,
            [](Chd_ipc_slave_proxy& link, auto, auto) {
                link.Chd_ipc::unregister_slave_from_master();
            },
            false);
    }
    kj::Promise<void> ping(PingContext ctx) override {
        ctx.getResults().setValue(ctx.getParams().getValue());
        return kj::READY_NOW;
    }

  private:
    // Every call a remote tool makes is answered through here, queued to run when the loop
    // allows. A call made from inside a call of this process (nested) runs at once; any other
    // (independent: the default for calls that do not say) waits until this process is between
    // operations. A call of a peer this process dropped, or whose connection closed meanwhile,
    // is answered as refused (dropped) and the peer loses its link. A call that carries a status
    // is an operation: fn(link, params, status) runs on the status the call carried and the call
    // answers the status fn left. As in one process, none starts from a callback of one that
    // runs (refused: nested); and one that waited its turn longer than the timeout (the tool
    // gives up an operation deadline later) is refused as busy, with nothing applied, rather
    // than run for a tool that may no longer wait for it. The others run fn(link, params,
    // results).
    template <class Params, class Results, class Context, class Fn>
    kj::Promise<void> serve(Context ctx, Fn fn, bool independent = true) {
        Turn turn{std::chrono::steady_clock::now(),
                  // (A connection whose server went answers nothing: the job sees to it.)
                  std::chrono::milliseconds(
                      *alive_ && conn_->server != nullptr ? conn_->server->timeout_ms : 0),
                  nested_of(ctx.getParams(), 0)};
        Server_conn* conn = conn_;
        std::shared_ptr<bool> alive = alive_;
        return chd_ipc_answer_later<Params, Results>(
            ctx, turn.nested < 0 ? independent : turn.nested == 0,
            [conn, alive, fn, turn](typename Params::Reader in,
                                    typename Results::Builder out) mutable {
                if (!*alive || conn->proxy == nullptr || conn->proxy->lost()) {
                    chd_ipc_refuse(out, ::Refusal::DROPPED);
                    return;
                }
                run(*conn->proxy, in, out, fn, turn, 0);
            });
    }

    // When a call arrived, how long it may wait for its turn, and whether it says it comes from
    // a callback (-1: it does not say).
    struct Turn {
        std::chrono::steady_clock::time_point arrived;
        std::chrono::milliseconds wait;
        int nested;
    };
    template <class In>
    static auto nested_of(In in, int) -> decltype(in.getNested(), int()) {
        return in.getNested() ? 1 : 0;
    }
    template <class In>
    static int nested_of(In, long) {
        return -1;
    }

    template <class In, class Out, class Fn>
    static auto run(Chd_ipc_slave_proxy& link, In in, Out out, Fn& fn, Turn const& turn, int)
        -> decltype(in.getStatus(), void()) {
        Core_status status;
        chd_wire::read_status(in.getStatus(), status);
        ::Refusal refusal = ::Refusal::NONE;
        if (turn.nested > 0) {
            if (chd_link_refuse_nested(status))
                refusal = ::Refusal::NESTED;
        } else if (std::chrono::steady_clock::now() - turn.arrived > turn.wait) {
            status.push(CHD_BUSY, "");
            status.push(CHD_FAILED, "");
            refusal = ::Refusal::BUSY;
        }
        if (refusal == ::Refusal::NONE)
            fn(link, in, status);
        out.setRefusal(refusal);
        chd_wire::write_status(status, out.initStatus());
    }
    template <class In, class Out, class Fn>
    static void run(Chd_ipc_slave_proxy& link, In in, Out out, Fn& fn, Turn const&, long) {
        fn(link, in, out);
    }

    Server_conn* conn_;
    std::shared_ptr<bool> alive_;
};

// The first thing a peer can reach. With a secret the order is challenge, then open, each once.
// Challenge exchanges the nonces and lets the server prove itself; open checks the client's proof
// and hands out the master. Without a secret, open alone is enough. A step out of order or a
// failed check goes to refuse, which ends the connection.
class Gate_impl final : public ::Gate::Server {
  public:
    explicit Gate_impl(Server_conn* conn) : conn_(conn), alive_(conn->alive) {}

  protected:
    kj::Promise<void> challenge(ChallengeContext ctx) override;
    kj::Promise<void> open(OpenContext ctx) override;

  private:
    // Nothing past the gate is reached; the connection goes once the refusal had time to reach
    // the peer.
    kj::Promise<void> refuse();

    Server_conn* conn_;
    std::shared_ptr<bool> alive_;
};

kj::Promise<void> Gate_impl::refuse() {
    Server_conn* conn = conn_;
    Chd_ipc_server::Impl* server = conn->server;
    if (!conn->refused)
        ++server->refused;
    conn->refused = true;
    chd_ipc_forget(conn->client_nonce);
    chd_ipc_forget(conn->server_nonce);
    std::shared_ptr<bool> alive = alive_;
    conn->gate_timer = Chd_ipc_event_loop::get()
                           .after(200)
                           .then([server, conn, alive] {
                               if (*alive)
                                   server->close(conn, "refused");
                           })
                           .eagerlyEvaluate(nullptr);
    return KJ_EXCEPTION(FAILED, "refused");
}

kj::Promise<void> Gate_impl::challenge(ChallengeContext ctx) {
    if (!*alive_)
        return KJ_EXCEPTION(DISCONNECTED, "closed");
    Server_conn* conn = conn_;
    std::string const& secret = conn->server->secret;
    if (secret.empty())
        return kj::READY_NOW;  // nothing to prove: the socket's permissions decide who connects
    auto nonce = ctx.getParams().getClientNonce();
    // A connection gets one challenge, and its nonce must have exactly the expected length. A
    // second challenge is refused, so a peer cannot collect several proofs on one connection.
    if (conn->opened || conn->refused || conn->challenged || nonce.size() != CHD_IPC_NONCE_BYTES)
        return refuse();
    // Set before the steps that can fail, so that a failed challenge cannot be tried again.
    conn->challenged = true;
    // Copied because the parameters belong to this call, while open needs the nonce in a later
    // one.
    conn->client_nonce.assign(reinterpret_cast<char const*>(nonce.begin()), nonce.size());
    if (!chd_ipc_fresh_nonce(conn->server_nonce))
        return refuse();
    // The server proves its knowledge of the secret first. Both proofs cover the same two nonces
    // but differ in the side they name, so the server's proof sent back does not pass as the
    // client's in open.
    std::string const proof =
        chd_ipc_proof(secret, Chd_ipc_side::SERVER, chd_ipc_bytes(conn->client_nonce),
                      chd_ipc_bytes(conn->server_nonce));
    if (proof.empty())
        return refuse();
    auto results = ctx.getResults();
    results.setServerNonce(chd_ipc_bytes(conn->server_nonce));
    results.setServerProof(chd_ipc_bytes(proof));
    return kj::READY_NOW;
}

kj::Promise<void> Gate_impl::open(OpenContext ctx) {
    if (!*alive_)
        return KJ_EXCEPTION(DISCONNECTED, "closed");
    Server_conn* conn = conn_;
    Chd_ipc_server::Impl* server = conn->server;
    auto params = ctx.getParams();
    bool proved = server->secret.empty();
    if (!proved && conn->challenged && !conn->server_nonce.empty()) {
        std::string const expected =
            chd_ipc_proof(server->secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(conn->client_nonce),
                          chd_ipc_bytes(conn->server_nonce));
        proved = chd_ipc_same_proof(expected, params.getProof());
    }
    // The nonces served this one attempt.
    chd_ipc_forget(conn->client_nonce);
    chd_ipc_forget(conn->server_nonce);
    if (conn->opened || conn->refused || !proved)
        return refuse();
    conn->opened = true;
    conn->gate_timer = nullptr;
    auto name = params.getName();
    std::string const text(name.cStr(), name.size());
    conn->proxy =
        new Chd_ipc_slave_proxy(Core_rstr(text), conn->peer, server->timeout_ms,
                                server->deadline_ms, params.getSlave());
    conn->proxy->count_round_trips(server->round_trips);
    std::shared_ptr<bool> alive = alive_;
    conn->proxy->explain = [conn, alive](std::string const& why) {
        return *alive && conn->tls != nullptr && !conn->tls->failure().empty() ? conn->tls->failure()
                                                                              : why;
    };
    conn->proxy->on_lost = [server, conn, alive](std::string const& why) {
        if (!*alive)
            return;
        kj::runCatchingExceptions([&] { conn->stream->shutdownWrite(); });
        server->close(conn, why);
    };
    ctx.getResults().setMaster(kj::heap<Master_impl>(conn));
    return kj::READY_NOW;
}

}  // namespace

void Chd_ipc_server::Impl::close(Server_conn* conn, std::string const& reason) {
    // The watch, the deadline and the delay after a refusal can each get here for the same
    // connection; only the first does anything.
    if (conn->closed)
        return;
    conn->closed = true;
    // A peer that never proved the secret counts once, when it was refused or when it went.
    if (!conn->opened && !conn->refused)
        ++refused;
    // The link is lost now although its object lives on until the sweep, so the master stops
    // calling a peer that has gone.
    if (conn->proxy != nullptr)
        conn->proxy->lose(reason);
    std::shared_ptr<bool> server_alive = alive;
    Impl* self = this;
    // The removal is put off because close runs from the connection's own promises: destroying it
    // here would destroy a promise from inside its own callback.
    Chd_ipc_event_loop::get().sweep_later([self, server_alive, conn] {
        // If the server has gone in the meantime, self dangles, and the destructor has already
        // taken over the list of connections.
        if (!*server_alive)
            return;
        self->conns.remove_if(
            [conn](std::unique_ptr<Server_conn> const& c) { return c.get() == conn; });
    });
}

kj::Promise<void> Chd_ipc_server::Impl::make_room() {
    long unproven = 0;
    Server_conn* oldest = nullptr;
    for (auto const& c : conns) {
        if (c->opened || c->closed)
            continue;
        ++unproven;
        if (oldest == nullptr)
            oldest = c.get();
    }
    if (unproven < max_unproven || oldest == nullptr)
        return kj::READY_NOW;
    // The oldest unproven connection goes to make room, not the newcomer, so that a flood of
    // connections that prove nothing cannot keep out a tool that proves itself. Yet every
    // connection keeps its place for a while, or a flood renewed as fast as it is closed would
    // push out each newcomer before it could answer: until the oldest has waited that long, the
    // newcomer waits.
    using Clock = std::chrono::steady_clock;
    auto const keep = std::chrono::milliseconds(proof_timeout_ms / 8 < 1 ? 1 : proof_timeout_ms / 8);
    auto const waited = Clock::now() - oldest->accepted_at;
    if (waited >= keep) {
        if (oldest->stream.get() != nullptr)
            kj::runCatchingExceptions([&] { oldest->stream->shutdownWrite(); });
        close(oldest, "too many connections waiting for their proof");
        return kj::READY_NOW;
    }
    // Look again when it will have waited long enough, or sooner: a connection may prove itself
    // or go meanwhile.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(keep - waited).count();
    return Chd_ipc_event_loop::get()
        .after(left < 20 ? left + 1 : 20)
        .then([this] { return make_room(); });
}

bool Chd_ipc_server::Impl::admissible(kj::AsyncIoStream& stream) {
    if (addr.tcp)
        return true;
    // Only this user's processes (and the allowed group's) use the link, whatever the socket's
    // permissions let through.
    long uid = -1;
    int fd = -1;
    KJ_IF_MAYBE (f, stream.getFd()) {
        fd = *f;
    }
    if (fd >= 0 && chd_ipc_peer_allowed(fd, allowed_gid, uid))
        return true;
    ++refused;
    refusal(CHD_IPC_PEER_REFUSED, chd_ipc_describe_peer(stream, addr), std::to_string(uid));
    kj::runCatchingExceptions([&] { stream.shutdownWrite(); });
    return false;  // the stream goes now: the peer sees the connection end
}

void Chd_ipc_server::Impl::accepted(kj::Own<kj::AsyncIoStream> stream) {
    std::string const peer = chd_ipc_describe_peer(*stream, addr);
    auto conn = std::make_unique<Server_conn>();
    Server_conn* c = conn.get();
    c->server = this;
    c->peer = peer;
    c->accepted_at = std::chrono::steady_clock::now();
    std::shared_ptr<bool> conn_alive = c->alive;
    // A peer that does not prove itself in time is dropped: its TLS handshake, the secret and
    // the opening of the gate all fall within this deadline.
    c->gate_timer = Chd_ipc_event_loop::get()
                        .after(proof_timeout_ms)
                        .then([this, c, conn_alive] {
                            if (*conn_alive && !c->opened)
                                close(c, "no proof in time");
                        })
                        .eagerlyEvaluate(nullptr);
    conns.push_back(std::move(conn));
    if (tls == nullptr) {
        c->stream = kj::mv(stream);
        serve(c);
        return;
    }
    auto wrapped = kj::heap<Chd_ipc_tls_stream>(*tls, kj::mv(stream));
    c->tls = wrapped.get();
    c->stream = kj::mv(wrapped);
    c->handshaking = c->tls->handshake()
                         .then(
                             [this, c, conn_alive] {
                                 if (*conn_alive && !c->closed)
                                     serve(c);
                             },
                             [this, c, conn_alive](kj::Exception&&) {
                                 if (!*conn_alive || c->closed)
                                     return;
                                 refusal(CHD_IPC_TLS_REFUSED, c->peer, c->tls->failure());
                                 // The alert that says why is out; the connection goes once the
                                 // peer had time to read it (closing on its unread bytes would
                                 // reset the connection and lose the alert).
                                 kj::runCatchingExceptions([&] { c->stream->shutdownWrite(); });
                                 c->gate_timer = Chd_ipc_event_loop::get()
                                                     .after(200)
                                                     .then([this, c, conn_alive] {
                                                         if (*conn_alive)
                                                             close(c, c->tls->failure());
                                                     })
                                                     .eagerlyEvaluate(nullptr);
                             })
                         .eagerlyEvaluate(nullptr);
}

void Chd_ipc_server::Impl::serve(Server_conn* c) {
    std::shared_ptr<bool> conn_alive = c->alive;
    c->rpc = kj::heap<Chd_ipc_rpc>(*c->stream, capnp::rpc::twoparty::Side::SERVER,
                                   kj::heap<Gate_impl>(c));
    c->watch = c->rpc->onDisconnect()
                   .then(
                       [this, c, conn_alive] {
                           if (*conn_alive)
                               close(c, "the connection closed");
                       },
                       [this, c, conn_alive](kj::Exception&& e) {
                           if (*conn_alive)
                               close(c, Chd_ipc_event_loop::describe(e));
                       })
                   .eagerlyEvaluate(nullptr);
}

kj::Promise<void> Chd_ipc_server::Impl::accept_loop() {
    // Each round returns the next: a promise must not replace itself from its own callback.
    // While a newcomer waits for room, nothing more is accepted: the others wait in the listening
    // socket's queue, in the order they came.
    return receiver->accept().then(
        [this](kj::Own<kj::AsyncIoStream>&& stream) {
            if (!admissible(*stream))
                return accept_loop();
            return make_room().then([this, stream = kj::mv(stream)]() mutable {
                accepted(kj::mv(stream));
                return accept_loop();
            });
        },
        [this](kj::Exception&&) {
            // A failed accept (the peer went at once, no descriptor left) does not stop
            // listening; a short pause keeps a lasting failure from spinning.
            return Chd_ipc_event_loop::get().timer().afterDelay(10 * kj::MILLISECONDS).then([this] {
                return accept_loop();
            });
        });
}

Chd_ipc_server::Chd_ipc_server() : impl_(new Impl) {}

Chd_ipc_server::~Chd_ipc_server() {
    *impl_->alive = false;
    impl_->accepting = nullptr;
    // The server may go from inside an operation that a remote distributor started: its links
    // leave the masters now and the peers see the connections end now, but the objects go only
    // once nothing runs on them.
    auto conns = std::make_shared<std::list<std::unique_ptr<Server_conn>>>(std::move(impl_->conns));
    for (auto& c : *conns) {
        c->watch = nullptr;
        c->gate_timer = nullptr;
        *c->alive = false;
        c->server = nullptr;
        if (c->proxy != nullptr)
            c->proxy->lose("the server closed");
        if (c->stream.get() != nullptr)
            kj::runCatchingExceptions([&] { c->stream->shutdownWrite(); });
    }
    Chd_ipc_event_loop::get().sweep_later([conns] { conns->clear(); });
    impl_->receiver = nullptr;
    if (impl_->unix_file)
        ::unlink(impl_->addr.where.c_str());
}

bool Chd_ipc_server::listen(Chd_ipc_options const& options, Core_status& status) {
    Impl& d = *impl_;
    if (!Chd_ipc_event_loop::get().on_own_thread()) {
        status.push(CHD_IPC_LISTEN_FAILED, options.address, chd_ipc_other_thread);
        status.push(CHD_FAILED, "");
        return false;
    }
    if (d.receiver.get() != nullptr) {
        status.push(CHD_IPC_LISTEN_FAILED, options.address, "the server listens already");
        status.push(CHD_FAILED, "");
        return false;
    }
    if (!chd_ipc_parse_address(options.address, d.addr, status) ||
        !chd_ipc_plain_tcp_allowed(d.addr, options.allow_plain_tcp, status))
        return false;
    chd_ipc_forget(d.secret);
    if (d.addr.tcp && !d.addr.tls && options.secret_file.empty()) {
        status.push(CHD_IPC_BAD_SECRET_FILE, "", "a TCP address needs a secret file");
        status.push(CHD_FAILED, "");
        return false;
    }
    if (!options.secret_file.empty() && !chd_ipc_read_secret(options.secret_file, d.secret, status))
        return false;
    d.tls = nullptr;
    if (d.addr.tls) {
        d.tls = Chd_ipc_tls_context::make(options, true, d.addr, status);
        if (d.tls == nullptr)
            return false;
    }
    d.timeout_ms = options.timeout_ms;
    d.deadline_ms = options.operation_deadline();
    d.max_unproven = options.max_unproven < 1 ? 1 : options.max_unproven;
    d.proof_timeout_ms = options.proof_timeout_ms;
    d.allowed_gid = options.allowed_gid;
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    std::string reason;
    auto failure = kj::runCatchingExceptions([&] {
        if (d.addr.tcp) {
            auto addr =
                loop.io().provider->getNetwork().parseAddress(d.addr.where).wait(loop.wait_scope());
            d.receiver = addr->listen();
            std::string const host = d.addr.where.substr(0, d.addr.where.rfind(':'));
            d.address = std::string(d.addr.tls ? "tls:" : "tcp:") + host + ":" +
                        std::to_string(d.receiver->getPort());
        } else {
            int fd = chd_ipc_listen_unix(d.addr.where, reason);
            if (fd < 0)
                return;
            d.unix_file = true;
            d.receiver = loop.io().lowLevelProvider->wrapListenSocketFd(
                fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                        kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                        kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
            d.address = d.addr.text();
        }
    });
    KJ_IF_MAYBE (e, failure) {
        reason = Chd_ipc_event_loop::describe(*e);
        d.receiver = nullptr;
    }
    if (d.receiver.get() == nullptr) {
        status.push(CHD_IPC_LISTEN_FAILED, options.address, reason);
        status.push(CHD_FAILED, "");
        return false;
    }
    d.accepting = d.accept_loop().eagerlyEvaluate(nullptr);
    if (d.addr.tcp && !d.addr.tls && !d.addr.loopback()) {
        core_out() << "CHD: warning: the link at " << d.address
                  << " is plain TCP: the design crosses the network unencrypted\n";
        core_out().flush();
    }
    return true;
}

std::string const& Chd_ipc_server::address() const {
    return impl_->address;
}

// Counts the distributors registered with the master, not the connections: a peer that passed the
// gate but has not registered, or has unregistered, is left out. Without a master object the
// result is 0.
long Chd_ipc_server::slave_count() const {
    long n = 0;
    for (auto const& c : impl_->conns) {
        if (c->proxy == nullptr || c->proxy->lost() || Chd_master_obj__p == nullptr)
            continue;
        Chd_ipc_list* list = Chd_master_obj__p->ipc_notify_list();
        // The link is looked for in the master's own list, and the break keeps one that is listed
        // twice from counting twice.
        for (long i = 0; list != nullptr && i < list->nitems(); ++i) {
            if (list->slave_at(i) == c->proxy) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// Tries every live link even after one has failed, and returns true when there is none. A failed
// ping loses the link, so it is reported once: with two links of which one is dead, the first call
// returns false, and the next skips the lost link and returns true if the other answers.
bool Chd_ipc_server::ping_slaves(Core_status& status) {
    bool all = true;
    for (auto const& c : impl_->conns) {
        if (c->proxy == nullptr || c->proxy->lost())
            continue;
        if (!c->proxy->ping()) {
            status.push(CHD_IPC_LINK_LOST, c->proxy->peer(), "no answer to a round trip");
            status.push(CHD_FAILED, "");
            all = false;
        }
    }
    return all;
}

long Chd_ipc_internal_access::round_trips(Chd_ipc_server const& server) {
    return *server.impl_->round_trips;
}

long Chd_ipc_server::refused_count() const {
    return impl_->refused;
}

Core_status const& Chd_ipc_server::last_refusal() const {
    return impl_->last_refusal;
}
