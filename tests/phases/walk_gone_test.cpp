// Walks whose list goes under them, and entries that designate no client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phases_fixture.h"

namespace phases_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A recovery callback that destroys the master does not end the recovery: the master leaves its
// slave list to the running operation, every live distributor's clients still recover, and the
// operation ends with the loss of its master.
TEST_F(Phases_test, RecoveryOutlivesAMasterItsCallbackDestroys) {
    Recording_client& a = client("A", 1, 1);
    Recording_client& b = client("B", 1, 1);
    client("C", 1, 1);
    add_second();
    client("D", 1, 1, obj2.get());
    b.fail_in("pre_notify", 0x7A0100FF);
    a.on("recover_from_notify_error", [this] { master.reset(); });
    Core_status status;
    change_delay(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{0x7A0100FF, CHD_PRE_NOTIFY_FAILED,
                                                    CHD_RECOVERY_DONE, CHD_MASTER_LOST,
                                                    CHD_FAILED}));
    EXPECT_EQ(Chd_master_obj__p, nullptr);
    EXPECT_THAT(log.starting_with("C recover"), ElementsAreArray({"C recover_from_notify_error"}));
    EXPECT_THAT(log.starting_with("D recover"), ElementsAreArray({"D recover_from_notify_error"}));
    EXPECT_THAT(log.starting_with("A post_notify"), IsEmpty());
}

// An entry that designates no client (only a direct append makes one) is passed over: the
// clients after it are still notified, in order.
TEST_F(Phases_test, NullEntryIsPassedOver) {
    client("A", 0, 1);
    obj->post_priority_list(1)->append_client(nullptr);
    client("B", 0, 1);
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_THAT(log.starting_with("A post_notify"), ElementsAreArray({"A post_notify /U1 DELAY"}));
    EXPECT_THAT(log.starting_with("B post_notify"), ElementsAreArray({"B post_notify /U1 DELAY"}));
}

}  // namespace
}  // namespace phases_test
