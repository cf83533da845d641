// Resolving passive ids against the current design: unchanged designs, edits, model updates,
// lookup failures and damaged records.
#include <gmock/gmock.h>

#include "passive_id_fixture.h"

namespace passive_id_test {
namespace {

// One row of the object table: a path together with its kind, because id_of() and at() both take
// the pair. Update_case and Short_case embed it for the same reason.
struct Object {
    char const* path;
    Kind kind;
};

// Paths with and without `$` names, at the top and at deeper levels, since an id holds name and
// uid entries for the former and may hold none for the latter: /U1 gives no entry, /I$7/I$5 gives
// two. The order matters to the edit test, which picks /I$7/I$5 by index 4.
std::vector<Object> const OBJECTS = {
    {"/", INST},          {"/I$12", INST},     {"/U1", INST},      {"/H1/I$5", INST},
    {"/I$7/I$5", INST},   {"/I$7/U2", INST},   {"/H10/I$5", INST}, {"/N$4", NET},
    {"/H1/N$3", NET},     {"/H1/N1", NET},     {"/U1/P$3", PIN},   {"/I$12/P$3", PIN},
    {"/H1/I$5/P$3", PIN}, {"/H1/P$9", PIN},    {"/I$7/P$9", PIN},  {"/U1/A", PIN},
    {"/I$7/X", PIN},      {"/I$7/I$5/Y", PIN},
};

// Both cursors come from the unedited design, so a mismatch points to building or resolving the id
// and not to a design change.
TEST_F(Passive_id_test, UnchangedDesignGivesBackEveryObject) {
    for (Object const& o : OBJECTS) {
        SCOPED_TRACE(o.path);
        auto id = id_of(o.path, o.kind);
        Core_status status;
        Orvo_design_cursor found = id->current_object(status);
        EXPECT_TRUE(status.ok());
        EXPECT_TRUE(found.is_valid());
        EXPECT_EQ(found, at(o.path, o.kind));
    }
}

TEST_F(Passive_id_test, IdReadFromAStreamResolvesLikeTheOneWritten) {
    for (Object const& o : OBJECTS) {
        SCOPED_TRACE(o.path);
        // A fresh stream per object keeps a failed record from spoiling the next one, and the
        // default-constructed reader has no path or entries of its own that could hide a value
        // lost in the stream.
        Core_btagstream stream;
        id_of(o.path, o.kind)->write(stream);
        Chd_passive_id read;
        read.read(stream);
        Core_status status;
        EXPECT_EQ(read.current_object(status), at(o.path, o.kind));
        EXPECT_TRUE(status.ok());
    }
}

// A record as another process writes it: the placeholder that stands for a primitive
// instance's missing model is one fixed value, so the id of a generated pin on such an instance
// resolves wherever the design is the same.
TEST_F(Passive_id_test, GeneratedPinOnAPrimitiveResolvesFromAnotherProcesssRecord) {
    // The uid is spelled out here instead of being taken from placeholder(), so a change of that
    // constant fails the test: records already written with the old value would no longer match.
    Core_uuid travelling;
    ASSERT_TRUE(Core_uuid::parse(Core_rstr("5c1d0e7a-3b94-4f61-8d2a-6c15e047b398"), travelling));
    EXPECT_EQ(placeholder(), travelling);
    Core_btagstream stream;
    // Laid out by hand in the order write() uses: type, path, count, then two pairs. The pin's own
    // entry comes first, with the placeholder as its uid; the second names the instance UX1, its
    // internal name, although the path says U1.
    stream << static_cast<long>(PIN) << Core_rstr("/U1/P$3") << 2L;
    stream << Core_rstr("P$3") << travelling << Core_rstr("UX1") << uid("TOP");
    Chd_passive_id read;
    read.read(stream);
    // A failed read leaves the id as it was, here empty, and the lookup would then give a null
    // cursor without showing that the record was at fault.
    ASSERT_TRUE(stream.good());
    Core_status status;
    EXPECT_EQ(read.current_object(status), at("/U1/P$3", PIN));
    EXPECT_TRUE(status.ok());
}

// Ids and cursors are both taken before the edit. The cursors below /I$7 and /H1 go stale, while
// the ids must find the rebuilt positions again through path and uids.
TEST_F(Passive_id_test, EditsAndRevalidationKeepIdsResolving) {
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    std::vector<Orvo_design_cursor> before;
    for (Object const& o : OBJECTS) {
        ids.push_back(id_of(o.path, o.kind));
        before.push_back(at(o.path, o.kind));
    }
    Core_status status;
    change_nettype({"/I$7", "/H1"}, status);
    ASSERT_TRUE(status.ok()) << status.code();
    // The positions below the changed instances were rebuilt.
    EXPECT_FALSE(before[4].is_valid());  // /I$7/I$5
    {
        SCOPED_TRACE("an id of a cursor that went stale names nothing");
        Core_status build;
        // Building from a stale cursor is not an error: the status stays ok and the id simply has
        // an empty path, which then resolves to the null cursor.
        Chd_passive_id stale(before[4], build, chd__misc_heap);
        EXPECT_TRUE(build.ok());
        EXPECT_TRUE(stale.pathname().empty());
        Core_status lookup;
        EXPECT_TRUE(stale.current_object(lookup).is_null());
    }
    for (std::size_t i = 0; i < OBJECTS.size(); ++i) {
        SCOPED_TRACE(OBJECTS[i].path);
        // The same status runs through the whole loop. A lookup given a status that holds an error
        // returns the null cursor, so after one failure the later objects would fail too.
        Orvo_design_cursor found = ids[i]->current_object(status);
        EXPECT_TRUE(status.ok());
        EXPECT_TRUE(found.is_valid());
        EXPECT_EQ(found, at(OBJECTS[i].path, OBJECTS[i].kind));
    }
}

// An object and whether its id should still resolve once HALF has been replaced by a model with
// another uid.
struct Update_case {
    Object object;
    bool resolves;
};

// An entry pairs a generated name with the uid of the model it was generated in. /I$7/I$5 holds
// I$5 with HALF and I$7 with TOP; after the rebind the level above I$5 is HALF2, so the first pair
// no longer matches and the id is refused, although TOP is unchanged.
TEST_F(Passive_id_test, ModelWithANewUidAboveAGeneratedNameRefusesTheId) {
    std::vector<Update_case> const cases = {
        {{"/H1/I$5", INST}, false},  // recorded with HALF's uid
        {{"/I$7/I$5", INST}, false},
        {{"/H1/N$3", NET}, false},
        {{"/H1/P$9", PIN}, false},  // the pin's instance's model
        {{"/I$7/P$9", PIN}, false},
        {{"/H1/I$5/P$3", PIN}, false},  // the instance's level above
        {{"/H1/N1", NET}, true},        // nothing generated: the path alone decides
        {{"/H1/U2", INST}, true},
        {{"/I$7/U2", INST}, true},  // I$7 is recorded with TOP's uid, which stays
        {{"/I$7/X", PIN}, true},
        {{"/H10/I$5", INST}, true},  // bound to HALF directly
        {{"/I$12/P$3", PIN}, true},
    };
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    // The ids have to exist before rebind_half(); built afterwards they would record HALF2 and
    // every one would resolve.
    for (Update_case const& c : cases) ids.push_back(id_of(c.object.path, c.object.kind));

    Core_status status;
    rebind_half(status);
    ASSERT_TRUE(status.ok());
    // Proves that the rebind took effect, without which the cases expected to resolve would pass
    // for no reason.
    ASSERT_EQ(at("/H1", INST).level_model()->uid(), uid("HALF2"));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].object.path);
        Core_status resolve;
        Orvo_design_cursor found = ids[i]->current_object(resolve);
        EXPECT_TRUE(resolve.ok());  // a refused id reports nothing
        if (cases[i].resolves) {
            EXPECT_EQ(found, at(cases[i].object.path, cases[i].object.kind));
        } else {
            EXPECT_TRUE(found.is_null());
            // The path itself still leads to an object.
            EXPECT_TRUE(at(cases[i].object.path, cases[i].object.kind).is_valid());
        }
    }
}

