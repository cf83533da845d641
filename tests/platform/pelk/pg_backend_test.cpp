// The PostgreSQL backend beyond what every backend shares: locations and their passwords,
// schemas refused at open, damage and salvage, locks of connections that died, the server
// stopped at once during writes and batches, and saves announced to watchers.
#include <gtest/gtest.h>

#include "chd/core/core_strrgy.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_pg_backend.h"

namespace {

// What a status says, as a tool would print it.
std::string text(Core_status const& st) {
    Core_strrgy_stk catalogues;
    return catalogues.format(st, true).std_string();
}

// Locations need no server.
TEST(PgLocation, PasswordsAreLeftOutOfWhatIsShown) {
    struct Case {
        char const* where;
        char const* shown;
    } const cases[] = {
        {"postgresql://alice:s3cret@db.example/lib", "postgresql://alice@db.example/lib"},
        {"postgres://alice:s3cret@db.example:5433/lib?sslmode=require",
         "postgres://alice@db.example:5433/lib?sslmode=require"},
        {"postgresql://db/lib?password=s3cret&sslmode=verify-full&schema=team",
         "postgresql://db/lib?sslmode=verify-full&schema=team"},
        {"postgresql://alice:p%40ss@db/lib", "postgresql://alice@db/lib"},
        {"postgresql://alice@db/lib", "postgresql://alice@db/lib"},
        {"postgresql:///lib?host=/run/pg", "postgresql:///lib?host=/run/pg"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_TRUE(pelk_pg_is_location(c.where));
        EXPECT_EQ(pelk_pg_redact(c.where), c.shown);
    }
    for (char const* other : {"lib.store", "dir:lib", "", ":memory:", "postgresql:/x", "mysql://db"})
        EXPECT_FALSE(pelk_pg_is_location(other)) << other;
}

TEST(PgLocation, ABadSchemaNameIsRefusedWithoutShowingThePassword) {
    for (char const* schema : {"Team", "1team", "te-am", "a%22b", ""}) {
        SCOPED_TRACE(schema);
        Core_status st;
        std::string const where = std::string("postgresql://u:s3cret@localhost/lib?schema=") + schema;
        EXPECT_EQ(Pelk_pg_backend::open(where, st), nullptr);
#ifdef CHD_HAVE_LIBPQ
        EXPECT_EQ(st.code(), PELK_PG_BAD_LOCATION);
#else
        EXPECT_EQ(st.code(), PELK_PG_UNAVAILABLE);
#endif
        EXPECT_EQ(text(st).find("s3cret"), std::string::npos);
    }
}

#ifdef CHD_HAVE_LIBPQ
// libpq's own messages may quote the part of a location they could not read.
TEST(PgLocation, APasswordNeverShowsInAConnectionFailure) {
    char const* const wheres[] = {
        "postgresql://alice:s3cret@/designs?host=/nonexistent/dir",
        "postgresql://alice:s3%zzcret@/designs?host=/nonexistent/dir",
        "postgresql://alice:s3%41cret@/designs?host=/nonexistent/dir",
        "postgresql:///designs?host=/nonexistent/dir&password=s3cret&unknown=1",
        "postgresql://alice:s3cret@[::1/designs",
    };
    for (char const* where : wheres) {
        SCOPED_TRACE(where);
        Core_status st;
        EXPECT_EQ(Pelk_pg_backend::open(where, st), nullptr);
        EXPECT_TRUE(st.holds_error());
        std::string const said = text(st);
        for (char const* secret : {"s3cret", "s3%zzcret", "s3%41cret", "s3Acret", "zzcret"})
            EXPECT_EQ(said.find(secret), std::string::npos) << said;
    }
}
#endif

}  // namespace

#ifdef CHD_HAVE_LIBPQ

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "chd_test/pg_server.h"
#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"

namespace {

Pelk_entry entry_of(std::string const& content) {
    Pelk_entry e;
    e.type_name = "test_model";
    e.uid = Core_uuid(true);
    e.version = Core_uuid(true);
    e.content = content;
    return e;
}

bool list(Pelk_backend& b, std::vector<Pelk_entry_info>& out, Core_status& st) {
    out.clear();
    return b.visit_entries(
        [&out](Pelk_entry_info const& e) {
            out.push_back(e);
            return true;
        },
        st);
}

class PgBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string const why = pg_test::unavailable_reason();
        if (!why.empty())
            GTEST_SKIP() << why;
        server_ = std::make_unique<pg_test::Server>();
        ASSERT_TRUE(server_->ok()) << "the throwaway server did not start in " << server_->dir();
    }

