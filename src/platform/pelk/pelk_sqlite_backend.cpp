#include "chd/pelk/pelk_sqlite_backend.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "chd/core/core_out.h"
#include "chd/pelk/pelk_codes.h"
#include "chd/pelk/pelk_file_backend.h"
#include "chd/pelk/pelk_pg_backend.h"
#include "pelk_transaction.h"

namespace {

// --- the process that owns locks --------------------------------------------

// The start time of process pid in clock ticks since boot (field 22 of /proc/PID/stat), and
// its state letter; false when the process has no entry there.
bool read_process_stat(long pid, long long& started, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    // The command name may hold blanks and parentheses: the fields follow the last ')'.
    std::string::size_type close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    // Fields 1 and 2 are the pid and the name in parentheses, so the first word after the last ')'
    // is field 3. In "812 (a) b) S 1" that word is "S"; counting from the first ')' would start at
    // "b)".
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return false;
        if (i == 3)
            state = field.empty() ? '?' : field[0];
    }
    started = std::strtoll(field.c_str(), nullptr, 10);
    return true;
}

struct Process_identity {
    long pid = 0;
    long long started = 0;  // 0 where /proc cannot tell
    Core_uuid token;
};

// This process, drawn again after a fork so that a child never passes for its parent.
Process_identity const& this_process() {
    // A forked child inherits this static with the parent's values, but its getpid differs, so its
    // first call fills the fields anew. Locks the parent took then carry a token the child does
    // not have, and mine is false for them.
    static Process_identity id;
    long const pid = static_cast<long>(getpid());
    if (id.pid != pid) {
        id.pid = pid;
        char state = 0;
        if (!read_process_stat(pid, id.started, state))
            id.started = 0;
        id.token = Core_uuid(true);
    }
    return id;
}

std::string column_text(sqlite3_stmt* s, int i) {
    unsigned char const* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<char const*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

// A uuid column; false when it does not hold 16 bytes.
bool column_uuid(sqlite3_stmt* s, int i, Core_uuid& out) {
    if (sqlite3_column_bytes(s, i) != Core_uuid::SIZE)
        return false;
    void const* b = sqlite3_column_blob(s, i);
    if (!b)
        return false;
    uint8_t bytes[Core_uuid::SIZE];
    std::memcpy(bytes, b, Core_uuid::SIZE);
    out = Core_uuid(bytes);
    return true;
}

// Whether a stored version's ids can be used: a uid and a version of 16 bytes each. With a
// content that reads whole (content_sound), reads, listings and salvage all judge by this, so
// salvage never makes current a version a read would refuse.
bool ids_usable(sqlite3_stmt* s, int uid, int version) {
    return sqlite3_column_bytes(s, uid) == Core_uuid::SIZE &&
           sqlite3_column_bytes(s, version) == Core_uuid::SIZE;
}

// The tables of the first schema, which files made before contents were chunked still hold.
char const* const SCHEMA_V1_SQL =
    "CREATE TABLE entries("
    " path TEXT NOT NULL, slot INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " type TEXT NOT NULL, uid BLOB NOT NULL, version BLOB NOT NULL,"
    " checksum INTEGER NOT NULL, damaged INTEGER NOT NULL, content BLOB NOT NULL,"
    " PRIMARY KEY (path, slot));"
    "CREATE TABLE locks("
    " path TEXT PRIMARY KEY, session INTEGER NOT NULL, pid INTEGER NOT NULL,"
    " started INTEGER NOT NULL, token BLOB NOT NULL, owner_name TEXT NOT NULL);";

// A content longer than PELK_CHUNK_BYTES is kept in table "chunks": chunk n of the version of
// seq `seq`, each with the CRC-32 of its bytes; the version's row then holds an empty content
// and the CRC-32 of the whole.
char const* const CHUNKS_SQL =
    "CREATE TABLE chunks("
    " path TEXT NOT NULL, seq INTEGER NOT NULL, n INTEGER NOT NULL,"
    " checksum INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY (path, seq, n));";

// Every version a batch (a save) writes is recorded here with the save's id, so that the
// entries of one save can be found (and brought back) together; a version written outside a
// batch has no row. Rows of versions no longer stored go when their path is written again.
char const* const SAVES_SQL =
    "CREATE TABLE saves("
    " path TEXT NOT NULL, seq INTEGER NOT NULL, save INTEGER NOT NULL,"
    " PRIMARY KEY (path, seq));"
    "CREATE INDEX saves_by_save ON saves(save);";

std::string schema_sql(long version) {
    std::string sql = SCHEMA_V1_SQL;
    if (version >= 2)
        sql += CHUNKS_SQL;
    if (version >= 3)
        sql += SAVES_SQL;
    return sql;
}

// What makes a file of schema `from` one of the current schema; empty when it is one.
std::string upgrade_sql(long long from) {
    std::string sql;
    if (from == 1)
        sql += CHUNKS_SQL;
    if (from == 1 || from == 2)
        sql += SAVES_SQL;
    if (!sql.empty())
        sql += "PRAGMA user_version=" + std::to_string(Pelk_sqlite_backend::SCHEMA_VERSION) + ";";
    return sql;
}

}  // namespace

// --- who still runs: a kernel lock per owning process --------------------------------

// Every process that takes locks in a store holds a lock of the kernel on one slot of the
// file "<store>-owners" and writes its token into that slot. The kernel drops the lock when
// the process ends, however it ends, and sees it from every pid namespace and container
// that shares the file; so the owner of a lock row runs exactly while a slot holding its
// token is locked. Pids are kept for messages only: they mean nothing across namespaces
// and are reused. The locks are open-file-description locks: closing another descriptor of
// the file does not drop them, and a forked child does not inherit the right to them (it
// draws a token of its own and takes a slot of its own).
class Pelk_sqlite_backend::Owners {
  public:
    static constexpr off_t SLOT = Core_uuid::SIZE;
    static constexpr long MAX_SLOTS = 1L << 16;

    ~Owners() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(std::string const& path, std::string& reason) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            reason = "the owners file \"" + path + "\" cannot be opened: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Takes a slot for this process unless it holds one; false with the reason.
    bool enter(Core_uuid const& token, std::string& reason) {
        long const pid = static_cast<long>(getpid());
        if (slot_ >= 0 && pid_ == pid && token_ == token)
            return true;
        for (long slot = 0; slot < MAX_SLOTS; ++slot) {
            struct flock fl = range(F_WRLCK, slot);
            if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
                if (errno == EAGAIN || errno == EACCES)
                    continue;  // a live owner's slot
                reason = std::string("the owners file cannot be locked: ") + std::strerror(errno);
                return false;
            }
            if (pwrite(fd_, token.bytes(), SLOT, slot * SLOT) != SLOT) {
                reason = std::string("the owners file cannot be written: ") + std::strerror(errno);
                fl.l_type = F_UNLCK;
                fcntl(fd_, F_OFD_SETLK, &fl);
                return false;
            }
            slot_ = slot;
            pid_ = pid;
            token_ = token;
            return true;
        }
        reason = "the owners file has no free slot";
        return false;
    }
    // Whether the owner of token runs. A slot whose holder has just taken it may still show
    // the token of the dead owner before it: that owner counts as alive a moment longer,
    // never the other way round.
    bool alive(Core_uuid const& token) const {
        if (token.is_nil())
            return false;
        struct stat st;
        if (fstat(fd_, &st) != 0)
            return true;  // cannot tell: keep the lock
        long const slots = std::min<long>(static_cast<long>(st.st_size / SLOT), MAX_SLOTS);
        for (long slot = 0; slot < slots; ++slot) {
            uint8_t bytes[SLOT];
            if (pread(fd_, bytes, SLOT, slot * SLOT) != SLOT)
                return true;
            if (std::memcmp(bytes, token.bytes(), SLOT) != 0)
                continue;
            if (slot == slot_ && token == token_)
                return true;
            struct flock fl = range(F_WRLCK, slot);
            if (fcntl(fd_, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK)
                return true;
        }
        return false;
    }

  private:
    static struct flock range(short type, long slot) {
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = slot * SLOT;
        fl.l_len = SLOT;
        return fl;
    }

    int fd_ = -1;
    long slot_ = -1;
    long pid_ = 0;
    Core_uuid token_;
};

