// The master and the links: registration, teardown and the deletion notice that travels
// client -> link -> master -> every link -> every verifying client.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_client.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd_test/recording_client.h"
#include "chd_test/std_capture.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"

namespace {

using ::testing::ElementsAre;

// Copies the entries by index, in list order, and stops at the first null. slave_at answers null
// past the end, but a null entry stored in the list would also cut the copy short, so tests that
// append a null by hand must not use this afterwards.
std::vector<Chd_ipc const*> slaves_of(Chd_master const& master) {
    std::vector<Chd_ipc const*> all;
    Chd_ipc_list const* list = master.ipc_notify_list();
    for (long i = 0; list->slave_at(i) != nullptr; ++i) all.push_back(list->slave_at(i));
    return all;
}

// The master is a fixture member, so it exists before a test body builds its links and is
// destroyed after the body's local distributors. The log likewise outlives the clients that write
// to it.
class Chd_master_test : public ::testing::Test {
  protected:
    Chd_master master;
    Chd_test_log log;
};

TEST_F(Chd_master_test, ConstructionMakesTheMasterCurrentWithNullViewpointUntilRegistered) {
    EXPECT_EQ(Chd_master_obj__p, &master);
    EXPECT_TRUE(master.viewpoint().null());
    ASSERT_NE(master.ipc_notify_list(), nullptr);
    EXPECT_EQ(master.ipc_notify_list()->nitems(), 0);
    Orvo_design_viewpoint__Ref vpt(new Orvo_design_viewpoint("/lib/m/vpt"));
    master.register_vpt(vpt);
    EXPECT_EQ(master.viewpoint(), vpt);
    EXPECT_TRUE(Chd_master::NULL_STRING.empty());
    EXPECT_TRUE(Chd_client::NULL_STRING.empty());
}

// The last two constructor arguments are the shipping flag and whether to register at once. The
// links come from new and are never deleted here, because each distributor owns its link and frees
// it when it goes.
TEST_F(Chd_master_test, LinkRegisteredAtOnceJoinsTheSlaveListWithItsShippingFlag) {
    Chd_obj one;
    Chd_obj two;
    auto* l1 = new Chd_ipc(&one, "one", true, true);
    auto* l2 = new Chd_ipc(&two, "two", false, true);
    EXPECT_EQ(one.ipc(), l1);
    EXPECT_EQ(two.ipc(), l2);
    EXPECT_EQ(l1->chd_obj(), &one);
    EXPECT_EQ(l1->name().to_string(), "one");
    EXPECT_THAT(slaves_of(master), ElementsAre(l1, l2));
    EXPECT_TRUE(l1->skip_reload_shipping());
    EXPECT_FALSE(l2->skip_reload_shipping());
    for (Chd_ipc* l : {l1, l2}) {
        EXPECT_FALSE(l->change_queue_open());
        EXPECT_FALSE(l->verify_prim_registered());
        EXPECT_FALSE(l->collecting_status());
    }
}

// With registration put off, the distributor already knows its link but the master does not.
TEST_F(Chd_master_test, LinkBuiltWithoutRegisteringJoinsOnlyWhenItRegisters) {
    Chd_obj obj;
    auto* link = new Chd_ipc(&obj, "late", true, false);
    EXPECT_EQ(obj.ipc(), link);
    EXPECT_TRUE(slaves_of(master).empty());
    // The constructor was given true for shipping, yet the flag reads false: it takes its value
    // from the registration call, not from a constructor that does not register.
    EXPECT_FALSE(link->skip_reload_shipping());
    link->register_slave_with_master(true);
    EXPECT_THAT(slaves_of(master), ElementsAre(link));
    EXPECT_TRUE(link->skip_reload_shipping());
    link->unregister_slave_from_master();
    EXPECT_TRUE(slaves_of(master).empty());
    // Registering again sets the flag anew, so the true left by the first registration is replaced
    // by false.
    link->register_slave_with_master(false);
    EXPECT_FALSE(link->skip_reload_shipping());
}

// The constructor makes the first entry and the explicit call the second. Entries are not merged,
// so each unregistration must be matched to one registration: 2 entries, one call, 1 left.
TEST_F(Chd_master_test, LinkRegisteredTwiceIsListedTwiceAndLeavesOneEntryPerCall) {
    Chd_obj obj;
    auto* link = new Chd_ipc(&obj, "twice", false, true);
    link->register_slave_with_master(false);
    EXPECT_THAT(slaves_of(master), ElementsAre(link, link));
    link->unregister_slave_from_master();
    EXPECT_THAT(slaves_of(master), ElementsAre(link));
    master.unregister_slave_ipc(nullptr);  // a stranger: nothing
    EXPECT_THAT(slaves_of(master), ElementsAre(link));
}

// The middle link is the one removed, which shows that its neighbours stay and keep their order.
TEST_F(Chd_master_test, DeletingADistributorTakesItsLinkOutOfTheSlaveList) {
    Chd_obj first;
    auto* second = new Chd_obj;
    Chd_obj third;
    auto* l1 = new Chd_ipc(&first, "1", false, true);
    new Chd_ipc(second, "2", false, true);
    auto* l3 = new Chd_ipc(&third, "3", false, true);
    delete second;
    EXPECT_THAT(slaves_of(master), ElementsAre(l1, l3));
}

// Here the link goes before its distributor. Its destructor has to clear the distributor's pointer
// as well as the master's entry, since both would otherwise refer to freed memory.
TEST_F(Chd_master_test, LinkDeletedByTheToolIsForgottenByItsDistributor) {
    auto* obj = new Chd_obj;
    auto* link = new Chd_ipc(obj, "own", false, true);
    delete link;
    EXPECT_EQ(obj->ipc(), nullptr);
    EXPECT_TRUE(slaves_of(master).empty());
    delete obj;  // must not delete the link again
}

// Anything the call prints is captured and dropped; the test looks only at the flag once the call
// has returned.
TEST_F(Chd_master_test, GetStatusQueueFromMasterLeavesCollectingStatusFalse) {
    Chd_obj obj;
    auto* link = new Chd_ipc(&obj, "s", false, true);
    capture_of(Std_capture::OUT, [&] { link->get_status_queue_from_master(); });
    EXPECT_FALSE(link->collecting_status());
}

// No state is compared here: the test passes by reaching its end. The second link has neither a
// distributor nor a registration, so its calls have nobody to pass the request to and must simply
// return.
TEST_F(Chd_master_test, DisconnectingTheStatusQueueThroughTheLinkLeavesNoQueue) {
    Chd_obj obj;
    auto* link = new Chd_ipc(&obj, "s", false, true);
    link->inform_slave_disconnect_status_queue();
    Chd_ipc orphan(nullptr, "orphan", false, false);
    orphan.inform_slave_disconnect_status_queue();
    orphan.inform_slave_of_deletion(Trov_id());
    SUCCEED();
}

// Copying a master does not make the copy current, unlike default construction. The removal from
// the copy leaves the original's list whole, and the assignment then refills the emptied list from
// the original.
TEST_F(Chd_master_test, CopiesOfTheMasterHaveTheirOwnSlaveList) {
    Chd_obj obj;
    auto* link = new Chd_ipc(&obj, "s", false, true);
    Chd_master copy(master);
    EXPECT_EQ(Chd_master_obj__p, &master);
    EXPECT_THAT(slaves_of(copy), ElementsAre(link));
    copy.unregister_slave_ipc(link);
    EXPECT_THAT(slaves_of(master), ElementsAre(link));
    copy = master;
    EXPECT_THAT(slaves_of(copy), ElementsAre(link));
}

// A link may stand in the list of a master that is no longer current (a copy, or one replaced
// by a newer master); a deleted link must not stay in any of them, or a later walk of that
// master's list would follow a freed link.
TEST_F(Chd_master_test, DeletedLinkLeavesEveryMasterThatListsIt) {
    auto* obj = new Chd_obj;
    Chd_obj keep;
    auto* link = new Chd_ipc(obj, "gone", false, true);
    auto* kept = new Chd_ipc(&keep, "kept", false, true);
    // The copy is taken after both registrations, so it lists link and kept. With newer, which
    // gets link by hand, the doomed link now stands in three lists.
    Chd_master copy(master);
    auto* newer = new Chd_master;
    newer->register_slave_ipc(link);
    EXPECT_EQ(Chd_master_obj__p, newer);
    delete obj;
    EXPECT_THAT(slaves_of(master), ElementsAre(kept));
    EXPECT_THAT(slaves_of(copy), ElementsAre(kept));
    EXPECT_TRUE(slaves_of(*newer).empty());
    delete newer;
    // keep was built after obj and is therefore the current distributor, so this client joins keep
    // and hears the notice through the kept link.
    Recording_client a("A", &log);
    // The notice is sent straight through each master object, as neither is current any more. A
    // logged line holds the kind as a number, then the id: MODEL with id 3 reads "2 3".
    master.distribute_deletion(Trov_id(Trov_id::MODEL, 3, ""));
    copy.distribute_deletion(Trov_id(Trov_id::MODEL, 4, ""));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 2 3", "A being_deleted 2 4"));
}

// Uses no fixture, because the master has to be destroyed in the middle of the test while the
// distributor and its link live on.
TEST(Chd_master_lifetime_test, LinksOutlivingTheMasterAndLinksWithoutMasterAreSafe) {
    auto* master = new Chd_master;
    Chd_obj obj;
    new Chd_ipc(&obj, "s", false, true);
    delete master;
    EXPECT_EQ(Chd_master_obj__p, nullptr);
    std::string out = capture_of(Std_capture::OUT, [&] {
        obj.ipc()->register_slave_with_master(true);
        obj.ipc()->unregister_slave_from_master();
        obj.ipc()->inform_master_of_deletion(Trov_id());
    });
    // Three calls are made without a master, but only the registration reports it; the other two
    // return silently.
    EXPECT_EQ(out, "CHD: link \"s\" cannot register: there is no master\n");
}

// Deletion notices reach every verifying client of every distributor, in slave-list order and
// verify-list order; clients out of every notification list still verify and so hear it.
TEST_F(Chd_master_test, DeletionNoticeReachesEveryVerifyingClientOfEveryDistributor) {
    Chd_obj one;
    new Chd_ipc(&one, "one", false, true);
    // A client joins the distributor that is current when it is built, so the order of these
    // declarations decides who belongs where. Priorities 0 and 0 keep A out of the notification
    // lists but not out of the verify list.
    Recording_client a("A", &log, 0, 0);
    Recording_client b("B", &log, 3, 1);
    Chd_obj two;
    new Chd_ipc(&two, "two", false, true);
    Recording_client c("C", &log, 2, 2);
    Chd_obj empty;  // a distributor with no clients contributes nothing
    new Chd_ipc(&empty, "empty", false, true);
    Chd_obj unlinked;  // not a slave: never reached
    Recording_client d("D", &log, 1, 1);

    // Each new distributor made itself current, so the global points at unlinked by now. It is set
    // back to the sender's own distributor before the notice goes out.
    Chd_obj__p = &one;
    a.notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 7, "/I1"));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 1 7 /I1", "B being_deleted 1 7 /I1",
                                         "C being_deleted 1 7 /I1"));
    log.clear();
    // From a distributor without a link nothing is sent.
    Chd_obj__p = &unlinked;
    d.notify_being_deleted(Trov_id(Trov_id::MODEL, 1, ""));
    EXPECT_TRUE(log.lines().empty());
    Chd_obj__p = &empty;
}

