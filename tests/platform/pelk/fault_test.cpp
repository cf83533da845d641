// Every fault point of the object store, firing once and from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "chd/core/core_fault.h"
#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Runs a table of object store operations, each tied to a named fault point, and checks what a
// caller sees when that point is armed. Each table entry works on the fixture's model and judges
// success by what really happened, so one table serves the unarmed, fire-once and
// fire-from-then-on tests. The fixture writes the model before each test, which gives every
// operation a stored entry to work on. The remaining tests look past the status and check that a
// failed write, lock or salvage left the store as it was.
constexpr uint32_t kCode = 0x7B01FFF1;

// One operation at a fault point: run it on the model, and tell whether it
// succeeded (its real success, not only "no code").
struct Point {
    char const* name;
    std::function<bool(Pelk_ref<Test_model> const&, Core_status&)> run;
};

std::vector<Point> const& points() {
    static std::vector<Point> const all = {
        {"pelk.lock",
         [](Pelk_ref<Test_model> const& m, Core_status& s) {
             // A lock granted to an earlier run stays with the session, so it is dropped first and
             // each run asks from an unlocked path.
             m->unlock();
             return !m->lock(0, s, 0, 0).null();
         }},
        {"pelk.salvage",
         [](Pelk_ref<Test_model> const& m, Core_status& s) {
             Pelk_do::salvage(m->do_pathname(), Pelk_idable__Pelk_type_rep, false, s, nullptr);
             return !s.holds_error();
         }},
        {"pelk.write",
         [](Pelk_ref<Test_model> const& m, Core_status& s) {
             // A write that stores something changes the model's version, so comparing versions
             // catches a write that reports no code yet stored nothing.
             Core_uuid const before = m->version();
             m->write(s);
             return !s.holds_error() && m->version() != before;
         }},
        {"pelk.save_complete",
         [](Pelk_ref<Test_model> const& m, Core_status& s) {
             // Success is judged by the counter alone: it must move by exactly one, whatever the
             // status says.
             long const before = m->completed_saves();
             m->complete_save(s, true);
             return m->completed_saves() == before + 1;
         }},
        {"pelk.current_sequence_number",
         [](Pelk_ref<Test_model> const& m, Core_status& s) {
             Core_uuid v;
             Pelk_do::do_current_sequence_number(m, s, v, nullptr, nullptr);
             return !s.holds_error() && v == m->version();
         }},
        {"pelk.file",
         [](Pelk_ref<Test_model> const& m, Core_status& s) { return !m->file(s).null(); }},
    };
    return all;
}

class PelkFault : public ::testing::Test {
  protected:
    void SetUp() override {
        model = Pelk_ref<Test_model>(new Test_model("/lib/vpt"));
        Core_status status;
        model->write(status);
        ASSERT_FALSE(status.holds_error());
    }

    // Members are destroyed in reverse order: the model goes first, while the store and its scope
    // still exist, and the fault scope goes last.
    Core_fault_scope faults;
    Pelk_store store;
    Pelk_store_scope scope{store};
    Pelk_ref<Test_model> model;
};

TEST_F(PelkFault, EveryPointIsDeclared) {
    std::vector<std::string> const declared = Core_fault::points();
    for (Point const& p : points()) {
        EXPECT_NE(std::find(declared.begin(), declared.end(), p.name), declared.end()) << p.name;
    }
}

TEST_F(PelkFault, EachPointSucceedsWhenNothingIsArmed) {
    for (Point const& p : points()) {
        Core_status status;
        EXPECT_TRUE(p.run(model, status)) << p.name;
        EXPECT_FALSE(status.holds_error()) << p.name;
    }
}

TEST_F(PelkFault, EachPointFiresOnceOnTheNthCall) {
    for (Point const& p : points()) {
        // The 2 is the call that fails and false means it fails only then: call 1 passes, call 2
        // gives kCode, call 3 passes, so the fired count ends at 1.
        ASSERT_TRUE(Core_fault::arm(p.name, 2, kCode, false)) << p.name;
        Core_status first, second, third;
        EXPECT_TRUE(p.run(model, first)) << p.name;
        EXPECT_FALSE(p.run(model, second)) << p.name;
        EXPECT_EQ(second.code(), kCode) << p.name;
        EXPECT_EQ(second.count(), 1) << p.name;  // the armed code alone
        EXPECT_EQ(second.arg_text(0, 0), "") << p.name;
        EXPECT_TRUE(p.run(model, third)) << p.name;
        EXPECT_FALSE(third.holds_error()) << p.name;
        EXPECT_EQ(Core_fault::fired(p.name), 1) << p.name;
        Core_fault::disarm(p.name);
    }
}

TEST_F(PelkFault, EachPointFiresFromThenOn) {
    for (Point const& p : points()) {
        // Armed from call 1 and left on, so three runs give three failures and a fired count of 3.
        ASSERT_TRUE(Core_fault::arm(p.name, 1, kCode, true)) << p.name;
        for (int i = 0; i < 3; ++i) {
            Core_status status;
            EXPECT_FALSE(p.run(model, status)) << p.name << " call " << i;
            EXPECT_EQ(status.code(), kCode) << p.name;
        }
        EXPECT_EQ(Core_fault::fired(p.name), 3) << p.name;
        Core_fault::disarm(p.name);
        Core_status after;
        // Success straight after disarming shows that the three failures left nothing behind in
        // the model or the store.
        EXPECT_TRUE(p.run(model, after)) << p.name;
    }
}

TEST_F(PelkFault, FailedWriteStoresNothing) {
    Core_uuid const v = model->version();
    // Changed in memory only, so a write that got through would show up as stored content other
    // than the number 0 and empty text from SetUp.
    model->number = 42;
    Core_fault::arm("pelk.write", 1, kCode, false);
    Core_status status;
    model->write(status);
    EXPECT_EQ(status.code(), kCode);
    EXPECT_EQ(model->version(), v);
    Pelk_entry entry;
    store.backend().get("/lib/vpt", entry);
    EXPECT_EQ(entry.version, v);
    EXPECT_EQ(entry.content, test_model_content(0, ""));
}

TEST_F(PelkFault, ArmedLockFailsWithAStoreCodeLikeARealRefusal) {
    // These are the codes a real lock gives for a damaged entry and for a path locked by another
    // session.
    for (uint32_t code : {0x7B010314u, 0x7B010316u}) {
        Core_fault::arm("pelk.lock", 1, code, false);
        Core_status status;
        EXPECT_TRUE(model->lock(0, status, 0, 0).null());
        EXPECT_EQ(status.code(), code);
        EXPECT_FALSE(model->has_lock());
    }
}

TEST_F(PelkFault, SalvageFaultRepairsNothing) {
    store.set_damaged("/lib/vpt", true);
    Core_fault::arm("pelk.salvage", 1, kCode, false);
    Core_status status;
    Pelk_do::salvage("/lib/vpt", Pelk_idable__Pelk_type_rep, false, status, nullptr);
    EXPECT_EQ(status.code(), kCode);
    // The fault was armed for one salvage call, so this lock meets the real state: the damage mark
    // is still there.
    Core_status lock;
    model->lock(0, lock, 0, 0);
    EXPECT_EQ(lock.code(), PELK_DAMAGED);
}

}  // namespace
