// Who owns a lock of the SQLite store, between processes: a live owner keeps its lock
// whatever its pid looks like from here (another pid namespace, a pid reused), a dead owner's
// lock is taken over even when its pid now belongs to a live process, and a write never
// lands inside another process's lock, however the two race.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>

#include <fstream>
#include <sstream>
#include <string>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"
#include "chd_test/store_process_util.h"
#include "shared_store_fixture.h"

namespace {

using sqlite_test::Child;
using sqlite_test::open_store;
using sqlite_test::Temp_dir;

// Rewrites what the lock table says about the owner's process, as another pid namespace or
// a reused pid makes it look from here.
void plant_owner_pid(std::string const& file, long long pid, long long started) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 30000);
    std::string sql = "UPDATE locks SET pid = " + std::to_string(pid) +
                      ", started = " + std::to_string(started);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

// The start time of this process in clock ticks since boot (field 22 of its stat), which a
// lock of this process records.
long long own_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return std::strtoll(field.c_str(), nullptr, 10);
}

class PelkSqliteLockOwners : public Shared_store_test {
  protected:

    // A child that takes the lock on /lib/vpt as "holder", says so, and waits.
    static int hold_lock(std::string const& f, Child& self) {
        Core_status st;
        Pelk_store s(Pelk_sqlite_backend::open(f, st), "holder");
        if (st.holds_error() || s.lock_path(Core_rstr("/lib/vpt"), st).null())
            return 1;
        self.send();
        self.receive();
        return 0;
    }

    // This session neither gets the lock nor writes: refused with the holder's name.
    static void expect_refused(Pelk_store& mine, char const* what) {
        Core_status st;
        EXPECT_TRUE(mine.lock_path(Core_rstr("/lib/vpt"), st).null()) << what;
        EXPECT_EQ(st.code(), PELK_LOCKED) << what;
        EXPECT_EQ(st.arg_text(0, 1), "holder") << what;
        st.reset();
        Pelk_ref<Test_model> vpt =
            Pelk_ref_cast<Test_model>(mine.open(Core_rstr("/lib/vpt"), st));
        ASSERT_FALSE(vpt.null()) << what;
        vpt->number = 99;
        vpt->write(st);
        EXPECT_EQ(st.code(), PELK_LOCKED) << what;
        EXPECT_EQ(st.arg_text(0, 1), "holder") << what;
    }
};

// The pid recorded for a live owner may name no process here, or another process that
// started at another time (another pid namespace shows its own pids): neither frees it.
TEST_F(PelkSqliteLockOwners, ALiveOwnerKeepsItsLockWhateverItsPidLooksLikeHere) {
    std::string const f = file();
    Child holder([f](Child& self) { return hold_lock(f, self); });
    ASSERT_TRUE(holder.receive());
    Pelk_store mine(open_store(f), "other tool");
    struct Case {
        char const* what;
        long long pid, started;
    } const cases[] = {
        {"a pid no process has here", 2147483000LL, 12345},
        {"pid 1, started at another time", 1, 987654321},
        {"a pid of zero", 0, 0},
        {"a negative pid", -5, 0},
    };
    for (Case const& c : cases) {
        plant_owner_pid(f, c.pid, c.started);
        expect_refused(mine, c.what);
    }
    holder.send();
    EXPECT_EQ(holder.wait(), 0);
}

// A dead owner's lock is free even when its pid, and its start time, are those of a live
// process now: here, this very process.
TEST_F(PelkSqliteLockOwners, ADeadOwnersLockIsTakenOverThoughItsPidNowRuns) {
    std::string const f = file();
    Child holder([f](Child& self) -> int {
        Core_status st;
        Pelk_store s(Pelk_sqlite_backend::open(f, st), "holder");
        if (s.lock_path(Core_rstr("/lib/vpt"), st).null())
            return 1;
        self.send();
        for (;;) pause();  // killed here, holding the lock
    });
    ASSERT_TRUE(holder.receive());
    EXPECT_EQ(holder.kill_and_wait(), 128 + SIGKILL);
    long long const me = static_cast<long long>(getpid());
    plant_owner_pid(f, me, own_start_time());

    Pelk_store mine(open_store(f), "survivor");
    Core_status st;
    testing::internal::CaptureStdout();
    Pelk_lock_ptr lock = mine.lock_path(Core_rstr("/lib/vpt"), st);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(lock.null());
    EXPECT_FALSE(st.holds_error()) << std::hex << st.code();
    EXPECT_EQ(said, "pelk: the lock on \"/lib/vpt\" held by \"holder\" (process " +
                        std::to_string(me) + ") is taken over: that process is gone\n");
}

