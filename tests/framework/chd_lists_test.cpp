// Client and slave lists: order, dumps, removal and ownership of the items.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/std_capture.h"

namespace {

std::string dump_line(void const* client) {
    std::ostringstream out;
    out << "client_p:" << client << "\n";
    return out.str();
}

class Chd_lists_test : public ::testing::Test {
  protected:
    Chd_obj obj;  // clients need a distributor to be built
    Chd_test_log log;
    Recording_client a{"A", &log};
    Recording_client b{"B", &log};
    Recording_client c{"C", &log};
};

TEST_F(Chd_lists_test, NotifyListDumpsOneLinePerClientInOrder) {
    Chd_notify_list list;
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { list.dump(); }), "");
    list.append_client(&b);
    list.append_client(&a);
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { list.dump(); }), dump_line(&b) + dump_line(&a));

    Chd_notify_item item(&c);
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { item.dump(); }), dump_line(&c));
    Chd_notify_item none(nullptr);
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { none.dump(); }), dump_line(nullptr));
}

TEST_F(Chd_lists_test, DistributorVerifyListDumpsItsClientsInRegistrationOrder) {
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { obj.verify_list()->dump(); }),
              dump_line(&a) + dump_line(&b) + dump_line(&c));
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { obj.verify_prim_list()->dump(); }), "");
}

TEST_F(Chd_lists_test, SlaveListDumpWritesNothingWhateverItHolds) {
    Chd_ipc_list list;
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { list.dump(); }), "");
    Chd_ipc link(nullptr, "L", false, false);
    list.append_slave(&link);
    list.append_slave(nullptr);
    EXPECT_EQ(list.nitems(), 2);
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { list.dump(); }), "");
}

TEST_F(Chd_lists_test, RemoveTakesTheFirstMatchOnly) {
    Chd_notify_list list;
    for (Chd_client* x : {static_cast<Chd_client*>(&a), static_cast<Chd_client*>(&b),
                          static_cast<Chd_client*>(&a), static_cast<Chd_client*>(&c)}) {
        list.append_client(x);
    }
    EXPECT_TRUE(list.remove_client(&a));
    EXPECT_EQ(list.client_at(0), &b);
    EXPECT_EQ(list.client_at(1), &a);
    EXPECT_EQ(list.client_at(2), &c);
    EXPECT_EQ(list.client_at(3), nullptr);
    EXPECT_EQ(list.client_at(-1), nullptr);
    EXPECT_FALSE(list.remove_client(nullptr));
    EXPECT_TRUE(list.remove_client(&c));
    EXPECT_TRUE(list.remove_client(&a));
    EXPECT_FALSE(list.remove_client(&a));
    EXPECT_EQ(list.nitems(), 1);

    Chd_ipc l1(nullptr, "1", false, false);
    Chd_ipc l2(nullptr, "2", false, false);
    Chd_ipc_list slaves;
    slaves.append_slave(&l1);
    slaves.append_slave(&l2);
    slaves.append_slave(&l1);
    EXPECT_TRUE(slaves.remove_slave(&l1));
    EXPECT_EQ(slaves.slave_at(0), &l2);
    EXPECT_EQ(slaves.slave_at(1), &l1);
    EXPECT_EQ(slaves.slave_at(2), nullptr);
    EXPECT_FALSE(slaves.remove_slave(nullptr));
}

TEST_F(Chd_lists_test, DestroyingAListFreesItsItemsNotTheClients) {
    auto* list = new Chd_notify_list;
    list->append_client(&a);
    list->append_client(&b);
    delete list;  // the sanitizers check that the items went and nothing else did
    EXPECT_EQ(a.name().to_string(), "A");
    EXPECT_EQ(b.name().to_string(), "B");

    Chd_ipc link(nullptr, "L", false, false);
    auto* slaves = new Chd_ipc_list;
    slaves->append_slave(&link);
    delete slaves;
    EXPECT_EQ(link.name().to_string(), "L");
}