// --- where the file lives ----------------------------------------------------------

char const* Pelk_sqlite_backend::network_file_system(long long type) {
    // The magic numbers of statfs(2) for file systems served over a network.
    struct Kind {
        long long magic;
        char const* name;
    };
    static Kind const kinds[] = {
        {0x6969, "NFS"},          {0x517B, "SMB"},       {0xFF534D42LL, "CIFS"},
        {0xFE534D42LL, "SMB2"},   {0x564C, "NCP"},       {0x73757245, "Coda"},
        {0x5346414F, "AFS"},      {0x6B414653, "AFS"},   {0x01021997, "9P"},
        {0x00C36400, "Ceph"},     {0x0BD00BD0, "Lustre"}, {0x01161970, "GFS2"},
        {0x7461636F, "OCFS2"},    {0x47504653, "GPFS"},
    };
    for (Kind const& k : kinds) {
        if (k.magic == type)
            return k.name;
    }
    return nullptr;
}

namespace {

// The directory part of a file name ("." when it has none).
std::string directory_of(std::string const& file) {
    std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace

// --- prepared statements ------------------------------------------------------

// A statement prepared once; each use binds, steps and is reset by its Use.
class Pelk_sqlite_backend::Statement {
  public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() { sqlite3_finalize(s_); }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    sqlite3_stmt* get() const { return s_; }

  private:
    sqlite3_stmt* s_;
};

namespace {

// One use of a prepared statement: binds by position, steps, and resets the statement (and
// its bindings) when it goes away, so no read transaction stays open between calls.
class Use {
  public:
    explicit Use(sqlite3_stmt* s) : s_(s) {}
    ~Use() {
        // The binds use SQLITE_STATIC, so SQLite holds pointers into the caller's strings, which
        // have to live until the last step. Clearing them here leaves no such pointer behind in
        // the long-lived statement.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Use(Use const&) = delete;
    Use& operator=(Use const&) = delete;

    Use& text(int i, std::string const& t) {
        if (rc_ == SQLITE_OK)
            rc_ = t.size() > static_cast<std::size_t>(INT_MAX)
                      ? SQLITE_TOOBIG
                      : sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()),
                                          SQLITE_STATIC);
        return *this;
    }
    Use& blob(int i, void const* data, std::size_t n) {
        // SQLite takes a length that fits an int (a larger one would read as negative).
        if (rc_ == SQLITE_OK)
            rc_ = n > static_cast<std::size_t>(INT_MAX)
                      ? SQLITE_TOOBIG
                      : sqlite3_bind_blob(s_, i, data, static_cast<int>(n), SQLITE_STATIC);
        return *this;
    }
    Use& blob(int i, std::string const& b) { return blob(i, b.data(), b.size()); }
    Use& uuid(int i, Core_uuid const& u) { return blob(i, u.bytes(), Core_uuid::SIZE); }
    Use& integer(int i, long long v) {
        if (rc_ == SQLITE_OK)
            rc_ = sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or the failure.
    int step() {
        if (rc_ != SQLITE_OK)
            return rc_;
        return sqlite3_step(s_);
    }
    sqlite3_stmt* operator*() const { return s_; }

  private:
    sqlite3_stmt* s_;
    int rc_ = SQLITE_OK;
};

}  // namespace

// --- opening --------------------------------------------------------------

Pelk_sqlite_backend::Pelk_sqlite_backend(std::string file, Pelk_sqlite_options const& options)
    : file_(std::move(file)), options_(options) {}

Pelk_sqlite_backend::~Pelk_sqlite_backend() {
    statements_.clear();  // finalized before the connection closes
    chunk_statements_.clear();
    if (db_)
        sqlite3_close_v2(db_);
}

std::shared_ptr<Pelk_sqlite_backend> Pelk_sqlite_backend::open(std::string const& file,
                                                               Core_status& status,
                                                               Pelk_sqlite_options const& options) {
    std::shared_ptr<Pelk_sqlite_backend> backend(new Pelk_sqlite_backend(file, options));
    // On failure the half-opened backend dies here, and its destructor closes the connection if
    // there is one.
    if (!backend->open_file(status))
        return nullptr;
    return backend;
}

bool Pelk_sqlite_backend::open_file(Core_status& status) {
    if (file_.empty()) {
        status.push(PELK_STORE_OPEN_FAILED, file_, "no file name");
        return false;
    }
    struct stat st;
    bool const exists = ::stat(file_.c_str(), &st) == 0;
    if (!exists && !options_.create) {
        status.push(PELK_STORE_MISSING, file_);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        status.push(PELK_STORE_OPEN_FAILED, file_, "not a regular file");
        return false;
    }
    if (exists && st.st_size == 0 && !options_.create) {
        status.push(PELK_NOT_A_STORE, file_, "the file is empty");
        return false;
    }
    // SQLite's log keeps its index in shared memory, which the machines of a network file
    // system do not share: the store would be damaged silently.
    struct statfs fs;
    if (::statfs(exists ? file_.c_str() : directory_of(file_).c_str(), &fs) == 0) {
        if (char const* kind = network_file_system(static_cast<long long>(fs.f_type))) {
            status.push(PELK_STORE_REMOTE, file_, kind);
            return false;
        }
    }
    if (exists && st.st_size > 0 && !check_header(status))
        return false;

    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (options_.create)
        flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        status.push(PELK_STORE_OPEN_FAILED, file_,
                    db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
    // A store file may come from anywhere: its schema must not be able to run code of its own
    // (functions in triggers or views), nor may SQL through this connection rewrite it.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (!classify_and_prepare(status))
        return false;
    // Beside a file known to be a store, never beside a refused one.
    owners_ = std::make_unique<Owners>();
    std::string reason;
    if (!owners_->open(file_ + "-owners", reason)) {
        status.push(PELK_STORE_OPEN_FAILED, file_, reason);
        return false;
    }
    return true;
}

// The header of an SQLite file (its first 100 bytes, a documented format): the magic text,
// the page size and the page count the file must at least hold. Read before SQLite opens the
// file, because SQLite reads a truncated file's missing pages as zeros instead of refusing it.
bool Pelk_sqlite_backend::check_header(Core_status& status) const {
    std::ifstream in(file_, std::ios::binary);
    unsigned char h[100];
    in.read(reinterpret_cast<char*>(h), sizeof h);
    if (!in) {
        status.push(PELK_NOT_A_STORE, file_, "not an SQLite database");
        return false;
    }
    in.seekg(0, std::ios::end);
    long long const size = static_cast<long long>(in.tellg());
    if (std::memcmp(h, "SQLite format 3", 16) != 0) {
        status.push(PELK_NOT_A_STORE, file_, "not an SQLite database");
        return false;
    }
    // Two bytes, high one first: 0x10 0x00 gives 4096. 65536 does not fit, so the format writes it
    // as 1.
    long long page_size = (h[16] << 8) | h[17];
    if (page_size == 1)
        page_size = 65536;
    // A power of two shares no bit with the number below it. The lower bound also keeps a zero out
    // of the modulo further down.
    if (page_size < 512 || (page_size & (page_size - 1)) != 0) {
        status.push(PELK_NOT_A_STORE, file_, "the database header is damaged");
        return false;
    }
    auto be32 = [&h](int at) {
        return (static_cast<unsigned long>(h[at]) << 24) | (static_cast<unsigned long>(h[at + 1]) << 16) |
               (static_cast<unsigned long>(h[at + 2]) << 8) | static_cast<unsigned long>(h[at + 3]);
    };
    // The page count is valid only when the change counter matches "version valid for". While
    // a write-ahead log holds frames the file may be mid-checkpoint (its header already
    // counting pages not yet copied), and SQLite reads those pages from the log: then only
    // SQLite's own reads can tell.
    struct stat wal;
    if (::stat((file_ + "-wal").c_str(), &wal) == 0 && wal.st_size > 0)
        return true;
    // With 4096-byte pages and a count of 3 the file needs 12288 bytes: 8192 is refused, 16384
    // passes. When the counters differ the count is taken as 0, which leaves just the test for
    // whole pages.
    long long const pages = be32(24) == be32(92) ? static_cast<long long>(be32(28)) : 0;
    if (size % page_size != 0 || size < pages * page_size) {
        std::string reason = std::to_string(size) + " bytes where the header asks for " +
                             std::to_string(pages * page_size);
        status.push(PELK_STORE_TRUNCATED, file_, reason);
        return false;
    }
    return true;
}

namespace {

// Maps a result met while opening to the code the caller sees. schema_is_ours and
// prepare_statements turn the default into PELK_STORE_CORRUPT, because by then the file did open
// and it is its content that does not fit.
uint32_t open_failure_code(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_NOTADB:
        return PELK_NOT_A_STORE;
    case SQLITE_CORRUPT:
        return PELK_STORE_CORRUPT;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return PELK_STORE_BUSY;
    default:
        return PELK_STORE_OPEN_FAILED;
    }
}

}  // namespace

bool Pelk_sqlite_backend::classify_and_prepare(Core_status& status) {
    // Every commit is synced before it is acknowledged: a write that reported success, and a
    // new store once open answered it, survive a power loss (at the price of one sync of the
    // log per transaction).
    if (!exec("PRAGMA synchronous=FULL")) {
        status.push(failure_.code, file_, failure_.reason);
        return false;
    }
    // Other processes may be making, converting or recovering the same file at this moment,
    // and SQLite does not wait on every lock an open meets (the change of journal mode, a log
    // being recovered): the whole step is tried again until the busy timeout is spent.
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.busy_timeout_ms);
    int pause_ms = 1;
    for (;;) {
        Core_status attempt;
        if (open_step(attempt))
            return true;
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK");
        statements_.clear();
        forget_failure();
        if (attempt.code() != PELK_STORE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            status.push(attempt);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, 50);
    }
}

// What the file is, read in one transaction so that a store being made meanwhile is seen
// either not yet begun or whole: its application id, schema version and count of schema
// objects. SQLite's result.
int Pelk_sqlite_backend::read_identity(long long& app, long long& version, long long& objects) {
    auto read_long = [&](char const* sql, long long& out) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(s);
            if (rc == SQLITE_ROW) {
                out = sqlite3_column_int64(s, 0);
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(s);
        return rc;
    };
    app = version = objects = 0;
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = read_long("PRAGMA application_id", app);
    if (rc == SQLITE_OK)
        rc = read_long("PRAGMA user_version", version);
    if (rc == SQLITE_OK)
        rc = read_long("SELECT count(*) FROM sqlite_master", objects);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

bool Pelk_sqlite_backend::open_step(Core_status& status) {
    auto failed = [&](int rc) {
        status.push(open_failure_code(rc), file_, sqlite3_errmsg(db_));
        return false;
    };
    long long app = 0, version = 0, objects = 0;
    int rc = read_identity(app, version, objects);
    if (rc != SQLITE_OK)
        return failed(rc);
    bool const fresh = app == 0 && version == 0 && objects == 0;
    if (fresh && !options_.create) {
        status.push(PELK_NOT_A_STORE, file_, "an empty database");
        return false;
    }
    if (fresh) {
        // An empty file is turned into a store: the log first (so that the tables are never
        // written outside it), then the tables in one exclusive transaction that makes them
        // only if no other process made them meanwhile. What the file is then is read again.
        if (!use_wal(status) || !create_schema(status))
            return false;
        rc = read_identity(app, version, objects);
        if (rc != SQLITE_OK)
            return failed(rc);
    }
    if (app != APPLICATION_ID) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "a database of another program (application id %lld)",
                      app);
        status.push(PELK_NOT_A_STORE, file_, reason);
        return false;
    }
    if (version < 1 || version > SCHEMA_VERSION) {
        status.push(PELK_STORE_SCHEMA, file_, static_cast<long>(version));
        return false;
    }
    // A file of ours must have our tables, and nothing beside them, before anything is changed
    // in it: a trigger or a view a forged file brings would run with every write.
    if (!(schema_is_ours(status, version) && prepare_statements(status) && use_wal(status)))
        return false;
    // A file of an earlier schema gets what it lacks from a session that may write to it; the
    // store tool leaves it as it is (and reads it as ever).
    return version == SCHEMA_VERSION || !options_.create || upgrade_schema(status);
}

