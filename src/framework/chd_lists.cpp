// Client and slave lists.
#include "chd/chd_lists.h"

#include <iostream>

#include "chd/chd_master.h"  // Chd_ipc complete: the instantiation below is exported with it
#include "chd/chd_obj.h"

template <class Item, class Target, Target (Item::*get)() const>
Chd_item_list<Item, Target, get>::~Chd_item_list() {
    clear();
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) w->list_gone = true;
    walks_ = nullptr;
}

template <class Item, class Target, Target (Item::*get)() const>
void Chd_item_list<Item, Target, get>::clear() {
    ++changes_;
    // Every entry goes: walks start again before the first entry, which only entries added
    // from now on can be.
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) {
        if (w->at != nullptr)
            w->left = true;
        w->at = nullptr;
    }
    Core_slist_scanner scan(*this);
    while (scan.next()) delete static_cast<Item*>(scan.curr());
    Core_slist::clear();
}

template <class Item, class Target, Target (Item::*get)() const>
bool Chd_item_list<Item, Target, get>::remove_target(void const* target) {
    Core_slist_scanner scan(*this);
    while (scan.next()) {
        auto* item = static_cast<Item*>(scan.curr());
        if (static_cast<void const*>((item->*get)()) != target)
            continue;
        remove(&scan);
        delete item;
        return true;
    }
    return false;
}

template <class Item, class Target, Target (Item::*get)() const>
Target Chd_item_list<Item, Target, get>::target_at(long index) const {
    if (index < 0 || index >= nitems())
        return nullptr;
    Core_slist_scanner scan(*this);
    for (long i = 0; scan.next(); ++i) {
        if (i == index)
            return (static_cast<Item*>(scan.curr())->*get)();
    }
    return nullptr;
}

template <class Item, class Target, Target (Item::*get)() const>
void Chd_item_list<Item, Target, get>::add_between(Core_list_envelope* prev,
                                                   Core_list_envelope* next,
                                                   Core_list_envelope* env) {
    ++changes_;
    Core_slist::add_between(prev, next, env);
}

template <class Item, class Target, Target (Item::*get)() const>
void Chd_item_list<Item, Target, get>::remove_from_between(Core_list_envelope* prev,
                                                           Core_list_envelope* env) {
    ++changes_;
    for (Chd_walk_place* w = walks_; w != nullptr; w = w->next) {
        if (w->at != env)
            continue;
        w->at = prev;
        w->left = true;
    }
    Core_slist::remove_from_between(prev, env);
}

template <class Item, class Target, Target (Item::*get)() const>
void Chd_item_list<Item, Target, get>::attach_walk(Chd_walk_place* place) const {
    place->next = walks_;
    walks_ = place;
}

template <class Item, class Target, Target (Item::*get)() const>
void Chd_item_list<Item, Target, get>::detach_walk(Chd_walk_place* place) const {
    Chd_walk_place** at = &walks_;
    while (*at != nullptr && *at != place) at = &(*at)->next;
    if (*at == place)
        *at = place->next;
    place->next = nullptr;
}

template class Chd_item_list<Chd_notify_item, Chd_client*, &Chd_notify_item::Chd_notify_client>;
template class Chd_item_list<Chd_ipc_item, Chd_ipc const*, &Chd_ipc_item::slave_client>;

void Chd_notify_item::dump() const {
    std::cout << "client_p:" << static_cast<void const*>(Chd_notify_client_) << "\n";
}

Chd_notify_list::Chd_notify_list(Chd_notify_list const& other) : Chd_item_list(other) {
    replace_items_with(other, &Chd_notify_list::append_client);
}

Chd_notify_list& Chd_notify_list::operator=(Chd_notify_list const& other) {
    replace_items_with(other, &Chd_notify_list::append_client);
    return *this;
}

Chd_notify_list::~Chd_notify_list() = default;

void Chd_notify_list::append_client(Chd_client* client) {
    add(new (chd__misc_heap) Chd_notify_item(client));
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

void Chd_ipc_list::append_slave(Chd_ipc const* link) {
    add(new Chd_ipc_item(link));
}

void Chd_ipc_list::dump() const {
    Core_slist_scanner scan(*this);
    while (scan.next()) static_cast<Chd_ipc_item*>(scan.curr())->dump();
}
