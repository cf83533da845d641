// The trace (chd/chd_trace.h) and its measuring points (chd_trace_hooks.h).
//
// The file: HEADER, the events separated by ",\n", TRAILER. Every write appends whole events
// under a write lock on the file and rewrites the trailer behind them in the same pwrite, so
// the file is valid JSON between writes, whichever process wrote last.
//
// Two open-file-description locks on bytes far beyond the end of the file (locks there need no
// data) coordinate the processes that trace into one file: every tracer holds a read lock on
// LIFE_BYTE while it traces, so one that gets the write lock there traces alone and may start
// the file afresh, then turns it into a read lock (atomically); one that cannot waits for the
// read lock and joins. Appends take the write lock on WRITE_BYTE. The kernel drops both locks
// with the last descriptor, so a killed tracer frees the file.
#include "chd_trace_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "chd/chd_errmgr.h"
#include "chd/chd_lists.h"
#include "chd/chd_master.h"
#include "chd/chd_obj.h"
#include "chd/chd_trace.h"
#include "chd/core/core.h"

std::atomic<bool> chd_trace_active{false};

namespace {

char const HEADER[] = "{\"otherData\":{\"writer\":\"chd trace\"},\"traceEvents\":[\n";
char const TRAILER[] = "\n]}\n";
std::size_t const HEADER_SIZE = sizeof HEADER - 1;
std::size_t const TRAILER_SIZE = sizeof TRAILER - 1;
off_t const LIFE_BYTE = off_t(1) << 40;
off_t const WRITE_BYTE = LIFE_BYTE + 1;

std::size_t const BUFFER_SIZE = 64 * 1024;
// Room that one event needs at most: three escaped names (6 bytes per byte kept, at worst)
// and the fixed text around them.
std::size_t const EVENT_ROOM = 3 * 6 * Chd_trace_name::SIZE + 1024;
uint64_t const FLUSH_AFTER_NS = 100 * 1000 * 1000;

struct Trace {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    std::string process_name;
    long pid = 0;
    char* buffer = nullptr;  // BUFFER_SIZE bytes, allocated once
    std::size_t used = 0;
    uint64_t last_flush = 0;
    unsigned long generation = 0;  // moves with every start and fork: threads name themselves again
    char const* kind = nullptr;    // the kind of the operation under way in this process
};

// Turns the trace on or off. While it runs it counts as one more timer, so that the client
// walks, which ask after each client whether anything times, come to it (chd_walk.h).
void set_active(bool on) {
    if (chd_trace_active.load(std::memory_order_relaxed) == on)
        return;
    chd_trace_active.store(on, std::memory_order_relaxed);
    if (on)
        ++chd_timers_enabled;
    else
        --chd_timers_enabled;
}

// Never destroyed: an atexit handler and late destructors may still use it.
Trace& trace() {
    static Trace* t = new Trace;
    return *t;
}

// --- writing into the buffer ------------------------------------------------------------------

void put(Trace& t, char const* s, std::size_t n) {
    std::memcpy(t.buffer + t.used, s, n);
    t.used += n;
}
void put(Trace& t, char const* s) {
    put(t, s, std::strlen(s));
}
void put_char(Trace& t, char c) {
    t.buffer[t.used++] = c;
}
void put_unsigned(Trace& t, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) put_char(t, digits[--n]);
}
void put_signed(Trace& t, long v) {
    if (v < 0) {
        put_char(t, '-');
        put_unsigned(t, static_cast<uint64_t>(-(v + 1)) + 1);
        return;
    }
    put_unsigned(t, static_cast<uint64_t>(v));
}
// Nanoseconds as microseconds with three decimals.
void put_micros(Trace& t, uint64_t ns) {
    put_unsigned(t, ns / 1000);
    put_char(t, '.');
    unsigned const frac = static_cast<unsigned>(ns % 1000);
    put_char(t, static_cast<char>('0' + frac / 100));
    put_char(t, static_cast<char>('0' + frac / 10 % 10));
    put_char(t, static_cast<char>('0' + frac % 10));
}

