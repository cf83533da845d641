// Operations across two processes: this test is the master's process (with a distributor of its
// own), the helper chd_ipc_test_peer the other tool. Both append their clients' lines to one log
// file as the calls happen, so the file is the transcript of the whole operation.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sched.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <random>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_status_list.h"
#include "chd/chd_trace.h"
#include "chd_ipc_internal_access.h"
#include "chd_ipc_loop.h"
#include "chd_ipc_net.h"
#include "chd_ipc_wire.h"
#include "chd_link.capnp.h"
#include "chd_test/end_child.h"
#include "chd_test/session_fixture.h"
#include "chd_test/std_capture.h"
#include "ipc_design.h"
#include "chd_test/tls_certs.h"
#include "chd_test/trace_file.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using T = Chd_client;
using chd_test::codes;

class Ipc_test : public Chd_session_test {
  protected:
    void SetUp() override {
        char dir_template[] = "/tmp/chd_ipc_XXXXXX";
        ASSERT_NE(::mkdtemp(dir_template), nullptr);
        dir = dir_template;
        socket_path = dir + "/master.sock";
        log_file = dir + "/log";
        log_fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        log.mirror_to(log_fd);
        ASSERT_TRUE(chd_test::load_text(ipc_test::DESIGN, vpt));
        options.address = socket_path;
        options.timeout_ms = 3000;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (auto const& l : file_lines()) std::cerr << "  log: " << l << "\n";
        }
        // Dropping the server closes the links, which is what ends the helpers' loops. It has to
        // come before the reaping, or each helper would use up its whole 3000 ms.
        server.reset();
        for (pid_t pid : children) {
            // Children end when the master's process goes; one that does not is stopped.
            if (pid > 0 && !reap(pid, 3000)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        Chd_ipc_loop::run_for(10);
        release();
        ::close(log_fd);
        std::string const rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    // The master, this process's distributor (before or after the remote one) and the server.
    void start(bool local_first = true) {
        // Distributors are walked in the order of their registration. With local_first false the
        // caller spawns the helper and then calls make_local(), which puts the helper's clients
        // ahead of this process's. tool is unset until make_local() has run.
        master = std::make_unique<Chd_master>(vpt);
        if (local_first)
            make_local();
        server = std::make_unique<Chd_ipc_server>();
        Core_status status;
        ASSERT_TRUE(server->listen(options, status)) << status.arg_text(1, 1);
    }
    void make_local() {
        obj = make_distributor(vpt, "m", false);
        tool = std::make_unique<Chd_test_tool>();
    }

    // Starts the helper with args and waits until its distributor is registered.
    // at: the address it connects to, when not the server's.
    pid_t spawn(std::vector<std::string> args, bool wait_registered = true,
                std::string const& at = "") {
        args.insert(args.begin(), {CHD_IPC_TEST_PEER,
                                   !at.empty() ? at
                                   : server    ? server->address()
                                               : socket_path,
                                   log_file});
        pid_t pid = ::fork();
        if (pid == 0) {
            if (in_child)
                in_child();
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        children.push_back(pid);
        if (wait_registered) {
            long const before = server->slave_count();
            EXPECT_TRUE(Chd_ipc_loop::run_until(
                [&] { return server->slave_count() > before && has_line("R ready"); }, 5000));
        }
        return pid;
    }

    // Waits for pid to end, answering calls meanwhile; true when it ended.
    bool reap(pid_t pid, long ms, int* code = nullptr) {
        // Polls without blocking inside the loop, because a helper may need answers from this
        // process before it can end; a plain waitpid here could leave both waiting. code gets the
        // raw wait status, to be read with WIFEXITED and its relatives.
        int st = 0;
        bool ended =
            Chd_ipc_loop::run_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, ms);
        if (ended) {
            // A reaped pid becomes -1 and TearDown skips it. The number may by then belong to
            // another process, and kill() with -1 would signal every process this user may signal,
            // hence the condition pid > 0 there.
            for (auto& c : children)
                if (c == pid)
                    c = -1;
            if (code != nullptr)
                *code = st;
        }
        return ended;
    }

    std::vector<std::string> file_lines() const {
        std::ifstream in(log_file);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // The transcript without the command notices.
    std::vector<std::string> transcript() const {
        std::vector<std::string> lines;
        for (auto const& l : file_lines())
            if (l.find("being_deleted") == std::string::npos && l.rfind("R ", 0) != 0)
                lines.push_back(l);
        return lines;
    }
    bool has_line(std::string const& needle) const {
        for (auto const& l : file_lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    // Waits until a line holding needle is in the log.
    bool wait_line(std::string const& needle, long ms = 5000) {
        return Chd_ipc_loop::run_until([&] { return has_line(needle); }, ms);
    }
    // A tool connected to a master's process of the test's making (Bad_master, answering the
    // tool's edit with answer) is told to change a label; it must answer and end normally.
    void run_tool_against_bad_master(std::function<void(::Master::ChangesResults::Builder)> answer);
    // Asks the helper to do something between calls, and waits for its answer line.
    bool command(std::string const& c, std::string const& answer) {
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd " + c));
        return wait_line(answer);
    }

    void change(char const* path, char const* name, Orvo_prop const& prop, Core_status& status) {
        tool->begin_change(status, 0, false);
        tool->change(cursor_in(vpt, path), prop, false, T::CHD_CHANGE_PROP, status, false, false);
        tool->end_change(status);
        (void)name;
    }
    // Another tool stored a new version of model: both processes' stores show it.
    void new_version(Orvo_valid_model__Ref const& model) {
        std::string const path = model->do_pathname().str();
        Core_status status;
        store.touch(Core_rstr(path), status);
        ASSERT_TRUE(status.empty()) << std::hex << status.code();
        ASSERT_TRUE(command("touch " + path, "R touched ok"));
    }
    // A reload of model from this process's tool.
    Core_status reload(Orvo_valid_model__Ref const& model) {
        Core_status status;
        tool->begin_reload(status);
        tool->reload_model(status, T::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC, model);
        tool->end_reload(status);
        return status;
    }
    void change_delay(double value, Core_status& status) {
        change("/U1", "DELAY", Orvo_prop::make_real("DELAY", value), status);
    }
    // A secret file of this test (mode 0600, as the link wants it) holding text.
    std::string secret_file_of(std::string const& name, std::string const& text) const {
        std::string const file = dir + "/" + name;
        std::ofstream(file) << text << "\n";
        ::chmod(file.c_str(), 0600);
        return file;
    }
    std::string annotation(char const* path, char const* name) {
        Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(path, Orvo_prop_name(name));
        Core_sbuf buf;
        return p == nullptr ? "-" : p->value_text(buf).str();
    }

    std::string dir, socket_path, log_file;
    int log_fd = -1;
    Chd_ipc_options options;
    std::unique_ptr<Chd_ipc_server> server;
    std::vector<pid_t> children;
    // Runs in a spawned helper before it starts (to run it as another user).
    std::function<void()> in_child;
};

// The same clients, all in this process: A on the first distributor, B and C on a second.
std::vector<std::string> one_process_transcript() {
    // Each viewpoint in a session of its own, as each process has its own.
    Pelk_store store2;
    Orvo_design_viewpoint__Ref v1, v2;
    {
        // The inner scope makes store2 current for this load alone; v1 is then loaded under store,
        // which stays current for the operation.
        Pelk_store_scope scope(store2);
        EXPECT_TRUE(chd_test::load_text(ipc_test::DESIGN, v2));
    }
    Pelk_store store;
    Pelk_store_scope scope(store);
    EXPECT_TRUE(chd_test::load_text(ipc_test::DESIGN, v1));
    Chd_test_log log;
    std::vector<std::string> lines;
    {
        Chd_master master(v1);
        auto d1 = std::make_unique<Chd_obj>(v1);
        new Chd_ipc(d1.get(), "m", false, true);
        // The clients' tags and numbers must stay equal to those in
        // PhaseOrderMatchesTheSameClientsInOneProcess, whose log is compared with this one line by
        // line. A change on one side needs the same change on the other.
        Recording_client a("A", &log, 1, 2);
        Chd_test_tool tool;
        auto d2 = std::make_unique<Chd_obj>(v2);
        new Chd_ipc(d2.get(), "r", false, true);
        Recording_client b("B", &log, 1, 2);
        Recording_client c("C", &log, 2, 1);
        // The operation has to begin at the distributor that plays the master's process, so
        // Chd_obj__p is set to d1 after d2 has been made.
        Chd_obj__p = d1.get();
        Core_status status;
        Core_status dummy;
        tool.begin_change(status, 0, false);
        tool.change(v1->hier_ref("/U1", dummy, Orvo_design_cursor::NULL_DC,
                                 Orvo_design_viewpoint::REF_INSTANCE),
                    Orvo_prop::make_real("DELAY", 2.5), false, T::CHD_CHANGE_PROP, status, false,
                    false);
        tool.end_change(status);
        EXPECT_TRUE(status.empty());
        lines = log.lines();
    }
    // store was declared after v1 and v2 and is therefore destroyed before them, so the viewpoints
    // are released here, while both stores still exist.
    v1.reset();
    v2.reset();
    return lines;
}

TEST_F(Ipc_test, PhaseOrderMatchesTheSameClientsInOneProcess) {
    // Computed before start(), while the fixture has no master or distributor of its own. The
    // check that it is not empty keeps two empty lists from passing as equal.
    std::vector<std::string> const expected = one_process_transcript();
    ASSERT_FALSE(expected.empty());
    start();
    client("A", 1, 2);
    spawn({"--client", "B:1:2", "--client", "C:2:1"});
    Core_status status;
    change_delay(2.5, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_THAT(transcript(), ElementsAreArray(expected));
    // Both processes hold the edit.
    EXPECT_EQ(annotation("/U1", "DELAY"), "2.5");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY 2.5"));
}

// Both processes trace into one file (the other through CHD_TRACE): each process is a track of
// its own, named after its program, and the other process's client passes lie, on the shared
// clock, within the phases of this process that called them.
TEST_F(Ipc_test, BothProcessesTraceIntoOneFile) {
    std::string const trace = dir + "/trace.json";
    start();
    client("A", 1, 1);
    Core_status status;
    ASSERT_TRUE(chd_trace_start(trace, status));
    in_child = [trace] { ::setenv("CHD_TRACE", trace.c_str(), 1); };
    pid_t const peer = spawn({"--client", "B:1:1"});
    change_delay(2, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // The other process writes what it holds when it exits.
    ASSERT_TRUE(command("exit", "R exit"));
    ASSERT_TRUE(reap(peer, 5000));
    EXPECT_TRUE(chd_trace_stop(status));

    chd_test::Json events;
    ASSERT_TRUE(chd_test::read_trace(trace, events));
    long const self = ::getpid();
    EXPECT_EQ(chd_test::trace_process_name(events, self), "test_ipc");
    EXPECT_EQ(chd_test::trace_process_name(events, peer), "chd_ipc_test_peer");
    std::vector<chd_test::Json> const phases = chd_test::trace_spans(events, "phase");
    std::vector<chd_test::Json> remote, local;
    for (chd_test::Json const& e : chd_test::trace_spans(events, "client")) {
        (e["pid"] == self ? local : remote).push_back(e);
        EXPECT_TRUE(e["pid"] == self || e["pid"] == peer) << e.dump();
    }
    std::vector<std::string> remote_names;
    for (chd_test::Json const& e : remote) {
        remote_names.push_back(e["name"]);
        chd_test::Json const* phase = chd_test::trace_holder(e, phases);
        ASSERT_NE(phase, nullptr) << e.dump();
        EXPECT_EQ((*phase)["pid"], self);
        std::string const callback = e["args"]["callback"];
        EXPECT_EQ((*phase)["name"], callback == "verify"       ? "verify"
                                    : callback == "pre_notify" ? "pre-notify"
                                                               : "post-notify");
        EXPECT_EQ(e["args"]["operation"], "change");
    }
    EXPECT_THAT(remote_names, ElementsAreArray({"probe verify", "rtool verify", "B verify", "B pre_notify",
                                                "B post_notify"}));
    EXPECT_FALSE(local.empty());
    EXPECT_EQ(chd_test::trace_spans(events, "operation").size(), 1u);
}

// The helper's timing is printed by this process, at the place of the phase it belongs to. Each
// search for B's line starts at a phase header, and the result must lie before the next header; a
// first match after the prenotify header would not count for the verify phase. No header is looked
// for after the last phase, so there presence is enough.
TEST_F(Ipc_test, TheOtherProcessesTimingLinesJoinTheTranscript) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    obj->enable_timer();
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(2, status); });
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // B's client lines come between the headers of this process, in phase order.
    std::size_t const verify = out.find("#    VERIFY PHASE : (in seconds) \n");
    std::size_t const b_verify = out.find("#      Client B  :  ", verify);
    std::size_t const pre = out.find("#    PRENOTIFY PHASE : (in seconds) \n");
    std::size_t const b_pre = out.find("#      Client B  :  ", pre);
    std::size_t const post = out.find("#    POSTNOTIFY PHASE : (in seconds) \n");
    ASSERT_NE(verify, std::string::npos) << out;
    ASSERT_NE(b_verify, std::string::npos) << out;
    EXPECT_LT(b_verify, pre);
    ASSERT_NE(b_pre, std::string::npos);
    EXPECT_LT(b_pre, post);
    EXPECT_NE(out.find("#      Client B  :  ", post), std::string::npos);
}

TEST_F(Ipc_test, ThreeProcessesAreWalkedInRegistrationOrder) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    spawn({"--client", "C:1:1"});
    EXPECT_EQ(server->slave_count(), 2);
    Core_status status;
    change_delay(2.5, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // Three phases, three tags and three lines for each pair make 27 lines, and the comparison is
    // exact in order and number. A stands first because start() registered this process before
    // either helper.
    std::vector<std::string> expected;
    for (char const* phase : {"1 3", "2 3", "3 3"}) {
        for (char const* tag : {"A", "B", "C"}) {
            std::string const verb = std::string(phase) == "1 3"   ? "verify"
                                     : std::string(phase) == "2 3" ? "pre_notify"
                                                                   : "post_notify";
            expected.push_back(std::string(tag) + " begin_notify " + phase);
            expected.push_back(std::string(tag) + " " + verb + " /U1 DELAY");
            expected.push_back(std::string(tag) + " end_notify " + phase);
        }
    }
    EXPECT_THAT(transcript(), ElementsAreArray(expected));
    // command() would return at the first helper's answer. The line has to appear twice, once from
    // each process, so whole lines are compared and counted.
    tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd value /U1 DELAY"));
    EXPECT_TRUE(Chd_ipc_loop::run_until(
        [&] {
            long n = 0;
            for (auto const& l : file_lines()) n += l == "R value /U1 DELAY 2.5" ? 1 : 0;
            return n == 2;
        },
        5000));
}

// The master calls the other process only at the priorities where someone listens there (as it
// learns from each of its answers), and the clients there see what they would see with every
// call made. One change costs: the queue, verify, one pre-notification per priority with a pre
// client (with none, the first one, which prepares the install there), the install, one
// post-notification per priority with a post client, and the final flush, which travels with
// the last post-notification when nothing of this process's could reach the peer in between.
TEST_F(Ipc_test, AChangeCallsTheOtherProcessOnlyWhereItsClientsListen) {
    struct Case {
        std::vector<std::string> clients;  // TAG:PRE:POST
        long round_trips;
    };
    Case const cases[] = {
        {{}, 5},
        {{"B:1:1"}, 5},
        {{"B:1:1", "C:1:1"}, 5},
        {{"B:2:3", "C:4:5"}, 7},
        {{"B:0:2"}, 5},  // priority 0 keeps B out of pre-notification
    };
    start();
    client("A", 1, 1);
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.clients));
        std::vector<std::string> args;
        for (auto const& layout : c.clients) args.insert(args.end(), {"--client", layout});
        pid_t const pid = spawn(args);
        for (double value : {2.5, 3.5}) {
            log.clear();
            ASSERT_EQ(::ftruncate(log_fd, 0), 0);
            long const before = Chd_ipc_internal_access::round_trips(*server);
            Core_status status;
            change_delay(value, status);
            EXPECT_TRUE(status.empty()) << std::hex << status.code();
            EXPECT_EQ(Chd_ipc_internal_access::round_trips(*server) - before, c.round_trips);
            std::vector<std::string> const lines = transcript();
            for (auto const& layout : c.clients) {
                std::string const tag = layout.substr(0, 1);
                bool const pre = layout[2] != '0';
                for (char const* verb : {"verify", "pre_notify", "post_notify"}) {
                    long const expected = std::string(verb) == "pre_notify" && !pre ? 0 : 1;
                    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                         tag + " " + verb + " /U1 DELAY"),
                              expected)
                        << verb;
                }
            }
        }
        EXPECT_TRUE(command("exit", "R exit"));
        EXPECT_TRUE(reap(pid, 5000));
        EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->slave_count() == 0; }, 5000));
        log.clear();
        ASSERT_EQ(::ftruncate(log_fd, 0), 0);
    }
}

