// The object store on SQLite: writing and reading N objects of a typical size through the
// store, next to the same inserts and selects made directly with the SQLite API on a table of
// the same facts, and next to the file backend.
//   write/store/N:...      N Pelk_idable::write, each its own transaction (SQLite backend)
//   write/sqlite/N:...     N INSERT OR REPLACE of path, type, uid, version and content, each
//                          its own transaction, one prepared statement, bound parameters
//   write/files/N:...      N Pelk_idable::write through the file backend
//   read_entry/store/...   N reads of the stored entry (Pelk_backend::get: the current
//                          version found, its checksum checked), the store's own part of a read
//   read/store/N:...       N load_stored (the entry read, its checksum checked, the content
//                          decoded from the tagged stream into the object)
//   read/sqlite/N:...      N SELECT of type, uid, version and content by path, copied out
//   read/files/N:...       N load_stored through the file backend
// Both SQLite variants use one file each with the store's settings (WAL, synchronous=FULL).
// The PostgreSQL rows run on a throwaway server over a Unix socket (skipped without the server
// binaries), each beside libpq alone sending the same statements over one connection:
//   write/pg_store/N:...        N Pelk_idable::write (a transaction: the path's write lock and
//                               the lock check, the entry, the old version dropped and the
//                               announcement, the chunk)
//   write/pg_libpq/N:...        the same statements, prepared, bound, binary
//   read_entry/pg_store/N:...   N Pelk_backend::get (entry and chunks, checksums checked)
//   read_entry/pg_libpq/N:...   the same select, rows copied out
//   read/pg_store/N:...         N load_stored (the entry read and decoded into the object)
//   read/pg_libpq/N:...         the same select and the same decoding
//   lock/pg_store/N:...         N acquire and release of a path's lock
//   lock/pg_libpq/N:...         the same statements: try the advisory lock, write the owner
//                               row, delete it, unlock
// Times are wall-clock (the writes wait for the file); us_per_object is the time per object
// (shown with an SI prefix: "12u" is 12 us).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chd/core/core.h"
#include "chd/pelk/pelk.h"
#include "chd/pelk/pelk_pg_backend.h"

#ifdef CHD_HAVE_LIBPQ
#include <libpq-fe.h>

#include "chd_test/pg_server.h"
#endif

