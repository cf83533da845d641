// Counted references and reference lists.
#include <gtest/gtest.h>

#include <climits>
#include <unordered_set>
#include <utility>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Each test doubles as a leak check: the live count taken in SetUp must be reached again in
// TearDown. References local to a test body are gone by then, and comparing with the earlier count
// rather than zero keeps objects alive elsewhere from disturbing the result.
class PelkRef : public ::testing::Test {
  protected:
    void SetUp() override { live_before = Test_model::live; }
    void TearDown() override { EXPECT_EQ(Test_model::live, live_before); }

    Pelk_store store;
    Pelk_store_scope scope{store};
    long live_before = 0;
};

TEST_F(PelkRef, ObjectLivesWhileAnyReferenceHoldsIt) {
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    EXPECT_EQ(a->ref_count(), 1);
    long const live = Test_model::live;
    {
        Pelk_ref<Test_model> b = a;  // copy
        Pelk_idable__Ref c = a;      // to a base
        Pelk_do__Ref d;
        d = c;  // assignment
        // The four holders are a, b, c and d; the static type of a reference makes no difference
        // to the count.
        EXPECT_EQ(a->ref_count(), 4);
        a.reset();
        EXPECT_TRUE(a.null());
        EXPECT_EQ(Test_model::live, live);  // still held by b, c, d
        // Moving hands the reference over instead of adding one. After the reset of a the count is
        // 3, for b, c and d, and it stays 3 with moved in place of d.
        Pelk_do__Ref moved = std::move(d);
        EXPECT_TRUE(d.null());
        EXPECT_EQ(moved->ref_count(), 3);
    }
    EXPECT_EQ(Test_model::live, live - 1);  // last reference gone
}

TEST_F(PelkRef, SelfAssignmentAndReassignmentKeepCountsRight) {
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    Pelk_ref<Test_model>& alias = a;
    // This is the only reference to the object, so an assignment that released the old target
    // before taking the new one would destroy it here.
    a = alias;
    EXPECT_EQ(a->ref_count(), 1);
    Pelk_ref<Test_model> b(new Test_model("/lib/b"));
    long const live = Test_model::live;
    b = a;  // the object of b goes
    EXPECT_EQ(Test_model::live, live - 1);
    EXPECT_EQ(a->ref_count(), 2);
}

TEST_F(PelkRef, ComparisonIsIdentityAcrossReferenceTypes) {
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    Pelk_ref<Test_model> b(new Test_model("/lib/b"));
    Pelk_do__Ref a_as_do = a;
    EXPECT_TRUE(a == a_as_do);
    EXPECT_FALSE(a != a_as_do);
    EXPECT_TRUE(a != b);
    // Null references are equal to each other even when their types differ.
    EXPECT_TRUE(Pelk_do__Ref() == Pelk_idable__Ref());
    EXPECT_FALSE(a == Pelk_do__Ref());
}

TEST_F(PelkRef, HashingFollowsIdentity) {
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    Pelk_ref<Test_model> b(new Test_model("/lib/b"));
    // Three references go in, but the second a hashes and compares equal to the first, so two
    // remain.
    std::unordered_set<Pelk_ref<Test_model>> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(a), 1u);
    EXPECT_EQ(set.count(Pelk_ref<Test_model>()), 0u);
}

TEST_F(PelkRef, CastAnswersNullForAnotherType) {
    Pelk_do__Ref model(new Test_model("/lib/a"));
    Pelk_do__Ref plain(new Pelk_do("/lib/plain"));
    // The type of the object decides, not that of the reference: both references are Pelk_do__Ref,
    // but only one object is a Test_model.
    Pelk_ref<Test_model> back = Pelk_ref_cast<Test_model>(model);
    EXPECT_FALSE(back.null());
    EXPECT_TRUE(back == model);
    EXPECT_TRUE(Pelk_ref_cast<Test_model>(plain).null());
    EXPECT_TRUE(Pelk_ref_cast<Pelk_idable>(plain).null());
    EXPECT_TRUE(Pelk_ref_cast<Test_model>(Pelk_do__Ref()).null());
}