TEST_F(Chd_lists_test, CopiesHaveItemsOfTheirOwn) {
    Chd_notify_list list;
    list.append_client(&a);
    list.append_client(&b);
    {
        Chd_notify_list copy(list);
        EXPECT_EQ(copy.nitems(), 2);
        EXPECT_EQ(copy.client_at(1), &b);
        copy.remove_client(&a);
        EXPECT_EQ(list.client_at(0), &a);
    }
    Chd_notify_list assigned;
    assigned.append_client(&c);
    assigned = list;
    Chd_notify_list& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.nitems(), 2);
    EXPECT_EQ(assigned.client_at(0), &a);

    Chd_ipc link(nullptr, "L", false, false);
    Chd_ipc_list slaves;
    slaves.append_slave(&link);
    Chd_ipc_list slaves_copy(slaves);
    Chd_ipc_list slaves_assigned;
    slaves_assigned = slaves;
    EXPECT_EQ(slaves_copy.slave_at(0), &link);
    EXPECT_EQ(slaves_assigned.slave_at(0), &link);
}

TEST_F(Chd_lists_test, WalkKeepsItsPlaceThroughChangesOfTheList) {
    Recording_client d{"D", &log};
    Recording_client e{"E", &log};
    Chd_notify_list list;
    for (Chd_client* x : {static_cast<Chd_client*>(&a), static_cast<Chd_client*>(&b),
                          static_cast<Chd_client*>(&c)}) {
        list.append_client(x);
    }
    std::string seen;
    Chd_notify_walk walk(list);
    while (walk.next()) {
        Chd_client* now = walk.item()->Chd_notify_client();
        seen += now->name().to_string();
        if (now == &a) {
            list.remove_client(&a);  // itself: the walk goes on with b
            EXPECT_TRUE(walk.current_left());
            EXPECT_EQ(walk.item(), nullptr);
        } else if (now == &b) {
            list.append_client(&d);  // a newcomer is reached
            EXPECT_FALSE(walk.current_left());
        } else if (now == &c) {
            list.remove_client(&b);  // an earlier entry and the current one: d is next
            list.remove_client(&c);
            EXPECT_TRUE(walk.current_left());
        }
    }
    EXPECT_EQ(seen, "ABCD");
    EXPECT_EQ(walk.item(), nullptr);

    // Clearing the list mid-walk leaves only what is added afterwards to visit.
    list.append_client(&a);
    Chd_notify_walk cut(list);
    ASSERT_TRUE(cut.next());
    list.clear();
    EXPECT_EQ(list.nitems(), 0);
    EXPECT_TRUE(cut.current_left());
    list.append_client(&e);
    ASSERT_TRUE(cut.next());
    EXPECT_EQ(cut.item()->Chd_notify_client(), &e);
    EXPECT_FALSE(cut.next());

    Chd_ipc l1(nullptr, "1", false, false);
    Chd_ipc l2(nullptr, "2", false, false);
    Chd_ipc_list slaves;
    slaves.append_slave(&l1);
    slaves.append_slave(&l2);
    Chd_ipc_walk links(slaves);
    ASSERT_TRUE(links.next());
    EXPECT_EQ(links.item()->slave_client(), &l1);
    slaves.remove_slave(&l1);
    EXPECT_TRUE(links.current_left());
    ASSERT_TRUE(links.next());
    EXPECT_EQ(links.item()->slave_client(), &l2);
    EXPECT_FALSE(links.next());
}

// Walks nest (a callback may start another walk of the same list), and a walk may outlive its
// list: each keeps its own place, and one whose list is gone ends without touching it.
TEST_F(Chd_lists_test, NestedWalksKeepTheirOwnPlacesAndOutliveTheirList) {
    auto* list = new Chd_notify_list;
    list->append_client(&a);
    list->append_client(&b);
    list->append_client(&c);
    std::string seen;
    Chd_notify_walk outer(*list);
    while (outer.next()) {
        seen += outer.item()->Chd_notify_client()->name().to_string();
        if (outer.item()->Chd_notify_client() != &a)
            continue;
        Chd_notify_walk inner(*list);
        while (inner.next()) {
            seen += inner.item()->Chd_notify_client()->name().to_string() + "'";
            if (inner.item()->Chd_notify_client() == &b)
                list->remove_client(&a);  // the outer walk's entry, seen from the inner one
        }
        EXPECT_TRUE(outer.current_left());
    }
    EXPECT_EQ(seen, "AA'B'C'BC");

    Chd_notify_walk orphan(*list);
    ASSERT_TRUE(orphan.next());
    delete list;
    EXPECT_FALSE(orphan.next());
    EXPECT_EQ(orphan.item(), nullptr);
}