// The final flush travels with a peer's last post-notification only where nothing could reach
// that peer in between: not when a distributor after it (this process's own, or another
// process's) still post-notifies clients, nor before a client that joined from a callback is
// post-notified. Each client is told of each edit once, in the order of one process, and the
// next change finds every queue released.
struct Flush_case {
    char const* name;
    bool local_first;                             // this process's distributor before the peers
    std::vector<std::vector<std::string>> peers;  // each peer's arguments
    std::vector<std::string> notified;            // who is post-notified, in order
    long round_trips;                             // of the first change
};

class Ipc_flush_test : public Ipc_test, public ::testing::WithParamInterface<Flush_case> {};

TEST_P(Ipc_flush_test, TheFlushTravelsWithTheLastPostNotificationOnlyWhereNothingComesBetween) {
    Flush_case const& c = GetParam();
    start(c.local_first);
    for (auto const& args : c.peers) spawn(args);
    if (!c.local_first)
        make_local();
    client("A", 1, 1);
    for (double value : {2.5, 3.5}) {
        log.clear();
        ASSERT_EQ(::ftruncate(log_fd, 0), 0);
        long const before = Chd_ipc_internal_access::round_trips(*server);
        Core_status status;
        change_delay(value, status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        std::vector<std::string> posts;
        for (auto const& l : transcript())
            if (l.find(" post_notify /U1 DELAY") != std::string::npos)
                posts.push_back(l.substr(0, l.find(' ')));
        // A joined client stays for the second change.
        EXPECT_THAT(posts, ElementsAreArray(c.notified));
        if (value == 2.5) {
            EXPECT_EQ(Chd_ipc_internal_access::round_trips(*server) - before, c.round_trips);
        }
    }
    EXPECT_EQ(annotation("/U1", "DELAY"), "3.5");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY 3.5"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Ipc_flush_test,
    ::testing::Values(
        Flush_case{"peer_last", true, {{"--client", "B:1:1"}}, {"A", "B"}, 5},
        Flush_case{"this_process_after_the_peer", false, {{"--client", "B:1:1"}}, {"B", "A"}, 6},
        Flush_case{"another_peer_after_it",
                   true,
                   {{"--client", "B:1:1"}, {"--client", "C:1:1"}},
                   {"A", "B", "C"},
                   6 + 5},
        Flush_case{"a_client_joins_above",
                   true,
                   {{"--client", "B:1:1", "--join-in", "B:post_notify:J:4:5"}},
                   {"A", "B", "J"},
                   6}),
    [](::testing::TestParamInfo<Flush_case> const& info) { return std::string(info.param.name); });

// A client that joins the other process from a callback is notified at its priorities in the
// same operation, as in one process: the answer of the call it joined in tells the master.
TEST_F(Ipc_test, AClientThatJoinsFromACallbackIsNotifiedWhereItListens) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--join-in", "B:pre_notify:J:4:5"});
    Core_status status;
    change_delay(2.5, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    std::vector<std::string> const lines = transcript();
    auto at = [&](std::string const& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    long const n = static_cast<long>(lines.size());
    EXPECT_LT(at("B pre_notify /U1 DELAY"), at("J pre_notify /U1 DELAY"));
    EXPECT_LT(at("J pre_notify /U1 DELAY"), n);
    EXPECT_LT(at("B post_notify /U1 DELAY"), at("J post_notify /U1 DELAY"));
    EXPECT_LT(at("J post_notify /U1 DELAY"), n);
}

TEST_F(Ipc_test, AnEditInTheOtherProcessReachesBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    EXPECT_FALSE(obj->current_owner_of_vpt());
    // The helper logs "change ok" after its end_change() has returned, by which time the callbacks
    // in both processes have been logged. The checks that follow can therefore read the log
    // without waiting.
    ASSERT_TRUE(command("change /U2 LABEL second", "R change ok"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "second");
    // This process took the store's lock on the viewpoint for the other one.
    EXPECT_TRUE(obj->current_owner_of_vpt());
    EXPECT_TRUE(store.holds_lock(vpt->do_pathname()));
    EXPECT_TRUE(has_line("A pre_notify /U2 LABEL"));
    EXPECT_TRUE(has_line("A post_notify /U2 LABEL"));
    EXPECT_TRUE(has_line("B post_notify /U2 LABEL"));
    EXPECT_TRUE(command("value /U2 LABEL", "R value /U2 LABEL second"));
}

// The history line the helper answers ("history U/R undo-top redo-top") for obj's history.
std::string history_line(Chd_obj const& obj) {
    Chd_history const* h = obj.history_if_any();
    std::size_t const u = h == nullptr ? 0 : h->undo_count();
    std::size_t const r = h == nullptr ? 0 : h->redo_count();
    return "history " + std::to_string(u) + "/" + std::to_string(r) + " " +
           (u == 0 ? std::string("-") : std::to_string(h->undo_entry(u - 1).serial)) + " " +
           (r == 0 ? std::string("-") : std::to_string(h->redo_entry(r - 1).serial));
}

// Either process undoes and redoes; every step reaches both, and both histories stay equal,
// entry for entry. A process that joins later starts with an empty history.
TEST_F(Ipc_test, UndoAndRedoFromEitherProcessKeepBothEqual) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Core_status status;
    change_delay(2.5, status);
    ASSERT_TRUE(command("change /U2 LABEL second", "R change ok"));
    // The helper's answer to c, among the lines written after it was asked.
    auto fresh = [&](std::string const& c, std::string const& answer) {
        std::size_t const before = file_lines().size();
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd " + c));
        return Chd_ipc_loop::run_until(
            [&] {
                std::vector<std::string> const lines = file_lines();
                for (std::size_t i = before; i < lines.size(); ++i)
                    if (lines[i] == answer)
                        return true;
                return false;
            },
            5000);
    };
    auto both = [&](char const* delay, char const* label) {
        EXPECT_EQ(annotation("/U1", "DELAY"), delay);
        EXPECT_EQ(annotation("/U2", "LABEL"), label);
        EXPECT_TRUE(fresh("value /U1 DELAY", std::string("R value /U1 DELAY ") + delay));
        EXPECT_TRUE(fresh("value /U2 LABEL", std::string("R value /U2 LABEL ") + label));
        EXPECT_TRUE(fresh("history", "R " + history_line(*obj))) << history_line(*obj);
    };
    both("2.5", "second");
    EXPECT_EQ(obj->history().undo_count(), 2u);
    EXPECT_EQ(obj->history().undo_entry(1).who, "r");  // the helper's link
    EXPECT_EQ(obj->history().undo_entry(0).who, "m");

    ASSERT_TRUE(command("undo", "R undo ok"));  // the other tool's own change
    both("2.5", "-");
    tool->undo(status);  // this tool's
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    both("-", "-");
    EXPECT_EQ(obj->history().redo_count(), 2u);
    ASSERT_TRUE(command("redo", "R redo ok"));  // this tool's change, made again from there
    both("2.5", "-");
    tool->redo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    both("2.5", "second");
    EXPECT_TRUE(has_line("B post_notify /U2 LABEL"));

    // A client of the other process vetoes a step: nothing moves anywhere, and the step can be
    // made once it no longer does.
    ASSERT_TRUE(command("veto B on", "R veto B on"));
    tool->undo(status);
    EXPECT_EQ(codes(status), std::vector<uint32_t>{CHD_CHANGE_REJECTED});
    EXPECT_EQ(status.arg_text(0, 1), "B");
    both("2.5", "second");
    ASSERT_TRUE(command("veto B off", "R veto B off"));
    status.reset();
    tool->undo(status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    both("2.5", "-");
    tool->redo(status);
    both("2.5", "second");

    // A late joiner holds nothing of what came before; both others stay as they were.
    spawn({"--client", "J:1:1", "--id", "J"});
    EXPECT_TRUE(fresh("@J history", "R J history 0/0 - -"));
    both("2.5", "second");
}

// Two tools whose changes overlap: one holds its change open while the other's runs. The open
// change is neither skipped nor flushed by the other operation; both edits reach both
// processes, and each tool's clients hear of both.
TEST_F(Ipc_test, OverlappingChangesOfTwoProcessesBothReachBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    // The other tool's change is open while this process's runs.
    ASSERT_TRUE(command("open /U2 LABEL second", "R opened ok"));
    Core_status status;
    change_delay(2.5, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    ASSERT_TRUE(command("close", "R closed "));
    EXPECT_TRUE(has_line("R closed ok"));
    // This process's change is open while the other tool's runs.
    Core_status mine;
    tool->begin_change(mine, 0, false);
    tool->change(cursor_in(vpt, "/U3"), Orvo_prop::make_str("LABEL", "third"), false,
                 T::CHD_ADD_PROP, mine, false, false);
    ASSERT_TRUE(command("change /U1 DELAY 4", "R change "));
    EXPECT_TRUE(has_line("R change ok"));
    tool->end_change(mine);
    EXPECT_TRUE(mine.empty()) << std::hex << mine.code();

    EXPECT_EQ(annotation("/U1", "DELAY"), "4");
    EXPECT_EQ(annotation("/U2", "LABEL"), "second");
    EXPECT_EQ(annotation("/U3", "LABEL"), "third");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY 4"));
    EXPECT_TRUE(command("value /U2 LABEL", "R value /U2 LABEL second"));
    EXPECT_TRUE(command("value /U3 LABEL", "R value /U3 LABEL third"));
    for (char const* tag : {"A", "B"}) {
        std::vector<std::string> seen;
        for (auto const& l : transcript())
            if (l.rfind(std::string(tag) + " post_notify", 0) == 0)
                seen.push_back(l.substr(2));
        EXPECT_THAT(seen, ElementsAreArray({"post_notify /U1 DELAY", "post_notify /U2 LABEL",
                                            "post_notify /U1 DELAY", "post_notify /U3 LABEL"}))
            << tag;
    }
}

// B answers no at verification, so the edit ends before the second phase: no pre_notify line may
// exist in either process, and both must still read "-". The status names the property first and
// the client that refused second.
TEST_F(Ipc_test, AVetoInTheOtherProcessStopsTheEditInBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--veto", "B"});
    Core_status status;
    change_delay(7, status);
    EXPECT_EQ(codes(status), std::vector<uint32_t>{CHD_CHANGE_REJECTED});
    EXPECT_EQ(status.arg_text(0, 0), "DELAY");
    EXPECT_EQ(status.arg_text(0, 1), "B");
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
    EXPECT_FALSE(has_line("pre_notify"));
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY -"));
}

// B fails when pre-notification has already begun, so clients that have prepared must be told to
// go back, in both processes. The status keeps B's own code beside the library's, and the entry at
// index 1 names B.
TEST_F(Ipc_test, APreNotificationFailureInTheOtherProcessRecoversBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--fail-in", "B:pre_notify"});
    Core_status status;
    change_delay(7, status);
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{ipc_test::OWN, CHD_PRE_NOTIFY_FAILED, CHD_RECOVERY_DONE}));
    EXPECT_EQ(status.arg_text(1, 0), "B");
    EXPECT_TRUE(has_line("A recover_from_notify_error"));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY -"));
}

TEST_F(Ipc_test, SaveConnectAndDisconnectReachTheOtherProcess) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Core_status status;
    tool->save_vpt(true, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    for (char const* line : {"B verify_save_vpt 1", "B pre_notify_save_vpt 1",
                             "B post_notify_save_vpt 1", "A post_notify_save_vpt 1"})
        EXPECT_TRUE(has_line(line)) << line;

    // Held across the disconnection, so the same manager can be connected again at index 1. The
    // counts go 2, 1, 2, and the helper's answers show that its own viewpoint follows.
    Orvo_ba_mgr__Ref spare = vpt->ba_mgr(1);
    ASSERT_FALSE(spare.null());
    tool->disconnect_ba(spare, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code() << " " << status.code(1) << " "
                                << status.arg_text(1, 0) << " " << status.arg_text(1, 1);
    EXPECT_EQ(vpt->ba_mgr_count(), 1);
    EXPECT_TRUE(has_line("B verify_conn_ba 11"));
    EXPECT_TRUE(command("bacount", "R bacount 1"));
    tool->connect_ba(spare, status, true, 1);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
    EXPECT_TRUE(has_line("B post_notify_conn_ba 10"));
    EXPECT_TRUE(command("bacount", "R bacount 2"));
}

// The other process finds a back-annotation manager by its store path: one it cannot find
// there (never stored, or stored only in this process's store) is refused before any process
// attaches or detaches it, so both keep the managers they had; a stored one connects in both.
TEST_F(Ipc_test, AManagerTheOtherProcessCannotFindIsRefusedBeforeAnyoneAttachesIt) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Orvo_ba_mgr__Ref const fresh(new Orvo_ba_mgr(Core_rstr("/ba/fresh")));
    Orvo_ba_mgr__Ref const stored_here(new Orvo_ba_mgr(Core_rstr("/ba/stored_here")));
    {
        Core_status written;
        stored_here->write(written);
        ASSERT_FALSE(written.holds_error()) << std::hex << written.code();
    }
    for (Orvo_ba_mgr__Ref const& ba : {fresh, stored_here}) {
        SCOPED_TRACE(ba->do_pathname().to_string());
        for (bool const connect : {true, false}) {
            log.clear();
            ASSERT_EQ(::ftruncate(log_fd, 0), 0);
            Core_status status;
            if (connect)
                tool->connect_ba(ba, status, true, 2);
            else
                tool->disconnect_ba(ba, status);
            std::vector<uint32_t> const got = codes(status);
            EXPECT_THAT(got, ::testing::Contains(CHD_IPC_NOT_FOUND_THERE));
            EXPECT_EQ(status.code(), CHD_FAILED);
            EXPECT_EQ(vpt->ba_mgr_count(), 2);
            EXPECT_EQ(vpt->ba_mgr_index(ba), -1);
            EXPECT_TRUE(command("bacount", "R bacount 2"));
            EXPECT_FALSE(has_line("verify_conn_ba"));  // no client of either process was asked
        }
    }
    // The spare manager is stored in both processes' stores: it goes and comes back in both.
    Orvo_ba_mgr__Ref const spare = vpt->ba_mgr(1);
    Core_status status;
    tool->disconnect_ba(spare, status);
    tool->connect_ba(spare, status, true, 1);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
    EXPECT_TRUE(command("bacount", "R bacount 2"));
}

TEST_F(Ipc_test, AReloadUpdatesTheModelInBothProcesses) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    ASSERT_NO_FATAL_FAILURE(new_version(half));
    Core_status status = reload(half);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // As in one process, only the distributor whose queues the update fills has the objects at
    // verification: the other's clients are not asked about the model.
    for (char const* line :
         {"A verify_reload HALF", "A pre_notify_reload /H1", "B pre_notify_reload /H1",
          "A post_notify_reload /H1", "B post_notify_reload /H1"})
        EXPECT_TRUE(has_line(line)) << line;
    // The other process's reload queues were released.
    ASSERT_TRUE(command("change /U2 LABEL after", "R change ok"));
}

// The tool of the other process notices a new stored version and asks for the reload of what
// changed: the master runs it, every client of both processes is told, and both end with the
// stored version loaded (asked again, neither finds anything new).
TEST_F(Ipc_test, AReloadOfChangedModelsAskedFromAnotherProcessReachesEveryClient) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    ASSERT_TRUE(command("reload-changed before", "R reloaded-changed before 0 ok"));
    ASSERT_NO_FATAL_FAILURE(new_version(half));
    ASSERT_TRUE(command("reload-changed after", "R reloaded-changed after 1 ok"));
    for (char const* line : {"A pre_notify_reload /H1", "B pre_notify_reload /H1",
                             "A post_notify_reload /H1", "B post_notify_reload /H1"})
        EXPECT_TRUE(has_line(line)) << line;
    Core_status here;
    EXPECT_EQ(tool->reload_changed_models(here), 0);
    EXPECT_TRUE(here.empty()) << std::hex << here.code();
    ASSERT_TRUE(command("reload-changed again", "R reloaded-changed again 0 ok"));
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
}

