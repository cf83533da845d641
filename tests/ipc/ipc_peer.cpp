// The other process of the link tests: a tool with its own distributor on its own copy of the
// test design, connected to the test's master.
//
//   chd_ipc_test_peer ADDRESS LOGFILE [--client TAG:PRE:POST] [--die-in TAG:CALLBACK]
//       [--fail-in TAG:CALLBACK] [--veto TAG] [--nested TAG:CALLBACK[/delete]] [--secret FILE]
//       [--timeout MS] [--allow-group GID] [--tls cert=F|key=F|ca=F|pin=FP|name=HOST]...
//       [--connect-only] [--keep-alive TAG:CALLBACK:MS] [--id ID] [--life SECONDS]
//       [--join-in TAG:CALLBACK:NEW:PRE:POST]
//
// Its clients' lines are appended to LOGFILE as they happen, beside the test's own, with the
// outcome of everything it does ("R ..." lines). The test drives it with deletion notices whose
// path is a command ("cmd value /U1 DELAY", "cmd change /U2 LABEL x", "cmd open /U2 LABEL x"
// and "cmd close" (a change held open meanwhile), "cmd save", "cmd status",
// "cmd queue", "cmd clear", "cmd delete /U3", "cmd bacount", "cmd touch PATH", "cmd undo",
// "cmd redo", "cmd history" (its sides' sizes and the serials of their tops), "cmd veto TAG on",
// "cmd veto TAG off", "cmd exit"); the
// commands run between calls, as a tool's own actions do. It ends when the master's process goes or
// on "cmd exit".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd_errmgr.h"
#include "chd/chd_history.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_status_list.h"
#include "chd_test/recording_client.h"
#include "chd/core/core.h"
#include "ipc_design.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_design_text.h"
#include "chd/pelk/pelk.h"

