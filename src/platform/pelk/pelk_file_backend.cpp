#include "pelk/pelk_file_backend.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/core_btagstream.h"

namespace fs = std::filesystem;

namespace {

char const kMagic[] = "pelk entry";
long const kFormat = 1;
char const kSuffix[] = ".pelk";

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
std::string to_hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

bool from_hex(std::string const& text, std::string& bytes) {
    if (text.size() % 2 != 0)
        return false;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    bytes = out;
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

// Reads one entry file; false when it does not read back completely. The
// header is checked first and the size bounded, so a foreign or huge file is
// refused without being read whole.
bool read_entry(std::string const& file, Pelk_entry& out) {
    if (!has_header(file))
        return false;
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
    if (!from_hex(content.rstr().to_string(), bytes))
        return false;
    out.type_name = type_name.rstr().to_string();
    out.uid = uid;
    out.version = version;
    out.content = bytes;
    out.damaged = damaged != 0;
    return true;
}

bool write_entry(std::string const& file, Pelk_entry const& entry) {
    Core_btagstream out;
    out << Core_rstr(kMagic) << kFormat << Core_rstr(entry.type_name) << entry.uid << entry.version
        << Core_rstr(to_hex(entry.content)) << (entry.damaged ? 1L : 0L);
    if (out.failed())
        return false;  // a type name that cannot be read back is not written
    // Write beside the file, keep the previous file as the backup, then
    // rename: a failed write keeps the old entry.
    std::string const temp = file + ".tmp";
    Core_status status;
    if (!out.save_file(temp, status))
        return false;
    std::error_code ec;
    Pelk_entry previous;
    if (read_entry(file, previous))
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
    out = entry;
    return true;
}

bool Pelk_file_backend::contains(std::string const& path) const {
    std::error_code ec;
    return fs::is_regular_file(file_of(path), ec);
}

void Pelk_file_backend::put(std::string const& path, Pelk_entry const& entry) {
    write_entry(file_of(path), entry);
}

bool Pelk_file_backend::put_unless_locked(std::string const& path, Pelk_entry const& entry,
                                          long writer, std::string& holder) {
    return put_unless_locked_here(path, entry, writer, holder);
}

bool Pelk_file_backend::remove(std::string const& path) {
    std::error_code ec;
    fs::remove(file_of(path) + ".bak", ec);
    return fs::remove(file_of(path), ec);
}

bool Pelk_file_backend::set_damaged(std::string const& path, bool damaged) {
    Pelk_entry entry;
    if (!get(path, entry))
        return false;
    entry.damaged = damaged;
    return write_entry(file_of(path), entry);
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
