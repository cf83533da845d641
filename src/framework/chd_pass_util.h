// Small pieces the operations' phases share on top of the client walk and the broadcast: the
// usual shapes of a pass description (the codes and the operation's type stay the caller's
// data) and the body of a pass that makes one callback per client. Nothing here owns anything.
#ifndef CHD_FRAMEWORK_CHD_PASS_UTIL_H
#define CHD_FRAMEWORK_CHD_PASS_UTIL_H

#include <cstdint>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd_walk.h"
#include "chd/core/core_out.h"
#include "chd/core/core_status.h"

inline constexpr Chd_walk_code CHD_WALK_NONE{0, false};
inline constexpr Chd_walk_code CHD_WALK_FAILED_EMPTY{CHD_FAILED, false};
inline constexpr Chd_walk_code CHD_WALK_RECOVERY_MARKER{CHD_RECOVERY_REQUEST, false};

// A verification pass of change: a failing bracket step prints its line and pushes nothing;
// end_after_reject_failed is printed when closing a rejected client's bracket fails (null: no
// line).
constexpr Chd_client_pass chd_verify_pass(Chd_client::CHD_CHANGE_TYPE change,
                                          char const* end_after_reject_failed) {
    return {
        Chd_client::CHD_VERIFY_NOTIFY,
        change,
        {"Begin Verify Failed \n", CHD_WALK_NONE, CHD_WALK_NONE},
        {nullptr, CHD_WALK_NONE, CHD_WALK_NONE},
        {"End Verify Failed \n", CHD_WALK_NONE, CHD_WALK_NONE},
        end_after_reject_failed,
    };
}

// A pre-notification pass of change that asks for error recovery: every failing step pushes its
// code with the client's name and the recovery marker on top; a failing callback pushes
// callback_failed.
constexpr Chd_client_pass chd_recovering_prenotify_pass(Chd_client::CHD_CHANGE_TYPE change,
                                                        uint32_t callback_failed) {
    return {
        Chd_client::CHD_PRE_NOTIFY,
        change,
        {"Begin Pre-Notify Failed \n", {CHD_BEGIN_NOTIFY_FAILED, true}, CHD_WALK_RECOVERY_MARKER},
        {nullptr, {callback_failed, true}, CHD_WALK_RECOVERY_MARKER},
        {"End Pre-Notify Failed \n", {CHD_END_NOTIFY_FAILED, true}, CHD_WALK_RECOVERY_MARKER},
        nullptr,
    };
}

// A post-notification pass of change without recovery: a failing bracket step pushes the
// generic failure; a failing callback pushes callback_failed (with the client's name when
// callback_names_client) and the generic failure.
constexpr Chd_client_pass chd_plain_postnotify_pass(Chd_client::CHD_CHANGE_TYPE change,
                                                    uint32_t callback_failed,
                                                    bool callback_names_client) {
    return {
        Chd_client::CHD_POST_NOTIFY,
        change,
        {"Begin Post-Notify Failed \n", CHD_WALK_FAILED_EMPTY, CHD_WALK_NONE},
        {nullptr, {callback_failed, callback_names_client}, CHD_WALK_FAILED_EMPTY},
        {"End Post-Notify Failed \n", CHD_WALK_FAILED_EMPTY, CHD_WALK_NONE},
        nullptr,
    };
}

// True, after saying so on standard output, when a distributor has no verify list: its
// verification asks nobody and lets the operation go on.
inline bool chd_no_clients_to_verify(Chd_notify_list const* verify_list) {
    if (verify_list != nullptr)
        return false;
    core_out() << "No clients to notify - Will proceed with making changes to viewpoint\n";
    core_out().flush();
    return true;
}

// The body of a pass that makes one callback per client, (client.*notify)(arg, status); a
// callback that leaves an error fails the pass.
template <typename Arg>
auto chd_notify_once(Arg arg, void (Chd_client::*notify)(Arg, Core_status&)) {
    return [arg, notify](Chd_client& client, Chd_client_walk&, Core_status& st) {
        (client.*notify)(arg, st);
        return st.holds_error() ? Chd_body_result::FAILED : Chd_body_result::NEXT;
    };
}

// Whether a callback ended the operation under the pass: it destroyed the distributor, or it
// released the operation's queue (same_queue(), asked of a live distributor only, answers
// false). Then the generic failure goes onto status unless an error is there already, or the
// operation was cut short (the master's broadcast then reports the loss).
// Asked after every callback of a body, so the usual answer (live, same queue) is inline and
// the rest is not.
bool chd_operation_ended_note(Chd_client_walk& walk, Core_status& status);
template <class Same_queue>
inline bool chd_operation_ended(Chd_client_walk& walk, Same_queue same_queue, Core_status& status) {
    if (walk.undisturbed()) {
        if (same_queue())
            return false;
    } else if (walk.obj_live() && same_queue()) {
        return false;
    }
    return chd_operation_ended_note(walk, status);
}

// After one callback of a body that calls the client once per queued element: whether the body
// is done with this client, result saying how: ended (the operation ended under the pass, see
// chd_operation_ended) stops the pass, an error fails it, a client that left its list is done.
inline bool chd_done_after_call(bool ended, Chd_client_walk& walk, Core_status const& status,
                                Chd_body_result& result) {
    result = Chd_body_result::NEXT;
    if (!ended && walk.steady(status))
        return false;  // nothing happened: the client is still there, nothing failed
    if (ended) {
        result = Chd_body_result::STOPPED;
        return true;
    }
    if (status.holds_error()) {
        result = Chd_body_result::FAILED;
        return true;
    }
    result = Chd_body_result::NEXT;
    // Not ended: the distributor was found live just now.
    return walk.current_left();
}

#endif
