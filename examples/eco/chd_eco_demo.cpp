// chd_eco_demo: the two tools of the engineering-change loop (scripts/demo-eco.sh plays the
// whole loop: synthesis, import, a one-line change, re-synthesis, chd-import --update).
//
// Usage: chd_eco_demo tools STORE VIEWPOINT MODULE WORKDIR
//        chd_eco_demo reopen STORE VIEWPOINT ANNOTATIONS GONE
//
// tools: the "editor" (this process) opens the stored design and holds the master; it listens
// on WORKDIR/editor.sock and starts the "viewer" (this program again, another process with its
// own store session) that connects its distributor. Both annotate a sample of the deepest
// instances (some of them inside MODULE, the module that is going to change), build passive ids
// for them, and the editor saves. Then the editor writes "ready" into the FIFO WORKDIR/ready and
// waits: the update made elsewhere is seen through both watches, the viewer reloads what
// changed (through the master, so both processes are told), both designs are compared, the
// annotations the reload left on another gate or on nothing are listed, the ids are resolved
// again, and the editor saves. The last line, "annotations: N gone: G", is what a later session
// should find.
//
// reopen: a later session in a new process opens the viewpoint and checks that its manager holds
// ANNOTATIONS annotations, all but the GONE ones on an object.
//
// Every check prints one line, "ok: ..." or "FAILED: ...". Exit code: 0 when every check held,
// 1 when one did not, 2 when the store or the design could not be used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_ipc_capnp.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/core/core.h"
#include "chd/core/core_strrgy.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
#include "peer_process.h"

