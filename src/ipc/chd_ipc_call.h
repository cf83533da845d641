// What the two sides of the link share for the calls they make and answer: the results a
// request's promise brings, and the refusal every answer carries (a slave call's in its outcome,
// a master call's beside its result).
//
// Internal to the link.
#ifndef CHD_SRC_IPC_CHD_IPC_CALL_H
#define CHD_SRC_IPC_CHD_IPC_CALL_H

#include <capnp/capability.h>
#include <kj/exception.h>

#include "chd_link.capnp.h"

// The results of the call whose promise is P.
template <class P>
struct Chd_ipc_results_of;
template <class T>
struct Chd_ipc_results_of<capnp::RemotePromise<T>> {
    using type = T;
};

namespace chd_ipc_refusal {

// Overloads ranked by the tag: the outcome's field where the results have an outcome, else
// their own field, else none (a bare round trip).
struct Rank2 {};
struct Rank1 : Rank2 {};
struct Rank0 : Rank1 {};

template <class Results>
auto set(Results out, ::Refusal why, Rank0) -> decltype(out.initOutcome(), void()) {
    out.initOutcome().setRefusal(why);
}
template <class Results>
auto set(Results out, ::Refusal why, Rank1) -> decltype(out.setRefusal(why), void()) {
    out.setRefusal(why);
}
template <class Results>
auto get(Results in, Rank0) -> decltype(in.getOutcome().getRefusal()) {
    return in.getOutcome().getRefusal();
}
template <class Results>
auto get(Results in, Rank1) -> decltype(in.getRefusal()) {
    return in.getRefusal();
}
template <class Results>
::Refusal get(Results, Rank2) {
    return ::Refusal::NONE;
}

}  // namespace chd_ipc_refusal

// Marks the answer refused for why.
template <class Results>
void chd_ipc_refuse(Results out, ::Refusal why) {
    chd_ipc_refusal::set(out, why, chd_ipc_refusal::Rank0());
}

// Why the answer says the call was not run (NONE: it was).
template <class Results>
::Refusal chd_ipc_refusal_of(Results in) {
    return chd_ipc_refusal::get(in, chd_ipc_refusal::Rank0());
}

// How an answer that came was taken: read by the caller's reply, refused as dropped, or not
// decodable (Cap'n Proto decodes as it is read; nothing it throws goes further).
enum class Chd_ipc_reading { READ, DROPPED, UNDECODABLE };

template <class Results, class Reply>
Chd_ipc_reading chd_ipc_read_answer(kj::Maybe<capnp::Response<Results>>& out, Reply& reply) {
    bool dropped = false;
    KJ_IF_MAYBE (r, out) {
        auto failure = kj::runCatchingExceptions([&] {
            dropped = chd_ipc_refusal_of<typename Results::Reader>(*r) == ::Refusal::DROPPED;
            if (!dropped)
                reply(*r);
        });
        if (failure != nullptr)
            return Chd_ipc_reading::UNDECODABLE;
    }
    return dropped ? Chd_ipc_reading::DROPPED : Chd_ipc_reading::READ;
}

#endif
