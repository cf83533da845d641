// The object store: sessions over a storage backend.
//
// A Pelk_backend keeps, per path, one stored entry (type name, uid, stored
// version uuid, content bytes written with the tagged stream, damaged flag)
// and the table of locks (path -> owning session). Pelk_memory_backend keeps
// all of it in memory; Pelk_file_backend keeps files in a directory;
// Pelk_sqlite_backend (pelk_sqlite_backend.h) keeps one database file shared
// by processes, and is what tools use. pelk_open_backend there picks one.
//
// A Pelk_store is one session over a backend, as one tool is: it registers the
// in-memory objects built in it by path, and it owns the locks it was granted;
// they are released when the session goes away. Two sessions over one backend
// behave like two tools sharing a design library: one can lock a path the
// other then cannot lock, and one can store a new version of an object that
// the other holds in memory. Tests do the same with store_version, touch and
// set_damaged, which change only the stored entry.
//
// Pelk_store::current() is the session that new objects and the static
// operations (Pelk_do::salvage) use: a process-wide default session over its
// own memory backend (created on first use and kept until exit) unless a
// session was made current with set_current or a Pelk_store_scope.
//
// Ownership: a session shares its backend (shared_ptr) with the other
// sessions over it; it does not own the objects registered in it, and
// detaches those still alive when it is destroyed.
#ifndef PELK_PELK_STORE_H
#define PELK_PELK_STORE_H

#include "chd/pelk/pelk_export.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/core/core_string.h"
#include "chd/core/core_uuid.h"
#include "chd/pelk/pelk_do.h"
#include "chd/pelk/pelk_lock.h"

struct CHD_PELK_EXPORT Pelk_entry {
    std::string type_name;
    Core_uuid uid;
    Core_uuid version;
    std::string content;  // bytes of a Core_btagstream
    bool damaged = false;
};

// Backends that keep contents in pieces cut every content longer than this into ordered
// chunks of this size, each with its own checksum, and read and write them one by one, so no
// entry is refused for its size alone.
constexpr std::size_t PELK_CHUNK_BYTES = std::size_t(1) << 20;

// One stored path as the store tool lists it.
struct CHD_PELK_EXPORT Pelk_entry_info {
    std::string path;
    std::string type_name;
    Core_uuid uid;
    Core_uuid version;
    long long size = 0;       // content bytes of the current version
    bool sound = false;       // the current version matches its checksums, flag clear
    bool kept = false;        // an earlier version is kept
    bool kept_sound = false;  // ... and it matches its checksums
};

// One lock as the store tool lists it.
struct CHD_PELK_EXPORT Pelk_lock_info {
    std::string path;
    std::string owner_name;
    std::string host;  // where the backend knows it
    long pid = 0;
    long session = 0;
    bool alive = false;  // the holder still runs (and holds it)
    bool this_process = false;
};

// A write committed to the store through another connection, as a watching backend reports
// it. An empty path means that announcements may have been missed (the watch was cut off
// meanwhile): every stored object in use may have changed.
// A removed path comes with the nil version.
struct CHD_PELK_EXPORT Pelk_change {
    std::string path;
    Core_uuid version;
};

// How often a tool whose backend has no watch descriptor (watch_descriptor() -1) calls
// take_changes from its loop, in milliseconds: poll(fds, fd < 0 ? 0 : 1, PELK_WATCH_POLL_MS)
// then waits the same way on every backend.
constexpr int PELK_WATCH_POLL_MS = 250;

class CHD_PELK_EXPORT Pelk_backend {
  public:
    virtual ~Pelk_backend();

    // The entry stored at path; false (out unchanged) when there is none.
    virtual bool get(std::string const& path, Pelk_entry& out) const = 0;
    virtual bool contains(std::string const& path) const = 0;
    // Stores entry at path, replacing what was there, whoever holds the lock on path.
    virtual void put(std::string const& path, Pelk_entry const& entry) = 0;
    // Stores entry at path as put does unless a session other than writer holds the lock
    // on path. Checking the lock and storing are one step: no other session (of any
    // process sharing the backend) can take the lock or write in between. True when
    // stored; false when refused, with the holder's name in holder, or when the backend
    // failed (take_failure then answers true). What every write of an object goes through.
    virtual bool put_unless_locked(std::string const& path, Pelk_entry const& entry, long writer,
                                   std::string& holder) = 0;
    virtual bool remove(std::string const& path) = 0;                     // false when absent
    virtual bool set_damaged(std::string const& path, bool damaged) = 0;  // false when absent
    virtual std::vector<std::string> paths() const = 0;                   // sorted