namespace {

int failures = 0;

void expect(bool held, std::string const& what) {
    std::cout << (held ? "ok: " : "FAILED: ") << what << std::endl;
    failures += held ? 0 : 1;
}

std::string text_of(Core_status const& status) {
    if (status.empty())
        return "ok";
    Core_strrgy_stk catalogues;
    std::ostringstream o;
    o << "0x" << std::hex << std::uppercase << status.code() << " "
      << catalogues.format(status, true).std_string();
    return o.str();
}

std::string path_of(Orvo_design_cursor const& c) {
    Core_sbuf buf;
    c.pathname(buf, false);
    return buf.str();
}

Orvo_design_cursor instance_at(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Core_status st;
    return vpt->hier_ref(Core_rstr(path), st, Orvo_design_cursor::NULL_DC,
                         Orvo_design_viewpoint::REF_INSTANCE);
}

// The name of the model the instance at path is bound to ("" when the path names none).
std::string bound_model(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    Orvo_design_cursor c = instance_at(vpt, path);
    if (c.is_null())
        return "";
    if (c.is_hier_inst()) {
        Orvo_valid_model__Ref m = c.level_model();
        return m.null() ? "" : m->name().to_string();
    }
    Pelk_do__Ref const object = c.current_object();
    auto const* prim = dynamic_cast<Orvo_prim_inst const*>(object.get());
    return prim != nullptr && !prim->model().null() ? prim->model()->name().to_string() : "";
}

// The model that holds the instance at path (the one its parent is bound to).
std::string holder_of(Orvo_design_viewpoint__Ref const& vpt, std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "" : bound_model(vpt, path.substr(0, slash));
}

void collect(Orvo_design_cursor const& c, std::vector<std::string>& paths) {
    Orvo_dtree_scnr scan(c, 1);
    while (++scan) {
        paths.push_back(path_of(scan.curr()));
        collect(scan.curr(), paths);
    }
}

long depth_of(std::string const& p) {
    return static_cast<long>(std::count(p.begin(), p.end(), '/'));
}

// The sample both tools annotate, the same in every process on the same design: every 150th of
// the deepest instances, and every 8th cell of the first instance of module with its last one.
std::vector<std::string> sample(Orvo_design_viewpoint__Ref const& vpt, std::string const& module) {
    std::vector<std::string> all;
    collect(vpt->root_design_cursor(), all);
    long deepest = 0;
    for (auto const& p : all) deepest = std::max(deepest, depth_of(p));
    std::vector<std::string> deep;
    for (auto const& p : all)
        if (depth_of(p) == deepest)
            deep.push_back(p);
    std::set<std::string> chosen;
    for (std::size_t i = 0; i < deep.size(); i += 150) chosen.insert(deep[i]);
    std::string inside;
    for (auto const& p : deep) {
        std::string const holder = holder_of(vpt, p);
        if (holder != module)
            continue;
        std::string const parent = p.substr(0, p.rfind('/'));
        if (inside.empty())
            inside = parent;
        if (parent != inside)
            break;
        chosen.insert(p);
    }
    // And the cell with the highest generated number there: a smaller new synthesis drops it.
    std::string last;
    long highest = -1;
    for (auto const& p : chosen) {
        std::size_t const at = p.rfind("/I$");
        if (at == std::string::npos || p.compare(0, at, inside) != 0 || at != inside.size())
            continue;
        long const n = std::atol(p.c_str() + at + 3);
        if (n > highest) {
            highest = n;
            last = p;
        }
    }
    std::vector<std::string> out;
    long k = 0;
    for (auto const& p : chosen)
        if (holder_of(vpt, p) != module || k++ % 8 == 0 || p == last)
            out.push_back(p);
    return out;
}

// What the design is in this process: every instance path with the model it is bound to, and
// every annotation of manager 0, hashed.
std::string digest(Orvo_design_viewpoint__Ref const& vpt) {
    std::vector<std::string> all;
    collect(vpt->root_design_cursor(), all);
    std::string text;
    for (auto const& p : all) text += p + "=" + bound_model(vpt, p) + "\n";
    Orvo_ba_mgr__Ref mgr = vpt->ba_mgr(0);
    for (std::string const& at : mgr->paths()) {
        Orvo_prop const* p = mgr->find_prop(Core_rstr(at), Orvo_prop_name("DELAY"));
        Core_sbuf buf;
        text += at + ":" + (p == nullptr ? "-" : p->value_text(buf).str()) + "\n";
    }
    std::ostringstream o;
    o << std::hex << std::hash<std::string>()(text) << "/" << std::dec << all.size();
    return o.str();
}

// Annotates every other path of the sample (first: 0 or 1), one change operation of the
// manager 0 for all of them.
void annotate(Chd_client& tool, Orvo_design_viewpoint__Ref const& vpt,
              std::vector<std::string> const& paths, std::size_t first, Core_status& status) {
    tool.begin_change(status, 0, false);
    for (std::size_t i = first; i < paths.size() && !status.holds_error(); i += 2)
        tool.change(instance_at(vpt, paths[i]), Orvo_prop::make_real("DELAY", 0.25 + 0.01 * double(i)),
                    false, Chd_client::CHD_ADD_PROP, status, false, false);
    tool.end_change(status);
}

class Reload_counter : public Chd_client {
  public:
    explicit Reload_counter(char const* name) : Chd_client(1, 1, name) {}
    void post_notify_reload(Orvo_design_cursor const&, Core_status&) override { ++told; }
    long told = 0;
};

struct Session {
    std::shared_ptr<Pelk_backend> backend;
    std::unique_ptr<Pelk_store> store;
    std::unique_ptr<Pelk_store_scope> scope;
    Orvo_design_viewpoint__Ref vpt;

