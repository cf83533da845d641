// The trace of where an operation's time goes: the file parses as trace-event JSON, every
// operation leaves its operation, phase and client events nested by time, names of any bytes
// stay valid JSON, and the file stays a valid trace across buffer writes, forked processes, a
// killed process and files it must not touch.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_trace.h"
#include "chd_test/trace_file.h"
#include "phases_fixture.h"

namespace phases_test {
namespace {

using chd_test::Json;
using chd_test::read_trace;
using chd_test::trace_holder;
using chd_test::trace_spans;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class Trace_test : public Phases_test {
  protected:
    void SetUp() override {
        Phases_test::SetUp();
        char dir_template[] = "/tmp/chd_trace_XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir = dir_template;
        path = dir + "/trace.json";
    }
    void TearDown() override {
        Core_status ignored;
        chd_trace_stop(ignored);
        chd_trace_name_process("");  // the program's name again, for the tests that follow
        Phases_test::TearDown();
        std::string const rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    void start_trace() {
        Core_status status;
        ASSERT_TRUE(chd_trace_start(path, status)) << std::hex << status.code();
    }
    // Stops the trace and reads the file back, checked against the format.
    Json stop_and_read() {
        Core_status status;
        EXPECT_TRUE(chd_trace_stop(status)) << std::hex << status.code();
        Json events;
        EXPECT_TRUE(read_trace(path, events));
        return events;
    }
    static std::vector<std::string> names(std::vector<Json> const& spans) {
        std::vector<std::string> out;
        for (Json const& s : spans) out.push_back(s["name"]);
        return out;
    }
    void write_file(std::string const& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read_file() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir, path;
};

// One change over two distributors: the operation holds its four phases, in order; each phase
// holds its clients, which name their client, callback, priority, distributor and operation.
TEST_F(Trace_test, AChangeLeavesItsPhasesAndClientsNestedByTime) {
    client("A", 1, 1);
    client("B", 2, 0);
    add_second();
    client("D", 0, 3, obj2.get());
    start_trace();
    Core_status status;
    change_delay(status);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    Json const events = stop_and_read();

    long const pid = static_cast<long>(::getpid());
    EXPECT_EQ(chd_test::trace_process_name(events, pid), "test_phases");
    for (Json const& e : trace_spans(events)) {
        EXPECT_EQ(e["pid"], pid);
        EXPECT_EQ(e["tid"], pid);  // the calling thread, which is the main one
    }
    std::vector<Json> const ops = trace_spans(events, "operation");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["name"], "change");
    EXPECT_EQ(ops[0]["args"]["outcome"], "done");
    EXPECT_EQ(ops[0]["args"]["distributor"], "a");
    std::vector<Json> const phases = trace_spans(events, "phase");
    EXPECT_THAT(names(phases),
                ElementsAre("hand-out", "verify", "pre-notify", "install", "post-notify"));
    for (std::size_t i = 0; i < phases.size(); ++i) {
        EXPECT_TRUE(chd_test::trace_within(phases[i], ops[0])) << phases[i].dump();
        EXPECT_EQ(phases[i]["args"]["operation"], "change");
        if (i > 0) {
            double const prev_end =
                phases[i - 1]["ts"].get<double>() + phases[i - 1]["dur"].get<double>();
            EXPECT_LE(prev_end, phases[i]["ts"].get<double>() + 0.001);
        }
    }

    struct Expected {
        char const* name;
        char const* phase;
        int priority;  // -1: none
        char const* distributor;
    };
    Expected const expected[] = {
        {"tool verify", "verify", -1, "a"},       {"A verify", "verify", -1, "a"},
        {"B verify", "verify", -1, "a"},          {"D verify", "verify", -1, "b"},
        {"A pre_notify", "pre-notify", 1, "a"},   {"B pre_notify", "pre-notify", 2, "a"},
        {"A post_notify", "post-notify", 1, "a"}, {"D post_notify", "post-notify", 3, "b"},
    };
    std::vector<Json> const clients = trace_spans(events, "client");
    ASSERT_EQ(clients.size(), std::size(expected)) << events.dump(1);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Json const& c = clients[i];
        Expected const& x = expected[i];
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c["name"], x.name);
        Json const* holder = trace_holder(c, phases);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ((*holder)["name"], x.phase);
        std::string const name = x.name;
        EXPECT_EQ(c["args"]["client"], name.substr(0, name.find(' ')));
        EXPECT_EQ(c["args"]["callback"], name.substr(name.find(' ') + 1));
        EXPECT_EQ(c["args"]["distributor"], x.distributor);
        EXPECT_EQ(c["args"]["operation"], "change");
        if (x.priority < 0)
            EXPECT_FALSE(c["args"].contains("priority"));
        else
            EXPECT_EQ(c["args"]["priority"], x.priority);
    }
}

// Every kind of operation, as its own operation event holding its own phases, and a client
// event per client pass named after the operation's callback.
TEST_F(Trace_test, EveryOperationKindLeavesItsPhases) {
    client("A", 1, 1);
    struct Case {
        char const* kind;
        std::function<void(Tool&, Core_status&)> run;
        std::vector<std::string> phases;
        std::vector<std::string> clients;
    };
    Orvo_ba_mgr__Ref const timing = vpt->ba_mgr(0);
    ASSERT_FALSE(timing.null());
    std::vector<Case> const cases = {
        {"save",
         [](Tool& t, Core_status& s) { t.save_vpt(false, s); },
         {"verify", "pre-notify", "save", "post-notify"},
         {"tool verify_save_vpt", "A verify_save_vpt", "A pre_notify_save_vpt",
          "A post_notify_save_vpt"}},
        {"disconnect",
         [&](Tool& t, Core_status& s) { t.disconnect_ba(timing, s); },
         {"verify", "pre-notify", "install", "post-notify"},
         {"tool verify_conn_ba", "A verify_conn_ba", "A pre_notify_conn_ba",
          "A post_notify_conn_ba"}},
        {"connect",
         [&](Tool& t, Core_status& s) { t.connect_ba(timing, s, true, -1); },
         {"verify", "pre-notify", "install", "post-notify"},
         {"tool verify_conn_ba", "A verify_conn_ba", "A pre_notify_conn_ba",
          "A post_notify_conn_ba"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.kind);
        std::remove(path.c_str());
        start_trace();
        Core_status status;
        c.run(*tool, status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
        Json const events = stop_and_read();
        std::vector<Json> const ops = trace_spans(events, "operation");
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0]["name"], c.kind);
        std::vector<Json> const phases = trace_spans(events, "phase");
        EXPECT_THAT(names(phases), ElementsAreArray(c.phases));
        std::vector<Json> const clients = trace_spans(events, "client");
        EXPECT_THAT(names(clients), ElementsAreArray(c.clients));
        for (Json const& e : clients) {
            EXPECT_EQ(e["args"]["operation"], c.kind) << e.dump();
            EXPECT_NE(trace_holder(e, phases), nullptr) << e.dump();
        }
    }
}

// A failed pre-notification: the operation says so with the code; the recovery is a phase of
// its own, inside the pre-notification it answers, with every client's recovery call in it.
TEST_F(Trace_test, AFailedPreNotificationShowsTheRecovery) {
    client("A", 1, 1);
    client("B", 1, 1).fail_in("pre_notify", 0x7A0100FF);
    start_trace();
    Core_status status;
    change_delay(status);
    EXPECT_EQ(status.code(), CHD_RECOVERY_DONE);
    Json const events = stop_and_read();
    std::vector<Json> const ops = trace_spans(events, "operation");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["args"]["outcome"], "failed");
    EXPECT_EQ(ops[0]["args"]["code"], "0x792F0088");
    std::vector<Json> const phases = trace_spans(events, "phase");
    EXPECT_THAT(names(phases), ElementsAre("hand-out", "verify", "recovery", "pre-notify"));
    std::vector<Json> recovering;
    for (Json const& e : trace_spans(events, "client"))
        if (e["args"]["callback"] == "recover_from_notify_error")
            recovering.push_back(e);
    EXPECT_THAT(names(recovering),
                ElementsAre("tool recover_from_notify_error", "A recover_from_notify_error",
                            "B recover_from_notify_error"));
    for (Json const& e : recovering) {
        EXPECT_TRUE(chd_test::trace_within(e, phases[2])) << e.dump();
        EXPECT_EQ(e["args"]["operation"], "change");
    }
    EXPECT_TRUE(chd_test::trace_within(phases[2], phases[3]));
    // The failing client's pass is there too: where the time went includes failures.
    std::set<std::string> const all = [&] {
        std::set<std::string> s;
        for (Json const& e : trace_spans(events, "client")) s.insert(e["name"]);
        return s;
    }();
    EXPECT_TRUE(all.count("B pre_notify"));
}

