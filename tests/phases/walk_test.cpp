// Client lists that change while they are walked: every client still registered is notified
// exactly once, in list order; a destroyed client is never called again; a client created
// during the pass is notified when the walk reaches it.
#include <functional>
#include <memory>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phases_fixture.h"

namespace phases_test {
namespace {

using ::testing::ElementsAreArray;

struct Walk_case {
    char const* name;
    char const* callback;  // P2's post-notification callback that runs the action
    // What P2's callback does, given the fixture and the four clients P1..P4.
    std::function<void(Phases_test&, std::vector<Recording_client*>&)> action;
    std::vector<std::string> post_lines;  // every post-notification line, in order
};

// Test names show the case, not its bytes.
void PrintTo(Walk_case const& c, std::ostream* os) {
    *os << c.name;
}

class Walk_test : public Phases_test, public ::testing::WithParamInterface<Walk_case> {
  public:
    using Phases_test::client;
    using Phases_test::destroy;
};

std::vector<std::string> bracket(char const* tag, bool closed = true) {
    std::string t = tag;
    std::vector<std::string> lines = {t + " begin_notify 3 3", t + " post_notify /U1 DELAY"};
    if (closed)
        lines.push_back(t + " end_notify 3 3");
    return lines;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_P(Walk_test, EveryLiveClientOnce) {
    Walk_case const& c = GetParam();
    std::vector<Recording_client*> peers;
    for (char const* tag : {"P1", "P2", "P3", "P4"}) peers.push_back(&client(tag, 0, 1));
    bool done = false;
    peers[1]->on(c.callback, [this, &peers, &done, &c] {
        // Only in post-notification (begin_notify and end_notify run in every phase).
        std::string const& last = log.lines().back();
        bool const post =
            last.find(" 3 3") != std::string::npos || last.find("post_notify") != std::string::npos;
        if (done || !post)
            return;
        done = true;
        c.action(*this, peers);
    });
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << status.code();
    std::vector<std::string> post;
    for (auto const& line : log.lines()) {
        if (line.find(" 3 3") != std::string::npos || line.find("post_notify") != std::string::npos)
            post.push_back(line);
    }
    EXPECT_THAT(post, ElementsAreArray(c.post_lines));
}

INSTANTIATE_TEST_SUITE_P(
    ListChanges, Walk_test,
    ::testing::Values(
        Walk_case{"Unchanged", "post_notify", [](Phases_test&, std::vector<Recording_client*>&) {},
                  joined({bracket("P1"), bracket("P2"), bracket("P3"), bracket("P4")})},
        Walk_case{"EarlierPeerDestroyed", "post_notify",
                  [](Phases_test& t, std::vector<Recording_client*>& p) {
                      static_cast<Walk_test&>(t).destroy(*p[0]);
                  },
                  joined({bracket("P1"), bracket("P2"), bracket("P3"), bracket("P4")})},
        Walk_case{"CurrentDestroysItself", "post_notify",
                  [](Phases_test& t, std::vector<Recording_client*>& p) {
                      static_cast<Walk_test&>(t).destroy(*p[1]);
                  },
                  joined({bracket("P1"), bracket("P2", false), bracket("P3"), bracket("P4")})},
        Walk_case{"LaterPeerDestroyed", "post_notify",
                  [](Phases_test& t, std::vector<Recording_client*>& p) {
                      static_cast<Walk_test&>(t).destroy(*p[2]);
                  },
                  joined({bracket("P1"), bracket("P2"), bracket("P4")})},
        Walk_case{
            "ClientCreated", "post_notify",
            [](Phases_test& t, std::vector<Recording_client*>&) {
                static_cast<Walk_test&>(t).client("N", 0, 1);
            },
            joined({bracket("P1"), bracket("P2"), bracket("P3"), bracket("P4"), bracket("N")})},
        // The size stays the same: the walk still sees the list changed.
        Walk_case{"DestroysItselfAndCreates", "post_notify",
                  [](Phases_test& t, std::vector<Recording_client*>& p) {
                      static_cast<Walk_test&>(t).destroy(*p[1]);
                      static_cast<Walk_test&>(t).client("N", 0, 1);
                  },
                  joined({bracket("P1"), bracket("P2", false), bracket("P3"), bracket("P4"),
                          bracket("N")})},
        Walk_case{"LaterAndEarlierDestroyedAtTheClose", "end_notify",
                  [](Phases_test& t, std::vector<Recording_client*>& p) {
                      static_cast<Walk_test&>(t).destroy(*p[0]);
                      static_cast<Walk_test&>(t).destroy(*p[3]);
                  },
                  joined({bracket("P1"), bracket("P2"), bracket("P3")})}),
    [](auto const& info) { return std::string(info.param.name); });

// A recovery that destroys a later client does not call it.
TEST_F(Phases_test, RecoveryWalkSurvivesDestroyedPeers) {
    Recording_client& a = client("A", 1, 1);
    Recording_client& b = client("B", 1, 1);
    client("C", 1, 1);
    b.fail_in("pre_notify", 0x7A0100FF);
    a.on("recover_from_notify_error", [this, &b] { destroy(b); });
    Core_status status;
    change_delay(status);
    EXPECT_EQ(status.code(), CHD_RECOVERY_DONE);
    std::vector<std::string> recovered;
    for (auto const& line : log.lines()) {
        if (line.find("recover") != std::string::npos)
            recovered.push_back(line);
    }
    EXPECT_THAT(recovered,
                ElementsAreArray({"A recover_from_notify_error", "C recover_from_notify_error"}));
}

// A callback that destroys the master ends the operation with a failure.
TEST_F(Phases_test, MasterDestroyedByACallbackEndsTheOperation) {
    client("A", 1, 1).on("pre_notify", [this] { master.reset(); });
    client("B", 1, 1);
    Core_status status;
    change_delay(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_RECOVERY_DONE, CHD_MASTER_LOST, CHD_FAILED}));
    EXPECT_EQ(Chd_master_obj__p, nullptr);
    // The pass in progress ends at once; the clients pre-notified so far recover, and no later
    // phase reaches anyone.
    EXPECT_THAT(log.starting_with("B pre_notify"), ::testing::IsEmpty());
    EXPECT_THAT(log.starting_with("B recover"), ElementsAreArray({"B recover_from_notify_error"}));
    EXPECT_THAT(log.starting_with("A post_notify"), ::testing::IsEmpty());
    EXPECT_EQ(annotation(0, "/U1", "DELAY"), nullptr);
    EXPECT_EQ(obj->change_queue(), nullptr);
}

// A callback may destroy another distributor: the phases go on with the ones left.
TEST_F(Phases_test, DistributorDestroyedByACallback) {
    client("A", 1, 1).on("pre_notify", [this] { obj2.reset(); });
    add_second();
    client("C", 1, 1, obj2.get());
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_THAT(log.starting_with("C pre_notify"), ::testing::IsEmpty());
    EXPECT_THAT(log.starting_with("A post_notify"), ElementsAreArray({"A post_notify /U1 DELAY"}));
    EXPECT_EQ(master->ipc_notify_list()->nitems(), 1);
}

// The walking distributor destroyed by its own client: the walk ends and the operation fails.
TEST_F(Phases_test, WalkingDistributorDestroyedByItsClient) {
    client("A", 1, 1).on("pre_notify", [this] { obj.reset(); });
    client("B", 1, 1);
    Core_status status;
    change_delay(status);
    EXPECT_EQ(status.code(), CHD_FAILED);
    EXPECT_THAT(log.starting_with("B pre_notify"), ::testing::IsEmpty());
    EXPECT_THAT(log.starting_with("A recover"), ::testing::IsEmpty());
    EXPECT_EQ(Chd_obj__p, nullptr);
}

}  // namespace
}  // namespace phases_test