// The other process's distributor verifies a reload before its cursor lists arrive: its clients
// see only the brackets of the verify phase, never a model to reject, but an error they leave
// there stops the update in both processes before anyone is pre-notified.
TEST_F(Ipc_test, TheOtherProcesssVerifyBracketsCanStopAReload) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--fail-in", "B:begin_notify"});
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    ASSERT_NO_FATAL_FAILURE(new_version(half));
    log.clear();
    ASSERT_EQ(::ftruncate(log_fd, 0), 0);
    Core_status status = reload(half);
    EXPECT_THAT(codes(status), ::testing::Contains(ipc_test::OWN));
    EXPECT_TRUE(has_line("A verify_reload HALF"));
    EXPECT_TRUE(has_line("B begin_notify 1 12"));
    EXPECT_FALSE(has_line("B verify_reload"));
    EXPECT_FALSE(has_line("pre_notify_reload"));
    EXPECT_EQ(obj->reload_queue(), nullptr);
}

// A whole-design reload puts every primitive to the clients that answer primitive questions.
// The other process gets its first question alone, whose answer says whether such a client is
// there (with none, nothing more is sent), and the rest in one message; its clients see the
// questions in the order of the search, and their answers count as if each had been asked alone.
TEST_F(Ipc_test, AWholeDesignReloadAsksTheOtherProcessItsPrimitiveQuestionsAtOnce) {
    struct Case {
        std::vector<std::string> args;
        bool asked;   // B sees the questions
        bool filed;   // B's answers file the primitives under HALF
        bool fails;   // B leaves an error at its first question
        long extra;   // calls beyond those without a client answering
    };
    Case const cases[] = {
        {{}, false, false, false, 0},
        {{"--prim", "B"}, true, false, false, 1},
        {{"--prim", "B:/H1"}, true, true, false, 1},
        {{"--prim", "B", "--fail-in", "B:verify_prim_model_update"}, true, false, true, 0},
    };
    start();
    client("A", 1, 1);
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    std::vector<std::string> const primitives = {"/H1/V1", "/U1", "/U2", "/U3"};
    long base = -1;
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"--client", "B:1:1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t const pid = spawn(args);
        ASSERT_NO_FATAL_FAILURE(new_version(half));
        log.clear();
        ASSERT_EQ(::ftruncate(log_fd, 0), 0);
        long const before = Chd_ipc_internal_access::round_trips(*server);
        Core_status status;
        tool->begin_reload(status);
        tool->reload_model(status, T::CHD_RELOAD_ALL, Orvo_design_cursor::NULL_DC,
                           Orvo_valid_model__Ref());
        tool->end_reload(status);
        long const trips = Chd_ipc_internal_access::round_trips(*server) - before;
        std::vector<std::string> asked;
        for (auto const& l : transcript())
            if (l.rfind("B verify_prim_model_update ", 0) == 0)
                asked.push_back(l.substr(l.rfind(' ') + 1));
        if (c.fails) {
            EXPECT_THAT(codes(status), ::testing::Contains(CHD_VERIFY_PRIM_FAILED));
            EXPECT_EQ(asked, std::vector<std::string>{primitives.front()});
            EXPECT_FALSE(has_line("pre_notify_reload"));
        } else {
            EXPECT_TRUE(status.empty()) << std::hex << status.code();
            EXPECT_EQ(asked, c.asked ? primitives : std::vector<std::string>{});
            EXPECT_TRUE(has_line("B post_notify_reload /H1"));
            for (auto const& p : primitives)
                EXPECT_EQ(has_line("A post_notify_reload " + p), c.filed) << p;
            if (base < 0)
                base = trips;
            EXPECT_EQ(trips, base + c.extra);
        }
        ASSERT_TRUE(command("exit", "R exit"));
        ASSERT_TRUE(reap(pid, 5000));
        ASSERT_TRUE(Chd_ipc_loop::run_until([&] { return server->slave_count() == 0; }, 5000));
    }
}

// Every process verifies a reload another one started; the list a distributor answers with
// must not stay behind as a reload of its own, or its tool's next begin_reload is refused
// ("already open") and the models it names are dropped.
TEST_F(Ipc_test, ReloadsTakeTurnsBetweenProcesses) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(new_version(half));
        Core_status here = reload(half);
        EXPECT_TRUE(here.empty()) << std::hex << here.code() << " " << here.code(1);
        ASSERT_NO_FATAL_FAILURE(new_version(half));
        std::string const tag = "r" + std::to_string(round);
        EXPECT_TRUE(command("reload /H1 " + tag, "R reloaded " + tag + " ok"));
    }
    EXPECT_EQ(obj->partial_reload_queue(), nullptr);
    ASSERT_TRUE(command("change /U2 LABEL after", "R change ok"));
}

// Another process's tool can begin a change while this process's reload is under way there
// (installed, not yet released): the objects that reload holds in that process's viewpoint are
// its own, not changes left pending, and the change the tool opened then ends as usual.
TEST_F(Ipc_test, AChangeBegunDuringAnotherProcesssReloadIsNotRefused) {
    start();
    Recording_client& a = client("A", 1, 1);
    spawn({"--id", "b", "--client", "B:1:1"}, false);
    ASSERT_TRUE(Chd_ipc_loop::run_until(
        [&] { return server->slave_count() == 1 && has_line("R b ready"); }, 5000));
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    std::string const path = half->do_pathname().str();
    // The peer's answers carry no tag: each round waits for one more of them.
    auto answered = [&](std::string const& c, std::string const& answer, int times) {
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd " + c));
        return Chd_ipc_loop::run_until(
            [&] {
                int n = 0;
                for (auto const& l : file_lines()) n += l == answer ? 1 : 0;
                return n >= times;
            },
            5000);
    };
    // Every distributor is installed before the first post-notification: the other process
    // still holds the reload's objects when its tool opens the change.
    std::string armed;
    bool opened = false;
    a.on("post_notify_reload", [&] {
        if (!armed.empty())
            opened = answered("@b open /U2 LABEL " + armed, "R b opened ok", armed == "r0" ? 1 : 2);
        armed.clear();
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string const tag = "r" + std::to_string(round);
        Core_status touched;
        store.touch(Core_rstr(path), touched);
        ASSERT_TRUE(touched.empty());
        ASSERT_TRUE(answered("@b touch " + path, "R b touched ok", round + 1));
        armed = tag;
        opened = false;
        Core_status here = reload(half);
        EXPECT_TRUE(here.empty()) << std::hex << here.code() << " " << here.code(1);
        EXPECT_TRUE(opened);
        ASSERT_TRUE(answered("@b close", "R b closed ok", round + 1));
        EXPECT_EQ(annotation("/U2", "LABEL"), tag);
        EXPECT_EQ(vpt->changed_object_count(), 0);
    }
}

// A reload installed from another process rebuilds the positions of the viewpoint here too; a
// change this process holds open meanwhile still finds its objects when it ends, inside the
// reloaded model and beside it.
TEST_F(Ipc_test, AChangeHeldOpenOutlivesAnotherProcesssReload) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    Orvo_valid_model__Ref half = cursor_in(vpt, "/H1").level_model();
    ASSERT_FALSE(half.null());
    int round = 0;
    for (char const* path : {"/U1", "/H1/V1"}) {
        SCOPED_TRACE(path);
        std::string const tag = "r" + std::to_string(round++);
        ASSERT_NO_FATAL_FAILURE(new_version(half));
        Core_status status;
        tool->begin_change(status, 0, false);
        tool->change(cursor_in(vpt, path), Orvo_prop::make_str("NOTE", Core_rstr(tag)), false,
                     T::CHD_ADD_PROP, status, false, false);
        ASSERT_TRUE(command("reload /H1 " + tag, "R reloaded " + tag + " ok"));
        tool->end_change(status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code() << " " << status.code(1);
        EXPECT_EQ(annotation(path, "NOTE"), tag);
        EXPECT_TRUE(command(std::string("value ") + path + " NOTE",
                            std::string("R value ") + path + " NOTE " + tag));
    }
}

// A disconnect or connect rebuilds the tree of every viewpoint it installs on; a change this
// process holds open meanwhile still finds its objects when it ends.
TEST_F(Ipc_test, AChangeHeldOpenOutlivesAnotherProcesssConnect) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    for (char const* op : {"disconnect", "connect"}) {
        SCOPED_TRACE(op);
        double const value = op[0] == 'd' ? 7 : 8;
        Core_status status;
        tool->begin_change(status, 0, false);
        tool->change(cursor_in(vpt, "/U1"), Orvo_prop::make_real("DELAY", value), false,
                     T::CHD_CHANGE_PROP, status, false, false);
        ASSERT_TRUE(command(op, std::string("R ") + op + "ed ok"));
        tool->end_change(status);
        EXPECT_TRUE(status.empty()) << std::hex << status.code() << " " << status.code(1);
        std::string const text = op[0] == 'd' ? "7" : "8";
        EXPECT_EQ(annotation("/U1", "DELAY"), text);
        EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY " + text));
    }
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
}

TEST_F(Ipc_test, StatusQueuesAndDeletionNoticesCrossBothWays) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    ASSERT_TRUE(command("status", "R status added"));
    // The merged read of this process shows the other process's status.
    Chd_status_list* queue = tool->status_queue();
    ASSERT_NE(queue, nullptr);
    bool seen = false;
    Core_slist_scanner scan(queue);
    while (scan.next()) {
        auto const* st = static_cast<Core_status const*>(scan.curr());
        seen = seen || (st->code() == ipc_test::OWN && st->arg_text(0, 0) == "from r");
    }
    EXPECT_TRUE(seen);
    Core_status own;
    own.push(ipc_test::OWN, "from m");
    tool->add_status(own);
    // The space after "queue" matters: the helper adds one for each status it lists, so the wait
    // cannot end on the line of an empty queue.
    ASSERT_TRUE(command("queue", "R queue "));
    EXPECT_TRUE(has_line("7a0100ff:from m"));
    tool->clear_status_queue();
    EXPECT_EQ(obj->pass_status_queue_to_master(), nullptr);
    // A line with entries is in the log already and contains "R queue" as well, so only the last
    // line, compared in full, can show that the helper's queue is now empty.
    tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd queue"));
    EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return file_lines().back() == "R queue"; }, 5000));

    tool->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 7, "/U3"));
    EXPECT_TRUE(wait_line("B being_deleted 1 7 /U3"));
    ASSERT_TRUE(command("delete /U1", "R deleted /U1"));
    EXPECT_TRUE(has_line("A being_deleted 1 3 /U1"));
}

// This process waits for B's answer to post_notify while B waits for its notice to be delivered
// here and back to itself. The test passes only if each side serves incoming calls while it waits;
// otherwise the change would end at the timeout.
TEST_F(Ipc_test, NestedOperationsFromARemoteCallback) {
    start();
    client("A", 1, 1);
    // A deletion notice sent from inside a post-notification: master, other process and back.
    spawn({"--client", "B:1:1", "--nested", "B:post_notify/delete"});
    Core_status status;
    change_delay(3, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("A being_deleted 1 9 /U3"));
    EXPECT_TRUE(has_line("B being_deleted 1 9 /U3"));
    EXPECT_TRUE(has_line("R nested notice sent"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "3");
}

TEST_F(Ipc_test, AChangeFromARemoteSaveNotificationIsRefusedAsInOneProcess) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--nested", "B:post_notify_save_vpt"});
    Core_status status;
    tool->save_vpt(false, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    // Each call of the change pushes the refusal; nothing else happens.
    EXPECT_TRUE(wait_line("R nested 792f009b 792f009b 792f009b"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "-");  // no annotation was written
    EXPECT_FALSE(has_line("A verify /U2 LABEL"));
    EXPECT_TRUE(command("value /U2 LABEL", "R value /U2 LABEL -"));
}

TEST_F(Ipc_test, AChangeFromARemoteDeletionNoticeRunsToCompletion) {
    start();
    client("A", 1, 1);
    // A deletion notice is no operation of its own: from being_deleted a client may start one.
    spawn({"--client", "B:1:1", "--nested", "B:being_deleted"});
    tool->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 5, "/U3"));
    EXPECT_TRUE(wait_line("R nested ok"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "nested");
    EXPECT_TRUE(has_line("A post_notify /U2 LABEL"));
    // This command is itself a deletion notice and enters B's hooked callback again; the helper's
    // flag keeps it from starting a second change.
    EXPECT_TRUE(command("value /U2 LABEL", "R value /U2 LABEL nested"));
}

// The other process dies in a callback of each phase.
struct Death {
    char const* callback;
    bool installed;     // the edit was installed in this process before the death
    bool recovered;     // this process's clients recovered
    bool save = false;  // the operation is a save, not a change
    // The edit was installed everywhere before the death: the operation ends done, and the
    // loss waits in this process's status queue.
    bool carried = false;
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
inline void PrintTo(Death const& d, std::ostream* os) {
    *os << d.callback;
}

class Ipc_death_test : public Ipc_test, public ::testing::WithParamInterface<Death> {};

TEST_P(Ipc_death_test, ThePeerIsDroppedAndTheOperationEndsWithTheLostLink) {
    Death const d = GetParam();
    start();
    client("A", 1, 1);
    pid_t pid = spawn({"--client", "B:1:1", "--die-in", std::string("B:") + d.callback});
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] {
        if (d.save)
            tool->save_vpt(false, status);
        else
            change_delay(4, status);
    });
    EXPECT_THAT(out, HasSubstr("CHD: lost the link \"r\""));
    Core_status reported(status);
    if (d.carried) {
        EXPECT_TRUE(status.empty()) << std::hex << status.code();
        Chd_status_list* queue = tool->status_queue();
        Core_slist_scanner scan(queue);
        ASSERT_TRUE(queue != nullptr && scan.next());
        reported = *static_cast<Core_status const*>(scan.curr());
        EXPECT_EQ(reported.code(0), CHD_PEER_LEFT);
        EXPECT_EQ(reported.arg_text(0, 0), "post-notification");
        tool->clear_status_queue();
    } else {
        EXPECT_EQ(status.code(0), CHD_FAILED);
    }
    ASSERT_GE(reported.count(), 2);
    EXPECT_TRUE(reported.contains(CHD_IPC_LINK_LOST));
    for (long i = 0; i < reported.count(); ++i) {
        if (reported.code(i) == CHD_IPC_LINK_LOST) {
            EXPECT_THAT(reported.arg_text(i, 0), HasSubstr(socket_path));
        }
    }
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_EQ(annotation("/U1", "DELAY"), d.installed ? "4" : "-");
    EXPECT_EQ(has_line("A recover_from_notify_error"), d.recovered);
    int code = 0;
    EXPECT_TRUE(reap(pid, 3000, &code));
    EXPECT_TRUE(WIFSIGNALED(code));
    // This process goes on alone.
    log.clear();
    Core_status next;
    change_delay(5, next);
    EXPECT_TRUE(next.empty()) << std::hex << next.code();
    EXPECT_EQ(annotation("/U1", "DELAY"), "5");
}

