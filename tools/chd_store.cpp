// chd-store: looks into a store and repairs it.
//
//   chd-store LOCATION ls             every stored path: type, size, version, uid, state
//   chd-store LOCATION locks          the locks and their owners
//   chd-store LOCATION check          the backend's own check and every entry's checksum
//   chd-store LOCATION salvage PATH   brings back the last sound version of a damaged entry
//
// LOCATION is any store location (pelk_open_backend): a store file, "dir:DIRECTORY" or a
// "postgresql://" URI.
//
// Exit code: 0 when the command did its work (check: and found everything sound); 1 when
// check found damage or salvage could not repair; 2 for a wrong command line or a file that
// is missing, not a store, or damaged beyond reading. Every failure is one line on standard
// error, never a crash. The file is never made or changed except by salvage.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/core_status.h"
#include "core/core_string.h"
#include "core/core_strrgy.h"
#include "pelk/pelk_codes.h"
#include "pelk/pelk_sqlite_backend.h"

namespace {

char const USAGE[] = "usage: chd-store LOCATION ls | locks | check | salvage PATH";

int fail(Core_status const& status, int code) {
    Core_strrgy_stk catalogues;  // the built-in catalogue of the platform's codes
    // The messages quote names read from the file, which may hold anything.
    std::cerr << "chd-store: " << core_printable(catalogues.format(status, true).std_string(), true)
              << std::endl;
    return code;
}

int usage(std::string const& why) {
    std::cerr << "chd-store: " << why << "\n" << USAGE << std::endl;
    return 2;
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
            std::cout << e.path << "  " << e.type_name << "  " << e.size << " bytes  version "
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
        std::cout << l.path << "  held by \"" << l.owner_name << "\" (process " << l.pid
                  << (l.host.empty() ? "" : " on " + l.host) << ", session " << l.session << ")"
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
            std::cout << "damaged: " << e.path
                      << (e.kept && e.kept_sound ? " (salvage brings back the kept version)"
                                                 : " (no sound version kept)")
                      << std::endl;
            return true;
        },
        status);
    if (!read)
        return fail(status, 2);
    if (problems.empty() && damaged == 0) {
        std::cout << count << (count == 1 ? " entry" : " entries") << ", all sound" << std::endl;
        return 0;
    }
    std::cout << damaged << " of " << count << " entries damaged"
              << (problems.empty() ? "" : ", the database itself is damaged") << std::endl;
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
    std::cout << "salvaged " << path << ": version " << entry.version << " is current"
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage("a store file and a command are needed");
    std::string const file = argv[1], command = argv[2];
    bool const known = command == "ls" || command == "locks" || command == "check" || command == "salvage";
    if (!known)
        return usage("unknown command \"" + command + "\"");
    if ((command == "salvage") != (argc == 4) || argc > 4)
        return usage(command == "salvage" ? "salvage takes one path" : command + " takes no argument");

    Core_status status;
    auto store = pelk_open_existing_backend(file, status);
    if (!store)
        return fail(status, 2);
    if (command == "ls")
        return list(*store);
    if (command == "locks")
        return locks(*store);
    if (command == "check")
        return check(*store);
    return salvage(*store, argv[3]);
}
