// Linked lists of untyped entries.
//
// Core_list is the interface; Core_slist a singly linked list and Core_dlist
// a doubly linked one (a Core_slist). Entries are void* pointers held in small
// envelopes allocated on the list's heap; a list owns its envelopes only,
// never what the entries point to. Copy construction (flag true) and
// assignment copy the entry pointers, not what they designate.
//
// Scanners walk a list from its head: next() (or operator()) moves to the
// following entry and returns false at the end; curr() is the current entry
// (null before the first next(), at the end, and right after a removal).
// What a scanner survives:
//   - removing its current entry through itself (list.remove(&scanner)): the
//     scanner stays before the entry that followed, so next() goes on with it;
//   - adding entries (add, append, insert) anywhere, through any scanner or
//     none: the scanner keeps its position (one that has reached the end
//     stays there until reset());
//   - clear(), remove_item, or removing an entry through another scanner:
//     invalidates the scanner unless the entry removed was neither its
//     current entry nor the one before it; reset() makes it usable again.
// A scanner must not outlive its list.
//
// Derived lists: every entry added (add, append, insert, assignment) is linked
// through the virtual add_between, and every single entry removed (remove,
// remove_item) is unlinked through remove_from_between, so an override of
// the two sees every change; clear() releases all envelopes without them.
// Every envelope comes from allocate_envelope and goes back through
// release_envelope.
#ifndef CORE_CORE_LIST_H
#define CORE_CORE_LIST_H

#include "chd/core/core_export.h"

#include "chd/core/core_heap.h"

class Core_list;
class Core_slist;

struct CHD_CORE_EXPORT Core_list_envelope {
    Core_list_envelope* next;
    void* item;
};

struct CHD_CORE_EXPORT Core_dlist_envelope : Core_list_envelope {
    Core_dlist_envelope* prev;
};

class CHD_CORE_EXPORT Core_list_scanner {
  public:
    CORE_HEAP_OPERATORS
    virtual ~Core_list_scanner() = default;
    virtual void reset() = 0;        // back before the first entry
    virtual bool next() = 0;         // to the next entry; false at the end
    virtual void* curr() const = 0;  // the current entry, or null
    bool operator()() { return next(); }
};

class CHD_CORE_EXPORT Core_list {
  public:
    CORE_HEAP_OPERATORS
    virtual ~Core_list() = default;
    virtual Core_heap* heap() const = 0;
    virtual long nitems() const = 0;
    virtual void clear() = 0;              // removes every entry
    virtual Core_list* clone() const = 0;  // a new list (on the same heap) with the same entries
    virtual Core_list_scanner* new_scanner() const = 0;  // caller deletes it
    virtual void add(void* item) = 0;                    // appends at the end
    // Adds after the scanner's current entry; at the end when the scanner is
    // null or has no current entry. The list form adds all of other's entries in order.
    virtual void append(Core_list const& other, Core_list_scanner* scanner) = 0;
    virtual void append(void* item, Core_list_scanner* scanner) = 0;
    // Adds before the scanner's current entry; at the head when the scanner
    // is null or has no current entry.
    virtual void insert(Core_list const& other, Core_list_scanner* scanner) = 0;
    virtual void insert(void* item, Core_list_scanner* scanner) = 0;
    // Removes the scanner's current entry and returns it (null when the
    // scanner has none or belongs to another list).
    virtual void* remove(Core_list_scanner* scanner) = 0;

    // Replaces the entries by other's entry pointers.
    Core_list& operator=(Core_list const& other);

  protected:
    Core_list() = default;
    Core_list(Core_list const&) = default;
};

class CHD_CORE_EXPORT Core_slist_scanner : public Core_list_scanner {
  public:
    explicit Core_slist_scanner(Core_slist const& list) : list_(&list) {}
    explicit Core_slist_scanner(Core_slist const* list) : list_(list) {}
    void reset() override;
    // Inline (below the list): the walks of the change queue take one step per callback.
    bool next() override;
    void* curr() const override { return cur_ ? cur_->item : nullptr; }

  private:
    friend class Core_slist;
    friend class Core_dlist;
    Core_slist const* list_;
    Core_list_envelope* prev_ = nullptr;  // envelope before the position
    Core_list_envelope* cur_ = nullptr;   // current envelope, or null
    bool started_ = false;
    bool at_end_ = false;
};

