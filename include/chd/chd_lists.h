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
//
// Walks that run callbacks, which may add or remove entries of the list being walked, use
// Chd_notify_walk / Chd_ipc_walk: each list counts its changes (every link or unlink of an
// entry, and clear), and a walk re-reads the list from its head only after a change, so it
// never follows a freed entry, costs one step per entry while nothing changes and allocates
// nothing.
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

// What both lists share: a singly linked list that owns its one-field items (Item, designating
// a Target through the accessor get) and counts its changes. Every link or unlink of an entry,
// and clear, passes through the overrides below and is counted.
template <class Item, class Target, Target (Item::*get)() const>
class Chd_item_list : public Core_slist {
  public:
    CORE_HEAP_OPERATORS
    ~Chd_item_list() override;  // frees every item, not what the items designate

    // Removes and frees every item.
    void clear() override;
    // How often the list was changed so far (walks compare it).
    unsigned long changes() const { return changes_; }

  protected:
    Chd_item_list() = default;
    // An empty list on other's heap; the derived list copies the entries as new items.
    Chd_item_list(Chd_item_list const& other) : Core_slist(other, false) {}
    Chd_item_list& operator=(Chd_item_list const&) = delete;

    // Makes this list hold new items for the targets of other's entries, in order (nothing
    // when other is this list); the items are made by the derived list's append, which picks
    // their heap.
    template <class List>
    void replace_items_with(Chd_item_list const& other, void (List::*append)(Target)) {
        if (this == &other)
            return;
        clear();
        Core_slist_scanner scan(other);
        while (scan.next()) {
            (static_cast<List*>(this)->*append)((static_cast<Item*>(scan.curr())->*get)());
        }
    }
    // Removes and frees the first item designating target; false when there is none.
    bool remove_target(void const* target);
    // The target of entry index (0 = head), or null outside the list.
    Target target_at(long index) const;

    void add_between(Core_list_envelope* prev, Core_list_envelope* next,
                     Core_list_envelope* env) override;
    void remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) override;

  private:
    unsigned long changes_ = 0;
};

class Chd_notify_list
    : public Chd_item_list<Chd_notify_item, Chd_client*, &Chd_notify_item::Chd_notify_client> {
  public:
    CORE_HEAP_OPERATORS
    Chd_notify_list() = default;
    Chd_notify_list(Chd_notify_list const& other);
    Chd_notify_list& operator=(Chd_notify_list const& other);
    ~Chd_notify_list() override;  // frees every item, not the clients

    // Appends a new item for client (the item lives on the library heap).
    void append_client(Chd_client* client);
    // Removes and frees the first item designating client; false when there is none.
    bool remove_client(Chd_client const* client) { return remove_target(client); }
    // The client of entry index (0 = head), or null when index is outside the list. Costs a
    // walk from the head; walks that callbacks may change use Chd_notify_walk.
    Chd_client* client_at(long index) const { return target_at(index); }
    // Dumps every item in list order.
    void dump() const;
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

class Chd_ipc_list
    : public Chd_item_list<Chd_ipc_item, Chd_ipc const*, &Chd_ipc_item::slave_client> {
  public:
    CORE_HEAP_OPERATORS
    Chd_ipc_list() = default;
    Chd_ipc_list(Chd_ipc_list const& other);
    Chd_ipc_list& operator=(Chd_ipc_list const& other);
    ~Chd_ipc_list() override;  // frees every item, not the links

    // Appends a new item for link (the item lives on the global heap).
    void append_slave(Chd_ipc const* link);
    // Removes and frees the first item designating link; false when there is none.
    bool remove_slave(Chd_ipc const* link) { return remove_target(link); }
    // The link of entry index (0 = head), or null when index is outside the list.
    Chd_ipc const* slave_at(long index) const { return target_at(index); }
    // Dumps every item in list order (which writes nothing).
    void dump() const;
};

// A walk of a list by position (entry 0, 1, 2, ...) that stays safe while the entries' callbacks
// change the list. Between changes each step is one link; after a change the walk counts its
// position again from the head. The list must outlive the walk: a caller whose callback may
// destroy the list's owner checks that first and stops.
template <class List, class Item>
class Chd_list_walk {
  public:
    explicit Chd_list_walk(List const& list) : list_(list), scan_(list), seen_(list.changes()) {}

    // Moves to the next position (or to the same one again after repeat()); false at the end.
    bool next() {
        long const target = repeat_ ? index_ : index_ + 1;
        repeat_ = false;
        if (target == index_ + 1 && list_.changes() == seen_) {
            index_ = target;
            item_ = scan_.next() ? static_cast<Item*>(scan_.curr()) : nullptr;
            return item_ != nullptr;
        }
        position(target);
        return item_ != nullptr;
    }
    // The current entry (null at the end).
    Item* item() const { return item_; }
    long index() const { return index_; }
    // True when the list changed since the current entry was reached and another entry now
    // stands at its position: the entry, or one before it, left the list.
    bool current_left() {
        if (list_.changes() == seen_)
            return false;
        Item* const visited = item_;
        position(index_);
        return item_ != visited;
    }
    // Makes the next call of next() visit the current position again (after current_left(),
    // so that the entry that moved up into the position is not skipped).
    void repeat() { repeat_ = true; }

  private:
    void position(long target) {
        scan_.reset();
        item_ = nullptr;
        for (long i = 0; i <= target; ++i) {
            if (!scan_.next()) {
                item_ = nullptr;
                break;
            }
            item_ = static_cast<Item*>(scan_.curr());
        }
        index_ = target;
        seen_ = list_.changes();
    }

    List const& list_;
    Core_slist_scanner scan_;
    unsigned long seen_;
    long index_ = -1;
    Item* item_ = nullptr;
    bool repeat_ = false;
};

using Chd_notify_walk = Chd_list_walk<Chd_notify_list, Chd_notify_item>;
using Chd_ipc_walk = Chd_list_walk<Chd_ipc_list, Chd_ipc_item>;

#endif
