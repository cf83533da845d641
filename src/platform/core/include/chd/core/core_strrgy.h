// Message registry: turning status codes into readable texts.
//
// A message catalogue (Core_strrgy) maps codes to texts with placeholders %1
// and %2 for a message's first and second argument ("%%" is a literal %).
// Arguments are substituted as data: whatever they contain is printed as it
// stands. Catalogues are built into the library, grouped by package; the
// package is chosen with Core_strrgy_file::set_pkg, and Core_strrgy_stk::push
// loads the catalogue of that name from the chosen package and puts it on the
// stack. format looks a code up from the top catalogue down, then in the
// built-in catalogue "core" (always present, never on the stack: the
// foundation's own codes and the object store's 0x7B01xxxx codes). An unknown
// code formats as "Message 0x........" followed by its arguments.
//
// Shipped: package "vantor", catalogue "cd" (the distribution library's codes
// 0x792F....). Pushing a name the current package lacks fails with
// CORE_CATALOGUE_NOT_FOUND (name, package); the fault point
// "core.strrgy_push" makes a push fail with the armed code.
//
// Ownership: the stack owns every catalogue ever pushed, popped ones
// included, until the stack is destroyed, so a pointer returned by pop stays
// valid for the life of the process. The global stack is a process-wide
// object created by the first Core_glb_strrgy_stk_ini and destroyed with the
// last one (every unit including this header holds one).
#ifndef CORE_CORE_STRRGY_H
#define CORE_CORE_STRRGY_H

#include "chd/core/core_export.h"

#include <cstdint>
#include <string>
#include <vector>

#include "chd/core/core_heap.h"
#include "chd/core/core_status.h"
#include "chd/core/core_string.h"

// A formatted message text; owns its text.
class CHD_CORE_EXPORT Core_msgtxt {
  public:
    CORE_HEAP_OPERATORS
    Core_msgtxt() = default;
    explicit Core_msgtxt(std::string text) : text_(std::move(text)) {}

    Core_rstr text() const { return Core_rstr(text_); }  // valid while this object lives
    char const* str() const { return text_.c_str(); }
    std::string const& std_string() const { return text_; }

  private:
    std::string text_;
};

// One message catalogue.
class CHD_CORE_EXPORT Core_strrgy {
  public:
    CORE_HEAP_OPERATORS
    struct Entry {
        uint32_t code;
        char const* text;
    };

    // entries must outlive the catalogue (built-in tables are static).
    Core_strrgy(char const* package, char const* name, Entry const* entries, long count);

    char const* package() const { return package_; }
    char const* name() const { return name_; }
    long count() const { return count_; }
    Entry const& entry(long i) const { return entries_[i]; }  // 0 <= i < count()
    // The text of code with its placeholders, or null when the catalogue lacks it.
    char const* lookup(uint32_t code) const;

  private:
    char const* package_;
    char const* name_;
    Entry const* entries_;
    long count_;
};

struct CHD_CORE_EXPORT Core_strrgy_file {
    // Selects the package later pushes load from (initially "vantor"); the
    // name is copied.
    static void set_pkg(Core_rstr const& package);
    static char const* pkg();
    // The built-in catalogue name of package, or null when there is none.
    static Core_strrgy const* find(Core_rstr const& package, Core_rstr const& name);
    // The catalogue that is always consulted last.
    static Core_strrgy const& core_catalogue();
};

class CHD_CORE_EXPORT Core_strrgy_stk {
  public:
    CORE_HEAP_OPERATORS
    Core_strrgy_stk() = default;
    ~Core_strrgy_stk();
    Core_strrgy_stk(Core_strrgy_stk const&) = delete;
    Core_strrgy_stk& operator=(Core_strrgy_stk const&) = delete;

    // Loads catalogue name of the current package and pushes it; on failure
    // pushes a code onto status and leaves the stack unchanged.
    void push(Core_rstr const& name, Core_status& status);
    // Removes the top catalogue and returns it (still owned by the stack);
    // null when the stack is empty.
    Core_strrgy* pop();
    long depth() const { return static_cast<long>(stack_.size()); }
    Core_strrgy const* top() const { return stack_.empty() ? nullptr : stack_.back(); }

    // Formats one message alone (the flag is accepted for symmetry with the
    // status form; one message reads the same either way).
    Core_msgtxt format(Core_status_msg const& message, bool flag) const;
    // Formats a status: flag true gives its top message only; flag false
    // gives every message, newest first, one per line (no trailing newline).
    // A status without messages gives "".
    Core_msgtxt format(Core_status const& status, bool flag) const;
    // The text of one message (used by both forms).
    std::string text_of(uint32_t code, int nargs, Core_status_arg const* args) const;

  private:
    std::vector<Core_strrgy*> stack_;
    std::vector<Core_strrgy*> popped_;  // kept alive: pop's result stays valid
};

// Makes sure the global registry stack exists while any unit that includes
// this header is loaded.
class CHD_CORE_EXPORT Core_glb_strrgy_stk_ini {
  public:
    Core_glb_strrgy_stk_ini();
    ~Core_glb_strrgy_stk_ini();
    Core_glb_strrgy_stk_ini(Core_glb_strrgy_stk_ini const&) = delete;
    Core_glb_strrgy_stk_ini& operator=(Core_glb_strrgy_stk_ini const&) = delete;

    static Core_strrgy_stk* top_p;  // the global stack; set while an initialiser lives

  private:
    static long count_;
};

static Core_glb_strrgy_stk_ini core_glb_strrgy_stk_ini_obj;

#endif