// Client names of any bytes: JSON specials and control characters escaped, bytes that are not
// UTF-8 replaced, valid UTF-8 kept, a long name cut before a character.
TEST_F(Trace_test, NamesOfAnyBytesStayValidJson) {
    auto fffd = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
        return s;
    };
    std::string const long_name = std::string(199, 'x') + "\xC3\xA9" + "tail";  // é across the cut
    struct Case {
        std::string name;
        std::string read_back;
    };
    std::vector<Case> const cases = {
        {"q\"uo\\te", "q\"uo\\te"},
        {"nl\ntab\tesc\x1B\x1F\x7F", "nl\ntab\tesc\x1B\x1F\x7F"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // A stray byte, a cut character, a surrogate, beyond U+10FFFF: one U+FFFD per byte.
        {"bad\xFF\xC3(\xED\xA0\x80\xF4\x90\x80\x80", "bad" + fffd(2) + "(" + fffd(3) + fffd(4)},
        {long_name, std::string(199, 'x')},
    };
    std::vector<std::unique_ptr<Recording_client>> named;
    for (Case const& c : cases)
        named.push_back(std::make_unique<Recording_client>(c.name, &log, 1, 0));
    start_trace();
    chd_trace_name_process("tool \"one\"\n");
    Core_status status;
    change_delay(status);
    ASSERT_TRUE(status.empty()) << std::hex << status.code();
    Json const events = stop_and_read();
    EXPECT_EQ(chd_test::trace_process_name(events, ::getpid()), "tool \"one\"\n");
    std::vector<std::string> verified;
    for (Json const& e : trace_spans(events, "client"))
        if (e["args"]["callback"] == "pre_notify")
            verified.push_back(e["args"]["client"]);
    ASSERT_EQ(verified.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(verified[i], cases[i].read_back) << i;
    named.clear();
}

// More events than the buffer holds: it is written several times, and the file keeps every
// event, once, as one valid document.
TEST_F(Trace_test, ManyOperationsSpanSeveralWrites) {
    client("A", 1, 1);
    client("B", 2, 2);
    start_trace();
    int const operations = 400;
    for (int i = 0; i < operations; ++i) {
        Core_status status;
        change_delay(status);
        ASSERT_TRUE(status.empty());
    }
    Json const events = stop_and_read();
    EXPECT_GT(read_file().size(), 128u * 1024u);  // more than one buffer's worth
    EXPECT_EQ(trace_spans(events, "operation").size(), static_cast<std::size_t>(operations));
    EXPECT_EQ(trace_spans(events, "client").size(), static_cast<std::size_t>(operations) * 7);
}

// With no trace running nothing is written, and the trace can start again later on a file
// that an earlier trace left: it starts afresh.
TEST_F(Trace_test, NothingWithoutATraceAndAnOldTraceStartsAfresh) {
    client("A", 1, 1);
    Core_status status;
    change_delay(status);
    EXPECT_FALSE(chd_trace_running());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    for (int round = 0; round < 2; ++round) {
        start_trace();
        EXPECT_TRUE(chd_trace_running());
        change_delay(status);
        Json const events = stop_and_read();
        EXPECT_FALSE(chd_trace_running());
        EXPECT_EQ(trace_spans(events, "operation").size(), 1u) << "round " << round;
    }
}

// Files the trace must not take, and a file changed under a running trace.
TEST_F(Trace_test, FilesItMustNotUseAreRefused) {
    struct Case {
        char const* what;
        std::function<std::string()> prepare;  // answers the path to trace into
        uint32_t code;
    };
    std::vector<Case> const cases = {
        {"a file of something else",
         [&] {
             write_file("precious data\n");
             return path;
         },
         CHD_TRACE_NOT_A_TRACE},
        {"a directory", [&] { return dir; }, CHD_TRACE_OPEN_FAILED},
        {"a missing directory", [&] { return dir + "/no/such/trace.json"; }, CHD_TRACE_OPEN_FAILED},
        {"no name", [] { return std::string(); }, CHD_TRACE_OPEN_FAILED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const at = c.prepare();
        Core_status status;
        EXPECT_FALSE(chd_trace_start(at, status));
        EXPECT_THAT(chd_test::codes(status), ElementsAre(c.code, CHD_FAILED));
        EXPECT_FALSE(chd_trace_running());
    }
    EXPECT_EQ(read_file(), "precious data\n");

    // A second start while one runs names the running one.
    std::remove(path.c_str());
    start_trace();
    Core_status twice;
    EXPECT_FALSE(chd_trace_start(dir + "/other.json", twice));
    EXPECT_THAT(chd_test::codes(twice), ElementsAre(CHD_TRACE_RUNNING, CHD_FAILED));
    EXPECT_EQ(twice.arg_text(1, 0), path);

    // Someone overwrote the file meanwhile: the write fails, and the trace ends, leaving it.
    write_file("overwritten\n");
    client("A", 1, 1);
    Core_status status;
    change_delay(status);
    EXPECT_TRUE(status.empty());  // the trace never fails an operation
    Core_status stopped;
    EXPECT_FALSE(chd_trace_stop(stopped));
    EXPECT_THAT(chd_test::codes(stopped), ElementsAre(CHD_TRACE_WRITE_FAILED, CHD_FAILED));
    EXPECT_EQ(read_file(), "overwritten\n");
}

// A forked process traces on into the same file under its own pid and name; one killed
// after a write leaves the file valid, with what it had written.
TEST_F(Trace_test, ForkedAndKilledProcessesShareOneValidFile) {
    client("A", 1, 1);
    start_trace();
    Core_status status;
    change_delay(status);
    struct Child {
        bool killed;
        pid_t pid = 0;
    } children[] = {{false}, {true}};
    for (Child& c : children) {
        c.pid = ::fork();
        ASSERT_GE(c.pid, 0);
        if (c.pid == 0) {
            chd_trace_name_process(c.killed ? "killed" : "child");
            Core_status s;
            change_delay(s);
            if (c.killed) {
                chd_trace_flush(s);
                change_delay(s);  // buffered only: lost with the process
                ::raise(SIGKILL);
            }
            chd_trace_stop(s);
            ::_exit(s.empty() ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
        if (c.killed)
            EXPECT_TRUE(WIFSIGNALED(st));
        else
            EXPECT_EQ(st, 0);
    }
    change_delay(status);
    Json const events = stop_and_read();
    std::map<long, int> ops_by_pid;
    for (Json const& e : trace_spans(events, "operation")) ++ops_by_pid[e["pid"].get<long>()];
    long const self = ::getpid();
    EXPECT_EQ(ops_by_pid[self], 2);  // the parent's own, not copied into the children's
    EXPECT_EQ(ops_by_pid[children[0].pid], 1);
    EXPECT_EQ(ops_by_pid[children[1].pid], 1);  // the one written before the kill
    EXPECT_EQ(chd_test::trace_process_name(events, children[0].pid), "child");
    EXPECT_EQ(chd_test::trace_process_name(events, children[1].pid), "killed");
    EXPECT_EQ(chd_test::trace_process_name(events, self), "test_phases");
}

}  // namespace
}  // namespace phases_test