TEST_F(Passive_id_test, IdWithoutEntriesFollowsThePathWhateverItNowNames) {
    Core_btagstream stream;
    // Type 2 is an instance and the count of 0 leaves no uid to compare. The same path with its
    // recorded entry is refused after this rebind, as the table in the previous test shows.
    stream << 2L << "/H1/I$5" << 0L;
    Chd_passive_id id;
    id.read(stream);
    Core_status status;
    rebind_half(status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(id.current_object(status), at("/H1/I$5", INST));
}

TEST_F(Passive_id_test, LookupFailuresGiveTheNullCursor) {
    auto id = id_of("/I$12", INST);
    {
        SCOPED_TRACE("status already holding an error");
        Core_status status;
        status.push(0x7A0100FF, Core_rstr("earlier"));
        EXPECT_TRUE(id->current_object(status).is_null());
        EXPECT_EQ(status.code(), 0x7A0100FFu);
        // Still one message: the lookup backs out before adding anything of its own.
        EXPECT_EQ(status.count(), 1);
    }
    {
        SCOPED_TRACE("the lookup fails");
        // Unlike a path that leads nowhere, a lookup that breaks down passes its code on to the
        // caller's status.
        Core_fault::arm("orvo.hier_ref", 1, 0x7A010004, false);
        Core_status status;
        EXPECT_TRUE(id->current_object(status).is_null());
        EXPECT_EQ(status.code(), 0x7A010004u);
        // Disarmed here so the fault cannot reach the lookups in the blocks below. The checks
        // above are EXPECTs, which do not return early, so this line runs even when they fail.
        Core_fault::reset();
    }
    {
        SCOPED_TRACE("the path leads nowhere");
        Core_btagstream stream;
        stream << 2L << "/GONE" << 0L;
        Chd_passive_id gone;
        gone.read(stream);
        Core_status status;
        EXPECT_TRUE(gone.current_object(status).is_null());
        EXPECT_TRUE(status.ok());
    }
    {
        SCOPED_TRACE("an empty id");
        Chd_passive_id empty;
        Core_status status;
        EXPECT_TRUE(empty.current_object(status).is_null());
    }
}

struct Short_case {
    char const* name;
    Object object;
    long keep;  // entries the damaged record keeps
};

// Dropping trailing entries must not weaken the check to the entries that remain. For /I$7/I$5 the
// record keeps I$5 with HALF, which still matches the design, but lacks I$7 with TOP, and the id
// is refused.
TEST_F(Passive_id_test, RecordWithTooFewEntriesIsRefused) {
    std::vector<Short_case> const cases = {
        {"instance below two generated names", {"/I$7/I$5", INST}, 1},
        {"generated pin without its instance entry", {"/I$7/P$9", PIN}, 1},
        {"generated pin on a primitive without its instance entry", {"/U1/P$3", PIN}, 1},
    };
    for (Short_case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto full = id_of(c.object.path, c.object.kind);
        Entries entries = entries_of(*full);
        Core_btagstream stream;
        // The count written equals the number of pairs that follow, so the record itself is well
        // formed and the refusal comes from the lookup, not from reading.
        stream << static_cast<long>(full->object_type()) << full->pathname() << c.keep;
        for (long i = 0; i < c.keep; ++i)
            stream << Core_rstr(entries[i].first) << entries[i].second;
        Chd_passive_id shortened;
        shortened.read(stream);
        ASSERT_TRUE(stream.good());
        Core_status status;
        EXPECT_TRUE(shortened.current_object(status).is_null());
        EXPECT_TRUE(status.ok());
    }
}

TEST_F(Passive_id_test, PinEntryNamesTheInstanceByItsInternalName) {
    auto id = id_of("/U1/P$3", PIN);
    Entries entries = entries_of(*id);
    // Fatal because both entries are indexed below.
    ASSERT_EQ(entries.size(), 2u);
    // The same uids with another instance name: the pin's instance is not the one recorded.
    Core_btagstream stream;
    // The second pair normally carries UX1; writing U1, the name seen in the path, with unchanged
    // uids is enough to have the id refused.
    stream << 1L << "/U1/P$3" << 2L << Core_rstr(entries[0].first) << entries[0].second << "U1"
           << entries[1].second;
    Chd_passive_id renamed;
    renamed.read(stream);
    Core_status status;
    EXPECT_TRUE(renamed.current_object(status).is_null());
    // The control: the untouched id still resolves, so the null cursor above is due to the name
    // alone.
    EXPECT_EQ(id->current_object(status), at("/U1/P$3", PIN));
}

// An id keeps no distributor of its own. Each call looks in the design of whatever Chd_obj__p
// points to at that moment, so one id can fail, resolve and fail again without being changed.
TEST_F(Passive_id_test, CurrentDistributorAtTheCallDecides) {
    auto id = id_of("/I$12", INST);
    add_second();  // now current, on a design without /I$12
    Core_status status;
    EXPECT_TRUE(id->current_object(status).is_null());
    EXPECT_TRUE(status.ok());
    Chd_obj__p = obj.get();
    EXPECT_EQ(id->current_object(status), at("/I$12", INST));
    // With no current distributor the lookup gives the null cursor and leaves the status ok.
    Chd_obj__p = nullptr;
    EXPECT_TRUE(id->current_object(status).is_null());
    EXPECT_TRUE(status.ok());
    // Puts the pointer back to the second distributor, as add_second() left it, before the fixture
    // is torn down.
    Chd_obj__p = obj2.get();
}

}  // namespace
}  // namespace passive_id_test
