// Writing objects, stored versions, versions stored from elsewhere, opening
// and reloading stored objects, sessions.
#include <gtest/gtest.h>

#include <new>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

// Follows an object from its path to its stored entry and back. An object built with just a path
// joins the current session, which the fixture sets through a scope; write stores its content
// under a fresh version, and load_stored or open brings stored content back into memory. The tests
// compare the version held by the object with the one stored_version reads from the store. The two
// part when something else stores at the path, and agree again after a write or a reload. Failing
// calls are checked by status code, and often by showing that memory kept its old values.
Core_uuid stored_version(Pelk_do__Ref const& object, Core_status& status) {
    Core_uuid v(true);  // not nil: a read that does nothing would show
    Pelk_do::do_current_sequence_number(object, status, v, nullptr, nullptr);
    return v;
}

class PelkStore : public ::testing::Test {
  protected:
    Pelk_store store{nullptr, "tool A"};
    // Declared after store, so it is built second and destroyed first: the session it makes
    // current must still exist when the scope ends.
    Pelk_store_scope scope{store};
};

TEST_F(PelkStore, IdentityComesFromThePath) {
    Pelk_ref<Test_model> m(new Test_model("/lib/cells/nand2"));
    EXPECT_STREQ(m->do_pathname().str(), "/lib/cells/nand2");
    EXPECT_STREQ(m->name().str(), "nand2");
    EXPECT_FALSE(m->uid().is_nil());
    EXPECT_TRUE(m->version().is_nil());  // never written
    EXPECT_EQ(m->store(), &store);
    EXPECT_TRUE(m->registered());
    EXPECT_TRUE(store.find("/lib/cells/nand2") == m);

    Pelk_ref<Test_model> other(new Test_model("/lib/cells/nor2"));
    EXPECT_TRUE(m->uid() != other->uid());
}

TEST_F(PelkStore, NewObjectHasNilStoredVersionWithoutError) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    Core_status status;
    // stored_version starts from an id that is not nil, so a nil result proves the read delivered
    // an answer.
    EXPECT_TRUE(stored_version(m, status).is_nil());
    EXPECT_FALSE(status.holds_error());
    EXPECT_FALSE(m->version() != stored_version(m, status));  // unchanged
}

TEST_F(PelkStore, WriteMakesStoredAndInMemoryVersionsEqual) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    m->number = 7;
    Core_status status;
    m->write(status);
    ASSERT_FALSE(status.holds_error());
    EXPECT_FALSE(m->version().is_nil());
    EXPECT_EQ(stored_version(m, status), m->version());

    // Reads the entry from the backend itself, so the fields are checked as stored and not as the
    // object reports them.
    Pelk_entry entry;
    ASSERT_TRUE(store.backend().get("/lib/a", entry));
    EXPECT_EQ(entry.type_name, "test_model");
    EXPECT_EQ(entry.uid, m->uid());
    EXPECT_EQ(entry.content, test_model_content(7, ""));
    EXPECT_FALSE(entry.damaged);

    // Copies taken before the second write, which replaces the version inside the object.
    Core_uuid const first = m->version();
    Core_uuid const uid = m->uid();
    m->write(status);  // every write is a new version of the same object
    EXPECT_TRUE(m->version() != first);
    EXPECT_EQ(m->uid(), uid);
    EXPECT_EQ(stored_version(m, status), m->version());
}

TEST_F(PelkStore, VersionStoredFromElsewhereIsReportedAndLeavesMemoryAlone) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    m->number = 1;
    Core_status status;
    m->write(status);
    Core_uuid const mine = m->version();

    // Stores at the path without going through m: the store now holds number 2 while m still holds
    // 1.
    Core_uuid const theirs = store.store_version("/lib/a", test_model_content(2, "new"), status);
    ASSERT_FALSE(status.holds_error());
    EXPECT_TRUE(theirs != mine);
    EXPECT_EQ(m->version(), mine);  // nothing changed in memory
    EXPECT_EQ(m->number, 1);
    Core_uuid const seen = stored_version(m, status);
    EXPECT_TRUE(seen != m->version());
    // Being different from m's version is not enough; the read must give exactly the version that
    // store_version returned.
    EXPECT_EQ(seen, theirs);

    // Reloading takes the stored state and version, and keeps the uid.
    Core_uuid const uid = m->uid();
    ASSERT_TRUE(m->load_stored(status));
    EXPECT_EQ(m->number, 2);
    EXPECT_EQ(m->text, "new");
    EXPECT_EQ(m->version(), theirs);
    EXPECT_EQ(m->uid(), uid);
}

