// Small pieces that the change operation, its phases and the install share.
//
// Internal to the library: included by the change sources, not installed.
#ifndef CHD_SRC_CHANGE_CHD_CHANGE_UTIL_H
#define CHD_SRC_CHANGE_CHD_CHANGE_UTIL_H

#include "chd/chd_change.h"
#include "core/core_status.h"
#include "core/core_string.h"
#include "orvo/orvo.h"

class Chd_ipc;

// The name of the item that pre-notification queues for an operation that clears back
// annotation; the install recognises it and applies nothing.
extern char const* const CHD_CLEAR_BA_MARKER;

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

// Whether a link's pre- or post-notification call of change at priority would do nothing: the
// link is a plain one (a derived link, such as one to another process, is always called), and
// its distributor is gone, or has nobody at that priority and nothing to prepare or refuse
// first. Lets the master leave out the calls of the many empty priorities.
bool chd_prenotify_idle(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, int priority);
bool chd_postnotify_idle(Chd_ipc const& link, Chd_client::CHD_CHANGE_TYPE change, int priority);

// The install's marking and removal passes over a queue: items whose cursor is to become
// invalid are marked (items kept across a whole-tree rebuild are not), and the marked ones are
// removed and destroyed.
void chd_mark_invalid_items(Chd_change_list& queue);
void chd_remove_invalid_items(Chd_change_list& queue);
// Gives every item kept across a whole-tree rebuild the cursor of its path now; those whose
// path leads nowhere are removed and destroyed.
void chd_relocate_kept_items(Chd_change_list& queue);

#endif
