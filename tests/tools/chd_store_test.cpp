// chd-store, run as a program: its listing, locks, check and salvage on a store file, and one
// error line with a non-zero exit for every input it cannot work on.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "chd_test/pg_server.h"
#include "chd_test/store_process_util.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_journal.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"
#include "tool_run.h"

namespace {

using tool_test::shell_quoted;
using tool_test::slurp;
using tool_test::Tool_run;

// Gives each test a store file with two entries: /lib/ba/timing, put twice and so with an earlier
// version kept, and /lib/board, put once. The tests rely on that difference, as only the first has
// something to salvage from.
class Chd_store_tool : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        Core_status st;
        auto store = Pelk_sqlite_backend::open(file(), st);
        ASSERT_TRUE(store);
        Pelk_entry e;
        e.type_name = "orvo_ba_mgr";
        e.uid = Core_uuid(true);
        e.version = Core_uuid(true);
        e.content = "first version";
        store->put("/lib/ba/timing", e);
        // The uid stays and only the version id and content change, so this put makes a second
        // version of the same entry. Its content is 15 characters long, the size the listing test
        // expects.
        e.version = Core_uuid(true);
        e.content = "second version!";
        store->put("/lib/ba/timing", e);
        e.type_name = "orvo_design_viewpoint";
        e.uid = Core_uuid(true);
        e.content = "vpt";
        store->put("/lib/board", e);
        // The puts are not checked one by one; a failure in any of them is asked for here, before
        // a test starts to rely on the entries.
        ASSERT_FALSE(store->take_failure(st));
    }

    std::string file() const { return dir.file("lib.store"); }

    // args goes into the command line as it stands, so a caller has to quote paths itself with
    // shell_quoted().
    Tool_run run(std::string const& args) {
        return tool_test::run_command(std::string(CHD_STORE_TOOL) + " " + args, dir.path());
    }

    // Spoils the content of path's current version behind the store's back.
    void spoil(std::string const& path) {
        // Only the content column of the row with the highest seq changes, so the stored checksum
        // no longer fits it, and earlier versions stay as they were. path is pasted into the SQL
        // between quotes and must not contain one.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        std::string sql = "UPDATE entries SET content = X'00' WHERE path = '" + path +
                          "' AND seq = (SELECT max(seq) FROM entries WHERE path = '" + path + "')";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    sqlite_test::Temp_dir dir;
};

