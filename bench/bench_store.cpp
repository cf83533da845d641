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

#include "core/core.h"
#include "pelk/pelk.h"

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
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    state.counters["us_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "bytes"})
        ->Args({1000, 1024})
        ->Args({1000, 16384})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

BENCHMARK_CAPTURE(BM_write_through, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_write_sqlite, sqlite, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_write_through, files, std::string("files"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_entry, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_through, store, std::string("store"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_sqlite, sqlite, 0)->Apply(sizes);
BENCHMARK_CAPTURE(BM_read_through, files, std::string("files"))->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