// The length of the UTF-8 character at s[0 .. n), or 0 when the bytes there are not one.
std::size_t utf8_length(unsigned char const* s, std::size_t n) {
    unsigned char const c = s[0];
    if (c < 0x80)
        return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;  // no overlong forms
        if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return len;
}

// The body of a JSON string holding s[0 .. n): quotes, backslashes and control characters
// escaped, and every byte that is not part of a UTF-8 character replaced by U+FFFD, so that
// any name gives valid JSON.
void put_escaped(Trace& t, char const* text, std::size_t n) {
    auto const* s = reinterpret_cast<unsigned char const*>(text);
    static char const hex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < n) {
        unsigned char const c = s[i];
        if (c == '"' || c == '\\') {
            put_char(t, '\\');
            put_char(t, static_cast<char>(c));
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            put(t, esc, 6);
            ++i;
        } else if (c < 0x80) {
            put_char(t, static_cast<char>(c));
            ++i;
        } else if (std::size_t const len = utf8_length(s + i, n - i)) {
            put(t, text + i, len);
            i += len;
        } else {
            put(t, "\\ufffd", 6);
            ++i;
        }
    }
}
void put_string(Trace& t, char const* s, std::size_t n) {
    put_char(t, '"');
    put_escaped(t, s, n);
    put_char(t, '"');
}
void put_string(Trace& t, Chd_trace_name const& name) {
    put_string(t, name.text, name.length);
}

// The calling thread's id, asked of the kernel once per thread (and again after a fork or a new
// trace, when the thread also names itself in the trace).
long thread_id(Trace& t, bool& fresh) {
    thread_local unsigned long seen = 0;
    thread_local long tid = 0;
    fresh = seen != t.generation;
    if (fresh) {
        tid = static_cast<long>(::syscall(SYS_gettid));
        seen = t.generation;
    }
    return tid;
}

void put_metadata(Trace& t, char const* what, long tid, char const* name, std::size_t length) {
    put(t, ",\n{\"name\":\"");
    put(t, what);
    put(t, "\",\"ph\":\"M\",\"pid\":");
    put_signed(t, t.pid);
    put(t, ",\"tid\":");
    put_signed(t, tid);
    put(t, ",\"args\":{\"name\":");
    put_string(t, name, length);
    put(t, "}}");
}

void put_process_name(Trace& t) {
    std::size_t const length = std::min(t.process_name.size(), Chd_trace_name::SIZE);
    put_metadata(t, "process_name", t.pid, t.process_name.data(), length);
}

// --- the file ---------------------------------------------------------------------------------

