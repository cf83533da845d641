// The records of running operations (see chd_operation.h).
#include "chd_operation.h"

#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

#include "../status/chd_trace_hooks.h"

Chd_operation* Chd_operation::innermost_ = nullptr;
Chd_ipc const* Chd_operation::announced_ = nullptr;
uint64_t Chd_operation::last_serial_ = 0;

Chd_operation::Chd_operation(Chd_master* master, Chd_obj const* origin, Stands_on stands)
    : master_(master),
      slaves_(master == nullptr ? nullptr : master->ipc_notify_list()),
      origin_(origin),
      origin_link_(announced_),
      stands_(stands),
      outer_(innermost_) {
    // The announcement is for this record only, not for the operations its callbacks start.
    announced_ = nullptr;
    started_ = outer_ != nullptr ? outer_->started_ : std::chrono::steady_clock::now();
    serial_ = outer_ != nullptr ? outer_->serial_ : ++last_serial_;
    innermost_ = this;
}

uint64_t Chd_operation::outermost_serial() {
    return innermost_ == nullptr ? 0 : innermost_->serial_;
}

bool Chd_operation::started(std::chrono::steady_clock::time_point& at) {
    if (innermost_ == nullptr)
        return false;
    at = innermost_->started_;
    return true;
}

Chd_operation::~Chd_operation() {
    innermost_ = outer_;
    if (outer_ == nullptr && chd_trace_on())
        chd_trace_operation_ended(master_ == nullptr && slaves_ == nullptr && origin_ == nullptr);
    if (carried_.holds_error() && Chd_obj::is_live(Chd_obj__p)) {
        carried_.push(CHD_PEER_LEFT, Core_rstr(carried_phase_ == nullptr ? "" : carried_phase_));
        Chd_obj__p->add_status(carried_);
    }
    if (detached_ != nullptr && Chd_obj::is_live(detached_))
        release(*detached_);
    for (Chd_obj* obj : left_) {
        if (Chd_obj::is_live(obj))
            release(*obj);
    }
    if (owns_slaves_)
        delete slaves_;
}

void Chd_operation::release(Chd_obj& obj) {
    // What the final flush of the operation would have done there.
    obj.release_operation_change_queue();
    obj.flush_reload_queue();
    obj.changes_prepared_ = false;
}

void Chd_operation::carry_loss(Core_status const& lost, char const* phase) {
    if (carried_.holds_error())
        return;
    carried_ = lost;
    carried_phase_ = phase;
    // The operation did not fail: the loss is told beneath CHD_PEER_LEFT, not as a failure.
    if (carried_.code() == CHD_FAILED)
        carried_.pop();
}

void Chd_operation::origin_lost(Chd_ipc const* link, Core_status const& lost) {
    for (Chd_operation* op = innermost_; op != nullptr; op = op->outer_) {
        if (op->lost_ != 0 || op->settled_ || link == nullptr || op->origin_link_ != link)
            continue;
        if (op->carrying_ != nullptr) {
            op->carry_loss(lost, op->carrying_);
        } else {
            op->lost_link_ = link->name().to_string();
            op->mark(CHD_LINK_LOST);
        }
    }
}

void Chd_operation::recover_detached(Core_status& status) const {
    if (detached_ != nullptr && Chd_obj::is_live(detached_) && !status.holds_error())
        detached_->perform_error_recovery(status);
}

bool Chd_operation::report_loss(Core_status& status) const {
    if (lost_ == 0)
        return false;
    long const n = status.count();
    if (n >= 2 && status.code(0) == CHD_FAILED && status.code(1) == lost_)
        return true;
    if (lost_ == CHD_LINK_LOST) {
        status.push(lost_, Core_rstr(lost_link_));
    } else {
        status.push(lost_, "");
    }
    status.push(CHD_FAILED, "");
    return true;
}