TEST_F(PelkStore, TouchMakesANewVersionOfTheSameContent) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    Core_status status;
    m->write(status);
    Core_uuid const v = store.touch("/lib/a", status);
    EXPECT_TRUE(v != m->version());
    EXPECT_EQ(stored_version(m, status), v);
    // A path with nothing stored shows the failure twice: a nil id and a code in the status.
    EXPECT_TRUE(store.touch("/lib/none", status).is_nil());
    EXPECT_EQ(status.code(), PELK_NOT_STORED);
}

TEST_F(PelkStore, SecondSessionSeesWritesAndWritesNewVersions) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    m->number = 5;
    Core_status status;
    m->write(status);

    // Shares the stored entries with the first session but keeps its own objects, so opening the
    // path builds a second object with the same uid and version.
    Pelk_store other(store.shared_backend(), "tool B");
    Pelk_do__Ref opened = other.open("/lib/a", status);
    ASSERT_FALSE(status.holds_error());
    // open answers a base reference. The cast must give a non-null result before the lines below
    // may use it.
    Pelk_ref<Test_model> copy = Pelk_ref_cast<Test_model>(opened);
    ASSERT_FALSE(copy.null());
    EXPECT_TRUE(copy != m);  // one object per session
    EXPECT_EQ(copy->number, 5);
    EXPECT_EQ(copy->uid(), m->uid());
    EXPECT_EQ(copy->version(), m->version());
    EXPECT_TRUE(other.open("/lib/a", status) == copy);  // opened once per session

    copy->number = 6;
    copy->write(status);
    ASSERT_FALSE(status.holds_error());
    // The write by the other session reaches m only as a differing stored version; m keeps number
    // 5 until it is reloaded.
    EXPECT_TRUE(stored_version(m, status) != m->version());
    EXPECT_EQ(m->number, 5);
}

TEST_F(PelkStore, DamagedOrForeignContentChangesNothingInMemory) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    m->number = 3;
    m->text = "kept";
    Core_status status;
    m->write(status);
    Core_uuid const v = m->version();

    struct Case {
        char const* what;
        std::string content;
    };
    // The lost content carries 9 and "lost", unlike the 3 and "kept" in memory, so even a partial
    // load would show.
    std::string truncated = test_model_content(9, "lost");
    truncated.resize(truncated.size() - 3);
    std::string flipped = test_model_content(9, "lost");
    // Flips a single bit in the middle byte and keeps the length, so a length check alone could
    // not catch it.
    flipped[flipped.size() / 2] ^= 0x10;
    Case const cases[] = {
        {"truncated", truncated},
        {"bit flipped", flipped},
        {"empty", ""},
        {"foreign", "not a tagged stream at all"},
    };
    for (Case const& c : cases) {
        // A fresh status for each case, so that a code left by an earlier one cannot satisfy the
        // check.
        Core_status local;
        store.store_version("/lib/a", c.content, local);
        EXPECT_FALSE(m->load_stored(local)) << c.what;
        EXPECT_EQ(local.code(), PELK_BAD_CONTENT) << c.what;
        EXPECT_EQ(m->number, 3) << c.what;
        EXPECT_EQ(m->text, "kept") << c.what;
        // The version must stay behind as well. If it moved to the stored one while the content
        // did not, the object would look up to date.
        EXPECT_EQ(m->version(), v) << c.what;
    }
}

TEST_F(PelkStore, DamagedEntryIsReportedByEveryRead) {
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    Core_status status;
    m->write(status);
    ASSERT_TRUE(store.set_damaged("/lib/a", true));
    // The answer tells whether the path had an entry to mark.
    EXPECT_FALSE(store.set_damaged("/lib/none", true));

    Core_status s1, s2, s3;
    Core_uuid v(true);
    Pelk_do::do_current_sequence_number(m, s1, v, nullptr, nullptr);
    EXPECT_EQ(s1.code(), PELK_DAMAGED);
    EXPECT_FALSE(v.is_nil());  // untouched on failure
    EXPECT_FALSE(m->load_stored(s2));
    EXPECT_EQ(s2.code(), PELK_DAMAGED);
    // A new session on the same backend meets the damage too, so the mark belongs to the stored
    // entry and not to the session that set it.
    Pelk_store other(store.shared_backend());
    EXPECT_TRUE(other.open("/lib/a", s3).null());
    EXPECT_EQ(s3.code(), PELK_DAMAGED);
}