bool lock_byte(int fd, short type, off_t at, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool write_all(int fd, char const* data, std::size_t n, off_t at) {
    while (n > 0) {
        ssize_t const w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

bool read_equals(int fd, off_t at, char const* expected, std::size_t n) {
    char got[sizeof HEADER];
    ssize_t const r = ::pread(fd, got, n, at);
    return r == static_cast<ssize_t>(n) && std::memcmp(got, expected, n) == 0;
}

// Whether the file at fd, size bytes, is a trace: our header, and the trailer at its end.
bool holds_trace(int fd, off_t size) {
    return size >= static_cast<off_t>(HEADER_SIZE + TRAILER_SIZE) &&
           read_equals(fd, 0, HEADER, HEADER_SIZE) &&
           read_equals(fd, size - static_cast<off_t>(TRAILER_SIZE), TRAILER, TRAILER_SIZE);
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// Opens path and starts it afresh, or joins the trace another process writes there.
// Answers the descriptor, or -1 with the code and reason.
int open_file(std::string const& path, uint32_t& code, std::string& reason) {
    code = CHD_TRACE_OPEN_FAILED;
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        reason = errno_text(errno);
        return -1;
    }
    auto fail = [fd, &reason](std::string why) {
        reason = std::move(why);
        ::close(fd);
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return fail("not a regular file");
    if (lock_byte(fd, F_WRLCK, LIFE_BYTE, false)) {
        // Nobody traces here: a trace left by an earlier run starts afresh, anything else stays.
        if (st.st_size > 0 && !read_equals(fd, 0, HEADER, HEADER_SIZE)) {
            code = CHD_TRACE_NOT_A_TRACE;
            return fail("");
        }
        std::string fresh = std::string(HEADER) + TRAILER;
        if (::ftruncate(fd, 0) != 0 || !write_all(fd, fresh.data(), fresh.size(), 0))
            return fail(errno_text(errno));
        if (!lock_byte(fd, F_RDLCK, LIFE_BYTE, false))
            return fail(errno_text(errno));
        return fd;
    }
    if (errno != EAGAIN && errno != EACCES)
        return fail(errno_text(errno));
    // Another process traces here: wait until it has written the header, then join.
    if (!lock_byte(fd, F_RDLCK, LIFE_BYTE, true))
        return fail(errno_text(errno));
    if (::fstat(fd, &st) != 0)
        return fail(errno_text(errno));
    if (!holds_trace(fd, st.st_size)) {
        code = CHD_TRACE_NOT_A_TRACE;
        return fail("");
    }
    return fd;
}

// Appends the buffered events to the file. The buffer starts with ",\n" before its first
// event, which the file's first event goes without.
bool append(Trace& t, std::string& reason) {
    if (t.used == 0)
        return true;
    if (!lock_byte(t.fd, F_WRLCK, WRITE_BYTE, true)) {
        reason = errno_text(errno);
        return false;
    }
    bool ok = false;
    struct stat st {};
    if (::fstat(t.fd, &st) != 0) {
        reason = errno_text(errno);
    } else if (!holds_trace(t.fd, st.st_size)) {
        reason = "the file no longer ends as a trace";
    } else {
        bool const first = st.st_size == static_cast<off_t>(HEADER_SIZE + TRAILER_SIZE);
        std::memcpy(t.buffer + t.used, TRAILER, TRAILER_SIZE);  // room kept for it
        std::size_t const skip = first ? 2 : 0;
        ok = write_all(t.fd, t.buffer + skip, t.used + TRAILER_SIZE - skip,
                       st.st_size - static_cast<off_t>(TRAILER_SIZE));
        if (!ok)
            reason = errno_text(errno);
    }
    lock_byte(t.fd, F_UNLCK, WRITE_BYTE, false);
    t.used = 0;
    t.last_flush = chd_trace_now();
    return ok;
}

void close_trace(Trace& t) {
    set_active(false);
    if (t.fd >= 0)
        ::close(t.fd);
    t.fd = -1;
    t.used = 0;
}

void push_failure(Core_status& status, uint32_t code, std::string const& path,
                  std::string const& reason) {
    if (code == CHD_TRACE_NOT_A_TRACE || code == CHD_TRACE_RUNNING)
        status.push(code, path);
    else
        status.push(code, path, reason);
    status.push(CHD_FAILED, "");
}

// A write that failed while an operation ran: said once, and the trace ends (nothing of it can
// fail the operation).
void write_failed_quietly(Trace& t, std::string const& reason) {
    core_out() << "CHD: writing the trace \"" << t.path << "\" failed: " << reason
               << "; the trace stopped\n";
    core_out().flush();
    close_trace(t);
}

// Room for one more event; writes the buffer out when it runs short.
bool make_room(Trace& t) {
    if (t.used + EVENT_ROOM + TRAILER_SIZE <= BUFFER_SIZE)
        return true;
    std::string reason;
    if (append(t, reason))
        return true;
    write_failed_quietly(t, reason);
    return false;
}

// The rest of an event's opening, after its name: ","cat":...,"pid":P,"tid":T.
void put_event_head(Trace& t, char const* category, uint64_t start, uint64_t end, long tid) {
    put(t, "\",\"cat\":\"");
    put(t, category);
    put(t, "\",\"ph\":\"X\",\"ts\":");
    put_micros(t, start);
    put(t, ",\"dur\":");
    put_micros(t, end >= start ? end - start : 0);
    put(t, ",\"pid\":");
    put_signed(t, t.pid);
    put(t, ",\"tid\":");
    put_signed(t, tid);
}

// Starts writing an event: answers false when no trace runs (any more).
bool open_event(Trace& t) {
    return chd_trace_on() && t.fd >= 0 && make_room(t);
}

// Opens an event: the thread's name first when this thread writes its first event of the
// trace, then ",\n{"name":", the name that name() writes, and the head; the caller writes
// the args and closes the object.
template <class Name>
void write_event(Trace& t, char const* category, uint64_t start, uint64_t end, Name&& name) {
    bool fresh = false;
    long const tid = thread_id(t, fresh);
    if (fresh) {
        char text[32];
        int const n = std::snprintf(text, sizeof text, tid == t.pid ? "main" : "thread %ld", tid);
        put_metadata(t, "thread_name", tid, text, static_cast<std::size_t>(n));
    }
    put(t, ",\n{\"name\":\"");
    name();
    put_event_head(t, category, start, end, tid);
}

bool start_locked(Trace& t, uint32_t& code, std::string& reason);

void before_fork() {
    trace().mutex.lock();
}
void after_fork_parent() {
    trace().mutex.unlock();
}
// A forked child writes its own events under its own pid, through a descriptor of its own:
// the parent's buffered events are the parent's to write.
void after_fork_child() {
    Trace& t = trace();
    t.used = 0;
    if (t.fd >= 0) {
        ::close(t.fd);
        t.fd = -1;
        uint32_t code = 0;
        std::string reason;
        if (chd_trace_on())
            start_locked(t, code, reason);
    }
    t.mutex.unlock();
}

void at_exit() {
    Core_status ignored;
    chd_trace_stop(ignored);
}

// Opens t.path and writes this process's name: the trace runs from then on.
bool start_locked(Trace& t, uint32_t& code, std::string& reason) {
    t.fd = open_file(t.path, code, reason);
    if (t.fd < 0) {
        set_active(false);
        return false;
    }
    t.pid = static_cast<long>(::getpid());
    t.used = 0;
    ++t.generation;
    t.kind = nullptr;
    t.last_flush = chd_trace_now();
    put_process_name(t);
    set_active(true);
    return true;
}

bool start(Trace& t, std::string const& path, uint32_t& code, std::string& reason) {
    static bool const hooked = [] {
        ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        std::atexit(at_exit);
        return true;
    }();
    (void)hooked;
    if (t.buffer == nullptr) {
        t.buffer = new (std::nothrow) char[BUFFER_SIZE];
        if (t.buffer == nullptr) {
            code = CHD_TRACE_OPEN_FAILED;
            reason = "no memory for the buffer";
            return false;
        }
    }
    if (t.process_name.empty())
        t.process_name = program_invocation_short_name;
    t.path = path;
    return start_locked(t, code, reason);
}

// What phase a transcript header names; a text that is no header is a name already.
char const* phase_name(char const* header) {
    if (header == nullptr)
        return "phase";
    if (header[0] != '#')
        return header;
    static struct {
        char const* marker;
        char const* name;
    } const names[] = {
        {"PRENOTIFY PHASE", "pre-notify"},
        {"POSTNOTIFY PHASE", "post-notify"},
        {"VERIFY PHASE", "verify"},
        {"CHANGE PHASE", "install"},
        {"CONNECT/DISCONNECT PHASE", "install"},
        {"SAVE PHASE", "save"},
    };
    for (auto const& n : names)
        if (std::strstr(header, n.marker) != nullptr)
            return n.name;
    return "phase";
}

// The operation kind and the callback of a client pass.
char const* kind_of(Chd_client::CHD_CHANGE_TYPE change) {
    switch (change) {
        case Chd_client::CHD_CONNECT_BA:
            return "connect";
        case Chd_client::CHD_DISCONNECT_BA:
            return "disconnect";
        case Chd_client::CHD_MODEL_UPDATE:
            return "reload";
        case Chd_client::CHD_SAVE_VPT:
            return "save";
        default:
            return "change";
    }
}
char const* callback_of(Chd_client::CHD_NOTIFY_TYPE notify, Chd_client::CHD_CHANGE_TYPE change) {
    static char const* const names[3][4] = {
        {"verify", "verify_conn_ba", "verify_reload", "verify_save_vpt"},
        {"pre_notify", "pre_notify_conn_ba", "pre_notify_reload", "pre_notify_save_vpt"},
        {"post_notify", "post_notify_conn_ba", "post_notify_reload", "post_notify_save_vpt"},
    };
    int const row = notify == Chd_client::CHD_PRE_NOTIFY    ? 1
                    : notify == Chd_client::CHD_POST_NOTIFY ? 2
                                                            : 0;
    int const column =
        change == Chd_client::CHD_CONNECT_BA || change == Chd_client::CHD_DISCONNECT_BA ? 1
        : change == Chd_client::CHD_MODEL_UPDATE                                        ? 2
        : change == Chd_client::CHD_SAVE_VPT                                            ? 3
                                                                                        : 0;
    return names[row][column];
}

void keep_link_name(Chd_trace_name& name, Chd_obj const* obj) {
    Chd_ipc const* link = obj == nullptr ? nullptr : obj->ipc();
    name.keep(link == nullptr ? Core_rstr("") : link->name());
}

}  // namespace

// --- the public calls -------------------------------------------------------------------------

bool chd_trace_start(Core_rstr const& path, Core_status& status) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.fd >= 0) {
        push_failure(status, CHD_TRACE_RUNNING, t.path, "");
        return false;
    }
    uint32_t code = 0;
    std::string reason;
    std::string const file = path.to_string();
    if (file.empty()) {
        push_failure(status, CHD_TRACE_OPEN_FAILED, file, "no file named");
        return false;
    }
    if (!start(t, file, code, reason)) {
        push_failure(status, code, file, reason);
        return false;
    }
    return true;
}

namespace {

// Writes what the buffer holds; a failed write, or end, ends the trace.
bool write_out(Core_status& status, bool end) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.fd < 0)
        return true;
    std::string reason;
    bool const ok = append(t, reason);
    if (!ok)
        push_failure(status, CHD_TRACE_WRITE_FAILED, t.path, reason);
    if (!ok || end)
        close_trace(t);
    return ok;
}

}  // namespace

