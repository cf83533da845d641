/*
 * Turns message codes into readable text using catalogues built into the program. Each catalogue
 * text is split once, on first use, into entries that point into the text array itself, and the
 * catalogue objects refer to those entries. A message's code is looked up in the pushed
 * catalogues, newest first, then in the core catalogue, and the pattern found is expanded with the
 * message's arguments; an unknown code gets a generic line. The global stack lives as long as at
 * least one counted initializer object does.
 */
#include "chd/core/core_strrgy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chd/core/core_fault.h"

namespace {

// The catalogue texts, parsed in place on first use (line ends become NULs).
char VANTOR_CD_TEXT[] =
#include "vantor_cd.inc"
    ;
char CORE_TEXT[] =
#include "core.inc"
    ;

// Parsing stops once this many entries are stored, and later lines are left out.
constexpr long MAX_ENTRIES = 1024;

// A catalogue parsed from its text. Trivially destructible and free of heap
// memory, so it stays valid until the very end of the process.
struct Parsed_catalogue {
    Core_strrgy::Entry entries[MAX_ENTRIES];
    long count;
};

// '\r' counts as blank, so lines ending in CR LF lose the CR when trailing blanks are trimmed.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Parses "code text" lines; comments ('#') and lines without a code are skipped.
void parse_catalogue(char* text, Parsed_catalogue& out) {
    out.count = 0;
    char* p = text;
    while (*p && out.count < MAX_ENTRIES) {
        char* line = p;
        char* end = std::strchr(p, '\n');
        // p moves past the line before it is examined, so each continue below goes on to the next
        // line.
        if (end) {
            *end = '\0';
            p = end + 1;
        } else {
            p += std::strlen(p);
        }
        while (is_blank(*line)) {
            ++line;
        }
        if (*line == '\0' || *line == '#') {
            continue;
        }
        char* after = nullptr;
        // Codes are hexadecimal, with or without 0x. The line "0x1A  Disk full" gives code 26, and
        // after the blanks are skipped the text is "Disk full".
        unsigned long code = std::strtoul(line, &after, 16);
        if (after == line) {
            continue;  // not a code: ignore the line rather than guess
        }
        while (is_blank(*after)) {
            ++after;
        }
        char* stop = after + std::strlen(after);
        while (stop > after && is_blank(stop[-1])) {
            *--stop = '\0';
        }
        out.entries[out.count++] = Core_strrgy::Entry{static_cast<uint32_t>(code), after};
    }
}

Parsed_catalogue const& vantor_cd() {
    static Parsed_catalogue parsed;
    // A local static is initialised once even when threads race to it. Parsing overwrites the text
    // with NULs, so a second pass over it would stop at the first line.
    static bool const ready = (parse_catalogue(VANTOR_CD_TEXT, parsed), true);
    (void)ready;
    return parsed;
}

Parsed_catalogue const& core_entries() {
    static Parsed_catalogue parsed;
    static bool const ready = (parse_catalogue(CORE_TEXT, parsed), true);
    (void)ready;
    return parsed;
}

// The package in which push() looks up names. Being local to the function, it is constructed on
// first use, even from another static object's constructor.
std::string& current_package() {
    static std::string package = "vantor";
    return package;
}

std::string hex_code(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// Appends pattern text [p, stop) with %1/%2/%% replaced; arguments are copied
// in as they stand. Sets all_present false when a named argument is empty.
void substitute(std::string& out, char const* p, char const* stop, int nargs,
                Core_status_arg const* args, bool& all_present) {
    while (p < stop) {
        // A '%' right before stop has no character to select and is copied as it stands.
        if (*p != '%' || p + 1 >= stop) {
            out.push_back(*p++);
            continue;
        }
        char c = p[1];
        if (c == '%') {
            out.push_back('%');
            p += 2;
            continue;
        }
        if (c == '1' || c == '2') {
            int i = c - '1';
            // An argument beyond nargs counts as empty, so it adds nothing and clears all_present.
            std::string value = i < nargs ? args[i].text() : std::string();
            if (value.empty()) {
                all_present = false;
            }
            out += value;
            p += 2;
            continue;
        }
        // For an unknown letter only the '%' is copied here and the letter follows on the next
        // round, so "%d" stays "%d".
        out.push_back(*p++);
    }
}

// Text between "%[" and "]" is optional and disappears when an argument named in it is empty.
// "Open failed%[ on %1]" gives "Open failed on a.txt" for the argument a.txt and "Open failed" for
// an empty one.
std::string expand(char const* text, int nargs, Core_status_arg const* args) {
    std::string out;
    char const* p = text;
    char const* end = text + std::strlen(text);
    while (p < end) {
        char const* open = std::strstr(p, "%[");
        if (!open) {
            bool ignored = true;
            substitute(out, p, end, nargs, args, ignored);
            break;
        }
        bool ignored = true;
        substitute(out, p, open, nargs, args, ignored);
        // The first ']' ends the part, so optional parts cannot nest.
        char const* close = std::strchr(open + 2, ']');
        if (!close) {
            // With no closing bracket the rest is ordinary text: "%[" appears literally and
            // arguments are still replaced.
            substitute(out, open, end, nargs, args, ignored);
            break;
        }
        std::string part;
        bool present = true;
        substitute(part, open + 2, close, nargs, args, present);
        if (present) {
            out += part;
        }
        p = close + 1;
    }
    return out;
}

// Numbers appear bare and texts in quotes, so an empty text remains visible. Code 26 with the
// arguments 5 and ab gives: Message 0x0000001A (5, "ab").
std::string fallback(uint32_t code, int nargs, Core_status_arg const* args) {
    std::string out = "Message " + hex_code(code);
    if (nargs <= 0) {
        return out;
    }
    out += " (";
    for (int i = 0; i < nargs; ++i) {
        if (i) {
            out += ", ";
        }
        if (args[i].is_long()) {
            out += args[i].text();
        } else {
            out += '"' + args[i].text() + '"';
        }
    }
    out += ")";
    return out;
}

}  // namespace

// ---- Core_strrgy

Core_strrgy::Core_strrgy(char const* package, char const* name, Entry const* entries, long count)
    : package_(package), name_(name), entries_(entries), count_(count) {}

// Scans in catalogue order, so the first entry wins when a code occurs twice. Null tells text_of()
// to try the next catalogue.
char const* Core_strrgy::lookup(uint32_t code) const {
    for (long i = 0; i < count_; ++i) {
        if (entries_[i].code == code) {
            return entries_[i].text;
        }
    }
    return nullptr;
}

// ---- Core_strrgy_file

void Core_strrgy_file::set_pkg(Core_rstr const& package) {
    current_package() = package.to_string();
}

// The pointer leads into the shared package string, so do not keep it across a call to set_pkg().
char const* Core_strrgy_file::pkg() {
    return current_package().c_str();
}

// Package and name must both match exactly, including case; otherwise the result is null.
Core_strrgy const* Core_strrgy_file::find(Core_rstr const& package, Core_rstr const& name) {
    // One catalogue object per built-in table; trivially destructible.
    static Core_strrgy const vantor_cd_catalogue("vantor", "cd", vantor_cd().entries,
                                                 vantor_cd().count);
    Core_strrgy const* const catalogues[] = {&vantor_cd_catalogue};
    for (Core_strrgy const* c : catalogues) {
        if (package == Core_rstr(c->package()) && name == Core_rstr(c->name())) {
            return c;
        }
    }
    return nullptr;
}

Core_strrgy const& Core_strrgy_file::core_catalogue() {
    static Core_strrgy const core("core", "core", core_entries().entries, core_entries().count);
    return core;
}

// ---- Core_strrgy_stk

Core_strrgy_stk::~Core_strrgy_stk() {
    for (Core_strrgy* c : stack_) {
        delete c;
    }
    for (Core_strrgy* c : popped_) {
        delete c;
    }
}

// Looks only in the current package. On failure the stack stays as it was.
void Core_strrgy_stk::push(Core_rstr const& name, Core_status& status) {
    if (Core_fault::fail("core.strrgy_push", status)) {
        return;
    }
    Core_strrgy const* found = Core_strrgy_file::find(Core_rstr(Core_strrgy_file::pkg()), name);
    if (!found) {
        status.push(CORE_CATALOGUE_NOT_FOUND, name, Core_strrgy_file::pkg());
        return;
    }
    // A catalogue object of the stack's own, so pop can hand it out.
    stack_.push_back(new Core_strrgy(*found));
}

// The stack still owns what it returns: the catalogue moves to popped_ and stays valid until the
// stack is destroyed, so the caller must not delete it.
Core_strrgy* Core_strrgy_stk::pop() {
    if (stack_.empty()) {
        return nullptr;
    }
    Core_strrgy* top = stack_.back();
    stack_.pop_back();
    popped_.push_back(top);
    return top;
}

// A catalogue pushed later overrides the texts of earlier ones. args must hold at least nargs
// entries, because fallback() reads that many.
std::string Core_strrgy_stk::text_of(uint32_t code, int nargs, Core_status_arg const* args) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
        if (char const* text = (*it)->lookup(code)) {
            return expand(text, nargs, args);
        }
    }
    if (char const* text = Core_strrgy_file::core_catalogue().lookup(code)) {
        return expand(text, nargs, args);
    }
    return fallback(code, nargs, args);
}

