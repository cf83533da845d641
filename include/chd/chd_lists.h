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
// remove_client / remove_slave (or a scanner and Core_slist::remove, freeing the item with
// delete). An entry is one block holding the item and its place in the list: it leaves in
// constant time, and a client's first entry in a list is found among the client's own entries,
// without a search. A list's entries come from its own pool (Core_pool) on the item's heap, so
// they lie side by side in registration order and cost no block header each.
//
// Walks that run callbacks, which may add or remove entries of the list being walked, use
// Chd_notify_walk / Chd_ipc_walk: a list knows the walks under way on it, and when an entry is
// unlinked, a walk standing on it steps back to the entry before it. So a walk never follows a
// freed entry, visits every entry still in the list exactly once and in order (whichever
// entries left meanwhile), reaches entries appended meanwhile, costs one step per entry and
// allocates nothing.
#ifndef CHD_CHD_LISTS_H
#define CHD_CHD_LISTS_H

#include "chd/chd_export.h"

#include "chd/core/core_heap.h"
#include "chd/core/core_list.h"

class Chd_client;
class Chd_ipc;

// One client of a notify list; does not own the client.
class CHD_EXPORT Chd_notify_item {
  public:
    CORE_HEAP_OPERATORS
    explicit Chd_notify_item(Chd_client* client) : Chd_notify_client_(client) {}
    Chd_notify_item(Chd_notify_item const&) = default;
    Chd_notify_item& operator=(Chd_notify_item const&) = default;
    ~Chd_notify_item() {}

    Chd_client* Chd_notify_client() const { return Chd_notify_client_; }
    // Writes "client_p:", the client's address and "\n" to the output sink.
    void dump() const;

  private:
    Chd_client* Chd_notify_client_;
};

template <class List, class Item>
class Chd_list_walk;

// A walk's place in a list, kept up to date by the list (see Chd_list_walk).
struct CHD_EXPORT Chd_walk_place {
    Core_list_envelope* at = nullptr;  // the entry visited last (null: before the first)
    bool left = false;                 // that entry has left the list since it was visited
    bool list_gone = false;            // the list was destroyed under the walk
    Chd_walk_place* next = nullptr;    // the list's other walks
};

// One entry of a list: the item, the list's envelope and the entry's place, in one pooled block
// of the item's heap. The item comes first, so the block is the item's (deleting the item frees the
// entry). The list holding an entry is its pool's owner (Core_pool::owner_of), not a field.
template <class Item>
struct Chd_list_entry {
    Item item;
    Core_list_envelope env;
    Core_list_envelope* prev;      // the envelope before env in its list (null at the head)
    Chd_list_entry* target_next;   // the next older entry designating the same client
};

// Where a client keeps the newest of its entries (defined with the lists).
struct CHD_EXPORT Chd_notify_chain {
    static void*& head(Chd_client* client);
};

// What both lists share: a singly linked list that owns its one-field items (Item, designating
// a Target through the accessor get), counts its changes and keeps the walks under way on it in
// place. Every link or unlink of an entry, and clear, passes through the overrides below.
//
// Items made by the list (append) are entries of one block each that know their place, so an
// entry leaves in constant time. A client knows its entries in all notify lists (newest first),
// so finding a client's first entry costs a look at that client's few entries, not a search of
// the list. Items added through the base list's own operations get envelopes of their own and
// are searched for, as before.
template <class Item, class Target, Target (Item::*get)() const>
class CHD_EXPORT Chd_item_list : public Core_slist {
  public:
    CORE_HEAP_OPERATORS
    using Entry = Chd_list_entry<Item>;
    ~Chd_item_list() override;  // frees every item, not what the items designate

    // Removes and frees every item.
    void clear() override;
    // How often the list was changed so far: a walk that keeps a copy of the order compares it to
    // notice any change, even one that leaves the size and the last entry as they were.
    unsigned long changes() const { return changes_; }