bool chd_trace_flush(Core_status& status) {
    return write_out(status, false);
}

bool chd_trace_stop(Core_status& status) {
    return write_out(status, true);
}

bool chd_trace_running() {
    return chd_trace_on();
}

void chd_trace_name_process(Core_rstr const& name) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.process_name = name.empty() ? program_invocation_short_name : name.to_string();
    if (open_event(t))
        put_process_name(t);
}

void chd_trace_start_from_environment() {
    char const* path = std::getenv("CHD_TRACE");
    if (path == nullptr || *path == '\0' || chd_trace_on())
        return;
    Core_status status;
    if (chd_trace_start(path, status))
        return;
    core_out() << "CHD: no trace into \"" << path << "\": "
               << (status.code() == CHD_TRACE_NOT_A_TRACE ? "the file holds something else"
                                                          : "it cannot be opened")
               << "\n";
    core_out().flush();
}

// --- the measuring points ---------------------------------------------------------------------

void Chd_trace_name::keep(Core_rstr const& name) {
    std::size_t n = name.length();
    if (n > SIZE) {
        n = SIZE;
        // Cut before a character, not inside one.
        while (n > 0 && (static_cast<unsigned char>(name.str()[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(text, name.str(), n);
    length = n;
}

void Chd_trace_operation::begin(char const* kind, Chd_obj const* origin) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    kind_ = kind;
    outer_kind_ = t.kind;
    t.kind = kind;
    keep_link_name(distributor_, Chd_obj::is_live(origin) ? origin : nullptr);
    start_ = chd_trace_now();
}

void Chd_trace_operation::name_from(Chd_ipc const* link) {
    distributor_.keep(link->name());
}

void Chd_trace_operation::end() {
    uint64_t const stop = chd_trace_now();
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.kind = outer_kind_;
    if (!open_event(t))
        return;
    write_event(t, "operation", start_, stop, [&] { put(t, kind_); });
    put(t, ",\"args\":{\"operation\":\"");
    put(t, kind_);
    put(t, "\",\"distributor\":");
    put_string(t, distributor_);
    if (status_.holds_error()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status_.code()));
        put(t, ",\"outcome\":\"failed\",\"code\":\"");
        put(t, code);
        put(t, "\"}}");
    } else {
        put(t, ",\"outcome\":\"done\"}}");
    }
}

void chd_trace_operation_ended(bool answering) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!chd_trace_on() || t.fd < 0 || t.used == 0)
        return;
    if (!answering && chd_trace_now() - t.last_flush < FLUSH_AFTER_NS)
        return;
    std::string reason;
    if (!append(t, reason))
        write_failed_quietly(t, reason);
}