    bool open(std::string const& where, std::string const& vpt_path, char const* who) {
        Core_status status;
        backend = pelk_open_backend(where, status);
        if (!backend) {
            std::cerr << who << ": " << text_of(status) << std::endl;
            return false;
        }
        store = std::make_unique<Pelk_store>(backend, who);
        scope = std::make_unique<Pelk_store_scope>(*store);
        vpt = Pelk_ref_cast<Orvo_design_viewpoint>(store->open(Core_rstr(vpt_path), status));
        if (vpt.null() || vpt->ba_mgr_count() < 1) {
            std::cerr << who << ": " << vpt_path << ": " << text_of(status) << std::endl;
            return false;
        }
        return true;
    }
};

// --- the viewer ---------------------------------------------------------------------------------

int viewer(std::string const& where, std::string const& vpt_path, std::string const& module,
           std::string const& socket, int reply_fd) {
    auto reply = [reply_fd](std::string const& line) {
        std::string const text = line + "\n";
        if (::write(reply_fd, text.data(), text.size()) < 0)
            std::exit(3);
    };
    Session s;
    if (!s.open(where, vpt_path, "viewer"))
        return 2;
    auto obj = std::make_unique<Chd_obj>(s.vpt);
    Chd_ipc_options options;
    options.address = socket;
    options.timeout_ms = 10000;
    Core_status status;
    Chd_ipc_remote* link = Chd_ipc_remote::connect(obj.get(), "viewer", false, options, status);
    if (link == nullptr) {
        reply("connect " + text_of(status));
        return 1;
    }
    Chd_client tool(0, 0, "viewer tool");
    Reload_counter view("viewer view");
    std::vector<std::string> const paths = sample(s.vpt, module);
    std::vector<std::unique_ptr<Chd_passive_id>> ids;
    reply("ready");
    Peer_commands commands;
    bool watching = false;
    while (link->connected()) {
        Chd_ipc_loop::run_for(watching ? PELK_WATCH_POLL_MS : 20);
        if (watching) {
            std::vector<Pelk_change> changes;
            Core_status st;
            if (s.backend->take_changes(changes, st) && !changes.empty()) {
                long const named = tool.reload_changed_models(st);
                std::string orphaned = st.code() == CHD_RELOAD_BA_ORPHANED ? st.arg_text(0, 0) : "0";
                if (st.code() == CHD_RELOAD_BA_ORPHANED)
                    st.reset();
                reply("reloaded " + std::to_string(named) + " " + std::to_string(view.told) + " " +
                      orphaned + " " + (st.holds_error() ? "error" : "ok"));
                watching = false;
            }
        }
        std::vector<std::string> lines;
        if (!commands.take(lines))
            break;
        for (std::string const& verb : lines) {
            if (verb == "annotate") {
                Core_status st;
                annotate(tool, s.vpt, paths, 1, st);
                reply(st.empty() ? "ok" : text_of(st));
            } else if (verb == "ids") {
                long back = 0;
                ids.clear();
                for (auto const& p : paths) {
                    Core_status st;
                    Orvo_design_cursor c = instance_at(s.vpt, p);
                    ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
                    Orvo_design_cursor again = ids.back()->current_object(st);
                    back += !st.holds_error() && again == c;
                }
                reply(std::to_string(back));
            } else if (verb == "watch") {
                Core_status st;
                watching = s.backend->watch(st);
                reply(watching ? "watching" : text_of(st));
            } else if (verb == "digest") {
                reply(digest(s.vpt));
            } else if (verb == "exit") {
                reply("bye");
                obj->flush_reload_queue();
                return 0;
            }
        }
    }
    return 1;
}

// --- the editor ---------------------------------------------------------------------------------

class Editor {
  public:
    Editor(std::string where, std::string vpt_path, std::string module, std::string workdir)
        : where_(std::move(where)), vpt_path_(std::move(vpt_path)), module_(std::move(module)),
          workdir_(std::move(workdir)) {}

