/*
 * Chained hash tables over plain pointers, with a variant keyed by text and a scanner that walks
 * either. The public calls choose an equality test and hand it to the shared insert_with,
 * lookup_with and remove_with, which reach a bucket through slot_of. Chain heads, chain tails and
 * the range of used buckets must agree, because clear and the scanner rely on the range and
 * insertion relies on the tails. Keys are stored as pointers, so a key must stay valid as long as
 * its entry.
 */
#include "chd/core/core_hash.h"

#include <cstring>

unsigned long hash_str1(char const* key) {
    // FNV-1a, 64-bit: cheap, well spread, and the same on every run.
    unsigned long h = 14695981039346656037ul;
    // Null hashes like the empty string, which fits compare_text treating the two as equal.
    if (!key) {
        return h;
    }
    for (; *key; ++key) {
        // Without the cast, a byte such as 0xE9 would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        h ^= static_cast<unsigned char>(*key);
        h *= 1099511628211ul;
    }
    return h;
}

namespace {

struct Compare_ctx {
    Core_hashtable::Compare_fn compare;
};

bool equal_by_compare(void const* a, void const* b, void const* ctx) {
    return static_cast<Compare_ctx const*>(ctx)->compare(a, b) == 0;
}

bool equal_by_pointer(void const* a, void const* b, void const*) {
    return a == b;
}

bool equal_by_text(void const* a, void const* b, void const*) {
    return Core_strtable::compare_text(a, b) == 0;
}

struct Str_compare_ctx {
    Core_strtable::Str_compare_fn compare;
};

bool equal_by_str_compare(void const* a, void const* b, void const* ctx) {
    auto const* c = static_cast<Str_compare_ctx const*>(ctx);
    return c->compare(static_cast<char const*>(a), static_cast<char const*>(b)) == 0;
}

}  // namespace

// At least one bucket is kept so that the modulo in slot_of never divides by zero: a request for 0
// or -5 gives 1.
Core_hashtable::Core_hashtable(long buckets, Hash_fn hash, Core_heap* bucket_heap,
                               Core_heap* entry_heap)
    : nbuckets_(buckets < 1 ? 1 : buckets > MAX_BUCKETS ? MAX_BUCKETS : buckets),
      hash_(hash ? hash : &Core_strtable::hash),
      bucket_heap_(bucket_heap ? bucket_heap : Core_heap::global_heap()),
      entry_heap_(entry_heap ? entry_heap : Core_heap::global_heap()) {
    std::size_t size = sizeof(Entry*) * static_cast<std::size_t>(nbuckets_);
    buckets_ = static_cast<Entry**>(qel_new(size, bucket_heap_));
    std::memset(buckets_, 0, size);
    tails_ = static_cast<Entry**>(qel_new(size, bucket_heap_));
    std::memset(tails_, 0, size);
    // One past the last index means no bucket is used yet, so whichever bucket is filled first
    // lowers it.
    lowest_used_ = nbuckets_;
}

Core_hashtable::~Core_hashtable() {
    clear();
    qel_delete(tails_);
    qel_delete(buckets_);
}

Core_hashtable::Entry** Core_hashtable::slot_of(void const* key) const {
    // A text hash, once set, wins over the general one. With 10 buckets, a hash of 23 lands in
    // bucket 3.
    unsigned long h = str_hash_ ? str_hash_(static_cast<char const*>(key)) : hash_(key);
    return &buckets_[h % static_cast<unsigned long>(nbuckets_)];
}

// A null equal skips the search and may add a duplicate; a lookup then meets the oldest one first.
// When a match is found only its value changes, and the entry goes on pointing to the earlier key.
bool Core_hashtable::insert_with(void const* key, void* value, Equal_fn equal, void const* ctx) {
    Entry** slot = slot_of(key);
    if (equal) {
        for (Entry* e = *slot; e; e = e->next) {
            if (equal(key, e->key, ctx)) {
                e->value = value;
                return false;
            }
        }
    }
    auto* e = static_cast<Entry*>(qel_new(sizeof(Entry), entry_heap_));
    e->next = nullptr;
    e->key = key;
    e->value = value;
    // At the end of the chain, so scans keep insertion order; the bucket's
    // last entry is kept, so an insertion without comparison costs the same
    // however long the chain is.
    Entry*& tail = tails_[slot - buckets_];
    if (tail)
        tail->next = e;
    else
        *slot = e;
    tail = e;
    ++count_;
    long const bucket = static_cast<long>(slot - buckets_);
    // Insertion only widens the range, so filling bucket 7 and then bucket 3 gives 3 to 7. Removal
    // does not narrow it.
    if (bucket < lowest_used_)
        lowest_used_ = bucket;
    if (bucket > highest_used_)
        highest_used_ = bucket;
    return true;
}

bool Core_hashtable::lookup_with(void const* key, void*& value, Equal_fn equal,
                                 void const* ctx) const {
    for (Entry* e = *slot_of(key); e; e = e->next) {
        if (equal(key, e->key, ctx)) {
            value = e->value;
            return true;
        }
    }
    return false;
}

