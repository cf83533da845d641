// The SQLite backend between real processes: lock contention, the lock of a killed process,
// versions written by one process and seen by another, many writers at once, and writers
// killed at random moments.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chd/pelk/pelk.h"
#include "pelk_test_objects.h"
#include "chd_test/store_process_util.h"
#include "shared_store_fixture.h"

namespace {

using sqlite_test::Child;
using sqlite_test::open_store;
using sqlite_test::Temp_dir;

// In a child: a session over its own connection, current for the child's objects.
struct Child_session {
    explicit Child_session(std::string const& file, char const* name)
        : store(Pelk_sqlite_backend::open(file, status), name), scope(store) {}
    Core_status status;
    Pelk_store store;
    Pelk_store_scope scope;
};

Pelk_ref<Test_model> model_at(Pelk_store& store, std::string const& path, Core_status& st) {
    Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(store.open(Core_rstr(path), st));
    if (m.null()) {
        st.reset();
        m = Pelk_ref<Test_model>(new Test_model(Core_rstr(path), &store));
    }
    return m;
}

class PelkSqliteProcesses : public Shared_store_test {};

TEST_F(PelkSqliteProcesses, ALockHeldByAnotherProcessIsRefusedWithItsOwnersName) {
    std::string const f = file();
    Child holder([f](Child& self) {
        Child_session s(f, "tool in child");
        Core_status st;
        if (s.store.lock_path(Core_rstr("/lib/vpt"), st).null())
            return 1;
        self.send();     // locked
        self.receive();  // until the parent has tried
        return 0;        // the session ends with the child: the lock goes
    });
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.receive());

    Pelk_store mine(open_store(f), "tool in parent");
    Pelk_store_scope scope(mine);
    Core_status st;
    EXPECT_TRUE(mine.lock_path(Core_rstr("/lib/vpt"), st).null());
    EXPECT_EQ(st.code(), PELK_LOCKED);
    EXPECT_EQ(st.arg_text(0, 0), "/lib/vpt");
    EXPECT_EQ(st.arg_text(0, 1), "tool in child");
    EXPECT_FALSE(mine.holds_lock(Core_rstr("/lib/vpt")));
    // The other process's lock keeps this session's write out as well.
    st.reset();
    Pelk_ref<Test_model> vpt = model_at(mine, "/lib/vpt", st);
    vpt->write(st);
    EXPECT_EQ(st.code(), PELK_LOCKED);

    holder.send();
    EXPECT_EQ(holder.wait(), 0);
    st.reset();
    EXPECT_FALSE(mine.lock_path(Core_rstr("/lib/vpt"), st).null()) << "released at the session's end";
    EXPECT_FALSE(st.holds_error());
}

TEST_F(PelkSqliteProcesses, TheLockOfAKilledProcessIsTakenOver) {
    std::string const f = file();
    Child holder([f](Child& self) {
        Child_session s(f, "crashing tool");
        Core_status st;
        if (s.store.lock_path(Core_rstr("/lib/vpt"), st).null())
            return 1;
        self.send();
        for (;;) pause();  // killed here, holding the lock
    });
    ASSERT_TRUE(holder.receive());
    Pelk_store mine(open_store(f), "survivor");
    Core_status st;
    EXPECT_TRUE(mine.lock_path(Core_rstr("/lib/vpt"), st).null()) << "alive: refused";
    EXPECT_EQ(st.code(), PELK_LOCKED);
    long const pid = holder.pid();
    EXPECT_EQ(holder.kill_and_wait(), 128 + SIGKILL);

    st.reset();
    testing::internal::CaptureStdout();
    Pelk_lock_ptr lock = mine.lock_path(Core_rstr("/lib/vpt"), st);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(lock.null());
    EXPECT_FALSE(st.holds_error());
    EXPECT_TRUE(mine.holds_lock(Core_rstr("/lib/vpt")));
    EXPECT_EQ(said, "pelk: the lock on \"/lib/vpt\" held by \"crashing tool\" (process " +
                        std::to_string(pid) + ") is taken over: that process is gone\n");
    std::vector<Pelk_sqlite_lock_info> locks;
    ASSERT_TRUE(static_cast<Pelk_sqlite_backend&>(mine.backend()).list_locks(locks, st));
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].owner_name, "survivor");
    EXPECT_TRUE(locks[0].this_process);
}

