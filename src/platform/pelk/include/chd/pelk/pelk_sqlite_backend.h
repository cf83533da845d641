// A storage backend that keeps a whole store in one SQLite database file, shared by the
// sessions of every process that opens the file: what tools use.
//
// The file. PRAGMA application_id says that a file is a store file and user_version which
// schema it holds. A file that is not an SQLite database, that is shorter than its header
// says, that carries another program's application id (or none, with tables of its own), or
// that holds another schema version is refused at open with a coded error before anything
// is read from or written to it. The journal is WAL (readers never wait for the writer) with
// synchronous=FULL: every commit is synced to the log before it returns, so a write (or a
// batch) that reported success survives a crash of its process and a power loss alike, and
// so does a new store once open returned it. Every write is one transaction
// (several, when a caller groups them with begin_batch/end_batch); a session waits up to the
// busy timeout for another process's write to finish. Every statement is prepared once, with
// bound parameters.
//
// Table "entries": per path up to two stored versions, in slots 0 and 1, the one with the
// higher seq being the current one: type name, uid, version uuid, content, a CRC-32 of the
// content, and the damaged flag. A write replaces the older slot, so the version before the
// current one stays kept. A version is usable when its uid and version are 16 bytes and its
// content matches its checksum; a current version that is not (or whose flag is set) reads
// as damaged. set_damaged(path, false), which is what salvage calls, clears the flag of a
// usable current version, or else drops the damaged version so that the kept one is current
// again, and answers false (changing nothing) when neither is usable. A listing by the
// index of paths that comes out of order, and a read whose index points at another path's
// row, fail with PELK_STORE_CORRUPT.
//
// Table "chunks": a content longer than PELK_CHUNK_BYTES is kept as ordered chunks of that
// size (the version's row then holds an empty content beside the CRC-32 of the whole), each
// chunk with its own CRC-32, written and read one by one, so that no entry is refused for its
// size. A chunk missing, out of place or not matching its checksum makes the version read as
// damaged; salvage and check work per entry as for any other content. A write drops the chunks
// of the version it replaces. Files of the first schema (no chunk table) are read as ever; a
// session that may create adds the table to them when it opens them.
//
// Table "locks": per path, the owning session: its id, its process (pid, the process's start
// time, a token drawn once per process) and its name. Whether the owning process still runs
// is told by the kernel, not by its pid: a process that takes a lock holds a lock of the
// kernel on a slot of the file "<store>-owners" that holds its token, and the kernel drops it
// when the process ends (in any pid namespace or container sharing the file); the pid and
// start time are kept for messages. lock_owner answers the session id for a session of this
// process and the negated pid for another live process (never 0, never a local session id).
// A lock whose process is gone counts as free; acquire takes it over and says so on standard
// output. A write (put_unless_locked) reads the lock row in its own transaction.
//
// Failures of the file itself (busy beyond the timeout, I/O errors, damage SQLite finds) are
// kept for take_failure: PELK_STORE_BUSY, PELK_STORE_FAILED, PELK_STORE_CORRUPT (file,
// SQLite's reason).
//
// One backend object is one connection: use it from one thread, and not across fork() (a
// child opens its own). Nothing here throws.
#ifndef PELK_PELK_SQLITE_BACKEND_H
#define PELK_PELK_SQLITE_BACKEND_H

#include "chd/pelk/pelk_export.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/core/core_uuid.h"
#include "chd/pelk/pelk_change_poll.h"
#include "chd/pelk/pelk_store.h"

struct sqlite3;
struct sqlite3_stmt;

struct CHD_PELK_EXPORT Pelk_sqlite_options {
    bool create = true;             // make a new store when the file is absent or empty
    int busy_timeout_ms = 30000;    // how long a call waits for other processes' writes
};

// What the store tool lists (the names this backend had before every backend listed them).
using Pelk_sqlite_entry_info = Pelk_entry_info;
using Pelk_sqlite_lock_info = Pelk_lock_info;

class CHD_PELK_EXPORT Pelk_sqlite_backend : public Pelk_backend {
  public:
    static constexpr long APPLICATION_ID = 0x43484453;  // "CHDS"
    // 2: contents longer than PELK_CHUNK_BYTES are kept in chunks. Files of schema 1 are read
    // as ever; a session that may create (options.create) adds the chunk table to them.
    // 3: every version a batch (a save) writes records the save, so that salvage brings a
    // save back whole and check finds a torn one. Files of schemas 1 and 2 read as ever (no
    // version belongs to a save); a session that may create adds what they lack.
    static constexpr long SCHEMA_VERSION = 3;