    std::shared_ptr<Pelk_pg_backend> open(std::string const& schema = std::string(), bool create = true) {
        Core_status st;
        Pelk_pg_options options;
        options.create = create;
        auto b = Pelk_pg_backend::open(server_->uri(schema), st, options);
        EXPECT_NE(b, nullptr) << text(st);
        return b;
    }
    uint32_t open_code(std::string const& schema = std::string(), bool create = true) {
        Core_status st;
        Pelk_pg_options options;
        options.create = create;
        auto b = Pelk_pg_backend::open(server_->uri(schema), st, options);
        return b ? 0 : st.code();
    }

    // Runs SQL on the server with libpq alone, as an administrator forging or damaging a store;
    // answers the first value of the last result.
    std::string sql(std::string const& text) {
        PGconn* c = PQconnectdb(server_->conninfo().c_str());
        EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PQsetNoticeProcessor(c, [](void*, char const*) {}, nullptr);
        PGresult* r = PQexec(c, text.c_str());
        ExecStatusType const st = PQresultStatus(r);
        EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << text << ": " << PQerrorMessage(c);
        std::string first = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        PQfinish(c);
        return first;
    }

    std::unique_ptr<pg_test::Server> server_;
};

TEST_F(PgBackend, SchemasThatAreNotAStoreAreRefusedAndLeftAsTheyWere) {
    struct Case {
        char const* name;
        char const* forge;  // run on the schema "s" first
        uint32_t code;
    } const cases[] = {
        {"another program's table", "CREATE SCHEMA s; CREATE TABLE s.parts(id int)", PELK_PG_NOT_A_STORE},
        {"a view", "CREATE SCHEMA s; CREATE VIEW s.v AS SELECT 1 AS one", PELK_PG_NOT_A_STORE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DROP SCHEMA IF EXISTS s CASCADE");
        sql(c.forge);
        std::string const before = sql("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON c.relnamespace = n.oid WHERE n.nspname = 's'");
        EXPECT_EQ(open_code("s"), c.code);
        EXPECT_EQ(sql("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON c.relnamespace = n.oid WHERE n.nspname = 's'"), before);
    }
    // Changes to a store's own tables.
    struct Change {
        char const* name;
        char const* forge;
        uint32_t code;
    } const changes[] = {
        {"a newer version", "UPDATE t.store_info SET value = '2' WHERE name = 'schema_version'", PELK_PG_SCHEMA},
        {"another application", "UPDATE t.store_info SET value = 'other' WHERE name = 'application'", PELK_PG_NOT_A_STORE},
        {"an added column", "ALTER TABLE t.entries ADD COLUMN extra int", PELK_PG_NOT_A_STORE},
        {"a trigger", "CREATE FUNCTION t.f() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';"
                      "CREATE TRIGGER tr BEFORE INSERT ON t.entries FOR EACH ROW EXECUTE FUNCTION t.f()",
         PELK_PG_NOT_A_STORE},
        {"a rule", "CREATE RULE r AS ON INSERT TO t.locks DO ALSO NOTHING", PELK_PG_NOT_A_STORE},
    };
    for (Change const& c : changes) {
        SCOPED_TRACE(c.name);
        sql("DROP SCHEMA IF EXISTS t CASCADE");
        ASSERT_NE(open("t"), nullptr);
        sql(c.forge);
        EXPECT_EQ(open_code("t"), c.code);
    }
    // Nothing is made where the caller asked not to.
    EXPECT_EQ(open_code("absent", false), PELK_PG_NOT_A_STORE);
    EXPECT_EQ(sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'absent'"), "0");
}

TEST_F(PgBackend, SchemasOfOneDatabaseAreSeparateStoresBesideOtherTables) {
    sql("CREATE TABLE public.unrelated(id int)");
    auto a = open("team_a");
    auto b = open("team_b");
    ASSERT_TRUE(a && b);
    a->put("m", entry_of("a's"));
    EXPECT_FALSE(b->contains("m"));
    ASSERT_TRUE(a->acquire("m", 1, "a"));
    EXPECT_TRUE(b->acquire("m", 1, "b"));  // another store's lock
    // Opened again, a store finds its own tables.
    auto again = open("team_a");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->contains("m"));
    Core_status st;
    EXPECT_NE(dynamic_cast<Pelk_pg_backend*>(pelk_open_backend(server_->uri("team_b"), st).get()), nullptr);
}

TEST_F(PgBackend, DamagedChunksReadAsDamageAndSalvageBringsBackThePreviousVersion) {
    auto b = open();
    std::string const first(PELK_CHUNK_BYTES + 100, 'a');
    std::string second(2 * PELK_CHUNK_BYTES + 7, 'b');
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i % 251);
    Pelk_entry v1 = entry_of(first), v2 = entry_of(second);
    b->put("m", v1);
    b->put("m", v2);
    std::vector<Pelk_entry_info> listed;
    Core_status st;
    ASSERT_TRUE(list(*b, listed, st));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].sound && listed[0].kept && listed[0].kept_sound);
    EXPECT_EQ(listed[0].size, static_cast<long long>(second.size()));

    struct Damage {
        char const* name;
        char const* sql;  // on the current version, seq 2
    } const damages[] = {
        {"altered bytes", "UPDATE chd_store.chunks SET data = overlay(data placing 'X' from 10) WHERE seq = 2 AND n = 1"},
        {"a lost chunk", "DELETE FROM chd_store.chunks WHERE seq = 2 AND n = 2"},
        {"chunks swapped", "UPDATE chd_store.chunks SET n = 11 WHERE seq = 2 AND n = 1;"
                           "UPDATE chd_store.chunks SET n = 1 WHERE seq = 2 AND n = 2;"
                           "UPDATE chd_store.chunks SET n = 2 WHERE seq = 2 AND n = 11"},
        {"a forged size", "UPDATE chd_store.entries SET size = size + 1 WHERE seq = 2"},
    };
    for (Damage const& d : damages) {
        SCOPED_TRACE(d.name);
        sql("CREATE TABLE public.saved AS SELECT * FROM chd_store.chunks WHERE seq = 2;"
            " CREATE TABLE public.saved_e AS SELECT * FROM chd_store.entries WHERE seq = 2");
        sql(d.sql);
        Pelk_entry back;
        ASSERT_TRUE(b->get("m", back));
        EXPECT_TRUE(back.damaged);
        ASSERT_TRUE(list(*b, listed, st));
        EXPECT_FALSE(listed[0].sound);
        EXPECT_TRUE(listed[0].kept_sound);
        sql("BEGIN; DELETE FROM chd_store.chunks WHERE seq = 2; UPDATE chd_store.entries SET size = "
            "(SELECT size FROM public.saved_e) WHERE seq = 2; INSERT INTO chd_store.chunks SELECT * FROM"
            " public.saved; DROP TABLE public.saved; DROP TABLE public.saved_e; COMMIT");
        ASSERT_TRUE(b->get("m", back));
        EXPECT_FALSE(back.damaged);
    }

    sql("UPDATE chd_store.chunks SET data = 'x' WHERE seq = 2 AND n = 0");
    ASSERT_TRUE(b->salvage("m", st)) << text(st);
    Pelk_entry back;
    ASSERT_TRUE(b->get("m", back));
    EXPECT_FALSE(back.damaged);
    EXPECT_EQ(back.version, v1.version);
    EXPECT_TRUE(back.content == first);
    // The next write keeps the salvaged version as the previous one.
    Pelk_entry v3 = entry_of("third");
    b->put("m", v3);
    ASSERT_TRUE(list(*b, listed, st));
    EXPECT_TRUE(listed[0].sound && listed[0].kept_sound);

    sql("UPDATE chd_store.chunks SET checksum = checksum + 1 WHERE path = 'm'::bytea");
    Core_status none;
    EXPECT_FALSE(b->salvage("m", none));
    EXPECT_EQ(none.code(), PELK_NOTHING_KEPT);
    Core_status absent;
    EXPECT_FALSE(b->salvage("absent", absent));
    EXPECT_EQ(absent.code(), PELK_NOT_STORED);
}

