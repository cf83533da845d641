// The master: its viewpoint and its list of slave links.
#include "chd/chd_master.h"

#include "chd/chd_lists.h"
#include "core/core.h"
#include "orvo/orvo.h"

Chd_master* Chd_master_obj__p = nullptr;
Core_rstr const Chd_master::NULL_STRING;

Chd_master::Chd_master() : Chd_master(Orvo_design_viewpoint__Ref()) {}

Chd_master::Chd_master(Orvo_design_viewpoint__Ref const& vpt)
    : viewpoint_(vpt), ipc_notify_list_(new Chd_ipc_list) {
    Chd_master_obj__p = this;
}

Chd_master::Chd_master(Chd_master const& other)
    : viewpoint_(other.viewpoint_), ipc_notify_list_(new Chd_ipc_list(*other.ipc_notify_list_)) {}

Chd_master& Chd_master::operator=(Chd_master const& other) {
    if (this == &other)
        return *this;
    viewpoint_ = other.viewpoint_;
    *ipc_notify_list_ = *other.ipc_notify_list_;
    return *this;
}

Chd_master::~Chd_master() {
    viewpoint_.reset();
    delete ipc_notify_list_;
    ipc_notify_list_ = nullptr;
    if (Chd_master_obj__p == this)
        Chd_master_obj__p = nullptr;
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
