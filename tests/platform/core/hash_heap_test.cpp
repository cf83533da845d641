#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chd/core/core.h"

namespace {

int cmp(char const* a, char const* b) {
    return std::strcmp(a, b);
}

std::vector<std::string> scan_keys(Core_hashtable const& t) {
    std::vector<std::string> out;
    Core_hashscan s(t);
    while (s.next()) {
        out.push_back(s.str_key());
    }
    return out;
}

TEST(Core_strtable, InsertLookupScanAndClear) {
    Core_strtable t(131);
    int values[4];
    EXPECT_TRUE(t.insert("/TOP/I1", &values[0], cmp));
    EXPECT_TRUE(t.insert("/TOP/I2", &values[1], cmp));
    EXPECT_TRUE(t.insert("/TOP/N$3", &values[2], nullptr));
    EXPECT_EQ(t.count(), 3);
    EXPECT_EQ(t.buckets(), 131);

    std::string key = "/TOP/I2";  // lookups compare texts, not pointers
    EXPECT_EQ(t.find(key.c_str()), &values[1]);
    void* v = nullptr;
    EXPECT_TRUE(t.lookup("/TOP/N$3", v));
    EXPECT_EQ(v, &values[2]);
    EXPECT_FALSE(t.lookup("/TOP/I9", v));
    EXPECT_EQ(t.find("/TOP/I9"), nullptr);

    // With a comparison an equal key replaces the value.
    EXPECT_FALSE(t.insert("/TOP/I1", &values[3], cmp));
    EXPECT_EQ(t.count(), 3);
    EXPECT_EQ(t.find("/TOP/I1"), &values[3]);
    // Without one duplicates are kept (a second build adds entries again).
    EXPECT_TRUE(t.insert("/TOP/I1", &values[0], nullptr));
    EXPECT_EQ(t.count(), 4);

    std::vector<std::string> keys = scan_keys(t);
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "/TOP/I1"), 2);

    EXPECT_TRUE(t.remove("/TOP/I2"));
    EXPECT_FALSE(t.remove("/TOP/I2"));
    EXPECT_EQ(t.count(), 3);
    t.clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_TRUE(scan_keys(t).empty());
    EXPECT_TRUE(t.insert("again", &values[0], cmp));  // usable after clear
    EXPECT_EQ(t.count(), 1);
}

TEST(Core_strtable, ScanOrderIsDeterministicAndVisitsEachEntryOnce) {
    std::vector<std::string> keys;
    for (int i = 0; i < 500; ++i) {
        keys.push_back("/TOP/I" + std::to_string(i) + "/P$" + std::to_string(i % 7));
    }
    Core_strtable a(7);
    Core_strtable b(7);
    for (auto const& k : keys) {
        a.insert(k.c_str(), nullptr, nullptr);
        b.insert(k.c_str(), nullptr, nullptr);
    }
    std::vector<std::string> seen = scan_keys(a);
    EXPECT_EQ(seen, scan_keys(b));
    std::vector<std::string> sorted_seen = seen;
    std::vector<std::string> sorted_keys = keys;
    std::sort(sorted_seen.begin(), sorted_seen.end());
    std::sort(sorted_keys.begin(), sorted_keys.end());
    EXPECT_EQ(sorted_seen, sorted_keys);

    Core_hashscan s(a);
    EXPECT_TRUE(s.next());
    std::string first = s.str_key();
    s.reset();
    EXPECT_TRUE(s());
    EXPECT_EQ(first, s.str_key());
}

TEST(Core_strtable, ManyEntriesInFewBucketsAppendInConstantTimeAndKeepTheirOrder) {
    // The root-of-changes table's shape: 131 buckets, duplicates kept. 2^18 entries put
    // 2 000 in each bucket; appending by walking each chain took seconds.
    Core_strtable table(131, hash_str1);
    std::vector<std::vector<long>> model(131);  // the expected scan: per bucket, in order
    std::vector<std::string> keys;
    long const n = 1L << 18;
    keys.reserve(n + 8);  // the table keeps pointers to the texts
    auto insert = [&](std::string key, long value) {
        keys.push_back(std::move(key));
        EXPECT_TRUE(table.insert(keys.back().c_str(), reinterpret_cast<void*>(value), nullptr));
        model[hash_str1(keys.back().c_str()) % 131].push_back(value);
    };
    for (long i = 0; i < n; ++i) insert("/I" + std::to_string(i % (n / 2)), i + 1);
    EXPECT_EQ(table.count(), n);
    // Removing the last entry of a bucket: what comes next in that bucket still goes last.
    insert("/tail", n + 1);
    ASSERT_TRUE(table.remove("/tail"));
    model[hash_str1("/tail") % 131].pop_back();
    std::string same = "/tail";
    for (long k = 0; hash_str1(same.c_str()) % 131 != hash_str1("/tail") % 131 || same == "/tail"; ++k)
        same = "/k" + std::to_string(k);
    insert(same, n + 2);
    std::vector<long> want, got;
    for (auto const& b : model) want.insert(want.end(), b.begin(), b.end());
    Core_hashscan scan(table);
    while (scan.next()) got.push_back(reinterpret_cast<long>(scan.value()));
    EXPECT_EQ(got, want);
}

