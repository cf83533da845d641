// Client and slave lists.
#include "chd/chd_lists.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "chd/chd_client.h"
#include "chd/chd_master.h"  // Chd_ipc complete: the instantiation below is exported with it
#include "chd/chd_obj.h"
#include "chd_live_chain.h"
#include "chd/core/core_out.h"

// Returned by reference because chain and unchain rewrite the head in place.
void*& Chd_notify_chain::head(Chd_client* client) {
    return client->notify_entries_;
}

namespace {

// Only notify lists keep their clients' chains: slave lists are few and short.
template <class Target>
constexpr bool chained = std::is_same<Target, Chd_client*>::value;

}  // namespace

#define CHD_ITEM_LIST template <class Item, class Target, Target (Item::*get)() const>
#define CHD_ITEM_LIST_T Chd_item_list<Item, Target, get>

CHD_ITEM_LIST
CHD_ITEM_LIST_T::~Chd_item_list() {
    // Entries must leave their clients' chains while the list still exists, or the clients would
    // keep pointers into it.
    clear();
    if (walks_ != nullptr)
        ++chd_walk_epoch;
    // Walks may outlive the list; the mark tells them that it is gone.
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) w->list_gone = true;
    walks_ = nullptr;
}

CHD_ITEM_LIST
typename CHD_ITEM_LIST_T::Entry* CHD_ITEM_LIST_T::entry_of(Core_list_envelope* env) {
    // An entry's envelope designates the block it lies in; an envelope of its own never does
    // (its item is a block elsewhere). Compared as addresses, so nothing points outside a block.
    auto const item = reinterpret_cast<std::uintptr_t>(env->item);
    // If env lay 16 bytes into Entry, an item at 0x1000 with its envelope at 0x1010 would match.
    // The test and the cast below both need item to be the first member of Entry.
    if (item + offsetof(Entry, env) != reinterpret_cast<std::uintptr_t>(env))
        return nullptr;
    return static_cast<Entry*>(env->item);
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::chain(Entry* e) {
    if constexpr (chained<Target>) {
        if ((e->item.*get)() == nullptr)
            return;  // a null entry made by hand: found by a search
        void*& head = Chd_notify_chain::head((e->item.*get)());
        // Pushed at the front, so a client's chain runs from newest to oldest and mixes entries of
        // different lists; remove_target depends on that order.
        e->target_next = static_cast<Entry*>(head);
        head = e;
    }
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::unchain(Entry* e) {
    if constexpr (chained<Target>) {
        if ((e->item.*get)() == nullptr)
            return;
        // Holds the address of the pointer that leads to the entry, so unlinking the head needs no
        // special case. An entry that is not on the chain leaves it unchanged.
        void** at = &Chd_notify_chain::head((e->item.*get)());
        while (*at != nullptr && *at != e) at = reinterpret_cast<void**>(&static_cast<Entry*>(*at)->target_next);
        if (*at == e)
            *at = e->target_next;
    }
    e->target_next = nullptr;
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::clear() {
    ++changes_;
    // Every entry goes: walks start again before the first entry, which only entries added
    // from now on can be.
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) {
        // A place that is already null stands before the first entry and loses nothing, so it is
        // not marked as left.
        if (w->at != nullptr) {
            w->left = true;
            ++chd_walk_epoch;
        }
        w->at = nullptr;
    }
    // Entries leave their clients' chains and are kept on a chain of their own until the base
    // list has let go of every envelope; items with envelopes of their own are freed at once.
    Entry* gone = nullptr;
    for (Core_list_envelope* env = head(); env != nullptr; env = env->next) {
        Entry* e = entry_of(env);
        if (e == nullptr) {
            // Only the item goes here; its envelope must last until the base clear, since the loop
            // still reads env->next from it.
            delete static_cast<Item*>(env->item);
            continue;
        }
        // Must come before target_next is reused for the gone chain, because unchain follows and
        // then resets that field.
        unchain(e);
        e->target_next = gone;
        gone = e;
    }
    Core_slist::clear();
    foreign_ = 0;
    while (gone != nullptr) {
        // Read before the delete, since the link lies in the same block as the item.
        Entry* next = gone->target_next;
        delete &gone->item;
        gone = next;
    }
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::append_entry(Target target, Core_heap* heap) {
    void* block = pool_.allocate(heap);
    auto* e = static_cast<Entry*>(block);
    ::new (&e->item) Item(target);
    e->env.next = nullptr;
    e->env.item = &e->item;
    e->prev = nullptr;
    e->target_next = nullptr;
    // Set only around add, so that allocate_envelope hands out the envelope inside this entry
    // instead of making a separate one.
    adding_ = e;
    add(&e->item);
    adding_ = nullptr;
    chain(e);
}

CHD_ITEM_LIST
Core_list_envelope* CHD_ITEM_LIST_T::allocate_envelope(void* item) {
    if (adding_ != nullptr && item == &adding_->item)
        return &adding_->env;
    // An item added other than through append_entry gets a separate envelope, and add_between then
    // counts it as foreign.
    return Core_slist::allocate_envelope(item);
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::release_envelope(Core_list_envelope* env) {
    // An entry's envelope goes with its item.
    if (entry_of(env) == nullptr)
        Core_slist::release_envelope(env);
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::remove_entry(Entry* e) {
    // The stored prev spares a search from the head. Unlinking comes before the delete because
    // unchain still reads the client from the item.
    remove_from_between(e->prev, &e->env);
    delete &e->item;
}

CHD_ITEM_LIST
bool CHD_ITEM_LIST_T::remove_target(void const* target) {
    if constexpr (chained<Target>) {
        // Foreign items are on no client chain, so a single one in the list forces the search; so
        // does a null target, which has no chain.
        if (foreign_ == 0 && target != nullptr) {
            // The oldest of the client's entries in this list is its first: entries are only
            // ever appended.
            Entry* first = nullptr;
            // The target must be the address of the Chd_client itself, as the void pointer is cast
            // straight back to that type.
            auto* client = const_cast<Target>(static_cast<std::remove_pointer_t<Target> const*>(target));
            for (auto* e = static_cast<Entry*>(Chd_notify_chain::head(client)); e != nullptr;
                 e = e->target_next) {
                // The chain also carries entries of other lists, which the pool test leaves out.
                // The last match wins: for a client appended three times the chain reads third,
                // second, first, and the first is removed. One call removes one entry.
                if (pool_.holds(e))
                    first = e;
            }
            if (first == nullptr)
                return false;
            remove_entry(first);
            return true;
        }
    }
    return remove_target_by_search(target);
}

CHD_ITEM_LIST
bool CHD_ITEM_LIST_T::remove_target_by_search(void const* target) {
    for (Core_list_envelope* env = head(); env != nullptr; env = env->next) {
        auto* item = static_cast<Item*>(env->item);
        if (static_cast<void const*>((item->*get)()) != target)
            continue;
        Entry* e = entry_of(env);
        if (e != nullptr) {
            remove_entry(e);
            return true;
        }
        // A foreign envelope has no back link, so its predecessor must be looked up. The envelope
        // is released after unlinking, and the loop returns at once because env is no longer
        // valid.
        remove_from_between(predecessor(env), env);
        Core_slist::release_envelope(env);
        delete item;
        return true;
    }
    return false;
}

CHD_ITEM_LIST
Target CHD_ITEM_LIST_T::target_at(long index) const {
    // An index out of range gives null, as does an entry whose target is null. Each call scans
    // from the head, so visiting a whole list this way takes quadratic time.
    if (index < 0 || index >= nitems())
        return nullptr;
    Core_slist_scanner scan(*this);
    for (long i = 0; scan.next(); ++i) {
        if (i == index)
            return (static_cast<Item*>(scan.curr())->*get)();
    }
    return nullptr;
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::add_between(Core_list_envelope* prev, Core_list_envelope* next,
                                  Core_list_envelope* env) {
    ++changes_;
    Core_slist::add_between(prev, next, env);
    if (Entry* e = entry_of(env))
        e->prev = prev;
    else
        ++foreign_;
    // The follower's back link must name the new envelope, or remove_entry would later unlink it
    // from the wrong predecessor.
    if (next != nullptr) {
        if (Entry* n = entry_of(next))
            n->prev = env;
    }
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) {
    ++changes_;
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) {
        if (w->at != env)
            continue;
        // A walk standing on the removed entry steps back, so its next step reaches the follower.
        // With A, B, C and a walk on B, removing B puts it on A with left set, and it goes on to
        // C. Removing the first entry leaves it before the start.
        w->at = prev;
        w->left = true;
        ++chd_walk_epoch;
    }
    if (env->next != nullptr) {
        if (Entry* n = entry_of(env->next))
            n->prev = prev;
    }
    if (Entry* e = entry_of(env)) {
        unchain(e);
        e->prev = nullptr;
    } else {
        --foreign_;
    }
    // Comes last, since the steps above still read env->next and the entry's client.
    Core_slist::remove_from_between(prev, env);
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::attach_walk(Chd_walk_place* place) const {
    // The list writes to attached places whenever entries go, so a place must be detached before
    // it dies, unless the list went first.
    place->next = walks_;
    walks_ = place;
}

CHD_ITEM_LIST
void CHD_ITEM_LIST_T::detach_walk(Chd_walk_place* place) const {
    // Detaching a place that is not attached here changes nothing but its next pointer.
    Chd_walk_place** at = &walks_;
    while (*at != nullptr && *at != place) at = &(*at)->next;
    if (*at == place)
        *at = place->next;
    place->next = nullptr;
}

#undef CHD_ITEM_LIST
#undef CHD_ITEM_LIST_T

// The member templates are defined in this source, so a list of another item type needs its own
// instantiation here.
template class Chd_item_list<Chd_notify_item, Chd_client*, &Chd_notify_item::Chd_notify_client>;
template class Chd_item_list<Chd_ipc_item, Chd_ipc const*, &Chd_ipc_item::slave_client>;

void Chd_notify_item::dump() const {
    core_out() << "client_p:" << static_cast<void const*>(Chd_notify_client_) << "\n";
}

Chd_notify_list::Chd_notify_list(Chd_notify_list const& other) : Chd_item_list(other) {
    // Copying goes through append_client so that the copy has entries of its own, each on its
    // client's chain; sharing entries would break removal.
    replace_items_with(other, &Chd_notify_list::append_client);
}

Chd_notify_list& Chd_notify_list::operator=(Chd_notify_list const& other) {
    replace_items_with(other, &Chd_notify_list::append_client);
    return *this;
}

Chd_notify_list::~Chd_notify_list() = default;

void Chd_notify_list::append_client(Chd_client* client) {
    append_entry(client, chd__misc_heap);
}

void Chd_notify_list::forget_client(Chd_client* client) {
    // Removing an entry also takes it off the chain, so the head moves on until it is null.
    // Running walks are moved off each entry on the way.
    while (void* newest = Chd_notify_chain::head(client)) {
        auto* e = static_cast<Entry*>(newest);
        // The owner is always a notify list: only notify lists chain their entries.
        static_cast<Chd_notify_list*>(owner_of(e))->remove_entry(e);
    }
}

void Chd_notify_list::dump() const {
    Core_slist_scanner scan(*this);
    while (scan.next()) static_cast<Chd_notify_item*>(scan.curr())->dump();
}

Chd_ipc_list::Chd_ipc_list(Chd_ipc_list const& other) : Chd_item_list(other) {
    replace_items_with(other, &Chd_ipc_list::append_slave);
}

Chd_ipc_list& Chd_ipc_list::operator=(Chd_ipc_list const& other) {
    replace_items_with(other, &Chd_ipc_list::append_slave);
    return *this;
}

Chd_ipc_list::~Chd_ipc_list() = default;

// Links have no chain, so remove_target searches from the head; a link appended twice has two
// entries and loses the earlier one first.
void Chd_ipc_list::append_slave(Chd_ipc const* link) {
    append_entry(link, Core_heap::global_heap());
}

void Chd_ipc_list::dump() const {
    Core_slist_scanner scan(*this);
    while (scan.next()) static_cast<Chd_ipc_item*>(scan.curr())->dump();
}