// What a model reload rests on: a model written by another process is a new stored version
// here, and loading it brings the other process's content.
TEST_F(PelkSqliteProcesses, AModelWrittenByAnotherProcessIsANewStoredVersion) {
    std::string const f = file();
    Pelk_store mine(open_store(f), "reader");
    Core_status st;
    Pelk_ref<Test_model> m = model_at(mine, "/lib/vpt", st);
    Core_uuid const before = m->version();
    Core_uuid stored;
    Pelk_do::do_current_sequence_number(m.get(), st, stored, nullptr, nullptr);
    EXPECT_EQ(stored, before);

    Child writer([f](Child&) {
        Child_session s(f, "writer");
        Core_status st;
        Pelk_ref<Test_model> m = model_at(s.store, "/lib/vpt", st);
        m->number = 42;
        m->text = "from the other process";
        m->write(st);
        return st.holds_error() ? 1 : 0;
    });
    ASSERT_EQ(writer.wait(), 0);

    Pelk_do::do_current_sequence_number(m.get(), st, stored, nullptr, nullptr);
    ASSERT_FALSE(st.holds_error());
    EXPECT_NE(stored, before);
    ASSERT_TRUE(m->load_stored(st));
    EXPECT_EQ(m->number, 42);
    EXPECT_EQ(m->text, "from the other process");
    EXPECT_EQ(m->version(), stored);
}

// Many processes write and read objects of their own at once: every write is there
// afterwards, and no process saw an error (a busy store waits instead of failing).
TEST_F(PelkSqliteProcesses, ManyProcessesWriteAndReadAtOnceWithoutLosingAWrite) {
    int const processes = 8, objects = 12, rounds = 5;
    std::string const f = file();
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(std::make_unique<Child>([f, p](Child& self) {
            self.receive();  // all start together
            Child_session s(f, "worker");
            if (s.status.holds_error())
                return 2;
            Core_status st;
            for (int r = 1; r <= rounds; ++r) {
                for (int o = 0; o < objects; ++o) {
                    std::string path = "/lib/p" + std::to_string(p) + "/o" + std::to_string(o);
                    Pelk_ref<Test_model> m = model_at(s.store, path, st);
                    if (st.holds_error() || (r > 1 && m->number != r - 1))
                        return 3;  // lost or unreadable
                    m->number = r;
                    m->text = path;
                    m->write(st);
                    if (st.holds_error())
                        return 4;
                    Pelk_ref<Test_model> other = Pelk_ref_cast<Test_model>(s.store.open(
                        Core_rstr("/lib/p" + std::to_string((p + 1) % processes) + "/o0"), st));
                    if (st.code() == PELK_NOT_STORED)
                        st.reset();  // not written yet
                    if (st.holds_error())
                        return 5;
                }
            }
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& c : children) c->send();
    for (auto& c : children) EXPECT_EQ(c->wait(), 0);

    Pelk_store check(open_store(f), "checker");
    Core_status st;
    EXPECT_EQ(check.backend().paths().size(), static_cast<std::size_t>(processes * objects + 1));
    for (int p = 0; p < processes; ++p) {
        for (int o = 0; o < objects; ++o) {
            std::string path = "/lib/p" + std::to_string(p) + "/o" + std::to_string(o);
            Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(check.open(Core_rstr(path), st));
            ASSERT_FALSE(m.null()) << path;
            EXPECT_EQ(m->number, rounds) << path;
        }
    }
}

// A child writes objects in a loop and says after each write that it is committed; it is
// killed at a random moment, many times. After each kill the store opens, every object is
// sound and holds the version last reported committed or the one after it.
TEST_F(PelkSqliteProcesses, AWriterKilledAtRandomMomentsLeavesEveryObjectOldOrNew) {
    int const objects = 6, kills = 80;
    std::string const f = file();
    std::mt19937 random(20261222);
    std::vector<long> committed(objects, 0);  // last round reported per object
    for (int k = 0; k < kills; ++k) {
        std::vector<long> start = committed;
        Child writer([f, start, objects](Child& self) {
            Child_session s(f, "writer");
            if (s.status.holds_error())
                return 2;
            Core_status st;
            for (long round = 1;; ++round) {
                for (int o = 0; o < objects; ++o) {
                    std::string path = "/lib/obj" + std::to_string(o);
                    Pelk_ref<Test_model> m = model_at(s.store, path, st);
                    m->number = start[static_cast<std::size_t>(o)] + round;
                    m->text = std::string(static_cast<std::size_t>(200 + 37 * o), char('a' + o));
                    m->write(st);
                    if (st.holds_error())
                        return 3;
                    self.send(static_cast<char>(o));
                }
            }
        });
        ASSERT_TRUE(writer.started());
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 30000));
        writer.kill_and_wait();
        // Everything the child reported before it died is committed.
        char o;
        struct pollfd pfd = {writer.read_fd(), POLLIN, 0};
        while (poll(&pfd, 1, 0) > 0 && writer.receive(o)) ++committed[static_cast<std::size_t>(o)];

        Core_status st;
        auto backend = Pelk_sqlite_backend::open(f, st);
        ASSERT_NE(backend, nullptr) << "kill " << k << ": code " << std::hex << st.code();
        Pelk_store check(backend, "checker");
        for (int i = 0; i < objects; ++i) {
            std::string path = "/lib/obj" + std::to_string(i);
            if (committed[static_cast<std::size_t>(i)] == 0 && !check.backend().contains(path))
                continue;
            Pelk_ref<Test_model> m = Pelk_ref_cast<Test_model>(check.open(Core_rstr(path), st));
            ASSERT_FALSE(m.null()) << "kill " << k << " " << path << ": " << std::hex << st.code();
            long const n = m->number, c = committed[static_cast<std::size_t>(i)];
            EXPECT_TRUE(n == c || n == c + 1) << "kill " << k << " " << path << ": " << n << " vs " << c;
            EXPECT_EQ(m->text, std::string(static_cast<std::size_t>(200 + 37 * i), char('a' + i)));
            committed[static_cast<std::size_t>(i)] = n;  // the next child goes on from here
        }
    }
    std::vector<std::string> problems;
    Core_status st;
    ASSERT_TRUE(open_store(f)->integrity_check(problems, st));
    EXPECT_TRUE(problems.empty());
}