bool Pelk_sqlite_backend::use_wal(Core_status& status) {
    // WAL is a property of the file: set once, kept by every later connection.
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    std::string mode;
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        mode = column_text(s, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_OK) {
        status.push(open_failure_code(rc), file_, sqlite3_errmsg(db_));
        return false;
    }
    if (mode != "wal") {
        status.push(PELK_STORE_OPEN_FAILED, file_, "the file cannot use a write-ahead log");
        return false;
    }
    return true;
}

namespace {

using Schema_rows = std::vector<std::string>;

// The schema objects of a database (type, name, table and text of each), in name order.
Schema_rows schema_rows(sqlite3* db, int& rc) {
    Schema_rows rows;
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
                            -1, &s, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        std::string row;
        // The zero byte after each field keeps the borders: "ab", "c" and "a", "bc" give different
        // rows. The indexes SQLite makes for the primary keys are listed too; their sql is NULL
        // and reads as empty text.
        for (int i = 0; i < 4; ++i) {
            row += column_text(s, i);
            row += '\0';
        }
        rows.push_back(std::move(row));
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        rc = SQLITE_OK;
    sqlite3_finalize(s);
    return rows;
}

// What a new store holds, made once in memory by the same statements that make a store file.
Schema_rows made_schema(long version) {
    sqlite3* db = nullptr;
    Schema_rows made;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, schema_sql(version).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        int rc = SQLITE_OK;
        made = schema_rows(db, rc);
        if (rc != SQLITE_OK)
            made.clear();
    }
    sqlite3_close(db);
    return made;
}

Schema_rows const& expected_schema(long version) {
    static Schema_rows const first = made_schema(1);
    static Schema_rows const second = made_schema(2);
    static Schema_rows const current = made_schema(Pelk_sqlite_backend::SCHEMA_VERSION);
    return version == 1 ? first : version == 2 ? second : current;
}

}  // namespace

bool Pelk_sqlite_backend::schema_is_ours(Core_status& status, long version) const {
    int rc = SQLITE_OK;
    Schema_rows const found = schema_rows(db_, rc);
    if (rc != SQLITE_OK) {
        status.push(open_failure_code(rc) == PELK_STORE_OPEN_FAILED ? PELK_STORE_CORRUPT
                                                                    : open_failure_code(rc),
                    file_, sqlite3_errmsg(db_));
        return false;
    }
    Schema_rows const& expected = expected_schema(version);
    if (expected.empty() || found != expected) {
        status.push(PELK_STORE_CORRUPT, file_, "its tables are not those of a store");
        return false;
    }
    return true;
}

