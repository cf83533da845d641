// Lists of clients and of slave links: the fan-out of change distribution.
//
// A Chd_notify_list holds the clients of one notification list of a distributor (a priority
// list, the verify list or the verify-prim list); a Chd_ipc_list holds the master's slave links.
// Both are foundation singly linked lists whose entries are pointers to one-field items. A list
// owns its items and frees them when it is destroyed; it never owns the clients or links the
// items designate. Every walk of clients or slaves is a walk of one of these lists in insertion
// order. Copying a list duplicates its items (the clients and links are shared), so a list and
// its copy can both be destroyed.
//
// Entries are added with append_client / append_slave and taken out by their owners with
// remove_client / remove_slave (or a scanner and Core_slist::remove, freeing the item).
#ifndef CHD_CHD_LISTS_H
#define CHD_CHD_LISTS_H

#include "core/core_heap.h"
#include "core/core_list.h"

class Chd_client;
class Chd_ipc;

// One client of a notify list; does not own the client.
class Chd_notify_item {
  public:
    CORE_HEAP_OPERATORS
    explicit Chd_notify_item(Chd_client* client) : Chd_notify_client_(client) {}
    Chd_notify_item(Chd_notify_item const&) = default;
    Chd_notify_item& operator=(Chd_notify_item const&) = default;
    ~Chd_notify_item() {}

    Chd_client* Chd_notify_client() const { return Chd_notify_client_; }
    // Writes "client_p:", the client's address and "\n" to standard output.
    void dump() const;

  private:
    Chd_client* Chd_notify_client_;
};

class Chd_notify_list : public Core_slist {
  public:
    CORE_HEAP_OPERATORS
    Chd_notify_list() = default;
    Chd_notify_list(Chd_notify_list const& other);
    Chd_notify_list& operator=(Chd_notify_list const& other);
    ~Chd_notify_list() override;  // frees every item, not the clients

    // Appends a new item for client (the item lives on the library heap).
    void append_client(Chd_client* client);
    // Removes and frees the first item designating client; false when there is none.
    bool remove_client(Chd_client const* client);
    // The client of entry index (0 = head), or null when index is outside the list. Costs a
    // walk from the head; walks that callbacks may change re-position with it by counting.
    Chd_client* client_at(long index) const;
    // Dumps every item in list order.
    void dump() const;

  private:
    void copy_items_of(Chd_notify_list const& other);
    void free_items();
};

// One slave link of the master's list; does not own the link.
class Chd_ipc_item {
  public:
    CORE_HEAP_OPERATORS
    explicit Chd_ipc_item(Chd_ipc const* link) : slave_client_(link) {}
    Chd_ipc_item(Chd_ipc_item const&) = default;
    Chd_ipc_item& operator=(Chd_ipc_item const&) = default;
    ~Chd_ipc_item() {}

    Chd_ipc const* slave_client() const { return slave_client_; }
    void dump() const {}  // a link has nothing to show

  private:
    Chd_ipc const* slave_client_;
};

class Chd_ipc_list : public Core_slist {
  public:
    CORE_HEAP_OPERATORS
    Chd_ipc_list() = default;
    Chd_ipc_list(Chd_ipc_list const& other);
    Chd_ipc_list& operator=(Chd_ipc_list const& other);
    ~Chd_ipc_list() override;  // frees every item, not the links

    // Appends a new item for link (the item lives on the global heap).
    void append_slave(Chd_ipc const* link);
    // Removes and frees the first item designating link; false when there is none.
    bool remove_slave(Chd_ipc const* link);
    // The link of entry index (0 = head), or null when index is outside the list.
    Chd_ipc const* slave_at(long index) const;
    // Dumps every item in list order (which writes nothing).
    void dump() const;

  private:
    void copy_items_of(Chd_ipc_list const& other);
    void free_items();
};

#endif