namespace {

namespace fs = std::filesystem;

extern Pelk_type_rep const Bench_object__Pelk_type_rep;

// A stored object with a body of a given size: a model's pins, properties and instances come
// to about a kilobyte in the shipped design.
class Bench_object : public Pelk_idable {
  public:
    Bench_object(Core_rstr const& path, Pelk_store* store) : Pelk_idable(path, store) {}
    Pelk_type_rep const* type() const override { return &Bench_object__Pelk_type_rep; }
    void write_content(Core_btagstream& out) const override { out << number << Core_rstr(body); }
    bool read_content(Core_btagstream& in, Core_status&) override {
        long n = 0;
        Core_sstr b;
        in >> n >> b;
        if (in.failed())
            return false;
        number = n;
        body = b.str();
        return true;
    }
    long number = 0;
    std::string body;
};

Pelk_do* make_bench_object(Core_rstr const& path, Pelk_store* store) {
    return new Bench_object(path, store);
}

Pelk_type_rep const Bench_object__Pelk_type_rep("bench_object", &Pelk_idable__Pelk_type_rep,
                                                &make_bench_object);

std::string body_of(long size, long i) {
    std::string b(static_cast<std::size_t>(size), 'x');
    for (std::size_t k = 0; k < b.size(); k += 7) b[k] = static_cast<char>('a' + (i + k) % 26);
    return b;
}

std::string path_of(long i) {
    return "/bench/lib/models/M" + std::to_string(i);
}

// The time per object: each iteration handles range(0) objects.
void count_per_object(benchmark::State& state) {
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A directory of its own, removed at the end.
struct Scratch {
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "chd_bench_store_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
    std::string dir;
};

// N objects in a session over backend.
struct Objects {
    Objects(std::shared_ptr<Pelk_backend> backend, long n, long size)
        : store(std::move(backend), "bench") {
        for (long i = 0; i < n; ++i) {
            Pelk_ref<Bench_object> o(new Bench_object(Core_rstr(path_of(i)), &store));
            o->body = body_of(size, i);
            objects.push_back(o);
        }
    }
    Pelk_store store;
    std::vector<Pelk_ref<Bench_object>> objects;
};

std::shared_ptr<Pelk_backend> backend_of(std::string const& kind, std::string const& dir) {
    if (kind == "files")
        return std::make_shared<Pelk_file_backend>(dir + "/files");
    Core_status status;
    return Pelk_sqlite_backend::open(dir + "/store.db", status);
}

void write_objects(Objects& o, benchmark::State& state) {
    Core_status status;
    for (auto& obj : o.objects) {
        ++obj->number;
        obj->write(status);
    }
    if (status.holds_error())
        state.SkipWithError("a write failed");
}

void BM_write_through(benchmark::State& state, std::string const& kind) {
    Scratch scratch;
    Objects o(backend_of(kind, scratch.dir), state.range(0), state.range(1));
    write_objects(o, state);  // every path stored once: the runs measure new versions
    for (auto _ : state) write_objects(o, state);
    count_per_object(state);
}

void BM_read_through(benchmark::State& state, std::string const& kind) {
    Scratch scratch;
    Objects o(backend_of(kind, scratch.dir), state.range(0), state.range(1));
    write_objects(o, state);
    Core_status status;
    for (auto _ : state) {
        for (auto& obj : o.objects) {
            if (!obj->load_stored(status)) {
                state.SkipWithError("a read failed");
                break;
            }
            benchmark::DoNotOptimize(obj->body.data());
        }
    }
    count_per_object(state);
}

// The store's own part of a read: the entry (its current version found, its checksum
// checked), without decoding the object's content.
void BM_read_entry(benchmark::State& state, std::string const& kind) {
    Scratch scratch;
    Objects o(backend_of(kind, scratch.dir), state.range(0), state.range(1));
    write_objects(o, state);
    Pelk_backend& backend = o.store.backend();
    std::vector<std::string> paths;
    for (long i = 0; i < state.range(0); ++i) paths.push_back(path_of(i));
    Pelk_entry entry;
    for (auto _ : state) {
        for (auto const& p : paths) {
            if (!backend.get(p, entry) || entry.damaged) {
                state.SkipWithError("a read failed");
                break;
            }
            benchmark::DoNotOptimize(entry.content.data());
        }
    }
    count_per_object(state);
}

// The same facts in one table, written and read with the SQLite API alone.
struct Plain_sqlite {
    explicit Plain_sqlite(std::string const& file) {
        sqlite3_open(file.c_str(), &db);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE objects(path TEXT PRIMARY KEY, type TEXT NOT NULL, uid BLOB "
                     "NOT NULL, version BLOB NOT NULL, content BLOB NOT NULL);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO objects(path, type, uid, version, content) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT type, uid, version, content FROM objects WHERE path = ?1",
                           -1, &select, nullptr);
    }
    ~Plain_sqlite() {
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_close(db);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
};

struct Plain_row {
    std::string path, type, content;
    Core_uuid uid, version;
};

bool plain_write(Plain_sqlite& s, std::vector<Plain_row>& rows) {
    bool ok = true;
    for (auto& r : rows) {
        r.version = Core_uuid(true);
        sqlite3_bind_text(s.insert, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
        sqlite3_bind_text(s.insert, 2, r.type.data(), static_cast<int>(r.type.size()), SQLITE_STATIC);
        sqlite3_bind_blob(s.insert, 3, r.uid.bytes(), Core_uuid::SIZE, SQLITE_STATIC);
        sqlite3_bind_blob(s.insert, 4, r.version.bytes(), Core_uuid::SIZE, SQLITE_STATIC);
        sqlite3_bind_blob(s.insert, 5, r.content.data(), static_cast<int>(r.content.size()),
                          SQLITE_STATIC);
        ok = sqlite3_step(s.insert) == SQLITE_DONE && ok;
        sqlite3_reset(s.insert);
    }
    return ok;
}

std::vector<Plain_row> plain_rows(long n, long size) {
    std::vector<Plain_row> rows;
    for (long i = 0; i < n; ++i) {
        Core_btagstream out;  // the bytes the store's object writes
        out << 1L << Core_rstr(body_of(size, i));
        rows.push_back({path_of(i), "bench_object", out.bytes(), Core_uuid(true), Core_uuid()});
    }
    return rows;
}

void BM_write_sqlite(benchmark::State& state, int) {
    Scratch scratch;
    Plain_sqlite s(scratch.dir + "/plain.db");
    std::vector<Plain_row> rows = plain_rows(state.range(0), state.range(1));
    plain_write(s, rows);
    for (auto _ : state) {
        if (!plain_write(s, rows))
            state.SkipWithError("an insert failed");
    }
    count_per_object(state);
}

void BM_read_sqlite(benchmark::State& state, int) {
    Scratch scratch;
    Plain_sqlite s(scratch.dir + "/plain.db");
    std::vector<Plain_row> rows = plain_rows(state.range(0), state.range(1));
    plain_write(s, rows);
    for (auto _ : state) {
        for (auto& r : rows) {
            sqlite3_bind_text(s.select, 1, r.path.data(), static_cast<int>(r.path.size()),
                              SQLITE_STATIC);
            if (sqlite3_step(s.select) != SQLITE_ROW) {
                state.SkipWithError("a select failed");
                break;
            }
            Plain_row got;
            got.type = reinterpret_cast<char const*>(sqlite3_column_text(s.select, 0));
            got.content.assign(static_cast<char const*>(sqlite3_column_blob(s.select, 3)),
                               static_cast<std::size_t>(sqlite3_column_bytes(s.select, 3)));
            benchmark::DoNotOptimize(got.content.data());
            sqlite3_reset(s.select);
        }
    }
    count_per_object(state);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "bytes"})
        ->Args({1000, 1024})
        ->Args({1000, 16384})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

#ifdef CHD_HAVE_LIBPQ

// --- PostgreSQL ------------------------------------------------------------------------

// One throwaway server for the whole run.
pg_test::Server* pg_server() {
    static std::unique_ptr<pg_test::Server> server;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (pg_test::unavailable_reason().empty())
            server = std::make_unique<pg_test::Server>();
    }
    return server && server->ok() ? server.get() : nullptr;
}

// A fresh schema for each run, so runs do not see each other's rows.
std::string pg_location(std::string const& tag) {
    static int runs = 0;
    return pg_server()->uri("bench_" + tag + std::to_string(++runs));
}

std::shared_ptr<Pelk_backend> pg_backend(std::string const& tag) {
    Core_status status;
    return Pelk_pg_backend::open(pg_location(tag), status);
}

void BM_pg_write(benchmark::State& state, int) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    Objects o(pg_backend("w"), state.range(0), state.range(1));
    write_objects(o, state);
    for (auto _ : state) write_objects(o, state);
    count_per_object(state);
}

void BM_pg_read(benchmark::State& state, bool whole) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    Objects o(pg_backend("r"), state.range(0), state.range(1));
    write_objects(o, state);
    Core_status status;
    Pelk_entry entry;
    for (auto _ : state) {
        for (auto& obj : o.objects) {
            bool const ok = whole ? obj->load_stored(status)
                                  : o.store.backend().get(obj->do_pathname().to_string(), entry) && !entry.damaged;
            if (!ok) {
                state.SkipWithError("a read failed");
                break;
            }
            benchmark::DoNotOptimize(whole ? obj->body.data() : entry.content.data());
        }
    }
    count_per_object(state);
}