    // Locks: owner 0 means "nobody".
    virtual long lock_owner(std::string const& path) const = 0;
    virtual std::string lock_owner_name(std::string const& path) const = 0;
    // Grants the lock to owner unless another owner holds it; true when owner
    // holds it afterwards.
    virtual bool acquire(std::string const& path, long owner, std::string const& owner_name) = 0;
    virtual void release(std::string const& path, long owner) = 0;  // only owner's lock
    virtual void release_all(long owner) = 0;

    // --- for backends that can fail or group writes (defaults: neither) ----
    // When the last call above failed for a reason of the backend itself (its
    // file, not the entry), pushes that reason onto status and answers true;
    // a false or empty answer of that call then means "could not tell", not
    // "absent". Each call forgets the failure of the call before it.
    virtual bool take_failure(Core_status& status);
    // Groups every write until the matching end_batch into one transaction:
    // all of them are stored, or (end_batch with commit false, or a failed
    // commit) none. Batches nest; the outermost decides. A backend without
    // transactions stores each write at once and answers true.
    virtual bool begin_batch(Core_status& status);
    // False with the reason pushed when the batch could not be committed.
    virtual bool end_batch(bool commit, Core_status& status);

    // --- watching for writes made elsewhere (default: not offered) ----------
    // Starts collecting the writes that other connections commit to this store, for
    // take_changes. On every backend that watches (SQLite, files, PostgreSQL) the writes made
    // through this backend object itself, by any session over it, are never reported, and
    // those of every other connection are, whether in another process or this one. False
    // with the reason pushed (PELK_WATCH_UNSUPPORTED for a backend that cannot: memory)
    // otherwise.
    virtual bool watch(Core_status& status);
    // A descriptor that turns readable when take_changes may have something new, for a
    // tool's event loop; -1 when there is none (then poll take_changes from the loop). It can
    // change when the backend reconnects: ask again after each take_changes.
    virtual int watch_descriptor() const;
    // Appends the writes announced since the last call, without waiting. False with the
    // reason pushed when the backend could not look.
    virtual bool take_changes(std::vector<Pelk_change>& out, Core_status& status);

    // --- for the store tool (defaults built on the calls above) -------------
    // Every stored entry in path order, handed to visit as soon as it is read; visit answers
    // false to stop there. False with the reason pushed on failure.
    virtual bool visit_entries(std::function<bool(Pelk_entry_info const&)> const& visit,
                               Core_status& status);
    // The locks the backend can see (by default those on stored paths).
    virtual bool list_locks(std::vector<Pelk_lock_info>& out, Core_status& status);
    // The backend's own check of its storage, beside the entries' checksums: what it found,
    // empty when sound (by default nothing to check). False with the reason pushed when it
    // could not run.
    virtual bool check_storage(std::vector<std::string>& problems, Core_status& status);
    // Makes the last sound version of path current, with a coded outcome: PELK_NOT_STORED
    // (path), PELK_NOTHING_KEPT (path), or the backend's failure.
    virtual bool salvage(std::string const& path, Core_status& status);

  protected:
    // put_unless_locked for a backend whose lock table lives in this process and is used
    // from one thread: nothing can come between the check and the store.
    bool put_unless_locked_here(std::string const& path, Pelk_entry const& entry, long writer,
                                std::string& holder);
};

class CHD_PELK_EXPORT Pelk_memory_backend : public Pelk_backend {
  public:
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

  private:
    struct Lock {
        long owner;
        std::string owner_name;
    };
    std::map<std::string, Pelk_entry> entries_;
    std::map<std::string, Lock> locks_;
};

class CHD_PELK_EXPORT Pelk_store {
  public:
    // A session over backend; null gives the session a new memory backend of
    // its own. owner_name names the session in PELK_LOCKED messages.
    explicit Pelk_store(std::shared_ptr<Pelk_backend> backend = nullptr,
                        char const* owner_name = "session");
    // Releases the session's locks, detaches its live objects, and stops
    // being current (the default session becomes current again).
    ~Pelk_store();
    Pelk_store(Pelk_store const&) = delete;
    Pelk_store& operator=(Pelk_store const&) = delete;

    // --- the current session -------------------------------------------
    static Pelk_store* current();  // never null
    // Makes store current (null: the default session); returns the previous one.
    static Pelk_store* set_current(Pelk_store* store);
    static Pelk_store* default_store();

