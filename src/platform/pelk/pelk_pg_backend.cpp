/*
 * Keeps entries, their previous versions and path locks in the tables of one PostgreSQL schema.
 * The static open checks the location, connects, checks or creates the tables and prepares the
 * statements. After that a call that needs the server passes through ready, which may reconnect,
 * and sends prepared statements through run; errors gather in failure_ until take_failure hands
 * them over. Contents travel as checksummed chunks under numbered versions, so a read can tell a
 * damaged one and salvage can go back to an older one. Without libpq only the location helpers and
 * a refusing open are built.
 */
#include "chd/pelk/pelk_pg_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "chd/core/core_btagstream.h"
#include "chd/pelk/pelk_codes.h"
#include "pelk_transaction.h"

// --- locations: known to every build, so that a build without libpq can say which store it
// cannot open without showing a password ------------------------------------------------

namespace {

// compare stops at the end of a shorter s, so a text shorter than the prefix simply compares
// unequal and needs no length check of its own.
bool starts_with(std::string const& s, char const* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The offset just past the scheme, 13 for the long spelling and 11 for the short one, where the
// user and host part begins. npos doubles as the answer that where is no PostgreSQL location,
// which pelk_pg_is_location, pelk_pg_redact and secrets_of rely on.
std::string::size_type scheme_end(std::string const& where) {
    if (starts_with(where, "postgresql://"))
        return std::strlen("postgresql://");
    if (starts_with(where, "postgres://"))
        return std::strlen("postgres://");
    return std::string::npos;
}

// Separators are not merged and the result has at least one part: "a&&b" gives "a", "" and "b",
// and an empty text gives one empty part. Callers see the empty items and decide on them
// themselves.
std::vector<std::string> split(std::string const& s, char sep) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// An item without '=' is its own key, because find answers npos and substr then takes the whole
// text.
std::string key_of(std::string const& item) {
    return item.substr(0, item.find('='));
}

// The URI without our own parameter, and that parameter's value ("" when absent).
void split_schema(std::string const& where, std::string& uri, std::string& schema, bool& given) {
    // given tells "schema=" apart from no parameter at all. The first leaves an empty name that
    // valid_schema refuses, the second lets open fall back to the default schema. If the parameter
    // is repeated, the last one counts.
    given = false;
    schema.clear();
    std::string::size_type q = where.find('?');
    if (q == std::string::npos) {
        uri = where;
        return;
    }
    // The query is put together again without our parameter, since libpq rejects a URI parameter
    // it does not know. "schema=s&a=1" becomes "a=1"; for "schema=s" alone kept stays empty and
    // the '?' goes too.
    std::string kept;
    for (std::string const& item : split(where.substr(q + 1), '&')) {
        if (key_of(item) == "schema") {
            given = true;
            schema = item.size() > 7 ? item.substr(7) : std::string();
            continue;
        }
        if (item.empty())
            continue;
        kept += kept.empty() ? "" : "&";
        kept += item;
    }
    uri = where.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

// A schema name we can use as an identifier and a channel name without quoting surprises.
bool valid_schema(std::string const& s) {
    // 63 bytes is the longest identifier PostgreSQL keeps by default. It would cut a longer one,
    // and the name in the statements would no longer match the one compared in the catalogue
    // queries.
    if (s.empty() || s.size() > 63 || (s[0] >= '0' && s[0] <= '9'))
        return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

namespace {

// The passwords a location carries (in its user part or a "password" parameter), as written
// and percent-decoded: a message of libpq that quotes a piece of the location must not show
// them either.
std::vector<std::string> secrets_of(std::string const& where) {
    std::vector<std::string> found;
    std::string::size_type const start = scheme_end(where);
    if (start == std::string::npos)
        return found;
    std::string::size_type const authority_end = where.find_first_of("/?", start);
    std::string const authority = where.substr(start, authority_end == std::string::npos
                                                          ? std::string::npos
                                                          : authority_end - start);
    // The last '@' ends the user part, so a password with an unescaped '@' in it is still taken
    // whole. In "u:p@h" at is 3 and colon 1, which gives "p"; in "u@h:5432" the colon comes after
    // the '@' and belongs to the port.
    std::string::size_type const at = authority.rfind('@');
    std::string::size_type const colon = authority.find(':');
    if (at != std::string::npos && colon < at)
        found.push_back(authority.substr(colon + 1, at - colon - 1));
    std::string::size_type const q = where.find('?');
    if (q != std::string::npos) {
        // "password=" is 9 characters long, so an item no longer than that carries no value to
        // hide.
        for (std::string const& item : split(where.substr(q + 1), '&'))
            if (key_of(item) == "password" && item.size() > 9)
                found.push_back(item.substr(9));
    }
    std::vector<std::string> decoded;
    for (std::string const& s : found) {
        std::string d;
        // A '%' is decoded only with two characters after it, anything else is copied as written:
        // "p%40q" yields "p@q", as 0x40 is '@'.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                d += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                d += s[i];
            }
        }
        decoded.push_back(d);
    }
    found.insert(found.end(), decoded.begin(), decoded.end());
    // Empty strings must go: find matches an empty text at every position, so scrubbed would
    // insert masks without end.
    found.erase(std::remove(found.begin(), found.end(), std::string()), found.end());
    return found;
}

std::string scrubbed(std::string text, std::vector<std::string> const& secrets) {
    // The search resumes 4 characters on, behind the mask just written, so a password made of
    // asterisks cannot match its own mask over and over.
    for (std::string const& secret : secrets) {
        for (std::string::size_type at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    }
    return text;
}

}  // namespace

bool pelk_pg_is_location(std::string const& where) {
    return scheme_end(where) != std::string::npos;
}

// Drops the password from the user part and from the parameters, but keeps user, host, database
// and the other parameters, so a message still tells which store is meant. A text without a
// PostgreSQL scheme comes back unchanged.
std::string pelk_pg_redact(std::string const& where) {
    std::string::size_type const start = scheme_end(where);
    if (start == std::string::npos)
        return where;
    std::string::size_type const authority_end = where.find_first_of("/?", start);
    std::string authority = where.substr(start, authority_end == std::string::npos
                                                    ? std::string::npos
                                                    : authority_end - start);
    std::string rest = authority_end == std::string::npos ? std::string() : where.substr(authority_end);
    std::string::size_type const at = authority.rfind('@');
    if (at != std::string::npos) {
        // erase leaves the '@' in place: "u:p@h" has colon 1 and at 3, so two characters go and
        // "u@h" stays. Without a colon find gives npos, which is never below at.
        std::string::size_type const colon = authority.find(':');
        if (colon < at)
            authority.erase(colon, at - colon);
    }
    std::string::size_type const q = rest.find('?');
    if (q != std::string::npos) {
        std::string kept;
        for (std::string const& item : split(rest.substr(q + 1), '&')) {
            if (key_of(item) == "password")
                continue;
            kept += kept.empty() ? "" : "&";
            kept += item;
        }
        // When the password was the only parameter, the '?' is dropped with it.
        rest = rest.substr(0, q) + (kept.empty() ? "" : "?" + kept);
    }
    return where.substr(0, start) + authority + rest;
}

Pelk_pg_backend::~Pelk_pg_backend() = default;

#ifndef CHD_HAVE_LIBPQ

// The same entry point as with libpq, so callers need no condition of their own: they get a null
// pointer and PELK_PG_UNAVAILABLE in status. The options are not looked at.
std::shared_ptr<Pelk_pg_backend> Pelk_pg_backend::open(std::string const& location,
                                                       Core_status& status,
                                                       Pelk_pg_options const&) {
    status.push(PELK_PG_UNAVAILABLE, pelk_pg_redact(location));
    return nullptr;
}

#else

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

namespace {

// Type oids of the parameters (fixed by the server's catalogue).
constexpr Oid BOOL_OID = 16, BYTEA_OID = 17, INT8_OID = 20, INT4_OID = 23, TEXT_OID = 25;

// Written to store_info when a store is made and compared by check_schema when one is opened. A
// different text here would make existing stores look like another program's tables.
char const* const APPLICATION = "chd store";
// Used when the location names no schema, so a change here sends all such locations to another
// schema.
char const* const DEFAULT_SCHEMA = "chd_store";

// The tables of a store as the catalogue describes them (table, column, type), in the order
// the check reads them: by table name, then column position.
char const* const EXPECTED_COLUMNS[] = {
    "chunks path bytea",      "chunks seq bigint",        "chunks n integer",
    "chunks checksum bigint", "chunks data bytea",        "entries path bytea",
    "entries seq bigint",     "entries type bytea",       "entries uid bytea",
    "entries version bytea",  "entries size bigint",      "entries chunks integer",
    "entries checksum bigint", "entries damaged boolean", "locks path bytea",
    "locks key bigint",       "locks session bigint",     "locks token bytea",
    "locks backend_pid integer", "locks host bytea",      "locks pid bigint",
    "locks tool bytea",       "store_info name text",     "store_info value text",
};

// "@." stands for the quoted schema.
char const* const SCHEMA_SQL =
    "CREATE SCHEMA IF NOT EXISTS @;"
    "CREATE TABLE @.store_info(name text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE @.entries(path bytea NOT NULL, seq bigint NOT NULL, type bytea NOT NULL,"
    " uid bytea NOT NULL, version bytea NOT NULL, size bigint NOT NULL, chunks integer NOT NULL,"
    " checksum bigint NOT NULL, damaged boolean NOT NULL, PRIMARY KEY (path, seq));"
    "CREATE TABLE @.chunks(path bytea NOT NULL, seq bigint NOT NULL, n integer NOT NULL,"
    " checksum bigint NOT NULL, data bytea NOT NULL, PRIMARY KEY (path, seq, n),"
    " FOREIGN KEY (path, seq) REFERENCES @.entries(path, seq) ON DELETE CASCADE);"
    "CREATE TABLE @.locks(path bytea PRIMARY KEY, key bigint NOT NULL, session bigint NOT NULL,"
    " token bytea NOT NULL, backend_pid integer NOT NULL, host bytea NOT NULL, pid bigint NOT NULL,"
    " tool bytea NOT NULL);";

// Every '@' is replaced, not only "@.", so a statement template may hold no other '@', not even
// inside a literal. quoted must already be escaped as an identifier.
std::string with_schema(char const* sql, std::string const& quoted) {
    std::string out;
    for (char const* p = sql; *p; ++p) {
        if (*p == '@')
            out += quoted;
        else
            out += *p;
    }
    return out;
}

// FNV-1a, 64 bits: the advisory lock key of a path. Locks and the per-path write lock of a
// transaction take different keys (they share the server's key space).
long long lock_key(std::string const& schema, char space, std::string const& path) {
    // The hash runs over the schema, a zero byte, the space character and the path. The zero byte
    // marks where the schema ends, as a valid schema name contains none. All programs that share a
    // store must compute the same key: with a different one, two of them could hold the lock of
    // one path at the same time.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : schema) mix(static_cast<unsigned char>(c));
    mix(0);
    mix(static_cast<unsigned char>(space));
    for (char c : path) mix(static_cast<unsigned char>(c));
    // The 64 bits move unchanged into the signed type that a bigint lock key needs, so about half
    // of all keys are negative.
    long long key;
    std::memcpy(&key, &h, sizeof key);
    return key;
}

// start takes the result of an earlier call, so a content summed chunk by chunk ends at the same
// value as one summed in a single call. Chunk_check compares the two.
uint32_t crc(std::string const& data, uint32_t start = 0) {
    return Core_btagstream::crc32(data.data(), data.size(), start);
}

uint32_t crc(char const* data, std::size_t n, uint32_t start = 0) {
    return Core_btagstream::crc32(data, n, start);
}

std::string hex(void const* data, std::size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    auto const* b = static_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// Takes pairs of lower-case digits only, which is what hex writes. An empty text is valid and
// gives no bytes; take_changes needs that for announcements without a path. After a bad digit out
// is left partly filled, so use it only when the answer is true.
bool unhex(std::string const& text, std::string& out) {
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    auto value = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// The announcement of a write: the version and the path, both in hex. A path too long for a
// notification is left out: watchers then check everything.
constexpr std::size_t MAX_PAYLOAD = 7999;
std::string payload_of(std::string const& path, Core_uuid const& version) {
    std::string p = hex(version.bytes(), Core_uuid::SIZE) + " ";
    // PostgreSQL refuses a payload of 8000 bytes or more, and that would fail the whole write.
    // With a SIZE of 16 the prefix takes 33 characters and each path byte two more, so a path of
    // 3983 bytes just fits: 33 + 7966 = 7999. The space is sent even without a path, so the
    // receiver can still split there.
    if (p.size() + 2 * path.size() <= MAX_PAYLOAD)
        p += hex(path.data(), path.size());
    return p;
}

// --- binary values ------------------------------------------------------------------

long long be_int(char const* p, int n) {
    // Binary integers arrive with the most significant byte first. The int4 FF FF FF FE first
    // gives 4294967294; its bit 31 is set, so the upper 32 bits are filled with ones and the
    // result is -2. For n 8 the fill is skipped, as there is nothing above to fill and a shift by
    // 64 is undefined.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    if (n < 8 && (v >> (8 * n - 1)) & 1)
        v |= ~uint64_t(0) << (8 * n);  // sign of an int4
    long long out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// One row of a binary result.
struct Row {
    // Borrowed, not owned: run clears the result after its on_row calls, so neither a Row nor the
    // pointer from data may be kept beyond the callback.
    PGresult* r;
    int i;
    bool null(int c) const { return PQgetisnull(r, i, c) != 0; }
    std::string bytes(int c) const {
        return std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)));
    }
    char const* data(int c) const { return PQgetvalue(r, i, c); }
    std::size_t size(int c) const { return static_cast<std::size_t>(PQgetlength(r, i, c)); }
    long long integer(int c) const {
        int n = PQgetlength(r, i, c);
        // NULL has length 0 and reads as 0 here, as does a value of another width. Where 0 and
        // NULL must differ, ask null first, as Chunk_check::add does.
        return n == 8 || n == 4 || n == 2 ? be_int(PQgetvalue(r, i, c), n) : 0;
    }
    bool boolean(int c) const { return PQgetlength(r, i, c) == 1 && PQgetvalue(r, i, c)[0] != 0; }
    bool uuid(int c, Core_uuid& out) const {
        // The columns are bytea, so the server does not enforce their length. A wrong length
        // leaves out untouched and answers false, and get then reports the entry as damaged.
        if (PQgetlength(r, i, c) != Core_uuid::SIZE)
            return false;
        uint8_t b[Core_uuid::SIZE];
        std::memcpy(b, PQgetvalue(r, i, c), Core_uuid::SIZE);
        out = Core_uuid(b);
        return true;
    }
};

// Parameters, all sent in binary; byte values point at the caller's data, which outlives the
// call.
class Params {
  public:
    Params& bytes(char const* data, std::size_t n) {
        // A null pointer means SQL NULL to libpq and marks an integer slot in values_, so empty
        // data is sent as a pointer to an empty literal with length 0.
        values_.push_back(n ? data : "");
        lengths_.push_back(static_cast<int>(n));
        return *this;
    }
    Params& bytes(std::string const& s) { return bytes(s.data(), s.size()); }
    Params& uuid(Core_uuid const& u) {
        return bytes(reinterpret_cast<char const*>(u.bytes()), Core_uuid::SIZE);
    }
    Params& int8(long long v) { return be(static_cast<uint64_t>(v), 8); }
    // The cast to uint32_t keeps the low 32 bits in two's complement, the form of an int4: -1 is
    // sent as FF FF FF FF.
    Params& int4(long v) { return be(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4); }
    Params& boolean(bool v) { return be(v ? 1 : 0, 1); }

    int count() const { return static_cast<int>(values_.size()); }
    // Integer slots get their addresses only here, because ints_ may move its arrays whenever it
    // grows and earlier pointers would dangle. Slots and arrays were added in the same order, so
    // the k-th null belongs to ints_[k]. Add no more parameters after the first call.
    char const* const* values() {
        // The integers' buffers are final now.
        for (std::size_t i = 0, k = 0; i < values_.size(); ++i)
            if (!values_[i])
                values_[i] = ints_[k++].data();
        return values_.data();
    }
    int const* lengths() const { return lengths_.data(); }
    int const* formats() {
        // 1 is libpq's code for a binary parameter and has to match the bytes that be and bytes
        // lay down.
        formats_.assign(values_.size(), 1);
        return formats_.data();
    }

  private:
    Params& be(uint64_t v, int n) {
        // Most significant byte first, the order be_int reads: for n 4 the shifts are 24, 16, 8
        // and 0. Shorter values use the first n bytes of the array, and the length tells libpq
        // where to stop.
        std::array<char, 8> b{};
        for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (n - 1 - i)));
        ints_.push_back(b);
        values_.push_back(nullptr);
        lengths_.push_back(n);
        return *this;
    }
    std::vector<std::array<char, 8>> ints_;
    std::vector<char const*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// The prepared statements, by index.
enum Stmt : int {
    // The order must match STATEMENTS row by row, since the value is both the index there and the
    // number in the prepared statement's name. A new statement goes before S_COUNT with its row in
    // the same place; the compiler does not notice a mismatch.
    S_GET,
    S_CONTAINS,
    S_PUT_LOCK,
    S_PUT_INSERT,
    S_TRIM,
    S_CHUNK,
    S_REMOVE,
    S_MARK,
    S_VERSIONS,
    S_CLEAR_FLAG,
    S_DROP_ABOVE,
    S_PATHS,
    S_LOCK_GET,
    S_TRY_LOCK,
    S_UNLOCK,
    S_LOCK_SET,
    S_LOCK_DELETE,
    S_LIST,
    S_LIST_LOCKS,
    S_COUNT
};

// Whether the holder of a lock row still holds its advisory lock, as one column.
#define PELK_PG_ALIVE                                                                        \
    "EXISTS (SELECT 1 FROM pg_catalog.pg_locks k WHERE k.locktype = 'advisory' AND k.granted" \
    " AND k.pid = l.backend_pid AND k.objsubid = 1"                                          \
    " AND k.database = (SELECT oid FROM pg_catalog.pg_database"                              \
    " WHERE datname = pg_catalog.current_database())"                                        \
    " AND k.classid::bigint = ((l.key >> 32) & 4294967295)"                                  \
    " AND k.objid::bigint = (l.key & 4294967295))"

// sql still holds '@' for the schema. n is the number of parameters and has to agree with the
// types given, of which there is room for 8.
struct Stmt_def {
    char const* sql;
    int n;
    Oid types[8];
};

// Callers read columns by position, so a changed select list needs the row indexes of its users
// changed too. A version is an entries row with its chunks joined on (path, seq); LEFT JOIN keeps
// the row of an empty content, with NULL in the chunk columns. Deleting an entries row takes its
// chunks along through the foreign key. The lock tests split a bigint key the way pg_locks shows
// it: upper half in classid, lower half in objid, objsubid 1.
Stmt_def const STATEMENTS[S_COUNT] = {
    // The current version and its chunks, read in one snapshot.
    {"SELECT e.seq, e.type, e.uid, e.version, e.size, e.chunks, e.checksum, e.damaged,"
     " c.n, c.checksum, c.data FROM (SELECT * FROM @.entries WHERE path = $1"
     " ORDER BY seq DESC LIMIT 1) e"
     " LEFT JOIN @.chunks c ON c.path = e.path AND c.seq = e.seq ORDER BY c.n",
     1, {BYTEA_OID}},
    {"SELECT 1 FROM @.entries WHERE path = $1 LIMIT 1", 1, {BYTEA_OID}},
    // Writers of one path queue up here; the second column tells whether another connection
    // holds the path's lock ($2), checked in the write's own transaction.
    {"SELECT pg_catalog.pg_advisory_xact_lock($1),"
     " EXISTS (SELECT 1 FROM pg_catalog.pg_locks k WHERE k.locktype = 'advisory' AND k.granted"
     " AND k.objsubid = 1 AND k.pid <> pg_catalog.pg_backend_pid()"
     " AND k.database = (SELECT oid FROM pg_catalog.pg_database"
     " WHERE datname = pg_catalog.current_database())"
     " AND k.classid::bigint = (($2 >> 32) & 4294967295) AND k.objid::bigint = ($2 & 4294967295))",
     2, {INT8_OID, INT8_OID}},
    {"INSERT INTO @.entries(path, seq, type, uid, version, size, chunks, checksum, damaged)"
     " SELECT $1, coalesce(max(seq), 0) + 1, $2, $3, $4, $5, $6, $7, $8 FROM @.entries"
     " WHERE path = $1 RETURNING seq",
     8, {BYTEA_OID, BYTEA_OID, BYTEA_OID, BYTEA_OID, INT8_OID, INT4_OID, INT8_OID, BOOL_OID}},
    // Versions are numbered without gaps, so the previous one is seq - 1. The announcement
    // goes out when the write commits.
    {"WITH old AS (DELETE FROM @.entries WHERE path = $1 AND seq < $2 - 1)"
     " SELECT pg_catalog.pg_notify($3, $4)",
     4, {BYTEA_OID, INT8_OID, TEXT_OID, TEXT_OID}},
    {"INSERT INTO @.chunks(path, seq, n, checksum, data) VALUES ($1, $2, $3, $4, $5)", 5,
     {BYTEA_OID, INT8_OID, INT4_OID, INT8_OID, BYTEA_OID}},
    // A removal is announced as a write of the nil version, when it removed something.
    {"WITH gone AS (DELETE FROM @.entries WHERE path = $1 RETURNING 1)"
     " SELECT pg_catalog.pg_notify($2, $3) FROM (SELECT count(*) AS n FROM gone) AS g"
     " WHERE g.n > 0",
     3, {BYTEA_OID, TEXT_OID, TEXT_OID}},
    {"UPDATE @.entries SET damaged = true WHERE path = $1"
     " AND seq = (SELECT max(seq) FROM @.entries WHERE path = $1)",
     1, {BYTEA_OID}},
    {"SELECT e.seq, e.size, e.chunks, e.checksum, c.n, c.checksum, c.data FROM @.entries e"
     " LEFT JOIN @.chunks c ON c.path = e.path AND c.seq = e.seq WHERE e.path = $1"
     " ORDER BY e.seq DESC, c.n",
     1, {BYTEA_OID}},
    {"UPDATE @.entries SET damaged = false WHERE path = $1 AND seq = $2", 2, {BYTEA_OID, INT8_OID}},
    {"DELETE FROM @.entries WHERE path = $1 AND seq > $2", 2, {BYTEA_OID, INT8_OID}},
    {"SELECT DISTINCT path FROM @.entries ORDER BY path", 0, {}},
    {"SELECT l.session, l.token, l.backend_pid, l.host, l.pid, l.tool, " PELK_PG_ALIVE
     " FROM @.locks l WHERE l.path = $1",
     1, {BYTEA_OID}},
    {"SELECT pg_catalog.pg_try_advisory_lock($1)", 1, {INT8_OID}},
    {"SELECT pg_catalog.pg_advisory_unlock($1)", 1, {INT8_OID}},
    {"INSERT INTO @.locks(path, key, session, token, backend_pid, host, pid, tool)"
     " VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (path) DO UPDATE SET"
     " key = EXCLUDED.key, session = EXCLUDED.session, token = EXCLUDED.token,"
     " backend_pid = EXCLUDED.backend_pid, host = EXCLUDED.host, pid = EXCLUDED.pid,"
     " tool = EXCLUDED.tool",
     8, {BYTEA_OID, INT8_OID, INT8_OID, BYTEA_OID, INT4_OID, BYTEA_OID, INT8_OID, BYTEA_OID}},
    {"DELETE FROM @.locks WHERE path = $1 AND token = $2 AND session = $3", 3,
     {BYTEA_OID, BYTEA_OID, INT8_OID}},
    {"SELECT e.path, e.seq, e.type, e.uid, e.version, e.size, e.chunks, e.checksum, e.damaged,"
     " c.n, c.checksum, c.data FROM @.entries e"
     " LEFT JOIN @.chunks c ON c.path = e.path AND c.seq = e.seq ORDER BY e.path, e.seq DESC, c.n",
     0, {}},
    {"SELECT l.path, l.session, l.token, l.backend_pid, l.host, l.pid, l.tool, " PELK_PG_ALIVE
     " FROM @.locks l ORDER BY l.path",
     0, {}},
};

#undef PELK_PG_ALIVE

// Statements whose rows can hold contents: read one row at a time, so a large content is
// never held twice. The others come back in one result (fewer allocations per call).
bool streams(Stmt s) {
    // In this mode rows arrive before the statement is known to have succeeded. Callbacks may have
    // run although run answers false, and the caller must then discard what they gathered.
    return s == S_GET || s == S_VERSIONS || s == S_LIST;
}

char const* statement_name(Stmt s) {
    // Built on the first call and not changed afterwards, so the pointers handed out stay valid
    // from call to call.
    static std::vector<std::string> const names = [] {
        std::vector<std::string> n;
        for (int i = 0; i < S_COUNT; ++i) n.push_back("pelk" + std::to_string(i));
        return n;
    }();
    return names[static_cast<std::size_t>(s)].c_str();
}


// Adds up the chunks of one version as they stream in: sound when they come numbered from 0,
// each matches its checksum, and together they give the version's count, size and checksum.
struct Chunk_check {
    // size, chunks and checksum are what the entries row promises, and the caller sets them before
    // sound is asked. next, bytes and whole are what actually arrived.
    long long size = 0;
    long chunks = 0;
    long long checksum = 0;
    long next = 0;
    long long bytes = 0;
    uint32_t whole = 0;
    bool ok = true;

    // n_col is the column of the chunk number; the chunk's checksum and data must follow it
    // directly, and the rows must come ordered by that number.
    void add(Row const& row, int n_col, std::string* content) {
        if (row.null(n_col))
            return;  // a version without chunks
        char const* data = row.data(n_col + 2);
        std::size_t const n = row.size(n_col + 2);
        // next is the number expected, so a gap, a repeat and a wrong order all show here: after 0
        // and 1, a chunk numbered 3 meets next 2. ok does not turn true again, so content stops
        // growing at the first bad chunk.
        if (row.integer(n_col) != next || static_cast<long long>(crc(data, n)) != row.integer(n_col + 1))
            ok = false;
        ++next;
        bytes += static_cast<long long>(n);
        whole = crc(data, n, whole);
        if (content && ok)
            content->append(data, n);
    }
    bool sound() const {
        // Numbering alone cannot show chunks lost at the end: if 0 and 1 of three arrive, both
        // pass add, but next is 2 and chunks is 3.
        return ok && next == chunks && bytes == size && static_cast<long long>(whole) == checksum;
    }
};

// Code 0 means that no failure is recorded.
struct Failure {
    uint32_t code = 0;
    std::string reason;
};

// libpq ends its messages with a newline, which would break up a status line. A null message
// counts as empty.
std::string trimmed(char const* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Takes the place of libpq's default notice processor, which prints to stderr.
void ignore_notice(void*, char const*) {}

// One connection carries the queries, the advisory locks and the notifications. Losing it
// therefore ends all three at once, and ready has to restore the locks and the LISTEN along with
// the statements.
class Pg_backend final : public Pelk_pg_backend {
  public:
    Pg_backend(std::string shown, std::string conninfo, std::string schema)
        : shown_(std::move(shown)), conninfo_(std::move(conninfo)), schema_(std::move(schema)),
          secrets_(secrets_of(conninfo_)), token_(true) {
        // The array is zeroed and one byte less is offered, so a name cut to fit still ends in a
        // zero. If the call fails, the host is empty.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = 0;
        host_ = host;
    }
    ~Pg_backend() override {
        if (conn_)
            PQfinish(conn_);  // the server frees the locks with the connection
    }

    bool open(Pelk_pg_options const& options, Core_status& status);

    std::string const& location() const override { return shown_; }
    std::string const& schema() const override { return schema_; }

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

    bool watch(Core_status& status) override;
    int watch_descriptor() const override;
    bool take_changes(std::vector<Pelk_change>& out, Core_status& status) override;

    bool visit_entries(std::function<bool(Pelk_entry_info const&)> const& visit,
                       Core_status& status) override;
    bool list_locks(std::vector<Pelk_lock_info>& out, Core_status& status) override;

  private:
    struct Held {
        // The session within this process, above 0 because acquire refuses anything else.
        long owner;
        std::string name;
    };

    // put, and with writer put_unless_locked: refused (true, nothing written) when a session
    // other than writer, or another connection, holds the lock on path.
    bool store(std::string const& path, Pelk_entry const& entry, long const* writer,
               std::string* holder, bool& refused);
    // Only connects and sets up the session; its callers prepare the statements, and ready also
    // takes the locks back.
    bool connect(Failure& why);
    bool check_schema(Pelk_pg_options const& options, Core_status& status);
    bool create_schema(Core_status& status);
    bool prepare();
    // Connected, reconnecting when the connection was lost outside a batch; false with the
    // failure recorded otherwise.
    bool ready() const;
    void take_locks_back();

    // Runs a prepared statement, handing each result row to on_row as it arrives. False with
    // the failure recorded; affected (when given) gets the count of changed rows.
    template <class On_row>
    bool run(Stmt s, Params& p, On_row on_row, long long* affected = nullptr) const;
    bool run(Stmt s, Params& p, long long* affected = nullptr) const {
        return run(s, p, [](Row const&) {}, affected);
    }
    bool exec(char const* sql) const;
    bool record(PGresult* r) const;
    void forget_failure() const { failure_ = Failure(); }
    // Unlike ready this never reconnects. It is for places where a new connection would not help,
    // because the transaction or lock in question ended with the old one.
    bool usable() const { return conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK; }
    template <class Body>
    bool in_transaction(Body body);
    bool salvage_in_transaction(std::string const& path, bool& salvaged);
    // The text rows of a one-off query with text parameters.
    bool query(std::string const& sql, std::vector<std::string> const& params,
               std::vector<std::vector<std::string>>& rows, Failure& why) const;

    // shown_ has no password and goes into messages, while conninfo_ keeps it for libpq. quoted_
    // stays empty until the first connection, since escaping an identifier needs one.
    std::string shown_, conninfo_, schema_, quoted_, host_;
    // Made from conninfo_ in the constructor, so it must stay declared after it: members are
    // initialised in the order of their declaration.
    std::vector<std::string> secrets_;  // never shown in a message
    Core_uuid token_;  // names this backend's lock rows
    // Mutable, like the members below, because reads such as get are const and yet may reconnect,
    // record a failure or drop a lost lock.
    mutable PGconn* conn_ = nullptr;
    mutable Failure failure_;
    // Above 0 while a batch is open. begin_batch sends BEGIN only at 0, and ready refuses to
    // reconnect above it.
    int batch_depth_ = 0;
    // Set when a write or lock inside the batch failed, so that the rest is not committed without
    // it.
    bool batch_doomed_ = false;
    mutable bool lost_in_batch_ = false;  // the batch under way died with its connection
    mutable bool broken_ = false;         // the connection failed: make a new one
    // Stays true when the connection is lost, which is how ready knows that it must send LISTEN
    // again.
    mutable bool watching_ = false;
    mutable bool missed_ = false;  // announcements may have been lost while reconnecting
    // Locks of this process by path. The server sees one connection and cannot tell the sessions
    // behind it apart, so this map is what keeps two of them from both getting the same path.
    mutable std::map<std::string, Held> held_;
};

// --- connecting -------------------------------------------------------------------

bool Pg_backend::connect(Failure& why) {
    // The old connection is closed first: advisory locks it might still hold on the server would
    // stand in the way when take_locks_back asks for them again.
    if (conn_)
        PQfinish(conn_);
    broken_ = false;
    // Values given before the URI are defaults the URI may override.
    char const* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    char const* values[] = {"10", "chd", conninfo_.c_str(), nullptr};
    // The last argument makes libpq expand dbname as a connection URI; with 0 the whole URI would
    // be taken for the name of a database.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        why.code = PELK_PG_CONNECT_FAILED;
        why.reason = conn_ ? trimmed(PQerrorMessage(conn_)) : "out of memory";
        if (conn_)
            PQfinish(conn_);
        // Set to null so that neither the destructor nor the next connect closes it a second time.
        conn_ = nullptr;
        return false;
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    // Names the statements do not qualify resolve in the server's own catalogue only, so no
    // function of another schema stands in for one of them.
    PGresult* r = PQexec(conn_, "SELECT pg_catalog.set_config('search_path', 'pg_catalog', false)");
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) {
        why.code = PELK_PG_FAILED;
        why.reason = trimmed(PQerrorMessage(conn_));
    }
    PQclear(r);
    // Once is enough, as the schema stays the same for the life of the object. The result includes
    // the quotation marks.
    if (quoted_.empty() && ok) {
        char* q = PQescapeIdentifier(conn_, schema_.c_str(), schema_.size());
        if (q) {
            quoted_ = q;
            PQfreemem(q);
        } else {
            ok = false;
            why.code = PELK_PG_FAILED;
            why.reason = trimmed(PQerrorMessage(conn_));
        }
    }
    return ok;
}

// Serves the steps before the statements are prepared, checking and creating the schema. Values
// come back as text, NULL as an empty one. Errors go to why and not to failure_, and rows is
// cleared even then, so one vector can serve several queries.
bool Pg_backend::query(std::string const& sql, std::vector<std::string> const& params,
                       std::vector<std::vector<std::string>>& rows, Failure& why) const {
    // These point into params and are sent as text, so a parameter ends at its first zero byte.
    // Paths, which may hold any byte, go through Params instead.
    std::vector<char const*> values;
    for (auto const& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    ExecStatusType const st = PQresultStatus(r);
    bool const ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    rows.clear();
    if (ok) {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(r); ++c) row.push_back(PQgetvalue(r, i, c));
            rows.push_back(std::move(row));
        }
    } else {
        char const* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        // SQLSTATE class 08 is for connection exceptions. Anything else on a live connection
        // counts as an ordinary failure of the query.
        bool const lost = PQstatus(conn_) == CONNECTION_BAD || (state && state[0] == '0' && state[1] == '8');
        why.code = lost ? PELK_PG_CONNECTION_LOST : PELK_PG_FAILED;
        why.reason = trimmed(PQerrorMessage(conn_));
    }
    PQclear(r);
    return ok;
}

bool Pg_backend::open(Pelk_pg_options const& options, Core_status& status) {
    Failure why;
    if (!connect(why)) {
        status.push(why.code, shown_, scrubbed(why.reason, secrets_));
        return false;
    }
    if (!check_schema(options, status))
        return false;
    // Comes last because the server looks up the tables when a statement is prepared, and they are
    // certain to exist only once check_schema has found or made them.
    if (!prepare())
        return take_failure(status), false;
    return true;
}

// The order of the tests decides what is reported. No tables at all means a new store or an error;
// then come the application name, the schema version and only then the columns, so a store with
// another layout is reported by its version and not as foreign tables.
bool Pg_backend::check_schema(Pelk_pg_options const& options, Core_status& status) {
    Failure why;
    std::vector<std::vector<std::string>> rows;
    // Views and foreign tables count as well, so a schema that holds only those is not taken for
    // empty. The names of the catalogue tables are found through the search_path set in connect.
    std::string const columns =
        "SELECT c.relname::text || ' ' || a.attname::text || ' ' ||"
        " format_type(a.atttypid, a.atttypmod) FROM pg_attribute a"
        " JOIN pg_class c ON a.attrelid = c.oid JOIN pg_namespace n ON c.relnamespace = n.oid"
        " WHERE n.nspname = $1 AND c.relkind IN ('r', 'v', 'm', 'f', 'p') AND a.attnum > 0"
        " AND NOT a.attisdropped ORDER BY c.relname, a.attnum";
    if (!query(columns, {schema_}, rows, why)) {
        status.push(why.code, shown_, why.reason);
        return false;
    }
    if (rows.empty()) {
        if (!options.create) {
            status.push(PELK_PG_NOT_A_STORE, shown_, "there is no store in schema " + schema_);
            return false;
        }
        return create_schema(status);
    }
    std::vector<std::string> found;
    for (auto const& row : rows) found.push_back(row[0]);
    std::vector<std::string> const expected(std::begin(EXPECTED_COLUMNS), std::end(EXPECTED_COLUMNS));
    // store_info is read only if both columns are there. Otherwise the query would fail with an
    // error of the server, while an empty application leads to the clearer PELK_PG_NOT_A_STORE
    // below.
    bool const has_info = std::find(found.begin(), found.end(), "store_info name text") != found.end() &&
                          std::find(found.begin(), found.end(), "store_info value text") != found.end();
    std::string application, version;
    if (has_info) {
        std::string const info = with_schema("SELECT name, value FROM @.store_info", quoted_);
        if (!query(info, {}, rows, why)) {
            status.push(why.code, shown_, why.reason);
            return false;
        }
        for (auto const& row : rows) {
            if (row[0] == "application")
                application = row[1];
            else if (row[0] == "schema_version")
                version = row[1];
        }
    }
    if (application != APPLICATION) {
        status.push(PELK_PG_NOT_A_STORE, shown_, "schema " + schema_ + " holds tables of another program");
        return false;
    }
    if (version != std::to_string(SCHEMA_VERSION)) {
        status.push(PELK_PG_SCHEMA, shown_, version);
        return false;
    }
    // The lists are compared whole and in order, so an added, dropped or retyped column and an
    // extra table are all refused. A change to SCHEMA_SQL therefore needs the same change in
    // EXPECTED_COLUMNS, and a new SCHEMA_VERSION to tell existing stores apart.
    if (found != expected) {
        status.push(PELK_PG_NOT_A_STORE, shown_, "the tables of schema " + schema_ + " are not those of a store");
        return false;
    }
    // Code added to our tables would run with every write.
    std::string const extras =
        "SELECT (SELECT count(*) FROM pg_trigger t JOIN pg_class c ON t.tgrelid = c.oid"
        " JOIN pg_namespace n ON c.relnamespace = n.oid WHERE n.nspname = $1 AND NOT t.tgisinternal)"
        " + (SELECT count(*) FROM pg_rewrite r JOIN pg_class c ON r.ev_class = c.oid"
        " JOIN pg_namespace n ON c.relnamespace = n.oid WHERE n.nspname = $1)";
    // Internal triggers are left out of the count because PostgreSQL carries out the foreign key
    // of chunks with them; counting them would refuse every store.
    if (!query(extras, {schema_}, rows, why)) {
        status.push(why.code, shown_, why.reason);
        return false;
    }
    if (rows.empty() || rows[0][0] != "0") {
        status.push(PELK_PG_NOT_A_STORE, shown_, "triggers or rules were added to the store's tables");
        return false;
    }
    return true;
}

bool Pg_backend::create_schema(Core_status& status) {
    // Two tools making the same new store: the first makes it, the second finds it made.
    Failure why;
    std::vector<std::vector<std::string>> rows;
    // 'S' with an empty path gives the schema a key of its own, hashed apart from the 'W' and 'L'
    // keys of the paths.
    std::string const key = std::to_string(lock_key(schema_, 'S', std::string()));
    // Several statements in one text: PQexec accepts that, PQexecParams behind query does not,
    // hence the separate call below. Inside the open transaction they take effect together or not
    // at all.
    std::string const sql = with_schema(SCHEMA_SQL, quoted_) +
                            with_schema("INSERT INTO @.store_info VALUES ('application', '", quoted_) +
                            APPLICATION + "'), ('schema_version', '" + std::to_string(SCHEMA_VERSION) +
                            "');";
    // The advisory lock lasts until the transaction ends, so the count after it runs only when an
    // earlier maker has committed or given up.
    bool ok = query("BEGIN", {}, rows, why) &&
              query("SELECT pg_advisory_xact_lock(" + key + ")", {}, rows, why) &&
              query("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON c.relnamespace = n.oid"
                    " WHERE n.nspname = $1",
                    {schema_}, rows, why);
    bool const made_meanwhile = ok && !rows.empty() && rows[0][0] != "0";
    if (ok && !made_meanwhile) {
        PGresult* r = PQexec(conn_, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) {
            why.code = PQstatus(conn_) == CONNECTION_BAD ? PELK_PG_CONNECTION_LOST : PELK_PG_FAILED;
            why.reason = trimmed(PQerrorMessage(conn_));
        }
        PQclear(r);
    }
    // An error of ROLLBACK goes here, so that why still tells what went wrong first. When another
    // tool made the store, the COMMIT closes a transaction that wrote nothing.
    Failure ignored;
    if (ok)
        ok = query("COMMIT", {}, rows, why);
    else
        query("ROLLBACK", {}, rows, ignored);
    if (!ok) {
        status.push(why.code, shown_, why.reason);
        return false;
    }
    if (made_meanwhile) {
        Pelk_pg_options existing;
        // Ends the recursion: if check_schema still finds no columns, it reports that instead of
        // calling back here.
        existing.create = false;
        return check_schema(existing, status);
    }
    return true;
}

bool Pg_backend::prepare() {
    // Prepared statements belong to the server session, so this has to run again after every
    // connect. The first one that fails ends the loop, with its failure recorded.
    for (int i = 0; i < S_COUNT; ++i) {
        std::string const sql = with_schema(STATEMENTS[i].sql, quoted_);
        PGresult* r = PQprepare(conn_, statement_name(static_cast<Stmt>(i)), sql.c_str(), STATEMENTS[i].n,
                                STATEMENTS[i].types);
        bool const ok = record(r);
        PQclear(r);
        if (!ok)
            return false;
    }
    return true;
}

bool Pg_backend::ready() const {
    // PQstatus knows only what libpq itself has noticed. broken_ adds the losses that record read
    // from the server's error states.
    if (conn_ && !broken_ && PQstatus(conn_) == CONNECTION_OK)
        return true;
    if (batch_depth_ > 0) {
        // A new connection would write outside the batch's transaction.
        failure_.code = PELK_PG_CONNECTION_LOST;
        failure_.reason = "the connection broke inside a batch";
        lost_in_batch_ = true;
        return false;
    }
    // connect, prepare and take_locks_back are not const, but const reads such as get come through
    // here too.
    auto* self = const_cast<Pg_backend*>(this);
    Failure why;
    if (!self->connect(why) || !self->prepare()) {
        // prepare has recorded its failure already, while connect only filled why, which is copied
        // here.
        if (failure_.code == 0) {
            failure_.code = PELK_PG_CONNECTION_LOST;
            failure_.reason = why.reason.empty() ? "the server does not answer" : why.reason;
        }
        if (conn_)
            PQfinish(conn_);
        conn_ = nullptr;
        return false;
    }
    // Locks come before LISTEN, because take_locks_back ends by clearing failure_: an error of
    // LISTEN must remain there for the test at the end.
    self->take_locks_back();
    if (watching_) {
        std::string const listen = "LISTEN " + quoted_;
        PGresult* r = PQexec(conn_, listen.c_str());
        record(r);
        PQclear(r);
        missed_ = true;
    }
    return failure_.code == 0;
}

// The server freed this backend's advisory locks with the old connection: those nobody took
// meanwhile are taken again, the others are lost.
void Pg_backend::take_locks_back() {
    // Statements go straight to run here, since ready is what called this. erase gives the next
    // position, so the loop steps by itself only when the lock was kept.
    for (auto it = held_.begin(); it != held_.end();) {
        bool got = false;
        long long const key = lock_key(schema_, 'L', it->first);
        Params p;
        p.int8(key);
        // If the statement fails, got stays false and the lock counts as lost.
        run(S_TRY_LOCK, p, [&](Row const& row) { got = row.boolean(0); });
        if (got) {
            Params set;
            // The new connection has another backend pid. Until the row carries it, other clients
            // compare the old pid with pg_locks and take the holder for gone.
            set.bytes(it->first).int8(key).int8(it->second.owner).uuid(token_)
                .int4(PQbackendPID(conn_)).bytes(host_).int8(static_cast<long long>(getpid()))
                .bytes(it->second.name);
            run(S_LOCK_SET, set);
            ++it;
        } else {
            it = held_.erase(it);
        }
    }
    // Left in failure_, an error from a single lock would make ready answer false although the
    // connection works.
    forget_failure();
}

// --- statements ---------------------------------------------------------------------

bool Pg_backend::record(PGresult* r) const {
    ExecStatusType const st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_SINGLE_TUPLE)
        return true;
    // Errors the server sends carry a state; those libpq makes itself (the server closed the
    // connection, nothing could be sent) carry none, and mean the connection is unusable.
    char const* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // Class 08 is for connection exceptions, and 57P covers states such as a shutdown by the
    // administrator. Both arrive as ordinary server errors, so the connection may still look good
    // to PQstatus.
    bool const lost = !conn_ || PQstatus(conn_) == CONNECTION_BAD || !state ||
                      std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0;
    if (lost) {
        broken_ = true;
        lost_in_batch_ = lost_in_batch_ || batch_depth_ > 0;
    }
    // The first error is kept, as later ones are often only its echo, such as commands refused in
    // an aborted transaction. A lost connection replaces it, because then nothing more can be done
    // on this one.
    if (failure_.code == 0 || lost) {
        failure_.code = lost ? PELK_PG_CONNECTION_LOST : PELK_PG_FAILED;
        char const* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        failure_.reason = trimmed(primary ? primary : (conn_ ? PQerrorMessage(conn_) : "no connection"));
    }
    return false;
}

template <class On_row>
bool Pg_backend::run(Stmt s, Params& p, On_row on_row, long long* affected) const {
    // Passing null takes the path of a lost connection, as there is no SQLSTATE, so the next ready
    // outside a batch reconnects.
    if (!conn_)
        return record(nullptr);
    // The final 1 asks for binary results, the form that Row reads.
    if (!PQsendQueryPrepared(conn_, statement_name(s), p.count(), p.values(), p.lengths(), p.formats(), 1))
        return record(nullptr);
    // libpq accepts this only right after the query was sent and before its first result is
    // fetched.
    if (streams(s))
        PQsetSingleRowMode(conn_);
    bool ok = true;
    // The loop has to go on until null even after an error, because libpq refuses the next command
    // while results are pending. ok only stops the calls of on_row.
    while (PGresult* r = PQgetResult(conn_)) {
        ExecStatusType const st = PQresultStatus(r);
        if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
            if (ok)
                for (int i = 0; i < PQntuples(r); ++i) on_row(Row{r, i});
            // Taken from the closing result, not from single rows. For a SELECT it is the number
            // of rows returned, which is what remove reads.
            if (affected && st != PGRES_SINGLE_TUPLE)
                *affected = std::strtoll(PQcmdTuples(r), nullptr, 10);
        } else {
            record(r);
            ok = false;
        }
        PQclear(r);
    }
    // Results can also end because the connection did; without this test a stream cut short could
    // pass for a complete answer.
    if (ok && PQstatus(conn_) == CONNECTION_BAD)
        ok = record(nullptr);
    return ok;
}

