// The master: its viewpoint and its list of slave links.
#include "chd/chd_master.h"

#include "chd/chd_lists.h"
#include "chd_live_chain.h"
#include "chd_operation.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

Chd_master* Chd_master_obj__p = nullptr;
Core_rstr const Chd_master::NULL_STRING;

namespace {

// Head of the chain of live masters, newest first.
Chd_master* live_head = nullptr;

}  // namespace

Chd_master::Chd_master() : Chd_master(Orvo_design_viewpoint__Ref()) {}

// Each master starts with its own empty slave list and becomes the current one in
// Chd_master_obj__p, replacing whichever master was there.
Chd_master::Chd_master(Orvo_design_viewpoint__Ref const& vpt)
    : viewpoint_(vpt), ipc_notify_list_(new Chd_ipc_list) {
    Chd_master_obj__p = this;
    link_live();
}

// The slave list is duplicated because each destructor disposes of its own list. Unlike the
// constructor above, copying leaves Chd_master_obj__p alone.
Chd_master::Chd_master(Chd_master const& other)
    : viewpoint_(other.viewpoint_), ipc_notify_list_(new Chd_ipc_list(*other.ipc_notify_list_)) {
    link_live();
}

// Assigns into the existing list object instead of replacing it, since a running Chd_operation may
// hold a pointer to it. The chain position stays as it was.
Chd_master& Chd_master::operator=(Chd_master const& other) {
    if (this == &other)
        return *this;
    viewpoint_ = other.viewpoint_;
    *ipc_notify_list_ = *other.ipc_notify_list_;
    return *this;
}

Chd_master::~Chd_master() {
    viewpoint_.reset();
    // An operation running on this master keeps the slave list to finish with (recovery,
    // notices, flushes) and frees it when it ends.
    bool kept = false;
    // Must precede the delete: it also marks the operations on this master as lost and clears
    // their pointer to it.
    Chd_operation::master_destroyed(this, ipc_notify_list_, kept);
    if (!kept)
        delete ipc_notify_list_;
    ipc_notify_list_ = nullptr;
    // A newer master stays current; when this one was current, no earlier master is restored.
    if (Chd_master_obj__p == this)
        Chd_master_obj__p = nullptr;
    unlink_live();
}

void Chd_master::register_vpt(Orvo_design_viewpoint__Ref const& vpt) {
    viewpoint_ = vpt;
}

void Chd_master::register_slave_ipc(Chd_ipc const* link) {
    if (link == nullptr)
        return;
    ipc_notify_list_->append_slave(link);
}

void Chd_master::unregister_slave_ipc(Chd_ipc const* link) {
    ipc_notify_list_->remove_slave(link);
}

void Chd_master::forget_link(Chd_ipc const* link) {
    if (link == nullptr)
        return;
    for (Chd_master* m = live_head; m != nullptr; m = m->next_live_) {
        // Repeats until nothing is removed, so a link entered twice leaves no stale entry.
        while (m->ipc_notify_list_->remove_slave(link)) {
        }
    }
}

// Compares addresses without dereferencing master, so a pointer to a destroyed master may be
// passed.
bool Chd_master::is_live(Chd_master const* master) {
    return chd_live_has<Chd_master>(live_head, master, &Chd_master::next_live_);
}

void Chd_master::link_live() {
    chd_live_link(live_head, this, &Chd_master::next_live_);
}

void Chd_master::unlink_live() {
    chd_live_unlink(live_head, this, &Chd_master::next_live_);
}
