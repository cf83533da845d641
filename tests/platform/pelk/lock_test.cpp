// Locks between sessions, damaged files and salvage.
#include <gtest/gtest.h>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Checks who may lock a path, and how damage and salvage affect that, with one written model and
// sometimes a second session. Each store object is a session with its own name, and a second store
// built on the first one's backend stands for another tool. A granted lock belongs to the session,
// so a handle may be dropped early or kept past the session's end without changing who holds it.
// Salvage repairs first and takes the lock afterwards if asked, so it can repair an entry and
// still report a refusal.
class PelkLock : public ::testing::Test {
  protected:
    void SetUp() override {
        model = Pelk_ref<Test_model>(new Test_model("/lib/vpt"));
        Core_status status;
        model->write(status);
        ASSERT_FALSE(status.holds_error());
    }

    // Given a null backend the store provides its own, which tests hand to a second session
    // through shared_backend().
    Pelk_store mine{nullptr, "tool A"};
    Pelk_store_scope scope{mine};
    Pelk_ref<Test_model> model;
};

TEST_F(PelkLock, GrantedLockIsHeldByTheSessionNotTheHandle) {
    EXPECT_FALSE(model->has_lock());
    Core_status status;
    Pelk_lock_ptr lock = model->lock(0, status, 0, 0);
    ASSERT_FALSE(status.holds_error());
    ASSERT_FALSE(lock.null());
    EXPECT_STREQ(lock->path().str(), "/lib/vpt");
    EXPECT_EQ(lock->owner(), mine.session_id());
    lock.release();  // the handle goes, the lock stays
    EXPECT_TRUE(lock.null());
    EXPECT_TRUE(model->has_lock());
    EXPECT_TRUE(mine.holds_lock("/lib/vpt"));

    Pelk_lock_ptr again = model->lock(0, status, 0, 0);  // granted again
    EXPECT_FALSE(status.holds_error());
    EXPECT_TRUE(again->held());
    // Unlocking ends the lock for the session, so the handle granted above reports it as no longer
    // held although nobody released that handle.
    model->unlock();
    EXPECT_FALSE(model->has_lock());
    EXPECT_FALSE(again->held());
}

TEST_F(PelkLock, LockHeldByAnotherSessionIsRefused) {
    Pelk_store other(mine.shared_backend(), "tool B");
    Core_status theirs;
    // The returned handle is a temporary and is gone at the end of this line, yet tool B keeps the
    // lock and the model is refused below.
    ASSERT_FALSE(other.lock_path("/lib/vpt", theirs).null());

    Core_status status;
    EXPECT_TRUE(model->lock(0, status, 0, 0).null());
    EXPECT_EQ(status.code(), 0x7B010316u);
    EXPECT_EQ(status.arg_text(0, 0), "/lib/vpt");
    EXPECT_EQ(status.arg_text(0, 1), "tool B");
    EXPECT_FALSE(model->has_lock());

    // Writing under another session's lock is refused too, and stores nothing.
    Core_uuid const v = model->version();
    Core_status w;
    model->write(w);
    EXPECT_EQ(w.code(), PELK_LOCKED);
    EXPECT_EQ(model->version(), v);
}

TEST_F(PelkLock, LocksGoWithTheirSession) {
    // Declared outside the block so that it is still there when the session that granted it has
    // ended.
    Pelk_lock_ptr handle;
    {
        Pelk_store other(mine.shared_backend(), "tool B");
        Core_status theirs;
        handle = other.lock_path("/lib/vpt", theirs);
        EXPECT_TRUE(handle->held());
    }
    EXPECT_FALSE(handle->held());  // the handle outlives its session safely
    Core_status status;
    // Tool B never unlocked; the end of its session alone freed the path for this one.
    EXPECT_FALSE(model->lock(0, status, 0, 0).null());
    EXPECT_FALSE(status.holds_error());
}

TEST_F(PelkLock, DamagedFileIsRefusedThenSalvagedThenGranted) {
    ASSERT_TRUE(mine.set_damaged("/lib/vpt", true));
    Core_status status;
    EXPECT_TRUE(model->lock(0, status, 0, 0).null());
    EXPECT_EQ(status.code(), 0x7B010314u);
    EXPECT_EQ(status.arg_text(0, 0), "/lib/vpt");

    Core_status salvage;
    Pelk_do::salvage(model->do_pathname(), Pelk_idable__Pelk_type_rep, false, salvage, nullptr);
    EXPECT_FALSE(salvage.holds_error());
    EXPECT_FALSE(model->has_lock());  // salvage alone takes no lock

    Core_status second;
    EXPECT_FALSE(model->lock(0, second, 0, 0).null());
    EXPECT_FALSE(second.holds_error());
    EXPECT_TRUE(model->has_lock());

    // The content survived the repair.
    model->number = 99;
    Core_status load;
    EXPECT_TRUE(model->load_stored(load));
    EXPECT_EQ(model->number, 0);
}