TEST(Core_strtable, KeysOnACheapAndEntriesOnTheirHeaps) {
    Core_cheap keys("keys");
    Core_cheap entries("entries");
    Core_strtable t(13, nullptr, nullptr, &entries);
    for (int i = 0; i < 20; ++i) {
        char* k = Core_sutil::copy(&keys, ("/K" + std::to_string(i)).c_str());
        t.insert(k, nullptr, nullptr);
    }
    EXPECT_EQ(entries.live_blocks(), 20);
    EXPECT_EQ(keys.live_blocks(), 20);
    t.clear();
    keys.clear();
    EXPECT_EQ(entries.live_blocks(), 0);
    EXPECT_EQ(keys.live_blocks(), 0);
}

unsigned long first_char(char const* key) {
    return key && *key ? static_cast<unsigned char>(*key) : 0;
}

TEST(Core_strtable, TakesAStringHashFunction) {
    Core_strtable with_hash_str1(131, hash_str1);
    Core_strtable custom(4, first_char);
    int v = 0;
    for (char const* k : {"b1", "a1", "b2", "a2"}) {
        with_hash_str1.insert(k, &v, nullptr);
        custom.insert(k, &v, nullptr);
    }
    EXPECT_EQ(with_hash_str1.find("a2"), &v);
    // 'a' (97) lands in bucket 1 and 'b' (98) in bucket 2, each in insertion order.
    EXPECT_EQ(scan_keys(custom), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

// Entries at both ends of the buckets, in the middle, after clears and removals: scans and
// clears reach every entry whatever buckets were used before.
TEST(Core_strtable, ScansAndClearsReachEveryBucketInUse) {
    Core_strtable table(100, first_char);  // 'a' is bucket 97, 'c' 99, 'd' 0, '0' 48
    int v = 0;
    for (char const* k : {"a1", "d1", "c1"}) table.insert(k, &v, nullptr);
    EXPECT_EQ(scan_keys(table), (std::vector<std::string>{"d1", "a1", "c1"}));
    table.clear();
    EXPECT_TRUE(scan_keys(table).empty());
    EXPECT_EQ(table.count(), 0);
    for (char const* k : {"01", "b1"}) table.insert(k, &v, nullptr);
    EXPECT_EQ(scan_keys(table), (std::vector<std::string>{"01", "b1"}));
    EXPECT_TRUE(table.remove("b1"));
    table.insert("d2", &v, nullptr);
    EXPECT_EQ(scan_keys(table), (std::vector<std::string>{"d2", "01"}));
    table.clear();
    table.insert("c2", &v, nullptr);
    EXPECT_EQ(scan_keys(table), (std::vector<std::string>{"c2"}));
}

TEST(Core_hashtable, PointerKeysAndAComparisonOfOurOwn) {
    Core_hashtable t(1, [](void const* k) { return reinterpret_cast<unsigned long>(k) >> 4; });
    int a = 0, b = 0;
    EXPECT_TRUE(t.insert(&a, &b, nullptr));
    EXPECT_EQ(t.find(&a, nullptr), &b);
    EXPECT_EQ(t.find(&b, nullptr), nullptr);
    EXPECT_TRUE(t.remove(&a, nullptr));
    EXPECT_EQ(t.count(), 0);
    Core_hashtable zero(0, nullptr);  // clamped to one bucket, string hash
    EXPECT_EQ(zero.buckets(), 1);
    Core_strtable huge(LONG_MAX);  // a size that cannot be allocated is clipped, not wrapped
    EXPECT_EQ(huge.buckets(), Core_hashtable::MAX_BUCKETS);
    int v = 0;
    EXPECT_TRUE(huge.insert("key", &v, nullptr));
    EXPECT_EQ(huge.find("key"), &v);
}

TEST(hash_str1, StableAndNullSafe) {
    EXPECT_EQ(hash_str1("abc"), hash_str1(std::string("abc").c_str()));
    EXPECT_NE(hash_str1("abc"), hash_str1("abd"));
    EXPECT_EQ(hash_str1(nullptr), hash_str1(""));
}

TEST(Core_heap, QelDeleteFreesOnTheBlocksOwnHeap) {
    Core_cheap heap("mine");
    void* a = qel_new(10, &heap);
    void* b = qel_new(0, &heap);
    void* g = qel_new(32);
    EXPECT_NE(a, b);
    EXPECT_EQ(qel_heap_of(a), &heap);
    EXPECT_EQ(qel_heap_of(g), Core_heap::global_heap());
    void* d = qel_new(1, nullptr);
    EXPECT_EQ(qel_heap_of(d), Core_heap::global_heap());
    qel_delete(d);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    std::memset(a, 0xAB, 10);
    EXPECT_EQ(heap.live_blocks(), 2);
    qel_delete(a);
    EXPECT_EQ(heap.live_blocks(), 1);
    qel_delete(g);
    qel_delete(nullptr);
    heap.clear();
    EXPECT_EQ(heap.live_blocks(), 0);
    void* again = heap.allocate(8);  // usable after clear
    EXPECT_EQ(heap.live_blocks(), 1);
    qel_delete(again);
}

TEST(Core_cheap, ClearAndDestructionReleaseEverything) {
    auto* heap = new (Core_heap::global_heap()) Core_cheap("Chd misc heap");
    EXPECT_STREQ(heap->name(), "Chd misc heap");
    heap->name("renamed");
    EXPECT_STREQ(heap->name(), "renamed");
    heap->name(static_cast<char const*>(nullptr));
    EXPECT_STREQ(heap->name(), "");
    for (int i = 0; i < 100; ++i) {
        heap->allocate(static_cast<std::size_t>(i));
    }
    qel_delete(heap->allocate(5));  // freed early: leaves the list
    EXPECT_EQ(heap->live_blocks(), 100);
    heap->clear();
    EXPECT_EQ(heap->live_blocks(), 0);
    for (int i = 0; i < 10; ++i) {
        qel_new(64, heap);
    }
    delete heap;  // the destructor releases the rest
}

// Pooled blocks: freed with qel_delete and named by qel_heap_of like any block, reused before a
// new chunk is taken, side by side when taken one after another, and still freeable after
// their pool is gone (the chunk goes back with its last block).
TEST(Core_pool, BlocksBehaveAsBlocksOfTheChunksHeap) {
    Core_cheap heap("pool heap");
    std::vector<void*> blocks;
    {
        Core_pool pool(40);
        for (int i = 0; i < 300; ++i) blocks.push_back(pool.allocate(&heap));
        long const chunks = heap.live_blocks();
        EXPECT_GT(chunks, 1);
        EXPECT_LT(chunks, 300);
        for (void* b : blocks) {
            EXPECT_EQ(qel_heap_of(b), &heap);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignof(std::max_align_t), 0u);
            std::memset(b, 0xAB, 40);  // the whole block is usable
        }
        auto const gap = reinterpret_cast<char*>(blocks[1]) - reinterpret_cast<char*>(blocks[0]);
        EXPECT_GT(gap, 0);
        EXPECT_LE(gap, 64);
        // A freed block is reused, no new chunk taken.
        qel_delete(blocks[7]);
        void* again = pool.allocate(&heap);
        EXPECT_EQ(again, blocks[7]);
        EXPECT_EQ(heap.live_blocks(), chunks);
        // Every block but two freed: the pool keeps its chunks for reuse...
        for (std::size_t i = 2; i < blocks.size(); ++i) qel_delete(blocks[i]);
        EXPECT_EQ(heap.live_blocks(), chunks);
    }
    // ...and, destroyed, leaves the chunk of its two live blocks to them.
    EXPECT_EQ(heap.live_blocks(), 1);
    qel_delete(blocks[0]);
    EXPECT_EQ(heap.live_blocks(), 1);
    qel_delete(blocks[1]);
    EXPECT_EQ(heap.live_blocks(), 0);
}

// A pool asked for less alignment packs its blocks tighter: the slot is the block and an
// 8-byte prefix, rounded to the alignment.
TEST(Core_pool, SlotsFollowTheAlignmentAsked) {
    struct Case {
        std::size_t size, align, gap;
    };
    for (Case c : {Case{48, 8, 56}, Case{48, 16, 64}, Case{40, 16, 48}, Case{1, 8, 16}}) {
        Core_heap heap("pool heap");
        Core_pool pool(c.size, c.align);
        void* a = pool.allocate(&heap);
        void* b = pool.allocate(&heap);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % c.align, 0u) << c.size << "/" << c.align;
        EXPECT_EQ(static_cast<std::size_t>(static_cast<char*>(b) - static_cast<char*>(a)), c.gap)
            << c.size << "/" << c.align;
        qel_delete(a);
        qel_delete(b);
    }
}