TEST_F(PgBackend, TheLockOfAConnectionThatDiedIsFreeAndItsWritesAreRefused) {
    auto dying = open();
    auto other = open();
    ASSERT_TRUE(dying->acquire("m", 1, "tool on a machine that dies"));
    EXPECT_FALSE(other->acquire("m", 1, "other tool"));
    // The refusal names the holder, its process and its machine.
    std::string const name = other->lock_owner_name("m");
    EXPECT_NE(name.find("tool on a machine that dies"), std::string::npos);
    EXPECT_NE(name.find("process " + std::to_string(getpid())), std::string::npos);

    // The server ends the connection, as when the holder's machine is gone.
    sql("SELECT pg_terminate_backend(backend_pid, 20000) FROM chd_store.locks");
    EXPECT_EQ(other->lock_owner("m"), 0);
    ASSERT_TRUE(other->acquire("m", 1, "other tool"));

    // The old holder's writes find the lock taken: refused with its holder's name once it is
    // connected again (the first attempt meets the broken connection), never written.
    bool stored = true;
    std::string holder;
    Core_status st;
    for (int i = 0; i < 2; ++i) {
        st.reset();
        holder.clear();
        stored = dying->put_unless_locked("m", entry_of("from the old holder"), 1, holder);
        if (!dying->take_failure(st))
            break;
        EXPECT_EQ(st.code(), PELK_PG_CONNECTION_LOST) << text(st);
    }
    EXPECT_FALSE(stored);
    EXPECT_FALSE(st.holds_error()) << text(st);
    EXPECT_NE(holder.find("other tool"), std::string::npos) << holder;
    EXPECT_FALSE(other->contains("m"));
    EXPECT_NE(dying->lock_owner("m"), 1);
    EXPECT_FALSE(dying->acquire("m", 1, "tool on a machine that dies"));
    // The holder's own writes go through.
    EXPECT_TRUE(other->put_unless_locked("m", entry_of("from the holder"), 1, holder));

    // A holder that goes away frees its locks too, once the server has seen its connection
    // end.
    other.reset();
    bool freed = false;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!freed && std::chrono::steady_clock::now() < until) {
        freed = dying->acquire("m", 1, "tool on a machine that dies");
        if (!freed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(freed);
}

TEST_F(PgBackend, ABatchCutOffByTheServerStoppingLeavesNothingAndTheBackendWorksAgain) {
    auto b = open();
    Core_status st;
    ASSERT_TRUE(b->begin_batch(st));
    b->put("a", entry_of("a"));
    ASSERT_FALSE(b->take_failure(st));
    ASSERT_TRUE(server_->stop(true));
    b->put("b", entry_of("b"));
    ASSERT_TRUE(b->take_failure(st));
    EXPECT_EQ(st.code(), PELK_PG_CONNECTION_LOST) << text(st);
    st.reset();
    EXPECT_FALSE(b->end_batch(true, st));
    EXPECT_EQ(st.code(), PELK_PG_CONNECTION_LOST);

    // While the server is down every call says so.
    st.reset();
    EXPECT_FALSE(b->contains("a"));
    ASSERT_TRUE(b->take_failure(st));
    EXPECT_EQ(st.code(), PELK_PG_CONNECTION_LOST);

    ASSERT_TRUE(server_->start());
    EXPECT_FALSE(b->contains("a"));
    EXPECT_FALSE(b->contains("b"));
    st.reset();
    ASSERT_TRUE(b->begin_batch(st)) << text(st);
    b->put("c", entry_of("c"));
    ASSERT_TRUE(b->end_batch(true, st)) << text(st);
    EXPECT_TRUE(open()->contains("c"));
}

TEST_F(PgBackend, EveryAcknowledgedWriteSurvivesTheServerStoppingDuringWrites) {
    auto b = open();
    std::atomic<int> acknowledged{0};
    std::thread stopper([&] {
        while (acknowledged.load() < 3) std::this_thread::yield();
        server_->stop(true);
    });
    std::map<std::string, Core_uuid> written;
    std::string failed_path;
    Core_uuid failed_version;
    Core_status st;
    std::string const content(3 * PELK_CHUNK_BYTES + 11, 'z');  // several statements a write
    for (int i = 0; i < 100000; ++i) {
        std::string const path = "m" + std::to_string(i);
        Pelk_entry e = entry_of(content);
        b->put(path, e);
        if (b->take_failure(st)) {
            failed_path = path;
            failed_version = e.version;
            break;
        }
        written[path] = e.version;
        ++acknowledged;
    }
    stopper.join();
    ASSERT_FALSE(failed_path.empty());
    EXPECT_EQ(st.code(), PELK_PG_CONNECTION_LOST) << text(st);

    ASSERT_TRUE(server_->start());
    // The same backend works again; every acknowledged write is there, whole.
    for (auto const& w : written) {
        Pelk_entry back;
        ASSERT_TRUE(b->get(w.first, back)) << w.first;
        EXPECT_EQ(back.version, w.second);
        EXPECT_FALSE(back.damaged);
        EXPECT_EQ(back.content.size(), content.size());
    }
    // The one cut off is absent or whole (the commit may have reached the server just before
    // the answer was lost), never half there.
    Pelk_entry back;
    if (b->get(failed_path, back)) {
        EXPECT_EQ(back.version, failed_version);
        EXPECT_FALSE(back.damaged);
    }
    EXPECT_EQ(b->paths().size(), written.size() + (b->contains(failed_path) ? 1 : 0));
}

// Waits (up to a generous bound) until the backend's descriptor is readable and collects what
// it announces.
std::vector<Pelk_change> wait_for_changes(Pelk_backend& b, std::size_t at_least) {
    std::vector<Pelk_change> got;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < at_least && std::chrono::steady_clock::now() < until) {
        pollfd p{b.watch_descriptor(), POLLIN, 0};
        if (p.fd >= 0)
            poll(&p, 1, 200);
        Core_status st;
        b.take_changes(got, st);
    }
    return got;
}