TEST_F(Chd_store_tool, ListsEntriesWithTypeSizeVersionAndState) {
    Tool_run r = run(shell_quoted(file()) + " ls");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 15 bytes is the length of the second content, not of the 13-character first one, so this
    // also shows that ls describes the current version.
    EXPECT_NE(r.out.find("/lib/ba/timing  orvo_ba_mgr  15 bytes  version "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sound, earlier version kept\n"), std::string::npos);
    EXPECT_NE(r.out.find("/lib/board  orvo_design_viewpoint  3 bytes"), std::string::npos);
    // The leading line feed ties the count to the start of a line; without it "12 entries" would
    // match too.
    EXPECT_NE(r.out.find("\n2 entries\n"), std::string::npos);
}

TEST_F(Chd_store_tool, ShowsLocksAndTheirOwners) {
    {
        // The session lives only as long as this block. The tool runs as another process meanwhile
        // and has to name this process as the holder; once the session is gone, the same command
        // must report no locks.
        Pelk_store session(sqlite_test::open_store(file()), "schematic editor");
        Core_status st;
        ASSERT_FALSE(session.lock_path(Core_rstr("/lib/board"), st).null());
        Tool_run r = run(shell_quoted(file()) + " locks");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("/lib/board  held by \"schematic editor\" (process " +
                             std::to_string(getpid())),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("1 lock\n"), std::string::npos);
    }
    Tool_run r = run(shell_quoted(file()) + " locks");
    EXPECT_EQ(r.out, "0 locks\n");
}

// A kept version that a read would refuse (ids that are not 16 bytes, a content that does
// not match its checksum) is no repair: check says nothing sound is kept, and salvage fails
// with the coded error and leaves the file as it was.
TEST_F(Chd_store_tool, SalvageRefusesAKeptVersionThatCannotBeUsed) {
    // One way to make the kept version unusable; change is the SET part of an UPDATE statement.
    struct Case {
        char const* what;
        char const* change;  // SQL on the kept version of /lib/ba/timing
    } const cases[] = {
        {"a short uid", "uid = X'0102'"},
        {"an empty version", "version = X''"},
        {"a version of 17 bytes", "version = X'0102030405060708090A0B0C0D0E0F1011'"},
        {"content beside another checksum", "checksum = checksum + 1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new store, so the file and the files beside it go before SetUp() fills
        // it again. Otherwise the rows changed by the case before would still be there.
        for (char const* suffix : {"", "-wal", "-shm", "-owners"})
            ::unlink((file() + suffix).c_str());
        SetUp();
        // With the current version spoilt, the kept one is all that salvage could fall back on.
        // The UPDATE below then changes that one: spoil() picks max(seq), this picks min(seq), and
        // the entry has just two versions.
        spoil("/lib/ba/timing");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        std::string sql = std::string("UPDATE entries SET ") + c.change +
                          " WHERE path = '/lib/ba/timing' AND seq = "
                          "(SELECT min(seq) FROM entries WHERE path = '/lib/ba/timing')";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
        // Read after the connection is closed and before the tool runs, so a difference found at
        // the end comes from the tool.
        std::string const before = slurp(file());

        Tool_run r = run(shell_quoted(file()) + " check");
        // Exit code 1 means that check could read the store and found damage; a store it cannot
        // work on at all gives 2.
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("damaged: /lib/ba/timing (no sound version kept)\n"),
                  std::string::npos) << r.out;
        r = run(shell_quoted(file()) + " salvage /lib/ba/timing");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "chd-store: No sound version of \"/lib/ba/timing\" is kept to salvage from\n");
        // A plain comparison inside EXPECT_TRUE keeps two whole binary files out of the failure
        // message, which EXPECT_EQ would print.
        EXPECT_TRUE(slurp(file()) == before) << "nothing changed";
    }
}

// Follows one store from sound to damaged to partly repaired. Both entries are spoilt in the same
// way, and only the one that was put twice can be brought back.
TEST_F(Chd_store_tool, CheckFindsDamageAndSalvageRepairsIt) {
    Tool_run r = run(shell_quoted(file()) + " check");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "2 entries, all sound\n");

    spoil("/lib/ba/timing");
    spoil("/lib/board");
    r = run(shell_quoted(file()) + " check");
    EXPECT_EQ(r.exit_code, 1);
    // The whole output is compared, so the order of the lines and the closing count are pinned as
    // well.
    EXPECT_EQ(r.out,
              "damaged: /lib/ba/timing (salvage brings back the kept version)\n"
              "damaged: /lib/board (no sound version kept)\n"
              "2 of 2 entries damaged\n");

    r = run(shell_quoted(file()) + " salvage /lib/ba/timing");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind() with position 0 tests for a prefix. The text after it is a version id that the test
    // does not know beforehand, so only the start can be compared.
    EXPECT_EQ(r.out.rfind("salvaged /lib/ba/timing: version ", 0), 0u) << r.out;
    r = run(shell_quoted(file()) + " salvage /lib/board");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "chd-store: No sound version of \"/lib/board\" is kept to salvage from\n");
    // /lib/board stays damaged after the refused salvage, so the count drops from 2 of 2 to 1 of 2
    // and not to none.
    r = run(shell_quoted(file()) + " check");
    EXPECT_EQ(r.out, "damaged: /lib/board (no sound version kept)\n1 of 2 entries damaged\n");

    // Reads the entry through the store and not through the tool, to show that the repair is in
    // the file: the content is that of the first put, and the entry no longer counts as damaged.
    Pelk_entry e;
    auto store = sqlite_test::open_store(file());
    ASSERT_TRUE(store->get("/lib/ba/timing", e));
    EXPECT_FALSE(e.damaged);
    EXPECT_EQ(e.content, "first version");
}