// The client of each entry of list, in order, by name ("-" for a null entry).
std::string names_of(Chd_notify_list const& list) {
    std::string names;
    Core_slist_scanner scan(list);
    while (scan.next()) {
        Chd_client* x = static_cast<Chd_notify_item*>(scan.curr())->Chd_notify_client();
        names += x == nullptr ? "-" : x->name().to_string();
    }
    return names;
}

// Entries leave from anywhere, by client, in any order, from several lists at once, with items
// the base list was given directly among them: each list always holds what an order-keeping
// model says, and a removal takes the client's first entry.
TEST_F(Chd_lists_test, RemovalByClientKeepsEveryListInOrderWhateverTheOrderOfLeaving) {
    Chd_client* const clients[] = {&a, &b, &c, nullptr};
    Chd_notify_list lists[2];
    std::string model[2];
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int step = 0; step < 600; ++step) {
        int const l = static_cast<int>(next() % 2);
        int const k = static_cast<int>(next() % 4);
        Chd_client* x = clients[k];
        char const name = x == nullptr ? '-' : x->name().to_string()[0];
        switch (next() % 5) {
            case 0:
            case 1:
                lists[l].append_client(x);
                model[l] += name;
                break;
            case 2:  // an item handed to the base list, with an envelope of its own
                lists[l].add(new (chd__misc_heap) Chd_notify_item(x));
                model[l] += name;
                break;
            default: {
                std::size_t at = model[l].find(name);
                EXPECT_EQ(lists[l].remove_client(x), at != std::string::npos);
                if (at != std::string::npos)
                    model[l].erase(at, 1);
            }
        }
        ASSERT_EQ(names_of(lists[l]), model[l]) << "step " << step;
        ASSERT_EQ(lists[l].nitems(), static_cast<long>(model[l].size()));
    }
}

// A client that leaves while a walk stands on a later entry, or on its own, by the fast path
// (no items of the base list): the walk visits every remaining entry once, in order.
TEST_F(Chd_lists_test, WalkStaysInPlaceWhileClientsLeaveByName) {
    Recording_client d{"D", &log};
    Chd_notify_list list;
    for (Chd_client* x : {static_cast<Chd_client*>(&a), static_cast<Chd_client*>(&b),
                          static_cast<Chd_client*>(&c), static_cast<Chd_client*>(&d),
                          static_cast<Chd_client*>(&a)}) {
        list.append_client(x);
    }
    std::string seen;
    Chd_notify_walk walk(list);
    while (walk.next()) {
        Chd_client* now = walk.item()->Chd_notify_client();
        seen += now->name().to_string();
        if (now == &b) {
            list.remove_client(&d);  // a later one
            list.remove_client(&a);  // an earlier one: the first A, not the last
            list.remove_client(&b);  // itself
            EXPECT_TRUE(walk.current_left());
        }
    }
    EXPECT_EQ(seen, "ABCA");
    EXPECT_EQ(names_of(list), "CA");
}

// A client destroyed while lists it was appended to by hand still hold it leaves them all.
TEST_F(Chd_lists_test, DestroyedClientLeavesTheListsToolsKeepThemselves) {
    Chd_notify_list first;
    Chd_notify_list second;
    first.append_client(&a);
    {
        Recording_client gone{"G", &log};
        first.append_client(&gone);
        second.append_client(&gone);
        second.append_client(&b);
        first.append_client(&gone);
        EXPECT_EQ(names_of(first), "AGG");
    }
    EXPECT_EQ(names_of(first), "A");
    EXPECT_EQ(names_of(second), "B");
}

}  // namespace