    int run(char const* self) {
        Session s;
        if (!s.open(where_, vpt_path_, "editor"))
            return 2;
        Orvo_design_viewpoint__Ref vpt = s.vpt;
        Chd_master master(vpt);
        auto obj = std::make_unique<Chd_obj>(vpt);
        new Chd_ipc(obj.get(), "editor", false, true);  // owned by the distributor
        Chd_client tool(0, 0, "editor tool");
        Reload_counter view("editor view");
        Chd_ipc_server server;
        Chd_ipc_options options;
        options.address = workdir_ + "/editor.sock";
        options.timeout_ms = 10000;
        Core_status status;
        if (!server.listen(options, status)) {
            std::cerr << "editor: " << text_of(status) << std::endl;
            return 2;
        }
        bool const started = start_viewer(self, server.address());
        expect(started && server.slave_count() == 1,
               "the viewer, another process, opened the stored design and connected");
        if (!started)
            return finish(obj);

        // Annotations in both processes, each process's change reaching both managers.
        std::vector<std::string> const paths = sample(vpt, module_);
        std::size_t inside = 0;
        for (auto const& p : paths) inside += holder_of(vpt, p) == module_ ? 1 : 0;
        annotate(tool, vpt, paths, 0, status);
        std::string const theirs = ask("annotate");
        expect(status.empty() && theirs == "ok" &&
                   vpt->ba_mgr(0)->annotation_count() == long(paths.size()),
               "both tools annotated " + std::to_string(paths.size()) + " deep instances (" +
                   std::to_string(inside) + " inside " + module_ + "), every annotation in the "
                   "editor's manager");
        std::map<std::string, std::string> gate_before;
        std::map<std::string, std::string> holder;
        for (auto const& p : paths) {
            gate_before[p] = bound_model(vpt, p);
            holder[p] = holder_of(vpt, p);
        }
        std::vector<std::unique_ptr<Chd_passive_id>> ids;
        long back = 0;
        for (auto const& p : paths) {
            Core_status st;
            Orvo_design_cursor c = instance_at(vpt, p);
            ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
            Orvo_design_cursor again = ids.back()->current_object(st);
            back += !st.holds_error() && again == c;
        }
        std::string const their_ids = ask("ids");
        expect(back == long(paths.size()) && their_ids == std::to_string(paths.size()),
               "passive ids of the sample built and resolved in both processes");
        status.reset();
        tool.save_vpt(true, status);
        expect(status.empty(), "the editor saved the design with its annotations (" +
                                   text_of(status) + ")");
        std::string const before = digest(vpt);
        expect(ask("digest") == before, "both processes hold the same design and annotations");

        // Both watch the store; the script makes the change elsewhere.
        status.reset();
        bool const watching = s.backend->watch(status);
        expect(watching && ask("watch") == "watching", "both tools watch the store");
        if (!watching || !tell_ready())
            return finish(obj);

        bool seen = false;
        std::string line;
        bool const answered = peer_.answer(line, 60000, [&] {
            std::vector<Pelk_change> changes;
            Core_status st;
            if (!seen && s.backend->take_changes(changes, st) && !changes.empty())
                seen = true;
        });
        expect(seen, "the editor's watch saw the update made elsewhere");
        std::istringstream reloaded(line);
        std::string word, state;
        long named = 0, viewer_told = 0, orphaned = -1;
        reloaded >> word >> named >> viewer_told >> orphaned >> state;
        expect(answered && word == "reloaded" && named > 0 && state == "ok",
               "the viewer's watch fired and it reloaded " + std::to_string(named) +
                   " changed model(s) through the master (" + line + ")");
        expect(view.told > 0 && viewer_told > 0,
               "every process was told: " + std::to_string(view.told) + " positions in the "
               "editor, " + std::to_string(viewer_told) + " in the viewer");
        expect(ask("digest") == digest(vpt), "both processes' designs are equal after the reload");
        status.reset();
        expect(tool.reload_changed_models(status) == 0 && status.empty(),
               "the editor has nothing left to reload");

        // The annotations the reload left on another gate, or on nothing.
        std::vector<std::string> expected_orphans;
        for (auto const& [p, gate] : gate_before)
            if (bound_model(vpt, p) != gate)
                expected_orphans.push_back(p);
        std::vector<std::string> orphans;
        long gone = 0;
        for (Orvo_ba_orphan const& o : vpt->ba_mgr(0)->orphans()) {
            std::cout << "  annotation " << o.path << " (was on " << o.old_model
                      << "): " << o.reason_text()
                      << (o.reason == Orvo_ba_orphan::REBOUND ? ", now " + o.new_model : "")
                      << std::endl;
            orphans.push_back(o.path);
            gone += o.reason == Orvo_ba_orphan::PATH_GONE ? 1 : 0;
        }
        std::sort(orphans.begin(), orphans.end());
        expect(!orphans.empty() && orphans == expected_orphans &&
                   orphaned == long(orphans.size()),
               std::to_string(orphans.size()) + " annotations listed: moved to another gate (" +
                   std::to_string(long(orphans.size()) - gone) + ") or left on nothing (" +
                   std::to_string(gone) + "), exactly those whose gate changed, and the "
                   "viewer's warning counted them");

        // Ids: into unchanged modules they resolve; through renumbered names they fail cleanly.
        long outside_ok = 0, outside = 0, stale = 0, kept = 0, wrong = 0;
        for (auto const& id : ids) {
            std::string const p = id->pathname().to_string();
            Core_status st, refusal;
            Orvo_design_cursor c = id->current_object(st, refusal);
            bool const found = !st.holds_error() && c.is_valid() && path_of(c) == p;
            if (holder[p] != module_) {
                ++outside;
                outside_ok += found ? 1 : 0;
            } else if (found) {
                ++kept;
                wrong += bound_model(vpt, p) == gate_before[p] ? 0 : 1;
            } else {
                bool const clean = c.is_null() && !st.holds_error() &&
                                   (refusal.code() == CHD_PASSIVE_ID_STALE || refusal.empty());
                stale += clean ? 1 : 0;
                wrong += clean ? 0 : 1;
            }
        }
        expect(outside > 0 && outside_ok == outside,
               "all " + std::to_string(outside) + " ids into unchanged modules still resolve");
        expect(stale > 0 && wrong == 0,
               std::to_string(stale) + " ids through renumbered names in " + module_ +
                   " fail cleanly (" + std::to_string(kept) + " whose name kept its gate resolve)");

        status.reset();
        tool.save_vpt(true, status);
        expect(status.empty(), "the editor saved the reloaded design (" + text_of(status) + ")");
        ask("exit");
        // The viewer's distributor says goodbye through the link as it goes: keep serving it.
        int code = 0;
        Chd_ipc_loop::run_until(
            [&] { return ::waitpid(peer_.pid(), &code, WNOHANG) == peer_.pid(); }, 30000);
        peer_.forget();
        expect(WIFEXITED(code) && WEXITSTATUS(code) == 0, "the viewer ended cleanly");
        std::cout << "annotations: " << vpt->ba_mgr(0)->annotation_count() << " gone: " << gone
                  << std::endl;
        return finish(obj);
    }

