/*
 * Exercises the linked lists Core_slist and Core_dlist and the growing pointer array Core_blist,
 * using pointers into one static int array as entries. The typed tests run one body for both
 * linked kinds: a scanner walks the list and is handed back to remove, append or insert to name
 * the position. The outcome is then read with a separate scanner, so a check does not disturb the
 * walk under test. The Core_blist tests work by index instead, and the heap tests count live
 * blocks on a private heap inside and after the list's scope.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "chd/core/core.h"

namespace {

// Entries are told apart by address alone: an item's number is its offset from g_items, and the
// ints themselves are not read. Numbers must stay within 0 to 9.
int g_items[10];
void* item(int i) {
    return &g_items[i];
}

// Pointer difference turns each entry back into its item number, so the list may hold only
// pointers made by item(). The caller owns what new_scanner returns, hence the unique_ptr.
std::vector<int> contents(Core_list const& list) {
    std::vector<int> out;
    std::unique_ptr<Core_list_scanner> s(list.new_scanner());
    while ((*s)()) {
        out.push_back(static_cast<int>(static_cast<int*>(s->curr()) - g_items));
    }
    return out;
}

// Both list kinds must behave the same through the list interface.
template <typename List>
class Lists : public ::testing::Test {};
using List_types = ::testing::Types<Core_slist, Core_dlist>;
TYPED_TEST_SUITE(Lists, List_types);

TYPED_TEST(Lists, AddAppendsAndScannerWalksInOrder) {
    TypeParam list;
    EXPECT_EQ(list.nitems(), 0);
    Core_slist_scanner empty(list);
    EXPECT_FALSE(empty.next());
    // Asked twice because a scanner at the end must keep answering false instead of starting over.
    EXPECT_FALSE(empty.next());
    for (int i = 0; i < 4; ++i) {
        list.add(item(i));
    }
    EXPECT_EQ(list.nitems(), 4);
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3}));

    Core_slist_scanner s(list);
    // A scanner starts before the first entry, so there is no current item until next() has
    // succeeded once.
    EXPECT_EQ(s.curr(), nullptr);
    EXPECT_TRUE(s.next());
    EXPECT_EQ(s.curr(), item(0));
    while (s.next()) {
    }
    // Running off the end clears the current item again, and only reset() makes the entries
    // reachable once more.
    EXPECT_EQ(s.curr(), nullptr);
    EXPECT_FALSE(s.next());
    s.reset();
    EXPECT_TRUE(s());
    EXPECT_EQ(s.curr(), item(0));
}

TYPED_TEST(Lists, RemovalThroughTheScannerContinuesWithTheNextEntry) {
    // Remove each position in turn (first, middle, last) from a list of five.
    for (int victim = 0; victim < 5; ++victim) {
        SCOPED_TRACE(victim);
        TypeParam list;
        for (int i = 0; i < 5; ++i) {
            list.add(item(i));
        }
        Core_slist_scanner s(list);
        std::vector<int> seen;
        while (s.next()) {
            int v = static_cast<int>(static_cast<int*>(s.curr()) - g_items);
            seen.push_back(v);
            if (v == victim) {
                // Removal leaves the scanner between entries: curr() is null, and the following
                // next() gives the entry after the victim. With victim 2, seen goes on with 3,
                // neither skipping it nor repeating 1.
                EXPECT_EQ(list.remove(&s), item(v));
                EXPECT_EQ(s.curr(), nullptr);
            }
        }
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
        std::vector<int> want{0, 1, 2, 3, 4};
        want.erase(want.begin() + victim);
        EXPECT_EQ(contents(list), want);
        EXPECT_EQ(list.nitems(), 4);
        list.add(item(9));  // the tail is still right
        EXPECT_EQ(contents(list).back(), 9);
    }
}

// The two removed peers stand two places away from the walk's entry, so its neighbours 1 and 3
// stay linked. Item 0 was already seen and 4 not yet, which is why seen has 0 but lacks 4, while
// the list ends without both.
TYPED_TEST(Lists, RemovalOfFarPeersThroughAnotherScannerKeepsTheWalk) {
    TypeParam list;
    for (int i = 0; i < 6; ++i) {
        list.add(item(i));
    }
    Core_slist_scanner walk(list);
    std::vector<int> seen;
    while (walk.next()) {
        int v = static_cast<int>(static_cast<int*>(walk.curr()) - g_items);
        seen.push_back(v);
        if (v != 2) {
            continue;
        }
        // At 2: drop a later peer (4) and an earlier one (0) through another scanner.
        Core_slist_scanner other(list);
        while (other.next()) {
            if (other.curr() == item(4) || other.curr() == item(0)) {
                list.remove(&other);
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 5}));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3, 5}));
    EXPECT_FALSE(walk.next());
}

TYPED_TEST(Lists, RemovingEveryEntryThroughOneScanner) {
    TypeParam list;
    for (int i = 0; i < 5; ++i) {
        list.add(item(i));
    }
    Core_slist_scanner s(list);
    int walked = 0;
    while (s.next()) {
        list.remove(&s);
        ++walked;
    }
    EXPECT_EQ(walked, 5);
    EXPECT_EQ(list.nitems(), 0);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    // Adding to the emptied list shows that its tail was reset too. A stale tail would link the
    // new entry behind a removed one, and a walk from the head would miss it.
    list.add(item(1));
    EXPECT_EQ(contents(list), (std::vector<int>{1}));
}

TYPED_TEST(Lists, RemoveWithoutACurrentEntryOrWithAForeignScannerDoesNothing) {
    TypeParam list;
    TypeParam other;
    list.add(item(0));
    other.add(item(1));
    Core_slist_scanner fresh(list);
    EXPECT_EQ(list.remove(&fresh), nullptr);
    Core_slist_scanner foreign(other);
    // This scanner does have a current entry, so the refusal below must come from its belonging to
    // another list, not from having nothing to remove.
    foreign.next();
    EXPECT_EQ(list.remove(&foreign), nullptr);
    EXPECT_EQ(list.remove(nullptr), nullptr);
    EXPECT_EQ(list.nitems(), 1);
    EXPECT_EQ(other.nitems(), 1);
}

TYPED_TEST(Lists, AppendAndInsertAroundTheScanner) {
    TypeParam list;
    list.add(item(1));
    list.add(item(3));
    list.insert(item(0), nullptr);  // at the head
    list.append(item(5), nullptr);  // at the end
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 3, 5}));

    Core_slist_scanner s(list);
    s.next();
    s.next();  // at 1
    // Both calls work around the scanner's entry and leave the scanner on it: 2 goes right behind
    // item 1, then 9 right before it.
    list.append(item(2), &s);
    list.insert(item(9), &s);
    EXPECT_EQ(contents(list), (std::vector<int>{0, 9, 1, 2, 3, 5}));
    EXPECT_EQ(s.curr(), item(1));
    // The insert changed the entry in front of 1 from item 0 to item 9. A removal relying on the
    // predecessor met during the walk would cut the wrong link.
    EXPECT_EQ(list.remove(&s), item(1));  // still exact after the insert before it
    EXPECT_TRUE(s.next());
    EXPECT_EQ(s.curr(), item(2));
    EXPECT_EQ(contents(list), (std::vector<int>{0, 9, 2, 3, 5}));
}

TYPED_TEST(Lists, AppendAndInsertWholeLists) {
    TypeParam list;
    TypeParam more;
    list.add(item(0));
    list.add(item(4));
    more.add(item(1));
    more.add(item(2));
    Core_slist_scanner s(list);
    s.next();
    // The added entries keep their own order behind the scanner's entry: 0, then 1 and 2, then 4.
    // The source list is left intact, so it can be used again below.
    list.append(more, &s);
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 4}));
    list.insert(more, nullptr);
    EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 0, 1, 2, 4}));
    // Source and target are the same list, so copying must stop at the old end. Six entries become
    // twelve; chasing the newly added ones would not finish.
    list.append(list, nullptr);  // itself: the entries as they were
    EXPECT_EQ(list.nitems(), 12);
    EXPECT_EQ(more.nitems(), 2);
}

TYPED_TEST(Lists, CopiesCloneAndAssignCopyPointersOnly) {
    TypeParam list;
    for (int i = 0; i < 3; ++i) {
        list.add(item(i));
    }
    // The second argument decides whether the entries are copied. Without them the new list still
    // takes over the source's heap.
    TypeParam copy(list, true);
    TypeParam bare(list, false);
    EXPECT_EQ(contents(copy), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(bare.nitems(), 0);
    EXPECT_EQ(bare.heap(), list.heap());
    std::unique_ptr<Core_list> clone(list.clone());
    EXPECT_EQ(contents(*clone), (std::vector<int>{0, 1, 2}));
    // The clone is handed out as a Core_list, so the cast checks that it kept the concrete kind of
    // its source.
    EXPECT_NE(dynamic_cast<TypeParam*>(clone.get()), nullptr);

    TypeParam assigned;
    // This entry must be gone after the assignment, which replaces the contents instead of adding
    // to them.
    assigned.add(item(7));
    assigned = list;
    list.clear();
    EXPECT_EQ(contents(assigned), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(contents(copy), (std::vector<int>{0, 1, 2}));
    // The references force assignment through the Core_list interface. Clearing the target before
    // reading the source would lose all three entries here.
    Core_list& base = assigned;
    Core_list const& same = assigned;
    base = same;  // self-assignment keeps the entries
    EXPECT_EQ(assigned.nitems(), 3);
}

TYPED_TEST(Lists, EnvelopesLiveOnTheListHeap) {
    Core_cheap heap("lists");
    {
        TypeParam list(&heap);
        list.add(item(0));
        list.add(item(1));
        EXPECT_EQ(heap.live_blocks(), 2);
        Core_slist_scanner s(list);
        s.next();
        list.remove(&s);
        EXPECT_EQ(heap.live_blocks(), 1);
        // The scanner takes a block from the list's heap as well: one remaining entry plus one
        // scanner makes two. It is declared after the list and so destroyed before it.
        std::unique_ptr<Core_list_scanner> owned(list.new_scanner());
        EXPECT_EQ(heap.live_blocks(), 2);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
}

// A derived list that sees every link and unlink, as the lists of the
// distribution library do to notice changes during a walk.
template <typename Base>
class Counting_list : public Base {
  public:
    // Counts envelopes, not calls: appending a list of two entries adds 2.
    long links = 0;
    long unlinks = 0;

  protected:
    // An override must pass the call on to Base, which does the actual linking; counting alone
    // would leave the envelope out of the list.
    void add_between(Core_list_envelope* prev, Core_list_envelope* next,
                     Core_list_envelope* env) override {
        ++links;
        Base::add_between(prev, next, env);
    }
    void remove_from_between(Core_list_envelope* prev, Core_list_envelope* env) override {
        ++unlinks;
        Base::remove_from_between(prev, env);
    }
};

TYPED_TEST(Lists, EveryLinkAndUnlinkPassesThroughTheProtectedHooks) {
    Counting_list<TypeParam> list;
    TypeParam other;
    other.add(item(8));
    other.add(item(9));
    Core_slist_scanner s(list);
    list.add(item(0));              // 1 link
    list.insert(item(1), nullptr);  // 2
    s.next();
    list.append(item(2), &s);     // 3
    list.insert(item(3), &s);     // 4
    list.append(other, &s);       // 6
    list.insert(other, nullptr);  // 8
    EXPECT_EQ(list.links, 8);
    EXPECT_EQ(list.nitems(), 8);
    // The list now reads 8, 9, 3, 1, 8, 9, 2, 0 with the scanner on 1.
    list.remove(&s);                         // 1 unlink
    // Only the first match goes, so the 9 near the head disappears and the later one stays.
    EXPECT_TRUE(list.remove_item(item(9)));  // 2
    EXPECT_EQ(list.unlinks, 2);
    EXPECT_EQ(list.nitems(), 6);
    EXPECT_EQ(contents(list), (std::vector<int>{8, 3, 8, 9, 2, 0}));
}

TEST(Core_slist, HelpersFindAndRemoveItems) {
    Core_slist list;
    list.add(item(0));
    list.add(item(1));
    list.add(item(0));
    EXPECT_TRUE(list.contains(item(1)));
    EXPECT_TRUE(list.remove_item(item(0)));
    EXPECT_EQ(contents(list), (std::vector<int>{1, 0}));
    EXPECT_FALSE(list.remove_item(item(5)));
    // This match is the last entry, so last() has to move back to item 1.
    EXPECT_TRUE(list.remove_item(item(0)));
    EXPECT_EQ(list.last(), item(1));
}

TEST(Core_blist, IndexAtCountAppendsAndSqueezeCompacts) {
    Core_blist list(2);
    EXPECT_EQ(list.last(), -1);
    EXPECT_EQ(list.count(), 0);
    // The cast selects the const operator[], which answers null for an index without an entry; the
    // non-const form is the one that appends below.
    EXPECT_EQ(static_cast<Core_blist const&>(list)[0], nullptr);
    for (int i = 0; i < 6; ++i) {
        list[list.count()] = item(i);  // grows past the first capacity
    }
    EXPECT_EQ(list.count(), 6);
    EXPECT_EQ(list.last(), 5);
    EXPECT_EQ(list[3], item(3));
    EXPECT_EQ(list.index_of(item(4)), 4);
    EXPECT_EQ(list.index_of(item(9)), -1);

    // Storing null leaves a hole and does not shorten the list. Squeeze closes the holes, keeps
    // the order of the other entries and returns the new count: 6 - 2 = 4.
    list[1] = nullptr;
    list[4] = nullptr;
    EXPECT_EQ(list.squeeze(), 4);
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(list[0], item(0));
    EXPECT_EQ(list[1], item(2));
    EXPECT_EQ(list[2], item(3));
    EXPECT_EQ(list[3], item(5));

    list[6] = item(7);  // past the end: fills with nulls
    EXPECT_EQ(list.count(), 7);
    EXPECT_EQ(list[4], nullptr);
    // Indexes 4 and 5 were only filler, so 7 - 2 = 5 entries remain and item 7 moves from index 6
    // to 4.
    EXPECT_EQ(list.squeeze(), 5);

    list[-1] = item(9);  // caller error: changes nothing
    EXPECT_EQ(list.count(), 5);
    list[Core_blist::MAX_INDEX + 1] = item(9);
    EXPECT_EQ(list.count(), 5);

    // Later entries move down by one: 0, 2, 3, 5, 7 becomes 2, 3, 5, 7, which puts item 7 at index
    // 3 for the last check.
    EXPECT_TRUE(list.remove_at(0));
    EXPECT_FALSE(list.remove_at(10));
    EXPECT_EQ(list[0], item(2));

    Core_blist copy(list);
    list.clear();
    EXPECT_EQ(list.last(), -1);
    EXPECT_EQ(list.squeeze(), 0);
    EXPECT_EQ(copy.count(), 4);
    list = copy;
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(list[3], item(7));
}

TEST(Core_blist, CapacityIsOnlyAHint) {
    Core_blist none(-5);
    Core_blist huge(LONG_MAX);  // no block of that size is attempted
    EXPECT_EQ(none.capacity(), 1);
    EXPECT_EQ(huge.capacity(), Core_blist::MAX_INITIAL_CAPACITY);
    // The bound is inclusive, so one entry more than the capped capacity is added and the huge
    // list has to grow as well.
    for (long i = 0; i <= Core_blist::MAX_INITIAL_CAPACITY; ++i) {
        huge.add(item(static_cast<int>(i % 7)));
        none.add(item(static_cast<int>(i % 7)));
    }
    EXPECT_EQ(huge.count(), none.count());
    EXPECT_EQ(huge[Core_blist::MAX_INITIAL_CAPACITY], none[Core_blist::MAX_INITIAL_CAPACITY]);
}

TEST(Core_blist, SqueezeOfAllNullsEmptiesTheList) {
    Core_blist list;
    // Even a null written past the end extends the list, here from no entries to three nulls.
    list[2] = nullptr;
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.squeeze(), 0);
    EXPECT_EQ(list.last(), -1);
}

TEST(Core_blist, BlockLivesOnItsHeap) {
    Core_cheap heap("blist");
    {
        Core_blist list(10, &heap);
        EXPECT_EQ(list.heap(), &heap);
        // Fifty entries outgrow the hint of 10. Still only one block may be live afterwards, so
        // each growth must give back the block it replaces.
        for (int i = 0; i < 50; ++i) {
            list.add(item(i % 10));
        }
        EXPECT_EQ(heap.live_blocks(), 1);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
}

}  // namespace
