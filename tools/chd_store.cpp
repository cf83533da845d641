// chd-store: looks into a store and repairs it.
//
//   chd-store STORE ls             every stored path: type, size, version, uid, state
//   chd-store STORE locks          the locks and their owners
//   chd-store STORE check          the store's own check, every entry's checksum, and every
//                                  annotation of a stored viewpoint whose path names no object
//   chd-store STORE salvage PATH   brings back the last sound version of a damaged entry
//   chd-store STORE history PATH   the journal a save wrote beside the viewpoint at PATH
//
// STORE is any location chd-import --store writes: a SQLite store file, a store kept in
// files ("dir:DIRECTORY", or an existing directory), or a "postgresql://" URI. Results go to standard output; every
// failure is one line on standard error, never a crash. Exit code: 0 when the command did its
// work (check: and found everything sound); 1 when check found damage, salvage could not
// repair, or history found no journal or a damaged one; 2 for a wrong command line or a store that is missing, not a store, or damaged beyond
// reading. The store is never made or changed except by salvage.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "chd_tool_util.h"
#include "chd/chd_errmgr.h"
#include "chd/chd_journal.h"
#include "chd/chd_tool.h"
#include "chd/orvo/orvo.h"

namespace {

char const USAGE[] = "usage: chd-store STORE ls | locks | check | salvage PATH | history PATH";

char const HELP[] =
    "Looks into a store and repairs it.\n"
    "\n"
    "  STORE ls             every stored path: type, size, version, uid, state\n"
    "  STORE locks          the locks and their owners\n"
    "  STORE check          the store's own check, every entry's soundness, and the\n"
    "                       annotations of stored viewpoints whose paths name no object\n"
    "  STORE salvage PATH   brings back the last sound version of a damaged entry\n"
    "  STORE history PATH   the journal saves wrote beside the viewpoint at PATH: one block\n"
    "                       per operation (when in UTC, change/undo/redo, who), one line\n"
    "                       per edit with the value before and after\n"
    "\n"
    "Exit code: 0 done (check: all sound); 1 check found damage, salvage could not\n"
    "repair, history found no journal or a damaged one; 2 a wrong command line or a\n"
    "store that cannot be read.\n"
    "\n"
    "STORE is a SQLite store file, a store kept in files: dir:DIRECTORY (or a directory),\n"
    "or a store on a PostgreSQL server: postgresql://... (a libpq URI, schema=NAME).\n"
    "\n"
    "Options:\n"
    "  --help      this text\n"
    "  --version   the version of chd\n"
    "\n";

int fail(Core_status const& status, int code) {
    std::cerr << "chd-store: " << chd_tool::one_line(status) << std::endl;
    return code;
}

int usage(std::string const& why) {
    std::cerr << "chd-store: " << chd_tool::shown(why) << "\n" << USAGE << std::endl;
    return chd_tool::EXIT_UNUSABLE;
}

std::string state_of(Pelk_entry_info const& e) {
    if (e.sound)
        return e.kept ? "sound, earlier version kept" : "sound";
    if (e.kept && e.kept_sound)
        return "DAMAGED, a sound earlier version is kept";
    return "DAMAGED, nothing sound kept";
}

// Entries are printed as they are read: the first line comes at once, and memory stays flat
// however many there are.
int list(Pelk_backend& store) {
    Core_status status;
    std::size_t count = 0;
    bool const read = store.visit_entries(
        [&](Pelk_entry_info const& e) {
            std::cout << chd_tool::shown(e.path) << "  " << chd_tool::shown(e.type_name) << "  "
                      << e.size << " bytes  version "
                      << e.version << "  uid " << e.uid << "  " << state_of(e) << "\n";
            if (++count == 1)
                std::cout.flush();
            return true;
        },
        status);
    if (!read)
        return fail(status, 2);
    std::cout << count << (count == 1 ? " entry" : " entries") << std::endl;
    return 0;
}

int locks(Pelk_backend& store) {
    Core_status status;
    std::vector<Pelk_lock_info> all;
    if (!store.list_locks(all, status))
        return fail(status, 2);
    for (auto const& l : all) {
        std::cout << chd_tool::shown(l.path) << "  held by \"" << chd_tool::shown(l.owner_name)
                  << "\" (process " << l.pid
                  << (l.host.empty() ? "" : " on " + chd_tool::shown(l.host))
                  << ", session " << l.session << ")"
                  << (l.alive ? "" : ", process gone: the next lock request takes it over")
                  << "\n";
    }
    std::cout << all.size() << (all.size() == 1 ? " lock" : " locks") << std::endl;
    return 0;
}

int check(Pelk_backend& store) {
    Core_status status;
    std::vector<std::string> problems;
    if (!store.check_storage(problems, status))
        return fail(status, 2);
    for (auto const& p : problems) std::cout << "database: " << p << "\n";
    std::size_t damaged = 0, count = 0;
    bool const read = store.visit_entries(
        [&](Pelk_entry_info const& e) {
            ++count;
            if (e.sound)
                return true;
            ++damaged;
            std::cout << "damaged: " << chd_tool::shown(e.path)
                      << (e.kept && e.kept_sound ? " (salvage brings back the kept version)"
                                                 : " (no sound version kept)")
                      << std::endl;
            return true;
        },
        status);
    if (!read)  // a damaged index is damage found, not an unreadable file
        return fail(status, status.code() == PELK_STORE_CORRUPT ? 1 : 2);
    if (problems.empty() && damaged == 0) {
        std::cout << count << (count == 1 ? " entry" : " entries") << ", all sound" << std::endl;
        return 0;
    }
    std::cout << damaged << " of " << count << " entries damaged"
              << (problems.empty() ? "" : ", and the database has problems (above)") << std::endl;
    return 1;
}

int salvage(Pelk_backend& store, std::string const& path) {
    Core_status status;
    if (!store.salvage(path, status))
        return fail(status, 1);
    Pelk_entry entry;
    if (!store.get(path, entry)) {
        store.take_failure(status);
        return fail(status, 1);
    }
    std::cout << "salvaged " << chd_tool::shown(path) << ": version " << entry.version
              << " is current" << std::endl;
    return 0;
}

// The same commands on a store kept in files. Its locks live in the processes that hold them,
// and a damaged entry file is read back from its backup when there is one.

std::string file_state(Pelk_file_backend const& store, std::string const& path,
                       Pelk_entry const& e) {
    if (!e.damaged)
        return "sound";
    return chd_tool::is_file(store.file_of(path) + ".bak") ? "DAMAGED, a backup is kept"
                                                           : "DAMAGED, nothing kept";
}

int list(Pelk_file_backend& store) {
    std::size_t count = 0;
    for (std::string const& path : store.paths()) {
        Pelk_entry e;
        if (!store.get(path, e))
            continue;  // gone meanwhile
        std::cout << chd_tool::shown(path) << "  " << chd_tool::shown(e.type_name) << "  "
                  << e.content.size() << " bytes  version " << e.version << "  uid " << e.uid
                  << "  " << file_state(store, path, e) << "\n";
        ++count;
    }
    std::cout << count << (count == 1 ? " entry" : " entries") << std::endl;
    return 0;
}

int locks(Pelk_file_backend&) {
    std::cout << "0 locks (a store kept in files keeps its locks in the processes that hold them)"
              << std::endl;
    return 0;
}

int check(Pelk_file_backend& store) {
    std::size_t damaged = 0, count = 0;
    for (std::string const& path : store.paths()) {
        Pelk_entry e;
        if (!store.get(path, e))
            continue;
        ++count;
        if (!e.damaged)
            continue;
        ++damaged;
        bool const kept = chd_tool::is_file(store.file_of(path) + ".bak");
        std::cout << "damaged: " << chd_tool::shown(path)
                  << (kept ? " (salvage brings back the backup)" : " (nothing kept)") << "\n";
    }
    if (damaged == 0) {
        std::cout << count << (count == 1 ? " entry" : " entries") << ", all sound" << std::endl;
        return 0;
    }
    std::cout << damaged << " of " << count << " entries damaged" << std::endl;
    return 1;
}

int salvage(Pelk_file_backend& store, std::string const& path) {
    Core_status status;
    Pelk_entry entry;
    if (!store.get(path, entry)) {
        status.push(PELK_NOT_STORED, path);
        return fail(status, 1);
    }
    // What salvage keeps must be an entry a session can open again.
    if (!store.set_damaged(path, false) || !store.get(path, entry) || entry.damaged ||
        entry.type_name.empty() || entry.uid.is_nil() || entry.version.is_nil()) {
        store.set_damaged(path, true);
        status.push(PELK_NOTHING_KEPT, path);
        return fail(status, 1);
    }
    std::cout << "salvaged " << chd_tool::shown(path) << ": version " << entry.version
              << " is current" << std::endl;
    return 0;
}

// Every annotation of every manager attached to a stored viewpoint whose path leads to no
// object of the viewpoint's design (an instance, net or pin), one line each; answers how many.
// A viewpoint is opened in a session of its own, read only; one that does not open (its entry
// damaged, a model it uses missing) is left out, with the reason on standard error.
std::size_t dangling_annotations(std::shared_ptr<Pelk_backend> const& backend) {
    std::size_t dangling = 0;
    for (std::string const& path : backend->paths()) {
        Pelk_entry entry;
        if (!backend->get(path, entry) || entry.damaged ||
            entry.type_name != Orvo_design_viewpoint__Pelk_type_rep.name())
            continue;
        Pelk_store session(backend, "chd-store check");
        Pelk_store_scope scope(session);
        Core_status status;
        auto vpt = Pelk_ref_cast<Orvo_design_viewpoint>(session.open(Core_rstr(path), status));
        if (vpt.null()) {
            std::cerr << "chd-store: the annotations of " << chd_tool::shown(path)
                      << " are not checked: " << chd_tool::one_line(status) << std::endl;
            continue;
        }
        for (long m = 0; m < vpt->ba_mgr_count(); ++m) {
            Orvo_ba_mgr__Ref const mgr = vpt->ba_mgr(m);
            for (std::string const& at : mgr->paths()) {
                Orvo_prop_list const* list = mgr->prop_list(Core_rstr(at));
                if (list == nullptr || list->empty())
                    continue;
                bool found = false;
                for (long kind : {long(Orvo_design_viewpoint::REF_INSTANCE),
                                  long(Orvo_design_viewpoint::REF_NET),
                                  long(Orvo_design_viewpoint::REF_PIN)}) {
                    Core_status local;
                    if (!vpt->hier_ref(Core_rstr(at), local, Orvo_design_cursor::NULL_DC, kind)
                             .is_null()) {
                        found = true;
                        break;
                    }
                }
                if (found)
                    continue;
                ++dangling;
                std::cout << "dangling annotation: " << chd_tool::shown(at) << " in "
                          << chd_tool::shown(mgr->do_pathname().to_string()) << " (viewpoint "
                          << chd_tool::shown(path) << "): the path names no object" << std::endl;
            }
        }
    }
    return dangling;
}

// The journal of the viewpoint at path, as saves with the journal on wrote it.
int history(Pelk_backend& store, std::string const& path) {
    Core_status status;
    Chd_journal journal;
    bool found = false;
    if (!journal.load(store, path, found, status)) {
        if (!found && !status.holds_error())
            status.push(CHD_NO_JOURNAL, path);
        // The library's codes, one message a line, made one line.
        std::string line = chd_status_text(status, false);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at))
            line.replace(at, 1, ": ");
        std::cerr << "chd-store: " << core_printable(line, true) << std::endl;
        return 1;
    }
    std::cout << "journal of " << chd_tool::shown(path) << ": " << journal.steps.size()
              << (journal.steps.size() == 1 ? " operation" : " operations") << ", "
              << journal.undo.size() << " to undo, " << journal.redo.size()
              << " to redo; ends at version " << chd_tool::shown(journal.viewpoint_version)
              << "\n\n"
              << core_printable(journal.describe(), false) << std::flush;
    return 0;
}