bool Pelk_sqlite_backend::create_schema(Core_status& status) {
    // Another process may be making the same new store: the first to take the write lock
    // makes it, the others find it made (and the caller reads what it is).
    return change_schema_once(
        "SELECT count(*) FROM sqlite_master",
        [](long long objects) {
            return objects != 0 ? std::string()
                                : schema_sql(SCHEMA_VERSION) + "PRAGMA application_id=" +
                                      std::to_string(APPLICATION_ID) + ";PRAGMA user_version=" +
                                      std::to_string(SCHEMA_VERSION) + ";";
        },
        status);
}

bool Pelk_sqlite_backend::upgrade_schema(Core_status& status) {
    // Another process may be upgrading the same file: the first to take the write lock does,
    // from whichever schema it finds then.
    return change_schema_once("PRAGMA user_version", upgrade_sql, status);
}

bool Pelk_sqlite_backend::change_schema_once(
    char const* probe, std::function<std::string(long long)> const& sql_for, Core_status& status) {
    bool ok = exec("BEGIN IMMEDIATE");
    long long found = -1;
    if (ok) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(db_, probe, -1, &s, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW)
            found = sqlite3_column_int64(s, 0);
        else
            ok = fail(rc);
        sqlite3_finalize(s);
    }
    std::string const sql = ok ? sql_for(found) : std::string();
    if (ok && !sql.empty())
        ok = exec(sql.c_str());
    if (ok)
        ok = exec("COMMIT");
    if (!ok) {
        Failure f = failure_;
        if (!sqlite3_get_autocommit(db_))
            exec("ROLLBACK");
        status.push(f.code, file_, f.reason);
        return false;
    }
    return true;
}

bool Pelk_sqlite_backend::prepare_statements(Core_status& status) {
    struct Def {
        Statement** slot;
        char const* sql;
    };
    Def const defs[] = {
        // The current version is the row of the highest seq: SQLite takes the other columns
        // of a max() query from that row, in one pass over the path's rows. A path without
        // rows gives one row of nulls.
        // The last column is the row's path as the table holds it: the index gives the path
        // asked for whatever row it points at, so a damaged index shows only there.
        {&get_,
         "SELECT type, uid, version, checksum, damaged, content, max(seq), "
         "(SELECT e.path FROM entries AS e WHERE e.rowid = entries.rowid) FROM entries "
         "WHERE path = ?1"},
        {&contains_, "SELECT 1 FROM entries WHERE path = ?1 LIMIT 1"},
        {&put_,
         "INSERT OR REPLACE INTO entries(path, slot, seq, type, uid, version, checksum, "
         "damaged, content) VALUES (?1, "
         "coalesce((SELECT 1 - slot FROM entries WHERE path = ?1 ORDER BY seq DESC LIMIT 1), 0), "
         "coalesce((SELECT max(seq) FROM entries WHERE path = ?1), 0) + 1, "
         "?2, ?3, ?4, ?5, ?6, ?7)"},
        {&remove_, "DELETE FROM entries WHERE path = ?1"},
        {&mark_current_,
         "UPDATE entries SET damaged = ?2 WHERE path = ?1 AND "
         "seq = (SELECT max(seq) FROM entries WHERE path = ?1)"},
        {&versions_,
         "SELECT seq, checksum, damaged, content, uid, version FROM entries WHERE path = ?1 "
         "ORDER BY seq DESC"},
        {&clear_flag_, "UPDATE entries SET damaged = 0 WHERE path = ?1 AND seq = ?2"},
        {&drop_version_, "DELETE FROM entries WHERE path = ?1 AND seq = ?2"},
        {&paths_, "SELECT path, slot FROM entries ORDER BY path, slot"},
        {&lock_get_, "SELECT session, pid, started, token, owner_name FROM locks WHERE path = ?1"},
        {&lock_set_,
         "INSERT OR REPLACE INTO locks(path, session, pid, started, token, owner_name) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
        {&lock_release_, "DELETE FROM locks WHERE path = ?1 AND token = ?2 AND session = ?3"},
        {&lock_release_all_, "DELETE FROM locks WHERE token = ?1 AND session = ?2"},
        {&list_,
         "SELECT path, type, uid, version, checksum, damaged, content, seq, "
         "(SELECT e.path FROM entries AS e WHERE e.rowid = entries.rowid) FROM entries "
         "ORDER BY path, seq DESC"},
        {&list_locks_,
         "SELECT path, session, pid, started, token, owner_name FROM locks ORDER BY path"},
        {&data_version_, "PRAGMA data_version"},
        {&all_versions_, "SELECT path, version, max(seq) FROM entries GROUP BY path ORDER BY path"},
    };
    for (Def const& d : defs) {
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v3(db_, d.sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK) {
            // Our id and version over tables that are not ours: a damaged or forged file.
            status.push(open_failure_code(rc) == PELK_STORE_OPEN_FAILED ? PELK_STORE_CORRUPT
                                                                        : open_failure_code(rc),
                        file_, sqlite3_errmsg(db_));
            sqlite3_finalize(s);
            return false;
        }
        statements_.push_back(std::make_unique<Statement>(s));
        *d.slot = statements_.back().get();
    }
    return true;
}

// --- failures and transactions -------------------------------------------------

bool Pelk_sqlite_backend::fail(int rc) const {
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        failure_.code = PELK_STORE_BUSY;
        break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        failure_.code = PELK_STORE_CORRUPT;
        break;
    default:
        failure_.code = PELK_STORE_FAILED;
        break;
    }
    // sqlite3_errmsg describes the latest call on the connection, so fail has to run before the
    // statement is reset or another one runs.
    failure_.reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return false;
}

bool Pelk_sqlite_backend::exec(char const* sql) const {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc == SQLITE_OK || fail(rc);
}

// Reporting a failure also forgets it, so the same one is not pushed twice.
bool Pelk_sqlite_backend::take_failure(Core_status& status) {
    if (failure_.code == 0)
        return false;
    status.push(failure_.code, file_, failure_.reason);
    forget_failure();
    return true;
}

template <class Body>
bool Pelk_sqlite_backend::in_transaction(Body body) {
    return pelk_in_transaction(
        batch_depth_, batch_doomed_, failure_, "BEGIN IMMEDIATE",
        [this](char const* sql) { return exec(sql); },
        [this] { return !sqlite3_get_autocommit(db_); }, body);
}

bool Pelk_sqlite_backend::begin_batch(Core_status& status) {
    forget_failure();
    if (batch_depth_ == 0) {
        if (!exec("BEGIN IMMEDIATE"))
            return take_failure(status), false;
        batch_doomed_ = false;
        batch_save_ = 0;
        poll_.hold();
    }
    ++batch_depth_;
    return true;
}

bool Pelk_sqlite_backend::end_batch(bool commit, Core_status& status) {
    forget_failure();
    bool doomed = false;
    if (!pelk_leave_batch(batch_depth_, batch_doomed_, commit, doomed))
        return true;
    if (sqlite3_get_autocommit(db_)) {
        // A failed statement already rolled the transaction back.
        poll_.settle(false);
        if (doomed)
            return true;
        status.push(PELK_STORE_FAILED, file_, "the transaction was rolled back");
        return false;
    }
    if (doomed) {
        exec("ROLLBACK");
        forget_failure();
        poll_.settle(false);
        return true;
    }
    bool const committed = exec("COMMIT");
    poll_.settle(committed);
    if (committed)
        return true;
    pelk_roll_back_keeping(
        failure_, [this](char const* sql) { return exec(sql); }, [] { return true; });
    take_failure(status);
    return false;
}

// --- entries -----------------------------------------------------------------

long long Pelk_sqlite_backend::checksum(std::string const& content) {
    // The CRC-32 of zlib and gzip: the values store files have always held.
    return static_cast<long long>(Core_btagstream::crc32(content.data(), content.size()));
}