TEST_F(PelkLock, SalvageCanKeepTheLock) {
    mine.set_damaged("/lib/vpt", true);
    Core_status status;
    Pelk_lock_ptr lock;
    // With true and a place for the handle, one call both repairs the entry and leaves this
    // session holding the lock.
    Pelk_do::salvage("/lib/vpt", Test_model__Pelk_type_rep, true, status, &lock);
    EXPECT_FALSE(status.holds_error());
    ASSERT_FALSE(lock.null());
    EXPECT_TRUE(lock->held());
    EXPECT_TRUE(model->has_lock());
}

TEST_F(PelkLock, SalvageOfAnUndamagedFileChangesNothing) {
    Core_status status;
    Pelk_do::salvage("/lib/vpt", Pelk_do__Pelk_type_rep, false, status, nullptr);
    EXPECT_FALSE(status.holds_error());
    Core_uuid v;
    Pelk_do::do_current_sequence_number(model, status, v, nullptr, nullptr);
    // An unchanged version shows that salvage did not write the entry anew.
    EXPECT_EQ(v, model->version());
}

TEST_F(PelkLock, SalvageFailuresAreCoded) {
    // Shares Pelk_idable with the stored entry's type, but the entry is not of this type, so
    // asking for it is a mismatch where Pelk_idable itself is accepted.
    Pelk_type_rep const unrelated("t_unrelated", &Pelk_idable__Pelk_type_rep);
    struct Case {
        char const* path;
        Pelk_type_rep const& type;
        uint32_t code;
    };
    Case const cases[] = {
        {"/lib/none", Pelk_idable__Pelk_type_rep, PELK_NOT_STORED},
        {"/lib/vpt", unrelated, PELK_TYPE_MISMATCH},
        {"", Pelk_idable__Pelk_type_rep, PELK_NOT_STORED},
    };
    for (Case const& c : cases) {
        // Set again for each case, so there is real damage to repair and the check after the loop
        // can tell that no case repaired it.
        mine.set_damaged("/lib/vpt", true);
        Core_status status;
        // Starts out filled with a dummy lock; a null handle afterwards proves that salvage
        // cleared it, which an empty one could not show.
        Pelk_lock_ptr lock(std::make_shared<Pelk_lock>(nullptr, "x", 1, "x"));
        Pelk_do::salvage(c.path, c.type, true, status, &lock);
        EXPECT_EQ(status.code(), c.code) << c.path;
        EXPECT_TRUE(lock.null()) << c.path;  // never a stale handle
    }
    Pelk_entry entry;
    mine.backend().get("/lib/vpt", entry);
    EXPECT_TRUE(entry.damaged);  // a refused salvage repairs nothing
}

TEST_F(PelkLock, SalvageKeepingTheLockStillRespectsOtherOwners) {
    Pelk_store other(mine.shared_backend(), "tool B");
    Core_status theirs;
    other.lock_path("/lib/vpt", theirs);
    // The damage is set after tool B has its lock, so salvage meets both conditions at once: the
    // repair goes through and only the lock is refused.
    mine.set_damaged("/lib/vpt", true);

    Core_status status;
    Pelk_lock_ptr lock;
    Pelk_do::salvage("/lib/vpt", Pelk_idable__Pelk_type_rep, true, status, &lock);
    EXPECT_EQ(status.code(), PELK_LOCKED);
    EXPECT_TRUE(lock.null());
    Pelk_entry entry;
    mine.backend().get("/lib/vpt", entry);
    EXPECT_FALSE(entry.damaged);  // repaired all the same
}

TEST_F(PelkLock, ObjectNeverStoredCanBeLocked) {
    // Nothing is written under this path. Salvage would answer PELK_NOT_STORED here, but a lock
    // needs no stored entry.
    Pelk_ref<Test_model> fresh(new Test_model("/lib/fresh"));
    Core_status status;
    EXPECT_FALSE(fresh->lock(0, status, 0, 0).null());
    EXPECT_TRUE(fresh->has_lock());
}

}  // namespace