class CHD_CORE_EXPORT Core_slist : public Core_list {
  public:
    explicit Core_slist(Core_heap* heap = nullptr);  // envelopes on heap (null: global)
    // copy_entries true copies other's entry pointers; false gives an empty
    // list on other's heap.
    Core_slist(Core_slist const& other, bool copy_entries);
    Core_slist(Core_slist const& other) : Core_slist(other, true) {}
    Core_slist& operator=(Core_slist const& other);
    ~Core_slist() override;

    Core_heap* heap() const override { return heap_; }
    long nitems() const override { return count_; }
    void clear() override;
    Core_list* clone() const override;
    Core_list_scanner* new_scanner() const override;
    void add(void* item) override;
    void append(Core_list const& other, Core_list_scanner* scanner) override;
    void append(void* item, Core_list_scanner* scanner) override;
    void insert(Core_list const& other, Core_list_scanner* scanner) override;
    void insert(void* item, Core_list_scanner* scanner) override;
    void* remove(Core_list_scanner* scanner) override;

    void* first() const { return head_ ? head_->item : nullptr; }
    // The first envelope (null when empty), for walks that step from envelope to envelope
    // (env->next read after any change made at env, as a scanner would).
    Core_list_envelope const* head_envelope() const { return head_; }
    void* last() const { return tail_ ? tail_->item : nullptr; }
    // Removes the first entry equal to item; false when there is none.
    bool remove_item(void* item);
    bool contains(void* item) const;

  protected:
    virtual Core_list_envelope* allocate_envelope(void* item);
    // Links env after pos (at the head when pos is null).
    virtual void add_after(Core_list_envelope* pos, Core_list_envelope* env);
    // Links env before pos (at the end when pos is null).
    virtual void add_before(Core_list_envelope* pos, Core_list_envelope* env);
    // Links env between prev (null: head side) and its successor next.
    virtual void add_between(Core_list_envelope* prev, Core_list_envelope* next,
                             Core_list_envelope* env);
    // Unlinks env, whose predecessor is prev (null when env is the head).
    virtual void remove_from_between(Core_list_envelope* prev, Core_list_envelope* env);

    Core_list_envelope* head() const { return head_; }
    Core_list_envelope* tail() const { return tail_; }
    Core_list_envelope* predecessor(Core_list_envelope* env) const;
    // Frees an envelope from allocate_envelope once it is unlinked (a derived list that keeps
    // its envelopes inside its items frees nothing here).
    virtual void release_envelope(Core_list_envelope* env);

  private:
    friend class Core_slist_scanner;
    Core_slist_scanner* own_scanner(Core_list_scanner* scanner) const;

    Core_heap* heap_;
    Core_list_envelope* head_ = nullptr;
    Core_list_envelope* tail_ = nullptr;
    long count_ = 0;
};

inline bool Core_slist_scanner::next() {
    if (at_end_ || !list_) {
        return false;
    }
    Core_list_envelope* cand;
    if (!started_) {
        started_ = true;
        prev_ = nullptr;
        cand = list_->head_;
    } else if (cur_) {
        prev_ = cur_;
        cand = cur_->next;
    } else {
        // Right after a removal: go on with the entry that now follows prev_.
        cand = prev_ ? prev_->next : list_->head_;
    }
    cur_ = cand;
    if (!cand) {
        at_end_ = true;
        return false;
    }
    return true;
}

class CHD_CORE_EXPORT Core_dlist : public Core_slist {
  public:
    explicit Core_dlist(Core_heap* heap = nullptr) : Core_slist(heap) {}
    Core_dlist(Core_dlist const& other, bool copy_entries);
    Core_dlist(Core_dlist const& other) : Core_dlist(other, true) {}
    Core_dlist& operator=(Core_dlist const& other);
    ~Core_dlist() override;

    Core_list* clone() const override;

  protected:
    Core_list_envelope* allocate_envelope(void* item) override;
    void add_after(Core_list_envelope* pos, Core_list_envelope* env) override;
    void add_before(Core_list_envelope* pos, Core_list_envelope* env) override;
    void add_between(Core_list_envelope* prev, Core_list_envelope* next,
                     Core_list_envelope* env) override;
    void remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) override;
};

#endif