INSTANTIATE_TEST_SUITE_P(EachPhase, Ipc_death_test,
                         ::testing::Values(Death{"verify", false, false},
                                           Death{"pre_notify", false, true},
                                           Death{"post_notify", true, false, false, true},
                                           Death{"verify_save_vpt", false, false, true},
                                           Death{"pre_notify_save_vpt", false, true, true},
                                           Death{"post_notify_save_vpt", false, true, true}),
                         [](auto const& info) { return std::string(info.param.callback); });

// The tool that started a change dies while this process's client is called: the operation
// ends as if that tool's distributor had been destroyed in one process. Before the install it
// is cut short (pre-notified clients everywhere recover) and nothing is installed anywhere;
// once the install has run it is carried to every survivor, which is post-notified, and the
// loss waits in this process's status queue.
struct Origin_death {
    char const* callback;  // this process's client's callback in which the originator dies
    bool installed;        // the edit is installed in every survivor
    bool recovered;        // the survivors' clients recovered
};

inline void PrintTo(Origin_death const& d, std::ostream* os) {
    *os << d.callback;
}

class Ipc_origin_death_test : public Ipc_test,
                              public ::testing::WithParamInterface<Origin_death> {};

TEST_P(Ipc_origin_death_test, TheOperationEndsAsForItsDistributorDestroyed) {
    Origin_death const d = GetParam();
    start();
    pid_t const b = spawn({"--id", "b", "--client", "B:1:1"}, false);
    ASSERT_TRUE(Chd_ipc_loop::run_until(
        [&] { return server->slave_count() == 1 && has_line("R b ready"); }, 5000));
    spawn({"--id", "c", "--client", "C:1:1"}, false);
    ASSERT_TRUE(Chd_ipc_loop::run_until(
        [&] { return server->slave_count() == 2 && has_line("R c ready"); }, 5000));
    bool died = false;
    client("A", 1, 1).on(d.callback, [&] {
        if (died)
            return;
        died = true;
        ::kill(b, SIGKILL);
        // This process learns of it while its client is still being called.
        EXPECT_TRUE(reap(b, 5000));
        EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->slave_count() == 1; }, 5000));
    });
    std::string out = capture_of(Std_capture::OUT, [&] {
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd @b change /U2 LABEL x"));
        ASSERT_TRUE(Chd_ipc_loop::run_until(
            [&] { return died && !Chd_ipc_event_loop::get().inside_call(); }, 5000));
    });
    EXPECT_THAT(out, HasSubstr("CHD: lost the link \"r\""));
    char const* const value = d.installed ? "x" : "-";
    EXPECT_EQ(annotation("/U2", "LABEL"), value);
    EXPECT_TRUE(command("@c value /U2 LABEL", std::string("R c value /U2 LABEL ") + value));
    EXPECT_EQ(has_line("A recover_from_notify_error"), d.recovered);
    EXPECT_EQ(has_line("C recover_from_notify_error"), d.recovered);
    EXPECT_EQ(has_line("C post_notify /U2 LABEL"), d.installed);
    // Carried: the operation was done for the survivors; which peer left, and where, waits in
    // this process's status queue.
    Chd_status_list* queue = tool->status_queue();
    Core_slist_scanner scan(queue);
    if (d.installed) {
        ASSERT_TRUE(queue != nullptr && scan.next());
        Core_status const& left = *static_cast<Core_status const*>(scan.curr());
        EXPECT_EQ(codes(left), (std::vector<uint32_t>{CHD_IPC_LINK_LOST, CHD_PEER_LEFT}));
        EXPECT_EQ(left.arg_text(0, 0), "post-notification");
        tool->clear_status_queue();
    } else {
        EXPECT_TRUE(queue == nullptr || !scan.next());
    }
    // The survivors go on together.
    Core_status next;
    change_delay(5, next);
    EXPECT_TRUE(next.empty()) << std::hex << next.code();
    EXPECT_TRUE(command("@c value /U1 DELAY", "R c value /U1 DELAY 5"));
}

INSTANTIATE_TEST_SUITE_P(EachPhase, Ipc_origin_death_test,
                         ::testing::Values(Origin_death{"verify", false, false},
                                           Origin_death{"pre_notify", false, true},
                                           Origin_death{"post_notify", true, false}),
                         [](auto const& info) { return std::string(info.param.callback); });

// Two failures in one operation: A fails in pre_notify, and B, which registered first and was
// prepared before A, dies when it is told to recover. The recovery has to go on to A. The expected
// codes are the three of a plain pre-notification failure; the lost link adds none.
TEST_F(Ipc_test, APeerThatDiesInRecoveryLeavesTheOthersToRecover) {
    start(false);
    spawn({"--client", "B:1:1", "--die-in", "B:recover_from_notify_error"});
    make_local();  // after the remote distributor: it recovers second
    client("A", 1, 1).fail_in("pre_notify", ipc_test::OWN);
    Core_status status;
    capture_of(Std_capture::OUT, [&] { change_delay(4, status); });
    EXPECT_EQ(codes(status),
              (std::vector<uint32_t>{ipc_test::OWN, CHD_PRE_NOTIFY_FAILED, CHD_RECOVERY_DONE}));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
    EXPECT_TRUE(has_line("A recover_from_notify_error"));
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
}

// A tool that goes silent after its pre-notification, before it is told to install: the
// install is carried to every other process, which post-notifies too, and the operation is done
// for them; the status queue says which peer left and where. The stopped tool learns of its
// loss as soon as it runs again.
TEST_F(Ipc_test, AToolSilentAfterPreNotificationLeavesTheInstallToTheOthers) {
    options.timeout_ms = 300;
    start(false);
    pid_t const b = spawn({"--client", "B:1:1"});
    spawn({"--client", "C:1:1"});
    make_local();  // after both: its clients are notified last
    client("A", 1, 1).on("pre_notify", [b] {
        ::kill(b, SIGSTOP);
        int st = 0;
        ::waitpid(b, &st, WUNTRACED);  // stopped before the install reaches it
    });
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(4, status); });
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_THAT(out, HasSubstr("no answer within 300 ms"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "4");
    EXPECT_TRUE(has_line("A post_notify /U1 DELAY"));
    EXPECT_TRUE(has_line("C post_notify /U1 DELAY"));
    EXPECT_FALSE(has_line("B post_notify"));
    EXPECT_FALSE(has_line("recover_from_notify_error"));
    Chd_status_list* queue = tool->status_queue();
    Core_slist_scanner scan(queue);
    ASSERT_TRUE(queue != nullptr && scan.next());
    auto const* left = static_cast<Core_status const*>(scan.curr());
    EXPECT_EQ(codes(*left), (std::vector<uint32_t>{CHD_IPC_LINK_LOST, CHD_PEER_LEFT}));
    EXPECT_EQ(left->arg_text(0, 0), "install");
    tool->clear_status_queue();
    EXPECT_EQ(server->slave_count(), 1);
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY 4"));
    // Running again, the silent tool finds its link gone and ends.
    ::kill(b, SIGCONT);
    EXPECT_TRUE(reap(b, 5000));
}

// A peer that answers nothing but sends a call from its callback just before each timeout
// shows signs of life without end; the operation's own deadline still ends it, dropping the
// peer as a silent one, and every live client recovers.
// The same for a disconnect: the survivors all drop the manager, and the next connect finds
// it nowhere (a survivor still holding it would refuse).
TEST_F(Ipc_test, AToolSilentAfterPreNotificationLeavesTheDisconnectToTheOthers) {
    options.timeout_ms = 300;
    start(false);
    pid_t const b = spawn({"--client", "B:1:1"});
    spawn({"--client", "C:1:1"});
    make_local();
    bool struck = false;
    client("A", 1, 1).on("pre_notify_conn_ba", [b, &struck] {
        if (struck)
            return;
        struck = true;
        ::kill(b, SIGSTOP);
        int st = 0;
        ::waitpid(b, &st, WUNTRACED);
    });
    Orvo_ba_mgr__Ref spare = vpt->ba_mgr(1);
    ASSERT_FALSE(spare.null());
    Core_status status;
    capture_of(Std_capture::OUT, [&] { tool->disconnect_ba(spare, status); });
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(vpt->ba_mgr_count(), 1);
    EXPECT_TRUE(command("bacount", "R bacount 1"));
    tool->clear_status_queue();
    Core_status again;
    tool->connect_ba(spare, again, true, 1);
    EXPECT_TRUE(again.empty()) << std::hex << again.code();
    EXPECT_EQ(vpt->ba_mgr_count(), 2);
    EXPECT_TRUE(command("bacount", "R bacount 2"));
    ::kill(b, SIGCONT);
    EXPECT_TRUE(reap(b, 5000));
}

TEST_F(Ipc_test, SignsOfLifeDoNotExtendAnOperationPastItsDeadline) {
    options.timeout_ms = 300;
    options.operation_deadline_ms = 1200;
    start();
    client("A", 1, 1);
    pid_t const b = spawn({"--client", "B:1:1", "--keep-alive", "B:pre_notify:200"});
    Core_status status;
    std::string out = capture_of(Std_capture::OUT, [&] { change_delay(4, status); });
    ASSERT_GE(status.count(), 2);
    EXPECT_EQ(status.code(0), CHD_FAILED);
    ASSERT_TRUE(status.contains(CHD_IPC_LINK_LOST)) << std::hex << status.code();
    EXPECT_THAT(out, HasSubstr("the operation's deadline passed"));
    EXPECT_TRUE(has_line("A recover_from_notify_error"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_TRUE(wait_line("R dropped while keeping alive"));
    EXPECT_TRUE(reap(b, 5000));
}

TEST_F(Ipc_test, APeerThatNeverAnswersTimesOut) {
    options.timeout_ms = 300;
    start();
    client("A", 1, 1);
    pid_t pid = spawn({"--client", "B:1:1"});
    ::kill(pid, SIGSTOP);
    // A stopped process keeps its connection open, so nothing but the time limit can tell that no
    // answer will come.
    Core_status status;
    capture_of(Std_capture::OUT, [&] { change_delay(4, status); });
    EXPECT_EQ(status.code(0), CHD_FAILED);
    ASSERT_EQ(status.code(1), CHD_IPC_LINK_LOST);
    EXPECT_EQ(status.arg_text(1, 1), "no answer within 300 ms");
    EXPECT_EQ(server->slave_count(), 0);
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(reap(pid, 3000));
}

// B registered first and has been prepared when A's callback destroys the server. This process
// goes on alone and installs 6, with nothing in its status. B is cut off from the outcome, so its
// own process must recover it.
TEST_F(Ipc_test, TheMastersLossRecoversThePreNotifiedClientsOfTheOtherProcess) {
    start(false);
    spawn({"--client", "B:1:1"});
    make_local();  // after the remote distributor: it is notified second
    client("A", 1, 1).on("pre_notify", [this] { server.reset(); });
    Core_status status;
    capture_of(Std_capture::OUT, [&] { change_delay(6, status); });
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation("/U1", "DELAY"), "6");
    EXPECT_TRUE(wait_line("R lost 792f00a0 792f001d"));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
}

// The same loss, but here the helper began the change. Its call must come back with an error and
// not hang, so the codes stand in its "change" line; the "exit" line shows that its loop then
// ended by itself.
TEST_F(Ipc_test, TheMastersLossEndsTheOperationTheOtherProcessStarted) {
    start(false);
    spawn({"--client", "B:1:1"});
    make_local();  // after the remote distributor: it is notified second
    client("A", 1, 1).on("pre_notify", [this] { server.reset(); });
    tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd change /U1 DELAY 3"));
    // The other process was waiting for its own operation when the master went.
    EXPECT_TRUE(wait_line("R change 792f00a0 792f001d"));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
    EXPECT_TRUE(wait_line("R exit"));
}

// B's pre-notification is still open when the link goes, since it waits for its own notice. Unlike
// the loss in A's pre_notify above, this leaves a call of this process unanswered, so the change
// fails here too and A has to recover along with B.
TEST_F(Ipc_test, TheMastersLossDuringACallbacksOwnCallWaitsForThePassToUnwind) {
    start();
    // The master's process goes while the other process's client waits for its own call (a
    // deletion notice sent from its pre-notification).
    client("A", 1, 1).on("being_deleted", [this] { server.reset(); });
    spawn({"--client", "B:1:1", "--nested", "B:pre_notify/delete"});
    Core_status status;
    capture_of(Std_capture::OUT, [&] { change_delay(4, status); });
    EXPECT_EQ(status.code(0), CHD_FAILED);
    EXPECT_TRUE(status.contains(CHD_IPC_LINK_LOST));
    EXPECT_TRUE(has_line("A recover_from_notify_error"));
    EXPECT_TRUE(wait_line("R lost 792f00a0 792f001d"));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
}

// The loop's own time stands still while the process works outside it; a round trip right after
// a long stretch of work is answered, not taken for a silent peer.
TEST_F(Ipc_test, ARoundTripAfterALongStretchOutsideTheLoopIsAnswered) {
    options.timeout_ms = 300;
    start();
    spawn({"--client", "B:1:1"});
    // Busy elsewhere (another operation's work, a large message read): the loop does not run.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Core_status status;
    EXPECT_TRUE(server->ping_slaves(status)) << status.arg_text(1, 1);
    EXPECT_EQ(server->slave_count(), 1);
}

TEST_F(Ipc_test, TcpNeedsTheSharedSecret) {
    std::string const secret = secret_file_of("secret", "correct horse battery staple");
    std::string const wrong = secret_file_of("wrong", "incorrect horse battery staple");
    options.address = "tcp:127.0.0.1:0";
    Core_status bad;
    Chd_ipc_server no_secret;
    EXPECT_FALSE(no_secret.listen(options, bad));
    EXPECT_EQ(bad.code(1), CHD_IPC_BAD_SECRET_FILE);
    options.secret_file = secret;
    start();
    ASSERT_THAT(server->address(), HasSubstr("tcp:127.0.0.1:"));
    client("A", 1, 1);
    pid_t refused = spawn({"--secret", wrong}, false);
    EXPECT_TRUE(reap(refused, 5000));
    EXPECT_TRUE(has_line("R connect 792f00a4 792f001d"));
    EXPECT_EQ(server->slave_count(), 0);
    // The tool refused the master first and went; the server counts it once it sees it go.
    EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->refused_count() > 0; }, 5000));
    EXPECT_EQ(server->refused_count(), 1);
    EXPECT_FALSE(has_line("A "));  // nothing reached a distributor
    spawn({"--secret", secret, "--client", "B:1:1"});
    Core_status status;
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
}

TEST_F(Ipc_test, ASecretFileOthersMayReadIsRefused) {
    std::string const secret = dir + "/secret";
    std::ofstream(secret) << "correct horse battery staple\n";
    ::chmod(secret.c_str(), 0644);
    options.address = "tcp:127.0.0.1:0";
    options.secret_file = secret;
    Chd_ipc_server s;
    Core_status status;
    EXPECT_FALSE(s.listen(options, status));
    EXPECT_EQ(status.code(1), CHD_IPC_BAD_SECRET_FILE);
    EXPECT_EQ(status.arg_text(1, 0), secret);
}

TEST_F(Ipc_test, TheSocketIsForItsOwnerOnly) {
    start();
    struct stat st;
    ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second server does not take over a socket someone listens on.
    Chd_ipc_server second;
    Core_status status;
    EXPECT_FALSE(second.listen(options, status));
    EXPECT_EQ(status.code(1), CHD_IPC_LISTEN_FAILED);
}

TEST_F(Ipc_test, GarbageOnTheSocketIsRefusedWithoutHarm) {
    start();
    client("A", 1, 1);
    // The third sample holds zero bytes and is given its length, 8; without it the string would
    // end at the first zero byte and be empty. Each sample takes a new connection, and each must
    // raise the count of refusals.
    for (std::string junk : {std::string("\xff\xff\xff\x7f garbage that is no message"),
                             std::string(4096, '\x01'), std::string("\0\0\0\0\x10\0\0\0", 8)}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        long const before = server->refused_count();
        ASSERT_GT(::write(fd, junk.data(), junk.size()), 0);
        ::close(fd);
        EXPECT_TRUE(
            Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, 3000));
    }
    EXPECT_EQ(server->slave_count(), 0);
    spawn({"--client", "B:1:1"});
    Core_status status;
    change_delay(9, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
}