    // --- the session -------------------------------------------------
    Pelk_backend& backend() const { return *backend_; }
    std::shared_ptr<Pelk_backend> const& shared_backend() const { return backend_; }
    long session_id() const { return id_; }
    Core_rstr owner_name() const { return Core_rstr(owner_name_); }

    // The live object registered under path, or null.
    Pelk_do__Ref find(Core_rstr const& path) const;
    // The object registered under path; when there is none, a new object
    // built by the stored type's factory and loaded from the stored version.
    // Stored content names the objects it uses, which are opened in turn
    // while it is read; an object cannot use itself, directly or through
    // others (they would keep each other alive), and at most MAX_OPEN_DEPTH
    // objects are read one inside the other (each level takes stack).
    // Failures, with the null reference: PELK_NOT_STORED; PELK_DAMAGED;
    // PELK_UNKNOWN_TYPE (type name) when no record or factory builds the
    // stored type; PELK_CYCLE (path) for an object asked for while its own
    // content is being read; PELK_TOO_DEEP (path, limit); the failures of
    // Pelk_do::load_stored.
    Pelk_do__Ref open(Core_rstr const& path, Core_status& status);
    static constexpr long MAX_OPEN_DEPTH = 1000;
    long object_count() const { return static_cast<long>(objects_.size()); }

    // True when this session holds the lock on path.
    bool holds_lock(Core_rstr const& path) const;
    // Takes the lock on path for this session, as Pelk_do::lock does
    // (fault point "pelk.lock", PELK_DAMAGED, PELK_LOCKED).
    Pelk_lock_ptr lock_path(Core_rstr const& path, Core_status& status);
    void unlock_path(Core_rstr const& path);

    // --- changes "from elsewhere" (only the stored entry changes) ----------
    // Stores content as a new version of the entry at path, keeping its type
    // and uid, and answers the new version uuid (nil on failure). No entry:
    // PELK_NOT_STORED. Another session's lock on path does not stop it.
    Core_uuid store_version(Core_rstr const& path, std::string const& content, Core_status& status);
    // The same with the stored content unchanged: only the version is new.
    Core_uuid touch(Core_rstr const& path, Core_status& status);
    // Marks the stored file at path damaged or repaired; false when absent.
    bool set_damaged(Core_rstr const& path, bool damaged);

  private:
    friend class Pelk_do;
    friend class Pelk_idable;

    void attach(Pelk_do* object);
    void detach(Pelk_do* object);
    // Marks path as being read (load_stored); false, with PELK_CYCLE or
    // PELK_TOO_DEEP pushed, when it is already or too many are.
    bool begin_reading(std::string const& path, Core_status& status);
    void end_reading(std::string const& path);
    // True, with PELK_CYCLE (path) pushed, when the object in memory that open(path) would
    // hand out leads, through the objects it uses, to an object whose content is being read
    // in place: a reload would make them hold each other.
    bool leads_back(Pelk_do const& found, Core_rstr const& path, Core_status& status);
    // The undamaged entry stored at path; false with PELK_NOT_STORED or
    // PELK_DAMAGED (path) pushed.
    bool read_entry(std::string const& path, Pelk_entry& entry, Core_status& status) const;
    // A new stored version of the entry at path, with content when given.
    Core_uuid new_version(Core_rstr const& path, std::string const* content, Core_status& status);
    // The lock request without its fault point.
    Pelk_lock_ptr grant_lock(std::string const& path, Core_status& status);
    Pelk_lock_ptr make_lock_ptr(std::string const& path) const;

    std::shared_ptr<Pelk_backend> backend_;
    std::string owner_name_;
    long id_;
    std::map<std::string, Pelk_do*> objects_;  // registered, by path
    std::set<Pelk_do*> members_;               // every live object built in this session
    std::set<std::string> reading_;            // paths whose stored content is being read
    // Those of reading_ whose object is in memory (reloaded in place), and the objects in
    // memory found not to lead to any of them while they are read.
    std::set<std::string> reloading_;
    std::set<Pelk_do const*> clean_;
};

// Makes a session current for a scope, then puts the previous one back.
class CHD_PELK_EXPORT Pelk_store_scope {
  public:
    explicit Pelk_store_scope(Pelk_store& store) : previous_(Pelk_store::set_current(&store)) {}
    ~Pelk_store_scope() { Pelk_store::set_current(previous_); }
    Pelk_store_scope(Pelk_store_scope const&) = delete;
    Pelk_store_scope& operator=(Pelk_store_scope const&) = delete;

  private:
    Pelk_store* previous_;
};

#endif
