// Deletion notices: client -> link -> master -> every link -> every client of each verify list.
#include "../framework/chd_operation.h"
#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core.h"

// Both walks stay in place while callbacks create or destroy clients and distributors (see
// Chd_list_walk): every entry still listed hears the notice once, in list order, whichever
// entries left meanwhile, and entries added meanwhile hear it too. A callback that destroys the
// walking distributor or master ends that walk; one that builds another master does not. Null
// entries (only a direct append can make one) are passed over.
//
// A callback that destroys this master does not end the notice: the master leaves its slave
// list to the notice's record, and every live distributor after it still hears the notice. A
// notice is no operation of its own: a callback may start one from it.
void Chd_master::distribute_deletion(Trov_id const& id) {
    Chd_operation const op(this, nullptr, false);
    Chd_ipc_walk walk(*op.slaves());
    while (walk.next()) {
        Chd_ipc const* link = walk.item()->slave_client();
        if (link == nullptr)
            continue;
        const_cast<Chd_ipc*>(link)->inform_slave_of_deletion(id);
        if (walk.list_gone())
            return;
    }
}

void Chd_obj::distribute_deletion(Trov_id const& id) {
    if (verify_list_ == nullptr)
        return;
    Chd_notify_walk walk(*verify_list_);
    while (walk.next()) {
        Chd_client* client = walk.item()->Chd_notify_client();
        if (client == nullptr)
            continue;
        client->being_deleted(id);
        if (!is_live(this))
            return;
    }
}
