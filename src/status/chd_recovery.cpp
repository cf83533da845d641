// Error recovery: after a failed pre-notification every client of every distributor is asked to
// undo what it prepared.
#include "../framework/chd_walk.h"
#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"

// The slave walk stays in place when a recovery makes slaves leave; a recovery that destroys
// this master ends the broadcast without touching it again.
// A recovery callback that destroys the master leaves its slave list to the running operation,
// so the recovery still reaches every live distributor; outside an operation it ends there.
void Chd_master::broadcast_error_recovery(Core_status& status) {
    Chd_operation* op = chd_operation_of(*this);
    chd_recover_slaves(op, op != nullptr ? op->slaves() : ipc_notify_list_, status);
}

// The client walk keeps the order straight when a recovery creates or destroys clients.
void Chd_obj::perform_error_recovery(Core_status& status) {
    if (verify_list_ == nullptr)
        return;
    // A recovery goes on when the operation was cut short: that is when it is most needed.
    Chd_client_walk walk(*this, *verify_list_, false);
    for (Chd_client* client = walk.next(); client != nullptr; client = walk.next()) {
        uint64_t const traced = chd_trace_on() ? chd_trace_now() : 0;
        client->recover_from_notify_error(status);
        if (traced != 0)
            walk.trace_recovery(traced);
        if (status.holds_error()) {
            status.push(CHD_RECOVERY_FAILED, walk.client_name());
            return;
        }
        if (!walk.obj_live())
            return;
        walk.advance();
    }
}