TEST_F(Chd_master_test, NullEntriesNeitherEndNorBreakTheDeletionWalk) {
    Chd_obj obj;
    master.register_slave_ipc(nullptr);  // ignored
    EXPECT_TRUE(slaves_of(master).empty());
    // This null becomes the first slave entry, ahead of the real link, so a walk that took null
    // for the end would reach nobody.
    master.ipc_notify_list()->append_slave(nullptr);  // made by hand: passed over
    new Chd_ipc(&obj, "s", false, true);
    Recording_client a("A", &log);
    // Puts a null between A and B in the verify list; B's line in the log proves that the walk
    // went past it.
    obj.verify_list()->append_client(nullptr);
    Recording_client b("B", &log);
    a.notify_being_deleted(Trov_id(Trov_id::MODEL, 5, ""));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 2 5", "B being_deleted 2 5"));
}

TEST_F(Chd_master_test, DeletionWalkEndsWhenACallbackDestroysTheDistributor) {
    auto* doomed = new Chd_obj;
    new Chd_ipc(doomed, "doomed", false, true);
    Recording_client a("A", &log);
    Recording_client b("B", &log);
    Chd_obj other;
    new Chd_ipc(&other, "other", false, true);
    Recording_client c("C", &log);
    // A's callback destroys the distributor whose verify list is being walked. B, next in that
    // list, is not called, and the walk moves on to the other slave, so C still hears. A and B
    // themselves survive, as a distributor does not own its clients.
    a.on("being_deleted", [&] { delete doomed; });
    Chd_obj__p = &other;
    c.notify_being_deleted(Trov_id(Trov_id::VIEWPOINT, 0, "/lib/doomed"));
    EXPECT_THAT(log.lines(),
                ElementsAre("A being_deleted 4 0 /lib/doomed", "C being_deleted 4 0 /lib/doomed"));
}

}  // namespace

