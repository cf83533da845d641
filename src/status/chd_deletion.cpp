// Deletion notices: client -> link -> master -> every link -> every client of each verify list.
#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "core/core.h"

// Both walks go by position and re-read the list after each call, because a callback may create
// or destroy clients and distributors. When the entry just called has left its position (it
// removed itself), the entry that moved up into it is called next instead of being skipped. A
// callback that destroys the walking distributor (or the current master) ends that walk. Null
// entries (only a direct append can make one) are passed over.
void Chd_master::distribute_deletion(Trov_id const& id) {
    bool const current = Chd_master_obj__p == this;
    for (long i = 0; i < ipc_notify_list_->nitems();) {
        Chd_ipc const* link = ipc_notify_list_->slave_at(i);
        if (link == nullptr) {
            ++i;
            continue;
        }
        const_cast<Chd_ipc*>(link)->inform_slave_of_deletion(id);
        if (current && Chd_master_obj__p != this)
            return;
        if (ipc_notify_list_->slave_at(i) == link)
            ++i;
    }
}

void Chd_obj::distribute_deletion(Trov_id const& id) {
    for (long i = 0; verify_list_ != nullptr && i < verify_list_->nitems();) {
        Chd_client* client = verify_list_->client_at(i);
        if (client == nullptr) {
            ++i;
            continue;
        }
        client->being_deleted(id);
        if (!is_live(this))
            return;
        if (verify_list_->client_at(i) == client)
            ++i;
    }
}