bool Pg_backend::exec(char const* sql) const {
    if (!conn_)
        return record(nullptr);
    PGresult* r = PQexec(conn_, sql);
    bool const ok = record(r);
    PQclear(r);
    return ok;
}

// False means nothing was recorded, so it can be asked after calls such as put that return
// nothing. Handing a failure over clears it.
bool Pg_backend::take_failure(Core_status& status) {
    if (failure_.code == 0)
        return false;
    status.push(failure_.code, shown_, scrubbed(failure_.reason, secrets_));
    forget_failure();
    return true;
}

template <class Body>
bool Pg_backend::in_transaction(Body body) {
    // The helper gets the batch state because inside a batch BEGIN has been sent already. Commands
    // go through exec, which records errors in failure_, and usable tells whether there is a
    // connection to send to without making a new one.
    return pelk_in_transaction(
        batch_depth_, batch_doomed_, failure_, "BEGIN",
        [this](char const* sql) { return exec(sql); }, [this] { return usable(); }, body);
}

bool Pg_backend::begin_batch(Core_status& status) {
    forget_failure();
    // Only the outermost batch opens a transaction, an inner one just raises the depth. If BEGIN
    // fails, the depth stays at 0.
    if (batch_depth_ == 0) {
        if (!ready() || !exec("BEGIN"))
            return take_failure(status), false;
        batch_doomed_ = false;
        lost_in_batch_ = false;
    }
    ++batch_depth_;
    return true;
}

