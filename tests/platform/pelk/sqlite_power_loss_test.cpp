// Power loss under the SQLite store: a child saves through a VFS that, at a chosen write or
// sync, puts every file back to what it held at its last sync and ends the child. The cut
// comes at every such moment in turn, while a new store is made and while saves (a batch of
// three objects, as a viewpoint's save with its managers) and checkpoints run. Afterwards
// the store opens and is sound, every save the child was told had succeeded is there, and
// no save is there in part.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"
#include "power_loss_vfs.h"
#include "chd_test/store_process_util.h"

namespace {

using sqlite_test::Child;
using sqlite_test::Temp_dir;

char const* const SAVED[] = {"/lib/vpt", "/lib/ba/timing", "/lib/ba/layout"};
int const SAVES = 7;

void remove_store(std::string const& f) {
    for (char const* suffix : {"", "-wal", "-shm", "-journal", "-owners"})
        ::unlink((f + suffix).c_str());
}

// One save: every object of SAVED with number n, in one batch. False when it failed.
bool save(Pelk_store& store, long n) {
    Core_status st;
    if (!store.backend().begin_batch(st))
        return false;
    for (char const* path : SAVED) {
        Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(store.find(Core_rstr(path)));
        if (m.null())
            m = Pelk_ref<Test_model>(new Test_model(Core_rstr(path), &store));
        m->number = n;
        m->text = std::string(static_cast<std::size_t>(300 + 50 * n), 'x');
        m->write(st);
    }
    return store.backend().end_batch(!st.holds_error(), st) && !st.holds_error();
}

// The child: with the power cut armed at event cut (0: never), opens the store (making it
// when absent), says 'o', then makes SAVES saves numbered from first, saying 's' after each
// that succeeded, and checkpoints the log after every third.
int save_until_cut(std::string const& f, long cut, long first, Child& self) {
    power_loss::install();
    power_loss::arm(cut);
    Core_status st;
    auto backend = Pelk_sqlite_backend::open(f, st);
    if (!backend)
        return 2;
    self.send('o');
    Pelk_store store(backend, "saver");
    for (long n = first; n < first + SAVES; ++n) {
        if (!save(store, n))
            return 3;
        self.send('s');
        if ((n - first) % 3 == 2) {
            sqlite3* db = nullptr;
            if (sqlite3_open(f.c_str(), &db) == SQLITE_OK)
                sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    }
    // Tells how many events a whole run has.
    std::string const count = std::to_string(power_loss::events());
    for (char c : count) self.send(c);
    return 0;
}

struct Child_run {
    int exit = -1;
    bool opened = false;
    long acknowledged = 0;
    std::string tail;  // what followed the acknowledgements
};

Child_run run_child(std::string const& f, long cut, long first) {
    Child child([&](Child& self) { return save_until_cut(f, cut, first, self); });
    Child_run run;
    char c;
    while (child.receive(c)) {
        if (c == 'o' && !run.opened && run.tail.empty())
            run.opened = true;
        else if (c == 's' && run.tail.empty())
            ++run.acknowledged;
        else
            run.tail += c;
    }
    run.exit = child.wait();
    return run;
}

// The number every object of SAVED holds after a cut (-1 when a save is there in part, 0
// when none was stored); the store must open and be sound.
long stored_save(std::string const& f, std::string const& where) {
    Core_status st;
    Pelk_sqlite_options tool;
    tool.create = false;
    auto backend = Pelk_sqlite_backend::open(f, st, tool);
    EXPECT_NE(backend, nullptr) << where << ": code " << std::hex << st.code() << " "
                                << st.arg_text(0, 1);
    if (!backend)
        return -2;
    std::vector<std::string> problems;
    EXPECT_TRUE(backend->integrity_check(problems, st)) << where;
    EXPECT_TRUE(problems.empty()) << where << ": " << (problems.empty() ? "" : problems[0]);
    Pelk_store check(backend, "checker");
    long found = -3;
    for (char const* path : SAVED) {
        long n = 0;
        if (check.backend().contains(path)) {
            Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(check.open(Core_rstr(path), st));
            EXPECT_FALSE(m.null()) << where << " " << path << ": " << std::hex << st.code();
            n = m.null() ? -1 : m->number;
        }
        if (found == -3)
            found = n;
        else if (found != n)
            found = -1;
    }
    return found;
}

class PelkSqlitePowerLoss : public ::testing::Test {
  protected:
    // Cuts the power at every event of a run in turn, going on from what each cut left.
    // made: the file exists as a store before the first run.
    void cut_everywhere(bool made) {
        std::string const f = dir_.file("lib.store");
        long first = 1;
        if (made) {
            Pelk_store store(sqlite_test::open_store(f), "maker");
            ASSERT_TRUE(save(store, 0));
        }
        Child_run whole = run_child(f, 0, first);
        ASSERT_EQ(whole.exit, 0);
        ASSERT_EQ(whole.acknowledged, SAVES);
        long const events = std::stol(whole.tail);
        ASSERT_GT(events, SAVES);
        first += SAVES;
        long lost = 0, torn = 0;
        for (long cut = 1; cut <= events; ++cut) {
            if (!made) {
                remove_store(f);
                first = 1;
            }
            Child_run run = run_child(f, cut, first);
            std::string const where = "cut at event " + std::to_string(cut);
            ASSERT_EQ(run.exit, power_loss::CUT_EXIT) << where << " (" << run.tail << ")";
            if (!made && !run.opened) {
                // Not made yet, or made: a file that opens must be a sound store.
                Core_status st;
                Pelk_sqlite_options tool;
                tool.create = false;
                if (!Pelk_sqlite_backend::open(f, st, tool)) {
                    EXPECT_TRUE(st.code() == PELK_STORE_MISSING || st.code() == PELK_NOT_A_STORE)
                        << where << ": " << std::hex << st.code() << " " << st.arg_text(0, 1);
                    continue;
                }
            }
            long const n = stored_save(f, where);
            long const expected = first - 1 + run.acknowledged;  // the last acknowledged
            if (n == -1)
                ++torn;
            else if (n < expected)
                lost += expected - n;
            EXPECT_TRUE(n == expected || n == expected + 1)
                << where << ": holds save " << n << ", acknowledged up to " << expected;
            if (n > 0)
                first = n + 1;
        }
        EXPECT_EQ(lost, 0) << "acknowledged saves lost over " << events << " cuts";
        EXPECT_EQ(torn, 0) << "saves found in part over " << events << " cuts";
    }

    Temp_dir dir_;
};

TEST_F(PelkSqlitePowerLoss, EveryAcknowledgedSaveSurvivesACutAtAnyMoment) {
    cut_everywhere(true);
}

TEST_F(PelkSqlitePowerLoss, ANewStoreSurvivesACutOnceItOpened) {
    cut_everywhere(false);
}

}  // namespace