// A save whose viewpoint still comes from it while its manager went back alone (as a salvage
// that did not know of saves left it) is damage: check says so and exits 1.
TEST_F(Chd_store_tool, CheckReportsATornSave) {
    // Makes two complete saves, each a batch that writes both entries. Afterwards both current
    // versions come from save 2 and both have a version from save 1 behind them, which check must
    // accept.
    for (int n = 1; n <= 2; ++n) {
        auto store = sqlite_test::open_store(file());
        Core_status st;
        // The batch is what ties the two puts together as one save; check can call a save torn
        // only because its entries were written in one.
        ASSERT_TRUE(store->begin_batch(st));
        for (char const* path : {"/lib/board", "/lib/ba/timing"}) {
            Pelk_entry e;
            ASSERT_TRUE(store->get(path, e));
            e.version = Core_uuid(true);
            e.content = std::string(path) + " of save " + std::to_string(n);
            store->put(path, e);
        }
        ASSERT_TRUE(store->end_batch(true, st));
    }
    Tool_run r = run(shell_quoted(file()) + " check");
    EXPECT_EQ(r.exit_code, 0) << r.out;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // Removing the newest row of /lib/ba/timing puts it back to save 1 while /lib/board stays at
    // save 2. Each entry is sound by itself, so the fault lies only in the pair.
    EXPECT_EQ(sqlite3_exec(db,
                           "DELETE FROM entries WHERE path = '/lib/ba/timing' AND seq = "
                           "(SELECT max(seq) FROM entries WHERE path = '/lib/ba/timing')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    r = run(shell_quoted(file()) + " check");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("torn save "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"/lib/board\" is from it, \"/lib/ba/timing\" from an earlier save\n"),
              std::string::npos)
        << r.out;
}

// Every input the tool cannot work on: one line on standard error, nothing on standard
// output, a non-zero exit.
// A stored viewpoint whose attached manager annotates paths its design does not have: check
// names each one and exits 1, like any other finding; the annotations that resolve say nothing.
TEST(Chd_store_tool_annotations, CheckNamesEveryAnnotationWhosePathNamesNoObject) {
    // Builds a small design with one annotation manager attached to its viewpoint. Of the five
    // annotated paths three name an object and two do not, and check has to report exactly those
    // two.
    sqlite_test::Temp_dir dir;
    std::string const file = dir.file("design.store");
    {
        // The block ends the session and its scope before the tool opens the same file.
        Core_status st;
        Pelk_store session(Pelk_sqlite_backend::open(file, st), "designer");
        Pelk_store_scope scope(session);
        Orvo_built_design design;
        // TOP holds H1, an instance of HALF, and U9; HALF holds the instance U1 and the net N1. So
        // /H1/U1, /H1/N1 and /U9 exist, /H1/U2 fails at its last step, and /H7/U1 already at its
        // first.
        ASSERT_TRUE(Orvo_builder().load(R"(
model INV_P primitive
  pin A Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P
  net N1 U1.Y

model TOP schematic
  inst H1 model HALF
  inst U9 prim INV_P

viewpoint board top TOP
)",
                                        design, st))
            << std::hex << st.code();
        Orvo_ba_mgr__Ref mgr(new Orvo_ba_mgr(Core_rstr("/design/ba/timing")));
        for (char const* path : {"/H1/U1", "/H1/N1", "/U9", "/H1/U2", "/H7/U1"})
            mgr->set_prop(Core_rstr(path), Orvo_prop::make_real("DELAY", 1.0));
        mgr->create_prop_list(Core_rstr("/EMPTY"));  // a list without annotations is none
        mgr->write(st);
        // The manager is written before the viewpoint that refers to it, and st is looked at once,
        // after both writes.
        design.viewpoint->add_ba(mgr, st, -1, Orvo_design_viewpoint::BA_WRITE);
        design.viewpoint->write(st);
        ASSERT_TRUE(st.empty()) << std::hex << st.code();
    }
    Tool_run r = tool_test::run_command(
        std::string(CHD_STORE_TOOL) + " " + shell_quoted(file) + " check", dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    std::string const tail =
        "dangling annotation: /H1/U2 in /design/ba/timing (viewpoint /design/board): the path "
        "names no object\n"
        "dangling annotation: /H7/U1 in /design/ba/timing (viewpoint /design/board): the path "
        "names no object\n"
        "2 dangling annotations\n";
    // Has to stop the test when the output is too short: the subtraction below is unsigned, would
    // wrap round, and substr() would throw.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // The entries themselves are sound, so the exit code of 1 comes from the annotations alone.
    EXPECT_NE(r.out.find("all sound\n"), std::string::npos) << r.out;
}