bool Pg_backend::end_batch(bool commit, Core_status& status) {
    forget_failure();
    bool doomed = false;
    // When this answers false, the level ends here and nothing is sent; COMMIT and ROLLBACK below
    // are reached only otherwise.
    if (!pelk_leave_batch(batch_depth_, batch_doomed_, commit, doomed))
        return true;
    // Copied and reset at once, so that every way out from here leaves the flag clear for the next
    // batch.
    bool const lost = lost_in_batch_;
    lost_in_batch_ = false;
    // Not ready: a fresh connection would have no transaction to end.
    bool const alive = usable();
    if (lost && commit) {
        // What the caller asked to commit is gone with the connection: say so, whatever the
        // writes answered.
        status.push(PELK_PG_CONNECTION_LOST, shown_, "the connection broke inside a batch");
        return false;
    }
    if (doomed) {
        // Without a connection no ROLLBACK is needed, since the server drops the open transaction
        // of a connection that ended.
        if (alive)
            exec("ROLLBACK");
        forget_failure();
        return true;
    }
    if (alive && exec("COMMIT"))
        return true;
    if (!alive && failure_.code == 0) {
        failure_.code = PELK_PG_CONNECTION_LOST;
        failure_.reason = "the connection broke inside a batch";
    }
    // Reached when COMMIT failed or could not be sent. failure_ must still hold that reason
    // afterwards, because take_failure puts it into status next.
    pelk_roll_back_keeping(
        failure_, [this](char const* sql) { return exec(sql); }, [this] { return usable(); });
    take_failure(status);
    return false;
}

