// chd_real_design_demo: the library on a real synthesised design, the DES cipher of the iverilog
// examples mapped by Yosys onto the OSU 0.35 um standard cells (scripts/real-design.sh builds
// the netlist; nothing of it is kept in the repository).
//
// Usage: chd_real_design_demo NETLIST.json   (any Yosys JSON netlist)
//
// The session: import the netlist; register tools (a logger, a guard that vetoes negative
// slack, a watcher of model updates); edit properties of the deepest instances by path; have
// the guard refuse an edit; reload the module that most instances use; build and resolve a
// passive id for every instance before and after; save the viewpoint. What the design lacks
// (instances to edit, a module to reload) is said and skipped. Exit code 0 when every step behaved
// as expected, 1 when one did not, 2 when the netlist could not be imported.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chd/chd_client.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_passive_id.h"
#include "chd/chd_import/chd_yosys_import.h"
#include "chd/core/core.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"
#include "vetoing_client.h"

namespace {

std::ostream& out = std::cout;
// Raised only by expect(); main turns a non-zero count into exit code 1 at the very end.
int failures = 0;

void heading(std::string const& title) {
    out << "\n== " << title << std::endl;
}

// A failed check is printed and counted but does not stop the session, so the checks after it
// still run. A step that needs the condition to hold must test it itself.
void expect(bool held, std::string const& what) {
    out << "  " << (held ? "ok:     " : "FAILED: ") << what << std::endl;
    if (!held)
        ++failures;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes seconds: 0.0123 gives "12.3 ms".
std::string ms(double s) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(1) << s * 1000.0 << " ms";
    return o.str();
}

std::string path_of(Orvo_design_cursor const& c) {
    Core_sbuf buf;
    c.pathname(buf, false);
    return buf.str();
}

std::string status_text(Core_status const& status) {
    if (!status.holds_error())
        return "no error";
    // The hex and uppercase settings go to a local stream, so the numbers printed on out later
    // stay decimal. While Chd_obj__p is null there is no error manager to ask, and the code stands
    // without its text.
    std::ostringstream o;
    o << "0x" << std::hex << std::uppercase << status.code() << " "
      << (Chd_obj__p ? Chd_obj__p->errmgr().string(status, true) : std::string());
    return o.str();
}

// Prints each installed edit; counts model-update notifications.
class Logger : public Chd_client {
  public:
    Logger() : Chd_client(1, 1, "logger") {}
    void post_notify(Orvo_design_cursor const& dc, Orvo_prop const& old_prop,
                     Orvo_prop const& new_prop, bool, CHD_CHANGE_TYPE, bool,
                     Core_status&) override {
        Core_sbuf was, now;
        out << "    [logger] " << path_of(dc) << " " << new_prop.get_prop_name().str() << ": "
            << (old_prop.has_value() ? old_prop.value_text(was).to_string() : "(none)") << " -> "
            << new_prop.value_text(now).str() << std::endl;
        ++edits;
    }
    void pre_notify_reload(Orvo_design_cursor const&, Core_status&) override { ++pre_reloads; }
    void post_notify_reload(Orvo_design_cursor const& dc, Core_status&) override {
        // The old count is compared, then raised on every call: the first three positions are
        // printed, the fourth compares 3 < 3 and is only counted. main needs the full count, not
        // just the printed ones.
        if (post_reloads++ < 3)
            out << "    [logger] updated " << path_of(dc) << std::endl;
    }
    void post_notify_save_vpt(bool, Core_status&) override { ++saves; }
    // Totals for the whole session, never reset. main compares them with the number of edits, of
    // positions of the reloaded module and of saves, so another edit, reload or save added to the
    // session changes what those checks must expect.
    long edits = 0, pre_reloads = 0, post_reloads = 0, saves = 0;
};

// Every instance position below c, depth first.
void collect_instances(Orvo_design_cursor const& c, std::vector<Orvo_design_cursor>& all) {
    // The recursion supplies the depth, so the scanner is asked for one level; if it went deeper,
    // positions would be listed twice. A position is added before those below it, which gives the
    // tree order that deepest_paths keeps for ties.
    Orvo_dtree_scnr scnr(c, 1);
    while (++scnr) {
        all.push_back(scnr.curr());
        collect_instances(scnr.curr(), all);
    }
}

// Builds an id of every instance into ids and resolves it; answers how many came back to their
// cursor.
long ids_round_trip(std::vector<Orvo_design_cursor> const& all,
                    std::vector<std::unique_ptr<Chd_passive_id>>& ids, double& build_s,
                    double& resolve_s) {
    // The vector must start empty and grow in step with all, because the second loop pairs ids[i]
    // with all[i]. Reserving before the clock starts keeps the growth of the vector out of
    // build_s.
    ids.clear();
    ids.reserve(all.size());
    auto start = std::chrono::steady_clock::now();
    for (auto const& c : all) {
        Core_status st;
        ids.push_back(std::make_unique<Chd_passive_id>(c, st, chd__misc_heap));
    }
    build_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    long back = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Core_status st;
        Orvo_design_cursor r = ids[i]->current_object(st);
        // The && binds tighter than the ?:, so 1 is added only when the id resolved without error
        // and gave the very cursor it was built from. The status is new for each id, so one
        // failure cannot spoil the count of the next.
        back += !st.holds_error() && r == all[i] ? 1 : 0;
    }
    resolve_s = seconds_since(start);
    return back;
}

