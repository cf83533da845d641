// Lists of counted references, indexed from 0 in insertion order.
//
// Pelk_ref_blist<T> holds Pelk_ref<T> entries (null entries allowed); the list
// owns its counts, so an object stays alive while a list holds it. Ref_blist is
// the list of Pelk_idable__Ref that the object store's callers keep models and
// parts in; typed lists (Pelk_ref_blist<Orvo_ba_mgr>) serve the design data
// layer. Reads outside 0..count()-1 answer the null reference; they never
// touch memory outside the list.
#ifndef PELK_PELK_REF_BLIST_H
#define PELK_PELK_REF_BLIST_H

#include "chd/pelk/pelk_export.h"

#include <vector>

#include "chd/core/core_heap.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_ref.h"

template <class T>
class Pelk_ref_blist {
  public:
    // size: the initial capacity, a hint (room beyond a few thousand entries
    // is not reserved); heap: accepted for the callers' sake (the entries are
    // counted references and are kept on the global allocator).
    explicit Pelk_ref_blist(long size = 10, Core_heap* heap = nullptr) : heap_(heap) {
        long const most = 4096;
        if (size > 0)
            refs_.reserve(static_cast<std::size_t>(size < most ? size : most));
    }
    virtual ~Pelk_ref_blist() = default;
    Pelk_ref_blist(Pelk_ref_blist const&) = default;
    Pelk_ref_blist& operator=(Pelk_ref_blist const&) = default;

    long count() const { return static_cast<long>(refs_.size()); }
    long nitems() const { return count(); }
    bool empty() const { return refs_.empty(); }
    Core_heap* heap() const { return heap_; }

    // Appends r (null allowed) and answers its index.
    long append(Pelk_ref<T> const& r) {
        refs_.push_back(r);
        return count() - 1;
    }
    // The index of the first entry that is the object of r, or -1. A null r
    // finds the first null entry.
    long index_of(Pelk_ref<T> const& r) const {
        for (std::size_t i = 0; i < refs_.size(); ++i) {
            if (refs_[i] == r)
                return static_cast<long>(i);
        }
        return -1;
    }
    long index(Pelk_ref<T> const& r) const { return index_of(r); }
    // The entry at i; the null reference outside the list.
    Pelk_ref<T> index(long i) const { return (*this)[i]; }
    Pelk_ref<T> const& operator[](long i) const {
        static Pelk_ref<T> const none;
        if (i < 0 || i >= count())
            return none;
        return refs_[static_cast<std::size_t>(i)];
    }
    // Replaces the entry at i; i == count() appends; false outside 0..count().
    bool set(long i, Pelk_ref<T> const& r) {
        if (i < 0 || i > count())
            return false;
        if (i == count()) {
            append(r);
        } else {
            refs_[static_cast<std::size_t>(i)] = r;
        }
        return true;
    }
    // Removes the entry at i, moving later entries down; false outside the list.
    bool remove_at(long i) {
        if (i < 0 || i >= count())
            return false;
        refs_.erase(refs_.begin() + i);
        return true;
    }
    void clear() { refs_.clear(); }

    typename std::vector<Pelk_ref<T>>::const_iterator begin() const { return refs_.begin(); }
    typename std::vector<Pelk_ref<T>>::const_iterator end() const { return refs_.end(); }

  private:
    std::vector<Pelk_ref<T>> refs_;
    Core_heap* heap_;
};

class CHD_PELK_EXPORT Ref_blist : public Pelk_ref_blist<Pelk_idable> {
  public:
    explicit Ref_blist(long size = 10, Core_heap* heap = nullptr)
        : Pelk_ref_blist<Pelk_idable>(size, heap) {}
};

#endif