// The pool's last block freed gives back every chunk but one.
TEST(Core_pool, EmptiedPoolKeepsOneChunk) {
    Core_heap heap("pool heap");
    Core_pool pool(48);
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(pool.allocate(&heap));
    EXPECT_GT(heap.live_blocks(), 10);
    std::reverse(blocks.begin(), blocks.end());
    for (void* b : blocks) qel_delete(b);
    EXPECT_EQ(heap.live_blocks(), 1);
}

// Trimming gives back exactly the chunks without a live block, and the pool goes on serving.
TEST(Core_pool, TrimGivesBackTheEmptyChunksOnly) {
    Core_heap heap("pool heap");
    Core_pool pool(48);
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(pool.allocate(&heap));
    long const chunks = heap.live_blocks();
    void* kept = blocks.front();  // its chunk stays
    for (std::size_t i = 1; i < blocks.size(); ++i) qel_delete(blocks[i]);
    pool.trim();
    EXPECT_EQ(heap.live_blocks(), 1);
    void* more = pool.allocate(&heap);
    EXPECT_EQ(heap.live_blocks(), 1) << "the kept chunk has room";
    qel_delete(kept);
    qel_delete(more);
    pool.trim();
    EXPECT_EQ(heap.live_blocks(), 0);
    blocks.assign(1, pool.allocate(&heap));
    EXPECT_EQ(heap.live_blocks(), 1);
    qel_delete(blocks[0]);
    EXPECT_GT(chunks, 10);
}