// How many of ids, built earlier, still find an instance at the path they were built for.
long still_resolving(std::vector<std::unique_ptr<Chd_passive_id>> const& ids) {
    long back = 0;
    for (auto const& id : ids) {
        Core_status st;
        Orvo_design_cursor r = id->current_object(st);
        // Compares paths where ids_round_trip compares cursors: the ids may be older than a
        // reload, and main has by then replaced the cursors they were built from.
        back += !st.holds_error() && r.is_valid() && path_of(r) == id->pathname().to_string();
    }
    return back;
}

// Up to n paths of the deepest instances, deepest first (ties in tree order).
std::vector<std::string> deepest_paths(std::vector<Orvo_design_cursor> const& all, std::size_t n) {
    std::vector<std::string> paths;
    for (auto const& c : all) paths.push_back(path_of(c));
    // Depth is the number of slashes, so "/A/B/C" counts 3 and "/A" counts 1.
    auto depth = [](std::string const& p) { return std::count(p.begin(), p.end(), '/'); };
    // A stable sort, so that paths of equal depth stay in tree order and the same design gives the
    // same choice of instances on each run.
    std::stable_sort(paths.begin(), paths.end(), [&](std::string const& a, std::string const& b) {
        return depth(a) > depth(b);
    });
    if (paths.size() > n)
        paths.resize(n);
    return paths;
}