// An owner that really runs in another pid namespace (its pid there is not its pid here)
// keeps its lock, and loses it when it ends.
TEST_F(PelkSqliteLockOwners, AnOwnerInAnotherPidNamespaceKeepsItsLock) {
    std::string const f = file();
    Child outer([f](Child& self) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            return 77;  // not allowed here
        pid_t init = fork();  // pid 1 of the new namespace
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // the namespace ends with the outer child
            // The namespace's own /proc, as a container has: what its processes read of
            // themselves there is not what the host reads under the same pid.
            if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0)
                mount("proc", "/proc", "proc", 0, nullptr);
            pid_t worker = fork();  // pid 2 there
            if (worker == 0)
                _exit(hold_lock(f, self));
            int st = 0;
            waitpid(worker, &st, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
        }
        int st = 0;
        waitpid(init, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
    });
    ASSERT_TRUE(outer.started());
    char c = 0;
    if (!outer.receive(c)) {
        int const code = outer.wait();
        if (code == 77)
            GTEST_SKIP() << "no new pid namespace can be made here";
        FAIL() << "the holder ended with " << code;
    }
    Pelk_store mine(open_store(f), "host tool");
    std::vector<Pelk_sqlite_lock_info> locks;
    Core_status st;
    ASSERT_TRUE(static_cast<Pelk_sqlite_backend&>(mine.backend()).list_locks(locks, st));
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].pid, 2) << "the pid the namespace shows";
    EXPECT_TRUE(locks[0].alive);
    expect_refused(mine, "in another namespace");

    outer.send();
    EXPECT_EQ(outer.wait(), 0);
    st.reset();
    EXPECT_FALSE(mine.lock_path(Core_rstr("/lib/vpt"), st).null()) << "its session ended";
}

// One process takes the lock, writes, and lets go, over and over; another writes the same
// object without a lock all the while and says when each attempt is over. Each hold lasts
// until two attempts ended in it (so one began and ended there): no write lands in a hold.
TEST_F(PelkSqliteLockOwners, AWriteNeverLandsInsideAnotherProcesssLock) {
    int const holds = 200;
    std::string const f = file();
    Child writer([f](Child& self) {
        Core_status st;
        Pelk_store s(Pelk_sqlite_backend::open(f, st), "writer");
        Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(s.open(Core_rstr("/lib/vpt"), st));
        if (m.null())
            return 1;
        // A large content keeps the writer long between deciding to write and storing.
        m->text = std::string(std::size_t(1) << 18, 'w');
        self.send();
        struct pollfd pfd = {self.read_fd(), POLLIN, 0};
        for (long n = 1; poll(&pfd, 1, 0) == 0; ++n) {
            m->number = -n;
            st.reset();
            m->write(st);
            if (st.holds_error() && st.code() != PELK_LOCKED)
                return 2;
            if (!self.send())
                return 3;
        }
        return 0;
    });
    ASSERT_TRUE(writer.receive());

    Pelk_store mine(open_store(f), "holder");
    Core_status st;
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(mine.open(Core_rstr("/lib/vpt"), st));
    ASSERT_FALSE(m.null());
    int overwritten = 0;
    for (int h = 1; h <= holds; ++h) {
        ASSERT_FALSE(mine.lock_path(Core_rstr("/lib/vpt"), st).null()) << std::hex << st.code();
        m->number = h;
        m->write(st);
        ASSERT_FALSE(st.holds_error()) << std::hex << st.code();
        struct pollfd pfd = {writer.read_fd(), POLLIN, 0};
        while (poll(&pfd, 1, 0) > 0 && writer.receive()) {
        }
        ASSERT_TRUE(writer.receive() && writer.receive());
        Core_uuid stored;
        Pelk_do::do_current_sequence_number(m.get(), st, stored, nullptr, nullptr);
        if (stored != m->version())
            ++overwritten;
        mine.unlock_path(Core_rstr("/lib/vpt"));
    }
    writer.send();
    // Its last attempts may still be under way: let it see the stop sign.
    struct pollfd pfd = {writer.read_fd(), POLLIN, 0};
    while (poll(&pfd, 1, 2000) > 0 && writer.receive()) {
    }
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(overwritten, 0) << "of " << holds << " holds";
}

}  // namespace