void Chd_trace_phase::begin(char const* header) {
    name_ = phase_name(header);
    start_ = chd_trace_now();
}

void Chd_trace_phase::end() {
    uint64_t const stop = chd_trace_now();
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!open_event(t))
        return;
    write_event(t, "phase", start_, stop, [&] { put(t, name_); });
    put(t, ",\"args\":{\"phase\":\"");
    put(t, name_);
    put(t, "\"");
    if (t.kind != nullptr) {
        put(t, ",\"operation\":\"");
        put(t, t.kind);
        put(t, "\"");
    }
    put(t, "}}");
}

namespace {

// A name as an event keeps it: at most Chd_trace_name::SIZE bytes, cut before a character.
void put_name(Trace& t, Core_rstr const& name) {
    Chd_trace_name kept;
    kept.keep(name);
    put_string(t, kept);
}

void put_client_event(Trace& t, uint64_t start, uint64_t end, Core_rstr const& client,
                      Chd_ipc const* link, char const* callback, char const* kind, int priority) {
    Chd_trace_name name;
    name.keep(client);
    write_event(t, "client", start, end, [&] {
        put_escaped(t, name.text, name.length);
        put_char(t, ' ');
        put(t, callback);
    });
    put(t, ",\"args\":{\"client\":");
    put_string(t, name);
    put(t, ",\"callback\":\"");
    put(t, callback);
    put(t, "\"");
    if (priority >= 0) {
        put(t, ",\"priority\":");
        put_signed(t, priority);
    }
    put(t, ",\"distributor\":");
    put_name(t, link == nullptr ? Core_rstr("") : link->name());
    // The operation under way in this process knows its kind best (a disconnect's brackets
    // carry the connect type); a process that only answers the master's calls knows the pass.
    char const* const operation = t.kind != nullptr ? t.kind : kind;
    if (operation != nullptr) {
        put(t, ",\"operation\":\"");
        put(t, operation);
        put(t, "\"");
    }
    put(t, "}}");
}

}  // namespace

void chd_trace_client_event(uint64_t start, uint64_t end, Core_rstr const& client,
                            Chd_ipc const* link, Chd_client::CHD_NOTIFY_TYPE notify,
                            Chd_client::CHD_CHANGE_TYPE change, int priority) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!open_event(t))
        return;
    put_client_event(t, start, end, client, link, callback_of(notify, change), kind_of(change),
                     priority);
}

void chd_trace_recovery_event(uint64_t start, uint64_t end, Core_rstr const& client,
                              Chd_ipc const* link) {
    Trace& t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!open_event(t))
        return;
    put_client_event(t, start, end, client, link, "recover_from_notify_error", nullptr, -1);
}

int chd_trace_priority_of(Chd_obj const& obj, Chd_notify_list const* list,
                          Chd_client::CHD_NOTIFY_TYPE notify) {
    if (notify == Chd_client::CHD_VERIFY_NOTIFY)
        return -1;
    for (int p = 0; p < Chd_obj::MAX_PRIORITIES; ++p) {
        Chd_notify_list const* at = notify == Chd_client::CHD_PRE_NOTIFY
                                        ? obj.pre_priority_list(p)
                                        : obj.post_priority_list(p);
        if (at == list)
            return p;
    }
    return -1;
}
