// Block list: a growable array of untyped pointers.
//
// Entries are void* kept in one block on the list's heap; the list owns the
// block, never what the entries point to. Indexing the entry just past the
// end appends it, which is how callers add: list[list.count()] = p.
#ifndef CORE_CORE_BLIST_H
#define CORE_CORE_BLIST_H

#include "chd/core/core_export.h"

#include "chd/core/core_heap.h"

class CHD_CORE_EXPORT Core_blist {
  public:
    CORE_HEAP_OPERATORS
    static constexpr long DEFAULT_CAPACITY = 10;
    static constexpr long MAX_INDEX = (1L << 28) - 1;
    static constexpr long MAX_INITIAL_CAPACITY = 1L << 16;

    // An empty list with room for capacity entries before it first grows
    // (clipped to 1..MAX_INITIAL_CAPACITY: it is only a hint); the block
    // lives on heap (null: the global heap).
    explicit Core_blist(long capacity = DEFAULT_CAPACITY, Core_heap* heap = nullptr);
    Core_blist(Core_blist const& other);  // copies the entry pointers, on other's heap
    Core_blist& operator=(Core_blist const& other);
    virtual ~Core_blist();

    // Entry i. i == count() appends a null entry and returns it; i > count()
    // first appends null entries up to i. A negative i or one above MAX_INDEX
    // is a caller error: it changes nothing and returns a scratch slot that
    // the list never reads.
    void*& operator[](long i);
    // Entry i, or null when i is out of range.
    void* operator[](long i) const;
    void* at(long i) const { return (*this)[i]; }

    long count() const { return last_ + 1; }
    long last() const { return last_; }  // index of the last entry, -1 when empty
    bool empty() const { return last_ < 0; }
    long capacity() const { return capacity_; }
    Core_heap* heap() const { return heap_; }

    void add(void* item) { (*this)[count()] = item; }
    // Removes the null entries, keeping the order of the others; returns the new count.
    long squeeze();
    // Index of the first entry equal to item, or -1.
    long index_of(void const* item) const;
    // Removes entry i, moving the later ones down; false when out of range.
    bool remove_at(long i);
    void clear();  // no entries; keeps the block

  private:
    void grow(long needed);

    Core_heap* heap_;
    void** items_ = nullptr;
    long capacity_ = 0;
    long last_ = -1;
    void* scratch_ = nullptr;
};

#endif
