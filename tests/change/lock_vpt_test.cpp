// Locking the viewpoint: every outcome of the lock, the salvage and the bounded retry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "change_fixture.h"

namespace change_test {
namespace {

using Lock_test = Change_test;

// Renders the viewpoint's path as text. The salvage tests compare it with the first argument of
// the pushed codes.
std::string path_of(Orvo_design_viewpoint__Ref const& vpt) {
    return vpt->do_pathname().to_string();
}

TEST_F(Lock_test, GrantedOrAlreadyHeldSetsTheFlagAndLeavesTheStatus) {
    Core_status status;
    obj->lock_vpt(status);
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(obj->current_owner_of_vpt());
    EXPECT_TRUE(vpt->has_lock());

    // Held already: no lock request is made at all.
    obj->set_current_owner_of_vpt(false);
    // The flag was cleared by hand while the viewpoint kept its lock. The fault is armed to fail
    // from the first request on, so a single request would show up in the status as well as in the
    // count below.
    Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, true);
    obj->lock_vpt(status);
    EXPECT_TRUE(status.empty());
    EXPECT_TRUE(obj->current_owner_of_vpt());
    EXPECT_EQ(Core_fault::calls("pelk.lock"), 0);
}

TEST_F(Lock_test, LockedByAnotherOwner) {
    // A second store on the same backend sees the same locks but counts as another owner, so the
    // lock it takes is refused to the fixture's viewpoint.
    Pelk_store other(store.shared_backend(), "other tool");
    Core_status other_status;
    other.lock_path(vpt->do_pathname(), other_status);
    ASSERT_TRUE(other_status.empty());

    Core_status status;
    obj->lock_vpt(status);
    // The codes are listed newest first: the store's own code lies below, and the distributor's
    // reading of it is pushed on top.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_VPT_LOCKED, PELK_LOCKED}));
    EXPECT_EQ(status.arg_text(0, 0), "");
    EXPECT_FALSE(obj->current_owner_of_vpt());

    // The flag stays false, so the next attempt asks again and now succeeds.
    other.unlock_path(vpt->do_pathname());
    Core_status again;
    obj->lock_vpt(again);
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(obj->current_owner_of_vpt());
}

// The newest of the two store codes decides, wherever it sits in the status.
TEST_F(Lock_test, StoreCodesAreSoughtFromTheTopDown) {
    {
        Core_status status;
        // An entry left by earlier work takes part in the search. The lock itself fails with the
        // injected code, which is neither store code, so the search goes on down to PELK_LOCKED
        // and the result is CHD_VPT_LOCKED. With an empty status the same fault gives
        // CHD_LOCK_FAILED, as AnyOtherFailure shows.
        status.push(PELK_LOCKED, "earlier");
        Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, false);
        obj->lock_vpt(status);
        EXPECT_EQ(codes(status),
                  (std::vector<uint32_t>{CHD_VPT_LOCKED, CORE_FAULT_INJECTED, PELK_LOCKED}));
        EXPECT_FALSE(obj->current_owner_of_vpt());
    }
    {
        // A damaged file reported above the locked code is salvaged.
        Core_status status;
        status.push(PELK_LOCKED, "earlier");
        // The fault strikes once, so the lock after the salvage succeeds. CHD_VPT_FILE_DAMAGED
        // takes the place of PELK_DAMAGED, while the older PELK_LOCKED stays untouched at the
        // bottom.
        Core_fault::arm("pelk.lock", 1, PELK_DAMAGED, false);
        obj->lock_vpt(status);
        EXPECT_EQ(codes(status),
                  (std::vector<uint32_t>{CHD_VPT_SALVAGED, CHD_VPT_FILE_DAMAGED, PELK_LOCKED}));
        EXPECT_TRUE(obj->current_owner_of_vpt());
    }
}

TEST_F(Lock_test, AnyOtherFailure) {
    Core_status status;
    Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, false);
    obj->lock_vpt(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_LOCK_FAILED, CORE_FAULT_INJECTED}));
    EXPECT_FALSE(obj->current_owner_of_vpt());
}

TEST_F(Lock_test, DamagedFileIsSalvagedAndLockedAgain) {
    ASSERT_TRUE(store.set_damaged(vpt->do_pathname(), true));
    Core_status status;
    obj->lock_vpt(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_VPT_SALVAGED, CHD_VPT_FILE_DAMAGED}));
    EXPECT_EQ(status.arg_text(1, 0), path_of(vpt));  // replaced the store's own message
    // A successful salvage still leaves an error in the status. Callers must therefore read the
    // ownership flag, not an empty status, to learn whether the lock was gained.
    EXPECT_TRUE(status.holds_error());
    EXPECT_TRUE(obj->current_owner_of_vpt());
    EXPECT_TRUE(vpt->has_lock());
}

