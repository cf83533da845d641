// Status queues: deposits, the merged read across distributors, clearing and disconnecting
// through the master, and the sharing of statuses between queues.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_status_list.h"
#include "chd/core/core.h"

namespace {

class Tool : public Chd_client {
  public:
    Tool() : Chd_client(0, 0, "tool") {}
};

// A status whose only message carries code and tag.
Core_status status_of(uint32_t code, char const* tag) {
    Core_status s;
    s.push(code, tag);
    return s;
}

// The tags of the statuses in list, in list order ("-" for a null entry).
std::vector<std::string> tags(Chd_status_list const* list) {
    std::vector<std::string> all;
    if (list == nullptr)
        return all;
    Core_slist_scanner scan(list);
    while (scan.next()) {
        auto const* s = static_cast<Core_status const*>(scan.curr());
        all.push_back(s == nullptr ? "-" : s->arg_text(0, 0));
    }
    return all;
}

using Tags = std::vector<std::string>;

class Status_queue_test : public ::testing::Test {
  protected:
    void SetUp() override {
        master = std::make_unique<Chd_master>();
        a = make_obj("a");
        b = make_obj("b");
        Chd_obj__p = a.get();
        tool = std::make_unique<Tool>();
    }
    void TearDown() override {
        tool.reset();
        for (auto* o : {a.get(), b.get(), c.get()}) {
            if (o != nullptr)
                o->clear_status_queue();
        }
        c.reset();
        b.reset();
        a.reset();
        master.reset();
    }
    std::unique_ptr<Chd_obj> make_obj(char const* name) {
        auto obj = std::make_unique<Chd_obj>();
        new Chd_ipc(obj.get(), name, false, true);  // owned by obj
        return obj;
    }
    void deposit(Chd_obj& obj, char const* tag) {
        Core_status s = status_of(CHD_FAILED, tag);
        obj.add_status(s);
    }

    std::unique_ptr<Chd_master> master;
    std::unique_ptr<Chd_obj> a;
    std::unique_ptr<Chd_obj> b;
    std::unique_ptr<Chd_obj> c;
    std::unique_ptr<Tool> tool;
};

TEST_F(Status_queue_test, SingleDistributorSeesOnlyItsOwnDeposits) {
    b.reset();
    Chd_obj__p = a.get();
    EXPECT_EQ(tool->status_queue(), nullptr);
    Core_status s1 = status_of(CHD_FAILED, "a1");
    Core_status s2 = status_of(CHD_SAVE_REJECTED, "a2");
    tool->add_status(s1);
    tool->add_status(s2);
    Chd_status_list* q = tool->status_queue();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(tags(q), (Tags{"a1", "a2"}));
    // The entries are copies: the caller's status is not held.
    auto const* first = static_cast<Core_status const*>(q->first());
    EXPECT_NE(first, &s1);
    EXPECT_EQ(first->code(), CHD_FAILED);
    EXPECT_EQ(static_cast<Core_status const*>(q->last())->code(), CHD_SAVE_REJECTED);
}

TEST_F(Status_queue_test, MergedReadListsOwnThenOthersOnceUntilAQueueIsMadeOrDestroyed) {
    deposit(*b, "b1");
    deposit(*b, "b2");
    deposit(*a, "a1");
    Chd_obj__p = a.get();
    Chd_status_list* q = tool->status_queue();
    EXPECT_EQ(tags(q), (Tags{"a1", "b1", "b2"}));
    EXPECT_TRUE(a->status_merged_flag());
    EXPECT_FALSE(b->ipc()->collecting_status());
    EXPECT_FALSE(a->ipc()->collecting_status());
    // Again: nothing appended.
    EXPECT_EQ(tool->status_queue(), q);
    EXPECT_EQ(tags(q), (Tags{"a1", "b1", "b2"}));
    // A deposit into an existing queue does not reset the flag: b3 is not picked up.
    deposit(*b, "b3");
    EXPECT_EQ(tags(tool->status_queue()), (Tags{"a1", "b1", "b2"}));
    // The first deposit into a third distributor creates a queue: the next read merges again.
    c = make_obj("c");
    Chd_obj__p = a.get();
    a->set_status_merged_flag(true);
    deposit(*c, "c1");
    EXPECT_FALSE(a->status_merged_flag());
    EXPECT_EQ(tags(tool->status_queue()), (Tags{"a1", "b1", "b2", "b1", "b2", "b3", "c1"}));
}

TEST_F(Status_queue_test, MergeCreatesTheQueueOnlyWhenSomethingWasCollected) {
    Chd_obj__p = a.get();
    EXPECT_EQ(tool->status_queue(), nullptr);
    EXPECT_TRUE(a->status_merged_flag());
    // The master answers null, not an empty list, when no slave holds a status.
    EXPECT_EQ(master->collect_slave_status_queue(), nullptr);
    // An empty status is still an entry.
    Core_status empty;
    b->add_status(empty);
    Chd_status_list* one = master->collect_slave_status_queue();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->nitems(), 1);
    delete one;
    b->clear_status_queue();
    deposit(*b, "b1");
    a->set_status_merged_flag(false);
    EXPECT_EQ(tags(tool->status_queue()), (Tags{"b1"}));
}