TEST_F(PelkStore, OpenReportsWhatItCannotBuild) {
    Core_status status;
    EXPECT_TRUE(store.open("/lib/none", status).null());
    EXPECT_EQ(status.code(), PELK_NOT_STORED);

    Pelk_entry entry;
    entry.type_name = "no_such_type";
    store.backend().put("/lib/odd", entry);
    Core_status s2;
    EXPECT_TRUE(store.open("/lib/odd", s2).null());
    EXPECT_EQ(s2.code(), PELK_UNKNOWN_TYPE);
    // Message 0, argument 0 carries the type name that could not be found.
    EXPECT_EQ(s2.arg_text(0, 0), "no_such_type");

    Core_status s3;  // a wrong type in the entry
    // This type has a record, unlike no_such_type, but it is not the type of the object being
    // loaded, hence a mismatch and not an unknown type.
    entry.type_name = "pelk_idable";
    store.backend().put("/lib/a", entry);
    Pelk_ref<Test_model> m(new Test_model("/lib/a"));
    EXPECT_FALSE(m->load_stored(s3));
    EXPECT_EQ(s3.code(), PELK_TYPE_MISMATCH);
}

TEST_F(PelkStore, NullAndDetachedObjectsAnswerCodes) {
    Core_status s1;
    Core_uuid v;
    Pelk_do::do_current_sequence_number(Pelk_do__Ref(), s1, v, nullptr, nullptr);
    EXPECT_EQ(s1.code(), PELK_NULL_OBJECT);
    Core_status s1b;
    // A bare nullptr converts to a null reference and must get the same code as the default-built
    // one above.
    Pelk_do::do_current_sequence_number(nullptr, s1b, v, nullptr, nullptr);
    EXPECT_EQ(s1b.code(), PELK_NULL_OBJECT);

    Pelk_ref<Pelk_idable> loose(new Pelk_idable());  // no path, no store
    EXPECT_EQ(loose->store(), nullptr);
    Core_status s2, s3, s4;
    loose->write(s2);
    EXPECT_EQ(s2.code(), PELK_NO_STORE);
    Pelk_do::do_current_sequence_number(loose, s3, v, nullptr, nullptr);
    EXPECT_EQ(s3.code(), PELK_NO_STORE);
    // Without a session the lock request gives a null result and a code, and has_lock stays false.
    EXPECT_TRUE(loose->lock(0, s4, 0, 0).null());
    EXPECT_EQ(s4.code(), PELK_NO_STORE);
    EXPECT_FALSE(loose->has_lock());
}

TEST_F(PelkStore, ObjectOutlivingItsSessionIsDetached) {
    Pelk_ref<Test_model> m;
    {
        Pelk_store short_lived;
        // The session passed here takes precedence over the fixture's, which is current at this
        // point.
        m = Pelk_ref<Test_model>(new Test_model("/lib/a", &short_lived));
        EXPECT_EQ(m->store(), &short_lived);
    }
    // The ending session clears the pointer in objects that outlive it. Otherwise the write below
    // would go through a dangling pointer.
    EXPECT_EQ(m->store(), nullptr);
    Core_status status;
    m->write(status);
    EXPECT_EQ(status.code(), PELK_NO_STORE);
}

TEST_F(PelkStore, SecondObjectAtAPathDoesNotDisplaceTheFirst) {
    Pelk_ref<Test_model> first(new Test_model("/lib/a"));
    Pelk_ref<Test_model> second(new Test_model("/lib/a"));
    EXPECT_TRUE(first->registered());
    // The second object is usable but unregistered; lookups by path keep giving the first.
    EXPECT_FALSE(second->registered());
    EXPECT_TRUE(store.find("/lib/a") == first);
    // Drops the only reference to the first object, which removes it from the session. The second,
    // still alive, does not inherit the path, so the lookup is null and the count is 0.
    first.reset();
    EXPECT_TRUE(store.find("/lib/a").null());
    EXPECT_EQ(store.object_count(), 0);
}

TEST_F(PelkStore, CurrentSessionFollowsScopes) {
    EXPECT_EQ(Pelk_store::current(), &store);
    {
        Pelk_store inner;
        Pelk_store_scope s(inner);
        EXPECT_EQ(Pelk_store::current(), &inner);
    }
    EXPECT_EQ(Pelk_store::current(), &store);
    // A session that ended, at an address that still is storage (so naming it is sound).
    alignas(Pelk_store) unsigned char storage[sizeof(Pelk_store)];
    Pelk_store* const gone = new (storage) Pelk_store;
    // Placement new has no matching delete, so the destructor is called by hand; the storage
    // itself remains.
    gone->~Pelk_store();
    // Answers the session that was current before the call, even though the argument is refused
    // and the default session takes its place.
    Pelk_store* previous = Pelk_store::set_current(gone);  // a dead session is refused
    EXPECT_EQ(Pelk_store::current(), Pelk_store::default_store());
    // Puts the fixture's session back, so that its scope ends in the state it set up.
    Pelk_store::set_current(previous);
    EXPECT_EQ(Pelk_store::current(), &store);
}

}  // namespace
