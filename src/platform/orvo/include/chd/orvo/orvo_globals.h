// Process-wide services of the design data layer: the generic heap, the table of sld property
// names, the naming options of a descent, and the layer's status codes.
//
// `Orvo::generic_heap_p` is null until `Orvo::make_generic_heap()` creates it; the heap is a
// process-wide object that lives until exit (never released). The sld name table is
// process-wide too: a design description fills it, a test may clear it.
#ifndef ORVO_ORVO_GLOBALS_H
#define ORVO_ORVO_GLOBALS_H

#include "chd/orvo/orvo_export.h"

#include <cstdint>
#include <string>

#include "chd/core/core_heap.h"
#include "chd/core/core_string.h"
#include "chd/orvo/orvo_prop_name.h"

// Status codes of the design data layer (upper 16 bits 0x7C01). Arguments in the order given.
enum : uint32_t {
    ORVO_NULL_CURSOR = 0x7C010001,      // "": a null cursor was given
    ORVO_STALE_CURSOR = 0x7C010002,     // path: the cursor's position was rebuilt or removed
    ORVO_BAD_PATH = 0x7C010003,         // path: the text is not a path of the design tree
    ORVO_BAD_BA_INDEX = 0x7C010005,     // index: no back-annotation manager at the index
    ORVO_BA_NOT_ATTACHED = 0x7C010006,  // manager name: the manager is not attached
    ORVO_BA_ATTACHED = 0x7C010007,      // manager name: the manager is attached already
    ORVO_BA_READ_ONLY = 0x7C010008,     // index: the manager was attached without write access
    ORVO_NO_ANNOTATION = 0x7C010009,    // property name, path: nothing to delete
    ORVO_NULL_MODEL = 0x7C01000A,       // "": a null model, part or manager was given
    ORVO_BAD_CONTENT = 0x7C01000B,      // path: a stored content cannot be read back
    ORVO_DUPLICATE_NAME = 0x7C01000C,   // name: the name is taken in that scope
    ORVO_BAD_ARGUMENT = 0x7C01000D,     // what: an argument is out of its range
    ORVO_NO_TOP_MODEL = 0x7C01000E,     // viewpoint name: the viewpoint has no top model
    ORVO_DETACHED_BA = 0x7C01000F,      // count: annotations whose object could not be found
    ORVO_BAD_NAME = 0x7C010010,         // name: no path can hold it (empty, or holding a '/')
    ORVO_TOO_DEEP = 0x7C010011,         // path, limit: the path goes below the deepest level
    ORVO_CHAIN_TOO_LONG = 0x7C010012,   // interface name, limit: too many superseding interfaces
};

class CHD_ORVO_EXPORT Orvo {
  public:
    // The design data layer's generic heap, or null before make_generic_heap().
    static Core_heap* generic_heap_p;
    // Creates the generic heap when it does not exist yet (sets generic_heap_p); answers it.
    static Core_heap* make_generic_heap();

    // True when name is an sld property name (compared exactly; null counts as "").
    static bool is_sld_prop(Core_rstr const& name);
    static bool is_sld_prop(Orvo_prop_name const& name) { return is_sld_prop(name.text()); }
    static bool is_sld_prop(char const* name) { return is_sld_prop(Core_rstr(name)); }
    static bool is_sld_prop(std::string const& name) { return is_sld_prop(Core_rstr(name)); }
    static void add_sld_prop(Core_rstr const& name);  // a second add changes nothing
    static void clear_sld_props();

    // Grows whenever something may have changed that a path lookup or the presence of an
    // annotation depends on: the design tree's positions, the instances, nets and pins of
    // models, parts' interfaces, the managers a viewpoint has attached, and any property list
    // going from empty to holding properties or back. Process-wide, so that a result computed
    // from the design can be kept while the count stays where it was. Single-threaded, as the
    // rest of the layer.
    static std::uint64_t design_edits() { return design_edits_; }
    static void note_design_edit() { ++design_edits_; }

  private:
    static std::uint64_t design_edits_;
};

// Naming options of Orvo_design_cursor::descend.
class CHD_ORVO_EXPORT Orvo_naming {
  public:
    enum Orvo_bus_option { NO_BUS_BEHAVIOR = 0, BUS_BEHAVIOR = 1 };
};

#endif
