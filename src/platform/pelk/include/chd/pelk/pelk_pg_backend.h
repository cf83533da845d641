// A storage backend that keeps a store in a PostgreSQL database, for teams whose machines
// share one design library (SQLite's write-ahead log does not work over a network file
// system; a server does).
//
// The location is a libpq connection URI, "postgresql://..." or "postgres://...", with one
// parameter of our own: "schema=NAME" names the schema that holds the store (default
// "chd_store"; lower-case letters, digits and '_', not starting with a digit), so one
// database can hold several stores. Every other part of the URI goes to libpq unchanged
// (host, port, dbname, user, sslmode, sslrootcert, connect_timeout, ...). A password in the
// location is never shown: messages name the location without it (pelk_pg_redact).
//
// The schema. Table "store_info" says that the schema is a store's and which version of our
// tables it holds. A schema holding other tables, or ours with triggers or rules added, is
// refused at open with a coded error before anything is written; an absent or empty schema
// is made a new store (unless options.create is false). Every statement is prepared once per
// connection, with bound parameters only.
//
// Entries. Per path the current and the previous version, each with its type, uid, version
// uuid, size, a CRC-32 of the whole content and the damaged flag; the content itself is kept
// as ordered chunks of at most PELK_CHUNK_BYTES, each with its own CRC-32, written and read
// one by one. A version whose chunks or checksums do not add up (or whose flag is set) reads
// as damaged; set_damaged(path, false), what salvage calls, clears the flag of a sound
// current version or else drops the damaged versions so the previous sound one is current,
// and answers false when none is sound. Every write is one transaction (several, grouped by
// begin_batch/end_batch). After a write commits the server announces it (NOTIFY on the
// schema's channel, payload the version and the path); watch/take_changes collect what other
// connections announced.
//
// Locks. A session-level advisory lock per path, keyed by a 64-bit hash of schema and path:
// the server frees it when the holder's connection ends, so the lock of a machine that died
// or lost its network is free again. Beside it a row in table "locks" names the owner (tool,
// host, process) for refusal messages; lock_owner answers the session id for a session of
// this backend and a negative number for any other live holder. put_unless_locked checks the
// lock inside the write's transaction, after taking a per-path transaction lock that every
// writer of the path takes.
//
// Connection loss. A lost connection fails the call under way with PELK_PG_CONNECTION_LOST
// (what the server had not committed is gone with it, a batch included); the next call
// outside a batch connects again and takes this backend's locks back where they are free.
// Failures of the server are kept for take_failure: PELK_PG_CONNECTION_LOST, PELK_PG_FAILED
// (location, reason).
//
// One backend object is one connection: use it from one thread, and not across fork(). A
// build without libpq has this class too; open then answers PELK_PG_UNAVAILABLE. Nothing
// here throws.
#ifndef PELK_PELK_PG_BACKEND_H
#define PELK_PELK_PG_BACKEND_H

#include "chd/pelk/pelk_export.h"

#include <memory>
#include <string>
#include <vector>

#include "chd/core/core_status.h"
#include "chd/pelk/pelk_store.h"

struct CHD_PELK_EXPORT Pelk_pg_options {
    bool create = true;  // make a new store when the schema is absent or empty
};

// True when where names a PostgreSQL store ("postgresql://" or "postgres://").
CHD_PELK_EXPORT bool pelk_pg_is_location(std::string const& where);
// The location with any password (in the user part or a "password" parameter) left out: what
// messages show.
CHD_PELK_EXPORT std::string pelk_pg_redact(std::string const& where);

class CHD_PELK_EXPORT Pelk_pg_backend : public Pelk_backend {
  public:
    static constexpr long SCHEMA_VERSION = 1;

    // Connects and checks (or makes) the store. Null, with the reason pushed, on failure:
    // PELK_PG_UNAVAILABLE, PELK_PG_BAD_LOCATION, PELK_PG_CONNECT_FAILED, PELK_PG_NOT_A_STORE,
    // PELK_PG_SCHEMA, PELK_PG_FAILED (location without its password first).
    static std::shared_ptr<Pelk_pg_backend> open(std::string const& location, Core_status& status,
                                                 Pelk_pg_options const& options = {});
    ~Pelk_pg_backend() override;

    // The location without its password, and the schema of the store.
    virtual std::string const& location() const = 0;
    virtual std::string const& schema() const = 0;

  protected:
    Pelk_pg_backend() = default;
};

#endif