// --- entries ------------------------------------------------------------------------

bool Pg_backend::get(std::string const& path, Pelk_entry& out) const {
    forget_failure();
    if (!ready())
        return false;
    // Filled here and moved to out only at the end, so a false answer leaves the caller's entry as
    // it was. False covers an absent path as well as a failed query; take_failure tells the two
    // apart.
    Pelk_entry entry;
    Chunk_check check;
    bool found = false, ids = false, flagged = false;
    Params p;
    p.bytes(path);
    bool const ok = run(S_GET, p, [&](Row const& row) {
        // The columns of the version repeat on every joined row, so they are read from the first
        // one only.
        if (!found) {
            found = true;
            entry.type_name = row.bytes(1);
            ids = row.uuid(2, entry.uid) && row.uuid(3, entry.version);
            check.size = row.integer(4);
            check.chunks = static_cast<long>(row.integer(5));
            check.checksum = row.integer(6);
            flagged = row.boolean(7);
            // A forged size must not reserve unbounded memory.
            entry.content.reserve(static_cast<std::size_t>(
                std::max(0LL, std::min<long long>(check.size, 64LL << 20))));
        }
        // Column 8 is c.n in S_GET, with the chunk's checksum and data behind it.
        check.add(row, 8, &entry.content);
    });
    if (!ok || !found)
        return false;
    // Three things make an entry damaged: its flag, an id of the wrong length, or chunks that do
    // not check out. Only in the last case is the content cleared, as what was appended may be
    // just its beginning; a flagged entry with sound chunks keeps it.
    entry.damaged = flagged || !ids || !check.sound();
    if (entry.damaged && !check.sound())
        entry.content.clear();
    out = std::move(entry);
    return true;
}