  protected:
    Chd_item_list() { pool_.set_owner(this); }
    // An empty list on other's heap; the derived list copies the entries as new items.
    Chd_item_list(Chd_item_list const& other) : Core_slist(other, false) { pool_.set_owner(this); }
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
    // Appends a new entry for target, in one block on heap.
    void append_entry(Target target, Core_heap* heap);
    // Removes and frees the first item designating target; false when there is none.
    bool remove_target(void const* target);
    // Unlinks entry e of this list and frees it.
    void remove_entry(Entry* e);
    // The list holding the chained entry e.
    static Chd_item_list* owner_of(Entry const* e) {
        return static_cast<Chd_item_list*>(const_cast<void*>(Core_pool::owner_of(e)));
    }
    // The target of entry index (0 = head), or null outside the list.
    Target target_at(long index) const;

    Core_list_envelope* allocate_envelope(void* item) override;
    void release_envelope(Core_list_envelope* env) override;
    void add_between(Core_list_envelope* prev, Core_list_envelope* next,
                     Core_list_envelope* env) override;
    void remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) override;

  private:
    template <class List, class I>
    friend class Chd_list_walk;
    void attach_walk(Chd_walk_place* place) const;
    void detach_walk(Chd_walk_place* place) const;
    Core_list_envelope* first_envelope() const { return head(); }

    // The entry whose envelope env is, or null for an envelope of its own.
    static Entry* entry_of(Core_list_envelope* env);
    // Joins / leaves the chain of entries of the entry's client (notify lists only).
    void chain(Entry* e);
    void unchain(Entry* e);
    // The first entry of target by a search from the head (items of the base list included).
    bool remove_target_by_search(void const* target);

    // The list's entries, side by side in chunks of the item's heap (a walk reads them in
    // order); an entry is still freed as its item, with delete.
    Core_pool pool_{sizeof(Entry), alignof(Entry)};
    unsigned long changes_ = 0;
    long foreign_ = 0;               // items with envelopes of their own
    Entry* adding_ = nullptr;        // the entry append_entry is linking
    mutable Chd_walk_place* walks_ = nullptr;  // the walks under way, newest first
};

class CHD_EXPORT Chd_notify_list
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
    // Removes and frees every entry of client in every notify list (a client being destroyed).
    static void forget_client(Chd_client* client);
};

// One slave link of the master's list; does not own the link.
class CHD_EXPORT Chd_ipc_item {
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

class CHD_EXPORT Chd_ipc_list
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

// A walk of a list in order that stays safe while the entries' callbacks change the list: an
// entry unlinked while the walk stands on it moves the walk back to the entry before it, so the
// next step reaches whatever follows now. Entries still in the list are each visited once, and
// entries appended before the walk ends are visited too. The walk may outlive its list (a
// callback destroyed the list's owner): it then ends, and touches nothing.
template <class List, class Item>
class Chd_list_walk {
  public:
    explicit Chd_list_walk(List const& list) : list_(list) { list_.attach_walk(&place_); }
    ~Chd_list_walk() {
        if (!place_.list_gone)
            list_.detach_walk(&place_);
    }
    Chd_list_walk(Chd_list_walk const&) = delete;
    Chd_list_walk& operator=(Chd_list_walk const&) = delete;

    // Moves to the next entry; false at the end (or once the list is gone).
    bool next() {
        item_ = nullptr;
        if (place_.list_gone)
            return false;
        Core_list_envelope* env = place_.at != nullptr ? place_.at->next : list_.first_envelope();
        if (env == nullptr)
            return false;
        place_.at = env;
        place_.left = false;
        item_ = static_cast<Item*>(env->item);
        return true;
    }
    // The current entry (null at the end, and once it has left the list).
    Item* item() const { return place_.left ? nullptr : item_; }
    // True when the current entry has left the list since next() reached it.
    bool current_left() const { return place_.left; }
    // True once the list was destroyed under the walk (nothing of it may be touched then).
    bool list_gone() const { return place_.list_gone; }

  private:
    List const& list_;
    Chd_walk_place place_;
    Item* item_ = nullptr;
};

using Chd_notify_walk = Chd_list_walk<Chd_notify_list, Chd_notify_item>;
using Chd_ipc_walk = Chd_list_walk<Chd_ipc_list, Chd_ipc_item>;

#endif