void BM_pg_lock(benchmark::State& state, int) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    auto backend = pg_backend("l");
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            std::string const path = path_of(i);
            if (!backend->acquire(path, 1, "bench")) {
                state.SkipWithError("a lock was refused");
                break;
            }
            backend->release(path, 1);
        }
    }
    count_per_object(state);
}

// libpq alone: the same tables, the same statements, one connection.
struct Plain_pg {
    Plain_pg() {
        conn = PQconnectdb(pg_server()->conninfo().c_str());
        PQsetNoticeProcessor(conn, [](void*, char const*) {}, nullptr);
        exec("DROP SCHEMA IF EXISTS plain CASCADE; CREATE SCHEMA plain;"
             "CREATE TABLE plain.entries(path bytea NOT NULL, seq bigint NOT NULL, type bytea NOT NULL,"
             " uid bytea NOT NULL, version bytea NOT NULL, size bigint NOT NULL, chunks integer NOT NULL,"
             " checksum bigint NOT NULL, damaged boolean NOT NULL, PRIMARY KEY (path, seq));"
             "CREATE TABLE plain.chunks(path bytea NOT NULL, seq bigint NOT NULL, n integer NOT NULL,"
             " checksum bigint NOT NULL, data bytea NOT NULL, PRIMARY KEY (path, seq, n),"
             " FOREIGN KEY (path, seq) REFERENCES plain.entries(path, seq) ON DELETE CASCADE);"
             "CREATE TABLE plain.locks(path bytea PRIMARY KEY, key bigint NOT NULL, session bigint NOT NULL,"
             " token bytea NOT NULL, backend_pid integer NOT NULL, host bytea NOT NULL, pid bigint NOT NULL,"
             " tool bytea NOT NULL)");
        prepare("lock", "SELECT pg_advisory_xact_lock($1::bigint), EXISTS (SELECT 1 FROM pg_locks k"
                        " WHERE k.locktype = 'advisory' AND k.granted AND k.objsubid = 1"
                        " AND k.pid <> pg_backend_pid() AND k.database = (SELECT oid FROM pg_database"
                        " WHERE datname = current_database())"
                        " AND k.classid::bigint = (($2::bigint >> 32) & 4294967295)"
                        " AND k.objid::bigint = ($2::bigint & 4294967295))");
        prepare("insert", "INSERT INTO plain.entries(path, seq, type, uid, version, size, chunks, checksum, damaged)"
                          " SELECT $1::bytea, coalesce(max(seq), 0) + 1, $2::bytea, $3::bytea, $4::bytea,"
                          " $5::bigint, 1, $6::bigint, false FROM plain.entries WHERE path = $1::bytea RETURNING seq");
        prepare("trim", "WITH old AS (DELETE FROM plain.entries WHERE path = $1::bytea AND seq < $2::bigint - 1)"
                        " SELECT pg_notify('plain', $3::text)");
        prepare("chunk", "INSERT INTO plain.chunks(path, seq, n, checksum, data) VALUES ($1::bytea, $2::bigint, 0,"
                         " $3::bigint, $4::bytea)");
        prepare("select", "SELECT e.seq, e.type, e.uid, e.version, e.size, e.chunks, e.checksum, e.damaged,"
                          " c.n, c.checksum, c.data FROM (SELECT * FROM plain.entries WHERE path = $1::bytea"
                          " ORDER BY seq DESC LIMIT 1) e LEFT JOIN plain.chunks c ON c.path = e.path AND"
                          " c.seq = e.seq ORDER BY c.n");
        prepare("try", "SELECT pg_try_advisory_lock($1::bigint)");
        prepare("unlock", "SELECT pg_advisory_unlock($1::bigint)");
        prepare("row", "INSERT INTO plain.locks VALUES ($1::bytea, $2::bigint, 1, $3::bytea, 0, $4::bytea, 1, $5::bytea)"
                       " ON CONFLICT (path) DO UPDATE SET key = EXCLUDED.key, session = EXCLUDED.session,"
                       " token = EXCLUDED.token, backend_pid = EXCLUDED.backend_pid, host = EXCLUDED.host,"
                       " pid = EXCLUDED.pid, tool = EXCLUDED.tool");
        prepare("unrow", "DELETE FROM plain.locks WHERE path = $1::bytea AND token = $2::bytea AND session = 1");
    }
    ~Plain_pg() { PQfinish(conn); }
    bool exec(char const* sql) {
        PGresult* r = PQexec(conn, sql);
        bool const ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return ok;
    }
    void prepare(char const* name, char const* sql) { PQclear(PQprepare(conn, name, sql, 0, nullptr)); }
    // A prepared statement with binary parameters and results; the result, or null on failure.
    PGresult* run(char const* name, std::vector<std::string> const& params) {
        std::vector<char const*> values;
        std::vector<int> lengths, formats;
        for (auto const& p : params) {
            values.push_back(p.data());
            lengths.push_back(static_cast<int>(p.size()));
            formats.push_back(1);
        }
        PGresult* r = PQexecPrepared(conn, name, static_cast<int>(params.size()), values.data(),
                                     lengths.data(), formats.data(), 1);
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
            PQclear(r);
            return nullptr;
        }
        return r;
    }
    PGconn* conn = nullptr;
};