bool Pg_backend::contains(std::string const& path) const {
    forget_failure();
    if (!ready())
        return false;
    bool found = false;
    Params p;
    p.bytes(path);
    // A failed query answers false just like an absent path; take_failure tells them apart.
    return run(S_CONTAINS, p, [&](Row const&) { found = true; }) && found;
}

// Without a writer store skips the test for locks, so this writes even to a path that someone else
// has locked. An error shows only through take_failure.
void Pg_backend::put(std::string const& path, Pelk_entry const& entry) {
    bool refused = false;
    store(path, entry, nullptr, nullptr, refused);
}

bool Pg_backend::put_unless_locked(std::string const& path, Pelk_entry const& entry, long writer,
                                   std::string& holder) {
    bool refused = false;
    // store answers true for a refusal too, because no error occurred, so refused has to be tested
    // as well. holder changes only when the write is refused.
    return store(path, entry, &writer, &holder, refused) && !refused;
}

bool Pg_backend::store(std::string const& path, Pelk_entry const& entry, long const* writer,
                       std::string* holder, bool& refused) {
    forget_failure();
    refused = false;
    if (!ready()) {
        // This write did not happen, so the batch must not commit the others without it.
        if (batch_depth_ > 0)
            batch_doomed_ = true;
        return false;
    }
    std::size_t const n = entry.content.size();
    // Rounds up: two full chunks and one byte give 3, an exact multiple gives no extra chunk, and
    // an empty content gives 0.
    long const chunks = static_cast<long>((n + PELK_CHUNK_BYTES - 1) / PELK_CHUNK_BYTES);
    // Built outside the lambda because Params keeps only pointers, and these have to hold until
    // the statement is sent.
    std::string const payload = payload_of(path, entry.version);
    auto refuse = [&](std::string const& name) {
        refused = true;
        if (holder)
            *holder = name;
        return true;  // nothing written yet: the transaction commits nothing
    };
    bool const ok = in_transaction([&] {
        Params lock;
        // 'W' makes the writers of a path wait until the one before has ended its transaction;
        // otherwise two could read the same max(seq) and the second insert would break the primary
        // key. The 'L' key is only looked up here, not taken.
        lock.int8(lock_key(schema_, 'W', path)).int8(lock_key(schema_, 'L', path));
        bool locked_elsewhere = false;
        if (!run(S_PUT_LOCK, lock, [&](Row const& row) { locked_elsewhere = row.boolean(1); }))
            return false;
        if (writer) {
            // An entry of ours is stale when the server shows another connection with the lock. It
            // goes first, or lock_owner_name would answer our own old name instead of asking the
            // server. Otherwise another session of this process is refused by held_, and another
            // connection by the server's answer. A path that nobody has locked is open to every
            // writer.
            auto it = held_.find(path);
            if (it != held_.end() && locked_elsewhere)
                held_.erase(it);  // lost with a broken connection, and taken meanwhile
            else if (it != held_.end() && it->second.owner != *writer)
                return refuse(it->second.name);
            if (locked_elsewhere)
                return refuse(lock_owner_name(path));
        }
        long long seq = 0;
        Params head;
        head.bytes(path).bytes(entry.type_name).uuid(entry.uid).uuid(entry.version)
            .int8(static_cast<long long>(n)).int4(chunks).int8(static_cast<long long>(crc(entry.content)))
            .boolean(entry.damaged);
        // The statement numbers the row itself and returns the number. A path's first version gets
        // 1, as max over no rows is NULL and coalesce turns that into 0.
        if (!run(S_PUT_INSERT, head, [&](Row const& row) { seq = row.integer(0); }))
            return false;
        Params trim;
        trim.bytes(path).int8(seq).bytes(schema_).bytes(payload);
        // For seq 5 this deletes everything below 4, so 5 and its predecessor 4 remain. The
        // predecessor is what salvage can go back to.
        if (!run(S_TRIM, trim))
            return false;
        // The foreign key demands that the entries row exists before its chunks. All are committed
        // together, so no other connection sees a version with only some of them.
        for (long i = 0; i < chunks; ++i) {
            std::size_t const at = static_cast<std::size_t>(i) * PELK_CHUNK_BYTES;
            std::size_t const len = std::min(PELK_CHUNK_BYTES, n - at);
            char const* data = entry.content.data() + at;
            Params chunk;
            chunk.bytes(path).int8(seq).int4(i).int8(static_cast<long long>(crc(data, len))).bytes(data, len);
            if (!run(S_CHUNK, chunk))
                return false;
        }
        return true;
    });
    return ok;
}