Core_msgtxt Core_strrgy_stk::format(Core_status_msg const& message, bool) const {
    // Slots the message does not use yield the default argument, so both can be copied whatever
    // nargs() is.
    Core_status_arg args[2] = {message.arg(0), message.arg(1)};
    return Core_msgtxt(text_of(message.code(), message.nargs(), args));
}

Core_msgtxt Core_strrgy_stk::format(Core_status const& status, bool flag) const {
    if (!status.top()) {
        return Core_msgtxt();
    }
    // With flag set only the newest message is formatted; without it every message is, newest
    // first.
    if (flag) {
        return format(*status.top(), true);
    }
    std::string out;
    for (Core_status_msg const* m = status.top(); m; m = m->earlier()) {
        // The second test adds the break even when the texts so far are empty, so each message
        // still starts a new line.
        if (!out.empty() || m != status.top()) {
            out += '\n';
        }
        out += format(*m, true).std_string();
    }
    return Core_msgtxt(out);
}

// ---- Core_glb_strrgy_stk_ini

Core_strrgy_stk* Core_glb_strrgy_stk_ini::top_p = nullptr;
// Like top_p, this has its value before any constructor runs, so the first initializer object
// finds 0 whichever source file it is in.
long Core_glb_strrgy_stk_ini::count_ = 0;

// The first object creates the stack and the last one destroyed deletes it. Code that holds such
// an object can use top_p for as long as the object lives, whatever the order of static
// construction.
Core_glb_strrgy_stk_ini::Core_glb_strrgy_stk_ini() {
    if (count_++ == 0) {
        top_p = new Core_strrgy_stk;
    }
}

Core_glb_strrgy_stk_ini::~Core_glb_strrgy_stk_ini() {
    if (--count_ == 0) {
        delete top_p;
        top_p = nullptr;
    }
}
