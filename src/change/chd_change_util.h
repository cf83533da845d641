// Small pieces that the change operation, its phases and the install share.
//
// Internal to the library: included by the change sources, not installed.
#ifndef CHD_SRC_CHANGE_CHD_CHANGE_UTIL_H
#define CHD_SRC_CHANGE_CHD_CHANGE_UTIL_H

#include "chd/chd_change.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "../framework/chd_live_chain.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo.h"


// The name of the item that pre-notification queues for an operation that clears back
// annotation; the install recognises it and applies nothing.
extern char const* const CHD_CLEAR_BA_MARKER;

// The global-parameter edits that a viewpoint refused during installs since the last
// chd_report_param_refusals: a refusal does not end the install (the other edits, the
// revalidation and the post-notification still happen), it is reported once the operation ended.
void chd_note_param_refusal(Core_rstr const& name);
// Pushes the refusals noted, beneath what status holds (the operation's own outcome stays on
// top), and forgets them; nothing when none was noted.
void chd_report_param_refusals(Core_status& status);
// Forgets the refusals noted (an operation starts).
void chd_forget_param_refusals();

// The first property of list (null reads as empty) whose name equals name, or null.
Orvo_prop const* chd_find_named_prop(Orvo_prop_list const* list, Core_rstr const& name);

// True, after pushing the empty-queue code and the generic failure, when queue has nothing to
// do: no queue, or no item and no back-annotation clear. A distributor's copy of another's
// queue is empty only when the source only clears back annotation (a copy never carries the
// clear; the originating distributor does it): such a copy is not refused.
// Asked at the start of every pass, so inline; the list's own count, without a virtual call.
void chd_push_empty_queue(Core_status& status);
inline bool chd_queue_accepted(Chd_change_list const* queue) {
    return queue != nullptr &&
           (queue->Core_slist::nitems() != 0 || queue->clear_ba() || queue->copied());
}
inline bool chd_refuse_empty_queue(Chd_change_list const* queue, Core_status& status) {
    if (chd_queue_accepted(queue))
        return false;
    chd_push_empty_queue(status);
    return true;
}

// The types the distributor's dispatchers send to the property-change passes.
inline bool chd_prop_change_pass(Chd_client::CHD_CHANGE_TYPE type) {
    return type != Chd_client::CHD_CONNECT_BA && type != Chd_client::CHD_DISCONNECT_BA &&
           type != Chd_client::CHD_MODEL_UPDATE;
}

// Most priority lists of a distributor are empty: such a list needs no walk set up.
inline bool chd_no_one_to_walk(Chd_notify_list const* list) {
    return list == nullptr || list->head_envelope() == nullptr;
}

// Whether a property change's pre- or post-notification of obj at priority would do nothing:
// nobody listens there and nothing is left to prepare or refuse first.
inline bool chd_quiet_prenotify(Chd_obj const& obj, int priority) {
    return chd_queue_accepted(obj.change_queue()) && obj.changes_prepared() &&
           chd_no_one_to_walk(obj.pre_priority_list(priority));
}
inline bool chd_quiet_postnotify(Chd_obj const& obj, int priority) {
    Chd_change_list const* queue = obj.change_queue();
    return chd_queue_accepted(queue) && !queue->prim_or_param() &&
           chd_no_one_to_walk(obj.post_priority_list(priority));
}

// Tells which pre- or post-notification calls of a broadcast would do nothing, so that the
// master leaves out the calls of the many empty priorities. A plain link's call does nothing
// when its distributor is gone, or has nobody at that priority and nothing to prepare or refuse
// first; a derived link (one to another process) is left out only where it knows its far side
// to be quiet (Chd_ipc::known_quiet). One per broadcast, asked for each priority in turn. What
// a plain link's answers share (its distributor live, the queue accepted, nothing left to
// prepare) is read once and kept until a call is made: nothing runs between two answers without
// a call, while a call may register clients, prepare the changes or destroy the distributor,
// so all of it is read again after one.
class CHD_EXPORT Chd_idle_calls {
public:
    bool prenotify(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, int priority) {
        return idle(link, change, priority, false);
    }
    bool postnotify(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, int priority) {
        return idle(link, change, priority, true);
    }

private:
    enum Known : unsigned char {
        NOTHING,   // no answer kept
        UNREACHED, // every call does nothing: no live distributor
        CALLED,    // every call is made
        BY_LIST,   // a call does nothing where its priority list has nobody
    };

    bool idle(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, int priority, bool post) {
        if (!link.plain())
            return chd_prop_change_pass(change) && link.known_quiet(post, priority);
        if (&link != known_link_ || known_ == NOTHING)
            learn(link, change, post);
        bool const quiet = known_ == UNREACHED ||
                           (known_ == BY_LIST && chd_no_one_to_walk(lists_[priority]));
        if (!quiet)
            known_ = NOTHING;  // the call that follows may change any of it
        return quiet;
    }
    // Out of line: it reads the library's hidden counters, and the link's own library (a
    // shared one of its own) asks too.
    void learn(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, bool post);
    void look_up(Chd_obj const* target);

    Chd_ipc const* known_link_ = nullptr;  // the link the kept answer is for
    Known known_ = NOTHING;
    Chd_notify_list* const* lists_ = nullptr;  // BY_LIST: the distributor's lists of the phase
    Chd_obj const* live_ = nullptr;
    unsigned long destroyed_ = 0;
};

// The install's marking and removal passes over a queue: items whose cursor is to become
// invalid are marked (items kept across a whole-tree rebuild are not), and the marked ones are
// removed and destroyed.
void chd_mark_invalid_items(Chd_change_list& queue);
void chd_remove_invalid_items(Chd_change_list& queue);
// Gives every item kept across a whole-tree rebuild the cursor of its path now; those whose
// path leads nowhere are removed and destroyed.
void chd_relocate_kept_items(Chd_change_list& queue);

#endif