bool Pg_backend::remove(std::string const& path) {
    forget_failure();
    if (!ready())
        return false;
    // S_REMOVE is a SELECT that returns one row if anything was deleted and none otherwise, so
    // this becomes 1 or 0, not the number of versions.
    long long affected = 0;
    std::string const payload = payload_of(path, Core_uuid());  // the parameters point into it
    Params p;
    p.bytes(path).bytes(schema_).bytes(payload);
    if (!run(S_REMOVE, p, &affected)) {
        // As in store, a removal that failed must keep the batch from being committed.
        if (batch_depth_ > 0)
            batch_doomed_ = true;
        return false;
    }
    return affected > 0;
}

bool Pg_backend::set_damaged(std::string const& path, bool damaged) {
    forget_failure();
    if (!ready())
        return false;
    // Marking only sets the flag of the newest version and answers false for an absent path.
    // Clearing takes the longer way, since the flag may go only from a version whose chunks check
    // out.
    if (damaged) {
        long long affected = 0;
        Params p;
        p.bytes(path);
        return run(S_MARK, p, &affected) && affected > 0;
    }
    bool salvaged = false;
    // Both are needed: the first says that the transaction went through, the second that a sound
    // version was found.
    return salvage_in_transaction(path, salvaged) && salvaged;
}

