// One table of cases for every storage backend: memory, dir:, SQLite and PostgreSQL give the
// same answers to the same calls. The PostgreSQL rows start a throwaway server of their own;
// without the server binaries they are left out and one test says so.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chd_test/pg_server.h"
#include "chd_test/store_process_util.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_pg_backend.h"
#include "pelk_test_objects.h"

namespace {

// Makes the same calls on each storage backend and expects the same answers; the two flags select
// the few expectations that differ. A Place sets up a new store location for each test and hands
// out backends over it. Backends holds the first one, and tests that need a second connection call
// open() again. PolledWatch reuses that fixture with its own rows to test change reporting. Since
// put returns nothing, tests ask the backend afterwards whether a failure was kept.
struct Kind {
    char const* name;
    bool transactions;  // a rolled-back batch leaves nothing
    bool shared;        // a second backend over the same location is another process's view
};

// Test names and failure messages show the kind by name (its bytes hold padding).
void PrintTo(Kind const& kind, std::ostream* os) {
    *os << kind.name;
}

// Where a kind keeps its store, made anew for each test.
class Place {
  public:
    // The name selects the location. Memory matches none of the branches and leaves where_ empty,
    // which is fine because open() returns before reading it.
    explicit Place(Kind const& kind) : kind_(kind) {
        std::string const name = kind.name;
        if (name == "dir")
            where_ = "dir:" + dir_.file("store");
        if (name == "sqlite")
            where_ = dir_.file("lib.store");
        if (name == "postgresql") {
            server_ = std::make_unique<pg_test::Server>();
            // The placeholder address is not opened: SetUp checks the server first and stops the
            // test when it is not running.
            where_ = server_->ok() ? server_->uri() : std::string("postgresql://not-started");
        }
    }
    // A backend over the store; memory gives the same one each time (it has no location).
    std::shared_ptr<Pelk_backend> open() {
        // Both calls return one shared object, so a second open() cannot stand in for another
        // connection here. That is why the memory row has shared set to false.
        if (std::string(kind_.name) == "memory") {
            if (!memory_)
                memory_ = std::make_shared<Pelk_memory_backend>();
            return memory_;
        }
        Core_status st;
        auto b = pelk_open_backend(where_, st);
        // A non-fatal check, because gtest's ASSERT macros need a function that returns void. The
        // caller can therefore receive null.
        EXPECT_NE(b, nullptr) << std::hex << st.code();
        return b;
    }
    // Null for every kind but postgresql, which is how SetUp knows whether there is a server to
    // check.
    pg_test::Server* server() { return server_.get(); }

  private:
    Kind kind_;
    sqlite_test::Temp_dir dir_;
    std::unique_ptr<pg_test::Server> server_;
    std::string where_;
    std::shared_ptr<Pelk_backend> memory_;
};

// Why the PostgreSQL rows cannot run here ("" when they can).
std::string postgresql_missing() {
#ifdef CHD_HAVE_LIBPQ
    return pg_test::unavailable_reason();
#else
    return "this build has no PostgreSQL client (libpq)";
#endif
}

std::vector<Kind> kinds() {
    std::vector<Kind> all = {{"memory", false, false}, {"dir", false, false}, {"sqlite", true, true}};
    // Rows are chosen before any test runs, too early to skip one. An unavailable server therefore
    // means no row at all, and ServerBinariesPresent makes the gap visible.
    if (postgresql_missing().empty())
        all.push_back({"postgresql", true, true});
    return all;
}

// Each entry gets its own uid and version, even when the content is the same. Tests rely on this
// to tell by version which of several writes is the one stored.
Pelk_entry entry_of(std::string const& content, std::string const& type = "test_model") {
    Pelk_entry e;
    e.type_name = type;
    e.uid = Core_uuid(true);
    e.version = Core_uuid(true);
    e.content = content;
    return e;
}

class Backends : public ::testing::TestWithParam<Kind> {
  protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // backend without a null check. The server must be checked before open(), which would
    // otherwise try the placeholder address.
    void SetUp() override {
        place_ = std::make_unique<Place>(GetParam());
        if (place_->server()) {
            ASSERT_TRUE(place_->server()->ok()) << "the throwaway server did not start";
        }
        backend = place_->open();
        ASSERT_NE(backend, nullptr);
    }
    // put reports no result, so an error during a write surfaces only through take_failure, which
    // returns false when there is nothing to hand over.
    void expect_no_failure() {
        Core_status st;
        EXPECT_FALSE(backend->take_failure(st)) << std::hex << st.code();
    }

