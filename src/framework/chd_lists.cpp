// Client and slave lists.
#include "chd/chd_lists.h"

#include <iostream>

#include "chd/chd_obj.h"

void Chd_notify_item::dump() const {
    std::cout << "client_p:" << static_cast<void const*>(Chd_notify_client_) << "\n";
}

Chd_notify_list::Chd_notify_list(Chd_notify_list const& other) : Core_slist(other, false) {
    copy_items_of(other);
}

Chd_notify_list& Chd_notify_list::operator=(Chd_notify_list const& other) {
    if (this == &other)
        return *this;
    free_items();
    copy_items_of(other);
    return *this;
}

Chd_notify_list::~Chd_notify_list() {
    free_items();
}

void Chd_notify_list::append_client(Chd_client* client) {
    add(new (chd__misc_heap) Chd_notify_item(client));
}

bool Chd_notify_list::remove_client(Chd_client const* client) {
    Core_slist_scanner scan(*this);
    while (scan.next()) {
        auto* item = static_cast<Chd_notify_item*>(scan.curr());
        if (item->Chd_notify_client() != client)
            continue;
        remove(&scan);
        delete item;
        return true;
    }
    return false;
}

Chd_client* Chd_notify_list::client_at(long index) const {
    if (index < 0 || index >= nitems())
        return nullptr;
    Core_slist_scanner scan(*this);
    for (long i = 0; scan.next(); ++i) {
        if (i == index)
            return static_cast<Chd_notify_item*>(scan.curr())->Chd_notify_client();
    }
    return nullptr;
}

void Chd_notify_list::dump() const {
    Core_slist_scanner scan(*this);
    while (scan.next()) static_cast<Chd_notify_item*>(scan.curr())->dump();
}

void Chd_notify_list::copy_items_of(Chd_notify_list const& other) {
    Core_slist_scanner scan(other);
    while (scan.next())
        append_client(static_cast<Chd_notify_item*>(scan.curr())->Chd_notify_client());
}

void Chd_notify_list::free_items() {
    clear();
}

Chd_ipc_list::Chd_ipc_list(Chd_ipc_list const& other) : Core_slist(other, false) {
    copy_items_of(other);
}

Chd_ipc_list& Chd_ipc_list::operator=(Chd_ipc_list const& other) {
    if (this == &other)
        return *this;
    free_items();
    copy_items_of(other);
    return *this;
}

Chd_ipc_list::~Chd_ipc_list() {
    free_items();
}

void Chd_ipc_list::append_slave(Chd_ipc const* link) {
    add(new Chd_ipc_item(link));
}

bool Chd_ipc_list::remove_slave(Chd_ipc const* link) {
    Core_slist_scanner scan(*this);
    while (scan.next()) {
        auto* item = static_cast<Chd_ipc_item*>(scan.curr());
        if (item->slave_client() != link)
            continue;
        remove(&scan);
        delete item;
        return true;
    }
    return false;
}

Chd_ipc const* Chd_ipc_list::slave_at(long index) const {
    if (index < 0 || index >= nitems())
        return nullptr;
    Core_slist_scanner scan(*this);
    for (long i = 0; scan.next(); ++i) {
        if (i == index)
            return static_cast<Chd_ipc_item*>(scan.curr())->slave_client();
    }
    return nullptr;
}

void Chd_ipc_list::dump() const {
    Core_slist_scanner scan(*this);
    while (scan.next()) static_cast<Chd_ipc_item*>(scan.curr())->dump();
}

void Chd_ipc_list::copy_items_of(Chd_ipc_list const& other) {
    Core_slist_scanner scan(other);
    while (scan.next()) append_slave(static_cast<Chd_ipc_item*>(scan.curr())->slave_client());
}

void Chd_ipc_list::free_items() {
    clear();
}

// The list owns its items: clearing it frees them.
void Chd_notify_list::clear() {
    ++changes_;
    Core_slist_scanner scan(*this);
    while (scan.next()) delete static_cast<Chd_notify_item*>(scan.curr());
    Core_slist::clear();
}

void Chd_notify_list::add_between(Core_list_envelope* prev, Core_list_envelope* next,
                                  Core_list_envelope* env) {
    ++changes_;
    Core_slist::add_between(prev, next, env);
}

void Chd_notify_list::remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) {
    ++changes_;
    Core_slist::remove_from_between(prev, env);
}

// The list owns its items: clearing it frees them.
void Chd_ipc_list::clear() {
    ++changes_;
    Core_slist_scanner scan(*this);
    while (scan.next()) delete static_cast<Chd_ipc_item*>(scan.curr());
    Core_slist::clear();
}

void Chd_ipc_list::add_between(Core_list_envelope* prev, Core_list_envelope* next,
                               Core_list_envelope* env) {
    ++changes_;
    Core_slist::add_between(prev, next, env);
}

void Chd_ipc_list::remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) {
    ++changes_;
    Core_slist::remove_from_between(prev, env);
}
