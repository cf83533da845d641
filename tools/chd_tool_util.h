// What the command-line tools share: their exit codes, the store locations they open, and how
// a failure is printed.
#ifndef CHD_TOOLS_CHD_TOOL_UTIL_H
#define CHD_TOOLS_CHD_TOOL_UTIL_H

#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <string>

#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_strrgy.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_file_backend.h"
#include "chd/pelk/pelk_pg_backend.h"
#include "chd/pelk/pelk_sqlite_backend.h"

namespace chd_tool {

// The same for every tool, and said in their --help.
int const EXIT_DONE = 0;      // the command did its work (check: found everything sound)
int const EXIT_REFUSED = 1;   // damage found, or an input the tool refuses
int const EXIT_UNUSABLE = 2;  // a wrong command line, or a file or store that cannot be used

char const* const EXIT_CODES_HELP =
    "Exit codes: 0 done; 1 damage found or input refused; 2 unusable command line, file or "
    "store.\n";

// --help and --version, answered alike by every tool: true when a is one of them (its text is
// then printed on standard output; the tool exits with EXIT_DONE).
inline bool help_or_version(std::string const& a, char const* name, char const* usage,
                            char const* help) {
    if (a == "--help") {
        std::cout << usage << "\n\n" << help << EXIT_CODES_HELP;
        return true;
    }
    if (a == "--version") {
        std::cout << name << " " << CHD_TOOLS_VERSION << std::endl;
        return true;
    }
    return false;
}

// A store already holds objects where an import would write (path of the store, the library).
uint32_t const STORE_HOLDS_DESIGN = 0x7B010390;

// Every message of status on one line, the newest first, with the control characters of texts
// that came from files replaced (they may hold anything).
inline std::string one_line(Core_status const& status) {
    Core_strrgy_stk catalogues;  // the built-in catalogue of the platform's codes
    std::string line;
    for (long i = 0; i < status.count(); ++i) {
        Core_status_msg const* m = status.message(i);
        line += (i ? ": " : "") + catalogues.format(*m, true).std_string();
    }
    return core_printable(line, true);
}

// A store location as the tools name it: "dir:DIRECTORY" or an existing directory is a store
// kept in files; "postgresql://..." (or "postgres://...") a store on a PostgreSQL server;
// anything else is a SQLite store file.
struct Location {
    std::shared_ptr<Pelk_backend> backend;
    Pelk_sqlite_backend* sqlite = nullptr;  // the same backend, when it is a store file
    Pelk_file_backend* files = nullptr;     // ... when it is a directory
};

inline bool is_directory(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool is_file(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the store at where; create: make it when it does not exist (a store file that exists
// is never made anew). False with the reason in status.
inline bool open_location(std::string const& where, bool create, Location& out,
                          Core_status& status) {
    bool const dir_prefix = where.rfind("dir:", 0) == 0;
    if (dir_prefix || is_directory(where)) {
        std::string const dir = dir_prefix ? where.substr(4) : where;
        if (dir.empty() || (!create && !is_directory(dir))) {
            status.push(PELK_STORE_OPEN_FAILED, dir, "no such directory");
            return false;
        }
        auto files = std::make_shared<Pelk_file_backend>(dir);
        if (!files->ok()) {
            status.push(PELK_STORE_OPEN_FAILED, dir, "not a usable directory");
            return false;
        }
        out.files = files.get();
        out.backend = files;
        return true;
    }
    if (pelk_pg_is_location(where)) {
        // A team's store on a PostgreSQL server.
        Pelk_pg_options options;
        options.create = create;
        out.backend = Pelk_pg_backend::open(where, status, options);
        return out.backend != nullptr;
    }
    Pelk_sqlite_options options;
    options.create = create;
    std::shared_ptr<Pelk_sqlite_backend> file = Pelk_sqlite_backend::open(where, status, options);
    if (!file)
        return false;
    out.sqlite = file.get();
    out.backend = file;
    return true;
}

// A text read from a store (a path, a type or owner name) as it may be printed.
inline std::string shown(std::string const& text) {
    return core_printable(text, true);
}

}  // namespace chd_tool

#endif
