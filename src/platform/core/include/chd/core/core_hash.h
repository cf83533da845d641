// Hash tables with chained buckets.
//
// Core_hashtable maps untyped keys to untyped values; Core_strtable is the
// same for NUL-terminated string keys. The table stores the key and value
// pointers as given and owns only its bucket array and entry records; key
// texts and values belong to the caller (e.g. keys on a Core_cheap that is
// cleared together with the table). Scanning (Core_hashscan) visits buckets in
// index order and, within a bucket, entries in insertion order, so the order
// is the same for the same sequence of insertions. Inserting or clearing
// during a scan invalidates the scan (reset() makes it usable again).
#ifndef CORE_CORE_HASH_H
#define CORE_CORE_HASH_H

#include "chd/core/core_export.h"

#include "chd/core/core_heap.h"

// Hash of a NUL-terminated string (null hashes as ""). Stable across runs.
CHD_CORE_EXPORT unsigned long hash_str1(char const* key);

class CHD_CORE_EXPORT Core_hashtable {
  public:
    CORE_HEAP_OPERATORS
    using Hash_fn = unsigned long (*)(void const* key);
    using Compare_fn = int (*)(void const* a, void const* b);  // 0 when equal

    static constexpr long MAX_BUCKETS = 1L << 20;

    // buckets chains, clipped to 1..MAX_BUCKETS; a null hash hashes the key
    // as a string.
    // The bucket array goes on bucket_heap and entries on entry_heap (null:
    // the global heap).
    Core_hashtable(long buckets, Hash_fn hash, Core_heap* bucket_heap = nullptr,
                   Core_heap* entry_heap = nullptr);
    virtual ~Core_hashtable();
    Core_hashtable(Core_hashtable const&) = delete;
    Core_hashtable& operator=(Core_hashtable const&) = delete;

    // Adds (key, value) at the end of its bucket. With a comparison, an entry
    // whose key compares equal has its value replaced instead and false is
    // returned. Without one (null) the entry is always added, duplicates
    // included, in constant time; returns true.
    bool insert(void const* key, void* value, Compare_fn compare);
    // The first entry (in scan order of its bucket) whose key compares equal;
    // with a null comparison keys are compared as pointers.
    bool lookup(void const* key, void*& value, Compare_fn compare) const;
    void* find(void const* key, Compare_fn compare) const;
    // Removes the first equal entry; false when none.
    bool remove(void const* key, Compare_fn compare);
    void clear();  // removes every entry; the table stays usable

    long count() const { return count_; }
    long buckets() const { return nbuckets_; }

  protected:
    // A string hash used instead of the Hash_fn when set (string tables).
    unsigned long (*str_hash_)(char const* key) = nullptr;

    // Equality with a context (the caller's comparison function).
    using Equal_fn = bool (*)(void const* a, void const* b, void const* ctx);
    bool insert_with(void const* key, void* value, Equal_fn equal, void const* ctx);
    bool lookup_with(void const* key, void*& value, Equal_fn equal, void const* ctx) const;
    bool remove_with(void const* key, Equal_fn equal, void const* ctx);

  private:
    friend class Core_hashscan;
    struct Entry {
        Entry* next;
        void const* key;
        void* value;
    };
    Entry** slot_of(void const* key) const;

    long nbuckets_;
    Hash_fn hash_;
    Core_heap* bucket_heap_;
    Core_heap* entry_heap_;
    Entry** buckets_;
    Entry** tails_;  // the last entry of each bucket (null when empty)
    long count_ = 0;
    // The range of buckets that entries went into since the last clear (empty: lowest above
    // highest); clear and scans look only there.
    long lowest_used_ = 0;
    long highest_used_ = -1;
};

class CHD_CORE_EXPORT Core_strtable : public Core_hashtable {
  public:
    using Str_compare_fn = int (*)(char const* a, char const* b);
    using Str_hash_fn = unsigned long (*)(char const* key);

    // A table hashing with hash (null: hash_str1), e.g. Core_strtable(131, hash_str1).
    explicit Core_strtable(long buckets, Str_hash_fn hash = nullptr,
                           Core_heap* bucket_heap = nullptr, Core_heap* entry_heap = nullptr);

    // compare null: always add (duplicates kept). Keys are not copied.
    bool insert(char const* key, void* value, Str_compare_fn compare);
    // Lookups compare key texts (strcmp).
    bool lookup(char const* key, void*& value) const;
    void* find(char const* key) const;
    bool remove(char const* key);

    static unsigned long hash(void const* key) { return hash_str1(static_cast<char const*>(key)); }
    static int compare_text(void const* a, void const* b);
};

// Walks every entry of a table: while (scan.next()) use scan.key(), scan.value().
class CHD_CORE_EXPORT Core_hashscan {
  public:
    CORE_HEAP_OPERATORS
    explicit Core_hashscan(Core_hashtable const& table);
    explicit Core_hashscan(Core_hashtable const* table);

    void reset();
    bool next();  // to the next entry; false after the last
    bool operator()() { return next(); }
    void const* key() const { return cur_ ? cur_->key : nullptr; }
    char const* str_key() const { return static_cast<char const*>(key()); }
    void* value() const { return cur_ ? cur_->value : nullptr; }

  private:
    Core_hashtable const* table_;
    long bucket_ = -1;
    Core_hashtable::Entry* cur_ = nullptr;
    bool done_ = false;
};

#endif
