// chd_demo_processes: two tools in two processes on one design, linked over a Unix socket.
//
// Usage: chd_demo_processes [design.dsn]   (default: the shipped examples/designs/cpu_board.dsn)
//
// The "editor" (this process) holds the master. It listens on a socket in a private directory
// and starts the "viewer", a second process (this program again) that loads the same design into
// a store of its own, builds its distributor and connects it. Each tool registers its clients
// with its own distributor. The session then shows: an edit made in the editor reaches both
// designs; an edit made in the viewer reaches both; a veto in the viewer stops an edit in both; a
// pre-notification failure in the viewer makes the clients of both processes recover; and the
// viewer killed in the middle of an operation leaves the editor running with a clear error.
// The editor tells the viewer what to do on its standard input and reads its answers from a
// pipe; both write their narrative to the terminal. Exit code: 0 when every check held.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_status_list.h"
#include "chd/chd_trace.h"
#include "chd/core/core.h"
#include "failing_client.h"
#include "logging_client.h"
#include "peer_process.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"
#include "vetoing_client.h"

#ifndef CHD_DEMO_DESIGN
// The fallback is relative, so it resolves only when the program runs from the directory that
// holds examples/. A build can define the macro beforehand to give another path.
#define CHD_DEMO_DESIGN "examples/designs/cpu_board.dsn"
#endif

namespace {

using T = Chd_client;

// setw applies to the next output alone, so the prefix is written first and the padding falls on
// the digits: 0x1A becomes "0x0000001A".
std::string hex_code(uint32_t code) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << code;
    return s.str();
}

// Code 0 is the message on top of the status. Counting down from the highest index therefore puts
// the deepest message first and the top one last. The index is signed so that the loop can end
// below zero. The viewer sends this text back in its replies, where an empty status reads "ok", so
// changing the format also changes what session() must compare with.
std::string codes_of(Core_status const& status) {
    if (status.empty())
        return "ok";
    std::string text;
    for (long i = status.count() - 1; i >= 0; --i)
        text += (text.empty() ? "" : " ") + hex_code(status.code(i));
    return text;
}

// Returns false only when the file cannot be opened. An empty file gives true and an empty text,
// which is left to the builder to judge.
bool read_file(std::string const& path, std::string& text) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// An unreadable file and a failed build both come back as a null reference, and the builder's
// messages are dropped with the local status. Callers test null() and must have a Pelk_store_scope
// open before the call, as viewer() and run() do.
Orvo_design_viewpoint__Ref load(std::string const& path) {
    std::string text;
    if (!read_file(path, text))
        return Orvo_design_viewpoint__Ref();
    Orvo_builder_options options;
    options.library = "/demo";
    Orvo_built_design built;
    Core_status status;
    if (!Orvo_builder(options).load(text, built, status))
        return Orvo_design_viewpoint__Ref();
    return built.viewpoint;
}

// The instance at path, or else the net.
Orvo_design_cursor at(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Core_status status;
    Orvo_design_cursor dc = vpt->hier_ref(path, status, Orvo_design_cursor::NULL_DC,
                                          Orvo_design_viewpoint::REF_INSTANCE);
    if (dc.is_valid())
        return dc;
    // Clears what the failed instance lookup left, so the net lookup starts with an empty status.
    // Its cursor is returned even if it is not valid either, and the messages stay local.
    status.reset();
    return vpt->hier_ref(path, status, Orvo_design_cursor::NULL_DC, Orvo_design_viewpoint::REF_NET);
}

// An edit of one annotation of the timing manager (index 0), from start to end.
void edit(Chd_client& tool, Orvo_design_viewpoint__Ref const& vpt, std::string const& path,
          std::string const& name, double value, Core_status& status) {
    // The three calls share one status, so it gathers the messages of the whole operation.
    // end_change is reached whatever change put there, which closes the operation that
    // begin_change opened.
    tool.begin_change(status, 0, false);
    tool.change(at(vpt, path), Orvo_prop::make_real(name, value), false, T::CHD_CHANGE_PROP, status,
                false, false);
    tool.end_change(status);
}

// Reads the value back from manager 0, the one edit() writes to, so a check sees what was really
// installed. A missing annotation gives "-", which simply fails a comparison with a number. The
// text is copied into the returned string before buf goes away.
std::string annotation(Orvo_design_viewpoint__Ref const& vpt, std::string const& path,
                       std::string const& name) {
    Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(Core_rstr(path), Orvo_prop_name(name));
    Core_sbuf buf;
    return p == nullptr ? "-" : p->value_text(buf).str();
}