bool Pelk_sqlite_backend::get(std::string const& path, Pelk_entry& out) const {
    forget_failure();
    Use q(get_->get());
    q.text(1, path);
    int rc = q.step();
    if (rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_type(*q, 6) == SQLITE_NULL))
        return false;
    if (rc != SQLITE_ROW)
        return fail(rc);
    if (column_text(*q, 7) != path)
        return index_damaged("a path's entry is another path's");
    Pelk_entry entry;
    entry.type_name = column_text(*q, 0);
    column_uuid(*q, 1, entry.uid);
    column_uuid(*q, 2, entry.version);
    bool failed = false;
    long long size = 0;
    bool const whole = content_sound(
        path, sqlite3_column_int64(*q, 6), sqlite3_column_blob(*q, 5),
        static_cast<std::size_t>(sqlite3_column_bytes(*q, 5)), sqlite3_column_int64(*q, 3),
        &entry.content, size, failed);
    if (failed)
        return false;
    entry.damaged = !(ids_usable(*q, 1, 2) && whole) || sqlite3_column_int64(*q, 4) != 0;
    out = std::move(entry);
    return true;
}

bool Pelk_sqlite_backend::contains(std::string const& path) const {
    forget_failure();
    Use q(contains_->get());
    int rc = q.text(1, path).step();
    if (rc == SQLITE_ROW)
        return true;
    return rc == SQLITE_DONE ? false : fail(rc);
}

void Pelk_sqlite_backend::put(std::string const& path, Pelk_entry const& entry) {
    forget_failure();
    // The version's row and its chunks are one transaction.
    if (in_transaction([&] { return store_entry(path, entry); }))
        poll_.note(path, entry.version);
}

bool Pelk_sqlite_backend::store_entry(std::string const& path, Pelk_entry const& entry) {
    bool const chunked = entry.content.size() > PELK_CHUNK_BYTES && chunks_ready();
    static char const nothing = 0;
    Use q(put_->get());
    q.text(1, path)
        .text(2, entry.type_name)
        .uuid(3, entry.uid)
        .uuid(4, entry.version)
        .integer(5, checksum(entry.content))
        .integer(6, entry.damaged ? 1 : 0);
    if (chunked)
        q.blob(7, &nothing, 0);  // the content is in its chunks
    else
        q.blob(7, entry.content);
    int rc = q.step();
    if (rc != SQLITE_DONE)
        return fail(rc);
    // The version the write replaced takes its chunks with it.
    if (chunks_ready() && !prune_chunks(path))
        return false;
    if (saves_ready() && !record_save(path))
        return false;
    return !chunked || store_chunks(path, entry.content);
}

bool Pelk_sqlite_backend::remove(std::string const& path) {
    forget_failure();
    bool removed = false;
    in_transaction([&] {
        Use q(remove_->get());
        int rc = q.text(1, path).step();
        if (rc != SQLITE_DONE)
            return fail(rc);
        removed = sqlite3_changes(db_) > 0;
        if (saves_ready()) {
            Use v(save_remove_->get());
            rc = v.text(1, path).step();
            if (rc != SQLITE_DONE)
                return fail(rc);
        }
        if (!chunks_ready())
            return true;
        Use c(chunk_remove_->get());
        rc = c.text(1, path).step();
        return rc == SQLITE_DONE || fail(rc);
    });
    if (removed && failure_.code == 0)
        poll_.note(path, Core_uuid());
    return removed && failure_.code == 0;
}

// --- contents kept in chunks ------------------------------------------------------

bool Pelk_sqlite_backend::prepare_if_table(char const* table, Statement_def const* defs,
                                           std::size_t count,
                                           std::vector<std::unique_ptr<Statement>>& keep) const {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(
        db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
    bool const has = rc == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (!has)
        return false;
    // All or none: a slot set means every statement of the table is ready.
    std::vector<std::unique_ptr<Statement>> made;
    for (std::size_t i = 0; i < count; ++i) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db_, defs[i].sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(st);
            return false;
        }
        made.push_back(std::make_unique<Statement>(st));
    }
    for (std::size_t i = 0; i < count; ++i) {
        *defs[i].slot = made[i].get();
        keep.push_back(std::move(made[i]));
    }
    return true;
}

bool Pelk_sqlite_backend::chunks_ready() const {
    if (chunk_put_)
        return true;
    // A file of the first schema has no chunk table until a writing session adds it (which
    // may be another process, after this one opened the file).
    Statement_def const defs[] = {
        {&chunk_get_, "SELECT n, checksum, data FROM chunks WHERE path = ?1 AND seq = ?2 ORDER BY n"},
        {&chunk_size_,
         "SELECT count(*), sum(length(data)) FROM chunks WHERE path = ?1 AND seq = ?2"},
        {&chunk_prune_,
         "DELETE FROM chunks WHERE path = ?1 AND seq NOT IN (SELECT seq FROM entries WHERE path = ?1)"},
        {&chunk_remove_, "DELETE FROM chunks WHERE path = ?1"},
        {&chunk_seq_, "SELECT max(seq) FROM entries WHERE path = ?1"},
        {&chunk_put_, "INSERT INTO chunks(path, seq, n, checksum, data) VALUES (?1, ?2, ?3, ?4, ?5)"},
    };
    return prepare_if_table("chunks", defs, sizeof defs / sizeof defs[0], chunk_statements_);
}

// --- the save each version belongs to -----------------------------------------------

bool Pelk_sqlite_backend::saves_ready() const {
    if (save_put_)
        return true;
    // Files of the earlier schemas have no save table until a writing session adds it.
    Statement_def const defs[] = {
        {&save_next_, "SELECT coalesce(max(save), 0) + 1 FROM saves"},
        {&save_clear_,
         "DELETE FROM saves WHERE path = ?1 AND seq = (SELECT max(seq) FROM entries WHERE path = ?1)"},
        {&save_prune_,
         "DELETE FROM saves WHERE path = ?1 AND seq NOT IN (SELECT seq FROM entries WHERE path = ?1)"},
        {&save_of_, "SELECT save FROM saves WHERE path = ?1 AND seq = ?2"},
        {&save_members_,
         "SELECT path, seq, (SELECT max(seq) FROM entries AS e WHERE e.path = saves.path) "
         "FROM saves WHERE save = ?1 ORDER BY path, seq"},
        {&save_drop_, "DELETE FROM saves WHERE save = ?1"},
        {&save_remove_, "DELETE FROM saves WHERE path = ?1"},
        {&save_all_,
         "SELECT save, path, seq, (SELECT max(seq) FROM entries AS e WHERE e.path = saves.path) "
         "FROM saves ORDER BY save, path, seq"},
        {&save_put_,
         "INSERT OR REPLACE INTO saves(path, seq, save) "
         "VALUES (?1, (SELECT max(seq) FROM entries WHERE path = ?1), ?2)"},
    };
    return prepare_if_table("saves", defs, sizeof defs / sizeof defs[0], save_statements_);
}