bool Chd_operation::running_stands_on(unsigned what) {
    // Every enclosing record counts: a change started from a save's callback inside another
    // change would still free what the outer change walks.
    for (Chd_operation const* op = innermost_; op != nullptr; op = op->outer_) {
        if ((op->stands_ & what) != 0)
            return true;
    }
    return false;
}

bool Chd_operation::blocking_running() {
    return running_stands_on(EVERYTHING);
}

bool Chd_operation::refuse_nested(Core_status& status) {
    if (!blocking_running())
        return false;
    status.push(CHD_OPERATION_RUNNING, "");
    return true;
}

Chd_obj* chd_open_operation(Core_status& status, bool refuse) {
    if (refuse && Chd_operation::refuse_nested(status))
        return nullptr;
    Chd_obj* obj = Chd_obj__p;
    if (obj == nullptr)
        status.push(CHD_FAILED, Chd_client::NULL_STRING);
    return obj;
}

bool Chd_operation::stands_on(Chd_ipc const* link) const {
    if (link == nullptr || slaves_ == nullptr)
        return false;
    Core_slist_scanner scan(*slaves_);
    while (scan.next()) {
        if (static_cast<Chd_ipc_item*>(scan.curr())->slave_client() == link)
            return true;
    }
    return false;
}

void Chd_operation::master_destroyed(Chd_master* master, Chd_ipc_list* slaves, bool& slaves_kept) {
    slaves_kept = false;
    Chd_operation* keeper = nullptr;
    for (Chd_operation* op = innermost_; op != nullptr; op = op->outer_) {
        if (op->master_ != master)
            continue;
        op->mark(CHD_MASTER_LOST);
        op->master_ = nullptr;
        if (op->slaves_ == slaves)
            keeper = op;  // the last one met is the outermost
    }
    if (keeper != nullptr) {
        keeper->owns_slaves_ = true;
        slaves_kept = true;
    }
}

void Chd_operation::obj_destroyed(Chd_obj const* obj) {
    bool cut = false;
    for (Chd_operation* op = innermost_; op != nullptr; op = op->outer_) {
        bool const called = obj->ipc() != nullptr && obj->ipc() == op->calling_;
        if (op->origin_ == obj || (called && op->stands_on(obj->ipc()))) {
            op->mark(CHD_DISTRIBUTOR_LOST);
            cut = true;
        }
    }
    // The operation it cuts short will not flush it: what the operation left in its viewpoint's
    // object change list goes now, as that flush would have taken it, or every later change on
    // that viewpoint would be refused with pending object changes. (A distributor that merely
    // leaves the operation leaves the list to the viewpoint's other distributors.)
    Orvo_design_viewpoint* vpt = obj->Chd_viewpoint().get();
    if (cut && vpt != nullptr)
        vpt->object_change_list().clear(true);
}

void Chd_operation::link_destroyed(Chd_ipc const* link) {
    for (Chd_operation* op = innermost_; op != nullptr; op = op->outer_) {
        if (op->lost_ == 0 && op->stands_on(link)) {
            auto* obj = const_cast<Chd_obj*>(link->chd_obj());
            if (link == op->calling_ || link == op->origin_link_ ||
                (obj != nullptr && obj == op->origin_)) {
                op->lost_link_ = link->name().to_string();
                op->mark(CHD_LINK_LOST);
                op->detached_ = obj;
            } else if (Chd_obj::is_live(obj)) {
                // A distributor nobody walks now leaves the operation; the master cannot reach
                // it for the final flush any more.
                op->left_.push_back(obj);
            }
        }
        // A list left behind by a destroyed master is no live master's: forget_link does not
        // reach it.
        if (op->owns_slaves_) {
            while (op->slaves_->remove_slave(link)) {
            }
        }
    }
}

bool chd_leave_queue_to_operation(unsigned queue) {
    if (!Chd_operation::running_stands_on(queue))
        return false;
    core_out() << "CHD: a running operation releases its queues when it ends; not flushed\n";
    core_out().flush();
    return true;
}