// Writes every line it is given to the terminal behind a prefix, so that the two processes'
// lines can be told apart.
class Prefixing_buf : public std::streambuf {
  public:
    Prefixing_buf(std::streambuf* to, std::string prefix) : to_(to), prefix_(std::move(prefix)) {}

  protected:
    // No buffer is ever set up, so each character written to the stream arrives here. The prefix
    // waits for the first character of a line instead of following the newline: "a\nb\n" becomes
    // "viewer | a\nviewer | b\n", with no stray prefix at the end. For EOF there is nothing to
    // write, and 0 reports success.
    int overflow(int c) override {
        if (c == EOF)
            return 0;
        if (at_start_)
            to_->sputn(prefix_.data(), static_cast<std::streamsize>(prefix_.size()));
        at_start_ = c == '\n';
        to_->sputc(static_cast<char>(c));
        return c;
    }
    int sync() override { return to_->pubsync(); }

  private:
    // Not owned; the target buffer must outlive this object.
    std::streambuf* to_;
    std::string prefix_;
    bool at_start_ = true;
};

// --- the viewer --------------------------------------------------------------------------------

// The viewer's logging client, which can be told to die in its next post-notification.
class Mortal_logger : public Logging_client {
  public:
    using Logging_client::Logging_client;
    bool die_in_post = false;
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool point, CHD_CHANGE_TYPE change,
                     bool conn_change, Core_status& status) override {
        // Logs before the check, so the fatal notification still shows up in the narrative.
        Logging_client::post_notify(dc, old_prop, new_prop, point, change, conn_change, status);
        if (die_in_post) {
            // The flush by endl matters: SIGKILL runs no destructors or exit handlers, so text
            // still in a buffer would be lost.
            std::cout << "    (the viewer is killed now)" << std::endl;
            ::kill(::getpid(), SIGKILL);
        }
    }
};

// The TLS settings of one side, from a directory of certificates made as docs/processes.md shows:
// ca.crt, and NAME.crt with NAME.key for each side.
void use_tls(Chd_ipc_options& options, std::string const& dir, std::string const& name) {
    options.tls_certificate = dir + "/" + name + ".crt";
    options.tls_key = dir + "/" + name + ".key";
    options.tls_ca_file = dir + "/ca.crt";
}

int viewer(std::string const& socket, std::string const& design, std::string const& tls_dir,
           int reply_fd) {
    Prefixing_buf prefixed(std::cout.rdbuf(), "viewer | ");
    std::cout.rdbuf(&prefixed);
    chd_trace_name_process("viewer");  // its track, when CHD_TRACE traces the session
    auto reply = [reply_fd](std::string const& line) {
        std::string const text = line + "\n";
        if (::write(reply_fd, text.data(), text.size()) < 0)
            std::exit(3);
    };
    Pelk_store store;
    Pelk_store_scope scope(store);
    Orvo_design_viewpoint__Ref vpt = load(design);
    if (vpt.null())
        return 2;
    auto obj = std::make_unique<Chd_obj>(vpt);
    Chd_ipc_options options;
    options.address = socket;
    options.timeout_ms = 5000;
    if (!tls_dir.empty())
        use_tls(options, tls_dir, "viewer");
    Core_status status;
    Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "viewer", false, options, status);
    if (link == nullptr) {
        reply("connect " + codes_of(status));
        return 1;
    }
    Chd_client tool(0, 0, "viewer tool");
    Mortal_logger logger(1, 1, "viewer-log", std::cout);
    Vetoing_client guard(0, 0, "viewer-guard", "DELAY", 0.1, 1.0, std::cout);
    Failing_client exporter(2, 0, "viewer-export", "FREQ", std::cout);
    std::cout << "connected to the editor at " << link->peer_address() << std::endl;
    reply("ready");
    Peer_commands commands;
    while (link->connected()) {
        Chd_ipc_loop::run_for(20);
        std::vector<std::string> lines;
        if (!commands.take(lines))
            break;
        for (std::string const& line : lines) {
            std::istringstream cmd(line);
            std::string verb, path, name;
            double value = 0;
            cmd >> verb;
            if (verb == "edit" && (cmd >> path >> name >> value)) {
                Core_status st;
                std::cout << "edits " << path << " " << name << " -> " << value << std::endl;
                edit(tool, vpt, path, name, value, st);
                reply("status " + codes_of(st));
            } else if (verb == "value" && (cmd >> path >> name)) {
                reply("value " + annotation(vpt, path, name));
            } else if (verb == "recoveries") {
                reply("recoveries " + std::to_string(logger.recoveries()));
            } else if (verb == "die-in-post") {
                logger.die_in_post = true;
                reply("armed");
            } else if (verb == "exit") {
                reply("bye");
                return 0;
            }
        }
    }
    std::cout << "the editor is gone" << std::endl;
    return 0;
}