  private:
    int finish(std::unique_ptr<Chd_obj>& obj) {
        if (peer_.pid() > 0) {
            ::kill(peer_.pid(), SIGTERM);
            ::waitpid(peer_.pid(), nullptr, 0);
        }
        obj->flush_reload_queue();
        obj.reset();
        return failures == 0 ? 0 : 1;
    }

    bool start_viewer(char const* self, std::string const& socket) {
        return peer_.start(self, {"--viewer", where_, vpt_path_, module_, socket}, 30000);
    }

    // Tells the script, blocked on the FIFO, that the tools are set for the update.
    bool tell_ready() {
        int const fd = ::open((workdir_ + "/ready").c_str(), O_WRONLY);
        bool const ok = fd >= 0 && ::write(fd, "ready\n", 6) == 6;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }

    std::string ask(std::string const& command) { return peer_.ask(command, 30000); }

    std::string where_, vpt_path_, module_, workdir_;
    Peer_process peer_;
};

// --- the next day -------------------------------------------------------------------------------

int reopen(std::string const& where, std::string const& vpt_path, long annotations, long gone) {
    Session s;
    if (!s.open(where, vpt_path, "next-day session"))
        return 2;
    Orvo_ba_mgr__Ref mgr = s.vpt->ba_mgr(0);
    long on_object = 0;
    for (std::string const& at : mgr->paths())
        on_object += mgr->find_prop(Core_rstr(at), Orvo_prop_name("DELAY")) != nullptr &&
                     instance_at(s.vpt, at).is_valid();
    expect(mgr->annotation_count() == annotations,
           "a new session opened the design with its manager attached, holding all " +
               std::to_string(annotations) + " annotations");
    expect(on_object == annotations - gone,
           std::to_string(on_object) + " of them on an object, the " + std::to_string(gone) +
               " left on nothing kept under their paths");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const verb = argc > 1 ? argv[1] : "";
    if (argc == 7 && verb == "--viewer")
        return viewer(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
    if (argc == 6 && verb == "tools")
        return Editor(argv[2], argv[3], argv[4], argv[5]).run(argv[0]);
    if (argc == 6 && verb == "reopen")
        return reopen(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
    std::cerr << "usage: chd_eco_demo tools STORE VIEWPOINT MODULE WORKDIR\n"
                 "       chd_eco_demo reopen STORE VIEWPOINT ANNOTATIONS GONE\n";
    return 2;
}