std::string be8(long long v) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
    return b;
}

long long from_be8(char const* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<long long>(v);
}

std::string uuid_bytes(Core_uuid const& u) {
    return std::string(reinterpret_cast<char const*>(u.bytes()), Core_uuid::SIZE);
}

bool plain_pg_write(Plain_pg& s, std::vector<Plain_row>& rows) {
    bool ok = true;
    for (auto& r : rows) {
        r.version = Core_uuid(true);
        long long const crc = static_cast<long long>(Core_btagstream::crc32(r.content.data(), r.content.size()));
        PGresult* res = nullptr;
        ok = s.exec("BEGIN") && ok;
        if ((res = s.run("lock", {be8(1), be8(2)})))
            PQclear(res);
        res = s.run("insert", {r.path, r.type, uuid_bytes(r.uid), uuid_bytes(r.version),
                               be8(static_cast<long long>(r.content.size())), be8(crc)});
        long long const seq = res && PQntuples(res) == 1 ? from_be8(PQgetvalue(res, 0, 0)) : 0;
        PQclear(res);
        if ((res = s.run("trim", {r.path, be8(seq), r.version.to_string()})))
            PQclear(res);
        res = s.run("chunk", {r.path, be8(seq), be8(crc), r.content});
        ok = res && ok;
        PQclear(res);
        ok = s.exec("COMMIT") && ok;
    }
    return ok;
}