    // The place is declared first so that it is destroyed last: the backend lets go of its store
    // before the server stops and the temporary directory goes away.
    std::unique_ptr<Place> place_;
    std::shared_ptr<Pelk_backend> backend;
};

TEST_P(Backends, EntriesReadBackAsWrittenWhateverTheirPathsAndBytes) {
    // Two full chunks and a partial third. Together with the empty entry and the one of exactly
    // one chunk, this covers both sides of the chunk boundary.
    std::string const big(2 * PELK_CHUNK_BYTES + 12345, 'x');
    std::string binary;
    // Every byte value from 0 to 255, twice over, so content that was cut at a zero byte or
    // converted as text would not compare equal.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>(i & 0xFF);
    // The paths contain bytes that need care in SQL text, in file names and in C strings. The one
    // with a zero byte gives its length explicitly (3 + 1 + 4 = 8), since the literal alone would
    // end after "nul".
    struct Case {
        std::string path, content;
    } const cases[] = {
        {"lib/cell/view", "plain"},
        {"empty", ""},
        {"with space and \"quotes\" ' ; --", binary},
        {std::string("nul\0byte", 8), "x"},
        {"\xc3\xa9t\xc3\xa9/\xff\xfe", "not UTF-8 in the path"},
        {std::string(200, 'p'), "long path"},  // a file name still holds it
        {"big", big},
        {"exactly one chunk", std::string(PELK_CHUNK_BYTES, 'c')},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        Pelk_entry e = entry_of(c.content);
        backend->put(c.path, e);
        expect_no_failure();
        Pelk_entry back;
        ASSERT_TRUE(backend->get(c.path, back));
        EXPECT_EQ(back.type_name, e.type_name);
        EXPECT_EQ(back.uid, e.uid);
        EXPECT_EQ(back.version, e.version);
        EXPECT_EQ(back.content.size(), c.content.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, which can
        // span several chunks; the size check above gives the readable message.
        EXPECT_TRUE(back.content == c.content);
        EXPECT_FALSE(back.damaged);
        EXPECT_TRUE(backend->contains(c.path));
    }
    // A second backend over the same store (another process) reads the same.
    if (GetParam().shared) {
        // The multi-chunk entry is the one read back, so the second connection has to put all its
        // pieces together.
        auto other = place_->open();
        Pelk_entry back;
        ASSERT_TRUE(other->get("big", back));
        EXPECT_TRUE(back.content == big);
    }
}

TEST_P(Backends, WritesReplaceRemovesAndPathsListInByteOrder) {
    // A get that finds nothing must leave the caller's entry as it was, so it starts with
    // recognisable content.
    Pelk_entry untouched = entry_of("never written");
    EXPECT_FALSE(backend->get("absent", untouched));
    EXPECT_EQ(untouched.content, "never written");
    EXPECT_FALSE(backend->contains("absent"));
    EXPECT_FALSE(backend->remove("absent"));
    EXPECT_FALSE(backend->set_damaged("absent", true));

    for (std::string p : {"b", "a/x", "\xff", "a", "B"}) backend->put(p, entry_of("1"));
    Pelk_entry second = entry_of("2");
    backend->put("a", second);
    Pelk_entry back;
    ASSERT_TRUE(backend->get("a", back));
    EXPECT_EQ(back.content, "2");
    EXPECT_EQ(back.version, second.version);
    // Bytes compare as unsigned values: "B" is 0x42, "a" 0x61, "b" 0x62 and "\xff" 0xFF. A
    // locale's order could put "a" before "B", and signed bytes would put "\xff" first. The second
    // put to "a" replaced its entry, so the path is listed once.
    EXPECT_EQ(backend->paths(), (std::vector<std::string>{"B", "a", "a/x", "b", "\xff"}));

    EXPECT_TRUE(backend->remove("a"));
    EXPECT_FALSE(backend->contains("a"));
    EXPECT_FALSE(backend->remove("a"));
    EXPECT_EQ(backend->paths(), (std::vector<std::string>{"B", "a/x", "b", "\xff"}));
    expect_no_failure();
}

// Reading a damaged entry still returns true; only the damaged field tells, so callers have to
// look at it. The content survives the flag being set and cleared.
TEST_P(Backends, DamagedFlagReadsAsDamageAndSalvageClearsIt) {
    backend->put("m", entry_of("content"));
    ASSERT_TRUE(backend->set_damaged("m", true));
    Pelk_entry back;
    ASSERT_TRUE(backend->get("m", back));
    EXPECT_TRUE(back.damaged);
    ASSERT_TRUE(backend->set_damaged("m", false));
    ASSERT_TRUE(backend->get("m", back));
    EXPECT_FALSE(back.damaged);
    EXPECT_EQ(back.content, "content");
}

TEST_P(Backends, LocksGoToOneOwnerAtATime) {
    EXPECT_EQ(backend->lock_owner("m"), 0);
    // Owner 0 is what lock_owner returns for a free path, so it cannot also be a holder.
    EXPECT_FALSE(backend->acquire("m", 0, "nobody"));
    ASSERT_TRUE(backend->acquire("m", 7, "first tool"));
    EXPECT_TRUE(backend->acquire("m", 7, "first tool"));  // again: still held, once
    EXPECT_FALSE(backend->acquire("m", 8, "second tool"));
    EXPECT_EQ(backend->lock_owner("m"), 7);
    EXPECT_EQ(backend->lock_owner_name("m"), "first tool");
    backend->release("m", 8);  // not the owner's: nothing happens
    EXPECT_EQ(backend->lock_owner("m"), 7);
    backend->release("m", 7);
    EXPECT_EQ(backend->lock_owner("m"), 0);
    ASSERT_TRUE(backend->acquire("m", 8, "second tool"));

    ASSERT_TRUE(backend->acquire("n", 8, "second tool"));
    ASSERT_TRUE(backend->acquire("o", 9, "third tool"));
    // Drops both locks of owner 8 in one call, while owner 9 keeps "o".
    backend->release_all(8);
    EXPECT_EQ(backend->lock_owner("m"), 0);
    EXPECT_EQ(backend->lock_owner("n"), 0);
    EXPECT_EQ(backend->lock_owner("o"), 9);
    expect_no_failure();
}

// Another connection to the same store (another tool; for SQLite, in this process).
TEST_P(Backends, LockHeldThroughAnotherConnectionRefusesUntilReleased) {
    if (!GetParam().shared)
        GTEST_SKIP() << "locks of this backend are not seen by other connections";
    auto other = place_->open();
    ASSERT_TRUE(other->acquire("m", 1, "other tool"));
    EXPECT_FALSE(backend->acquire("m", 2, "this tool"));
    // The number seen through another connection need not be the 1 that was passed there. It only
    // has to be non-zero and different from this side's 2, and the name has to contain the
    // holder's.
    long const owner = backend->lock_owner("m");
    EXPECT_NE(owner, 0);
    EXPECT_NE(owner, 2);
    EXPECT_NE(backend->lock_owner_name("m").find("other tool"), std::string::npos);
    other->release("m", 1);
    EXPECT_EQ(backend->lock_owner("m"), 0);
    ASSERT_TRUE(backend->acquire("m", 2, "this tool"));
    EXPECT_FALSE(other->acquire("m", 3, "other tool"));
}

TEST_P(Backends, AWriteUnderAnotherOwnersLockIsRefusedAndLeavesTheEntry) {
    Pelk_entry first = entry_of("first");
    std::string holder;
    ASSERT_TRUE(backend->put_unless_locked("m", first, 8, holder));  // nobody holds it
    ASSERT_TRUE(backend->acquire("m", 7, "holding tool"));
    // A refusal is an ordinary answer, not a storage failure: the call returns false and fills in
    // holder, and take_failure has nothing to report.
    EXPECT_FALSE(backend->put_unless_locked("m", entry_of("refused"), 8, holder));
    EXPECT_EQ(holder, "holding tool");
    expect_no_failure();
    Pelk_entry back;
    ASSERT_TRUE(backend->get("m", back));
    EXPECT_EQ(back.version, first.version);
    EXPECT_TRUE(backend->put_unless_locked("m", entry_of("by the holder"), 7, holder));
    if (GetParam().shared) {
        // Through another connection too.
        auto other = place_->open();
        // Cleared so that the check below cannot pass on the name left by the earlier refusal.
        holder.clear();
        EXPECT_FALSE(other->put_unless_locked("m", entry_of("from elsewhere"), 9, holder));
        EXPECT_NE(holder.find("holding tool"), std::string::npos);
    }
    ASSERT_TRUE(backend->get("m", back));
    EXPECT_EQ(back.content, "by the holder");
}

TEST_P(Backends, BatchesStoreAllOrNothing) {
    Core_status st;
    ASSERT_TRUE(backend->begin_batch(st));
    backend->put("a", entry_of("a"));
    ASSERT_TRUE(backend->begin_batch(st));  // nested: the outermost decides
    backend->put("b", entry_of("b"));
    ASSERT_TRUE(backend->end_batch(true, st));
    // The inner batch asked to keep its writes, but the outer one ends with false, so "a" and "b"
    // both go. Without transactions the puts have already taken effect and both stay. Ending with
    // false still returns true, because dropping the batch is what was asked.
    ASSERT_TRUE(backend->end_batch(false, st));
    EXPECT_FALSE(st.holds_error());
    EXPECT_EQ(backend->contains("a"), !GetParam().transactions);
    EXPECT_EQ(backend->contains("b"), !GetParam().transactions);

    ASSERT_TRUE(backend->begin_batch(st));
    backend->put("c", entry_of("c"));
    // One byte more than a chunk, so the batch also has to commit an entry that does not fit in a
    // single one.
    backend->put("d", entry_of(std::string(PELK_CHUNK_BYTES + 1, 'd')));
    ASSERT_TRUE(backend->end_batch(true, st));
    EXPECT_TRUE(backend->contains("c"));
    EXPECT_TRUE(backend->contains("d"));
    expect_no_failure();
}

// The store's own path: a session writes an object, another session over another backend of
// the same store opens it.
TEST_P(Backends, AnObjectWrittenInOneSessionOpensInAnother) {
    {
        // The block ends the writing session before the reader starts, so the object has to come
        // from the backend. Inside it the model is released first, then the scope, then the store.
        Pelk_store writer(backend, "writer");
        Pelk_store_scope scope(writer);
        Pelk_ref<Test_model> model(new Test_model(Core_rstr("lib/m")));
        model->number = 42;
        model->text = "forty-two";
        Core_status st;
        model->write(st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    }
    Pelk_store reader(GetParam().shared ? place_->open() : backend, "reader");
    Pelk_store_scope scope(reader);
    Core_status st;
    Pelk_ref<Test_model> back = Pelk_ref_cast<Test_model>(reader.open(Core_rstr("lib/m"), st));
    ASSERT_FALSE(back.null()) << std::hex << st.code();
    EXPECT_EQ(back->number, 42);
    EXPECT_EQ(back->text, "forty-two");
}

// gtest accepts only letters, digits and underscores in these names, so the name of a new kind has
// to keep to them.
std::string kind_name(::testing::TestParamInfo<Kind> const& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(All, Backends, ::testing::ValuesIn(kinds()), kind_name);

// --- watching a store that announces nothing: SQLite and dir: poll a change mark ----------

class PolledWatch : public Backends {
  protected:
    std::vector<Pelk_change> take() {
        std::vector<Pelk_change> got;
        Core_status st;
        EXPECT_TRUE(backend->take_changes(got, st)) << std::hex << st.code();
        return got;
    }
    // A change with a nil version means the path was removed.
    static std::string describe(std::vector<Pelk_change> const& changes) {
        std::string out;
        for (Pelk_change const& c : changes)
            out += c.path + (c.version.is_nil() ? " removed" : " " + c.version.to_string()) + "\n";
        return out;
    }
};

TEST_P(PolledWatch, OtherConnectionsWritesAreReportedOncePerPathOwnWritesNever) {
    Pelk_entry gone = entry_of("removed later");
    backend->put("lib/gone", gone);
    backend->put("lib/same", entry_of("untouched"));
    Core_status st;
    // Sets the starting point: the two puts above come before it and must not be reported.
    ASSERT_TRUE(backend->watch(st)) << std::hex << st.code();
    EXPECT_EQ(backend->watch_descriptor(), -1);  // polled from the tool's loop
    EXPECT_TRUE(take().empty()) << "nothing was written";

    // This connection's own writes, a batch included, are not news to it.
    backend->put("lib/own", entry_of("mine"));
    ASSERT_TRUE(backend->begin_batch(st));
    backend->put("lib/own_batch", entry_of("mine too"));
    ASSERT_TRUE(backend->end_batch(true, st));
    EXPECT_TRUE(take().empty()) << describe(take());

    // Another connection writes one path many times, adds one and removes one: one change per
    // path, the last version.
    auto other = place_->open();
    Pelk_entry last;
    // Five writes to one path must collapse into one change that carries the version of the fifth.
    for (int i = 0; i < 5; ++i) {
        last = entry_of("version " + std::to_string(i));
        other->put("lib/cell", last);
    }
    Pelk_entry added = entry_of("new");
    other->put("lib/new", added);
    ASSERT_TRUE(other->remove("lib/gone"));
    // A rolled-back batch elsewhere leaves nothing to report.
    ASSERT_TRUE(other->begin_batch(st));
    other->put("lib/never", entry_of("rolled back"));
    ASSERT_TRUE(other->end_batch(false, st));
    if (GetParam().transactions) {
        // Changes arrive ordered by path, so the checks can go by index: cell, gone, new.
        std::vector<Pelk_change> got = take();
        ASSERT_EQ(got.size(), 3u) << describe(got);
        EXPECT_EQ(got[0].path, "lib/cell");
        EXPECT_EQ(got[0].version, last.version);
        EXPECT_EQ(got[1].path, "lib/gone");
        EXPECT_TRUE(got[1].version.is_nil());
        EXPECT_EQ(got[2].path, "lib/new");
        EXPECT_EQ(got[2].version, added.version);
    } else {
        // Without transactions the batch's write stood; it is reported like any other.
        std::vector<Pelk_change> got = take();
        // The batch's write adds a fourth change. "lib/never" sorts before "lib/new" because "v"
        // comes before "w", which puts it at index 2.
        ASSERT_EQ(got.size(), 4u) << describe(got);
        EXPECT_EQ(got[0].path, "lib/cell");
        EXPECT_EQ(got[0].version, last.version);
        EXPECT_EQ(got[2].path, "lib/never");
    }
    EXPECT_TRUE(take().empty()) << "reported once";

    // A path this connection writes after another did shows the version stored last.
    Pelk_entry theirs = entry_of("theirs");
    other->put("lib/both", theirs);
    // The version now stored is this connection's own, so the other's earlier write is no longer
    // news. In the reverse order below, the other connection's version is the one left in the
    // store and is reported.
    backend->put("lib/both", entry_of("mine, over theirs"));
    EXPECT_TRUE(take().empty());
    backend->put("lib/both2", entry_of("mine first"));
    other->put("lib/both2", theirs);
    std::vector<Pelk_change> got = take();
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].path, "lib/both2");
    EXPECT_EQ(got[0].version, theirs.version);
}

TEST_P(PolledWatch, AWriteByAnotherProcessIsReported) {
    backend->put("lib/cell", entry_of("first"));
    Core_status st;
    ASSERT_TRUE(backend->watch(st));
    // Made before the fork, so parent and child share the same version and the parent can compare
    // it with the reported one.
    Pelk_entry written = entry_of("from the other process");
    // The child opens its own connection because a SQLite connection must not be carried across a
    // fork. Its exit code tells the cases apart: 2 when the store did not open, 1 when the write
    // failed, 0 when it was stored.
    sqlite_test::Child child([&](sqlite_test::Child&) {
        auto mine = place_->open();  // its own connection, after the fork
        if (!mine)
            return 2;
        mine->put("lib/cell", written);
        Core_status cst;
        return mine->take_failure(cst) ? 1 : 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.wait(), 0);
    std::vector<Pelk_change> got = take();
    ASSERT_EQ(got.size(), 1u) << describe(got);
    EXPECT_EQ(got[0].path, "lib/cell");
    EXPECT_EQ(got[0].version, written.version);
}

TEST_P(PolledWatch, TakingChangesStartsTheWatchAndAMemoryStoreIsNotWatched) {
    auto other = place_->open();
    // No watch() call comes first. This take sets the starting point, so it has to run before the
    // other connection writes.
    std::vector<Pelk_change> got = take();  // starts it: what came before is not news
    EXPECT_TRUE(got.empty());
    other->put("lib/cell", entry_of("after"));
    EXPECT_EQ(take().size(), 1u);

    Pelk_memory_backend memory;
    Core_status st;
    EXPECT_FALSE(memory.watch(st));
    EXPECT_EQ(st.code(), PELK_WATCH_UNSUPPORTED);
}

std::vector<Kind> polled_kinds() {
    // PolledWatch tests open second connections without looking at shared; only transactions
    // changes what they expect. Memory has no row because its watch() refuses and its open()
    // returns the same object.
    return {{"dir", false, true}, {"sqlite", true, true}};
}

INSTANTIATE_TEST_SUITE_P(Polled, PolledWatch, ::testing::ValuesIn(polled_kinds()), kind_name);

// A plain test and not a parameterised one, so it exists and can report the reason even when the
// postgresql row was left out.
TEST(BackendsPostgresql, ServerBinariesPresent) {
    std::string const why = postgresql_missing();
    if (!why.empty())
        GTEST_SKIP() << "PostgreSQL store tests skipped: " << why;
}

}  // namespace
