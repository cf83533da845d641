// Status queues: the list of statuses, the distributor's queue with its merged read, and the
// requests that travel through the link and the master to every distributor.
#include <unordered_map>

#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_status_list.h"
#include "chd/core/core.h"

namespace {

// Which lists hold each status made by append_status, and how often. A merge makes several
// queues share a status; the counts let the last holder destroy it, whatever order the lists go
// in. Holdings are kept per list, so that a list gives up only what it took: a pointer that
// reached a list through the base list's own operations is not that list's to destroy, even
// when another list holds the same status.
struct Holding_key {
    Chd_status_list const* list;
    Core_status const* status;
    bool operator==(Holding_key const& o) const { return list == o.list && status == o.status; }
};

struct Holding_hash {
    std::size_t operator()(Holding_key const& k) const {
        return std::hash<void const*>()(k.list) * 31u ^ std::hash<void const*>()(k.status);
    }
};

struct Holdings {
    std::unordered_map<Core_status const*, long> total;  // every status made by append_status
    std::unordered_map<Holding_key, long, Holding_hash> by_list;
};

Holdings& holdings() {
    static Holdings all;
    return all;
}

void hold(Chd_status_list const* list, void* entry) {
    auto const* status = static_cast<Core_status const*>(entry);
    auto found = holdings().total.find(status);
    if (found == holdings().total.end())
        return;  // not made by a status list: nobody destroys it
    ++found->second;
    ++holdings().by_list[Holding_key{list, status}];
}

void give_up(Chd_status_list const* list, void* entry) {
    auto* status = static_cast<Core_status*>(entry);
    auto held = holdings().by_list.find(Holding_key{list, status});
    if (held == holdings().by_list.end())
        return;  // not taken by this list: not this list's to destroy
    if (--held->second == 0)
        holdings().by_list.erase(held);
    auto found = holdings().total.find(status);
    if (found == holdings().total.end() || --found->second > 0)
        return;
    holdings().total.erase(found);
    delete status;
}

void hold_all(Chd_status_list const& list) {
    Core_slist_scanner scan(&list);
    while (scan.next()) hold(&list, scan.curr());
}

void reset_merged_flag() {
    if (Chd_obj__p != nullptr)
        Chd_obj__p->set_status_merged_flag(false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chd_status_list.

Chd_status_list::Chd_status_list() {
    reset_merged_flag();
}

Chd_status_list::Chd_status_list(Chd_status_list const& other) : Core_dlist(other, true) {
    hold_all(*this);
    reset_merged_flag();
}

Chd_status_list& Chd_status_list::operator=(Chd_status_list const& other) {
    if (this == &other)
        return *this;
    // A status this list shares with other stays alive meanwhile: other holds it too.
    give_up_entries();
    Core_dlist::operator=(other);
    hold_all(*this);
    return *this;
}

Chd_status_list::~Chd_status_list() {
    give_up_entries();
    reset_merged_flag();
}

void Chd_status_list::give_up_entries() {
    Core_slist_scanner scan(this);
    while (scan.next()) {
        if (scan.curr() != nullptr)
            give_up(this, scan.curr());
    }
    Core_slist::clear();
}

void Chd_status_list::append_status(Core_status& status) {
    auto* copy = new (chd__misc_heap) Core_status(status);
    holdings().total[copy] = 0;
    hold(this, copy);
    add(copy);
}

void Chd_status_list::append_entries(Chd_status_list const& other) {
    if (&other == this) {
        // Appending a list to itself must not walk the entries it is adding.
        Chd_status_list same(other);
        append_entries(same);
        return;
    }
    Core_slist_scanner scan(&other);
    while (scan.next()) {
        hold(this, scan.curr());
        add(scan.curr());
    }
}

void Chd_status_list::dump() {}

// ---------------------------------------------------------------------------------------------
// The distributor's queue.

void Chd_obj::add_status(Core_status& status) {
    if (status_queue_ == nullptr)
        status_queue_ = new (chd__misc_heap) Chd_status_list;
    status_queue_->append_status(status);
}

Chd_status_list* Chd_obj::status_queue() {
    if (status_merged_flag_)
        return status_queue_;
    Chd_obj* current = Chd_obj__p;
    Chd_ipc* link = current == nullptr ? nullptr : current->ipc();
    Chd_status_list* collected = link == nullptr ? nullptr : link->get_status_queue_from_master();
    // A queue created here resets the flag; it is set once the merge is done.
    if (collected != nullptr) {
        if (status_queue_ == nullptr)
            status_queue_ = new (chd__misc_heap) Chd_status_list;
        status_queue_->append_entries(*collected);
        delete collected;  // the temporary list; its statuses stay with the queues
    }
    status_merged_flag_ = true;
    return status_queue_;
}

Chd_status_list* Chd_obj::pass_status_queue_to_master() {
    return status_queue_;
}

void Chd_obj::clear_status_queue() {
    if (status_queue_ == nullptr)
        return;
    Chd_status_list* queue = status_queue_;
    status_queue_ = nullptr;
    delete queue;
}

// ---------------------------------------------------------------------------------------------
// The client's calls, on the current distributor.

void Chd_client::add_status(Core_status& status) {
    if (Chd_obj__p == nullptr)
        return;
    Chd_obj__p->add_status(status);
}

Chd_status_list* Chd_client::status_queue() {
    if (Chd_obj__p == nullptr)
        return nullptr;
    return Chd_obj__p->status_queue();
}

void Chd_client::clear_status_queue() {
    if (Chd_obj__p == nullptr || Chd_obj__p->ipc() == nullptr)
        return;
    Chd_obj__p->ipc()->inform_master_clear_status_queue();
}

void Chd_client::disconnect_status_queue() {
    if (Chd_obj__p == nullptr || Chd_obj__p->ipc() == nullptr)
        return;
    Chd_obj__p->ipc()->inform_master_disconnect_status_queue();
}

// ---------------------------------------------------------------------------------------------
// The master's side.

Chd_status_list* Chd_master::collect_slave_status_queue() {
    // On the global heap: the caller only reads it and deletes it.
    if (ipc_notify_list_ == nullptr)
        return nullptr;
    auto* collected = new Chd_status_list;
    Chd_ipc_walk walk(*ipc_notify_list_);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link == nullptr || link->collecting_status())
            continue;
        Chd_status_list* queue = link->get_status_queue_from_slave();
        if (queue != nullptr)
            collected->append_entries(*queue);
    }
    if (collected->nitems() > 0)
        return collected;
    delete collected;
    return nullptr;
}

void Chd_master::distribute_clear_status() {
    if (ipc_notify_list_ == nullptr)
        return;
    Chd_ipc_walk walk(*ipc_notify_list_);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link != nullptr)
            link->inform_slave_clear_status_queue();
    }
}

void Chd_master::distribute_disconnect_status() {
    if (ipc_notify_list_ == nullptr)
        return;
    Chd_ipc_walk walk(*ipc_notify_list_);
    while (walk.next()) {
        auto* link = const_cast<Chd_ipc*>(walk.item()->slave_client());
        if (link != nullptr)
            link->inform_slave_disconnect_status_queue();
    }
}