TEST_F(Ipc_test, GarbageFromTheMastersSideEndsTheConnectionWithoutHarm) {
    // Not a master: a socket that answers whatever it is sent with noise.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // There is no Chd_ipc_server here, so spawn() falls back to socket_path and must not wait for
    // a registration. The socket is already listening, so the helper's connection queues until
    // accept() takes it.
    pid_t pid = spawn({"--connect-only", "--timeout", "2000"}, false);
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::string const junk(256, '\x7f');
    ASSERT_GT(::write(conn, junk.data(), junk.size()), 0);
    int code = 0;
    EXPECT_TRUE(reap(pid, 5000, &code));
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 1);  // refused the connection, did not crash
    EXPECT_TRUE(has_line("R connect 792f00a3 792f001d"));
    ::close(conn);
    ::close(listener);
}

// The handshake over TCP, seen from outside: what crosses the connection, and peers that try
// to open without proving the secret.
class Ipc_handshake_test : public Ipc_test {
  protected:
    // Runs the base set-up first, since the secret file goes into the directory made there, and
    // turns the tests of this class to TCP with that file.
    void SetUp() override {
        Ipc_test::SetUp();
        secret_file = dir + "/secret";
        write_secret(secret_file, SECRET);
        options.address = "tcp:127.0.0.1:0";
        options.secret_file = secret_file;
    }
    // The newline is not part of the secret: the tests compute proofs from the text alone, and the
    // server accepts them. The mode has to be 0600 for the server to take the file.
    static void write_secret(std::string const& file, std::string const& text) {
        std::ofstream(file) << text << "\n";
        ::chmod(file.c_str(), 0600);
    }
    int server_port() const {
        std::string const& a = server->address();
        // Takes what follows the last colon, so an address ending in ":40123" gives 40123. It can
        // be used after start() only, as it reads the server.
        return std::atoi(a.substr(a.rfind(':') + 1).c_str());
    }
    // A plain TCP connection to the server.
    int dial() const {
        // The system completes the connection from the listen queue, so this can return before the
        // server has seen it; that happens when the loop next runs. The caller closes the
        // descriptor.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(server_port()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return fd;
    }
    bool wait_refused(long before, long ms = 3000) {
        // before has to be read ahead of the connection it is meant for. A false result means that
        // no refusal came within ms, which one test below uses as its expectation.
        return Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, ms);
    }

    static constexpr char const* SECRET = "correct horse battery staple, 42 times";
    std::string secret_file;
};

// Relays one TCP connection to the server on a thread of its own, keeping what crosses each way.
class Recording_relay {
  public:
    explicit Recording_relay(int server_port) : server_port_(server_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Recording_relay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    // What the client sent, and what the server sent.
    std::string up() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return up_;
    }
    std::string down() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return down_;
    }
    // One bit of the next bytes the client sends is changed on the way.
    void corrupt_next_up() { corrupt_ = true; }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        return sa;
    }
    void run() {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(server_port_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[65536];
            bool open = true;
            while (open && !stop_) {
                if (::poll(fds, 2, 20) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                        continue;
                    ssize_t const n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        (i == 0 ? up_ : down_).append(buf, static_cast<std::size_t>(n));
                    }
                    if (i == 0 && corrupt_.exchange(false))
                        buf[n - 1] ^= 0x10;  // what an attacker on the wire would alter
                    open =
                        ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int server_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> corrupt_{false};
    mutable std::mutex mutex_;
    std::string up_, down_;
    std::thread thread_;
};

TEST_F(Ipc_handshake_test, TheSecretNeverCrossesAndARecordedSessionReplayedIsRefused) {
    start();
    client("A", 1, 1);
    Recording_relay relay(server_port());
    spawn({"--secret", secret_file, "--client", "B:1:1"}, true, relay.address());
    Core_status status;
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
    std::string const up = relay.up();
    std::string const down = relay.down();
    // Guards the searches below: on an almost empty record they would find nothing and prove
    // nothing.
    ASSERT_GT(up.size(), 2 * CHD_IPC_PROOF_BYTES);  // the handshake and the operation crossed
    std::string const secret(SECRET);
    EXPECT_EQ(up.find(secret), std::string::npos);
    EXPECT_EQ(down.find(secret), std::string::npos);
    // Not even a part of it: no 8 bytes of it in a row.
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        // The window of 8 characters slides along the secret one by one; a secret of 10 characters
        // would give the windows at 0, 1 and 2.
        EXPECT_EQ(up.find(secret.substr(i, 8)), std::string::npos) << i;
        EXPECT_EQ(down.find(secret.substr(i, 8)), std::string::npos) << i;
    }

    // Everything the tool sent, sent again on a new connection: the server's new nonce makes
    // the recorded proof worthless; nothing reaches a distributor.
    std::size_t const lines = file_lines().size();
    long const before = server->refused_count();
    int fd = dial();
    ASSERT_EQ(::send(fd, up.data(), up.size(), MSG_NOSIGNAL), static_cast<ssize_t>(up.size()));
    EXPECT_TRUE(wait_refused(before));
    // The loop runs on for 300 ms so that a late effect of the replay could still show. Then
    // exactly one refusal must be counted, the first helper must be the one slave left, and the
    // log must not have grown.
    Chd_ipc_loop::run_for(300);
    ::close(fd);
    EXPECT_EQ(server->refused_count(), before + 1);
    EXPECT_EQ(server->slave_count(), 1);
    EXPECT_EQ(file_lines().size(), lines);
    change_delay(9, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
}

// A client of the gate in this process that takes the handshake step by step.
class Gate_client {
  public:
    explicit Gate_client(int port) : Gate_client("127.0.0.1:" + std::to_string(port)) {}
    // where: an address as Cap'n Proto takes it ("HOST:PORT", "unix:PATH").
    explicit Gate_client(std::string const& where) {
        Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
        std::string reason;
        kj::Maybe<kj::Own<kj::NetworkAddress>> address;
        EXPECT_TRUE(loop.await(loop.io().provider->getNetwork().parseAddress(where.c_str()), 3000,
                               address, reason))
            << reason;
        kj::Maybe<kj::Own<kj::AsyncIoStream>> connected;
        KJ_IF_MAYBE (a, address) {
            EXPECT_TRUE(loop.await((*a)->connect(), 3000, connected, reason)) << reason;
        }
        KJ_IF_MAYBE (c, connected) {
            stream_ = kj::mv(*c);
            rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
            gate_ = rpc_->bootstrap().castAs<::Gate>();
        }
    }
    // The server's nonce and proof; false when it refused.
    bool challenge(std::string const& client_nonce, std::string& server_nonce,
                   std::string& server_proof) {
        auto req = gate_.challengeRequest();
        req.setClientNonce(chd_ipc_bytes(client_nonce));
        kj::Maybe<capnp::Response<::Gate::ChallengeResults>> out;
        if (!await(req.send(), out))
            return false;
        KJ_IF_MAYBE (r, out) {
            server_nonce = text(r->getServerNonce());
            server_proof = text(r->getServerProof());
        }
        return true;
    }
    // True when the gate let the client in.
    bool open(std::string const& proof) {
        auto req = gate_.openRequest();
        req.setProof(chd_ipc_bytes(proof));
        req.setName("intruder");
        // The base class answers its methods as unimplemented. That is enough here, as the tests
        // ask whether the gate opens and run no operation through this slave.
        req.setSlave(kj::heap<::Slave::Server>());
        kj::Maybe<capnp::Response<::Gate::OpenResults>> out;
        if (!await(req.send(), out))
            return false;
        KJ_IF_MAYBE (r, out) {
            master_ = r->getMaster();
        }
        return true;
    }
    // The master's side, once open.
    ::Master::Client& master() { return master_; }
    // Waits up to 3000 ms with the loop running. On failure it returns false and keeps the text
    // for reason(). The conversion to a plain promise gives up Cap'n Proto's pipelining, which the
    // loop's await() does not need.
    template <class T>
    bool await(capnp::RemotePromise<T>&& promise, kj::Maybe<capnp::Response<T>>& out) {
        kj::Promise<capnp::Response<T>> p = kj::mv(promise);
        return Chd_ipc_event_loop::get().await(kj::mv(p), 3000, out, reason_);
    }
    std::string const& reason() const { return reason_; }

  private:
    static std::string text(capnp::Data::Reader data) {
        return std::string(reinterpret_cast<char const*>(data.begin()), data.size());
    }

    // Declared in this order so that they are destroyed in reverse: the capabilities, then the RPC
    // system, then the stream it refers to.
    kj::Own<kj::AsyncIoStream> stream_;
    kj::Own<capnp::TwoPartyClient> rpc_;
    ::Gate::Client gate_ = nullptr;
    ::Master::Client master_ = nullptr;
    std::string reason_;
};

struct Handshake_case {
    char const* name;
    // Makes the attempt on a fresh connection (earlier: a proof that was good on an earlier
    // connection); true when the gate opened.
    std::function<bool(Gate_client&, std::string const& secret, std::string const& earlier)>
        attempt;
};

TEST_F(Ipc_handshake_test, OnlyAFreshProofUnderTheSecretOpensTheGate) {
    std::string const secret(SECRET);
    auto nonce = [] {
        std::string n;
        EXPECT_TRUE(chd_ipc_fresh_nonce(n));
        return n;
    };
    // The server's answer to a challenge, with its proof checked as a tool checks it.
    auto challenge = [&](Gate_client& g, std::string const& client_nonce,
                         std::string& server_nonce) {
        std::string server_proof;
        if (!g.challenge(client_nonce, server_nonce, server_proof))
            return false;
        EXPECT_TRUE(chd_ipc_same_proof(
            chd_ipc_proof(secret, Chd_ipc_side::SERVER, chd_ipc_bytes(client_nonce),
                          chd_ipc_bytes(server_nonce)),
            chd_ipc_bytes(server_proof)));
        return true;
    };
    // The whole handshake done right, with the client's proof changed by tamper.
    auto handshake = [&](Gate_client& g, std::function<std::string(std::string)> tamper) {
        std::string const c = nonce();
        std::string sn;
        if (!challenge(g, c, sn))
            return false;
        // tamper gets the correct client proof and returns what is sent, so a case can change one
        // thing in an otherwise correct handshake.
        return g.open(tamper(
            chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(c), chd_ipc_bytes(sn))));
    };
    auto same = [](std::string p) { return p; };
    // One attempt per entry, each judged by whether the gate opened. Only the entry named "the
    // right proof" may open it; the loop below picks it out by that name, so the text must not
    // change in one place alone.
    std::vector<Handshake_case> const cases = {
        {"the right proof", [&](Gate_client& g, auto&, auto&) { return handshake(g, same); }},
        {"an answer from an earlier connection",
         [&](Gate_client& g, auto&, std::string const& earlier) {
             return handshake(g, [&](std::string) { return earlier; });
         }},
        {"the server's own proof reflected",
         [&](Gate_client& g, auto&, auto&) {
             // The server's proof is made for Chd_ipc_side::SERVER over the same two nonces. Since
             // the side goes into the computation, sending it back must not pass for the client's.
             std::string const c = nonce();
             std::string sn, sp;
             return g.challenge(c, sn, sp) && g.open(sp);
         }},
        {"a proof under another secret",
         [&](Gate_client& g, auto&, auto&) {
             std::string const c = nonce();
             std::string sn, sp;
             return g.challenge(c, sn, sp) &&
                    g.open(chd_ipc_proof("incorrect horse battery staple", Chd_ipc_side::CLIENT,
                                         chd_ipc_bytes(c), chd_ipc_bytes(sn)));
         }},
        {"the secret itself",
         [&](Gate_client& g, auto&, auto&) {
             std::string const c = nonce();
             std::string sn, sp;
             return g.challenge(c, sn, sp) && g.open(secret);
         }},
        {"no challenge first",
         [&](Gate_client& g, auto&, auto&) {
             return g.open(chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(nonce()),
                                         chd_ipc_bytes(nonce())));
         }},
        {"an empty proof",
         [&](Gate_client& g, auto&, auto&) {
             return handshake(g, [](std::string) { return std::string(); });
         }},
        {"a proof cut short",
         [&](Gate_client& g, auto&, auto&) {
             return handshake(g, [](std::string p) { return p.substr(0, p.size() - 1); });
         }},
        {"a proof with a byte more",
         [&](Gate_client& g, auto&, auto&) {
             return handshake(g, [](std::string p) { return p + "x"; });
         }},
        {"a proof with one bit changed",
         [&](Gate_client& g, auto&, auto&) {
             return handshake(g, [](std::string p) {
                 p.back() ^= 1;
                 return p;
             });
         }},
        {"a nonce of the wrong size",
         [&](Gate_client& g, auto&, auto&) {
             std::string sn, sp;
             return g.challenge(nonce().substr(1), sn, sp) && g.open(std::string(32, 'x'));
         }},
        {"an empty nonce",
         [&](Gate_client& g, auto&, auto&) {
             std::string sn, sp;
             return g.challenge(std::string(), sn, sp) && g.open(std::string());
         }},
        {"a second challenge",
         [&](Gate_client& g, auto&, auto&) {
             // The first challenge succeeds, and the one inside handshake() is then the second on
             // the same connection, so even a correct proof must not open the gate.
             std::string sn;
             return challenge(g, nonce(), sn) && handshake(g, same);
         }},
        {"a second open after the right one",
         [&](Gate_client& g, auto&, auto&) {
             return handshake(g, same) && g.open(std::string(32, 'x'));
         }},
    };
    start();
    client("A", 1, 1);
    // A proof that was good on its own connection.
    std::string earlier;
    {
        Gate_client g(server_port());
        std::string const c = nonce();
        std::string sn;
        ASSERT_TRUE(challenge(g, c, sn));
        earlier = chd_ipc_proof(secret, Chd_ipc_side::CLIENT, chd_ipc_bytes(c), chd_ipc_bytes(sn));
        ASSERT_TRUE(g.open(earlier)) << g.reason();
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        long const before = server->refused_count();
        Gate_client g(server_port());
        bool const opened = c.attempt(g, secret, earlier);
        bool const right = std::string(c.name) == "the right proof";
        EXPECT_EQ(opened, right) << g.reason();
        if (!right) {
            EXPECT_THAT(g.reason(), HasSubstr("refused"));
            EXPECT_EQ(server->refused_count(), before + 1);
        }
    }
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_FALSE(has_line("A "));  // nothing reached a distributor
    // The server still serves a tool that proves the secret.
    spawn({"--secret", secret_file, "--client", "B:1:1"});
    Core_status status;
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
}

TEST_F(Ipc_handshake_test, SilenceAndGarbageInTheHandshakeAreDroppedWithoutHarm) {
    options.timeout_ms = 500;
    start();
    client("A", 1, 1);
    // A connection that proves nothing goes after the timeout.
    long before = server->refused_count();
    int silent = dial();
    // With a limit of 500 ms, 200 ms of silence must not be enough to be dropped, and the next
    // 3000 ms must be.
    EXPECT_FALSE(wait_refused(before, 200));
    EXPECT_TRUE(wait_refused(before, 3000));
    ::close(silent);
    // A challenge answered and then nothing: the same.
    before = server->refused_count();
    {
        Gate_client g(server_port());
        std::string c, sn, sp;
        ASSERT_TRUE(chd_ipc_fresh_nonce(c));
        EXPECT_TRUE(g.challenge(c, sn, sp));
        EXPECT_TRUE(wait_refused(before, 3000));
    }
    for (std::string junk : {std::string("\xff\xff\xff\x7f garbage that is no message"),
                             std::string(4096, '\x01'), std::string("\0\0\0\0\x10\0\0\0", 8)}) {
        before = server->refused_count();
        int fd = dial();
        ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(junk.size()));
        EXPECT_TRUE(wait_refused(before, 3000));
        ::close(fd);
    }
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_FALSE(has_line("A "));
}