namespace {

// A link that records the calls the distributor makes on it.
class Recording_link : public Chd_ipc {
  public:
    Recording_link(Chd_obj* obj, Chd_test_log* log) : Chd_ipc(obj, "rec", false, true), log_(log) {}
    ~Recording_link() override { log_->add("link destroyed"); }
    // Logs first and then runs the base version, so the entry really leaves the master's list.
    void unregister_slave_from_master() override {
        log_->add("link unregister_slave_from_master");
        Chd_ipc::unregister_slave_from_master();
    }

  private:
    Chd_test_log* log_;
};

TEST_F(Chd_master_test, DistributorUnregistersItsLinkThroughTheLinkThenDeletesIt) {
    auto* obj = new Chd_obj;
    new Recording_link(obj, &log);
    delete obj;
    // The first line can only come from a call made while the link is still whole: once the base
    // destructor runs, a virtual call no longer reaches this override. The distributor must
    // therefore unregister before it deletes.
    EXPECT_THAT(log.lines(), ElementsAre("link unregister_slave_from_master", "link destroyed"));
    EXPECT_TRUE(slaves_of(master).empty());
}

TEST_F(Chd_master_test, LinkReplacedAsIpcNeverReachesItsDestroyedDistributor) {
    auto* obj = new Chd_obj;
    // Lives on the stack because the next link takes over the distributor's pointer, and the
    // distributor deletes only the link it points to at the end.
    Chd_ipc replaced(obj, "replaced", false, true);
    new Chd_ipc(obj, "current", false, true);  // obj now owns this one; replaced is the tool's
    Recording_client a("A", &log);
    delete obj;
    EXPECT_THAT(slaves_of(master), ElementsAre(&replaced));
    // The master's broadcast still reaches the stale link, which must not call into obj.
    replaced.inform_master_of_deletion(Trov_id(Trov_id::MODEL, 2, ""));
    replaced.inform_slave_disconnect_status_queue();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Chd_master_test, LinkBuiltForADestroyedDistributorReachesNobody) {
    auto* obj = new Chd_obj;
    delete obj;
    Chd_ipc late(obj, "late", false, true);
    // Joining the list depends on the master alone, so the link is listed although its distributor
    // is gone.
    EXPECT_THAT(slaves_of(master), ElementsAre(&late));
    late.inform_master_of_deletion(Trov_id(Trov_id::MODEL, 9, ""));
    late.inform_slave_disconnect_status_queue();
    EXPECT_TRUE(log.lines().empty());
}

// A master that is not current (a copy here) may be walking its slaves when a callback destroys
// it, and a callback may build a new master while the current one walks: either way the notice
// goes on to every live slave.
TEST_F(Chd_master_test, DeletionWalkOutlivesItsMasterAndANewMaster) {
    Chd_obj one;
    new Chd_ipc(&one, "one", false, true);
    Recording_client a("A", &log);
    Chd_obj two;
    new Chd_ipc(&two, "two", false, true);
    Recording_client b("B", &log);
    Chd_master* newer = nullptr;
    // Builds the new master on A's turn, between the two slaves. It becomes current with an empty
    // list, yet B is still reached because the walk stays with the list it began on.
    a.on("being_deleted", [&] {
        if (newer == nullptr)
            newer = new Chd_master;
    });
    a.notify_being_deleted(Trov_id(Trov_id::MODEL, 1, ""));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 2 1", "B being_deleted 2 1"));
    EXPECT_EQ(Chd_master_obj__p, newer);
    delete newer;

    log.clear();
    auto* copy = new Chd_master(master);
    // A's callback frees the master whose list is being walked; B, behind the second link, must
    // still be called.
    a.on("being_deleted", [&] { delete copy; });
    copy->distribute_deletion(Trov_id(Trov_id::MODEL, 2, ""));
    EXPECT_THAT(log.lines(), ElementsAre("A being_deleted 2 2", "B being_deleted 2 2"));
    EXPECT_FALSE(Chd_master::is_live(copy));
    EXPECT_TRUE(Chd_master::is_live(&master));
}

// One row: what B does from its being_deleted callback, among A B C D, and who hears the
// notice: every client still listed, once and in order, and the newcomers.
struct Walk_case {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ in each row.
    char const* name;
    // Pairs of a sign and a one-letter tag, carried out from left to right: "-B+E" deletes B and
    // then builds E.
    char const* action;
    std::vector<std::string> heard;
};

// GoogleTest finds this overload by argument lookup and uses it to show the row by its action in
// messages.
void PrintTo(Walk_case const& w, std::ostream* os) {
    *os << "\"" << w.action << "\"";
}

class Chd_deletion_walk_test : public ::testing::TestWithParam<Walk_case> {
  protected:
    Chd_master master;
    Chd_test_log log;
};

TEST_P(Chd_deletion_walk_test, WalkSurvivesChangesOfTheVerifyList) {
    Walk_case const& w = GetParam();
    Chd_obj obj;
    new Chd_ipc(&obj, "s", false, true);
    std::map<std::string, Recording_client*> c;
    for (char const* tag : {"A", "B", "C", "D"}) c[tag] = new Recording_client(tag, &log, 1, 1);
    std::string const action = w.action;
    c["B"]->on("being_deleted", [&] {
        // Takes two characters per step. An empty action does nothing, and "-A-B" gives A at i = 0
        // and B at i = 2.
        for (std::size_t i = 0; i + 1 < action.size(); i += 2) {
            std::string tag(1, action[i + 1]);
            if (action[i] == '-') {
                delete c[tag];
                // Forgets the deleted client, so that the last loop of the test does not delete it
                // a second time.
                c.erase(tag);
            } else {
                // A newcomer joins the end of the current distributor's verify list, which is why
                // E is expected last.
                c[tag] = new Recording_client(tag, &log, 1, 1);
            }
        }
    });
    // A sends the notice and is also the first to hear it. In the rows with "-A" the sender is
    // therefore deleted after its own turn, while this call is still running.
    c["A"]->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 1, ""));
    std::vector<std::string> heard;
    // Tags are one letter long, so the first character of a line names the client that was called.
    for (auto const& line : log.lines()) heard.push_back(line.substr(0, 1));
    EXPECT_EQ(heard, w.heard);
    for (auto& kv : c) delete kv.second;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Chd_deletion_walk_test,
    ::testing::Values(Walk_case{"nothing", "", {"A", "B", "C", "D"}},
                      Walk_case{"self", "-B", {"A", "B", "C", "D"}},
                      Walk_case{"later_peer", "-C", {"A", "B", "D"}},
                      Walk_case{"earlier_peer", "-A", {"A", "B", "C", "D"}},
                      Walk_case{"newcomer", "+E", {"A", "B", "C", "D", "E"}},
                      Walk_case{"self_and_newcomer", "-B+E", {"A", "B", "C", "D", "E"}},
                      Walk_case{"all_others", "-A-C-D", {"A", "B"}},
                      Walk_case{"earlier_peer_and_self", "-A-B", {"A", "B", "C", "D"}},
                      Walk_case{"self_and_later_peer", "-B-C", {"A", "B", "D"}},
                      Walk_case{"earlier_peer_and_newcomer", "-A+E", {"A", "B", "C", "D", "E"}}),
    [](::testing::TestParamInfo<Walk_case> const& info) { return std::string(info.param.name); });

}  // namespace