// --- the editor --------------------------------------------------------------------------------

class Editor_session {
  public:
    // tls_dir: where the certificates are, to link the two processes over TLS on loopback; empty:
    // a Unix socket.
    Editor_session(std::string design, std::string tls_dir)
        : design_(std::move(design)), tls_dir_(std::move(tls_dir)) {}

    int run(char const* self) {
        chd_trace_name_process("editor");
        char dir_template[] = "/tmp/chd_demo_XXXXXX";
        if (::mkdtemp(dir_template) == nullptr)
            return 2;
        dir_ = dir_template;
        socket_ = dir_ + "/editor.sock";
        Pelk_store store;
        Pelk_store_scope scope(store);
        vpt_ = load(design_);
        if (vpt_.null()) {
            std::cout << "the design " << design_ << " could not be loaded" << std::endl;
            return 2;
        }
        int const result = session(self);
        ::rmdir(dir_.c_str());
        return result;
    }

  private:
    void heading(std::string const& title, std::string const& what) {
        std::cout << "\n== " << title << "\n   " << what << "\n" << std::endl;
    }
    // A failed check is counted and the session goes on, so one run shows all deviations; the
    // count decides the exit code.
    void expect(bool held, std::string const& what) {
        std::cout << (held ? "  [ok] " : "  [UNEXPECTED] ") << what << std::endl;
        failed_ += held ? 0 : 1;
    }
    void report(Core_status const& status) {
        std::cout << "  editor status: " << codes_of(status) << std::endl;
        if (status.holds_error()) {
            // Flushing around the report keeps the order readable, since the codes go to cout and
            // the report's text may go to cerr.
            std::cout.flush();
            obj_->report(status);
            std::cerr.flush();
        }
    }

    bool start_viewer(char const* self) {
        return peer_.start(self, {"--viewer", socket_, design_, tls_dir_}, 10000);
    }
    // Sends a command to the viewer and waits for its answer, answering the viewer's calls
    // meanwhile.
    std::string ask(std::string const& command) { return peer_.ask(command, 10000); }