TEST_F(PgBackend, WritesCommittedElsewhereAreAnnouncedToWatchers) {
    auto watcher = open();
    auto writer = open();
    Core_status st;
    ASSERT_TRUE(watcher->watch(st)) << text(st);
    EXPECT_GE(watcher->watch_descriptor(), 0);

    watcher->put("own", entry_of("not announced to itself"));
    ASSERT_TRUE(writer->begin_batch(st));
    writer->put("rolled/back", entry_of("never committed"));
    ASSERT_TRUE(writer->end_batch(false, st));
    Pelk_entry saved = entry_of("saved elsewhere");
    writer->put("lib/cell", saved);

    std::vector<Pelk_change> got = wait_for_changes(*watcher, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "lib/cell");
    EXPECT_EQ(got[0].version, saved.version);
    // A removal comes as the nil version, as on the other backends; removing nothing says
    // nothing.
    EXPECT_FALSE(writer->remove("lib/absent"));
    ASSERT_TRUE(writer->remove("lib/cell"));
    got = wait_for_changes(*watcher, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "lib/cell");
    EXPECT_TRUE(got[0].version.is_nil());

    // Announcements lost while the server was away are reported as "anything may have
    // changed" once the watcher is connected again.
    ASSERT_TRUE(server_->stop(true));
    ASSERT_TRUE(server_->start());
    got.clear();
    for (int i = 0; i < 3 && got.empty(); ++i) watcher->take_changes(got, st);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().path, "");

    Pelk_memory_backend memory;
    Core_status unsupported;
    EXPECT_FALSE(memory.watch(unsupported));
    EXPECT_EQ(unsupported.code(), PELK_WATCH_UNSUPPORTED);
    EXPECT_EQ(memory.watch_descriptor(), -1);
}

}  // namespace

#endif