// Prepares one file for each way a store can be unreadable, most of them made from a copy of the
// good store, and then runs a table of bad command lines against them.
TEST_F(Chd_store_tool, BadInputGivesOneErrorLineAndANonZeroExit) {
    std::ofstream(dir.file("noise"), std::ios::binary) << std::string(5000, '\x7f');
    std::ofstream(dir.file("empty"), std::ios::binary);
    std::string const good = slurp(file());
    // Half the file plus 100 bytes ends within a page: of 16384 bytes, 8292 are kept. The start of
    // the file is intact, so the tool must call it truncated and not a foreign file.
    std::ofstream(dir.file("cut"), std::ios::binary) << good.substr(0, good.size() / 2 + 100);
    std::string spoilt = good;  // the header of the second page (a table's root) overwritten
    // Makes sure that a whole second page exists, so that bytes 4096 to 4111, overwritten next,
    // lie inside the file.
    ASSERT_GT(spoilt.size(), 8192u);
    for (std::size_t i = 4096; i < 4096 + 16; ++i) spoilt[i] = '\xff';
    std::ofstream(dir.file("spoilt"), std::ios::binary) << spoilt;
    // A store whose schema holds an unreadable entry named with terminal escapes and a line
    // feed: SQLite's message quotes the name, the error line has them replaced.
    std::ofstream(dir.file("hostile"), std::ios::binary) << good;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir.file("hostile").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES("
                               "'table', 'x\x1b]0;owned\x07\x1b[2J\nfake\xc2\x9b', 'x', 0, "
                               "'CREATE GARBAGE')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // err_start is only the beginning of the expected error, because some messages go on with text
    // the test does not pin.
    struct Case {
        std::string args;
        int exit_code;
        std::string err_start;
    };
    // Exit code 2 stands for a wrong command line or a store that cannot be opened or read, and 1
    // for a good store in which the named path has nothing to work on, such as salvage of a path
    // that is not stored.
    Case const cases[] = {
        {"", 2, "chd-store: a store and a command are needed\nusage: "},
        {shell_quoted(file()), 2, "chd-store: a store and a command are needed\nusage: "},
        {shell_quoted(file()) + " ls --frob", 2, "chd-store: unknown option \"--frob\"\nusage: "},
        {"'' ls", 2, "chd-store: the store location is empty\nusage: "},
        {shell_quoted(file()) + " rm /lib/board", 2, "chd-store: unknown command \"rm\"\nusage: "},
        {shell_quoted(file()) + " salvage", 2, "chd-store: salvage takes one path\nusage: "},
        {shell_quoted(file()) + " ls extra", 2, "chd-store: ls takes no argument\nusage: "},
        {shell_quoted(dir.file("missing.store")) + " ls", 2,
         "chd-store: The store file \"" + dir.file("missing.store") + "\" does not exist\n"},
        {shell_quoted(dir.file("noise")) + " check", 2,
         "chd-store: The file \"" + dir.file("noise") + "\" is not a store file: not an SQLite database\n"},
        {shell_quoted(dir.file("empty")) + " ls", 2,
         "chd-store: The file \"" + dir.file("empty") + "\" is not a store file: the file is empty\n"},
        {shell_quoted(dir.file("cut")) + " ls", 2,
         "chd-store: The store file \"" + dir.file("cut") + "\" is truncated: "},
        {shell_quoted(dir.file("spoilt")) + " ls", 2,
         "chd-store: The store file \"" + dir.file("spoilt") + "\" is damaged: "},
        {shell_quoted("dir:" + dir.file("none")) + " locks", 2,
         "chd-store: The store file \"" + dir.file("none") + "\" cannot be opened: no such directory\n"},
        {shell_quoted(dir.file("hostile")) + " ls", 2,
         "chd-store: The store file \"" + dir.file("hostile") + "\" is damaged: "},
        {shell_quoted(file()) + " salvage /no/such/path", 1,
         "chd-store: Nothing is stored under \"/no/such/path\"\n"},
        {shell_quoted(file()) + " history", 2, "chd-store: history takes one path\nusage: "},
        {shell_quoted(file()) + " history /lib/board", 1,
         "chd-store: Viewpoint \"/lib/board\" has no journal\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.args);
        Tool_run r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        // The store location and SQLite's own message both end up in the error line, so control
        // characters in either could reach the terminal. The line feed is left out here because
        // the line count below covers it.
        EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
        // Needs find() and not find_first_of(), since these two bytes mean something only as a
        // pair; either may occur by itself in other UTF-8 text.
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
        std::size_t lines = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        // A wrong command line gives two lines, the error and the usage; anything else gives one.
        // A line feed let through from the schema name would raise the count and fail here.
        EXPECT_EQ(lines, c.err_start.find("usage") != std::string::npos ? 2u : 1u);
    }
    EXPECT_FALSE(sqlite_test::fs::exists(dir.file("missing.store"))) << "the tool makes no file";
}



// The same commands on the other kinds of store: files in a directory and a PostgreSQL server
// (a throwaway one, when its binaries are here).
TEST(Chd_store_tool_locations, EveryCommandWorksOnEveryKindOfStore) {
    sqlite_test::Temp_dir dir;
    std::vector<std::string> locations = {"dir:" + dir.file("files")};
    // Declared outside the conditional block so that the server runs until the test ends; the loop
    // below still connects to it.
    std::unique_ptr<pg_test::Server> server;
#ifdef CHD_HAVE_LIBPQ
    if (pg_test::unavailable_reason().empty()) {
        server = std::make_unique<pg_test::Server>();
        ASSERT_TRUE(server->ok());
        locations.push_back(server->uri("tool"));
    }
#endif
    // Sends both streams to files in the temporary directory and reads them back at once, as the
    // next run overwrites them. A tool that did not exit normally, for instance one ended by a
    // signal, gives -1 and so matches no expected code.
    auto run = [&](std::string const& args) {
        std::string out = dir.file("out"), err = dir.file("err");
        std::string cmd = std::string(CHD_STORE_TOOL) + " " + args + " >" + shell_quoted(out) + " 2>" + shell_quoted(err);
        int st = std::system(cmd.c_str());
        return Tool_run{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
    };
    for (std::string const& where : locations) {
        SCOPED_TRACE(where);
        // Nothing is there yet: the tool makes nothing.
        Tool_run missing = run(shell_quoted(where) + " ls");
        EXPECT_EQ(missing.exit_code, 2) << missing.out;
        EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;

        Core_status st;
        // The test itself opens the location where the tool has just found nothing, and keeps it
        // open while the tool works on it from another process.
        auto store = pelk_open_backend(where, st);
        ASSERT_TRUE(store);
        Pelk_entry e;
        e.type_name = "orvo_design_viewpoint";
        e.uid = Core_uuid(true);
        e.version = Core_uuid(true);
        e.content = "board";
        store->put("/lib/board", e);
        // The lock is not released before the end of this round, so all the commands below,
        // salvage included, run while /lib/board is held.
        ASSERT_TRUE(store->acquire("/lib/board", 1, "schematic editor"));

        Tool_run ls = run(shell_quoted(where) + " ls");
        EXPECT_EQ(ls.exit_code, 0) << ls.err;
        EXPECT_NE(ls.out.find("/lib/board  orvo_design_viewpoint  5 bytes"), std::string::npos) << ls.out;
        EXPECT_NE(ls.out.find("1 entry"), std::string::npos);
        Tool_run check = run(shell_quoted(where) + " check");
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

        // Marks the entry as damaged through the store's own interface, which works for every kind
        // of store, where spoil() needs SQL on a file. The entry was put only once, yet salvage is
        // expected to succeed here.
        ASSERT_TRUE(store->set_damaged("/lib/board", true));
        check = run(shell_quoted(where) + " check");
        EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
        EXPECT_NE(check.out.find("damaged: /lib/board"), std::string::npos) << check.out;
        Tool_run salvage = run(shell_quoted(where) + " salvage /lib/board");
        EXPECT_EQ(salvage.exit_code, 0) << salvage.err;
        EXPECT_EQ(run(shell_quoted(where) + " check").exit_code, 0);
        EXPECT_EQ(run(shell_quoted(where) + " salvage /lib/absent").exit_code, 1);

        // A lock held by another process is listed with its holder (the directory's locks
        // live in the process that holds them).
        Tool_run locks = run(shell_quoted(where) + " locks");
        EXPECT_EQ(locks.exit_code, 0) << locks.err;
        // Only the server can show this process's lock to another one, so for the directory the
        // exit code alone is checked.
        if (where.rfind("postgresql:", 0) == 0) {
            EXPECT_NE(locks.out.find("/lib/board  held by \"schematic editor\""), std::string::npos) << locks.out;
            EXPECT_NE(locks.out.find("1 lock"), std::string::npos) << locks.out;
        }
    }
}

// The password is given twice, in the user part and as a query parameter, since the two are
// separate places to remove it from. The host is the temporary directory, where no server listens,
// so the tool must fail and name the location in its error.
TEST(Chd_store_tool_locations, APasswordInTheLocationIsNeverPrinted) {
    sqlite_test::Temp_dir dir;
    std::string const out = dir.file("out"), err = dir.file("err");
    std::string const cmd = std::string(CHD_STORE_TOOL) + " " +
                            shell_quoted("postgresql://alice:s3cret@/designs?host=" + dir.path() + "&password=s3cret") +
                            " ls >" + shell_quoted(out) + " 2>" + shell_quoted(err);
    int st = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2);
    // Both streams are searched together, so it does not matter on which of them the location is
    // printed.
    std::string const text = slurp(out) + slurp(err);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("postgresql://alice@/designs"), std::string::npos) << text;
}

// A journal as a save writes it, printed by history: one block per operation, one line per
// edit; a damaged one is one error line and exit 1. On a store file and a store in files.
TEST(Chd_store_tool_history, PrintsEveryOperationOfTheJournal) {
    // Fills in a journal by hand, with fixed times and a fixed end version, so that the whole
    // output of history can be compared with a literal text.
    sqlite_test::Temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    Chd_journal journal;
    journal.viewpoint = "/design/board";
    journal.viewpoint_uid = Core_uuid(true).to_string();
    journal.viewpoint_version = "00000000-0000-4000-8000-000000000001";
    journal.managers.push_back({"/work/annot/timing", Core_uuid(true).to_string()});
    Chd_history_edit cap;
    cap.kind = Chd_history_edit::OBJECT;
    cap.object_path = "/U1";
    cap.before_present = true;
    cap.before = Orvo_prop::make_real("CAP", 0.5);
    cap.after_present = true;
    cap.after = Orvo_prop::make_real("CAP", 0.75);
    Chd_history_edit note;
    note.kind = Chd_history_edit::PARAMETER;
    // before_present is not set, so the name is all that before has to say, and the edit is
    // printed as "(none)" -> "slow".
    note.before = Orvo_prop(Orvo_prop_name("CORNER"));
    note.after_present = true;
    note.after = Orvo_prop::make_str("CORNER", "slow");
    Chd_history_step change;
    change.entry.serial = 7;
    change.entry.who = "editor";
    change.entry.when_ms = 1767225600123;  // 2026-01-01 00:00:00.123 UTC
    change.entry.edits = {cap, note};
    // Starts as a copy of change, with the same serial and edits, and then differs in kind, author
    // and time: 61000 ms later turns 00:00:00.123 into 00:01:01.123.
    Chd_history_step undo = change;
    undo.kind = Chd_history_mark::UNDO;
    undo.entry.who = "checker";
    undo.entry.when_ms += 61000;
    // An undo runs the edit backwards, so the values trade places and print as "0.75" -> "0.5".
    // Both present flags are true, so they need no swap.
    std::swap(undo.entry.edits[0].before, undo.entry.edits[0].after);
    // Keeps the first edit only. The braces copy it into a new list before the old one is
    // replaced, so reading from the vector being assigned is well defined.
    undo.entry.edits = {undo.entry.edits[0]};
    // The heading counts come from these lists: two steps make "2 operations", one entry in undo
    // makes "1 to undo", and redo, left empty, makes "0 to redo".
    journal.steps = {change, undo};
    journal.undo = {change.entry};
    std::string const expected =
        "journal of /design/board: 2 operations, 1 to undo, 0 to redo; ends at version "
        "00000000-0000-4000-8000-000000000001\n"
        "\n"
        "2026-01-01T00:00:00.123Z  change  by \"editor\"  (2 edits)\n"
        "  object /U1 (manager 0) \"CAP\": \"0.5\" -> \"0.75\"\n"
        "  parameter \"CORNER\": (none) -> \"slow\"\n"
        "\n"
        "2026-01-01T00:01:01.123Z  undo  by \"checker\"  (1 edit)\n"
        "  object /U1 (manager 0) \"CAP\": \"0.75\" -> \"0.5\"\n"
        "\n";

    for (std::string const& where : {dir.file("lib.store"), "dir:" + dir.file("files")}) {
        SCOPED_TRACE(where);
        if (where.rfind("dir:", 0) == 0)
            sqlite_test::fs::create_directories(dir.file("files"));
        Core_status st;
        // The store file does not exist yet, so the options ask for it to be made; the directory
        // store gets its directory above instead.
        Pelk_sqlite_options create;
        create.create = true;
        auto store = where.rfind("dir:", 0) == 0 ? pelk_open_backend(where, st)
                                                 : Pelk_sqlite_backend::open(where, st, create);
        ASSERT_TRUE(store) << std::hex << st.code();
        ASSERT_TRUE(journal.store(*store, st)) << std::hex << st.code();
        Tool_run r = tool_test::run_command(
            std::string(CHD_STORE_TOOL) + " " + shell_quoted(where) + " history /design/board",
            dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected);

        Pelk_entry spoilt;
        ASSERT_TRUE(store->get(Chd_journal::journal_key("/design/board"), spoilt));
        // Valid JSON with a format and a version but nothing else. It is put through the store and
        // not by changing the row behind its back, so it is the reading of the journal that has to
        // fail, on the missing end version.
        spoilt.content = "{\"format\": \"chd-journal\", \"version\": 1}";
        store->put(Chd_journal::journal_key("/design/board"), spoilt);
        r = tool_test::run_command(
            std::string(CHD_STORE_TOOL) + " " + shell_quoted(where) + " history /design/board",
            dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "chd-store: The journal of viewpoint \"/design/board\" is damaged (where "
                         "it ends is missing)\n");
    }
}

}  // namespace