// Idle connections that prove nothing could hold the master's descriptors until the proof
// deadline drops them: past a bound, the oldest of them is closed to make room for the newcomer.
TEST_F(Ipc_handshake_test, AtTheBoundTheOldestUnprovenConnectionMakesRoom) {
    options.max_unproven = 3;
    start();
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        long const before = server->refused_count();
        idle.push_back(dial());
        // Accepted one by one, so that their age is their order.
        Chd_ipc_loop::run_until([] { return false; }, 100);
        EXPECT_EQ(server->refused_count(), before);
    }
    long const before = server->refused_count();
    int const extra = dial();
    EXPECT_TRUE(wait_refused(before, 2000));
    EXPECT_EQ(server->refused_count(), before + 1);
    auto closed = [](int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed(idle[0], 2000)) << "the oldest connection is closed";
    for (int fd : {idle[1], idle[2], extra}) EXPECT_FALSE(closed(fd, 0));
    ::close(extra);
    for (int fd : idle) ::close(fd);
    Chd_ipc_loop::run_until([] { return false; }, 200);  // the server sees them go
    spawn({"--secret", secret_file, "--client", "B:1:1"});
    EXPECT_EQ(server->slave_count(), 1);
}

// Connections that never prove anything, renewed as fast as the server closes them, do not keep
// a tool with the secret out: it connects within its own timeout of one second, every time.
TEST_F(Ipc_handshake_test, AFloodOfUnprovenConnectionsDoesNotLockAToolOut) {
    start();
    client("A", 1, 1);
    int const port = server_port();
    std::atomic<bool> stop{false};
    std::atomic<long> renewed{0};
    std::thread flood([&] {
        auto open_one = [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        std::vector<pollfd> fds;
        for (int i = 0; i < 40; ++i) fds.push_back({open_one(), POLLIN, 0});
        while (!stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (auto& p : fds) {
                if (p.fd >= 0 && p.revents == 0)
                    continue;
                ::close(p.fd);
                p.fd = open_one();
                p.revents = 0;
                ++renewed;
            }
        }
        for (auto& p : fds) ::close(p.fd);
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        spawn({"--secret", secret_file, "--timeout", "1000", "--client", "B:1:1"});
        EXPECT_EQ(server->slave_count(), round + 1);
    }
    stop = true;
    flood.join();
    EXPECT_GT(renewed.load(), 8);  // the flood was real: the server kept closing connections
    Core_status status;
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
}

TEST_F(Ipc_handshake_test, AToolWaitsForTheMastersProofNoLongerThanTheTimeout) {
    // Something listens but never answers the challenge.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    std::string const at = "tcp:127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    // accept() is not called, yet the helper's connect succeeds because the socket is listening.
    // What runs out is the wait for the answer, at 500 ms, well inside the 5000 ms given to
    // reap().
    pid_t pid = spawn({"--secret", secret_file, "--connect-only", "--timeout", "500"}, false, at);
    int code = 0;
    EXPECT_TRUE(reap(pid, 5000, &code));
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 1);
    EXPECT_TRUE(has_line("R connect 792f00a3 792f001d"));
    ::close(listener);
}

TEST_F(Ipc_test, AToolWithASecretRefusesAMasterThatCannotProveIt) {
    // The Unix socket here asks for no secret; a tool that has one does not take an unproved
    // master's process for the right one.
    std::string const secret = secret_file_of("secret", "correct horse battery staple");
    start();
    client("A", 1, 1);
    pid_t pid = spawn({"--secret", secret}, false);
    EXPECT_TRUE(reap(pid, 5000));
    EXPECT_TRUE(has_line("R connect 792f00a4 792f001d"));
    EXPECT_EQ(server->slave_count(), 0);
    EXPECT_FALSE(has_line("A "));
}

// A peer's call that holds what the library never writes is refused as a message that does not
// decode, before the master allocates for it, and the server serves on. (A status list of
// millions of empty messages fits in a few hundred bytes: found by fuzzing the wire.)
TEST_F(Ipc_test, APeersOversizedStatusIsRefusedAndTheServerServesOn) {
    start();
    client("A", 1, 1);
    {
        Gate_client g("unix:" + socket_path);
        ASSERT_TRUE(g.open(std::string())) << g.reason();
        for (bool nested : {false, true}) {
            SCOPED_TRACE(nested);
            auto req = g.master().changesRequest();
            auto queue = req.initQueue();
            queue.setPresent(true);
            auto item = queue.initItems(1)[0];
            item.initCursor().setPath("/U1");
            item.getCursor().setKind(Orvo_design_viewpoint::REF_INSTANCE);
            item.setChangeType(T::CHD_CHANGE_PROP);
            // One message over the bound, while the rest of the request is filled in as usual, so
            // the count is what the refusal has to name. The messages themselves are left at their
            // defaults.
            req.initStatus().initMsgs(static_cast<unsigned>(chd_wire::MAX_STATUS_MESSAGES + 1));
            req.setNested(nested);
            // A call of the peer's own runs between operations: the loop runs as a tool's does.
            bool done = false;
            bool answered = false;
            std::string reason;
            // call has to stay in scope, as dropping a KJ promise cancels it, and
            // eagerlyEvaluate() makes the handlers run as soon as the answer is there and not only
            // when somebody waits for the promise.
            auto call = req.send()
                            .then([&](auto&&) { answered = done = true; },
                                  [&](kj::Exception&& e) {
                                      reason = Chd_ipc_event_loop::describe(e);
                                      done = true;
                                  })
                            .eagerlyEvaluate(nullptr);
            EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return done; }, 3000));
            EXPECT_FALSE(answered);
            EXPECT_THAT(reason, HasSubstr("too many messages"));
        }
        // The same connection still answers.
        auto ping = g.master().pingRequest();
        ping.setValue(7);
        kj::Maybe<capnp::Response<::Master::PingResults>> pong;
        EXPECT_TRUE(g.await(ping.send(), pong)) << g.reason();
    }
    EXPECT_FALSE(has_line("A "));  // nothing reached a distributor
    spawn({"--client", "B:1:1"});
    Core_status status;
    change_delay(9, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
}

// A master's process of the test's making: it lets any tool in and answers its edit with
// answer(results).
class Bad_master final : public ::Master::Server {
  public:
    using Answer = std::function<void(::Master::ChangesResults::Builder)>;
    explicit Bad_master(Answer answer) : answer_(std::move(answer)) {}

  protected:
    kj::Promise<void> register_(RegisterContext) override { return kj::READY_NOW; }
    kj::Promise<void> changes(ChangesContext ctx) override {
        answer_(ctx.getResults());
        return kj::READY_NOW;
    }

  private:
    Answer answer_;
};

class Bad_gate final : public ::Gate::Server {
  public:
    explicit Bad_gate(Bad_master::Answer answer) : answer_(std::move(answer)) {}
    ::Slave::Client slave = nullptr;

  protected:
    kj::Promise<void> open(OpenContext ctx) override {
        slave = ctx.getParams().getSlave();
        ctx.getResults().setMaster(kj::heap<Bad_master>(answer_));
        return kj::READY_NOW;
    }

  private:
    Bad_master::Answer answer_;
};

void Ipc_test::run_tool_against_bad_master(Bad_master::Answer answer) {
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    std::string reason;
    kj::Maybe<kj::Own<kj::NetworkAddress>> address;
    std::string const where = "unix:" + socket_path;
    ASSERT_TRUE(loop.await(loop.io().provider->getNetwork().parseAddress(where.c_str()), 3000,
                           address, reason));
    kj::Own<kj::ConnectionReceiver> listener;
    KJ_IF_MAYBE (a, address) {
        listener = (*a)->listen();
    }
    Bad_gate* gate = nullptr;
    kj::Own<kj::AsyncIoStream> stream;
    kj::Own<capnp::TwoPartyClient> rpc;
    auto accepted = listener->accept()
                        .then([&](kj::Own<kj::AsyncIoStream>&& s) {
                            stream = kj::mv(s);
                            auto g = kj::heap<Bad_gate>(answer);
                            gate = g.get();
                            rpc = kj::heap<capnp::TwoPartyClient>(
                                *stream, kj::mv(g), capnp::rpc::twoparty::Side::SERVER);
                        })
                        .eagerlyEvaluate(nullptr);
    pid_t pid = spawn({"--client", "B:1:1"}, false, socket_path);
    ASSERT_TRUE(wait_line("R ready"));
    ASSERT_NE(gate, nullptr);
    auto req = gate->slave.deletionRequest();
    req.initId().setPath("cmd change /U2 LABEL x");
    auto sent = req.send().then([](auto&&) {}, [](kj::Exception&&) {}).eagerlyEvaluate(nullptr);
    EXPECT_TRUE(wait_line("R change"));
    int code = 0;
    EXPECT_TRUE(reap(pid, 5000, &code));
    EXPECT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 0);
    EXPECT_TRUE(has_line("R exit"));
    rpc = nullptr;
    stream = nullptr;
}

// A master's process that answers a tool's edit with what the library never writes: the tool
// loses the link with its codes, as for a broken call, and goes on; nothing escapes its call.
TEST_F(Ipc_test, AMastersAnswerThatDoesNotDecodeLosesTheLinkInTheTool) {
    run_tool_against_bad_master([](::Master::ChangesResults::Builder out) {
        out.initStatus().initMsgs(static_cast<unsigned>(chd_wire::MAX_STATUS_MESSAGES + 1));
    });
    EXPECT_TRUE(has_line("R change 792f00a0 792f001d"));
}

// A master's process that says it no longer counts the tool's link (whatever status it sends
// beside): the tool loses the link, and its edit ends with the lost link, not as done.
TEST_F(Ipc_test, AMasterThatDroppedTheToolRefusesItsCallAndTheToolLosesTheLink) {
    run_tool_against_bad_master([](::Master::ChangesResults::Builder out) {
        out.setRefusal(::Refusal::DROPPED);
    });
    EXPECT_TRUE(has_line("R change 792f00a0 792f001d"));
}

}  // namespace

// A master's process that answers the challenge with a proof of its own making and counts the
// opens it receives: a tool hands its distributor only to a process that proved the secret.
class Lying_gate final : public ::Gate::Server {
  public:
    using Forge = std::function<std::string(std::string const& client_nonce,
                                            std::string const& server_nonce)>;
    Lying_gate(Forge forge, int& opens) : forge_(std::move(forge)), opens_(opens) {}

  protected:
    kj::Promise<void> challenge(ChallengeContext ctx) override {
        auto n = ctx.getParams().getClientNonce();
        std::string const client_nonce(reinterpret_cast<char const*>(n.begin()), n.size());
        std::string server_nonce;
        EXPECT_TRUE(chd_ipc_fresh_nonce(server_nonce));
        std::string const proof = forge_(client_nonce, server_nonce);
        ctx.getResults().setServerNonce(chd_ipc_bytes(server_nonce));
        ctx.getResults().setServerProof(chd_ipc_bytes(proof));
        return kj::READY_NOW;
    }
    kj::Promise<void> open(OpenContext) override {
        ++opens_;
        return KJ_EXCEPTION(FAILED, "refused");
    }

  private:
    Forge forge_;
    int& opens_;
};

TEST_F(Ipc_test, AToolChecksTheMastersProofBeforeItHandsAnything) {
    std::string const secret = "correct horse battery staple";
    std::string const secret_file = secret_file_of("secret", secret);
    auto bytes = chd_ipc_bytes;
    auto right = [&](std::string const& c, std::string const& s) {
        return chd_ipc_proof(secret, Chd_ipc_side::SERVER, bytes(c), bytes(s));
    };
    struct Forgery {
        char const* name;
        Lying_gate::Forge forge;
    };
    std::vector<Forgery> const forgeries = {
        {"the right proof", right},
        {"a proof under another secret",
         [&](std::string const& c, std::string const& s) {
             return chd_ipc_proof("incorrect horse battery staple", Chd_ipc_side::SERVER,
                                  bytes(c), bytes(s));
         }},
        {"the tool's own proof reflected",
         [&](std::string const& c, std::string const& s) {
             return chd_ipc_proof(secret, Chd_ipc_side::CLIENT, bytes(c), bytes(s));
         }},
        {"a proof for another nonce of its own",
         [&](std::string const& c, std::string const&) {
             std::string other;
             EXPECT_TRUE(chd_ipc_fresh_nonce(other));
             return right(c, other);
         }},
        {"no proof", [](std::string const&, std::string const&) { return std::string(); }},
        {"a proof cut short",
         [&](std::string const& c, std::string const& s) { return right(c, s).substr(1); }},
        {"a proof with one bit changed",
         [&](std::string const& c, std::string const& s) {
             std::string p = right(c, s);
             p[0] ^= 1;
             return p;
         }},
    };
    Chd_ipc_event_loop& loop = Chd_ipc_event_loop::get();
    std::string reason;
    kj::Maybe<kj::Own<kj::NetworkAddress>> address;
    std::string const where = "unix:" + socket_path;
    ASSERT_TRUE(loop.await(loop.io().provider->getNetwork().parseAddress(where.c_str()), 3000,
                           address, reason));
    kj::Own<kj::ConnectionReceiver> listener;
    KJ_IF_MAYBE (a, address) {
        listener = (*a)->listen();
    }
    for (Forgery const& f : forgeries) {
        SCOPED_TRACE(f.name);
        int opens = 0;
        kj::Own<kj::AsyncIoStream> stream;
        kj::Own<capnp::TwoPartyClient> rpc;
        auto accepted = listener->accept()
                            .then([&](kj::Own<kj::AsyncIoStream>&& s) {
                                stream = kj::mv(s);
                                rpc = kj::heap<capnp::TwoPartyClient>(
                                    *stream, kj::heap<Lying_gate>(f.forge, opens),
                                    capnp::rpc::twoparty::Side::SERVER);
                            })
                            .eagerlyEvaluate(nullptr);
        std::size_t const before = file_lines().size();
        pid_t pid = spawn({"--secret", secret_file, "--connect-only", "--timeout", "2000"}, false,
                          socket_path);
        EXPECT_TRUE(reap(pid, 5000));
        bool const genuine = std::string(f.name) == "the right proof";
        EXPECT_EQ(opens, genuine ? 1 : 0);
        std::vector<std::string> const lines = file_lines();
        ASSERT_GT(lines.size(), before);
        if (!genuine) {
            EXPECT_THAT(lines.back(), HasSubstr("R connect 792f00a4 792f001d"));
        }
        rpc = nullptr;
        stream = nullptr;
    }
}

// Who is at the other end of a Unix socket: another user's processes, as nobody/nogroup.
uid_t const OTHER_USER = 65534;
gid_t const OTHER_GROUP = 65534;

void become_other_user() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GROUP) != 0 || ::setuid(OTHER_USER) != 0)
        chd_test::end_child(126);
}

TEST_F(Ipc_test, AUnixSocketServesOnlyItsOwnUserAndTheAllowedGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a peer as another user needs root";
    // The other user may reach the test's files and, by a mistake of its mode, the socket: the
    // check of the peer's credentials still holds.
    ::chmod(dir.c_str(), 0711);
    ::chmod(log_file.c_str(), 0666);
    start();
    client("A", 1, 1);
    // The team's group is this process's (root's): the peer is a member besides its own group,
    // and allows it in turn.
    in_child = [] {
        gid_t const team = 0;
        if (::setgroups(1, &team) != 0 || ::setgid(OTHER_GROUP) != 0 || ::setuid(OTHER_USER) != 0)
            chd_test::end_child(126);
    };
    struct Case {
        long allowed_gid;
        bool admitted;
    };
    for (Case const c : {Case{-1, false}, Case{1, false}, Case{0, true}}) {
        SCOPED_TRACE(c.allowed_gid);
        server.reset();
        options.allowed_gid = c.allowed_gid;
        server = std::make_unique<Chd_ipc_server>();
        Core_status status;
        ASSERT_TRUE(server->listen(options, status));
        ::chmod(socket_path.c_str(), 0666);
        long const before = server->refused_count();
        pid_t pid =
            spawn({"--client", "B:1:1", "--timeout", "1000", "--allow-group", "0"}, false);
        if (c.admitted) {
            EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->slave_count() == 1; }, 5000));
            continue;
        }
        EXPECT_TRUE(reap(pid, 5000));
        EXPECT_TRUE(
            Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, 5000));
        Core_status const& why = server->last_refusal();
        ASSERT_EQ(why.count(), 1);
        EXPECT_EQ(why.code(), CHD_IPC_PEER_REFUSED);
        EXPECT_EQ(why.arg_text(0, 1), std::to_string(OTHER_USER));
        EXPECT_EQ(server->slave_count(), 0);
    }
    Core_status status;
    change_delay(3, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));  // the admitted peer took part
}