    // Opens the store file (making a new store there when options.create and the file is
    // absent or empty). Null, with the reason pushed, on failure: PELK_STORE_MISSING,
    // PELK_STORE_REMOTE (file, kind) on a network file system, PELK_STORE_OPEN_FAILED, PELK_NOT_A_STORE, PELK_STORE_TRUNCATED, PELK_STORE_SCHEMA,
    // PELK_STORE_CORRUPT, PELK_STORE_BUSY (file first).
    static std::shared_ptr<Pelk_sqlite_backend> open(std::string const& file, Core_status& status,
                                                     Pelk_sqlite_options const& options = {});
    ~Pelk_sqlite_backend() override;
    Pelk_sqlite_backend(Pelk_sqlite_backend const&) = delete;
    Pelk_sqlite_backend& operator=(Pelk_sqlite_backend const&) = delete;

    std::string const& file() const { return file_; }

    bool get(std::string const& path, Pelk_entry& out) const override;
    bool contains(std::string const& path) const override;
    void put(std::string const& path, Pelk_entry const& entry) override;
    bool put_unless_locked(std::string const& path, Pelk_entry const& entry, long writer,
                           std::string& holder) override;
    bool remove(std::string const& path) override;
    bool set_damaged(std::string const& path, bool damaged) override;
    std::vector<std::string> paths() const override;

    long lock_owner(std::string const& path) const override;
    std::string lock_owner_name(std::string const& path) const override;
    bool acquire(std::string const& path, long owner, std::string const& owner_name) override;
    void release(std::string const& path, long owner) override;
    void release_all(long owner) override;

    bool take_failure(Core_status& status) override;
    bool begin_batch(Core_status& status) override;
    bool end_batch(bool commit, Core_status& status) override;

    // --- watching (pelk_change_poll.h) ---------------------------------------
    // No descriptor: a tool calls take_changes every PELK_WATCH_POLL_MS or so. The mark is
    // SQLite's data_version, which moves only for what other connections commit, so a call
    // with nothing new costs one pragma. Writes through this object are never reported; what
    // other connections (other processes, other backend objects of this process) store or
    // remove is, once per path. Inside an open batch take_changes answers nothing new.
    bool watch(Core_status& status) override;
    bool take_changes(std::vector<Pelk_change>& out, Core_status& status) override;

    // --- for the store tool -------------------------------------------------
    // Every stored path, in path order. False with the reason pushed on failure.
    bool list_entries(std::vector<Pelk_sqlite_entry_info>& out, Core_status& status);
    // The same one entry at a time: visit has each entry as soon as its versions are read, and
    // answers false to stop there. Only the entry at hand is held, whatever the number of them.
    bool visit_entries(std::function<bool(Pelk_sqlite_entry_info const&)> const& visit,
                       Core_status& status) override;
    bool list_locks(std::vector<Pelk_sqlite_lock_info>& out, Core_status& status) override;
    // SQLite's own check of the whole file (PRAGMA integrity_check): what it found, empty
    // when the file is sound. False with the reason pushed when it could not run.
    bool integrity_check(std::vector<std::string>& problems, Core_status& status);
    // integrity_check, then every save whose entries no longer come from it together (one
    // entry went back to an earlier version, the others did not): a torn save.
    bool check_storage(std::vector<std::string>& problems, Core_status& status) override;
    // Salvage of path with a coded outcome: PELK_NOT_STORED (path), PELK_NOTHING_KEPT (path,
    // or the entry of the same save that kept no sound version), or the file's failure. When
    // the damaged version was written by a save, every entry still holding that save's
    // version goes back to its previous one, together or not at all.
    bool salvage(std::string const& path, Core_status& status) override;

    // The CRC-32 stored beside a content.
    static long long checksum(std::string const& content);
    // The name of the network file system whose statfs type is type, or null for a file
    // system of this machine (open refuses a file on one with PELK_STORE_REMOTE).
    static char const* network_file_system(long long type);

    struct Lock_row;  // one row of the lock table

  private:
    class Statement;
    class Owners;
    struct Failure {
        uint32_t code = 0;
        std::string reason;
    };

    Pelk_sqlite_backend(std::string file, Pelk_sqlite_options const& options);
    bool open_file(Core_status& status);
    bool check_header(Core_status& status) const;
    bool classify_and_prepare(Core_status& status);
    bool open_step(Core_status& status);
    int read_identity(long long& app, long long& version, long long& objects);
    bool use_wal(Core_status& status);
    bool schema_is_ours(Core_status& status, long version) const;
    bool create_schema(Core_status& status);
    bool upgrade_schema(Core_status& status);
    // In one write transaction: runs sql_for(what probe, a query of one number, answers),
    // unless that is empty.
    bool change_schema_once(char const* probe,
                            std::function<std::string(long long)> const& sql_for,
                            Core_status& status);
    bool prepare_statements(Core_status& status);