// Eight processes open one new store file at the same moment, many times: every one of them
// gets a store (one makes it, the others wait for it or find it made) and can write to it.
TEST_F(PelkSqliteProcesses, ProcessesOpeningOneNewStoreAtOnceAllGetIt) {
    int const processes = 8, rounds = 25;
    std::map<std::string, int> failures;  // by code
    for (int r = 0; r < rounds; ++r) {
        std::string const f = dir_.file("new" + std::to_string(r) + ".store");
        std::vector<std::unique_ptr<Child>> children;
        for (int p = 0; p < processes; ++p) {
            children.push_back(std::make_unique<Child>([f, p](Child& self) {
                self.send();     // ready
                self.receive();  // all at once
                Core_status st;
                auto backend = Pelk_sqlite_backend::open(f, st);
                if (!backend) {
                    char code[16];
                    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(st.code()));
                    for (char c : std::string(code)) self.send(c);
                    return 1;
                }
                Pelk_store s(backend, "opener");
                Pelk_ref<Test_model> m(new Test_model(Core_rstr("/p" + std::to_string(p)), &s));
                m->write(st);
                return st.holds_error() ? 2 : 0;
            }));
            ASSERT_TRUE(children.back()->started());
            ASSERT_TRUE(children.back()->receive());
        }
        for (auto& c : children) c->send();
        for (auto& c : children) {
            std::string code;
            char ch;
            while (c->receive(ch)) code += ch;
            int const exit = c->wait();
            if (exit != 0)
                ++failures[exit == 1 ? code : "write failed"];
        }
        Pelk_store check(open_store(f), "checker");
        EXPECT_EQ(check.backend().paths().size(), static_cast<std::size_t>(processes)) << f;
    }
    std::string seen;
    for (auto const& kv : failures) seen += " " + kv.first + " x" + std::to_string(kv.second);
    EXPECT_TRUE(failures.empty()) << "of " << processes * rounds << " opens:" << seen;
}

}  // namespace
