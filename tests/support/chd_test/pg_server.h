// A throwaway PostgreSQL server for the tests of the PostgreSQL store: initdb and pg_ctl from
// /usr/lib/postgresql/*/bin, a data directory and the Unix socket in a temporary directory,
// no TCP at all. initdb refuses to run as root, so under root the server runs as the
// unprivileged "postgres" user (Debian's package makes it). Stopped and removed when the
// object goes away, in the process that started it only (a forked child leaves it alone).
#ifndef CHD_TEST_PG_SERVER_H
#define CHD_TEST_PG_SERVER_H

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace pg_test {

// The directory holding initdb and pg_ctl of the newest installed server; "" when none.
inline std::string server_bin_dir() {
    std::vector<std::string> found;
    glob_t g;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) {
            std::string dir = std::filesystem::path(g.gl_pathv[i]).parent_path().string();
            if (access((dir + "/initdb").c_str(), X_OK) == 0 && access((dir + "/pg_ctl").c_str(), X_OK) == 0)
                found.push_back(dir);
        }
    }
    globfree(&g);
    if (found.empty())
        return std::string();
    // Versions sort by number: "9" before "15".
    std::sort(found.begin(), found.end(), [](std::string const& a, std::string const& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found.back();
}

// Why the server tests cannot run here ("" when they can).
inline std::string unavailable_reason() {
    if (server_bin_dir().empty())
        return "PostgreSQL server binaries (initdb, pg_ctl) not found under /usr/lib/postgresql";
    if (geteuid() == 0 && !getpwnam("postgres"))
        return "running as root and there is no \"postgres\" user to run the server as";
    return std::string();
}

class Server {
  public:
    Server() : owner_(getpid()), bin_(server_bin_dir()) {
        // Under /tmp whatever TMPDIR says: the server's user must reach it, and a socket path
        // must stay short (about 100 bytes at most).
        std::string pattern = "/tmp/pelk_pg_XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        dir_ = pattern;
        if (geteuid() == 0) {
            struct passwd* pw = getpwnam("postgres");
            if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                return;
            as_ = "runuser -u postgres -- ";
        }
        chmod(dir_.c_str(), 0700);
        ok_ = run(bin_ + "/initdb -D " + dir_ + "/data -A trust -U chd --no-sync -E UTF8 --locale=C") &&
              start();
    }
    ~Server() {
        if (getpid() != owner_ || dir_.empty())
            return;
        stop(false);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    bool ok() const { return ok_; }
    std::string const& dir() const { return dir_; }

    // A store location on this server; schema "" leaves the default.
    std::string uri(std::string const& schema = std::string()) const {
        return "postgresql:///postgres?host=" + dir_ + "&user=chd" +
               (schema.empty() ? std::string() : "&schema=" + schema);
    }
    // A plain libpq connection string to the same database, for tests that forge tables.
    std::string conninfo() const { return "host=" + dir_ + " user=chd dbname=postgres"; }

    bool start() {
        running_ = run(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -s -o \"-c listen_addresses='' -k " +
                       dir_ + " -c fsync=off\" start");
        return running_;
    }
    // Stops the server: immediate is a crash of the server as far as its clients can tell.
    bool stop(bool immediate) {
        if (!running_)
            return true;
        running_ = false;
        return run(bin_ + "/pg_ctl -D " + dir_ + "/data -w -s -m " + (immediate ? "immediate" : "fast") + " stop");
    }

  private:
    bool run(std::string const& command) const {
        std::string const full = as_ + command + " >>" + dir_ + "/setup.log 2>&1";
        return std::system(full.c_str()) == 0;
    }

    pid_t owner_;
    std::string bin_, dir_, as_;
    bool ok_ = false;
    bool running_ = false;
};

}  // namespace pg_test

#endif