namespace {

// Takes the lines of say() and of the recording clients alike, so both kinds stand in one order of
// events.
Chd_test_log log_;
std::deque<std::string> commands;
bool quit = false;

// Lists the codes in hex from the highest index down, so the code at index 0 stands last: 0x1d at
// index 0 and 0xa0 at index 1 give "a0 1d". An empty status gives "ok", which is what the tests
// wait for after a command.
std::string codes_of(Core_status const& status) {
    std::ostringstream out;
    out << std::hex;
    for (long i = status.count() - 1; i >= 0; --i)
        out << (i == status.count() - 1 ? "" : " ") << status.code(i);
    return status.empty() ? "ok" : out.str();
}

std::string peer_id;  // --id: "R ID ..." lines, and commands "cmd @ID ..." are this peer's

void say(std::string const& line) {
    log_.add("R " + (peer_id.empty() ? "" : peer_id + " ") + line);
}

class Probe : public Chd_client {
  public:
    Probe() : Chd_client(0, 0, "probe") {}
    void being_deleted(Trov_id const& id) override {
        if (id.path().rfind("cmd ", 0) != 0)
            return;
        std::string c = id.path().substr(4);
        // "@ID command" is for the peer of that id only.
        if (c.rfind("@", 0) == 0) {
            std::size_t const sp = c.find(' ');
            if (sp == std::string::npos || c.substr(1, sp - 1) != peer_id)
                return;
            c = c.substr(sp + 1);
        }
        commands.push_back(c);
    }
};

// A text without characters gives no parts, and a separator at the end adds no empty one. "B:1:2"
// split at ':' gives "B", "1" and "2".
std::vector<std::string> split(std::string const& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

Orvo_design_viewpoint__Ref vpt;

Orvo_design_cursor at(std::string const& path) {
    Core_status status;
    return vpt->hier_ref(path, status, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_INSTANCE);
}

// Makes one property edit through tool and logs its outcome under the word in what. A value of
// digits and dots becomes a real, another one a string: "2.5" is stored as a number, "-3" and "x"
// as text. The three calls share one status, so a change refused at each of them prints three
// codes.
void change(Chd_client& tool, std::string const& path, std::string const& name,
            std::string const& value, char const* what) {
    Core_status status;
    tool.begin_change(status, 0, false);
    Orvo_prop prop = value.find_first_not_of("0123456789.") == std::string::npos
                         ? Orvo_prop::make_real(name, std::atof(value.c_str()))
                         : Orvo_prop::make_str(name, Core_rstr(value));
    tool.change(at(path), prop, false, Chd_client::CHD_CHANGE_PROP, status, false, false);
    tool.end_change(status);
    say(std::string(what) + " " + codes_of(status));
}

void run(Chd_client& tool, std::string const& command) {
    std::vector<std::string> w = split(command, ' ');
    if (w.empty())
        return;
    if (w[0] == "value" && w.size() == 3) {
        Orvo_prop const* p = vpt->ba_mgr(0)->find_prop(Core_rstr(w[1]), Orvo_prop_name(w[2]));
        Core_sbuf buf;
        say("value " + w[1] + " " + w[2] + " " + (p == nullptr ? "-" : p->value_text(buf).str()));
    } else if (w[0] == "change" && w.size() == 4) {
        change(tool, w[1], w[2], w[3], "change");
    } else if (w[0] == "open" && w.size() == 4) {
        // A change left open: other operations run before the tool ends it ("close").
        Core_status status;
        tool.begin_change(status, 0, false);
        tool.change(at(w[1]), Orvo_prop::make_str(w[2], Core_rstr(w[3])), false,
                    Chd_client::CHD_CHANGE_PROP, status, false, false);
        say("opened " + codes_of(status));
    } else if (w[0] == "close") {
        Core_status status;
        tool.end_change(status);
        say("closed " + codes_of(status));
    } else if (w[0] == "dump") {
        // The values the team test compares, in one line.
        std::string text = w.size() > 1 ? "dump " + w[1] : "dump";
        for (auto const& pn : {std::make_pair("/U1", "DELAY"), std::make_pair("/U2", "LABEL")}) {
            Orvo_prop const* p =
                vpt->ba_mgr(0)->find_prop(Core_rstr(pn.first), Orvo_prop_name(pn.second));
            Core_sbuf buf;
            text += std::string(" ") + (p == nullptr ? "-" : p->value_text(buf).str());
        }
        // The managers attached and the model /H1 uses.
        Orvo_valid_model__Ref const half = at("/H1").level_model();
        text += " " + std::to_string(vpt->ba_mgr_count()) + " " +
                (half.null() ? std::string("-") : std::string(half->do_pathname().str()));
        say(text);
    } else if (w[0] == "sync" && w.size() == 2) {
        say("sync " + w[1]);
    } else if (w[0] == "save") {
        Core_status status;
        tool.save_vpt(false, status);
        say("save " + codes_of(status));
    } else if (w[0] == "status") {
        Core_status status;
        status.push(ipc_test::OWN, "from r");
        tool.add_status(status);
        say("status added");
    } else if (w[0] == "queue") {
        Chd_status_list* queue = tool.status_queue();
        std::string text = "queue";
        Core_slist_scanner scan(queue);
        while (queue != nullptr && scan.next()) {
            auto const* st = static_cast<Core_status const*>(scan.curr());
            text += " " + codes_of(*st) + ":" + st->arg_text(0, 0);
        }
        say(text);
    } else if (w[0] == "clear") {
        tool.clear_status_queue();
        say("cleared");
    } else if (w[0] == "delete" && w.size() == 2) {
        tool.notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 3, w[1]));
        say("deleted " + w[1]);
    } else if (w[0] == "touch" && w.size() == 2) {
        // Another tool wrote a new version of the stored object.
        Core_status status;
        Pelk_store::current()->touch(Core_rstr(w[1]), status);
        say("touched " + codes_of(status));
    } else if (w[0] == "reload" && w.size() == 3) {
        // A reload of the model at instance w[1] from this process ("reloaded TAG codes").
        Core_status status;
        Orvo_valid_model__Ref const model = at(w[1]).level_model();
        tool.begin_reload(status);
        tool.reload_model(status, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                          model);
        tool.end_reload(status);
        say("reloaded " + w[2] + " " + codes_of(status));
    } else if (w[0] == "reload-changed" && w.size() == 2) {
        // What this process's tool does when its watch fires ("reloaded-changed TAG N codes").
        Core_status status;
        long const named = tool.reload_changed_models(status);
        say("reloaded-changed " + w[1] + " " + std::to_string(named) + " " + codes_of(status));
    } else if (w[0] == "connect" || w[0] == "disconnect") {
        // A connect or disconnect of the spare manager (manager 1 at the start) from here.
        static Orvo_ba_mgr__Ref const spare = vpt->ba_mgr(1);
        Core_status status;
        if (w[0] == "connect")
            tool.connect_ba(spare, status, true, 1);
        else
            tool.disconnect_ba(spare, status);
        say(w[0] + "ed " + codes_of(status));
    } else if (w[0] == "undo" || w[0] == "redo") {
        Core_status status;
        if (w[0] == "undo")
            tool.undo(status);
        else
            tool.redo(status);
        say(w[0] + " " + codes_of(status));
    } else if (w[0] == "history") {
        Chd_history const& h = Chd_obj__p->history();
        auto top = [](std::size_t n, Chd_history_entry const* e) {
            return n == 0 ? std::string("-") : std::to_string(e->serial);
        };
        say("history " + std::to_string(h.undo_count()) + "/" + std::to_string(h.redo_count()) +
            " " + top(h.undo_count(), h.undo_count() ? &h.undo_entry(h.undo_count() - 1) : nullptr) +
            " " + top(h.redo_count(), h.redo_count() ? &h.redo_entry(h.redo_count() - 1) : nullptr));
    } else if (w[0] == "bacount") {
        say("bacount " + std::to_string(vpt->ba_mgr_count()));
    } else if (w[0] == "exit") {
        quit = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string const address = argv[1];
    int fd = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 2;
    log_.mirror_to(fd);
    struct Client_spec {
        std::string tag;
        int pre, post;
    };
    std::vector<Client_spec> specs;
    std::vector<std::pair<std::string, std::string>> die_in, fail_in, nested;
    std::vector<std::string> keep_alive, join_in;
    std::vector<std::string> vetoes;
    std::vector<std::string> prims;  // clients that answer the primitive questions
    Chd_ipc_options options;
    options.address = address;
    options.timeout_ms = 5000;
    bool connect_only = false;
    long life_s = 30;
    for (int i = 3; i < argc; ++i) {
        std::string const arg = argv[i];
        std::string const value = i + 1 < argc ? argv[i + 1] : "";
        auto pair = [&] {
            std::vector<std::string> p = split(value, ':');
            ++i;
            return std::make_pair(p.size() > 0 ? p[0] : "", p.size() > 1 ? p[1] : "");
        };
        if (arg == "--client") {
            std::vector<std::string> p = split(value, ':');
            ++i;
            if (p.size() == 3)
                specs.push_back({p[0], std::atoi(p[1].c_str()), std::atoi(p[2].c_str())});
        } else if (arg == "--die-in") {
            die_in.push_back(pair());
        } else if (arg == "--fail-in") {
            fail_in.push_back(pair());
        } else if (arg == "--join-in") {
            join_in.push_back(value);
            ++i;
        } else if (arg == "--keep-alive") {
            keep_alive.push_back(value);
            ++i;
        } else if (arg == "--nested") {
            nested.push_back(pair());
        } else if (arg == "--veto") {
            vetoes.push_back(value);
            ++i;
        } else if (arg == "--prim") {
            prims.push_back(value);
            ++i;
        } else if (arg == "--secret") {
            options.secret_file = value;
            ++i;
        } else if (arg == "--tls" && value.find('=') != std::string::npos) {
            // --tls cert=FILE, key=FILE, ca=FILE, pin=FINGERPRINT, name=HOST
            std::string const what = value.substr(0, value.find('='));
            std::string const v = value.substr(value.find('=') + 1);
            (what == "cert"  ? options.tls_certificate
             : what == "key" ? options.tls_key
             : what == "ca"  ? options.tls_ca_file
             : what == "pin" ? options.tls_peer_fingerprint
                             : options.tls_server_name) = v;
            ++i;
        } else if (arg == "--allow-group") {
            options.allowed_gid = std::atol(value.c_str());
            ++i;
        } else if (arg == "--timeout") {
            options.timeout_ms = std::atol(value.c_str());
            ++i;
        } else if (arg == "--life") {
            life_s = std::atol(value.c_str());
            ++i;
        } else if (arg == "--id") {
            peer_id = value;
            ++i;
        } else if (arg == "--connect-only") {
            connect_only = true;
        }
    }

    Pelk_store store;
    Pelk_store_scope scope(store);
    Core_status status;
    vpt = Orvo_design_text::load(ipc_test::DESIGN, status);
    if (vpt.null())
        return 3;
    auto obj = std::make_unique<Chd_obj>(vpt);
    Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "r", false, options, status);
    // The failure's first message names the address and, for most, the reason.
    say("connect " + codes_of(status) +
        (status.empty() ? "" : " " + status.arg_text(1, 0) + " | " + status.arg_text(1, 1)));
    if (link == nullptr || connect_only)
        return link == nullptr ? 1 : 0;