TEST_F(Lock_test, SalvageFails) {
    ASSERT_TRUE(store.set_damaged(vpt->do_pathname(), true));
    Core_fault::arm("pelk.salvage", 1, CORE_FAULT_INJECTED, false);
    Core_status status;
    obj->lock_vpt(status);
    // The injected salvage code does not appear: CHD_SALVAGE_FAILED stands in its place, and both
    // codes below the top carry the path.
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{CHD_LOCK_FAILED, CHD_SALVAGE_FAILED, CHD_VPT_FILE_DAMAGED}));
    EXPECT_EQ(status.arg_text(1, 0), path_of(vpt));
    EXPECT_EQ(status.arg_text(2, 0), path_of(vpt));
    EXPECT_FALSE(obj->current_owner_of_vpt());
}

TEST_F(Lock_test, SalvagedButTheSecondLockIsRefused) {
    ASSERT_TRUE(store.set_damaged(vpt->do_pathname(), true));
    // The first request meets the real damage and the fault waits for the second, the one made
    // after the salvage. Read from the bottom up, the expected codes tell that story: damaged,
    // salvaged, refused by the store, viewpoint locked, and last the failure of the whole attempt.
    Core_fault::arm("pelk.lock", 2, PELK_LOCKED, false);
    Core_status status;
    obj->lock_vpt(status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_LOCK_FAILED, CHD_VPT_LOCKED, PELK_LOCKED,
                                                    CHD_VPT_SALVAGED, CHD_VPT_FILE_DAMAGED}));
    EXPECT_FALSE(obj->current_owner_of_vpt());
}

TEST_F(Lock_test, EndlessDamageIsGivenUpAfterAFewRounds) {
    Core_fault::arm("pelk.lock", 1, PELK_DAMAGED, true);
    Core_fault::arm("pelk.salvage", 1000, CORE_FAULT_INJECTED, false);  // only counts
    Core_status status;
    obj->lock_vpt(status);
    EXPECT_EQ(status.code(), CHD_LOCK_FAILED);
    EXPECT_FALSE(obj->current_owner_of_vpt());
    // Four rounds of one lock and one salvage each: the fourth damage report is still salvaged,
    // but no fifth lock follows. Without this bound, a file that stays damaged would keep the
    // retry going forever.
    EXPECT_EQ(Core_fault::calls("pelk.salvage"), 4);
    EXPECT_EQ(Core_fault::calls("pelk.lock"), 4);
    // The innermost round ends with the salvage notice and the give-up code.
    EXPECT_TRUE(status.contains(CHD_VPT_SALVAGED));
    EXPECT_EQ(status.code(status.count() - 1), CHD_VPT_FILE_DAMAGED);
}

TEST_F(Lock_test, NoViewpointIsALockFailure) {
    Chd_obj bare;
    Core_status status;
    bare.lock_vpt(status);
    // With no viewpoint there is no store code below the failure.
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_LOCK_FAILED}));
    EXPECT_FALSE(bare.current_owner_of_vpt());
}

// The operations that open work lock only while the distributor does not hold the viewpoint.
TEST_F(Lock_test, BeginChangeLocksOnlyWhenNotOwner) {
    Core_status status;
    Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, false);
    tool->begin_change(status, 0, false);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{CHD_LOCK_FAILED, CORE_FAULT_INJECTED}));
    EXPECT_NE(queue(), nullptr);  // the queue stays open whatever the lock said
    // Closes the queue that the failed lock left open, so that the next begin_change starts from a
    // fresh one.
    tool->flush_change_queue();

    Core_status second;
    tool->begin_change(second, 0, false);
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(obj->current_owner_of_vpt());
    tool->flush_change_queue();

    // Arming again restarts the count, which had reached two under the earlier fault. The
    // viewpoint then loses its lock while the flag stays true, so zero requests prove that
    // begin_change goes by the flag, whereas lock_vpt itself goes by the lock held.
    Core_fault::arm("pelk.lock", 1, CORE_FAULT_INJECTED, true);
    vpt->unlock();
    Core_status third;
    tool->begin_change(third, 0, false);
    EXPECT_TRUE(third.empty());
    EXPECT_EQ(Core_fault::calls("pelk.lock"), 0);
}

}  // namespace
}  // namespace change_test