// A block leads to the owner its pool names, from every chunk of the pool, and to nothing once
// the pool is gone (a block that outlived it).
TEST(Core_pool, BlocksLeadToTheirPoolsOwner) {
    Core_heap heap("pool heap");
    int first_owner = 0;
    int second_owner = 0;
    void* survivor = nullptr;
    {
        Core_pool first(40);
        Core_pool second(40);
        first.set_owner(&first_owner);
        second.set_owner(&second_owner);
        std::vector<void*> a;
        std::vector<void*> b;
        // Interleaved, over several chunks of each pool.
        for (int i = 0; i < 300; ++i) {
            a.push_back(first.allocate(&heap));
            b.push_back(second.allocate(&heap));
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(Core_pool::owner_of(a[i]), &first_owner) << i;
            EXPECT_EQ(Core_pool::owner_of(b[i]), &second_owner) << i;
        }
        // A freed block handed out again still leads to its owner.
        qel_delete(a[150]);
        a[150] = first.allocate(&heap);
        EXPECT_EQ(Core_pool::owner_of(a[150]), &first_owner);
        survivor = a[0];
        for (std::size_t i = 1; i < a.size(); ++i) qel_delete(a[i]);
        for (void* p : b) qel_delete(p);
    }
    EXPECT_EQ(Core_pool::owner_of(survivor), nullptr);
    qel_delete(survivor);
    EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(Core_heap, ProcessWideHeapsAreDistinctAndNamed) {
    EXPECT_NE(Core_heap::global_heap(), Core_heap::misc_heap());
    EXPECT_EQ(Core_heap::default_heap(), Core_heap::global_heap());
    EXPECT_STREQ(Core_heap::misc_heap()->name(), "misc heap");
}

struct Counted {
    CORE_HEAP_OPERATORS
    int value = 3;
};

TEST(Core_heap, ClassOperatorsAllocateOnTheNamedHeap) {
    Core_cheap heap("objects");
    Counted* on_heap = new (&heap) Counted;
    Counted* plain = new Counted;
    Counted* many = new (&heap) Counted[4];
    EXPECT_EQ(qel_heap_of(on_heap), &heap);
    EXPECT_EQ(qel_heap_of(plain), Core_heap::global_heap());
    EXPECT_EQ(heap.live_blocks(), 2);
    delete on_heap;
    delete plain;
    delete[] many;
    EXPECT_EQ(heap.live_blocks(), 0);
}

}  // namespace