bool Pelk_sqlite_backend::record_save(std::string const& path) {
    {
        Use q(save_prune_->get());
        int rc = q.text(1, path).step();
        if (rc != SQLITE_DONE)
            return fail(rc);
    }
    if (batch_depth_ == 0) {
        // A single write is no save of several entries; a row left by a dropped version of
        // the same seq must not claim it.
        Use q(save_clear_->get());
        int rc = q.text(1, path).step();
        return rc == SQLITE_DONE || fail(rc);
    }
    if (batch_save_ == 0) {
        // Read inside the batch's write transaction: no other process draws the same id.
        Use q(save_next_->get());
        int rc = q.step();
        if (rc != SQLITE_ROW)
            return fail(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        batch_save_ = sqlite3_column_int64(*q, 0);
    }
    Use q(save_put_->get());
    int rc = q.text(1, path).integer(2, batch_save_).step();
    return rc == SQLITE_DONE || fail(rc);
}

bool Pelk_sqlite_backend::store_chunks(std::string const& path, std::string const& content) {
    long long seq = 0;
    {
        Use q(chunk_seq_->get());
        int rc = q.text(1, path).step();
        if (rc != SQLITE_ROW)
            return fail(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        seq = sqlite3_column_int64(*q, 0);
    }
    long long n = 0;
    for (std::size_t at = 0; at < content.size(); at += PELK_CHUNK_BYTES, ++n) {
        std::size_t const length = std::min(PELK_CHUNK_BYTES, content.size() - at);
        char const* bytes = content.data() + at;
        Use c(chunk_put_->get());
        int rc = c.text(1, path)
                     .integer(2, seq)
                     .integer(3, n)
                     .integer(4, static_cast<long long>(Core_btagstream::crc32(bytes, length)))
                     .blob(5, bytes, length)
                     .step();
        if (rc != SQLITE_DONE)
            return fail(rc);
    }
    return true;
}

bool Pelk_sqlite_backend::prune_chunks(std::string const& path) {
    Use q(chunk_prune_->get());
    int rc = q.text(1, path).step();
    return rc == SQLITE_DONE || fail(rc);
}

bool Pelk_sqlite_backend::content_sound(std::string const& path, long long seq,
                                        void const* content, std::size_t size, long long checksum,
                                        std::string* out, long long& total, bool& failed) const {
    failed = false;
    total = static_cast<long long>(size);
    if (size > 0 || !chunks_ready()) {
        if (out)
            out->assign(static_cast<char const*>(content), size);
        return checksum == static_cast<long long>(Core_btagstream::crc32(content, size));
    }
    if (out) {
        // Room for all of it at once: a large content is not copied again as it grows.
        Use z(chunk_size_->get());
        int rc = z.text(1, path).integer(2, seq).step();
        if (rc != SQLITE_ROW) {
            failed = true;
            return fail(rc);
        }
        out->clear();
        out->reserve(static_cast<std::size_t>(sqlite3_column_int64(*z, 1)));
    }
    // Every chunk in order, each matching its own checksum, and together the version's.
    Use q(chunk_get_->get());
    q.text(1, path).integer(2, seq);
    uint32_t crc = 0;
    long long next = 0;
    bool whole = true;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        void const* data = sqlite3_column_blob(*q, 2);
        std::size_t const length = static_cast<std::size_t>(sqlite3_column_bytes(*q, 2));
        whole = whole && sqlite3_column_int64(*q, 0) == next++ &&
                sqlite3_column_int64(*q, 1) ==
                    static_cast<long long>(Core_btagstream::crc32(data, length));
        crc = Core_btagstream::crc32(data, length, crc);
        total += static_cast<long long>(length);
        if (out)
            out->append(static_cast<char const*>(data), length);
    }
    if (rc != SQLITE_DONE) {
        failed = true;
        return fail(rc);
    }
    return whole && checksum == static_cast<long long>(crc);
}

bool Pelk_sqlite_backend::set_damaged(std::string const& path, bool damaged) {
    forget_failure();
    if (damaged) {
        Use q(mark_current_->get());
        int rc = q.text(1, path).integer(2, 1).step();
        if (rc != SQLITE_DONE)
            return fail(rc);
        return sqlite3_changes(db_) > 0;
    }
    bool salvaged = false;
    if (!salvage_in_transaction(path, salvaged))
        return false;
    if (salvaged)
        note_own(path);
    return salvaged;
}

bool Pelk_sqlite_backend::versions_of(std::string const& path, std::vector<Version_state>& out) {
    out.clear();
    Use q(versions_->get());
    q.text(1, path);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        bool failed = false;
        long long size = 0;
        long long const seq = sqlite3_column_int64(*q, 0);
        bool const whole = content_sound(path, seq, sqlite3_column_blob(*q, 3),
                                         static_cast<std::size_t>(sqlite3_column_bytes(*q, 3)),
                                         sqlite3_column_int64(*q, 1), nullptr, size, failed);
        if (failed)
            return false;
        out.push_back({seq, whole && ids_usable(*q, 4, 5)});
    }
    return rc == SQLITE_DONE || fail(rc);
}

// Makes a sound version current: the current one when its content matches its checksum
// (its flag is cleared), else the kept one (the damaged current one is dropped). salvaged
// false, without a failure, when the path is absent or no version is sound (unsalvageable_ names
// the entry that lacks one).
// The steps of a salvage, each one statement or one decision, run inside its transaction.
struct Pelk_sqlite_backend::Salvage_steps {
    // One entry going back: the versions dropped, newest first, and the one made current.
    struct Plan {
        std::string path;
        std::vector<long long> drop;
        long long keep;
    };

    static bool clear_flag(Pelk_sqlite_backend& b, std::string const& path, long long seq) {
        Use clear(b.clear_flag_->get());
        int rc = clear.text(1, path).integer(2, seq).step();
        return rc == SQLITE_DONE || b.fail(rc);
    }

    // The save that wrote the version of seq (0 when none is known).
    static bool save_of(Pelk_sqlite_backend& b, std::string const& path, long long seq,
                        long long& save) {
        save = 0;
        if (!b.saves_ready())
            return true;
        Use q(b.save_of_->get());
        int rc = q.text(1, path).integer(2, seq).step();
        if (rc == SQLITE_ROW)
            save = sqlite3_column_int64(*q, 0);
        else if (rc != SQLITE_DONE)
            return b.fail(rc);
        return true;
    }

    // Per entry whose current version save wrote: the oldest seq of the save it holds.
    static bool still_current_members(Pelk_sqlite_backend& b, long long save,
                                      std::map<std::string, long long>& back) {
        std::map<std::string, long long> oldest;
        Use q(b.save_members_->get());
        q.integer(1, save);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) {
            std::string const member = column_text(*q, 0);
            long long const seq = sqlite3_column_int64(*q, 1);
            if (!oldest.count(member))
                oldest[member] = seq;
            if (sqlite3_column_type(*q, 2) != SQLITE_NULL && sqlite3_column_int64(*q, 2) == seq)
                back[member] = oldest[member];
        }
        return rc == SQLITE_DONE || b.fail(rc);
    }

    // The plan for one entry going back before seq `before`: keep 0 when it has no sound
    // version from before.
    static Plan plan_for(std::string const& path, std::vector<Version_state> const& versions,
                         long long before) {
        Plan plan{path, {}, 0};
        for (Version_state const& v : versions) {
            if (v.seq < before && v.sound) {
                plan.keep = v.seq;
                break;
            }
            plan.drop.push_back(v.seq);
        }
        return plan;
    }

    // Every entry of back must have a sound version from before the save, or nothing changes
    // (possible false, the entry noted as what stopped the salvage).
    static bool plan_all(Pelk_sqlite_backend& b, std::string const& path,
                         std::vector<Version_state> const& versions,
                         std::map<std::string, long long> const& back, std::vector<Plan>& plans,
                         bool& possible) {
        possible = true;
        for (auto const& entry : back) {
            std::vector<Version_state> vs;
            if (entry.first == path)
                vs = versions;
            else if (!b.versions_of(entry.first, vs))
                return false;
            Plan plan = plan_for(entry.first, vs, entry.second);
            if (plan.keep == 0) {
                b.unsalvageable_ = entry.first;
                possible = false;
                return true;
            }
            plans.push_back(std::move(plan));
        }
        return true;
    }

    static bool carry_out(Pelk_sqlite_backend& b, Plan const& plan) {
        for (long long seq : plan.drop) {
            Use drop(b.drop_version_->get());
            int rc = drop.text(1, plan.path).integer(2, seq).step();
            if (rc != SQLITE_DONE)
                return b.fail(rc);
        }
        if (!clear_flag(b, plan.path, plan.keep))
            return false;
        return !b.chunks_ready() || b.prune_chunks(plan.path);
    }

    static bool drop_save(Pelk_sqlite_backend& b, long long save) {
        Use q(b.save_drop_->get());
        int rc = q.integer(1, save).step();
        return rc == SQLITE_DONE || b.fail(rc);
    }

    // The damaged version of path goes; so do the versions the same save wrote of its other
    // entries, where they are still current, so that the entries come back from one save.
    static bool roll_back(Pelk_sqlite_backend& b, std::string const& path,
                          std::vector<Version_state> const& versions, bool& salvaged) {
        long long save = 0;
        if (!save_of(b, path, versions[0].seq, save))
            return false;
        std::map<std::string, long long> back;
        if (save != 0 && !still_current_members(b, save, back))
            return false;
        if (back.empty())
            back[path] = versions[0].seq;
        std::vector<Plan> plans;
        bool possible = false;
        if (!plan_all(b, path, versions, back, plans, possible))
            return false;
        if (!possible)
            return true;
        for (Plan const& plan : plans)
            if (!carry_out(b, plan))
                return false;
        // The save is undone whole: nothing of it is left to be torn.
        if (save != 0 && !drop_save(b, save))
            return false;
        salvaged = true;
        return true;
    }
};

