/*
 * An array of untyped pointers that grows on demand: indexing a non-const list past its end
 * extends it with nulls, while the same index on a const list answers null and changes nothing.
 * last_ is the index of the last entry, -1 when empty, and the block in items_ may hold more room
 * than that. The list frees its block but not what the entries point to, so a copy shares those
 * objects with its source.
 */
#include "chd/core/core_blist.h"

#include <cstring>

// The block is allocated on the first entry: many lists stay empty for their whole life.
Core_blist::Core_blist(long capacity, Core_heap* heap)
    : heap_(heap ? heap : Core_heap::global_heap()),
      capacity_(capacity < 1 ? 1 : capacity > MAX_INITIAL_CAPACITY ? MAX_INITIAL_CAPACITY : capacity) {}

Core_blist::Core_blist(Core_blist const& other)
    : heap_(other.heap_), capacity_(other.capacity_ < 1 ? 1 : other.capacity_) {
    if (other.count() > 0)
        grow(other.count());
    for (long i = 0; i < other.count(); ++i) {
        items_[i] = other.items_[i];
    }
    last_ = other.last_;
}

Core_blist& Core_blist::operator=(Core_blist const& other) {
    if (this == &other) {
        return *this;
    }
    if (other.count() > 0)
        grow(other.count());
    for (long i = 0; i < other.count(); ++i) {
        items_[i] = other.items_[i];
    }
    last_ = other.last_;
    return *this;
}

Core_blist::~Core_blist() {
    qel_delete(items_);
}

void Core_blist::grow(long needed) {
    if (items_ != nullptr && needed <= capacity_) {
        return;
    }
    // The first block has the capacity asked for at construction; later ones double.
    long capacity = items_ == nullptr ? capacity_ : capacity_ * 2;
    // Doubling may not reach a far index: with capacity 4, index 4 needs 5 and gets 8, but index
    // 20 needs 21 and gets 21.
    if (capacity < needed) {
        capacity = needed;
    }
    if (capacity < 1) {
        capacity = 1;
    }
    auto** items =
        static_cast<void**>(qel_new(sizeof(void*) * static_cast<std::size_t>(capacity), heap_));
    for (long i = 0; i < count(); ++i) {
        items[i] = items_[i];
    }
    qel_delete(items_);
    items_ = items;
    capacity_ = capacity;
}

void*& Core_blist::operator[](long i) {
    if (i < 0 || i > MAX_INDEX) {
        // A refused index must still yield a reference; scratch_ is nulled each time so that an
        // earlier stray write is not read back.
        scratch_ = nullptr;
        return scratch_;
    }
    if (i > last_) {
        grow(i + 1);
        // Slots past last_ can still hold old entries after clear() or remove_at(), so the gap is
        // nulled before it becomes visible.
        for (long j = last_ + 1; j <= i; ++j) {
            items_[j] = nullptr;
        }
        last_ = i;
    }
    return items_[i];
}

void* Core_blist::operator[](long i) const {
    if (i < 0 || i > last_) {
        return nullptr;
    }
    return items_[i];
}

long Core_blist::squeeze() {
    long kept = 0;
    for (long i = 0; i <= last_; ++i) {
        if (items_[i]) {
            items_[kept++] = items_[i];
        }
    }
    last_ = kept - 1;
    return kept;
}

long Core_blist::index_of(void const* item) const {
    for (long i = 0; i <= last_; ++i) {
        if (items_[i] == item) {
            return i;
        }
    }
    return -1;
}

bool Core_blist::remove_at(long i) {
    if (i < 0 || i > last_) {
        return false;
    }
    for (long j = i; j < last_; ++j) {
        items_[j] = items_[j + 1];
    }
    --last_;
    return true;
}

void Core_blist::clear() {
    last_ = -1;
}