void BM_pg_write_plain(benchmark::State& state, int) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    Plain_pg s;
    std::vector<Plain_row> rows = plain_rows(state.range(0), state.range(1));
    plain_pg_write(s, rows);
    for (auto _ : state) {
        if (!plain_pg_write(s, rows))
            state.SkipWithError("an insert failed");
    }
    count_per_object(state);
}

void BM_pg_read_plain(benchmark::State& state, bool whole) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    Plain_pg s;
    std::vector<Plain_row> rows = plain_rows(state.range(0), state.range(1));
    plain_pg_write(s, rows);
    for (auto _ : state) {
        for (auto& r : rows) {
            PGresult* res = s.run("select", {r.path});
            if (!res || PQntuples(res) != 1) {
                PQclear(res);
                state.SkipWithError("a select failed");
                break;
            }
            Plain_row got;
            got.type.assign(PQgetvalue(res, 0, 1), static_cast<std::size_t>(PQgetlength(res, 0, 1)));
            got.content.assign(PQgetvalue(res, 0, 10), static_cast<std::size_t>(PQgetlength(res, 0, 10)));
            PQclear(res);
            if (whole) {
                Core_btagstream in(got.content);
                long n = 0;
                Core_sstr body;
                in >> n >> body;
                benchmark::DoNotOptimize(body.str());
            }
            benchmark::DoNotOptimize(got.content.data());
        }
    }
    count_per_object(state);
}

void BM_pg_lock_plain(benchmark::State& state, int) {
    if (!pg_server())
        return state.SkipWithError("no PostgreSQL server binaries");
    Plain_pg s;
    std::string const token = uuid_bytes(Core_uuid(true));
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            std::string const path = path_of(i);
            std::string const key = be8(1000 + i);
            PGresult* r = s.run("try", {key});
            bool const got = r && PQgetvalue(r, 0, 0)[0] != 0;
            PQclear(r);
            if (!got) {
                state.SkipWithError("a lock was refused");
                break;
            }
            PQclear(s.run("row", {path, key, token, std::string("host"), std::string("bench")}));
            PQclear(s.run("unrow", {path, token}));
            PQclear(s.run("unlock", {key}));
        }
    }
    count_per_object(state);
}

void pg_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "bytes"})->Args({200, 1024})->Args({200, 16384})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_pg_write, pg_store, 0)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_write_plain, pg_libpq, 0)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_read, pg_store_entry, false)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_read_plain, pg_libpq_entry, false)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_read, pg_store, true)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_read_plain, pg_libpq, true)->Apply(pg_sizes);
BENCHMARK_CAPTURE(BM_pg_lock, pg_store, 0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_pg_lock_plain, pg_libpq, 0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

BENCHMARK_CAPTURE(BM_write_through, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_write_sqlite, sqlite, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_write_through, files, std::string("files"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_entry, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_through, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_sqlite, sqlite, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_through, files, std::string("files"))->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