bool Pelk_sqlite_backend::salvage_in_transaction(std::string const& path, bool& salvaged) {
    salvaged = false;
    unsalvageable_ = path;
    return in_transaction([&] {
        std::vector<Version_state> versions;
        if (!versions_of(path, versions))
            return false;
        if (versions.empty())
            return true;
        if (versions[0].sound) {
            // Only the flag was set: the content is whole, nothing goes back.
            if (!Salvage_steps::clear_flag(*this, path, versions[0].seq))
                return false;
            salvaged = true;
            return true;
        }
        return Salvage_steps::roll_back(*this, path, versions, salvaged);
    });
}

bool Pelk_sqlite_backend::salvage(std::string const& path, Core_status& status) {
    forget_failure();
    if (!contains(path)) {
        if (!take_failure(status))
            status.push(PELK_NOT_STORED, path);
        return false;
    }
    bool salvaged = false;
    if (!salvage_in_transaction(path, salvaged)) {
        take_failure(status);
        return false;
    }
    if (!salvaged)
        status.push(PELK_NOTHING_KEPT, unsalvageable_);
    else
        note_own(path);
    return salvaged;
}

std::vector<std::string> Pelk_sqlite_backend::paths() const {
    forget_failure();
    std::vector<std::string> out;
    Use q(paths_->get());
    int rc;
    std::string last;
    long long last_slot = -1;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::string path = column_text(*q, 0);
        long long const slot = sqlite3_column_int64(*q, 1);
        // Rows come in the order of the index on (path, slot), each key once: out of order or
        // twice, the index is damaged and may as well hide paths or invent them.
        if (last_slot >= 0 && !(last < path || (last == path && last_slot < slot))) {
            index_damaged("paths out of order");
            out.clear();
            return out;
        }
        if (out.empty() || out.back() != path)
            out.push_back(path);
        last = std::move(path);
        last_slot = slot;
    }
    if (rc != SQLITE_DONE)
        fail(rc);
    return out;
}

bool Pelk_sqlite_backend::index_damaged(char const* what) const {
    failure_.code = PELK_STORE_CORRUPT;
    failure_.reason = std::string("the index of its entries is damaged (") + what + ")";
    return false;
}

// --- locks -------------------------------------------------------------------

struct Pelk_sqlite_backend::Lock_row {
    long session = 0;
    long pid = 0;
    long long started = 0;
    Core_uuid token;
    std::string owner_name;
};

namespace {

using Lock_row = Pelk_sqlite_backend::Lock_row;

// first is the column that holds session: 0 for lock_get_, 1 for list_locks_, which selects the
// path before it.
void read_lock_row(sqlite3_stmt* s, int first, Lock_row& row) {
    row.session = static_cast<long>(sqlite3_column_int64(s, first));
    row.pid = static_cast<long>(sqlite3_column_int64(s, first + 1));
    row.started = sqlite3_column_int64(s, first + 2);
    if (!column_uuid(s, first + 3, row.token))
        row.token = Core_uuid();
    row.owner_name = column_text(s, first + 4);
}

bool mine(Lock_row const& row) {
    return row.token == this_process().token;
}

}  // namespace

long Pelk_sqlite_backend::lock_owner(std::string const& path) const {
    forget_failure();
    bool taken = false;
    Lock_row row;
    if (!read_lock(path, taken, row) || !taken)
        return 0;
    if (mine(row))
        return row.session;
    if (!owners_->alive(row.token))
        return 0;
    return row.pid > 0 ? -row.pid : -1;
}

std::string Pelk_sqlite_backend::lock_owner_name(std::string const& path) const {
    forget_failure();
    Use q(lock_get_->get());
    int rc = q.text(1, path).step();
    if (rc == SQLITE_ROW) {
        Lock_row row;
        read_lock_row(*q, 0, row);
        return row.owner_name;
    }
    if (rc != SQLITE_DONE)
        fail(rc);
    return std::string();
}

bool Pelk_sqlite_backend::read_lock(std::string const& path, bool& taken, Lock_row& row) const {
    taken = false;
    Use q(lock_get_->get());
    int rc = q.text(1, path).step();
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW)
        return fail(rc);
    read_lock_row(*q, 0, row);
    taken = true;
    return true;
}

bool Pelk_sqlite_backend::put_unless_locked(std::string const& path, Pelk_entry const& entry,
                                            long writer, std::string& holder) {
    forget_failure();
    bool refused = false;
    // The lock row is read inside the write transaction, which holds the file's write lock:
    // no acquire of another process can come between the check and the store.
    bool ok = in_transaction([&] {
        bool taken = false;
        Lock_row held;
        if (!read_lock(path, taken, held))
            return false;
        bool const free = !taken || (mine(held) ? held.session == writer
                                                : !owners_->alive(held.token));
        if (!free) {
            refused = true;
            holder = held.owner_name;
            return true;
        }
        return store_entry(path, entry);
    });
    if (ok && !refused)
        poll_.note(path, entry.version);
    return ok && !refused;
}

bool Pelk_sqlite_backend::acquire(std::string const& path, long owner,
                                  std::string const& owner_name) {
    forget_failure();
    if (owner <= 0)
        return false;
    bool granted = false;
    bool ok = in_transaction([&] {
        Lock_row held;
        bool taken = false;
        if (!read_lock(path, taken, held))
            return false;
        if (taken && mine(held)) {
            granted = held.session == owner;
            return true;
        }
        if (taken && owners_->alive(held.token))
            return true;  // another live process holds it
        if (taken) {
            core_out() << "pelk: the lock on \"" << path << "\" held by \"" << held.owner_name
                      << "\" (process " << held.pid << ") is taken over: that process is gone"
                      << std::endl;
        }
        Process_identity const& me = this_process();
        std::string reason;
        if (!owners_->enter(me.token, reason)) {
            failure_.code = PELK_STORE_FAILED;
            failure_.reason = reason;
            return false;
        }
        Use q(lock_set_->get());
        int rc = q.text(1, path)
                     .integer(2, owner)
                     .integer(3, me.pid)
                     .integer(4, me.started)
                     .uuid(5, me.token)
                     .text(6, owner_name)
                     .step();
        if (rc != SQLITE_DONE)
            return fail(rc);
        granted = true;
        return true;
    });
    return ok && granted;
}

// Token and session are part of the DELETE, so the lock of another process or session is left
// alone, and releasing what is not held does nothing.
void Pelk_sqlite_backend::release(std::string const& path, long owner) {
    forget_failure();
    Use q(lock_release_->get());
    int rc = q.text(1, path).uuid(2, this_process().token).integer(3, owner).step();
    if (rc != SQLITE_DONE)
        fail(rc);
}