bool Core_hashtable::remove_with(void const* key, Equal_fn equal, void const* ctx) {
    Entry** slot = slot_of(key);
    Entry* before = nullptr;
    // link is the address of the pointer that leads to the entry, so the head and a later entry
    // are unlinked the same way.
    for (Entry** link = slot; *link; before = *link, link = &(*link)->next) {
        if (equal(key, (*link)->key, ctx)) {
            Entry* e = *link;
            *link = e->next;
            // Otherwise the next insertion would write through a freed tail. before is null when
            // the chain becomes empty.
            if (tails_[slot - buckets_] == e)
                tails_[slot - buckets_] = before;
            qel_delete(e);
            --count_;
            return true;
        }
    }
    return false;
}

bool Core_hashtable::insert(void const* key, void* value, Compare_fn compare) {
    // Null here means no search for an equal key, while lookup and remove take it to mean
    // comparing the pointers themselves.
    if (!compare) {
        return insert_with(key, value, nullptr, nullptr);
    }
    Compare_ctx ctx{compare};
    return insert_with(key, value, equal_by_compare, &ctx);
}

bool Core_hashtable::lookup(void const* key, void*& value, Compare_fn compare) const {
    if (!compare) {
        return lookup_with(key, value, equal_by_pointer, nullptr);
    }
    Compare_ctx ctx{compare};
    return lookup_with(key, value, equal_by_compare, &ctx);
}

// Null can mean a missing key or a stored null; lookup tells the two apart.
void* Core_hashtable::find(void const* key, Compare_fn compare) const {
    void* value = nullptr;
    lookup(key, value, compare);
    return value;
}

bool Core_hashtable::remove(void const* key, Compare_fn compare) {
    if (!compare) {
        return remove_with(key, equal_by_pointer, nullptr);
    }
    Compare_ctx ctx{compare};
    return remove_with(key, equal_by_compare, &ctx);
}

void Core_hashtable::clear() {
    // Only the buckets entries went into since the last clear: a table of many buckets that
    // holds a few entries (a table per operation) is cleared in time of its entries.
    for (long i = lowest_used_; i <= highest_used_; ++i) {
        Entry* e = buckets_[i];
        while (e) {
            Entry* next = e->next;
            qel_delete(e);
            e = next;
        }
        buckets_[i] = nullptr;
        tails_[i] = nullptr;
    }
    count_ = 0;
    lowest_used_ = nbuckets_;
    highest_used_ = -1;
}

// ---- Core_strtable

Core_strtable::Core_strtable(long buckets, Str_hash_fn hash, Core_heap* bucket_heap,
                             Core_heap* entry_heap)
    : Core_hashtable(buckets, &Core_strtable::hash, bucket_heap, entry_heap) {
    str_hash_ = hash ? hash : &hash_str1;
}

int Core_strtable::compare_text(void const* a, void const* b) {
    char const* x = a ? static_cast<char const*>(a) : "";
    char const* y = b ? static_cast<char const*>(b) : "";
    return std::strcmp(x, y);
}

// The comparison serves this insertion only; lookup and remove go by the text. Keys it calls equal
// must also hash alike, or the search may look in the wrong bucket.
bool Core_strtable::insert(char const* key, void* value, Str_compare_fn compare) {
    if (!compare) {
        return insert_with(key, value, nullptr, nullptr);
    }
    Str_compare_ctx ctx{compare};
    return insert_with(key, value, equal_by_str_compare, &ctx);
}

bool Core_strtable::lookup(char const* key, void*& value) const {
    return lookup_with(key, value, equal_by_text, nullptr);
}

void* Core_strtable::find(char const* key) const {
    void* value = nullptr;
    lookup(key, value);
    return value;
}

bool Core_strtable::remove(char const* key) {
    return remove_with(key, equal_by_text, nullptr);
}

// ---- Core_hashscan

Core_hashscan::Core_hashscan(Core_hashtable const& table) : table_(&table) {}

Core_hashscan::Core_hashscan(Core_hashtable const* table) : table_(table) {}

void Core_hashscan::reset() {
    bucket_ = -1;
    cur_ = nullptr;
    done_ = false;
}

bool Core_hashscan::next() {
    if (done_ || !table_) {
        return false;
    }
    if (cur_ && cur_->next) {
        cur_ = cur_->next;
        return true;
    }
    // With the lowest used bucket at 5, bucket_ becomes 4 and the increment below starts at 5.
    if (bucket_ < table_->lowest_used_ - 1)
        bucket_ = table_->lowest_used_ - 1;  // no entry below
    for (++bucket_; bucket_ <= table_->highest_used_; ++bucket_) {
        if (table_->buckets_[bucket_]) {
            cur_ = table_->buckets_[bucket_];
            return true;
        }
    }
    cur_ = nullptr;
    // Further calls return false until reset, even if entries are added meanwhile.
    done_ = true;
    return false;
}
