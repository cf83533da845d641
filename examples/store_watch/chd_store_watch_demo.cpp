// chd_store_watch_demo: two tools on one store. The watching tool loads a design into the
// store and watches it; a second tool, another process, opens a model the design uses and
// saves a new version of it. The watching tool learns of the save (a PostgreSQL server
// announces it on the watch descriptor; a store file or a dir: store is polled from the same
// loop), reloads what changed, and its client is told about every design object that uses it.
//
// Usage: chd_store_watch_demo LOCATION        (postgresql://..., a store file or dir:DIRECTORY)
//        chd_store_watch_demo --save LOCATION PATH   (the saving tool, started by the first)
//
// Exit code: 0 when the client was told of the reload, 1 when something did not happen as it
// should, 2 for a store that cannot be used.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/core/core_strrgy.h"
#include "chd/orvo/orvo.h"
#include "chd/orvo/orvo_builder.h"
#include "chd/pelk/pelk.h"

namespace {

char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  pin X Y
  inst U1 prim INV_P

model TOP schematic
  inst H1 model HALF
  inst H2 model HALF
  inst U9 prim INV_P

viewpoint board top TOP
)";

std::string text_of(Core_status const& status) {
    Core_strrgy_stk catalogues;
    return catalogues.format(status, true).std_string();
}

std::shared_ptr<Pelk_backend> open_store(std::string const& where, char const* who) {
    Core_status status;
    auto backend = pelk_open_backend(where, status);
    if (!backend)
        std::cerr << who << ": " << text_of(status) << std::endl;
    return backend;
}

// The saving tool: a new version of the model at path, with a property it did not have.
int save(std::string const& where, std::string const& path) {
    auto backend = open_store(where, "saving tool");
    if (!backend)
        return 2;
    Pelk_store store(backend, "saving tool");
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_valid_model__Ref model = Pelk_ref_cast<Orvo_valid_model>(store.open(Core_rstr(path), status));
    if (model.null()) {
        std::cerr << "saving tool: " << text_of(status) << std::endl;
        return 1;
    }
    model->prop_list().set_orvo_prop(Orvo_prop::make_str("REV", "B"));
    model->write(status);
    if (status.holds_error()) {
        std::cerr << "saving tool: " << text_of(status) << std::endl;
        return 1;
    }
    std::cout << "saving tool (process " << getpid() << "): saved " << path << ", version "
              << model->version() << std::endl;
    return 0;
}

// The watching tool's client: told before and after each design object that uses a reloaded
// model is updated.
class Reload_client : public Chd_client {
  public:
    Reload_client() : Chd_client(1, 1, "schematic view") {}
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status&) override {
        Core_sbuf path;
        dc.pathname(path, false);
        std::cout << "  client \"schematic view\" told: " << path.str() << " uses the reloaded model"
                  << std::endl;
        ++told;
    }
    int told = 0;
};

int watch(std::string const& where) {
    auto backend = open_store(where, "watching tool");
    if (!backend)
        return 2;
    Pelk_store store(backend, "watching tool");
    Pelk_store_scope scope(store);
    Core_status status;
    Orvo_built_design design;
    if (!Orvo_builder().load(DESIGN, design, status)) {
        std::cerr << "watching tool: " << text_of(status) << std::endl;
        return 1;
    }
    Orvo_valid_model__Ref half = design.model("HALF");
    std::string const half_path = half->do_pathname().to_string();
    // Our own writes (the design just stored) are never reported to our own watch.
    if (!backend->watch(status)) {
        std::cerr << "watching tool: " << text_of(status) << std::endl;
        return 1;
    }
    std::cout << "watching tool (process " << getpid() << "): design loaded and stored, watching "
              << "the store for saves made elsewhere" << std::endl;

    auto master = std::make_unique<Chd_master>(design.viewpoint);
    auto obj = std::make_unique<Chd_obj>(design.viewpoint);
    new Chd_ipc(obj.get(), "watching tool", false, true);  // owned by obj
    auto client = std::make_unique<Reload_client>();
    auto tool = std::make_unique<Chd_client>(0, 0, "reloader");

    // The other tool, in a process of its own, with its own connection.
    pid_t const saver = fork();
    if (saver == 0) {
        char const* self = "/proc/self/exe";
        execl(self, "chd_store_watch_demo", "--save", where.c_str(), half_path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }

    // The tool's event loop, the same on every kind of store: wait on the descriptor where
    // the store gives one, else for the poll interval; then take what changed and reload what
    // the viewpoint uses of it.
    bool reloaded = false;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reloaded && std::chrono::steady_clock::now() < until) {
        int const fd = backend->watch_descriptor();
        pollfd p{fd, POLLIN, 0};
        poll(&p, fd < 0 ? 0 : 1, PELK_WATCH_POLL_MS);
        std::vector<Pelk_change> changes;
        if (!backend->take_changes(changes, status)) {
            std::cerr << "watching tool: " << text_of(status) << std::endl;
            status.reset();
            continue;
        }
        for (Pelk_change const& c : changes)
            // An empty path: announcements may have been missed; the reload checks everything.
            std::cout << "watching tool: "
                      << (c.path.empty() ? "the store may have changed" : c.path + " was saved elsewhere")
                      << std::endl;
        if (changes.empty())
            continue;
        long const named = tool->reload_changed_models(status);
        if (status.code() == CHD_RELOAD_BA_ORPHANED) {
            // Reloaded; annotations the new versions left without their object (or on another
            // model's instance) are listed by their managers, for the tool to decide on.
            for (long m = 0; m < design.viewpoint->ba_mgr_count(); ++m)
                for (Orvo_ba_orphan const& o : design.viewpoint->ba_mgr(m)->orphans())
                    std::cout << "watching tool: annotation " << o.path << " (on " << o.old_model
                              << "): " << o.reason_text() << std::endl;
            status.reset();
        }
        if (status.holds_error()) {
            std::cerr << "watching tool: " << text_of(status) << std::endl;
            status.reset();
            continue;
        }
        std::cout << "watching tool: " << named << " changed model(s) the design uses reloaded"
                  << std::endl;
        reloaded = named > 0;
    }
    int saved = 0;
    waitpid(saver, &saved, 0);
    bool const has_rev = half->prop_list().find(Orvo_prop_name("REV")) != nullptr;
    std::cout << "watching tool: " << (reloaded ? "reloaded" : "did not reload") << ", "
              << client->told << " design objects told, the saved property "
              << (has_rev ? "is" : "is not") << " in memory" << std::endl;

    int const told = client->told;
    tool.reset();
    client.reset();
    obj->flush_reload_queue();
    obj.reset();
    master.reset();
    bool const ok = WIFEXITED(saved) && WEXITSTATUS(saved) == 0 && reloaded && told == 2 && has_rev;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--save")
        return save(argv[2], argv[3]);
    if (argc != 2) {
        std::cerr << "usage: chd_store_watch_demo LOCATION" << std::endl;
        return 2;
    }
    return watch(argv[1]);
}
