// The SQLite backend within one process: entries, versions seen by another connection,
// batches, damaged contents and salvage, and store files refused at open.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "chd/core/core_strrgy.h"
#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"
#include "chd_test/store_process_util.h"

namespace {

using sqlite_test::open_store;
using sqlite_test::Temp_dir;

std::string read_bytes(std::string const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(std::string const& file, std::string const& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs SQL on a file with SQLite alone (to forge files the store must refuse).
void run_sql(std::string const& file, std::string const& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

class PelkSqlite : public ::testing::Test {
  protected:
    std::string file() const { return dir_.file("lib.store"); }

    // Writes a model at path with number n in a session over a fresh connection.
    void write_model(std::string const& path, long n, std::string const& text) {
        Pelk_store store(open_store(file()), "writer");
        Pelk_store_scope scope(store);
        Core_status st;
        Pelk_do__Ref found = store.open(Core_rstr(path), st);
        Pelk_ref<Test_model> model = Pelk_ref_cast<Test_model>(found);
        if (model.null()) {
            st.reset();
            model = Pelk_ref<Test_model>(new Test_model(Core_rstr(path)));
        }
        model->number = n;
        model->text = text;
        model->write(st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    }

    Temp_dir dir_;
};

TEST_F(PelkSqlite, EntriesRoundTripAndOutliveTheConnection) {
    Core_uuid uid, version;
    {
        Pelk_store store(open_store(file()), "tool A");
        Pelk_store_scope scope(store);
        Pelk_ref<Test_model> m(new Test_model(Core_rstr("/lib/models/inv")));
        m->number = 7;
        m->text = std::string("bytes, % and \xff");
        Core_status st;
        m->write(st);
        ASSERT_FALSE(st.holds_error());
        uid = m->uid();
        version = m->version();
    }
    Pelk_store store(open_store(file()), "tool B");
    Core_status st;
    Pelk_ref<Test_model> back = Pelk_ref_cast<Test_model>(store.open(Core_rstr("/lib/models/inv"), st));
    ASSERT_FALSE(back.null()) << std::hex << st.code();
    EXPECT_EQ(back->number, 7);
    EXPECT_EQ(back->text, std::string("bytes, % and \xff"));
    EXPECT_EQ(back->uid(), uid);
    EXPECT_EQ(back->version(), version);
    EXPECT_EQ(store.backend().paths(), std::vector<std::string>{"/lib/models/inv"});
    EXPECT_TRUE(store.backend().contains("/lib/models/inv"));
    EXPECT_FALSE(store.backend().contains("/lib/models"));
}

// Another connection (as another process would) stores a new version: this session sees it
// as the stored version and loads it.
TEST_F(PelkSqlite, AVersionStoredElsewhereIsTheStoredVersionHere) {
    write_model("/lib/m", 1, "first");
    Pelk_store mine(open_store(file()), "mine");
    Core_status st;
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(mine.open(Core_rstr("/lib/m"), st));
    ASSERT_FALSE(m.null());
    Core_uuid stored;
    Pelk_do::do_current_sequence_number(m.get(), st, stored, nullptr, nullptr);
    EXPECT_EQ(stored, m->version());

    write_model("/lib/m", 2, "second");
    Pelk_do::do_current_sequence_number(m.get(), st, stored, nullptr, nullptr);
    ASSERT_FALSE(st.holds_error());
    EXPECT_NE(stored, m->version());
    EXPECT_EQ(m->number, 1);
    ASSERT_TRUE(m->load_stored(st));
    EXPECT_EQ(m->number, 2);
    EXPECT_EQ(m->version(), stored);
}

TEST_F(PelkSqlite, ABatchStoresAllOrNothing) {
    auto backend = open_store(file());
    Pelk_entry e;
    e.type_name = "test_model";
    e.uid = Core_uuid(true);
    e.version = Core_uuid(true);
    e.content = "one";
    Core_status st;
    ASSERT_TRUE(backend->begin_batch(st));
    backend->put("/a", e);
    ASSERT_TRUE(backend->begin_batch(st));  // nested: joins the outer one
    backend->put("/b", e);
    ASSERT_TRUE(backend->end_batch(true, st));
    ASSERT_TRUE(backend->end_batch(false, st));
    EXPECT_TRUE(backend->paths().empty());

    ASSERT_TRUE(backend->begin_batch(st));
    backend->put("/a", e);
    backend->put("/b", e);
    // Until the commit another connection sees nothing.
    EXPECT_TRUE(open_store(file())->paths().empty());
    ASSERT_TRUE(backend->end_batch(true, st));
    EXPECT_EQ(open_store(file())->paths(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_FALSE(st.holds_error());
}

// The checksum stored beside each content is the CRC-32 of zlib and gzip: store files written
// by earlier builds must keep reading as sound. Check values of the algorithm, and a content
// long enough for the wide form of the computation.
TEST_F(PelkSqlite, TheStoredChecksumIsTheCrc32OfZlib) {
    EXPECT_EQ(Pelk_sqlite_backend::checksum(""), 0);
    EXPECT_EQ(Pelk_sqlite_backend::checksum("123456789"), 0xCBF43926LL);
    EXPECT_EQ(Pelk_sqlite_backend::checksum("The quick brown fox jumps over the lazy dog"),
              0x414FA339LL);
    EXPECT_EQ(Pelk_sqlite_backend::checksum(std::string(100000, 'a')), 0x1BE2FA87LL);
}

// Damage in the content of the current version: reading it is refused with PELK_DAMAGED, a
// lock too (so the change library salvages), and salvage brings back the version kept
// before it. With no sound version kept, salvage says so and changes nothing.
TEST_F(PelkSqlite, DamagedContentReadsAsDamagedAndSalvageRestoresTheKeptVersion) {
    write_model("/lib/m", 1, "version-one-AAAAAAAAAAAAAAAA");
    write_model("/lib/m", 2, "version-two-BBBBBBBBBBBBBBBB");
    write_model("/lib/single", 5, "only-version-CCCCCCCCCCCCCC");

    // Flip a byte of the current content on disk (every connection closed: checkpointed).
    std::string bytes = read_bytes(file());
    for (char const* marker : {"version-two-BBBB", "only-version-CCCC"}) {
        std::string::size_type at = bytes.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        bytes[at + 3] ^= 0x20;
    }
    write_bytes(file(), bytes);

    Pelk_store store(open_store(file()), "tool");
    Pelk_store_scope scope(store);
    Core_status st;
    EXPECT_TRUE(store.open(Core_rstr("/lib/m"), st).null());
    EXPECT_EQ(st.code(), PELK_DAMAGED);
    st.reset();
    EXPECT_TRUE(store.lock_path(Core_rstr("/lib/m"), st).null());
    EXPECT_EQ(st.code(), PELK_DAMAGED);

    st.reset();
    Pelk_do::salvage(Core_rstr("/lib/m"), Test_model__Pelk_type_rep, true, st, nullptr);
    ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
    EXPECT_TRUE(store.holds_lock(Core_rstr("/lib/m")));
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(store.open(Core_rstr("/lib/m"), st));
    ASSERT_FALSE(m.null());
    EXPECT_EQ(m->number, 1);
    EXPECT_EQ(m->text, "version-one-AAAAAAAAAAAAAAAA");

    Pelk_do::salvage(Core_rstr("/lib/single"), Test_model__Pelk_type_rep, false, st, nullptr);
    EXPECT_EQ(st.code(), PELK_NOTHING_KEPT);
    EXPECT_EQ(st.arg_text(0, 0), "/lib/single");
    st.reset();
    Pelk_entry e;
    ASSERT_TRUE(store.backend().get("/lib/single", e));
    EXPECT_TRUE(e.damaged);

    // A new write over the damaged entry makes it sound again.
    m->write(st);
    write_model("/lib/single", 6, "fresh");
    std::vector<Pelk_sqlite_entry_info> entries;
    auto& sql = static_cast<Pelk_sqlite_backend&>(store.backend());
    ASSERT_TRUE(sql.list_entries(entries, st));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].sound && entries[1].sound);
}

TEST_F(PelkSqlite, TheDamagedFlagIsSalvagedWithoutLosingTheContent) {
    write_model("/lib/m", 3, "three");
    Pelk_store store(open_store(file()), "tool");
    Pelk_store_scope scope(store);
    ASSERT_TRUE(store.set_damaged(Core_rstr("/lib/m"), true));
    Core_status st;
    EXPECT_TRUE(store.open(Core_rstr("/lib/m"), st).null());
    EXPECT_EQ(st.code(), PELK_DAMAGED);
    st.reset();
    Pelk_do::salvage(Core_rstr("/lib/m"), Pelk_idable__Pelk_type_rep, false, st, nullptr);
    ASSERT_FALSE(st.holds_error());
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(store.open(Core_rstr("/lib/m"), st));
    ASSERT_FALSE(m.null());
    EXPECT_EQ(m->number, 3);
}

// Files a session must refuse at open, with the code that says why, and without changing
// them; and a missing file, which a session makes and the tool does not.
TEST_F(PelkSqlite, StoreFilesThatAreNotOursAreRefusedAtOpen) {
    write_model("/lib/m", 1, "a committed version");
    std::string const good = read_bytes(file());
    ASSERT_GT(good.size(), 4096u);

    std::mt19937 random(12);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random());

    struct Case {
        char const* name;
        std::function<void(std::string const&)> make;
        uint32_t code;
        bool create;
    };
    Case const cases[] = {
        {"truncated mid-page", [&](std::string const& f) { write_bytes(f, good.substr(0, good.size() - 700)); },
         PELK_STORE_TRUNCATED, true},
        {"truncated by whole pages",
         [&](std::string const& f) { write_bytes(f, good.substr(0, good.size() - 4096)); },
         PELK_STORE_TRUNCATED, true},
        {"shorter than a header", [&](std::string const& f) { write_bytes(f, good.substr(0, 60)); },
         PELK_NOT_A_STORE, true},
        {"random bytes", [&](std::string const& f) { write_bytes(f, noise); }, PELK_NOT_A_STORE, true},
        {"a text file", [&](std::string const& f) { write_bytes(f, "path type uid\n"); },
         PELK_NOT_A_STORE, true},
        {"another program's database",
         [&](std::string const& f) { run_sql(f, "CREATE TABLE entries(path TEXT, content BLOB);"); },
         PELK_NOT_A_STORE, true},
        {"another program's application id",
         [&](std::string const& f) { run_sql(f, "PRAGMA application_id=1234; CREATE TABLE t(x);"); },
         PELK_NOT_A_STORE, true},
        {"a newer schema of ours",
         [&](std::string const& f) {
             write_bytes(f, good);
             run_sql(f, "PRAGMA user_version=7;");
         },
         PELK_STORE_SCHEMA, true},
        {"our id over tables that are not ours",
         [&](std::string const& f) {
             run_sql(f, "PRAGMA application_id=" + std::to_string(Pelk_sqlite_backend::APPLICATION_ID) +
                            "; PRAGMA user_version=1; CREATE TABLE other(x);");
         },
         PELK_STORE_CORRUPT, true},
        // Our tables with something of their own beside them: run with every write, a trigger
        // or a view could make a stored entry vanish or read back as another.
        {"our store with a trigger",
         [&](std::string const& f) {
             write_bytes(f, good);
             run_sql(f, "CREATE TRIGGER t AFTER INSERT ON entries BEGIN DELETE FROM entries; END;");
         },
         PELK_STORE_CORRUPT, true},
        {"our store with a view",
         [&](std::string const& f) {
             write_bytes(f, good);
             run_sql(f, "CREATE VIEW v AS SELECT path FROM entries;");
         },
         PELK_STORE_CORRUPT, true},
        {"our store with an index of its own",
         [&](std::string const& f) {
             write_bytes(f, good);
             run_sql(f, "CREATE INDEX i ON entries(type);");
         },
         PELK_STORE_CORRUPT, true},
        {"our tables declared otherwise",
         [&](std::string const& f) {
             run_sql(f, "PRAGMA application_id=" + std::to_string(Pelk_sqlite_backend::APPLICATION_ID) +
                            "; PRAGMA user_version=1;"
                            " CREATE TABLE entries(path, slot, seq, type, uid, version, checksum,"
                            " damaged, content);"
                            " CREATE TABLE locks(path, session, pid, started, token, owner_name);");
         },
         PELK_STORE_CORRUPT, true},
        {"an empty file, for the tool", [&](std::string const& f) { write_bytes(f, ""); },
         PELK_NOT_A_STORE, false},
        {"a missing file, for the tool", [](std::string const&) {}, PELK_STORE_MISSING, false},
        {"a directory", [](std::string const& f) { sqlite_test::fs::create_directory(f); },
         PELK_STORE_OPEN_FAILED, true},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const f = dir_.file("case" + std::to_string(n++) + ".store");
        c.make(f);
        std::string const before = sqlite_test::fs::is_regular_file(f) ? read_bytes(f) : "";
        Core_status st;
        Pelk_sqlite_options options;
        options.create = c.create;
        EXPECT_EQ(Pelk_sqlite_backend::open(f, st, options), nullptr);
        EXPECT_EQ(st.code(), c.code) << std::hex << st.code();
        EXPECT_EQ(st.arg_text(0, 0), f);
        if (sqlite_test::fs::is_regular_file(f)) {
            EXPECT_TRUE(read_bytes(f) == before) << "a refused file must stay as it was";
        }
    }
    // The good file still opens, and a missing one is made when the session may create.
    Core_status st;
    EXPECT_NE(Pelk_sqlite_backend::open(file(), st), nullptr);
    EXPECT_NE(Pelk_sqlite_backend::open(dir_.file("new.store"), st), nullptr);
    EXPECT_NE(Pelk_sqlite_backend::open(dir_.file("new.store"), st), nullptr);
    EXPECT_FALSE(st.holds_error());
}

// Damage SQLite serves without noticing: the index of entries names one path as another
// (the table rows stay as they were). SQLite's check finds it; the reads that go by that
// index fail as damage instead of answering wrong: "/lib/b" named "/lib/d" lists paths out
// of order, "/lib/a" named "/lib/b" lists "/lib/b" twice (and not "/lib/a") and sends a
// read of "/lib/b" to the row of "/lib/a".
TEST_F(PelkSqlite, ADamagedIndexOfEntriesFailsAsDamage) {
    struct Case {
        char const* from;
        char to;  // the last letter it is changed to
        char const* read;  // a path whose read lands on another path's row, or null
    } const cases[] = {
        {"/lib/b", 'd', nullptr},
        {"/lib/a", 'b', "/lib/b"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.from);
        for (char const* suffix : {"", "-wal", "-shm"}) ::unlink((file() + suffix).c_str());
        for (char const* path : {"/lib/a", "/lib/b", "/lib/c"}) write_model(path, 1, path);
        long long root = 0, page_size = 0;
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
            sqlite3_stmt* s = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(
                          db,
                          "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                          "FROM sqlite_master WHERE name = 'sqlite_autoindex_entries_1'",
                          -1, &s, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
            root = sqlite3_column_int64(s, 0);
            page_size = sqlite3_column_int64(s, 1);
            sqlite3_finalize(s);
            sqlite3_close(db);
        }
        std::string bytes = read_bytes(file());
        std::size_t const page = static_cast<std::size_t>((root - 1) * page_size);
        std::size_t const at = bytes.find(c.from, page);
        ASSERT_LT(at, page + static_cast<std::size_t>(page_size)) << "the index page names it";
        bytes[at + 5] = c.to;
        write_bytes(file(), bytes);

        auto backend = open_store(file());
        ASSERT_NE(backend, nullptr);
        Core_status st;
        std::vector<std::string> problems;
        ASSERT_TRUE(backend->integrity_check(problems, st));
        EXPECT_FALSE(problems.empty()) << "SQLite's check sees it";

        EXPECT_TRUE(backend->paths().empty());
        ASSERT_TRUE(backend->take_failure(st));
        EXPECT_EQ(st.code(), PELK_STORE_CORRUPT);
        EXPECT_NE(st.arg_text(0, 1).find("index"), std::string::npos) << st.arg_text(0, 1);
        st.reset();
        // The tool's listing reads the table itself where SQLite chooses to: then it is right.
        std::vector<Pelk_sqlite_entry_info> entries;
        if (backend->list_entries(entries, st)) {
            std::vector<std::string> listed;
            for (auto const& e : entries) listed.push_back(e.path);
            EXPECT_EQ(listed, (std::vector<std::string>{"/lib/a", "/lib/b", "/lib/c"}));
        } else {
            EXPECT_EQ(st.code(), PELK_STORE_CORRUPT);
        }
        if (c.read) {
            st.reset();
            Pelk_store store(backend, "reader");
            EXPECT_TRUE(store.open(Core_rstr(c.read), st).null()) << "not the other's content";
            EXPECT_EQ(st.code(), PELK_STORE_CORRUPT);
        }
    }
}

// SQLite's log needs memory shared by every process using the file, which a network file
// system's clients do not share: such a file is refused, pointing at the server store.
TEST_F(PelkSqlite, AFileOnANetworkFileSystemIsRefused) {
    struct Case {
        long long type;
        char const* kind;
    } const cases[] = {
        {0x6969, "NFS"},    {0xFF534D42LL, "CIFS"}, {0xFE534D42LL, "SMB2"}, {0x517B, "SMB"},
        {0xEF53, nullptr},  {0x01021994, nullptr},  {0x9123683E, nullptr},  {0x58465342, nullptr},
    };
    for (Case const& c : cases) {
        char const* kind = Pelk_sqlite_backend::network_file_system(c.type);
        EXPECT_EQ(kind ? std::string(kind) : "local", c.kind ? c.kind : "local") << std::hex << c.type;
    }
    Core_status st;
    st.push(PELK_STORE_REMOTE, "/mnt/team/lib.store", "NFS");
    Core_strrgy_stk stack;
    std::string const text = stack.format(st, true).std_string();
    EXPECT_NE(text.find("network file system (NFS)"), std::string::npos) << text;
    EXPECT_NE(text.find("postgresql://"), std::string::npos) << text;
    // This machine's temporary directory is local: the store opens.
    EXPECT_NE(open_store(file()), nullptr);
}

TEST_F(PelkSqlite, ABackendIsChosenByWhereTheStoreIs) {
    Core_status st;
    EXPECT_NE(dynamic_cast<Pelk_memory_backend*>(pelk_open_backend("", st).get()), nullptr);
    EXPECT_NE(dynamic_cast<Pelk_file_backend*>(pelk_open_backend("dir:" + dir_.file("d"), st).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Pelk_sqlite_backend*>(pelk_open_backend(file(), st).get()), nullptr);
    EXPECT_FALSE(st.holds_error());
    write_bytes(dir_.file("junk"), "junk");
    EXPECT_EQ(pelk_open_backend(dir_.file("junk"), st), nullptr);
    EXPECT_EQ(st.code(), PELK_NOT_A_STORE);
}

// Locks within one process: sessions over two connections behave as two sessions over one
// backend; the session's end gives its locks up.
TEST_F(PelkSqlite, LocksOfSessionsOverSeparateConnections) {
    write_model("/lib/vpt", 1, "v");
    Pelk_store a(open_store(file()), "tool A");
    Core_status st;
    ASSERT_FALSE(a.lock_path(Core_rstr("/lib/vpt"), st).null());
    EXPECT_TRUE(a.holds_lock(Core_rstr("/lib/vpt")));
    {
        Pelk_store b(open_store(file()), "tool B");
        EXPECT_TRUE(b.lock_path(Core_rstr("/lib/vpt"), st).null());
        EXPECT_EQ(st.code(), PELK_LOCKED);
        EXPECT_EQ(st.arg_text(0, 1), "tool A");
        st.reset();
        ASSERT_FALSE(b.lock_path(Core_rstr("/lib/other"), st).null());
        // b's lock on /lib/other keeps a's write of it out.
        Pelk_store_scope scope(a);
        Pelk_ref<Test_model> m(new Test_model(Core_rstr("/lib/other")));
        m->write(st);
        EXPECT_EQ(st.code(), PELK_LOCKED);
        st.reset();
    }
    ASSERT_FALSE(a.lock_path(Core_rstr("/lib/other"), st).null()) << "b's end released its lock";
    a.unlock_path(Core_rstr("/lib/vpt"));
    EXPECT_FALSE(a.holds_lock(Core_rstr("/lib/vpt")));
}

}  // namespace

// The tool's listing comes one entry at a time, each whole (its kept version folded in), in
// path order; the visitor can stop it.
TEST_F(PelkSqlite, EntriesAreVisitedOneAtATimeAndWhole) {
    write_model("/lib/a", 1, "one");
    write_model("/lib/b", 1, "one");
    write_model("/lib/b", 2, "two");  // the first version is kept
    write_model("/lib/c", 1, "one");
    {
        Pelk_store store(open_store(file()), "tool");
        ASSERT_TRUE(store.set_damaged(Core_rstr("/lib/c"), true));
    }
    auto backend = open_store(file());
    auto& sql = static_cast<Pelk_sqlite_backend&>(*backend);
    Core_status st;
    std::vector<Pelk_sqlite_entry_info> seen;
    ASSERT_TRUE(sql.visit_entries(
        [&](Pelk_sqlite_entry_info const& e) {
            seen.push_back(e);
            return true;
        },
        st));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/lib/a");
    EXPECT_TRUE(seen[0].sound && !seen[0].kept);
    EXPECT_EQ(seen[1].path, "/lib/b");
    EXPECT_TRUE(seen[1].sound && seen[1].kept && seen[1].kept_sound);
    EXPECT_GT(seen[1].size, 0);
    EXPECT_EQ(seen[2].path, "/lib/c");
    EXPECT_FALSE(seen[2].sound);

    std::vector<Pelk_sqlite_entry_info> listed;
    ASSERT_TRUE(sql.list_entries(listed, st));
    ASSERT_EQ(listed.size(), seen.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].path, seen[i].path);
        EXPECT_EQ(listed[i].kept, seen[i].kept);
        EXPECT_EQ(listed[i].size, seen[i].size);
    }

    std::vector<std::string> until_b;
    ASSERT_TRUE(sql.visit_entries(
        [&](Pelk_sqlite_entry_info const& e) {
            until_b.push_back(e.path);
            return e.path != "/lib/b";
        },
        st));
    EXPECT_EQ(until_b, (std::vector<std::string>{"/lib/a", "/lib/b"}));
}

// Bytes no two chunks share, so that a chunk read in the wrong place shows.
std::string large_content(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

Pelk_entry entry_of(std::string content) {
    Pelk_entry e;
    e.type_name = "Test_model";
    e.uid = Core_uuid(true);
    e.version = Core_uuid(true);
    e.content = std::move(content);
    return e;
}

long long count_of(std::string const& file, std::string const& sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

// Contents longer than a chunk are kept in chunks and read back whole; at a chunk's length
// or below they stay in the entry's row. A new version replaces the chunks of the one it drops.
TEST_F(PelkSqlite, LargeContentsAreKeptInChunks) {
    struct Case {
        std::size_t size;
        long long chunks;
    };
    Case const cases[] = {{PELK_CHUNK_BYTES, 0}, {PELK_CHUNK_BYTES + 1, 2}, {7 * PELK_CHUNK_BYTES / 2, 4}};
    unsigned seed = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        std::string const path = "/lib/m" + std::to_string(c.size);
        std::string const content = large_content(c.size, seed++);
        {
            auto backend = open_store(file());
            backend->put(path, entry_of(content));
            Core_status st;
            EXPECT_FALSE(backend->take_failure(st)) << st.arg_text(0, 1);
        }
        auto backend = open_store(file());
        Pelk_entry back;
        ASSERT_TRUE(backend->get(path, back));
        EXPECT_FALSE(back.damaged);
        EXPECT_TRUE(back.content == content);
        EXPECT_EQ(count_of(file(), "SELECT count(*) FROM chunks WHERE path = '" + path + "'"), c.chunks);
        std::vector<Pelk_sqlite_entry_info> listed;
        Core_status st;
        ASSERT_TRUE(static_cast<Pelk_sqlite_backend&>(*backend).list_entries(listed, st));
        for (auto const& e : listed) {
            if (e.path == path) {
                EXPECT_EQ(e.size, static_cast<long long>(c.size));
                EXPECT_TRUE(e.sound);
            }
        }
    }
    // Three versions of one path: the chunks of the two kept, no more; removing takes them.
    auto backend = open_store(file());
    std::string const path = "/lib/versions";
    for (unsigned v = 0; v < 3; ++v) backend->put(path, entry_of(large_content(3 * PELK_CHUNK_BYTES, 50 + v)));
    EXPECT_EQ(count_of(file(), "SELECT count(*) FROM chunks WHERE path = '" + path + "'"), 6);
    Pelk_entry back;
    ASSERT_TRUE(backend->get(path, back));
    EXPECT_TRUE(back.content == large_content(3 * PELK_CHUNK_BYTES, 52));
    EXPECT_TRUE(backend->remove(path));
    EXPECT_EQ(count_of(file(), "SELECT count(*) FROM chunks WHERE path = '" + path + "'"), 0);
}

// Damage to any chunk is damage of the entry: get, the listing and check see it, and salvage
// brings back the kept version.
TEST_F(PelkSqlite, ADamagedChunkIsADamagedEntry) {
    struct Case {
        char const* name;
        char const* sql;  // on the current version's chunks (@: where they are)
    };
    Case const cases[] = {
        {"a byte of the first chunk",
         "UPDATE chunks SET data = zeroblob(length(data)) WHERE n = 0 @"},
        {"the last chunk cut short", "UPDATE chunks SET data = substr(data, 1, 10) WHERE n = 2 @"},
        {"a chunk lost", "DELETE FROM chunks WHERE n = 1 @"},
        {"the last chunk lost", "DELETE FROM chunks WHERE n = 2 @"},
        {"every chunk lost", "DELETE FROM chunks WHERE 1 @"},
        {"two chunks swapped",
         "UPDATE chunks SET n = -1 WHERE n = 0 @; UPDATE chunks SET n = 0 WHERE n = 1 @;"
         " UPDATE chunks SET n = 1 WHERE n = -1 @"},
        {"a chunk's checksum", "UPDATE chunks SET checksum = checksum + 1 WHERE n = 1 @"},
    };
    int k = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = "/lib/d" + std::to_string(k++);
        std::string const kept = large_content(3 * PELK_CHUNK_BYTES - 7, 7);
        {
            auto backend = open_store(file());
            backend->put(path, entry_of(kept));
            backend->put(path, entry_of(large_content(3 * PELK_CHUNK_BYTES - 7, 8)));
        }
        std::string where = " AND path = '" + path + "' AND seq = (SELECT max(seq) FROM entries WHERE path = '" + path + "')";
        std::string sql = c.sql;
        for (std::size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, where);
        run_sql(file(), sql);
        auto backend = open_store(file());
        auto& sql_backend = static_cast<Pelk_sqlite_backend&>(*backend);
        Pelk_entry back;
        ASSERT_TRUE(backend->get(path, back));
        EXPECT_TRUE(back.damaged);
        Core_status st;
        bool listed = false;
        ASSERT_TRUE(sql_backend.visit_entries(
            [&](Pelk_sqlite_entry_info const& e) {
                if (e.path == path) {
                    listed = true;
                    EXPECT_FALSE(e.sound);
                    EXPECT_TRUE(e.kept && e.kept_sound);
                }
                return true;
            },
            st));
        EXPECT_TRUE(listed);
        ASSERT_TRUE(sql_backend.salvage(path, st)) << std::hex << st.code();
        ASSERT_TRUE(backend->get(path, back));
        EXPECT_FALSE(back.damaged);
        EXPECT_TRUE(back.content == kept);
    }
}

// Store files of the earlier schemas (before contents were chunked, before versions recorded
// their save): the store tool reads them and leaves them as they are; a session that may write
// adds what they lack and then keeps large contents in chunks and saves whole.
TEST_F(PelkSqlite, FilesOfEarlierSchemasStillRead) {
    struct Case {
        long version;
        char const* make_old;
    };
    Case const cases[] = {
        {1, "DROP TABLE chunks; DROP TABLE saves; PRAGMA user_version=1;"},
        {2, "DROP TABLE saves; PRAGMA user_version=2;"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.version);
        std::remove(file().c_str());
        write_model("/lib/m", 4, "four");
        run_sql(file(), c.make_old);
        std::string const before = read_bytes(file());
        {
            Core_status st;
            Pelk_sqlite_options tool;
            tool.create = false;
            auto backend = Pelk_sqlite_backend::open(file(), st, tool);
            ASSERT_NE(backend, nullptr) << std::hex << st.code();
            Pelk_entry e;
            ASSERT_TRUE(backend->get("/lib/m", e));
            EXPECT_FALSE(e.damaged);
            std::vector<Pelk_sqlite_entry_info> listed;
            ASSERT_TRUE(backend->list_entries(listed, st));
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_TRUE(listed[0].sound);
            std::vector<std::string> problems;
            ASSERT_TRUE(backend->check_storage(problems, st));
            EXPECT_TRUE(problems.empty());
        }
        EXPECT_TRUE(read_bytes(file()) == before) << "the tool must not change the file";
        EXPECT_EQ(count_of(file(), "PRAGMA user_version"), c.version);

        auto backend = open_store(file());
        EXPECT_EQ(count_of(file(), "PRAGMA user_version"), Pelk_sqlite_backend::SCHEMA_VERSION);
        EXPECT_EQ(count_of(file(), "SELECT count(*) FROM saves"), 0);
        Core_status st;
        ASSERT_TRUE(backend->begin_batch(st));
        backend->put("/lib/m", entry_of("five"));
        backend->put("/lib/n", entry_of("one"));
        ASSERT_TRUE(backend->end_batch(true, st));
        EXPECT_EQ(count_of(file(), "SELECT count(DISTINCT save) FROM saves"), 1);
        EXPECT_EQ(count_of(file(), "SELECT count(*) FROM saves"), 2);
        // The upgraded file is a store of the current schema to every later open.
        auto again = open_store(file());
        ASSERT_NE(again, nullptr);
        Pelk_entry e;
        ASSERT_TRUE(again->get("/lib/m", e));
        EXPECT_FALSE(e.damaged);
        EXPECT_EQ(e.content, "five");
    }
}

TEST_F(PelkSqlite, FilesOfTheFirstSchemaGetTheChunkTable) {
    write_model("/lib/m", 4, "four");
    run_sql(file(), "DROP TABLE chunks; DROP TABLE saves; PRAGMA user_version=1;");
    auto backend = open_store(file());
    EXPECT_EQ(count_of(file(), "PRAGMA user_version"), Pelk_sqlite_backend::SCHEMA_VERSION);
    std::string const content = large_content(2 * PELK_CHUNK_BYTES + 3, 9);
    backend->put("/lib/big", entry_of(content));
    Pelk_entry e;
    ASSERT_TRUE(backend->get("/lib/big", e));
    EXPECT_TRUE(e.content == content);
    EXPECT_EQ(count_of(file(), "SELECT count(*) FROM chunks"), 3);
    ASSERT_TRUE(backend->get("/lib/m", e));
    EXPECT_FALSE(e.damaged);
}

// --- saves come back whole ---------------------------------------------------------

namespace {

// Damage a store meets: the content of path's current version no longer matches its checksum.
void damage_current(std::string const& file, std::string const& path) {
    run_sql(file, "UPDATE entries SET checksum = checksum + 1 WHERE path = '" + path +
                      "' AND seq = (SELECT max(seq) FROM entries WHERE path = '" + path + "');");
}

// One save: every path written with "<path>@<n>" in one batch.
void save_all(Pelk_backend& backend, std::vector<std::string> const& paths, int n) {
    Core_status st;
    ASSERT_TRUE(backend.begin_batch(st));
    for (auto const& p : paths) {
        Pelk_entry e = entry_of(p + "@" + std::to_string(n));
        e.type_name = Test_model__Pelk_type_rep.name();
        backend.put(p, e);
    }
    ASSERT_TRUE(backend.end_batch(true, st)) << std::hex << st.code();
}

std::string content_at(Pelk_backend& backend, std::string const& path) {
    Pelk_entry e;
    if (!backend.get(path, e))
        return "(absent)";
    return e.damaged ? "(damaged)" : e.content;
}

}  // namespace

// A viewpoint and its managers saved twice; then one of them is found damaged. Salvaging it
// brings every entry of the last save back to the save before, never a mix of the two; when
// one of them has nothing sound from before, nothing changes.
TEST_F(PelkSqlite, SalvageBringsASaveBackWhole) {
    std::string const vpt = "/lib/vpt", m1 = "/lib/m1", m2 = "/lib/m2";
    struct Case {
        char const* name;
        std::string damaged;
        bool flag_only;      // only the damaged flag set, the content whole
        bool m2_new;         // m2 first written by the second save
        bool m2_moved_on;    // m2 written alone after the second save
        uint32_t code;       // salvage's outcome
        std::vector<std::string> after;  // vpt, m1, m2
    };
    Case const cases[] = {
        {"manager damaged", m1, false, false, false, 0, {vpt + "@1", m1 + "@1", m2 + "@1"}},
        {"viewpoint damaged", vpt, false, false, false, 0, {vpt + "@1", m1 + "@1", m2 + "@1"}},
        {"last manager damaged", m2, false, false, false, 0, {vpt + "@1", m1 + "@1", m2 + "@1"}},
        {"flag only", m1, true, false, false, 0, {vpt + "@2", m1 + "@2", m2 + "@2"}},
        {"a manager saved since", m1, false, false, true, 0, {vpt + "@1", m1 + "@1", m2 + "@3"}},
        {"a manager new in the save", m1, false, true, false, PELK_NOTHING_KEPT,
         {vpt + "@2", "(damaged)", m2 + "@2"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(file().c_str());
        auto backend = open_store(file());
        save_all(*backend, c.m2_new ? std::vector<std::string>{vpt, m1}
                                    : std::vector<std::string>{vpt, m1, m2},
                 1);
        save_all(*backend, {vpt, m1, m2}, 2);
        if (c.m2_moved_on)
            backend->put(m2, entry_of(m2 + "@3"));
        if (c.flag_only)
            ASSERT_TRUE(backend->set_damaged(c.damaged, true));
        else
            damage_current(file(), c.damaged);
        ASSERT_EQ(content_at(*backend, c.damaged), "(damaged)");

        Core_status st;
        EXPECT_EQ(backend->salvage(c.damaged, st), c.code == 0);
        EXPECT_EQ(st.code(), c.code) << std::hex << st.code();
        if (c.code == PELK_NOTHING_KEPT) {
            EXPECT_EQ(st.arg_text(0, 0), m2) << "names the entry that kept nothing";
        }
        EXPECT_EQ(content_at(*backend, vpt), c.after[0]);
        EXPECT_EQ(content_at(*backend, m1), c.after[1]);
        EXPECT_EQ(content_at(*backend, m2), c.after[2]);
        std::vector<std::string> problems;
        st.reset();
        ASSERT_TRUE(backend->check_storage(problems, st));
        EXPECT_TRUE(problems.empty()) << problems.front();

        // Salvage through the object layer (what the change library calls) does the same: the
        // next save undone brings back what the salvage above left.
        if (c.code == 0) {
            save_all(*backend, {vpt, m1, m2}, 4);
            damage_current(file(), m2);
            Pelk_store store(backend, "tool");
            Pelk_store_scope scope(store);
            Pelk_do::salvage(Core_rstr(m2), Pelk_idable__Pelk_type_rep, false, st, nullptr);
            ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
            EXPECT_EQ(content_at(*backend, vpt), c.after[0]);
            EXPECT_EQ(content_at(*backend, m1), c.after[1]);
            EXPECT_EQ(content_at(*backend, m2), c.after[2]);
        }
    }
}

// A save one of whose entries went back alone (as a salvage that did not know of saves left
// it) is damage check reports; a save whose entries were written again since is not.
TEST_F(PelkSqlite, CheckReportsATornSave) {
    auto backend = open_store(file());
    save_all(*backend, {"/lib/vpt", "/lib/m1"}, 1);
    save_all(*backend, {"/lib/vpt", "/lib/m1"}, 2);
    save_all(*backend, {"/lib/other", "/lib/m9"}, 1);
    backend->put("/lib/m9", entry_of("alone"));
    backend->put("/lib/m9", entry_of("alone again"));
    Core_status st;
    std::vector<std::string> problems;
    ASSERT_TRUE(backend->check_storage(problems, st));
    EXPECT_TRUE(problems.empty()) << problems.front();

    run_sql(file(), "DELETE FROM entries WHERE path = '/lib/m1' AND "
                    "seq = (SELECT max(seq) FROM entries WHERE path = '/lib/m1');");
    ASSERT_TRUE(backend->check_storage(problems, st));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("torn save"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("\"/lib/vpt\" is from it, \"/lib/m1\" from an earlier save"),
              std::string::npos)
        << problems[0];
}