// The command of words (store, command, its argument) on either kind of store.
template <class Store>
int run(Store& store, std::vector<std::string> const& words,
        std::shared_ptr<Pelk_backend> const& backend) {
    std::string const& command = words[1];
    if (command == "ls")
        return list(store);
    if (command == "locks")
        return locks(store);
    if (command == "check") {
        int const found = check(store);
        if (found == chd_tool::EXIT_UNUSABLE)
            return found;
        std::size_t const dangling = dangling_annotations(backend);
        if (dangling == 0)
            return found;
        std::cout << dangling << (dangling == 1 ? " dangling annotation" : " dangling annotations")
                  << std::endl;
        return 1;
    }
    if (command == "history")
        return history(*backend, words[2]);
    return salvage(store, words[2]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (chd_tool::help_or_version(a, "chd-store", USAGE, HELP))
            return chd_tool::EXIT_DONE;
        if (a.size() > 1 && a[0] == '-')
            return usage("unknown option \"" + a + "\"");
        words.push_back(a);
    }
    if (words.size() < 2)
        return usage("a store and a command are needed");
    std::string const& where = words[0];
    std::string const& command = words[1];
    bool const with_path = command == "salvage" || command == "history";
    bool const known = command == "ls" || command == "locks" || command == "check" || with_path;
    if (!known)
        return usage("unknown command \"" + command + "\"");
    if (with_path != (words.size() == 3) || words.size() > 3)
        return usage(with_path ? command + " takes one path" : command + " takes no argument");
    if (where.empty())
        return usage("the store location is empty");

    Core_status status;
    chd_tool::Location store;
    if (!chd_tool::open_location(where, false, store, status))
        return fail(status, chd_tool::EXIT_UNUSABLE);
    if (store.files != nullptr)
        return run(*store.files, words, store.backend);
    return run(*store.backend, words, store.backend);
}