TEST_F(PelkRef, CheckedAccessOfNullReportsACode) {
    Pelk_do__Ref none;
    Core_status status;
    // On null, checked gives a null pointer and also records a code in the status; on an object it
    // leaves the status without an error.
    EXPECT_EQ(none.checked(status), nullptr);
    EXPECT_EQ(status.code(), PELK_NULL_OBJECT);
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_FALSE(static_cast<bool>(none));

    Pelk_do__Ref some(new Pelk_do("/lib/x"));
    Core_status clean;
    EXPECT_EQ(some.checked(clean), some.get());
    EXPECT_FALSE(clean.holds_error());
}

TEST_F(PelkRef, ListFindsByIdentityAndAnswersNullOutside) {
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    Pelk_ref<Test_model> b(new Test_model("/lib/b"));
    Pelk_ref<Test_model> c(new Test_model("/lib/c"));
    Ref_blist list;
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.append(a), 0);
    EXPECT_EQ(list.append(b), 1);
    EXPECT_EQ(list.append(a), 2);  // twice is allowed
    // A null reference takes up a position like any other entry, and searching for null finds it
    // at 3.
    EXPECT_EQ(list.append(Pelk_idable__Ref()), 3);

    EXPECT_EQ(list.index_of(a), 0);  // the first entry
    EXPECT_EQ(list.index_of(b), 1);
    EXPECT_EQ(list.index_of(c), -1);
    // The argument picks the meaning of index: a reference asks for its position, a number asks
    // for the entry there.
    EXPECT_EQ(list.index(b), 1);
    EXPECT_EQ(list.index_of(Pelk_idable__Ref()), 3);
    EXPECT_TRUE(list[1] == b);
    EXPECT_TRUE(list.index(2) == a);
    // With four entries the valid positions are 0 to 3, so 4 is the first one outside. Reading
    // outside answers null and does not fail.
    for (long outside : {-1L, 4L, 1000L}) {
        EXPECT_TRUE(list[outside].null());
        EXPECT_TRUE(list.index(outside).null());
    }
    // With a count of 4, setting position 6 would leave a gap at 4 and 5, so it is refused and the
    // list stays as it was.
    EXPECT_FALSE(list.set(6, c));
    EXPECT_TRUE(list.set(4, c));  // at count: appends
    EXPECT_EQ(list.count(), 5);
    EXPECT_TRUE(list.remove_at(0));
    // Removing the first entry moves the rest down: b is now at 0 and the second entry of a,
    // formerly at 2, is at 1.
    EXPECT_EQ(list.index_of(a), 1);

    Ref_blist huge(LONG_MAX, nullptr);  // the size is a hint: nothing that large is reserved
    EXPECT_EQ(huge.append(a), 0);
    EXPECT_EQ(huge.index_of(a), 0);
}

TEST_F(PelkRef, ListKeepsItsObjectsAliveAndCopiesShareThem) {
    long const live = Test_model::live;
    // Allocated with new so that the original can be destroyed while its copy lives on.
    auto* list = new Ref_blist(10, nullptr);
    list->append(Pelk_ref<Test_model>(new Test_model("/lib/a")));
    list->append(Pelk_ref<Test_model>(new Test_model("/lib/b")));
    EXPECT_EQ(Test_model::live, live + 2);
    Ref_blist copy = *list;
    delete list;
    EXPECT_EQ(Test_model::live, live + 2);
    // The temporaries are gone and the original list has dropped its references, so the copy is
    // the sole holder. Clearing it therefore destroys both objects.
    EXPECT_EQ(copy[0]->ref_count(), 1);
    copy.clear();
    EXPECT_EQ(Test_model::live, live);
}

TEST_F(PelkRef, TypedListsHoldDerivedReferences) {
    Pelk_ref_blist<Test_model> typed;
    Pelk_ref<Test_model> a(new Test_model("/lib/a"));
    typed.append(a);
    // The typed list returns references to Test_model, so number is reachable without a cast.
    EXPECT_EQ(typed[0]->number, 0);
    Ref_blist base;
    base.append(a);  // a derived reference converts on the way in
    EXPECT_EQ(base.index_of(a), 0);
}

}  // namespace