// The token is matched here as well, because another process may use the same session number for a
// session of its own.
void Pelk_sqlite_backend::release_all(long owner) {
    forget_failure();
    Use q(lock_release_all_->get());
    int rc = q.uuid(1, this_process().token).integer(2, owner).step();
    if (rc != SQLITE_DONE)
        fail(rc);
}

// --- the store tool's views -----------------------------------------------------

bool Pelk_sqlite_backend::list_entries(std::vector<Pelk_sqlite_entry_info>& out,
                                       Core_status& status) {
    out.clear();
    return visit_entries(
        [&out](Pelk_sqlite_entry_info const& info) {
            out.push_back(info);
            return true;
        },
        status);
}

bool Pelk_sqlite_backend::visit_entries(
    std::function<bool(Pelk_sqlite_entry_info const&)> const& visit, Core_status& status) {
    forget_failure();
    Use q(list_->get());
    // Rows come by path, the current version first: an entry is whole when the next path
    // starts. Only the entry at hand is held, and contents are checked where SQLite has them.
    Pelk_sqlite_entry_info info;
    bool pending = false;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::string path = column_text(*q, 0);
        // A path has two slots: a third row, rows out of path order, or a row whose table path
        // is not the one listed come from an index that lists rows the table does not hold.
        if (column_text(*q, 8) != path ||
            (pending && (path < info.path || (path == info.path && info.kept)))) {
            index_damaged("paths out of order");
            take_failure(status);
            return false;
        }
        long long size = 0;
        bool failed = false;
        bool const sound = content_sound(
                               path, sqlite3_column_int64(*q, 7), sqlite3_column_blob(*q, 6),
                               static_cast<std::size_t>(sqlite3_column_bytes(*q, 6)),
                               sqlite3_column_int64(*q, 4), nullptr, size, failed) &&
                           ids_usable(*q, 2, 3);
        if (failed) {
            take_failure(status);
            return false;
        }
        if (pending && info.path == path) {  // the kept version
            info.kept = true;
            info.kept_sound = sound;
            continue;
        }
        if (pending && !visit(info))
            return true;
        info = Pelk_sqlite_entry_info();
        info.path = std::move(path);
        info.type_name = column_text(*q, 1);
        column_uuid(*q, 2, info.uid);
        column_uuid(*q, 3, info.version);
        info.size = size;
        info.sound = sound && sqlite3_column_int64(*q, 5) == 0;
        pending = true;
    }
    if (rc != SQLITE_DONE) {
        fail(rc);
        take_failure(status);
        return false;
    }
    if (pending)
        visit(info);
    return true;
}

bool Pelk_sqlite_backend::list_locks(std::vector<Pelk_sqlite_lock_info>& out, Core_status& status) {
    forget_failure();
    out.clear();
    Use q(list_locks_->get());
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        Lock_row row;
        read_lock_row(*q, 1, row);
        Pelk_sqlite_lock_info info;
        info.path = column_text(*q, 0);
        info.owner_name = row.owner_name;
        info.pid = row.pid;
        info.session = row.session;
        info.this_process = mine(row);
        info.alive = info.this_process || owners_->alive(row.token);
        out.push_back(info);
    }
    if (rc != SQLITE_DONE) {
        fail(rc);
        take_failure(status);
        return false;
    }
    return true;
}

// The result tells whether the check ran, not what it found: damage it reports goes into problems
// and the method still returns true. A file without findings gives the single row "ok", which is
// left out, so problems stays empty.
bool Pelk_sqlite_backend::integrity_check(std::vector<std::string>& problems, Core_status& status) {
    forget_failure();
    problems.clear();
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::string line = column_text(s, 0);
            if (line != "ok")
                problems.push_back(line);
        }
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        fail(rc);
        take_failure(status);
        return false;
    }
    return true;
}

bool Pelk_sqlite_backend::check_storage(std::vector<std::string>& problems, Core_status& status) {
    if (!integrity_check(problems, status))
        return false;
    if (!saves_ready())
        return true;
    // A save is torn when one of its entries still holds the save's version while another
    // went back to an earlier one (salvaged alone, by a tool that did not know of saves).
    auto judge = [&](long long save, std::string const& current, std::string const& behind) {
        if (current.empty() || behind.empty())
            return;
        problems.push_back("torn save " + std::to_string(save) + ": \"" + current +
                           "\" is from it, \"" + behind + "\" from an earlier save");
    };
    Use q(save_all_->get());
    long long save = 0;
    std::string current, behind;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        long long const s = sqlite3_column_int64(*q, 0);
        if (s != save) {
            judge(save, current, behind);
            save = s;
            current.clear();
            behind.clear();
        }
        std::string const path = column_text(*q, 1);
        long long const seq = sqlite3_column_int64(*q, 2);
        bool const gone = sqlite3_column_type(*q, 3) == SQLITE_NULL;
        long long const now = gone ? 0 : sqlite3_column_int64(*q, 3);
        if (!gone && now == seq && current.empty())
            current = path;
        else if (!gone && now < seq && behind.empty())
            behind = path;
    }
    judge(save, current, behind);
    if (rc != SQLITE_DONE) {
        fail(rc);
        take_failure(status);
        return false;
    }
    return true;
}

// --- choosing a backend ----------------------------------------------------------

std::shared_ptr<Pelk_backend> pelk_open_backend(std::string const& where, Core_status& status) {
    if (where.empty() || where == ":memory:")
        return std::make_shared<Pelk_memory_backend>();
    if (where.rfind("dir:", 0) == 0) {
        auto files = std::make_shared<Pelk_file_backend>(where.substr(4));
        if (!files->ok()) {
            status.push(PELK_STORE_OPEN_FAILED, where.substr(4), "not a usable directory");
            return nullptr;
        }
        return files;
    }
    if (pelk_pg_is_location(where))
        return Pelk_pg_backend::open(where, status);
    return Pelk_sqlite_backend::open(where, status);
}

// --- watching -------------------------------------------------------------------------

bool Pelk_sqlite_backend::change_mark(std::string& mark) const {
    Use q(data_version_->get());
    int rc = q.step();
    if (rc != SQLITE_ROW)
        return fail(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    mark = std::to_string(sqlite3_column_int64(*q, 0));
    return true;
}

bool Pelk_sqlite_backend::current_versions(Pelk_change_poll::Versions& out) const {
    out.clear();
    Use q(all_versions_->get());
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        Core_uuid version;
        column_uuid(*q, 1, version);  // an unusable one reads as nil, still a version seen
        out[column_text(*q, 0)] = version;
    }
    return rc == SQLITE_DONE || fail(rc);
}

void Pelk_sqlite_backend::note_own(std::string const& path) {
    if (!poll_.watching())
        return;
    Pelk_entry entry;
    if (get(path, entry))
        poll_.note(path, entry.version);
    forget_failure();  // the call it follows succeeded; a failed read leaves it to the next look
}

bool Pelk_sqlite_backend::watch(Core_status& status) {
    forget_failure();
    if (poll_.watching())
        return true;
    std::string mark;
    Pelk_change_poll::Versions versions;
    if (batch_depth_ > 0) {
        status.push(PELK_WATCH_FAILED, file_, "a watch cannot start inside a batch");
        return false;
    }
    if (!change_mark(mark) || !current_versions(versions))
        return take_failure(status), false;
    poll_.start(std::move(mark), std::move(versions));
    return true;
}

bool Pelk_sqlite_backend::take_changes(std::vector<Pelk_change>& out, Core_status& status) {
    forget_failure();
    if (!poll_.watching())
        return watch(status);
    if (batch_depth_ > 0)
        return true;  // what this connection would read now is not committed
    std::string mark;
    if (!change_mark(mark))
        return take_failure(status), false;
    if (!poll_.moved(mark))
        return true;
    Pelk_change_poll::Versions now;
    if (!current_versions(now))
        return take_failure(status), false;
    poll_.take(std::move(mark), std::move(now), out);
    return true;
}
