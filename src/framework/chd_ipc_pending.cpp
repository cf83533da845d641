// Link operations whose distributor or master operation is not part of this build yet.
//
// Each of these slots carries its call to the operation named in chd_master.h once that
// operation exists; the work that builds the operation replaces the body here with that one-line
// call. Until then a slot does not pretend to work: it writes one diagnostic line to standard
// output, pushes CHD_FAILED (empty argument) onto the status when it has one, and answers null.
#include <iostream>

#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "core/core.h"
#include "orvo/orvo.h"

namespace {

void not_available(char const* operation) {
    std::cout << "CHD: link operation " << operation << " is not available\n";
    std::cout.flush();
}

void not_available(char const* operation, Core_status& status) {
    not_available(operation);
    status.push(CHD_FAILED, "");
}

}  // namespace

void Chd_ipc::inform_master_of_save_vpt(bool, Core_status& status) {
    not_available("inform_master_of_save_vpt", status);
}

void Chd_ipc::inform_slave_of_verify_save_vpt(bool, Core_status& status) {
    not_available("inform_slave_of_verify_save_vpt", status);
}

void Chd_ipc::inform_slave_of_prenotify_save(bool, int, Core_status& status) {
    not_available("inform_slave_of_prenotify_save", status);
}

void Chd_ipc::inform_slave_of_postnotify_save(bool, int, Core_status& status) {
    not_available("inform_slave_of_postnotify_save", status);
}

void Chd_ipc::inform_master_of_conn_ba(CHD_CHANGE_TYPE, Orvo_ba_mgr__Ref const&,
                                       Core_status& status, bool, long) {
    not_available("inform_master_of_conn_ba", status);
}

void Chd_ipc::inform_slave_to_install_connect(CHD_CHANGE_TYPE, Orvo_ba_mgr__Ref const&,
                                              Core_status& status, bool, long) {
    not_available("inform_slave_to_install_connect", status);
}

void Chd_ipc::inform_master_clear_status_queue() {
    not_available("inform_master_clear_status_queue");
}

void Chd_ipc::inform_slave_clear_status_queue() {
    not_available("inform_slave_clear_status_queue");
}

void Chd_ipc::inform_master_disconnect_status_queue() {
    not_available("inform_master_disconnect_status_queue");
}

Chd_status_list* Chd_ipc::get_status_queue_from_master() {
    collecting_status_ = true;
    // The master's collect_slave_status_queue() gives the result once status queues exist.
    not_available("get_status_queue_from_master");
    Chd_status_list* result = nullptr;
    collecting_status_ = false;
    return result;
}

Chd_status_list* Chd_ipc::get_status_queue_from_slave() {
    not_available("get_status_queue_from_slave");
    return nullptr;
}