TEST_F(Status_queue_test, CollectionSkipsOnlyTheCollectingLink) {
    deposit(*a, "a1");
    deposit(*b, "b1");
    // Read on b while a is current: the read goes through a's link, so b's own statuses are
    // collected as well and appear twice.
    Chd_obj__p = a.get();
    Chd_status_list* q = b->status_queue();
    EXPECT_EQ(tags(q), (Tags{"b1", "b1"}));
    // The collected list of the master, asked directly, holds every slave in order.
    Chd_status_list* all = master->collect_slave_status_queue();
    EXPECT_EQ(tags(all), (Tags{"a1", "b1", "b1"}));
    delete all;  // leaves the statuses to the queues
    EXPECT_EQ(tags(a->pass_status_queue_to_master()), (Tags{"a1"}));
    EXPECT_EQ(tags(b->pass_status_queue_to_master()), (Tags{"b1", "b1"}));
}

TEST_F(Status_queue_test, ClearThroughAClientEmptiesEveryQueue) {
    deposit(*a, "a1");
    deposit(*b, "b1");
    Chd_obj__p = a.get();
    ASSERT_EQ(tags(tool->status_queue()), (Tags{"a1", "b1"}));
    tool->clear_status_queue();
    EXPECT_EQ(a->pass_status_queue_to_master(), nullptr);
    EXPECT_EQ(b->pass_status_queue_to_master(), nullptr);
    EXPECT_EQ(tool->status_queue(), nullptr);
    Core_status s = status_of(CHD_FAILED, "a2");
    tool->add_status(s);
    EXPECT_EQ(tags(tool->status_queue()), (Tags{"a2"}));
}

TEST_F(Status_queue_test, DisconnectLeavesTheTakenListValidAndComplete) {
    deposit(*a, "a1");
    deposit(*b, "b1");
    Chd_obj__p = a.get();
    Chd_status_list* taken = tool->status_queue();
    Chd_status_list* b_queue = b->pass_status_queue_to_master();
    tool->disconnect_status_queue();
    EXPECT_EQ(a->pass_status_queue_to_master(), nullptr);
    EXPECT_EQ(b->pass_status_queue_to_master(), nullptr);
    EXPECT_EQ(tool->status_queue(), nullptr);
    // b's list (held by nobody else now) goes first; the shared status b1 stays with the taker.
    delete b_queue;
    EXPECT_EQ(tags(taken), (Tags{"a1", "b1"}));
    delete taken;
}

TEST_F(Status_queue_test, ListsShareStatusesAndTheLastHolderDestroysThem) {
    auto* list = new Chd_status_list;
    Core_status s = status_of(CHD_FAILED, "x");
    list->append_status(s);
    list->append_entries(*list);  // the same status twice in one list
    EXPECT_EQ(tags(list), (Tags{"x", "x"}));
    Chd_status_list copy(*list);
    Chd_status_list assigned;
    Core_status t = status_of(CHD_FAILED, "y");
    assigned.append_status(t);
    assigned = copy;  // y is given up and destroyed; x is held
    assigned = assigned;
    delete list;
    EXPECT_EQ(tags(&copy), (Tags{"x", "x"}));
    EXPECT_EQ(tags(&assigned), (Tags{"x", "x"}));
    EXPECT_EQ(copy.first(), assigned.first());
    copy.dump();
    // A null entry is skipped by the destructor; so is a pointer the list did not make.
    Core_status foreign;
    assigned.add(nullptr);
    assigned.add(&foreign);
}

// A status that one list holds and another reached through the base list's add is not the
// second list's to destroy: the first still reads it after the second is gone (the sanitizer
// build sees a use after free otherwise), and destroys it itself.
TEST_F(Status_queue_test, AnEntryAddedThroughTheBaseListIsNeverDestroyedByThatList) {
    auto* holder = new Chd_status_list;
    Core_status s = status_of(CHD_FAILED, "held");
    holder->append_status(s);
    {
        Chd_status_list other;
        other.add(holder->first());
        Chd_status_list copy_of_other(other);  // a copy counts what it copies
        EXPECT_EQ(tags(&copy_of_other), (Tags{"held"}));
    }
    EXPECT_EQ(tags(holder), (Tags{"held"}));
    delete holder;
}

TEST_F(Status_queue_test, EveryListMadeOrDestroyedResetsTheCurrentMergedFlag) {
    Chd_obj__p = a.get();
    a->set_status_merged_flag(true);
    { Chd_status_list list; }
    EXPECT_FALSE(a->status_merged_flag());
    a->set_status_merged_flag(true);
    auto* list = new Chd_status_list;
    EXPECT_FALSE(a->status_merged_flag());
    a->set_status_merged_flag(true);
    delete list;
    EXPECT_FALSE(a->status_merged_flag());
    // Without a current distributor nothing is touched.
    Chd_obj__p = nullptr;
    { Chd_status_list orphan; }
    Chd_obj__p = a.get();
}

TEST_F(Status_queue_test, CallsWithoutDistributorLinkOrMasterDoNothing) {
    Chd_obj__p = nullptr;
    Core_status s = status_of(CHD_FAILED, "n");
    tool->add_status(s);
    EXPECT_EQ(tool->status_queue(), nullptr);
    tool->clear_status_queue();
    tool->disconnect_status_queue();
    Chd_obj__p = a.get();
    deposit(*b, "b1");
    master.reset();
    EXPECT_EQ(a->status_queue(), nullptr);
    tool->clear_status_queue();
    EXPECT_NE(b->pass_status_queue_to_master(), nullptr);
}

}  // namespace