    struct Statement_def {
        Statement** slot;
        char const* sql;
    };
    // Prepares every statement of defs (into keep, setting each slot) when the file has
    // table, else none; whether it did.
    bool prepare_if_table(char const* table, Statement_def const* defs, std::size_t count,
                          std::vector<std::unique_ptr<Statement>>& keep) const;
    // --- contents kept in chunks ---
    // The chunk table's statements, prepared once the file has the table.
    bool chunks_ready() const;
    bool store_chunks(std::string const& path, std::string const& content);
    bool prune_chunks(std::string const& path);  // those of versions no longer stored
    // --- the save each version belongs to ---
    // The save table's statements, prepared once the file has the table.
    bool saves_ready() const;
    // Records (or clears, outside a batch) the save of path's current version; forgets the
    // saves of versions no longer stored.
    bool record_save(std::string const& path);
    // Whether the content of the version of seq reads whole: inline bytes (content, size)
    // against the version's checksum, or, for an empty inline content, the chunks that hold
    // it. The bytes go to out when given, their count to size. False with failed set when the
    // file failed.
    bool content_sound(std::string const& path, long long seq, void const* content,
                       std::size_t size, long long checksum, std::string* out,
                       long long& total, bool& failed) const;

    // Records the failure of rc (SQLite's result) for take_failure; answers false.
    bool fail(int rc) const;
    void forget_failure() const { failure_ = Failure(); }
    bool exec(char const* sql) const;
    // Records PELK_STORE_CORRUPT for an index found damaged (what it showed); answers false.
    bool index_damaged(char const* what) const;
    // Runs body in a transaction of its own unless a batch is open; false (rolled back)
    // when body or the commit fails.
    template <class Body>
    bool in_transaction(Body body);
    bool salvage_in_transaction(std::string const& path, bool& salvaged);
    struct Salvage_steps;  // its steps, defined beside it
    struct Version_state {
        long long seq;
        bool sound;
    };
    // path's versions, newest first; false with the failure recorded.
    bool versions_of(std::string const& path, std::vector<Version_state>& out);
    // The statement of put; false with the failure recorded.
    bool store_entry(std::string const& path, Pelk_entry const& entry);
    // The lock row of path (taken false when there is none); false with the failure recorded.
    bool read_lock(std::string const& path, bool& taken, Lock_row& row) const;
    // The watch's mark and the current version of every path; false with the failure
    // recorded.
    bool change_mark(std::string& mark) const;
    bool current_versions(Pelk_change_poll::Versions& out) const;
    // Notes this connection's own change of path for the watch (its version read back).
    void note_own(std::string const& path);

    std::string file_;
    Pelk_sqlite_options options_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<Owners> owners_;
    mutable Failure failure_;
    int batch_depth_ = 0;
    bool batch_doomed_ = false;
    long long batch_save_ = 0;  // the save id of the open batch, 0 until it writes
    mutable std::string unsalvageable_;  // the entry that stopped the last salvage
    std::vector<std::unique_ptr<Statement>> statements_;
    Statement* get_ = nullptr;
    Statement* contains_ = nullptr;
    Statement* put_ = nullptr;
    Statement* remove_ = nullptr;
    Statement* mark_current_ = nullptr;
    Statement* versions_ = nullptr;
    Statement* clear_flag_ = nullptr;
    Statement* drop_version_ = nullptr;
    Statement* paths_ = nullptr;
    Statement* lock_get_ = nullptr;
    Statement* lock_set_ = nullptr;
    Statement* lock_release_ = nullptr;
    Statement* lock_release_all_ = nullptr;
    Statement* list_ = nullptr;
    Statement* list_locks_ = nullptr;
    Statement* data_version_ = nullptr;
    Statement* all_versions_ = nullptr;
    Pelk_change_poll poll_;
    mutable std::vector<std::unique_ptr<Statement>> chunk_statements_;
    mutable Statement* chunk_put_ = nullptr;
    mutable Statement* chunk_get_ = nullptr;
    mutable Statement* chunk_size_ = nullptr;
    mutable Statement* chunk_prune_ = nullptr;
    mutable Statement* chunk_remove_ = nullptr;
    mutable Statement* chunk_seq_ = nullptr;
    mutable std::vector<std::unique_ptr<Statement>> save_statements_;
    mutable Statement* save_next_ = nullptr;
    mutable Statement* save_put_ = nullptr;
    mutable Statement* save_clear_ = nullptr;
    mutable Statement* save_prune_ = nullptr;
    mutable Statement* save_of_ = nullptr;
    mutable Statement* save_members_ = nullptr;
    mutable Statement* save_drop_ = nullptr;
    mutable Statement* save_remove_ = nullptr;
    mutable Statement* save_all_ = nullptr;
};

// The backend a session is made over, chosen by where: "" or ":memory:" a new memory
// backend; "dir:DIRECTORY" a file backend in that directory; "postgresql://..." or
// "postgres://..." a store on a PostgreSQL server (Pelk_pg_backend::open); anything else the
// path of a store file (SQLite), opened as Pelk_sqlite_backend::open does. Null with the
// reason pushed.
CHD_PELK_EXPORT std::shared_ptr<Pelk_backend> pelk_open_backend(std::string const& where, Core_status& status);

#endif