    Probe probe;
    Chd_client tool(0, 0, "rtool");
    std::vector<std::unique_ptr<Recording_client>> clients;
    for (auto const& s : specs)
        clients.push_back(std::make_unique<Recording_client>(s.tag, &log_, s.pre, s.post));
    auto find = [&](std::string const& tag) -> Recording_client* {
        for (auto& c : clients)
            if (c->tag() == tag)
                return c.get();
        return nullptr;
    };
    for (auto const& d : die_in)
        if (Recording_client* c = find(d.first))
            c->on(d.second, [] { ::kill(::getpid(), SIGKILL); });
    for (auto const& f : fail_in)
        if (Recording_client* c = find(f.first))
            c->fail_in(f.second, ipc_test::OWN);
    for (auto const& v : vetoes)
        if (Recording_client* c = find(v))
            c->answer_in("verify", false);
    // --prim TAG: TAG answers the primitive questions (with nothing); --prim TAG:/H1 answers
    // every one with the model of /H1.
    for (auto const& v : prims) {
        std::vector<std::string> p = split(v, ':');
        Recording_client* c = find(p[0]);
        if (c == nullptr)
            continue;
        c->register_verify_prim();
        if (p.size() > 1) {
            Orvo_valid_model__Ref const model = at(p[1]).level_model();
            c->on("verify_prim_model_update", [c, model] {
                Core_status scratch;
                c->queue_model_for_update(model, scratch);
            });
        }
    }
    // --nested TAG:CALLBACK starts a change from inside the callback; TAG:CALLBACK:delete
    // sends a deletion notice instead.
    bool nested_done = false;
    for (auto const& n : nested) {
        std::vector<std::string> p = split(n.second, '/');
        if (Recording_client* c = find(n.first)) {
            Chd_client* t = &tool;
            bool const notice = p.size() > 1 && p[1] == "delete";
            c->on(p[0], [t, notice, &nested_done] {
                if (nested_done)
                    return;
                nested_done = true;
                if (notice) {
                    t->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 9, "/U3"));
                    say("nested notice sent");
                } else {
                    change(*t, "/U2", "LABEL", "nested", "nested");
                }
            });
        }
    }
    // --join-in TAG:CALLBACK:NEW:PRE:POST registers client NEW (priorities PRE, POST) from
    // inside the callback, once.
    std::vector<std::unique_ptr<Recording_client>> joined;
    for (auto const& j : join_in) {
        std::vector<std::string> p = split(j, ':');
        if (p.size() != 5)
            continue;
        if (Recording_client* c = find(p[0])) {
            int const pre = std::atoi(p[3].c_str()), post = std::atoi(p[4].c_str());
            std::string const tag = p[2];
            c->on(p[1], [&joined, tag, pre, post] {
                for (auto const& already : joined)
                    if (already->tag() == tag)
                        return;
                joined.push_back(std::make_unique<Recording_client>(tag, &log_, pre, post));
            });
        }
    }
    // --keep-alive TAG:CALLBACK:MS holds the master's operation from inside the callback: a
    // deletion notice every MS milliseconds, each a sign of life, until the link is gone.
    for (auto const& k : keep_alive) {
        std::vector<std::string> p = split(k, ':');
        if (p.size() != 3)
            continue;
        if (Recording_client* c = find(p[0])) {
            long const ms = std::atol(p[2].c_str());
            Chd_client* t = &tool;
            c->on(p[1], [t, ms, link] {
                for (int i = 0; i < 400 && link->connected(); ++i) {
                    ::usleep(static_cast<useconds_t>(ms * 1000));
                    t->notify_being_deleted(Trov_id(Trov_id::DESIGN_OBJECT, 9, "/U3"));
                }
                say(link->connected() ? "kept alive" : "dropped while keeping alive");
            });
        }
    }
    say("ready");

    auto const start = std::chrono::steady_clock::now();
    while (link->connected() && !quit &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(life_s)) {
        Chd_ipc_loop::run_for(20);
        while (!commands.empty() && !quit) {
            std::string const c = commands.front();
            commands.pop_front();
            std::vector<std::string> const w = split(c, ' ');
            if (w.size() == 3 && w[0] == "veto") {
                // "veto TAG on|off": the client rejects every edit from now on, or no longer.
                if (Recording_client* v = find(w[1]))
                    v->answer_in("verify", w[2] != "on");
                say("veto " + w[1] + " " + w[2]);
                continue;
            }
            run(tool, c);
        }
    }
    if (!link->connected()) {
        // The loss found inside a call leaves its recovery to the loop, once that call has
        // unwound: run_for may have ended first.
        Chd_ipc_loop::poll();
        Chd_status_list* queue = obj->pass_status_queue_to_master();
        std::string text = "lost";
        Core_slist_scanner scan(queue);
        while (queue != nullptr && scan.next())
            text += " " + codes_of(*static_cast<Core_status const*>(scan.curr()));
        say(text);
    }
    joined.clear();
    clients.clear();
    obj.reset();
    Chd_ipc_loop::run_for(50);
    say("exit");
    return 0;
}