// Makes the newest sound version current (its flag cleared), dropping the damaged ones above
// it; salvaged false, without a failure, when the path is absent or no version is sound.
bool Pg_backend::salvage_in_transaction(std::string const& path, bool& salvaged) {
    salvaged = false;
    return in_transaction([&] {
        struct Version {
            long long seq;
            Chunk_check check;
        };
        std::vector<Version> versions;
        Params p;
        p.bytes(path);
        bool const ok = run(S_VERSIONS, p, [&](Row const& row) {
            long long const seq = row.integer(0);
            // S_VERSIONS orders by seq descending, so the rows of a version lie together and a
            // change of seq begins the next older one.
            if (versions.empty() || versions.back().seq != seq) {
                versions.push_back({seq, Chunk_check()});
                versions.back().check.size = row.integer(1);
                versions.back().check.chunks = static_cast<long>(row.integer(2));
                versions.back().check.checksum = row.integer(3);
            }
            // Null because the chunks are only checked here; no content is gathered in memory.
            versions.back().check.add(row, 4, nullptr);
        });
        if (!ok)
            return false;
        // The newest sound version wins, whatever its flag. With 7 broken and 6 sound, 7 is
        // deleted and 6 loses its flag; if 7 is sound, the delete finds nothing. The next write
        // after the first case gets 7 again, so the numbering stays without gaps, which S_TRIM
        // counts on.
        for (Version const& v : versions) {
            if (!v.check.sound())
                continue;
            Params drop;
            drop.bytes(path).int8(v.seq);
            Params clear;
            clear.bytes(path).int8(v.seq);
            if (!run(S_DROP_ABOVE, drop) || !run(S_CLEAR_FLAG, clear))
                return false;
            salvaged = true;
            return true;
        }
        return true;
    });
}

std::vector<std::string> Pg_backend::paths() const {
    forget_failure();
    std::vector<std::string> out;
    if (!ready())
        return out;
    Params p;
    // On an error the list is emptied, so a caller never takes a part of it for the whole;
    // take_failure tells an error from an empty store.
    if (!run(S_PATHS, p, [&](Row const& row) { out.push_back(row.bytes(0)); }))
        out.clear();
    return out;
}

// --- locks ----------------------------------------------------------------------------

long Pg_backend::lock_owner(std::string const& path) const {
    // 0 means nobody, a positive number a session of this process, and a negative one another
    // holder by its pid: 4711 is answered as -4711. A recorded pid that is not above 0 becomes -1,
    // so a held lock never reads as free.
    forget_failure();
    // Connected again first: the locks this backend lost with its old connection are dropped.
    bool const connected = ready();
    auto it = held_.find(path);
    if (it != held_.end())
        return it->second.owner;
    if (!connected)
        return 0;
    long owner = 0;
    Params p;
    p.bytes(path);
    run(S_LOCK_GET, p, [&](Row const& row) {
        // A row proves nothing by itself, as it can outlive its holder. Column 6 tells whether the
        // recorded connection still has the advisory lock.
        if (row.boolean(6)) {
            long const pid = static_cast<long>(row.integer(4));
            owner = pid > 0 ? -pid : -1;
        }
    });
    return owner;
}

std::string Pg_backend::lock_owner_name(std::string const& path) const {
    forget_failure();
    bool const connected = ready();
    auto it = held_.find(path);
    if (it != held_.end())
        return it->second.name;
    if (!connected)
        return std::string();
    std::string name;
    Params p;
    p.bytes(path);
    // Gives a text such as "tool (process 12 on host)". The column for liveness is not looked at,
    // so a row left behind is named too; lock_owner tells whether it still counts.
    run(S_LOCK_GET, p, [&](Row const& row) {
        name = row.bytes(5) + " (process " + std::to_string(row.integer(4)) + " on " + row.bytes(3) + ")";
    });
    return name;
}

bool Pg_backend::acquire(std::string const& path, long owner, std::string const& owner_name) {
    forget_failure();
    // lock_owner uses 0 for nobody and negative numbers for other holders, so neither can name a
    // session.
    if (owner <= 0)
        return false;
    if (!ready())
        return false;
    // This has to come before asking the server: advisory locks can be taken repeatedly by one
    // connection, so S_TRY_LOCK would grant the path to a second session here, and each grant
    // would need an unlock of its own.
    auto it = held_.find(path);
    if (it != held_.end())
        return it->second.owner == owner;
    // The advisory lock decides; the row only names the holder. A row left by a holder whose
    // connection ended is simply replaced.
    long long const key = lock_key(schema_, 'L', path);
    bool got = false;
    Params p;
    p.int8(key);
    if (!run(S_TRY_LOCK, p, [&](Row const& row) { got = row.boolean(0); }) || !got)
        return false;
    Params set;
    set.bytes(path).int8(key).int8(owner).uuid(token_).int4(PQbackendPID(conn_)).bytes(host_)
        .int8(static_cast<long long>(getpid())).bytes(owner_name);
    if (!run(S_LOCK_SET, set)) {
        // The lock is given back because its row could not be written. The first failure is saved
        // around that, since the unlock may record one of its own and the caller should learn why
        // the lock was not granted.
        Failure const f = failure_;
        Params undo;
        undo.int8(key);
        run(S_UNLOCK, undo);
        failure_ = f;
        if (batch_depth_ > 0)
            batch_doomed_ = true;
        return false;
    }
    // Entered only after both statements worked; from here on lock_owner and store answer from
    // this map.
    held_[path] = Held{owner, owner_name};
    return true;
}