TEST_F(Ipc_test, AToolTalksOnlyToAMasterOfItsOwnUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a listener as another user needs root";
    // Another user's process listens where the tool looks for its master.
    std::string const theirs = dir + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), OTHER_USER, OTHER_GROUP), 0);
    ::chmod(dir.c_str(), 0711);
    std::string const path = theirs + "/master.sock";
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        become_other_user();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        bool const up = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                        ::chmod(path.c_str(), 0666) == 0 && ::listen(fd, 8) == 0;
        char byte = up ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1);  // until the test is done
        chd_test::end_child(0);
    }
    children.push_back(pid);
    ::close(ready[1]);
    ::close(hold[0]);
    char up = 0;
    ASSERT_EQ(::read(ready[0], &up, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(up, 'y');
    options.address = path;
    options.timeout_ms = 300;
    for (long const allowed : {-1L, static_cast<long>(OTHER_GROUP)}) {
        SCOPED_TRACE(allowed);
        options.allowed_gid = allowed;
        Core_status status;
        Chd_ipc_remote* link = Chd_ipc_remote::connect(nullptr, "t", false, options, status);
        EXPECT_EQ(link, nullptr);
        delete link;
        ASSERT_EQ(status.count(), 2);
        if (allowed < 0) {
            EXPECT_EQ(status.code(1), CHD_IPC_PEER_REFUSED);
            EXPECT_EQ(status.arg_text(1, 0), "unix:" + path);
            EXPECT_EQ(status.arg_text(1, 1), std::to_string(OTHER_USER));
        } else {
            // Let through, it answers nothing: the tool waits for it no longer than its timeout.
            EXPECT_EQ(status.code(1), CHD_IPC_CONNECT_FAILED);
        }
    }
    ::close(hold[1]);
}

TEST_F(Ipc_test, TheDefaultSocketIsInAPrivateDirectory) {
    std::string const runtime = dir + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The variable is this process's; it is put back however the test ends.
    struct Saved_env {
        bool set;
        std::string value;
        ~Saved_env() {
            if (set)
                ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
        }
    } saved{std::getenv("XDG_RUNTIME_DIR") != nullptr,
            std::getenv("XDG_RUNTIME_DIR") == nullptr ? "" : std::getenv("XDG_RUNTIME_DIR")};
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    options.address.clear();
    start();
    std::string const chd_dir = runtime + "/chd";
    EXPECT_EQ(server->address(), "unix:" + chd_dir + "/master.sock");
    struct stat st;
    ASSERT_EQ(::stat(chd_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    client("A", 1, 1);
    spawn({"--client", "B:1:1"}, true, "");
    EXPECT_EQ(server->slave_count(), 1);
    server.reset();
    // A directory others may use, or another user's, is refused, not used.
    std::vector<std::pair<char const*, std::function<void()>>> const unsafe = {
        {"open to others", [&] { ::chmod(chd_dir.c_str(), 0755); }},
        {"another user's",
         [&] {
             ::chmod(chd_dir.c_str(), 0700);
             ASSERT_EQ(::chown(chd_dir.c_str(), OTHER_USER, OTHER_GROUP), 0);
         }},
    };
    for (auto const& [name, make] : unsafe) {
        SCOPED_TRACE(name);
        if (std::string(name) == "another user's" && ::geteuid() != 0)
            continue;
        make();
        Chd_ipc_server s;
        Core_status status;
        EXPECT_FALSE(s.listen(options, status));
        ASSERT_EQ(status.count(), 2);
        EXPECT_EQ(status.code(1), CHD_IPC_BAD_SOCKET_DIR);
        EXPECT_EQ(status.arg_text(1, 0), chd_dir);
    }
}

TEST_F(Ipc_test, PlainTcpOnEveryInterfaceNeedsToBeAllowedAndIsAnnounced) {
    std::string const secret = secret_file_of("secret", "correct horse battery staple");
    options.secret_file = secret;
    options.address = "tcp:0.0.0.0:0";
    {
        Chd_ipc_server s;
        Core_status status;
        EXPECT_FALSE(s.listen(options, status));
        ASSERT_EQ(status.count(), 2);
        EXPECT_EQ(status.code(1), CHD_IPC_PLAIN_TCP_REFUSED);
        // A tool refuses before it sends anything.
        Core_status refused;
        options.address = "tcp:0.0.0.0:1";
        EXPECT_EQ(Chd_ipc_remote::connect(nullptr, "t", false, options, refused), nullptr);
        ASSERT_EQ(refused.count(), 2);
        EXPECT_EQ(refused.code(1), CHD_IPC_PLAIN_TCP_REFUSED);
    }
    options.address = "tcp:0.0.0.0:0";
    options.allow_plain_tcp = true;
    Chd_ipc_server s;
    Core_status status;
    bool listening = false;
    std::string const out = capture_of(Std_capture::OUT, [&] { listening = s.listen(options, status); });
    EXPECT_TRUE(listening);
    EXPECT_EQ(out, "CHD: warning: the link at " + s.address() +
                       " is plain TCP: the design crosses the network unencrypted\n");
    // Loopback needs no leave and prints nothing.
    options.address = "tcp:127.0.0.1:0";
    options.allow_plain_tcp = false;
    Chd_ipc_server local;
    EXPECT_EQ(capture_of(Std_capture::OUT, [&] { EXPECT_TRUE(local.listen(options, status)); }), "");
}

// The link under TLS: certificates made here, for this test only.
class Ipc_tls_test : public Ipc_test {
  protected:
    void SetUp() override {
        Ipc_test::SetUp();
        team = std::make_unique<tls_test::Authority>(dir, "team");
        other = std::make_unique<tls_test::Authority>(dir, "other");
        master_id = team->issue("master", {"IP:127.0.0.1", "DNS:localhost", "IP:192.0.2.1"});
        tool_id = team->issue("tool", {"DNS:tool.example"});
        options.address = "tls:127.0.0.1:0";
        trust(options, master_id, team->file());
    }
    static void trust(Chd_ipc_options& o, tls_test::Identity const& id, std::string const& ca,
                      std::string const& pin = "") {
        o.tls_certificate = id.cert;
        o.tls_key = id.key;
        o.tls_ca_file = ca;
        o.tls_peer_fingerprint = pin;
    }
    // The helper's arguments for a tool presenting id and trusting ca (and pin).
    static std::vector<std::string> tool_args(tls_test::Identity const& id, std::string const& ca,
                                              std::string const& pin = "") {
        std::vector<std::string> args = {"--tls", "cert=" + id.cert, "--tls", "key=" + id.key};
        if (!ca.empty())
            args.insert(args.end(), {"--tls", "ca=" + ca});
        if (!pin.empty())
            args.insert(args.end(), {"--tls", "pin=" + pin});
        return args;
    }
    // A new server on o, for the master's process made by start().
    void relisten(Chd_ipc_options const& o) {
        server.reset();
        server = std::make_unique<Chd_ipc_server>();
        Core_status status;
        ASSERT_TRUE(server->listen(o, status)) << status.arg_text(1, 0) << ": " << status.arg_text(1, 1);
    }
    int server_port() const {
        std::string const& a = server->address();
        return std::atoi(a.substr(a.rfind(':') + 1).c_str());
    }
    std::string last_connect_line() const {
        std::string last;
        for (auto const& l : file_lines())
            if (l.rfind("R connect", 0) == 0)
                last = l;
        return last;
    }

    std::unique_ptr<tls_test::Authority> team, other;
    tls_test::Identity master_id, tool_id;
};

// A TLS client that presents no certificate at all; what OpenSSL reports once the server has
// answered.
std::string attempt_without_certificate(int port, std::string const& ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string result = "connected";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        int r = SSL_connect(ssl);
        char byte = 0;
        if (r == 1)
            r = SSL_read(ssl, &byte, 1);  // under TLS 1.3 the refusal follows the handshake
        unsigned long const e = ERR_get_error();
        result = r > 0 ? "read a byte" : e == 0 ? "closed" : ERR_reason_error_string(e);
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return result;
}

TEST_F(Ipc_tls_test, EachSideRefusesAPeerItDoesNotTrustAndTheServerServesOn) {
    start();
    client("A", 1, 1);
    tls_test::Identity const self_signed =
        tls_test::Authority::self_signed(dir, "selfsigned", {"DNS:tool.example"});
    tls_test::Identity const foreign = other->issue("foreign", {"DNS:tool.example"});
    tls_test::Identity const expired = team->issue("expired", {"DNS:tool.example"}, -30, -1);
    tls_test::Identity const foreign_master = other->issue("foreign_master", {"IP:127.0.0.1"});
    tls_test::Identity const misnamed_master = team->issue("misnamed", {"DNS:elsewhere.example"});
    struct Refusal {
        char const* name;
        std::function<void(Chd_ipc_options&)> master;  // changes to the master's options
        std::vector<std::string> tool;                 // the tool's arguments
        char const* tool_reason;                       // in the tool's coded error
        char const* server_reason;                     // in the server's last refusal
    };
    std::vector<Refusal> const refusals = {
        {"a tool with a self-signed certificate", nullptr, tool_args(self_signed, team->file()),
         "refused the handshake", "self-signed certificate"},
        {"a tool with a certificate from another CA", nullptr, tool_args(foreign, team->file()),
         "refused the handshake", "unable to get local issuer certificate"},
        {"a tool with an expired certificate", nullptr, tool_args(expired, team->file()),
         "certificate expired", "certificate has expired"},
        {"a tool that is not the pinned one",
         [&](Chd_ipc_options& o) { trust(o, master_id, "", foreign.fingerprint); },
         tool_args(tool_id, team->file()), "refused the handshake",
         "not the one whose fingerprint is pinned"},
        {"a master with a certificate from another CA",
         [&](Chd_ipc_options& o) { trust(o, foreign_master, team->file()); },
         tool_args(tool_id, team->file()), "unable to get local issuer certificate",
         "refused the handshake"},
        {"a master whose certificate names another host",
         [&](Chd_ipc_options& o) { trust(o, misnamed_master, team->file()); },
         tool_args(tool_id, team->file()), "IP address mismatch", "refused the handshake"},
        {"a master that is not the pinned one", nullptr,
         tool_args(tool_id, "", foreign_master.fingerprint),
         "not the one whose fingerprint is pinned", "refused the handshake"},
    };
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.name);
        Chd_ipc_options o = options;
        if (r.master)
            r.master(o);
        relisten(o);
        long const before = server->refused_count();
        std::vector<std::string> args = r.tool;
        args.insert(args.end(), {"--connect-only", "--timeout", "3000"});
        pid_t pid = spawn(args, false);
        EXPECT_TRUE(reap(pid, 5000));
        std::string const line = last_connect_line();
        EXPECT_THAT(line, HasSubstr("R connect 792f00c0 792f001d " + server->address() + " | "));
        EXPECT_THAT(line, HasSubstr(r.tool_reason));
        EXPECT_TRUE(
            Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, 5000));
        Core_status const& why = server->last_refusal();
        ASSERT_EQ(why.count(), 1);
        EXPECT_EQ(why.code(), CHD_IPC_TLS_REFUSED);
        EXPECT_THAT(why.arg_text(0, 1), HasSubstr(r.server_reason));
        EXPECT_EQ(server->slave_count(), 0);
    }
    // A tool with no certificate at all.
    relisten(options);
    long const before = server->refused_count();
    std::atomic<bool> done{false};
    std::string seen;
    std::thread attempt([&] {
        seen = attempt_without_certificate(server_port(), team->file());
        done = true;
    });
    EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return done.load(); }, 10000));
    attempt.join();
    EXPECT_THAT(seen, HasSubstr("certificate required"));
    EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, 5000));
    EXPECT_EQ(server->last_refusal().code(), CHD_IPC_TLS_REFUSED);
    EXPECT_THAT(server->last_refusal().arg_text(0, 1), HasSubstr("presented no certificate"));
    EXPECT_FALSE(has_line("A "));  // nothing reached a distributor

    // The server serves good peers: by CA, and by pinned fingerprints both ways.
    spawn(tool_args(tool_id, team->file()));
    Chd_ipc_options pinned = options;
    trust(pinned, master_id, "", tool_id.fingerprint);
    Chd_ipc_server second;
    Core_status status;
    ASSERT_TRUE(second.listen(pinned, status));
    spawn(tool_args(tool_id, "", master_id.fingerprint), false, second.address());
    EXPECT_TRUE(Chd_ipc_loop::run_until(
        [&] { return server->slave_count() + second.slave_count() == 2; }, 5000));
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd value /U1 DELAY"));
    EXPECT_TRUE(Chd_ipc_loop::run_until(
        [&] {
            long n = 0;
            for (auto const& l : file_lines()) n += l == "R value /U1 DELAY 8" ? 1 : 0;
            return n == 2;
        },
        5000));
}

