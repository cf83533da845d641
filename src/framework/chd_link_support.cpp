/*
 * Lets the link code ask about the running Chd_operation without including its header, and works
 * out which notify passes would find nobody to call. The first functions forward to Chd_operation;
 * the later ones read client and slave lists as they stand at the call, so an answer holds only
 * until those lists change.
 */
#include "link/chd_link_support.h"

#include "../change/chd_change_util.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_operation.h"

Chd_link_operation::Chd_link_operation()
    : running_(std::make_unique<Chd_operation>(nullptr, nullptr, true)) {}
Chd_link_operation::~Chd_link_operation() = default;

// Keeps the link announced before, which the destructor announces again, so nested announcements
// must end in reverse order.
Chd_link_announce::Chd_link_announce(Chd_ipc const* link)
    : outer_(Chd_operation::announce(link)) {}
Chd_link_announce::~Chd_link_announce() { Chd_operation::announce(outer_); }

uint64_t chd_link_outermost_serial() { return Chd_operation::outermost_serial(); }

bool chd_link_operation_started(std::chrono::steady_clock::time_point& at) {
    return Chd_operation::started(at);
}

bool chd_link_blocking_running() { return Chd_operation::blocking_running(); }

bool chd_link_refuse_nested(Core_status& status) { return Chd_operation::refuse_nested(status); }

void chd_link_origin_lost(Chd_ipc const* link, Core_status const& lost) {
    Chd_operation::origin_lost(link, lost);
}

bool chd_link_last_to_post_notify(Chd_ipc const* link) {
    Chd_operation const* op = Chd_operation::innermost();
    if (op == nullptr || !op->ends_with_change_flush() || op->master() == nullptr)
        return false;
    Chd_ipc_list const* list = op->master()->ipc_notify_list();
    long const n = list == nullptr ? 0 : list->nitems();
    long at = 0;
    while (at < n && list->slave_at(at) != link)
        ++at;
    if (at == n)
        return false;
    Chd_idle_calls idle;
    // A link counts as last when no later one has post-notify work at any priority; null slots are
    // passed over.
    for (long i = at + 1; i < n; ++i) {
        Chd_ipc const* next = list->slave_at(i);
        for (int p = 0; next != nullptr && p < Chd_obj::MAX_PRIORITIES; ++p) {
            if (!idle.postnotify(*next, Chd_client::CHD_CHANGE_PROP, p))
                return false;
        }
    }
    return true;
}

// Bit p of each mask stands for priority p, so MAX_PRIORITIES may not exceed 64. The loop runs
// downwards because a level without clients also counts as quiet once a higher level has some and
// the queue is accepted: with clients only at priority 2, bits 1 and 0 of pre are set.
void chd_link_quiet_priorities(Chd_obj const& obj, uint64_t& pre, uint64_t& post) {
    pre = 0;
    post = 0;
    bool const accepted = chd_queue_accepted(obj.change_queue());
    bool prepared_above = false;
    for (int p = Chd_obj::MAX_PRIORITIES - 1; p >= 0; --p) {
        bool const nobody = chd_no_one_to_walk(obj.pre_priority_list(p));
        if (chd_quiet_prenotify(obj, p) || (accepted && nobody && prepared_above))
            pre |= uint64_t(1) << p;
        prepared_above = prepared_above || !nobody;
        if (chd_quiet_postnotify(obj, p))
            post |= uint64_t(1) << p;
    }
}

bool chd_link_quiet_postnotify(Chd_obj const& obj, int priority) {
    return chd_quiet_postnotify(obj, priority);
}

bool chd_link_no_prim_clients(Chd_obj const& obj) {
    return chd_no_one_to_walk(obj.verify_prim_list());
}