void Pg_backend::release(std::string const& path, long owner) {
    forget_failure();
    auto it = held_.find(path);
    // Only the session that took the lock can give it up; for any other, and for a lock already
    // lost, nothing happens.
    if (it == held_.end() || it->second.owner != owner)
        return;
    held_.erase(it);
    // Without a connection the server has freed the lock already.
    if (!usable())
        return;
    Params del;
    // The row goes before the lock. The other way round, another process could take the lock while
    // our row still named us as the holder. Token and session limit the delete to the row written
    // for this session.
    del.bytes(path).uuid(token_).int8(owner);
    Params unlock;
    unlock.int8(lock_key(schema_, 'L', path));
    run(S_LOCK_DELETE, del);
    run(S_UNLOCK, unlock);
}

void Pg_backend::release_all(long owner) {
    // Collected first, because release erases from held_ and would invalidate the position of a
    // loop over it.
    std::vector<std::string> mine;
    for (auto const& h : held_)
        if (h.second.owner == owner)
            mine.push_back(h.first);
    for (auto const& path : mine) release(path, owner);
}

// --- watching -------------------------------------------------------------------------

bool Pg_backend::watch(Core_status& status) {
    forget_failure();
    if (watching_)
        return true;
    if (!ready())
        return take_failure(status), false;
    // The channel has the name of the schema. LISTEN takes it as a quoted identifier and pg_notify
    // as plain text; both mean the same channel because valid_schema allows neither capitals nor
    // quotation marks.
    std::string const listen = "LISTEN " + quoted_;
    if (!exec(listen.c_str()))
        return take_failure(status), false;
    // LISTEN covers what is committed after it, so a caller that reads the store once this has
    // returned misses no write in between.
    watching_ = true;
    return true;
}

int Pg_backend::watch_descriptor() const {
    // A reconnection makes a new socket, so a caller that waits on this number has to ask for it
    // again.
    return watching_ && conn_ ? PQsocket(conn_) : -1;
}

bool Pg_backend::take_changes(std::vector<Pelk_change>& out, Core_status& status) {
    forget_failure();
    // The first call starts the watch and cannot report anything earlier. The recursion goes one
    // level deep, as watch has set watching_ by then.
    if (!watching_)
        return watch(status) && take_changes(out, status);
    // PQconsumeInput reads what has arrived without waiting for more, and PQnotifies below hands
    // out only what has been read.
    if (!ready() || !PQconsumeInput(conn_)) {
        if (failure_.code == 0) {
            failure_.code = PELK_PG_CONNECTION_LOST;
            failure_.reason = trimmed(conn_ ? PQerrorMessage(conn_) : "no connection");
        }
        // Stays set until a later call gets through, which then reports that anything may have
        // changed.
        missed_ = true;
        take_failure(status);
        return false;
    }
    if (missed_) {
        // A change without a path tells the watcher to check everything, since announcements sent
        // while nobody listened are not delivered later.
        out.push_back(Pelk_change());
        missed_ = false;
    }
    int const me = PQbackendPID(conn_);
    while (PGnotify* n = PQnotifies(conn_)) {
        // The server also sends a connection its own notifications, and these are skipped. The
        // test goes by connection, so a second backend object in this process counts as another
        // writer.
        if (n->be_pid != me) {
            std::string const text = n->extra ? n->extra : "";
            std::string::size_type const space = text.find(' ');
            std::string version, path;
            Pelk_change change;
            // A payload that does not parse still gives a change, but without a path, so a watcher
            // checks too much and not too little. The length is tested before memcpy reads SIZE
            // bytes.
            if (space != std::string::npos && unhex(text.substr(0, space), version) &&
                version.size() == Core_uuid::SIZE && unhex(text.substr(space + 1), path)) {
                uint8_t b[Core_uuid::SIZE];
                std::memcpy(b, version.data(), Core_uuid::SIZE);
                change.version = Core_uuid(b);
                change.path = path;
            }
            out.push_back(change);
        }
        PQfreemem(n);
    }
    return true;
}

// --- the store tool's views -----------------------------------------------------------

bool Pg_backend::visit_entries(std::function<bool(Pelk_entry_info const&)> const& visit,
                               Core_status& status) {
    forget_failure();
    if (!ready())
        return take_failure(status), false;
    // Versions arrive newest first per path, each followed by its chunks; an entry is handed
    // over once its last version is read.
    Pelk_entry_info info;
    // have means that a version is being read, and current that it is the newest of its path. ids
    // and flagged describe the newest one only and are left alone while an older one passes.
    bool have = false, current = false, ids = false, flagged = false, stopped = false;
    long long seq = -1;
    Chunk_check check;
    // Judges a version once all its rows are in, as check is complete only then. An older version
    // only fills the kept fields, so the verdict on the newest one stays.
    auto finish_version = [&] {
        if (!have)
            return;
        if (current) {
            info.sound = ids && !flagged && check.sound();
        } else {
            info.kept = true;
            info.kept_sound = check.sound();
        }
    };
    Params p;
    bool const ok = run(S_LIST, p, [&](Row const& row) {
        // A callback cannot break off run, so after a stop the remaining rows are read and
        // ignored.
        if (stopped)
            return;
        std::string const path = row.bytes(0);
        long long const row_seq = row.integer(1);
        if (have && path == info.path && row_seq == seq) {
            check.add(row, 9, nullptr);
            return;
        }
        // The version before is closed into info first, then visit may get it, and only then is
        // info overwritten. For the rows (a, 5), (a, 4), (b, 1): at (a, 4) version 5 is closed as
        // current, at (b, 1) version 4 is closed as kept and a is visited, and b follows after the
        // last row.
        finish_version();
        if (have && path != info.path && !visit(info)) {
            stopped = true;
            return;
        }
        current = !have || path != info.path;
        if (current) {
            info = Pelk_entry_info();
            info.path = path;
            info.type_name = row.bytes(2);
            ids = row.uuid(3, info.uid) && row.uuid(4, info.version);
            info.size = row.integer(5);
            flagged = row.boolean(8);
        }
        have = true;
        seq = row_seq;
        check = Chunk_check();
        check.size = row.integer(5);
        check.chunks = static_cast<long>(row.integer(6));
        check.checksum = row.integer(7);
        check.add(row, 9, nullptr);
    });
    // Rows stream in, so entries may have been visited already when an error ends the list; the
    // caller must not take them for the whole store.
    if (!ok)
        return take_failure(status), false;
    if (have && !stopped) {
        finish_version();
        visit(info);
    }
    return true;
}

bool Pg_backend::list_locks(std::vector<Pelk_lock_info>& out, Core_status& status) {
    forget_failure();
    out.clear();
    if (!ready())
        return take_failure(status), false;
    Params p;
    bool const ok = run(S_LIST_LOCKS, p, [&](Row const& row) {
        Pelk_lock_info info;
        info.path = row.bytes(0);
        info.session = static_cast<long>(row.integer(1));
        Core_uuid token;
        // The token shows that this backend object wrote the row, and held_ rules out a row of
        // ours whose lock has been lost since.
        info.this_process = row.uuid(2, token) && token == token_ && held_.count(info.path) != 0;
        info.host = row.bytes(4);
        info.pid = static_cast<long>(row.integer(5));
        info.owner_name = row.bytes(6);
        // False for a row whose holder's connection has ended; acquire may then take the path and
        // replace the row.
        info.alive = row.boolean(7);
        out.push_back(info);
    });
    if (!ok)
        return take_failure(status), false;
    return true;
}

}  // namespace

std::shared_ptr<Pelk_pg_backend> Pelk_pg_backend::open(std::string const& location,
                                                       Core_status& status,
                                                       Pelk_pg_options const& options) {
    // Messages about the location use this form, because the text passed in may carry a password.
    std::string const shown = pelk_pg_redact(location);
    if (!pelk_pg_is_location(location)) {
        status.push(PELK_PG_BAD_LOCATION, shown, "not a postgresql:// URI");
        return nullptr;
    }
    std::string uri, schema;
    bool given = false;
    split_schema(location, uri, schema, given);
    if (!given)
        schema = DEFAULT_SCHEMA;
    if (!valid_schema(schema)) {
        status.push(PELK_PG_BAD_LOCATION, shown,
                    "a schema name is lower-case letters, digits and '_', at most 63, not starting "
                    "with a digit");
        return nullptr;
    }
    auto backend = std::make_shared<Pg_backend>(shown, uri, schema);
    // On failure the only pointer to the backend goes out of scope, and its destructor closes
    // whatever connection was made.
    if (!backend->open(options, status))
        return nullptr;
    return backend;
}

#endif