TEST_F(Ipc_tls_test, TheSharedSecretCanBeAskedForUnderTlsToo) {
    std::string const secret = secret_file_of("secret", "correct horse battery staple");
    std::string const wrong = secret_file_of("wrong", "incorrect horse battery staple");
    options.secret_file = secret;
    start();
    client("A", 1, 1);
    std::vector<std::string> args = tool_args(tool_id, team->file());
    std::vector<std::string> bad = args;
    bad.insert(bad.end(), {"--secret", wrong, "--connect-only"});
    EXPECT_TRUE(reap(spawn(bad, false), 5000));
    EXPECT_THAT(last_connect_line(), HasSubstr("R connect 792f00a4 792f001d"));
    args.insert(args.end(), {"--secret", secret, "--client", "B:1:1"});
    spawn(args);
    Core_status status;
    change_delay(8, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_TRUE(has_line("B post_notify /U1 DELAY"));
}

// What crosses the wire, read by a relay between the tool and the master: in plain TCP the
// design's names, under TLS none of them.
TEST_F(Ipc_tls_test, NoNameOfTheDesignCrossesTheWireUnderTls) {
    std::string const secret = secret_file_of("secret", "correct horse battery staple");
    start();
    client("A", 1, 1);
    // The edits' property names and a value; under TLS nothing of the design at all.
    std::vector<std::string> const edited = {"DELAY", "LABEL", "telltale"};
    std::vector<std::string> const design = {"DELAY", "LABEL", "telltale", "INV_P", "board",
                                             "CAP", "TECH"};
    for (bool const tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain tcp");
        Chd_ipc_options o = options;
        if (!tls) {
            o.address = "tcp:127.0.0.1:0";
            o.secret_file = secret;
        }
        relisten(o);
        ASSERT_EQ(::ftruncate(log_fd, 0), 0);
        std::string up, down;
        {
            Recording_relay relay(server_port());
            std::string const at = (tls ? "tls:" : "tcp:") + relay.address().substr(4);
            std::vector<std::string> args =
                tls ? tool_args(tool_id, team->file())
                    : std::vector<std::string>{"--secret", secret};
            args.insert(args.end(), {"--client", "B:1:1"});
            pid_t pid = spawn(args, true, at);
            Core_status status;
            change_delay(8, status);
            EXPECT_TRUE(status.empty()) << std::hex << status.code();
            ASSERT_TRUE(command("change /U2 LABEL telltale", "R change ok"));
            server.reset();  // the tool goes with its master
            EXPECT_TRUE(reap(pid, 5000));
            up = relay.up();
            down = relay.down();
        }
        ASSERT_GT(up.size(), 100u);
        auto seen = [&](std::string const& name) {
            return up.find(name) != std::string::npos || down.find(name) != std::string::npos;
        };
        for (auto const& name : tls ? design : edited) EXPECT_EQ(seen(name), !tls) << name;
    }
}

// Settings that cannot make a TLS link are refused at listen and at connect, naming the file or
// the option, before anything is sent.
TEST_F(Ipc_tls_test, UnusableTlsSettingsAreRefusedWithWhatIsWrong) {
    std::string const open_key = dir + "/open.key";
    ASSERT_EQ(std::system(("cp '" + tool_id.key + "' '" + open_key + "'").c_str()), 0);
    ::chmod(open_key.c_str(), 0644);
    std::string const not_pem = dir + "/not.pem";
    std::ofstream(not_pem) << "no certificate here\n";
    struct Bad {
        char const* name;
        std::function<void(Chd_ipc_options&)> spoil;
        std::string named;  // the first argument of the code
    };
    std::vector<Bad> const bad = {
        {"no certificate", [](Chd_ipc_options& o) { o.tls_certificate.clear(); }, "tls_certificate"},
        {"no key", [](Chd_ipc_options& o) { o.tls_key.clear(); }, "tls_key"},
        {"nothing to trust", [](Chd_ipc_options& o) { o.tls_ca_file.clear(); }, "tls_ca_file"},
        {"a key others may read", [&](Chd_ipc_options& o) { o.tls_key = open_key; }, open_key},
        {"the key of another certificate", [&](Chd_ipc_options& o) { o.tls_key = tool_id.key; },
         tool_id.key},
        {"a certificate file without one", [&](Chd_ipc_options& o) { o.tls_certificate = not_pem; },
         not_pem},
        {"a CA file without one", [&](Chd_ipc_options& o) { o.tls_ca_file = not_pem; }, not_pem},
        {"a fingerprint that is none",
         [](Chd_ipc_options& o) { o.tls_peer_fingerprint = "SHA256:12:34"; },
         "tls_peer_fingerprint"},
    };
    for (Bad const& b : bad) {
        SCOPED_TRACE(b.name);
        Chd_ipc_options o = options;
        b.spoil(o);
        Chd_ipc_server s;
        Core_status status;
        EXPECT_FALSE(s.listen(o, status));
        ASSERT_EQ(status.count(), 2);
        EXPECT_EQ(status.code(1), CHD_IPC_BAD_TLS_SETTING);
        EXPECT_EQ(status.arg_text(1, 0), b.named);
        Core_status tool_status;
        o.address = "tls:127.0.0.1:1";
        EXPECT_EQ(Chd_ipc_remote::connect(nullptr, "t", false, o, tool_status), nullptr);
        ASSERT_EQ(tool_status.count(), 2);
        EXPECT_EQ(tool_status.code(1), CHD_IPC_BAD_TLS_SETTING);
    }
}

// Bytes that are no TLS on a TLS port end that connection with OpenSSL's reason; the server
// serves on.
TEST_F(Ipc_tls_test, GarbageOnATlsPortIsRefusedWithoutHarm) {
    start();
    client("A", 1, 1);
    for (std::string junk : {std::string("\xff\xff\xff\x7f garbage that is no message"),
                             std::string(4096, '\x16'), std::string("\0\0\0\0\x10\0\0\0", 8)}) {
        long const before = server->refused_count();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(server_port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(junk.size()));
        EXPECT_TRUE(
            Chd_ipc_loop::run_until([&] { return server->refused_count() > before; }, 5000));
        EXPECT_EQ(server->last_refusal().code(), CHD_IPC_TLS_REFUSED);
        ::close(fd);
    }
    EXPECT_FALSE(has_line("A "));
    spawn(tool_args(tool_id, team->file()));
    Core_status status;
    change_delay(9, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
}

// Someone on the wire who alters a byte of an open TLS connection takes nothing over: the
// record fails its check, the master loses that link with OpenSSL's reason and serves on.
TEST_F(Ipc_tls_test, AnAlteredRecordEndsTheConnectionNotTheSession) {
    start();
    client("A", 1, 1);
    Recording_relay relay(server_port());
    std::vector<std::string> args = tool_args(tool_id, team->file());
    args.insert(args.end(), {"--client", "B:1:1"});
    spawn(args, true, "tls:" + relay.address().substr(4));
    ASSERT_TRUE(command("change /U2 LABEL before", "R change ok"));
    relay.corrupt_next_up();
    std::string out;
    out = capture_of(Std_capture::OUT, [&] {
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd change /U2 LABEL after"));
        EXPECT_TRUE(Chd_ipc_loop::run_until([&] { return server->slave_count() == 0; }, 5000));
    });
    EXPECT_THAT(out, HasSubstr("CHD: lost the link \"r\""));
    EXPECT_THAT(out, HasSubstr("bad record mac"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "before");
    Core_status status;
    change_delay(7, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation("/U1", "DELAY"), "7");
}

// Two machines: the master's process in one network namespace, the tool in another, joined by a
// veth pair with addresses of the test's own; the link crosses it under TLS.
TEST_F(Ipc_tls_test, TwoMachinesJoinedByAVethPair) {
    std::string const tag = std::to_string(::getpid());
    std::string const ns_master = "chd-m-" + tag, ns_tool = "chd-t-" + tag;
    std::string const veth_master = "chdm" + tag, veth_tool = "chdt" + tag;
    auto sh = [](std::string const& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    bool const made =
        sh("ip netns add " + ns_master) && sh("ip netns add " + ns_tool) &&
        sh("ip link add " + veth_master + " type veth peer name " + veth_tool) &&
        sh("ip link set " + veth_master + " netns " + ns_master) &&
        sh("ip link set " + veth_tool + " netns " + ns_tool) &&
        sh("ip -n " + ns_master + " addr add 192.0.2.1/24 dev " + veth_master) &&
        sh("ip -n " + ns_tool + " addr add 192.0.2.2/24 dev " + veth_tool) &&
        sh("ip -n " + ns_master + " link set " + veth_master + " up") &&
        sh("ip -n " + ns_tool + " link set " + veth_tool + " up") &&
        sh("ip -n " + ns_master + " link set lo up");
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        sh("ip netns del " + ns_master);
        sh("ip netns del " + ns_tool);
    }};
    if (!made)
        GTEST_SKIP() << "network namespaces cannot be made here (needs root and ip netns); "
                        "the two-machine session is not run";
    // The server's socket is made inside the master's namespace, then this process goes back.
    int const home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int const away = ::open(("/run/netns/" + ns_master).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(away, 0);
    options.address = "tls:192.0.2.1:0";
    master = std::make_unique<Chd_master>(vpt);
    make_local();
    ASSERT_EQ(::setns(away, CLONE_NEWNET), 0);
    server = std::make_unique<Chd_ipc_server>();
    Core_status status;
    bool const listening = server->listen(options, status);
    ASSERT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(home);
    ::close(away);
    ASSERT_TRUE(listening) << status.arg_text(1, 1);
    client("A", 1, 1);
    // The tool runs in the other namespace, where only the veth pair leads to the master.
    in_child = [ns_tool] {
        int fd = ::open(("/run/netns/" + ns_tool).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            chd_test::end_child(125);
    };
    std::vector<std::string> args = tool_args(tool_id, team->file());
    args.insert(args.end(), {"--client", "B:1:1"});
    pid_t pid = spawn(args);
    EXPECT_EQ(server->slave_count(), 1);
    change_delay(6.5, status);
    EXPECT_TRUE(status.empty()) << std::hex << status.code();
    EXPECT_EQ(annotation("/U1", "DELAY"), "6.5");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY 6.5"));
    ASSERT_TRUE(command("change /U2 LABEL remote", "R change ok"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "remote");
    EXPECT_TRUE(has_line("A post_notify /U2 LABEL"));
    // The peer is the other machine's address.
    for (auto const& l : file_lines()) {
        if (l.rfind("R connect", 0) == 0) {
            EXPECT_THAT(l, HasSubstr("R connect ok"));
        }
    }
    server.reset();
    EXPECT_TRUE(reap(pid, 5000));
}

// The team: this process (the master's, with a tool of its own) and several tool processes
// change the design at random, overlapping moments: changes held open while others run, changes
// of this process's tool while it answers the others, saves, model reloads, connects and
// disconnects of a manager, deletion notices, status queue calls; meanwhile tools are killed
// (SIGKILL) or stopped past the timeout (SIGSTOP) from a callback of a random phase of any of
// these (also between their pre-notification and the install), or just before this process
// collects the status queues. After every round every survivor's design
// equals this process's, and every client of every survivor has been told of exactly the
// edits that were installed. Seeded and bounded: CHD_TEAM_SEED and CHD_TEAM_SECONDS
// (docs/processes.md says how to run it long).
namespace {

long env_long(char const* name, long fallback) {
    char const* v = std::getenv(name);
    return v == nullptr || *v == 0 ? fallback : std::atol(v);
}

}  // namespace

TEST_F(Ipc_test, ATeamStaysEqualWhateverItsToolsDoAndWhicheverDies) {
    long const seconds = env_long("CHD_TEAM_SECONDS", 3);
    unsigned long const seed = static_cast<unsigned long>(env_long("CHD_TEAM_SEED", 20270103));
    SCOPED_TRACE("CHD_TEAM_SEED=" + std::to_string(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    options.timeout_ms = 400;
    start(false);
    int const team = 4;
    std::vector<pid_t> pids;
    std::vector<bool> live(team, true);
    std::string const life = std::to_string(seconds + 60);
    for (int k = 0; k < team; ++k) {
        std::string const id = std::to_string(k);
        pids.push_back(spawn({"--id", id, "--client", "P" + id + "a:1:1", "--client",
                              "P" + id + "b:2:3", "--timeout", "5000", "--life", life},
                             false));
        ASSERT_TRUE(Chd_ipc_loop::run_until(
            [&] { return server->slave_count() == k + 1 && has_line("R " + id + " ready"); },
            5000));
    }
    // Notified after every tool: its callbacks can hit a tool that was pre-notified and not yet
    // told to install.
    make_local();
    Recording_client& a = client("A", 1, 1);
    struct Loss {
        std::string phase;  // the callback of A that strikes; empty: none armed
        int victim = -1;
        bool stop = false;
    } armed;
    std::vector<int> stopped;
    auto strike = [&armed, &pids, &live, &stopped](std::string const& phase) {
        if (armed.phase != phase)
            return;
        int const k = armed.victim;
        armed.phase.clear();
        ::kill(pids[k], armed.stop ? SIGSTOP : SIGKILL);
        int st = 0;
        ::waitpid(pids[k], &st, armed.stop ? WUNTRACED : 0);  // struck before going on
        live[k] = false;
        if (armed.stop)
            stopped.push_back(k);
        else
            pids[k] = -1;
    };
    char const* const phases[] = {"verify",          "pre_notify",        "post_notify",
                                  "verify_reload",   "pre_notify_reload", "post_notify_reload",
                                  "being_deleted",   "status_queue"};
    for (char const* phase : phases)
        a.on(phase, [strike, phase] { strike(phase); });
    auto notice = [&](std::string const& c) {
        tool->notify_being_deleted(Trov_id(Trov_id::UNKNOWN, 0, "cmd " + c));
    };
    auto survivors = [&] {
        std::vector<int> out;
        for (int k = 0; k < team; ++k)
            if (live[k])
                out.push_back(k);
        return out;
    };
    auto count = [&](std::string const& prefix) {
        long n = 0;
        for (auto const& l : file_lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };

    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int round = 0;
    int losses = 0;
    std::string struck;  // the phases armed, for the summary
    while (std::chrono::steady_clock::now() < end && !HasFailure()) {
        ++round;
        std::string const r = std::to_string(round);
        SCOPED_TRACE("round " + r);
        if (losses < team - 2 && pick(6) == 0) {
            std::vector<int> const s = survivors();
            armed.phase = phases[pick(static_cast<int>(std::size(phases)))];
            struck += " " + armed.phase;
            armed.victim = s[static_cast<std::size_t>(pick(static_cast<int>(s.size())))];
            armed.stop = pick(2) == 0;
            ++losses;
        }
        std::vector<int> opened;
        int const actions = 1 + pick(3);
        for (int i = 0; i < actions; ++i) {
            std::vector<int> const s = survivors();
            int const k = s[static_cast<std::size_t>(pick(static_cast<int>(s.size())))];
            std::string const at = "@" + std::to_string(k) + " ";
            std::string const v = r + "." + std::to_string(i + 1);
            switch (pick(12)) {
                case 0:
                    notice(at + "change /U1 DELAY " + v);
                    break;
                case 1:
                    notice(at + "change /U2 LABEL s" + v);
                    break;
                case 2:
                    if (std::find(opened.begin(), opened.end(), k) == opened.end()) {
                        notice(at + "open /U2 LABEL o" + v);
                        opened.push_back(k);
                    }
                    break;
                case 3:
                case 4: {
                    // This process's change, open while the others' operations run.
                    Core_status status;
                    tool->begin_change(status, 0, false);
                    tool->change(cursor_in(vpt, "/U1"),
                                 Orvo_prop::make_real("DELAY", std::atof(v.c_str()) + 1000), false,
                                 T::CHD_CHANGE_PROP, status, false, false);
                    Chd_ipc_loop::run_for(pick(40));
                    tool->end_change(status);
                    break;
                }
                case 5: {
                    Core_status status;
                    tool->save_vpt(false, status);
                    break;
                }
                case 6:
                    notice(at + "reload /H1 t" + v);
                    break;
                case 7:
                    notice(at + (pick(2) == 0 ? "connect" : "disconnect"));
                    break;
                case 8:
                    notice(at + "delete /U3");
                    break;
                case 9:
                    // A deletion notice of this process's tool.
                    tool->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 3, "/U3"));
                    break;
                case 10: {
                    char const* const calls[] = {"status", "queue", "clear"};
                    notice(at + calls[pick(3)]);
                    break;
                }
                default:
                    // This process's tool collects every queue, then clears them all.
                    strike("status_queue");
                    tool->status_queue();
                    if (pick(2) == 0)
                        tool->clear_status_queue();
                    break;
            }
            Chd_ipc_loop::run_for(pick(30));
        }
        for (int k : opened)
            notice("@" + std::to_string(k) + " close");
        armed.phase.clear();
        // Every survivor has done what it was asked (its commands run in order).
        for (int k : survivors()) {
            std::string const line = "R " + std::to_string(k) + " sync " + r;
            notice("@" + std::to_string(k) + " sync " + r);
            EXPECT_TRUE(wait_line(line, 20000)) << line;
        }
        // A stopped tool was dropped when it was next called; running again, it learns so and
        // ends.
        for (int k : stopped) {
            ::kill(pids[k], SIGCONT);
            EXPECT_TRUE(reap(pids[k], 10000)) << "tool " << k << " did not end";
            pids[k] = -1;
        }
        stopped.clear();
        EXPECT_EQ(server->slave_count(), static_cast<long>(survivors().size()));

        Orvo_valid_model__Ref const half = cursor_in(vpt, "/H1").level_model();
        std::string const mine = annotation("/U1", "DELAY") + " " + annotation("/U2", "LABEL") +
                                 " " + std::to_string(vpt->ba_mgr_count()) + " " +
                                 (half.null() ? std::string("-")
                                              : std::string(half->do_pathname().str()));
        long const told = count("A post_notify ");
        for (int k : survivors()) {
            std::string const id = std::to_string(k);
            notice("@" + id + " dump " + r);
            std::string const line = "R " + id + " dump " + r + " " + mine;
            EXPECT_TRUE(wait_line("R " + id + " dump " + r + " ", 20000));
            EXPECT_TRUE(has_line(line)) << "tool " << k << " differs from " << mine;
            EXPECT_EQ(count("P" + id + "a post_notify "), told) << "tool " << k;
            EXPECT_EQ(count("P" + id + "b post_notify "), told) << "tool " << k;
        }
    }
    EXPECT_GT(round, 0);
    std::cout << "team: " << round << " rounds, " << losses << " tools lost (armed in" << struck
              << "), " << count("A post_notify ") << " edits installed\n";
    for (int k : survivors())
        notice("@" + std::to_string(k) + " exit");
}
