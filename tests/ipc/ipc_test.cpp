// Operations across two processes: this test is the master's process (with a distributor of its
// own), the helper chd_ipc_test_peer the other tool. Both append their clients' lines to one log
// file as the calls happen, so the file is the transcript of the whole operation.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_lists.h"
#include "chd/chd_status_list.h"
#include "chd_test/session_fixture.h"
#include "chd_test/std_capture.h"
#include "ipc_design.h"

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
        server.reset();
        for (pid_t pid : children) {
            // Children end when the master's process goes; one that does not is stopped.
            if (!reap(pid, 3000)) {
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
    pid_t spawn(std::vector<std::string> args, bool wait_registered = true) {
        args.insert(args.begin(), {CHD_IPC_TEST_PEER, server ? server->address() : socket_path,
                                   log_file});
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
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
        int st = 0;
        bool ended = Chd_ipc_loop::run_until(
            [&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, ms);
        if (ended) {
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
        while (std::getline(in, line))
            lines.push_back(line);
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
    void change_delay(double value, Core_status& status) {
        change("/U1", "DELAY", Orvo_prop::make_real("DELAY", value), status);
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
};

// The same clients, all in this process: A on the first distributor, B and C on a second.
std::vector<std::string> one_process_transcript() {
    // Each viewpoint in a session of its own, as each process has its own.
    Pelk_store store2;
    Orvo_design_viewpoint__Ref v1, v2;
    {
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
        Recording_client a("A", &log, 1, 2);
        Chd_test_tool tool;
        auto d2 = std::make_unique<Chd_obj>(v2);
        new Chd_ipc(d2.get(), "r", false, true);
        Recording_client b("B", &log, 1, 2);
        Recording_client c("C", &log, 2, 1);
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
    v1.reset();
    v2.reset();
    return lines;
}

TEST_F(Ipc_test, PhaseOrderMatchesTheSameClientsInOneProcess) {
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

TEST_F(Ipc_test, AnEditInTheOtherProcessReachesBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1"});
    ASSERT_TRUE(command("change /U2 LABEL second", "R change ok"));
    EXPECT_EQ(annotation("/U2", "LABEL"), "second");
    EXPECT_TRUE(has_line("A pre_notify /U2 LABEL"));
    EXPECT_TRUE(has_line("A post_notify /U2 LABEL"));
    EXPECT_TRUE(has_line("B post_notify /U2 LABEL"));
    EXPECT_TRUE(command("value /U2 LABEL", "R value /U2 LABEL second"));
}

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

TEST_F(Ipc_test, APreNotificationFailureInTheOtherProcessRecoversBoth) {
    start();
    client("A", 1, 1);
    spawn({"--client", "B:1:1", "--fail-in", "B:pre_notify"});
    Core_status status;
    change_delay(7, status);
    EXPECT_EQ(codes(status), (std::vector<uint32_t>{ipc_test::OWN, CHD_PRE_NOTIFY_FAILED,
                                                    CHD_RECOVERY_DONE}));
    EXPECT_EQ(status.arg_text(1, 0), "B");
    EXPECT_TRUE(has_line("A recover_from_notify_error"));
    EXPECT_TRUE(has_line("B recover_from_notify_error"));
    EXPECT_EQ(annotation("/U1", "DELAY"), "-");
    EXPECT_TRUE(command("value /U1 DELAY", "R value /U1 DELAY -"));
}

}  // namespace