    int session(char const* self) {
        if (!tls_dir_.empty())
            socket_ = "tls:127.0.0.1:0";
        heading("Set-up", tls_dir_.empty()
                              ? "The editor holds the master and listens on " + socket_ +
                                    " (mode 0600); the viewer connects its own distributor."
                              : "The editor holds the master and listens for TLS on loopback; "
                                "both sides present a certificate of the demo's CA.");
        Chd_master master(vpt_);
        obj_ = std::make_unique<Chd_obj>(vpt_);
        new Chd_ipc(obj_.get(), "editor", false, true);  // owned by the distributor
        Chd_client tool(0, 0, "editor tool");
        Logging_client logger(1, 1, "editor-log", std::cout);
        Chd_ipc_server server;
        Chd_ipc_options options;
        options.address = socket_;
        options.timeout_ms = 5000;
        if (!tls_dir_.empty())
            use_tls(options, tls_dir_, "editor");
        Core_status status;
        if (!server.listen(options, status)) {
            report(status);
            return 1;
        }
        socket_ = server.address();  // with the port chosen
        if (!tls_dir_.empty())
            std::cout << "the editor listens at " << socket_ << std::endl;
        expect(start_viewer(self), "the viewer started and connected");
        expect(server.slave_count() == 1, "the master's slave list holds the viewer's distributor");

        heading("An edit in the editor",
                "/CLK1/U1 DELAY 0.45 -> 0.5: every client of both "
                "processes is asked and told; both designs change.");
        status.reset();
        edit(tool, vpt_, "/CLK1/U1", "DELAY", 0.5, status);
        report(status);
        expect(status.empty(), "the edit succeeded");
        expect(annotation(vpt_, "/CLK1/U1", "DELAY") == "0.5", "the editor's design holds 0.5");
        expect(ask("value /CLK1/U1 DELAY") == "value 0.5", "the viewer's design holds 0.5");

        heading("An edit in the viewer", "/CLK1/U2 DELAY -> 0.42, made by the viewer's tool.");
        expect(ask("edit /CLK1/U2 DELAY 0.42") == "status ok", "the viewer's edit succeeded");
        expect(annotation(vpt_, "/CLK1/U2", "DELAY") == "0.42", "the editor's design holds 0.42");
        expect(ask("value /CLK1/U2 DELAY") == "value 0.42", "the viewer's design holds 0.42");

        heading("A veto in the viewer",
                "/CLK1/U1 DELAY -> 5: the viewer's guard rejects delays "
                "outside 0.1 .. 1.0; nothing changes anywhere.");
        status.reset();
        edit(tool, vpt_, "/CLK1/U1", "DELAY", 5.0, status);
        report(status);
        expect(status.code() == CHD_CHANGE_REJECTED && status.arg_text(0, 1) == "viewer-guard",
               "rejected by viewer-guard (" + hex_code(CHD_CHANGE_REJECTED) + ")");
        expect(annotation(vpt_, "/CLK1/U1", "DELAY") == "0.5", "the editor's design still 0.5");
        expect(ask("value /CLK1/U1 DELAY") == "value 0.5", "the viewer's design still 0.5");

        heading("A pre-notification failure in the viewer",
                "/SYSCLK FREQ -> 50e6: the viewer's exporter cannot follow; every client of both "
                "processes recovers.");
        long const before = logger.recoveries();
        status.reset();
        edit(tool, vpt_, "/SYSCLK", "FREQ", 50e6, status);
        report(status);
        expect(status.code() == CHD_RECOVERY_DONE,
               "the error recovery succeeded (" + hex_code(CHD_RECOVERY_DONE) + " on top)");
        expect(logger.recoveries() == before + 1, "the editor's logger recovered");
        expect(ask("recoveries") == "recoveries 1", "the viewer's logger recovered");

        heading("The viewer killed mid-operation",
                "/CLK1/U1 DELAY -> 0.6; the viewer dies in its post-notification. The edit was "
                "installed everywhere, so the operation ends done; the editor's status queue "
                "says which peer left, and the editor goes on alone.");
        expect(ask("die-in-post") == "armed", "the viewer will die in its next post-notification");
        status.reset();
        edit(tool, vpt_, "/CLK1/U1", "DELAY", 0.6, status);
        report(status);
        Chd_status_list* left = tool.status_queue();
        Core_status const* note = nullptr;
        Core_slist_scanner scan(left);
        while (left != nullptr && scan.next()) {
            auto const* st = static_cast<Core_status const*>(scan.curr());
            if (st->code() == CHD_PEER_LEFT)
                note = st;
        }
        expect(status.empty() && annotation(vpt_, "/CLK1/U1", "DELAY") == "0.6",
               "the operation ended done: DELAY is 0.6");
        expect(note != nullptr && note->code() == CHD_PEER_LEFT && note->code(1) == CHD_IPC_LINK_LOST,
               "the status queue holds " + hex_code(CHD_PEER_LEFT) + " over " +
                   hex_code(CHD_IPC_LINK_LOST) + " (the viewer's address)");
        tool.clear_status_queue();
        int code = 0;
        ::waitpid(peer_.pid(), &code, 0);
        expect(WIFSIGNALED(code), "the viewer process is gone");
        expect(server.slave_count() == 0, "the master dropped the viewer's distributor");
        status.reset();
        edit(tool, vpt_, "/CLK1/U1", "DELAY", 0.7, status);
        report(status);
        expect(status.empty() && annotation(vpt_, "/CLK1/U1", "DELAY") == "0.7",
               "the editor edits on alone: DELAY is 0.7");

        std::cout << "\n"
                  << (failed_ == 0 ? "The session behaved as expected."
                                   : "Some steps did not behave as expected.")
                  << std::endl;
        obj_.reset();
        return failed_ == 0 ? 0 : 1;
    }

    std::string design_;
    std::string tls_dir_;
    std::string dir_, socket_;
    Orvo_design_viewpoint__Ref vpt_;
    std::unique_ptr<Chd_obj> obj_;
    Peer_process peer_;
    // Number of failed checks; zero makes the program exit with 0.
    int failed_ = 0;
};

}  // namespace

// chd_demo_processes [--tls CERTDIR] [DESIGN]
int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--viewer")
        return viewer(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    std::string tls_dir;
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--tls") {
        tls_dir = argv[2];
        first = 3;
    }
    std::string const design = argc > first ? argv[first] : CHD_DEMO_DESIGN;
    Editor_session session(design, tls_dir);
    return session.run(argv[0]);
}