// The module (a hierarchical model) at the most positions of the flattened design, with that
// number; null when no instance is hierarchical.
Orvo_valid_model__Ref most_used_module(std::vector<Orvo_design_cursor> const& all, long& uses) {
    // Keyed by the address of the model, so two positions count together only when they share one
    // model object. The pointers serve as keys and are not followed; best holds the reference that
    // is returned.
    std::map<Orvo_valid_model const*, long> count;
    Orvo_valid_model__Ref best;
    uses = 0;
    for (auto const& c : all) {
        if (!c.is_hier_inst())
            continue;
        Orvo_valid_model__Ref m = c.level_model();
        if (m.null())
            continue;
        long const n = ++count[m.get()];
        // Strictly greater, so on a tie the module that reached the number first stays. For
        // positions A, B, B, A the result is B with uses 2: the second A also reaches 2 but does
        // not replace it. With no hierarchical instance, best stays null and uses 0.
        if (n > uses) {
            uses = n;
            best = m;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong number of arguments also ends with exit code 2, before any store is created.
    if (argc != 2) {
        std::cerr << "usage: chd_real_design_demo NETLIST.json  (scripts/real-design.sh builds it)\n";
        return 2;
    }

    heading("Import the synthesised netlist");
    // Declared ahead of the design, the distributor and the tools, because locals are destroyed in
    // reverse order and the store must outlast what was built in it.
    Pelk_store store(nullptr, "real-design-demo");
    Pelk_store_scope scope(store);
    Chd_import_options options;
    options.ba_manager = "edits";  // where the tools' property edits are installed
    Orvo_built_design design;
    Chd_import_summary summary;
    Core_status status;
    auto start = std::chrono::steady_clock::now();
    // No Chd_obj has been created at this point, so the code and its first two arguments are
    // printed directly instead of through status_text().
    if (!Chd_yosys_import::import_file(argv[1], options, design, summary, status)) {
        std::cerr << "chd_real_design_demo: " << argv[1] << ": 0x" << std::hex << status.code()
                  << " " << status.arg_text(0, 0) << ": " << status.arg_text(0, 1) << std::endl;
        return 2;
    }
    out << "  " << argv[1] << " imported in " << ms(seconds_since(start)) << ": top " << summary.top
        << ", " << summary.schematics << " modules, " << summary.primitives << " cell types, "
        << summary.instances << " instances (" << summary.hier_instances << " hierarchical), "
        << summary.nets << " nets, depth " << summary.depth << std::endl;
    Orvo_design_viewpoint__Ref vpt = design.viewpoint;

    heading("Register the tools");
    // The master and the distributor come before the clients, and so are destroyed after them.
    // Keep new clients below these lines.
    Chd_master master(vpt);
    Chd_obj distributor(vpt);
    new Chd_ipc(&distributor, "real-design", false, true);  // owned by the distributor
    Logger logger;
    // The edits further down write 0.25 to 1.25 at most, inside the range 0.0 to 100.0 given here;
    // the -1.5 tried later is outside it.
    Vetoing_client guard(0, 0, "slack-guard", "SLACK", 0.0, 100.0, out);
    Chd_client editor(0, 0, "editor");
    out << "  a logger, a guard that refuses negative SLACK, and an editor on one distributor"
        << std::endl;

    std::vector<Orvo_design_cursor> all;
    collect_instances(vpt->root_design_cursor(), all);
    expect(all.size() == summary.instances,
           "the tree holds every instance the import counted (" + std::to_string(all.size()) + ")");

    heading("Passive ids of every instance");
    double build_s = 0, resolve_s = 0;
    // first_ids is filled once and then left alone, so that the same ids can be tried again after
    // the edits and after the reload. ids takes those built after the reload.
    std::vector<std::unique_ptr<Chd_passive_id>> first_ids, ids;
    long back = ids_round_trip(all, first_ids, build_s, resolve_s);
    out << "  built " << all.size() << " ids in " << ms(build_s) << ", resolved them in "
        << ms(resolve_s) << std::endl;
    expect(back == static_cast<long>(all.size()), "every id resolves to its instance");

    heading("Edit properties of the deepest instances by path");
    std::vector<std::string> const paths = deepest_paths(all, 5);
    // Five paths get 0.25, 0.5, 0.75, 1.0 and 1.25, and last_slack ends at 1.25. Multiples of 0.25
    // are exact in binary floating point, which is why the values read back can be compared with
    // ==.
    double slack = 0.25, last_slack = 0.0;
    if (paths.empty()) {
        out << "  the design holds no instance: nothing to edit" << std::endl;
    } else {
        // The edits share one begin_change/end_change pair and one status. The status and the
        // logger's count are judged only after end_change.
        editor.begin_change(status, 0, false);
        for (auto const& p : paths) {
            Orvo_design_cursor dc =
                vpt->hier_ref(Core_rstr(p), status, Orvo_design_cursor::NULL_DC,
                              Orvo_design_viewpoint::REF_INSTANCE);
            // The remaining paths are still edited. The skipped one also fails the count below,
            // since fewer edits than paths reach the logger.
            if (dc.is_null()) {
                expect(false, "path " + p + " names an instance");
                continue;
            }
            Orvo_prop prop(Orvo_prop_name::get_name("SLACK", true));
            prop.set_real_value(slack);
            last_slack = slack;
            slack += 0.25;
            editor.change(dc, prop, false, Chd_client::CHD_ADD_PROP, status, false, false);
        }
        editor.end_change(status);
        out << "  status: " << status_text(status) << std::endl;
        expect(!status.holds_error() && logger.edits == static_cast<long>(paths.size()),
               "every edit was installed and post-notified");
    }
    Orvo_prop seen(Orvo_prop_name::get_name("SLACK", true));
    // The last path edited, hence the one that should hold last_slack.
    std::string const deep_path = paths.empty() ? std::string() : paths.back();
    // Looks the path up anew on each call, so that the cursor can be renewed after the reload.
    // Gives a default cursor when there is no instance.
    auto deep_at = [&] {
        Core_status st;
        return deep_path.empty() ? Orvo_design_cursor()
                                 : vpt->hier_ref(Core_rstr(deep_path), st,
                                                 Orvo_design_cursor::NULL_DC,
                                                 Orvo_design_viewpoint::REF_INSTANCE);
    };
    // A stream prints 1.25 where std::to_string would print 1.250000.
    std::ostringstream slack_text;
    slack_text << last_slack;
    Orvo_design_cursor deep = deep_at();
    if (!paths.empty()) {
        expect(deep.get_unevaluated_prop(seen, false) && seen.get_real_value() == last_slack,
               deep_path + " reads SLACK " + slack_text.str());
    }
    expect(still_resolving(first_ids) == static_cast<long>(first_ids.size()),
           "every id built before the edits still resolves");

    heading("An edit the guard refuses");
    if (paths.empty()) {
        out << "  no instance to edit" << std::endl;
    } else {
        // This section expects an error, so one left over from the edits above would pass for the
        // guard's refusal.
        status.reset();
        editor.begin_change(status, 0, false);
        Orvo_prop negative(Orvo_prop_name::get_name("SLACK", true));
        negative.set_real_value(-1.5);
        // CHD_CHANGE_PROP, not CHD_ADD_PROP as above, because this instance already has a SLACK.
        editor.change(deep, negative, false, Chd_client::CHD_CHANGE_PROP, status, false, false);
        editor.end_change(status);
        out << "  status: " << status_text(status) << std::endl;
        expect(status.holds_error() && deep.get_unevaluated_prop(seen, false) &&
                   seen.get_real_value() == last_slack,
               "the edit was refused and the value kept");
    }

    // Counted before the reload; both reload counters of the logger must come to this number
    // afterwards.
    long uses = 0;
    Orvo_valid_model__Ref module = most_used_module(all, uses);
    if (module.null()) {
        heading("Reload a module");
        out << "  no instance of the design is hierarchical: nothing to reload" << std::endl;
    } else {
        std::string const name = module->name().to_string();
        heading("Reload module " + name + ", which " + std::to_string(uses) +
                " positions of the design use");
        // Clears the guard's refusal, which is expected to be in status still and would make the
        // reload look failed.
        status.reset();
        store.touch(module->do_pathname(), status);  // another tool stored a new version
        editor.begin_reload(status);
        editor.reload_model(status, Chd_client::CHD_RELOAD_MODEL, Orvo_design_cursor::NULL_DC,
                            module);
        // Only end_reload is timed. The logger's counts are read right after it, so the
        // notifications must have arrived by the time it returns.
        start = std::chrono::steady_clock::now();
        editor.end_reload(status);
        out << "  status: " << status_text(status) << "; " << logger.pre_reloads
            << " positions pre-notified, " << logger.post_reloads << " updated, in "
            << ms(seconds_since(start)) << std::endl;
        expect(!status.holds_error() && logger.post_reloads == uses && logger.pre_reloads == uses,
               "the " + std::to_string(uses) + " instances of " + name + " were updated");
        // collect_instances appends, so without the clear 100 instances would be counted as 200.
        // The new cursors also feed the second round of ids.
        all.clear();
        collect_instances(vpt->root_design_cursor(), all);
        expect(all.size() == summary.instances, "the tree still holds every instance");
        expect(still_resolving(first_ids) == static_cast<long>(first_ids.size()),
               "every id built before the reload still resolves");
        back = ids_round_trip(all, ids, build_s, resolve_s);
        expect(back == static_cast<long>(all.size()), "every id built after the reload resolves");
        if (!paths.empty()) {
            deep = deep_at();
            expect(deep.get_unevaluated_prop(seen, false) && seen.get_real_value() == last_slack,
                   "the edit of " + deep_path + " is still there");
        }
    }

    heading("Save the viewpoint");
    // An error left from the reload would otherwise be taken for a failed save.
    status.reset();
    editor.save_vpt(true, status);
    out << "  status: " << status_text(status) << std::endl;
    expect(!status.holds_error() && logger.saves == 1, "saved, and the logger was told");

    heading(failures == 0 ? "The session behaved" : "The session did NOT behave");
    return failures == 0 ? 0 : 1;
}
