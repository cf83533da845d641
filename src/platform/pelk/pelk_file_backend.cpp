#include "chd/pelk/pelk_file_backend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "chd/core/core_btagstream.h"
#include "chd/pelk/pelk_codes.h"

namespace fs = std::filesystem;

namespace {

char const kMagic[] = "pelk entry";
long const kFormat = 1;         // the content in one record
long const kChunkedFormat = 2;  // the content in records of PELK_CHUNK_BYTES, each checked
char const kSuffix[] = ".pelk";
char const kChangeFile[] = ".pelk-changes";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Content bytes may hold any byte, texts of the stream may not: hex.
std::string to_hex(char const* bytes, std::size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string out(2 * n, '\0');
    char* o = &out[0];
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(bytes[i]);
        o[2 * i] = digits[c >> 4];
        o[2 * i + 1] = digits[c & 0xF];
    }
    return out;
}

std::string to_hex(std::string const& bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// Appends the bytes of text to out (when given); false for text that is not hex.
bool append_hex(Core_rstr const& text, std::string* out) {
    char const* t = text.c_str();
    std::size_t const n = text.length();
    if (n % 2 != 0 || (n > 0 && !t))
        return false;
    std::size_t const at = out ? out->size() : 0;
    if (out)
        out->resize(at + n / 2);
    for (std::size_t i = 0; i < n; i += 2) {
        int hi = hex_value(t[i]), lo = hex_value(t[i + 1]);
        if (hi < 0 || lo < 0) {
            if (out)
                out->resize(at);
            return false;
        }
        if (out)
            (*out)[at + i / 2] = static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// What a file read back completely says.
bool fill_entry(Pelk_entry& out, Core_sstr const& type_name, Core_uuid const& uid,
                Core_uuid const& version, std::string&& content, long damaged) {
    out.type_name = type_name.rstr().to_string();
    out.uid = uid;
    out.version = version;
    out.content = std::move(content);
    out.damaged = damaged != 0;
    return true;
}

// The next record of f, whole (tag, length, payload, check), as a stream to read it from;
// false at the end of the file, for a short record, or for one longer than limit (a damaged
// length is not allocated).
bool next_record(std::FILE* f, std::size_t limit, Core_btagstream& record) {
    unsigned char head[Core_btagstream::HEADER_SIZE];
    if (std::fread(head, 1, sizeof head, f) != sizeof head)
        return false;
    std::size_t const length = static_cast<std::size_t>(head[1]) |
                               static_cast<std::size_t>(head[2]) << 8 |
                               static_cast<std::size_t>(head[3]) << 16 |
                               static_cast<std::size_t>(head[4]) << 24;
    if (length > limit)
        return false;
    std::string bytes(sizeof head + length + Core_btagstream::CHECK_SIZE, '\0');
    std::copy(head, head + sizeof head, bytes.begin());
    std::size_t const rest = length + Core_btagstream::CHECK_SIZE;
    if (std::fread(&bytes[sizeof head], 1, rest, f) != rest)
        return false;
    record = Core_btagstream(std::move(bytes));
    return true;
}

// True when file starts with the record of kMagic: a foreign or truncated
// file is known for what it is from its first bytes.
bool has_header(std::string const& file) {
    std::size_t const size = Core_btagstream::HEADER_SIZE + (sizeof kMagic - 1) +
                             Core_btagstream::CHECK_SIZE;
    char head[Core_btagstream::HEADER_SIZE + sizeof kMagic + Core_btagstream::CHECK_SIZE];
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return false;
    std::size_t const n = std::fread(head, 1, size, f);
    std::fclose(f);
    Core_btagstream in(head, n);
    Core_sstr magic;
    in >> magic;
    return in.good() && magic.rstr().to_string() == kMagic;
}

struct File_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The records before the chunks of an entry file of the chunked format.
struct Chunked_head {
    Core_sstr magic, type_name;
    long format = 0, damaged = 0, chunks = -1;
    Core_uuid uid, version;
};

// The next record of f, holding value and nothing else; any record but a chunk is small.
template <class T>
bool next_small_value(std::FILE* f, Core_btagstream& r, T& value) {
    return next_record(f, std::size_t(1) << 16, r) && (r >> value) && r.at_end();
}

bool read_chunked_head(std::FILE* f, Chunked_head& head) {
    Core_btagstream r;
    return next_small_value(f, r, head.magic) && next_small_value(f, r, head.format) &&
           next_small_value(f, r, head.type_name) && next_small_value(f, r, head.uid) &&
           next_small_value(f, r, head.version) && next_small_value(f, r, head.damaged) &&
           next_small_value(f, r, head.chunks);
}

// The chunks records that follow the head, every one checked; their bytes appended to content
// (null: checked only).
bool read_chunks(std::FILE* f, long chunks, std::string* content) {
    Core_btagstream r;
    for (long k = 0; k < chunks; ++k) {
        Core_sstr hex;
        if (!next_record(f, 2 * PELK_CHUNK_BYTES, r) || !(r >> hex) || !r.at_end() ||
            !append_hex(hex.rstr(), content))
            return false;
    }
    return true;
}

// An entry file of the chunked format, read record by record: every chunk must be there, in
// order, and pass its record's check. Only the content (when wanted) is held, never the file.
bool read_chunked_entry(std::string const& file, Pelk_entry& out, bool want_content) {
    std::unique_ptr<std::FILE, File_closer> f(std::fopen(file.c_str(), "rb"));
    if (!f)
        return false;
    std::error_code ec;
    std::uintmax_t const file_size = fs::file_size(file, ec);
    if (ec)
        return false;
    Chunked_head head;
    if (!read_chunked_head(f.get(), head) || head.format != kChunkedFormat || head.chunks < 0 ||
        static_cast<std::uintmax_t>(head.chunks) > file_size)
        return false;
    std::string content;
    if (want_content)
        content.reserve(static_cast<std::size_t>(
            std::min<std::uintmax_t>(static_cast<std::uintmax_t>(head.chunks) * PELK_CHUNK_BYTES,
                                     file_size / 2)));
    if (!read_chunks(f.get(), head.chunks, want_content ? &content : nullptr))
        return false;
    if (std::fgetc(f.get()) != EOF)
        return false;
    return fill_entry(out, head.type_name, head.uid, head.version, std::move(content),
                      head.damaged);
}

// The format an entry file says it has (0 when its first records do not say).
long format_of(std::string const& file) {
    std::unique_ptr<std::FILE, File_closer> f(std::fopen(file.c_str(), "rb"));
    Core_btagstream r;
    Core_sstr magic;
    long format = 0;
    if (!f || !next_record(f.get(), sizeof kMagic, r) || !(r >> magic) ||
        !next_record(f.get(), 16, r) || !(r >> format))
        return 0;
    return format;
}

// The version an entry file holds, from its first records only (both formats begin alike);
// false when they do not read back.
bool version_of(std::string const& file, Core_uuid& version) {
    std::unique_ptr<std::FILE, File_closer> f(std::fopen(file.c_str(), "rb"));
    std::size_t const small = 1 << 16;
    Core_btagstream r;
    Core_sstr magic, type_name;
    long format = 0;
    Core_uuid uid;
    return f && next_record(f.get(), small, r) && (r >> magic) && r.at_end() &&
           magic.rstr().to_string() == kMagic && next_record(f.get(), small, r) &&
           (r >> format) && r.at_end() && (format == kFormat || format == kChunkedFormat) &&
           next_record(f.get(), small, r) && (r >> type_name) && r.at_end() &&
           next_record(f.get(), small, r) && (r >> uid) && r.at_end() &&
           next_record(f.get(), small, r) && (r >> version) && r.at_end();
}

// Reads one entry file; false when it does not read back completely. The
// header is checked first and the size bounded, so a foreign or huge file is
// refused without being read whole. want_content false: checked, its content not kept.
bool read_entry(std::string const& file, Pelk_entry& out, bool want_content = true) {
    if (!has_header(file))
        return false;
    if (format_of(file) == kChunkedFormat)
        return read_chunked_entry(file, out, want_content);
    Core_btagstream in;
    Core_status status;
    if (!in.load_file(file, status, Pelk_file_backend::MAX_FILE_BYTES))
        return false;
    Core_sstr magic, type_name, content;
    long format = 0, damaged = 0;
    Core_uuid uid, version;
    in >> magic >> format >> type_name >> uid >> version >> content >> damaged;
    if (in.failed() || !in.at_end() || magic.rstr().to_string() != kMagic || format != kFormat) {
        return false;
    }
    std::string bytes;
    if (!append_hex(content.rstr(), &bytes))
        return false;
    return fill_entry(out, type_name, uid, version, std::move(bytes), damaged);
}

// A content longer than a chunk is written a chunk at a time, each its own checked record:
// the file is never built whole in memory, and no record outgrows what a reader accepts.
bool save_chunked(std::string const& temp, Pelk_entry const& entry) {
    Core_btagstream head;
    long const chunks =
        static_cast<long>((entry.content.size() + PELK_CHUNK_BYTES - 1) / PELK_CHUNK_BYTES);
    head << Core_rstr(kMagic) << kChunkedFormat << Core_rstr(entry.type_name) << entry.uid
         << entry.version << (entry.damaged ? 1L : 0L) << chunks;
    if (head.failed())
        return false;
    std::unique_ptr<std::FILE, File_closer> f(std::fopen(temp.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = std::fwrite(head.bytes().data(), 1, head.size(), f.get()) == head.size();
    for (std::size_t at = 0; ok && at < entry.content.size(); at += PELK_CHUNK_BYTES) {
        Core_btagstream chunk;
        std::string const hex =
            to_hex(entry.content.data() + at, std::min(PELK_CHUNK_BYTES, entry.content.size() - at));
        chunk << Core_rstr(hex);
        ok = !chunk.failed() &&
             std::fwrite(chunk.bytes().data(), 1, chunk.size(), f.get()) == chunk.size();
    }
    ok = std::fflush(f.get()) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        std::error_code ec;
        fs::remove(temp, ec);
    }
    return ok;
}

bool write_entry(std::string const& file, Pelk_entry const& entry) {
    // Write beside the file, keep the previous file as the backup, then
    // rename: a failed write keeps the old entry.
    std::string const temp = file + ".tmp";
    if (entry.content.size() > PELK_CHUNK_BYTES) {
        if (!save_chunked(temp, entry))
            return false;
    } else {
        Core_btagstream out;
        out << Core_rstr(kMagic) << kFormat << Core_rstr(entry.type_name) << entry.uid
            << entry.version << Core_rstr(to_hex(entry.content)) << (entry.damaged ? 1L : 0L);
        if (out.failed())
            return false;  // a type name that cannot be read back is not written
        Core_status status;
        if (!out.save_file(temp, status))
            return false;
    }
    std::error_code ec;
    Pelk_entry previous;
    if (read_entry(file, previous, false))
        fs::rename(file, file + ".bak", ec);
    ec.clear();
    fs::rename(temp, file, ec);
    if (ec)
        fs::remove(temp, ec);
    return !ec;
}

}  // namespace

Pelk_file_backend::Pelk_file_backend(std::string directory) : directory_(std::move(directory)) {
    std::error_code ec;
    fs::create_directories(directory_, ec);
}

bool Pelk_file_backend::ok() const {
    std::error_code ec;
    return fs::is_directory(directory_, ec);
}

std::string Pelk_file_backend::escape(std::string const& path) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : path) {
        if (plain(static_cast<char>(c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

bool Pelk_file_backend::unescape(std::string const& name, std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            if (!plain(name[i]))
                return false;
            out += name[i];
            continue;
        }
        if (i + 2 >= name.size())
            return false;  // '%' needs two hex digits
        int hi = hex_value(name[i + 1]), lo = hex_value(name[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        char const c = static_cast<char>(hi * 16 + lo);
        // One spelling per path: lower-case digits, and only for what escape
        // writes escaped ("%2Fx" or "%61" would be a second file for a path).
        if (!is_lower_hex(name[i + 1]) || !is_lower_hex(name[i + 2]) || plain(c))
            return false;
        out += c;
        i += 2;
    }
    path = out;
    return true;
}

std::string Pelk_file_backend::file_of(std::string const& path) const {
    return directory_ + "/" + escape(path) + kSuffix;
}

bool Pelk_file_backend::get(std::string const& path, Pelk_entry& out) const {
    std::string const file = file_of(path);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return false;
    Pelk_entry entry;
    if (!read_entry(file, entry)) {
        // Unreadable: answer the last good version, damaged, so that salvage
        // (which clears the flag and so rewrites the file) restores it.
        if (!read_entry(file + ".bak", entry))
            entry = Pelk_entry();
        entry.damaged = true;
    }
    out = std::move(entry);
    return true;
}

bool Pelk_file_backend::contains(std::string const& path) const {
    std::error_code ec;
    return fs::is_regular_file(file_of(path), ec);
}

void Pelk_file_backend::put(std::string const& path, Pelk_entry const& entry) {
    if (write_entry(file_of(path), entry))
        changed(path, entry.version);
}

bool Pelk_file_backend::put_unless_locked(std::string const& path, Pelk_entry const& entry,
                                          long writer, std::string& holder) {
    return put_unless_locked_here(path, entry, writer, holder);
}

bool Pelk_file_backend::remove(std::string const& path) {
    std::error_code ec;
    fs::remove(file_of(path) + ".bak", ec);
    bool const removed = fs::remove(file_of(path), ec);
    if (removed)
        changed(path, Core_uuid());
    return removed;
}

bool Pelk_file_backend::set_damaged(std::string const& path, bool damaged) {
    Pelk_entry entry;
    if (!get(path, entry))
        return false;
    entry.damaged = damaged;
    if (!write_entry(file_of(path), entry))
        return false;
    changed(path, entry.version);
    return true;
}

std::vector<std::string> Pelk_file_backend::paths() const {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(directory_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        std::size_t const n = sizeof kSuffix - 1;
        if (name.size() <= n || name.compare(name.size() - n, n, kSuffix) != 0)
            continue;
        std::string path;
        if (unescape(name.substr(0, name.size() - n), path))
            out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

long Pelk_file_backend::lock_owner(std::string const& path) const {
    return locks_.lock_owner(path);
}

std::string Pelk_file_backend::lock_owner_name(std::string const& path) const {
    return locks_.lock_owner_name(path);
}

bool Pelk_file_backend::acquire(std::string const& path, long owner,
                                std::string const& owner_name) {
    return locks_.acquire(path, owner, owner_name);
}

void Pelk_file_backend::release(std::string const& path, long owner) {
    locks_.release(path, owner);
}

void Pelk_file_backend::release_all(long owner) {
    locks_.release_all(owner);
}

// --- watching -------------------------------------------------------------------------

void Pelk_file_backend::changed(std::string const& path, Core_uuid const& version) {
    // Unique to this process and object, so that writers never share a temporary file.
    std::string const file = directory_ + "/" + kChangeFile;
    std::string const temp = file + "." + std::to_string(getpid()) + "." +
                             std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".tmp";
    std::string const token = Core_uuid(true).to_string();
    bool written = false;
    if (std::FILE* f = std::fopen(temp.c_str(), "wb")) {
        written = std::fwrite(token.data(), 1, token.size(), f) == token.size();
        written = std::fclose(f) == 0 && written;
    }
    std::error_code ec;
    if (written)
        fs::rename(temp, file, ec);
    if (!written || ec)
        fs::remove(temp, ec);
    poll_.note(path, version);
}

std::string Pelk_file_backend::change_mark() const {
    std::string mark;
    if (std::FILE* f = std::fopen((directory_ + "/" + kChangeFile).c_str(), "rb")) {
        char buffer[64];
        std::size_t const n = std::fread(buffer, 1, sizeof buffer, f);
        mark.assign(buffer, n);
        std::fclose(f);
    }
    return mark;
}

Pelk_change_poll::Versions Pelk_file_backend::current_versions() const {
    Pelk_change_poll::Versions out;
    for (std::string const& path : paths()) {
        std::string const file = file_of(path);
        Core_uuid version;
        // An unreadable file answers the backup's version, as get does; a file removed
        // meanwhile is left out.
        if (!version_of(file, version) && !version_of(file + ".bak", version)) {
            std::error_code ec;
            if (!fs::exists(file, ec))
                continue;
        }
        out[path] = version;
    }
    return out;
}

bool Pelk_file_backend::watch(Core_status& status) {
    if (poll_.watching())
        return true;
    if (!ok()) {
        status.push(PELK_WATCH_FAILED, directory_, "the directory is missing");
        return false;
    }
    std::string mark = change_mark();
    poll_.start(std::move(mark), current_versions());
    return true;
}

bool Pelk_file_backend::take_changes(std::vector<Pelk_change>& out, Core_status& status) {
    if (!poll_.watching())
        return watch(status);
    std::string mark = change_mark();
    if (!poll_.moved(mark))
        return true;
    poll_.take(std::move(mark), current_versions(), out);
    return true;
}
